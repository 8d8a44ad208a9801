// The lock a data file's writers share, and the rules for trusting the
// files at the channels' fixed paths.
//
// Several processes write the same data files, so a record and a cut hold
// a lock that they share: a robust, process-shared mutex in a small state
// file, with the counts that readers follow the file by. It lives in a
// folder that only this process's user may write, in memory (a shared
// mapping on full flash raises SIGBUS, and JFFS2 refuses one):
//
// - root's: "/run/xq_log", where /run is a tmpfs that only root may write;
// - every other user's, and root's where /run is not such a tmpfs:
//   "/dev/shm/xq_log.<uid>", else "/tmp/xq_log.<uid>" on a tmpfs /tmp.
//
// The folder is made mode 0700 and used only while it is this user's and
// no one else may enter it; its state files are mode 0600. No other user
// can therefore open, hold, replace or remove the lock, nor take its name
// first (root's folder is in root's /run). The state file is named after
// the data file's path, with '/' written as %2F
// ("/run/xq_log/%2Fdata%2Flog%2Ffactory.log.lock"). Processes that share a
// data file must share that folder: one in a mount namespace with another
// /run writes under a lock of its own.
//
// Uncontended the mutex costs no system call, and a holder that dies hands
// it to the next writer with word of the death. Every writer holds a
// shared flock on the state file while it uses it, so a process that finds
// no other holder (after a reboot, or once all users are gone) knows the
// state is stale and makes it new.
//
// Readers never take the mutex, nor anything else a writer waits for: a
// cut or a clear replaces the file at the path (a new file renamed over the
// old, or the old removed), so a reader's open descriptor keeps one whole
// file. To follow the file across replacements, a reader maps the state
// read-only and reads its counts as a seqlock: the writer that replaces
// the file makes the sequence odd before and even after, and the counts
// read around an open of the path (the same even sequence before and after
// it) belong to the file that the open found:
//
//   xq::lock_file state;
//   xq::watch_lock_file(state, data_path);   // false: no counts to follow
//   xq::file_counts before, after;
//   if (xq::read_counts(state, before)) {
//       int fd = open(data_path, O_RDONLY | O_CLOEXEC);
//       if (xq::read_counts(state, after) && after == before) ... // fd's counts
//   }
//
// A byte at offset p of one file is at p - (cut_bytes after - cut_bytes
// before) in the file that later cuts left; one that lands inside that
// file's first line (the cut's note) or below 0 was cut away. A clear
// (clears changed) starts a new file whose bytes are all new. The counts
// are readable only by the writers' user, as the folder is.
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

// Takes m, waiting at most until the budget runs out. True when taken;
// false with errno ETIMEDOUT, or EDEADLK where this thread holds it (a
// signal handler's record on the channel its own thread is writing).
bool lock_within(pthread_mutex_t &m, wait_budget &budget);

// Opens path (never through a symbolic link, never waiting on a FIFO) and
// keeps the descriptor only when the file may be trusted: a regular file,
// with one link, owned by this process's user or by root. -1 with errno
// set otherwise (EINVAL not a regular file, EMLINK more than one link,
// EPERM another owner). st receives the file's status.
int open_trusted_file(const char *path, int flags, mode_t mode, struct stat &st);

struct shared_channel_state;

// What readers follow a file by. `sequence` counts every replacement of the
// file at the path twice (odd while one is under way).
struct file_counts {
    std::uint32_t sequence = 0;
    std::uint32_t clears = 0;
    std::uint64_t cut_bytes = 0;
    bool operator==(const file_counts &) const = default;
};

// A channel's shared state, as one process holds it: mapped, the
// descriptor that holds the shared flock on it (a writer's), and the state
// file's identity as attached.
struct lock_file {
    shared_channel_state *state = nullptr;
    int fd = -1;
    bool writable = false;
    dev_t device = 0;
    ino_t inode = 0;
    char path[kPathCapacity] = {};

    bool attached() const { return state != nullptr; }
    // Under the shared lock: how often the file at the path was replaced.
    // A writer that finds it changed since its own last record reopens the
    // path before it writes.
    std::uint32_t replacements() const;
    // Under the shared lock, around the replacement of the file at the path
    // (a cut's rename, a clear's removal and new file). The end gives the
    // new count of replacements.
    void begin_replacement();
    std::uint32_t end_replacement(bool cleared, std::uint64_t cut_bytes);
};

// The state file of the data file at data_path, in this user's lock
// folder. False with errno set when the path does not fit, or (ENOLCK)
// there is no folder for it; the path then names the first place looked at.
bool lock_file_path(const char *data_path, char (&lock_path)[kPathCapacity]);
// The lock folder at that path's folder, opened (made first, for a
// writer), when it is this user's and no one else may enter it; -1 with
// errno set otherwise.
int open_lock_folder(const char *folder, bool make);

// Whether the state file is no longer the one at its path (removed or
// replaced): its users then detach and attach again.
bool lock_file_moved(const lock_file &file);

// A writer's attach to the lock of the data file at data_path, making the
// folder and the state where they are missing. False with errno set when
// it cannot be had or may not be used; lock_path names the file to report
// either way.
bool attach_lock_file(lock_file &file, const char *data_path, char (&lock_path)[kPathCapacity]);
// A reader's: maps an existing state read-only, takes nothing. False where
// there is none this user may read.
bool watch_lock_file(lock_file &file, const char *data_path);
void detach_lock_file(lock_file &file);

// The counts, when no replacement is under way: false after a short wait
// for one (a writer stopped inside its replacement is not waited for).
bool read_counts(const lock_file &file, file_counts &counts);

// Holds a channel's shared lock for one scope, when it can be had within
// the budget (errno ETIMEDOUT otherwise).
class shared_lock_guard {
  public:
    shared_lock_guard(lock_file &file, wait_budget &budget);
    shared_lock_guard(const shared_lock_guard &) = delete;
    shared_lock_guard &operator=(const shared_lock_guard &) = delete;
    ~shared_lock_guard();

    bool held() const { return state_ != nullptr; }
    // The lock came from a holder that died holding it, and no writer has
    // ended what it may have left torn yet.
    bool from_dead_holder() const { return from_dead_holder_; }
    // A record that did not fit could not be taken back out of the file
    // (a filesystem too full even to shorten it): what follows the file's
    // last whole line is to be taken away before anything is added.
    bool end_left_unsettled() const;
    void leave_end_unsettled();
    // The file's end is mended: the next holders need not.
    void repaired();

  private:
    shared_channel_state *state_ = nullptr;
    bool from_dead_holder_ = false;
};

}  // namespace xq
