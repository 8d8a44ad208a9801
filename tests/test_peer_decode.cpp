// xq-peer's reading of frames and its output, without a network: the log
// line's structure, terminal-safe escaping, colour, JSON, RFC 5424 and the
// value formats of the command line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "decode.h"
#include "device_names.h"
#include "forward.h"
#include "options.h"
#include "print.h"

using namespace xq_peer;
using namespace std::string_literals;

namespace {

Frame frame_of(std::string_view payload) {
    Frame frame;
    frame.received = timeval{1766529601, 123456};  // 2025-12-23 22:40:01.123 UTC
    frame.source = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    frame.destination = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    frame.ethertype = 0x88b5;
    frame.payload = payload;
    return frame;
}

class InUtc : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
};

TEST(PeerDecode, LogLinesAreReadFromTheirStructure) {
    struct Case {
        std::string payload;
        bool is_line;
        std::string name = "";
        long long pid = 0, tid = 0;
        int level = 0;
        std::string text = "";
        bool cut = false;
    };
    const std::string cut_line = "radar pid1,tid2,l6: " + std::string(1380, 'x');
    const Case cases[] = {
        {"radar_app pid812,tid815,l6: sweep 3\0"s, true, "radar_app", 812, 815, 6, "sweep 3",
         false},
        // The name may hold blanks and pid-like text of its own.
        {"cam 2 pid9 pid7,tid8,l3: x\0"s, true, "cam 2 pid9", 7, 8, 3, "x", false},
        // Before the logger starts its name is empty and its pid 0.
        {" pid0,tid5,l0: boot\0"s, true, "", 0, 5, 0, "boot", false},
        {"fifteen_bytes__ pid1,tid1,l7: \0"s, true, "fifteen_bytes__", 1, 1, 7, "", false},
        // The text keeps colons, blanks and prefix-like text.
        {"a pid1,tid2,l4: b pid3,tid4,l5: c\0"s, true, "a", 1, 2, 4, "b pid3,tid4,l5: c", false},
        // A line of 1400 characters or more arrives cut, without its zero.
        {cut_line, true, "radar", 1, 2, 6, std::string(1380, 'x'), true},
        // A direct send has no zero byte: text, whatever it says.
        {"radar pid1,tid2,l6: hello", false},
        {"sixteen_bytes___ pid1,tid2,l6: x\0"s, false},
        {"radar pid1,tid2,l8: x\0"s, false},
        {"radar pid1,tid2,l6 x\0"s, false},
        {"radar pid12345678901,tid2,l6: x\0"s, false},
        {"radar pid,tid2,l6: x\0"s, false},
        {"radar pid1,tid2,l6: a\0b\0"s, false},
        {""s, false},
        {"\0"s, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(escaped(c.payload));
        const auto line = parse_log_line(c.payload);
        ASSERT_EQ(line.has_value(), c.is_line);
        if (!line) continue;
        EXPECT_EQ(line->name, c.name);
        EXPECT_EQ(line->pid, c.pid);
        EXPECT_EQ(line->tid, c.tid);
        EXPECT_EQ(line->level, c.level);
        EXPECT_EQ(line->text, c.text);
        EXPECT_EQ(line->cut, c.cut);
    }
}

TEST(PeerDecode, FramesShorterThanTheHeaderAreNoFrames) {
    const uint8_t bytes[15] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x88, 0xb5, 'x'};
    EXPECT_FALSE(parse_frame(std::span(bytes, 13), {}).has_value());
    const auto frame = parse_frame(bytes, {});
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(address_text(frame->destination), "01:02:03:04:05:06");
    EXPECT_EQ(address_text(frame->source), "07:08:09:0a:0b:0c");
    EXPECT_EQ(frame->ethertype, 0x88b5);
    EXPECT_EQ(frame->payload, "x");
}

TEST(PeerPrint, EscapingKeepsTheTerminalOutOfReach) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain text: 5 targets", "plain text: 5 targets"},
        {"gr\xc3\xbc\xc3\x9f"
         "e \xe2\x82\xac 10",
         "gr\xc3\xbc\xc3\x9f"
         "e \xe2\x82\xac 10"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"a\nb\tc\rd\0e"s, "a\\x0ab\\x09c\\x0dd\\x00e"},
        {"del\x7f", "del\\x7f"},
        {"back\\slash", "back\\\\slash"},
        {"\xff\xfe", "\\xff\\xfe"},
        // C1 CSI and a right-to-left override, valid UTF-8 both.
        {"\xc2\x9b"
         "2J",
         "\\xc2\\x9b2J"},
        {"abc\xe2\x80\xae"
         "cba",
         "abc\\xe2\\x80\\xaecba"},
        // Overlong, surrogate, past U+10FFFF, cut short.
        {"\xc0\xaf", "\\xc0\\xaf"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"\xe2\x82", "\\xe2\\x82"},
    };
    for (const auto &[bytes, shown] : cases)
        EXPECT_EQ(escaped(bytes), shown) << shown;
}

