#include "print.h"

#include <arpa/inet.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

namespace xq_peer {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Writes into room made for it beforehand: a frame's line has a known
// bound, so no byte is checked against a capacity on the way (checking
// each one cost more than the rest of the JSON writer).
struct Cursor {
    char *p;
    void put(char c) { *p++ = c; }
    void put(std::string_view text) {
        std::memcpy(p, text.data(), text.size());
        p += text.size();
    }
};

// Runs write with a cursor over bound bytes of room at the end of out.
template <typename Write>
void write_bounded(std::string &out, std::size_t bound, Write write) {
    const std::size_t old = out.size();
    out.resize(old + bound);
    Cursor cursor{out.data() + old};
    write(cursor);
    out.resize(static_cast<std::size_t>(cursor.p - out.data()));
}

void append_hex(Cursor &out, std::string_view bytes) {
    for (unsigned char c : bytes) {
        out.put("\\x");
        out.put(kDigits[c >> 4]);
        out.put(kDigits[c & 15]);
    }
}

void append_number(Cursor &out, long long value) {
    char text[24];
    const auto result = std::to_chars(text, text + sizeof text, value);
    out.put(std::string_view(text, static_cast<std::size_t>(result.ptr - text)));
}

// Length of the valid UTF-8 sequence at the front of bytes and its code
// point, or 0 when it is not one (overlong forms, surrogates and values
// past U+10FFFF included).
std::size_t utf8_sequence(std::string_view bytes, char32_t &code) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(0);
    std::size_t length;
    char32_t minimum;
    if (lead < 0x80) {
        code = lead;
        return 1;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2, code = lead & 0x1f, minimum = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3, code = lead & 0x0f, minimum = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4, code = lead & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    if (bytes.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80) return 0;
        code = code << 6 | (byte(i) & 0x3f);
    }
    if (code < minimum || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
    return length;
}

// Unicode's format characters (general category Cf, Unicode 15.1): they
// are invisible and reorder, join or hide what a terminal shows, so a
// line could read other than it is.
struct Range {
    char32_t first, last;
};
constexpr Range kFormatCharacters[] = {
    {0x00ad, 0x00ad},   {0x0600, 0x0605},   {0x061c, 0x061c},   {0x06dd, 0x06dd},
    {0x070f, 0x070f},   {0x0890, 0x0891},   {0x08e2, 0x08e2},   {0x180e, 0x180e},
    {0x200b, 0x200f},   {0x202a, 0x202e},   {0x2060, 0x2064},   {0x2066, 0x206f},
    {0xfeff, 0xfeff},   {0xfff9, 0xfffb},   {0x110bd, 0x110bd}, {0x110cd, 0x110cd},
    {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0001, 0xe0001},
    {0xe0020, 0xe007f},
};

bool is_format_character(char32_t code) {
    for (const Range &range : kFormatCharacters) {
        if (code < range.first) return false;
        if (code <= range.last) return true;
    }
    return false;
}

// Code points a terminal acts on, or that reorder, hide or break what is
// shown.
bool moves_the_terminal(char32_t code) {
    return code < 0x20 || code == 0x7f || (code >= 0x80 && code <= 0x9f) || code == 0x2028 ||
           code == 0x2029 || (code >= 0xad && is_format_character(code));
}

// Bytes that stand for themselves in the terminal's text (kText) and in a
// JSON string (kJson), looked up once each: the scan for them is most of
// the cost of a line.
constexpr uint8_t kText = 1, kJson = 2;
constexpr std::array<uint8_t, 256> kPlain = [] {
    std::array<uint8_t, 256> table{};
    for (int c = 0x20; c < 0x7f; ++c) {
        if (c == '\\') continue;
        table[c] = c == '"' ? kText : kText | kJson;
    }
    return table;
}();

bool plain_ascii(unsigned char c) {
    return (kPlain[c] & kText) != 0;
}

bool plain_json(unsigned char c) {
    return (kPlain[c] & kJson) != 0;
}

const char *level_colour(int level) {
    if (level <= 2) return "\x1b[1;97;41m";  // white on red: the device is in trouble
    if (level == 3) return "\x1b[1;31m";
    if (level == 4) return "\x1b[33m";
    if (level == 5) return "\x1b[36m";
    if (level == 6) return "\x1b[32m";
    return "\x1b[2m";
}

constexpr const char *kColourOff = "\x1b[0m";

void append_address(Cursor &out, const HardwareAddress &address) {
    for (std::size_t i = 0; i < address.size(); ++i) {
        if (i != 0) out.put(':');
        out.put(kDigits[address[i] >> 4]);
        out.put(kDigits[address[i] & 15]);
    }
}

void append_digits(Cursor &out, long value, int width) {
    char text[8];
    for (int i = width - 1; i >= 0; --i, value /= 10)
        text[i] = static_cast<char>('0' + value % 10);
    out.put(std::string_view(text, static_cast<std::size_t>(width)));
}

// The calendar part of a time, worked out once per second: a busy link
// brings a million frames a second.
struct CalendarSecond {
    time_t seconds = -1;
    bool utc = false;
    std::string plain, iso, offset;
};

const CalendarSecond &calendar(time_t seconds, bool utc) {
    thread_local CalendarSecond cached;
    if (cached.seconds == seconds && cached.utc == utc) return cached;
    tm parts{};
    const bool ok =
        utc ? ::gmtime_r(&seconds, &parts) != nullptr : ::localtime_r(&seconds, &parts) != nullptr;
    char text[64] = "?";
    cached.plain.assign(text,
                        ok ? std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts) : 1);
    cached.iso.assign(text, ok ? std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts) : 1);
    // Written through the same buffer: GCC 12 at -O3 sees an overlapping
    // copy (-Wrestrict) in assigning a literal here and fails the build.
    const long offset = parts.tm_gmtoff / 60;
    if (utc) {
        std::snprintf(text, sizeof text, "Z");
    } else {
        std::snprintf(text, sizeof text, "%c%02ld:%02ld", offset < 0 ? '-' : '+',
                      std::labs(offset) / 60, std::labs(offset) % 60);
    }
    cached.offset.assign(text);
    cached.seconds = seconds;
    cached.utc = utc;
    return cached;
}

