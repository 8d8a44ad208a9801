// What the data-log module's files share: the channel table, a channel's
// record, and the diagnostics said once the library holds no lock.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <span>
#include <string_view>

#include "xq_lock_file.h"

namespace xq {

struct data_log_config {
    const char *dir;
    const char *base_name;
    std::int32_t max_size;
};

inline constexpr int kChannelCount = 3;

inline constexpr data_log_config data_log_config_table[kChannelCount] = {
    {"/data/log", "pressure_test", 2 * 1024 * 1024},
    {"/data/log", "factory", 512 * 1024},
    {"/tmp", "radar_serial", 300 * 1024},
};

inline constexpr std::size_t kTimeTextCapacity = 64;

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
    // Everything below is under lock.
    time_text_cache record_time;
    lock_file shared;
    // The shared count of replacements as this process's last record saw it.
    std::uint32_t replacements = 0;
    // The open file, as the last look at it found it.
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;
    // The seconds in which the path and the shared lock were last compared
    // with what the channel holds, and in which a lost file was last looked
    // for.
    std::time_t path_checked_second = 0;
    std::time_t lock_checked_second = 0;
    std::time_t reopen_tried_second = 0;
    // Why the channel has no file or lock now, for its refusals' errno.
    int open_error = 0;
    // A cut at the limit could not be made: the next record makes it
    // before it adds to the file, or is refused.
    bool cut_pending = false;
    // An early cut failed at this size: not tried again until the file is
    // larger.
    off_t early_cut_failed_at = -1;
    // The diagnostics already said, one bit for each kind, until the
    // channel is opened or cleared again.
    unsigned reported = 0;
};

extern constinit data_log_channel data_log_channels[kChannelCount];

// What a data-log call has to say, said only once it holds no lock of the
// library: a system log that stops reading then stalls the call that
// speaks, never another thread's record waiting for the same lock.
enum class diagnostic : std::uint8_t {
    no_directory,
    no_lock_file,
    no_file,
    initialized,
    // Said once each until the channel is opened or cleared again.
    not_written,
    not_synced,
    not_cut,
    not_measured,
    lost,
    // Said once for each time it comes about.
    file_renewed,
    lock_renewed,
};

// The lock file a failed open named, kept for its diagnostic.
extern constinit char failed_lock_path[kChannelCount][kPathCapacity];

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
    // A start's one line for each channel, or a record's few failures.
    static constexpr int kCapacity = 2 * kChannelCount;
    void say() const;
    // Only the first count_ are set: a record that has nothing to say
    // pays for no more than the count.
    entry entries_[kCapacity];
    int count_ = 0;
};

inline int index_of(const data_log_channel &channel) {
    return static_cast<int>(&channel - data_log_channels);
}

// Under the channel's lock: says `what` of the channel once, until it is
// opened or cleared again.
void report_once(data_log_channel &channel, diagnostic what, int error, diagnostics &said);

// localtime_r, not localtime: records on different channels format their
// times at once, and localtime also checks the zone file on every call.
std::string_view format_log_time(std::time_t now, std::span<char, kTimeTextCapacity> out);
std::string_view record_time_text(time_text_cache &cache, std::time_t now);

// Creates dir and its parents, mode 0755. 0, or -1 with errno set.
int create_log_directory(const char *dir);

// The file at the channel's path, opened for appending (and reading, to
// find a torn record's end) and noted as the channel's own, or -1.
int open_channel_path(data_log_channel &channel);
// In one step, so that a writer's unlocked look at the channel never finds
// it without a file between the old one and the new. fd -1: no new file.
void replace_channel_file(data_log_channel &channel, int fd);

// One record on a channel whose own lock is held. 0, or -1 with errno set.
int write_data_record(data_log_channel &channel, const char *format, va_list args, int sync,
                      wait_budget &budget, diagnostics &said);
// The same, once the channel has its file and lock, under the shared lock.
int write_record_under_lock(data_log_channel &channel, const char *format, va_list args, int sync,
                            wait_budget &budget, std::time_t now, diagnostics &said);

// Under the shared lock: another process's cut or clear replaced the file
// at the path, and this process's next record goes to the new one.
void follow_replacements(data_log_channel &channel, diagnostics &said);
// Once a second the path is compared with the open file: a file renamed
// away or replaced from outside stops getting records within a second.
void follow_path(data_log_channel &channel, std::time_t now, diagnostics &said);

// A holder that died inside its record may have left it torn: it is ended
// with a newline, so that what comes next starts a line of its own.
void end_torn_record(int fd);

}  // namespace xq
