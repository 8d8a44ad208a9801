// How a received frame or datagram is shown: one line of text, safe for a
// terminal, or one JSON object.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include <netinet/in.h>

#include "decode.h"

namespace xq_peer {

// Bytes as text that cannot drive a terminal: C0 and C1 controls, DEL,
// direction overrides and line separators, and bytes that are not valid
// UTF-8 become \xNN; a backslash becomes \\. Valid UTF-8 text is kept.
void append_escaped(std::string &out, std::string_view bytes);
std::string escaped(std::string_view bytes);
// Valid UTF-8 with each byte that is not part of it written as \xNN, the
// form JSON can carry; everything else is left to JSON's own escaping.
std::string valid_utf8(std::string_view bytes);

// "aa:bb:cc:dd:ee:ff".
std::string address_text(const HardwareAddress &address);
// Local time with milliseconds: "2026-12-23 22:40:01.123", or with
// iso set, "2026-12-23T22:40:01.123+01:00".
std::string time_text(const timeval &when, bool iso);

struct PrintStyle {
    bool json = false;
    bool colour = false;
};

// Colour only for a terminal, and never when NO_COLOR is set (to anything
// but the empty text).
bool colour_wanted(int fd);

// The line for one frame, ending in a newline.
std::string frame_line(const Frame &frame, const std::optional<LogLine> &line,
                       const PrintStyle &style);
// The line for one UDP debug datagram, ending in a newline.
std::string datagram_line(const timeval &received, const sockaddr_in &from,
                          std::string_view datagram, const PrintStyle &style);

}  // namespace xq_peer
