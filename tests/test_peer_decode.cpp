// xq-peer's reading of frames and its output, without a network: the log
// line's structure, terminal-safe escaping, colour, JSON, RFC 5424 and the
// value formats of the command line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "decode.h"
#include "device_names.h"
#include "forward.h"
#include "text_match.h"
#include "options.h"
#include "print.h"

using namespace xq_peer;
using namespace std::string_literals;

namespace {

// Builds a frame by hand instead of through parse_frame, so that the printing and syslog tests
// depend on the payload and on nothing the header parser does. Time, addresses and EtherType are
// the same in each frame made here, and the expected lines below spell them out: changing one here
// changes those strings. What is not set keeps the defaults of Frame, so a test that wants tags or
// an unknown destination sets those members itself.
Frame frame_of(std::string_view payload) {
    Frame frame;
    frame.received = timeval{1766529601, 123456};  // 2025-12-23 22:40:01.123456 UTC
    frame.source = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    frame.destination = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    frame.ethertype = 0x88b5;
    frame.payload = payload;
    return frame;
}

// For tests whose expected strings hold local times. TZ is set for the whole process and stays set
// after the test, so a test that compares times takes this fixture instead of counting on what ran
// before it.
class InUtc : public ::testing::Test {
  protected:
    // The order matters: tzset makes the C library read the new TZ, and localtime_r need not look
    // at the variable again by itself.
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
};

TEST(PeerDecode, LogLinesAreReadFromTheirStructure) {
    // The defaults let a refused row stop after its payload and false, as the fields are compared
    // for accepted rows only.
    struct Case {
        std::string payload;
        bool is_line;
        std::string name = "";
        long long pid = 0, tid = 0;
        int level = 0;
        std::string text = "";
        bool cut = false;
    };
    // The prefix has 20 characters, so with 1380 more the payload is 1400 bytes long and has no
    // final zero. That length is what tells a cut line from the short "hello" row below, which
    // also lacks its zero and is refused.
    const std::string cut_line = "radar pid1,tid2,l6: " + std::string(1380, 'x');
    // The rows come in pairs around the limits: a name of 15 bytes is taken and one of 16 refused,
    // level 7 is taken and 8 refused. The name ends at the first complete "pidN,tidN,lN: ". In
    // "cam 2 pid9 pid7,tid8,l3: x" the text pid9 has no comma and tid behind it and so belongs to
    // the name; in "a pid1,tid2,l4: b pid3,tid4,l5: c" the first prefix is complete and the second
    // one is text.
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
        // A NIC pads a short frame with zeros: still the line, up to its zero.
        {"r pid1,tid2,l6: hi\0"s + std::string(27, '\0'), true, "r", 1, 2, 6, "hi", false},
        {"radar pid1,tid2,l6: \0\0"s, true, "radar", 1, 2, 6, "", false},
        // Padding that is not all zeros: something else.
        {"r pid1,tid2,l6: hi\0\0\0x"s, false},
        {""s, false},
        {"\0"s, false},
    };
    for (const Case &c : cases) {
        // The payloads hold zero bytes, which would end or garble a plain trace message, so the
        // trace shows them escaped.
        SCOPED_TRACE(escaped(c.payload));
        const auto line = parse_log_line(c.payload);
        // An ASSERT, since the checks below read through the optional. It ends the whole test, so
        // the rows after a wrong one are not tried.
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
    // Six bytes of destination, six of source and two of EtherType in network order make a header
    // of 14 bytes, which leaves the one byte 'x' as payload. The span of 13 bytes ends in the
    // middle of the EtherType and must give no frame.
    const uint8_t bytes[15] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x88, 0xb5, 'x'};
    EXPECT_FALSE(parse_frame(std::span(bytes, 13), {}).has_value());
    const auto frame = parse_frame(bytes, {});
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(address_text(frame->destination), "01:02:03:04:05:06");
    EXPECT_EQ(address_text(frame->source), "07:08:09:0a:0b:0c");
    EXPECT_EQ(frame->ethertype, 0x88b5);
    EXPECT_EQ(frame->payload, "x");
}

