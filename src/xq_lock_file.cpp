// The lock a data file's writers share, its folder, and the trust rules for
// the files at the channels' paths. /tmp and /dev/shm are shared with every
// local user: a link, FIFO or another user's file planted there must never
// make this process write, cut or map what is not its own, and nothing
// another user can do there may stop or delay this process's records.
#include "xq_lock_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "xq_internal.h"

namespace xq {

// The content of a state file, the same in every process that maps it.
// Readers map it read-only: what they read is atomic.
struct shared_channel_state {
    char magic[8];
    std::uint32_t layout;
    // What the next writer must mend at the file's end, by kind: a holder
    // died and no writer has ended what it left yet (the mutex tells only
    // its next taker, which may be a clear or a start), or a record that
    // did not fit could not be taken back out.
    std::uint32_t to_mend;
    pthread_mutex_t mutex;
    std::atomic<std::uint32_t> sequence;
    std::atomic<std::uint32_t> clears;
    // 64 bits as two words, read inside the sequence: no 64-bit atomics,
    // which 32-bit ARM would take from a helper library.
    std::atomic<std::uint32_t> cut_bytes_low;
    std::atomic<std::uint32_t> cut_bytes_high;
};

namespace {

constexpr char kLockFileMagic[8] = "xq_lock";
constexpr std::uint32_t kDeadHolder = 1;
constexpr std::uint32_t kUnsettledEnd = 2;
// A state made by a build with another layout is not this one's.
constexpr std::uint32_t kLockFileLayout =
    2u << 24 | sizeof(shared_channel_state) << 8 | sizeof(pthread_mutex_t);
constexpr std::size_t kLockFileSize = 128;
static_assert(sizeof(shared_channel_state) <= kLockFileSize);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

// How long opening a channel waits for another process that is making the
// state.
constexpr int kLockFileSetupTries = 100;
constexpr long kLockFileSetupPauseNanoseconds = 10'000'000;

// How long a reader waits for a replacement to end before it reads on
// without the counts: a cut takes milliseconds, and a writer stopped in
// one must not stop the reader.
constexpr int kCountTries = 200;
constexpr long kCountPauseNanoseconds = 500'000;

// root's folder: /run is root's own tmpfs on Debian and on most embedded
// root filesystems. Everyone else's, and root's without such a /run, in a
// sticky, memory-backed folder that all may write.
constexpr const char *kRootFolder = "/run/xq_log";
constexpr const char *kSharedFolders[] = {"/dev/shm", "/tmp"};

bool in_memory(const struct statfs &fs) {
    // A signed word on 32-bit targets, where RAMFS_MAGIC does not fit it.
    const auto type = static_cast<std::uint32_t>(fs.f_type);
    return type == TMPFS_MAGIC || type == RAMFS_MAGIC;
}

// A memory-backed folder in which no other user can take a name from under
// this one: root's alone, or sticky where all may write. A link to it
// (/dev/shm -> /run/shm) is followed; it is root's.
bool folder_usable(const char *dir, bool roots_alone) {
    struct statfs fs;
    struct stat st;
    if (::statfs(dir, &fs) != 0 || !in_memory(fs) || ::stat(dir, &st) != 0 ||
        !S_ISDIR(st.st_mode) || st.st_uid != 0)
        return false;
    if (roots_alone) return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    return (st.st_mode & S_IWOTH) == 0 || (st.st_mode & S_ISVTX) != 0;
}

// This user's lock folder, as a path. False (ENOLCK) where there is no
// memory-backed folder to hold it; the path then names the first place
// looked at, for the diagnostic.
bool lock_folder(char (&folder)[kPathCapacity]) {
    const uid_t uid = ::geteuid();
    if (uid == 0 && folder_usable("/run", true)) {
        std::snprintf(folder, sizeof folder, "%s", kRootFolder);
        return true;
    }
    for (const char *dir : kSharedFolders) {
        if (!folder_usable(dir, false)) continue;
        std::snprintf(folder, sizeof folder, "%s/xq_log.%u", dir, static_cast<unsigned>(uid));
        return true;
    }
    if (uid == 0) {
        std::snprintf(folder, sizeof folder, "%s", kRootFolder);
    } else {
        std::snprintf(folder, sizeof folder, "%s/xq_log.%u", kSharedFolders[0],
                      static_cast<unsigned>(uid));
    }
    errno = ENOLCK;
    return false;
}

// The folder, opened, when it is this user's and no one else may enter
// it: EPERM for another owner's, EACCES for one open to others, ENOTDIR
// for what is not a folder (a symbolic link included).
int open_own_folder(const char *folder, bool make) {
    if (make && ::mkdir(folder, 0700) != 0 && errno != EEXIST) return -1;
    unique_fd fd(::open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd.valid() || xq::stat_of(fd.get(), st) != 0) return -1;
    if (st.st_uid != ::geteuid()) {
        errno = EPERM;
        return -1;
    }
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        errno = EACCES;
        return -1;
    }
    return fd.release();
}

// What another user put at root's folder's name, in a shared folder where
// any user may take a name first, moved into a new folder of root's alone
// (no one can then reach it by its path, nor stop the move), and removed
// there where it is a file or an empty folder. Root only: another user's
// name taken first cannot be had back, and its channels are refused.
__attribute__((cold)) void move_aside(const char *folder) {
    char aside[kPathCapacity];
    const char *slash = std::strrchr(folder, '/');
    if (stored_length(std::snprintf(aside, sizeof aside, "%.*s/xq_log.aside.XXXXXX",
                                    static_cast<int>(slash - folder), folder),
                      sizeof aside) < 0 ||
        ::mkdtemp(aside) == nullptr)
        return;
    char taken[kPathCapacity];
    if (stored_length(std::snprintf(taken, sizeof taken, "%s/taken", aside), sizeof taken) >= 0 &&
        ::rename(folder, taken) == 0 && ::unlink(taken) != 0) {
        ::rmdir(taken);
    }
    ::rmdir(aside);
}

int open_lock_folder(const char *folder, bool make) {
    const int fd = open_own_folder(folder, make);
    if (fd >= 0 || !make || ::geteuid() != 0 || std::strcmp(folder, kRootFolder) == 0 ||
        (errno != EPERM && errno != EACCES && errno != ENOTDIR && errno != ELOOP))
        return fd;
    move_aside(folder);
    return open_own_folder(folder, make);
}

// Anything a path may hold that a file name may not, or that would make two
// paths share a name, is written as %XX: letters, digits, '.', '_' and '-'
// stay as they are, '/' becomes %2F.
bool append_encoded(char (&name)[kPathCapacity], std::size_t length, const char *data_path) {
    constexpr char kHex[] = "0123456789ABCDEF";
    constexpr std::string_view kSuffix = ".lock";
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

bool take_flock(int fd, int operation) {
    return ::flock(fd, operation) == 0;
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
    errno = ETIMEDOUT;
    return false;
}

shared_channel_state *map_state(int fd, int protection) {
    void *mapping = ::mmap(nullptr, kLockFileSize, protection, MAP_SHARED, fd, 0);
    return mapping == MAP_FAILED ? nullptr : static_cast<shared_channel_state *>(mapping);
}

bool state_valid(const shared_channel_state &state) {
    return std::memcmp(state.magic, kLockFileMagic, sizeof kLockFileMagic) == 0 &&
           state.layout == kLockFileLayout;
}

// Reserves the state's blocks before the first store through the mapping:
// a store into a page without one raises SIGBUS where posix_fallocate says
// ENOSPC. Where reserving is refused (EPERM, EOPNOTSUPP), writing the bytes
// gives them their blocks as well: tmpfs never gives them back.
__attribute__((cold)) bool reserve_blocks(int fd) {
    const int error = ::posix_fallocate(fd, 0, kLockFileSize);
    if (error == 0) return true;
    if (error != EPERM && error != EOPNOTSUPP && error != ENOSYS && error != EINVAL) {
        errno = error;
        return false;
    }
    static constexpr char zeros[kLockFileSize] = {};
    const ssize_t written = ::pwrite(fd, zeros, kLockFileSize, 0);
    if (written == static_cast<ssize_t>(kLockFileSize)) return true;
    if (written >= 0) errno = ENOSPC;
    return false;
}

// Called with the flock held exclusively, so no other writer uses the
// state: whatever the file holds (nothing, zeros, an older layout) was left
// by processes that are gone, and is made new.
__attribute__((cold)) shared_channel_state *make_shared_state(int fd, const struct stat &st) {
    if (st.st_size > static_cast<off_t>(kLockFileSize) && ::ftruncate(fd, kLockFileSize) != 0)
        return nullptr;
    if (!reserve_blocks(fd)) return nullptr;
    shared_channel_state *state = map_state(fd, PROT_READ | PROT_WRITE);
    if (state == nullptr) return nullptr;
    pthread_mutexattr_t attributes;
    bool made = ::pthread_mutexattr_init(&attributes) == 0;
    if (made) {
        ::pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
        ::pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
        made = ::pthread_mutex_init(&state->mutex, &attributes) == 0;
        ::pthread_mutexattr_destroy(&attributes);
    }
    if (!made) {
        ::munmap(state, kLockFileSize);
        errno = ENOMEM;
        return nullptr;
    }
    // A reader that mapped the old state sees the sequence move, as for a
    // replacement it cannot place.
    state->sequence.store((state->sequence.load(std::memory_order_relaxed) + 2) & ~1u,
                          std::memory_order_relaxed);
    state->clears.store(0, std::memory_order_relaxed);
    state->cut_bytes_low.store(0, std::memory_order_relaxed);
    state->cut_bytes_high.store(0, std::memory_order_relaxed);
    state->to_mend = 0;
    state->layout = kLockFileLayout;
    std::memcpy(state->magic, kLockFileMagic, sizeof kLockFileMagic);
    return state;
}

// Maps the state that other writers use: it must be what one of them made.
__attribute__((cold)) shared_channel_state *join_shared_state(int fd) {
    struct stat st;
    if (!take_shared_flock(fd) || xq::stat_of(fd, st) != 0) return nullptr;
    shared_channel_state *state = st.st_size == static_cast<off_t>(kLockFileSize)
                                      ? map_state(fd, PROT_READ | PROT_WRITE)
                                      : nullptr;
    if (state != nullptr && !state_valid(*state)) {
        ::munmap(state, kLockFileSize);
        state = nullptr;
    }
    if (state == nullptr) errno = EINVAL;
    return state;
}

// The state file of a data file, opened in this user's folder. Opened by
// its path once the folder is found to be this user's: no other user can
// put anything else in its place inside /run or a sticky folder.
int open_state_file(const char *data_path, char (&lock_path)[kPathCapacity], bool writer,
                    struct stat &st) {
    if (!lock_file_path(data_path, lock_path)) return -1;
    char *slash = std::strrchr(lock_path, '/');
    *slash = '\0';
    const unique_fd folder(open_lock_folder(lock_path, writer));
    *slash = '/';
    if (!folder.valid()) return -1;
    unique_fd fd(
        ::open(lock_path,
               (writer ? O_RDWR | O_CREAT : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd.valid() || xq::stat_of(fd.get(), st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    return fd.release();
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

bool lock_within(pthread_mutex_t &m, wait_budget &budget) {
    int result = ::pthread_mutex_trylock(&m);
    if (result == EBUSY) result = lock_until(m, budget.deadline());
    if (result == 0) return true;
    errno = result;
    return false;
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

std::uint32_t lock_file::replacements() const {
    return state->sequence.load(std::memory_order_relaxed);
}

// The counts are a seqlock. Every access to them is sequentially
// consistent: a replacement is rare, and the order then needs no fences,
// which ThreadSanitizer cannot follow.
void lock_file::begin_replacement() {
    state->sequence.fetch_add(1);
}

std::uint32_t lock_file::end_replacement(bool cleared, std::uint64_t cut_bytes) {
    if (cleared) state->clears.fetch_add(1);
    const std::uint64_t total =
        (std::uint64_t{state->cut_bytes_high.load()} << 32 | state->cut_bytes_low.load()) +
        cut_bytes;
    state->cut_bytes_low.store(static_cast<std::uint32_t>(total));
    state->cut_bytes_high.store(static_cast<std::uint32_t>(total >> 32));
    return state->sequence.fetch_add(1) + 1;
}

__attribute__((cold)) bool lock_file_path(const char *data_path, char (&lock_path)[kPathCapacity]) {
    const bool found = lock_folder(lock_path);
    const int error = errno;
    const std::size_t length = std::strlen(lock_path);
    lock_path[length] = '/';
    if (!append_encoded(lock_path, length + 1, data_path)) return false;
    errno = error;
    return found;
}

// A process that can no longer look into the folder (it gave up root's
// rights since) cannot tell, and keeps the lock it has.
bool lock_file_moved(const lock_file &file) {
    if (file.state == nullptr) return false;
    struct stat st;
    if (xq::stat_of_link(file.path, st) != 0) return errno != EACCES;
    return st.st_dev != file.device || st.st_ino != file.inode;
}

__attribute__((cold)) void detach_lock_file(lock_file &file) {
    if (file.state != nullptr) ::munmap(file.state, kLockFileSize);
    if (file.fd >= 0) ::close(file.fd);
    file = lock_file{};
}

__attribute__((cold)) bool attach_lock_file(lock_file &file, const char *data_path,
                                            char (&lock_path)[kPathCapacity]) {
    detach_lock_file(file);
    struct stat st;
    unique_fd fd(open_state_file(data_path, lock_path, true, st));
    if (!fd.valid()) return false;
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
    if (state == nullptr) return false;
    file.state = state;
    file.fd = fd.release();
    file.writable = true;
    file.device = st.st_dev;
    file.inode = st.st_ino;
    std::memcpy(file.path, lock_path, sizeof file.path);
    return true;
}

__attribute__((cold)) bool watch_lock_file(lock_file &file, const char *data_path) {
    detach_lock_file(file);
    char lock_path[kPathCapacity];
    struct stat st;
    const unique_fd fd(open_state_file(data_path, lock_path, false, st));
    if (!fd.valid() || st.st_size != static_cast<off_t>(kLockFileSize)) return false;
    file.state = map_state(fd.get(), PROT_READ);
    if (file.state == nullptr) return false;
    file.device = st.st_dev;
    file.inode = st.st_ino;
    std::memcpy(file.path, lock_path, sizeof file.path);
    return true;
}

bool read_counts(const lock_file &file, file_counts &counts) {
    const shared_channel_state *state = file.state;
    if (state == nullptr) return false;
    for (int attempt = 0; attempt < kCountTries; ++attempt) {
        const std::uint32_t before = state->sequence.load();
        if ((before & 1) == 0 && state_valid(*state)) {
            counts.sequence = before;
            counts.clears = state->clears.load();
            counts.cut_bytes =
                std::uint64_t{state->cut_bytes_high.load()} << 32 | state->cut_bytes_low.load();
            if (state->sequence.load() == before) return true;
        }
        const timespec pause{0, kCountPauseNanoseconds};
        ::nanosleep(&pause, nullptr);
    }
    return false;
}

shared_lock_guard::shared_lock_guard(lock_file &file, wait_budget &budget) {
    if (file.state == nullptr || !file.writable) return;
    pthread_mutex_t &mutex = file.state->mutex;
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
    // Its holder died mid-record or mid-replacement: what it left torn is
    // the next writer's to end, and a replacement it began is over (its
    // rename was made or not), so readers go on.
    const bool owner_died = result == EOWNERDEAD;
    if (owner_died) result = ::pthread_mutex_consistent(&mutex);
    if (result != 0) {
        errno = result;
        return;
    }
    state_ = file.state;
    if (owner_died) {
        state_->to_mend |= kDeadHolder;
        if ((state_->sequence.load(std::memory_order_relaxed) & 1) != 0)
            file.end_replacement(false, 0);
    }
    from_dead_holder_ = (state_->to_mend & kDeadHolder) != 0;
}

bool shared_lock_guard::end_left_unsettled() const {
    return state_ != nullptr && (state_->to_mend & kUnsettledEnd) != 0;
}

void shared_lock_guard::leave_end_unsettled() {
    if (state_ != nullptr) state_->to_mend |= kUnsettledEnd;
}

void shared_lock_guard::repaired() {
    if (state_ != nullptr) state_->to_mend = 0;
    from_dead_holder_ = false;
}

shared_lock_guard::~shared_lock_guard() {
    if (state_ != nullptr) ::pthread_mutex_unlock(&state_->mutex);
}

}  // namespace xq
