#include "decode.h"

#include <cstring>

namespace xq_peer {
namespace {

constexpr std::string_view kLevelNames[] = {"emerg", "alert",  "crit", "err",
                                            "warn",  "notice", "info", "debug"};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Reads the decimal digits at the front of text into value; the device
// prints ids with %d, so more than ten digits is no id of its.
bool take_number(std::string_view &text, long long &value) {
    std::size_t digits = 0;
    value = 0;
    while (digits < text.size() && is_digit(text[digits])) {
        if (digits == 10) return false;
        value = value * 10 + (text[digits] - '0');
        ++digits;
    }
    if (digits == 0) return false;
    text.remove_prefix(digits);
    return true;
}

bool take_literal(std::string_view &text, std::string_view literal) {
    if (!text.starts_with(literal)) return false;
    text.remove_prefix(literal.size());
    return true;
}

// The part behind the name: "pid<n>,tid<n>,l<d>: ", then the text.
std::optional<LogLine> parse_after_name(std::string_view rest) {
    LogLine line;
    if (!take_literal(rest, "pid") || !take_number(rest, line.pid)) return std::nullopt;
    if (!take_literal(rest, ",tid") || !take_number(rest, line.tid)) return std::nullopt;
    if (!take_literal(rest, ",l") || rest.empty() || rest[0] < '0' || rest[0] > '7')
        return std::nullopt;
    line.level = rest[0] - '0';
    rest.remove_prefix(1);
    if (!take_literal(rest, ": ")) return std::nullopt;
    line.text = rest;
    return line;
}

}  // namespace

std::optional<Frame> parse_frame(std::span<const uint8_t> bytes, timeval received) {
    if (bytes.size() < kHeaderBytes) return std::nullopt;
    Frame frame;
    frame.received = received;
    std::memcpy(frame.destination.data(), bytes.data(), 6);
    std::memcpy(frame.source.data(), bytes.data() + 6, 6);
    frame.ethertype = static_cast<uint16_t>(bytes[12] << 8 | bytes[13]);
    frame.payload = std::string_view(reinterpret_cast<const char *>(bytes.data()) + kHeaderBytes,
                                     bytes.size() - kHeaderBytes);
    return frame;
}

std::optional<LogLine> parse_log_line(std::string_view payload) {
    bool cut = false;
    if (!payload.empty() && payload.back() == '\0') {
        payload.remove_suffix(1);
    } else if (payload.size() == kPayloadLimit) {
        cut = true;
    } else {
        return std::nullopt;
    }
    // A line is a C string: a zero byte inside means something else.
    if (payload.find('\0') != std::string_view::npos) return std::nullopt;
    // The name may hold blanks itself, so try each blank that can end it;
    // the first one followed by the whole prefix wins.
    const std::size_t last = std::min(kNameLimit, payload.size());
    for (std::size_t blank = 0; blank <= last; ++blank) {
        if (blank >= payload.size() || payload[blank] != ' ') continue;
        if (auto line = parse_after_name(payload.substr(blank + 1))) {
            line->name = payload.substr(0, blank);
            line->cut = cut;
            return line;
        }
    }
    return std::nullopt;
}

std::string_view level_name(int level) {
    if (level < 0 || level > 7) return "?";
    return kLevelNames[level];
}

std::optional<int> parse_level(std::string_view text) {
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '7') return text[0] - '0';
    for (int level = 0; level < 8; ++level) {
        if (text == kLevelNames[level]) return level;
    }
    if (text == "warning") return 4;
    if (text == "error") return 3;
    if (text == "emergency") return 0;
    if (text == "critical") return 2;
    return std::nullopt;
}

}  // namespace xq_peer