// "2026-12-23 22:40:01.123456", with a Z in UTC; ISO 8601 with its offset
// for JSON.
void append_calendar_time(Cursor &out, const timeval &when, bool utc, bool iso) {
    const CalendarSecond &second = calendar(when.tv_sec, utc);
    out.put(iso ? second.iso : second.plain);
    out.put('.');
    append_digits(out, static_cast<long>(when.tv_usec), 6);
    if (iso || utc) out.put(second.offset);
}

// Microseconds from earlier to later; negative when a capture file holds
// frames out of order. A file's times are whatever its writer put there:
// past the range the difference stops at its end (about 292,000 years
// either way) instead of wrapping.
long long microseconds_between(const timeval &earlier, const timeval &later) {
    constexpr long long kMost = std::numeric_limits<long long>::max();
    long long seconds = 0, value = 0;
    const long long usec = static_cast<long long>(later.tv_usec) - earlier.tv_usec;
    if (__builtin_sub_overflow(static_cast<long long>(later.tv_sec),
                               static_cast<long long>(earlier.tv_sec), &seconds) ||
        __builtin_mul_overflow(seconds, 1000000LL, &value) ||
        __builtin_add_overflow(value, usec, &value))
        return later.tv_sec < earlier.tv_sec ? -kMost : kMost;
    return std::max(value, -kMost);
}

// Seconds with six decimals: "12.000345", "-0.000001".
void append_seconds(Cursor &out, long long microseconds) {
    if (microseconds < 0) {
        out.put('-');
        microseconds = -microseconds;
    }
    append_number(out, microseconds / 1000000);
    out.put('.');
    append_digits(out, static_cast<long>(microseconds % 1000000), 6);
}

