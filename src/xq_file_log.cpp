// The three data-log files.
//
// Each channel is one descriptor opened for appending, used under the
// channel's lock. A record is built whole and handed to the kernel in one
// write. When a file reaches its limit it is cut back in place to its
// newest half: the tail moves to the front of the same file, the note goes
// in front of it, and only then is the file truncated. At every step the
// newest bytes are somewhere in the file; a process killed mid-way, or a
// reset, leaves them there.
//
// Several processes write the same files, so a record and its cut also
// hold a lock that they share: a robust, process-shared mutex in a small
// lock file beside each data file ("<path>.lock"), mapped by every process
// that writes the channel. Uncontended it costs no system call. Its holder
// dying (at any point) hands it to the next writer; every process holds a
// shared flock on the lock file while it uses it, so a process that finds
// no other holder (after a reboot, or once all users are gone) knows the
// state is stale and makes it new.
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <span>
#include <string_view>

#include "xq_internal.h"
#include "xq_log.h"

namespace {

struct data_log_config {
    const char *dir;
    const char *base_name;
    std::int32_t max_size;
};

constexpr int kChannelCount = 3;

constexpr data_log_config data_log_config_table[kChannelCount] = {
    {"/data/log", "pressure_test", 2 * 1024 * 1024},
    {"/data/log", "factory", 512 * 1024},
    {"/tmp", "radar_serial", 300 * 1024},
};

constexpr std::size_t kPathCapacity = 256;
constexpr std::size_t kTimeTextCapacity = 64;
// "... [Log rotated at <time>, kept <count> bytes] ...\n" with the longest
// time text and count fits with room to spare.
constexpr std::size_t kNoteCapacity = 160;
// Where the kernel cannot copy within a file, the tail moves through a
// buffer of this size: a cut of the 2 MiB channel takes 16 chunks, and no
// megabyte buffer.
constexpr std::size_t kMoveChunk = 64 * 1024;
// What a cut uses when not even that chunk can be mapped.
constexpr std::size_t kFallbackMoveChunk = 4096;

// How long a record waits for another process's record or cut before it is
// refused. A cut of the largest channel on slow flash takes well under it;
// a holder that never lets go (stopped, or a lock file made by hand) costs
// each record this much and no more.
constexpr long kSharedLockWaitSeconds = 5;
// How long opening a channel waits for another process that is making the
// lock file.
constexpr int kLockFileSetupTries = 100;
constexpr long kLockFileSetupPauseNanoseconds = 10'000'000;

// The tail moves towards the front of the file, reading ahead of where it
// writes. That is safe while the note, which lands in front of the tail, is
// shorter than the part of the file that is cut: the file is at least
// max_size when it is cut and keeps max_size / 2.
consteval bool notes_fit_in_front_of_the_tail() {
    for (const data_log_config &row : data_log_config_table) {
        if (row.max_size - row.max_size / 2 <= static_cast<std::int32_t>(kNoteCapacity))
            return false;
    }
    return true;
}
static_assert(notes_fit_in_front_of_the_tail());

// The time text of a channel's last record, reused for the rest of its
// second: converting and formatting the clock costs a record a fifth of
// its time otherwise.
struct time_text_cache {
    std::time_t second = 0;
    std::size_t length = 0;  // 0: nothing cached
    char text[kTimeTextCapacity] = {};
};

// The content of a lock file, the same in every process that maps it.
struct shared_channel_state {
    char magic[8];
    std::uint32_t layout;
    // Counts the clears: a process that finds it changed since its own last
    // record knows its file was replaced. Under the mutex.
    std::uint32_t generation;
    pthread_mutex_t mutex;
};

constexpr char kLockFileMagic[8] = "xq_lock";
// A lock file made by a build with another mutex layout is not this one's.
constexpr std::uint32_t kLockFileLayout =
    1u << 24 | sizeof(shared_channel_state) << 8 | sizeof(pthread_mutex_t);
constexpr std::size_t kLockFileSize = 128;
static_assert(sizeof(shared_channel_state) <= kLockFileSize);

struct data_log_channel {
    // Written under lock, read without it by the writers' fast refusal.
    std::atomic<int> fd{-1};
    char path[kPathCapacity] = {};
    std::int32_t max_size = 0;
    // Lives as long as the process: a clear that runs after deinit, or
    // races the first write, never meets a destroyed lock.
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    std::atomic<int> ready{0};
    time_text_cache record_time;  // under lock
    // The lock file, mapped, and its descriptor, which holds the shared
    // flock. Under lock.
    shared_channel_state *shared = nullptr;
    int lock_fd = -1;
    // The clears this process has followed, and the second in which it last
    // made sure its file was still linked. Under lock.
    std::uint32_t generation = 0;
    std::time_t link_checked_second = 0;
};

constinit data_log_channel data_log_channels[kChannelCount];
constinit std::atomic<int> data_log_inited{0};
constinit pthread_mutex_t data_log_init_lock = PTHREAD_MUTEX_INITIALIZER;

// What the fork handlers managed to take.
constinit bool fork_took_init_lock = false;
constinit bool fork_took_channel_lock[kChannelCount] = {};

bool is_channel_index(int index) {
    return index >= 0 && index < kChannelCount;
}

// Opens path and keeps the descriptor only when it names a regular file.
// O_NOFOLLOW: /tmp is world-writable, and a link planted at a channel's
// path must not make this process write someone else's file. O_NONBLOCK: a
// FIFO planted there must not hang the open (it means nothing for a
// regular file).
int open_regular_file(const char *path, int flags) {
    xq::unique_fd fd(::open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    if (!fd.valid()) return -1;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    return fd.release();
}

int open_for_append(const char *path) {
    return open_regular_file(path, O_WRONLY | O_APPEND | O_CREAT);
}

// Writes all of bytes; stops at the first error (a full disk keeps what got
// there). A regular file only writes short when it runs out of room. True
// when every byte was written.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

bool write_all_at(int fd, std::string_view bytes, off_t offset) {
    while (!bytes.empty()) {
        const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), offset);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
        offset += written;
    }
    return true;
}

