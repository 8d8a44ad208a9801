// How a received frame or datagram is shown: one line of text, safe for a
// terminal, or one JSON object.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <netinet/in.h>

#include "decode.h"

namespace xq_peer {

// Bytes as text that cannot drive a terminal: C0 and C1 controls, DEL,
// Unicode's format characters (direction marks and overrides, zero-width
// characters, the byte order mark, the soft hyphen), line and paragraph
// separators, and bytes that are not valid UTF-8 become \xNN; a backslash
// becomes \\. Other valid UTF-8 text is kept.
void append_escaped(std::string &out, std::string_view bytes);
std::string escaped(std::string_view bytes);
// The text a JSON string carries for bytes: valid UTF-8 as it is, a
// backslash as \\ and each byte that is not UTF-8 as \xNN, so the bytes
// can be recovered from it as from the terminal's text.
std::string lossless_text(std::string_view bytes);
// bytes as one JSON string, ASCII only: lossless_text, JSON-escaped.
void append_json_string(std::string &out, std::string_view bytes);

// "aa:bb:cc:dd:ee:ff".
std::string address_text(const HardwareAddress &address);
// Local time with microseconds: "2026-12-23 22:40:01.123456", or with
// iso set, "2026-12-23T22:40:01.123456+01:00" (RFC 5424 takes six digits).
std::string time_text(const timeval &when, bool iso);

// How receive times are shown: the calendar time (local or UTC) with
// microseconds, or seconds since the first frame shown, or since the one
// before.
enum class TimeMode { local, utc, relative, delta };
std::optional<TimeMode> parse_time_mode(std::string_view text);

struct PrintStyle {
    bool json = false;
    bool colour = false;
    TimeMode time = TimeMode::local;
    // Several interfaces feed one output, or "any": each line names its
    // own, as far as the capture says.
    bool interface = false;
};

// The times of the frames shown so far, for relative and delta times.
struct ShownTimes {
    std::optional<timeval> first;
    std::optional<timeval> previous;
};

// Colour only for a terminal that can show it (TERM is not "dumb"), and
// never when NO_COLOR is set (to anything but the empty text).
bool colour_wanted(int fd);

// Appends the line for one frame, ending in a newline.
void append_frame_line(std::string &out, const Frame &frame, const std::optional<LogLine> &line,
                       const PrintStyle &style, ShownTimes &times, std::string_view interface = {});
std::string frame_line(const Frame &frame, const std::optional<LogLine> &line,
                       const PrintStyle &style);
// The line for one UDP debug datagram, ending in a newline.
std::string datagram_line(const timeval &received, const sockaddr_in &from,
                          std::string_view datagram, const PrintStyle &style);

}  // namespace xq_peer