// The seconds shown for a relative or delta time; the times are updated.
long long elapsed(const timeval &when, TimeMode mode, ShownTimes &times) {
    if (!times.first) times.first = when;
    if (!times.previous) times.previous = when;
    const long long value =
        microseconds_between(mode == TimeMode::relative ? *times.first : *times.previous, when);
    times.previous = when;
    return value;
}

void append_json_code_unit(Cursor &out, unsigned unit) {
    out.put("\\u");
    for (int shift = 12; shift >= 0; shift -= 4)
        out.put(kDigits[(unit >> shift) & 15]);
}

// The terminal's text for bytes: at most four bytes for each.
void put_escaped(Cursor &out, std::string_view bytes) {
    while (!bytes.empty()) {
        std::size_t run = 0;
        while (run < bytes.size() && plain_ascii(static_cast<unsigned char>(bytes[run])))
            ++run;
        if (run != 0) {
            out.put(bytes.substr(0, run));
            bytes.remove_prefix(run);
            continue;
        }
        char32_t code = 0;
        const std::size_t length = utf8_sequence(bytes, code);
        if (length == 0) {
            append_hex(out, bytes.substr(0, 1));
            bytes.remove_prefix(1);
            continue;
        }
        if (code == '\\') {
            out.put("\\\\");
        } else if (moves_the_terminal(code)) {
            append_hex(out, bytes.substr(0, length));
        } else {
            out.put(bytes.substr(0, length));
        }
        bytes.remove_prefix(length);
    }
}

// One pass from the frame's bytes to JSON: the lossless text, escaped as
// JSON with only ASCII left, so no byte of a frame reaches a terminal that
// shows the file. At most six bytes for each, and the quotes.
void put_json_string(Cursor &out, std::string_view bytes) {
    out.put('"');
    while (!bytes.empty()) {
        std::size_t run = 0;
        while (run < bytes.size() && plain_json(static_cast<unsigned char>(bytes[run])))
            ++run;
        if (run != 0) {
            out.put(bytes.substr(0, run));
            bytes.remove_prefix(run);
            continue;
        }
        char32_t code = 0;
        std::size_t length = utf8_sequence(bytes, code);
        if (length == 0) {
            // The text's \xNN, its backslash escaped for JSON.
            const auto byte = static_cast<unsigned char>(bytes[0]);
            out.put("\\\\x");
            out.put(kDigits[byte >> 4]);
            out.put(kDigits[byte & 15]);
            length = 1;
        } else if (code == '\\') {
            out.put("\\\\\\\\");  // the text's \\, each backslash escaped for JSON
        } else if (code == '"') {
            out.put("\\\"");
        } else if (code == '\n') {
            out.put("\\n");
        } else if (code == '\t') {
            out.put("\\t");
        } else if (code == '\r') {
            out.put("\\r");
        } else if (code == '\b') {
            out.put("\\b");
        } else if (code == '\f') {
            out.put("\\f");
        } else if (code < 0x10000) {
            append_json_code_unit(out, code);
        } else {
            const char32_t above = code - 0x10000;
            append_json_code_unit(out, 0xd800 + (above >> 10));
            append_json_code_unit(out, 0xdc00 + (above & 0x3ff));
        }
        bytes.remove_prefix(length);
    }
    out.put('"');
}

// Room for one frame's line: six output bytes for each byte from the wire
// (the JSON worst case) and the fields this program writes.
std::size_t line_bound(const Frame &frame, std::string_view interface) {
    return 6 * (frame.payload.size() + interface.size()) + 512;
}