// Turns text into the bytes parse_frame takes. Callers keep the vector in a variable of its own
// while they look at the frame, so their checks hold even if the payload refers to those bytes.
std::vector<uint8_t> bytes_of(std::string_view text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

TEST(PeerDecode, TagsAndCookedHeadersAreReadToThePayload) {
    const std::string macs = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c";
    // The sender's address as a cooked header carries it: six bytes in a field of eight, which is
    // why the cooked rows put two zeros behind it. It equals the second half of macs, so one check
    // of the source serves the Ethernet and the cooked rows.
    const std::string device = "\x07\x08\x09\x0a\x0b\x0c";
    // The defaults describe the untagged Ethernet frame. An empty destination stands for a header
    // that does not tell it: the loop then expects destination_known to be false and leaves the
    // address itself unread.
    struct Case {
        const char *what;
        LinkType link;
        std::string bytes;
        bool parses;
        std::vector<uint16_t> vlans = {};
        std::string destination = "01:02:03:04:05:06";
        std::string payload = "x";
    };
    // Used behind the bytes 00 07 88 b5, an inner tag with its type. Taking the tag off must leave
    // this line whole, its zero included.
    const std::string line = "r pid1,tid2,l6: a\0"s;
    // U+2235's UTF-8 is e2 88 b5: its last two bytes are the EtherType.
    const std::string therefore = "\xe2\x88\xb5";
    // The tag's low 12 bits are the VLAN number and the upper four are dropped: a0 07 gives 7, and
    // 0f ff gives 4095, the largest. A cooked header has a packet type in place of the
    // destination: type 1 is broadcast and gives ff:ff:ff:ff:ff:ff, while 0, "to us", and 2,
    // multicast, name no address. In the row "a name like a tag", the payload without its first
    // four bytes, "y pid1,tid2,l6: a", would read as a log line too, so that alone does not prove
    // a tag.
    const Case cases[] = {
        {"untagged", LinkType::ethernet, macs + "\x88\xb5x"s, true},
        {"802.1Q, priority bits set",
         LinkType::ethernet,
         macs + "\x81\x00\xa0\x07\x88\xb5x"s,
         true,
         {7}},
        {"802.1ad and 802.1Q",
         LinkType::ethernet,
         macs + "\x88\xa8\x00\x64\x81\x00\x0f\xff\x88\xb5x"s,
         true,
         {100, 4095}},
        {"old QinQ type", LinkType::ethernet, macs + "\x91\x00\x00\x05\x88\xb5x"s, true, {5}},
        {"tag cut short", LinkType::ethernet, macs + "\x81\x00\x00"s, false},
        {"tag without its type", LinkType::ethernet, macs + "\x81\x00\x00\x07"s, false},
        {"tag with half its type", LinkType::ethernet, macs + "\x81\x00\x00\x07\x88"s, false},
        {"cooked, broadcast",
         LinkType::cooked,
         "\x00\x01\x00\x01\x00\x06"s + device + "\x00\x00\x88\xb5x"s,
         true,
         {},
         "ff:ff:ff:ff:ff:ff"},
        {"cooked, to us",
         LinkType::cooked,
         "\x00\x00\x00\x01\x00\x06"s + device + "\x00\x00\x88\xb5x"s,
         true,
         {},
         ""},
        {"cooked, tag put back",
         LinkType::cooked,
         "\x00\x01\x00\x01\x00\x06"s + device + "\x00\x00\x81\x00\x00\x07\x88\xb5x"s,
         true,
         {7},
         "ff:ff:ff:ff:ff:ff"},
        {"cooked, no hardware address", LinkType::cooked,
         "\x00\x00\x00\x01\x00\x04\x7f\x00\x00\x01\x00\x00\x00\x00\x88\xb5x"s, false},
        {"cooked v2, broadcast",
         LinkType::cooked_v2,
         "\x88\xb5\x00\x00\x00\x00\x00\x03\x00\x01\x01\x06"s + device + "\x00\x00x"s,
         true,
         {},
         "ff:ff:ff:ff:ff:ff"},
        // The kernel took the outer tag out and left the inner one.
        {"cooked v2, inner tag left",
         LinkType::cooked_v2,
         "\x88\xb5\x00\x00\x00\x00\x00\x02\x00\x01\x00\x06"s + device +
             "\x00\x00\x00\x07\x88\xb5"s + line,
         true,
         {7},
         "",
         line},
        // A payload whose third and fourth bytes are the EtherType is no
        // tag, whether it is a log line or not.
        {"cooked, a name like a tag",
         LinkType::cooked,
         "\x00\x01\x00\x01\x00\x06"s + device + "\x00\x00\x88\xb5x"s + therefore +
             "y pid1,tid2,l6: a\0"s,
         true,
         {},
         "ff:ff:ff:ff:ff:ff",
         "x" + therefore + "y pid1,tid2,l6: a\0"s},
        {"cooked v2, a text like a tag",
         LinkType::cooked_v2,
         "\x88\xb5\x00\x00\x00\x00\x00\x02\x00\x01\x00\x06"s + device + "\x00\x00T"s + therefore +
             " therefore",
         true,
         {},
         "",
         "T" + therefore + " therefore"},
        {"cooked v2, too short", LinkType::cooked_v2, "\x88\xb5\x00\x00\x00"s, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto bytes = bytes_of(c.bytes);
        const auto frame = parse_frame(bytes, {}, c.link);
        ASSERT_EQ(frame.has_value(), c.parses);
        if (!frame) continue;
        EXPECT_EQ(address_text(frame->source), "07:08:09:0a:0b:0c");
        // Checked for both kinds of row, so that a destination made up for a cooked frame fails as
        // surely as a lost one.
        EXPECT_EQ(frame->destination_known, !c.destination.empty());
        if (!c.destination.empty()) {
            EXPECT_EQ(address_text(frame->destination), c.destination);
        }
        EXPECT_EQ(frame->ethertype, 0x88b5);
        // Only the first vlan_count entries of vlans have a meaning, so the comparison stops
        // there. The outer tag comes first: 88 a8 00 64 followed by 81 00 0f ff gives 100, 4095.
        EXPECT_EQ(
            std::vector<uint16_t>(frame->vlans.begin(), frame->vlans.begin() + frame->vlan_count),
            c.vlans);
        EXPECT_EQ(frame->payload, c.payload);
    }
}

TEST(PeerDecode, PaddingLeavesAShortTextOnly) {
    // An Ethernet frame has at least 60 bytes before its checksum. Behind a header of 14 bytes the
    // payload is filled up to 46, behind a tagged one of 18 to 42. So 5 + 41 = 46 and 5 + 37 = 42
    // lose their zeros, while 4 + 43 = 47 is longer than padding can make it and keeps them. A
    // zero between other bytes is no padding at any length.
    const std::pair<std::string, std::string> cases[] = {
        {"short" + std::string(41, '\0'), "short"},  // padded to 46 bytes
        {"short" + std::string(37, '\0'), "short"},  // 46 with a tag in the 60
        {std::string(46, '\0'), ""},
        {"long" + std::string(43, '\0'), "long" + std::string(43, '\0')},  // 47: no NIC pads it
        {"a\0b"s, "a\0b"s},
        {"", ""},
    };
    for (const auto &[payload, text] : cases)
        EXPECT_EQ(without_padding(payload), text) << escaped(payload);
}

TEST(PeerPrint, EscapingKeepsTheTerminalOutOfReach) {
    // Some literals are split in two because a \x escape in C++ takes as many hex digits as
    // follow: "\x9f" joined to "e" would be one number too large for a char. On the expected side
    // "\\x1b" is four characters. A backslash in the input is doubled, so that text which merely
    // looks like an escape differs from an escaped byte. In a sequence that is refused, each byte
    // gets its own \xNN.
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
        // Format characters: zero width space, Arabic letter mark, byte order
        // mark, soft hyphen, word joiner, a tag character; their neighbours
        // (a hair space, the registered sign) are shown.
        {"a\xe2\x80\x8b"
         "b",
         "a\\xe2\\x80\\x8bb"},
        {"\xd8\x9c", "\\xd8\\x9c"},
        {"\xef\xbb\xbf", "\\xef\\xbb\\xbf"},
        {"soft\xc2\xad", "soft\\xc2\\xad"},
        {"\xe2\x81\xa0", "\\xe2\\x81\\xa0"},
        {"\xf3\xa0\x81\x81", "\\xf3\\xa0\\x81\\x81"},
        {"\xe2\x80\x8a\xc2\xae", "\xe2\x80\x8a\xc2\xae"},
        // Line and paragraph separators break a line where a viewer or a
        // script sees none.
        {"a\xe2\x80\xa8"
         "b\xe2\x80\xa9",
         "a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9"},
    };
    for (const auto &[bytes, shown] : cases)
        EXPECT_EQ(escaped(bytes), shown) << shown;
    // JSON carries them as \u escapes, never as the bytes: a JavaScript
    // reader before ES2019 takes them for line ends.
    const std::string separators =
        "r pid1,tid2,l6: a\xe2\x80\xa8"
        "b\xe2\x80\xa9\0"s;
    // The style is filled by position: the first member is json, the second colour. So {true} asks
    // for JSON here, and {false, true} further down for coloured text.
    const std::string object = frame_line(frame_of(separators), parse_log_line(separators), {true});
    EXPECT_NE(object.find(R"("text":"a\u2028b\u2029")"), std::string::npos) << object;
}

TEST(PeerPrint, JsonCarriesValidTextAndEscapesTheRest) {
    // One payload with each kind of byte: ESC and a C1 control, both valid as UTF-8, a lone ff
    // that is not, and an ordinary two-byte letter.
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

// The bytes a JSON text stands for: \\ is a backslash, \xNN a byte.
std::string recovered(const std::string &text) {
    // The inverse of lossless_text, for its output alone: there a backslash is followed by a
    // second one or by x and two hex digits, and this is what keeps the look ahead inside the
    // string. Other text may make it read past the end or make stoi throw.
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            bytes.push_back(text[i]);
        } else if (text[i + 1] == '\\') {
            bytes.push_back('\\');
            ++i;
        } else {
            // With i on the backslash the digits are at i + 2 and i + 3: for \xff, stoi reads "ff"
            // in base 16 as 255. Adding 3 here and 1 in the loop steps over the four characters.
            bytes.push_back(static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16)));
            i += 3;
        }
    }
    return bytes;
}

