#include "xq_file_cut.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>

#include "xq_internal.h"
#include "xq_lock_file.h"

namespace {

// Where the kernel cannot copy within a file, the tail moves through a
// buffer of this size: a cut of the 2 MiB channel takes 16 chunks, and no
// megabyte buffer.
constexpr std::size_t kMoveChunk = 64 * 1024;
// What a cut uses when not even that chunk can be mapped.
constexpr std::size_t kFallbackMoveChunk = 4096;

// Whether a failed open of the channel's path says that the path no longer
// names a file of ours (a link, a FIFO, a directory, another user's file),
// rather than that the open could not be made now (no descriptor or memory
// left, a read-only or full filesystem).
bool path_names_no_file_of_ours(int error) {
    return error == ELOOP || error == EINVAL || error == EISDIR || error == ENXIO ||
           error == ENOTDIR || error == ENOENT || error == EMLINK || error == EPERM ||
           error == EACCES;
}

bool write_all_at(int fd, std::string_view bytes, off_t offset) {
    while (!bytes.empty()) {
        const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), offset);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
        offset += written;
    }
    return true;
}

// Copies length bytes from `from` to `to` (to < from) front to back through
// a buffer. Every chunk is read before anything is written over it, and a
// file that ends early (cut by another process meanwhile) stops the move.
bool move_range(int fd, off_t from, off_t to, off_t length, std::span<char> chunk) {
    while (length > 0) {
        const std::size_t wanted = length < static_cast<off_t>(chunk.size())
                                       ? static_cast<std::size_t>(length)
                                       : chunk.size();
        const ssize_t got = ::pread(fd, chunk.data(), wanted, from);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        if (!write_all_at(fd, {chunk.data(), static_cast<std::size_t>(got)}, to)) return false;
        from += got;
        to += got;
        length -= got;
    }
    return true;
}

__attribute__((noinline)) bool move_through_stack(int fd, off_t from, off_t to, off_t length) {
    char chunk[kFallbackMoveChunk];
    return move_range(fd, from, to, length, chunk);
}

// The chunk is mapped for the move and unmapped after it, so a cut leaves
// nothing resident behind.
bool move_through_buffer(int fd, off_t from, off_t to, off_t length) {
    void *mapping =
        ::mmap(nullptr, kMoveChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return move_through_stack(fd, from, to, length);
    const bool moved = move_range(fd, from, to, length, {static_cast<char *>(mapping), kMoveChunk});
    ::munmap(mapping, kMoveChunk);
    return moved;
}

// The kernel copies page to page, once and with no buffer here, where a
// read and a write copy each byte twice. A copy within one file must not
// overlap itself, so each call takes at most the distance between the two
// places; for a cut that is nearly all of the tail at once. Kernels and
// filesystems without it get the buffered move, and so does a kernel that
// copies nothing (some filesystems say 0 rather than refuse): a move that
// stopped there would leave the file uncut.
bool move_tail(int fd, off_t from, off_t to, off_t length) {
    while (length > 0) {
        off64_t in = from;
        off64_t out = to;
        const off_t span = length < from - to ? length : from - to;
        const ssize_t copied =
            ::copy_file_range(fd, &in, fd, &out, static_cast<std::size_t>(span), 0);
        if (copied < 0 && errno == EINTR) continue;
        if (copied <= 0) return move_through_buffer(fd, from, to, length);
        from += copied;
        to += copied;
        length -= copied;
    }
    return true;
}

int format_note(std::span<char, xq::kNoteCapacity> note, std::string_view time, off_t keep) {
    return xq::stored_length(
        std::snprintf(note.data(), note.size(), "... [Log rotated at %.*s, kept %ld bytes] ...\n",
                      static_cast<int>(time.size()), time.data(), static_cast<long>(keep)),
        note.size());
}

// The path must still name the file being written; a link there is never
// followed. The channel's descriptor appends wherever it writes, and the
// move needs positioned writes.
xq::cut_result open_target(const xq::cut_target &target, xq::unique_fd &file) {
    struct stat st;
    file.reset(xq::open_trusted_file(target.path, O_RDWR, 0, st));
    if (!file.valid() && !path_names_no_file_of_ours(errno)) return xq::cut_result::failed;
    if (!file.valid() || st.st_dev != target.device || st.st_ino != target.inode) {
        return xq::cut_result::file_replaced;
    }
    return xq::cut_result::cut;
}

// EINVAL: a file that cannot be synced at all (not one of storage).
int sync_error(int fd) {
    return ::fdatasync(fd) != 0 && errno != EINVAL ? errno : 0;
}

// The tail behind the note, on storage before the truncation: after a
// reset, a cut that landed without it would have lost the newest bytes.
xq::cut_outcome move_and_truncate(int fd, off_t size, off_t note_length, off_t keep,
                                  int earlier_sync_error) {
    xq::cut_outcome outcome;
    outcome.sync_error = earlier_sync_error;
    if (!move_tail(fd, size - keep, note_length, keep)) return outcome;
    if (const int error = sync_error(fd)) outcome.sync_error = error;
    if (::ftruncate(fd, note_length + keep) != 0) return outcome;
    outcome.result = xq::cut_result::cut;
    return outcome;
}

}  // namespace

