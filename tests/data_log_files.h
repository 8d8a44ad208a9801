// Reading the data-log files back: their paths and limits, the shapes of
// their lines, and what a cut file must hold. Used inside sandbox children
// (paths as the library sees them) and by parents (through Sandbox::path).
#pragma once

#include <dlfcn.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sandbox.h"
#include "xq_log.h"

namespace xq_test {

struct ChannelFile {
    int index;
    const char *path;
    long max_size;
    long kept() const { return max_size / 2; }
};

inline constexpr ChannelFile kChannels[] = {
    {DATA_LOG_PRESSURE_TEST, "/data/log/pressure_test.log", 2097152},
    {DATA_LOG_FACTORY, "/data/log/factory.log", 524288},
    {DATA_LOG_RADAR_SERIAL, "/tmp/radar_serial.log", 307200},
};

// Where the library keeps a channel's shared lock, as root's processes see
// it: in /run/xq_log (a tmpfs of root's alone), named after the data file's
// path with '/' written as %2F; in /dev/shm/xq_log.<uid> without such a
// /run, or for another user.
inline std::string shared_state_path(const ChannelFile &channel,
                                     const std::string &folder = "/run/xq_log") {
    std::string name = folder + "/";
    for (const char *c = channel.path; *c != '\0'; ++c)
        name += *c == '/' ? std::string("%2F") : std::string(1, *c);
    return name + ".lock";
}

// "[" + 19 characters of time + "] "
inline constexpr std::size_t kRecordPrefixLength = 22;

// The C library's name of a call that takes a file offset, for an
// interposer to pass it on: with 64-bit offsets on a 32-bit machine
// (-D_FILE_OFFSET_BITS=64) its headers rename pwrite to pwrite64, so an
// interposer defined as pwrite is pwrite64, and the plain pwrite behind it
// would take a 32-bit offset.
inline constexpr const char *offset_call(const char *plain, const char *wide) {
    return sizeof(off_t) > sizeof(long) ? wide : plain;
}

// The definition an interposer stands in front of: the C library's.
template <typename Function>
Function next_definition(const char *name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

inline long file_size(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

inline bool file_exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Lines without their "\n"; a last piece without one is a line too.
inline std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        if (end == std::string_view::npos) end = text.size();
        lines.emplace_back(text.substr(0, end));
        text.remove_prefix(end == text.size() ? end : end + 1);
    }
    return lines;
}

// "YYYY-MM-DD HH:MM:SS"
inline bool is_time_text(std::string_view text) {
    constexpr std::string_view shape = "dddd-dd-dd dd:dd:dd";
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i]))
                            : text[i] != shape[i])
            return false;
    }
    return true;
}

// The caller's text of a record line, or false when the line is not one.
inline bool record_text(std::string_view line, std::string *text) {
    if (line.size() < kRecordPrefixLength || line[0] != '[' || !is_time_text(line.substr(1, 19)) ||
        line.substr(20, 2) != "] ")
        return false;
    if (text != nullptr) *text = std::string(line.substr(kRecordPrefixLength));
    return true;
}

// The messages of the data-log module, "<priority> <text>", in order of
// arrival.
inline std::vector<std::string> data_log_diagnostics(const Outcome &outcome) {
    std::vector<std::string> found;
    for (const SyslogRecord &record : outcome.syslog) {
        const std::size_t tag = record.message.find("[xq_file_log]");
        if (tag != std::string::npos)
            found.push_back(std::to_string(record.priority) + " " + record.message.substr(tag));
    }
    return found;
}

inline bool is_banner(std::string_view line) {
    constexpr std::string_view head = "========== xq_file_log initialized at ";
    constexpr std::string_view tail = " ==========";
    return line.size() == head.size() + 19 + tail.size() && line.starts_with(head) &&
           line.ends_with(tail) && is_time_text(line.substr(head.size(), 19));
}

// The kept count of a rotation note line, or -1 when the line is not one.
inline long note_kept(std::string_view line) {
    constexpr std::string_view head = "... [Log rotated at ";
    constexpr std::string_view middle = ", kept ";
    constexpr std::string_view tail = " bytes] ...";
    if (!line.starts_with(head) || !line.ends_with(tail)) return -1;
    line.remove_prefix(head.size());
    line.remove_suffix(tail.size());
    if (line.size() <= 19 + middle.size() || !is_time_text(line.substr(0, 19)) ||
        line.substr(19, middle.size()) != middle)
        return -1;
    line.remove_prefix(19 + middle.size());
    long kept = 0;
    for (char c : line) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return -1;
        kept = kept * 10 + (c - '0');
    }
    return kept;
}

