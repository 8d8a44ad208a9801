/*
 * Stands in front of the C library's calls that create, change, link, remove or sync files, and
 * lists what they did, in order, in the record that `recording` points to. An interposer usually
 * looks for stores made through shared mappings, notes where the data will land, makes the real
 * call and then appends an operation, whose paths and bytes go into the record's arena. Mapped
 * stores are found by comparing files with an in-process model of what the recorded calls left in
 * them. Whatever cannot be described faithfully breaks the recording, after which calls are merely
 * passed on.
 */
#include "file_changes.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

// Null until a session is set up, and the interposers then only forward. The helpers that add
// operations dereference it unchecked, so they may run only after recording_on() or where a record
// is known to exist.
xq_test::ChangeRecord *xq_test::recording = nullptr;

namespace {

using namespace xq_test;

// Asked afresh on both sides of many real calls, because the look at mapped stores before the call
// may itself break the recording, and nothing more should then be added.
bool recording_on() {
    return recording != nullptr && recording->on && !recording->broken;
}

}  // namespace

// The first reason is the one kept: later failures are often consequences of it and return early.
// Setting `broken` also turns recording_on() false, so later calls go through unnoted. A long
// detail is cut to the size of broken_why.
void xq_test::break_recording(const char *why, const char *detail) {
    if (recording->broken) return;
    recording->broken = true;
    std::snprintf(recording->broken_why, sizeof recording->broken_why, "%s %s", why, detail);
}

