// The raw Ethernet link used directly: frames seen from the far end of a
// veth pair (and on lo) inside the child's own network namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "mac_protocol.h"
#include "sandbox.h"

using xq_test::make_frame;
using xq_test::Outcome;
using xq_test::PacketSocket;
using xq_test::Sandbox;
using xq_test::SandboxOptions;

namespace {

// Links under test are opened with kType. kOtherType stands for foreign traffic: a second open
// that must be ignored, and frames the link must not deliver. start_capture repeats the value of
// kType as text in its tcpdump filter, so both have to change together.
constexpr uint16_t kType = 0x88b6;
constexpr uint16_t kOtherType = 0x88b7;
// Mixed case on purpose: the addresses are read with %x.
constexpr const char *kOwn = "02:AA:bb:cC:00:01";
// Destination given to init_v2, and in the receive and echo tests the source address of the frames
// sent to the link.
constexpr const char *kPeer = "0a:Bc:dE:0F:10:2a";
// What init, which takes no peer, must put in the destination field.
constexpr const char *kBroadcast = "ff:ff:ff:ff:ff:ff";

// xa is number 300: every scenario here opens a link on an interface that a
// scan of the indexes 1 to 253 would never find.
Outcome run_on_veth(const std::function<int()> &scenario,
                    std::function<void(const std::string &)> prepare = nullptr,
                    std::vector<xq_test::VethPair> extra = {}) {
    SandboxOptions options;
    options.network = true;
    // The base pair comes first and extra pairs are appended, so xa and xb exist in each scenario
    // whatever a test adds.
    options.veths = {{"xa", 300, "xb", 301}};
    for (auto &pair : extra)
        options.veths.push_back(pair);
    // standard_output_of and start_capture write their files under the sandbox's /tmp, so the
    // directory has to exist in the new root.
    options.dirs = {"tmp"};
    options.prepare = std::move(prepare);
    Sandbox sandbox(options);
    return sandbox.run(scenario);
}

using Handle = std::unique_ptr<mac_protocol, decltype(&mac_protocol_destory)>;
// The deleter closes the link on every path out of a scope, including early returns. unique_ptr
// skips the deleter for a null pointer, so destroying null has to be tested by a direct call.
Handle make_link() {
    return Handle(mac_protocol_create(), &mac_protocol_destory);
}

// Runs through 26 consecutive characters from first and starts over: pattern(28) is a to z
// followed by "ab". A shifted, dropped or repeated byte therefore shows up in a comparison, which
// a constant fill would hide.
std::string pattern(std::size_t length, char first = 'a') {
    std::string text(length, '\0');
    for (std::size_t i = 0; i < length; ++i)
        text[i] = static_cast<char>(first + i % 26);
    return text;
}

std::string next_frame(PacketSocket &socket, int timeout_ms = 1000) {
    return socket.receive(timeout_ms).value_or("<none>");
}

// F_GETFD only reads the descriptor's flags and fails on a closed number, so the probe changes
// nothing.
bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(MacLink, FramesCarryThePreparedHeaderAndTheCutPayload) {
    XQ_REQUIRE_PRIVILEGES();
    // Both ways to open, and both a veth and the loopback interface, go through the same checks;
    // only the expected destination address differs.
    struct Case {
        const char *label;
        const char *interface;
        const char *receive_on;
        const char *peer;  // nullptr: opened with init, towards broadcast
    } cases[] = {
        {"init_v2 on veth", "xa", "xb", kPeer},
        {"init on veth", "xa", "xb", nullptr},
        {"init on lo", "lo", "lo", nullptr},
    };
    for (const Case &c : cases) {
        Outcome outcome = run_on_veth([&] {
            // The receiver is opened before the first send, since a packet socket sees only frames
            // that pass after it is bound.
            PacketSocket far_end(c.receive_on, kType);
            CHILD_CHECK(far_end.ok());
            Handle link = make_link();
            const std::string payload = pattern(2000);
            CHILD_CHECK_EQ(link->send(link.get(), payload.data(), 10), -1);  // not open yet
            const int opened = c.peer != nullptr
                                   ? link->init_v2(link.get(), kType, kOwn, c.interface, c.peer)
                                   : link->init(link.get(), kType, kOwn, c.interface);
            CHILD_CHECK_EQ(opened, 0);
            // A second open of either kind keeps the first interface,
            // destination and EtherType.
            CHILD_CHECK_EQ(link->init(link.get(), kOtherType, "02:00:00:00:00:09", "xb"), 0);
            CHILD_CHECK_EQ(link->init_v2(link.get(), kOtherType, "02:00:00:00:00:09", "xb",
                                         "02:00:00:00:00:08"),
                           0);
            const char *destination = c.peer != nullptr ? c.peer : kBroadcast;
            // send returns the whole frame's length: the 14-byte header plus the payload, which is
            // cut at 1400. So 10 gives 24, 2000 gives 1414, and 0 is valid and sends the bare
            // header of 14 bytes.
            struct Sent {
                int length;
                int result;
                std::size_t payload;
            } sizes[] = {{10, 24, 10}, {2000, 1414, 1400}, {0, 14, 0}, {1400, 1414, 1400}};
            for (const Sent &s : sizes) {
                CHILD_CHECK_EQ(link->send(link.get(), payload.data(), s.length), s.result);
                CHILD_CHECK_EQ(next_frame(far_end),
                               make_frame(destination, kOwn, kType, payload.substr(0, s.payload)));
            }
            CHILD_CHECK_EQ(link->send(link.get(), payload.data(), -1), -1);
            CHILD_CHECK_EQ(link->send(link.get(), nullptr, 10), -1);
            CHILD_CHECK_EQ(link->send(nullptr, payload.data(), 10), -1);
            // One silent wait covers the three refused calls above: a negative length, a null
            // payload or a null handle must put nothing on the wire.
            CHILD_CHECK_EQ(next_frame(far_end, 100), "<none>");
            return 0;
        });
        EXPECT_CHILD_OK(outcome) << c.label;
        EXPECT_TRUE(outcome.syslog.empty()) << c.label << outcome.describe();
    }
}

// Every way an open can fail leaves no descriptor behind and the handle
// unopened, and the same handle opens afterwards.
TEST(MacLink, FailedOpensLeaveNoSocketAndAllowARetry) {
    XQ_REQUIRE_PRIVILEGES();
    Outcome outcome = run_on_veth(
        [] {
            struct Case {
                const char *label;
                const char *own;
                const char *interface;
                const char *peer;
                int error;
            } cases[] = {
                {"own address of five fields", "02:aa:bb:cc:dd", "xa", kPeer, EINVAL},
                {"own address not hex", "zz:aa:bb:cc:dd:ee", "xa", kPeer, EINVAL},
                {"peer of five fields", kOwn, "xa", "0a:bc:de:0f:10", EINVAL},
                {"peer not an address", kOwn, "xa", "peer", EINVAL},
                {"no such interface", kOwn, "nosuch0", kPeer, ENODEV},
                // A lookup that cuts the name to 15 characters would find
                // the interface of that name.
                {"name longer than an interface name", kOwn, "linkname15charsX", kPeer, ENODEV},
                {"null own", nullptr, "xa", kPeer, EINVAL},
                {"null interface", kOwn, nullptr, kPeer, EINVAL},
                {"null peer", kOwn, "xa", nullptr, EINVAL},
            };
            PacketSocket far_end("xb", kType);
            Handle link = make_link();
            const int before = xq_test::open_descriptor_count();
            for (const Case &c : cases) {
                errno = 0;
                CHILD_CHECK_EQ(link->init_v2(link.get(), kType, c.own, c.interface, c.peer), -1);
                CHILD_CHECK_EQ(errno, c.error);
                CHILD_CHECK_EQ(xq_test::open_descriptor_count(), before);
                CHILD_CHECK_EQ(link->send(link.get(), "x", 1), -1);
                CHILD_CHECK_EQ(errno, ENOTCONN);
                if (xq_test::child_failures() != 0) {
                    xq_test::reportf("after case: %s", c.label);
                    return 1;
                }
            }
            CHILD_CHECK_EQ(link->init_v2(nullptr, kType, kOwn, "xa", kPeer), -1);
            CHILD_CHECK_EQ(next_frame(far_end, 100), "<none>");
            CHILD_CHECK_EQ(link->send(link.get(), nullptr, 1), -1);
            CHILD_CHECK_EQ(errno, EINVAL);
            char buffer[16];
            CHILD_CHECK_EQ(link->recv(link.get(), buffer, -1), -1);
            CHILD_CHECK_EQ(errno, EINVAL);
            CHILD_CHECK_EQ(link->echo(link.get(), nullptr, 16), -1);
            CHILD_CHECK_EQ(errno, EINVAL);

            // What the open and the send met on their way stays theirs.
            errno = EALREADY;
            CHILD_CHECK_EQ(link->init_v2(link.get(), kType, kOwn, "xa", kPeer), 0);
            CHILD_CHECK_EQ(xq_test::open_descriptor_count(), before + 1);
            CHILD_CHECK_EQ(link->send(link.get(), "x", 1), 15);
            CHILD_CHECK_EQ(errno, EALREADY);
            CHILD_CHECK_EQ(next_frame(far_end), make_frame(kPeer, kOwn, kType, "x"));
            return 0;
        },
        nullptr, {{"linkname15chars", 302, "peer15", 303}});
    EXPECT_CHILD_OK(outcome);
}

// Takes CAP_NET_RAW from the calling thread so that opening a raw socket is refused even though
// the test runs privileged. Returns false if either system call fails.
bool drop_raw_socket_right() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    // capset replaces the complete sets, so the current ones are read first and only one bit is
    // cleared in them.
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    // Version 3 spreads the capabilities over two 32-bit words. CAP_NET_RAW is number 13, so this
    // is bit 13 of word 0.
    const uint32_t bit = 1u << (CAP_NET_RAW % 32);
    auto &word = data[CAP_NET_RAW / 32];
    // The effective set must stay within the permitted one or capset refuses the change. Clearing
    // the permitted bit as well keeps the right from being raised again.
    word.effective &= ~bit;
    word.permitted &= ~bit;
    word.inheritable &= ~bit;
    return ::syscall(SYS_capset, &header, data) == 0;
}

