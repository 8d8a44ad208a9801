// A data record: built whole, handed to the kernel in one write, and the
// file cut back to its newest half once it reaches its limit.
//
// A record that does not fit whole is cut back out of the file and
// refused, so a file only ever holds whole records. A record that finds
// the filesystem full cuts its file early, once, to make room.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "xq_file_channel.h"
#include "xq_file_cut.h"
#include "xq_file_size_guard.h"
#include "xq_internal.h"

namespace xq {

namespace {

// The tail is read from the old file while the new one is written: the
// note must leave room for it in front of any cut's kept bytes.
consteval bool notes_are_short() {
    for (const data_log_config &row : data_log_config_table) {
        if (row.max_size - row.max_size / 2 <= static_cast<std::int32_t>(kNoteCapacity))
            return false;
    }
    return kSmallestEarlyCut / 2 > static_cast<off_t>(kNoteCapacity);
}
static_assert(notes_are_short());

// What a record left: whether all of it reached the file at the channel's
// path, the file's size after it (-1 when unknown), and whether it reached
// storage when it was to.
struct record_outcome {
    bool reached = false;
    off_t size = -1;
    bool synced = true;
    // A record that did not fit could not be taken back out: whoever
    // writes next is to take it away first.
    bool end_unsettled = false;
};

struct file_measure {
    off_t size;
    nlink_t links;
};

constinit std::atomic<bool> statx_refused{false};

// The size and link count of the file after a record, and nothing more: a
// query of its times (as fstat makes) has the kernel stamp the next write
// with the fine-grained clock, which costs a record a tenth of its time.
// Where statx is refused (a seccomp profile older than the call says
// EPERM, not the ENOSYS the C library falls back on), fstat does it: a
// file that is never measured is never cut.
bool measure(int fd, file_measure &m) {
    if (!statx_refused.load(std::memory_order_relaxed)) {
        struct statx st;
        if (::statx(fd, "", AT_EMPTY_PATH, STATX_SIZE | STATX_NLINK, &st) == 0 &&
            (st.stx_mask & (STATX_SIZE | STATX_NLINK)) == (STATX_SIZE | STATX_NLINK)) {
            m = {static_cast<off_t>(st.stx_size), static_cast<nlink_t>(st.stx_nlink)};
            return true;
        }
        statx_refused.store(true, std::memory_order_relaxed);
    }
    struct stat st;
    if (stat_of(fd, st) != 0) return false;
    m = {st.st_size, st.st_nlink};
    return true;
}

bool out_of_room(int error) {
    return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

// Where, at most `span` bytes back from `end`, the last whole line ends:
// the file held only whole lines before the record.
__attribute__((cold)) off_t last_line_end(int fd, off_t end, off_t span) {
    char chunk[512];
    for (off_t at = end; at > 0 && end - at < span;) {
        const off_t from = at > off_t{sizeof chunk} ? at - off_t{sizeof chunk} : 0;
        const ssize_t got = ::pread(fd, chunk, static_cast<std::size_t>(at - from), from);
        if (got != at - from) return -1;
        for (ssize_t i = got - 1; i >= 0; --i) {
            if (chunk[i] == '\n') return from + i + 1;
        }
        at = from;
    }
    return end > span ? -1 : 0;
}

// Where the file's whole lines end, at most `span` bytes back from `size`.
off_t whole_lines_end(int fd, off_t size, off_t span) {
    char last = '\n';
    if (size > 0 && (::pread(fd, &last, 1, size - 1) != 1 || last != '\n'))
        return last_line_end(fd, size, span);
    return size;
}

// A write that did not fit whole leaves no fragment: the shared lock keeps
// every other writer out, so what follows the file's last whole line is
// the record's. Taken back by the bytes written and, where the filesystem
// left more (btrfs can leave a failed write's length as zeros), to that
// line's end. The file's size after it, or -1.
off_t cut_back(int fd, ssize_t written, std::size_t length) {
    struct stat st;
    if (stat_of(fd, st) != 0) return -1;
    const off_t end = whole_lines_end(
        fd, written > 0 && st.st_size >= written ? st.st_size - written : st.st_size,
        static_cast<off_t>(length));
    if (end < 0 || end == st.st_size) return end;
    // Nothing is left to do when even this fails: a filesystem that cannot
    // shorten a file has failed as a whole.
    return ::ftruncate(fd, end) == 0 ? end : -1;
}

// The channel's file cut to its newest `keep` bytes (keep < 0: early). A
// path that names another file now, or nothing, takes the channel over to
// what is there. True when the file was cut; false with errno set.
__attribute__((cold)) bool cut_channel_file(data_log_channel &channel, off_t size, off_t keep,
                                            diagnostics &said) {
    char time_text[kTimeTextCapacity];
    const std::string_view time = format_log_time(std::time(nullptr), time_text);
    const cut_target target{channel.path, channel.fd.load(std::memory_order_relaxed),
                            channel.device, channel.inode, channel.mode};
    const int fd = cut_file(target, channel.shared, size, keep, time);
    channel.replacements = channel.shared.replacements();
    const int error = errno;
    if (fd < 0) {
        if (error == EBUSY) {
            // Another writer's cut, in the moment their lock was being
            // taken anew: this one's waits for the next record.
        } else if (error == ESTALE) {
            // Renamed or removed from outside since the last look.
            said.add(diagnostic::file_renewed, index_of(channel));
            replace_channel_file(channel, open_channel_path(channel));
        } else {
            report_once(channel, diagnostic::not_cut, error, said);
        }
        errno = error;
        return false;
    }
    struct stat st;
    if (stat_of(fd, st) == 0) {
        channel.device = st.st_dev;
        channel.inode = st.st_ino;
    }
    replace_channel_file(channel, fd);
    channel.cut_pending = false;
    return true;
}

// A record that found no room, already cut back out of the file. True when
// the file was cut to make room for it.
//
// A file at its limit is cut as at its limit, whatever stopped the record
// (a file-size limit below the file's size too: the cut writes a file no
// larger than half the limit), unless what it keeps would itself pass the
// file-size limit. Under a file-size limit a smaller file is refused the
// record.
//
// A full filesystem cuts the file early: the room its old bytes give back
// may be all the room there is. Once: a file that an early cut left (its
// note keeps less than the limit's half) is not cut early again until it
// has grown back to the size that cut found, as a neighbour that takes
// every freed block at once would otherwise halve the log at every record;
// and an early cut that failed (no room even for the half it keeps) is not
// tried again until the file has grown. Its records are refused meanwhile.
__attribute__((cold)) bool make_room(data_log_channel &channel, int fd, int error,
                                     diagnostics &said) {
    struct stat st;
    if (stat_of(fd, st) != 0) return false;
    const off_t half = channel.max_size / 2;
    // The new file takes whole lines only: what a write left behind the
    // last one where the file could not be shortened (btrfs may leave
    // zeros, and have no room to take them away) stays behind with the old
    // file, or the record would go on the same line.
    const off_t size = whole_lines_end(fd, st.st_size, half);
    if (size < 0) return false;
    if (size >= channel.max_size) {
        if (beyond_file_size_limit(half + static_cast<off_t>(kNoteCapacity))) return false;
        return cut_channel_file(channel, size, half, said);
    }
    if (error == EFBIG || size < kSmallestEarlyCut || size <= channel.early_cut_failed_at)
        return false;
    off_t note_length, kept;
    if (read_front_note(fd, note_length, kept) && kept != half && size < note_length + 2 * kept) {
        return false;
    }
    if (cut_channel_file(channel, size, -1, said)) return true;
    channel.early_cut_failed_at = size;
    return false;
}

// fsync's EINVAL: a file that cannot be synced at all.
bool synced(data_log_channel &channel, int fd, diagnostics &said) {
    if (::fsync(fd) == 0 || errno == EINVAL) return true;
    const int error = errno;
    report_once(channel, diagnostic::not_synced, error, said);
    errno = error;
    return false;
}

// The channel's file was removed or replaced from outside while this
// record went into it: the record goes to the file at the path instead.
bool follow_removed_file(data_log_channel &channel, diagnostics &said) {
    said.add(diagnostic::file_renewed, index_of(channel));
    const int fd = open_channel_path(channel);
    replace_channel_file(channel, fd);
    return fd >= 0;
}

// Hands one whole record to the channel's file, in one write: a regular
// file writes short only when it has no room, and the record is then cut
// back out of it. The call that measures the file for its cut also gives
// its link count.
record_outcome deliver_record(data_log_channel &channel, std::string_view record, int sync,
                              diagnostics &said) {
    bool room_made = false;
    bool end_unsettled = false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int fd = channel.fd.load(std::memory_order_relaxed);
        if (fd < 0) break;
        ssize_t written;
        do {
            written = ::write(fd, record.data(), record.size());
        } while (written < 0 && errno == EINTR);
        if (written != static_cast<ssize_t>(record.size())) {
            int error = written < 0 ? errno : ENOSPC;
            const off_t size = cut_back(fd, written, record.size());
            end_unsettled = end_unsettled || size < 0;
            // A short write stopped at the filesystem's end or at the
            // file-size limit: the limit, read afresh, tells which.
            if (written >= 0 && size >= 0 &&
                beyond_file_size_limit(size + static_cast<off_t>(record.size()))) {
                error = EFBIG;
            }
            if (room_made || !out_of_room(error) || !make_room(channel, fd, error, said)) {
                report_once(channel, diagnostic::not_written, error, said);
                errno = error;
                return {.end_unsettled = end_unsettled};
            }
            // The new file ends with a whole line, whatever the old one held.
            room_made = true;
            end_unsettled = false;
            continue;
        }
        const bool stored = !sync || synced(channel, fd, said);
        file_measure m;
        if (!measure(fd, m)) return {true, -1, stored, end_unsettled};
        if (m.links != 0) return {true, m.size, stored, end_unsettled};
        if (!follow_removed_file(channel, said)) return {.end_unsettled = end_unsettled};
    }
    errno = channel.open_error != 0 ? channel.open_error : EBADF;
    return {.end_unsettled = end_unsettled};
}

// A record too long for the stack buffer: formatted again into a buffer of
// its size, so that it still goes out in one write. One longer than a cut
// keeps is refused: the next cut would drop its start.
record_outcome append_long_record(data_log_channel &channel, std::string_view prefix,
                                  std::size_t text_length, const char *format, va_list args,
                                  int sync, diagnostics &said) {
    const std::size_t capacity = prefix.size() + text_length + 1;
    if (capacity > static_cast<std::size_t>(channel.max_size / 2)) {
        errno = EMSGSIZE;
        return {};
    }
    if (char *record = static_cast<char *>(std::malloc(capacity + 1))) {
        std::memcpy(record, prefix.data(), prefix.size());
        const int formatted = std::vsnprintf(record + prefix.size(), text_length + 1, format, args);
        const int stored = stored_length(formatted, text_length + 1);
        record_outcome outcome;
        if (stored >= 0) {
            record[prefix.size() + static_cast<std::size_t>(stored)] = '\n';
            outcome = deliver_record(channel,
                                     {record, prefix.size() + static_cast<std::size_t>(stored) + 1},
                                     sync, said);
        }
        const int error = errno;
        std::free(record);
        errno = error;
        return outcome;
    }
    // Without memory the record still reaches the file whole, in pieces, or
    // is cut back out of it.
    const int fd = channel.fd.load(std::memory_order_relaxed);
    struct stat before;
    if (stat_of(fd, before) != 0) return {};
    if (!write_all(fd, prefix) || ::vdprintf(fd, format, args) < 0 || !write_all(fd, "\n")) {
        const int error = errno;
        if (::ftruncate(fd, before.st_size) != 0) {
            // A filesystem that cannot shorten a file has failed as a whole.
        }
        errno = error;
        return {};
    }
    const bool stored = !sync || synced(channel, fd, said);
    file_measure after;
    if (!measure(fd, after)) return {true, -1, stored};
    return {after.links != 0, after.size, stored};
}

// Its own frame, so that the record buffer is gone before a cut puts its
// own on the stack.
__attribute__((noinline)) record_outcome append_record(data_log_channel &channel,
                                                       const char *format, va_list args, int sync,
                                                       std::time_t now, diagnostics &said) {
    char record[kTextBufferSize];
    const std::string_view time = record_time_text(channel.record_time, now);
    std::size_t prefix = 0;
    record[prefix++] = '[';
    std::memcpy(record + prefix, time.data(), time.size());
    prefix += time.size();
    record[prefix++] = ']';
    record[prefix++] = ' ';

    va_list for_stack;
    va_copy(for_stack, args);
    int text = std::vsnprintf(record + prefix, sizeof record - prefix, format, for_stack);
    va_end(for_stack);
    // A format that cannot be formatted still leaves its timestamped line.
    if (text < 0) text = 0;
    const std::size_t length = prefix + static_cast<std::size_t>(text);
    if (length < sizeof record) {
        record[length] = '\n';
        return deliver_record(channel, {record, length + 1}, sync, said);
    }
    return append_long_record(channel, {record, prefix}, static_cast<std::size_t>(text), format,
                              args, sync, said);
}

// A file never grows past its limit unsaid: one that cannot be measured
// or cut is reported, and a cut that could not be made is made before the
// next record, or refuses it.
void rotate_data_log(data_log_channel &channel, off_t size, diagnostics &said) {
    if (size < 0) {
        report_once(channel, diagnostic::not_measured, errno, said);
        return;
    }
    if (size < channel.max_size) return;
    channel.cut_pending = !cut_channel_file(channel, size, channel.max_size / 2, said) &&
                          channel.fd.load(std::memory_order_relaxed) >= 0;
}

__attribute__((cold)) bool make_pending_cut(data_log_channel &channel, int fd, diagnostics &said) {
    struct stat st;
    if (stat_of(fd, st) != 0) return false;
    if (st.st_size < channel.max_size) {
        channel.cut_pending = false;
        return true;
    }
    if (cut_channel_file(channel, st.st_size, channel.max_size / 2, said)) return true;
    // Another writer's cut came first, or the path names another file now:
    // the record goes to the file at the path.
    return errno == EBUSY || errno == ESTALE;
}

}  // namespace

std::string_view format_log_time(std::time_t now, std::span<char, kTimeTextCapacity> out) {
    std::tm local;
    std::size_t length = 0;
    if (::localtime_r(&now, &local) != nullptr) {
        length = std::strftime(out.data(), out.size(), "%Y-%m-%d %H:%M:%S", &local);
    }
    if (length == 0) {
        constexpr std::string_view unknown = "Unknown Time";
        std::memcpy(out.data(), unknown.data(), unknown.size());
        length = unknown.size();
    }
    return {out.data(), length};
}

std::string_view record_time_text(time_text_cache &cache, std::time_t now) {
    if (cache.length == 0 || cache.second != now) {
        cache.length = format_log_time(now, cache.text).size();
        cache.second = now;
    }
    return {cache.text, cache.length};
}

__attribute__((cold)) void end_torn_record(int fd) {
    struct stat st;
    char last = '\n';
    if (stat_of(fd, st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 &&
        last != '\n') {
        write_all(fd, "\n");
    }
}

// A synced record whose sync failed is refused, though its bytes stay in
// the file: storage that fails a sync has failed the record.
int write_record_under_lock(data_log_channel &channel, const char *format, va_list args, int sync,
                            wait_budget &budget, std::time_t now, diagnostics &said) {
    shared_lock_guard shared(channel.shared, budget);
    if (!shared.held()) return -1;
    follow_replacements(channel, said);
    follow_path(channel, now, said);
    const int fd = channel.fd.load(std::memory_order_relaxed);
    if (fd < 0) {
        errno = channel.open_error != 0 ? channel.open_error : EBADF;
        return -1;
    }
    if (shared.end_left_unsettled()) {
        // Nothing is added behind a fragment, or zeros a full filesystem
        // left of a write: taken away, or the record is refused.
        if (cut_back(fd, 0, channel.max_size / 2) < 0) {
            if (errno == 0) errno = EIO;
            return -1;
        }
        shared.repaired();
    }
    if (shared.from_dead_holder()) {
        end_torn_record(fd);
        shared.repaired();
    }
    if (channel.cut_pending && !make_pending_cut(channel, fd, said)) return -1;
    const record_outcome outcome = append_record(channel, format, args, sync, now, said);
    if (outcome.end_unsettled) shared.leave_end_unsettled();
    if (!outcome.reached) return -1;
    const int error = errno;
    rotate_data_log(channel, outcome.size, said);
    errno = error;
    return outcome.synced ? 0 : -1;
}

}  // namespace xq
