// The three data-log files.
//
// Each channel is one descriptor opened for appending, used under the
// channel's lock and the lock that the file's processes share (see
// xq_lock_file.h). A record is built whole and handed to the kernel in one
// write; one that does not fit whole is cut back out of the file and
// refused, so a file only ever holds whole records. When a file reaches its
// limit it is cut back in place to its newest half (see xq_file_cut.h).
// What a call has to say goes to the system log only once it holds no lock
// of the library.
//
// A record goes to the file at the channel's path, not to whatever file the
// channel once opened: one removed is noticed at the record (its link
// count), one renamed or replaced within a second (the path is compared
// with the open file once a second), and a path that holds nothing usable
// for now is tried again once a second.
#include <fcntl.h>
#include <pthread.h>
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

#include "xq_file_cut.h"
#include "xq_file_size_guard.h"
#include "xq_internal.h"
#include "xq_lock_file.h"
#include "xq_log.h"

namespace {

using xq::kNoteCapacity;
using xq::kPathCapacity;
using xq::kSmallestEarlyCut;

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

constexpr std::size_t kTimeTextCapacity = 64;

// The tail moves towards the front of the file, reading ahead of where it
// writes. That is safe while the note, which lands in front of the tail, is
// shorter than the part of the file that is cut: the file is at least
// max_size when it is cut and keeps max_size / 2 (or, cut early, at least
// kSmallestEarlyCut and keeps what ends before the tail's start).
consteval bool notes_fit_in_front_of_the_tail() {
    for (const data_log_config &row : data_log_config_table) {
        if (row.max_size - row.max_size / 2 <= static_cast<std::int32_t>(kNoteCapacity))
            return false;
    }
    return kSmallestEarlyCut / 2 > static_cast<off_t>(kNoteCapacity);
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

struct data_log_channel {
    // Written under lock, read without it by the writers' fast refusal.
    std::atomic<int> fd{-1};
    char path[kPathCapacity] = {};
    std::int32_t max_size = 0;
    // Lives as long as the process: a clear that runs after deinit, or
    // races the first write, never meets a destroyed lock. Error-checking:
    // a signal handler's record on the channel its own thread is writing
    // is refused at once (EDEADLK), not after 5 s of waiting for itself.
    pthread_mutex_t lock = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;
    // Set once the channel was opened; a channel that is ready without a
    // descriptor has lost its file and looks for it once a second.
    std::atomic<int> ready{0};
    time_text_cache record_time;  // under lock
    // Everything below is under lock.
    xq::lock_file shared;
    // The clears this process has followed.
    std::uint32_t clear_count = 0;
    // The open file, as the last look at it found it.
    dev_t device = 0;
    ino_t inode = 0;
    // The seconds in which the path was last compared with the open file,
    // and in which a lost file was last looked for.
    std::time_t path_checked_second = 0;
    std::time_t reopen_tried_second = 0;
    // The second in which the shared lock was last compared with its path,
    // and whether a look found it replaced.
    std::time_t lock_checked_second = 0;
    bool lock_moved = false;
    // A forked child shares its parent's descriptor, and with it a lock
    // held by descriptor: it opens the file anew before its first record.
    bool reopen_after_fork = false;
    // The storage failures already said, one bit for each kind.
    unsigned reported = 0;
    // A cut of this process stopped part-way: the next record looks at the
    // file before it adds to it.
    bool cut_unsettled = false;
};

constinit data_log_channel data_log_channels[kChannelCount];
// The xq-log tool's data logs open only the channel that its call names,
// without a banner, so that a script calling it once per record leaves
// only its records. -1: every channel with its banner, as a process's.
constinit int only_channel = -1;
constinit std::atomic<int> data_log_inited{0};
constinit pthread_mutex_t data_log_init_lock = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;

// What the fork handlers managed to take.
constinit bool fork_took_init_lock = false;
constinit bool fork_took_channel_lock[kChannelCount] = {};

bool is_channel_index(int index) {
    return index >= 0 && index < kChannelCount;
}

// The file at the channel's path, opened for appending (and reading, to
// find a torn record's end) and noted as the channel's own (its device and
// inode), or -1.
int open_channel_path(data_log_channel &channel) {
    struct stat st;
    xq::unique_fd fd(xq::open_trusted_file(channel.path, O_RDWR | O_APPEND | O_CREAT, 0666, st));
    if (!fd.valid() || !xq::claim_data_file(channel.shared, fd.get())) return -1;
    channel.device = st.st_dev;
    channel.inode = st.st_ino;
    return fd.release();
}

// Writes all of bytes; stops at the first error (a full disk keeps what got
// there). True when every byte was written.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// In one step, so that a writer's unlocked look at the channel never finds
// it without a file between the old one and the new. fd -1: no new file.
void replace_channel_file(data_log_channel &channel, int fd) {
    if (fd < 0) channel.shared.data_fd = -1;
    const int old = channel.fd.exchange(fd < 0 ? -1 : fd, std::memory_order_acq_rel);
    if (old >= 0) ::close(old);
}

void close_channel_file(data_log_channel &channel) {
    replace_channel_file(channel, -1);
}

// The channel's file is no longer at its path (removed, renamed, replaced
// by a clear): its records must go to the file now there, never on into one
// that nobody sees. Without one the channel is lost, and its records look
// for the path once a second. True when the channel now writes that file.
bool reopen_channel_file(data_log_channel &channel) {
    // A file removed or replaced may have taken its lock with it ("rm -rf"
    // of the directory): the record goes over to the lock at the path
    // first, or its writes would not exclude those of processes that came
    // since.
    if (xq::lock_file_moved(channel.shared)) {
        channel.lock_moved = true;
        xq::release_claim(channel.shared);
        close_channel_file(channel);
        return false;
    }
    const int fd = open_channel_path(channel);
    replace_channel_file(channel, fd);
    return fd >= 0;
}

// A lost channel looks for its file, and its lock file when it has none, at
// most once a second: a path that held a directory, a FIFO or no room for
// a moment brings the channel back by itself.
bool look_for_lost_file(data_log_channel &channel, std::time_t now) {
    if (now == channel.reopen_tried_second) return false;
    channel.reopen_tried_second = now;
    char lock_path[kPathCapacity];
    if (!channel.shared.attached()) {
        if (!xq::attach_lock_file(channel.shared, channel.path, lock_path)) return false;
        channel.clear_count = channel.shared.clear_count();
    }
    return channel.fd.load(std::memory_order_relaxed) >= 0 || reopen_channel_file(channel);
}

__attribute__((cold)) int create_log_directory(const char *dir) {
    char buffer[kPathCapacity];
    std::size_t length = strnlen(dir, sizeof buffer - 1);
    std::memcpy(buffer, dir, length);
    buffer[length] = '\0';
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

std::string_view record_time_text(time_text_cache &cache, std::time_t now) {
    if (cache.length == 0 || cache.second != now) {
        cache.length = format_log_time(now, cache.text).size();
        cache.second = now;
    }
    return {cache.text, cache.length};
}

// What a data-log call has to say, said only once it holds no lock of the
// library: a system log that stops reading then stalls the call that
// speaks, never another thread's record waiting for the same lock.
enum class diagnostic : std::uint8_t {
    no_directory,
    no_lock_file,
    no_file,
    initialized,
    // Storage failures, each said once per channel until it is opened or
    // cleared again.
    not_written,
    not_synced,
    not_cut,
    not_measured,
};

// The lock file a failed open named, kept for its diagnostic.
constinit char failed_lock_path[kChannelCount][kPathCapacity];

class diagnostics {
  public:
    diagnostics() = default;
    diagnostics(const diagnostics &) = delete;
    diagnostics &operator=(const diagnostics &) = delete;
    ~diagnostics() {
        if (count_ != 0) say();
    }

    void add(diagnostic what, int channel, int error = 0) {
        if (count_ < kCapacity) entries_[count_++] = {what, channel, error};
    }

  private:
    struct entry {
        diagnostic what;
        int channel;
        int error;
    };
    // A start's one line for each channel, or a record's three failures.
    static constexpr int kCapacity = 2 * kChannelCount;
    void say() const;
    // Only the first count_ are set: a record that has nothing to say
    // pays for no more than the count.
    entry entries_[kCapacity];
    int count_ = 0;
};

// What failed, for the one line that says so of a channel's file.
constexpr const char *failed_step(diagnostic what) {
    switch (what) {
        case diagnostic::not_written:
            return "write";
        case diagnostic::not_synced:
            return "sync";
        case diagnostic::not_cut:
            return "cut";
        default:
            return "measure";
    }
}

constexpr std::size_t kOwnerNoteCapacity = 32;

// A file refused for its owner names the owner, so that a file of another
// user, or one this user may not write, says whose it is.
const char *owner_note(const char *path, int error, char (&note)[kOwnerNoteCapacity]) {
    struct stat st;
    note[0] = '\0';
    if ((error == EPERM || error == EACCES) && xq::stat_of_link(path, st) == 0)
        std::snprintf(note, sizeof note, " (owner uid %u)", static_cast<unsigned>(st.st_uid));
    return note;
}

__attribute__((cold, noinline)) void diagnostics::say() const {
    for (int i = 0; i < count_; ++i) {
        const entry &e = entries_[i];
        const char *dir = data_log_config_table[e.channel].dir;
        const char *name = data_log_config_table[e.channel].base_name;
        switch (e.what) {
            case diagnostic::no_directory:
                xq_log_err("[xq_file_log] Failed to create log directory: %s, errno=%d", dir,
                           e.error);
                break;
            case diagnostic::no_lock_file: {
                char owner[kOwnerNoteCapacity];
                xq_log_err("[xq_file_log] Failed to open log file: %s%s, errno=%d",
                           failed_lock_path[e.channel],
                           owner_note(failed_lock_path[e.channel], e.error, owner), e.error);
                break;
            }
            case diagnostic::no_file: {
                char owner[kOwnerNoteCapacity];
                xq_log_err("[xq_file_log] Failed to open log file: %s/%s.log%s, errno=%d", dir,
                           name, owner_note(data_log_channels[e.channel].path, e.error, owner),
                           e.error);
                break;
            }
            case diagnostic::initialized:
                xq_log_info("[xq_file_log] Log file initialized: %s/%s.log", dir, name);
                break;
            default:
                xq_log_err("[xq_file_log] Failed to %s log file: %s/%s.log, errno=%d",
                           failed_step(e.what), dir, name, e.error);
                break;
        }
    }
}

int index_of(const data_log_channel &channel) {
    return static_cast<int>(&channel - data_log_channels);
}

// Under the channel's lock.
__attribute__((cold)) void report_once(data_log_channel &channel, diagnostic what, int error,
                                       diagnostics &said) {
    const unsigned bit = 1u << static_cast<unsigned>(what);
    if ((channel.reported & bit) != 0) return;
    channel.reported |= bit;
    said.add(what, index_of(channel), error);
}

void init_within(xq::wait_budget &budget, diagnostics &said);

// Releases a lock taken with a bound, at the end of its scope.
class mutex_unlocker {
  public:
    explicit mutex_unlocker(pthread_mutex_t &m) : m_(m) {}
    mutex_unlocker(const mutex_unlocker &) = delete;
    mutex_unlocker &operator=(const mutex_unlocker &) = delete;
    ~mutex_unlocker() { ::pthread_mutex_unlock(&m_); }

  private:
    pthread_mutex_t &m_;
};

// A write that did not fit whole leaves no fragment: the shared lock keeps
// every other writer out, so the fragment is the file's last `written`
// bytes. The file's size after it, or -1.
off_t cut_back(int fd, ssize_t written) {
    struct stat st;
    if (xq::stat_of(fd, st) != 0) return -1;
    if (written <= 0 || st.st_size < written) return st.st_size;
    // Nothing is left to do when even this fails: a filesystem that cannot
    // shorten a file has failed as a whole.
    return ::ftruncate(fd, st.st_size - written) == 0 ? st.st_size - written : -1;
}

// One write of all of bytes, or none of it: a full filesystem that takes
// only its start has it cut back, so that nothing is glued to a fragment.
bool write_whole(int fd, std::string_view bytes) {
    ssize_t written;
    do {
        written = ::write(fd, bytes.data(), bytes.size());
    } while (written < 0 && errno == EINTR);
    if (written == static_cast<ssize_t>(bytes.size())) return true;
    cut_back(fd, written);
    return false;
}

xq::cut_target target_of(const data_log_channel &channel) {
    return {channel.path, channel.device, channel.inode};
}

// Readers that follow the file learn from the shared count how far the cut
// moved what it kept.
void note_cut(data_log_channel &channel, off_t size_before) {
    struct stat st;
    if (xq::stat_of(channel.fd.load(std::memory_order_relaxed), st) == 0 &&
        st.st_size <= size_before)
        channel.shared.note_cut(static_cast<std::uint64_t>(size_before - st.st_size));
}

// What a cut came to, for the channel: a path that names another file now,
// or nothing, takes the channel over to what is there; a cut that stopped
// part-way is looked at again by the next record. 0 when the file was cut.
__attribute__((cold)) int settle_cut(data_log_channel &channel, const xq::cut_outcome &outcome,
                                     diagnostics &said) {
    const int error = errno;
    if (outcome.sync_error != 0) {
        report_once(channel, diagnostic::not_synced, outcome.sync_error, said);
    }
    switch (outcome.result) {
        case xq::cut_result::cut:
            return 0;
        case xq::cut_result::file_replaced:
            reopen_channel_file(channel);
            return -1;
        case xq::cut_result::failed:
            break;
    }
    channel.cut_unsettled = true;
    report_once(channel, diagnostic::not_cut, error, said);
    return -1;
}

// The channel's file cut to its newest `keep` bytes (keep < 0: early).
__attribute__((cold)) int cut_file(data_log_channel &channel, off_t size, off_t keep,
                                   diagnostics &said) {
    if (channel.fd.load(std::memory_order_relaxed) < 0 || size < 0) return -1;
    char time_text[kTimeTextCapacity];
    const std::string_view time = format_log_time(time_text);
    const int result =
        settle_cut(channel, xq::cut_file(target_of(channel), size, keep, time), said);
    if (result == 0) note_cut(channel, size);
    return result;
}

// A cut that stopped before its truncation (its process killed, a reset,
// a failed call) is finished before anything is added behind it. Under the
// shared lock.
__attribute__((cold)) void finish_unfinished_cut(data_log_channel &channel, int fd,
                                                 diagnostics &said) {
    channel.cut_unsettled = false;
    struct stat st;
    off_t note_length, kept;
    if (xq::stat_of(fd, st) != 0 || !xq::read_front_note(fd, note_length, kept) ||
        !xq::cut_left_unfinished(st.st_size, note_length, kept)) {
        return;
    }
    if (settle_cut(channel, xq::finish_cut(target_of(channel), st.st_size, note_length, kept),
                   said) == 0)
        note_cut(channel, st.st_size);
}

// Opens one channel's lock file and data file and writes its banner. Runs
// under the init lock; takes the channel's own lock too, as a clear may run
// at the same time. A file that cannot be opened is reported once and
// looked for again by the records.
__attribute__((cold)) void open_channel(int index, xq::wait_budget &budget, diagnostics &said) {
    const data_log_config &config = data_log_config_table[index];
    data_log_channel &channel = data_log_channels[index];
    if (!xq::lock_within(channel.lock, budget)) return;
    mutex_unlocker unlock(channel.lock);

    // A clear between deinit and this init may have reopened the file.
    close_channel_file(channel);
    xq::detach_lock_file(channel.shared);
    channel.ready.store(0, std::memory_order_release);
    channel.record_time = {};
    channel.path_checked_second = 0;
    channel.reopen_tried_second = 0;
    channel.lock_checked_second = 0;
    channel.lock_moved = false;
    channel.reopen_after_fork = false;
    channel.reported = 0;
    channel.cut_unsettled = false;
    // Formatted here, where the checked call sees the buffer's size.
    char path[sizeof channel.path];
    if (xq::stored_length(
            std::snprintf(path, sizeof path, "%s/%s.log", config.dir, config.base_name),
            sizeof path) < 0) {
        path[0] = '\0';
    }
    std::memcpy(channel.path, path, sizeof path);
    channel.max_size = config.max_size;

    if (create_log_directory(config.dir) != 0) {
        said.add(diagnostic::no_directory, index, errno);
        return;
    }
    channel.ready.store(1, std::memory_order_release);
    if (!xq::attach_lock_file(channel.shared, channel.path, failed_lock_path[index])) {
        said.add(diagnostic::no_lock_file, index, errno);
        return;
    }
    channel.clear_count = channel.shared.clear_count();
    const int fd = open_channel_path(channel);
    if (fd < 0) {
        said.add(diagnostic::no_file, index, errno);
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
        xq::shared_lock_guard shared(channel.shared, budget);
        if (shared.held()) {
            finish_unfinished_cut(channel, fd, said);
            if (length > 0 && only_channel < 0)
                write_whole(fd, {banner, static_cast<std::size_t>(length)});
        }
    }
    said.add(diagnostic::initialized, index);
}

// What a record left: whether all of it reached the file at the channel's
// path, the file's size after it (-1 when unknown), and whether it reached
// storage when it was to.
struct record_outcome {
    bool reached = false;
    off_t size = -1;
    bool synced = true;
};

struct file_measure {
    off_t size;
    nlink_t links;
};

constinit std::atomic<bool> statx_refused{false};

// The size and link count of the file after a record, and nothing more: a
// query of its times (as fstat makes) has the kernel stamp the next write
// with the fine-grained clock, which costs a record a tenth of its time.
// Where statx is refused (a seccomp profile older than the call says
// EPERM, not the ENOSYS the C library falls back on), fstat does it: a
// file that is never measured is never cut.
bool measure(int fd, file_measure &m) {
    if (!statx_refused.load(std::memory_order_relaxed)) {
        struct statx st;
        if (::statx(fd, "", AT_EMPTY_PATH, STATX_SIZE | STATX_NLINK, &st) == 0 &&
            (st.stx_mask & (STATX_SIZE | STATX_NLINK)) == (STATX_SIZE | STATX_NLINK)) {
            m = {static_cast<off_t>(st.stx_size), static_cast<nlink_t>(st.stx_nlink)};
            return true;
        }
        statx_refused.store(true, std::memory_order_relaxed);
    }
    struct stat st;
    if (xq::stat_of(fd, st) != 0) return false;
    m = {st.st_size, st.st_nlink};
    return true;
}

bool out_of_room(int error) {
    return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

// A record that found no room, already cut back out of the file. True when
// the file was cut to make room for it.
//
// A file at its limit is cut as at its limit, whatever stopped the record
// (a file-size limit below the file's size too: the cut writes below the
// file's size only), unless what it keeps would itself pass the file-size
// limit. Under a file-size limit a smaller file is refused the record.
//
// A full filesystem cuts the file early, once: the file's own blocks may be
// all the room there is, and a cut in place needs no new block. A file that
// an early cut left (its note keeps less than the limit's half) is not cut
// early again until it has grown back to the size that cut found: a
// neighbour that takes every freed block at once would otherwise halve the
// log at every record. Its records are refused meanwhile.
__attribute__((cold)) bool make_room(data_log_channel &channel, int fd, int error,
                                     diagnostics &said) {
    struct stat st;
    if (xq::stat_of(fd, st) != 0) return false;
    const off_t half = channel.max_size / 2;
    if (st.st_size >= channel.max_size) {
        if (xq::beyond_file_size_limit(half + static_cast<off_t>(kNoteCapacity))) return false;
        return cut_file(channel, st.st_size, half, said) == 0;
    }
    if (error == EFBIG || st.st_size < kSmallestEarlyCut) return false;
    off_t note_length, kept;
    if (xq::read_front_note(fd, note_length, kept) && kept != half &&
        st.st_size < note_length + 2 * kept) {
        return false;
    }
    return cut_file(channel, st.st_size, -1, said) == 0;
}

// fsync's EINVAL: a file that cannot be synced at all.
bool synced(data_log_channel &channel, int fd, diagnostics &said) {
    if (::fsync(fd) == 0 || errno == EINVAL) return true;
    report_once(channel, diagnostic::not_synced, errno, said);
    return false;
}

// Hands one whole record to the channel's file, in one write: a regular
// file writes short only when it has no room, and the record is then cut
// back out of it. A record that went into a file removed meanwhile is
// written again into the one at the path. The call that measures the file
// for its cut also gives its link count.
record_outcome deliver_record(data_log_channel &channel, std::string_view record, int sync,
                              diagnostics &said) {
    bool room_made = false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int fd = channel.fd.load(std::memory_order_relaxed);
        if (fd < 0) return {};
        ssize_t written;
        do {
            written = ::write(fd, record.data(), record.size());
        } while (written < 0 && errno == EINTR);
        if (written != static_cast<ssize_t>(record.size())) {
            int error = written < 0 ? errno : ENOSPC;
            const off_t size = cut_back(fd, written);
            // A short write stopped at the filesystem's end or at the
            // file-size limit: the limit, read afresh, tells which.
            if (written >= 0 && size >= 0 &&
                xq::beyond_file_size_limit(size + static_cast<off_t>(record.size()))) {
                error = EFBIG;
            }
            if (room_made || !out_of_room(error) || !make_room(channel, fd, error, said)) {
                report_once(channel, diagnostic::not_written, error, said);
                return {};
            }
            room_made = true;
            continue;
        }
        const bool stored = !sync || synced(channel, fd, said);
        file_measure m;
        if (!measure(fd, m)) return {true, -1, stored};
        if (m.links != 0) return {true, m.size, stored};
        if (!reopen_channel_file(channel)) return {};
    }
    return {};
}

// A record too long for the stack buffer: formatted again into a buffer of
// its size, so that it still goes out in one write. One longer than a cut
// keeps is refused: the next cut would drop its start.
record_outcome append_long_record(data_log_channel &channel, std::string_view prefix,
                                  std::size_t text_length, const char *format, va_list args,
                                  int sync, diagnostics &said) {
    const std::size_t capacity = prefix.size() + text_length + 1;
    if (capacity > static_cast<std::size_t>(channel.max_size / 2)) return {};
    if (char *record = static_cast<char *>(std::malloc(capacity + 1))) {
        std::memcpy(record, prefix.data(), prefix.size());
        const int formatted = std::vsnprintf(record + prefix.size(), text_length + 1, format, args);
        const int stored = xq::stored_length(formatted, text_length + 1);
        record_outcome outcome;
        if (stored >= 0) {
            record[prefix.size() + static_cast<std::size_t>(stored)] = '\n';
            outcome = deliver_record(channel,
                                     {record, prefix.size() + static_cast<std::size_t>(stored) + 1},
                                     sync, said);
        }
        std::free(record);
        return outcome;
    }
    // Without memory the record still reaches the file whole, in pieces, or
    // is cut back out of it.
    const int fd = channel.fd.load(std::memory_order_relaxed);
    struct stat before;
    if (xq::stat_of(fd, before) != 0) return {};
    if (!write_all(fd, prefix) || ::vdprintf(fd, format, args) < 0 || !write_all(fd, "\n")) {
        if (::ftruncate(fd, before.st_size) != 0) return {};
        return {};
    }
    const bool stored = !sync || synced(channel, fd, said);
    file_measure after;
    if (!measure(fd, after)) return {true, -1, stored};
    return {after.links != 0, after.size, stored};
}

// Its own frame, so that the record buffer is gone before a rotation puts
// its own on the stack.
__attribute__((noinline)) record_outcome append_record(data_log_channel &channel,
                                                       const char *format, va_list args, int sync,
                                                       std::time_t now, diagnostics &said) {
    char record[xq::kTextBufferSize];
    const std::string_view time = record_time_text(channel.record_time, now);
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
        return deliver_record(channel, {record, length + 1}, sync, said);
    }
    return append_long_record(channel, {record, prefix}, static_cast<std::size_t>(text), format,
                              args, sync, said);
}

// A file never grows past its limit unsaid: one that cannot be measured
// or cut is reported.
int rotate_data_log(data_log_channel &channel, off_t size, diagnostics &said) {
    if (size < 0) {
        report_once(channel, diagnostic::not_measured, errno, said);
        return -1;
    }
    if (size < channel.max_size) return 0;
    return cut_file(channel, size, channel.max_size / 2, said);
}

// A holder that died inside its record may have left it torn: it is ended
// with a newline, so that this record starts a line of its own.
__attribute__((cold)) void end_torn_record(int fd) {
    struct stat st;
    char last = '\n';
    if (xq::stat_of(fd, st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 &&
        last != '\n') {
        write_all(fd, "\n");
    }
}

// Once a second the path is compared with the open file: a file renamed
// away (rotation by rename) or replaced stops getting this channel's
// records within a second.
void follow_path(data_log_channel &channel, std::time_t now) {
    if (now == channel.path_checked_second) return;
    channel.path_checked_second = now;
    struct stat st;
    if (xq::stat_of_link(channel.path, st) == 0 && st.st_dev == channel.device &&
        st.st_ino == channel.inode) {
        return;
    }
    reopen_channel_file(channel);
}

// A clear by another process replaced the file: this process's next record
// goes to the new one. Read under the shared lock, so that no clear can
// come between the look and the record.
void follow_clears(data_log_channel &channel) {
    const std::uint32_t clears = channel.shared.clear_count();
    if (clears == channel.clear_count) return;
    channel.clear_count = clears;
    reopen_channel_file(channel);
}

// The shared lock was removed or replaced: the channel goes over to the one
// at its path now, and to its file, so that it excludes again the processes
// that came since.
bool renew_lock(data_log_channel &channel) {
    channel.lock_moved = false;
    xq::release_claim(channel.shared);
    close_channel_file(channel);
    char lock_path[kPathCapacity];
    if (!xq::attach_lock_file(channel.shared, channel.path, lock_path)) return false;
    channel.clear_count = channel.shared.clear_count();
    return reopen_channel_file(channel);
}

// Once a second, and whenever a look found it replaced, the shared lock is
// compared with its path.
void follow_lock(data_log_channel &channel, std::time_t now) {
    if (now == channel.lock_checked_second && !channel.lock_moved) return;
    channel.lock_checked_second = now;
    if (channel.lock_moved || xq::lock_file_moved(channel.shared)) renew_lock(channel);
}

// A synced record whose sync failed is refused, though its bytes stay in
// the file: storage that fails a sync has failed the record.
int write_record_under_lock(data_log_channel &channel, const char *format, va_list args, int sync,
                            xq::wait_budget &budget, std::time_t now, diagnostics &said) {
    xq::shared_lock_guard shared(channel.shared, budget);
    if (!shared.held()) return -1;
    follow_clears(channel);
    follow_path(channel, now);
    const int fd = channel.fd.load(std::memory_order_relaxed);
    if (fd < 0) return -1;
    if (shared.from_dead_holder() || channel.cut_unsettled)
        finish_unfinished_cut(channel, fd, said);
    if (shared.from_dead_holder()) {
        end_torn_record(fd);
        shared.repaired();
    }
    const record_outcome outcome = append_record(channel, format, args, sync, now, said);
    if (!outcome.reached) return -1;
    rotate_data_log(channel, outcome.size, said);
    return outcome.synced ? 0 : -1;
}

// A record that found the lock replaced wrote nothing that anyone sees: it
// is written once more, under the lock now at the path.
int write_data_record(data_log_channel &channel, const char *format, va_list args, int sync,
                      xq::wait_budget &budget, diagnostics &said) {
    const std::time_t now = std::time(nullptr);
    if (channel.reopen_after_fork) {
        channel.reopen_after_fork = false;
        reopen_channel_file(channel);
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        follow_lock(channel, now);
        if ((channel.fd.load(std::memory_order_relaxed) < 0 || !channel.shared.attached()) &&
            !look_for_lost_file(channel, now)) {
            return -1;
        }
        va_list record_args;
        va_copy(record_args, args);
        const int result =
            write_record_under_lock(channel, format, record_args, sync, budget, now, said);
        va_end(record_args);
        if (result == 0 || !channel.lock_moved) return result;
    }
    return -1;
}

int write_to_channel(int index, const char *format, va_list args, int sync) {
    if (!is_channel_index(index) || format == nullptr) return -1;
    xq::cancel_shield shield;
    xq::file_size_signal_guard no_file_size_signal;
    diagnostics said;
    xq::wait_budget budget;
    if (!data_log_inited.load(std::memory_order_acquire)) init_within(budget, said);
    data_log_channel &channel = data_log_channels[index];
    if (!channel.ready.load(std::memory_order_acquire)) return -1;
    if (!xq::lock_within(channel.lock, budget)) return -1;
    mutex_unlocker unlock(channel.lock);
    return write_data_record(channel, format, args, sync, budget, said);
}

__attribute__((cold)) void init_within(xq::wait_budget &budget, diagnostics &said) {
    xq::ensure_fork_handlers();
    if (!xq::lock_within(data_log_init_lock, budget)) return;
    mutex_unlocker unlock(data_log_init_lock);
    if (data_log_inited.load(std::memory_order_relaxed)) return;
    for (int index = 0; index < kChannelCount; ++index) {
        if (only_channel < 0 || index == only_channel) open_channel(index, budget, said);
    }
    data_log_inited.store(1, std::memory_order_release);
}

}  // namespace

void xq::open_only_data_log(int index) {
    only_channel = is_channel_index(index) ? index : -1;
}

// ---- fork -----------------------------------------------------------------

__attribute__((cold)) void xq::data_logs_prepare_fork() {
    fork_took_init_lock = lock_for_fork(data_log_init_lock);
    for (int index = 0; index < kChannelCount; ++index)
        fork_took_channel_lock[index] = lock_for_fork(data_log_channels[index].lock);
}

__attribute__((cold)) void xq::data_logs_after_fork_in_parent() {
    for (int index = kChannelCount - 1; index >= 0; --index) {
        if (fork_took_channel_lock[index]) ::pthread_mutex_unlock(&data_log_channels[index].lock);
    }
    if (fork_took_init_lock) ::pthread_mutex_unlock(&data_log_init_lock);
}

// A channel whose lock the fork could not take was in a record of another
// thread: that thread is not in the child, and what it had in hand there is
// a copy. The shared lock it may hold belongs to the parent's thread, which
// lets go of it in the parent.
__attribute__((cold)) void xq::data_logs_after_fork_in_child() {
    for (int index = kChannelCount - 1; index >= 0; --index) {
        data_log_channel &channel = data_log_channels[index];
        if (!fork_took_channel_lock[index]) channel.record_time = {};
        if (channel.shared.held_by_descriptor()) channel.reopen_after_fork = true;
        renew_checked_lock_in_child(channel.lock);
    }
    renew_checked_lock_in_child(data_log_init_lock);
}

extern "C" {

__attribute__((cold)) int xq_data_log_init(void) {
    xq::cancel_shield shield;
    xq::file_size_signal_guard no_file_size_signal;
    diagnostics said;
    xq::wait_budget budget;
    init_within(budget, said);
    return 0;
}

__attribute__((cold)) void xq_data_log_deinit(void) {
    xq::cancel_shield shield;
    xq::mutex_guard guard(data_log_init_lock);
    if (!data_log_inited.load(std::memory_order_relaxed)) return;
    for (data_log_channel &channel : data_log_channels) {
        xq::mutex_guard channel_guard(channel.lock);
        close_channel_file(channel);
        xq::detach_lock_file(channel.shared);
        channel.ready.store(0, std::memory_order_release);
    }
    data_log_inited.store(0, std::memory_order_release);
}

__attribute__((cold)) int xq_clear_data_log(int index) {
    if (!is_channel_index(index)) return -1;
    xq::ensure_fork_handlers();
    xq::cancel_shield shield;
    xq::wait_budget budget;
    data_log_channel &channel = data_log_channels[index];
    char path[kPathCapacity];
    int not_deleted = 0;
    {
        if (!xq::lock_within(channel.lock, budget)) return -1;
        mutex_unlocker unlock(channel.lock);
        // Other processes' records wait while the file is replaced, and
        // then follow the count of clears over to the new one. A clear goes
        // on without the shared lock when it cannot be had.
        // A channel whose lock file could not be had comes back at once.
        char lock_path[kPathCapacity];
        if (data_log_inited.load(std::memory_order_acquire) && !channel.shared.attached() &&
            xq::attach_lock_file(channel.shared, channel.path, lock_path)) {
            channel.clear_count = channel.shared.clear_count();
        }
        xq::shared_lock_guard shared(channel.shared, budget);
        std::memcpy(path, channel.path, sizeof path);
        if (::unlink(path) != 0 && errno != ENOENT) not_deleted = errno;
        channel.reported = 0;
        channel.cut_unsettled = false;
        channel.reopen_tried_second = 0;
        // The old file is closed only once the new one is open: a record
        // of another thread that comes meanwhile finds the channel open,
        // waits for this lock and goes to the new file, instead of being
        // refused. Between deinit and the next init the new file is only
        // made: nothing would close it.
        const int fd = open_channel_path(channel);
        if (data_log_inited.load(std::memory_order_acquire)) {
            replace_channel_file(channel, fd);
        } else if (fd >= 0) {
            ::close(fd);
        }
        if (shared.held()) channel.clear_count = channel.shared.note_clear();
    }
    if (not_deleted != 0) {
        xq_log_warn("[xq_file_log] Failed to delete log file: %s, errno=%d", path, not_deleted);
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
