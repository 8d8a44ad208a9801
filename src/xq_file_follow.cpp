// A channel follows its file and its lock: a record goes to the file at the
// channel's path under the lock at the lock's path, not to whatever the
// channel once opened.
//
// Another process's cut or clear is counted in the shared state, and seen
// at the next record. What happens from outside is looked for: a file
// removed is noticed at the record (its link count), one renamed or
// replaced within a second (the path is compared with the open file once a
// second), a lock removed or replaced within a second too; a path that
// holds nothing usable for now, or a folder removed, is tried again, and
// made again, once a second. Each such change is said once.
#include <sys/stat.h>

#include <cerrno>

#include "xq_file_channel.h"
#include "xq_internal.h"

namespace xq {

namespace {

// A clear, a lost file or a lock that came back says its losses anew.
constexpr unsigned kLostBit = 1u << static_cast<unsigned>(diagnostic::lost);

// A file that cannot be had is said once, until the channel has one again.
bool reopen(data_log_channel &channel, diagnostics &said) {
    const int fd = open_channel_path(channel);
    replace_channel_file(channel, fd);
    if (fd < 0) report_once(channel, diagnostic::lost, channel.open_error, said);
    return fd >= 0;
}

// The shared lock was removed or replaced: the channel goes over to the one
// at its path now, and to its file, so that it excludes again the processes
// that came since.
__attribute__((cold)) bool renew_lock(data_log_channel &channel, diagnostics &said) {
    const bool had_lock = channel.shared.attached();
    replace_channel_file(channel, -1);
    const int index = index_of(channel);
    if (!attach_lock_file(channel.shared, channel.path, failed_lock_path[index])) {
        channel.open_error = errno;
        report_once(channel, diagnostic::lost, errno, said);
        return false;
    }
    if (had_lock) said.add(diagnostic::lock_renewed, index);
    channel.replacements = channel.shared.replacements();
    return reopen(channel, said);
}

void follow_lock(data_log_channel &channel, std::time_t now, diagnostics &said) {
    if (now == channel.lock_checked_second) return;
    channel.lock_checked_second = now;
    if (lock_file_moved(channel.shared)) renew_lock(channel, said);
}

// A lost channel looks for its lock and file at most once a second: a path
// that held a directory, a FIFO or no room for a moment brings the channel
// back by itself.
__attribute__((cold)) bool look_for_lost_file(data_log_channel &channel, std::time_t now,
                                              diagnostics &said) {
    if (now == channel.reopen_tried_second) {
        errno = channel.open_error != 0 ? channel.open_error : EBADF;
        return false;
    }
    channel.reopen_tried_second = now;
    const bool found =
        channel.shared.attached() ? reopen(channel, said) : renew_lock(channel, said);
    if (!found) {
        errno = channel.open_error;
        return false;
    }
    if ((channel.reported & kLostBit) != 0) said.add(diagnostic::initialized, index_of(channel));
    channel.reported &= ~kLostBit;
    return true;
}

}  // namespace

void follow_replacements(data_log_channel &channel, diagnostics &said) {
    const std::uint32_t replacements = channel.shared.replacements();
    if (replacements == channel.replacements) return;
    channel.replacements = replacements;
    reopen(channel, said);
}

void follow_path(data_log_channel &channel, std::time_t now, diagnostics &said) {
    if (now == channel.path_checked_second) return;
    channel.path_checked_second = now;
    struct stat st;
    if (stat_of_link(channel.path, st) == 0 && st.st_dev == channel.device &&
        st.st_ino == channel.inode) {
        return;
    }
    said.add(diagnostic::file_renewed, index_of(channel));
    reopen(channel, said);
}

int write_data_record(data_log_channel &channel, const char *format, va_list args, int sync,
                      wait_budget &budget, diagnostics &said) {
    const std::time_t now = std::time(nullptr);
    follow_lock(channel, now, said);
    if ((channel.fd.load(std::memory_order_relaxed) < 0 || !channel.shared.attached()) &&
        !look_for_lost_file(channel, now, said)) {
        return -1;
    }
    return write_record_under_lock(channel, format, args, sync, budget, now, said);
}

}  // namespace xq
