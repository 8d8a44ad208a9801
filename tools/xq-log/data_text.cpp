// The reader's bytes and their text: a file read to an end that no writer
// took back while it was read, the shapes of a record and of a start
// banner, and the lines as a script reads them.
#include "data_text.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "xq_internal.h"

namespace xq::reader {
namespace {

// The start banner a process writes: "\n" and this line.
constexpr std::string_view kBannerHead = "========== xq_file_log initialized at ";
constexpr std::string_view kBannerTail = " ==========\n";
constexpr std::size_t kTimeTextLength = 19;  // "YYYY-MM-DD HH:MM:SS"

// Reads from offset into buffer's end until the file ends or limit bytes
// came: how many came, or -1. A read that gives less than asked found the
// file's end, and the reading stops there.
off_t read_once(int fd, off_t offset, off_t limit, byte_buffer &buffer) {
    off_t got = 0;
    while (got < limit) {
        const std::size_t wanted = limit - got < 65536 ? std::size_t(limit - got) : 65536;
        if (!buffer.reserve(wanted)) return -1;
        const ssize_t n = ::pread(fd, buffer.data() + buffer.size(), wanted, offset + got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        buffer.resize(buffer.size() + std::size_t(n));
        got += n;
        if (std::size_t(n) < wanted) break;
    }
    return got;
}

constexpr int kSettleTries = 8;

// What was read is read once more: the same bytes, and no writer took a
// record back while it was read. A writer on a full filesystem takes back
// a record it could write only in part, and the next record takes its
// place; a read that met the first at the file's end and went on into the
// second (the kernel reads page by page, and a copy takes many reads)
// would join the first's start, or the zeros its truncation leaves in the
// page, to the second's end, anywhere in a copy of a file that grew
// meanwhile.
bool read_settled(int fd, off_t offset, std::string_view read) {
    byte_buffer again;
    return read_once(fd, offset, off_t(read.size()), again) == off_t(read.size()) &&
           again.view() == read;
}

}  // namespace

off_t read_from(int fd, off_t offset, off_t limit, byte_buffer &buffer) {
    const std::size_t start = buffer.size();
    for (int attempt = 1;; ++attempt) {
        buffer.resize(start);
        const off_t got = read_once(fd, offset, limit, buffer);
        if (got <= 0 || attempt == kSettleTries ||
            read_settled(fd, offset, {buffer.data() + start, std::size_t(got)}))
            return got;
    }
}

namespace {

// "[YYYY-MM-DD HH:MM:SS] " or "[Unknown Time] ": the start of a record.
bool starts_record(std::string_view line) {
    if (begins_with(line, "[Unknown Time] ")) return true;
    constexpr std::string_view shape = "[dddd-dd-dd dd:dd:dd] ";
    if (line.size() < shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const char c = line[i];
        if (shape[i] == 'd' ? c < '0' || c > '9' : c != shape[i]) return false;
    }
    return true;
}

// A start banner's line, with its newline.
bool is_banner(std::string_view line) {
    return line.size() == kBannerHead.size() + kTimeTextLength + kBannerTail.size() &&
           begins_with(line, kBannerHead) && finishes_with(line, kBannerTail);
}

}  // namespace

std::size_t fragment_length(std::string_view front) {
    if (front.empty() || starts_record(front)) return 0;
    const std::size_t newline = front.find('\n');
    if (newline == std::string_view::npos) return newline;
    return is_banner(part(front, 0, newline + 1)) ? 0 : newline + 1;
}

// ---- what a script reads ----------------------------------------------------

std::size_t cook_lines(std::string_view lines, bool final, byte_buffer &out) {
    std::size_t at = 0;
    while (at < lines.size()) {
        const std::size_t newline = lines.find('\n', at);
        if (newline == std::string_view::npos) break;
        const std::string_view line = part(lines, at, newline + 1 - at);
        if (line.size() == 1) {
            const std::size_t next_end = lines.find('\n', newline + 1);
            if (next_end == std::string_view::npos && !final) break;
            if (next_end == std::string_view::npos ||
                !is_banner(part(lines, newline + 1, next_end - newline)))
                out.append(line);
        } else if (is_banner(line)) {
            out.append("... [xq_file_log initialized at ");
            out.append(part(line, kBannerHead.size(), kTimeTextLength));
            out.append("] ...\n");
        } else {
            out.append(line);
        }
        at = newline + 1;
    }
    return at;
}

void tell_missed(byte_buffer &out, long long bytes, const char *reason) {
    char line[192];
    const int length =
        bytes >= 0
            ? std::snprintf(line, sizeof line, "... [xq-log: missed %lld bytes: %s] ...\n", bytes,
                            reason)
            : std::snprintf(line, sizeof line, "... [xq-log: missed ? bytes: %s] ...\n", reason);
    const int stored = xq::stored_length(length, sizeof line);
    if (stored > 0) out.append({line, std::size_t(stored)});
}

}  // namespace xq::reader