// In one step, so that a writer's unlocked look at the channel never finds
// it without a file between the old one and the new. fd -1: no new file.
void replace_channel_file(data_log_channel &channel, int fd) {
    const int old = channel.fd.exchange(fd < 0 ? -1 : fd, std::memory_order_acq_rel);
    if (old >= 0) ::close(old);
}

void close_channel_file(data_log_channel &channel) {
    replace_channel_file(channel, -1);
}

// ---- the lock file shared by the channel's processes ---------------------

bool lock_file_header_valid(const shared_channel_state &state) {
    return std::memcmp(state.magic, kLockFileMagic, sizeof kLockFileMagic) == 0 &&
           state.layout == kLockFileLayout;
}

// Called with the flock held exclusively, so no other process uses the
// state: whatever the file holds was left by processes that are gone.
bool make_shared_state(shared_channel_state &state) {
    pthread_mutexattr_t attributes;
    if (::pthread_mutexattr_init(&attributes) != 0) return false;
    ::pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    ::pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    const bool made = ::pthread_mutex_init(&state.mutex, &attributes) == 0;
    ::pthread_mutexattr_destroy(&attributes);
    if (!made) return false;
    state.layout = kLockFileLayout;
    state.generation = 0;
    std::memcpy(state.magic, kLockFileMagic, sizeof kLockFileMagic);
    return true;
}

shared_channel_state *map_lock_file(int fd) {
    void *mapping = ::mmap(nullptr, kLockFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return mapping == MAP_FAILED ? nullptr : static_cast<shared_channel_state *>(mapping);
}

// A lock file is this library's when it is a regular file of exactly its
// size (or new and empty) and owned by this user or by root: anyone who
// could shorten it under the mapping could crash every writer.
// Its size, or -1 when it is not acceptable.
off_t acceptable_lock_file_size(int fd, bool may_be_empty) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return -1;
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        errno = EPERM;
        return -1;
    }
    if (st.st_size == static_cast<off_t>(kLockFileSize) || (may_be_empty && st.st_size == 0)) {
        return st.st_size;
    }
    errno = EINVAL;
    return -1;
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

// Maps the state as its only user, making it new.
shared_channel_state *set_up_shared_state(int fd) {
    const off_t size = acceptable_lock_file_size(fd, true);
    if (size < 0) return nullptr;
    const bool fresh = size == 0;
    if (fresh && ::ftruncate(fd, kLockFileSize) != 0) return nullptr;
    shared_channel_state *state = map_lock_file(fd);
    if (state == nullptr) return nullptr;
    if ((!fresh && !lock_file_header_valid(*state)) || !make_shared_state(*state)) {
        ::munmap(state, kLockFileSize);
        errno = EINVAL;
        return nullptr;
    }
    return state;
}

