// What the three modules share: the line-buffer size, a checked reading of
// printf results, and RAII for descriptors and locks. Nothing here allocates
// or throws; the library runs on the C library alone.
#pragma once

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <string_view>

namespace xq {

// Every formatted text lives in a stack buffer of this size: at most 4095
// characters and a zero byte.
inline constexpr std::size_t kTextBufferSize = 4096;

// The most payload one frame of a link carries; the logger's mirror never
// formats more than this for the wire.
inline constexpr std::size_t kLinkPayloadCapacity = 1400;

// Length of what a snprintf-family call left in a buffer of `capacity`
// bytes: -1 when it failed, the cut length when it was truncated. A printf
// result is never used as a length without passing through here.
constexpr int stored_length(int formatted, std::size_t capacity) {
    if (formatted < 0 || capacity == 0) return -1;
    if (static_cast<std::size_t>(formatted) >= capacity) return static_cast<int>(capacity - 1);
    return formatted;
}

// -1 with errno set to error: every -1 of the library says why.
[[gnu::cold]] inline int failure(int error) {
    errno = error;
    return -1;
}

// result as it is, with errno back as the caller had it unless result is
// -1: a call that succeeds leaves errno alone, whatever it met on its way.
inline int keep_errno_on_success(int result, int caller_errno) {
    if (result != -1) errno = caller_errno;
    return result;
}

// Puts errno back as it was when it leaves scope: a call that returns
// nothing leaves errno as its caller had it, whatever its own sends and
// system-log calls met (a refused datagram is the call's business alone).
class errno_keeper {
  public:
    errno_keeper() : saved_(errno) {}
    errno_keeper(const errno_keeper &) = delete;
    errno_keeper &operator=(const errno_keeper &) = delete;
    ~errno_keeper() { errno = saved_; }

  private:
    int saved_;
};

// starts_with and ends_with go through compare, whose range check an
// unoptimised build keeps, and with it the C++ runtime's throw.
inline bool begins_with(std::string_view text, std::string_view head) {
    return text.size() >= head.size() && std::memcmp(text.data(), head.data(), head.size()) == 0;
}

inline bool finishes_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() &&
           std::memcmp(text.data() + text.size() - tail.size(), tail.data(), tail.size()) == 0;
}

// A file's status, through the one C-library call that serves both a
// descriptor and a path (it is what fstat and lstat do inside it): every
// distinct import costs the device's library some fifty bytes of symbol
// and jump tables.
int stat_of(int fd, struct stat &st);
int stat_of_link(const char *path, struct stat &st);

// Writes all of bytes; stops at the first error (a full disk keeps what got
// there). True when every byte was written; false with errno set (ENOSPC
// where the kernel took nothing).
bool write_all(int fd, std::string_view bytes);