TEST(PeerPrint, JsonTextGivesTheBytesBack) {
    std::string every_byte;
    // Starts at 1, because a zero inside the text would make parse_log_line refuse the payload.
    for (int c = 1; c < 256; ++c)
        every_byte.push_back(static_cast<char>(c));
    // The first two rows are the pair that matters: one byte ff, and the four characters \xff
    // typed as text. If backslashes were not doubled, both would be carried as the same string and
    // the reader could not tell them apart.
    const std::string texts[] = {
        "\xff",
        "\\xff",
        "a\\b",
        "\\\\",
        "quote \" and \xe2\x80\xae",
        "\xf0\x9f\x93\xa1 U+1F4E1",
        every_byte,
    };
    std::set<std::string> seen;
    for (const std::string &text : texts) {
        // Adding the char '\0' appends one zero byte, the end mark parse_log_line needs. Adding
        // the literal "\0" would append nothing, as a C string ends at its first zero.
        const std::string payload = "radar pid1,tid2,l6: " + text + '\0';
        const std::string out = frame_line(frame_of(payload), parse_log_line(payload), {true});
        for (unsigned char c : out.substr(0, out.size() - 1))
            ASSERT_TRUE(c >= 0x20 && c < 0x7f) << out;
        const std::string carried = nlohmann::json::parse(out)["text"];
        EXPECT_EQ(recovered(carried), text) << out;
        // The terminal's text and JSON's text are one and the same.
        EXPECT_EQ(carried, lossless_text(text));
        seen.insert(carried);
    }
    EXPECT_EQ(seen.size(), std::size(texts));  // 0xff and "\xff" differ
}

