// xq-peer listen --forward against Debian's rsyslog, started in the test's
// own namespace on loopback with a template that writes each field: the
// RFC 5424 fields, the HOSTNAME from ethers, collectors restarted
// mid-stream over UDP, TCP and RELP with the tool's counts held to what
// rsyslog wrote, and the bounded queue of each transport.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sandbox.h"
#include "tool_world.h"
#include "xq_log.h"

using xq_test::Outcome;
using xq_test::Program;

namespace {

constexpr const char *kPeer = XQ_PEER_PATH;
constexpr uint16_t kType = 0x88b5;
constexpr const char *kDeviceMac = "02:00:00:00:00:01";
constexpr int kCollectorPort = 5514;
constexpr int kRelpPort = 5515;
constexpr const char *kCollected = "/tmp/collected.txt";

// Each message as one line of fields joined by '|', the message last.
constexpr const char kConfig[] = R"(
global(workDirectory="/tmp/rsyslog")
module(load="imudp")
module(load="imtcp")
module(load="imrelp")
input(type="imudp" address="127.0.0.1" port="5514")
input(type="imtcp" address="127.0.0.1" port="5514")
input(type="imrelp" address="127.0.0.1" port="5515")
template(name="fields" type="string"
         string="%syslogfacility-text%|%syslogseverity%|%timereported:::date-rfc3339%|%hostname%|%app-name%|%procid%|%msgid%|%structured-data%|%msg%\n")
if $syslogfacility-text == "user" then {
    action(type="omfile" file="/tmp/collected.txt" template="fields")
}
)";

Outcome run_with_collector(const std::function<int()> &scenario,
                           const xq_test::EtcFiles &etc_files = {}) {
    return xq_test::run_in_tool_world(XQ_BUILD_DIR, scenario, etc_files);
}

std::vector<std::string> fields_of(const std::string &line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    // The message is last and may hold '|' itself.
    for (int i = 0; i < 8; ++i) {
        const std::size_t bar = line.find('|', start);
        if (bar == std::string::npos) break;
        fields.push_back(line.substr(start, bar - start));
        start = bar + 1;
    }
    fields.push_back(line.substr(start));
    return fields;
}

// rsyslog holds a port once the kernel lists a socket of it on the port:
// a TCP one listening, or a UDP one bound. Read from /proc/net, so the
// probe never binds the port itself and rsyslog's own bind cannot land in
// a probe's moment and fail.
bool port_taken(int type, int port) {
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(port));
    std::istringstream table(
        xq_test::read_file(type == SOCK_STREAM ? "/proc/net/tcp" : "/proc/net/udp"));
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state;
        fields >> slot >> address >> remote >> state;
        constexpr const char *kListening = "0A";
        if (address == local && (type != SOCK_STREAM || state == kListening)) return true;
    }
    return false;
}

std::vector<std::string> collected() {
    return xq_test::output_lines(xq_test::read_file(kCollected));
}

std::vector<std::string> collected_messages() {
    std::vector<std::string> messages;
    for (const std::string &line : collected())
        messages.push_back(fields_of(line).back());
    return messages;
}