void put_json_line(Cursor &out, const Frame &frame, const std::optional<LogLine> &line,
                   const PrintStyle &style, ShownTimes &times, std::string_view interface) {
    bool first = true;
    const auto key = [&](std::string_view name) {
        out.put(first ? '{' : ',');
        first = false;
        out.put('"');
        out.put(name);
        out.put("\":");
    };
    key("time");
    out.put('"');
    append_calendar_time(out, frame.received, style.time == TimeMode::utc, true);
    out.put('"');
    if (style.time == TimeMode::relative || style.time == TimeMode::delta) {
        key(style.time == TimeMode::relative ? "relative" : "delta");
        append_seconds(out, elapsed(frame.received, style.time, times));
    }
    if (!interface.empty()) {
        key("interface");
        put_json_string(out, interface);
    }
    if (frame.direction != Direction::unknown) {
        key("direction");
        out.put(frame.direction == Direction::in ? "\"in\"" : "\"out\"");
    }
    key("source");
    out.put('"');
    append_address(out, frame.source);
    out.put('"');
    if (frame.destination_known) {
        key("destination");
        out.put('"');
        append_address(out, frame.destination);
        out.put('"');
    }
    key("ethertype");
    append_number(out, frame.ethertype);
    if (frame.vlan_count != 0) {
        key("vlan");
        out.put('[');
        for (std::size_t i = 0; i < frame.vlan_count; ++i) {
            if (i != 0) out.put(',');
            append_number(out, frame.vlans[i]);
        }
        out.put(']');
    }
    if (line) {
        key("kind");
        out.put("\"log\"");
        key("level");
        append_number(out, line->level);
        key("level_name");
        out.put('"');
        out.put(level_name(line->level));
        out.put('"');
        key("name");
        put_json_string(out, line->name);
        key("pid");
        append_number(out, line->pid);
        key("tid");
        append_number(out, line->tid);
        key("text");
        put_json_string(out, line->text);
        key("cut");
        out.put(line->cut ? "true" : "false");
    } else {
        // A frame cut short by the capture may be a line whose prefix is
        // gone: it is no plain frame.
        key("kind");
        out.put(frame.missing != 0 ? "\"truncated\"" : "\"frame\"");
        key("text");
        put_json_string(out, without_padding(frame.payload));
    }
    if (frame.missing != 0) {
        key("truncated");
        append_number(out, static_cast<long long>(frame.missing));
        key("length");
        append_number(out, static_cast<long long>(frame.length));
    }
    out.put("}\n");
}

// " [truncated 20 of 66 bytes]": the capture kept the packet's first
// bytes only.
void put_truncation(Cursor &out, const Frame &frame) {
    if (frame.missing == 0) return;
    out.put(" [truncated ");
    append_number(out, static_cast<long long>(frame.missing));
    out.put(" of ");
    append_number(out, static_cast<long long>(frame.length));
    out.put(" bytes]");
}

void put_text_line(Cursor &out, const Frame &frame, const std::optional<LogLine> &line,
                   const PrintStyle &style, ShownTimes &times, std::string_view interface) {
    if (style.time == TimeMode::local || style.time == TimeMode::utc) {
        append_calendar_time(out, frame.received, style.time == TimeMode::utc, false);
    } else {
        append_seconds(out, elapsed(frame.received, style.time, times));
    }
    out.put(' ');
    if (style.interface && !interface.empty()) {
        put_escaped(out, interface);
        out.put(' ');
    }
    // A cooked capture ("any") holds this host's own frames leaving too.
    if (frame.direction != Direction::unknown)
        out.put(frame.direction == Direction::in ? "in " : "out ");
    append_address(out, frame.source);
    out.put(' ');
    if (frame.vlan_count != 0) {
        out.put("vlan ");
        for (std::size_t i = 0; i < frame.vlan_count; ++i) {
            if (i != 0) out.put(',');
            append_number(out, frame.vlans[i]);
        }
        out.put(' ');
    }
    if (!line) {
        out.put(frame.missing != 0 ? "truncated: " : "frame: ");
        put_escaped(out, without_padding(frame.payload));
        put_truncation(out, frame);
        out.put('\n');
        return;
    }
    const bool loud = style.colour && line->level <= 3;
    if (style.colour) out.put(level_colour(line->level));
    out.put(level_name(line->level));
    out.put('(');
    out.put(static_cast<char>('0' + line->level));
    out.put(')');
    if (style.colour && !loud) out.put(kColourOff);
    out.put(' ');
    put_escaped(out, line->name);
    out.put(" pid");
    append_number(out, line->pid);
    out.put(" tid");
    append_number(out, line->tid);
    out.put(": ");
    put_escaped(out, line->text);
    if (line->cut) out.put(" [cut]");
    put_truncation(out, frame);
    if (loud) out.put(kColourOff);
    out.put('\n');
}

}  // namespace

