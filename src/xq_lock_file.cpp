// The lock a data file's processes share, in its three homes, and the trust
// rules for the files at the channels' paths. /tmp and /dev/shm are shared
// with every local user: a link, FIFO or another user's file planted there
// must never make this process write, cut or map what is not its own, and
// nothing another user can do to these files may raise a signal in it.
#include "xq_lock_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "xq_internal.h"

namespace xq {

// The content of a lock file, the same in every process that maps it. The
// previous version's processes know only `header`, and check its layout:
// what came later lies behind it, in bytes they never read or write.
struct shared_channel_state {
    struct {
        char magic[8];
        std::uint32_t layout;
        std::uint32_t clear_count;
        pthread_mutex_t mutex;
    } header;
    // Valid when its magic is there: a state that a process of the previous
    // version made new holds whatever was in these bytes before.
    struct alignas(8) {
        char magic[8];
        std::uint64_t cut_bytes;
        // A holder died and no writer has repaired what it left yet: a
        // reader that took the lock from it first must not hide that.
        std::uint32_t holder_died;
    } counts;
};

namespace {

constexpr char kLockFileMagic[8] = "xq_lock";
constexpr char kCountsMagic[8] = "xq_cuts";
// A lock file made by a build with another mutex layout is not this one's.
// The size is the header's: the previous version's processes compute it
// so, and must find the same word.
constexpr std::uint32_t kLockFileLayout =
    1u << 24 | sizeof(shared_channel_state::header) << 8 | sizeof(pthread_mutex_t);
constexpr std::size_t kLockFileSize = 128;
static_assert(sizeof(shared_channel_state) <= kLockFileSize);
// Where the previous version's header ends, on every target: the counts
// start behind it (its mutex is 24 bytes on 32-bit ARM, 40 on x86-64).
static_assert(offsetof(shared_channel_state, counts) >= sizeof(shared_channel_state::header));

// How long opening a channel waits for another process that is making the
// lock file.
constexpr int kLockFileSetupTries = 100;
constexpr long kLockFileSetupPauseNanoseconds = 10'000'000;

// The memory-backed directories that may hold the state of a data file
// elsewhere, in the order they are tried: /dev/shm, else a /tmp on tmpfs
// (a device without /dev/shm mounted).
constexpr const char *kSharedMemoryDirs[] = {"/dev/shm", "/tmp"};

// The claims on a data file lie far past any data (a channel's file stays
// below a few MiB), within what a 32-bit off_t reaches.
constexpr off_t kClaimBase = off_t{1} << 30;
constexpr off_t kClaimSpan = off_t{1} << 20;
// How long a claim waits for a writer of the data_file home to end its
// record.
constexpr int kClaimTries = 100;

// How long a record that moves to a new file waits for its lock.
constexpr long kMoveLockSeconds = 1;

// How a writer of the data_file home paces its tries for the lock: it
// starts short, as a record holds it for microseconds.
constexpr long kFirstLockPauseNanoseconds = 200'000;
constexpr long kLongestLockPauseNanoseconds = 10'000'000;

bool header_valid(const shared_channel_state &state) {
    return std::memcmp(state.header.magic, kLockFileMagic, sizeof kLockFileMagic) == 0 &&
           state.header.layout == kLockFileLayout;
}

// A filesystem (or a seccomp profile) that does not give what the shared
// state needs: the lock goes to the data_file home instead. Set as errno
// by the steps below, apart from the refusals that are reported.
constexpr int kStateUnsupported = ENOLCK;

// JFFS2 refuses writable shared mappings (EINVAL), as do some device
// nodes (ENODEV).
shared_channel_state *map_lock_file(int fd) {
    void *mapping = ::mmap(nullptr, kLockFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapping != MAP_FAILED) return static_cast<shared_channel_state *>(mapping);
    if (errno == EINVAL || errno == ENODEV) errno = kStateUnsupported;
    return nullptr;
}

bool flock_unsupported(int error) {
    return error == ENOSYS || error == EINVAL || error == ENOLCK || error == EOPNOTSUPP;
}

bool take_flock(int fd, int operation) {
    if (::flock(fd, operation) == 0) return true;
    if (flock_unsupported(errno)) errno = kStateUnsupported;
    return false;
}

// Reserves the state's blocks. Where the filesystem or a seccomp profile
// refuses to reserve them (EPERM, EOPNOTSUPP), writing the bytes gives
// them their blocks as well: tmpfs never gives them back.
__attribute__((cold)) bool reserve_blocks(int fd) {
    const int error = ::posix_fallocate(fd, 0, kLockFileSize);
    if (error == 0) return true;
    if (error != EPERM && error != EOPNOTSUPP && error != ENOSYS && error != EINVAL) {
        errno = error;
        return false;
    }
    static constexpr char zeros[kLockFileSize] = {};
    std::size_t done = 0;
    while (done < kLockFileSize) {
        const ssize_t written =
            ::pwrite(fd, zeros + done, kLockFileSize - done, static_cast<off_t>(done));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            if (written == 0) errno = ENOSPC;
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

// Anyone who can write the lock file can shorten it under every writer's
// mapping, and the next record there would die of SIGBUS.
bool writable_by_others(const struct stat &st) {
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Called with the flock held exclusively, so no other process uses the
// state: whatever the file holds (nothing, zeros after a power cut, another
// program's bytes) was left by processes that are gone, and is made new.
// Its blocks are reserved before the first store through the mapping: on a
// full filesystem a store into a page without one raises SIGBUS, where
// posix_fallocate says ENOSPC.
__attribute__((cold)) shared_channel_state *make_shared_state(int fd, const struct stat &st) {
    if (st.st_size > static_cast<off_t>(kLockFileSize) && ::ftruncate(fd, kLockFileSize) != 0) {
        return nullptr;
    }
    if (!reserve_blocks(fd)) return nullptr;
    shared_channel_state *state = map_lock_file(fd);
    if (state == nullptr) return nullptr;
    pthread_mutexattr_t attributes;
    bool made = ::pthread_mutexattr_init(&attributes) == 0;
    if (made) {
        ::pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
        ::pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
        made = ::pthread_mutex_init(&state->header.mutex, &attributes) == 0;
        ::pthread_mutexattr_destroy(&attributes);
    }
    if (!made) {
        ::munmap(state, kLockFileSize);
        errno = ENOMEM;
        return nullptr;
    }
    state->counts.cut_bytes = 0;
    state->counts.holder_died = 0;
    std::memcpy(state->counts.magic, kCountsMagic, sizeof kCountsMagic);
    state->header.layout = kLockFileLayout;
    state->header.clear_count = 0;
    std::memcpy(state->header.magic, kLockFileMagic, sizeof kLockFileMagic);
    return state;
}

// Another process holds the flock exclusively while it makes the state:
// wait for it a little.
bool take_shared_flock(int fd) {
    for (int attempt = 0; attempt < kLockFileSetupTries; ++attempt) {
        if (take_flock(fd, LOCK_SH | LOCK_NB)) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        const timespec pause{0, kLockFileSetupPauseNanoseconds};
        ::nanosleep(&pause, nullptr);
    }
    errno = EWOULDBLOCK;
    return false;
}

// Maps the state that other processes use: it must be exactly what one of
// them made.
__attribute__((cold)) shared_channel_state *join_shared_state(int fd) {
    struct stat st;
    if (!take_shared_flock(fd) || xq::stat_of(fd, st) != 0) return nullptr;
    if (st.st_size != static_cast<off_t>(kLockFileSize)) {
        errno = EINVAL;
        return nullptr;
    }
    shared_channel_state *state = map_lock_file(fd);
    if (state != nullptr && !header_valid(*state)) {
        ::munmap(state, kLockFileSize);
        errno = EINVAL;
        return nullptr;
    }
    return state;
}

// Anything a path may hold that a file name may not, or that would make two
// paths share a name, is written as %XX: letters, digits, '.', '_' and '-'
// stay as they are, '/' becomes %2F.
__attribute__((cold)) bool shared_memory_name(const char *dir, const char *data_path,
                                              char (&name)[kPathCapacity]) {
    constexpr char kHex[] = "0123456789ABCDEF";
    constexpr std::string_view kSuffix = ".lock";
    const int prefix =
        stored_length(std::snprintf(name, sizeof name, "%s/xq_log", dir), sizeof name);
    if (prefix < 0 || static_cast<std::size_t>(prefix) + 1 >= sizeof name) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::size_t length = static_cast<std::size_t>(prefix);
    for (const char *c = data_path; *c != '\0'; ++c) {
        const unsigned char byte = static_cast<unsigned char>(*c);
        const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                           (byte >= '0' && byte <= '9') || byte == '.' || byte == '_' ||
                           byte == '-';
        if (length + 3 + kSuffix.size() >= sizeof name) {
            errno = ENAMETOOLONG;
            return false;
        }
        if (plain) {
            name[length++] = static_cast<char>(byte);
        } else {
            name[length++] = '%';
            name[length++] = kHex[byte >> 4];
            name[length++] = kHex[byte & 15];
        }
    }
    std::memcpy(name + length, kSuffix.data(), kSuffix.size());
    name[length + kSuffix.size()] = '\0';
    return true;
}

__attribute__((cold)) bool beside_path(const char *data_path, char (&lock_path)[kPathCapacity]) {
    if (stored_length(std::snprintf(lock_path, sizeof lock_path, "%s.lock", data_path),
                      sizeof lock_path) != static_cast<int>(std::strlen(data_path) + 5)) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

bool in_memory(const struct statfs &fs) {
    // A signed word on 32-bit targets, where RAMFS_MAGIC does not fit it.
    const auto type = static_cast<std::uint32_t>(fs.f_type);
    return type == TMPFS_MAGIC || type == RAMFS_MAGIC;
}

// The directory of the data file is memory-backed.
__attribute__((cold)) bool data_directory_in_memory(const char *data_path) {
    char directory[kPathCapacity];
    if (stored_length(std::snprintf(directory, sizeof directory, "%s", data_path),
                      sizeof directory) < 0)
        return false;
    char *slash = std::strrchr(directory, '/');
    if (slash == nullptr) return false;
    slash[slash == directory ? 1 : 0] = '\0';
    struct statfs fs;
    return ::statfs(directory, &fs) == 0 && in_memory(fs);
}

// A directory holds state only when it is memory-backed and no other user
// can take a name there from under this one: root's, and sticky where all
// may write. A link to it (/dev/shm -> /run/shm) is followed; it is root's.
__attribute__((cold)) bool shared_memory_usable(const char *dir) {
    struct statfs fs;
    struct stat st;
    return ::statfs(dir, &fs) == 0 && in_memory(fs) && ::stat(dir, &st) == 0 &&
           S_ISDIR(st.st_mode) && st.st_uid == 0 &&
           ((st.st_mode & S_IWOTH) == 0 || (st.st_mode & S_ISVTX) != 0);
}

enum class state_outcome { attached, refused, unsupported };

__attribute__((cold)) state_outcome attach_state(lock_file &file, const char *path) {
    struct stat st;
    unique_fd fd(open_trusted_file(path, O_RDWR | O_CREAT, 0644, st));
    if (!fd.valid()) return state_outcome::refused;
    if (writable_by_others(st)) {
        errno = EACCES;
        return state_outcome::refused;
    }
    shared_channel_state *state = nullptr;
    if (take_flock(fd.get(), LOCK_EX | LOCK_NB)) {
        state = make_shared_state(fd.get(), st);
        // Not atomic, and need not be: until this process uses the state,
        // another one that gets in between may make it new again.
        if (state != nullptr && !take_flock(fd.get(), LOCK_SH)) {
            ::munmap(state, kLockFileSize);
            state = nullptr;
        }
    } else if (errno == EWOULDBLOCK) {
        state = join_shared_state(fd.get());
    }
    if (state == nullptr) {
        return errno == kStateUnsupported ? state_outcome::unsupported : state_outcome::refused;
    }
    file.state = state;
    file.fd = fd.release();
    file.device = st.st_dev;
    file.inode = st.st_ino;
    return state_outcome::attached;
}

// Beside a data file that is not on tmpfs, the previous version's
// "<path>.lock" is held empty with a shared flock while this process uses
// the channel: its processes join only a full-sized state, so they refuse
// it. False (EBUSY, lock_path naming it) when they use it now. A file that
// cannot be had (no room, a read-only directory, a file this process may
// not use, which they may not either) fences nothing.
__attribute__((cold)) bool fence_previous_version(lock_file &file, const char *data_path,
                                                  char (&lock_path)[kPathCapacity]) {
    char old_path[kPathCapacity];
    if (!beside_path(data_path, old_path)) return true;
    struct stat st;
    unique_fd fd(open_trusted_file(old_path, O_RDWR | O_CREAT, 0644, st));
    if (!fd.valid() || writable_by_others(st)) return true;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
        // Nobody uses it: what it holds was left by processes that are gone.
        if ((st.st_size != 0 && ::ftruncate(fd.get(), 0) != 0) || ::flock(fd.get(), LOCK_SH) != 0)
            return true;
    } else if (errno != EWOULDBLOCK || !take_shared_flock(fd.get())) {
        return true;
    }
    // One of them may have made its state between the two flocks.
    if (xq::stat_of(fd.get(), st) != 0) return true;
    if (st.st_size != 0) {
        std::memcpy(lock_path, old_path, sizeof lock_path);
        errno = EBUSY;
        return false;
    }
    file.fence_fd = fd.release();
    return true;
}

// Two state files differ in their device (another mount of tmpfs, in
// another namespace) or their inode, often by a bit or two: every bit of
// both moves the offset.
off_t claim_offset(const lock_file &file) {
    std::uint64_t mixed = static_cast<std::uint64_t>(file.inode) ^
                          (static_cast<std::uint64_t>(file.device) * 0x9E3779B97F4A7C15u);
    mixed = (mixed ^ (mixed >> 30)) * 0xBF58476D1CE4E5B9u;
    mixed = (mixed ^ (mixed >> 27)) * 0x94D049BB133111EBu;
    mixed ^= mixed >> 31;
    return kClaimBase + static_cast<off_t>(mixed % static_cast<std::uint64_t>(kClaimSpan));
}

struct flock range_lock(short type, off_t start, off_t length) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    return lock;
}

// Whether another lock than this process's one claims the range.
bool claimed_by_another(int fd, off_t start, off_t length) {
    if (length <= 0) return false;
    struct flock probe = range_lock(F_WRLCK, start, length);
    return ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

// The claim of a data file by the users of one state. A writer of the
// data_file home holds the whole file for a moment: it is waited for.
__attribute__((cold)) bool claim_for_state(const lock_file &file, int data_fd) {
    const off_t mine = claim_offset(file);
    struct flock claim = range_lock(F_RDLCK, mine, 1);
    int tries = 0;
    while (::fcntl(data_fd, F_OFD_SETLK, &claim) != 0) {
        // A kernel without OFD locks: nothing to claim with, and nothing
        // that another process could claim with either.
        if (errno == EINVAL || errno == ENOSYS) return true;
        if ((errno != EAGAIN && errno != EACCES && errno != EINTR) || ++tries == kClaimTries) {
            errno = EBUSY;
            return false;
        }
        const timespec pause{0, kFirstLockPauseNanoseconds};
        ::nanosleep(&pause, nullptr);
    }
    if (claimed_by_another(data_fd, kClaimBase, mine - kClaimBase) ||
        claimed_by_another(data_fd, mine + 1, kClaimBase + kClaimSpan - mine - 1)) {
        struct flock release = range_lock(F_UNLCK, mine, 1);
        ::fcntl(data_fd, F_OFD_SETLK, &release);
        errno = EBUSY;
        return false;
    }
    return true;
}

// The data_file home's lock on one descriptor, within the budget. A claim
// in the way belongs to processes that keep the lock in shared memory,
// which this one cannot see: it is refused at once, not after the wait.
bool lock_data_file(int fd, short type, const timespec &deadline) {
    struct flock lock = range_lock(type, 0, 0);
    long pause = kFirstLockPauseNanoseconds;
    while (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        if (errno != EAGAIN && errno != EACCES && errno != EINTR) return false;
        struct flock probe = range_lock(type, 0, 0);
        if (::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type == F_RDLCK &&
            probe.l_start >= kClaimBase) {
            errno = EBUSY;
            return false;
        }
        if (deadline_passed(deadline)) {
            errno = ETIMEDOUT;
            return false;
        }
        const timespec wait{0, pause};
        ::nanosleep(&wait, nullptr);
        pause = pause * 2 > kLongestLockPauseNanoseconds ? kLongestLockPauseNanoseconds : pause * 2;
    }
    return true;
}

void unlock_data_file(int fd) {
    struct flock lock = range_lock(F_UNLCK, 0, 0);
    ::fcntl(fd, F_OFD_SETLK, &lock);
}

}  // namespace

timespec deadline_after(long seconds, long nanoseconds) {
    timespec deadline;
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += seconds;
    deadline.tv_nsec += nanoseconds;
    if (deadline.tv_nsec >= 1'000'000'000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1'000'000'000;
    }
    return deadline;
}

__attribute__((noinline)) int stat_of(int fd, struct stat &st) {
    return ::fstatat(fd, "", &st, AT_EMPTY_PATH);
}

__attribute__((noinline)) int stat_of_link(const char *path, struct stat &st) {
    return ::fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW);
}

const timespec &wait_budget::deadline() {
    if (!started_) {
        deadline_ = deadline_after(kSeconds, 0);
        started_ = true;
    }
    return deadline_;
}

// An error-checking lock that this thread holds (a signal handler's record
// on the channel its own thread is writing) says EDEADLK at once.
bool lock_within(pthread_mutex_t &m, wait_budget &budget) {
    const int result = ::pthread_mutex_trylock(&m);
    if (result != EBUSY) return result == 0;
    return lock_until(m, budget.deadline()) == 0;
}

// O_NOFOLLOW: a symbolic link planted at the path is refused. O_NONBLOCK: a
// FIFO planted there must not hang the open (it means nothing for a regular
// file). A hard link is not stopped by the open: where the kernel does not
// protect hard links, a user can link the path to any file that root may
// write.
__attribute__((cold)) int open_trusted_file(const char *path, int flags, mode_t mode,
                                            struct stat &st) {
    unique_fd fd(::open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
    if (!fd.valid() || xq::stat_of(fd.get(), st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    if (st.st_nlink != 1) {
        errno = EMLINK;
        return -1;
    }
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        errno = EPERM;
        return -1;
    }
    return fd.release();
}

std::uint32_t lock_file::clear_count() const {
    return state != nullptr ? state->header.clear_count : 0;
}

std::uint32_t lock_file::note_clear() {
    return state != nullptr ? ++state->header.clear_count : 0;
}

std::uint64_t lock_file::cut_bytes() const {
    return state != nullptr ? state->counts.cut_bytes : 0;
}

void lock_file::note_cut(std::uint64_t moved) {
    if (state != nullptr) state->counts.cut_bytes += moved;
}

bool lock_file_moved(const lock_file &file) {
    if (file.state == nullptr) return false;
    struct stat st;
    return xq::stat_of_link(file.path, st) != 0 || st.st_dev != file.device ||
           st.st_ino != file.inode;
}

__attribute__((cold)) void release_claim(lock_file &file) {
    if (file.state == nullptr || file.data_fd < 0) return;
    struct flock release = range_lock(F_UNLCK, claim_offset(file), 1);
    ::fcntl(file.data_fd, F_OFD_SETLK, &release);
}

__attribute__((cold)) void detach_lock_file(lock_file &file) {
    if (file.state != nullptr) ::munmap(file.state, kLockFileSize);
    file.state = nullptr;
    for (int *fd : {&file.fd, &file.fence_fd}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    file.data_fd = -1;
    file.held_fd = -1;
    file.home = lock_home::none;
    file.device = 0;
    file.inode = 0;
    file.path[0] = '\0';
}

__attribute__((cold)) bool attach_lock_file(lock_file &file, const char *data_path,
                                            char (&lock_path)[kPathCapacity]) {
    detach_lock_file(file);
    lock_home home = lock_home::data_file;
    if (data_directory_in_memory(data_path)) {
        if (!beside_path(data_path, lock_path)) return false;
        home = lock_home::beside_data_file;
    } else {
        if (!fence_previous_version(file, data_path, lock_path)) return false;
        for (const char *dir : kSharedMemoryDirs) {
            if (!shared_memory_usable(dir)) continue;
            if (!shared_memory_name(dir, data_path, lock_path)) {
                detach_lock_file(file);
                return false;
            }
            home = lock_home::shared_memory;
            break;
        }
    }
    if (home != lock_home::data_file) {
        switch (attach_state(file, lock_path)) {
            case state_outcome::attached:
                file.home = home;
                std::memcpy(file.path, lock_path, sizeof file.path);
                return true;
            case state_outcome::refused:
                detach_lock_file(file);
                return false;
            case state_outcome::unsupported:
                break;
        }
    }
    if (stored_length(std::snprintf(lock_path, sizeof lock_path, "%s", data_path),
                      sizeof lock_path) < 0) {
        detach_lock_file(file);
        return false;
    }
    file.home = lock_home::data_file;
    return true;
}

__attribute__((cold)) bool claim_data_file(lock_file &file, int data_fd) {
    if (file.home == lock_home::data_file) {
        const int flags = ::fcntl(data_fd, F_GETFL);
        file.data_writable = flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
        // A record that moves to a new file while it holds the old one's
        // lock takes the new one's before it writes there; the old one's
        // goes with its descriptor. A reader may hold the new one for a
        // read (one that follows the file looks at a new one at once), so
        // it is waited for a little; no holder of it waits for the old.
        if (file.held_fd >= 0 && file.held_fd != data_fd) {
            if (!lock_data_file(data_fd, file.data_writable ? F_WRLCK : F_RDLCK,
                                deadline_after(kMoveLockSeconds, 0)))
                return false;
            file.held_fd = data_fd;
        }
    } else if (file.state != nullptr && !claim_for_state(file, data_fd)) {
        return false;
    }
    file.data_fd = data_fd;
    return true;
}

shared_lock_guard::shared_lock_guard(lock_file &file, wait_budget &budget) {
    if (file.home == lock_home::data_file) {
        if (file.data_fd < 0 ||
            !lock_data_file(file.data_fd, file.data_writable ? F_WRLCK : F_RDLCK,
                            budget.deadline()))
            return;
        file.held_fd = file.data_fd;
        file_ = &file;
        return;
    }
    if (file.state == nullptr) return;
    pthread_mutex_t &mutex = file.state->header.mutex;
    int result = ::pthread_mutex_trylock(&mutex);
    if (result == EBUSY) {
#if defined(__SANITIZE_THREAD__)
        // ThreadSanitizer counts a lock taken from a dead holder by lock or
        // trylock, but not by timedlock: its builds wait without a bound.
        (void)budget;
        result = ::pthread_mutex_lock(&mutex);
#else
        result = lock_until(mutex, budget.deadline());
#endif
    }
    // Its holder died mid-record or mid-cut. A cut that did not finish left
    // the file at its full size with the newest bytes at its end, so the
    // next record cuts it again; a torn record is its caller's to end.
    const bool owner_died = result == EOWNERDEAD;
    if (owner_died) result = ::pthread_mutex_consistent(&mutex);
    if (result != 0) return;
    state_ = file.state;
    // A state that a process of the previous version made: the counts
    // start here.
    if (std::memcmp(state_->counts.magic, kCountsMagic, sizeof kCountsMagic) != 0) {
        state_->counts.cut_bytes = 0;
        state_->counts.holder_died = 0;
        std::memcpy(state_->counts.magic, kCountsMagic, sizeof kCountsMagic);
    }
    // The mutex tells only its next taker of the death, and that may be
    // a reader, which repairs nothing.
    if (owner_died) state_->counts.holder_died = 1;
    from_dead_holder_ = owner_died || state_->counts.holder_died != 0;
}

void shared_lock_guard::repaired() {
    if (state_ != nullptr) state_->counts.holder_died = 0;
    from_dead_holder_ = false;
}

shared_lock_guard::~shared_lock_guard() {
    if (state_ != nullptr) ::pthread_mutex_unlock(&state_->header.mutex);
    if (file_ != nullptr && file_->held_fd >= 0) {
        unlock_data_file(file_->held_fd);
        file_->held_fd = -1;
    }
}

}  // namespace xq
