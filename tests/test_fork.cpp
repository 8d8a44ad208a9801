// A process that forks while its other threads use the library: the child
// logs (mirrored), sends link and UDP texts and writes records at once,
// however the fork fell, and a parent with a thread stuck in the system log
// still forks at once, with a child whose other outputs all work.
//
// Children here start no thread: a child of a many-threaded process may
// only do what is safe after fork, and ThreadSanitizer ends such a child
// when it starts one.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "data_log_files.h"
#include "processes.h"
#include "sandbox.h"
#include "socket_drain.h"
#include "xq_log.h"

namespace {

// The next directory creation (the data logs' start makes its directories
// under their init lock, before the diagnostics it logs there) says so and
// pauses, so that a fork can begin while that lock is held.
std::atomic<bool> pause_next_mkdir{false};
std::atomic<bool> paused_in_mkdir{false};

}  // namespace

// This program's own mkdir, which the library's calls bind to.
extern "C" int mkdir(const char *path, mode_t mode) {
    static const auto real =
        reinterpret_cast<int (*)(const char *, mode_t)>(::dlsym(RTLD_NEXT, "mkdir"));
    if (pause_next_mkdir.exchange(false)) {
        paused_in_mkdir.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return real(path, mode);
}

using xq_test::kChannels;
using xq_test::Outcome;
using xq_test::Sandbox;
using xq_test::SandboxOptions;
using xq_test::SocketDrain;

namespace {

constexpr uint16_t kType = 0x88b6;
constexpr const char *kOwn = "02:aa:bb:cc:00:01";
constexpr const char *kPeer = "0a:bc:de:0f:10:2a";
constexpr uint16_t kUdpPort = 5141;
constexpr int kChildTimeoutMs = 10000;

SandboxOptions network_options() {
    SandboxOptions options;
    options.network = true;
    options.veths = {{"xa", 300, "xb", 301}};
    return options;
}

void start_outputs() {
    CHILD_CHECK_EQ(xq_data_log_init(), 0);
    CHILD_CHECK_EQ(xq_log_mac_protoco_init_v2(kType, kOwn, "xa", kPeer), 0);
    CHILD_CHECK_EQ(xq_log_remote_init("127.0.0.1", kUdpPort), 0);
}

// The channel's newest bytes hold the record's line. A cut by the parent's
// threads may be under way while this reads, so it looks a few times.
bool record_in_file(const xq_test::ChannelFile &channel, const std::string &text) {
    const std::string line = "] " + text + "\n";
    for (int attempt = 0; attempt < 5; ++attempt) {
        const std::string content = xq_test::read_file(channel.path);
        const std::size_t from = content.size() > 65536 ? content.size() - 65536 : 0;
        if (content.find(line, from) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// What a child does at once: every output, each text carrying its number.
int use_every_output(int number, int channel) {
    xq_log_info("child %d line", number);
    xq_log_mac_protoco_send("child %d send", number);
    xq_log_remote_debug("child %d udp", number);
    const std::string text = "child " + std::to_string(number) + " record";
    if (xq_write_log_to_data(channel, "%s", text.c_str()) != 0) return 3;
    return record_in_file(kChannels[channel], text) ? 0 : 4;
}

// Texts of the form "child <n> <what>" among the received payloads.
std::set<std::string> child_texts(const std::vector<std::string> &payloads) {
    std::set<std::string> texts;
    for (const std::string &payload : payloads) {
        const std::size_t at = payload.find("child ");
        if (at == std::string::npos) continue;
        std::string text = payload.substr(at);
        while (!text.empty() && text.back() == '\0')
            text.pop_back();
        texts.insert(text);
    }
    return texts;
}

void check_child_outputs(int children, const SocketDrain &frames, const SocketDrain &datagrams) {
    const std::set<std::string> on_wire = child_texts(frames.received());
    const std::set<std::string> on_loopback = child_texts(datagrams.received());
    int missing = 0;
    for (int k = 0; k < children; ++k) {
        const std::string n = "child " + std::to_string(k);
        missing += on_wire.count(n + " line") == 0;
        missing += on_wire.count(n + " send") == 0;
        missing += on_loopback.count(n + " udp") == 0;
    }
    if (missing != 0)
        xq_test::reportf("FAIL %d child outputs missing; %llu frames and %llu datagrams dropped",
                         missing, static_cast<unsigned long long>(frames.dropped()),
                         static_cast<unsigned long long>(datagrams.dropped()));
    CHILD_CHECK_EQ(missing, 0);
}

constexpr int kForks = 200;
constexpr int kBusyThreads = 4;

// Forks again and again while four threads log lines (mirrored), send link
// and UDP texts and write records to the channels the children write: each
// child does all four at once and ends, never stuck on a lock that a
// thread of its parent held at the fork.
TEST(Fork, ChildOfABusyParentLogsMirrorsSendsAndWrites) {
#if defined(__SANITIZE_ADDRESS__)
    // GCC 12's AddressSanitizer allocator is not fork-safe: a child forked
    // while a thread of the parent allocates (the receivers' threads here)
    // can block in its own first allocation, in the sanitizer, not in the
    // library. The other builds run it.
    GTEST_SKIP() << "the sanitizer's allocator does not survive a fork mid-allocation";
#endif
    XQ_REQUIRE_PRIVILEGES();
    Sandbox sandbox(network_options());
    Outcome outcome = sandbox.run([] {
        xq_test::PacketSocket far_end("xb", kType);
        xq_test::UdpReceiver udp(kUdpPort);
        CHILD_CHECK(far_end.ok() && udp.ok());
        SocketDrain frames(far_end.fd(), SocketDrain::Kind::packet);
        SocketDrain datagrams(udp.fd(), SocketDrain::Kind::udp);
        xq_log_init("forker", 7);
        start_outputs();

        std::atomic<bool> stop{false};
        std::vector<std::thread> busy;
        for (int t = 0; t < kBusyThreads; ++t) {
            busy.emplace_back([t, &stop] {
                for (int i = 0; !stop.load(); ++i) {
                    xq_log_info("busy %d %d", t, i);
                    xq_log_mac_protoco_send("busy %d %d", t, i);
                    xq_log_remote_debug("busy %d %d", t, i);
                    xq_write_log_to_data(i % 2, "busy %d %d", t, i);
                    // Paced, so that a cut does not carry a child's record
                    // away before the child has read it back.
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
            });
        }
        int children = 0;
        for (; children < kForks; ++children) {
            const int k = children;
            const pid_t child = xq_test::fork_process([k] { return use_every_output(k, k % 2); });
            const xq_test::Ending ending = xq_test::wait_for_child(child, kChildTimeoutMs);
            if (!ending.exited_with(0)) {
                xq_test::reportf("FAIL child %d: %s, exit %d signal %d", k,
                                 ending.in_time ? "ended" : "hung and was killed", ending.exit_code,
                                 ending.signal);
                CHILD_CHECK(false);
                break;
            }
        }
        stop.store(true);
        for (std::thread &thread : busy)
            thread.join();
        frames.finish();
        datagrams.finish();
        check_child_outputs(children, frames, datagrams);
        xq_test::reportf("children %d", children);
        return 0;
    });
    EXPECT_TRUE(outcome.ok()) << "child exit " << outcome.exit_code << " signal " << outcome.signal
                              << "\n"
                              << outcome.report;
    std::set<std::string> logged;
    for (const std::string &message : outcome.messages()) {
        const std::size_t at = message.find("child ");
        if (at != std::string::npos) logged.insert(message.substr(at));
    }
    for (int k = 0; k < kForks && outcome.ok(); ++k)
        EXPECT_EQ(logged.count("child " + std::to_string(k) + " line"), 1u) << k;
}

// A /dev/log that nobody reads: a datagram socket bound there whose queue
// fills, so that the next system-log call blocks.
int bind_unread_system_log() {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/dev/log");
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return -1;
    int size = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return fd;
}

// A thread of the parent is stuck inside the system log when it forks:
// fork returns at once, and the child gives up the system log rather than
// wait for a thread that is not there, while its lines still mirror and its
// texts and records still go out. So again for a second fork.
TEST(Fork, ParentStuckInTheSystemLogForksAtOnceAndTheChildWorks) {
    XQ_REQUIRE_PRIVILEGES();
    SandboxOptions options = network_options();
    options.syslog = false;
    Sandbox sandbox(options);
    Outcome outcome = sandbox.run([] {
        const int unread = bind_unread_system_log();
        CHILD_CHECK(unread >= 0);
        xq_test::PacketSocket far_end("xb", kType);
        xq_test::UdpReceiver udp(kUdpPort);
        CHILD_CHECK(far_end.ok() && udp.ok());
        SocketDrain frames(far_end.fd(), SocketDrain::Kind::packet);
        SocketDrain datagrams(udp.fd(), SocketDrain::Kind::udp);
        // Everything started while the threshold at load, 0, keeps the
        // data logs' diagnostics from the system log.
        start_outputs();
        xq_log_init("stuck", 7);

        // Outlives the scenario, as the stuck thread does.
        static std::atomic<int> logged{0};
        std::thread stuck([] {
            for (int i = 0; i < 100000; ++i) {
                xq_log_info("filling the system log %d", i);
                logged.fetch_add(1);
            }
        });
        // Stuck once no line has gone through for a while.
        int seen = -1;
        const bool blocked = xq_test::wait_until(
            [&] {
                const int now = logged.load();
                if (now != seen) {
                    seen = now;
                    return false;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                return logged.load() == seen;
            },
            10000);
        CHILD_CHECK(blocked);
        xq_test::reportf("stuck after %d lines", logged.load());

        // Twice: the first fork must not have released the line lock that
        // it could not take, or the second takes it, and its child, finding
        // the system log usable, waits for the C library's lock forever.
        for (int k : {0, 2}) {
            const auto before = std::chrono::steady_clock::now();
            const pid_t child = ::fork();
            if (child == 0) {
                xq_log_info("child %d line", k + 1);
                _exit(use_every_output(k, DATA_LOG_RADAR_SERIAL));
            }
            const double fork_ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before)
                    .count();
            xq_test::reportf("fork took %.1f ms", fork_ms);
            CHILD_CHECK(fork_ms < 2000);
            const xq_test::Ending ending = xq_test::wait_for_child(child, kChildTimeoutMs);
            CHILD_CHECK(ending.exited_with(0));
            if (!ending.exited_with(0))
                xq_test::reportf("FAIL child %d %s, exit %d signal %d", k,
                                 ending.in_time ? "ended" : "hung and was killed", ending.exit_code,
                                 ending.signal);
        }
        frames.finish();
        datagrams.finish();
        const std::set<std::string> on_wire = child_texts(frames.received());
        for (const char *text : {"child 0 line", "child 1 line", "child 0 send", "child 2 line",
                                 "child 3 line", "child 2 send"})
            CHILD_CHECK_EQ(on_wire.count(text), 1u);
        for (const char *text : {"child 0 udp", "child 2 udp"})
            CHILD_CHECK_EQ(child_texts(datagrams.received()).count(text), 1u);
        // The stuck thread stays blocked; the scenario's end takes it.
        stuck.detach();
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

// A /dev/log read slowly by a thread of the scenario, a datagram at a time,
// so that a line often waits inside its system-log send; what it read is
// kept.
class SlowSystemLog {
  public:
    SlowSystemLog() : fd_(bind_unread_system_log()) {
        reader_ = std::thread([this] {
            char datagram[8192];
            while (!stop_.load()) {
                const ssize_t n = ::recv(fd_, datagram, sizeof datagram, MSG_DONTWAIT);
                if (n > 0) {
                    std::lock_guard<std::mutex> hold(mutex_);
                    read_.emplace_back(datagram, static_cast<std::size_t>(n));
                }
                std::this_thread::sleep_for(std::chrono::microseconds(n > 0 ? 50 : 500));
            }
        });
    }
    ~SlowSystemLog() {
        stop_.store(true);
        reader_.join();
        ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    bool has_read(const std::string &text) {
        std::lock_guard<std::mutex> hold(mutex_);
        for (const std::string &datagram : read_)
            if (datagram.find(text) != std::string::npos) return true;
        return false;
    }

  private:
    int fd_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> read_;
    std::thread reader_;
};

// The moment timeout_ms from now, for the timed pthread waits.
timespec deadline_in(int timeout_ms) {
    timespec deadline;
    ::clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += timeout_ms / 1000;
    deadline.tv_nsec += (timeout_ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

// Runs body on a thread of its own; false when it has not ended within
// timeout_ms (it is left behind, stuck).
bool ends_in_time(void *(*body)(void *), void *argument, int timeout_ms) {
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, body, argument) != 0) return false;
    const timespec deadline = deadline_in(timeout_ms);
    if (::pthread_timedjoin_np(thread, nullptr, &deadline) == 0) return true;
    ::pthread_detach(thread);
    return false;
}

enum class CancelledCall { line, udp_text, link_text };

struct CancelTarget {
    CancelledCall call;
    std::atomic<bool> inside{false};
};

// Logs until cancelled. The cancel is sent once the thread is about to
// enter the call: a deferred cancel then acts at the call's first
// cancellation point (the system-log send, the mirror's or the sink's
// sendto) unless the library holds it off until the call has returned.
void *log_until_cancelled(void *argument) {
    auto *target = static_cast<CancelTarget *>(argument);
    for (int i = 0;; ++i) {
        target->inside.store(true);
        switch (target->call) {
            case CancelledCall::line:
                xq_log_info("cancelled line %d", i);
                break;
            case CancelledCall::udp_text:
                xq_log_remote_debug("cancelled text %d", i);
                break;
            case CancelledCall::link_text:
                xq_log_mac_protoco_send("cancelled send %d", i);
                break;
        }
        ::pthread_testcancel();
    }
    return nullptr;
}

void *log_one_of_each(void *) {
    xq_log_info("after the cancels");
    xq_log_remote_debug("after the cancels");
    xq_log_mac_protoco_send("after the cancels");
    return nullptr;
}

void *stop_logger(void *) {
    xq_log_deinit();
    return nullptr;
}

constexpr int kCancels = 200;

// Threads cancelled inside lines (plain and mirrored), link texts and UDP
// texts, 200 of them: each ends once its call is done, holding no lock, so
// that the next one, another thread, a forked child and the logger's stop
// all go on. The pthread_cancel unwinder is libgcc_s, which the C++ runtime
// of this program has already loaded, so the private root needs no copy.
TEST(Fork, ThreadsCancelledInsideLinesLeaveNoLockHeld) {
    XQ_REQUIRE_PRIVILEGES();
    SandboxOptions options = network_options();
    options.syslog = false;
    Sandbox sandbox(options);
    Outcome outcome = sandbox.run([] {
        SlowSystemLog system_log;
        CHILD_CHECK(system_log.ok());
        xq_test::UdpReceiver udp(kUdpPort);
        SocketDrain datagrams(udp.fd(), SocketDrain::Kind::udp);
        xq_log_init("cancel", 7);
        CHILD_CHECK_EQ(xq_log_remote_init("127.0.0.1", kUdpPort), 0);
        unsigned seed = 12345;
        int cancelled = 0;
        for (; cancelled < kCancels; ++cancelled) {
            // The first half of the lines go to the system log alone, the
            // rest are mirrored too.
            if (cancelled == kCancels / 2)
                CHILD_CHECK_EQ(xq_log_mac_protoco_init_v2(kType, kOwn, "xa", kPeer), 0);
            CancelTarget target;
            const int kind = cancelled % 4;
            target.call = kind == 1   ? CancelledCall::udp_text
                          : kind == 3 ? CancelledCall::link_text
                                      : CancelledCall::line;
            pthread_t thread;
            CHILD_CHECK_EQ(::pthread_create(&thread, nullptr, log_until_cancelled, &target), 0);
            while (!target.inside.load())
                std::this_thread::yield();
            // Now and then later, while the thread waits in a send.
            seed = seed * 1103515245u + 12345u;
            if (seed >> 30 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
            ::pthread_cancel(thread);
            const timespec deadline = deadline_in(5000);
            if (::pthread_timedjoin_np(thread, nullptr, &deadline) != 0) {
                xq_test::reportf("FAIL the thread of cancel %d did not end", cancelled);
                break;
            }
        }
        xq_test::reportf("cancelled %d", cancelled);
        CHILD_CHECK_EQ(cancelled, kCancels);
        CHILD_CHECK(ends_in_time(log_one_of_each, nullptr, 5000));

        const pid_t child = xq_test::fork_process([] {
            xq_log_info("child after the cancels");
            return 0;
        });
        CHILD_CHECK(xq_test::wait_for_child(child, kChildTimeoutMs).exited_with(0));
        CHILD_CHECK(xq_test::wait_until(
            [&] {
                return system_log.has_read("after the cancels") &&
                       system_log.has_read("child after the cancels");
            },
            5000));
        CHILD_CHECK(ends_in_time(stop_logger, nullptr, 5000));
        datagrams.finish();
        int after = 0;
        for (const std::string &datagram : datagrams.received())
            after += datagram.find("after the cancels") != std::string::npos;
        CHILD_CHECK_EQ(after, 1);
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

// A fork while another thread holds a data-log lock and is about to log
// under it: the fork waits for the data-log locks before it takes the line
// lock, as that thread does, so it waits only as long as the thread needs.
// Taken the other way round, each would hold what the other waits for until
// the fork gave up on the data-log lock, a quarter of a second later.
TEST(Fork, ForkDuringADiagnosticUnderADataLogLockWaitsOnlyForIt) {
    XQ_REQUIRE_PRIVILEGES();
    Sandbox sandbox;
    Outcome outcome = sandbox.run([] {
        xq_log_init("order", 7);
        pause_next_mkdir.store(true);
        // Detached: a child forked beside a joinable thread would count it
        // as leaked under ThreadSanitizer.
        static std::atomic<bool> started{false};
        std::thread([] {
            xq_data_log_init();
            started.store(true);
        }).detach();
        CHILD_CHECK(xq_test::wait_until([] { return paused_in_mkdir.load(); }, 5000));
        const auto before = std::chrono::steady_clock::now();
        const pid_t child = xq_test::fork_process([] {
            xq_log_info("child line");
            return xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "child record") == 0 ? 0 : 3;
        });
        const double fork_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before)
                .count();
        xq_test::reportf("fork took %.1f ms", fork_ms);
        CHILD_CHECK(fork_ms < 200);
        CHILD_CHECK(xq_test::wait_until([] { return started.load(); }, 5000));
        CHILD_CHECK(xq_test::wait_for_child(child, kChildTimeoutMs).exited_with(0));
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
    int child_lines = 0;
    for (const std::string &message : outcome.messages())
        child_lines += message.ends_with(": child line");
    EXPECT_EQ(child_lines, 1);
}

}  // namespace