// A text of the given length that differs with seed and along its length,
// so that a tail cut at the wrong byte does not compare equal.
inline std::string pattern_text(unsigned seed, std::size_t length) {
    std::string text(length, ' ');
    for (std::size_t i = 0; i < length; ++i)
        text[i] = static_cast<char>('a' + (seed * 7 + i + i / 26) % 26);
    return text;
}

// Writes records of pattern text to a channel until its file is exactly
// `target` bytes long (target must lie below the limit). False when a write
// is refused or the file does not grow as the records say.
inline bool fill_to(const ChannelFile &channel, long target, unsigned seed = 0) {
    constexpr long kOverhead = static_cast<long>(kRecordPrefixLength) + 1;
    for (long size = file_size(channel.path); size < target; size = file_size(channel.path)) {
        const long left = target - size;
        // Leave room for one more whole record when this is not the last.
        const long length =
            left <= kOverhead + 4000 ? left - kOverhead : std::min(4000L, left - 2 * kOverhead);
        if (length < 0) return false;
        const std::string text = pattern_text(seed++, static_cast<std::size_t>(length));
        if (xq_write_log_to_data(channel.index, "%s", text.c_str()) != 0) return false;
        if (file_size(channel.path) != size + length + kOverhead) return false;
    }
    return file_size(channel.path) == target;
}

// Checks, in a child, that `after` is a rotation of `before` plus one
// record of `text`: the note with the kept count, then exactly the newest
// `kept` bytes. The record's time is read back from the cut file when it
// is there.
inline void check_rotation(const std::string &after, const std::string &before,
                           const std::string &text, long kept) {
    const std::size_t note_end = after.find('\n');
    CHILD_CHECK(note_end != std::string::npos);
    if (note_end == std::string::npos) return;
    CHILD_CHECK_EQ(note_kept(std::string_view(after).substr(0, note_end)), kept);
    const std::string body = after.substr(note_end + 1);
    CHILD_CHECK_EQ(static_cast<long>(body.size()), kept);
    const std::string line_end = text + "\n";
    if (body.size() <= line_end.size()) {
        // A record longer than what is kept leaves only its own last bytes.
        CHILD_CHECK(body == line_end.substr(line_end.size() - body.size()));
        return;
    }
    CHILD_CHECK(body.size() >= line_end.size() + kRecordPrefixLength);
    if (body.size() < line_end.size() + kRecordPrefixLength) return;
    const std::string record = body.substr(body.size() - line_end.size() - kRecordPrefixLength);
    std::string read_back;
    CHILD_CHECK(record_text(std::string_view(record).substr(0, record.size() - 1), &read_back));
    CHILD_CHECK(read_back == text);
    const std::string whole = before + record;
    CHILD_CHECK(body == whole.substr(whole.size() - body.size()));
}

// Takes every free range of the address space, so that no mapping can be
// had, and then (unless heap_block is 0) what the heap still holds in
// blocks of `heap_block` bytes,
// so that no allocation of that size succeeds either (an arena inherited
// from another thread grows inside its own reserved range). An address-space
// limit would do on the host, but qemu-user does not enforce one.
class MemoryFiller {
  public:
    void fill(std::size_t heap_block) {
        const int top_bit = sizeof(void *) == 8 ? 46 : 31;
        for (std::size_t size = std::size_t{1} << top_bit; size >= 4096; size /= 2) {
            while (map_count_ < maps_.size()) {
                void *map = ::mmap(nullptr, size, PROT_NONE,
                                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
                if (map == MAP_FAILED) break;
                maps_[map_count_++] = {map, size};
            }
        }
        while (block_count_ < blocks_.size()) {
            void *block = heap_block == 0 ? nullptr : std::malloc(heap_block);
            if (block == nullptr) break;
            blocks_[block_count_++] = block;
        }
    }
    void release() {
        while (block_count_ > 0)
            std::free(blocks_[--block_count_]);
        while (map_count_ > 0) {
            --map_count_;
            ::munmap(maps_[map_count_].first, maps_[map_count_].second);
        }
    }

  private:
    std::array<std::pair<void *, std::size_t>, 8192> maps_{};
    std::size_t map_count_ = 0;
    std::array<void *, 4096> blocks_{};
    std::size_t block_count_ = 0;
};

}  // namespace xq_test