TEST(PeerPrint, JsonCarriesValidTextAndEscapesTheRest) {
    const std::string payload = "radar pid1,tid2,l3: \x1b[2J\xff\xc2\x9b ok \xc3\xbc\0"s;
    const Frame frame = frame_of(payload);
    const std::string out = frame_line(frame, parse_log_line(payload), {true, false});
    ASSERT_EQ(out.back(), '\n');
    for (unsigned char c : out.substr(0, out.size() - 1))
        ASSERT_TRUE(c >= 0x20 && c < 0x7f) << "byte " << int(c) << " in " << out;
    const auto object = nlohmann::json::parse(out);
    EXPECT_EQ(object["text"], "\x1b[2J\\xff\xc2\x9b ok \xc3\xbc");
    EXPECT_EQ(object["kind"], "log");
    EXPECT_EQ(object["level"], 3);
    EXPECT_EQ(object["level_name"], "err");
}

TEST_F(InUtc, TextLinesAndColour) {
    const std::string line = "radar pid1,tid2,l3: disk full\0"s;
    const std::string info = "radar pid1,tid2,l6: ok\0"s;
    EXPECT_EQ(frame_line(frame_of(line), parse_log_line(line), {}),
              "2025-12-23 22:40:01.123 02:00:00:00:00:01 err(3) radar pid1 tid2: disk full\n");
    EXPECT_EQ(frame_line(frame_of("raw"), std::nullopt, {}),
              "2025-12-23 22:40:01.123 02:00:00:00:00:01 frame: raw\n");
    // Error and worse: the whole line stands out; below it, the level only.
    EXPECT_EQ(frame_line(frame_of(line), parse_log_line(line), {false, true}),
              "2025-12-23 22:40:01.123 02:00:00:00:00:01 \x1b[1;31merr(3) radar pid1 tid2: disk "
              "full\x1b[0m\n");
    EXPECT_EQ(frame_line(frame_of(info), parse_log_line(info), {false, true}),
              "2025-12-23 22:40:01.123 02:00:00:00:00:01 \x1b[32minfo(6)\x1b[0m radar pid1 tid2: "
              "ok\n");
}

TEST(PeerPrint, ColourOnlyOnATerminalWithoutNoColor) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    const int file = ::open("/dev/null", O_WRONLY);
    ::unsetenv("NO_COLOR");
    EXPECT_TRUE(colour_wanted(terminal));
    EXPECT_FALSE(colour_wanted(file));
    ::setenv("NO_COLOR", "1", 1);
    EXPECT_FALSE(colour_wanted(terminal));
    ::setenv("NO_COLOR", "", 1);  // empty counts as unset
    EXPECT_TRUE(colour_wanted(terminal));
    ::unsetenv("NO_COLOR");
    ::close(file);
    ::close(terminal);
    ::close(master);
}

TEST_F(InUtc, SyslogMessagesCarryEachFieldInItsPlace) {
    const std::string line = "radar app pid812,tid815,l4: hot\0"s;
    const Frame frame = frame_of(line);
    EXPECT_EQ(syslog_message(frame, parse_log_line(line), ""),
              "<12>1 2025-12-23T22:40:01.123+00:00 02:00:00:00:00:01 radar_app 812 - "
              "[xq@32473 tid=\"815\" name=\"radar app\"] hot");
    EXPECT_EQ(syslog_message(frame, parse_log_line(line), "radar 7"),
              "<12>1 2025-12-23T22:40:01.123+00:00 radar_7 radar_app 812 - "
              "[xq@32473 tid=\"815\" name=\"radar app\"] hot");
    const std::string empty_name = " pid0,tid3,l0: boot\0"s;
    EXPECT_EQ(syslog_message(frame_of(empty_name), parse_log_line(empty_name), "d"),
              "<8>1 2025-12-23T22:40:01.123+00:00 d - 0 - [xq@32473 tid=\"3\" name=\"\"] boot");
    EXPECT_EQ(syslog_message(frame_of("raw"), std::nullopt, ""),
              "<13>1 2025-12-23T22:40:01.123+00:00 02:00:00:00:00:01 - - frame - raw");
    EXPECT_EQ(octet_counted("<13>1 x"), "7 <13>1 x");
}

