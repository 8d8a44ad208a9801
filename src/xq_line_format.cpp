// The line's prefix and its prefixed format, written by hand.
#include "xq_line_format.h"

#include <cstring>

namespace {

// Index just past the conversion that starts with the '%' at format[start]:
// flags, width, precision, argument position and length modifiers, then the
// conversion character. Stops at the terminating zero if the conversion is
// unfinished.
std::size_t end_of_conversion(const char *format, std::size_t start) {
    std::size_t i = start + 1;
    constexpr std::string_view flags_and_width = "0123456789$.*-+ #'I", lengths = "hlLqjzt";
    while (format[i] != '\0' && flags_and_width.find(format[i]) != std::string_view::npos)
        ++i;
    while (format[i] != '\0' && lengths.find(format[i]) != std::string_view::npos)
        ++i;
    return format[i] == '\0' ? i : i + 1;
}

// Copies the longest head of format that fits in room characters and ends
// on a whole conversion: a format cut inside "%-08ld" would be undefined for
// both the system log and the mirror. Only runs when format is longer than
// room.
std::size_t copy_whole_conversions(char *out, const char *format, std::size_t room) {
    std::size_t kept = 0;
    for (;;) {
        std::size_t next = format[kept] == '%' ? end_of_conversion(format, kept) : kept + 1;
        if (next > room) break;
        kept = next;
    }
    std::memcpy(out, format, kept);
    return kept;
}

}  // namespace

std::size_t xq::write_decimal(char *out, int value) {
    char digits[10];
    std::size_t count = 0;
    // Work in unsigned so INT_MIN negates without overflow.
    unsigned magnitude =
        value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    std::size_t length = 0;
    if (value < 0) out[length++] = '-';
    while (count != 0)
        out[length++] = digits[--count];
    return length;
}

std::size_t xq::write_prefix_head(char *out, std::string_view name, int pid, bool as_format) {
    std::size_t length = 0;
    for (char c : name) {
        out[length++] = c;
        if (as_format && c == '%') out[length++] = '%';
    }
    std::memcpy(out + length, " pid", 4);
    length += 4;
    length += write_decimal(out + length, pid);
    std::memcpy(out + length, ",tid", 4);
    length += 4;
    out[length] = '\0';
    return length;
}

std::size_t xq::write_line_prefix(char *out, const char *head, std::size_t head_length, int tid,
                                  int priority) {
    std::size_t length = head_length;
    std::memcpy(out, head, length);
    length += write_decimal(out + length, tid);
    out[length++] = ',';
    out[length++] = 'l';
    out[length++] = static_cast<char>('0' + priority);
    out[length++] = ':';
    out[length++] = ' ';
    return length;
}

void xq::build_prefixed_format(std::span<char, kTextBufferSize> buffer, std::string_view head,
                               int priority, int tid, const char *format) {
    char *out = buffer.data();
    std::size_t length = write_line_prefix(out, head.data(), head.size(), tid, priority);

    const std::size_t room = buffer.size() - 1 - length;
    const std::size_t format_length = std::strlen(format);
    if (format_length <= room) {
        std::memcpy(out + length, format, format_length + 1);
        return;
    }
    length += copy_whole_conversions(out + length, format, room);
    out[length] = '\0';
}

bool xq::prefixed_format_fits(std::size_t head_length, int tid, const char *format) {
    char digits[11];
    const std::size_t prefix = head_length + write_decimal(digits, tid) + sizeof ",l0: " - 1;
    return prefix + std::strlen(format) < kTextBufferSize;
}