// Owns one descriptor; 0 is a valid descriptor, -1 is none.
class unique_fd {
  public:
    constexpr unique_fd() = default;
    explicit constexpr unique_fd(int fd) : fd_(fd) {}
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    unique_fd(unique_fd &&other) noexcept : fd_(other.release()) {}
    unique_fd &operator=(unique_fd &&other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~unique_fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// Holds a pthread mutex for one scope. std::mutex would pull in libstdc++'s
// error reporting; the library links against the C library only.
class mutex_guard {
  public:
    explicit mutex_guard(pthread_mutex_t &m) : m_(m) { pthread_mutex_lock(&m_); }
    mutex_guard(const mutex_guard &) = delete;
    mutex_guard &operator=(const mutex_guard &) = delete;
    ~mutex_guard() { pthread_mutex_unlock(&m_); }

  private:
    pthread_mutex_t &m_;
};

// Keeps pthread_cancel out of one scope. A thread cancelled inside a
// locked region (at its write or its system-log call, both cancellation
// points) would end still holding the lock, and every later line or record
// of the process would wait for it forever. A cancel that arrives meanwhile
// stays pending and acts at the caller's next cancellation point. Setting
// the state is a memory operation in glibc, no system call.
class cancel_shield {
  public:
    cancel_shield() { ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous_); }
    cancel_shield(const cancel_shield &) = delete;
    cancel_shield &operator=(const cancel_shield &) = delete;
    ~cancel_shield() {
        int ignored;
        ::pthread_setcancelstate(previous_, &ignored);
    }

  private:
    int previous_ = PTHREAD_CANCEL_ENABLE;
};

// How long a fork waits for a lock of the library before it goes on
// without it: a thread stuck in the system log (a listener that stopped
// reading) must not stop the whole process from forking.
inline constexpr long kForkLockWaitNanoseconds = 250'000'000;

// The moment that far from now, on CLOCK_MONOTONIC: a step of the wall
// clock (NTP setting a device that booted in 1970) neither stretches nor
// shortens a wait.
timespec deadline_after(long seconds, long nanoseconds);

inline bool deadline_passed(const timespec &deadline) {
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline.tv_sec ||
           (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer knows the timed waits, not the clocked ones (a lock it
// does not see taken makes it report races): its builds wait until the
// same moment on the wall clock, and a step there moves their waits.
inline timespec wall_clock_moment(const timespec &deadline) {
    timespec now, wall;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    ::clock_gettime(CLOCK_REALTIME, &wall);
    long long left =
        (deadline.tv_sec - now.tv_sec) * 1'000'000'000LL + deadline.tv_nsec - now.tv_nsec;
    if (left < 0) left = 0;
    left += wall.tv_nsec;
    wall.tv_sec += static_cast<time_t>(left / 1'000'000'000);
    wall.tv_nsec = static_cast<long>(left % 1'000'000'000);
    return wall;
}
#endif

// Takes m, waiting until the deadline (CLOCK_MONOTONIC) at most. The result
// of the pthread call: 0, ETIMEDOUT, EDEADLK (an error-checking mutex that
// this thread holds), EOWNERDEAD (a robust one whose holder died).
inline int lock_until(pthread_mutex_t &m, const timespec &deadline) {
#if defined(__SANITIZE_THREAD__)
    const timespec wall = wall_clock_moment(deadline);
    return ::pthread_mutex_timedlock(&m, &wall);
#else
    return ::pthread_mutex_clocklock(&m, CLOCK_MONOTONIC, &deadline);
#endif
}

inline int write_lock_until(pthread_rwlock_t &lock, const timespec &deadline) {
#if defined(__SANITIZE_THREAD__)
    const timespec wall = wall_clock_moment(deadline);
    return ::pthread_rwlock_timedwrlock(&lock, &wall);
#else
    return ::pthread_rwlock_clockwrlock(&lock, CLOCK_MONOTONIC, &deadline);
#endif
}

// Takes m, waiting at most kForkLockWaitNanoseconds. True when taken.
inline bool lock_for_fork(pthread_mutex_t &m) {
    return lock_until(m, deadline_after(0, kForkLockWaitNanoseconds)) == 0;
}

// In a child, every lock of the library is made new, taken by the fork or
// not: one that was not is held by a thread the child does not have, and
// one that was names the parent's thread as its owner.
inline void renew_lock_in_child(pthread_mutex_t &m) {
    ::pthread_mutex_init(&m, nullptr);
}

// The same for an error-checking lock (one that says EDEADLK to the thread
// that holds it, instead of waiting for itself).
inline void renew_checked_lock_in_child(pthread_mutex_t &m) {
    pthread_mutexattr_t attributes;
    ::pthread_mutexattr_init(&attributes);
    ::pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK);
    ::pthread_mutex_init(&m, &attributes);
    ::pthread_mutexattr_destroy(&attributes);
}

// Registers the library's fork handlers, once per process. Every start call
// and every path that takes a lock of the library calls it first.
void ensure_fork_handlers();

// The data-log module's part of a fork: it holds its locks across the fork,
// before the logger's (no diagnostic is logged while a data-log lock is
// held, and no data-log lock is taken while the logger's is).
void data_logs_prepare_fork();
void data_logs_after_fork_in_parent();
void data_logs_after_fork_in_child();

// For the xq-log tool, which links the library's sources (the library
// exports none of this): the data logs open only channel `index`, and
// write no banner. Called before the first data-log call.
void open_only_data_log(int index);

}  // namespace xq