TEST(PeerForwardFormat, NamesThatShareAnAppNameDifferInTheStructuredData) {
    struct Case {
        std::string name;
        std::string app_name;
        std::string value;
    };
    const std::vector<Case> cases = {
        {"radar app", "radar_app", "radar app"},
        {"radar_app", "radar_app", "radar_app"},
        {"a\"b]c\\d", "a\"b]c\\d", "a\\\"b\\]c\\\\d"},
        {"x=1 [y]", "x=1_[y]", "x=1 [y\\]"},
    };
    for (const Case &c : cases) {
        const std::string line = c.name + " pid1,tid2,l6: t"s + '\0';
        const std::string message = syslog_message(frame_of(line), parse_log_line(line), "h");
        EXPECT_NE(message.find(" h " + c.app_name + " 1 - "), std::string::npos) << message;
        EXPECT_NE(message.find(" name=\"" + c.value + "\"] t"), std::string::npos) << message;
    }
}

TEST(PeerDeviceNames, EthersFileNamesTheListedSendersOnly) {
    char path[] = "/tmp/xq-ethers-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string content =
        "# lab\n"
        "02:00:00:00:00:01 radar-7\n"
        "2:0:0:0:0:2\tradar-8 # short form, a tab and a comment\n"
        "02:00:00:00:00:01 radar-7-again\n"
        "not an address here\n"
        "\n"
        "02:00:00:00:00:03\n";
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
    std::string error;
    auto names = DeviceNames::open("", path, error);
    ::unlink(path);
    ASSERT_TRUE(names.has_value()) << error;
    struct Case {
        HardwareAddress address;
        std::string hostname;
    };
    const std::vector<Case> cases = {
        {{2, 0, 0, 0, 0, 1}, "radar-7"},
        {{2, 0, 0, 0, 0, 2}, "radar-8"},
        {{2, 0, 0, 0, 0, 3}, ""},
        {{2, 0, 0, 0, 0, 4}, ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(names->hostname(c.address), c.hostname) << address_text(c.address);

    auto fixed = DeviceNames::open("radar-1", "", error);
    ASSERT_TRUE(fixed.has_value());
    EXPECT_EQ(fixed->hostname({2, 0, 0, 0, 0, 9}), "radar-1");
    EXPECT_FALSE(DeviceNames::open("", "/nonexistent/ethers", error).has_value());
    EXPECT_NE(error.find("/nonexistent/ethers"), std::string::npos);
}

TEST(PeerOptions, ValuesParseOrAreRefused) {
    EXPECT_EQ(parse_ethertype("0x88b5"), 0x88b5);
    EXPECT_EQ(parse_ethertype("0X88B6"), 0x88b6);
    EXPECT_EQ(parse_ethertype("34997"), 0x88b5);
    for (const char *bad : {"", "0x", "0x5ff", "1535", "0x10000", "88b5", "0x88b5 ", "-1"})
        EXPECT_FALSE(parse_ethertype(bad).has_value()) << bad;

    EXPECT_TRUE(is_hardware_address("02:aB:00:00:00:01"));
    for (const char *bad : {"02:00:00:00:00", "02:00:00:00:00:0g", "02-00-00-00-00-01",
                            "2:00:00:00:00:01", "02:00:00:00:00:01:"})
        EXPECT_FALSE(is_hardware_address(bad)) << bad;

    EXPECT_EQ(parse_level("4"), 4);
    EXPECT_EQ(parse_level("warning"), 4);
    EXPECT_EQ(parse_level("err"), 3);
    EXPECT_FALSE(parse_level("8").has_value());
    EXPECT_FALSE(parse_level("loud").has_value());

    const auto tcp = parse_forward_url("tcp://127.0.0.1:514");
    ASSERT_TRUE(tcp.has_value());
    EXPECT_EQ(tcp->transport, Transport::tcp);
    EXPECT_EQ(tcp->host, "127.0.0.1");
    EXPECT_EQ(tcp->port, "514");
    const auto relp = parse_forward_url("relp://logs.example.net:2514");
    ASSERT_TRUE(relp.has_value());
    EXPECT_EQ(relp->transport, Transport::relp);
    EXPECT_EQ(relp->host, "logs.example.net");
    EXPECT_EQ(relp->port, "2514");
    const auto v6 = parse_forward_url("udp://[::1]:5514");
    ASSERT_TRUE(v6.has_value());
    EXPECT_EQ(v6->transport, Transport::udp);
    EXPECT_EQ(v6->host, "::1");
    for (const char *bad :
         {"127.0.0.1:514", "http://h:1", "udp://h", "udp://:514", "udp://h:0", "udp://h:65536",
          "udp://h:5x", "tcp://[::1]514", "relp://h", "relp:/h:1", "RELP://h:1"})
        EXPECT_FALSE(parse_forward_url(bad).has_value()) << bad;
}

}  // namespace