void append_escaped(std::string &out, std::string_view bytes) {
    write_bounded(out, 4 * bytes.size(), [&](Cursor &cursor) { put_escaped(cursor, bytes); });
}

std::string escaped(std::string_view bytes) {
    std::string out;
    append_escaped(out, bytes);
    return out;
}

std::string lossless_text(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        char32_t code = 0;
        std::size_t length = utf8_sequence(bytes, code);
        if (length == 0) {
            write_bounded(out, 4, [&](Cursor &cursor) { append_hex(cursor, bytes.substr(0, 1)); });
            length = 1;
        } else if (code == '\\') {
            out += "\\\\";
        } else {
            out.append(bytes.substr(0, length));
        }
        bytes.remove_prefix(length);
    }
    return out;
}

void append_json_string(std::string &out, std::string_view bytes) {
    write_bounded(out, 6 * bytes.size() + 2,
                  [&](Cursor &cursor) { put_json_string(cursor, bytes); });
}

std::string address_text(const HardwareAddress &address) {
    std::string out;
    write_bounded(out, 17, [&](Cursor &cursor) { append_address(cursor, address); });
    return out;
}

std::string time_text(const timeval &when, bool iso) {
    std::string out;
    write_bounded(out, 64, [&](Cursor &cursor) { append_calendar_time(cursor, when, false, iso); });
    return out;
}

std::optional<TimeMode> parse_time_mode(std::string_view text) {
    if (text == "local") return TimeMode::local;
    if (text == "utc") return TimeMode::utc;
    if (text == "relative") return TimeMode::relative;
    if (text == "delta") return TimeMode::delta;
    return std::nullopt;
}

bool colour_wanted(int fd) {
    const char *no_colour = std::getenv("NO_COLOR");
    if (no_colour != nullptr && no_colour[0] != '\0') return false;
    const char *terminal = std::getenv("TERM");
    if (terminal != nullptr && std::strcmp(terminal, "dumb") == 0) return false;
    return ::isatty(fd) == 1;
}

void append_frame_line(std::string &out, const Frame &frame, const std::optional<LogLine> &line,
                       const PrintStyle &style, ShownTimes &times, std::string_view interface) {
    write_bounded(out, line_bound(frame, interface), [&](Cursor &cursor) {
        if (style.json) {
            put_json_line(cursor, frame, line, style, times, interface);
        } else {
            put_text_line(cursor, frame, line, style, times, interface);
        }
    });
}

std::string frame_line(const Frame &frame, const std::optional<LogLine> &line,
                       const PrintStyle &style) {
    std::string out;
    ShownTimes times;
    append_frame_line(out, frame, line, style, times);
    return out;
}

std::string datagram_line(const timeval &received, const sockaddr_in &from,
                          std::string_view datagram, const PrintStyle &style) {
    // The device sends each text with its zero byte.
    if (!datagram.empty() && datagram.back() == '\0') datagram.remove_suffix(1);
    char address[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
    const int port = ntohs(from.sin_port);
    const bool utc = style.time == TimeMode::utc;
    std::string out;
    write_bounded(out, 6 * datagram.size() + 256, [&](Cursor &cursor) {
        if (style.json) {
            cursor.put("{\"time\":\"");
            append_calendar_time(cursor, received, utc, true);
            cursor.put("\",\"source\":\"");
            cursor.put(address);
            cursor.put(':');
            append_number(cursor, port);
            cursor.put("\",\"text\":");
            put_json_string(cursor, datagram);
            cursor.put("}\n");
            return;
        }
        append_calendar_time(cursor, received, utc, false);
        cursor.put(' ');
        cursor.put(address);
        cursor.put(':');
        append_number(cursor, port);
        cursor.put(' ');
        put_escaped(cursor, datagram);
        cursor.put('\n');
    });
    return out;
}

}  // namespace xq_peer
