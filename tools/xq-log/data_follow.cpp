// The follower. It reads its file to the end, and once the path names
// another file it reads the old one to its end (no writer appends to it any
// more) and goes over to the new one, at the place that data_place.cpp
// finds. It looks when inotify names the file, and after a change it
// gathers what lands into one look.
#include "data_follow.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "folder_watch.h"
#include "xq_file_cut.h"
#include "xq_internal.h"

namespace xq::reader {
namespace {

// The most read from a file at once: a file is cut at 2 MiB, so a copy
// takes a read or two, and a follower that fell behind prints as it goes.
constexpr off_t kReadChunk = 1 << 20;
// The last lines printed, by which a place is found after a replacement
// that no count tells of: two whole records, timestamps and all, so that
// they are found twice only where the same two records were written twice
// in one second (the end of one record alone may repeat anywhere). Of a
// longer line, its end.
constexpr std::size_t kTailLines = 2;
constexpr std::size_t kTailCapacity = 64 * 1024;
// What a cut's fragment of a record can span: a record is at most 16 KiB.
constexpr std::size_t kFragmentCapacity = 32 * 1024;
// An open is tried again while replacements come between the two reads of
// the counts around it; then the file is taken without them.
constexpr int kCountedOpenTries = 3;
// An open is tried again while it finds files that were replaced under it.
constexpr int kReplacedOpenTries = 100;
// After a change, the next look waits until the file has grown by a
// gather's worth or the gather time has passed, watching its size every
// pause with the folder's watch hushed: records that land meanwhile come
// in one look, and a writer that writes without pause meets neither an
// inotify event nor a wakeup per record, only one look per gather. The
// size is watched every 5 ms, not every millisecond: each look at it meets
// the writer's updates of the same inode. A gather is well under what the
// smallest channel keeps at a cut (150 KiB), so that a fast writer does not
// outrun the follower.
constexpr off_t kGatherBytes = 48 * 1024;
constexpr long kGatherNanoseconds = 20'000'000;
constexpr long kGatherPauseNanoseconds = 5'000'000;

volatile sig_atomic_t stop_requested = 0;

void request_stop(int) {
    stop_requested = 1;
}

void note_printed(followed_file &f, std::string_view printed) {
    if (printed.empty()) return;
    if (printed.size() > kTailCapacity) {
        f.tail.clear();
        printed = part(printed, printed.size() - kTailCapacity, kTailCapacity);
    }
    if (!f.tail.append(printed)) {
        f.tail.clear();
        return;
    }
    // Keep from the start of the last kTailLines lines (the last byte
    // ends the last one), and at most kTailCapacity bytes.
    const std::string_view held = f.tail.view();
    std::size_t start = 0;
    std::size_t lines = 0;
    for (std::size_t at = held.size() - 1; at > 0; --at) {
        if (held[at - 1] == '\n' && ++lines == kTailLines) {
            start = at;
            break;
        }
    }
    if (held.size() - start > kTailCapacity) start = held.size() - kTailCapacity;
    std::memmove(f.tail.data(), held.data() + start, held.size() - start);
    f.tail.resize(held.size() - start);
}

}  // namespace

void tell_refusal(const followed_file &f, int error) {
    struct stat st;
    const bool seen = ::lstat(f.path, &st) == 0;
    char what[96];
    if (seen && S_ISDIR(st.st_mode)) {
        std::snprintf(what, sizeof what, "is a directory, not a data file");
    } else if (seen && S_ISLNK(st.st_mode)) {
        std::snprintf(what, sizeof what, "is a symbolic link, which is never followed");
    } else if (seen && S_ISFIFO(st.st_mode)) {
        std::snprintf(what, sizeof what, "is a FIFO, not a data file");
    } else if (seen && S_ISSOCK(st.st_mode)) {
        std::snprintf(what, sizeof what, "is a socket, not a data file");
    } else if (seen && !S_ISREG(st.st_mode)) {
        std::snprintf(what, sizeof what, "is a device, not a data file");
    } else if (error == EMLINK) {
        std::snprintf(what, sizeof what, "has %lu links, where a data file has one",
                      static_cast<unsigned long>(st.st_nlink));
    } else if (error == EPERM && seen) {
        std::snprintf(what, sizeof what, "belongs to user %u, neither this user nor root",
                      static_cast<unsigned>(st.st_uid));
    } else {
        std::snprintf(what, sizeof what, "cannot be read: %s", std::strerror(error));
    }
    std::fprintf(stderr, "xq-log: %s: %s %s\n", f.name, f.path, what);
}

int open_data_file(const char *path, struct stat &st) {
    for (int attempt = 1;; ++attempt) {
        const int fd = xq::open_trusted_file(path, O_RDONLY, 0, st);
        if (fd >= 0 || errno != EMLINK || st.st_nlink != 0 || attempt == kReplacedOpenTries)
            return fd;
    }
}

namespace {

// Opens the file at the path, between two reads of the counts where there
// is a state to read them from: equal, they belong to the file opened.
int open_counted(followed_file &f, xq::file_counts &counts, bool &counted, struct stat &st) {
    if (f.state.attached() && xq::lock_file_moved(f.state)) xq::detach_lock_file(f.state);
    if (!f.state.attached()) xq::watch_lock_file(f.state, f.path);
    for (int attempt = 1;; ++attempt) {
        xq::file_counts before;
        xq::file_counts after;
        const bool have_before = xq::read_counts(f.state, before);
        const int fd = open_data_file(f.path, st);
        counted = false;
        if (fd < 0 || !have_before) return fd;
        if (xq::read_counts(f.state, after) && after == before) {
            counts = before;
            counted = true;
            return fd;
        }
        if (attempt == kCountedOpenTries) return fd;
        ::close(fd);
    }
}

bool path_names_followed_file(const followed_file &f) {
    struct stat st;
    return ::lstat(f.path, &st) == 0 && st.st_dev == f.device && st.st_ino == f.inode;
}

}  // namespace

off_t after_fragment(const followed_file &f, off_t from, byte_buffer &scratch) {
    scratch.clear();
    if (read_from(f.fd, from, off_t(kFragmentCapacity), scratch) < 0) return -1;
    const std::size_t length = fragment_length(scratch.view());
    return from + off_t(length == std::string_view::npos ? scratch.size() : length);
}

namespace {

enum class open_result { opened, missing, refused };

// The file at the path, opened as the one followed: from its start when it
// is the first, else from the place that the one followed before gives.
open_result open_next(followed_file &f, byte_buffer &out, byte_buffer &scratch) {
    struct stat st;
    xq::file_counts counts;
    bool counted = false;
    const int fd = open_counted(f, counts, counted, st);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return open_result::missing;
        tell_refusal(f, errno);
        return open_result::refused;
    }
    const bool was_counted = f.counted;
    const xq::file_counts was = f.counts;
    const ino_t was_state = f.counts_state;
    const off_t old_end = f.offset;
    f.fd = fd;
    f.device = st.st_dev;
    f.inode = st.st_ino;
    f.counted = counted;
    f.counts = counts;
    f.counts_state = f.state.inode;
    f.seen_size = -1;
    f.offset = 0;
    if (!xq::read_front_note(fd, f.note_end, f.note_kept)) f.note_end = f.note_kept = 0;
    if (!f.followed_before) {
        f.followed_before = true;
        return open_result::opened;
    }
    const bool placed =
        was_counted && counted && was_state == f.counts_state && counts_follow(was, counts)
            ? place_by_counts(f, was, old_end, st.st_size, out, scratch)
            : place_by_content(f, st.st_size, out, scratch);
    if (placed) return open_result::opened;
    std::fprintf(stderr, "xq-log: %s: reading %s failed: %s\n", f.name, f.path,
                 std::strerror(errno));
    return open_result::refused;
}

enum class look_result { done, more, replaced, failed };

// Prints what is new in the file, as whole lines, and tells whether the
// path names another file now.
look_result look(followed_file &f, byte_buffer &out, byte_buffer &scratch) {
    // Asked before the file is read: once the path names another file, no
    // writer appends to this one, and what is read now is all it holds.
    const bool replaced = !path_names_followed_file(f);
    struct stat st;
    if (::fstat(f.fd, &st) != 0) return look_result::failed;
    f.seen_size = st.st_size;
    f.seen_change = st.st_mtim;
    if (f.offset == 0 && f.note_end > 0 && !f.raw) {
        scratch.clear();
        if (read_from(f.fd, 0, f.note_end, scratch) != f.note_end) return look_result::failed;
        out.append(scratch.view());
        const off_t start = after_fragment(f, f.note_end, scratch);
        if (start < 0) return look_result::failed;
        f.offset = start;
    }
    scratch.clear();
    const off_t got = read_from(f.fd, f.offset, kReadChunk, scratch);
    if (got < 0) return look_result::failed;
    const bool more = got == kReadChunk;
    const std::string_view bytes = scratch.view();
    const std::size_t newline = bytes.rfind('\n');
    std::size_t whole = newline == std::string_view::npos ? 0 : newline + 1;
    // A line longer than a read goes out as it is.
    if (whole == 0 && more) whole = bytes.size();
    const std::string_view lines = part(bytes, 0, whole);
    std::size_t taken = whole;
    if (f.raw) {
        out.append(lines);
    } else {
        taken = cook_lines(lines, replaced && !more, out);
    }
    note_printed(f, part(bytes, 0, taken));
    f.offset += off_t(taken);
    if (more) return look_result::more;
    return replaced ? look_result::replaced : look_result::done;
}

// Whether anything changed since the last look, by what the kernel tells:
// a write changes the size and the time of change, a cut or a clear the
// file at the path.
bool changed_since_last_look(const followed_file &f) {
    struct stat st;
    if (::fstat(f.fd, &st) != 0) return true;
    return st.st_size != f.seen_size || st.st_mtim.tv_sec != f.seen_change.tv_sec ||
           st.st_mtim.tv_nsec != f.seen_change.tv_nsec || !path_names_followed_file(f);
}

void catch_stop_signals() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    // No SA_RESTART: a wait ends at once, and the follower ends with
    // status 0 after what it read is printed.
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(signal, &action, nullptr);
}

