// What a power cut can leave of the data logs, and the next start on each.
//
// A session (start, records, synced records, a cut, a clear, stop) runs once
// while this program records every call by which the library changes a
// file. The program defines those calls itself, and the library's calls
// bind to these definitions, so the ARM build under qemu records exactly as
// the host build does, with no preloaded helper. Stores through a shared
// mapping of a file make no call: at every recorded call, each file mapped
// shared (as /proc/self/maps lists them) is read back and compared with what
// the recorded calls left in it, and what differs counts as a write.
//
// From the record come the states a power cut could leave: for every prefix
// of the calls, the writes not yet forced to storage (fsync, fdatasync,
// sync_file_range, msync, a descriptor opened O_SYNC) all kept, all lost,
// each one lost alone (the newest few under emulation or a sanitizer), and the
// last call's write torn in half. Changes of
// names and sizes are kept in their order. Each distinct state is laid out
// in a private root, and a process that never ran the library starts it
// there: it must not crash, each channel must take a new record whole, and
// every record whose synced write returned before the power went must be
// there whole, unless a later clear removed it.
//
// Nothing here knows the files' formats: the states are replays of the
// recorded calls, whatever the files hold. Replaying the whole record must
// give exactly the files the session left, so that a call the recorder does
// not know fails the test instead of going unseen.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "data_log_files.h"
#include "processes.h"
#include "sandbox.h"
#include "xq_log.h"

namespace {

enum class Kind : std::uint8_t {
    create,
    write,
    truncate,
    chmod,
    unlink,
    rename,
    link,
    link_file,
    mkdir,
    rmdir,
    sync,
    sync_all,
    synced_record
};

// One recorded change. Texts (written bytes, paths) live in the arena.
struct Op {
    Kind kind;
    std::uint64_t file;     // inode of the file changed, synced or created
    std::int64_t value;     // write: offset; truncate: length; chmod/create/mkdir: mode;
                            // synced_record: channel
    std::uint32_t data_at;  // write: the bytes; synced_record: its text
    std::uint32_t data_length;
    std::uint32_t path_at;  // create, unlink, mkdir, rmdir; rename and link: the source
    std::uint32_t path_length;
    std::uint32_t to_at;  // rename and link: the destination
    std::uint32_t to_length;
};

constexpr std::size_t kMaxOps = 8192;
constexpr std::size_t kArenaSize = 16 << 20;
// In memory shared with the recording process.
struct Recording {
    bool on;
    bool broken;
    char broken_why[256];
    std::size_t op_count;
    Op ops[kMaxOps];
    std::size_t arena_used;
    char arena[kArenaSize];
};

Recording *recording = nullptr;

bool recording_on() {
    return recording != nullptr && recording->on && !recording->broken;
}

void break_recording(const char *why, const char *detail = "") {
    if (recording->broken) return;
    recording->broken = true;
    std::snprintf(recording->broken_why, sizeof recording->broken_why, "%s %s", why, detail);
}

std::uint32_t keep(const void *bytes, std::size_t length) {
    if (recording->arena_used + length > kArenaSize) {
        break_recording("arena full");
        return 0;
    }
    const std::uint32_t at = static_cast<std::uint32_t>(recording->arena_used);
    if (length != 0) std::memcpy(recording->arena + at, bytes, length);
    recording->arena_used += length;
    return at;
}

Op &add_op(Kind kind) {
    static Op spare;
    if (recording->op_count == kMaxOps) {
        break_recording("too many calls");
        return spare;
    }
    Op &op = recording->ops[recording->op_count++];
    op = Op{};
    op.kind = kind;
    return op;
}

void add_path_op(Kind kind, const char *path, std::uint64_t file = 0, std::int64_t value = 0) {
    if (path[0] != '/' && !(kind == Kind::create && path[0] == '\0'))
        break_recording("relative path", path);
    Op &op = add_op(kind);
    op.file = file;
    op.value = value;
    op.path_length = static_cast<std::uint32_t>(std::strlen(path));
    op.path_at = keep(path, op.path_length);
}

void add_two_path_op(Kind kind, const char *from, const char *to) {
    if (from[0] != '/' || to[0] != '/') break_recording("relative path", from);
    Op &op = add_op(kind);
    op.path_length = static_cast<std::uint32_t>(std::strlen(from));
    op.path_at = keep(from, op.path_length);
    op.to_length = static_cast<std::uint32_t>(std::strlen(to));
    op.to_at = keep(to, op.to_length);
}

void know_write(std::uint64_t file, std::int64_t offset, const char *bytes, std::size_t length);
void know_size(std::uint64_t file, std::int64_t size);

void add_write(std::uint64_t file, std::int64_t offset, const void *bytes, std::size_t length) {
    if (length == 0) return;
    know_write(file, offset, static_cast<const char *>(bytes), length);
    Op &op = add_op(Kind::write);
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

constexpr std::size_t kMaxKnownSize = 1 << 20;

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
        if (std::sscanf(line, "%*x-%*x %7s %*x %*x:%*x %llu %n", perms, &inode, &path_at) < 2)
            continue;
        std::string path = line + path_at;
        while (!path.empty() && (path.back() == '\n' || path.back() == ' '))
            path.pop_back();
        if (perms[1] != 'w' || perms[3] != 's' || inode == 0) continue;
        if (!path.starts_with("/data/") && !path.starts_with("/tmp/")) continue;
        mapped_files().emplace(inode, path);
    }
    std::fclose(maps);
}