bool wait_for_lines(std::size_t count, int timeout_ms = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (collected().size() < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// rsyslogd in the foreground, its own config; ready once its inputs hold
// their ports. Nothing when it is not ready in time.
// Checks nothing itself, so that another thread may restart it.
std::unique_ptr<Program> launch_rsyslog(int run) {
    ::mkdir("/tmp/rsyslog", 0700);
    if (FILE *file = std::fopen("/tmp/rsyslog.conf", "w")) {
        std::fputs(kConfig, file);
        std::fclose(file);
    }
    auto rsyslog = std::make_unique<Program>(
        "rsyslog" + std::to_string(run),
        std::vector<std::string>{"/usr/sbin/rsyslogd", "-n", "-f", "/tmp/rsyslog.conf", "-i",
                                 "/tmp/rsyslog.pid"});
    // A loaded machine (sanitizers on two cores) can take many seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(port_taken(SOCK_STREAM, kCollectorPort) && port_taken(SOCK_STREAM, kRelpPort) &&
             port_taken(SOCK_DGRAM, kCollectorPort))) {
        if (std::chrono::steady_clock::now() > deadline) {
            xq_test::report("rsyslog did not take its ports: " + rsyslog->error() +
                            rsyslog->output());
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return rsyslog;
}

// The collector's exit status once stopped; -1 when it never started.
int stop_collector(const std::unique_ptr<Program> &rsyslog) {
    return rsyslog ? rsyslog->stop(SIGTERM) : -1;
}

std::unique_ptr<Program> start_rsyslog(int run) {
    auto rsyslog = launch_rsyslog(run);
    CHILD_CHECK(rsyslog != nullptr);
    return rsyslog;
}

std::unique_ptr<Program> start_forwarding(const std::string &url, std::vector<std::string> extra) {
    std::vector<std::string> argv = {kPeer, "listen", "xb", "--json", "--forward", url};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto listen = std::make_unique<Program>("listen", argv);
    CHILD_CHECK(listen->wait_for_error_text("listening on xb"));
    return listen;
}

// Waits until the tool has shown text: the frame is captured then.
bool wait_for_output(Program &program, const std::string &text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (program.output().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline || program.ended()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void attach_device(const char *name) {
    xq_log_init(name, 7);
    CHILD_CHECK_EQ(xq_log_mac_protoco_init(kType, kDeviceMac, "xa"), 0);
}

bool has_text(const std::string &text, const std::string &part) {
    if (text.find(part) != std::string::npos) return true;
    xq_test::report("no '" + part + "' in: " + text);
    return false;
}

TEST(PeerForward, UdpCarriesEachFieldToRsyslog) {
    XQ_REQUIRE_PRIVILEGES();
    Outcome outcome = run_with_collector([] {
        auto rsyslog = start_rsyslog(1);
        auto listen = start_forwarding("udp://127.0.0.1:5514", {});
        attach_device("radar app");
        xq_log_err("disk %s", "full");
        xq_log_info("a | b: c");
        xq_log_mac_protoco_send("raw text");
        CHILD_CHECK(wait_for_lines(3));
        CHILD_CHECK_EQ(listen->stop(SIGTERM), 0);
        const std::vector<std::string> shown = xq_test::output_lines(listen->output());
        const std::vector<std::string> got = collected();
        CHILD_CHECK_EQ(got.size(), 3u);
        CHILD_CHECK_EQ(shown.size(), got.size());
        if (got.size() != 3 || shown.size() != got.size()) return 1;
        const std::string pid = std::to_string(::getpid());
        // The exact name in the structured data keeps "radar app" apart from
        // a "radar_app", whose APP-NAME is the same.
        const std::string data = "[xq@32473 tid=\"" + pid + "\" name=\"radar app\"]";
        const std::vector<std::vector<std::string>> expected = {
            {"user", "3", "", kDeviceMac, "radar_app", pid, "-", data, "disk full"},
            {"user", "6", "", kDeviceMac, "radar_app", pid, "-", data, "a | b: c"},
            {"user", "5", "", kDeviceMac, "-", "-", "frame", "-", "raw text"},
        };
        for (std::size_t i = 0; i < expected.size(); ++i) {
            std::vector<std::string> fields = fields_of(got[i]);
            // The time the collector read is the time xq-peer received the frame.
            const auto object = nlohmann::json::parse(shown[i]);
            CHILD_CHECK_EQ(fields[2], object["time"].get<std::string>());
            fields[2] = "";
            CHILD_CHECK(fields == expected[i]);
            if (fields != expected[i]) xq_test::report(got[i]);
        }
        CHILD_CHECK(has_text(listen->error(), std::to_string(got.size()) +
                                                  " messages sent to udp://127.0.0.1:5514, 0 "
                                                  "dropped\n"));
        xq_log_deinit();
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

TEST(PeerForward, HostnameComesFromEthersOrTheAddress) {
    XQ_REQUIRE_PRIVILEGES();
    const xq_test::EtcFiles etc = {{"ethers",
                                    "# the lab's devices\n"
                                    "02:00:00:00:00:01 radar-7\n"
                                    "02:00:00:00:00:09 radar-9\n"}};
    Outcome outcome = run_with_collector(
        [] {
            if (FILE *file = std::fopen("/tmp/bench.ethers", "w")) {
                std::fputs("2:0:0:0:0:1 bench-3 # short form\n", file);
                std::fclose(file);
            }
            if (FILE *file = std::fopen("/tmp/other.ethers", "w")) {
                std::fputs("02:00:00:00:00:02 someone-else\n", file);
                std::fclose(file);
            }
            auto rsyslog = start_rsyslog(1);
            struct Case {
                std::vector<std::string> options;
                std::string hostname;
            };
            const std::vector<Case> cases = {
                {{}, "radar-7"},
                {{"--ethers", "/tmp/bench.ethers"}, "bench-3"},
                {{"--ethers", "/tmp/other.ethers"}, kDeviceMac},
                {{"--host", "radar-1"}, "radar-1"},
            };
            attach_device("radar_app");
            std::size_t seen = 0;
            for (const Case &c : cases) {
                // TCP: each line arrives once, with no wait for imudp.
                // Ready once it says it listens: the capture is open and
                // filtered then.
                auto listen = start_forwarding("tcp://127.0.0.1:5514", c.options);
                xq_log_info("named");
                CHILD_CHECK(wait_for_lines(++seen));
                CHILD_CHECK_EQ(listen->stop(SIGTERM), 0);
                if (collected().size() != seen) xq_test::report(listen->error());
                const std::vector<std::string> got = collected();
                if (got.size() != seen) return 1;
                const std::vector<std::string> fields = fields_of(got.back());
                CHILD_CHECK_EQ(fields[3], c.hostname);
            }
            xq_log_deinit();
            return 0;
        },
        etc);
    EXPECT_CHILD_OK(outcome);
}

// The collector goes away by its pid while the device keeps logging, and
// comes back: 20 lines before, 20 while it is away, 20 after.
struct RestartRun {
    std::vector<std::string> sent;
    std::vector<std::string> received;
    std::string summary;
};

RestartRun restart_mid_stream(const std::string &url, std::unique_ptr<Program> &rsyslog) {
    RestartRun run;
    auto listen = start_forwarding(url, {"--host", "radar-7"});
    const auto send_batch = [&](char phase) {
        for (int i = 1; i <= 20; ++i) {
            run.sent.push_back(std::string(1, phase) + std::to_string(i));
            xq_log_notice("%s", run.sent.back().c_str());
            // Paced as a device logs, so that the collector's answers and
            // ICMP errors come between lines.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    };
    send_batch('A');
    CHILD_CHECK(wait_for_lines(20));
    CHILD_CHECK_EQ(stop_collector(rsyslog), 0);
    send_batch('B');
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    rsyslog = start_rsyslog(2);
    send_batch('C');
    // Everything the counts promise, then a moment for anything more.
    CHILD_CHECK(wait_for_lines(59));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    CHILD_CHECK_EQ(listen->stop(SIGTERM), 0);
    for (const std::string &line : collected()) {
        const std::vector<std::string> fields = fields_of(line);
        CHILD_CHECK_EQ(fields[3], "radar-7");
        CHILD_CHECK_EQ(fields[1], "5");
        run.received.push_back(fields.back());
    }
    const std::string error = listen->error();
    const std::size_t start = error.rfind("xq-peer: ");
    run.summary = start == std::string::npos ? error : error.substr(start);
    return run;
}

TEST(PeerForward, TcpOutlivesACollectorRestartedMidStream) {
    XQ_REQUIRE_PRIVILEGES();
    Outcome outcome = run_with_collector([] {
        auto rsyslog = start_rsyslog(1);
        attach_device("radar_app");
        const RestartRun run = restart_mid_stream("tcp://127.0.0.1:5514", rsyslog);
        // Each exactly once and in order, and the count of what was written
        // is what arrived.
        CHILD_CHECK(run.received == run.sent);
        if (run.received != run.sent) xq_test::report(xq_test::read_file(kCollected));
        CHILD_CHECK(has_text(run.summary,
                             std::to_string(run.received.size()) +
                                 " messages written to the connection to tcp://127.0.0.1:5514, "
                                 "0 dropped\n"));
        xq_log_deinit();
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

// Over UDP the first line after the collector stopped leaves and is
// refused; its ICMP answer comes back as the next send's error, so that
// line and the rest wait in the queue until a probe finds the collector.
TEST(PeerForward, UdpCountsWhatWasSentAndHoldsTheRestWhileTheCollectorIsAway) {
    XQ_REQUIRE_PRIVILEGES();
    Outcome outcome = run_with_collector([] {
        auto rsyslog = start_rsyslog(1);
        attach_device("radar_app");
        const RestartRun run = restart_mid_stream("udp://127.0.0.1:5514", rsyslog);
        std::vector<std::string> expected;
        for (const std::string &line : run.sent) {
            if (line != "B1") expected.push_back(line);
        }
        CHILD_CHECK(run.received == expected);
        if (run.received != expected) xq_test::report(xq_test::read_file(kCollected));
        // Sent counts the refused one too: sent - refused = arrived.
        CHILD_CHECK(has_text(run.summary, std::to_string(run.received.size() + 1) +
                                              " messages sent to udp://127.0.0.1:5514, 0 "
                                              "dropped; the collector refused at least 1 of "
                                              "them\n"));
        xq_log_deinit();
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

// A steady stream of about 1000 lines a second, the collector restarted by
// its pid in the middle of it.
struct StreamRun {
    std::size_t sent = 0;
    std::size_t shown = 0;
    std::size_t received = 0;
    std::size_t lost = 0;
    std::size_t duplicates = 0;
    std::string summary;
};

StreamRun stream_through_a_restart(const std::string &url) {
    StreamRun run;
    auto rsyslog = start_rsyslog(1);
    auto listen = start_forwarding(url, {});
    attach_device("radar_app");
    constexpr int kLines = 600;
    constexpr int kRestartAt = 200;
    std::atomic<int> logged{0};
    bool restarted = false;
    std::thread restarter([&] {
        while (logged.load() < kRestartAt)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const bool stopped = stop_collector(rsyslog) == 0;
        rsyslog = launch_rsyslog(2);
        restarted = stopped && rsyslog != nullptr;
    });
    std::set<std::string> sent;
    for (int i = 0; i < kLines; ++i) {
        char text[16];
        std::snprintf(text, sizeof text, "m%04d", i);
        sent.insert(text);
        xq_log_info("%s", text);
        logged.store(i + 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    restarter.join();
    CHILD_CHECK(restarted);
    // All of them, or until the tool has given up on what it still held.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::vector<std::string> received = collected_messages();
    while (std::set<std::string>(received.begin(), received.end()).size() < sent.size() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        received = collected_messages();
    }
    CHILD_CHECK_EQ(listen->stop(SIGTERM), 0);
    received = collected_messages();
    const std::set<std::string> unique(received.begin(), received.end());
    for (const std::string &text : sent)
        run.lost += unique.count(text) == 0 ? 1 : 0;
    run.sent = sent.size();
    run.shown = xq_test::output_lines(listen->output()).size();
    run.received = received.size();
    run.duplicates = received.size() - unique.size();
    const std::string error = listen->error();
    const std::size_t start = error.rfind("xq-peer: ");
    run.summary = start == std::string::npos ? error : error.substr(start);
    std::fprintf(stderr,
                 "%s restart: sent %zu, shown %zu, received %zu, lost %zu, "
                 "duplicates %zu\n%s",
                 url.c_str(), run.sent, run.shown, run.received, run.lost, run.duplicates,
                 run.summary.c_str());
    return run;
}

// Over RELP nothing is lost; what the collector took but had not answered
// when it went comes again, and the test counts those duplicates.
TEST(PeerForward, RelpLosesNothingWhenTheCollectorRestartsMidStream) {
    XQ_REQUIRE_PRIVILEGES();
    Outcome outcome = run_with_collector([] {
        const StreamRun run = stream_through_a_restart("relp://127.0.0.1:5515");
        CHILD_CHECK_EQ(run.shown, run.sent);
        CHILD_CHECK_EQ(run.lost, 0u);
        CHILD_CHECK(has_text(run.summary, std::to_string(run.sent) +
                                              " messages confirmed by relp://127.0.0.1:5515, 0 "
                                              "dropped; "));
        CHILD_CHECK(has_text(run.summary, " reconnection"));
        xq_log_deinit();
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

// Stopped while the collector is away, the tool gives the lines that wait
// their time to reach it when it comes back.
TEST(PeerForward, RelpDeliversWhatWaitsWhenStoppedWhileTheCollectorIsAway) {
    XQ_REQUIRE_PRIVILEGES();
    Outcome outcome = run_with_collector([] {
        auto rsyslog = start_rsyslog(1);
        auto listen = start_forwarding("relp://127.0.0.1:5515", {});
        attach_device("radar_app");
        std::vector<std::string> sent;
        for (int i = 1; i <= 10; ++i) {
            sent.push_back("before " + std::to_string(i));
            xq_log_info("%s", sent.back().c_str());
        }
        CHILD_CHECK(wait_for_lines(10));
        CHILD_CHECK_EQ(stop_collector(rsyslog), 0);
        for (int i = 1; i <= 5; ++i) {
            sent.push_back("while away " + std::to_string(i));
            xq_log_info("%s", sent.back().c_str());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::kill(listen->pid(), SIGTERM);
        rsyslog = start_rsyslog(2);
        CHILD_CHECK_EQ(listen->wait(), 0);
        CHILD_CHECK(collected_messages() == sent);
        if (collected_messages() != sent) xq_test::report(xq_test::read_file(kCollected));
        CHILD_CHECK(
            has_text(listen->error(), "15 messages confirmed by relp://127.0.0.1:5515, 0 dropped"));
        xq_log_deinit();
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

// A collector that hangs (SIGSTOP) takes the connection's bytes and
// answers nothing. What it did not answer is not counted as confirmed, and
// once it is replaced by a new one those lines arrive from that one.
TEST(PeerForward, RelpConfirmsOnlyWhatAHungCollectorAnswered) {
    XQ_REQUIRE_PRIVILEGES();
    Outcome outcome = run_with_collector([] {
        auto rsyslog = start_rsyslog(1);
        attach_device("radar_app");
        const auto send = [](const std::string &prefix, int count, std::vector<std::string> &sent) {
            for (int i = 1; i <= count; ++i) {
                sent.push_back(prefix + std::to_string(i));
                xq_log_info("%s", sent.back().c_str());
            }
        };
        const auto hang = [](Program &collector) {
            CHILD_CHECK_EQ(::kill(collector.pid(), SIGSTOP), 0);
            int status = 0;
            CHILD_CHECK_EQ(::waitpid(collector.pid(), &status, WUNTRACED), collector.pid());
        };
        std::vector<std::string> sent;
        // Stopped while the collector still hangs: 2 answered, 3 not.
        {
            auto listen = start_forwarding("relp://127.0.0.1:5515", {});
            send("answered ", 2, sent);
            CHILD_CHECK(wait_for_lines(2));
            hang(*rsyslog);
            std::vector<std::string> unanswered;
            send("unanswered ", 3, unanswered);
            CHILD_CHECK(wait_for_output(*listen, "unanswered 3"));
            CHILD_CHECK_EQ(listen->stop(SIGTERM), 0);
            // Which of the five librelp saw answered is not known to it: the
            // summary gives the confirmed ones at least, the rest as a bound.
            unsigned confirmed = 0, bound = 0;
            const std::string error = listen->error();
            const std::size_t at = error.rfind("xq-peer: ");
            CHILD_CHECK_EQ(std::sscanf(error.c_str() + at,
                                       "xq-peer: %u messages confirmed by relp://127.0.0.1:5515, "
                                       "up to %u not confirmed, 0 dropped",
                                       &confirmed, &bound),
                           2);
            CHILD_CHECK(confirmed <= 2);
            CHILD_CHECK_EQ(confirmed + bound, 5u);
            if (confirmed + bound != 5) xq_test::report(error);
        }
        // Replaced while the tool runs: what the hung one held comes from
        // the new one.
        CHILD_CHECK_EQ(rsyslog->stop(SIGKILL), 128 + SIGKILL);
        ::unlink(kCollected);
        rsyslog = start_rsyslog(2);
        sent.clear();
        auto listen = start_forwarding("relp://127.0.0.1:5515", {});
        send("before ", 5, sent);
        CHILD_CHECK(wait_for_lines(5));
        hang(*rsyslog);
        send("while hung ", 5, sent);
        CHILD_CHECK(wait_for_output(*listen, "while hung 5"));
        CHILD_CHECK_EQ(rsyslog->stop(SIGKILL), 128 + SIGKILL);
        rsyslog = start_rsyslog(3);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        const auto all_arrived = [&] {
            const std::vector<std::string> got = collected_messages();
            const std::set<std::string> unique(got.begin(), got.end());
            return std::all_of(sent.begin(), sent.end(),
                               [&](const std::string &text) { return unique.count(text) == 1; });
        };
        while (!all_arrived() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        CHILD_CHECK(all_arrived());
        if (!all_arrived()) xq_test::report(xq_test::read_file(kCollected));
        if (listen->stop(SIGTERM) != 0) xq_test::report("listen failed: " + listen->error());
        CHILD_CHECK_EQ(listen->wait(), 0);
        CHILD_CHECK(has_text(listen->error(), "10 messages confirmed by relp://127.0.0.1:5515"));
        CHILD_CHECK(has_text(listen->error(), ", 0 dropped"));
        CHILD_CHECK(listen->error().find("up to") == std::string::npos);
        xq_log_deinit();
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

// The same stream over TCP: what the count calls written to the connection
// is all that may arrive, never less than what did.
TEST(PeerForward, TcpCountsWhatWasWrittenNotWhatArrived) {
    XQ_REQUIRE_PRIVILEGES();
    Outcome outcome = run_with_collector([] {
        const StreamRun run = stream_through_a_restart("tcp://127.0.0.1:5514");
        const std::string head = " messages written to the connection to tcp://";
        const std::size_t at = run.summary.find(head);
        CHILD_CHECK(at != std::string::npos);
        if (at == std::string::npos) return 1;
        const std::size_t written = std::stoul(run.summary.substr(9, at - 9));
        CHILD_CHECK(written <= run.sent);
        CHILD_CHECK(run.received - run.duplicates <= written);
        xq_log_deinit();
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

// No collector at first: the queue keeps what fits, whatever the
// transport, and counts the rest as dropped.
TEST(PeerForward, EachTransportsQueueIsBoundedAndCountsWhatItDrops) {
    XQ_REQUIRE_PRIVILEGES();
    struct Case {
        std::string url;
        std::vector<std::string> arrived;
        std::string summary;
    };
    const std::vector<Case> cases = {
        {"tcp://127.0.0.1:5514",
         {"line 1", "line 2", "line 3"},
         "3 messages written to the connection to tcp://127.0.0.1:5514, 2 dropped\n"},
        {"relp://127.0.0.1:5515",
         {"line 1", "line 2", "line 3"},
         "3 messages confirmed by relp://127.0.0.1:5515, 2 dropped\n"},
        // Line 1 leaves and is refused; line 2 meets the refusal and waits.
        {"udp://127.0.0.1:5514",
         {"line 2", "line 3", "line 4"},
         "4 messages sent to udp://127.0.0.1:5514, 1 dropped; the collector refused at least 1 "
         "of them\n"},
    };
    for (const Case &c : cases) {
        Outcome outcome = run_with_collector([&c] {
            auto listen = start_forwarding(c.url, {"--queue", "3"});
            attach_device("radar_app");
            xq_log_info("line 1");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            for (int i = 2; i <= 5; ++i)
                xq_log_info("line %d", i);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            auto rsyslog = start_rsyslog(1);
            CHILD_CHECK(wait_for_lines(3));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            CHILD_CHECK_EQ(listen->stop(SIGTERM), 0);
            CHILD_CHECK(collected_messages() == c.arrived);
            if (collected_messages() != c.arrived) xq_test::report(xq_test::read_file(kCollected));
            CHILD_CHECK(has_text(listen->error(), c.summary));
            xq_log_deinit();
            return 0;
        });
        EXPECT_CHILD_OK(outcome) << c.url;
    }
}

}  // namespace
