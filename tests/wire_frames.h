// One table of frames of the device's EtherType, hostile ones among them,
// with what each one says by the decoding rule of xq-peer(1) (FRAMES).
// test_peer_tool reads them with xq-peer listen --file, test_dissector with
// tshark and the Wireshark dissector: both expect the fields given here, so
// the tool and the dissector cannot drift apart.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace xq_test::wire {

using namespace std::string_literals;

// A capture's link type, as pcap files number them.
enum class Link : uint32_t { ethernet = 1, cooked = 113, cooked_v2 = 276 };

struct WireFrame {
    const char *what;
    Link link;
    std::string bytes;       // as captured, link header included
    std::size_t length = 0;  // the packet's length when the capture kept less
    // "log", "frame" (a plain frame) or "truncated" (cut by the capture and
    // no line); the fields below only for "log".
    std::string kind;
    std::string text;  // the line's text, or a plain frame's
    int level = 0;
    std::string name = "";
    long long pid = 0, tid = 0;
    bool cut = false;
    std::vector<int> vlans = {};
};

inline const std::string kMacs =
    "\xff\xff\xff\xff\xff\xff\x02\xaa\xbb\xcc\x00\x01"s;  // to broadcast, from the device
inline const std::string kType = "\x88\xb5"s;

inline std::string ethernet(const std::string &payload, const std::string &tags = "") {
    return kMacs + tags + kType + payload;
}

// A frame as "any" reports it, its outer tag taken out by the kernel and an
// inner one, when given, left in front of the payload.
inline std::string cooked(const std::string &payload, const std::string &tag = "") {
    return "\x00\x01\x00\x01\x00\x06\x02\xaa\xbb\xcc\x00\x01\x00\x00"s + kType + tag + payload;
}

inline std::string cooked_v2(const std::string &payload, const std::string &tag = "") {
    return kType + "\x00\x00\x00\x00\x00\x03\x00\x01\x01\x06\x02\xaa\xbb\xcc\x00\x01\x00\x00"s +
           tag + payload;
}

inline std::string tag(uint16_t type, uint16_t id) {
    return {static_cast<char>(type >> 8), static_cast<char>(type & 0xff),
            static_cast<char>(id >> 8), static_cast<char>(id & 0xff)};
}

inline std::string padded(std::string payload) {
    payload.resize(46, '\0');
    return payload;
}

inline const std::vector<WireFrame> &frames() {
    static const std::string cut_line = "radar pid1,tid2,l6: " + std::string(1380, 'x');
    static const std::string serial =
        "serial frame rejected: \x1b[31mAA\xff\x55\x01\x7f"s;  // the example's own line
    static const std::vector<WireFrame> table = {
        {"a line", Link::ethernet, ethernet("radar_app pid812,tid815,l6: sweep 3\0"s), 0, "log",
         "sweep 3", 6, "radar_app", 812, 815},
        // The longest name wins: the device's own prefix is the last one
        // that can begin within its 15 bytes.
        {"a name that reads like a prefix", Link::ethernet,
         ethernet("a pid1,tid2,l3: pid23180,tid23180,l6: x\0"s), 0, "log", "x", 6,
         "a pid1,tid2,l3:", 23180, 23180},
        {"a name with blanks and a pid", Link::ethernet, ethernet("cam 2 pid9 pid7,tid8,l3: x\0"s),
         0, "log", "x", 3, "cam 2 pid9", 7, 8},
        {"before the logger starts", Link::ethernet, ethernet(" pid0,tid5,l0: boot\0"s), 0, "log",
         "boot", 0, "", 0, 5},
        {"a text that reads like a prefix", Link::ethernet,
         ethernet("a pid1,tid2,l4: b pid3,tid4,l5: c\0"s), 0, "log", "b pid3,tid4,l5: c", 4, "a", 1,
         2},
        {"bytes that are not UTF-8", Link::ethernet,
         ethernet("r pid1,tid2,l6: \xff"
                  "ABCDEFGH\0"s),
         0, "log",
         "\xff"
         "ABCDEFGH",
         6, "r", 1, 2},
        {"control bytes", Link::ethernet, ethernet("demo pid1,tid2,l4: " + serial + '\0'), 0, "log",
         serial, 4, "demo", 1, 2},
        {"a name that is not UTF-8", Link::ethernet,
         ethernet("r\xfe\xff"
                  "x pid1,tid2,l6: y\0"s),
         0, "log", "y", 6,
         "r\xfe\xff"
         "x",
         1, 2},
        {"the largest ids", Link::ethernet, ethernet("r pid2147483647,tid2147483647,l7: x\0"s), 0,
         "log", "x", 7, "r", 2147483647, 2147483647},
        // The device writes levels 0 to 7 and ids of an int: anything else
        // is no line of its, and shown whole as a plain frame.
        {"level 8", Link::ethernet, ethernet("r pid1,tid2,l8: x\0"s), 0, "frame",
         "r pid1,tid2,l8: x"},
        {"an id past an int", Link::ethernet, ethernet("r pid2147483648,tid2,l6: x\0"s), 0, "frame",
         "r pid2147483648,tid2,l6: x"},
        {"an id of 11 digits", Link::ethernet, ethernet("r pid1,tid12345678901,l6: x\0"s), 0,
         "frame", "r pid1,tid12345678901,l6: x"},
        {"a name of 16 bytes", Link::ethernet, ethernet("sixteen_bytes___ pid1,tid2,l6: x\0"s), 0,
         "frame", "sixteen_bytes___ pid1,tid2,l6: x"},
        // Bytes after the zero that are not a NIC's padding.
        {"bytes after the zero", Link::ethernet, ethernet("r pid1,tid2,l6: ok\0garbage"s), 0,
         "frame", "r pid1,tid2,l6: ok\0garbage"s},
        {"a padded line", Link::ethernet, ethernet(padded("r pid1,tid2,l6: hi\0"s)), 0, "log", "hi",
         6, "r", 1, 2},
        {"a padded text", Link::ethernet, ethernet(padded("short")), 0, "frame", "short"},
        {"a direct text like a line", Link::ethernet, ethernet("fake pid1,tid2,l3: imitation"), 0,
         "frame", "fake pid1,tid2,l3: imitation"},
        // The link's limit: a line of 1400 bytes or more arrives cut, and
        // nothing longer is the device's.
        {"a line cut at 1400 bytes", Link::ethernet, ethernet(cut_line), 0, "log",
         std::string(1380, 'x'), 6, "radar", 1, 2, true},
        {"1401 bytes without a zero", Link::ethernet, ethernet(cut_line + "x"), 0, "frame",
         cut_line + "x"},
        // tcpdump -s: the prefix whole, or not.
        {"a snapshot that kept the prefix", Link::ethernet, ethernet("r pid1,tid2,l6: ab"), 100,
         "log", "ab", 6, "r", 1, 2},
        {"a snapshot that cut the prefix", Link::ethernet, ethernet("radar_app pid812,tid8"), 100,
         "truncated", "radar_app pid812,tid8"},
        {"two tags",
         Link::ethernet,
         ethernet("r pid1,tid2,l5: qinq\0"s, tag(0x88a8, 100) + tag(0x8100, 7)),
         0,
         "log",
         "qinq",
         5,
         "r",
         1,
         2,
         false,
         {100, 7}},
        {"three tags",
         Link::ethernet,
         ethernet("r pid1,tid2,l5: three\0"s, tag(0x88a8, 100) + tag(0x8100, 7) + tag(0x8100, 5)),
         0,
         "log",
         "three",
         5,
         "r",
         1,
         2,
         false,
         {100, 7, 5}},
        // On "any", the inner tag of two stays in front of the payload.
        {"any: a line", Link::cooked, cooked("r pid1,tid2,l6: any\0"s), 0, "log", "any", 6, "r", 1,
         2},
        {"any: the inner tag left",
         Link::cooked,
         cooked("r pid1,tid2,l6: inner\0"s, "\x00\x07"s + kType),
         0,
         "log",
         "inner",
         6,
         "r",
         1,
         2,
         false,
         {7}},
        {"any v2: the inner tag left",
         Link::cooked_v2,
         cooked_v2("r pid1,tid2,l3: inner\0"s, "\x00\x07"s + kType),
         0,
         "log",
         "inner",
         3,
         "r",
         1,
         2,
         false,
         {7}},
        // U+2235 is e2 88 b5: a name whose bytes look like a tag is no tag.
        {"any: a name like a tag", Link::cooked, cooked("x\xe2\x88\xb5y pid1,tid2,l6: a\0"s), 0,
         "log", "a", 6, "x\xe2\x88\xb5y", 1, 2},
    };
    return table;
}

