// What the data logs say of themselves, through the logger's entry points,
// once a call holds no lock of the library.
#include <sys/stat.h>

#include <cstdio>

#include "xq_file_channel.h"
#include "xq_internal.h"
#include "xq_log.h"

namespace xq {

constinit char failed_lock_path[kChannelCount][kPathCapacity];

namespace {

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
    if ((error == EPERM || error == EACCES) && stat_of_link(path, st) == 0)
        std::snprintf(note, sizeof note, " (owner uid %u)", static_cast<unsigned>(st.st_uid));
    return note;
}

__attribute__((cold)) void say_open_failure(const char *path, int error) {
    char owner[kOwnerNoteCapacity];
    xq_log_err("[xq_file_log] Failed to open log file: %s%s, errno=%d", path,
               owner_note(path, error, owner), error);
}

}  // namespace

__attribute__((cold, noinline)) void diagnostics::say() const {
    for (int i = 0; i < count_; ++i) {
        const entry &e = entries_[i];
        // The paths are built again from the table: the channel's own
        // are the lock's to read.
        const char *dir = data_log_config_table[e.channel].dir;
        char path[kPathCapacity];
        std::snprintf(path, sizeof path, "%s/%s.log", dir,
                      data_log_config_table[e.channel].base_name);
        switch (e.what) {
            case diagnostic::no_directory:
                xq_log_err("[xq_file_log] Failed to create log directory: %s, errno=%d", dir,
                           e.error);
                break;
            case diagnostic::no_lock_file:
                say_open_failure(failed_lock_path[e.channel], e.error);
                break;
            case diagnostic::no_file:
            case diagnostic::lost:
                say_open_failure(path, e.error);
                break;
            case diagnostic::initialized:
                xq_log_info("[xq_file_log] Log file initialized: %s", path);
                break;
            case diagnostic::file_renewed:
                xq_log_warn("[xq_file_log] Log file was removed or replaced, opened again: %s",
                            path);
                break;
            case diagnostic::lock_renewed: {
                char lock_path[kPathCapacity];
                if (lock_file_path(path, lock_path))
                    xq_log_warn("[xq_file_log] Lock file was removed or replaced, taken again: %s",
                                lock_path);
                break;
            }
            default:
                xq_log_err("[xq_file_log] Failed to %s log file: %s, errno=%d", failed_step(e.what),
                           path, e.error);
                break;
        }
    }
}

__attribute__((cold)) void report_once(data_log_channel &channel, diagnostic what, int error,
                                       diagnostics &said) {
    const unsigned bit = 1u << static_cast<unsigned>(what);
    if ((channel.reported & bit) != 0) return;
    channel.reported |= bit;
    said.add(what, index_of(channel), error);
}

}  // namespace xq
