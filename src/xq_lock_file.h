// The lock a data file's processes share, and the rules for trusting the
// files at the channels' fixed paths.
//
// Several processes write the same data files, so a record and its cut hold
// a lock that they share: a robust, process-shared mutex in a small lock
// file beside each data file ("<path>.lock"), mapped by every process that
// writes the channel. Uncontended it costs no system call. Its holder dying
// (at any point) hands it to the next writer; every process holds a shared
// flock on the lock file while it uses it, so a process that finds no other
// holder (after a reboot, or once all users are gone) knows the state is
// stale and makes it new.
#pragma once

#include <pthread.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace xq {

inline constexpr std::size_t kPathCapacity = 256;

// One bound for every wait of one data-log call, whatever it waits for: the
// module's and the channel's locks in this process, the start banner's and
// the record's shared lock. It starts at the first wait, so that a call
// that never waits never reads the clock for it.
class wait_budget {
  public:
    static constexpr long kSeconds = 5;
    const timespec &deadline();

  private:
    timespec deadline_{};
    bool started_ = false;
};

// Takes m, waiting at most until the budget runs out. True when taken.
bool lock_within(pthread_mutex_t &m, wait_budget &budget);

// Opens path (never through a symbolic link, never waiting on a FIFO) and
// keeps the descriptor only when the file may be trusted: a regular file,
// with one link, owned by this process's user or by root. -1 with errno
// set otherwise (EINVAL not a regular file, EMLINK more than one link,
// EPERM another owner). st receives the file's status.
int open_trusted_file(const char *path, int flags, mode_t mode, struct stat &st);

struct shared_channel_state;

// A channel's lock file, mapped, and its descriptor, which holds the shared
// flock.
struct lock_file {
    shared_channel_state *state = nullptr;
    int fd = -1;

    bool attached() const { return state != nullptr; }
    // Counts the clears: a process that finds it changed since its own
    // last record knows its file was replaced. Under the shared mutex.
    std::uint32_t &clear_count();
};

// Opens and maps "<data_path>.lock" into file. False with errno set when it
// cannot be had or may not be used; lock_path names the file either way.
bool attach_lock_file(lock_file &file, const char *data_path, char (&lock_path)[kPathCapacity]);
void detach_lock_file(lock_file &file);

// Holds a lock file's mutex for one scope, when it can be had within the
// budget.
class shared_lock_guard {
  public:
    shared_lock_guard(lock_file &file, wait_budget &budget);
    shared_lock_guard(const shared_lock_guard &) = delete;
    shared_lock_guard &operator=(const shared_lock_guard &) = delete;
    ~shared_lock_guard();

    bool held() const { return state_ != nullptr; }
    // The lock came from a holder that died holding it.
    bool from_dead_holder() const { return from_dead_holder_; }

  private:
    shared_channel_state *state_ = nullptr;
    bool from_dead_holder_ = false;
};

}  // namespace xq
