#include "print.h"

#include <arpa/inet.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace xq_peer {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

void append_hex(std::string &out, std::string_view bytes) {
    for (unsigned char c : bytes) {
        out += "\\x";
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
}

void append_number(std::string &out, long long value) {
    char text[24];
    const auto result = std::to_chars(text, text + sizeof text, value);
    out.append(text, result.ptr);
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

bool plain_ascii(unsigned char c) {
    return c >= 0x20 && c < 0x7f && c != '\\';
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

void append_address(std::string &out, const HardwareAddress &address) {
    for (std::size_t i = 0; i < address.size(); ++i) {
        if (i != 0) out.push_back(':');
        out.push_back(kDigits[address[i] >> 4]);
        out.push_back(kDigits[address[i] & 15]);
    }
}

void append_digits(std::string &out, long value, int width) {
    char text[8];
    for (int i = width - 1; i >= 0; --i, value /= 10)
        text[i] = static_cast<char>('0' + value % 10);
    out.append(text, static_cast<std::size_t>(width));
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
void append_calendar_time(std::string &out, const timeval &when, bool utc, bool iso) {
    const CalendarSecond &second = calendar(when.tv_sec, utc);
    out += iso ? second.iso : second.plain;
    out.push_back('.');
    append_digits(out, static_cast<long>(when.tv_usec), 6);
    if (iso || utc) out += second.offset;
}

// Microseconds from earlier to later; negative when a capture file holds
// frames out of order.
long long microseconds_between(const timeval &earlier, const timeval &later) {
    return (static_cast<long long>(later.tv_sec) - earlier.tv_sec) * 1000000 +
           (later.tv_usec - earlier.tv_usec);
}

// Seconds with six decimals: "12.000345", "-0.000001".
void append_seconds(std::string &out, long long microseconds) {
    if (microseconds < 0) {
        out.push_back('-');
        microseconds = -microseconds;
    }
    append_number(out, microseconds / 1000000);
    out.push_back('.');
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

void append_json_code_unit(std::string &out, unsigned unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out.push_back(kDigits[(unit >> shift) & 15]);
}

}  // namespace

void append_escaped(std::string &out, std::string_view bytes) {
    while (!bytes.empty()) {
        std::size_t run = 0;
        while (run < bytes.size() && plain_ascii(static_cast<unsigned char>(bytes[run])))
            ++run;
        if (run != 0) {
            out.append(bytes.substr(0, run));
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
            out += "\\\\";
        } else if (moves_the_terminal(code)) {
            append_hex(out, bytes.substr(0, length));
        } else {
            out.append(bytes.substr(0, length));
        }
        bytes.remove_prefix(length);
    }
}

std::string escaped(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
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
            append_hex(out, bytes.substr(0, 1));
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

// One pass from the frame's bytes to JSON: the lossless text, escaped as
// JSON with only ASCII left, so no byte of a frame reaches a terminal that
// shows the file.
void append_json_string(std::string &out, std::string_view bytes) {
    out.push_back('"');
    while (!bytes.empty()) {
        std::size_t run = 0;
        while (run < bytes.size() && plain_ascii(static_cast<unsigned char>(bytes[run])) &&
               bytes[run] != '"')
            ++run;
        if (run != 0) {
            out.append(bytes.substr(0, run));
            bytes.remove_prefix(run);
            continue;
        }
        char32_t code = 0;
        std::size_t length = utf8_sequence(bytes, code);
        if (length == 0) {
            // The text's \xNN, its backslash escaped for JSON.
            const auto byte = static_cast<unsigned char>(bytes[0]);
            out += "\\\\x";
            out.push_back(kDigits[byte >> 4]);
            out.push_back(kDigits[byte & 15]);
            length = 1;
        } else if (code == '\\') {
            out += "\\\\\\\\";  // the text's \\, each backslash escaped for JSON
        } else if (code == '"') {
            out += "\\\"";
        } else if (code == '\n') {
            out += "\\n";
        } else if (code == '\t') {
            out += "\\t";
        } else if (code == '\r') {
            out += "\\r";
        } else if (code == '\b') {
            out += "\\b";
        } else if (code == '\f') {
            out += "\\f";
        } else if (code < 0x10000) {
            append_json_code_unit(out, code);
        } else {
            const char32_t above = code - 0x10000;
            append_json_code_unit(out, 0xd800 + (above >> 10));
            append_json_code_unit(out, 0xdc00 + (above & 0x3ff));
        }
        bytes.remove_prefix(length);
    }
    out.push_back('"');
}

std::string address_text(const HardwareAddress &address) {
    std::string out;
    append_address(out, address);
    return out;
}

std::string time_text(const timeval &when, bool iso) {
    std::string out;
    append_calendar_time(out, when, false, iso);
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
    const bool calendar_time = style.time == TimeMode::local || style.time == TimeMode::utc;
    if (style.json) {
        // Each object starts its own line of out.
        const std::size_t start = out.size();
        const auto key = [&](std::string_view name) {
            out.push_back(out.size() == start ? '{' : ',');
            out.push_back('"');
            out.append(name);
            out += "\":";
        };
        key("time");
        out.push_back('"');
        append_calendar_time(out, frame.received, style.time == TimeMode::utc, true);
        out.push_back('"');
        if (!calendar_time) {
            key(style.time == TimeMode::relative ? "relative" : "delta");
            append_seconds(out, elapsed(frame.received, style.time, times));
        }
        if (!interface.empty()) {
            key("interface");
            append_json_string(out, interface);
        }
        key("source");
        out.push_back('"');
        append_address(out, frame.source);
        out.push_back('"');
        if (frame.destination_known) {
            key("destination");
            out.push_back('"');
            append_address(out, frame.destination);
            out.push_back('"');
        }
        key("ethertype");
        append_number(out, frame.ethertype);
        if (frame.vlan_count != 0) {
            key("vlan");
            out.push_back('[');
            for (std::size_t i = 0; i < frame.vlan_count; ++i) {
                if (i != 0) out.push_back(',');
                append_number(out, frame.vlans[i]);
            }
            out.push_back(']');
        }
        if (line) {
            key("kind");
            out += "\"log\"";
            key("level");
            append_number(out, line->level);
            key("level_name");
            out.push_back('"');
            out += level_name(line->level);
            out.push_back('"');
            key("name");
            append_json_string(out, line->name);
            key("pid");
            append_number(out, line->pid);
            key("tid");
            append_number(out, line->tid);
            key("text");
            append_json_string(out, line->text);
            key("cut");
            out += line->cut ? "true" : "false";
        } else {
            key("kind");
            out += "\"frame\"";
            key("text");
            append_json_string(out, without_padding(frame.payload));
        }
        out += "}\n";
        return;
    }
    if (calendar_time) {
        append_calendar_time(out, frame.received, style.time == TimeMode::utc, false);
    } else {
        append_seconds(out, elapsed(frame.received, style.time, times));
    }
    out.push_back(' ');
    if (style.interface && !interface.empty()) {
        append_escaped(out, interface);
        out.push_back(' ');
    }
    append_address(out, frame.source);
    out.push_back(' ');
    if (frame.vlan_count != 0) {
        out += "vlan ";
        for (std::size_t i = 0; i < frame.vlan_count; ++i) {
            if (i != 0) out.push_back(',');
            append_number(out, frame.vlans[i]);
        }
        out.push_back(' ');
    }
    if (!line) {
        out += "frame: ";
        append_escaped(out, without_padding(frame.payload));
        out.push_back('\n');
        return;
    }
    const bool loud = style.colour && line->level <= 3;
    if (style.colour) out += level_colour(line->level);
    out += level_name(line->level);
    out.push_back('(');
    out.push_back(static_cast<char>('0' + line->level));
    out.push_back(')');
    if (style.colour && !loud) out += kColourOff;
    out.push_back(' ');
    append_escaped(out, line->name);
    out += " pid";
    append_number(out, line->pid);
    out += " tid";
    append_number(out, line->tid);
    out += ": ";
    append_escaped(out, line->text);
    if (line->cut) out += " [cut]";
    if (loud) out += kColourOff;
    out.push_back('\n');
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
    if (style.json) {
        out += "{\"time\":\"";
        append_calendar_time(out, received, utc, true);
        out += "\",\"source\":\"";
        out += address;
        out.push_back(':');
        append_number(out, port);
        out += "\",\"text\":";
        append_json_string(out, datagram);
        out += "}\n";
        return out;
    }
    append_calendar_time(out, received, utc, false);
    out.push_back(' ');
    out += address;
    out.push_back(':');
    append_number(out, port);
    out.push_back(' ');
    append_escaped(out, datagram);
    out.push_back('\n');
    return out;
}

}  // namespace xq_peer
