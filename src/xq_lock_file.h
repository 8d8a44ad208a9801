// The lock a data file's processes share, and the rules for trusting the
// files at the channels' fixed paths.
//
// Several processes write the same data files, so a record and its cut hold
// a lock that they share. Its home never depends on the data file's own
// filesystem: on flash (UBIFS budgets every dirtied page of a mapping,
// a copy-on-write filesystem needs a new block for it) a store into a
// shared mapping of a full filesystem raises SIGBUS, and JFFS2 refuses
// writable shared mappings altogether. So the shared state (a robust,
// process-shared mutex and the counts of clears and cuts) lives only in
// memory-backed storage:
//
// - beside the data file ("<path>.lock"), when the data file is on tmpfs;
// - else under /dev/shm, named after the data file's path
//   ("/dev/shm/xq_log%2Fdata%2Flog%2Ffactory.log.lock"), when /dev/shm is
//   a tmpfs that only root owns, and sticky; else, by the same rules and
//   name, under /tmp when that is a tmpfs;
// - else, or where the state cannot be mapped or flocked at all, an
//   open-file-description lock over the whole data file (F_OFD_SETLK, taken
//   and given back around each record: two system calls more, and waited
//   for in short pauses, since a kernel wait for it has no bound).
//
// Uncontended the mutex costs no system call. Its holder dying (at any
// point) hands it to the next writer; every process holds a shared flock
// on the state file while it uses it, so a process that finds no other
// holder (after a reboot, or once all users are gone) knows the state is
// stale and makes it new.
//
// Every process that keeps the state also claims the data file it writes:
// a read lock (OFD) on one byte far past any data, at an offset taken from
// the state file's identity. A process that would write the file under
// another lock (a state file made anew after the old one was removed, a
// /dev/shm of another mount namespace, or no state at all) finds a claim
// that is not its own and is refused, instead of writing at once with the
// others. The state file is also compared with its path once a second, so
// that writers of a removed one come over to the new one.
//
// The previous version kept the state in "<path>.lock" beside the data
// file whatever its filesystem, with the same header. Beside a file on
// tmpfs both versions use that one file, and exclude each other. Beside a
// data file elsewhere a process of this version holds that file empty,
// with a shared flock: the previous version's processes refuse it (they
// join only a full-sized state), and one that is in use by them when this
// process comes is refused here (EBUSY) until they are gone.
//
// Readers. A program that reads a channel's file while writers cut it (the
// xq-log tool following a file) uses the same lock, from inside the project
// (none of this is exported by the library):
//
//   xq::lock_file lock;
//   char lock_path[xq::kPathCapacity];
//   if (!xq::attach_lock_file(lock, data_path, lock_path)) ...;  // errno says why
//   int fd = open(data_path, O_RDONLY | O_CLOEXEC);
//   if (!xq::claim_data_file(lock, fd)) ...;
//   {
//       xq::wait_budget budget;               // 5 s at most
//       xq::shared_lock_guard held(lock, budget);
//       if (held.held()) {
//           // No record, cut or clear of any process comes in here.
//           std::uint64_t cut = lock.cut_bytes();
//           std::uint32_t clears = lock.clear_count();
//           ... fstat(fd), pread(fd, ...) ...
//       }
//   }
//   xq::detach_lock_file(lock);               // also when claim failed
//
// A reader holds the lock only across its reads, never while it waits for
// more, since every writer of the channel waits for it meanwhile. It needs
// the same access to the lock as a writer (the mutex lives in memory it
// writes), so it runs as the writers' user. Following across cuts: a byte
// at offset p before a cut is at p - (cut_bytes() after - cut_bytes()
// before) after it; one that lands inside the file's first line (the cut's
// note) or below 0 was cut away. A clear (clear_count() changed) replaced
// the file: the reader opens and claims the new one and starts at 0.
// cut_bytes() counts only the cuts of processes that keep it: a process of
// the previous version cuts without counting, and counts_cuts() is false
// where the lock keeps no shared state; a reader that sees the file shrink
// while the count stayed knows a cut it cannot place happened.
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

enum class lock_home : unsigned char {
    none,
    beside_data_file,
    shared_memory,
    // No shared state: the lock is an OFD lock on the data file itself.
    data_file,
};

// A channel's lock, as one process holds it: where it lives, the shared
// state mapped and the descriptor that holds the shared flock on it, the
// previous version's lock file held empty, and the data file's descriptor
// that it guards (not owned: the channel's or the reader's).
struct lock_file {
    lock_home home = lock_home::none;
    shared_channel_state *state = nullptr;
    int fd = -1;
    int fence_fd = -1;
    int data_fd = -1;
    // The descriptor whose OFD lock a guard holds now (data_file home).
    int held_fd = -1;
    bool data_writable = false;
    // The state file, as attached.
    dev_t device = 0;
    ino_t inode = 0;
    char path[kPathCapacity] = {};

    bool attached() const { return home != lock_home::none; }
    // The lock is taken on a descriptor: a forked child, which shares its
    // parent's descriptors, must open the data file anew to be kept apart
    // from its parent.
    bool held_by_descriptor() const { return home == lock_home::data_file; }
    // Counts the clears: a process that finds it changed since its own
    // last record knows its file was replaced. Read and counted under the
    // shared lock; note_clear gives the new count. Always 0 without state:
    // a clear shows there as the file's removal.
    std::uint32_t clear_count() const;
    std::uint32_t note_clear();
    // Over the life of the shared state, how far the cuts moved the bytes
    // they kept towards the front of the file (the size before each cut
    // less the size after it). Read and counted under the shared lock.
    bool counts_cuts() const { return state != nullptr; }
    std::uint64_t cut_bytes() const;
    void note_cut(std::uint64_t moved);
};

// Whether the state file is no longer the one at its path (removed or
// replaced): its users then detach and attach again.
bool lock_file_moved(const lock_file &file);

// Attaches file to the lock of the data file at data_path. False with
// errno set when it cannot be had or may not be used; lock_path names the
// file to report either way.
bool attach_lock_file(lock_file &file, const char *data_path, char (&lock_path)[kPathCapacity]);
// Tells the lock which descriptor of the data file it guards, after the
// attach and whenever the data file is opened anew. False (errno set) when
// the file may not be written under this lock; the caller then closes the
// descriptor and leaves the file alone.
bool claim_data_file(lock_file &file, int data_fd);
// Gives up the claim on the data file before the lock is left for another
// one: a forked child and its parent share the claim with the descriptor,
// and one of them moving over must not leave it behind. The other moves
// at its next record of a new second.
void release_claim(lock_file &file);
void detach_lock_file(lock_file &file);

// Holds a channel's shared lock for one scope, when it can be had within
// the budget.
class shared_lock_guard {
  public:
    shared_lock_guard(lock_file &file, wait_budget &budget);
    shared_lock_guard(const shared_lock_guard &) = delete;
    shared_lock_guard &operator=(const shared_lock_guard &) = delete;
    ~shared_lock_guard();

    bool held() const { return state_ != nullptr || file_ != nullptr; }
    // The lock came from a holder that died holding it, directly or
    // through holders (readers) that did not repair what it left.
    bool from_dead_holder() const { return from_dead_holder_; }
    // A writer ended the dead holder's torn record and finished its cut:
    // the next holders need not.
    void repaired();

  private:
    shared_channel_state *state_ = nullptr;
    // The data_file home: the lock file whose held_fd is locked.
    lock_file *file_ = nullptr;
    bool from_dead_holder_ = false;
};

}  // namespace xq