namespace {

// Copies bytes to the end of the arena and returns their offset there, not a pointer. With
// arena_used at 10 and a length of 4 it returns 10 and leaves arena_used at 14. When the arena is
// full it returns 0, which is also a valid offset, so only `broken` tells the two apart.
std::uint32_t keep(const void *bytes, std::size_t length) {
    if (recording->arena_used + length > kArenaSize) {
        break_recording("arena full");
        return 0;
    }
    const std::uint32_t at = static_cast<std::uint32_t>(recording->arena_used);
    // An empty string_view may carry a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (length != 0) std::memcpy(recording->arena + at, bytes, length);
    recording->arena_used += length;
    return at;
}

// Hands out the next slot for the caller to fill in. When the list is full the caller gets a
// static spare instead, so no caller has to check: what it writes there is simply not part of the
// record.
FileChange &add_op(ChangeKind kind) {
    static FileChange spare;
    if (recording->op_count == kMaxOps) {
        break_recording("too many calls");
        return spare;
    }
    FileChange &op = recording->ops[recording->op_count++];
    // Clears whatever the slot held before, so fields that a kind of operation does not set read
    // as their defaults.
    op = FileChange{};
    op.kind = kind;
    return op;
}

void add_path_op(ChangeKind kind, const char *path, std::uint64_t file = 0,
                 std::int64_t value = 0) {
    // An empty path is accepted for a create alone, where it stands for a file opened with
    // O_TMPFILE that has no name yet. Other paths must be absolute, since the record does not keep
    // the working directory.
    if (path[0] != '/' && !(kind == ChangeKind::create && path[0] == '\0'))
        break_recording("relative path", path);
    FileChange &op = add_op(kind);
    op.file = file;
    op.value = value;
    op.path_length = static_cast<std::uint32_t>(std::strlen(path));
    // Stored without the terminating null byte, so a reader of the record must go by path_length.
    op.path_at = keep(path, op.path_length);
}

void add_two_path_op(ChangeKind kind, const char *from, const char *to) {
    if (from[0] != '/' || to[0] != '/') break_recording("relative path", from);
    FileChange &op = add_op(kind);
    op.path_length = static_cast<std::uint32_t>(std::strlen(from));
    op.path_at = keep(from, op.path_length);
    op.to_length = static_cast<std::uint32_t>(std::strlen(to));
    op.to_at = keep(to, op.to_length);
}

void know_write(std::uint64_t file, std::int64_t offset, const char *bytes, std::size_t length);
void know_size(std::uint64_t file, std::int64_t size);

void add_write(std::uint64_t file, std::int64_t offset, const void *bytes, std::size_t length) {
    if (length == 0) return;
    // The model is updated along with the list. Without this the next look at mapped stores would
    // find these bytes in the file, miss them in the model and record them a second time.
    know_write(file, offset, static_cast<const char *>(bytes), length);
    FileChange &op = add_op(ChangeKind::write);
    op.file = file;
    op.value = offset;
    op.data_length = static_cast<std::uint32_t>(length);
    op.data_at = keep(bytes, length);
}

// The regular file behind fd: its inode, or 0 when fd is something else.
std::uint64_t regular_file(int fd, struct stat64 *st_out = nullptr) {
    struct stat64 st;
    if (::fstat64(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    if (st_out != nullptr) *st_out = st;
    return st.st_ino;
}

// What the recorder knows each file made in the session holds, as the
// recorded calls left it: stores through a mapping are what differs.
// Lives in the recording process alone.
std::map<std::uint64_t, std::string> &known_contents() {
    static std::map<std::uint64_t, std::string> contents;
    return contents;
}

// Files mapped shared and writable at some time in the session: inode and
// path.
std::map<std::uint64_t, std::string> &mapped_files() {
    static std::map<std::uint64_t, std::string> files;
    return files;
}

// One MiB, 1048576 bytes. A file that grows past it is dropped from the model, which matters only
// if it is also mapped shared and writable: note_mapped_stores() then breaks the recording.
constexpr std::size_t kMaxKnownSize = 1 << 20;

// Applies a write to the modelled contents; files without an entry are ignored. A write past the
// end fills the gap with zero bytes, as a hole in a file reads: two bytes at offset 5 of a
// three-byte file make it seven long, with bytes 3 and 4 zero.
void know_write(std::uint64_t file, std::int64_t offset, const char *bytes, std::size_t length) {
    auto known = known_contents().find(file);
    if (known == known_contents().end()) return;
    std::string &content = known->second;
    const std::size_t at = static_cast<std::size_t>(offset);
    if (at + length > kMaxKnownSize) {
        known_contents().erase(known);
        return;
    }
    if (content.size() < at + length) content.resize(at + length);
    content.replace(at, length, bytes, length);
}

// Follows a change of length in the model. Growing adds zero bytes, as ftruncate does, and a size
// above kMaxKnownSize drops the entry.
void know_size(std::uint64_t file, std::int64_t size) {
    auto known = known_contents().find(file);
    if (known == known_contents().end()) return;
    if (static_cast<std::size_t>(size) > kMaxKnownSize)
        known_contents().erase(known);
    else
        known->second.resize(static_cast<std::size_t>(size));
}

// The shared, writable file mappings of this process, from the kernel's
// list (under qemu, the emulator's list of the guest's).
void find_mapped_files() {
    FILE *maps = std::fopen("/proc/self/maps", "re");
    if (maps == nullptr) {
        break_recording("/proc/self/maps", "cannot be read");
        return;
    }
    char line[1024];
    while (std::fgets(line, sizeof line, maps) != nullptr) {
        char perms[8] = {};
        unsigned long long inode = 0;
        int path_at = 0;
        // Only the permissions and the inode count towards the result of 2, because %n is not
        // counted. The space before %n skips the padding, so path_at is where the path begins.
        if (std::sscanf(line, "%*x-%*x %7s %*x %*x:%*x %llu %n", perms, &inode, &path_at) < 2)
            continue;
        std::string path = line + path_at;
        while (!path.empty() && (path.back() == '\n' || path.back() == ' '))
            path.pop_back();
        // Permissions read like "rw-s": index 1 is the write flag, and index 3 is 's' for shared
        // or 'p' for private. Private mappings are left out because their stores do not reach the
        // file, and inode 0 means that no file is behind the mapping.
        if (perms[1] != 'w' || perms[3] != 's' || inode == 0) continue;
        // Shared mappings of files elsewhere, for example under /run, are left alone; otherwise
        // they would break the recording as files with unknown contents.
        if (!path.starts_with("/data/") && !path.starts_with("/tmp/")) continue;
        // Entries stay after the mapping is gone, so stores made just before an munmap are still
        // found at the next look. An inode already listed keeps its first path.
        mapped_files().emplace(inode, path);
    }
    std::fclose(maps);
}

// "start-end" of the mapping that holds address, as /proc/self/maps has it.
std::string mapping_range(const void *address) {
    // The end address is exclusive, as in the kernel's list. The text is returned as it stands in
    // the line because msync uses it as a file name under /proc/self/map_files. An address in no
    // mapping gives an empty string.
    const auto at = reinterpret_cast<unsigned long long>(address);
    std::string found;
    if (FILE *maps = std::fopen("/proc/self/maps", "re")) {
        char line[1024];
        while (found.empty() && std::fgets(line, sizeof line, maps) != nullptr) {
            unsigned long long start = 0, end = 0;
            if (std::sscanf(line, "%llx-%llx", &start, &end) == 2 && start <= at && at < end)
                found = std::string(line, std::strchr(line, ' ') - line);
        }
        std::fclose(maps);
    }
    return found;
}

}  // namespace

// Stores made through shared mappings since the last look, as writes: each
// mapped file is read back through its path and compared with what the
// recorded calls left in it.
void xq_test::note_mapped_stores() {
    // Run before the real call in the interposers that use it, so that earlier stores come before
    // that call's own operation in the list.
    find_mapped_files();
    for (const auto &[file, path] : mapped_files()) {
        auto known = known_contents().find(file);
        // Without known contents there is nothing to compare with. Only files created during the
        // session get an entry, and they lose it on growing beyond kMaxKnownSize.
        if (known == known_contents().end()) {
            break_recording("a file from before the session, or a large one, is mapped:",
                            path.c_str());
            return;
        }
        // This goes through the open interposer below, but with neither O_CREAT nor O_TRUNC it is
        // passed straight on, so it does not come back into this function.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat64 st;
        std::string now;
        if (::fstat64(fd, &st) == 0 && st.st_ino == file) {
            now.resize(static_cast<std::size_t>(st.st_size));
            if (::pread(fd, now.data(), now.size(), 0) != static_cast<ssize_t>(now.size()))
                break_recording("a mapped file cannot be read back:", path.c_str());
        }
        ::close(fd);
        // Gone from the path: nothing more of it can be seen, or matter.
        if (st.st_ino != file) continue;
        const std::string &seen = known->second;
        // A store through a mapping cannot change a file's length, so a difference here means that
        // the length changed in some way the recorder did not see.
        if (now.size() != seen.size()) {
            break_recording("a mapped file changed size without a recorded call:", path.c_str());
            return;
        }
        // One write covers everything from the first to the last differing byte, equal bytes
        // between them included. If the model holds "aaaaaa" and the file "abacaa", first is 1 and
        // last is 4, and "bac" is recorded at offset 1. Several stores between two looks thus
        // appear as one write.
        std::size_t first = 0;
        while (first < now.size() && now[first] == seen[first])
            ++first;
        if (first == now.size()) continue;
        std::size_t last = now.size();
        // Needs no lower bound: the byte at `first` is known to differ, so the loop stops at first
        // + 1 at the latest.
        while (now[last - 1] == seen[last - 1])
            --last;
        // add_write also puts the bytes into the model, so the next look does not report the same
        // stores again.
        add_write(file, static_cast<std::int64_t>(first), now.data() + first, last - first);
    }
}

// Puts a marker into the list at the moment of the call. Its place among the writes and syncs is
// what counts: operations before it were noted by then, those after it were not.
void xq_test::note_synced_record(int channel, std::string_view text) {
    FileChange &op = add_op(ChangeKind::synced_record);
    op.value = channel;
    op.data_length = static_cast<std::uint32_t>(text.size());
    op.data_at = keep(text.data(), text.size());
}

namespace {

// RTLD_NEXT searches the objects loaded after this one, so an interposer gets the real function
// and not itself, which would recurse without end. Callers keep the result in a static, so each
// name is looked up once.
template <typename Function>
Function next_definition(const char *name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

// Descriptors of anything but a regular file, a directory for instance, add no operation.
void note_sync(int fd) {
    if (const std::uint64_t file = regular_file(fd)) add_op(ChangeKind::sync).file = file;
}

// Where the next write on fd lands, and whether it reaches storage at once.
struct WritePlace {
    std::uint64_t file = 0;
    std::int64_t offset = 0;
    bool synchronous = false;
};

// Must run before the real write, which moves the position and the end of the file. With O_APPEND
// the data lands at the current end whatever the position is; otherwise lseek by 0 reads the
// position without moving it. A file of 0 tells note_write_at to record nothing.
WritePlace place_of_next_write(int fd) {
    WritePlace place;
    struct stat64 st;
    place.file = regular_file(fd, &st);
    if (place.file == 0) return place;
    const int flags = ::fcntl(fd, F_GETFL);
    place.synchronous = (flags & (O_SYNC | O_DSYNC)) != 0;
    place.offset = (flags & O_APPEND) ? st.st_size : ::lseek(fd, 0, SEEK_CUR);
    return place;
}

// Records the bytes that were really written, not those asked for, so a short write is noted as
// short and a failed one not at all. On a descriptor opened with O_SYNC or O_DSYNC, a sync follows
// the write at once.
void note_write_at(const WritePlace &place, const void *bytes, ssize_t written) {
    if (place.file == 0 || written <= 0) return;
    add_write(place.file, place.offset, bytes, static_cast<std::size_t>(written));
    if (place.synchronous) add_op(ChangeKind::sync).file = place.file;
}

// The model is cut or extended together with the recorded operation; otherwise the next look at a
// mapped file would find two different sizes.
void add_truncate(std::uint64_t file, std::int64_t size) {
    FileChange &op = add_op(ChangeKind::truncate);
    op.file = file;
    op.value = size;
    know_size(file, size);
}

// Compares sizes instead of trusting the call's result, so a failed call or one that left the
// length alone adds nothing. This also suits posix_fallocate, which returns an error number and
// not -1.
void note_size_change(int fd, off_t before) {
    struct stat64 st;
    if (const std::uint64_t file = regular_file(fd, &st); file != 0 && st.st_size != before)
        add_truncate(file, st.st_size);
}

off_t size_of(int fd) {
    struct stat64 st;
    return ::fstat64(fd, &st) == 0 ? st.st_size : -1;
}

int open_and_note(int dirfd, const char *path, int flags, mode_t mode, const char *name) {
    using Real = int (*)(int, const char *, int, ...);
    static const auto real = next_definition<Real>("openat");
    // O_TMPFILE contains the bit of O_DIRECTORY, so all of its bits must be compared; a plain test
    // for any bit would take every directory open for an unnamed file.
    const bool unnamed = (flags & O_TMPFILE) == O_TMPFILE;
    // Opens that can neither create nor empty a file change nothing and are passed on without a
    // look at the mappings. The recorder's own read-only opens rely on this.
    if (!recording_on() || ((flags & (O_CREAT | O_TRUNC)) == 0 && !unnamed))
        return real(dirfd, path, flags, mode);
    if (dirfd != AT_FDCWD && path[0] != '/') break_recording(name, "relative to a directory");
    note_mapped_stores();
    struct stat64 before;
    // Has to be asked before the real open: afterwards the path exists either way, and a created
    // file could not be told from one that was there.
    const bool existed = ::stat64(path, &before) == 0;
    const int fd = real(dirfd, path, flags, mode);
    struct stat64 st;
    if (fd < 0 || regular_file(fd, &st) == 0) return fd;
    // The mode is read back from the file, so it is the one in force after the umask: 0666 asked
    // for under a umask of 022 is recorded as 0644.
    if (unnamed || !existed) {
        // A file with no name yet gets one from linkat.
        add_path_op(ChangeKind::create, unnamed ? "" : path, st.st_ino, st.st_mode & 07777);
        // Starts the model of a new file as empty. Assigning also discards contents left from a
        // deleted file whose inode number the system has used again.
        known_contents()[st.st_ino] = std::string();
    } else if ((flags & O_TRUNC) && before.st_size != 0) {
        // A file that was already empty adds nothing. One from before the session gets no entry in
        // the model here, because know_size changes only those that exist.
        add_truncate(st.st_ino, 0);
    }
    return fd;
}

mode_t mode_argument(int flags, va_list args) {
    return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

namespace {

bool next_write_refused = false;

}  // namespace

// Arms a single failure: the next call of the write interposer, on whatever descriptor, fails and
// disarms it. The other writing calls neither look at the flag nor clear it.
void xq_test::refuse_next_write() {
    next_write_refused = true;
}

// The calls by which a file changes, each passed on to the C library and,
// while the session is recorded, noted. Paths are taken as the library
// gives them: absolute.
namespace {

// The kernel's copy from file to file, which a cut makes: what it put
// there, read back.
template <typename Offset>
ssize_t record_sendfile(ssize_t (*real)(int, int, Offset *, size_t), int out, int in,
                        Offset *offset, size_t count) {
    // The offset argument belongs to the input file, so the place in the output comes from its
    // descriptor alone. The template exists because sendfile and sendfile64 differ only in the
    // type of that offset.
    if (!recording_on()) return real(out, in, offset, count);
    note_mapped_stores();
    const WritePlace place = place_of_next_write(out);
    const ssize_t copied = real(out, in, offset, count);
    if (copied > 0 && place.file != 0) {
        std::string bytes(static_cast<std::size_t>(copied), '\0');
        // pread leaves the descriptor's position where the copy put it. It needs `out` to be open
        // for reading too; on a write-only descriptor it fails and the recording breaks.
        if (::pread(out, bytes.data(), bytes.size(), place.offset) != copied)
            break_recording("sendfile", "not readable back");
        note_write_at(place, bytes.data(), copied);
    }
    return copied;
}

}  // namespace

extern "C" {

int open(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return open_and_note(AT_FDCWD, path, flags, mode, "open");
}

// Code built for 64-bit offsets binds to the names ending in 64, so these are interposed as well.
// The real call is the plain openat, hence O_LARGEFILE is added here to let a 32-bit process open
// files beyond 2 GiB.
int open64(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return open_and_note(AT_FDCWD, path, flags | O_LARGEFILE, mode, "open64");
}

int openat(int dirfd, const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return open_and_note(dirfd, path, flags, mode, "openat");
}

int openat64(int dirfd, const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return open_and_note(dirfd, path, flags | O_LARGEFILE, mode, "openat64");
}

ssize_t write(int fd, const void *bytes, size_t count) {
    static const auto real = next_definition<ssize_t (*)(int, const void *, size_t)>("write");
    // Comes before the check for a session, so the refusal works without a recording too. Nothing
    // reaches the file and nothing is noted; the caller sees what a full disk would give.
    if (next_write_refused) {
        next_write_refused = false;
        errno = ENOSPC;
        return -1;
    }
    if (!recording_on()) return real(fd, bytes, count);
    note_mapped_stores();
    const WritePlace place = place_of_next_write(fd);
    const ssize_t written = real(fd, bytes, count);
    note_write_at(place, bytes, written);
    return written;
}

ssize_t writev(int fd, const iovec *parts, int count) {
    static const auto real = next_definition<ssize_t (*)(int, const iovec *, int)>("writev");
    if (!recording_on()) return real(fd, parts, count);
    note_mapped_stores();
    const WritePlace place = place_of_next_write(fd);
    const ssize_t written = real(fd, parts, count);
    std::string bytes;
    // Joins the parts and cuts them to what was written: parts of 3 and 5 bytes with a result of 6
    // leave all of the first and 3 bytes of the second.
    for (int i = 0; i < count; ++i)
        bytes.append(static_cast<const char *>(parts[i].iov_base), parts[i].iov_len);
    if (written > 0) bytes.resize(static_cast<std::size_t>(written));
    note_write_at(place, bytes.data(), written);
    return written;
}

ssize_t pwrite(int fd, const void *bytes, size_t count, off_t offset) {
    static const auto real =
        next_definition<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
    if (!recording_on()) return real(fd, bytes, count, offset);
    note_mapped_stores();
    WritePlace place = place_of_next_write(fd);
    place.offset = offset;
    const ssize_t written = real(fd, bytes, count, offset);
    note_write_at(place, bytes, written);
    return written;
}

ssize_t pwrite64(int fd, const void *bytes, size_t count, off64_t offset) {
    static const auto real =
        next_definition<ssize_t (*)(int, const void *, size_t, off64_t)>("pwrite64");
    if (!recording_on()) return real(fd, bytes, count, offset);
    note_mapped_stores();
    WritePlace place = place_of_next_write(fd);
    place.offset = offset;
    const ssize_t written = real(fd, bytes, count, offset);
    note_write_at(place, bytes, written);
    return written;
}

ssize_t copy_file_range(int in, off64_t *in_offset, int out, off64_t *out_offset, size_t length,
                        unsigned flags) {
    static const auto real =
        next_definition<ssize_t (*)(int, off64_t *, int, off64_t *, size_t, unsigned)>(
            "copy_file_range");
    if (!recording_on()) return real(in, in_offset, out, out_offset, length, flags);
    note_mapped_stores();
    WritePlace place = place_of_next_write(out);
    // Read before the real call because the kernel advances *out_offset by the bytes copied. With
    // a null out_offset the descriptor's own position, already in `place`, is the right one.
    if (out_offset != nullptr) place.offset = *out_offset;
    const ssize_t copied = real(in, in_offset, out, out_offset, length, flags);
    if (copied > 0 && place.file != 0) {
        // What the copy put there, read back.
        std::string bytes(static_cast<std::size_t>(copied), '\0');
        if (::pread(out, bytes.data(), bytes.size(), place.offset) != copied)
            break_recording("copy_file_range", "not readable back");
        note_write_at(place, bytes.data(), copied);
    }
    return copied;
}

ssize_t sendfile(int out, int in, off_t *offset, size_t count) noexcept {
    static const auto real = next_definition<ssize_t (*)(int, int, off_t *, size_t)>("sendfile");
    return record_sendfile(real, out, in, offset, count);
}

ssize_t sendfile64(int out, int in, off64_t *offset, size_t count) noexcept {
    static const auto real =
        next_definition<ssize_t (*)(int, int, off64_t *, size_t)>("sendfile64");
    return record_sendfile(real, out, in, offset, count);
}

int ftruncate(int fd, off_t length) noexcept {
    static const auto real = next_definition<int (*)(int, off_t)>("ftruncate");
    if (!recording_on()) return real(fd, length);
    note_mapped_stores();
    const off_t before = size_of(fd);
    const int result = real(fd, length);
    note_size_change(fd, before);
    return result;
}

int ftruncate64(int fd, off64_t length) noexcept {
    static const auto real = next_definition<int (*)(int, off64_t)>("ftruncate64");
    if (!recording_on()) return real(fd, length);
    note_mapped_stores();
    const off_t before = size_of(fd);
    const int result = real(fd, length);
    note_size_change(fd, before);
    return result;
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
    static const auto real = next_definition<int (*)(int, int, off_t, off_t)>("fallocate");
    if (!recording_on()) return real(fd, mode, offset, length);
    note_mapped_stores();
    const off_t before = size_of(fd);
    const int result = real(fd, mode, offset, length);
    // Other modes can punch holes, zero ranges or shift data, none of which a comparison of sizes
    // would show, so the recording is given up.
    if (mode & ~FALLOC_FL_KEEP_SIZE) break_recording("fallocate", "with a mode that changes bytes");
    note_size_change(fd, before);
    return result;
}

int fallocate64(int fd, int mode, off64_t offset, off64_t length) {
    static const auto real = next_definition<int (*)(int, int, off64_t, off64_t)>("fallocate64");
    if (!recording_on()) return real(fd, mode, offset, length);
    note_mapped_stores();
    const off_t before = size_of(fd);
    const int result = real(fd, mode, offset, length);
    if (mode & ~FALLOC_FL_KEEP_SIZE)
        break_recording("fallocate64", "with a mode that changes bytes");
    note_size_change(fd, before);
    return result;
}

int posix_fallocate(int fd, off_t offset, off_t length) {
    static const auto real = next_definition<int (*)(int, off_t, off_t)>("posix_fallocate");
    if (!recording_on()) return real(fd, offset, length);
    note_mapped_stores();
    const off_t before = size_of(fd);
    const int result = real(fd, offset, length);
    note_size_change(fd, before);
    return result;
}

int posix_fallocate64(int fd, off64_t offset, off64_t length) {
    static const auto real = next_definition<int (*)(int, off64_t, off64_t)>("posix_fallocate64");
    if (!recording_on()) return real(fd, offset, length);
    note_mapped_stores();
    const off_t before = size_of(fd);
    const int result = real(fd, offset, length);
    note_size_change(fd, before);
    return result;
}

int fchmod(int fd, mode_t mode) noexcept {
    static const auto real = next_definition<int (*)(int, mode_t)>("fchmod");
    const int result = real(fd, mode);
    if (recording_on() && result == 0) {
        struct stat64 st;
        // Reads the mode back after the call; the mask 07777 drops the file type and keeps the
        // permission, set-id and sticky bits.
        if (regular_file(fd, &st) != 0) {
            FileChange &op = add_op(ChangeKind::chmod);
            op.file = st.st_ino;
            op.value = st.st_mode & 07777;
        }
    }
    return result;
}

int unlink(const char *path) noexcept {
    static const auto real = next_definition<int (*)(const char *)>("unlink");
    // Must come before the removal: afterwards the path no longer leads to the file, and stores
    // made through its mapping could not be read back.
    if (recording_on()) note_mapped_stores();
    const int result = real(path);
    if (recording_on() && result == 0) add_path_op(ChangeKind::unlink, path);
    return result;
}

int unlinkat(int dirfd, const char *path, int flags) noexcept {
    static const auto real = next_definition<int (*)(int, const char *, int)>("unlinkat");
    if (recording_on()) note_mapped_stores();
    const int result = real(dirfd, path, flags);
    if (recording_on() && result == 0) {
        if (dirfd != AT_FDCWD && path[0] != '/') break_recording("unlinkat", "relative");
        // With AT_REMOVEDIR unlinkat acts as rmdir, so it is recorded as the same kind as that
        // call.
        add_path_op((flags & AT_REMOVEDIR) ? ChangeKind::rmdir : ChangeKind::unlink, path);
    }
    return result;
}

int rename(const char *from, const char *to) noexcept {
    static const auto real = next_definition<int (*)(const char *, const char *)>("rename");
    if (recording_on()) note_mapped_stores();
    const int result = real(from, to);
    if (recording_on() && result == 0) add_two_path_op(ChangeKind::rename, from, to);
    return result;
}

int renameat(int from_dir, const char *from, int to_dir, const char *to) noexcept {
    static const auto real =
        next_definition<int (*)(int, const char *, int, const char *)>("renameat");
    if (recording_on()) note_mapped_stores();
    const int result = real(from_dir, from, to_dir, to);
    if (recording_on() && result == 0) add_two_path_op(ChangeKind::rename, from, to);
    return result;
}

int linkat(int from_dir, const char *from, int to_dir, const char *to, int flags) noexcept {
    static const auto real =
        next_definition<int (*)(int, const char *, int, const char *, int)>("linkat");
    if (recording_on()) note_mapped_stores();
    const int result = real(from_dir, from, to_dir, to, flags);
    if (!recording_on() || result != 0) return result;
    int fd = -1;
    // A file can be named by its descriptor in two ways: an empty `from` with AT_EMPTY_PATH, where
    // from_dir is the descriptor, or a path such as "/proc/self/fd/7", from which sscanf reads 7.
    // Otherwise fd stays -1 and `from` counts as an ordinary path.
    if ((flags & AT_EMPTY_PATH) && from[0] == '\0') fd = from_dir;
    if (std::sscanf(from, "/proc/self/fd/%d", &fd) == 1 || fd >= 0) {
        // A descriptor's file, perhaps one with no name, gets this one.
        if (to[0] != '/') break_recording("linkat", "relative");
        // Identified by inode, because a file made with O_TMPFILE was recorded with an empty path
        // and has no other name to refer to.
        add_path_op(ChangeKind::link_file, to, regular_file(fd));
    } else if (from[0] == '/' && to[0] == '/') {
        add_two_path_op(ChangeKind::link, from, to);
    } else {
        break_recording("linkat", "relative");
    }
    return result;
}

int renameat2(int from_dir, const char *from, int to_dir, const char *to,
              unsigned int flags) noexcept {
    static const auto real =
        next_definition<int (*)(int, const char *, int, const char *, unsigned int)>("renameat2");
    if (recording_on()) note_mapped_stores();
    const int result = real(from_dir, from, to_dir, to, flags);
    if (recording_on() && result == 0) {
        // Flags such as RENAME_EXCHANGE give the call another meaning than a plain rename, so a
        // successful call with any flag breaks the recording.
        if (flags != 0) break_recording("renameat2", "with flags");
        add_two_path_op(ChangeKind::rename, from, to);
    }
    return result;
}

int link(const char *from, const char *to) noexcept {
    static const auto real = next_definition<int (*)(const char *, const char *)>("link");
    const int result = real(from, to);
    if (recording_on() && result == 0) add_two_path_op(ChangeKind::link, from, to);
    return result;
}

int mkdir(const char *path, mode_t mode) noexcept {
    static const auto real = next_definition<int (*)(const char *, mode_t)>("mkdir");
    const int result = real(path, mode);
    struct stat64 st;
    // The mode is read back for the same reason as in open_and_note: the umask may have taken bits
    // away.
    if (recording_on() && result == 0 && ::stat64(path, &st) == 0)
        add_path_op(ChangeKind::mkdir, path, 0, st.st_mode & 07777);
    return result;
}

int rmdir(const char *path) noexcept {
    static const auto real = next_definition<int (*)(const char *)>("rmdir");
    const int result = real(path);
    if (recording_on() && result == 0) add_path_op(ChangeKind::rmdir, path);
    return result;
}

int fsync(int fd) {
    static const auto real = next_definition<int (*)(int)>("fsync");
    // Stores made so far are covered by this sync, so they have to stand before it in the list.
    // The sync itself is added only once the real call has succeeded.
    if (recording_on()) note_mapped_stores();
    const int result = real(fd);
    if (recording_on() && result == 0) note_sync(fd);
    return result;
}

int fdatasync(int fd) {
    static const auto real = next_definition<int (*)(int)>("fdatasync");
    if (recording_on()) note_mapped_stores();
    const int result = real(fd);
    if (recording_on() && result == 0) note_sync(fd);
    return result;
}

int sync_file_range(int fd, off64_t offset, off64_t length, unsigned int flags) {
    static const auto real =
        next_definition<int (*)(int, off64_t, off64_t, unsigned int)>("sync_file_range");
    if (recording_on()) note_mapped_stores();
    const int result = real(fd, offset, length, flags);
    // Only a range written and waited for is on storage; the whole file
    // stands in for the range.
    if (recording_on() && result == 0 && (flags & SYNC_FILE_RANGE_WAIT_AFTER)) note_sync(fd);
    return result;
}

int syncfs(int fd) noexcept {
    static const auto real = next_definition<int (*)(int)>("syncfs");
    if (recording_on()) note_mapped_stores();
    const int result = real(fd);
    // Recorded as a sync of everything, although syncfs covers just the file system that holds fd.
    if (recording_on() && result == 0) add_op(ChangeKind::sync_all);
    return result;
}

void sync() noexcept {
    static const auto real = next_definition<void (*)()>("sync");
    if (recording_on()) note_mapped_stores();
    real();
    if (recording_on()) add_op(ChangeKind::sync_all);
}

int msync(void *address, size_t length, int flags) {
    static const auto real = next_definition<int (*)(void *, size_t, int)>("msync");
    if (recording_on()) note_mapped_stores();
    const int result = real(address, length, flags);
    // Only MS_SYNC waits until the data is written; MS_ASYNC returns earlier and therefore counts
    // as no sync. The whole file is noted even when the address range covers part of it.
    if (recording_on() && result == 0 && (flags & MS_SYNC)) {
        // Which file: the mapping that holds the address.
        const int fd = ::open(("/proc/self/map_files/" + mapping_range(address)).c_str(),
                              O_RDONLY | O_CLOEXEC);
        if (fd < 0) break_recording("msync", "of a mapping not found");
        if (fd >= 0) {
            note_sync(fd);
            ::close(fd);
        }
    }
    return result;
}

}  // extern "C"