// Waits, after a change, until a gather's worth has landed or the gather
// time has passed, or the file was cut or replaced.
void gather(const followed_file &f) {
    for (long waited = 0; waited < kGatherNanoseconds && !stop_requested;
         waited += kGatherPauseNanoseconds) {
        struct stat st;
        if (::fstat(f.fd, &st) != 0 || st.st_size < f.seen_size ||
            st.st_size - f.seen_size >= kGatherBytes)
            return;
        // A cut put a new file in its place: it is opened at once, before
        // a clear can take it away unread.
        if (!path_names_followed_file(f)) return;
        const timespec pause{0, kGatherPauseNanoseconds};
        ::nanosleep(&pause, nullptr);
    }
}

}  // namespace

bool print(const followed_file &f, const byte_buffer &out) {
    // The library's own: an output that takes nothing (a full disk) is ENOSPC.
    if (xq::write_all(STDOUT_FILENO, out.view())) return true;
    std::fprintf(stderr, "xq-log: %s: writing the output failed: %s\n", f.name,
                 std::strerror(errno));
    return false;
}

int follow(followed_file &f) {
    catch_stop_signals();
    folder_watch watch(f.path);
    byte_buffer out;
    byte_buffer scratch;
    bool told_waiting = false;
    bool look_now = true;
    while (!stop_requested) {
        if (f.fd < 0) {
            out.clear();
            const open_result opened = open_next(f, out, scratch);
            if (opened == open_result::refused) return 1;
            if (opened == open_result::missing) {
                if (!told_waiting)
                    std::fprintf(stderr, "xq-log: %s: waiting for %s\n", f.name, f.path);
                told_waiting = true;
                watch.wait();
                continue;
            }
            if (!print(f, out)) return 1;
            look_now = true;
        }
        if (!look_now) {
            if (!changed_since_last_look(f)) {
                watch.wait();
                continue;
            }
            watch.hush();
            gather(f);
        }
        out.clear();
        const look_result result = look(f, out, scratch);
        if (!print(f, out)) return 1;
        look_now = false;
        switch (result) {
            case look_result::more:
                look_now = true;
                continue;
            case look_result::done:
                break;
            case look_result::replaced:
                ::close(f.fd);
                f.fd = -1;
                told_waiting = false;
                continue;
            case look_result::failed:
                std::fprintf(stderr, "xq-log: %s: reading %s failed: %s\n", f.name, f.path,
                             std::strerror(errno));
                return 1;
        }
        // The file is looked at when inotify tells of a change in its
        // folder, and at least once a second whatever it says (a
        // filesystem that tells it nothing).
        watch.wait();
    }
    return 0;
}

}  // namespace xq::reader
