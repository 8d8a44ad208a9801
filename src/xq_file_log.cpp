// The three data-log files: the channels' start and stop, their clear, and
// the record calls.
//
// Each channel is one descriptor opened for appending, used under the
// channel's lock and the lock that the file's processes share (see
// xq_lock_file.h); a record is written by xq_file_record.cpp, and follows
// its file and lock by xq_file_follow.cpp. What a call has to say goes to
// the system log only once it holds no lock of the library. Every call
// that fails says why in errno, and one that succeeds leaves errno as it
// found it.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "xq_file_channel.h"
#include "xq_file_cut.h"
#include "xq_file_size_guard.h"
#include "xq_internal.h"
#include "xq_log.h"

namespace xq {

constinit data_log_channel data_log_channels[kChannelCount];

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

// Mode 0644 whatever the umask (which can only take bits away): no other
// user may write a data file. A folder removed ("rm -rf /data/log") is made
// again.
int open_channel_path(data_log_channel &channel) {
    const int saved = errno;
    struct stat st;
    unique_fd fd(open_trusted_file(channel.path, O_RDWR | O_APPEND | O_CREAT, 0644, st));
    if (!fd.valid() && errno == ENOENT &&
        create_log_directory(data_log_config_table[index_of(channel)].dir) == 0)
        fd.reset(open_trusted_file(channel.path, O_RDWR | O_APPEND | O_CREAT, 0644, st));
    if (!fd.valid()) {
        channel.open_error = errno;
        return -1;
    }
    channel.device = st.st_dev;
    channel.inode = st.st_ino;
    channel.mode = st.st_mode;
    channel.open_error = 0;
    errno = saved;
    return fd.release();
}

void replace_channel_file(data_log_channel &channel, int fd) {
    const int old = channel.fd.exchange(fd < 0 ? -1 : fd, std::memory_order_acq_rel);
    if (old >= 0) ::close(old);
}

}  // namespace xq

