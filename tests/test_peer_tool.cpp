// xq-peer driven as a user runs it, inside the sandbox: listen on the far
// end of a veth pair against the library's own frames (text, JSON, filters,
// escaping, a tcpdump capture read back), echo against the library's
// send/recv, udp against its debug datagrams, and the command line's
// refusals with their exit codes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "mac_protocol.h"
#include "sandbox.h"
#include "tool_world.h"
#include "wire_frames.h"
#include "xq_log.h"

using namespace std::string_literals;
using xq_test::Outcome;
using xq_test::Program;
using xq_test::run_program;

namespace {

// Runs the built xq-peer binary against frames, datagrams and capture files whose content is
// known, and checks its output, its summary on standard error and its exit status. A scenario is a
// lambda run through xq_test::run_in_tool_world; its CHILD_CHECK results and reported text come
// back as an Outcome, which the test body judges. Live scenarios keep one order: start the
// listener, wait until it says it listens, send, wait for the output, stop it, then read what it
// wrote. The session and frame builders are shared between tests, so a change to what they send
// changes expected lines and counts in several places.
constexpr const char *kPeer = XQ_PEER_PATH;
constexpr uint16_t kType = 0x88b5;
// The source address of the hand-made frames and of the library's session, so it opens most
// expected lines. make_frame takes the destination first and the source second, hence the calls
// with kLaptopMac before kDeviceMac.
constexpr const char *kDeviceMac = "02:00:00:00:00:01";
constexpr const char *kLaptopMac = "02:00:00:00:00:02";

// Binds the build directory to the scenario's sandbox. The scenario returns 0 when it reached its
// end and 1 when it gave up early because later steps would index results that are not there.
Outcome run_with_tools(const std::function<int()> &scenario) {
    return xq_test::run_in_tool_world(XQ_BUILD_DIR, scenario);
}

// What follows the receive time: "2026-12-23 22:40:01.123456 " is 27 bytes.
std::string after_time(const std::string &line) {
    // A line of 27 bytes or fewer has nothing after its time. It comes back marked as short, so a
    // comparison fails with the line visible where substr alone would throw or give an empty
    // string.
    return line.size() > 27 ? line.substr(27) : "<short: " + line + ">";
}

// Receive times differ from run to run and between two captures of one frame, so comparisons use
// the lines without them. Order and number of lines are kept, which makes comparing two such
// vectors a check for missing, extra and reordered lines too.
std::vector<std::string> after_times(const std::string &output) {
    std::vector<std::string> shown;
    for (const std::string &line : xq_test::output_lines(output))
        shown.push_back(after_time(line));
    return shown;
}

// Waits until a program's output holds text; false after timeout_ms.
bool wait_for_output(Program &program, const std::string &text, int timeout_ms = 10000) {
    // The steady clock keeps the limit right when the system time is set during the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (program.output().find(text) == std::string::npos) {
        // Output may arrive between the search in the loop's condition and this test, above all
        // from a program that prints its last line and ends. The text is therefore searched once
        // more before the wait counts as failed.
        if (std::chrono::steady_clock::now() > deadline || program.ended())
            return program.output().find(text) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool has_text(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// A fixed pause for scenarios that stop several programs at once or expect something not to
// appear, where there is no single text to wait for. Where one output line marks the end of the
// work, wait_for_output is quicker and does not depend on timing.
void settle() {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

// Starts xq-peer listen on one interface, xb unless told otherwise, with the extra options after
// it. The caller owns the running program and can send as soon as this returns.
std::unique_ptr<Program> start_listen(const std::string &label, std::vector<std::string> extra,
                                      const std::string &interface = "xb") {
    std::vector<std::string> argv = {kPeer, "listen", interface};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto program = std::make_unique<Program>(label, argv);
    // A frame sent before the capture is open would be lost, and the counts of the tests would be
    // off. The announcement on standard error is the sign that sending may begin.
    CHILD_CHECK(program->wait_for_error_text("listening on " + interface));
    return program;
}

// The tcpdump counterpart of start_listen: it too returns once the capture is announced, so frames
// sent afterwards are in the file.
std::unique_ptr<Program> start_tcpdump(const std::string &label, std::vector<std::string> args) {
    // Immediate mode hands packets over without waiting for a buffer to fill, and -U flushes the
    // file after each one, so a reader can follow the capture while it grows. With -Z root tcpdump
    // stays root and does not change to another user before it writes to /tmp.
    std::vector<std::string> argv = {"/usr/bin/tcpdump", "--immediate-mode", "-U", "-Z", "root"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto program = std::make_unique<Program>(label, argv);
    CHILD_CHECK(program->wait_for_error_text("listening on"));
    return program;
}

// The device's session: lines of several levels, a name with blanks, a
// line too long for a frame, a direct send, and a line of control bytes
// and invalid UTF-8.
const std::string kHostile = "\x1b]0;owned\x07\x1b[2J\xff\xfe\xc2\x9b\x7f\\ end";

// Puts seven frames on the link from xa, in a fixed order: info, err, debug, a direct send without
// a log prefix, warn, crit and notice. Tests rely on that count and order. It runs in the
// scenario's own process, so the pid in the lines is the scenario's getpid().
void device_session() {
    xq_log_init("radar_app", 7);
    CHILD_CHECK_EQ(xq_log_mac_protoco_init_v2(kType, kDeviceMac, "xa", kLaptopMac), 0);
    xq_log_info("sweep %d: %d targets", 3, 5);
    xq_log_err("disk %s", "full");
    xq_log_debug("adc %d", 7);
    xq_log_mac_protoco_send("raw %s", "text");
    // 2000 characters do not fit in the frame, so this line is the one that arrives marked as cut.
    xq_log_warn("%s", std::string(2000, 'w').c_str());
    xq_log_crit("%s", kHostile.c_str());
    // The same process under a name with blanks in it.
    xq_log_deinit();
    // Initialising again after xq_log_deinit changes the name while the process stays the same:
    // the last line carries the same pid as the ones before it. The blanks in the name check that
    // it is not split at the first one.
    xq_log_init("cam 2 x", 7);
    CHILD_CHECK_EQ(xq_log_mac_protoco_init_v2(kType, kDeviceMac, "xa", kLaptopMac), 0);
    xq_log_notice("renamed");
    xq_log_deinit();
}

TEST(PeerListen, ShowsTheLibrarysFramesFieldByField) {
    XQ_REQUIRE_PRIVILEGES();
    // Two listeners watch the same session, one in each format, so text and JSON are checked
    // against the same frames. They are stopped with different signals, and both must exit with 0.
    Outcome outcome = run_with_tools([] {
        auto text = start_listen("text", {});
        auto json = start_listen("json", {"--json"});
        device_session();
        settle();
        CHILD_CHECK_EQ(text->stop(SIGTERM), 0);
        CHILD_CHECK_EQ(json->stop(SIGINT), 0);
        const std::string pid = std::to_string(::getpid());
        // The thread id is the process id here because the session logs from the main thread of
        // the scenario's process.
        const std::string ids = " pid" + pid + " tid" + pid + ": ";
        // The cut line's length follows from a payload of 1400 bytes. The prefix takes 22
        // characters without its two numbers, and each number takes pid.size(). With a four-digit
        // pid, 1400 - (22 + 8) leaves 1370 times 'w'. The length is computed because the pid, and
        // with it the prefix, varies.
        const std::vector<std::string> expected = {
            "02:00:00:00:00:01 info(6) radar_app" + ids + "sweep 3: 5 targets",
            "02:00:00:00:00:01 err(3) radar_app" + ids + "disk full",
            "02:00:00:00:00:01 debug(7) radar_app" + ids + "adc 7",
            "02:00:00:00:00:01 frame: raw text",
            "02:00:00:00:00:01 warn(4) radar_app" + ids +
                std::string(1400 - ("radar_app pid,tid,l4: "s.size() + 2 * pid.size()), 'w') +
                " [cut]",
            "02:00:00:00:00:01 crit(2) radar_app" + ids +
                "\\x1b]0;owned\\x07\\x1b[2J\\xff\\xfe\\xc2\\x9b\\x7f\\\\ end",
            "02:00:00:00:00:01 notice(5) cam 2 x" + ids + "renamed",
        };
        const std::vector<std::string> shown = after_times(text->output());
        CHILD_CHECK(shown == expected);
        if (shown != expected) xq_test::report(text->output());
        CHILD_CHECK(text->error().find("7 frames received, 0 dropped by the kernel") !=
                    std::string::npos);

        const std::vector<std::string> objects = xq_test::output_lines(json->output());
        CHILD_CHECK_EQ(objects.size(), 7u);
        // The checks further down index up to got[6], so a wrong count ends the scenario here.
        if (objects.size() != 7) return 1;
        std::vector<nlohmann::json> got;
        for (const std::string &line : objects)
            got.push_back(nlohmann::json::parse(line));
        const nlohmann::json &first = got[0];
        CHILD_CHECK_EQ(first["kind"], "log");
        CHILD_CHECK_EQ(first["source"], kDeviceMac);
        CHILD_CHECK_EQ(first["destination"], kLaptopMac);
        // Numbers such as the EtherType, level, pid and tid are compared as JSON numbers, so a
        // listener that wrote them as strings would fail here.
        CHILD_CHECK_EQ(first["ethertype"], kType);
        CHILD_CHECK_EQ(first["level"], 6);
        CHILD_CHECK_EQ(first["level_name"], "info");
        CHILD_CHECK_EQ(first["name"], "radar_app");
        CHILD_CHECK_EQ(first["pid"], ::getpid());
        CHILD_CHECK_EQ(first["tid"], ::getpid());
        CHILD_CHECK_EQ(first["text"], "sweep 3: 5 targets");
        CHILD_CHECK_EQ(first["cut"], false);
        // The receive time of the text line (each capture stamps its own
        // copy, so they may differ by microseconds).
        const std::string when = first["time"];
        // A time such as 2026-12-23T22:40:01.123456+01:00 has 32 characters: 26 up to the
        // microseconds and 6 for the offset from UTC. The next check takes the date and the time
        // of day around the 'T' and compares them with the text line down to the second.
        CHILD_CHECK_EQ(when.size(), 32u);
        CHILD_CHECK_EQ(when.substr(0, 10) + " " + when.substr(11, 8),
                       xq_test::output_lines(text->output())[0].substr(0, 19));
        CHILD_CHECK_EQ(got[3]["kind"], "frame");
        CHILD_CHECK_EQ(got[3]["text"], "raw text");
        // A direct send has no log prefix, so the object has no level at all, not a level of 0,
        // which would read as the most severe one.
        CHILD_CHECK(!got[3].contains("level"));
        CHILD_CHECK_EQ(got[4]["cut"], true);
        // JSON's text keeps the escapes of the terminal's: \\ a backslash.
        CHILD_CHECK_EQ(got[5]["text"], "\x1b]0;owned\x07\x1b[2J\\xff\\xfe\xc2\x9b\x7f\\\\ end");
        CHILD_CHECK_EQ(got[6]["name"], "cam 2 x");
        // Nothing of a frame reaches the terminal as itself.
        for (const std::string &output : {text->output(), json->output()}) {
            // Only newline and the printable ASCII range 0x20 to 0x7e pass. Escape, bell, delete
            // and any byte from 0x80 up fail, in both formats.
            for (unsigned char c : output)
                CHILD_CHECK(c == '\n' || (c >= 0x20 && c < 0x7f));
        }
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

// A hang-up (the terminal or ssh connection gone) and a termination end a
// run as an interrupt does: the summary, the forward queue counted, the
// recording closed and whole.
TEST(PeerListen, StopSignalsEndTheRunWithItsSummary) {
    XQ_REQUIRE_PRIVILEGES();
    Outcome outcome = run_with_tools([] {
        // The label and the recording carry the signal's number, so the three rounds do not read
        // each other's files.
        for (int signal : {SIGHUP, SIGTERM, SIGINT}) {
            const std::string label = "stop-" + std::to_string(signal);
            const std::string recording = "/tmp/" + label + ".pcap";
            // Nothing listens on the discard port: every line waits in the queue.
            auto listen =
                start_listen(label, {"--write", recording, "--forward", "relp://127.0.0.1:9"});
            xq_test::PacketSocket device("xa", 0);
            for (int i = 1; i <= 7; ++i) {
                // The appended zero byte ends the text as in the library's lines. String
                // concatenation keeps it because it is added as a char, not as part of a C string.
                const std::string line = "radar_app pid7,tid8,l6: line " + std::to_string(i);
                device.send(xq_test::make_frame(kLaptopMac, kDeviceMac, kType, line + '\0'));
            }
            // Once the seventh line is shown, the six before it have been received too, so the
            // counts in the summary are fixed before the signal is sent.
            CHILD_CHECK(wait_for_output(*listen, "line 7"));
            CHILD_CHECK_EQ(listen->stop(signal), 0);
            const std::string error = listen->error();
            CHILD_CHECK(has_text(error, "7 frames received, 0 dropped by the kernel, 7 shown"));
            // With nobody at the other end, the seven queued messages can only be given up at the
            // end. The summary has to count them as dropped and not pass over them.
            CHILD_CHECK(has_text(error, "0 messages confirmed by relp://127.0.0.1:9, 7 dropped"));
            if (!has_text(error, "7 dropped")) xq_test::report(error);
            // Reading the file back after the stop shows that the recording was flushed and
            // closed: seven whole frames, and an exit status of 0.
            const auto read_back = run_program("read", {kPeer, "listen", "--file", recording});
            CHILD_CHECK_EQ(read_back.status, 0);
            CHILD_CHECK(has_text(read_back.error, "7 frames read from " + recording));
        }
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

// Four listeners see the same session. A level lets through that level and the more severe ones,
// which have lower numbers: WARN (4) passes err (3), warn (4) and crit (2). The direct send has
// neither level nor name, so it is missing from the results of both kinds of filter. Names of
// levels work in either case, numbers too, and an option's value may follow a blank or an equals
// sign.
TEST(PeerListen, FiltersByLevelAndName) {
    XQ_REQUIRE_PRIVILEGES();
    Outcome outcome = run_with_tools([] {
        auto warn = start_listen("warn", {"--level", "WARN"});
        auto numeric = start_listen("numeric", {"--level=3"});
        auto named = start_listen("named", {"--name", "cam 2 x"});
        auto both = start_listen("both", {"--name", "radar_app", "--level", "crit"});
        device_session();
        settle();
        // Stops the program before reading, so the output is complete, and reduces it to the level
        // names in the order shown.
        const auto levels = [](Program &program) {
            std::string seen;
            program.stop(SIGTERM);
            for (const std::string &line : xq_test::output_lines(program.output())) {
                const std::string shown = after_time(line);  // "<mac> err(3) ..."
                // The address and the blank after it take 18 characters, and the level's name ends
                // at the bracket: in "02:00:00:00:00:01 err(3) ..." the bracket is at 21, so 3
                // characters are taken. A plain frame without a bracket would add the rest of its
                // line and make the comparison fail.
                seen += shown.substr(18, shown.find('(') - 18) + " ";
            }
            return seen;
        };
        CHILD_CHECK_EQ(levels(*warn), "err warn crit ");
        CHILD_CHECK_EQ(levels(*numeric), "err crit ");
        CHILD_CHECK_EQ(levels(*named), "notice ");
        // Name and level must both match: radar_app also logged err, which is below crit, and the
        // notice under the other name fails on both.
        CHILD_CHECK_EQ(levels(*both), "crit ");
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

TEST(PeerListen, ReadsATcpdumpCaptureAsItShowsTheLink) {
    XQ_REQUIRE_PRIVILEGES();
    Outcome outcome = run_with_tools([] {
        // The live listener and tcpdump watch xb at the same time, so what the listener shows from
        // the file can be compared with what it showed from the link.
        auto live = start_listen("live", {});
        Program tcpdump("tcpdump", {"/usr/bin/tcpdump", "-i", "xb", "-w", "/tmp/link.pcap",
                                    "--immediate-mode", "-U", "-Z", "root"});
        CHILD_CHECK(tcpdump.wait_for_error_text("listening on"));
        device_session();
        // Another type on the same link: the capture holds it, listen does not show it.
        xq_test::PacketSocket other("xa", 0);
        other.send(xq_test::make_frame(kLaptopMac, kDeviceMac, 0x88b6, "other type"));
        settle();
        // Both captures are ended before the file is read or the outputs are compared, so neither
        // side is still growing.
        live->stop(SIGTERM);
        tcpdump.stop(SIGINT);
        const auto from_file =
            run_program("file", {kPeer, "listen", "--file", "/tmp/link.pcap", "--json"});
        const auto from_file_text =
            run_program("file_text", {kPeer, "listen", "--file", "/tmp/link.pcap"});
        CHILD_CHECK_EQ(from_file.status, 0);
        CHILD_CHECK(after_times(from_file_text.output) == after_times(live->output()));
        // Seven and not eight: the frame of the other type is in the file, but the listener
        // neither shows it nor counts it among the frames read.
        CHILD_CHECK_EQ(xq_test::output_lines(from_file.output).size(), 7u);
        CHILD_CHECK(from_file.error.find("7 frames read from /tmp/link.pcap") != std::string::npos);
        const auto filtered = run_program(
            "filtered", {kPeer, "listen", "--file", "/tmp/link.pcap", "--level", "err"});
        // The err line and the more severe crit line.
        CHILD_CHECK_EQ(xq_test::output_lines(filtered.output).size(), 2u);

        const auto missing = run_program("missing", {kPeer, "listen", "--file", "/tmp/none.pcap"});
        CHILD_CHECK_EQ(missing.status, 1);
        CHILD_CHECK(missing.error.find("cannot read '/tmp/none.pcap'") != std::string::npos);
        // A capture of another link type (raw IP, 101) is refused by name.
        const char header[] =
            "\xd4\xc3\xb2\xa1\x02\x00\x04\x00\0\0\0\0\0\0\0\0\xff\xff\0\0\x65\0\0\0";
        FILE *file = std::fopen("/tmp/raw.pcap", "w");
        // 24 is given in place of sizeof because the literal ends in a further zero byte, which
        // would make 25.
        std::fwrite(header, 1, 24, file);
        std::fclose(file);
        const auto raw = run_program("raw", {kPeer, "listen", "--file", "/tmp/raw.pcap"});
        CHILD_CHECK_EQ(raw.status, 1);
        CHILD_CHECK(raw.error.find("holds no Ethernet capture") != std::string::npos);
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

// A pcap file of count frames of the EtherType, 100 bytes each, one a
// second from the epoch on; the first first_microseconds into its second.
void write_capture(const std::string &path, int count, uint32_t first_microseconds = 0) {
    FILE *file = std::fopen(path.c_str(), "wb");
    // The pcap file header in the host's byte order, which a reader recognises from the magic
    // number in front. On a little-endian host 0x00040002 is written as major version 2, then
    // minor version 4. The last two words are the snapshot length and link type 1, Ethernet.
    const uint32_t header[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};
    std::fwrite(header, sizeof header, 1, file);
    for (int i = 0; i < count; ++i) {
        std::string frame = xq_test::make_frame(kLaptopMac, kDeviceMac, kType,
                                                "r pid1,tid2,l6: line " + std::to_string(i));
        // Filling up to 100 bytes makes the records equal in size, so the tests can work out where
        // a file is full. The zeros also end the line's text.
        frame.resize(100, '\0');
        // Seconds, microseconds, bytes kept and bytes on the wire. The last two are equal because
        // nothing was cut off. Frame i lies at second i, and only frame 0 can be moved within its
        // second.
        const uint32_t record[4] = {static_cast<uint32_t>(i), i == 0 ? first_microseconds : 0, 100,
                                    100};
        std::fwrite(record, sizeof record, 1, file);
        std::fwrite(frame.data(), 1, frame.size(), file);
    }
    std::fclose(file);
}

// --write by size and by time, as a numbered series or as a ring of files.
TEST(PeerListen, RecordingsRotateBySizeAndTimeIntoARing) {
    XQ_REQUIRE_PRIVILEGES();
    Outcome outcome = run_with_tools([] {
        // Rotation by time is tested on captures read from a file, so 30 seconds of traffic pass
        // without waiting: the times that count are those of the frames.
        write_capture("/tmp/day.pcap", 30);
        // Its first frame at 0.9 s: the frame at 10.0 s is 9.1 s after it.
        write_capture("/tmp/late.pcap", 30, 900000);
        struct Case {
            std::vector<std::string> options;
            // Frames in rec.1.pcap, rec.2.pcap, ...; the files after them
            // are not there.
            std::vector<int> frames;
            std::string first;  // the first line of rec.1.pcap
            std::string capture = "/tmp/day.pcap";
        };
        // 24 bytes of file header, then 16 + 100 a frame: 8 fit in 1000.
        const Case cases[] = {
            {{"--write-size", "1000"}, {8, 8, 8, 6}, "line 0"},
            {{"--write-size", "1k", "--write-files", "2"}, {8, 6}, "line 16"},
            {{"--write-every", "10"}, {10, 10, 10}, "line 0"},
            {{"--write-every", "10s", "--write-size", "700", "--write-files", "4"},
             {5, 5, 5, 5},
             "line 20"},
            {{"--write-every", "10"}, {11, 10, 9}, "line 0", "/tmp/late.pcap"},
        };
        int run = 0;
        for (const Case &c : cases) {
            // A directory of its own for each case, so files left by an earlier case cannot pass
            // for the output of this one.
            const std::string dir = "/tmp/rec" + std::to_string(++run);
            ::mkdir(dir.c_str(), 0755);
            std::vector<std::string> argv = {kPeer,     "listen",  "--file",
                                             c.capture, "--write", dir + "/rec.pcap"};
            argv.insert(argv.end(), c.options.begin(), c.options.end());
            CHILD_CHECK_EQ(run_program("rotate", argv).status, 0);
            // Goes one step past the expected files on purpose: the name after the last one must
            // not exist, which shows that a ring stayed within its size and a series made no extra
            // file.
            for (std::size_t i = 0; i <= c.frames.size(); ++i) {
                const std::string path = dir + "/rec." + std::to_string(i + 1) + ".pcap";
                const auto back = run_program("back", {kPeer, "listen", "--file", path});
                if (i == c.frames.size()) {
                    CHILD_CHECK_EQ(back.status, 1);  // no more files
                    continue;
                }
                CHILD_CHECK(has_text(back.error, std::to_string(c.frames[i]) + " frames read"));
                if (i == 0) CHILD_CHECK(has_text(back.output, c.first + "\n"));
            }
        }
        // The option shapes a recording, so without --write it is refused as a usage error, with
        // status 2, before any listening begins.
        const auto lone = run_program("lone", {kPeer, "listen", "xb", "--write-files", "3"});
        CHILD_CHECK_EQ(lone.status, 2);
        CHILD_CHECK(has_text(lone.error, "they need --write"));
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

// A capture with a short snapshot length (tcpdump -s 40) holds each
// line's first bytes only: shown as cut short, never as plain frames.
// The bytes a JSON text of xq-peer stands for: \\ is a backslash, \xNN a byte.
std::string json_bytes(const std::string &text) {
    // Undoes the escapes that are left after the JSON parser has undone its own. The four
    // characters \x07 between 'a' and 'b' become one byte, giving three bytes in all. The shared
    // table holds raw bytes, so names and texts are brought to that form before they are compared.
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A backslash as the last character has nothing to escape and stands for itself.
        if (text[i] != '\\' || i + 1 == text.size()) {
            bytes.push_back(text[i]);
        } else if (text[i + 1] == '\\') {
            bytes.push_back('\\');
            ++i;
        } else {
            // Expects two hex digits after the backslash and the 'x'; std::stoi throws when there
            // is no number there. Three characters are skipped here and the loop's own step skips
            // the fourth.
            bytes.push_back(static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16)));
            i += 3;
        }
    }
    return bytes;
}

// The frames that the dissector's test reads too: xq-peer shows each as
// the decoding rule of its man page says, through its capture filter and
// its reading of the EtherType behind the tags.
TEST(PeerListen, ReadsTheSharedTableOfFramesByTheOneRule) {
    namespace wire = xq_test::wire;
    // The sandboxed part only runs xq-peer and reports its JSON lines, each with its capture's
    // name in front. The comparison is made outside, where gtest can name each frame that differs.
    const Outcome outcome = run_with_tools([] {
        CHILD_CHECK(wire::write_captures("/tmp"));
        for (const wire::Link link : wire::kLinks) {
            const std::string file = wire::capture_name(link);
            // Frame i lies i seconds after the first, which is a line.
            const auto shown = run_program("table", {kPeer, "listen", "--file", "/tmp/" + file,
                                                     "--json", "--time", "relative"});
            CHILD_CHECK_EQ(shown.status, 0);
            for (const std::string &line : xq_test::output_lines(shown.output))
                xq_test::report(file + " " + line);
        }
        return 0;
    });
    // An assertion and not an expectation: without a complete report the comparisons below would
    // fail for each frame and hide the cause.
    ASSERT_TRUE(outcome.ok()) << outcome.describe();
    std::map<std::string, std::map<int, std::string>> shown;
    std::istringstream reported(outcome.report);
    for (std::string line; std::getline(reported, line);) {
        // The name ends at the first blank, and the rest of the line is the object, blanks and
        // all. The capture names must therefore hold no blank.
        const std::string file = line.substr(0, line.find(' '));
        const auto object = nlohmann::json::parse(line.substr(file.size() + 1));
        const bool log = object["kind"] == "log";
        // The relative time in whole seconds is the frame's place in the table. With it as the
        // key, a frame that is not shown leaves a gap and does not shift the ones after it. A
        // plain frame has no level, name or ids, so zeros and an empty name stand in, and a
        // missing vlan becomes an empty list.
        shown[file][object["relative"].get<int>()] = wire::summary(
            object["kind"], json_bytes(object["text"]), log ? object["level"].get<int>() : 0,
            log ? json_bytes(object["name"]) : "", log ? object["pid"].get<long long>() : 0,
            log ? object["tid"].get<long long>() : 0, log && object["cut"].get<bool>(),
            object.value("vlan", std::vector<int>{}));
    }
    for (const wire::Link link : wire::kLinks) {
        const auto frames = wire::frames_of(link);
        auto &lines = shown[wire::capture_name(link)];
        // The loop below looks up only the frames of the table, so this count is what catches a
        // line shown beyond them. If a capture gave no output at all, the lookup above has created
        // an empty map and the sizes differ.
        EXPECT_EQ(lines.size(), frames.size()) << wire::capture_name(link);
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const wire::WireFrame &f = *frames[i];
            const auto line = lines.find(static_cast<int>(i));
            // Both sides go through the same summary function, so a mismatch prints as two
            // comparable strings, with the table's description of the frame added.
            EXPECT_EQ(line != lines.end() ? line->second : "not shown",
                      wire::summary(f.kind, f.text, f.level, f.name, f.pid, f.tid, f.cut, f.vlans))
                << f.what;
        }
    }
}

TEST(PeerListen, FramesASnapshotCutShortAreMarked) {
    XQ_REQUIRE_PRIVILEGES();
    Outcome outcome = run_with_tools([] {
        // Of 40 bytes, 14 are the Ethernet header, which leaves 26 of the payload. The prefix
        // "radar_app pid12,tid12,l6: " is exactly 26 characters; with a four-digit pid it needs 30
        // and is cut inside, so the frame can no longer be read as a log line.
        auto tcpdump = start_tcpdump("tcpdump", {"-i", "xb", "-s", "40", "-w", "/tmp/short.pcap"});
        device_session();
        // tcpdump -U writes each frame as it comes: the file is read until
        // it holds all of them.
        xq_test::Finished shown;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        do {
            // Each round reads the file from its start while tcpdump is still writing. The loop
            // gives up after ten seconds, and the checks on status and count below then fail.
            shown = run_program("short", {kPeer, "listen", "--file", "/tmp/short.pcap"});
        } while (xq_test::output_lines(shown.output).size() < 7 &&
                 std::chrono::steady_clock::now() < deadline);
        tcpdump->stop(SIGINT);
        CHILD_CHECK_EQ(shown.status, 0);
        const std::vector<std::string> lines = after_times(shown.output);
        CHILD_CHECK_EQ(lines.size(), 7u);
        CHILD_CHECK(std::count(lines.begin(), lines.end(), "02:00:00:00:00:01 frame: raw text") ==
                    1);
        for (const std::string &line : lines) {
            // The direct send is short enough to be whole.
            if (line == "02:00:00:00:00:01 frame: raw text") continue;
            // A short pid leaves the whole prefix in 26 bytes: a log line.
            CHILD_CHECK(line.starts_with("02:00:00:00:00:01 truncated: ") ||
                        has_text(line, ") radar_app pid") || has_text(line, ") cam 2 x pid"));
            CHILD_CHECK(line.ends_with(" bytes]"));
            CHILD_CHECK(has_text(line, " [truncated "));
        }
        const auto json =
            run_program("short_json", {kPeer, "listen", "--file", "/tmp/short.pcap", "--json"});
        for (const std::string &line : xq_test::output_lines(json.output)) {
            const auto object = nlohmann::json::parse(line);
            if (object["text"] == "raw text") continue;
            CHILD_CHECK(object["kind"] != "frame");
            // The missing bytes and the 40 that were kept add up to the length on the wire: a
            // frame of 100 bytes would be reported with 60 truncated.
            CHILD_CHECK_EQ(object["truncated"].get<int>() + 40, object["length"].get<int>());
        }
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

// What a real NIC and a VLAN make of the device's frames, sent by hand: a
// short line and a short text padded with zeros to the 60-byte minimum, one
// and two VLAN tags, padding that is not zeros, and a tagged frame of
// another EtherType.
std::string tag(uint16_t type, uint16_t vlan) {
    // Four bytes in network order: the tag's type, then its control field. Only the low 12 bits of
    // that field are the VLAN's number. 0x2007 gives the bytes 20 07, which is priority 1 and VLAN
    // 7, and the expected line says "vlan 7".
    return {static_cast<char>(type >> 8), static_cast<char>(type & 0xff),
            static_cast<char>(vlan >> 8), static_cast<char>(vlan & 0xff)};
}

std::string padded(std::string payload, std::size_t to) {
    // The maximum keeps a payload that is already longer than the target; resize alone would cut
    // it.
    payload.resize(std::max(payload.size(), to), '\0');
    return payload;
}

std::vector<std::string> field_frames() {
    const std::string macs = xq_test::mac_bytes(kLaptopMac) + xq_test::mac_bytes(kDeviceMac);
    const std::string type = "\x88\xb5";
    // Untagged, 14 bytes of header and 46 of payload make 60; with one tag the header is 18 and 42
    // are enough. The s suffix keeps the zero bytes inside the literals. The fifth payload has a
    // further character after its zeros, so it is no padded line. The sixth carries another
    // EtherType behind its tag and must not be shown: six frames are sent and five lines expected.
    return {
        macs + type + padded("radar_app pid7,tid8,l3: hi\0"s, 46),
        macs + type + padded("stopping", 46),
        // Tagged, padded to 60 bytes with its tag.
        macs + tag(0x8100, 0x2007) + type + padded("radar_app pid7,tid8,l4: tagged\0"s, 42),
        macs + tag(0x88a8, 100) + tag(0x8100, 7) + type + "radar_app pid7,tid8,l6: double\0"s,
        macs + type + padded("r pid1,tid2,l6: x\0\0y"s, 46),
        macs + tag(0x8100, 7) + "\x88\xb6" + "radar_app pid7,tid8,l6: other type\0"s,
    };
}

// One line for each of the first five frames of field_frames(), in the same order. Tags are listed
// from the outermost inwards.
const std::vector<std::string> kFieldLines = {
    "02:00:00:00:00:01 err(3) radar_app pid7 tid8: hi",
    "02:00:00:00:00:01 frame: stopping",
    "02:00:00:00:00:01 vlan 7 warn(4) radar_app pid7 tid8: tagged",
    "02:00:00:00:00:01 vlan 100,7 info(6) radar_app pid7 tid8: double",
    // Not a line: shown as a frame, without the NIC's padding.
    "02:00:00:00:00:01 frame: r pid1,tid2,l6: x\\x00\\x00y",
};

void send_field_frames() {
    xq_test::PacketSocket raw("xa", 0);
    CHILD_CHECK(raw.ok());
    // Comparing with the full size also catches a frame that the kernel refused or sent only in
    // part.
    for (const std::string &frame : field_frames())
        CHILD_CHECK_EQ(raw.send(frame), static_cast<long>(frame.size()));
}

TEST(PeerListen, PaddedAndTaggedFramesLiveInFilesAndForwarded) {
    XQ_REQUIRE_PRIVILEGES();
    Outcome outcome = run_with_tools([] {
        // Bound before the forwarding listener starts, so its first datagram finds an open port.
        xq_test::UdpReceiver collector(5514);
        CHILD_CHECK(collector.ok());
        // Six captures and a forwarder watch one burst of frames, so the live, recorded and
        // forwarded views are checked against the same traffic.
        auto text = start_listen("text", {});
        auto json = start_listen("json", {"--json"});
        auto forward = start_listen("forward", {"--forward", "udp://127.0.0.1:5514"});
        auto any = start_listen("any", {}, "any");
        auto tcpdump = start_tcpdump("tcpdump", {"-i", "xb", "-w", "/tmp/tagged.pcap"});
        // tcpdump's own ring on "any" was seen to drop a burst's last frames.
        auto cooked = start_tcpdump("cooked", {"-i", "any", "-B", "8192", "-s", "256", "-y",
                                               "LINUX_SLL", "-w", "/tmp/any.pcap"});
        auto cooked_v2 = start_tcpdump("cooked2", {"-i", "any", "-B", "8192", "-s", "256", "-y",
                                                   "LINUX_SLL2", "-w", "/tmp/any2.pcap"});
        send_field_frames();
        settle();
        for (Program *program : {text.get(), json.get(), forward.get(), any.get(), tcpdump.get(),
                                 cooked.get(), cooked_v2.get()})
            program->stop(SIGINT);

        const std::vector<std::string> &expected = kFieldLines;
        const auto shown = after_times(text->output());
        CHILD_CHECK(shown == expected);
        if (shown != expected) xq_test::report(text->output());
        const auto from_file = run_program("file", {kPeer, "listen", "--file", "/tmp/tagged.pcap"});
        // The capture of xb, tags included, must read exactly as the live listener showed it.
        CHILD_CHECK(after_times(from_file.output) == shown);

        std::vector<nlohmann::json> objects;
        for (const std::string &line : xq_test::output_lines(json->output()))
            objects.push_back(nlohmann::json::parse(line));
        CHILD_CHECK_EQ(objects.size(), 5u);
        if (objects.size() != 5) return 1;
        CHILD_CHECK_EQ(objects[0]["text"], "hi");
        CHILD_CHECK_EQ(objects[0]["level"], 3);
        // An untagged frame has no vlan member at all, where an empty list would also have been
        // possible.
        CHILD_CHECK(!objects[0].contains("vlan"));
        CHILD_CHECK_EQ(objects[1]["text"], "stopping");
        CHILD_CHECK_EQ(objects[2]["vlan"], nlohmann::json::parse("[7]"));
        CHILD_CHECK_EQ(objects[3]["vlan"], nlohmann::json::parse("[100,7]"));
        CHILD_CHECK_EQ(objects[4]["kind"], "frame");

        // The padded line reaches the collector at its level, under its name.
        std::vector<std::string> messages;
        // Collects until 500 ms pass without a datagram, so extra messages are counted as well as
        // missing ones.
        while (auto message = collector.receive(500))
            messages.push_back(*message);
        CHILD_CHECK_EQ(messages.size(), 5u);
        if (messages.size() != 5) return 1;
        // Syslog's priority is eight times the facility plus the severity: 11 is facility 1 (user)
        // with err (3), and the 12 below is the same facility with warn (4). The 1 after the
        // bracket is the version of the format.
        CHILD_CHECK(messages[0].starts_with("<11>1 "));
        CHILD_CHECK(messages[0].find(" radar_app 7 ") != std::string::npos);
        CHILD_CHECK(messages[0].ends_with("] hi"));
        CHILD_CHECK(messages[1].ends_with(" stopping"));
        CHILD_CHECK(messages[2].starts_with("<12>1 "));

        // On "any" each line names the interface and the way it went.
        const std::vector<std::string> live_any = after_times(any->output());
        // The same frame gives two lines on "any", one for leaving xa and one for arriving on xb,
        // and each must appear exactly once.
        for (const std::string &copy : {"xa out "s + kFieldLines[0], "xb in "s + kFieldLines[0]})
            CHILD_CHECK(std::count(live_any.begin(), live_any.end(), copy) == 1);
        // On "any" each frame is seen leaving xa and arriving on xb; both
        // cooked header versions read as the Ethernet capture does. The
        // kernel reports no tags of outgoing frames there, so only the
        // lines are compared.
        for (const auto &[label, capture] : std::vector<std::pair<std::string, std::string>>{
                 {"any", ""}, {"any_v1", "/tmp/any.pcap"}, {"any_v2", "/tmp/any2.pcap"}}) {
            const std::string output =
                capture.empty() ? any->output()
                                : run_program(label, {kPeer, "listen", "--file", capture}).output;
            std::vector<std::string> lines;
            for (std::string line : after_times(output)) {
                // "xb in ", "if301 out ": where each copy went, then the line.
                line.erase(0, line.find("02:00:"));
                const std::size_t vlan = line.find(" vlan ");
                // Takes out the tag and its number but leaves the blank after it:
                // "02:00:00:00:00:01 vlan 100,7 info(6)" becomes "02:00:00:00:00:01 info(6)". The
                // expected lines are treated in the same way below, so both sides compare without
                // tags.
                if (vlan != std::string::npos) line.erase(vlan, line.find(' ', vlan + 6) - vlan);
                lines.push_back(line);
            }
            for (std::string line : expected) {
                const std::size_t vlan = line.find(" vlan ");
                if (vlan != std::string::npos) line.erase(vlan, line.find(' ', vlan + 6) - vlan);
                const auto copies = std::count(lines.begin(), lines.end(), line);
                // One copy is enough, since how many are seen depends on the capture. The
                // programs' error output goes into the report to show drops by the kernel.
                CHILD_CHECK(copies >= 1);
                if (copies < 1)
                    xq_test::report(label + ": " + line + "\n" + output + cooked->error() +
                                    cooked_v2->error());
            }
        }
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

// Beside the device's session, a process on another device of the segment.
constexpr const char *kOtherMac = "02:00:00:00:00:09";

// Leaves through the same interface as the session but with another source address, name and pid,
// so that --from, --name and --pid have something to tell apart.
void other_device_line() {
    xq_test::PacketSocket raw("xa", 0);
    const std::string frame =
        xq_test::make_frame(kLaptopMac, kOtherMac, kType, "gps pid99,tid99,l6: fix 3d\0"s);
    CHILD_CHECK_EQ(raw.send(frame), static_cast<long>(frame.size()));
}

TEST(PeerListen, DailyOptionsPickAndShapeTheLines) {
    XQ_REQUIRE_PRIVILEGES();
    Outcome outcome = run_with_tools([] {
        const std::string pid = std::to_string(::getpid());
        const std::string ids = " pid" + pid + " tid" + pid + ": ";
        const std::string d = "02:00:00:00:00:01 ";
        struct Case {
            std::vector<std::string> args;
            std::vector<std::string> lines;  // after the time
        };
        // Repeating an option widens it: either name, either pid or either pattern is enough.
        // Different options narrow each other, so the fifth case wants the device's address and
        // one of the two patterns. Patterns are searched in the text alone, which is why
        // "^(disk|raw)" finds "disk full" behind its prefix.
        const std::vector<Case> cases = {
            {{"--count", "2"},
             {d + "info(6) radar_app" + ids + "sweep 3: 5 targets",
              d + "err(3) radar_app" + ids + "disk full"}},
            {{"--name", "cam 2 x", "--name", "gps"},
             {d + "notice(5) cam 2 x" + ids + "renamed",
              "02:00:00:00:00:09 info(6) gps pid99 tid99: fix 3d"}},
            {{"--pid", "99", "--pid", "12"}, {"02:00:00:00:00:09 info(6) gps pid99 tid99: fix 3d"}},
            {{"--from", "02:00:00:00:00:09"},
             {"02:00:00:00:00:09 info(6) gps pid99 tid99: fix 3d"}},
            {{"--from", "02:00:00:00:00:01", "--grep", "^(disk|raw)", "--grep", "(?i)RENAMED"},
             {d + "err(3) radar_app" + ids + "disk full", d + "frame: raw text",
              d + "notice(5) cam 2 x" + ids + "renamed"}},
            {{"--level", "Err", "--write", "/tmp/all.pcap"},
             {d + "err(3) radar_app" + ids + "disk full",
              d + "crit(2) radar_app" + ids +
                  "\\x1b]0;owned\\x07\\x1b[2J\\xff\\xfe\\xc2\\x9b\\x7f\\\\ end"}},
        };
        // The listeners run side by side over one session, so the outputs differ only by their
        // options.
        std::vector<std::unique_ptr<Program>> listeners;
        for (std::size_t i = 0; i < cases.size(); ++i)
            listeners.push_back(start_listen("case" + std::to_string(i), cases[i].args));
        auto utc = start_listen("utc", {"--time", "utc", "--count", "1"});
        auto relative = start_listen("relative", {"--time", "relative"});
        auto delta = start_listen("delta", {"--time=delta", "--json"});
        device_session();
        other_device_line();
        settle();
        // --count ends the listener by itself, once its lines are shown.
        CHILD_CHECK(listeners[0]->ended());
        CHILD_CHECK(utc->ended());
        // Reaching the count is a normal end, with status 0 and without a signal.
        CHILD_CHECK_EQ(listeners[0]->wait(), 0);
        for (std::size_t i = 0; i < cases.size(); ++i) {
            listeners[i]->stop(SIGINT);
            const auto shown = after_times(listeners[i]->output());
            CHILD_CHECK(shown == cases[i].lines);
            if (shown != cases[i].lines)
                xq_test::report(cases[i].args[0] + ":\n" + listeners[i]->output());
        }
        // The recording holds every frame, whatever was shown.
        const auto recorded = run_program("recorded", {kPeer, "listen", "--file", "/tmp/all.pcap"});
        // Seven frames of the session and one of the other device, though this listener showed
        // only two lines: the level filters what is shown, not what is written.
        CHILD_CHECK_EQ(xq_test::output_lines(recorded.output).size(), 8u);
        CHILD_CHECK(recorded.error.find("8 frames read") != std::string::npos);

        const std::string first_utc = utc->output();
        // UTC times carry a 'Z' directly after the 26 characters of date and time, so the text
        // begins one place later than in local time, and after_time() would not fit here.
        CHILD_CHECK(first_utc.size() > 28 && first_utc[26] == 'Z' && first_utc[27] == ' ');
        relative->stop(SIGINT);
        delta->stop(SIGINT);
        const auto relative_lines = xq_test::output_lines(relative->output());
        CHILD_CHECK_EQ(relative_lines.size(), 8u);
        // Relative times count from the first frame, which is therefore at zero.
        CHILD_CHECK(relative_lines[0].starts_with("0.000000 02:00:00:00:00:01 info(6)"));
        const auto objects = xq_test::output_lines(delta->output());
        CHILD_CHECK_EQ(objects.size(), 8u);
        for (const std::string &object : objects) {
            const auto parsed = nlohmann::json::parse(object);
            // Upper and lower bounds only, because the gaps depend on the machine's speed. The
            // first object needs a number as well, although no frame came before it.
            CHILD_CHECK(parsed["delta"].is_number() && parsed["delta"] >= 0.0 &&
                        parsed["delta"] < 5.0);
            CHILD_CHECK_EQ(parsed["interface"], "xb");
        }
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

TEST(PeerListen, FilesPickATimeRangeAndAPipeIsShownAsItArrives) {
    XQ_REQUIRE_PRIVILEGES();
    Outcome outcome = run_with_tools([] {
        // tcpdump ends after two frames; until then, the first must show.
        Program pipe("pipe", {"/bin/sh", "-c",
                              "/usr/bin/tcpdump -i xb -U -w - -c 2 -Z root ether proto 0x88b5 | "
                              "exec " +
                                  std::string(kPeer) + " listen --file -"});
        // This text is tcpdump's, whose standard error goes to the same place as the listener's.
        CHILD_CHECK(pipe.wait_for_error_text("listening on xb"));
        xq_test::PacketSocket raw("xa", 0);
        const auto send_line = [&](const std::string &text) {
            raw.send(xq_test::make_frame(kLaptopMac, kDeviceMac, kType,
                                         "radar_app pid1,tid1,l6: " + text + '\0'));
        };
        send_line("first");
        CHILD_CHECK(wait_for_output(pipe, "first"));
        // Still running with the first line already shown: the listener did not wait for the end
        // of its input before printing.
        CHILD_CHECK(!pipe.ended());
        send_line("second");
        CHILD_CHECK_EQ(pipe.wait(), 0);
        CHILD_CHECK(pipe.output().find("second") != std::string::npos);
        CHILD_CHECK(pipe.error().find("2 frames read from standard input") != std::string::npos);

        // A capture of three lines a second apart, made by hand.
        auto recording = start_listen("record", {"--write", "/tmp/three.pcap"});
        std::vector<std::string> times;
        for (const char *text : {"one", "two", "three"}) {
            send_line(text);
            CHILD_CHECK(wait_for_output(*recording, text));
            // More than a second apart, so that the third time cut to whole seconds still lies
            // after the second line. With lines at 1.95 and 3.05, the cut time is 3.00, and the
            // last check below gets "three" alone.
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        }
        recording->stop(SIGINT);
        for (const std::string &line : xq_test::output_lines(recording->output()))
            times.push_back(line.substr(0, 26));
        CHILD_CHECK_EQ(times.size(), 3u);
        if (times.size() != 3) return 1;
        // Reads the recording with the given range and returns the last word of each line, which
        // is the text that was sent.
        const auto texts = [](const std::vector<std::string> &args) {
            std::vector<std::string> argv = {kPeer, "listen", "--file", "/tmp/three.pcap"};
            argv.insert(argv.end(), args.begin(), args.end());
            std::string seen;
            for (const std::string &line : xq_test::output_lines(run_program("range", argv).output))
                seen += line.substr(line.rfind(' ') + 1) + " ";
            return seen;
        };
        // The start of a range belongs to it and the end does not: from times[1] on includes
        // "two", and up to times[1] leaves it out.
        CHILD_CHECK_EQ(texts({"--since", times[1]}), "two three ");
        CHILD_CHECK_EQ(texts({"--until", times[1]}), "one ");
        CHILD_CHECK_EQ(texts({"--since", times[0], "--until", times[2]}), "one two ");
        // A time without its microseconds means the start of that second.
        CHILD_CHECK_EQ(texts({"--since", times[2].substr(0, 19)}), "three ");
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

TEST(PeerListen, SeveralInterfacesInOneRun) {
    XQ_REQUIRE_PRIVILEGES();
    Outcome outcome = xq_test::run_in_tool_world(
        XQ_BUILD_DIR,
        [] {
            Program both("both", {kPeer, "listen", "xb", "yb", "--json"});
            CHILD_CHECK(both.wait_for_error_text("listening on xb, yb"));
            // Besides xa and xb this test needs a second pair, ya and yb, with the listener on the
            // far end of each.
            xq_test::PacketSocket x("xa", 0), y("ya", 0);
            x.send(xq_test::make_frame(kLaptopMac, kDeviceMac, kType, "a pid1,tid1,l6: on x\0"s));
            // Waiting here before sending on the other link fixes the order of the two objects,
            // which are then checked by position.
            CHILD_CHECK(wait_for_output(both, "on x"));
            y.send(xq_test::make_frame(kLaptopMac, kOtherMac, kType, "b pid2,tid2,l6: on y\0"s));
            CHILD_CHECK(wait_for_output(both, "on y"));
            CHILD_CHECK_EQ(both.stop(SIGINT), 0);
            std::vector<nlohmann::json> objects;
            for (const std::string &line : xq_test::output_lines(both.output()))
                objects.push_back(nlohmann::json::parse(line));
            CHILD_CHECK_EQ(objects.size(), 2u);
            if (objects.size() != 2) return 1;
            CHILD_CHECK_EQ(objects[0]["interface"], "xb");
            CHILD_CHECK_EQ(objects[1]["interface"], "yb");
            // One total for the run, not one for each interface.
            CHILD_CHECK(both.error().find("2 frames received, 0 dropped by the kernel") !=
                        std::string::npos);
            // Text names each line's interface when there are several.
            Program text("text", {kPeer, "listen", "xb", "yb", "--count", "1"});
            CHILD_CHECK(text.wait_for_error_text("listening on"));
            y.send(xq_test::make_frame(kLaptopMac, kOtherMac, kType, "b pid2,tid2,l6: again\0"s));
            CHILD_CHECK_EQ(text.wait(), 0);
            // The output is a single line, so it can be compared whole, with its newline.
            CHILD_CHECK_EQ(after_time(text.output()),
                           "yb 02:00:00:00:00:09 info(6) b pid2 tid2: again\n");
            return 0;
        },
        {}, true);
    EXPECT_CHILD_OK(outcome);
}

TEST(PeerEcho, AnswersTheLibrarysSendAndRecv) {
    XQ_REQUIRE_PRIVILEGES();
    Outcome outcome = run_with_tools([] {
        Program echo("echo", {kPeer, "echo", "xb"});
        CHILD_CHECK(echo.wait_for_error_text("echoing"));
        mac_protocol *link = mac_protocol_create();
        CHILD_CHECK_EQ(link->init_v2(link, kType, kDeviceMac, "xa", kLaptopMac), 0);
        // A short payload, a long one of 1400 bytes and an empty one, sent in turn; the next goes
        // out only after the answer to the last was read.
        for (const std::string &payload : {"ping 1"s, std::string(1400, 'p'), ""s}) {
            // The library's send returns the bytes of the whole frame, so the 14 of the Ethernet
            // header come on top of the payload.
            CHILD_CHECK_EQ(link->send(link, payload.data(), static_cast<int>(payload.size())),
                           static_cast<int>(payload.size() + 14));
            char back[1400] = {};
            const int n = link->recv(link, back, sizeof back);
            // A short frame may come back longer, with padding behind it, so only the payload's
            // own length is compared. For the empty payload the check still rules out a negative
            // result.
            CHILD_CHECK(n >= static_cast<int>(payload.size()));
            CHILD_CHECK_EQ(std::string(back, payload.size()), payload);
        }
        mac_protocol_destory(link);
        CHILD_CHECK_EQ(echo.stop(SIGTERM), 0);
        CHILD_CHECK(echo.error().find("3 frames echoed") != std::string::npos);
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

TEST(PeerEcho, ReturnsTheFrameWithItsAddressesExchanged) {
    XQ_REQUIRE_PRIVILEGES();
    Outcome outcome = run_with_tools([] {
        Program echo("echo", {kPeer, "echo", "xb"});
        CHILD_CHECK(echo.wait_for_error_text("echoing"));
        // Opened with the EtherType because this socket also receives; the sockets that only send
        // are opened with 0.
        xq_test::PacketSocket device("xa", kType);
        device.send(xq_test::make_frame(kLaptopMac, kDeviceMac, kType, "hello"));
        // When no answer comes within two seconds the empty string fails the check below, and no
        // empty optional is read.
        const std::string back = device.receive(2000).value_or("");
        // Destination and source have changed places compared with the frame that was sent. A
        // comparison of the beginning allows for padding at the end.
        CHILD_CHECK(back.starts_with(xq_test::make_frame(kDeviceMac, kLaptopMac, kType, "hello")));
        CHILD_CHECK_EQ(echo.stop(SIGTERM), 0);
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

// The laptop's own frames (a send from this host, the leaving copy on
// "any") can be left out; on "any" each line says where it went.
TEST(PeerListen, IncomingLeavesOutThisHostsOwnFrames) {
    XQ_REQUIRE_PRIVILEGES();
    Outcome outcome = run_with_tools([] {
        // The sides are exchanged here: the listeners and the laptop's own send are on xa, and the
        // device is on xb.
        auto all = start_listen("all", {}, "xa");
        auto incoming = start_listen("incoming", {"--incoming"}, "xa");
        auto any = start_listen("any_in", {"--incoming", "--json"}, "any");
        CHILD_CHECK_EQ(run_program("send", {kPeer, "send", "xa", "own", "--to", kDeviceMac}).status,
                       0);
        xq_test::PacketSocket device("xb", 0);
        device.send(xq_test::make_frame(kLaptopMac, kDeviceMac, kType, "to the laptop"));
        // The device's frame is sent after the laptop's own. Once it is shown, the earlier frame
        // would have been shown too, so its absence from the incoming listener's output means that
        // it was left out.
        CHILD_CHECK(wait_for_output(*incoming, "to the laptop"));
        CHILD_CHECK(wait_for_output(*all, "to the laptop"));
        CHILD_CHECK(wait_for_output(*any, "to the laptop"));
        for (Program *program : {all.get(), incoming.get(), any.get()})
            CHILD_CHECK_EQ(program->stop(SIGTERM), 0);
        CHILD_CHECK(has_text(all->output(), "frame: own\n"));
        CHILD_CHECK(!has_text(incoming->output(), "own"));
        // On "any", the frame sent by hand left xb and arrived on xa, and
        // the laptop's own left xa and arrived on xb: only arrivals.
        std::vector<std::string> arrivals;
        for (const std::string &line : xq_test::output_lines(any->output())) {
            const auto object = nlohmann::json::parse(line);
            CHILD_CHECK_EQ(object["direction"], "in");
            arrivals.push_back(object["interface"].get<std::string>() + " " +
                               object["text"].get<std::string>());
        }
        // The order of arrivals on two interfaces is not what is tested, so the lines are sorted
        // before they are compared.
        std::sort(arrivals.begin(), arrivals.end());
        CHILD_CHECK(arrivals == (std::vector<std::string>{"xa to the laptop", "xb own"}));
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

TEST(PeerSendAndUdp, SendAFrameAndShowDebugDatagrams) {
    XQ_REQUIRE_PRIVILEGES();
    Outcome outcome = run_with_tools([] {
        auto listen = start_listen("listen", {"--json"});
        CHILD_CHECK_EQ(
            run_program("send", {kPeer, "send", "xa", "from the laptop", "--to", kLaptopMac})
                .status,
            0);
        Program text("udp", {kPeer, "udp", "5140", "--bind", "127.0.0.1"});
        Program json("udp_json", {kPeer, "udp", "5141", "--bind=127.0.0.1", "--json"});
        CHILD_CHECK(text.wait_for_error_text("listening on 127.0.0.1:5140"));
        CHILD_CHECK(json.wait_for_error_text("listening on 127.0.0.1:5141"));
        for (int port : {5140, 5141}) {
            // The sink keeps its first destination for the process: one child each.
            const pid_t child = ::fork();
            // The child leaves with _exit, so it does not run the exit handlers or flush the
            // buffers it inherited from the scenario's process.
            if (child == 0) {
                xq_log_remote_init("127.0.0.1", port);
                xq_log_remote_debug("adc_peak=%d %s", 951, "\x1b[1m\xff");
                xq_log_deinit();
                _exit(0);
            }
            int status = 0;
            ::waitpid(child, &status, 0);
        }
        settle();
        CHILD_CHECK_EQ(text.stop(SIGTERM), 0);
        CHILD_CHECK_EQ(json.stop(SIGTERM), 0);
        listen->stop(SIGTERM);
        // Parsing the whole output as one object also shows that exactly one frame was received: a
        // second line would make the parser throw.
        const auto sent = nlohmann::json::parse(listen->output());
        CHILD_CHECK_EQ(sent["text"], "from the laptop");
        CHILD_CHECK_EQ(sent["destination"], kLaptopMac);
        CHILD_CHECK_EQ(sent["kind"], "frame");
        const std::string line = text.output();
        // Position 26 is directly behind the date and time. The sender's port follows the colon
        // and is chosen by the kernel, so it is not compared.
        CHILD_CHECK(line.find(" 127.0.0.1:") == 26);
        CHILD_CHECK(line.ends_with(" adc_peak=951 \\x1b[1m\\xff\n"));
        const auto datagram = nlohmann::json::parse(json.output());
        // As with frames, the escape byte comes back from JSON as itself, while the invalid \xff
        // stays written out.
        CHILD_CHECK_EQ(datagram["text"], "adc_peak=951 \x1b[1m\\xff");
        CHILD_CHECK(text.error().find("1 datagrams received") != std::string::npos);
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

TEST(PeerCommandLine, RefusesWithAMessageAndItsExitStatus) {
    XQ_REQUIRE_PRIVILEGES();
    Outcome outcome = run_with_tools([] {
        struct Case {
            std::vector<std::string> args;
            int status;
            std::string message;
        };
        // Status 2 means that the command line itself is wrong, and 1 that a correct one could not
        // be carried out, for want of a file or an interface. Values are refused with the text
        // that was given, so the messages quote it: 70000 is above the highest port, and February
        // 30 has the form of a date but is none.
        const std::vector<Case> cases = {
            {{"--help"}, 0, ""},
            {{"listen", "--help"}, 0, ""},
            {{}, 2, "usage:"},
            {{"watch", "xb"}, 2, "unknown command 'watch'"},
            {{"listen"}, 2, "usage: xq-peer listen"},
            {{"listen", "xb", "--ethertype", "0x10"}, 2, "EtherType '0x10' does not parse"},
            {{"listen", "xb", "--level", "loud"}, 2, "level 'loud' does not parse"},
            {{"listen", "xb", "--forward", "syslog://h:1"}, 2, "forward address"},
            {{"listen", "xb", "--host", "h"}, 2, "it needs --forward"},
            {{"listen", "xb", "--ethers", "/tmp/e"}, 2, "it needs --forward"},
            {{"listen", "xb", "--queue", "5"}, 2, "it needs --forward"},
            {{"listen", "xb", "--forward", "relp://h:1", "--queue", "0"}, 2, "queue length '0'"},
            {{"listen", "xb", "--forward", "relp://127.0.0.1:2514", "--host", "h", "--ethers",
              "/tmp/e"},
             2,
             "give one of them"},
            {{"listen", "xb", "--forward", "relp://127.0.0.1:2514", "--ethers", "/nonexistent"},
             1,
             "cannot read /nonexistent"},
            {{"listen", "xb", "--bogus"}, 2, "'--bogus'"},
            {{"send", "xa", "t", "--to", "02:00:00:00:00"}, 2, "address '02:00:00:00:00'"},
            {{"udp", "70000"}, 2, "port '70000' does not parse"},
            {{"udp", "5140", "--bind", "localhost"}, 2, "address 'localhost' does not parse"},
            {{"listen", "xb", "--since", "2026-01-01"}, 2, "they need --file"},
            {{"listen", "--file", "/tmp/x.pcap", "--until", "2026-02-30"},
             2,
             "time '2026-02-30' does not parse or is no date"},
            {{"listen", "xb", "--grep", "disk (full"}, 2, "does not compile"},
            {{"listen", "xb", "--count", "0"}, 2, "count '0' does not parse"},
            {{"listen", "xb", "--from", "02:00"}, 2, "address '02:00' does not parse"},
            {{"listen", "xb", "--pid", "12x"}, 2, "process id '12x' does not parse"},
            {{"listen", "xb", "--time", "gmt"}, 2, "time 'gmt' does not parse"},
            {{"listen", "xb", "--write", "-"}, 2, "--write needs a file name"},
            {{"udp", "5140", "--time", "delta"}, 2, "give local or utc"},
            {{"listen", "nosuch0"}, 1, "no interface named 'nosuch0'"},
            {{"listen", "xb", "nosuch1"}, 1, "no interface named 'nosuch1'"},
            {{"listen", "xb", "--write", "/nonexistent/r.pcap"}, 1, "cannot write '/nonexistent"},
            {{"echo", "nosuch0"}, 1, "no interface named 'nosuch0'"},
            {{"send", "nosuch0", "t"}, 1, "no interface named 'nosuch0'"},
        };
        for (const Case &c : cases) {
            std::vector<std::string> argv = {kPeer};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            const auto run = run_program("cli", argv);
            CHILD_CHECK_EQ(run.status, c.status);
            CHILD_CHECK(run.error.find(c.message) != std::string::npos);
            // Help that was asked for goes to standard output. Its case has an empty message,
            // which any error text contains, so this is the line that checks it.
            if (c.status == 0) CHILD_CHECK(run.output.find("usage:") != std::string::npos);
            if (run.status != c.status || run.error.find(c.message) == std::string::npos)
                xq_test::report(argv[1] + ": " + run.error);
        }
        const auto version = run_program("version", {kPeer, "--version"});
        CHILD_CHECK_EQ(version.status, 0);
        // XQ_PEER_VERSION is a string literal that is joined to its neighbours at compile time.
        // The newline behind it keeps a longer version from passing.
        CHILD_CHECK(version.output.starts_with("xq-peer " XQ_PEER_VERSION "\n"));
        // A privileged port without the right to bind it: what to do.
        const auto low_port =
            run_program("low_port", {"/usr/bin/setpriv", "--bounding-set=-net_bind_service",
                                     "--inh-caps=-net_bind_service", kPeer, "udp", "514"});
        CHILD_CHECK_EQ(low_port.status, 1);
        CHILD_CHECK(low_port.error.find("Ports below 1024 are privileged") != std::string::npos);
        CHILD_CHECK(low_port.error.find("cap_net_bind_service") != std::string::npos);
        if (low_port.status != 1) xq_test::report(low_port.error);
        // Without CAP_NET_RAW each command that needs it says so, and what to do.
        for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
                 {"listen", "xb"}, {"echo", "xb"}, {"send", "xa", "t"}}) {
            // The same method with net_raw, without which no packet socket can be opened. The
            // message must name the capability and mention setcap as the way to grant it.
            std::vector<std::string> argv = {"/usr/bin/setpriv", "--bounding-set=-net_raw",
                                             "--inh-caps=-net_raw", kPeer};
            argv.insert(argv.end(), args.begin(), args.end());
            const auto run = run_program("nocap", argv);
            CHILD_CHECK_EQ(run.status, 1);
            CHILD_CHECK(run.error.find("CAP_NET_RAW") != std::string::npos);
            CHILD_CHECK(run.error.find("setcap") != std::string::npos);
            if (run.status != 1) xq_test::report(args[0] + ": " + run.error);
        }
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

}  // namespace