// "start-end" of the mapping that holds address, as /proc/self/maps has it.
std::string mapping_range(const void *address) {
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

// Stores made through shared mappings since the last look, as writes: each
// mapped file is read back through its path and compared with what the
// recorded calls left in it.
void note_mapped_stores() {
    find_mapped_files();
    for (const auto &[file, path] : mapped_files()) {
        auto known = known_contents().find(file);
        if (known == known_contents().end()) {
            break_recording("a file from before the session, or a large one, is mapped:",
                            path.c_str());
            return;
        }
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
        if (now.size() != seen.size()) {
            break_recording("a mapped file changed size without a recorded call:", path.c_str());
            return;
        }
        std::size_t first = 0;
        while (first < now.size() && now[first] == seen[first])
            ++first;
        if (first == now.size()) continue;
        std::size_t last = now.size();
        while (now[last - 1] == seen[last - 1])
            --last;
        add_write(file, static_cast<std::int64_t>(first), now.data() + first, last - first);
    }
}

template <typename Function>
Function next_definition(const char *name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

void note_sync(int fd) {
    if (const std::uint64_t file = regular_file(fd)) add_op(Kind::sync).file = file;
}

// Where the next write on fd lands, and whether it reaches storage at once.
struct WritePlace {
    std::uint64_t file = 0;
    std::int64_t offset = 0;
    bool synchronous = false;
};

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

void note_write_at(const WritePlace &place, const void *bytes, ssize_t written) {
    if (place.file == 0 || written <= 0) return;
    add_write(place.file, place.offset, bytes, static_cast<std::size_t>(written));
    if (place.synchronous) add_op(Kind::sync).file = place.file;
}

void add_truncate(std::uint64_t file, std::int64_t size) {
    Op &op = add_op(Kind::truncate);
    op.file = file;
    op.value = size;
    know_size(file, size);
}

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
    const bool unnamed = (flags & O_TMPFILE) == O_TMPFILE;
    if (!recording_on() || ((flags & (O_CREAT | O_TRUNC)) == 0 && !unnamed))
        return real(dirfd, path, flags, mode);
    if (dirfd != AT_FDCWD && path[0] != '/') break_recording(name, "relative to a directory");
    note_mapped_stores();
    struct stat64 before;
    const bool existed = ::stat64(path, &before) == 0;
    const int fd = real(dirfd, path, flags, mode);
    struct stat64 st;
    if (fd < 0 || regular_file(fd, &st) == 0) return fd;
    if (unnamed || !existed) {
        // A file with no name yet gets one from linkat.
        add_path_op(Kind::create, unnamed ? "" : path, st.st_ino, st.st_mode & 07777);
        known_contents()[st.st_ino] = std::string();
    } else if ((flags & O_TRUNC) && before.st_size != 0) {
        add_truncate(st.st_ino, 0);
    }
    return fd;
}

mode_t mode_argument(int flags, va_list args) {
    return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

// The calls by which a file changes, each passed on to the C library and,
// while the session is recorded, noted. Paths are taken as the library
// gives them: absolute.
extern "C" {

int open(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return open_and_note(AT_FDCWD, path, flags, mode, "open");
}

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
        if (regular_file(fd, &st) != 0) {
            Op &op = add_op(Kind::chmod);
            op.file = st.st_ino;
            op.value = st.st_mode & 07777;
        }
    }
    return result;
}

int unlink(const char *path) noexcept {
    static const auto real = next_definition<int (*)(const char *)>("unlink");
    if (recording_on()) note_mapped_stores();
    const int result = real(path);
    if (recording_on() && result == 0) add_path_op(Kind::unlink, path);
    return result;
}

int unlinkat(int dirfd, const char *path, int flags) noexcept {
    static const auto real = next_definition<int (*)(int, const char *, int)>("unlinkat");
    if (recording_on()) note_mapped_stores();
    const int result = real(dirfd, path, flags);
    if (recording_on() && result == 0) {
        if (dirfd != AT_FDCWD && path[0] != '/') break_recording("unlinkat", "relative");
        add_path_op((flags & AT_REMOVEDIR) ? Kind::rmdir : Kind::unlink, path);
    }
    return result;
}

int rename(const char *from, const char *to) noexcept {
    static const auto real = next_definition<int (*)(const char *, const char *)>("rename");
    if (recording_on()) note_mapped_stores();
    const int result = real(from, to);
    if (recording_on() && result == 0) add_two_path_op(Kind::rename, from, to);
    return result;
}

int renameat(int from_dir, const char *from, int to_dir, const char *to) noexcept {
    static const auto real =
        next_definition<int (*)(int, const char *, int, const char *)>("renameat");
    if (recording_on()) note_mapped_stores();
    const int result = real(from_dir, from, to_dir, to);
    if (recording_on() && result == 0) add_two_path_op(Kind::rename, from, to);
    return result;
}

int linkat(int from_dir, const char *from, int to_dir, const char *to, int flags) noexcept {
    static const auto real =
        next_definition<int (*)(int, const char *, int, const char *, int)>("linkat");
    if (recording_on()) note_mapped_stores();
    const int result = real(from_dir, from, to_dir, to, flags);
    if (!recording_on() || result != 0) return result;
    int fd = -1;
    if ((flags & AT_EMPTY_PATH) && from[0] == '\0') fd = from_dir;
    if (std::sscanf(from, "/proc/self/fd/%d", &fd) == 1 || fd >= 0) {
        // A descriptor's file, perhaps one with no name, gets this one.
        if (to[0] != '/') break_recording("linkat", "relative");
        add_path_op(Kind::link_file, to, regular_file(fd));
    } else if (from[0] == '/' && to[0] == '/') {
        add_two_path_op(Kind::link, from, to);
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
        if (flags != 0) break_recording("renameat2", "with flags");
        add_two_path_op(Kind::rename, from, to);
    }
    return result;
}

int link(const char *from, const char *to) noexcept {
    static const auto real = next_definition<int (*)(const char *, const char *)>("link");
    const int result = real(from, to);
    if (recording_on() && result == 0) add_two_path_op(Kind::link, from, to);
    return result;
}

int mkdir(const char *path, mode_t mode) noexcept {
    static const auto real = next_definition<int (*)(const char *, mode_t)>("mkdir");
    const int result = real(path, mode);
    struct stat64 st;
    if (recording_on() && result == 0 && ::stat64(path, &st) == 0)
        add_path_op(Kind::mkdir, path, 0, st.st_mode & 07777);
    return result;
}

int rmdir(const char *path) noexcept {
    static const auto real = next_definition<int (*)(const char *)>("rmdir");
    const int result = real(path);
    if (recording_on() && result == 0) add_path_op(Kind::rmdir, path);
    return result;
}

int fsync(int fd) {
    static const auto real = next_definition<int (*)(int)>("fsync");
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
    if (recording_on() && result == 0) add_op(Kind::sync_all);
    return result;
}

void sync() noexcept {
    static const auto real = next_definition<void (*)()>("sync");
    if (recording_on()) note_mapped_stores();
    real();
    if (recording_on()) add_op(Kind::sync_all);
}

int msync(void *address, size_t length, int flags) {
    static const auto real = next_definition<int (*)(void *, size_t, int)>("msync");
    if (recording_on()) note_mapped_stores();
    const int result = real(address, length, flags);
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

namespace {

using xq_test::kChannels;
using xq_test::Outcome;
using xq_test::Sandbox;
using xq_test::SandboxOptions;

// ---- files as a tree of paths, and the record replayed on it -------------

struct FileObject {
    std::string bytes;
    int mode = 0644;
};

struct Tree {
    std::map<std::string, std::shared_ptr<FileObject>> files;
    std::map<std::string, int> dirs;  // path -> mode
    std::map<std::uint64_t, std::shared_ptr<FileObject>> by_inode;
};

// The places a session changes; everything under them is the state.
const char *const kStateRoots[] = {"/data", "/tmp"};

void scan(const std::string &path, Tree &tree) {
    struct stat64 st;
    if (::lstat64(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        tree.dirs[path] = st.st_mode & 07777;
        DIR *dir = ::opendir(path.c_str());
        if (dir == nullptr) return;
        while (const dirent64 *entry = ::readdir64(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") scan(path + "/" + name, tree);
        }
        ::closedir(dir);
    } else if (S_ISREG(st.st_mode)) {
        auto &object = tree.by_inode[st.st_ino];
        if (!object) {
            object = std::make_shared<FileObject>();
            object->bytes = xq_test::read_file(path);
            object->mode = st.st_mode & 07777;
        }
        tree.files[path] = object;
    }
}

Tree scan_state() {
    Tree tree;
    for (const char *root : kStateRoots)
        scan(root, tree);
    return tree;
}

// A deep copy: a replay must not change the tree it starts from.
Tree copy_tree(const Tree &tree) {
    Tree copy;
    copy.dirs = tree.dirs;
    std::map<const FileObject *, std::shared_ptr<FileObject>> copies;
    auto copied = [&](const std::shared_ptr<FileObject> &object) {
        auto &to = copies[object.get()];
        if (!to) to = std::make_shared<FileObject>(*object);
        return to;
    };
    for (const auto &[path, object] : tree.files)
        copy.files[path] = copied(object);
    for (const auto &[inode, object] : tree.by_inode)
        copy.by_inode[inode] = copied(object);
    return copy;
}

std::string text_at(const Recording &r, std::uint32_t at, std::uint32_t length) {
    return std::string(r.arena + at, length);
}

// What happens to the write at one index of the record in a state.
enum class Fate { kept, lost, torn };

// Applies ops [0, end) to tree; fate(i) for each write. False (and why)
// when the record cannot be replayed.
bool replay(const Recording &r, std::size_t end, Tree &tree,
            const std::function<Fate(std::size_t)> &fate, std::string *why) {
    for (std::size_t i = 0; i < end; ++i) {
        const Op &op = r.ops[i];
        const std::string path = text_at(r, op.path_at, op.path_length);
        auto object = [&]() -> FileObject * {
            auto found = tree.by_inode.find(op.file);
            return found == tree.by_inode.end() ? nullptr : found->second.get();
        };
        switch (op.kind) {
            case Kind::create: {
                auto made = std::make_shared<FileObject>();
                made->mode = static_cast<int>(op.value);
                if (!path.empty()) tree.files[path] = made;
                tree.by_inode[op.file] = made;
                break;
            }
            case Kind::write: {
                FileObject *file = object();
                if (file == nullptr) {
                    *why = "a write to a file the record never made";
                    return false;
                }
                const Fate f = fate(i);
                if (f == Fate::lost) break;
                std::string bytes = text_at(r, op.data_at, op.data_length);
                if (f == Fate::torn) bytes.resize(bytes.size() / 2);
                const std::size_t offset = static_cast<std::size_t>(op.value);
                if (file->bytes.size() < offset + bytes.size())
                    file->bytes.resize(offset + bytes.size());
                file->bytes.replace(offset, bytes.size(), bytes);
                break;
            }
            case Kind::truncate:
                if (FileObject *file = object())
                    file->bytes.resize(static_cast<std::size_t>(op.value));
                break;
            case Kind::chmod:
                if (FileObject *file = object()) file->mode = static_cast<int>(op.value);
                break;
            case Kind::unlink:
                tree.files.erase(path);
                break;
            case Kind::rename:
            case Kind::link: {
                const std::string to = text_at(r, op.to_at, op.to_length);
                auto found = tree.files.find(path);
                if (found == tree.files.end()) {
                    *why = "a rename or link of a file the record does not hold: " + path;
                    return false;
                }
                tree.files[to] = found->second;
                if (op.kind == Kind::rename) tree.files.erase(path);
                break;
            }
            case Kind::link_file:
                if (!tree.by_inode.contains(op.file)) {
                    *why = "a link to a file the record never made";
                    return false;
                }
                tree.files[path] = tree.by_inode[op.file];
                break;
            case Kind::mkdir:
                tree.dirs[path] = static_cast<int>(op.value);
                break;
            case Kind::rmdir:
                tree.dirs.erase(path);
                break;
            case Kind::sync:
            case Kind::sync_all:
            case Kind::synced_record:
                break;
        }
    }
    return true;
}

// The tree as text: paths, modes and contents in order.
std::string describe_tree(const Tree &tree) {
    std::string text;
    for (const auto &[path, mode] : tree.dirs)
        text += "d " + path + " " + std::to_string(mode) + "\n";
    for (const auto &[path, object] : tree.files) {
        text += "f " + path + " " + std::to_string(object->mode) + " " +
                std::to_string(object->bytes.size()) + "\n";
        text += object->bytes;
    }
    return text;
}

// The first path at which two trees differ, for the failure message.
std::string first_difference(const Tree &a, const Tree &b) {
    for (const auto &[path, mode] : a.dirs)
        if (!b.dirs.contains(path) || b.dirs.at(path) != mode)
            return "directory " + path + " mode " + std::to_string(mode) + " against " +
                   std::to_string(b.dirs.contains(path) ? b.dirs.at(path) : -1);
    for (const auto &[path, object] : a.files) {
        auto other = b.files.find(path);
        if (other == b.files.end()) return path + " is missing";
        const std::string &x = object->bytes, &y = other->second->bytes;
        if (object->mode != other->second->mode) return path + ": mode";
        if (x != y) {
            std::size_t at = 0;
            while (at < x.size() && at < y.size() && x[at] == y[at])
                ++at;
            return path + ": " + std::to_string(x.size()) + " against " + std::to_string(y.size()) +
                   " bytes, first differing at " + std::to_string(at);
        }
    }
    for (const auto &[path, object] : b.files)
        if (!a.files.contains(path)) return path + " was not expected";
    for (const auto &[path, mode] : b.dirs)
        if (!a.dirs.contains(path)) return "directory " + path + " was not expected";
    return "nothing";
}

// ---- laying a state out and starting the library on it -------------------

// Written by the prepare step into the private root, and looked for before
// anything is removed: the removal below must only ever run in there.
constexpr const char *kRootMarker = "/power-cut-root";

void remove_tree(const std::string &path) {
    struct stat64 st;
    if (::lstat64(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR *dir = ::opendir(path.c_str())) {
            std::vector<std::string> names;
            while (const dirent64 *entry = ::readdir64(dir)) {
                const std::string name = entry->d_name;
                if (name != "." && name != "..") names.push_back(name);
            }
            ::closedir(dir);
            for (const std::string &name : names)
                remove_tree(path + "/" + name);
        }
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}

bool lay_out(const Tree &tree) {
    struct stat64 st;
    if (::stat64(kRootMarker, &st) != 0) std::abort();
    for (const char *root : kStateRoots)
        remove_tree(root);
    ::umask(0);
    for (const auto &[path, mode] : tree.dirs)  // parents sort before children
        if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return false;
    std::map<const FileObject *, std::string> first_path;
    for (const auto &[path, object] : tree.files) {
        auto [at, fresh] = first_path.emplace(object.get(), path);
        if (!fresh) {
            if (::link(at->second.c_str(), path.c_str()) != 0) return false;
            continue;
        }
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                              static_cast<mode_t>(object->mode));
        if (fd < 0) return false;
        const bool written = ::write(fd, object->bytes.data(), object->bytes.size()) ==
                             static_cast<ssize_t>(object->bytes.size());
        ::close(fd);
        if (!written) return false;
    }
    ::umask(022);
    return true;
}

struct SyncedRecord {
    int channel;
    std::string text;
};

constexpr const char *kNewRecord = "after the power cut";

// Shared with each checking process: why it failed.
struct Verdict {
    char why[512];
};

bool has_whole_record(const std::string &content, const std::string &text) {
    for (const std::string &line : xq_test::lines_of(content)) {
        std::string found;
        if (xq_test::record_text(line, &found) && found == text &&
            content.find(line + "\n") != std::string::npos)
            return true;
    }
    return false;
}

// In a fresh process: the library's start, a new record on each channel,
// and the synced records that must have survived.
int start_on_state(const std::vector<SyncedRecord> &expected, Verdict *verdict) {
    xq_data_log_init();
    for (const auto &channel : kChannels) {
        if (xq_write_log_to_data(channel.index, "%s", kNewRecord) != 0) {
            std::snprintf(verdict->why, sizeof verdict->why, "a new record on %s was refused",
                          channel.path);
            return 1;
        }
        if (!has_whole_record(xq_test::read_file(channel.path), kNewRecord)) {
            std::snprintf(verdict->why, sizeof verdict->why, "the new record on %s is not whole",
                          channel.path);
            return 1;
        }
    }
    for (const SyncedRecord &record : expected) {
        if (!has_whole_record(xq_test::read_file(kChannels[record.channel].path), record.text)) {
            std::snprintf(verdict->why, sizeof verdict->why, "synced record \"%s\" lost from %s",
                          record.text.c_str(), kChannels[record.channel].path);
            return 1;
        }
    }
    xq_data_log_deinit();
    return 0;
}

// ---- the session ----------------------------------------------------------

constexpr int kSerial = DATA_LOG_RADAR_SERIAL;
constexpr int kFactory = DATA_LOG_FACTORY;

void synced(int channel, const std::string &text) {
    if (xq_write_log_to_data_sync(channel, "%s", text.c_str()) != 0) {
        break_recording("a synced record was refused:", text.c_str());
        return;
    }
    Op &op = add_op(Kind::synced_record);
    op.value = channel;
    op.data_length = static_cast<std::uint32_t>(text.size());
    op.data_at = keep(text.data(), text.size());
}

void plain(int channel, const std::string &text) {
    if (xq_write_log_to_data(channel, "%s", text.c_str()) != 0)
        break_recording("a record was refused:", text.c_str());
}

// The serial file starts this far below its limit, so that the session's
// records bring it to a cut.
constexpr long kBelowLimit = 2500;

void write_starting_files() {
    ::mkdir("/tmp", 01777);
    std::string old;
    const auto &serial = kChannels[kSerial];
    for (unsigned n = 0; old.size() < static_cast<std::size_t>(serial.max_size - kBelowLimit); ++n)
        old += "[2026-12-24 00:00:00] old " + xq_test::pattern_text(n, 90) + "\n";
    old.resize(static_cast<std::size_t>(serial.max_size - kBelowLimit - 1));
    old += "\n";
    const int fd = ::open(serial.path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ::write(fd, old.data(), old.size());
        ::close(fd);
    }
}

void run_session() {
    recording->on = true;
    xq_data_log_init();
    plain(kSerial, "plain 1");
    synced(kSerial, "synced 1");
    plain(kFactory, "plain 2");
    synced(kFactory, "synced 2");
    synced(kSerial, "synced 3");
    plain(kSerial, "plain 4 " + std::string(2400, 'x'));  // brings the cut
    synced(kSerial, "synced 5");
    plain(kSerial, "plain 6");
    if (xq_clear_data_log(kSerial) != 0) break_recording("the clear was refused");
    synced(kSerial, "synced 7");
    plain(kSerial, "plain 8");
    xq_data_log_deinit();
    note_mapped_stores();
    recording->on = false;
}

// The synced records that must be there after a cut following ops [0, end):
// those returned by then, unless their file was removed or renamed away
// after they were written.
std::vector<SyncedRecord> survivors(const Recording &r, std::size_t end) {
    std::vector<SyncedRecord> expected;
    for (std::size_t i = 0; i < end; ++i) {
        const Op &op = r.ops[i];
        if (op.kind == Kind::synced_record) {
            expected.push_back(
                {static_cast<int>(op.value), text_at(r, op.data_at, op.data_length)});
        } else if (op.kind == Kind::unlink || op.kind == Kind::rename) {
            const std::string path = text_at(r, op.path_at, op.path_length);
            std::erase_if(expected, [&](const SyncedRecord &record) {
                return path == kChannels[record.channel].path;
            });
        }
    }
    return expected;
}

// Whether the write at index i has reached storage by the end of ops
// [0, end).
bool forced_by(const Recording &r, std::size_t i, std::size_t end) {
    for (std::size_t j = i + 1; j < end; ++j) {
        const Op &op = r.ops[j];
        if (op.kind == Kind::sync_all || (op.kind == Kind::sync && op.file == r.ops[i].file))
            return true;
    }
    return false;
}

std::uint64_t fingerprint(const std::string &text) {
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

// How many of the single lost writes each prefix tries, counted from its
// newest: all of them in a plain host build, the newest few under emulation
// or a sanitizer, where every started process costs ten times as much.
std::size_t single_losses_per_prefix() {
#if defined(__arm__) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return 3;
#else
    return static_cast<std::size_t>(-1);
#endif
}

TEST(PowerCut, EveryStateAPowerCutLeavesStartsAndKeepsSyncedRecords) {
    XQ_REQUIRE_PRIVILEGES();
    SandboxOptions options;
    options.prepare = [](const std::string &root) {
        const int fd = ::open((root + kRootMarker).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
    };
    Sandbox sandbox(options);
    Outcome outcome = sandbox.run([] {
        write_starting_files();
        const Tree start = scan_state();
        recording = xq_test::shared_new<Recording>();
        const pid_t recorder = xq_test::fork_process([] {
            run_session();
            return 0;
        });
        CHILD_CHECK(xq_test::wait_for_child(recorder, 30000).exited_with(0));
        const Recording &r = *recording;
        CHILD_CHECK(!r.broken);
        if (r.broken) {
            xq_test::reportf("FAIL the record is incomplete: %s", r.broken_why);
            return 1;
        }
        const Tree end = scan_state();
        // The whole record, replayed, gives what the session left.
        Tree replayed = copy_tree(start);
        std::string why;
        CHILD_CHECK(replay(
            r, r.op_count, replayed, [](std::size_t) { return Fate::kept; }, &why));
        if (describe_tree(replayed) != describe_tree(end)) {
            xq_test::reportf("FAIL the recorded calls do not give the files the session left: %s",
                             first_difference(replayed, end).c_str());
            CHILD_CHECK(false);
            return 1;
        }

        std::set<std::uint64_t> seen;
        auto *verdict = xq_test::shared_new<Verdict>();
        int built = 0, checked = 0, failed = 0;
        auto try_state = [&](std::size_t prefix, const std::string &variant,
                             const std::function<Fate(std::size_t)> &fate) {
            ++built;
            Tree state = copy_tree(start);
            std::string reason;
            if (!replay(r, prefix, state, fate, &reason)) {
                ++failed;
                xq_test::reportf("FAIL replay after %zu calls: %s", prefix, reason.c_str());
                return;
            }
            const std::vector<SyncedRecord> expected = survivors(r, prefix);
            std::string key = describe_tree(state);
            for (const SyncedRecord &record : expected)
                key += "|" + std::to_string(record.channel) + record.text;
            if (!seen.insert(fingerprint(key)).second) return;
            ++checked;
            if (!lay_out(state)) {
                ++failed;
                xq_test::reportf("FAIL could not lay out the state after %zu calls", prefix);
                return;
            }
            verdict->why[0] = '\0';
            const pid_t starter = xq_test::fork_process(
                [&expected, verdict] { return start_on_state(expected, verdict); });
            const xq_test::Ending ending = xq_test::wait_for_child(starter, 20000);
            if (!ending.exited_with(0)) {
                if (++failed <= 10)
                    xq_test::reportf("FAIL after %zu of %zu calls, %s: %s", prefix, r.op_count,
                                     variant.c_str(),
                                     ending.signal != 0 ? strsignal(ending.signal)
                                     : !ending.in_time  ? "hung"
                                                        : verdict->why);
            }
        };

        for (std::size_t prefix = 0; prefix <= r.op_count; ++prefix) {
            std::vector<std::size_t> unforced;
            for (std::size_t i = 0; i < prefix; ++i)
                if (r.ops[i].kind == Kind::write && !forced_by(r, i, prefix)) unforced.push_back(i);
            try_state(prefix, "all kept", [](std::size_t) { return Fate::kept; });
            std::set<std::size_t> lost(unforced.begin(), unforced.end());
            try_state(prefix, "every unsynced write lost",
                      [&](std::size_t i) { return lost.count(i) ? Fate::lost : Fate::kept; });
            const std::size_t singles = std::min(unforced.size(), single_losses_per_prefix());
            for (std::size_t n = 0; n < singles; ++n) {
                const std::size_t alone = unforced[unforced.size() - 1 - n];
                try_state(prefix, "call " + std::to_string(alone) + "'s write lost",
                          [alone](std::size_t i) { return i == alone ? Fate::lost : Fate::kept; });
            }
            if (prefix > 0 && r.ops[prefix - 1].kind == Kind::write &&
                r.ops[prefix - 1].data_length > 1)
                try_state(prefix, "last write torn", [last = prefix - 1](std::size_t i) {
                    return i == last ? Fate::torn : Fate::kept;
                });
        }
        xq_test::reportf(
            "%zu calls recorded, %d states built, %d distinct states checked, %d "
            "failed",
            r.op_count, built, checked, failed);
        CHILD_CHECK_EQ(failed, 0);
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
    std::printf("%s\n", outcome.report.c_str());
}

}  // namespace