// Maps the state that other processes use.
shared_channel_state *join_shared_state(int fd) {
    if (!take_shared_flock(fd) || acceptable_lock_file_size(fd, false) < 0) return nullptr;
    shared_channel_state *state = map_lock_file(fd);
    if (state != nullptr && !lock_file_header_valid(*state)) {
        ::munmap(state, kLockFileSize);
        errno = EINVAL;
        return nullptr;
    }
    return state;
}

void detach_lock_file(data_log_channel &channel) {
    if (channel.shared != nullptr) ::munmap(channel.shared, kLockFileSize);
    channel.shared = nullptr;
    if (channel.lock_fd >= 0) ::close(channel.lock_fd);
    channel.lock_fd = -1;
}

// Opens and maps "<path>.lock". False, with errno set, when it cannot be
// had or is not one of ours.
bool attach_lock_file(data_log_channel &channel) {
    detach_lock_file(channel);
    char lock_path[kPathCapacity];
    if (xq::stored_length(std::snprintf(lock_path, sizeof lock_path, "%s.lock", channel.path),
                          sizeof lock_path) != static_cast<int>(std::strlen(channel.path) + 5)) {
        errno = ENAMETOOLONG;
        return false;
    }
    xq::unique_fd fd(open_regular_file(lock_path, O_RDWR | O_CREAT));
    if (!fd.valid()) return false;
    shared_channel_state *state = nullptr;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
        state = set_up_shared_state(fd.get());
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
    channel.shared = state;
    channel.lock_fd = fd.release();
    channel.generation = state->generation;
    return true;
}

// Holds the channel's shared lock for one scope, when the channel has one.
class shared_lock_guard {
  public:
    explicit shared_lock_guard(data_log_channel &channel) : state_(channel.shared) {
        if (state_ != nullptr && !lock(*state_)) {
            state_ = nullptr;
            held_ = false;
        }
    }
    shared_lock_guard(const shared_lock_guard &) = delete;
    shared_lock_guard &operator=(const shared_lock_guard &) = delete;
    ~shared_lock_guard() {
        if (state_ != nullptr) ::pthread_mutex_unlock(&state_->mutex);
    }
    bool held() const { return held_; }

  private:
    static bool lock(shared_channel_state &state) {
        int result = ::pthread_mutex_trylock(&state.mutex);
        if (result == EBUSY) {
#if defined(__SANITIZE_THREAD__)
            // ThreadSanitizer counts a lock taken from a dead holder by
            // lock or trylock, but not by timedlock: its builds wait
            // without a bound.
            result = ::pthread_mutex_lock(&state.mutex);
#else
            const timespec deadline = xq::deadline_after(kSharedLockWaitSeconds, 0);
            result = ::pthread_mutex_timedlock(&state.mutex, &deadline);
#endif
        }
        // Its holder died mid-record or mid-cut. A torn record stays as it
        // is; a cut that did not finish left the file at its full size with
        // the newest bytes at its end, so the next record cuts it again.
        if (result == EOWNERDEAD) result = ::pthread_mutex_consistent(&state.mutex);
        return result == 0;
    }

    shared_channel_state *state_;
    bool held_ = true;
};

// Whether a failed open of the channel's path says that the path no longer
// names a file of ours (a link, a FIFO, a directory), rather than that the
// open could not be made now (no descriptor or memory left, a read-only or
// full filesystem): only then does the channel give up its descriptor.
bool path_names_no_file_of_ours(int error) {
    return error == ELOOP || error == EINVAL || error == EISDIR || error == ENXIO ||
           error == ENOTDIR || error == ENOENT;
}

// The channel's file was removed (a clear in another process, or by hand)
// or replaced: its records must go to the file now at the path, never on
// into one that nobody sees. True when the channel now writes that file.
// When the open cannot be made now, the channel keeps its descriptor and
// the next record tries again; when the path holds no file of ours, the
// channel is left without a stream.
bool reopen_channel_file(data_log_channel &channel) {
    const int fd = open_for_append(channel.path);
    if (fd < 0 && !path_names_no_file_of_ours(errno)) return false;
    replace_channel_file(channel, fd);
    return fd >= 0;
}

