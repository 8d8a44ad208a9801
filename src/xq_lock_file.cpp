// The lock file beside each data file, and the trust rules for the files at
// the channels' paths. /tmp is shared with every local user: a link, FIFO or
// another user's file planted there must never make this process write,
// cut or map what is not its own, and nothing another user can do to these
// files may raise a signal in it.
#include "xq_lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "xq_internal.h"

namespace xq {

// The content of a lock file, the same in every process that maps it.
struct shared_channel_state {
    char magic[8];
    std::uint32_t layout;
    std::uint32_t clear_count;
    pthread_mutex_t mutex;
};

namespace {

constexpr char kLockFileMagic[8] = "xq_lock";
// A lock file made by a build with another mutex layout is not this one's.
constexpr std::uint32_t kLockFileLayout =
    1u << 24 | sizeof(shared_channel_state) << 8 | sizeof(pthread_mutex_t);
constexpr std::size_t kLockFileSize = 128;
static_assert(sizeof(shared_channel_state) <= kLockFileSize);

// How long opening a channel waits for another process that is making the
// lock file.
constexpr int kLockFileSetupTries = 100;
constexpr long kLockFileSetupPauseNanoseconds = 10'000'000;

bool header_valid(const shared_channel_state &state) {
    return std::memcmp(state.magic, kLockFileMagic, sizeof kLockFileMagic) == 0 &&
           state.layout == kLockFileLayout;
}

shared_channel_state *map_lock_file(int fd) {
    void *mapping = ::mmap(nullptr, kLockFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return mapping == MAP_FAILED ? nullptr : static_cast<shared_channel_state *>(mapping);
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
shared_channel_state *make_shared_state(int fd, const struct stat &st) {
    if (st.st_size > static_cast<off_t>(kLockFileSize) && ::ftruncate(fd, kLockFileSize) != 0) {
        return nullptr;
    }
    if (const int error = ::posix_fallocate(fd, 0, kLockFileSize); error != 0) {
        errno = error;
        return nullptr;
    }
    shared_channel_state *state = map_lock_file(fd);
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
    state->layout = kLockFileLayout;
    state->clear_count = 0;
    std::memcpy(state->magic, kLockFileMagic, sizeof kLockFileMagic);
    return state;
}

// Another process holds the flock exclusively while it makes the state:
// wait for it a little.
bool take_shared_flock(int fd) {
    for (int attempt = 0; attempt < kLockFileSetupTries; ++attempt) {
        if (::flock(fd, LOCK_SH | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        const timespec pause{0, kLockFileSetupPauseNanoseconds};
        ::nanosleep(&pause, nullptr);
    }
    errno = EWOULDBLOCK;
    return false;
}

// Maps the state that other processes use: it must be exactly what one of
// them made.
shared_channel_state *join_shared_state(int fd) {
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

}  // namespace

const timespec &wait_budget::deadline() {
    if (!started_) {
        deadline_ = deadline_after(kSeconds, 0);
        started_ = true;
    }
    return deadline_;
}

bool lock_within(pthread_mutex_t &m, wait_budget &budget) {
    const int result = ::pthread_mutex_trylock(&m);
    if (result != EBUSY) return result == 0;
    return ::pthread_mutex_timedlock(&m, &budget.deadline()) == 0;
}

// O_NOFOLLOW: a symbolic link planted at the path is refused. O_NONBLOCK: a
// FIFO planted there must not hang the open (it means nothing for a regular
// file). A hard link is not stopped by the open: where the kernel does not
// protect hard links, a user can link the path to any file that root may
// write.
int open_trusted_file(const char *path, int flags, mode_t mode, struct stat &st) {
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

std::uint32_t &lock_file::clear_count() {
    return state->clear_count;
}

void detach_lock_file(lock_file &file) {
    if (file.state != nullptr) ::munmap(file.state, kLockFileSize);
    file.state = nullptr;
    if (file.fd >= 0) ::close(file.fd);
    file.fd = -1;
}

bool attach_lock_file(lock_file &file, const char *data_path, char (&lock_path)[kPathCapacity]) {
    detach_lock_file(file);
    if (stored_length(std::snprintf(lock_path, sizeof lock_path, "%s.lock", data_path),
                      sizeof lock_path) != static_cast<int>(std::strlen(data_path) + 5)) {
        errno = ENAMETOOLONG;
        return false;
    }
    // Made writable by its owner only, whatever the umask (which can only
    // take bits away).
    struct stat st;
    unique_fd fd(open_trusted_file(lock_path, O_RDWR | O_CREAT, 0644, st));
    if (!fd.valid()) return false;
    if (writable_by_others(st)) {
        errno = EACCES;
        return false;
    }
    shared_channel_state *state = nullptr;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
        state = make_shared_state(fd.get(), st);
        // Not atomic, and need not be: until this process uses the state,
        // another one that gets in between may make it new again.
        if (state != nullptr && ::flock(fd.get(), LOCK_SH) != 0) {
            ::munmap(state, kLockFileSize);
            state = nullptr;
        }
    } else if (errno == EWOULDBLOCK) {
        state = join_shared_state(fd.get());
    }
    if (state == nullptr) return false;
    file.state = state;
    file.fd = fd.release();
    return true;
}

shared_lock_guard::shared_lock_guard(lock_file &file, wait_budget &budget) {
    if (file.state == nullptr) return;
    pthread_mutex_t &mutex = file.state->mutex;
    int result = ::pthread_mutex_trylock(&mutex);
    if (result == EBUSY) {
#if defined(__SANITIZE_THREAD__)
        // ThreadSanitizer counts a lock taken from a dead holder by lock or
        // trylock, but not by timedlock: its builds wait without a bound.
        (void)budget;
        result = ::pthread_mutex_lock(&mutex);
#else
        result = ::pthread_mutex_timedlock(&mutex, &budget.deadline());
#endif
    }
    // Its holder died mid-record or mid-cut. A cut that did not finish left
    // the file at its full size with the newest bytes at its end, so the
    // next record cuts it again; a torn record is its caller's to end.
    if (result == EOWNERDEAD) {
        from_dead_holder_ = true;
        result = ::pthread_mutex_consistent(&mutex);
    }
    if (result == 0) state_ = file.state;
}

shared_lock_guard::~shared_lock_guard() {
    if (state_ != nullptr) ::pthread_mutex_unlock(&state_->mutex);
}

}  // namespace xq
