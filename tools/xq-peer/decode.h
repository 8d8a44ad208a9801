// What a frame of the device's EtherType says: a mirrored log line, split
// into its parts, or any other payload, kept as text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <sys/time.h>

namespace xq_peer {

constexpr std::size_t kHeaderBytes = 14;
// The device's link sends at most this many payload bytes; a longer line
// arrives cut, without its zero byte.
constexpr std::size_t kPayloadLimit = 1400;
// The device keeps at most this many bytes of a process name.
constexpr std::size_t kNameLimit = 15;
// A NIC pads a frame to 60 bytes: a payload of up to 46 bytes may end in
// zeros that the sender never wrote.
constexpr std::size_t kPaddedPayload = 46;
// Tags a frame may carry between its addresses and its EtherType: one
// 802.1Q tag, an 802.1ad service tag and a customer tag, or a provider's
// stack of more; past four, a frame is not taken as the device's.
constexpr std::size_t kTagLimit = 4;

using HardwareAddress = std::array<uint8_t, 6>;

// How the capture frames each packet.
enum class LinkType {
    ethernet,   // Ethernet II
    cooked,     // Linux cooked header (the "any" device), version 1
    cooked_v2,  // Linux cooked header, version 2
};

// Which way a frame went through the capturing host's interface, as a
// cooked header tells; an Ethernet capture does not say.
enum class Direction { unknown, in, out };

struct Frame {
    timeval received{};
    Direction direction = Direction::unknown;
    // The capturing host's interface index (a version 2 cooked header); 0
    // when the capture does not say.
    int interface_index = 0;
    HardwareAddress destination{};
    // A cooked header names no destination unless it was a broadcast.
    bool destination_known = true;
    HardwareAddress source{};
    uint16_t ethertype = 0;
    // VLAN ids, outer first; vlan_count of them are set.
    std::array<uint16_t, kTagLimit> vlans{};
    std::size_t vlan_count = 0;
    std::string_view payload;
    // The capture kept only the first bytes of a longer packet (tcpdump
    // -s, a snapshot length): missing of its length bytes are not here.
    std::size_t missing = 0;
    std::size_t length = 0;
};

// "<name> pid<pid>,tid<tid>,l<level>: <text>", views into the payload.
struct LogLine {
    int level = 0;
    std::string_view name;
    long long pid = 0;
    long long tid = 0;
    std::string_view text;
    // The line was longer than a frame holds: its tail and zero byte are gone.
    bool cut = false;
};

// A frame as the capture's link type frames it, its tags skipped; nothing
// when it is shorter than its headers. length is the packet's length when
// the capture kept less of it than bytes holds (0: bytes is all of it).
std::optional<Frame> parse_frame(std::span<const uint8_t> bytes, timeval received,
                                 LinkType link = LinkType::ethernet, std::size_t length = 0);

// A mirrored log line ends at its zero byte (or fills the payload limit),
// and only zeros (a NIC's padding) may follow it; a text sent directly
// carries no zero and is not a log line, whatever it says. A payload the
// capture cut short (truncated) is a line when its prefix is whole.
std::optional<LogLine> parse_log_line(std::string_view payload, bool truncated = false);
// The log line of a frame, whether the capture kept all of it or not.
std::optional<LogLine> frame_log_line(const Frame &frame);

// A payload that is no log line, without the zeros a NIC padded it with.
std::string_view without_padding(std::string_view payload);

// "emerg" .. "debug" for 0 .. 7, "?" otherwise.
std::string_view level_name(int level);
// A level as a number 0..7 or one of its names ("warn", "warning", "err",
// "error" and the rest) in any case; nothing when it is neither.
std::optional<int> parse_level(std::string_view text);

}  // namespace xq_peer