xq::cut_outcome xq::cut_file(const cut_target &target, off_t size, off_t keep,
                             std::string_view time) {
    cut_outcome outcome;
    char note[kNoteCapacity];
    int note_length = format_note(note, time, keep < 0 ? size / 2 : keep);
    // An early cut keeps what leaves its tail clear of the note's end: then
    // a cut stopped anywhere can be told and finished (see the header).
    // Fewer digits in the count can only shorten the note by one.
    if (keep < 0 && note_length > 0) {
        keep = (size - note_length) / 2;
        note_length = format_note(note, time, keep);
    }
    if (note_length <= 0) return outcome;

    unique_fd file;
    outcome.result = open_target(target, file);
    if (outcome.result != cut_result::cut) return outcome;
    outcome.result = cut_result::failed;
    // The note lands on the file's oldest bytes, which the cut drops. It
    // reaches storage before the first moved byte, so that no state of the
    // cut holds a moved byte without the note that tells of it; a note
    // that could not be written whole gives those bytes back.
    char front[kNoteCapacity];
    const ssize_t saved = ::pread(file.get(), front, static_cast<std::size_t>(note_length), 0);
    if (!write_all_at(file.get(), {note, static_cast<std::size_t>(note_length)}, 0)) {
        if (saved > 0) write_all_at(file.get(), {front, static_cast<std::size_t>(saved)}, 0);
        return outcome;
    }
    return move_and_truncate(file.get(), size, note_length, keep, sync_error(file.get()));
}

namespace {

// starts_with and ends_with go through compare, whose range check an
// unoptimised build keeps, and with it the C++ runtime's throw.
bool begins_with(std::string_view text, std::string_view head) {
    return text.size() >= head.size() && std::memcmp(text.data(), head.data(), head.size()) == 0;
}

bool finishes_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() &&
           std::memcmp(text.data() + text.size() - tail.size(), tail.data(), tail.size()) == 0;
}

}  // namespace

bool xq::read_front_note(int fd, off_t &note_length, off_t &kept) {
    constexpr std::string_view head = "... [Log rotated at ";
    constexpr std::string_view middle = ", kept ";
    constexpr std::string_view tail = " bytes] ...\n";
    char front[kNoteCapacity];
    const ssize_t got = ::pread(fd, front, sizeof front, 0);
    if (got <= 0) return false;
    // No substr: its range check would bring in the C++ runtime's throw.
    const char *end =
        static_cast<const char *>(std::memchr(front, '\n', static_cast<std::size_t>(got)));
    if (end == nullptr) return false;
    std::string_view line(front, static_cast<std::size_t>(end - front) + 1);
    const std::size_t count_at = line.rfind(middle);
    if (!begins_with(line, head) || !finishes_with(line, tail) ||
        count_at == std::string_view::npos ||
        count_at + middle.size() + tail.size() >= line.size()) {
        return false;
    }
    const std::size_t length = line.size();
    line.remove_prefix(count_at + middle.size());
    line.remove_suffix(tail.size());
    if (line.size() > 12) return false;
    off_t count = 0;
    for (const char c : line) {
        if (c < '0' || c > '9') return false;
        count = count * 10 + (c - '0');
    }
    note_length = static_cast<off_t>(length);
    kept = count;
    return true;
}

xq::cut_outcome xq::finish_cut(const cut_target &target, off_t size, off_t note_length,
                               off_t kept) {
    unique_fd file;
    cut_outcome outcome;
    outcome.result = open_target(target, file);
    if (outcome.result != cut_result::cut) return outcome;
    return move_and_truncate(file.get(), size, note_length, kept, 0);
}
