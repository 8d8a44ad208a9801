// xq-log run as a device's script runs it, inside the sandbox: its lines in
// the system log and as frames on the far end of a veth pair, its UDP
// datagrams, its records sharing a data file with a C process through many
// cuts, and its refusals with their exit codes. On the ARM build the tool
// runs under the same emulator as the test.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <net/if.h>
#include <sched.h>
#include <pwd.h>
#include <regex>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "data_log_files.h"
#include "numbered_records.h"
#include "processes.h"
#include "sandbox.h"
#include "tool_world.h"
#include "xq_lock_file.h"
#include "xq_log.h"

using xq_test::Outcome;

namespace {

constexpr uint16_t kType = 0x88b5;

// The command as this build runs it: under the emulator for a cross build.
std::vector<std::string> tool(std::vector<std::string> args) {
    std::vector<std::string> argv;
    std::istringstream emulator(XQ_TOOL_EMULATOR);
    for (std::string word; emulator >> word;)
        argv.push_back(word);
    argv.push_back(XQ_TOOL_PATH);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Runs the tool with standard input from a file (through the shell's
// redirection, as a script would pipe into it).
xq_test::Finished run_with_input(const std::string &label, const std::vector<std::string> &argv,
                                 const std::string &input_path) {
    std::string command = "exec";
    for (const std::string &word : argv)
        command += " '" + word + "'";
    command += " < " + input_path;
    return xq_test::run_program(label, {"/bin/sh", "-c", command});
}

void write_text(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string hardware_address(const char *interface) {
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", interface);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int result = ::ioctl(fd, SIOCGIFHWADDR, &request);
    ::close(fd);
    if (result != 0) return "";
    const auto *b = reinterpret_cast<const unsigned char *>(request.ifr_hwaddr.sa_data);
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4],
                  b[5]);
    return text;
}

// What a line's prefix must read for this name and priority, the ids left
// to a pattern: one process of one thread, so the two ids are one.
std::regex line_pattern(const std::string &name, int priority, const std::string &text) {
    return std::regex("^" + name + " pid([0-9]+),tid\\1,l" + std::to_string(priority) + ": " +
                      text + "$");
}

Outcome run_in_world(const std::function<int()> &scenario) {
    return xq_test::run_in_tool_world(XQ_BUILD_DIR, scenario);
}

TEST(XqLogTool, LinesReachTheSystemLogAndThePeerAsTheLibraryWritesThem) {
    XQ_REQUIRE_PRIVILEGES();
    const Outcome outcome = run_in_world([] {
        const std::string peer_mac = hardware_address("xb");
        CHILD_CHECK(!peer_mac.empty());
        xq_test::PacketSocket peer("xb", kType);
        CHILD_CHECK(peer.ok());

        // Priority as a name, a number, with the facility; the words of
        // the command line are one message.
        const xq_test::Finished words =
            xq_test::run_program("words", tool({"-p", "warning", "-t", "factory", "--mirror", "xa",
                                                "--to", peer_mac, "step", "3:", "offset -3"}));
        CHILD_CHECK_EQ(words.status, 0);
        CHILD_CHECK_EQ(words.error, "");
        const auto frame = peer.receive(5000);
        CHILD_CHECK(frame.has_value());
        if (frame) {
            CHILD_CHECK(frame->substr(0, 6) == xq_test::mac_bytes(peer_mac));
            CHILD_CHECK(frame->substr(6, 6) == xq_test::mac_bytes(hardware_address("xa")));
            // The line and its zero byte, as a process's mirrored line.
            const std::string payload = frame->substr(14);
            CHILD_CHECK(!payload.empty() && payload.back() == '\0');
            const std::string line = payload.substr(0, payload.size() - 1);
            CHILD_CHECK(std::regex_match(line, line_pattern("factory", 4, "step 3: offset -3")));
            xq_test::reportf("frame: %s", line.c_str());
        }

        // Each line of standard input is one message; broadcast frames.
        write_text("/tmp/lines.txt", "first line\n\nthird, 100% done\nno newline");
        const xq_test::Finished lines = run_with_input(
            "lines", tool({"-p", "user.3", "-t", "pressure", "--mirror", "xa"}), "/tmp/lines.txt");
        CHILD_CHECK_EQ(lines.status, 0);
        for (const char *text : {"first line", "", "third, 100% done", "no newline"}) {
            const auto next = peer.receive(5000);
            CHILD_CHECK(next.has_value());
            if (!next) break;
            CHILD_CHECK(next->substr(0, 6) == std::string(6, '\xff'));
            const std::string line = next->substr(14, next->size() - 15);
            CHILD_CHECK(std::regex_match(line, line_pattern("pressure", 3, text)));
        }

        // No -p: logger's default, notice, and the user's name.
        CHILD_CHECK_EQ(xq_test::run_program("plain", tool({"plain", "words"})).status, 0);
        return 0;
    });
    EXPECT_CHILD_OK(outcome);

    std::string user = "xq-log";
    if (const char *login = getlogin(); login != nullptr && *login != '\0') {
        user = login;
    } else if (const passwd *entry = getpwuid(geteuid()); entry != nullptr) {
        user = entry->pw_name;
    }
    struct Expected {
        int priority;
        std::regex pattern;
    };
    const std::vector<Expected> expected = {
        {4, line_pattern("factory", 4, "step 3: offset -3")},
        {3, line_pattern("pressure", 3, "first line")},
        {3, line_pattern("pressure", 3, "")},
        {3, line_pattern("pressure", 3, "third, 100% done")},
        {3, line_pattern("pressure", 3, "no newline")},
        {5, line_pattern(user, 5, "plain words")},
    };
    ASSERT_EQ(outcome.syslog.size(), expected.size()) << outcome.describe();
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(outcome.syslog[i].priority, expected[i].priority) << outcome.syslog[i].raw;
        EXPECT_EQ(outcome.syslog[i].facility, 1) << outcome.syslog[i].raw;
        EXPECT_TRUE(std::regex_match(outcome.syslog[i].message, expected[i].pattern))
            << outcome.syslog[i].raw;
    }
}

TEST(XqLogTool, UdpAloneSendsOneDatagramPerMessageAndNoLine) {
    XQ_REQUIRE_PRIVILEGES();
    const Outcome outcome = run_in_world([] {
        xq_test::UdpReceiver receiver(5140);
        CHILD_CHECK(receiver.ok());
        CHILD_CHECK_EQ(
            xq_test::run_program("udp", tool({"--udp", "127.0.0.1:5140", "adc_peak=951"})).status,
            0);
        CHILD_CHECK_EQ(receiver.receive(5000).value_or("<none>"),
                       std::string("adc_peak=951\0", 13));
        write_text("/tmp/udp.txt", "a\nbb\n");
        CHILD_CHECK_EQ(run_with_input("udp-lines", tool({"--udp", "localhost:5140", "-p", "debug"}),
                                      "/tmp/udp.txt")
                           .status,
                       0);
        CHILD_CHECK_EQ(receiver.receive(5000).value_or("<none>"), std::string("a\0", 2));
        CHILD_CHECK_EQ(receiver.receive(5000).value_or("<none>"), std::string("bb\0", 3));
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
    // Only the call with -p wrote lines.
    ASSERT_EQ(outcome.syslog.size(), 2u) << outcome.describe();
    EXPECT_EQ(outcome.syslog[0].priority, 7);
}

// A text as a regular expression that matches it alone.
std::string literal(const std::string &text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\-])"), R"(\$&)");
}

struct LoggerForm {
    std::vector<std::string> args;
    int status;
    int priority;                    // of the lines it writes
    int facility;                    // of the lines it writes, as syslog numbers it
    std::vector<std::string> texts;  // the lines' texts, in order
    const char *error;               // a pattern standard error must hold; "" for none
    const char *input = "";          // its standard input
};

// The forms that util-linux and busybox logger take, as scripts written
// for logger use them: each writes its lines at their priority and
// facility, or is an error that writes none. Numbers are read as logger
// reads them: a number alone is a level, a facility's number is its code
// (local7 is 184), so "184.3" is local7.err and "134" and "23.3" are
// refused; a process's kern is user. -f reads /tmp/form.txt.
TEST(XqLogTool, LoggerFormsWriteTheirLinesOrAreRefused) {
    XQ_REQUIRE_PRIVILEGES();
    const std::string file_text = "a\n\n  \nb";
    const std::vector<LoggerForm> forms = {
        {{"-t", "t", "-p", "INFO", "upper case"}, 0, 6, 1, {"upper case"}, ""},
        {{"-t", "t", "-p", "error", "error"}, 0, 3, 1, {"error"}, ""},
        {{"-t", "t", "-p", "warn", "warn"}, 0, 4, 1, {"warn"}, ""},
        {{"-t", "t", "-p", "PANIC", "panic"}, 0, 0, 1, {"panic"}, ""},
        {{"-t", "t", "-p", "local0.info", "local0"}, 0, 6, 16, {"local0"}, ""},
        {{"-t", "t", "-p", "daemon.err", "daemon"}, 0, 3, 3, {"daemon"}, ""},
        {{"-t", "t", "-p", "kern.err", "kern"}, 0, 3, 1, {"kern"}, ""},
        {{"-t", "t", "-p", "07", "leading zero"}, 0, 7, 1, {"leading zero"}, ""},
        {{"-t", "t", "-p", "184.3", "local7 by number"}, 0, 3, 23, {"local7 by number"}, ""},
        {{"-t", "t", "-p", "016.Warning", "mail by number"}, 0, 4, 2, {"mail by number"}, ""},
        {{"-t", "t", "msg", "-p", "err"}, 0, 3, 1, {"msg"}, ""},
        {{"-t", "t", "-s", "copied"}, 0, 5, 1, {"copied"}, "^t pid"},
        {{"-t", "t", "-i", "--id", "--id=42", "with ids"}, 0, 5, 1, {"with ids"}, ""},
        {{"-t", "t", "--", "-3 degrees"}, 0, 5, 1, {"-3 degrees"}, ""},
        {{"-t", "t", "-f", "/tmp/form.txt"}, 0, 5, 1, {"a", "", "  ", "b"}, ""},
        {{"-t", "t", "-p", "user.info", "-e", "--file=/tmp/form.txt"},
         0,
         6,
         1,
         {"a", "  ", "b"},
         ""},
        {{"-t", "t", "--skip-empty"}, 0, 5, 1, {"x", "y"}, "", "x\n\ny\n\n"},
        {{"-t", "t", "-f", "/tmp/form.txt", "words", "win"},
         0,
         5,
         1,
         {"words win"},
         "the words are the message"},
        {{"-t", "t", "-f", "/tmp/none.txt"}, 1, 5, 1, {}, "-f /tmp/none\\.txt: No such file"},
        {{"--data", "factory", "-e", "-f", "/tmp/form.txt"}, 0, 5, 1, {}, ""},
        {{"-t", "t", "-p", "134", "x"}, 2, 5, 1, {}, "unknown priority '134' \\(a number alone"},
        {{"-t", "t", "-p", "23.3", "x"}, 2, 5, 1, {}, "unknown facility in '23\\.3'"},
        {{"-t", "t", "-p", "mail.loud", "x"}, 2, 5, 1, {}, "unknown priority 'mail\\.loud'"},
        {{"-t", "t", "-p", "nosuch.info", "x"}, 2, 5, 1, {}, "unknown facility"},
        {{"-t", "t", "-p", "08", "x"}, 2, 5, 1, {}, "unknown priority '08'"},
        {{"-t", "t", "-p", "", "x"}, 2, 5, 1, {}, "unknown priority"},
        {{"--data", "factory", "-s", "x"}, 2, 5, 1, {}, "no log line options"},
        {{"--read", "factory", "-f", "/tmp/form.txt"}, 2, 5, 1, {}, "--read takes no message"},
        // The program by its name, not by the path it was run by.
        {{"--loud", "x"}, 2, 5, 1, {}, "^xq-log: unrecognized option '--loud'"},
    };
    const Outcome outcome = run_in_world([&forms, &file_text] {
        write_text("/tmp/form.txt", file_text);
        for (const LoggerForm &form : forms) {
            write_text("/tmp/input.txt", form.input);
            const xq_test::Finished run = run_with_input("form", tool(form.args), "/tmp/input.txt");
            const bool error_ok = *form.error == '\0'
                                      ? run.error.empty()
                                      : std::regex_search(run.error, std::regex(form.error));
            if (run.status != form.status || !error_ok) {
                xq_test::reportf("%s: status %d, wanted %d; error: %s", form.args.back().c_str(),
                                 run.status, form.status, run.error.c_str());
                CHILD_CHECK(false);
            }
        }
        // -f and -e read records as they read lines.
        std::vector<std::string> records;
        for (const std::string &line :
             xq_test::lines_of(xq_test::read_file("/data/log/factory.log"))) {
            std::string text;
            if (xq_test::record_text(line, &text)) records.push_back(text);
        }
        CHILD_CHECK(records == std::vector<std::string>({"a", "  ", "b"}));
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
    struct Line {
        int priority;
        int facility;
        std::string text;
    };
    std::vector<Line> written;
    for (const LoggerForm &form : forms)
        for (const std::string &text : form.texts)
            written.push_back({form.priority, form.facility, text});
    ASSERT_EQ(outcome.syslog.size(), written.size()) << outcome.describe();
    for (std::size_t i = 0; i < written.size(); ++i) {
        EXPECT_EQ(outcome.syslog[i].priority, written[i].priority) << outcome.syslog[i].raw;
        EXPECT_EQ(outcome.syslog[i].facility, written[i].facility) << outcome.syslog[i].raw;
        EXPECT_TRUE(
            std::regex_match(outcome.syslog[i].message,
                             line_pattern("t", written[i].priority, literal(written[i].text))))
            << outcome.syslog[i].raw;
    }
}

// The texts of pieces, their marks taken off; false when a piece after the
// first has no mark, or one starts inside a UTF-8 character.
bool join_pieces(const std::vector<std::string> &pieces, std::string *joined) {
    constexpr std::string_view kMark = "[continued] ";
    joined->clear();
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        std::string_view piece = pieces[i];
        if (i > 0) {
            if (!piece.starts_with(kMark)) return false;
            piece.remove_prefix(kMark.size());
        }
        if (!piece.empty() && (static_cast<unsigned char>(piece[0]) & 0xc0) == 0x80) return false;
        joined->append(piece);
    }
    return true;
}

// A line of 300,000 bytes used to reach the system log as nothing (one
// datagram too long for its socket) and the data log as one record longer
// than a cut keeps. Both now get it in marked pieces that put it back
// together, none cut inside a character.
TEST(XqLogTool, ALineTooLongGoesOutInMarkedPieces) {
    XQ_REQUIRE_PRIVILEGES();
    std::string line = xq_test::pattern_text(5, 300000);
    for (int i = 0; i < 700; ++i)
        line += "\xe2\x82\xac";  // three bytes each: the cuts fall inside some
    const Outcome outcome = run_in_world([&line] {
        write_text("/tmp/long.txt", line + "\nshort\n");
        CHILD_CHECK_EQ(run_with_input("line", tool({"-t", "long"}), "/tmp/long.txt").status, 0);
        CHILD_CHECK_EQ(run_with_input("data", tool({"--data", "factory"}), "/tmp/long.txt").status,
                       0);
        std::vector<std::string> records;
        for (const std::string &record_line :
             xq_test::lines_of(xq_test::read_file("/data/log/factory.log"))) {
            std::string text;
            CHILD_CHECK(xq_test::record_text(record_line, &text));
            CHILD_CHECK(text.size() < 16 * 1024);
            records.push_back(text);
        }
        CHILD_CHECK(records.size() > 18 && records.back() == "short");
        records.pop_back();
        std::string joined;
        CHILD_CHECK(join_pieces(records, &joined));
        CHILD_CHECK(joined == line);
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
    std::vector<std::string> texts;
    for (const xq_test::SyslogRecord &record : outcome.syslog) {
        const std::size_t colon = record.message.find(": ");
        ASSERT_NE(colon, std::string::npos) << record.raw.substr(0, 200);
        // Within RFC 3164's 1024 bytes, the system log's own header and all.
        EXPECT_LE(record.raw.size(), 1024u);
        texts.push_back(record.message.substr(colon + 2));
    }
    ASSERT_GT(texts.size(), 300u) << outcome.describe().substr(0, 2000);
    EXPECT_EQ(texts.back(), "short");
    texts.pop_back();
    std::string joined;
    EXPECT_TRUE(join_pieces(texts, &joined));
    EXPECT_TRUE(joined == line) << joined.size() << " bytes joined of " << line.size();
}

// How far the two writers of the shared-file test have got.
struct Pace {
    std::atomic<int> fed{0};      // lines handed to the command's input
    std::atomic<int> written{0};  // records of the process
    std::atomic<int> command_done{0};
};

// Waits, yielding, until counter reaches at least value; false after 60 s.
bool reach(const std::atomic<int> &counter, int value) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (counter.load() < value) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        sched_yield();
    }
    return true;
}

// Starts the command with its standard input the read end of a pipe, and
// its standard error in a file.
pid_t start_with_pipe(const std::vector<std::string> &argv, int *input, const char *error_path) {
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return -1;
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int err = ::open(error_path, O_CREAT | O_TRUNC | O_WRONLY, 0644);
        if (err < 0 || ::dup2(pipe_ends[0], 0) < 0 || ::dup2(err, 2) < 0) _exit(126);
        std::vector<char *> args;
        for (const std::string &arg : argv)
            args.push_back(const_cast<char *>(arg.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        _exit(127);
    }
    ::close(pipe_ends[0]);
    *input = pipe_ends[1];
    return pid;
}

// The command and a C process write numbered records to one channel at
// once, through many cuts; every record stays whole, once, in order. The
// command's input is fed at the pace of the process's records, so that the
// two really interleave; the process's last record follows the command's
// end, so that both newest records must be in the file.
TEST(XqLogTool, RecordsOfTheCommandAndOfAProcessShareTheFileThroughManyCuts) {
    XQ_REQUIRE_PRIVILEGES();
    constexpr int kRecords = 1500;
    const xq_test::ChannelFile &serial = xq_test::kChannels[DATA_LOG_RADAR_SERIAL];
    const Outcome outcome = run_in_world([&serial] {
        auto *pace = xq_test::shared_new<Pace>();
        const pid_t process = xq_test::fork_process([pace, &serial] {
            for (int n = 0; n < kRecords - 1; ++n) {
                if (!reach(pace->fed, n + 1)) return 4;
                if (xq_test::write_numbered(serial.index, 0, n) != 0) return 3;
                pace->written.store(n + 1);
            }
            if (!reach(pace->command_done, 1)) return 4;
            return xq_test::write_numbered(serial.index, 0, kRecords - 1) == 0 ? 0 : 3;
        });

        int input = -1;
        const pid_t command =
            start_with_pipe(tool({"--data", "radar_serial"}), &input, "/tmp/records.err");
        CHILD_CHECK(command > 0);
        bool fed_all = command > 0;
        for (int n = 0; n < kRecords && fed_all; ++n) {
            const std::string line = xq_test::numbered_record(serial.index, 1, n) + "\n";
            fed_all = ::write(input, line.data(), line.size()) == static_cast<ssize_t>(line.size());
            pace->fed.store(n + 1);
            // The process may fall behind by a few records, not by the pipe.
            if (n % 16 == 15 && n + 1 < kRecords - 1) fed_all = reach(pace->written, n - 16);
        }
        CHILD_CHECK(fed_all);
        ::close(input);
        CHILD_CHECK(xq_test::wait_for_child(command, 120000).exited_with(0));
        CHILD_CHECK_EQ(xq_test::read_file("/tmp/records.err"), "");
        pace->command_done.store(1);
        CHILD_CHECK(xq_test::wait_for_child(process, 120000).exited_with(0));

        const xq_test::RunCheck check =
            xq_test::check_numbered_file(serial, xq_test::read_file(serial.path));
        std::vector<std::string> faults = check.faults;
        xq_test::check_runs_end(check, {{0, {kRecords - 1, true}}, {1, {kRecords - 1, true}}},
                                &faults);
        for (const std::string &fault : faults)
            xq_test::report(fault);
        CHILD_CHECK(faults.empty());
        CHILD_CHECK_EQ(check.notes, 1);
        // The cuts in between: the file holds one note, but the bytes
        // written are several times what it keeps.
        long written = 0;
        for (int w = 0; w < 2; ++w)
            for (int n = 0; n < kRecords; ++n)
                written += static_cast<long>(xq_test::numbered_record(serial.index, w, n).size()) +
                           static_cast<long>(xq_test::kRecordPrefixLength) + 1;
        CHILD_CHECK(written > 4 * serial.max_size);
        xq_test::reportf("%s; %ld bytes written", check.describe().c_str(), written);
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

struct ExitCase {
    const char *what;
    std::vector<std::string> args;
    int status;
    const char *error_has;  // in standard error; "" for none expected
};

// Usage errors (2), refusals (1) and success (0), and what each says.
TEST(XqLogTool, ExitStatusTellsUsageFromRefusal) {
    XQ_REQUIRE_PRIVILEGES();
    const std::vector<ExitCase> cases = {
        {"unknown option", {"--loud", "x"}, 2, "unrecognized option"},
        {"unknown priority", {"-p", "loud", "x"}, 2, "unknown priority 'loud'"},
        {"priority out of range", {"-p", "8", "x"}, 2, "unknown priority"},
        {"unknown channel", {"--data", "3", "x"}, 2, "unknown channel '3'"},
        {"data with a line option", {"--data", "factory", "-p", "err", "x"}, 2, "no log line"},
        {"clear with a message", {"--clear", "factory", "x"}, 2, "no message"},
        {"data and clear", {"--data", "0", "--clear", "1"}, 2, "separate calls"},
        {"sync without data", {"--sync", "x"}, 2, "--sync goes with --data"},
        {"follow without read", {"--follow"}, 2, "--follow goes with --read"},
        {"read with a message", {"--read", "factory", "x"}, 2, "--read takes no message"},
        {"read and data", {"--read", "0", "--data", "0"}, 2, "separate calls"},
        {"to without mirror", {"--to", "02:00:00:00:00:02", "x"}, 2, "go with --mirror"},
        {"bad address", {"--mirror", "xa", "--to", "02:00:00:00:00", "x"}, 2, "hardware address"},
        {"length, not a type", {"--mirror", "xa", "--ethertype", "0x5dc", "x"}, 2, "EtherType"},
        {"port 0", {"--udp", "127.0.0.1:0", "x"}, 2, "not a port"},
        {"no port", {"--udp", "127.0.0.1", "x"}, 2, "HOST:PORT"},
        {"no such interface", {"--mirror", "nosuch0", "x"}, 1, "no interface 'nosuch0'"},
        {"broadcast refused", {"--udp", "255.255.255.255:9", "x"}, 1, "cannot send"},
        {"unknown host", {"--udp", "no-such-host.invalid:9", "x"}, 1, "no-such-host.invalid"},
        {"record", {"--data", "factory", "--sync", "record", "one"}, 0, ""},
        {"clear", {"--clear", "pressure_test"}, 0, ""},
        {"help", {"--help"}, 0, ""},
        {"version", {"--version"}, 0, ""},
    };
    const Outcome outcome = run_in_world([&cases] {
        for (const ExitCase &c : cases) {
            const xq_test::Finished run = xq_test::run_program("case", tool(c.args));
            if (run.status != c.status || run.error.find(c.error_has) == std::string::npos) {
                xq_test::reportf("%s: status %d, wanted %d; error: %s", c.what, run.status,
                                 c.status, run.error.c_str());
                CHILD_CHECK(false);
            }
            if (c.status == 0 && !run.error.empty()) {
                xq_test::reportf("%s: error: %s", c.what, run.error.c_str());
                CHILD_CHECK(false);
            }
        }
        std::string text;
        const std::vector<std::string> factory =
            xq_test::lines_of(xq_test::read_file("/data/log/factory.log"));
        CHILD_CHECK(std::any_of(factory.begin(), factory.end(), [&text](const std::string &line) {
            return xq_test::record_text(line, &text) && text == "record one";
        }));
        CHILD_CHECK_EQ(xq_test::file_size("/data/log/pressure_test.log"), 0L);
        CHILD_CHECK(xq_test::run_program("version", tool({"--version"})).output ==
                    "xq-log " XQ_TOOL_VERSION "\n");

        // A data log that cannot be opened: every record refused, counted,
        // and the library's reason in the system log.
        CHILD_CHECK(::rename("/data", "/data.moved") == 0);
        write_text("/data", "a file where the folder should be");
        write_text("/tmp/refused.txt", "a\nb\n");
        const xq_test::Finished refused =
            run_with_input("refused", tool({"--data", "factory"}), "/tmp/refused.txt");
        CHILD_CHECK_EQ(refused.status, 1);
        CHILD_CHECK(refused.error.find("factory: 2 records refused") != std::string::npos);
        CHILD_CHECK(::unlink("/data") == 0 && ::rename("/data.moved", "/data") == 0);

        // Without CAP_NET_RAW the mirror says what it needs.
        const xq_test::Finished unprivileged = xq_test::run_program("no-net-raw", [] {
            std::vector<std::string> argv = {"/usr/bin/setpriv", "--inh-caps=-net_raw",
                                             "--bounding-set=-net_raw", "--"};
            for (const std::string &word : tool({"--mirror", "xa", "x"}))
                argv.push_back(word);
            return argv;
        }());
        CHILD_CHECK_EQ(unprivileged.status, 1);
        CHILD_CHECK(unprivileged.error.find("needs CAP_NET_RAW") != std::string::npos);
        if (unprivileged.error.find("needs CAP_NET_RAW") == std::string::npos)
            xq_test::reportf("without CAP_NET_RAW: %s", unprivileged.error.c_str());
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
    bool reason_logged = false;
    for (const xq_test::SyslogRecord &record : outcome.syslog) {
        if (record.message.find("[xq_file_log] Failed to create log directory: /data/log") !=
            std::string::npos)
            reason_logged = true;
    }
    EXPECT_TRUE(reason_logged) << outcome.describe();
}

// Refusals that a script can only see in the exit status: each exits 1 and
// says what went wrong, and what could be done was done.
TEST(XqLogTool, RefusalsExitOneAndSayWhy) {
    XQ_REQUIRE_PRIVILEGES();
    const Outcome outcome = xq_test::run_in_tool_world(
        XQ_BUILD_DIR,
        [] {
            // A mirror on an interface that is down sends into nothing.
            CHILD_CHECK_EQ(xq_test::shell("ip link set ya down"), 0);
            const xq_test::Finished down =
                xq_test::run_program("down", tool({"--mirror", "ya", "x"}));
            CHILD_CHECK_EQ(down.status, 1);
            CHILD_CHECK(down.error.find("interface 'ya' is down") != std::string::npos);

            // One record of three over the file-size limit: the other two
            // are written, and the one counts.
            write_text("/tmp/three.txt", "first\n" + std::string(3000, 'x') + "\nlast\n");
            std::vector<std::string> limited = {"/usr/bin/prlimit", "--fsize=2000"};
            for (const std::string &word : tool({"--data", "factory"}))
                limited.push_back(word);
            const xq_test::Finished one = run_with_input("one", limited, "/tmp/three.txt");
            CHILD_CHECK_EQ(one.status, 1);
            CHILD_CHECK(one.error.find("factory: 1 record refused") != std::string::npos);
            std::vector<std::string> texts;
            for (const std::string &line :
                 xq_test::lines_of(xq_test::read_file("/data/log/factory.log"))) {
                std::string text;
                if (xq_test::record_text(line, &text)) texts.push_back(text);
            }
            CHILD_CHECK(texts == std::vector<std::string>({"first", "last"}));

            // Standard input that cannot be read (a folder) is not an
            // empty input.
            for (const std::vector<std::string> &args :
                 {std::vector<std::string>{"--data", "factory"}, {"-p", "info"}}) {
                const xq_test::Finished unread = run_with_input("unread", tool(args), "/tmp");
                CHILD_CHECK_EQ(unread.status, 1);
                CHILD_CHECK(unread.error.find("reading standard input failed: Is a directory") !=
                            std::string::npos);
            }

            // A clear on a read-only /data leaves the old file: not cleared.
            const std::string before = xq_test::read_file("/data/log/factory.log");
            CHILD_CHECK(::mount("/data", "/data", nullptr, MS_BIND, nullptr) == 0);
            CHILD_CHECK(
                ::mount(nullptr, "/data", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0);
            const xq_test::Finished clear =
                xq_test::run_program("clear", tool({"--clear", "factory"}));
            CHILD_CHECK_EQ(clear.status, 1);
            CHILD_CHECK(clear.error.find("/data/log/factory.log is still the old file "
                                         "(Read-only file system)") != std::string::npos);
            CHILD_CHECK(xq_test::read_file("/data/log/factory.log") == before);
            CHILD_CHECK(::umount("/data") == 0);
            CHILD_CHECK_EQ(xq_test::run_program("clear", tool({"--clear", "factory"})).status, 0);
            CHILD_CHECK_EQ(xq_test::file_size("/data/log/factory.log"), 0L);

            // A directory where a channel's file belongs is named as one,
            // and left as it is.
            CHILD_CHECK(::mkdir("/tmp/radar_serial.log", 0755) == 0);
            const xq_test::Finished clear_folder =
                xq_test::run_program("clear", tool({"--clear", "radar_serial"}));
            CHILD_CHECK_EQ(clear_folder.status, 1);
            CHILD_CHECK(clear_folder.error.find("/tmp/radar_serial.log is a directory, not a data "
                                                "file: nothing cleared") != std::string::npos);
            const xq_test::Finished read_folder =
                xq_test::run_program("read", tool({"--read", "radar_serial"}));
            CHILD_CHECK_EQ(read_folder.status, 1);
            CHILD_CHECK(read_folder.error.find("radar_serial: /tmp/radar_serial.log is a "
                                               "directory, not a data file") != std::string::npos);
            CHILD_CHECK(::rmdir("/tmp/radar_serial.log") == 0);

            // Output that cannot be written ends the reader, and says why.
            CHILD_CHECK(::mknod("/dev/full", S_IFCHR | 0666, makedev(1, 7)) == 0);
            CHILD_CHECK_EQ(xq_test::run_program("record", tool({"--data", "factory", "x"})).status,
                           0);
            for (const std::vector<std::string> &args :
                 {std::vector<std::string>{"--read", "factory"},
                  {"--read", "factory", "--follow"}}) {
                std::string command = "exec";
                for (const std::string &word : tool(args))
                    command += " '" + word + "'";
                const xq_test::Finished full =
                    xq_test::run_program("full", {"/bin/sh", "-c", command + " > /dev/full"});
                CHILD_CHECK_EQ(full.status, 1);
                CHILD_CHECK(full.error.find("factory: writing the output failed: No space left on "
                                            "device") != std::string::npos);
            }
            return 0;
        },
        {}, true);
    EXPECT_CHILD_OK(outcome);
}

// A refusal, and how the world of its scenario is made to refuse.
struct RefusalCase {
    const char *what;
    std::function<void()> prepare;  // in the scenario, before the call
    std::vector<std::string> argv;  // the whole command
    std::string input;              // its standard input: one record a line
    std::string reason;             // the line that names the reason
    int refused;                    // records refused
};

// The records of one call given before the refusal's cause is made.
void first_record(const char *channel) {
    CHILD_CHECK_EQ(xq_test::run_program("first", tool({"--data", channel, "first"})).status, 0);
}

std::vector<std::string> with_words(std::vector<std::string> argv,
                                    const std::vector<std::string> &words) {
    argv.insert(argv.end(), words.begin(), words.end());
    return argv;
}

// Each refused record is told with its channel and the library's reason in
// words a script's author can act on; a reason that repeats is said once,
// and the count closes. (The library gives every refusal its errno; a
// record waited out on the shared lock is told in the test of that wait.)
TEST(XqLogTool, ARefusalNamesItsReason) {
    XQ_REQUIRE_PRIVILEGES();
    const std::string page_and_more(6000, 'p');
    const std::vector<RefusalCase> cases = {
        {"no room",
         [] {
             // A record of more than a page needs a page that is not there.
             CHILD_CHECK(::mkdir("/data", 0755) == 0);
             CHILD_CHECK(::mount("tmpfs", "/data", "tmpfs", 0, "size=64k") == 0);
             first_record("factory");
             const int fill = ::open("/data/fill", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
             const std::string page(4096, '\0');
             while (::write(fill, page.data(), page.size()) > 0) {
             }
             CHILD_CHECK(errno == ENOSPC);
             ::close(fill);
         },
         tool({"--data", "factory"}), page_and_more + "\n" + page_and_more + "\n",
         "factory: a record was refused: no space left on /data", 2},
        {"file-size limit", [] {},
         with_words({"/usr/bin/prlimit", "--fsize=2000"}, tool({"--data", "factory"})),
         std::string(3000, 'x') + "\n",
         "factory: a record was refused: /data/log/factory.log would pass the file-size limit "
         "(ulimit -f)",
         1},
        {"symbolic link",
         [] { CHILD_CHECK(::symlink("/tmp/elsewhere", "/tmp/radar_serial.log") == 0); },
         tool({"--data", "radar_serial"}), "a\nb\nc\n",
         "radar_serial: a record was refused: /tmp/radar_serial.log is a symbolic link", 3},
        {"hard links",
         [] {
             first_record("radar_serial");
             CHILD_CHECK(::link("/tmp/radar_serial.log", "/tmp/second-name") == 0);
         },
         tool({"--data", "radar_serial"}), "a\n",
         "radar_serial: a record was refused: /tmp/radar_serial.log has other hard links", 1},
        {"another owner",
         [] {
             first_record("radar_serial");
             CHILD_CHECK(::chown("/tmp/radar_serial.log", 1000, 1000) == 0);
         },
         tool({"--data", "radar_serial"}), "a\n",
         "radar_serial: a record was refused: /tmp/radar_serial.log belongs to another user", 1},
        {"not writable", [] { write_text("/tmp/radar_serial.log", ""); },
         with_words({"/usr/bin/setpriv", "--reuid=1000", "--regid=1000", "--clear-groups", "--"},
                    tool({"--data", "radar_serial"})),
         "a\n", "radar_serial: a record was refused: this user may not write /tmp/radar_serial.log",
         1},
        {"a file for a folder", [] { write_text("/data", "a file where the folder should be"); },
         tool({"--data", "factory"}), "a\n",
         "factory: a record was refused: /data/log/factory.log: Not a directory", 1},
        {"read-only",
         [] {
             first_record("factory");
             CHILD_CHECK(::mount("/data", "/data", nullptr, MS_BIND, nullptr) == 0);
             CHILD_CHECK(::mount(nullptr, "/data", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY,
                                 nullptr) == 0);
         },
         tool({"--data", "factory"}), "a\n",
         "factory: a record was refused: /data/log/factory.log: Read-only file system", 1},
    };
    for (const RefusalCase &c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome outcome = run_in_world([&c] {
            c.prepare();
            write_text("/tmp/records.txt", c.input);
            const xq_test::Finished run = run_with_input("refused", c.argv, "/tmp/records.txt");
            const std::string channel = c.reason.substr(0, c.reason.find(':'));
            const std::string expected = "xq-log: " + c.reason + "\nxq-log: " + channel + ": " +
                                         std::to_string(c.refused) + " record" +
                                         (c.refused == 1 ? "" : "s") + " refused\n";
            CHILD_CHECK_EQ(run.status, 1);
            CHILD_CHECK_EQ(run.error, expected);
            return 0;
        });
        EXPECT_CHILD_OK(outcome);
    }
}

// --sync forces each record to storage, and a plain record does not: the
// system calls show it.
TEST(XqLogTool, SyncForcesEachRecordAndOnlyThen) {
    XQ_REQUIRE_PRIVILEGES();
    const Outcome outcome = run_in_world([] {
        auto syncs = [](const std::vector<std::string> &args) {
            // A sanitizer build's leak check stops the world through
            // ptrace, which a traced process cannot.
            std::vector<std::string> traced = {"/usr/bin/env",
                                               "ASAN_OPTIONS=detect_leaks=0",
                                               "/usr/bin/strace",
                                               "-f",
                                               "-qq",
                                               "-e",
                                               "trace=fsync,fdatasync,sync_file_range,syncfs",
                                               "-o",
                                               "/tmp/trace.txt"};
            for (const std::string &word : tool(args))
                traced.push_back(word);
            write_text("/tmp/two.txt", "one\ntwo\n");
            CHILD_CHECK_EQ(run_with_input("traced", traced, "/tmp/two.txt").status, 0);
            return xq_test::lines_of(xq_test::read_file("/tmp/trace.txt"));
        };
        const std::vector<std::string> synced = syncs({"--data", "factory", "--sync"});
        CHILD_CHECK_EQ(std::count_if(synced.begin(), synced.end(),
                                     [](const std::string &call) {
                                         return call.find("fsync(") != std::string::npos &&
                                                call.find(" = 0") != std::string::npos;
                                     }),
                       2L);
        const std::vector<std::string> plain = syncs({"--data", "factory"});
        for (const std::string &call : plain)
            xq_test::reportf("unasked: %s", call.c_str());
        CHILD_CHECK(plain.empty());
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

// A script that calls the command once per record leaves only its
// records: no banner in the channel it names, nothing at all (not even a
// folder or a lock file) for the channels it does not, and a clear adds
// nothing either.
TEST(XqLogTool, OneCallPerRecordLeavesOnlyTheRecords) {
    XQ_REQUIRE_PRIVILEGES();
    const Outcome outcome = run_in_world([] {
        for (int n = 0; n < 100; ++n)
            CHILD_CHECK_EQ(xq_test::run_program("record", tool({"--data", "radar_serial",
                                                                "record " + std::to_string(n)}))
                               .status,
                           0);
        auto texts = [] {
            std::vector<std::string> found;
            for (const std::string &line :
                 xq_test::lines_of(xq_test::read_file("/tmp/radar_serial.log"))) {
                std::string text;
                found.push_back(xq_test::record_text(line, &text) ? text : "not a record: " + line);
            }
            return found;
        };
        std::vector<std::string> expected;
        for (int n = 0; n < 100; ++n)
            expected.push_back("record " + std::to_string(n));
        CHILD_CHECK(texts() == expected);
        // Not even the lock of another channel, wherever it would live.
        auto others_untouched = [] {
            for (const char *name : {"factory", "pressure_test"}) {
                if (xq_test::shell(std::string("ls -a /dev/shm /tmp | grep -q ") + name) == 0)
                    return false;
            }
            return !xq_test::file_exists("/data");
        };
        CHILD_CHECK(others_untouched());
        CHILD_CHECK_EQ(xq_test::run_program("clear", tool({"--clear", "radar_serial"})).status, 0);
        CHILD_CHECK_EQ(xq_test::file_size("/tmp/radar_serial.log"), 0L);
        CHILD_CHECK_EQ(xq_test::run_program("after", tool({"--data", "2", "after"})).status, 0);
        CHILD_CHECK(texts() == std::vector<std::string>{"after"});
        CHILD_CHECK(others_untouched());
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

// A process that holds the channel's shared lock and is stopped: a record
// waits the library's 5 s for it and is refused, and the command says so,
// with the channel and the wait. A copy takes nothing a writer holds, and
// is taken all the same.
TEST(XqLogTool, ALockTimeoutIsToldWithTheChannelAndTheWait) {
    XQ_REQUIRE_PRIVILEGES();
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's builds of the library wait for the shared lock
    // without a bound (it cannot follow a timed wait on a dead holder).
    GTEST_SKIP() << "no bounded wait for the shared lock under ThreadSanitizer";
#endif
    const Outcome outcome = run_in_world([] {
        CHILD_CHECK_EQ(
            xq_test::run_program("first", tool({"--data", "radar_serial", "first"})).status, 0);
        const pid_t holder = xq_test::fork_process([] {
            xq::lock_file lock;
            char lock_path[xq::kPathCapacity];
            if (!xq::attach_lock_file(lock, "/tmp/radar_serial.log", lock_path)) return 3;
            xq::wait_budget budget;
            xq::shared_lock_guard held(lock, budget);
            if (!held.held()) return 4;
            // Holds on whatever wakes it: a group left without its parent
            // is sent SIGHUP and SIGCONT by the kernel, and a holder that
            // went on from there would let the record through.
            ::signal(SIGHUP, SIG_IGN);
            ::raise(SIGSTOP);
            for (;;)
                ::pause();
        });
        int status = 0;
        ::waitpid(holder, &status, WUNTRACED);
        CHILD_CHECK(WIFSTOPPED(status));
        const xq_test::Finished record =
            xq_test::run_program("record", tool({"--data", "radar_serial", "second"}));
        CHILD_CHECK_EQ(record.status, 1);
        CHILD_CHECK(std::regex_search(
            record.error, std::regex("radar_serial: a record waited 5\\.[0-9] s for the lock that "
                                     "the channel's processes share")));
        CHILD_CHECK(record.error.find("in the system log") == std::string::npos);
        const xq_test::Finished copy =
            xq_test::run_program("copy", tool({"--read", "radar_serial"}));
        CHILD_CHECK_EQ(copy.status, 0);
        CHILD_CHECK_EQ(copy.error, "");
        CHILD_CHECK(std::regex_match(copy.output, std::regex("\\[[-0-9 :]{19}\\] first\n")));
        ::kill(holder, SIGKILL);
        const xq_test::Ending ended = xq_test::wait_for_child(holder, 10000);
        CHILD_CHECK(ended.in_time && ended.signal == SIGKILL);
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

// ---- reading the data logs -----------------------------------------------

// How far a writer of numbered records has got.
struct Progress {
    std::atomic<int> written{0};
    std::atomic<int> done{0};
    // Set once a clear returned: the records numbered below it may have
    // gone with it unread, every later one is in the new file.
    std::atomic<int> cleared_below{0};
};

// The numbers of writer 0's records in a reader's output, in order, and
// the lines that are neither such a record nor a cut's note.
struct ReadBack {
    std::vector<int> numbers;
    std::vector<std::string> others;
};

// A start banner as the reader prints it.
bool is_banner_marker(const std::string &line) {
    return line.starts_with("... [xq_file_log initialized at ") && line.ends_with("] ...") &&
           line.size() == 32 + 19 + 5;
}

// The output without the lines that stand for start banners.
std::string without_banner_markers(const std::string &output) {
    std::string kept;
    for (const std::string &line : xq_test::lines_of(output))
        if (!is_banner_marker(line)) kept += line + "\n";
    return kept;
}

// The command run as another user, who may read the data files but not the
// writers' shared state: a follower without counts.
std::vector<std::string> as_other_user(std::vector<std::string> argv) {
    argv.insert(argv.begin(),
                {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    return argv;
}

ReadBack read_back(const xq_test::ChannelFile &channel, const std::string &output) {
    ReadBack back;
    for (const std::string &line : xq_test::lines_of(output)) {
        std::string text;
        int writer = -1;
        int number = -1;
        if (xq_test::record_text(line, &text) &&
            std::sscanf(text.c_str(), "w%d n%d ", &writer, &number) == 2 && writer == 0 &&
            text == xq_test::numbered_record(channel.index, 0, number)) {
            back.numbers.push_back(number);
        } else if (!line.empty() && !xq_test::is_banner(line) && !is_banner_marker(line) &&
                   xq_test::note_kept(line) < 0) {
            back.others.push_back(line.substr(0, 120));
        }
    }
    return back;
}

// The reader's output holds writer 0's record `number`.
bool shows_record(const xq_test::Program &reader, int number) {
    return reader.output().find("] w0 n" + std::to_string(number) + " ") != std::string::npos;
}

// The number of writer 0's last record in the reader's output, -1 before
// any (a record is at most a few KiB long).
int last_shown(const xq_test::Program &reader) {
    const std::string end = reader.output_end(16 * 1024);
    const std::size_t at = end.rfind("] w0 n");
    return at == std::string::npos ? -1 : std::atoi(end.c_str() + at + 6);
}

// A missing file is an error that creates nothing; a copy is the file as
// it is, and leaves it so. Copies taken while a writer cuts the file flat
// out are whole records, in order, none twice: never the front of one cut
// and the back of another.
TEST(XqLogTool, ReadTakesWholeCopiesWhileTheFileIsCut) {
    XQ_REQUIRE_PRIVILEGES();
    const xq_test::ChannelFile &serial = xq_test::kChannels[DATA_LOG_RADAR_SERIAL];
    const Outcome outcome = run_in_world([&serial] {
        const xq_test::Finished missing =
            xq_test::run_program("missing", tool({"--read", "radar_serial"}));
        CHILD_CHECK_EQ(missing.status, 1);
        CHILD_CHECK(missing.error.find("radar_serial: no file at /tmp/radar_serial.log") !=
                    std::string::npos);
        CHILD_CHECK(!xq_test::file_exists(serial.path));
        CHILD_CHECK(!xq_test::file_exists("/tmp/radar_serial.log.lock"));

        write_text("/tmp/two.txt", "one\ntwo\n");
        CHILD_CHECK_EQ(
            run_with_input("two", tool({"--data", "radar_serial"}), "/tmp/two.txt").status, 0);
        struct stat before;
        CHILD_CHECK(::stat(serial.path, &before) == 0);
        const xq_test::Finished copy = xq_test::run_program("copy", tool({"--read", "2"}));
        CHILD_CHECK_EQ(copy.status, 0);
        CHILD_CHECK_EQ(copy.error, "");
        CHILD_CHECK(copy.output == xq_test::read_file(serial.path));
        struct stat after;
        CHILD_CHECK(::stat(serial.path, &after) == 0);
        CHILD_CHECK(after.st_size == before.st_size &&
                    after.st_mtim.tv_nsec == before.st_mtim.tv_nsec);

        CHILD_CHECK_EQ(xq_test::run_program("clear", tool({"--clear", "radar_serial"})).status, 0);
        auto *progress = xq_test::shared_new<Progress>();
        const pid_t writer = xq_test::fork_process([progress, &serial] {
            for (int n = 0; progress->done.load() == 0; ++n) {
                if (xq_test::write_numbered(serial.index, 0, n) != 0) return 3;
                progress->written.store(n + 1);
            }
            return 0;
        });
        // Each copy a file that was cut many times since the last.
        int copies = 0;
        int cut_copies = 0;
        for (; copies < 40; ++copies) {
            const int written = progress->written.load();
            CHILD_CHECK(xq_test::wait_until(
                [progress, written] { return progress->written.load() > written + 500; }, 60000));
            const xq_test::Finished taken = xq_test::run_program("copy", tool({"--read", "2"}));
            if (taken.status != 0) xq_test::reportf("copy %d: %s", copies, taken.error.c_str());
            CHILD_CHECK_EQ(taken.status, 0);
            const xq_test::RunCheck check =
                xq_test::check_numbered_file(serial, without_banner_markers(taken.output));
            for (const std::string &fault : check.faults)
                xq_test::reportf("copy %d: %s", copies, fault.c_str());
            CHILD_CHECK(check.ok());
            cut_copies += check.notes;
        }
        progress->done.store(1);
        CHILD_CHECK(xq_test::wait_for_child(writer, 120000).exited_with(0));
        xq_test::reportf("%d copies, %d of them after a cut", copies, cut_copies);
        CHILD_CHECK(cut_copies > copies / 2);
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

// A follower started before the file exists waits for it, then prints
// every record of a writer that writes flat out through many cuts and a
// clear (by another process, meanwhile), once each and in order. Without
// the shared state (another user's follower) it places itself by what it
// printed.
void follow_through_cuts_and_a_clear(bool shared_state) {
    const xq_test::ChannelFile &pressure = xq_test::kChannels[DATA_LOG_PRESSURE_TEST];
    const Outcome outcome = run_in_world([&pressure, shared_state] {
        constexpr int kRecords = 16000;
        const std::vector<std::string> argv = tool({"--read", "pressure_test", "--follow"});
        xq_test::Program follower("follower", shared_state ? argv : as_other_user(argv));
        CHILD_CHECK(follower.wait_for_error_text("waiting for /data/log/pressure_test.log"));
        auto *progress = xq_test::shared_new<Progress>();
        const pid_t writer = xq_test::fork_process([progress, &pressure, &follower, shared_state] {
            if (xq_test::write_numbered(pressure.index, 0, 0) != 0) return 3;
            // The file is there and followed: from now on, flat out.
            if (!xq_test::wait_until([&follower] { return shows_record(follower, 0); }, 60000))
                return 4;
            // Where the cuts are counted, nothing may be missed: the writer
            // never gets so far ahead that a cut (which keeps 1 MiB) takes
            // a record the follower has not printed, however long a busy
            // machine holds the follower back. Only the clear may take
            // some, and the follower is not waited for those.
            constexpr int kLead = 100;
            const auto caught_up = [&follower, progress](int n) {
                const int cleared_below = progress->cleared_below.load();
                return last_shown(follower) >= n - kLead ||
                       (cleared_below > 0 && n - kLead < cleared_below);
            };
            for (int n = 1; n < kRecords; ++n) {
                if (shared_state && n % 20 == 0 &&
                    !xq_test::wait_until([&caught_up, n] { return caught_up(n); }, 60000))
                    return 4;
                if (xq_test::write_numbered(pressure.index, 0, n) != 0) return 3;
                progress->written.store(n + 1);
            }
            return 0;
        });
        CHILD_CHECK(xq_test::wait_until(
            [progress] { return progress->written.load() >= kRecords / 2; }, 120000));
        CHILD_CHECK_EQ(xq_test::run_program("clear", tool({"--clear", "pressure_test"})).status, 0);
        progress->cleared_below.store(progress->written.load());
        const xq_test::Ending wrote = xq_test::wait_for_child(writer, 120000);
        if (!wrote.exited_with(0))
            xq_test::reportf("writer: exit %d, signal %d, %d written", wrote.exit_code,
                             wrote.signal, progress->written.load());
        CHILD_CHECK(wrote.exited_with(0));
        CHILD_CHECK(xq_test::wait_until(
            [&follower] { return shows_record(follower, kRecords - 1); }, 60000));
        CHILD_CHECK_EQ(follower.stop(SIGINT), 0);

        // Each record once, in order. Without counts, a flat-out writer
        // may outrun the follower: then every gap follows a line that says
        // bytes were (or perhaps were) missed. With them, only the clear
        // may take records unread (those of a file cut just before it,
        // which the follower had not opened yet), and that is said.
        int expected = 0;
        int gaps = 0;
        bool missed_said = false;
        for (const std::string &line : xq_test::lines_of(follower.output())) {
            const ReadBack one = read_back(pressure, line + "\n");
            if (!one.others.empty()) {
                missed_said = line.starts_with("... [xq-log: missed ") &&
                              (!shared_state || line.find(" clears ") != std::string::npos);
                if (!missed_said) xq_test::reportf("not a record: %s", line.substr(0, 120).c_str());
                CHILD_CHECK(missed_said);
                continue;
            }
            if (one.numbers.empty()) continue;
            const int number = one.numbers[0];
            if (number != expected && !(missed_said && number > expected)) {
                xq_test::reportf("n%d where n%d was due", number, expected);
                CHILD_CHECK(false);
                break;
            }
            gaps += number != expected;
            expected = number + 1;
            missed_said = false;
        }
        CHILD_CHECK_EQ(expected, kRecords);
        CHILD_CHECK(!shared_state || gaps <= 1);
        xq_test::reportf("%d gaps", gaps);
        // Many cuts: the bytes written are many times what the file keeps.
        long written = 0;
        for (int n = 0; n < kRecords; ++n)
            written += static_cast<long>(xq_test::numbered_record(pressure.index, 0, n).size());
        CHILD_CHECK(written > 8 * pressure.max_size);
        xq_test::reportf("%ld bytes written; error: %s", written, follower.error().c_str());
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

TEST(XqLogTool, FollowPrintsEveryRecordOnceThroughCutsAndAClear) {
    XQ_REQUIRE_PRIVILEGES();
    follow_through_cuts_and_a_clear(true);
}

TEST(XqLogTool, FollowNeverPrintsARecordTwiceWithoutTheWritersCounts) {
    XQ_REQUIRE_PRIVILEGES();
    follow_through_cuts_and_a_clear(false);
}

// A follower that falls behind by more than a cut keeps says in one line
// how many bytes it missed, and goes on with the next whole record: no
// record twice, the rest in order. The file it had open it reads to its
// end: what was lost is what the later files got and lost before it came.
TEST(XqLogTool, AFollowerThatFellBehindSaysWhatItMissed) {
    XQ_REQUIRE_PRIVILEGES();
    const xq_test::ChannelFile &serial = xq_test::kChannels[DATA_LOG_RADAR_SERIAL];
    const Outcome outcome = run_in_world([&serial] {
        int n = 0;
        for (; n < 50; ++n)
            CHILD_CHECK_EQ(xq_test::write_numbered(serial.index, 0, n), 0);
        xq_test::Program follower("follower", tool({"--read", "radar_serial", "--follow"}));
        CHILD_CHECK(xq_test::wait_until([&follower] { return shows_record(follower, 49); }, 60000));
        ::kill(follower.pid(), SIGSTOP);
        int status = 0;
        CHILD_CHECK(::waitpid(follower.pid(), &status, WUNTRACED) == follower.pid() &&
                    WIFSTOPPED(status));
        const int last_seen = 49;
        long cut_over = 0;
        for (; cut_over < 2 * serial.max_size; ++n) {
            CHILD_CHECK_EQ(xq_test::write_numbered(serial.index, 0, n), 0);
            cut_over += static_cast<long>(xq_test::numbered_record(serial.index, 0, n).size());
        }
        const int last = n - 1;
        ::kill(follower.pid(), SIGCONT);
        CHILD_CHECK(
            xq_test::wait_until([&follower, last] { return shows_record(follower, last); }, 60000));
        CHILD_CHECK_EQ(follower.stop(SIGINT), 0);

        const ReadBack back = read_back(serial, follower.output());
        for (const std::string &line : back.others)
            xq_test::reportf("not a record: %s", line.c_str());
        CHILD_CHECK_EQ(back.others.size(), 1u);
        long missed = -1;
        if (back.others.size() == 1)
            CHILD_CHECK(std::sscanf(back.others[0].c_str(), "... [xq-log: missed %ld bytes: a cut",
                                    &missed) == 1);
        // Whole records, in order, none twice: 0..49 and on to the end of
        // the file it had open, then the newest ones from the first whole
        // record that the last cut kept.
        std::size_t i = 0;
        for (; i < back.numbers.size() && back.numbers[i] == static_cast<int>(i); ++i) {
        }
        CHILD_CHECK(i > static_cast<std::size_t>(last_seen));
        CHILD_CHECK(i < back.numbers.size() && back.numbers[i] > static_cast<int>(i));
        for (std::size_t j = i + 1; j < back.numbers.size(); ++j)
            CHILD_CHECK_EQ(back.numbers[j], back.numbers[j - 1] + 1);
        CHILD_CHECK_EQ(back.numbers.back(), last);
        // What it says it missed: the records it did not print, with their
        // timestamps and newlines.
        long absent = 0;
        if (i < back.numbers.size())
            for (int k = static_cast<int>(i); k < back.numbers[i]; ++k)
                absent += static_cast<long>(xq_test::numbered_record(serial.index, 0, k).size() +
                                            xq_test::kRecordPrefixLength + 1);
        xq_test::reportf("missed %ld bytes; records absent %ld bytes", missed, absent);
        CHILD_CHECK_EQ(missed, absent);
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

// A cut made here as the library makes one: the newest `keep` bytes behind
// a note, in a new file renamed over the old, counted in the shared state.
void cut_as_the_library_does(const char *path, std::size_t keep) {
    xq::lock_file lock;
    char lock_path[xq::kPathCapacity];
    CHILD_CHECK(xq::attach_lock_file(lock, path, lock_path));
    {
        xq::wait_budget budget;
        xq::shared_lock_guard held(lock, budget);
        CHILD_CHECK(held.held());
        const std::string content = xq_test::read_file(path);
        const std::string note = "... [Log rotated at 2026-12-26 00:00:00, kept " +
                                 std::to_string(keep) + " bytes] ...\n";
        const std::string cut_path = std::string(path) + ".cut";
        write_text(cut_path, note + content.substr(content.size() - keep));
        CHILD_CHECK(::chmod(cut_path.c_str(), 0644) == 0);
        lock.begin_replacement();
        CHILD_CHECK(::rename(cut_path.c_str(), path) == 0);
        lock.end_replacement(false, content.size() - note.size() - keep);
    }
    xq::detach_lock_file(lock);
}

// The lines that xq-log adds to tell of a loss.
std::vector<std::string> loss_notices(const std::string &output) {
    std::vector<std::string> notices;
    for (const std::string &line : xq_test::lines_of(output))
        if (line.starts_with("... [xq-log: ")) notices.push_back(line);
    return notices;
}

enum class WhileStopped { keep_half, keep_unread, keep_fragment, five_clears };

struct StoppedFollowerCase {
    const char *name;
    WhileStopped what;
    // The follower may read the writers' counts (else it is another user).
    bool counted;
    // The one line that tells of a loss; empty: none.
    const char *notice;
    // The first record lost (-1: none); the ones before it reached the file
    // that the follower had open.
    int first_lost;
};

// While a follower is stopped, a cut keeps the newest half of the file it
// printed and records land behind it; then a second cut keeps half of that
// file (records it never read go), exactly the records it had not read, or
// the last 10 bytes of the last record it printed; or five clears come,
// with records between. With the writers' counts the follower says exactly
// how much it missed, and nothing where it missed nothing; without them it
// says that it missed, or perhaps missed, what it cannot tell. Each record
// comes out once, in order, in every case.
TEST(XqLogTool, AStoppedFollowerTellsEveryLossAndNoOther) {
    XQ_REQUIRE_PRIVILEGES();
    constexpr const char *kCutTook =
        R"(\.\.\. \[xq-log: missed [0-9]+ bytes: a cut took them before they were read\] \.\.\.)";
    const StoppedFollowerCase cases[] = {
        {"half, counted", WhileStopped::keep_half, true, kCutTook, 200},
        {"unread, counted", WhileStopped::keep_unread, true, "", -1},
        {"fragment, counted", WhileStopped::keep_fragment, true, "", -1},
        {"five clears, counted", WhileStopped::five_clears, true,
         R"(\.\.\. \[xq-log: missed \? bytes: 5 clears came between two looks\] \.\.\.)", 220},
        {"half, no counts", WhileStopped::keep_half, false,
         R"(\.\.\. \[xq-log: missed \? bytes: a cut took them before they were read\] \.\.\.)",
         200},
        {"unread, no counts", WhileStopped::keep_unread, false,
         R"(\.\.\. \[xq-log: missed \? bytes, perhaps none: a cut left none of the last records )"
         R"(printed, and no counts tell where it fell\] \.\.\.)",
         -1},
        {"fragment, no counts", WhileStopped::keep_fragment, false,
         R"(\.\.\. \[xq-log: missed \? bytes, perhaps none: a cut kept too little of the last )"
         R"(record printed to tell\] \.\.\.)",
         -1},
    };
    const xq_test::ChannelFile &serial = xq_test::kChannels[DATA_LOG_RADAR_SERIAL];
    for (const StoppedFollowerCase &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = run_in_world([&serial, &c] {
            auto write = [&serial](int n) {
                CHILD_CHECK_EQ(xq_test::write_numbered(serial.index, 0, n), 0);
            };
            int n = 0;
            for (; n < 200; ++n)
                write(n);
            const std::vector<std::string> argv = tool({"--read", "radar_serial", "--follow"});
            xq_test::Program follower("follower", c.counted ? argv : as_other_user(argv));
            CHILD_CHECK(
                xq_test::wait_until([&follower] { return shows_record(follower, 199); }, 60000));
            ::kill(follower.pid(), SIGSTOP);
            int status = 0;
            CHILD_CHECK(::waitpid(follower.pid(), &status, WUNTRACED) == follower.pid() &&
                        WIFSTOPPED(status));
            if (c.what == WhileStopped::five_clears) {
                for (int clear = 0; clear < 5; ++clear) {
                    for (int k = 0; k < 20; ++k)
                        write(n++);
                    CHILD_CHECK_EQ(xq_clear_data_log(serial.index), 0);
                }
            } else {
                cut_as_the_library_does(serial.path, xq_test::file_size(serial.path) / 2);
                const long before = xq_test::file_size(serial.path);
                if (c.what != WhileStopped::keep_fragment) {
                    for (int k = 0; k < 300; ++k)
                        write(n++);
                }
                const long size = xq_test::file_size(serial.path);
                const long keep = c.what == WhileStopped::keep_half     ? size / 2
                                  : c.what == WhileStopped::keep_unread ? size - before
                                                                        : 10;
                cut_as_the_library_does(serial.path, static_cast<std::size_t>(keep));
            }
            for (int k = 0; k < 50; ++k)
                write(n++);
            ::kill(follower.pid(), SIGCONT);
            const int last = n - 1;
            CHILD_CHECK(xq_test::wait_until(
                [&follower, last] { return shows_record(follower, last); }, 60000));
            CHILD_CHECK_EQ(follower.stop(SIGINT), 0);

            const std::vector<std::string> notices = loss_notices(follower.output());
            for (const std::string &line : notices)
                xq_test::reportf("notice: %s", line.c_str());
            CHILD_CHECK_EQ(notices.size(), std::string(c.notice).empty() ? 0u : 1u);
            if (notices.size() == 1)
                CHILD_CHECK(std::regex_match(notices[0], std::regex(c.notice)));
            const ReadBack back = read_back(serial, follower.output());
            CHILD_CHECK_EQ(back.others.size(), notices.size());
            // 0 up to the first lost, then from where the follower went on,
            // in order.
            std::size_t i = 0;
            for (; i < back.numbers.size() && back.numbers[i] == static_cast<int>(i); ++i) {
            }
            CHILD_CHECK_EQ(i, static_cast<std::size_t>(c.first_lost < 0 ? n : c.first_lost));
            for (std::size_t j = i + 1; j < back.numbers.size(); ++j)
                CHILD_CHECK_EQ(back.numbers[j], back.numbers[j - 1] + 1);
            CHILD_CHECK(!back.numbers.empty() && back.numbers.back() == last);
            // Counted, the bytes missed are those of the records absent.
            long missed = -1;
            if (c.first_lost >= 0 && i < back.numbers.size() &&
                std::sscanf(notices.empty() ? "" : notices[0].c_str(),
                            "... [xq-log: missed %ld bytes", &missed) == 1) {
                long absent = 0;
                for (int k = c.first_lost; k < back.numbers[i]; ++k)
                    absent +=
                        static_cast<long>(xq_test::numbered_record(serial.index, 0, k).size() +
                                          xq_test::kRecordPrefixLength + 1);
                CHILD_CHECK_EQ(missed, absent);
            }
            return 0;
        });
        EXPECT_CHILD_OK(outcome);
    }
}

// Readers take nothing a writer waits for. A follower stopped and let go
// at random instants, and others killed at random instants, while two
// writers log flat out: not one record is refused, and the writers go on
// while the follower is stopped (one stopped inside a hold of the writers'
// lock used to cost each writer 5 s and a refused record).
TEST(XqLogTool, ReadersStoppedOrKilledAtAnyInstantHoldUpNoWriter) {
    XQ_REQUIRE_PRIVILEGES();
    const xq_test::ChannelFile &serial = xq_test::kChannels[DATA_LOG_RADAR_SERIAL];
    const Outcome outcome = run_in_world([&serial] {
        struct Writers {
            std::atomic<int> written[2];
            std::atomic<int> refused;
            std::atomic<int> done;
        };
        auto *writers = xq_test::shared_new<Writers>();
        std::vector<pid_t> pids;
        for (int w = 0; w < 2; ++w) {
            pids.push_back(xq_test::fork_process([writers, &serial, w] {
                for (int n = 0; writers->done.load() == 0; ++n) {
                    if (xq_test::write_numbered(serial.index, w, n) != 0) {
                        writers->refused.store(1);
                        return 3;
                    }
                    writers->written[w].store(n + 1);
                }
                return 0;
            }));
        }
        CHILD_CHECK(
            xq_test::wait_until([writers] { return writers->written[1].load() > 100; }, 60000));
        xq_test::Program stopped("stopped", tool({"--read", "radar_serial", "--follow"}));
        std::mt19937 random(7);
        auto pause_a_little = [&random] {
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        };
        for (int round = 0; round < 30 && writers->refused.load() == 0; ++round) {
            pause_a_little();
            ::kill(stopped.pid(), SIGSTOP);
            int status = 0;
            CHILD_CHECK(::waitpid(stopped.pid(), &status, WUNTRACED) == stopped.pid() &&
                        WIFSTOPPED(status));
            const int w0 = writers->written[0].load();
            const int w1 = writers->written[1].load();
            CHILD_CHECK(xq_test::wait_until(
                [writers, w0, w1] {
                    return writers->refused.load() != 0 || (writers->written[0].load() > w0 + 200 &&
                                                            writers->written[1].load() > w1 + 200);
                },
                60000));
            ::kill(stopped.pid(), SIGCONT);
            xq_test::Program killed("killed", tool({"--read", "radar_serial", "--follow"}));
            pause_a_little();
            killed.stop(SIGKILL);
        }
        writers->done.store(1);
        for (const pid_t pid : pids)
            CHILD_CHECK(xq_test::wait_for_child(pid, 60000).exited_with(0));
        CHILD_CHECK_EQ(writers->refused.load(), 0);
        CHILD_CHECK_EQ(stopped.stop(SIGINT), 0);
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

// What --read prints is what a script can use: whole records, a cut's note,
// a start banner as a marker line of the same form, and neither the
// fragment of a cut record behind the note, nor the banner's empty line,
// nor a record still being written. --raw prints the bytes as they stand,
// up to the last whole line. Reading needs no write access anywhere: on a
// read-only /data, with no writer's state, it creates nothing.
TEST(XqLogTool, ReadPrintsWholeRecordsAndMarkersAndCreatesNothing) {
    XQ_REQUIRE_PRIVILEGES();
    const Outcome outcome = run_in_world([] {
        const std::string a = "[2026-12-26 00:00:01] a\n";
        const std::string b = "[2026-12-26 00:00:02] b\n";
        const std::string banner =
            "========== xq_file_log initialized at 2026-12-26 00:00:00 "
            "==========\n";
        const std::string marker = "... [xq_file_log initialized at 2026-12-26 00:00:00] ...\n";
        const std::string note = "... [Log rotated at 2026-12-26 00:00:00, kept 50 bytes] ...\n";
        struct FileCase {
            const char *name;
            std::string content;
            std::string printed;
        };
        const FileCase cases[] = {
            {"records", a + b, a + b},
            {"banners", "\n" + banner + a + "\n" + banner + b, marker + a + marker + b},
            {"cut", note + "ent of a record cut\n" + a + b, note + a + b},
            {"cut at a record", note + a + b, note + a + b},
            {"cut at a banner", note + "\n" + banner + a, note + marker + a},
            {"record being written", a + "[2026-12-26 00:0", a},
        };
        CHILD_CHECK(::mkdir("/data", 0755) == 0 && ::mkdir("/data/log", 0755) == 0);
        CHILD_CHECK(::mount("/data", "/data", nullptr, MS_BIND, nullptr) == 0);
        for (const FileCase &c : cases) {
            CHILD_CHECK(::mount(nullptr, "/data", nullptr, MS_BIND | MS_REMOUNT, nullptr) == 0);
            write_text("/data/log/factory.log", c.content);
            CHILD_CHECK(
                ::mount(nullptr, "/data", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0);
            const xq_test::Finished read =
                xq_test::run_program("read", tool({"--read", "factory"}));
            const xq_test::Finished raw =
                xq_test::run_program("raw", tool({"--read", "factory", "--raw"}));
            if (read.output != c.printed) xq_test::reportf("%s: %s", c.name, read.output.c_str());
            CHILD_CHECK(read.status == 0 && read.error.empty() && read.output == c.printed);
            CHILD_CHECK(raw.status == 0 &&
                        raw.output == c.content.substr(0, c.content.rfind('\n') + 1));
        }
        for (const char *folder : {"/run/xq_log", "/dev/shm/xq_log.0", "/tmp/xq_log.0"})
            CHILD_CHECK(!xq_test::file_exists(folder));
        CHILD_CHECK(::umount("/data") == 0);
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

}  // namespace
