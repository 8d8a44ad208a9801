// The logger's own link: every written line mirrored as a frame, texts sent
// through it directly, and its lifetime from attach to xq_log_deinit.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "sandbox.h"
#include "xq_log.h"

using xq_test::make_frame;
using xq_test::Outcome;
using xq_test::PacketSocket;
using xq_test::Sandbox;
using xq_test::SandboxOptions;

namespace {

// Used both for the link on "xa" and for the PacketSocket on "xb", so the far end sees what the
// link sends; the two have to stay equal.
constexpr uint16_t kType = 0x88b6;
constexpr uint16_t kOtherType = 0x88b7;
constexpr const char *kOwn = "02:aa:bb:cc:00:01";
constexpr const char *kPeer = "0a:bc:de:0f:10:2a";
// The destination expected after an attach through xq_log_mac_protoco_init, which takes no peer
// address.
constexpr const char *kBroadcast = "ff:ff:ff:ff:ff:ff";

// Builds a new sandbox for each call, so a link attached in one scenario cannot reach the next.
// The two interfaces are a veth pair: what the link sends into "xa" comes out at "xb".
Outcome run_on_veth(const std::function<int()> &scenario) {
    SandboxOptions options;
    options.network = true;
    options.veths = {{"xa", 300, "xb", 301}};
    Sandbox sandbox(options);
    return sandbox.run(scenario);
}

// Rebuilds the prefix by hand, so pid 12, tid 13 and priority 6 give "radar pid12,tid13,l6: ". The
// ids are parameters because the test body also needs the prefix for a scenario that ran under
// other ids. The word "radar" has to match the name given to xq_log_init.
std::string line_prefix(long pid, long tid, int priority) {
    return "radar pid" + std::to_string(pid) + ",tid" + std::to_string(tid) + ",l" +
           std::to_string(priority) + ": ";
}

// Takes the id of the calling thread, so it has to run on the thread that writes the line.
std::string this_thread_prefix(int priority) {
    return line_prefix(getpid(), syscall(SYS_gettid), priority);
}

std::string next_frame(PacketSocket &socket, int timeout_ms = 1000) {
    return socket.receive(timeout_ms).value_or("<none>");
}

std::string frame_to_peer(const std::string &payload) {
    return make_frame(kPeer, kOwn, kType, payload);
}

// The peer gets the line and its zero byte, cut to 1400 bytes; the system
// log gets the whole line exactly as vsyslog of the prefixed format makes it.
TEST(LinkAttachment, EveryWrittenLineIsMirroredWithItsZeroByte) {
    XQ_REQUIRE_PRIVILEGES();
    struct Case {
        const char *label;
        // The text behind the prefix, given the prefix's length.
        std::function<std::string(std::size_t)> text;
        // Gets the text made by the member above. Cases with a fixed format ignore it and must
        // produce the same characters themselves.
        std::function<void(const std::string &)> log;
    } cases[] = {
        {"short line", [](std::size_t) { return std::string("hello 42"); },
         [](const std::string &) { xq_log_info("hello %d", 42); }},
        {"line of 1399 characters: 1400 bytes ending in the zero",
         [](std::size_t prefix) { return std::string(1399 - prefix, 'n'); },
         [](const std::string &text) { xq_log_info("%s", text.c_str()); }},
        {"line of 1400 characters: no zero byte",
         [](std::size_t prefix) { return std::string(1400 - prefix, 'm'); },
         [](const std::string &text) { xq_log_info("%s", text.c_str()); }},
        {"line of 2047 characters: one formatting for both outputs",
         [](std::size_t prefix) { return std::string(2047 - prefix, 'k'); },
         [](const std::string &text) { xq_log_info("%s", text.c_str()); }},
        {"line of 2048 characters: formatted again by the system log",
         [](std::size_t prefix) { return std::string(2048 - prefix, 'j'); },
         [](const std::string &text) { xq_log_info("%s", text.c_str()); }},
        {"text of 5000 characters", [](std::size_t) { return std::string(5000, 'l'); },
         [](const std::string &text) { xq_log_info("%s", text.c_str()); }},
        {"doubled percent sign", [](std::size_t) { return std::string("100% sure"); },
         [](const std::string &) { xq_log_info("100%% %s", "sure"); }},
        {"the caller's errno",
         [](std::size_t) { return std::string("open: ") + std::strerror(ENOENT); },
         [](const std::string &) {
             // Set directly before the call, since %m prints the errno of that moment; the
             // expected text holds strerror(ENOENT), so the logger must not disturb errno before
             // it formats.
             errno = ENOENT;
             xq_log_info("open: %m");
         }},
        {"zero byte inside the line", [](std::size_t) { return std::string("a\0b", 3); },
         [](const std::string &) { xq_log_info("a%cb", 0); }},
    };
    for (const Case &c : cases) {
        Outcome outcome = run_on_veth([&] {
            PacketSocket far_end("xb", kType);
            xq_log_init("radar", 7);
            CHILD_CHECK_EQ(xq_log_mac_protoco_init_v2(kType, kOwn, "xa", kPeer), 0);
            // The prefix carries the ids of the process and thread that log, so they travel back
            // in the report for the system-log check after the run.
            xq_test::reportf("%d %ld", getpid(), syscall(SYS_gettid));
            const std::string prefix = this_thread_prefix(6);
            // The text is sized from the real prefix because the number of digits in the ids
            // varies. With a prefix of 22 characters, the 1399 case asks for 1377 more.
            const std::string line = prefix + c.text(prefix.size());
            c.log(line.substr(prefix.size()));
            // The zero byte is added before the cut to 1400: a line of 1399 characters keeps it as
            // byte 1400, while a line of 1400 characters loses it.
            const std::string mirrored = (line.substr(0, 4095) + '\0').substr(0, 1400);
            CHILD_CHECK_EQ(next_frame(far_end), frame_to_peer(mirrored));
            // A second frame would mean that a long line was split or a line mirrored twice.
            CHILD_CHECK_EQ(next_frame(far_end, 100), "<none>");
            return 0;
        });
        EXPECT_CHILD_OK(outcome) << c.label;
        long pid = 0, tid = 0;
        // Stops the test here, as the prefix below cannot be built without both ids.
        ASSERT_EQ(std::sscanf(outcome.report.c_str(), "%ld %ld", &pid, &tid), 2) << c.label;
        const std::string prefix = line_prefix(pid, tid, 6);
        ASSERT_EQ(outcome.syslog.size(), 1u) << c.label << outcome.describe();
        // Compares the uncut text, zero byte included, so the limit of 1400 bytes is shown to hold
        // for the frame alone.
        EXPECT_EQ(outcome.syslog[0].message, prefix + c.text(prefix.size())) << c.label;
        EXPECT_EQ(outcome.syslog[0].priority, 6) << c.label;
    }
}

TEST(LinkAttachment, SendIsTheFormattedTextAloneCutTo1400Bytes) {
    XQ_REQUIRE_PRIVILEGES();
    Outcome outcome = run_on_veth([] {
        PacketSocket far_end("xb", kType);
        xq_log_init("radar", 7);
        // Without a link the text is dropped, not kept for a later attach: the first frame read
        // after the attach below must be the ten digits.
        xq_log_mac_protoco_send("%s", "before any attach");
        CHILD_CHECK_EQ(next_frame(far_end, 100), "<none>");

        CHILD_CHECK_EQ(xq_log_mac_protoco_init_v2(kType, kOwn, "xa", kPeer), 0);
        const std::string ten = "0123456789";
        xq_log_mac_protoco_send("%s", ten.c_str());
        CHILD_CHECK_EQ(next_frame(far_end), frame_to_peer(ten));
        // 14 bytes of header and 10 of text: no prefix, no closing zero byte and no padding.
        CHILD_CHECK_EQ(frame_to_peer(ten).size(), 24u);
        for (std::size_t length : {2000, 5000}) {
            const std::string text(length, 'p');
            xq_log_mac_protoco_send("%s", text.c_str());
            CHILD_CHECK_EQ(next_frame(far_end), frame_to_peer(text.substr(0, 1400)));
        }
        // An empty result still goes out, as a frame of the bare header. The null and empty
        // formats further down send nothing.
        xq_log_mac_protoco_send("%s", "");
        CHILD_CHECK_EQ(next_frame(far_end), frame_to_peer(""));
        xq_log_mac_protoco_send("n=%d%%", 7);
        CHILD_CHECK_EQ(next_frame(far_end), frame_to_peer("n=7%"));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-zero-length"
#pragma GCC diagnostic ignored "-Wformat"
        xq_log_mac_protoco_send(nullptr);
        xq_log_mac_protoco_send("");
#pragma GCC diagnostic pop
        // One wait covers both calls above, as a frame from either would be read here.
        CHILD_CHECK_EQ(next_frame(far_end, 100), "<none>");
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
    EXPECT_TRUE(outcome.syslog.empty()) << "sending writes no log line\n" << outcome.describe();
}

TEST(LinkAttachment, SecondAttachOfEitherKindKeepsTheFirstLink) {
    XQ_REQUIRE_PRIVILEGES();
    Outcome outcome = run_on_veth([] {
        PacketSocket far_end("xb", kType);
        // Listens on "xa" because the second attach names "xb": if it replaced the first link, its
        // frames would come out at this end with the other type.
        PacketSocket other_end("xa", kOtherType);
        CHILD_CHECK_EQ(xq_log_mac_protoco_init(kType, kOwn, "xa"), 0);
        // Counted after the first attach, so that a socket opened by either later call shows as a
        // difference.
        const int descriptors = xq_test::open_descriptor_count();
        CHILD_CHECK_EQ(xq_log_mac_protoco_init_v2(kOtherType, "02:00:00:00:00:09", "xb", kPeer), 0);
        // Returns 0 despite a bad address and a missing interface: once a link is attached, the
        // new arguments do not decide the result.
        CHILD_CHECK_EQ(xq_log_mac_protoco_init(kOtherType, "bad", "nosuch0"), 0);
        CHILD_CHECK_EQ(xq_test::open_descriptor_count(), descriptors);
        xq_log_mac_protoco_send("first");
        // The broadcast destination, own address and type are those of the first attach.
        CHILD_CHECK_EQ(next_frame(far_end), make_frame(kBroadcast, kOwn, kType, "first"));
        CHILD_CHECK_EQ(next_frame(other_end, 100), "<none>");
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

// A link whose open failed stays attached and silent, whatever later
// attach calls say, until a started logger's xq_log_deinit releases it.
TEST(LinkAttachment, LinkWhoseOpenFailedStaysAttachedUnopenedUntilDeinit) {
    XQ_REQUIRE_PRIVILEGES();
    struct Case {
        const char *label;
        std::function<int()> attach;
    } cases[] = {
        {"own address of five fields",
         [] { return xq_log_mac_protoco_init(kType, "02:aa:bb:cc:00", "xa"); }},
        {"null peer", [] { return xq_log_mac_protoco_init_v2(kType, kOwn, "xa", nullptr); }},
        {"no such interface", [] { return xq_log_mac_protoco_init(kType, kOwn, "nosuch0"); }},
    };
    for (const Case &c : cases) {
        Outcome outcome = run_on_veth([&] {
            PacketSocket far_end("xb", kType);
            xq_log_init("radar", 7);
            // Counted before the failing attach, so the check below covers both a socket left by
            // the failure and one opened by the second attach.
            const int descriptors = xq_test::open_descriptor_count();
            CHILD_CHECK_EQ(c.attach(), -1);
            // Here 0 means that a link is attached, not that it can send: the arguments are good,
            // yet the unopened link stays.
            CHILD_CHECK_EQ(xq_log_mac_protoco_init_v2(kType, kOwn, "xa", kPeer), 0);
            CHILD_CHECK_EQ(xq_test::open_descriptor_count(), descriptors);
            xq_log_info("system log only");
            xq_log_mac_protoco_send("lost");
            // Covers the log line and the sent text together; neither may reach the peer.
            CHILD_CHECK_EQ(next_frame(far_end, 200), "<none>");

            xq_log_deinit();
            xq_log_init("radar", 7);
            CHILD_CHECK_EQ(xq_log_mac_protoco_init_v2(kType, kOwn, "xa", kPeer), 0);
            // Reads as the first frame at the far end, which also shows that "lost" was not queued
            // for the new link.
            xq_log_mac_protoco_send("found");
            CHILD_CHECK_EQ(next_frame(far_end), frame_to_peer("found"));
            return 0;
        });
        EXPECT_CHILD_OK(outcome) << c.label;
        // The failed open adds no message of its own.
        ASSERT_EQ(outcome.syslog.size(), 1u) << c.label << outcome.describe();
        EXPECT_NE(outcome.syslog[0].message.find("system log only"), std::string::npos);
    }
}

TEST(LinkAttachment, DeinitReleasesTheLinkOnlyWhenTheLoggerIsStarted) {
    XQ_REQUIRE_PRIVILEGES();
    Outcome outcome = run_on_veth([] {
        PacketSocket far_end("xb", kType);
        // Taken with the far end open but no link yet, the state to which the count has to return
        // after xq_log_deinit.
        const int descriptors = xq_test::open_descriptor_count();
        // Before xq_log_init: the attachment needs no started logger.
        CHILD_CHECK_EQ(xq_log_mac_protoco_init_v2(kType, kOwn, "xa", kPeer), 0);
        xq_log_deinit();  // not started: does nothing
        xq_log_mac_protoco_send("still attached");
        CHILD_CHECK_EQ(next_frame(far_end), frame_to_peer("still attached"));

        xq_log_init("radar", 7);
        xq_log_deinit();
        CHILD_CHECK_EQ(xq_test::open_descriptor_count(), descriptors);  // socket closed
        xq_log_mac_protoco_send("gone");
        xq_log_info("no link after deinit");
        CHILD_CHECK_EQ(next_frame(far_end, 200), "<none>");

        // Attaches again without another xq_log_init, this time by the broadcast variant, so the
        // next frame cannot stem from the old link.
        CHILD_CHECK_EQ(xq_log_mac_protoco_init(kType, kOwn, "xa"), 0);
        xq_log_mac_protoco_send("again");
        CHILD_CHECK_EQ(next_frame(far_end), make_frame(kBroadcast, kOwn, kType, "again"));
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

// Lines and sent texts from eight threads at once: every frame is one whole
// text of one thread.
TEST(LinkAttachment, EightLoggingThreadsNeverMixFrames) {
    XQ_REQUIRE_PRIVILEGES();
    constexpr int kThreads = 8;
    constexpr int kTextsEach = 150;
    Outcome outcome = run_on_veth([] {
        PacketSocket far_end("xb", kType);
        xq_log_init("radar", 7);
        CHILD_CHECK_EQ(xq_log_mac_protoco_init_v2(kType, kOwn, "xa", kPeer), 0);
        std::atomic<bool> senders_done{false};
        std::vector<std::string> frames;
        // Drains the socket while the senders run, since a packet socket drops frames once its
        // buffer is full.
        std::thread receiver([&] {
            for (;;) {
                // Read before the wait, not after it. The loop then ends only when a whole 200 ms
                // wait that began after the last send stayed empty; reading the flag after a
                // timeout could miss frames that arrived in between.
                const bool last_look = senders_done.load();
                if (auto frame = far_end.receive(200)) {
                    frames.push_back(std::move(*frame));
                } else if (last_look) {
                    break;
                }
            }
        });
        // One list per thread, so the senders need no lock; the lists are read after the join.
        std::vector<std::string> expected[kThreads];
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t, &expected] {
                const std::string prefix = this_thread_prefix(6);
                for (int k = 0; k < kTextsEach; ++k) {
                    // Lengths run from 50 to 949, for example 173 for t = 1 and k = 2, so no frame
                    // reaches the cut at 1400 bytes. The letter differs per thread, which makes a
                    // mixed frame match no expected text.
                    const std::string body(static_cast<std::size_t>(50 + (t * 97 + k * 13) % 900),
                                           static_cast<char>('a' + t));
                    xq_log_info("t%d k%d %s", t, k, body.c_str());
                    // Heads formatted, then appended to: a literal put in front of a
                    // std::string temporary draws a false -Wrestrict from GCC 12 at -O3.
                    char head[32];
                    std::snprintf(head, sizeof head, "t%d k%d ", t, k);
                    // A mirrored line carries the prefix and the zero byte; the text sent
                    // directly, below, has neither.
                    expected[t].push_back(prefix + head + body + '\0');
                    xq_log_mac_protoco_send("s%d k%d %s", t, k, body.c_str());
                    std::snprintf(head, sizeof head, "s%d k%d ", t, k);
                    expected[t].push_back(head + body);
                }
            });
        }
        for (auto &thread : threads)
            thread.join();
        // Set after the joins, as the receiver takes it to mean that nothing more will be sent.
        senders_done.store(true);
        receiver.join();

        std::vector<std::string> wanted;
        for (auto &texts : expected)
            for (auto &text : texts)
                wanted.push_back(frame_to_peer(text));
        // The binary search below needs sorted input.
        std::sort(wanted.begin(), wanted.end());
        int foreign = 0;
        for (const std::string &frame : frames)
            if (!std::binary_search(wanted.begin(), wanted.end(), frame)) ++foreign;
        CHILD_CHECK_EQ(foreign, 0);
        // Lost frames are tolerated, mixed ones are not: of 8 * 150 * 2 = 2400 frames at least
        // 1200 have to arrive.
        CHILD_CHECK(frames.size() >= wanted.size() / 2);
        xq_test::reportf("received %zu of %zu frames", frames.size(), wanted.size());
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
    // The system log must hold all 1200 lines, and the direct sends add none.
    EXPECT_EQ(outcome.syslog.size(), static_cast<std::size_t>(kThreads * kTextsEach));
}

// A line written while another thread attaches finds either no link, an
// unopened one (and goes to the system log only), or the open link.
TEST(LinkAttachment, LinesWrittenDuringTheAttachAreWholeOrNotMirrored) {
    XQ_REQUIRE_PRIVILEGES();
    Outcome outcome = run_on_veth([] {
        PacketSocket far_end("xb", kType);
        xq_log_init("radar", 7);
        std::atomic<bool> stop{false};
        std::atomic<int> written{0};
        std::thread logger([&] {
            while (!stop.load()) {
                xq_log_info("during");
                written.fetch_add(1);
            }
        });
        // Waits for the first line, so that the attach happens while the logger thread is already
        // writing.
        while (written.load() == 0) {
        }
        CHILD_CHECK_EQ(xq_log_mac_protoco_init_v2(kType, kOwn, "xa", kPeer), 0);
        // The logger is stopped only after this wait, so lines keep coming once the link is open
        // and one of them can be mirrored.
        auto frame = far_end.receive(2000);
        stop.store(true);
        logger.join();
        CHILD_CHECK(frame.has_value());
        if (frame) {
            const std::string payload = frame->substr(14);
            // With an empty payload, frame_to_peer gives just the 14 header bytes.
            CHILD_CHECK_EQ(frame->substr(0, 14), frame_to_peer(""));
            // The length 9 is spelled out because the text ends in a zero byte, at which a plain
            // literal would be cut: 8 characters and the zero.
            CHILD_CHECK(payload.ends_with(std::string(": during\0", 9)));
        }
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

}  // namespace
