// The UDP debug sink, received on loopback inside the child's own network
// namespace.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "capture.h"
#include "sandbox.h"
#include "xq_log.h"

namespace {

// The next datagram's send pauses until the logger's stop has returned, or
// for 300 ms, whichever comes first; then it is sent.
std::atomic<bool> pause_next_send{false};
std::atomic<bool> paused_in_send{false};
std::atomic<bool> stop_returned{false};
std::atomic<bool> send_done{false};

}  // namespace

// This program's own sendto, which the library's calls bind to.
extern "C" ssize_t sendto(int fd, const void *data, size_t length, int flags,
                          const sockaddr *destination, socklen_t destination_length) {
    static const auto real =
        reinterpret_cast<ssize_t (*)(int, const void *, size_t, int, const sockaddr *, socklen_t)>(
            ::dlsym(RTLD_NEXT, "sendto"));
    if (!pause_next_send.exchange(false))
        return real(fd, data, length, flags, destination, destination_length);
    paused_in_send.store(true);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (!stop_returned.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const ssize_t sent = real(fd, data, length, flags, destination, destination_length);
    send_done.store(true);
    return sent;
}

using xq_test::Outcome;
using xq_test::Sandbox;
using xq_test::SandboxOptions;
using xq_test::UdpReceiver;

namespace {

constexpr uint16_t kPort = 5140;

Outcome run_networked(const std::function<int()> &scenario) {
    SandboxOptions options;
    options.network = true;
    Sandbox sandbox(options);
    return sandbox.run(scenario);
}

// The next datagram's bytes, or "<none>".
std::string next(UdpReceiver &receiver, int timeout_ms = 500) {
    return receiver.receive(timeout_ms).value_or("<none>");
}

TEST(UdpSink, DatagramIsTheTextAndItsZeroByte) {
    XQ_REQUIRE_PRIVILEGES();
    Outcome outcome = run_networked([] {
        UdpReceiver receiver(kPort);
        CHILD_CHECK(receiver.ok());
        CHILD_CHECK_EQ(xq_log_remote_init("127.0.0.1", kPort), 0);
        xq_log_remote_debug("%s", "abc");
        CHILD_CHECK_EQ(next(receiver), std::string("abc\0", 4));
        xq_log_remote_debug("%s", "");
        CHILD_CHECK_EQ(next(receiver), std::string(1, '\0'));
        xq_log_remote_debug("%s", std::string(5000, 'q').c_str());
        CHILD_CHECK_EQ(next(receiver), std::string(4095, 'q') + '\0');
        xq_log_remote_debug("n=%d%%", 12);
        CHILD_CHECK_EQ(next(receiver), std::string("n=12%\0", 6));
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
    EXPECT_TRUE(outcome.syslog.empty()) << "the sink writes no log line";
}

TEST(UdpSink, BadArgumentsAreRefusedUntilAGoodStart) {
    XQ_REQUIRE_PRIVILEGES();
    Outcome outcome = run_networked([] {
        UdpReceiver receiver(kPort);
        xq_log_remote_debug("before any start");
        for (const auto &[address, port] :
             {std::pair<const char *, int>{nullptr, kPort}, {"127.0.0.1", 0}, {"127.0.0.1", -5}}) {
            errno = 0;
            CHILD_CHECK_EQ(xq_log_remote_init(address, port), -1);
            CHILD_CHECK_EQ(errno, EINVAL);
        }
        xq_log_remote_debug("still not started");
        CHILD_CHECK_EQ(next(receiver, 100), "<none>");
        CHILD_CHECK_EQ(xq_log_remote_init("127.0.0.1", kPort), 0);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-zero-length"
#pragma GCC diagnostic ignored "-Wformat"
        xq_log_remote_debug(nullptr);
        xq_log_remote_debug("");
#pragma GCC diagnostic pop
        xq_log_remote_debug("ok");
        CHILD_CHECK_EQ(next(receiver), std::string("ok\0", 3));
        CHILD_CHECK_EQ(next(receiver, 100), "<none>");
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

// The first start's destination stays; the address is its first 15
// characters; only the port's low 16 bits count.
TEST(UdpSink, DestinationIsTheFirstStartsAddressAndPort) {
    XQ_REQUIRE_PRIVILEGES();
    struct Case {
        const char *label;
        const char *address;
        int port;
        uint16_t arrives_at;
    } cases[] = {
        {"plain", "127.0.0.1", kPort, kPort},
        // Cut to "127.000.000.001", which is 127.0.0.1; whole, it is no
        // address at all.
        {"address cut to 15", "127.000.000.001junk", kPort, kPort},
        {"port 70000 is 4464", "127.0.0.1", 70000, 4464},
    };
    for (const Case &c : cases) {
        Outcome outcome = run_networked([&] {
            UdpReceiver receiver(c.arrives_at);
            UdpReceiver other(6000);
            CHILD_CHECK_EQ(xq_log_remote_init(c.address, c.port), 0);
            CHILD_CHECK_EQ(xq_log_remote_init("127.0.0.2", 6000), 0);
            xq_log_remote_debug("to %s", "first");
            CHILD_CHECK_EQ(next(receiver), std::string("to first\0", 9));
            CHILD_CHECK_EQ(next(other, 100), "<none>");
            return 0;
        });
        EXPECT_CHILD_OK(outcome) << c.label;
    }
}

TEST(UdpSink, EmptyAddressSendsNothing) {
    XQ_REQUIRE_PRIVILEGES();
    Outcome outcome = run_networked([] {
        UdpReceiver receiver(kPort);
        CHILD_CHECK_EQ(xq_log_remote_init("", kPort), 0);
        xq_log_remote_debug("lost");
        CHILD_CHECK_EQ(next(receiver, 200), "<none>");
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

// The sink ignores the logger's threshold and state; only a deinit of a
// started logger closes it, and then it can be started again.
TEST(UdpSink, IndependentOfTheLoggerAndRestartableAfterDeinit) {
    XQ_REQUIRE_PRIVILEGES();
    Outcome outcome = run_networked([] {
        UdpReceiver receiver(kPort);
        xq_log_reset_level(-1);
        CHILD_CHECK_EQ(xq_log_remote_init("127.0.0.1", kPort), 0);
        xq_log_remote_debug("before init");
        CHILD_CHECK_EQ(next(receiver), std::string("before init\0", 12));
        xq_log_deinit();  // not started: the sink stays open
        xq_log_remote_debug("still open");
        CHILD_CHECK_EQ(next(receiver), std::string("still open\0", 11));
        xq_log_init("udp", -1);
        xq_log_deinit();
        xq_log_remote_debug("closed");
        CHILD_CHECK_EQ(next(receiver, 200), "<none>");
        CHILD_CHECK_EQ(xq_log_remote_init("127.0.0.1", kPort), 0);
        xq_log_remote_debug("reopened");
        CHILD_CHECK_EQ(next(receiver), std::string("reopened\0", 9));
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

// Descriptor 0 is a socket like any other: with stdin closed the sink gets
// it, uses it, and deinit closes it. The socket never survives an exec.
TEST(UdpSink, SocketIsCloseOnExecAndMayBeDescriptorZero) {
    XQ_REQUIRE_PRIVILEGES();
    Outcome outcome = run_networked([] {
        UdpReceiver receiver(kPort);
        ::close(0);
        CHILD_CHECK_EQ(xq_log_remote_init("127.0.0.1", kPort), 0);
        CHILD_CHECK(::fcntl(0, F_GETFD) & FD_CLOEXEC);
        xq_log_remote_debug("on zero");
        CHILD_CHECK_EQ(next(receiver), std::string("on zero\0", 8));
        xq_log_init("zero", 0);
        xq_log_deinit();
        CHILD_CHECK_EQ(::fcntl(0, F_GETFD), -1);
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

TEST(UdpSink, StartFailsWithoutADescriptorAndWorksOnceOneIsFree) {
    XQ_REQUIRE_PRIVILEGES();
    Outcome outcome = run_networked([] {
        UdpReceiver receiver(kPort);
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        rlimit none = limit;
        none.rlim_cur = 0;
        ::setrlimit(RLIMIT_NOFILE, &none);
        const int refused = xq_log_remote_init("127.0.0.1", kPort);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        CHILD_CHECK_EQ(refused, -1);
        xq_log_remote_debug("not started");
        CHILD_CHECK_EQ(xq_log_remote_init("127.0.0.1", kPort), 0);
        xq_log_remote_debug("started");
        CHILD_CHECK_EQ(next(receiver), std::string("started\0", 8));
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

// The logger's stop waits for a datagram being sent before it closes the
// socket: the text goes out whole, and its descriptor is not closed (and
// perhaps reused by the caller) under the send.
TEST(UdpSink, StopWaitsForADatagramBeingSent) {
    XQ_REQUIRE_PRIVILEGES();
    Outcome outcome = run_networked([] {
        UdpReceiver receiver(kPort);
        xq_log_init("udp", 0);
        CHILD_CHECK_EQ(xq_log_remote_init("127.0.0.1", kPort), 0);
        pause_next_send.store(true);
        std::thread sender([] { xq_log_remote_debug("in flight"); });
        while (!paused_in_send.load())
            std::this_thread::yield();
        bool sent_before_stop_returned = false;
        std::thread stopper([&] {
            xq_log_deinit();
            sent_before_stop_returned = send_done.load();
            stop_returned.store(true);
        });
        sender.join();
        stopper.join();
        CHILD_CHECK(sent_before_stop_returned);
        CHILD_CHECK_EQ(next(receiver), std::string("in flight\0", 10));
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

}  // namespace
