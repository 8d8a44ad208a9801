// The Wireshark dissector (tools/wireshark/xqlog.lua) as Debian's tshark
// runs it, on a capture that tcpdump made on the far end of a veth pair of
// the library's own frames and of hostile frames sent beside them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "sandbox.h"
#include "wire_frames.h"
#include "xq_log.h"

using xq_test::make_frame;
using xq_test::Sandbox;
using xq_test::SandboxOptions;

namespace {

constexpr uint16_t kType = 0x88b5;       // the dissector's default
constexpr uint16_t kOtherType = 0x88b7;  // reached through its preference
constexpr const char *kOwn = "02:aa:bb:cc:00:01";
constexpr const char *kBroadcast = "ff:ff:ff:ff:ff:ff";

// tcpdump runs in the child's namespace, started before the chroot.
pid_t capture_pid = -1;

void start_capture(const std::string &root) {
    const std::string file = root + "/tmp/log.pcap";
    const std::string log = root + "/tmp/tcpdump.log";
    capture_pid = ::fork();
    if (capture_pid == 0) {
        const int out = ::open(log.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execlp("tcpdump", "tcpdump", "-i", "xb", "-w", file.c_str(), "--immediate-mode", "-U",
                 "-Z", "root", "ether", "src", kOwn, static_cast<char *>(nullptr));
        _exit(127);
    }
    // Frames sent before tcpdump listens would be lost.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (xq_test::read_file(log).find("listening on") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void stop_capture() {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(capture_pid, SIGINT);
    int status = 0;
    ::waitpid(capture_pid, &status, 0);
}

long this_tid() {
    return ::syscall(SYS_gettid);
}

std::string letters(std::size_t length) {
    std::string text(length, 'a');
    for (std::size_t i = 0; i < length; ++i)
        text[i] = static_cast<char>('a' + i % 26);
    return text;
}

// "radar_app pid<pid>,tid<tid>,l6: " is this long.
std::size_t head_length(const char *name, long pid, long tid) {
    return std::to_string(pid).size() + std::to_string(tid).size() + std::strlen(name) + 13;
}

using namespace std::string_literals;

// The hostile frames, in the order they are sent (frames 13 to 20).
const std::vector<std::string> kHostilePayloads = {
    std::string("radar pid12,tid\0", 16),                             // 13: a zero, no line
    std::string("radar pid12,tid13,l9: bad level\0", 32),             // 14: no such level
    std::string("radar pid99999999999,tid13,l6: big\0", 35),          // 15: pid beyond an int
    std::string("radar pid1,tid2,l6: ok\0garbage", 30),               // 16: bytes after the zero
    std::string("averyveryverylongname pid1,tid2,l6: x\0", 38),       // 17: name of 21 bytes
    std::string("\xff\xfe\0\x01", 4),                                 // 18: bytes, a zero
    std::string("short") + std::string(41, '\0'),                     // 19: a text, padded
    std::string("r pid1,tid2,l6: hi\0", 19) + std::string(27, '\0'),  // 20: a line, padded
};

// The child's part: the frames, in the order the test expects them.
int send_frames() {
    CHILD_CHECK(capture_pid > 0);
    xq_test::PacketSocket raw("xa", 0);
    CHILD_CHECK(raw.ok());

    CHILD_CHECK_EQ(xq_log_mac_protoco_init(kType, kOwn, "xa"), 0);
    xq_log_emerg("before init");  // 1: empty name, pid 0
    xq_log_init("radar_app", 7);
    xq_log_info("sweep %d: %d targets", 3, 5);  // 2
    xq_log_err("adc fault");                    // 3
    xq_log_debug("debug line");                 // 4
    long thread_tid = 0;
    std::thread([&thread_tid] {
        thread_tid = this_tid();
        xq_log_warn("from a thread");  // 5
    }).join();
    const std::size_t head = head_length("radar_app", getpid(), this_tid());
    xq_log_info("%s", letters(1399 - head).c_str());          // 6: 1400 bytes with the zero
    xq_log_info("%s", letters(2000).c_str());                 // 7: cut at 1400, no zero
    xq_log_mac_protoco_send("plain %s", "text");              // 8
    xq_log_mac_protoco_send("fake pid1,tid2,l3: imitation");  // 9: a text, no zero
    xq_log_mac_protoco_send("%s", "");                        // 10: no payload
    xq_log_deinit();

    xq_log_init("a pid1,tid2,l3:", 7);  // 15 bytes that read like a head
    CHILD_CHECK_EQ(xq_log_mac_protoco_init(kType, kOwn, "xa"), 0);
    xq_log_crit("name holds a head");  // 11
    xq_log_deinit();
    xq_log_init("radar app", 7);
    CHILD_CHECK_EQ(xq_log_mac_protoco_init(kType, kOwn, "xa"), 0);
    xq_log_info("blank in the name");  // 12

    for (const std::string &payload : kHostilePayloads) {
        const std::string frame = make_frame(kBroadcast, kOwn, kType, payload);
        CHILD_CHECK_EQ(raw.send(frame), static_cast<long>(frame.size()));
    }
    xq_log_info("after the hostile frames");  // 21
    const std::string other = make_frame(kBroadcast, kOwn, kOtherType,
                                         std::string("radar pid1,tid2,l6: other type\0", 31));
    CHILD_CHECK_EQ(raw.send(other), static_cast<long>(other.size()));  // 22
    // A VLAN's frames: tagged lines, one padded, and a padded text.
    const std::string macs = xq_test::mac_bytes(kBroadcast) + xq_test::mac_bytes(kOwn);
    const std::string type = "\x88\xb5";
    const std::string dot1q = "\x81\x00\x00\x07"s;
    const auto padded = [](std::string payload, std::size_t to) {
        payload.resize(std::max(payload.size(), to), '\0');
        return payload;
    };
    for (const std::string &frame : {
             macs + dot1q + type + padded("r pid1,tid2,l6: tag\0"s, 42),             // 23
             macs + "\x88\xa8\x00\x64"s + dot1q + type + "r pid1,tid2,l5: qinq\0"s,  // 24
             macs + dot1q + type + padded("short", 42),                              // 25
             macs + dot1q + type + padded("r pid1,tid2,l6: x\0y"s, 42),              // 26
         })
        CHILD_CHECK_EQ(raw.send(frame), static_cast<long>(frame.size()));
    xq_log_deinit();
    stop_capture();
    xq_test::reportf("ids %ld %ld %ld", static_cast<long>(getpid()), this_tid(), thread_tid);
    return 0;
}

struct Tshark {
    std::string dir;  // host path for its configuration and output
    std::string capture;

    // Runs tshark with the dissector on the capture; its standard output.
    std::string run(const std::string &arguments) const {
        const std::string out = dir + "/tshark.out";
        const std::string err = dir + "/tshark.err";
        const std::string command = "WIRESHARK_CONFIG_DIR='" + dir + "' tshark -n -r '" + capture +
                                    "' -X lua_script:'" XQ_DISSECTOR "' " + arguments + " >'" +
                                    out + "' 2>'" + err + "'";
        const int status = xq_test::shell(command);
        const std::string errors = xq_test::read_file(err);
        EXPECT_EQ(status, 0) << command << "\n" << errors;
        EXPECT_EQ(errors.find("Lua"), std::string::npos) << errors;
        return xq_test::read_file(out);
    }

    // The frame numbers that a display filter keeps.
    std::set<int> frames(const std::string &filter, const std::string &options = "") const {
        std::set<int> numbers;
        std::istringstream lines(run(options + " -Y '" + filter + "' -T fields -e frame.number"));
        for (std::string line; std::getline(lines, line);)
            numbers.insert(std::atoi(line.c_str()));
        return numbers;
    }

    // One row a frame: the fields asked for, by frame number; of a field
    // that occurs more than once, the first, or with all, each (by commas).
    std::map<int, std::vector<std::string>> rows(const std::vector<std::string> &fields,
                                                 bool all = false) const {
        std::string arguments = std::string("-T fields -E separator=/t -E occurrence=") +
                                (all ? "a" : "f") + " -e frame.number";
        for (const std::string &field : fields)
            arguments += " -e " + field;
        std::map<int, std::vector<std::string>> table;
        std::istringstream lines(run(arguments));
        for (std::string line; std::getline(lines, line);) {
            std::vector<std::string> cells;
            std::istringstream row(line);
            for (std::string cell; std::getline(row, cell, '\t');)
                cells.push_back(cell);
            cells.resize(fields.size() + 1);
            table[std::atoi(cells[0].c_str())] = {cells.begin() + 1, cells.end()};
        }
        return table;
    }
};

bool tshark_found() {
    return xq_test::shell("command -v tshark >/dev/null") == 0;
}

#define XQ_REQUIRE_TSHARK()                                                                \
    do {                                                                                   \
        if (!tshark_found()) {                                                             \
            const char *ci = std::getenv("CI");                                            \
            if (ci != nullptr && std::string(ci) == "true") FAIL() << "tshark is missing"; \
            GTEST_SKIP() << "needs tshark (scripts/setup.sh installs it)";                 \
        }                                                                                  \
    } while (false)

TEST(Dissector, ShowsTheLibrarysFramesFieldByFieldAndSurvivesHostileOnes) {
    XQ_REQUIRE_PRIVILEGES();
    XQ_REQUIRE_TSHARK();
    SandboxOptions options;
    options.network = true;
    options.veths = {{"xa", 300, "xb", 301}};
    options.dirs = {"tmp"};
    options.prepare = start_capture;
    Sandbox sandbox(options);
    const xq_test::Outcome outcome = sandbox.run(send_frames);
    ASSERT_TRUE(outcome.ok()) << outcome.describe();
    long pid = 0, tid = 0, thread_tid = 0;
    ASSERT_EQ(std::sscanf(outcome.report.c_str(), "ids %ld %ld %ld", &pid, &tid, &thread_tid), 3)
        << outcome.report;
    const std::string p = std::to_string(pid);
    const std::string t = std::to_string(tid);

    const Tshark tshark{sandbox.path("/tmp"), sandbox.path("/tmp/log.pcap")};
    const auto rows = tshark.rows({"eth.type", "xqlog.name", "xqlog.pid", "xqlog.tid",
                                   "xqlog.level", "xqlog.text", "xqlog.data", "_ws.col.Info"});
    const std::size_t head = head_length("radar_app", pid, tid);
    const std::string text_1399 = letters(1399 - head);
    const std::string text_cut = letters(1400 - head);
    // type, name, pid, tid, level, text, other text (frames 13 to 20: below).
    const std::map<int, std::vector<std::string>> expected = {
        {1, {"0x88b5", "", "0", t, "0", "before init", ""}},
        {2, {"0x88b5", "radar_app", p, t, "6", "sweep 3: 5 targets", ""}},
        {3, {"0x88b5", "radar_app", p, t, "3", "adc fault", ""}},
        {4, {"0x88b5", "radar_app", p, t, "7", "debug line", ""}},
        {5, {"0x88b5", "radar_app", p, std::to_string(thread_tid), "4", "from a thread", ""}},
        {6, {"0x88b5", "radar_app", p, t, "6", text_1399, ""}},
        {7, {"0x88b5", "radar_app", p, t, "6", text_cut, ""}},
        {8, {"0x88b5", "", "", "", "", "", "plain text"}},
        {9, {"0x88b5", "", "", "", "", "", "fake pid1,tid2,l3: imitation"}},
        {10, {"0x88b5", "", "", "", "", "", ""}},
        {11, {"0x88b5", "a pid1,tid2,l3:", p, t, "2", "name holds a head", ""}},
        {12, {"0x88b5", "radar app", p, t, "6", "blank in the name", ""}},
        // A level or an id the device cannot write: no line, but a plain
        // frame (flagged below), as xq-peer shows it.
        {14, {"0x88b5", "", "", "", "", "", "radar pid12,tid13,l9: bad level"}},
        {15, {"0x88b5", "", "", "", "", "", "radar pid99999999999,tid13,l6: big"}},
        // Bytes after the zero that are not padding: a plain frame, whole.
        {16, {"0x88b5", "", "", "", "", "", "radar pid1,tid2,l6: ok\\0garbage"}},
        {19, {"0x88b5", "", "", "", "", "", "short"}},
        {20, {"0x88b5", "r", "1", "2", "6", "hi", ""}},
        {21, {"0x88b5", "radar app", p, t, "6", "after the hostile frames", ""}},
        // The outer tag's type, then the line behind the tags.
        {23, {"0x8100", "r", "1", "2", "6", "tag", ""}},
        {24, {"0x88a8", "r", "1", "2", "5", "qinq", ""}},
        {25, {"0x8100", "", "", "", "", "", "short"}},
        {26, {"0x8100", "", "", "", "", "", "r pid1,tid2,l6: x\\0y"}},
    };
    ASSERT_EQ(rows.size(), 26u) << tshark.run("");
    for (const auto &[number, want] : expected) {
        std::vector<std::string> got = rows.at(number);
        got.pop_back();  // the Info column, checked below
        EXPECT_EQ(got, want) << "frame " << number;
    }
    EXPECT_EQ(rows.at(17)[6], "averyveryverylongname pid1,tid2,l6: x");
    EXPECT_EQ(rows.at(22)[0], "0x88b7");
    EXPECT_EQ(rows.at(22)[1], "");  // another EtherType: not dissected by default

    // The level's name, in the Info column.
    EXPECT_EQ(rows.at(1)[7], "[0/" + t + "] emerg: before init");
    EXPECT_EQ(rows.at(3)[7], "radar_app[" + p + "/" + t + "] err: adc fault");
    EXPECT_EQ(rows.at(5)[7],
              "radar_app[" + p + "/" + std::to_string(thread_tid) + "] warn: from a thread");
    EXPECT_EQ(rows.at(4)[7], "radar_app[" + p + "/" + t + "] debug: debug line");
    EXPECT_EQ(rows.at(8)[7], "Text: plain text");

    const std::set<int> all_but_the_other_type = [] {
        std::set<int> numbers;
        for (int n = 1; n <= 26; ++n)
            numbers.insert(n);
        numbers.erase(22);
        return numbers;
    }();
    EXPECT_EQ(tshark.frames("xqlog"), all_but_the_other_type);
    EXPECT_EQ(tshark.frames("xqlog.level <= 3"), (std::set<int>{1, 3, 11}));
    EXPECT_EQ(tshark.frames("xqlog.name == \"radar_app\""), (std::set<int>{2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(tshark.frames("xqlog.name == \"radar app\""), (std::set<int>{12, 21}));
    EXPECT_EQ(tshark.frames("xqlog.tid == " + std::to_string(thread_tid)), (std::set<int>{5}));
    EXPECT_EQ(tshark.frames("xqlog.malformed"), (std::set<int>{13, 14, 15, 17, 18}));
    // Marked as Wireshark marks a malformed packet, and no Lua error.
    EXPECT_EQ(tshark.frames("_ws.malformed"), (std::set<int>{13, 14, 15, 17, 18}));
    EXPECT_EQ(tshark.frames("_ws.lua.error"), (std::set<int>{}));
    EXPECT_EQ(tshark.frames("xqlog.cut"), (std::set<int>{7}));
    EXPECT_EQ(tshark.frames("xqlog.data && !xqlog.malformed"),
              (std::set<int>{8, 9, 10, 16, 19, 25, 26}));
    EXPECT_EQ(tshark.frames("vlan.id == 7 && xqlog"), (std::set<int>{23, 24, 25, 26}));
    EXPECT_EQ(tshark.frames("ieee8021ad.id == 100 && vlan.id == 7 && xqlog.level == 5"),
              (std::set<int>{24}));
    // The EtherType is a preference: set to another, only that one's frames.
    EXPECT_EQ(tshark.frames("xqlog.text == \"other type\"", "-o xqlog.ethertype:0x88b7"),
              (std::set<int>{22}));
    EXPECT_EQ(tshark.frames("xqlog", "-o xqlog.ethertype:0x88b7"), (std::set<int>{22}));

    // The packet tree: the level with its name.
    const std::string tree = tshark.run("-Y frame.number==3 -O xqlog -V");
    EXPECT_NE(tree.find("Level: err (3)"), std::string::npos) << tree;
    EXPECT_NE(tree.find("Process name: radar_app"), std::string::npos) << tree;
}

// The length of the well-formed UTF-8 sequence at the front of bytes, or 0.
std::size_t utf8_length(std::string_view bytes) {
    const auto byte = [&](std::size_t i) {
        return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0u;
    };
    const unsigned c = byte(0);
    std::size_t length = 0;
    unsigned low = 0x80, high = 0xbf;
    if (c < 0x80) return 1;
    if (c >= 0xc2 && c <= 0xdf) length = 2;
    if (c >= 0xe0 && c <= 0xef) length = 3;
    if (c >= 0xf0 && c <= 0xf4) length = 4;
    if (c == 0xe0) low = 0xa0;
    if (c == 0xed) high = 0x9f;
    if (c == 0xf0) low = 0x90;
    if (c == 0xf4) high = 0x8f;
    for (std::size_t i = 1; i < length; ++i) {
        if (byte(i) < low || byte(i) > high) return 0;
        low = 0x80;
        high = 0xbf;
    }
    return length;
}

// Bytes as the dissector gives them to Wireshark: each byte that is not
// UTF-8 one replacement character, a zero byte \0.
std::string as_shown(std::string_view bytes) {
    std::string text;
    while (!bytes.empty()) {
        const std::size_t length = utf8_length(bytes);
        if (bytes[0] == '\0') {
            text += "\\0";
        } else if (length == 0) {
            text += "\xef\xbf\xbd";
        } else {
            text += bytes.substr(0, length);
        }
        bytes.remove_prefix(std::max<std::size_t>(length, 1));
    }
    return text;
}

std::vector<int> numbers(const std::string &list) {
    std::vector<int> values;
    std::istringstream items(list);
    for (std::string item; std::getline(items, item, ',');)
        values.push_back(std::atoi(item.c_str()));
    return values;
}

// The frames that xq-peer's test reads too: the dissector shows each with
// the fields the decoding rule of xq-peer(1) gives.
TEST(Dissector, ReadsTheSharedTableOfFramesByTheOneRule) {
    namespace wire = xq_test::wire;
    XQ_REQUIRE_PRIVILEGES();
    XQ_REQUIRE_TSHARK();
    SandboxOptions options;
    options.dirs = {"tmp"};
    Sandbox sandbox(options);
    const xq_test::Outcome outcome = sandbox.run([] {
        CHILD_CHECK(wire::write_captures("/tmp"));
        return 0;
    });
    ASSERT_TRUE(outcome.ok()) << outcome.describe();
    for (const wire::Link link : wire::kLinks) {
        SCOPED_TRACE(wire::capture_name(link));
        const Tshark tshark{sandbox.path("/tmp"), sandbox.path("/tmp/" + wire::capture_name(link))};
        const auto rows = tshark.rows(
            {"xqlog.level", "xqlog.name", "xqlog.pid", "xqlog.tid", "xqlog.text", "xqlog.data",
             "xqlog.cut", "xqlog.truncated", "ieee8021ad.id", "vlan.id", "xqlog.vlan"},
            true);
        const auto frames = wire::frames_of(link);
        EXPECT_EQ(rows.size(), frames.size());
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const wire::WireFrame &f = *frames[i];
            const auto row = rows.find(static_cast<int>(i) + 1);
            std::string shown = "not dissected";
            if (row != rows.end()) {
                const std::vector<std::string> &c = row->second;
                const bool log = !c[0].empty();
                const std::string kind = log ? "log" : !c[7].empty() ? "truncated" : "frame";
                std::vector<int> vlans = numbers(c[8]);
                for (const std::string &more : {c[9], c[10]}) {
                    for (const int id : numbers(more))
                        vlans.push_back(id);
                }
                shown = wire::summary(kind, log ? c[4] : c[5], std::atoi(c[0].c_str()), c[1],
                                      std::atoll(c[2].c_str()), std::atoll(c[3].c_str()),
                                      !c[6].empty(), vlans);
            }
            EXPECT_EQ(shown, wire::summary(f.kind, as_shown(f.text), f.level, as_shown(f.name),
                                           f.pid, f.tid, f.cut, f.vlans))
                << f.what;
        }
    }
}

}  // namespace