TEST_F(InUtc, TimesAreShownAsAsked) {
    const std::string line = "radar pid1,tid2,l6: ok\0"s;
    Frame first = frame_of(line), second = frame_of(line), third = frame_of(line);
    second.received = timeval{1766529602, 23450};  // 0.899994 s later
    // One microsecond after the second frame. This tells the two modes apart: relative counts from
    // the first frame and shows 0.899995, delta counts from the frame before and shows 0.000001.
    third.received = timeval{1766529602, 23451};
    struct Case {
        TimeMode mode;
        std::vector<std::string> text;  // what the three lines begin with
        std::string json_member;        // the second object's member besides "time"
    };
    const Case cases[] = {
        {TimeMode::local,
         {"2025-12-23 22:40:01.123456 ", "2025-12-23 22:40:02.023450 ",
          "2025-12-23 22:40:02.023451 "},
         ""},
        {TimeMode::utc,
         {"2025-12-23 22:40:01.123456Z ", "2025-12-23 22:40:02.023450Z ",
          "2025-12-23 22:40:02.023451Z "},
         ""},
        {TimeMode::relative, {"0.000000 ", "0.899994 ", "0.899995 "}, "\"relative\":0.899994"},
        {TimeMode::delta, {"0.000000 ", "0.899994 ", "0.000001 "}, "\"delta\":0.899994"},
    };
    for (const Case &c : cases) {
        // ShownTimes is what append_frame_line remembers from one line to the next, and the
        // relative and delta modes depend on it. Text and JSON each get their own: with a shared
        // one, each frame would be counted twice and the second delta would be 0.
        ShownTimes text_times, json_times;
        PrintStyle text_style, json_style;
        text_style.time = json_style.time = c.mode;
        json_style.json = true;
        std::vector<std::string> shown;
        std::string objects;
        for (const Frame *frame : {&first, &second, &third}) {
            std::string out;
            append_frame_line(out, *frame, parse_log_line(line), text_style, text_times);
            // Cuts the line where the source address 02:00:... begins, which leaves the time and
            // its blank. It works as long as no expected time contains "02:00".
            shown.push_back(out.substr(0, out.find("02:00")));
            append_frame_line(objects, *frame, parse_log_line(line), json_style, json_times);
        }
        EXPECT_EQ(shown, c.text);
        // Drops the first object, whose difference would be zero in either mode, so that the
        // string begins with the second one.
        const auto lines = objects.substr(objects.find('\n') + 1);
        // The time member stays absolute in each mode, and relative or delta is an addition to it.
        // Only utc writes Z; the others write the local zone's offset, +00:00 under this fixture.
        EXPECT_TRUE(lines.starts_with(c.mode == TimeMode::utc
                                          ? "{\"time\":\"2025-12-23T22:40:02.023450Z\""
                                          : "{\"time\":\"2025-12-23T22:40:02.023450+00:00\""))
            << lines;
        if (!c.json_member.empty()) {
            EXPECT_NE(lines.find(c.json_member), std::string::npos) << lines;
        }
    }
    // A capture file may hold frames out of order.
    ShownTimes times;
    std::string out;
    PrintStyle delta;
    delta.time = TimeMode::delta;
    // This call is made for what it leaves in times. Its line is thrown away, and the frame
    // printed next lies 0.899994 s before it.
    append_frame_line(out, second, std::nullopt, delta, times);
    out.clear();
    append_frame_line(out, first, std::nullopt, delta, times);
    EXPECT_TRUE(out.starts_with("-0.899994 ")) << out;
    // A file's times may lie as far apart as their fields allow: the
    // difference stops at its bound instead of wrapping.
    const long long most = std::numeric_limits<long long>::max();
    // The largest long long, 9223372036854775807, read as microseconds is 9223372036854.775807
    // seconds. The remainder has six digits without leading zeros, so to_string needs no padding.
    const std::string bound = std::to_string(most / 1000000) + "." + std::to_string(most % 1000000);
    Frame early = frame_of(line), late = frame_of(line);
    early.received = timeval{std::numeric_limits<time_t>::min(), 0};
    late.received = timeval{std::numeric_limits<time_t>::max(), 999999};
    // Both directions stop at the same size: the negative bound ends in 807 as well, not in the
    // 808 the smallest long long would give.
    for (const auto &[from, to, expected] :
         {std::tuple{&early, &late, bound}, std::tuple{&late, &early, "-" + bound}}) {
        ShownTimes far;
        out.clear();
        append_frame_line(out, *from, std::nullopt, delta, far);
        out.clear();
        append_frame_line(out, *to, std::nullopt, delta, far);
        EXPECT_TRUE(out.starts_with(expected + " ")) << out;
    }
}

TEST_F(InUtc, TagsAndPaddingInTextAndJson) {
    // The line has 20 + 2 characters and its zero, 23 bytes, and 23 zeros more fill it to 46.
    // Below, "stopping" has 8 bytes and gets 38. Both have the size of a padded payload, yet the
    // first must still be read as a log line and the second as bare text.
    const std::string padded_line = "radar pid1,tid2,l3: hi\0"s + std::string(23, '\0');
    const std::string padded_text = "stopping" + std::string(38, '\0');
    Frame line = frame_of(padded_line);
    line.vlans = {100, 7};
    // The count must go with the array: vlans alone does not say how many of its entries are in
    // use.
    line.vlan_count = 2;
    Frame text = frame_of(padded_text);
    text.vlans = {7};
    text.vlan_count = 1;
    EXPECT_EQ(
        frame_line(line, parse_log_line(padded_line), {}),
        "2025-12-23 22:40:01.123456 02:00:00:00:00:01 vlan 100,7 err(3) radar pid1 tid2: hi\n");
    EXPECT_EQ(frame_line(text, parse_log_line(padded_text), {}),
              "2025-12-23 22:40:01.123456 02:00:00:00:00:01 vlan 7 frame: stopping\n");
    const auto object =
        nlohmann::json::parse(frame_line(line, parse_log_line(padded_line), {true}));
    EXPECT_EQ(object["vlan"], nlohmann::json::parse("[100,7]"));
    EXPECT_EQ(object["text"], "hi");
    EXPECT_EQ(object["level_name"], "err");
    const auto plain = nlohmann::json::parse(frame_line(text, parse_log_line(padded_text), {true}));
    EXPECT_EQ(plain["kind"], "frame");
    EXPECT_EQ(plain["text"], "stopping");
    EXPECT_EQ(plain["vlan"], nlohmann::json::parse("[7]"));
    // Untagged frames have no vlan member; a cooked header's unknown
    // destination is left out.
    Frame cooked = frame_of(padded_text);
    cooked.destination_known = false;
    const auto untagged = nlohmann::json::parse(frame_line(cooked, std::nullopt, {true}));
    EXPECT_FALSE(untagged.contains("vlan"));
    EXPECT_FALSE(untagged.contains("destination"));
    // The padded line is forwarded at its own level, under its own name.
    EXPECT_PRED2([](const std::string &a, const std::string &b) { return a.starts_with(b); },
                 syslog_message(line, parse_log_line(padded_line), ""),
                 "<11>1 2025-12-23T22:40:01.123456+00:00 02:00:00:00:00:01 radar ");
    // Padding is taken off for the syslog message too, not just for the terminal and JSON. Without
    // a log line, the message type is "frame" and the structured data is "-".
    EXPECT_TRUE(syslog_message(text, std::nullopt, "").ends_with(" frame - stopping"));
}