// What f printed on standard output.
template <typename F>
std::string standard_output_of(F f) {
    // Text already buffered must go to the real standard output first; otherwise it would land in
    // the file and be taken for output of f.
    std::fflush(stdout);
    // Keeps the real standard output reachable under another number, so descriptor 1 can be
    // pointed back at it after f has run.
    const int saved = ::dup(1);
    const int file = ::open("/tmp/stdout", O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0600);
    ::dup2(file, 1);
    f();
    // stdout is fully buffered or line buffered by the C library, so f's text must be pushed out
    // while descriptor 1 still points at the file.
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    ::close(file);
    return xq_test::read_file("/tmp/stdout");
}

TEST(MacLink, WithoutTheRawSocketRightTheOpenPrintsTheErrorAndFails) {
    XQ_REQUIRE_PRIVILEGES();
    Outcome outcome = run_on_veth([] {
        CHILD_CHECK(drop_raw_socket_right());
        Handle link = make_link();
        const int before = xq_test::open_descriptor_count();
        int opened = 0;
        const std::string printed =
            standard_output_of([&] { opened = link->init(link.get(), kType, kOwn, "xa"); });
        CHILD_CHECK_EQ(opened, -1);
        CHILD_CHECK_EQ(errno, EPERM);
        CHILD_CHECK_EQ(printed, "socket failed! error:1\n");
        CHILD_CHECK_EQ(xq_test::open_descriptor_count(), before);
        CHILD_CHECK_EQ(link->send(link.get(), "x", 1), -1);
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
    EXPECT_TRUE(outcome.syslog.empty()) << outcome.describe();
}

// Descriptor 0 is whatever the process made it: the link's socket when it
// was the lowest free one, someone else's otherwise.
TEST(MacLink, SocketIsCloseOnExecAndDescriptorZeroIsASocketLikeAnyOther) {
    XQ_REQUIRE_PRIVILEGES();
    Outcome outcome = run_on_veth([] {
        // Called directly because a Handle holding null would not reach the function. It must
        // simply return.
        mac_protocol_destory(nullptr);
        int pipe_ends[2];
        CHILD_CHECK_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
        ::dup2(pipe_ends[0], 0);  // whatever stdin was, 0 is someone else's now
        ::close(pipe_ends[0]);
        PacketSocket far_end("xb", kType);
        // Taken while 0 is open as the pipe's read end. Once 0 is closed the count rests at before
        // - 1, and an open link brings it back to before; the checks below rely on this.
        const int before = xq_test::open_descriptor_count();

        // Unopened links close nothing, not even a descriptor 0 of others.
        CHILD_CHECK(is_open(0));
        mac_protocol_destory(mac_protocol_create());
        CHILD_CHECK(is_open(0));

        ::close(0);
        {
            // With 0 free, the kernel hands it out next, as it picks the lowest free number. A
            // link that took descriptor 0 to mean "no socket" would leak it on failure, refuse to
            // send, or leave it open on destroy.
            Handle link = make_link();
            CHILD_CHECK_EQ(link->init_v2(link.get(), kType, kOwn, "xa", "not an address"), -1);
            CHILD_CHECK(!is_open(0));  // the give-up closed the socket it made as 0
            CHILD_CHECK_EQ(link->init_v2(link.get(), kType, kOwn, "xa", kPeer), 0);
            CHILD_CHECK(is_open(0));
            // Without the close-on-exec flag, a program started by the process would inherit the
            // raw socket.
            CHILD_CHECK((::fcntl(0, F_GETFD) & FD_CLOEXEC) != 0);
            CHILD_CHECK_EQ(link->send(link.get(), "zero", 4), 18);
            CHILD_CHECK_EQ(next_frame(far_end), make_frame(kPeer, kOwn, kType, "zero"));
        }
        CHILD_CHECK(!is_open(0));  // destroy closed it
        CHILD_CHECK_EQ(xq_test::open_descriptor_count(), before - 1);

        Handle link = make_link();
        CHILD_CHECK_EQ(link->init(link.get(), kType, kOwn, "xa"), 0);
        CHILD_CHECK_EQ(xq_test::open_descriptor_count(), before);
        link.reset();
        CHILD_CHECK_EQ(xq_test::open_descriptor_count(), before - 1);
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

TEST(MacLink, ReceiveCopiesThePayloadAndNothingBeyondTheCallersSize) {
    XQ_REQUIRE_PRIVILEGES();
    Outcome outcome = run_on_veth([] {
        // recv and echo on an unopened link must return -1 at once, not wait for a frame.
        Handle unopened = make_link();
        char small[16];
        CHILD_CHECK_EQ(unopened->recv(unopened.get(), small, sizeof small), -1);
        CHILD_CHECK_EQ(unopened->echo(unopened.get(), small, sizeof small), -1);

        // Roles are turned round here: the test sends from xa and the link listens on xb.
        PacketSocket near_end("xa", kType);
        Handle link = make_link();
        CHILD_CHECK_EQ(link->init(link.get(), kType, kOwn, "xb"), 0);
        const std::string sent = pattern(1486);  // a full 1500-byte MTU behind the header
        // The result is the smallest of the payload, the caller's size and 1400: payload 10 with
        // size 4 gives 4, and payload 1486 with size 5000 gives 1400. The rest of a cut frame is
        // dropped, because the next case already expects its own frame.
        struct Case {
            std::size_t payload;
            int size;
            int result;
        } cases[] = {
            {10, 1400, 10},     {0, 1400, 0}, {1400, 1400, 1400},
            {1486, 1400, 1400}, {10, 4, 4},   {1486, 5000, 1400},  // sizes above 1400 are 1400
            {10, 0, 0},
        };
        for (const Case &c : cases) {
            // A frame of another EtherType never reaches the link.
            near_end.send(make_frame(kOwn, kPeer, kOtherType, "other"));
            CHILD_CHECK_EQ(near_end.send(make_frame(kOwn, kPeer, kType, sent.substr(0, c.payload))),
                           static_cast<long>(14 + c.payload));
            // The buffer has 64 bytes more than the link is told about, filled with a character
            // that pattern does not produce here, so a write past the allowed size leaves a
            // visible mark.
            std::string buffer(static_cast<std::size_t>(c.size) + 64, '#');
            const int received = link->recv(link.get(), buffer.data(), c.size);
            CHILD_CHECK_EQ(received, c.result);
            // A negative result is already recorded as a failure and must not be turned into a
            // length, where it would become huge.
            if (received < 0) continue;
            const std::size_t copied = static_cast<std::size_t>(received);
            CHILD_CHECK_EQ(buffer.substr(0, copied), sent.substr(0, copied));
            // Everything after the copied bytes must still be filler, both the unused part of the
            // allowed size and the 64 bytes behind it.
            CHILD_CHECK_EQ(buffer.find_first_not_of('#', copied), std::string::npos);
            if (xq_test::child_failures() != 0) {
                xq_test::reportf("payload %zu, size %d", c.payload, c.size);
                return 1;
            }
        }
        // Refused without receiving: the frame waits for the next call.
        near_end.send(make_frame(kOwn, kPeer, kType, "kept"));
        CHILD_CHECK_EQ(link->recv(link.get(), small, -1), -1);
        CHILD_CHECK_EQ(link->recv(link.get(), nullptr, 16), -1);
        // Getting "kept" here also shows that the size 0 case above consumed its frame; otherwise
        // that older frame would come first.
        CHILD_CHECK_EQ(link->recv(link.get(), small, sizeof small), 4);
        CHILD_CHECK_EQ(std::string(small, 4), "kept");
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

TEST(MacLink, EchoSendsBackExactlyTheReceivedFrameWithAddressesSwapped) {
    XQ_REQUIRE_PRIVILEGES();
    Outcome outcome = run_on_veth([] {
        PacketSocket near_end("xa", kType);
        Handle link = make_link();
        CHILD_CHECK_EQ(link->init(link.get(), kType, kOwn, "xb"), 0);
        char buffer[8];
        // Unlike recv, echo counts the header: payload 300 gives 314. The size limits only the
        // returned number, not what goes back: with size 4 the result is 4, yet the whole 10-byte
        // payload is echoed.
        struct Case {
            std::size_t payload;
            int size;
            int result;  // the smaller of size and the frame's length
            std::size_t echoed_payload;
        } cases[] = {
            {300, 1400, 314, 300},
            // After a longer frame: no byte of it may follow a shorter one.
            {10, 1400, 24, 10},
            {10, 4, 4, 4},
            {0, 5000, 14, 0},
        };
        for (const Case &c : cases) {
            // The starting letter depends on the length, G for 300 and D for 10, so bytes left
            // over from an earlier frame cannot pass for the current payload.
            const std::string payload = pattern(c.payload, static_cast<char>('A' + c.payload % 7));
            near_end.send(make_frame(kOwn, kPeer, kType, payload));
            CHILD_CHECK_EQ(link->echo(link.get(), buffer, c.size), c.result);
            // The link was opened with init, whose destination is broadcast, yet the echo must go
            // to the sender's address, taken from the received frame.
            CHILD_CHECK_EQ(next_frame(near_end),
                           make_frame(kPeer, kOwn, kType, payload.substr(0, c.echoed_payload)));
        }
        near_end.send(make_frame(kOwn, kPeer, kType, "later"));
        CHILD_CHECK_EQ(link->echo(link.get(), nullptr, 16), -1);
        CHILD_CHECK_EQ(link->echo(link.get(), buffer, -1), -1);
        CHILD_CHECK_EQ(next_frame(near_end, 100), "<none>");
        // The refused echo calls must leave the frame queued, so recv still finds the 5 bytes of
        // "later".
        CHILD_CHECK_EQ(link->recv(link.get(), buffer, sizeof buffer), 5);
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

// Each thread sends its own letter in lengths of its own; a frame holding
// two letters, or a length no thread sent with that letter, is a mix.
TEST(MacLink, EightThreadsThroughOneHandleNeverMixFrames) {
    XQ_REQUIRE_PRIVILEGES();
    Outcome outcome = run_on_veth([] {
        constexpr int kThreads = 8;
        constexpr int kFramesEach = 400;
        PacketSocket far_end("xb", kType);
        Handle link = make_link();
        CHILD_CHECK_EQ(link->init_v2(link.get(), kType, kOwn, "xa", kPeer), 0);
        // Lengths run from 1 to 1400; thread 2 at k = 100 gives 1 + 1046 = 1047. Steps of 7 give
        // each thread 200 different lengths, and only threads 0 and 7 share theirs, so a frame
        // sent with another thread's length usually shows.
        auto length_of = [](int thread, int k) {
            return static_cast<std::size_t>(1 + (thread * 173 + k * 7) % 1400);
        };
        std::atomic<int> sent{0};
        std::atomic<bool> senders_done{false};
        // Filled by the receiver thread alone and read only after it is joined, so it needs no
        // lock.
        std::vector<std::string> frames;
        std::thread receiver([&] {
            for (;;) {
                // The flag is read before receiving, not after. The loop therefore ends only when
                // a full 200 ms wait that began after the last send stayed empty, and frames still
                // queued are not lost.
                const bool last_look = senders_done.load();
                if (auto frame = far_end.receive(200)) {
                    frames.push_back(std::move(*frame));
                } else if (last_look) {
                    break;
                }
            }
        });
        std::vector<std::thread> senders;
        for (int t = 0; t < kThreads; ++t) {
            // t is captured by value because the loop changes it while the threads run; the link
            // is captured by reference because sharing one handle is the point of the test.
            senders.emplace_back([&, t] {
                const std::string letters(1400, static_cast<char>('A' + t));
                for (int k = 0; k < kFramesEach; ++k) {
                    const std::size_t length = length_of(t, k);
                    if (link->send(link.get(), letters.data(), static_cast<int>(length)) ==
                        static_cast<int>(length + 14))
                        sent.fetch_add(1);
                }
            });
        }
        for (auto &sender : senders)
            sender.join();
        // Set only after every sender has been joined, as the receiver takes it to mean that no
        // more frames will come.
        senders_done.store(true);
        receiver.join();

        CHILD_CHECK_EQ(sent.load(), kThreads * kFramesEach);
        const std::string header = make_frame(kPeer, kOwn, kType, "");
        int mixed = 0;
        for (const std::string &frame : frames) {
            const std::string payload = frame.substr(header.size());
            // An empty payload gets -1, which fails the range test below before payload[0] is used
            // as a letter.
            const int t = payload.empty() ? -1 : payload[0] - 'A';
            bool whole = frame.compare(0, header.size(), header) == 0 && t >= 0 && t < kThreads &&
                         payload.find_first_not_of(payload[0]) == std::string::npos;
            // A single letter is not enough: a frame sent with another thread's length would still
            // look uniform. The length must also be one that this letter's thread used.
            if (whole) {
                whole = false;
                for (int k = 0; k < kFramesEach && !whole; ++k)
                    whole = length_of(t, k) == payload.size();
            }
            if (!whole) ++mixed;
        }
        CHILD_CHECK_EQ(mixed, 0);
        // The far end may drop under load; it must have seen most of them.
        CHILD_CHECK(frames.size() >= static_cast<std::size_t>(kThreads * kFramesEach / 2));
        // Reported on success too, so a run shows how many frames the mixing check really covered.
        xq_test::reportf("received %zu of %d frames", frames.size(), sent.load());
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

// A sender may find the handle while another thread is still opening it:
// it gets -1 until the open is complete, then whole frames.
TEST(MacLink, SendsRacingTheOpenSeeItWholeOrNotAtAll) {
    XQ_REQUIRE_PRIVILEGES();
    Outcome outcome = run_on_veth([] {
        PacketSocket far_end("xb", kType);
        Handle link = make_link();
        std::atomic<bool> started{false};
        std::atomic<bool> opened{false};
        std::atomic<int> refused{0};
        std::thread sender([&] {
            started.store(true);
            for (;;) {
                // Read before the send. If the open was already complete at this point, -1 is no
                // longer acceptable and the check for 18 fails, so a link that stays closed ends
                // the loop instead of spinning forever.
                const bool last_try = opened.load();
                const int result = link->send(link.get(), "race", 4);
                if (result != -1 || last_try) {
                    CHILD_CHECK_EQ(result, 18);
                    return;
                }
                refused.fetch_add(1);
            }
        });
        // Waits until the sender thread is running, so that its first tries can overlap the open.
        while (!started.load()) {
        }
        CHILD_CHECK_EQ(link->init_v2(link.get(), kType, kOwn, "xa", kPeer), 0);
        opened.store(true);
        sender.join();
        // The sender stops at its first accepted send. That frame must carry the complete header,
        // not one taken halfway through the open.
        CHILD_CHECK_EQ(next_frame(far_end), make_frame(kPeer, kOwn, kType, "race"));
        xq_test::reportf("refused %d sends before the open", refused.load());
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

// tcpdump runs in the child's namespace, started before the chroot; its
// file is read back inside the root.
pid_t capture_pid = -1;

// Paths are built under root because this runs before the chroot; the scenario later opens the
// same files as /tmp/link.pcap and /tmp/tcpdump.log. The process id goes into a global because the
// prepare hook returns nothing.
void start_capture(const std::string &root) {
    const std::string file = root + "/tmp/link.pcap";
    const std::string log = root + "/tmp/tcpdump.log";
    capture_pid = ::fork();
    if (capture_pid == 0) {
        // tcpdump announces "listening on" on standard error, so both streams go to the log that
        // the parent polls below.
        const int out = ::open(log.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execlp("tcpdump", "tcpdump", "-i", "xb", "-w", file.c_str(), "--immediate-mode", "-U",
                 "-Z", "root", "ether", "proto", "0x88b6", static_cast<char *>(nullptr));
        // Reached only if tcpdump could not be started. _exit ends the forked copy without running
        // the test program's exit handlers or flushing its buffers a second time.
        _exit(127);
    }
    // Frames sent before tcpdump listens would be lost.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (xq_test::read_file(log).find("listening on") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The frames of a classic pcap file (little-endian as written here).
std::vector<std::string> pcap_frames(const std::string &file, uint32_t &link_type) {
    std::vector<std::string> frames;
    // Copies the four bytes because record offsets need not be aligned for a direct 32-bit read.
    // The caller must make sure that at + 4 lies within the file.
    auto word = [&](std::size_t at) {
        uint32_t value = 0;
        std::memcpy(&value, file.data() + at, 4);
        return value;
    };
    // The file header is 24 bytes long with the link type at offset 20. A shorter file gives link
    // type 0 and no frames.
    link_type = file.size() >= 24 ? word(20) : 0;
    if (file.size() < 24 || word(0) != 0xa1b2c3d4) return frames;
    // Each record is a 16-byte header, with the captured length at its offset 8, followed by the
    // bytes. A first frame of 24 bytes occupies 40 to 63, so the next record starts at 64.
    for (std::size_t at = 24; at + 16 <= file.size();) {
        const uint32_t captured = word(at + 8);
        // A record whose bytes run past the end of the file was not fully written; the frames
        // before it are still returned.
        if (at + 16 + captured > file.size()) break;
        frames.push_back(file.substr(at + 16, captured));
        at += 16 + captured;
    }
    return frames;
}

TEST(MacLink, TcpdumpCapturesTheFramesAsSent) {
    XQ_REQUIRE_PRIVILEGES();
    Outcome outcome = run_on_veth(
        [] {
            // Shows that the hook ran and the fork succeeded. A pid of -1 would make the kill
            // below signal every process it may reach.
            CHILD_CHECK(capture_pid > 0);
            Handle link = make_link();
            CHILD_CHECK_EQ(link->init_v2(link.get(), kType, kOwn, "xa", kPeer), 0);
            const std::string payload = pattern(2000);
            for (int length : {10, 0, 2000})
                link->send(link.get(), payload.data(), length);
            // Gives tcpdump time to pick up the last frame before it is told to stop.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            ::kill(capture_pid, SIGINT);
            // tcpdump finishes its file on SIGINT, so its exit has to be awaited before the file
            // is read.
            int status = 0;
            ::waitpid(capture_pid, &status, 0);
            uint32_t link_type = 0;
            const std::vector<std::string> frames =
                pcap_frames(xq_test::read_file("/tmp/link.pcap"), link_type);
            CHILD_CHECK_EQ(link_type, 1u);  // Ethernet
            // In the order sent: 10 bytes, the bare header, and 2000 cut to 1400. The comparison
            // is exact, so an additional or reordered frame of this EtherType fails as well.
            const std::vector<std::string> expected = {
                make_frame(kPeer, kOwn, kType, payload.substr(0, 10)),
                make_frame(kPeer, kOwn, kType, ""),
                make_frame(kPeer, kOwn, kType, payload.substr(0, 1400)),
            };
            CHILD_CHECK(frames == expected);
            // The check alone would say only that the lists differ; the frame count and tcpdump's
            // own log tell a capture that did not start from wrong frames.
            if (frames != expected) {
                xq_test::reportf("captured %zu frames", frames.size());
                xq_test::report(xq_test::read_file("/tmp/tcpdump.log"));
            }
            return 0;
        },
        start_capture);
    EXPECT_CHILD_OK(outcome);
}

}  // namespace
