// The prefix of every line, "<name> pid<pid>,tid<tid>,l<priority>: ", and
// the prefixed format the system log is given, written by hand: the same
// text snprintf would give, without its cost (a line would otherwise spend
// a fifth of a system call on it). Nothing here keeps state or allocates.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "xq_internal.h"

namespace xq {

// The start of every line's format up to the thread id: the name with each
// '%' doubled (so it prints literally and takes none of the caller's
// arguments), " pid", the process id and ",tid". Built once by
// xq_log_init so a line only appends its thread id, priority and format.
// Worst case: 15 doubled characters, " pid", 11 digits, ",tid".
inline constexpr std::size_t kPrefixHeadCapacity = 64;

// Writes value in decimal at out and returns the number of characters.
// out must hold 11 characters (a sign and ten digits).
std::size_t write_decimal(char *out, int value);

// Writes name (each '%' doubled when as_format), " pid", pid and ",tid" at
// out; returns the length. out holds kPrefixHeadCapacity characters.
std::size_t write_prefix_head(char *out, std::string_view name, int pid, bool as_format);

// Writes the head, the thread id and ",l<priority>: " at out; returns the
// length. out holds kPrefixHeadCapacity + 16 characters.
std::size_t write_line_prefix(char *out, const char *head, std::size_t head_length, int tid,
                              int priority);

// The head as a format, the thread id, ",l<priority>: " and format, cut to
// fit buffer on a whole conversion.
void build_prefixed_format(std::span<char, kTextBufferSize> buffer, std::string_view head,
                           int priority, int tid, const char *format);

// True when the prefixed format of a line needs no cut, so that the line is
// the printed prefix followed by the caller's text.
bool prefixed_format_fits(std::size_t head_length, int tid, const char *format);

}  // namespace xq