// A capture that kept only the first bytes of a frame (tcpdump -s, the
// live snapshot length) says so, and a cut prefix is never a plain frame.
TEST_F(InUtc, TruncatedFramesSayWhatIsMissing) {
    const std::string macs = "\xff\xff\xff\xff\xff\xff\x02\x00\x00\x00\x00\x01\x88\xb5"s;
    // The prefix has 16 characters, so the payload comes to 2032 bytes, and substr(16) below gives
    // its text back.
    const std::string jumbo = "r pid1,tid2,l6: " + std::string(2032 - 16, 'j');
    struct Case {
        std::string payload;
        // The frame's length on the wire, header included. The row with 0 is the one with nothing
        // missing.
        std::size_t length;
        std::string text;  // after the source address
        std::string json;  // the members from "kind" on
    };
    // What is missing is the length less the bytes kept, header included. The first payload has 26
    // bytes, with the header 40, so 40 of 80 are gone; the second has 31, so 35 are gone; the
    // jumbo kept 2046, and 9000 - 2046 = 6954. The first stops inside the prefix and is
    // "truncated", the second has its whole prefix and is a log line. Its "cut" stays false, as
    // that speaks of the line the device sent and not of the capture.
    const Case cases[] = {
        {"radar_app pid812,tid815,l6", 80,
         "truncated: radar_app pid812,tid815,l6 [truncated 40 of 80 bytes]",
         R"("kind":"truncated","text":"radar_app pid812,tid815,l6","truncated":40,"length":80})"},
        {"radar_app pid812,tid815,l6: swe", 80,
         "info(6) radar_app pid812 tid815: swe [truncated 35 of 80 bytes]",
         R"("kind":"log","level":6,"level_name":"info","name":"radar_app","pid":812,"tid":815,)"
         R"("text":"swe","cut":false,"truncated":35,"length":80})"},
        // Longer than the device sends and past the live snapshot.
        {jumbo, 9000,
         "info(6) r pid1 tid2: " + jumbo.substr(16) + " [truncated 6954 of 9000 bytes]", ""},
        // All of it kept: nothing to say.
        {"radar_app pid812,tid815,l6: sweep\0"s, 0, "info(6) radar_app pid812 tid815: sweep",
         R"("kind":"log","level":6,"level_name":"info","name":"radar_app","pid":812,"tid":815,)"
         R"("text":"sweep","cut":false})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const auto bytes = bytes_of(macs + c.payload);
        const auto frame =
            parse_frame(bytes, timeval{1766529601, 123456}, LinkType::ethernet, c.length);
        ASSERT_TRUE(frame.has_value());
        PrintStyle text, json;
        json.json = true;
        // frame_log_line gets the whole frame and so can take a line whose zero was lost with the
        // truncated bytes. parse_log_line sees the payload alone and refuses a short line without
        // its zero.
        const std::string shown = frame_line(*frame, frame_log_line(*frame), text);
        // The address and its blank are 18 characters, so the comparison starts right behind them
        // and runs to the end of the line.
        EXPECT_EQ(shown.substr(shown.find("02:00:00:00:00:01 ") + 18), c.text + "\n");
        if (c.json.empty()) continue;
        const std::string object = frame_line(*frame, frame_log_line(*frame), json);
        // Comparing from "kind" to the end fixes the order of the members and shows that nothing
        // follows them. The part before is covered by the check that the whole object is valid
        // JSON.
        EXPECT_EQ(object.substr(object.find("\"kind\"")), c.json + "\n");
        EXPECT_TRUE(nlohmann::json::accept(object));
    }
}

TEST_F(InUtc, TextLinesAndColour) {
    const std::string line = "radar pid1,tid2,l3: disk full\0"s;
    const std::string info = "radar pid1,tid2,l6: ok\0"s;
    EXPECT_EQ(frame_line(frame_of(line), parse_log_line(line), {}),
              "2025-12-23 22:40:01.123456 02:00:00:00:00:01 err(3) radar pid1 tid2: disk full\n");
    EXPECT_EQ(frame_line(frame_of("raw"), std::nullopt, {}),
              "2025-12-23 22:40:01.123456 02:00:00:00:00:01 frame: raw\n");
    // Error and worse: the whole line stands out; below it, the level only.
    EXPECT_EQ(frame_line(frame_of(line), parse_log_line(line), {false, true}),
              "2025-12-23 22:40:01.123456 02:00:00:00:00:01 \x1b[1;31merr(3) radar pid1 tid2: disk "
              "full\x1b[0m\n");
    // The reset follows the level directly and the rest of the line is plain. In the error line
    // above it stands before the newline, so the colour does not run on into what the terminal
    // shows next.
    EXPECT_EQ(
        frame_line(frame_of(info), parse_log_line(info), {false, true}),
        "2025-12-23 22:40:01.123456 02:00:00:00:00:01 \x1b[32minfo(6)\x1b[0m radar pid1 tid2: "
        "ok\n");
}

TEST(PeerPrint, ColourOnlyOnATerminalWithoutNoColor) {
    // A pseudo-terminal gives the test a real terminal even where it runs without one. grantpt and
    // unlockpt have to come before the other side is opened, and O_NOCTTY keeps it from becoming
    // the controlling terminal of the test. The master stays open until the end, since closing it
    // hangs up the terminal.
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
    const char *term = std::getenv("TERM");
    // Copied before the setenv calls below, which may overwrite or release the string getenv
    // returned. Afterwards term serves only to tell whether the variable was set at all, so that
    // it is put back or removed to match.
    const std::string saved = term != nullptr ? term : "";
    ::setenv("TERM", "dumb", 1);
    EXPECT_FALSE(colour_wanted(terminal));
    ::setenv("TERM", "xterm-256color", 1);
    EXPECT_TRUE(colour_wanted(terminal));
    if (term != nullptr) {
        ::setenv("TERM", saved.c_str(), 1);
    } else {
        ::unsetenv("TERM");
    }
    ::close(file);
    ::close(terminal);
    ::close(master);
}

TEST_F(InUtc, SyslogMessagesCarryEachFieldInItsPlace) {
    const std::string line = "radar app pid812,tid815,l4: hot\0"s;
    // The number in front is 8 + level, facility 1 with the level as severity: level 4 gives <12>
    // and level 0 gives <8>. A frame that is no log line has no level and goes out as <13>, a
    // notice. Header fields end at a blank, so blanks in the host and application names become _,
    // and the name as it was sent is kept in the structured data.
    const Frame frame = frame_of(line);
    EXPECT_EQ(syslog_message(frame, parse_log_line(line), ""),
              "<12>1 2025-12-23T22:40:01.123456+00:00 02:00:00:00:00:01 radar_app 812 - "
              "[xq@32473 tid=\"815\" name=\"radar app\"] hot");
    EXPECT_EQ(syslog_message(frame, parse_log_line(line), "radar 7"),
              "<12>1 2025-12-23T22:40:01.123456+00:00 radar_7 radar_app 812 - "
              "[xq@32473 tid=\"815\" name=\"radar app\"] hot");
    const std::string empty_name = " pid0,tid3,l0: boot\0"s;
    EXPECT_EQ(syslog_message(frame_of(empty_name), parse_log_line(empty_name), "d"),
              "<8>1 2025-12-23T22:40:01.123456+00:00 d - 0 - [xq@32473 tid=\"3\" name=\"\"] boot");
    EXPECT_EQ(syslog_message(frame_of("raw"), std::nullopt, ""),
              "<13>1 2025-12-23T22:40:01.123456+00:00 02:00:00:00:00:01 - - frame - raw");
    // The count is that of the message's bytes alone, seven here, without the digits and the blank
    // before it. A receiver on a stream finds the end of a message by it.
    EXPECT_EQ(octet_counted("<13>1 x"), "7 <13>1 x");
}

TEST(PeerForwardFormat, NamesThatShareAnAppNameDifferInTheStructuredData) {
    struct Case {
        std::string name;
        std::string app_name;
        std::string value;
    };
    // Two escapings follow one another. The name a"b]c\d first becomes lossless text, with its
    // backslash doubled, and then the syslog value, where a quote, a closing bracket and a
    // backslash each get one in front: the one backslash ends up as four. An opening bracket needs
    // none. In the application name, a byte that is not UTF-8 becomes one _.
    const std::vector<Case> cases = {
        {"radar app", "radar_app", "radar app"},
        {"radar_app", "radar_app", "radar_app"},
        // The value is the lossless text: a backslash is \\ there, each
        // escaped in turn.
        {"a\"b]c\\d", "a\"b]c\\d", "a\\\"b\\]c\\\\\\\\d"},
        {"x=1 [y]", "x=1_[y]", "x=1 [y\\]"},
        // A PARAM-VALUE is UTF-8: other bytes as the text's \xNN.
        {"r\xff\xc3"
         "x",
         "r__x", "r\\\\xff\\\\xc3x"},
    };
    for (const Case &c : cases) {
        const std::string line = c.name + " pid1,tid2,l6: t"s + '\0';
        const std::string message = syslog_message(frame_of(line), parse_log_line(line), "h");
        // The blanks and the " 1 - " around the name tie the match to the application field
        // between host and process id, so the same text inside the structured data does not count.
        EXPECT_NE(message.find(" h " + c.app_name + " 1 - "), std::string::npos) << message;
        EXPECT_NE(message.find(" name=\"" + c.value + "\"] t"), std::string::npos) << message;
    }
}

TEST(PeerDeviceNames, EthersFileNamesTheListedSendersOnly) {
    // An array and not a pointer to a literal, because mkstemp writes the chosen name over the
    // X's.
    char path[] = "/tmp/xq-ethers-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    // The first entry for an address wins, so "radar-7-again" is ignored. Bytes may be written
    // with one digit, and a # ends what counts in a line. Lines that make no entry, the last with
    // an address but no name among them, are passed over without failing the file.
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
    // The file is removed right after this, before the first lookup, so open must have read what
    // the lookups need.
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

    // A fixed name answers for whatever sender is asked about, without a file.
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
    // Numbers below 0x600, 1536, are lengths and not types in an Ethernet header, so 0x5ff and
    // 1535, the same value, are refused. 0x10000 needs more than 16 bits. "88b5" without 0x is
    // read as decimal and fails at its letter.
    for (const char *bad : {"", "0x", "0x5ff", "1535", "0x10000", "88b5", "0x88b5 ", "-1"})
        EXPECT_FALSE(parse_ethertype(bad).has_value()) << bad;

    EXPECT_TRUE(is_hardware_address("02:aB:00:00:00:01"));
    // Two digits are required for each byte and colons between them, stricter than the ethers
    // file, where 2:0:0:0:0:2 is an address.
    for (const char *bad : {"02:00:00:00:00", "02:00:00:00:00:0g", "02-00-00-00-00-01",
                            "2:00:00:00:00:01", "02:00:00:00:00:01:"})
        EXPECT_FALSE(is_hardware_address(bad)) << bad;

    EXPECT_EQ(parse_level("4"), 4);
    EXPECT_EQ(parse_level("warning"), 4);
    EXPECT_EQ(parse_level("err"), 3);
    EXPECT_FALSE(parse_level("8").has_value());
    EXPECT_FALSE(parse_level("loud").has_value());
    for (const auto &[given, level] : std::vector<std::pair<std::string, int>>{
             {"WARN", 4}, {"Warning", 4}, {"ERR", 3}, {"Debug", 7}, {"EMERGENCY", 0}})
        EXPECT_EQ(parse_level(given), level) << given;
    EXPECT_FALSE(parse_level("WARNINGWARNINGWARNING").has_value());

    EXPECT_EQ(address_text(*parse_hardware_address("02:aB:00:00:00:ff")), "02:ab:00:00:00:ff");
    for (const auto &[given, mode] :
         std::vector<std::pair<std::string, TimeMode>>{{"local", TimeMode::local},
                                                       {"utc", TimeMode::utc},
                                                       {"relative", TimeMode::relative},
                                                       {"delta", TimeMode::delta}})
        EXPECT_EQ(parse_time_mode(given), mode) << given;
    EXPECT_FALSE(parse_time_mode("UTC+1").has_value());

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
    // The brackets keep the colons of an IPv6 address apart from the one before the port, and are
    // not part of the host that results.
    const auto v6 = parse_forward_url("udp://[::1]:5514");
    ASSERT_TRUE(v6.has_value());
    EXPECT_EQ(v6->transport, Transport::udp);
    EXPECT_EQ(v6->host, "::1");
    // A port is required for each transport, between 1 and 65535 and without anything behind it.
    // The scheme is taken in lower case only, unlike the level names above.
    for (const char *bad :
         {"127.0.0.1:514", "http://h:1", "udp://h", "udp://:514", "udp://h:0", "udp://h:65536",
          "udp://h:5x", "tcp://[::1]514", "relp://h", "relp:/h:1", "RELP://h:1"})
        EXPECT_FALSE(parse_forward_url(bad).has_value()) << bad;
}

TEST_F(InUtc, TimePointsForSinceAndUntil) {
    // Seconds and microseconds, or nothing for a refused text. An offset is subtracted:
    // 23:40:01+01:00 and 17:40:01-0500 are both 22:40:01 UTC. Digits beyond the sixth are dropped
    // and not rounded, so .999999999 stays in its second as 999999. "-500ms" borrows a second:
    // 01.123456 less 0.5 is 00.623456.
    const std::pair<std::string, std::optional<std::pair<long, long>>> cases[] = {
        {"2025-12-23 22:40:01", {{1766529601, 0}}},
        {"2025-12-23T22:40:01.5", {{1766529601, 500000}}},
        {"2025-12-23 22:40:01.123456", {{1766529601, 123456}}},
        {"2025-12-23 22:40:01.123456Z", {{1766529601, 123456}}},
        {"2025-12-23 23:40:01+01:00", {{1766529601, 0}}},
        {"2025-12-23T17:40:01-0500", {{1766529601, 0}}},
        {"2025-12-23 22:40", {{1766529600, 0}}},
        {"2025-12-23", {{1766448000, 0}}},
        {"@1766529601.25", {{1766529601, 250000}}},
        // A clock's nine digits: what is finer than a microsecond goes.
        {"2025-12-23 22:40:01.123456789", {{1766529601, 123456}}},
        {"2025-12-23 22:40:01.999999999Z", {{1766529601, 999999}}},
        {"@1766529601.123456789", {{1766529601, 123456}}},
        {"2025-12-23 22:40:01.1234567890", std::nullopt},
        {"2025-12-23 22:40:01 ", std::nullopt},
        {"2025-13-01", std::nullopt},
        {"2025-12-23 24:00", std::nullopt},
        {"23.12.2025", std::nullopt},
        {"@", std::nullopt},
        // Days that are not: mktime would move them into the next month.
        {"2026-02-30", std::nullopt},
        {"2026-02-29 10:00", std::nullopt},
        {"2025-04-31", std::nullopt},
        {"2028-02-29", {{1835395200, 0}}},
        // From "now", 2025-12-23 22:40:01.123456 UTC.
        {"now", {{1766529601, 123456}}},
        {"today", {{1766448000, 0}}},
        {"yesterday", {{1766361600, 0}}},
        {"tomorrow", {{1766534400, 0}}},
        {"22:40", {{1766529600, 0}}},
        {"08:05:30.5", {{1766477130, 500000}}},
        {"-1h", {{1766526001, 123456}}},
        {"-2h30min", {{1766520601, 123456}}},
        {"+90s", {{1766529691, 123456}}},
        {"1 day ago", {{1766443201, 123456}}},
        {"-1 week", {{1765924801, 123456}}},
        {"-500ms", {{1766529600, 623456}}},
        {"-1x", std::nullopt},
        {"-h", std::nullopt},
        {"-", std::nullopt},
        {"24:00", std::nullopt},
        {"someday", std::nullopt},
        // Words, units, T and Z in any case, as level names are.
        {"Yesterday", {{1766361600, 0}}},
        {"NOW", {{1766529601, 123456}}},
        {"-1H", {{1766526001, 123456}}},
        {"1 Day Ago", {{1766443201, 123456}}},
        {"2025-12-23t22:40:01z", {{1766529601, 0}}},
    };
    // Passed in instead of read from the clock, so that "today" or "-1h" have one right answer.
    const timeval now{1766529601, 123456};
    for (const auto &[text, expected] : cases) {
        const auto when = parse_time_point(text, now);
        ASSERT_EQ(when.has_value(), expected.has_value()) << text;
        if (!when) continue;
        EXPECT_EQ(when->tv_sec, expected->first) << text;
        EXPECT_EQ(when->tv_usec, expected->second) << text;
    }
    // Without a zone, the local one.
    ::setenv("TZ", "CET-1", 1);
    ::tzset();
    // In a TZ value the sign counts west of Greenwich, so CET-1 is one hour ahead of UTC and
    // 23:40:01 there is 22:40:01 UTC.
    EXPECT_EQ(parse_time_point("2025-12-23 23:40:01")->tv_sec, 1766529601);
    // Berlin's clocks go from 02:00 to 03:00 on 2026-03-29: what lies
    // between is no time there, and is refused with the reason.
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    const timeval march{1774742400, 0};  // 2026-03-29 00:00 UTC
    // Before the change Berlin is one hour ahead, after it two: 01:59:59 is 00:59:59 UTC, 3599 s
    // after march, and 03:30 is 01:30 UTC, 5400 s after it. The bare "02:30" takes its day from
    // march and falls into the same gap. With a Z the local clocks play no part, and 02:30 is a
    // time like any other.
    for (const auto &[text, expected] : std::vector<std::pair<std::string, std::optional<long>>>{
             {"2026-03-29 01:59:59", 1774745999},
             {"2026-03-29 02:00", {}},
             {"2026-03-29 02:30", {}},
             {"02:30", {}},
             {"2026-03-29 03:30", 1774747800},
             {"2026-03-29 02:30Z", 1774751400}}) {
        std::string problem;
        const auto when = parse_time_point(text, march, &problem);
        ASSERT_EQ(when.has_value(), expected.has_value()) << text;
        if (when) {
            EXPECT_EQ(when->tv_sec, *expected) << text;
        } else {
            EXPECT_NE(problem.find("clocks skip it"), std::string::npos) << text << ": " << problem;
        }
    }
}

// The listen command's options as a user types them, taken or refused
// with a usage error that says why.
TEST(PeerOptions, ListenTakesSizesAndRangesAsTyped) {
    // An accepted row without a size expects write_size to be left unset, which the comparison of
    // the two optionals checks.
    struct Case {
        std::vector<std::string> args;
        std::optional<uint64_t> write_size;  // when taken
        std::string error = "";              // when refused
    };
    const std::vector<std::string> write = {"--write", "r.pcap", "--write-size"};
    // Takes both lists by value, so the shared start in write is the same for each row.
    const auto with = [](std::vector<std::string> a, std::vector<std::string> b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // A bare number is bytes; k, M and G count in thousands, while MiB is 1 << 20, 1048576. 100 is
    // the least that is taken. Since and until must differ by at least a microsecond: equal times
    // are refused, as no frame could lie between them.
    const Case cases[] = {
        {with(write, {"100"}), 100},
        {with(write, {"100k"}), 100'000},
        {with(write, {"100K"}), 100'000},
        {with(write, {"100kB"}), 100'000},
        {with(write, {"100M"}), 100'000'000},
        {with(write, {"100MB"}), 100'000'000},
        {with(write, {"100mb"}), 100'000'000},
        {with(write, {"2G"}), 2'000'000'000},
        {with(write, {"2GB"}), 2'000'000'000},
        {with(write, {"1MiB"}), 1 << 20},
        {with(write, {"500B"}), 500},
        {with(write, {"99"}), std::nullopt, "does not parse"},
        {with(write, {"MB"}), std::nullopt, "does not parse"},
        {with(write, {"100 MB"}), std::nullopt, "does not parse"},
        {with(write, {"1.5G"}), std::nullopt, "does not parse"},
        {{"--since", "2025-12-23 22:45", "--until", "2025-12-23 22:40"},
         std::nullopt,
         "--since is not before --until"},
        {{"--since", "@100.5", "--until", "@100.5"}, std::nullopt, "--since is not before --until"},
        {{"--since", "@100", "--until", "@100.000001"}, std::nullopt},
        {{"--since", "Yesterday"}, std::nullopt},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"listen", "--file", "x.pcap"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Filled after args is complete, because the pointers lead into its strings and a later
        // insert could move them. The null at the end is the usual close of an argv and is not
        // counted in the argc passed below.
        std::vector<char *> argv;
        for (std::string &arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        ListenOptions options;
        std::string error;
        // Called once per row in one process, so parsing must start afresh each time, whatever the
        // row before left behind.
        const Parse parsed =
            parse_listen(static_cast<int>(args.size()), argv.data(), options, error);
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(parsed, c.error.empty() ? Parse::run : Parse::usage_error) << error;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        if (c.error.empty()) {
            EXPECT_EQ(options.write_size, c.write_size);
        }
    }
}

TEST(PeerGrep, PatternsMatchTheTextAsUtf8) {
    struct Case {
        std::string pattern, text;
        bool matches;
    };
    // The search is not tied to the start of the text unless the pattern says so with ^. The dot
    // takes one character and not one byte, which lets "^a.c$" match four bytes. A text with
    // broken UTF-8 is still searched, and a zero byte does not end it: the pattern names it as
    // \x00 and finds the b behind it.
    const Case cases[] = {
        {"disk", "disk full", true},
        {"^full", "disk full", false},
        {"(?i)DISK", "disk full", true},
        {"^a.c$",
         "a\xc3\xbc"
         "c",
         true},                                // one character, two bytes
        {"full", "\xff\xfe disk full", true},  // bytes that are not UTF-8 hide nothing
        {"a\\x00b", "a\0b"s, true},
        {"temp=[0-9]{2,}", "temp=7", false},
    };
    for (const Case &c : cases) {
        std::string error;
        auto match = TextMatch::compile(c.pattern, error);
        ASSERT_TRUE(match) << error;
        EXPECT_EQ(match->matches(c.text), c.matches) << c.pattern << " on " << escaped(c.text);
    }
    // A pattern that does not compile gives no matcher, and the reason goes into error, where the
    // user can be shown it.
    std::string error;
    EXPECT_FALSE(TextMatch::compile("disk (full", error));
    EXPECT_NE(error.find("does not compile"), std::string::npos) << error;
}

}  // namespace