int create_log_directory(const char *dir) {
    char buffer[kPathCapacity];
    if (xq::stored_length(std::snprintf(buffer, sizeof buffer, "%s", dir), sizeof buffer) < 0) {
        return -1;
    }
    std::size_t length = std::strlen(buffer);
    if (length > 0 && buffer[length - 1] == '/') buffer[--length] = '\0';
    for (std::size_t i = 1; i < length; ++i) {
        if (buffer[i] != '/') continue;
        buffer[i] = '\0';
        const bool made = ::mkdir(buffer, 0755) == 0 || errno == EEXIST;
        buffer[i] = '/';
        if (!made) return -1;
    }
    if (::mkdir(buffer, 0755) != 0 && errno != EEXIST) return -1;
    return 0;
}

// localtime_r, not localtime: records on different channels format their
// times at once, and localtime also checks the zone file on every call.
std::string_view format_log_time(std::time_t now, std::span<char, kTimeTextCapacity> out) {
    std::tm local;
    std::size_t length = 0;
    if (::localtime_r(&now, &local) != nullptr) {
        length = std::strftime(out.data(), out.size(), "%Y-%m-%d %H:%M:%S", &local);
    }
    if (length == 0) {
        constexpr std::string_view unknown = "Unknown Time";
        std::memcpy(out.data(), unknown.data(), unknown.size());
        length = unknown.size();
    }
    return {out.data(), length};
}

std::string_view format_log_time(std::span<char, kTimeTextCapacity> out) {
    return format_log_time(std::time(nullptr), out);
}

std::string_view record_time_text(time_text_cache &cache) {
    const std::time_t now = std::time(nullptr);
    if (cache.length == 0 || cache.second != now) {
        cache.length = format_log_time(now, cache.text).size();
        cache.second = now;
    }
    return {cache.text, cache.length};
}

// Opens one channel's lock file and data file and writes its banner. Runs
// under the init lock; takes the channel's own lock too, as a clear may run
// at the same time.
void open_channel(int index) {
    const data_log_config &config = data_log_config_table[index];
    data_log_channel &channel = data_log_channels[index];
    xq::mutex_guard guard(channel.lock);

    // A clear between deinit and this init may have reopened the file.
    close_channel_file(channel);
    detach_lock_file(channel);
    channel.ready.store(0, std::memory_order_release);
    channel.record_time = {};
    if (xq::stored_length(std::snprintf(channel.path, sizeof channel.path, "%s/%s.log", config.dir,
                                        config.base_name),
                          sizeof channel.path) < 0) {
        channel.path[0] = '\0';
    }
    channel.max_size = config.max_size;

    if (create_log_directory(config.dir) != 0) {
        xq_log_err("[xq_file_log] Failed to create log directory: %s, errno=%d", config.dir, errno);
        return;
    }
    const int fd = attach_lock_file(channel) ? open_for_append(channel.path) : -1;
    if (fd < 0) {
        const int error = errno;
        detach_lock_file(channel);
        xq_log_err("[xq_file_log] Failed to open log file: %s, errno=%d", channel.path, error);
        return;
    }
    channel.fd.store(fd, std::memory_order_release);
    char time_text[kTimeTextCapacity];
    char banner[kNoteCapacity];
    const std::string_view time = format_log_time(time_text);
    const int length =
        xq::stored_length(std::snprintf(banner, sizeof banner,
                                        "\n========== xq_file_log initialized at %.*s ==========\n",
                                        static_cast<int>(time.size()), time.data()),
                          sizeof banner);
    {
        shared_lock_guard shared(channel);
        if (length > 0 && shared.held()) {
            write_all(fd, {banner, static_cast<std::size_t>(length)});
        }
    }
    channel.ready.store(1, std::memory_order_release);
    xq_log_info("[xq_file_log] Log file initialized: %s", channel.path);
}

// What a record left: whether all of it reached the file, and the file's
// size after it (-1 when unknown).
struct record_outcome {
    bool reached = false;
    off_t size = -1;
};

