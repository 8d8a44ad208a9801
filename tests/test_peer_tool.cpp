// xq-peer driven as a user runs it, inside the sandbox: listen on the far
// end of a veth pair against the library's own frames (text, JSON, filters,
// escaping, a tcpdump capture read back), echo against the library's
// send/recv, udp against its debug datagrams, and the command line's
// refusals with their exit codes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "mac_protocol.h"
#include "sandbox.h"
#include "tool_world.h"
#include "xq_log.h"

using namespace std::string_literals;
using xq_test::Outcome;
using xq_test::Program;
using xq_test::run_program;

namespace {

constexpr const char *kPeer = XQ_PEER_PATH;
constexpr uint16_t kType = 0x88b5;
constexpr const char *kDeviceMac = "02:00:00:00:00:01";
constexpr const char *kLaptopMac = "02:00:00:00:00:02";

Outcome run_with_tools(const std::function<int()> &scenario) {
    return xq_test::run_in_tool_world(XQ_BUILD_DIR, scenario);
}

// What follows the receive time: "2026-12-23 22:40:01.123 " is 24 bytes.
std::string after_time(const std::string &line) {
    return line.size() > 24 ? line.substr(24) : "<short: " + line + ">";
}

void settle() {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

std::unique_ptr<Program> start_listen(const std::string &label, std::vector<std::string> extra) {
    std::vector<std::string> argv = {kPeer, "listen", "xb"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto program = std::make_unique<Program>(label, argv);
    CHILD_CHECK(program->wait_for_error_text("listening on xb"));
    return program;
}

// The device's session: lines of several levels, a name with blanks, a
// line too long for a frame, a direct send, and a line of control bytes
// and invalid UTF-8.
const std::string kHostile = "\x1b]0;owned\x07\x1b[2J\xff\xfe\xc2\x9b\x7f\\ end";

void device_session() {
    xq_log_init("radar_app", 7);
    CHILD_CHECK_EQ(xq_log_mac_protoco_init_v2(kType, kDeviceMac, "xa", kLaptopMac), 0);
    xq_log_info("sweep %d: %d targets", 3, 5);
    xq_log_err("disk %s", "full");
    xq_log_debug("adc %d", 7);
    xq_log_mac_protoco_send("raw %s", "text");
    xq_log_warn("%s", std::string(2000, 'w').c_str());
    xq_log_crit("%s", kHostile.c_str());
    // The same process under a name with blanks in it.
    xq_log_deinit();
    xq_log_init("cam 2 x", 7);
    CHILD_CHECK_EQ(xq_log_mac_protoco_init_v2(kType, kDeviceMac, "xa", kLaptopMac), 0);
    xq_log_notice("renamed");
    xq_log_deinit();
}

TEST(PeerListen, ShowsTheLibrarysFramesFieldByField) {
    XQ_REQUIRE_PRIVILEGES();
    Outcome outcome = run_with_tools([] {
        auto text = start_listen("text", {});
        auto json = start_listen("json", {"--json"});
        device_session();
        settle();
        CHILD_CHECK_EQ(text->stop(SIGTERM), 0);
        CHILD_CHECK_EQ(json->stop(SIGINT), 0);
        const std::string pid = std::to_string(::getpid());
        const std::string ids = " pid" + pid + " tid" + pid + ": ";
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
        std::vector<std::string> shown;
        for (const std::string &line : xq_test::output_lines(text->output()))
            shown.push_back(after_time(line));
        CHILD_CHECK(shown == expected);
        if (shown != expected) xq_test::report(text->output());
        CHILD_CHECK(text->error().find("7 frames received, 0 dropped by the kernel") !=
                    std::string::npos);

        const std::vector<std::string> objects = xq_test::output_lines(json->output());
        CHILD_CHECK_EQ(objects.size(), 7u);
        if (objects.size() != 7) return 1;
        std::vector<nlohmann::json> got;
        for (const std::string &line : objects)
            got.push_back(nlohmann::json::parse(line));
        const nlohmann::json &first = got[0];
        CHILD_CHECK_EQ(first["kind"], "log");
        CHILD_CHECK_EQ(first["source"], kDeviceMac);
        CHILD_CHECK_EQ(first["destination"], kLaptopMac);
        CHILD_CHECK_EQ(first["ethertype"], kType);
        CHILD_CHECK_EQ(first["level"], 6);
        CHILD_CHECK_EQ(first["level_name"], "info");
        CHILD_CHECK_EQ(first["name"], "radar_app");
        CHILD_CHECK_EQ(first["pid"], ::getpid());
        CHILD_CHECK_EQ(first["tid"], ::getpid());
        CHILD_CHECK_EQ(first["text"], "sweep 3: 5 targets");
        CHILD_CHECK_EQ(first["cut"], false);
        // The same receive time as the text line, to the millisecond.
        const std::string when = first["time"];
        CHILD_CHECK_EQ(when.substr(0, 10) + " " + when.substr(11, 12),
                       xq_test::output_lines(text->output())[0].substr(0, 23));
        CHILD_CHECK_EQ(got[3]["kind"], "frame");
        CHILD_CHECK_EQ(got[3]["text"], "raw text");
        CHILD_CHECK(!got[3].contains("level"));
        CHILD_CHECK_EQ(got[4]["cut"], true);
        CHILD_CHECK_EQ(got[5]["text"], "\x1b]0;owned\x07\x1b[2J\\xff\\xfe\xc2\x9b\x7f\\ end");
        CHILD_CHECK_EQ(got[6]["name"], "cam 2 x");
        // Nothing of a frame reaches the terminal as itself.
        for (const std::string &output : {text->output(), json->output()}) {
            for (unsigned char c : output)
                CHILD_CHECK(c == '\n' || (c >= 0x20 && c < 0x7f));
        }
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

TEST(PeerListen, FiltersByLevelAndName) {
    XQ_REQUIRE_PRIVILEGES();
    Outcome outcome = run_with_tools([] {
        auto warn = start_listen("warn", {"--level", "warn"});
        auto numeric = start_listen("numeric", {"--level=3"});
        auto named = start_listen("named", {"--name", "cam 2 x"});
        auto both = start_listen("both", {"--name", "radar_app", "--level", "crit"});
        device_session();
        settle();
        const auto levels = [](Program &program) {
            std::string seen;
            program.stop(SIGTERM);
            for (const std::string &line : xq_test::output_lines(program.output())) {
                const std::string shown = after_time(line);  // "<mac> err(3) ..."
                seen += shown.substr(18, shown.find('(') - 18) + " ";
            }
            return seen;
        };
        CHILD_CHECK_EQ(levels(*warn), "err warn crit ");
        CHILD_CHECK_EQ(levels(*numeric), "err crit ");
        CHILD_CHECK_EQ(levels(*named), "notice ");
        CHILD_CHECK_EQ(levels(*both), "crit ");
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

TEST(PeerListen, ReadsATcpdumpCaptureAsItShowsTheLink) {
    XQ_REQUIRE_PRIVILEGES();
    Outcome outcome = run_with_tools([] {
        auto live = start_listen("live", {});
        Program tcpdump("tcpdump", {"/usr/bin/tcpdump", "-i", "xb", "-w", "/tmp/link.pcap",
                                    "--immediate-mode", "-U", "-Z", "root"});
        CHILD_CHECK(tcpdump.wait_for_error_text("listening on"));
        device_session();
        // Another type on the same link: the capture holds it, listen does not show it.
        xq_test::PacketSocket other("xa", 0);
        other.send(xq_test::make_frame(kLaptopMac, kDeviceMac, 0x88b6, "other type"));
        settle();
        live->stop(SIGTERM);
        tcpdump.stop(SIGINT);
        const auto from_file =
            run_program("file", {kPeer, "listen", "--file", "/tmp/link.pcap", "--json"});
        const auto from_file_text =
            run_program("file_text", {kPeer, "listen", "--file", "/tmp/link.pcap"});
        CHILD_CHECK_EQ(from_file.status, 0);
        CHILD_CHECK_EQ(from_file_text.output, live->output());
        CHILD_CHECK_EQ(xq_test::output_lines(from_file.output).size(), 7u);
        CHILD_CHECK(from_file.error.find("7 frames read from /tmp/link.pcap") != std::string::npos);
        const auto filtered = run_program(
            "filtered", {kPeer, "listen", "--file", "/tmp/link.pcap", "--level", "err"});
        CHILD_CHECK_EQ(xq_test::output_lines(filtered.output).size(), 2u);

        const auto missing = run_program("missing", {kPeer, "listen", "--file", "/tmp/none.pcap"});
        CHILD_CHECK_EQ(missing.status, 1);
        CHILD_CHECK(missing.error.find("cannot read '/tmp/none.pcap'") != std::string::npos);
        // A capture of another link type (raw IP, 101) is refused by name.
        const char header[] =
            "\xd4\xc3\xb2\xa1\x02\x00\x04\x00\0\0\0\0\0\0\0\0\xff\xff\0\0\x65\0\0\0";
        FILE *file = std::fopen("/tmp/raw.pcap", "w");
        std::fwrite(header, 1, 24, file);
        std::fclose(file);
        const auto raw = run_program("raw", {kPeer, "listen", "--file", "/tmp/raw.pcap"});
        CHILD_CHECK_EQ(raw.status, 1);
        CHILD_CHECK(raw.error.find("holds no Ethernet capture") != std::string::npos);
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

TEST(PeerEcho, AnswersTheLibrarysSendAndRecv) {
    XQ_REQUIRE_PRIVILEGES();
    Outcome outcome = run_with_tools([] {
        Program echo("echo", {kPeer, "echo", "xb"});
        CHILD_CHECK(echo.wait_for_error_text("echoing"));
        mac_protocol *link = mac_protocol_create();
        CHILD_CHECK_EQ(link->init_v2(link, kType, kDeviceMac, "xa", kLaptopMac), 0);
        for (const std::string &payload : {"ping 1"s, std::string(1400, 'p'), ""s}) {
            CHILD_CHECK_EQ(link->send(link, payload.data(), static_cast<int>(payload.size())),
                           static_cast<int>(payload.size() + 14));
            char back[1400] = {};
            const int n = link->recv(link, back, sizeof back);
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
        xq_test::PacketSocket device("xa", kType);
        device.send(xq_test::make_frame(kLaptopMac, kDeviceMac, kType, "hello"));
        const std::string back = device.receive(2000).value_or("");
        CHILD_CHECK(back.starts_with(xq_test::make_frame(kDeviceMac, kLaptopMac, kType, "hello")));
        echo.stop(SIGTERM);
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
        const auto sent = nlohmann::json::parse(listen->output());
        CHILD_CHECK_EQ(sent["text"], "from the laptop");
        CHILD_CHECK_EQ(sent["destination"], kLaptopMac);
        CHILD_CHECK_EQ(sent["kind"], "frame");
        const std::string line = text.output();
        CHILD_CHECK(line.find(" 127.0.0.1:") == 23);
        CHILD_CHECK(line.ends_with(" adc_peak=951 \\x1b[1m\\xff\n"));
        const auto datagram = nlohmann::json::parse(json.output());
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
            {{"listen", "nosuch0"}, 1, "no interface named 'nosuch0'"},
            {{"echo", "nosuch0"}, 1, "no interface named 'nosuch0'"},
            {{"send", "nosuch0", "t"}, 1, "no interface named 'nosuch0'"},
        };
        for (const Case &c : cases) {
            std::vector<std::string> argv = {kPeer};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            const auto run = run_program("cli", argv);
            CHILD_CHECK_EQ(run.status, c.status);
            CHILD_CHECK(run.error.find(c.message) != std::string::npos);
            if (c.status == 0) CHILD_CHECK(run.output.find("usage:") != std::string::npos);
            if (run.status != c.status || run.error.find(c.message) == std::string::npos)
                xq_test::report(argv[1] + ": " + run.error);
        }
        // Without CAP_NET_RAW each command that needs it says so, and what to do.
        for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
                 {"listen", "xb"}, {"echo", "xb"}, {"send", "xa", "t"}}) {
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
