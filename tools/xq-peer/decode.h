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

using HardwareAddress = std::array<uint8_t, 6>;

struct Frame {
    timeval received{};
    HardwareAddress destination{};
    HardwareAddress source{};
    uint16_t ethertype = 0;
    std::string_view payload;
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

// A whole Ethernet II frame; nothing when it is shorter than its header.
std::optional<Frame> parse_frame(std::span<const uint8_t> bytes, timeval received);

// A mirrored log line carries its zero byte (or fills the payload limit); a
// text sent directly carries neither and is not a log line, whatever it says.
std::optional<LogLine> parse_log_line(std::string_view payload);

// "emerg" .. "debug" for 0 .. 7, "?" otherwise.
std::string_view level_name(int level);
// A level as a number 0..7 or one of its names ("warn", "warning", "err",
// "error" and the rest); nothing when it is neither.
std::optional<int> parse_level(std::string_view text);

}  // namespace xq_peer
