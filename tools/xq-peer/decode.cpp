#include "decode.h"

#include <algorithm>
#include <cstring>

namespace xq_peer {
namespace {

constexpr std::string_view kLevelNames[] = {"emerg", "alert",  "crit", "err",
                                            "warn",  "notice", "info", "debug"};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Reads the decimal digits at the front of text into value; the device
// prints ids with %d of an int, so a number past INT_MAX is no id of its.
bool take_number(std::string_view &text, long long &value) {
    constexpr long long kIdLimit = 2147483647;
    std::size_t digits = 0;
    value = 0;
    while (digits < text.size() && is_digit(text[digits])) {
        value = value * 10 + (text[digits] - '0');
        if (value > kIdLimit) return false;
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

std::optional<Frame> parse_frame(std::span<const uint8_t> bytes, timeval received, LinkType link,
                                 std::size_t length) {
    const auto word = [&](std::size_t at) {
        return static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]);
    };
    const auto text_at = [&](std::size_t at) {
        return std::string_view(reinterpret_cast<const char *>(bytes.data()) + at,
                                bytes.size() - at);
    };
    Frame frame;
    frame.received = received;
    frame.length = std::max(length, bytes.size());
    frame.missing = frame.length - bytes.size();
    const bool truncated = frame.missing != 0;
    std::size_t type_at;
    switch (link) {
        case LinkType::ethernet:
            if (bytes.size() < kHeaderBytes) return std::nullopt;
            std::memcpy(frame.destination.data(), bytes.data(), 6);
            std::memcpy(frame.source.data(), bytes.data() + 6, 6);
            type_at = 12;
            break;
        case LinkType::cooked:
        case LinkType::cooked_v2: {
            // Version 1: packet type, hardware type, address length,
            // 8 bytes of address, protocol. Version 2: protocol, reserved,
            // interface index, hardware type, packet type, address length,
            // address.
            const bool v2 = link == LinkType::cooked_v2;
            const std::size_t header = v2 ? 20 : 16;
            if (bytes.size() < header) return std::nullopt;
            const unsigned packet_type = v2 ? bytes[10] : word(0);
            const unsigned address_length = v2 ? bytes[11] : word(4);
            if (address_length != 6) return std::nullopt;
            std::memcpy(frame.source.data(), bytes.data() + (v2 ? 12 : 6), 6);
            constexpr unsigned kBroadcast = 1;
            constexpr unsigned kOutgoing = 4;  // PACKET_OUTGOING: this host sent it
            frame.direction = packet_type == kOutgoing ? Direction::out : Direction::in;
            if (v2) {
                frame.interface_index = static_cast<int>(static_cast<uint32_t>(word(4)) << 16 |
                                                         static_cast<uint32_t>(word(6)));
            }
            if (packet_type == kBroadcast) {
                frame.destination.fill(0xff);
            } else {
                frame.destination_known = false;
            }
            if (v2) {
                // The protocol stands first; what follows the header is
                // the frame's payload, or its first tag's rest.
                frame.ethertype = word(0);
                type_at = header - 2;
            } else {
                type_at = 14;
            }
            break;
        }
        default:
            return std::nullopt;
    }
    std::size_t at = type_at;
    uint16_t type = link == LinkType::cooked_v2 ? frame.ethertype : word(at);
    at += 2;
    // 802.1Q (0x8100), 802.1ad (0x88a8) and the older 0x9100 for QinQ;
    // each tag holds its id in the low 12 bits, then the next type.
    while ((type == 0x8100 || type == 0x88a8 || type == 0x9100) && frame.vlan_count < kTagLimit) {
        if (bytes.size() < at + 4) return std::nullopt;
        frame.vlans[frame.vlan_count++] = word(at) & 0x0fff;
        type = word(at + 2);
        at += 4;
    }
    frame.ethertype = type;
    frame.payload = text_at(at);
    // A cooked header of a frame whose outer tag the kernel took out names
    // the innermost type, and the inner tag is left in front of the
    // payload: its type field then repeats the header's. Any payload may
    // hold those two bytes as well (the second character of "x\u2235y" is
    // e2 88 b5), so the tag is taken only when it leaves a log line where
    // the payload as it stands is none.
    if (link != LinkType::ethernet && frame.vlan_count < kTagLimit && bytes.size() >= at + 4 &&
        word(at + 2) == type && !parse_log_line(frame.payload, truncated) &&
        parse_log_line(text_at(at + 4), truncated)) {
        frame.vlans[frame.vlan_count++] = word(at) & 0x0fff;
        frame.payload = text_at(at + 4);
    }
    return frame;
}

std::optional<LogLine> parse_log_line(std::string_view payload, bool truncated) {
    bool cut = false;
    const std::size_t zero = payload.find('\0');
    if (zero != std::string_view::npos) {
        // A line is a C string: what follows its zero is a NIC's padding,
        // all zeros, or the frame is something else.
        if (payload.find_first_not_of('\0', zero) != std::string_view::npos) return std::nullopt;
        payload = payload.substr(0, zero);
    } else if (truncated) {
        // Whether the device cut it too is not known: its end is not here.
    } else if (payload.size() == kPayloadLimit) {
        cut = true;
    } else {
        return std::nullopt;
    }
    // The name may hold blanks and a prefix's text itself ("a pid1,tid2,l3:"
    // is a name the device takes whole), so the longest name behind which
    // the whole prefix follows wins: the device's own prefix is the last
    // one that can begin within the name's 15 bytes. Only a text behind an
    // empty name and one-digit ids begins that early.
    const std::size_t longest = std::min(kNameLimit, payload.size());
    for (std::size_t name = longest + 1; name-- > 0;) {
        if (name >= payload.size() || payload[name] != ' ') continue;
        if (auto line = parse_after_name(payload.substr(name + 1))) {
            line->name = payload.substr(0, name);
            line->cut = cut;
            return line;
        }
    }
    return std::nullopt;
}

std::optional<LogLine> frame_log_line(const Frame &frame) {
    return parse_log_line(frame.payload, frame.missing != 0);
}

std::string_view without_padding(std::string_view payload) {
    if (payload.size() > kPaddedPayload) return payload;
    const std::size_t last = payload.find_last_not_of('\0');
    return payload.substr(0, last == std::string_view::npos ? 0 : last + 1);
}

std::string_view level_name(int level) {
    if (level < 0 || level > 7) return "?";
    return kLevelNames[level];
}

std::optional<int> parse_level(std::string_view given) {
    char lower[16];
    if (given.empty() || given.size() > sizeof lower) return std::nullopt;
    for (std::size_t i = 0; i < given.size(); ++i)
        lower[i] = given[i] >= 'A' && given[i] <= 'Z' ? static_cast<char>(given[i] + 32) : given[i];
    const std::string_view text(lower, given.size());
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