// Forces the record to storage when asked and measures the file: its real
// size, whatever other processes appended or cut, as the descriptor's
// position is not. Once a second it also makes sure the file is still
// linked: one removed by hand is left for the one at the path, and the
// record goes again there (a clear by a process of this library is followed
// before the record, through the lock file). False in that case.
bool settle_record(data_log_channel &channel, int sync, record_outcome &outcome) {
    const int fd = channel.fd.load(std::memory_order_relaxed);
    if (sync) ::fsync(fd);
    outcome.size = ::lseek(fd, 0, SEEK_END);
    const std::time_t second = channel.record_time.second;
    if (second == channel.link_checked_second) return true;
    channel.link_checked_second = second;
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_nlink != 0) return true;
    if (!reopen_channel_file(channel)) {
        channel.link_checked_second = 0;
        return true;
    }
    outcome = {};
    return false;
}

// A clear by another process replaced the file: this process's next record
// goes to the new one.
void follow_clears(data_log_channel &channel) {
    if (channel.shared == nullptr || channel.shared->generation == channel.generation) return;
    if (reopen_channel_file(channel) || channel.fd.load(std::memory_order_relaxed) < 0) {
        channel.generation = channel.shared->generation;
    }
}

// Hands one whole record to the channel's file; written again when the
// first write went into a file that was removed meanwhile.
record_outcome deliver_record(data_log_channel &channel, std::string_view record, int sync) {
    record_outcome outcome;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = channel.fd.load(std::memory_order_relaxed);
        if (fd < 0) return {};
        outcome.reached = write_all(fd, record);
        if (settle_record(channel, sync, outcome)) return outcome;
    }
    return outcome;
}

// A record too long for the stack buffer: formatted again into a buffer of
// its size, so that it still goes out in one write.
record_outcome append_long_record(data_log_channel &channel, std::string_view prefix,
                                  std::size_t text_length, const char *format, va_list args,
                                  int sync) {
    const std::size_t capacity = prefix.size() + text_length + 1;
    if (char *record = static_cast<char *>(std::malloc(capacity + 1))) {
        std::memcpy(record, prefix.data(), prefix.size());
        const int formatted = std::vsnprintf(record + prefix.size(), text_length + 1, format, args);
        const int stored = xq::stored_length(formatted, text_length + 1);
        record_outcome outcome;
        if (stored >= 0) {
            record[prefix.size() + static_cast<std::size_t>(stored)] = '\n';
            outcome = deliver_record(
                channel, {record, prefix.size() + static_cast<std::size_t>(stored) + 1}, sync);
        }
        std::free(record);
        return outcome;
    }
    // Without memory the record still reaches the file whole, in pieces.
    const int fd = channel.fd.load(std::memory_order_relaxed);
    record_outcome outcome;
    outcome.reached =
        write_all(fd, prefix) && ::vdprintf(fd, format, args) >= 0 && write_all(fd, "\n");
    if (!settle_record(channel, sync, outcome)) outcome = {};
    return outcome;
}

// Its own frame, so that the record buffer is gone before a rotation puts
// its own on the stack.
__attribute__((noinline)) record_outcome append_record(data_log_channel &channel,
                                                       const char *format, va_list args, int sync) {
    char record[xq::kTextBufferSize];
    const std::string_view time = record_time_text(channel.record_time);
    std::size_t prefix = 0;
    record[prefix++] = '[';
    std::memcpy(record + prefix, time.data(), time.size());
    prefix += time.size();
    record[prefix++] = ']';
    record[prefix++] = ' ';

    va_list for_stack;
    va_copy(for_stack, args);
    int text = std::vsnprintf(record + prefix, sizeof record - prefix, format, for_stack);
    va_end(for_stack);
    // A format that cannot be formatted still leaves its timestamped line.
    if (text < 0) text = 0;
    const std::size_t length = prefix + static_cast<std::size_t>(text);
    if (length < sizeof record) {
        record[length] = '\n';
        return deliver_record(channel, {record, length + 1}, sync);
    }
    return append_long_record(channel, {record, prefix}, static_cast<std::size_t>(text), format,
                              args, sync);
}

