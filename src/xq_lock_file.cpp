// The lock a data file's writers share: its state, made and joined, the
// waits for it, and the counts that readers follow the file by. Its folder
// and the trust rules for files at fixed paths are xq_lock_folder.cpp's.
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