// The file of one link type's frames.
inline std::string capture_name(Link link) {
    switch (link) {
        case Link::ethernet:
            return "ethernet.pcap";
        case Link::cooked:
            return "cooked.pcap";
        case Link::cooked_v2:
            return "cooked_v2.pcap";
    }
    return "";
}

// The table's frames of one link type, in order.
inline std::vector<const WireFrame *> frames_of(Link link) {
    std::vector<const WireFrame *> chosen;
    for (const WireFrame &frame : frames()) {
        if (frame.link == link) chosen.push_back(&frame);
    }
    return chosen;
}

constexpr Link kLinks[] = {Link::ethernet, Link::cooked, Link::cooked_v2};

// Writes each link type's frames, in the table's order, into its file
// in dir, one a second.
inline bool write_captures(const std::string &dir) {
    for (const Link link : kLinks) {
        FILE *file = std::fopen((dir + "/" + capture_name(link)).c_str(), "wb");
        if (file == nullptr) return false;
        const uint32_t header[6] = {0xa1b2c3d4, 0x00040002, 0,
                                    0,          65535,      static_cast<uint32_t>(link)};
        std::fwrite(header, sizeof header, 1, file);
        uint32_t second = 1766529601;
        for (const WireFrame *frame : frames_of(link)) {
            const auto captured = static_cast<uint32_t>(frame->bytes.size());
            const uint32_t record[4] = {
                second++, 0, captured,
                frame->length != 0 ? static_cast<uint32_t>(frame->length) : captured};
            std::fwrite(record, sizeof record, 1, file);
            std::fwrite(frame->bytes.data(), 1, frame->bytes.size(), file);
        }
        if (std::fclose(file) != 0) return false;
    }
    return true;
}

// A frame's fields as one line, for comparing and for a readable failure:
// bytes outside printable ASCII as \xNN.
inline std::string printable(const std::string &bytes) {
    std::string out;
    for (const unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            out += escape;
        }
    }
    return out;
}

inline std::string summary(const std::string &kind, const std::string &text, int level,
                           const std::string &name, long long pid, long long tid, bool cut,
                           const std::vector<int> &vlans) {
    std::string out = kind;
    if (kind == "log") {
        out += " level=" + std::to_string(level) + " name=\"" + printable(name) +
               "\" pid=" + std::to_string(pid) + " tid=" + std::to_string(tid) +
               (cut ? " cut" : "");
    }
    out += " vlans=";
    for (std::size_t i = 0; i < vlans.size(); ++i) {
        if (i != 0) out += ',';
        out += std::to_string(vlans[i]);
    }
    return out + " text=\"" + printable(text) + "\"";
}

}  // namespace xq_test::wire