namespace {

using namespace xq;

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

void close_channel_file(data_log_channel &channel) {
    replace_channel_file(channel, -1);
}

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

// A data-log call's frame: cancellation held off, SIGXFSZ blocked where a
// file-size limit is set, and errno as the caller left it on success, or
// as the failure left it (not as saying it to the system log did).
template <typename Call>
int as_data_log_call(Call call) {
    const int caller_errno = errno;
    int result, error;
    {
        cancel_shield shield;
        file_size_signal_guard no_file_size_signal;
        diagnostics said;
        wait_budget budget;
        result = call(budget, said);
        error = errno;
    }
    errno = result == 0 ? caller_errno : error;
    return result;
}

// Opens one channel's lock and data file and writes its banner. Runs under
// the init lock; takes the channel's own lock too, as a clear may run at
// the same time. A file that cannot be opened is reported once and looked
// for again by the records.
__attribute__((cold)) void open_channel(int index, wait_budget &budget, diagnostics &said) {
    const data_log_config &config = data_log_config_table[index];
    data_log_channel &channel = data_log_channels[index];
    if (!lock_within(channel.lock, budget)) return;
    mutex_unlocker unlock(channel.lock);

    // A clear between deinit and this init may have reopened the file.
    close_channel_file(channel);
    detach_lock_file(channel.shared);
    channel.ready.store(0, std::memory_order_release);
    channel.record_time = {};
    channel.path_checked_second = 0;
    channel.lock_checked_second = 0;
    channel.reopen_tried_second = 0;
    channel.reported = 0;
    channel.cut_pending = false;
    channel.early_cut_failed_at = -1;
    // Formatted here, where the checked call sees the buffer's size.
    char path[sizeof channel.path];
    if (stored_length(std::snprintf(path, sizeof path, "%s/%s.log", config.dir, config.base_name),
                      sizeof path) < 0) {
        path[0] = '\0';
    }
    std::memcpy(channel.path, path, sizeof path);
    channel.max_size = config.max_size;

    if (create_log_directory(config.dir) != 0) {
        channel.open_error = errno;
        said.add(diagnostic::no_directory, index, errno);
        return;
    }
    channel.ready.store(1, std::memory_order_release);
    // Said here: the records' looks for the file say it only once it was
    // had again and lost.
    constexpr unsigned lost = 1u << static_cast<unsigned>(diagnostic::lost);
    if (!attach_lock_file(channel.shared, channel.path, failed_lock_path[index])) {
        channel.open_error = errno;
        channel.reported |= lost;
        said.add(diagnostic::no_lock_file, index, errno);
        return;
    }
    channel.replacements = channel.shared.replacements();
    const int fd = open_channel_path(channel);
    if (fd < 0) {
        channel.reported |= lost;
        said.add(diagnostic::no_file, index, channel.open_error);
        return;
    }
    channel.fd.store(fd, std::memory_order_release);
    char time_text[kTimeTextCapacity];
    char banner[kNoteCapacity];
    const std::string_view time = format_log_time(std::time(nullptr), time_text);
    const int length =
        stored_length(std::snprintf(banner, sizeof banner,
                                    "\n========== xq_file_log initialized at %.*s ==========\n",
                                    static_cast<int>(time.size()), time.data()),
                      sizeof banner);
    {
        shared_lock_guard shared(channel.shared, budget);
        if (shared.held()) {
            // A cut stopped before its rename left its new file; a record
            // cut off by a reset or a death left its start.
            remove_cut_leftover(channel.path);
            end_torn_record(fd);
            shared.repaired();
            // A banner that did not fit whole is taken back, so that no
            // record is glued to its start.
            struct stat st;
            if (length > 0 && only_channel < 0 && stat_of(fd, st) == 0 &&
                ::write(fd, banner, static_cast<std::size_t>(length)) != length &&
                ::ftruncate(fd, st.st_size) != 0) {
                // Nothing is left to do: the records say what storage does.
            }
        }
    }
    said.add(diagnostic::initialized, index);
}

// False, with errno set, when the init lock could not be had: a record's
// refusal then says why (EDEADLK: a signal handler's record on the thread
// that is opening the channels), not that its channel is not open.
__attribute__((cold)) bool init_within(wait_budget &budget, diagnostics &said) {
    ensure_fork_handlers();
    if (!lock_within(data_log_init_lock, budget)) return false;
    mutex_unlocker unlock(data_log_init_lock);
    if (data_log_inited.load(std::memory_order_relaxed)) return true;
    for (int index = 0; index < kChannelCount; ++index) {
        if (only_channel < 0 || index == only_channel) open_channel(index, budget, said);
    }
    data_log_inited.store(1, std::memory_order_release);
    return true;
}

int write_to_channel(int index, const char *format, va_list args, int sync) {
    if (!is_channel_index(index) || format == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return as_data_log_call([&](wait_budget &budget, diagnostics &said) {
        if (!data_log_inited.load(std::memory_order_acquire) && !init_within(budget, said))
            return -1;
        data_log_channel &channel = data_log_channels[index];
        if (!channel.ready.load(std::memory_order_acquire)) {
            errno = channel.open_error != 0 ? channel.open_error : EBADF;
            return -1;
        }
        if (!lock_within(channel.lock, budget)) return -1;
        mutex_unlocker unlock(channel.lock);
        return write_data_record(channel, format, args, sync, budget, said);
    });
}

// Other processes' records wait while the file is replaced, and then
// follow the count over to the new one. A clear that cannot have the
// shared lock within the budget does nothing.
__attribute__((cold)) int clear_channel(data_log_channel &channel, wait_budget &budget,
                                        int &not_deleted, char (&path)[kPathCapacity]) {
    const bool inited = data_log_inited.load(std::memory_order_acquire);
    std::memcpy(path, channel.path, sizeof path);
    // Before the first init there is no path: nothing to delete or make.
    if (path[0] == '\0') return 0;
    char lock_path[kPathCapacity];
    // Between deinit and the next init the lock is attached for the clear
    // alone.
    lock_file own;
    lock_file &shared = inited ? channel.shared : own;
    if (!shared.attached() && !attach_lock_file(shared, channel.path, lock_path)) return -1;
    {
        shared_lock_guard held(shared, budget);
        if (!held.held()) {
            if (&shared == &own) detach_lock_file(own);
            return -1;
        }
        shared.begin_replacement();
        if (::unlink(channel.path) != 0 && errno != ENOENT) not_deleted = errno;
        // The old file is closed only once the new one is open: a record
        // of another thread that comes meanwhile finds the channel open,
        // waits for this lock and goes to the new file, instead of being
        // refused. Between deinit and the next init the new file is only
        // made: nothing would close it.
        const int fd = open_channel_path(channel);
        if (inited) {
            replace_channel_file(channel, fd);
        } else if (fd >= 0) {
            ::close(fd);
        }
        channel.replacements = shared.end_replacement(true, 0);
        held.repaired();
    }
    if (&shared == &own) detach_lock_file(own);
    channel.reported = 0;
    channel.cut_pending = false;
    channel.early_cut_failed_at = -1;
    channel.reopen_tried_second = 0;
    return 0;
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
        renew_checked_lock_in_child(channel.lock);
    }
    renew_checked_lock_in_child(data_log_init_lock);
}

extern "C" {

__attribute__((cold)) int xq_data_log_init(void) {
    as_data_log_call([](wait_budget &budget, diagnostics &said) {
        init_within(budget, said);
        return 0;
    });
    return 0;
}

__attribute__((cold)) void xq_data_log_deinit(void) {
    errno_keeper keep;
    cancel_shield shield;
    mutex_guard guard(data_log_init_lock);
    if (!data_log_inited.load(std::memory_order_relaxed)) return;
    for (data_log_channel &channel : data_log_channels) {
        mutex_guard channel_guard(channel.lock);
        close_channel_file(channel);
        detach_lock_file(channel.shared);
        channel.ready.store(0, std::memory_order_release);
    }
    data_log_inited.store(0, std::memory_order_release);
}

__attribute__((cold)) int xq_clear_data_log(int index) {
    if (!is_channel_index(index)) {
        errno = EINVAL;
        return -1;
    }
    ensure_fork_handlers();
    data_log_channel &channel = data_log_channels[index];
    int not_deleted = 0;
    char path[kPathCapacity];
    const int result = as_data_log_call([&](wait_budget &budget, diagnostics &) {
        if (!lock_within(channel.lock, budget)) return -1;
        mutex_unlocker unlock(channel.lock);
        return clear_channel(channel, budget, not_deleted, path);
    });
    if (result != 0) return -1;
    // The logger's calls leave errno as they found it.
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