bool same_file(int a, int b) {
    struct stat first;
    struct stat second;
    return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

// Copies length bytes from `from` to `to` (to < from) front to back through
// a buffer. Every chunk is read before anything is written over it, and a
// file that ends early (cut by another process meanwhile) stops the move.
bool move_range(int fd, off_t from, off_t to, off_t length, std::span<char> chunk) {
    while (length > 0) {
        const std::size_t wanted = length < static_cast<off_t>(chunk.size())
                                       ? static_cast<std::size_t>(length)
                                       : chunk.size();
        const ssize_t got = ::pread(fd, chunk.data(), wanted, from);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        if (!write_all_at(fd, {chunk.data(), static_cast<std::size_t>(got)}, to)) return false;
        from += got;
        to += got;
        length -= got;
    }
    return true;
}

__attribute__((noinline)) bool move_through_stack(int fd, off_t from, off_t to, off_t length) {
    char chunk[kFallbackMoveChunk];
    return move_range(fd, from, to, length, chunk);
}

// The chunk is mapped for the move and unmapped after it, so a cut leaves
// nothing resident behind.
bool move_through_buffer(int fd, off_t from, off_t to, off_t length) {
    void *mapping =
        ::mmap(nullptr, kMoveChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return move_through_stack(fd, from, to, length);
    const bool moved = move_range(fd, from, to, length, {static_cast<char *>(mapping), kMoveChunk});
    ::munmap(mapping, kMoveChunk);
    return moved;
}

// The kernel copies page to page, once and with no buffer here, where a
// read and a write copy each byte twice. A copy within one file must not
// overlap itself, so each call takes at most the distance between the two
// places; for a cut that is nearly all of the tail at once. Kernels and
// filesystems without it get the buffered move.
bool move_tail(int fd, off_t from, off_t to, off_t length) {
    while (length > 0) {
        off64_t in = from;
        off64_t out = to;
        const off_t span = length < from - to ? length : from - to;
        const ssize_t copied =
            ::copy_file_range(fd, &in, fd, &out, static_cast<std::size_t>(span), 0);
        if (copied < 0 && errno == EINTR) continue;
        if (copied < 0) return move_through_buffer(fd, from, to, length);
        if (copied == 0) return false;
        from += copied;
        to += copied;
        length -= copied;
    }
    return true;
}

// Runs under the channel's lock and its shared lock, with the size the
// record left: no other process appends or cuts meanwhile, so the size is
// the file's real one.
int rotate_data_log(data_log_channel &channel, off_t size) {
    const int fd = channel.fd.load(std::memory_order_relaxed);
    if (fd < 0 || size < 0) return -1;
    if (size < channel.max_size) return 0;
    const off_t keep = channel.max_size / 2;

    char time_text[kTimeTextCapacity];
    char note[kNoteCapacity];
    const std::string_view time = format_log_time(time_text);
    const int formatted =
        std::snprintf(note, sizeof note, "... [Log rotated at %.*s, kept %ld bytes] ...\n",
                      static_cast<int>(time.size()), time.data(), static_cast<long>(keep));
    if (formatted < 0 || static_cast<std::size_t>(formatted) >= sizeof note) return -1;
    const off_t note_length = formatted;

    // The channel's descriptor appends wherever it writes; the move needs
    // positioned writes. The path must still name the file being written:
    // when it names another file, or nothing, the channel goes over to
    // what is there now and the old file is left to stop growing. A link
    // there is never followed.
    xq::unique_fd file(open_regular_file(channel.path, O_RDWR));
    if (!file.valid() && !path_names_no_file_of_ours(errno)) return -1;
    if (!file.valid() || !same_file(file.get(), fd)) {
        reopen_channel_file(channel);
        return -1;
    }
    if (!move_tail(file.get(), size - keep, note_length, keep)) return -1;
    if (!write_all_at(file.get(), {note, static_cast<std::size_t>(note_length)}, 0)) return -1;
    // The moved tail must be on storage before the cut is: after a reset,
    // a cut that landed without it would have lost the newest bytes.
    ::fdatasync(file.get());
    if (::ftruncate(file.get(), note_length + keep) != 0) return -1;
    return 0;
}

int write_data_record(data_log_channel &channel, const char *format, va_list args, int sync) {
    if (channel.fd.load(std::memory_order_relaxed) < 0 || format == nullptr) return -1;
    shared_lock_guard shared(channel);
    if (!shared.held()) return -1;
    follow_clears(channel);
    if (channel.fd.load(std::memory_order_relaxed) < 0) return -1;
    const record_outcome outcome = append_record(channel, format, args, sync);
    // A record that did not reach the file runs no cut: its size would say
    // nothing about what is there.
    if (outcome.reached) rotate_data_log(channel, outcome.size);
    return 0;
}

int write_to_channel(int index, const char *format, va_list args, int sync) {
    if (!is_channel_index(index) || format == nullptr) return -1;
    if (!data_log_inited.load(std::memory_order_acquire)) xq_data_log_init();
    data_log_channel &channel = data_log_channels[index];
    if (!channel.ready.load(std::memory_order_acquire) ||
        channel.fd.load(std::memory_order_acquire) < 0) {
        return -1;
    }
    xq::mutex_guard guard(channel.lock);
    return write_data_record(channel, format, args, sync);
}

}  // namespace

// ---- fork -----------------------------------------------------------------

void xq::data_logs_prepare_fork() {
    fork_took_init_lock = lock_for_fork(data_log_init_lock);
    for (int index = 0; index < kChannelCount; ++index)
        fork_took_channel_lock[index] = lock_for_fork(data_log_channels[index].lock);
}

void xq::data_logs_after_fork_in_parent() {
    for (int index = kChannelCount - 1; index >= 0; --index) {
        if (fork_took_channel_lock[index]) ::pthread_mutex_unlock(&data_log_channels[index].lock);
    }
    if (fork_took_init_lock) ::pthread_mutex_unlock(&data_log_init_lock);
}

// A channel whose lock the fork could not take was in a record of another
// thread: that thread is not in the child, and what it had in hand there is
// a copy. The shared lock it may hold belongs to the parent's thread, which
// lets go of it in the parent.
void xq::data_logs_after_fork_in_child() {
    for (int index = kChannelCount - 1; index >= 0; --index) {
        data_log_channel &channel = data_log_channels[index];
        if (!fork_took_channel_lock[index]) channel.record_time = {};
        renew_lock_in_child(channel.lock);
    }
    renew_lock_in_child(data_log_init_lock);
}

extern "C" {

int xq_data_log_init(void) {
    xq::ensure_fork_handlers();
    xq::mutex_guard guard(data_log_init_lock);
    if (data_log_inited.load(std::memory_order_relaxed)) return 0;
    for (int index = 0; index < kChannelCount; ++index)
        open_channel(index);
    data_log_inited.store(1, std::memory_order_release);
    return 0;
}

void xq_data_log_deinit(void) {
    xq::mutex_guard guard(data_log_init_lock);
    if (!data_log_inited.load(std::memory_order_relaxed)) return;
    for (data_log_channel &channel : data_log_channels) {
        xq::mutex_guard channel_guard(channel.lock);
        close_channel_file(channel);
        detach_lock_file(channel);
        channel.ready.store(0, std::memory_order_release);
    }
    data_log_inited.store(0, std::memory_order_release);
}

int xq_clear_data_log(int index) {
    if (!is_channel_index(index)) return -1;
    xq::ensure_fork_handlers();
    data_log_channel &channel = data_log_channels[index];
    char path[kPathCapacity];
    {
        xq::mutex_guard guard(channel.lock);
        // Other processes' records wait while the file is replaced, and
        // then follow the count of clears over to the new one. A clear goes
        // on without the shared lock when it cannot be had: it returns 0
        // whatever happens.
        shared_lock_guard shared(channel);
        std::memcpy(path, channel.path, sizeof path);
        if (::unlink(path) != 0 && errno != ENOENT) {
            xq_log_warn("[xq_file_log] Failed to delete log file: %s, errno=%d", path, errno);
        }
        // The old file is closed only once the new one is open: a record
        // of another thread that comes meanwhile finds the channel open,
        // waits for this lock and goes to the new file, instead of being
        // refused.
        replace_channel_file(channel, open_for_append(path));
        if (shared.held() && channel.shared != nullptr) {
            channel.generation = ++channel.shared->generation;
        }
    }
    xq_log_info("[xq_file_log] Log file cleared: %s", path);
    return 0;
}

int xq_write_log_to_data(int index, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int result = write_to_channel(index, format, args, 0);
    va_end(args);
    return result;
}

int xq_write_log_to_data_sync(int index, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int result = write_to_channel(index, format, args, 1);
    va_end(args);
    return result;
}

}  // extern "C"
