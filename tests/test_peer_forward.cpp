// xq-peer listen --forward against Debian's rsyslog, started in the test's
// own namespace on loopback with a template that writes each field: the
// RFC 5424 fields over UDP and TCP, a collector restarted mid-stream, and
// the bounded queue's drop count.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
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
constexpr const char *kCollected = "/tmp/collected.txt";

// Each message as one line of fields joined by '|', the message last.
constexpr const char kConfig[] = R"(
global(workDirectory="/tmp/rsyslog")
module(load="imudp")
module(load="imtcp")
input(type="imudp" address="127.0.0.1" port="5514")
input(type="imtcp" address="127.0.0.1" port="5514")
template(name="fields" type="string"
         string="%syslogfacility-text%|%syslogseverity%|%timereported:::date-rfc3339%|%hostname%|%app-name%|%procid%|%msgid%|%structured-data%|%msg%\n")
if $syslogfacility-text == "user" then {
    action(type="omfile" file="/tmp/collected.txt" template="fields")
}
)";

Outcome run_with_collector(const std::function<int()> &scenario) {
    return xq_test::run_in_tool_world(XQ_BUILD_DIR, scenario);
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

bool tcp_port_open(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool open = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return open;
}

std::vector<std::string> collected() {
    return xq_test::output_lines(xq_test::read_file(kCollected));
}

bool wait_for_lines(std::size_t count, int timeout_ms = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (collected().size() < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// rsyslogd in the foreground, its own config; ready once its TCP input
// takes connections.
std::unique_ptr<Program> start_rsyslog(int run) {
    ::mkdir("/tmp/rsyslog", 0700);
    if (FILE *file = std::fopen("/tmp/rsyslog.conf", "w")) {
        std::fputs(kConfig, file);
        std::fclose(file);
    }
    auto rsyslog = std::make_unique<Program>(
        "rsyslog" + std::to_string(run),
        std::vector<std::string>{"/usr/sbin/rsyslogd", "-n", "-f", "/tmp/rsyslog.conf", "-i",
                                 "/tmp/rsyslog.pid"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!tcp_port_open(kCollectorPort) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    CHILD_CHECK(tcp_port_open(kCollectorPort));
    return rsyslog;
}

std::unique_ptr<Program> start_forwarding(const std::string &url, std::vector<std::string> extra) {
    std::vector<std::string> argv = {kPeer, "listen", "xb", "--json", "--forward", url};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto listen = std::make_unique<Program>("listen", argv);
    CHILD_CHECK(listen->wait_for_error_text("listening on xb"));
    return listen;
}

void attach_device(const char *name) {
    xq_log_init(name, 7);
    CHILD_CHECK_EQ(xq_log_mac_protoco_init(kType, kDeviceMac, "xa"), 0);
}

TEST(PeerForward, UdpCarriesEachFieldToRsyslog) {
    XQ_REQUIRE_PRIVILEGES();
    Outcome outcome = run_with_collector([] {
        auto rsyslog = start_rsyslog(1);
        // The imudp input may start a moment after imtcp: probe it.
        auto listen = start_forwarding("udp://127.0.0.1:5514", {});
        attach_device("radar app");
        for (int i = 0; i < 50 && collected().empty(); ++i) {
            xq_log_debug("probe");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        const std::size_t probes = collected().size();
        CHILD_CHECK(probes > 0);
        xq_log_err("disk %s", "full");
        xq_log_info("a | b: c");
        xq_log_mac_protoco_send("raw text");
        CHILD_CHECK(wait_for_lines(probes + 3));
        CHILD_CHECK_EQ(listen->stop(SIGTERM), 0);
        const std::vector<std::string> shown = xq_test::output_lines(listen->output());
        const std::vector<std::string> got = collected();
        CHILD_CHECK_EQ(got.size(), probes + 3);
        CHILD_CHECK_EQ(shown.size(), got.size());
        if (got.size() != probes + 3 || shown.size() != got.size()) return 1;
        const std::string pid = std::to_string(::getpid());
        const std::string tid = "[xq@32473 tid=\"" + pid + "\"]";
        const std::vector<std::vector<std::string>> expected = {
            {"user", "3", "", kDeviceMac, "radar_app", pid, "-", tid, "disk full"},
            {"user", "6", "", kDeviceMac, "radar_app", pid, "-", tid, "a | b: c"},
            {"user", "5", "", kDeviceMac, "-", "-", "frame", "-", "raw text"},
        };
        for (std::size_t i = 0; i < expected.size(); ++i) {
            std::vector<std::string> fields = fields_of(got[probes + i]);
            // The time the collector read is the time xq-peer received the frame.
            const auto object = nlohmann::json::parse(shown[probes + i]);
            CHILD_CHECK_EQ(fields[2], object["time"].get<std::string>());
            fields[2] = "";
            CHILD_CHECK(fields == expected[i]);
            if (fields != expected[i]) xq_test::report(got[probes + i]);
        }
        CHILD_CHECK(listen->error().find("forwarded to udp://127.0.0.1:5514, 0 dropped") !=
                    std::string::npos);
        xq_log_deinit();
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

TEST(PeerForward, TcpOutlivesACollectorRestartedMidStream) {
    XQ_REQUIRE_PRIVILEGES();
    Outcome outcome = run_with_collector([] {
        auto rsyslog = start_rsyslog(1);
        auto listen = start_forwarding("tcp://127.0.0.1:5514", {"--host", "radar-7"});
        attach_device("radar_app");
        std::vector<std::string> sent;
        const auto send_batch = [&](char phase) {
            for (int i = 1; i <= 20; ++i) {
                sent.push_back(std::string(1, phase) + std::to_string(i));
                xq_log_notice("%s", sent.back().c_str());
            }
        };
        send_batch('A');
        CHILD_CHECK(wait_for_lines(20));
        // The collector goes away by its pid while the device keeps logging.
        CHILD_CHECK_EQ(rsyslog->stop(SIGTERM), 0);
        send_batch('B');
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        rsyslog = start_rsyslog(2);
        send_batch('C');
        CHILD_CHECK(wait_for_lines(60));
        CHILD_CHECK_EQ(listen->stop(SIGTERM), 0);
        std::vector<std::string> messages;
        for (const std::string &line : collected()) {
            const std::vector<std::string> fields = fields_of(line);
            CHILD_CHECK_EQ(fields[3], "radar-7");
            CHILD_CHECK_EQ(fields[1], "5");
            messages.push_back(fields.back());
        }
        // Each exactly once and in order: nothing lost, nothing sent twice.
        CHILD_CHECK(messages == sent);
        if (messages != sent) xq_test::report(xq_test::read_file(kCollected));
        CHILD_CHECK(listen->error().find("60 messages forwarded to tcp://127.0.0.1:5514, 0 "
                                         "dropped") != std::string::npos);
        if (!listen->error().empty()) xq_test::report(listen->error());
        xq_log_deinit();
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

TEST(PeerForward, TcpQueueIsBoundedAndCountsWhatItDrops) {
    XQ_REQUIRE_PRIVILEGES();
    Outcome outcome = run_with_collector([] {
        // No collector yet: the first three wait, the rest are dropped.
        auto listen = start_forwarding("tcp://127.0.0.1:5514", {"--queue", "3"});
        attach_device("radar_app");
        for (int i = 1; i <= 5; ++i)
            xq_log_info("line %d", i);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        auto rsyslog = start_rsyslog(1);
        CHILD_CHECK(wait_for_lines(3));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        CHILD_CHECK_EQ(listen->stop(SIGTERM), 0);
        std::vector<std::string> messages;
        for (const std::string &line : collected())
            messages.push_back(fields_of(line).back());
        CHILD_CHECK(messages == (std::vector<std::string>{"line 1", "line 2", "line 3"}));
        CHILD_CHECK(listen->error().find("3 messages forwarded to tcp://127.0.0.1:5514, 2 "
                                         "dropped") != std::string::npos);
        if (!listen->error().empty()) xq_test::report(listen->error());
        xq_log_deinit();
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

}  // namespace
