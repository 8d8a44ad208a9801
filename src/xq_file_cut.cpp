#include "xq_file_cut.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>

#include "xq_internal.h"
#include "xq_lock_file.h"

namespace {

// What a cut copies through where the kernel will not copy file to file.
constexpr std::size_t kCopyChunk = 4096;

constexpr std::size_t kCutPathCapacity = xq::kPathCapacity + 8;

__attribute__((noinline)) bool copy_through_stack(int from, int to, off_t offset, off_t length) {
    char chunk[kCopyChunk];
    while (length > 0) {
        const std::size_t wanted =
            length < off_t{kCopyChunk} ? static_cast<std::size_t>(length) : kCopyChunk;
        const ssize_t got = ::pread(from, chunk, wanted, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got == 0) errno = EIO;
            return false;
        }
        if (!xq::write_all(to, {chunk, static_cast<std::size_t>(got)})) return false;
        offset += got;
        length -= got;
    }
    return true;
}

// The kernel copies page to page with no buffer here; a kernel or
// filesystem that will not (EINVAL, ENOSYS, or nothing copied) gets the
// copy through the stack. A file that ends early stops the copy: the cut
// is not made.
bool copy_range(int from, int to, off_t offset, off_t length) {
    while (length > 0) {
        off_t at = offset;
        const std::size_t wanted =
            length < off_t{1 << 30} ? static_cast<std::size_t>(length) : std::size_t{1} << 30;
        const ssize_t copied = ::sendfile(to, from, &at, wanted);
        if (copied < 0 && errno == EINTR) continue;
        // Some filesystems say they copied nothing rather than refuse.
        if ((copied == 0 || (copied < 0 && (errno == EINVAL || errno == ENOSYS))) && at == offset)
            return copy_through_stack(from, to, offset, length);
        if (copied <= 0) {
            if (copied == 0) errno = EIO;
            return false;
        }
        offset += copied;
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

bool cut_path(const char *path, char (&out)[kCutPathCapacity]) {
    if (xq::stored_length(std::snprintf(out, sizeof out, "%s.cut", path), sizeof out) !=
        static_cast<int>(std::strlen(path) + 4)) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

// The new file, made by this process alone. A name left by a cut that
// stopped, or planted by another user where all may write (which root may
// remove), is removed first.
int create_cut_file(const char *name) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int fd =
            ::open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
        if (::unlink(name) != 0 && errno != ENOENT) return -1;
    }
    errno = EEXIST;
    return -1;
}

// EINVAL: a file that cannot be synced at all (not one of storage).
bool synced(int fd) {
    return ::fsync(fd) == 0 || errno == EINVAL;
}

// The path must still name the file being written; a link there is never
// followed.
bool still_at_path(const xq::cut_target &target) {
    struct stat st;
    if (xq::stat_of_link(target.path, st) == 0 && st.st_dev == target.device &&
        st.st_ino == target.inode)
        return true;
    errno = ESTALE;
    return false;
}

// The new file whole and on storage, with the old one's mode (never
// writable by others), before it takes the old one's place.
bool fill(int fd, const xq::cut_target &target, std::string_view note, off_t from, off_t kept) {
    return xq::write_all(fd, note) && copy_range(target.fd, fd, from, kept) &&
           ::fchmod(fd, target.mode & 0644) == 0 && synced(fd);
}

// Readers that open the path while the sequence is odd read on once it is
// even again, with the counts that go with what they opened.
//
// The name must still be this cut's own: where writers do not exclude each
// other for a moment (their lock was removed, and some have not yet taken
// the new one), another's cut may have taken the name meanwhile, and this
// one gives way to it (EBUSY).
bool put_in_place(int fd, const char *name, const xq::cut_target &target, xq::lock_file &shared,
                  off_t cut_bytes) {
    struct stat mine, named;
    if (xq::stat_of(fd, mine) != 0 || xq::stat_of_link(name, named) != 0 ||
        mine.st_dev != named.st_dev || mine.st_ino != named.st_ino) {
        errno = EBUSY;
        return false;
    }
    // Nor may the path name another file than the one cut by now.
    if (!still_at_path(target)) return false;
    shared.begin_replacement();
    const bool renamed = ::rename(name, target.path) == 0;
    const int error = errno;
    shared.end_replacement(false, renamed ? static_cast<std::uint64_t>(cut_bytes) : 0);
    errno = error;
    return renamed;
}

}  // namespace

bool xq::write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            if (written == 0) errno = ENOSPC;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

int xq::cut_file(const cut_target &target, lock_file &shared, off_t size, off_t keep,
                 std::string_view time) {
    char note[kNoteCapacity];
    int note_length = format_note(note, time, keep < 0 ? size / 2 : keep);
    // Fewer digits in the count can only shorten the note by one.
    if (keep < 0 && note_length > 0) {
        keep = (size - note_length) / 2;
        note_length = format_note(note, time, keep);
    }
    if (keep > size) keep = size;
    char name[kCutPathCapacity];
    if (note_length <= 0 || keep < 0) {
        errno = EINVAL;
        return -1;
    }
    if (!cut_path(target.path, name) || !still_at_path(target)) return -1;
    unique_fd fd(create_cut_file(name));
    if (!fd.valid()) return -1;
    if (!fill(fd.get(), target, {note, static_cast<std::size_t>(note_length)}, size - keep, keep) ||
        !put_in_place(fd.get(), name, target, shared, size - note_length - keep)) {
        const int error = errno;
        if (error != EBUSY) ::unlink(name);
        errno = error;
        return -1;
    }
    // Appending from here on, as the channel's file; the kernel's copy
    // cannot write to a file opened for appending.
    ::fcntl(fd.get(), F_SETFL, O_APPEND);
    return fd.release();
}

void xq::remove_cut_leftover(const char *path) {
    char name[kCutPathCapacity];
    struct stat st;
    // Only this user's own regular file: a name another user planted where
    // all may write is theirs to keep until a cut needs it.
    if (cut_path(path, name) && xq::stat_of_link(name, st) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == ::geteuid())
        ::unlink(name);
}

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
