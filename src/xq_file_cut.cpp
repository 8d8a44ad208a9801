#include "xq_file_cut.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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
// filesystems without it get the buffered move.
bool move_tail(int fd, off_t from, off_t to, off_t length) {
    while (length > 0) {
        off64_t in = from;
        off64_t out = to;
        const off_t span = length < from - to ? length : from - to;
        const ssize_t copied =
            ::copy_file_range(fd, &in, fd, &out, static_cast<std::size_t>(span), 0);
        if (copied < 0 && errno == EINTR) continue;
        if (copied < 0) return move_through_buffer(fd, from, to, length);
        if (copied == 0) return false;
        from += copied;
        to += copied;
        length -= copied;
    }
    return true;
}

}  // namespace

xq::cut_result xq::cut_file(const cut_target &target, off_t size, off_t keep,
                            std::string_view time) {
    char note[kNoteCapacity];
    const int formatted =
        std::snprintf(note, sizeof note, "... [Log rotated at %.*s, kept %ld bytes] ...\n",
                      static_cast<int>(time.size()), time.data(), static_cast<long>(keep));
    if (formatted < 0 || static_cast<std::size_t>(formatted) >= sizeof note) {
        return cut_result::failed;
    }
    const off_t note_length = formatted;

    // The channel's descriptor appends wherever it writes; the move needs
    // positioned writes. The path must still name the file being written.
    // A link there is never followed.
    struct stat st;
    unique_fd file(open_trusted_file(target.path, O_RDWR, 0, st));
    if (!file.valid() && !path_names_no_file_of_ours(errno)) return cut_result::failed;
    if (!file.valid() || st.st_dev != target.device || st.st_ino != target.inode) {
        return cut_result::file_replaced;
    }
    if (!move_tail(file.get(), size - keep, note_length, keep)) return cut_result::failed;
    if (!write_all_at(file.get(), {note, static_cast<std::size_t>(note_length)}, 0)) {
        return cut_result::failed;
    }
    // The moved tail must be on storage before the cut is: after a reset,
    // a cut that landed without it would have lost the newest bytes.
    if (::fdatasync(file.get()) != 0 && errno != EINVAL) return cut_result::failed;
    if (::ftruncate(file.get(), note_length + keep) != 0) return cut_result::failed;
    return cut_result::cut;
}

// The filesystem is full: the file's own blocks may be all the room there
// is. A cut in place needs no new block.
bool xq::plan_early_cut(int fd, off_t &size, off_t &keep) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_size < kSmallestEarlyCut) return false;
    size = st.st_size;
    keep = st.st_size / 2;
    return true;
}
