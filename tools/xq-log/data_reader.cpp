// xq-log's reader of the data logs, on the library's rules: no exceptions,
// no C++ runtime, the C library's heap.
//
// A copy of a file that its writers cut in place can be torn: the front
// read after a cut moved the tail there, the back before the cut truncated
// it. So every read here is made under the lock that the writers share, in
// which no record, cut or clear of any process comes, and the lock is held
// only while the file is read: never while the output is written or the
// reader waits, since every writer of the channel waits for it meanwhile.
//
// Following, the reader keeps its place in the file as an offset. The
// writers count, under the shared lock, how far their cuts moved the bytes
// they kept; the place moves back by as much, and the last bytes printed
// must then be found just in front of it. A place that falls into the
// cut's note was cut away unread: the reader says how many bytes it missed
// and goes on at the next whole record. A clear (the shared count of
// clears) or another file at the path: the rest of the old file, which no
// writer touches any more, is read, then the new one from its start. A
// process of the previous version cuts without counting: a file that
// shrank below the place, or whose front changed, while the count stayed,
// is placed by the last bytes printed, found again in it; where the cut
// left too little of them to tell, the reader says it perhaps missed bytes.
#include "data_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string_view>

#include "xq_internal.h"
#include "xq_lock_file.h"

namespace {

// The most a follower reads under one hold of the lock.
constexpr off_t kFollowChunk = 1 << 20;
// The last lines printed, by which a place is found or checked after a
// cut: two whole records, timestamps and all, so that they are found twice
// only where the same two records were written twice in one second (the
// end of one record alone may repeat anywhere). Of a longer line, its end.
constexpr std::size_t kTailLines = 2;
constexpr std::size_t kTailCapacity = 64 * 1024;
// The file's first bytes: they change only when the file is cut.
constexpr std::size_t kFrontCapacity = 256;
// A follower looks at the file at least this often, and more often where
// inotify cannot tell it of a change (no watch on the folder).
constexpr int kLookWithWatchMs = 1000;
// After a change, the next look waits until the file has grown by a
// gather's worth or the gather time has passed, watching the size without
// the lock every pause: records that land meanwhile come in one look, as a
// look per record would take the writers' lock as often as they do
// (measured: a record of a writer without pause cost 4.5 times as much).
// A gather is well under what the smallest channel keeps at a cut (150
// KiB), so that a fast writer does not outrun the follower.
constexpr off_t kGatherBytes = 48 * 1024;
constexpr long kGatherNanoseconds = 20'000'000;
constexpr long kGatherPauseNanoseconds = 1'000'000;
constexpr int kLookWithoutWatchMs = 250;

constexpr std::string_view kNoteHead = "... [";

volatile sig_atomic_t stop_requested = 0;

void request_stop(int) {
    stop_requested = 1;
}

// Bytes on the C library's heap.
class byte_buffer {
  public:
    byte_buffer() = default;
    byte_buffer(const byte_buffer &) = delete;
    byte_buffer &operator=(const byte_buffer &) = delete;
    ~byte_buffer() { std::free(data_); }

    char *data() { return data_; }
    std::size_t size() const { return size_; }
    std::string_view view() const { return {data_, size_}; }
    void clear() { size_ = 0; }
    void resize(std::size_t size) { size_ = size; }  // within what was reserved
    // Room for `more` bytes behind the ones held.
    bool reserve(std::size_t more) {
        if (size_ + more <= capacity_) return true;
        std::size_t capacity = capacity_ == 0 ? 64 * 1024 : capacity_;
        while (capacity < size_ + more)
            capacity *= 2;
        char *grown = static_cast<char *>(std::realloc(data_, capacity));
        if (grown == nullptr) return false;
        data_ = grown;
        capacity_ = capacity;
        return true;
    }
    bool append(std::string_view bytes) {
        if (bytes.empty()) return true;
        if (!reserve(bytes.size())) return false;
        std::memcpy(data_ + size_, bytes.data(), bytes.size());
        size_ += bytes.size();
        return true;
    }

  private:
    char *data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Reads length bytes at offset into buffer's end; false when the file gave
// fewer.
bool read_at(int fd, off_t offset, std::size_t length, byte_buffer &buffer) {
    if (!buffer.reserve(length)) return false;
    std::size_t got = 0;
    while (got < length) {
        const ssize_t n =
            ::pread(fd, buffer.data() + buffer.size() + got, length - got, offset + off_t(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    buffer.resize(buffer.size() + length);
    return true;
}

// "[YYYY-MM-DD HH:MM:SS] " or "[Unknown Time] ": the start of a record.
bool starts_record(std::string_view line) {
    if (line.starts_with("[Unknown Time] ")) return true;
    constexpr std::string_view shape = "[dddd-dd-dd dd:dd:dd] ";
    if (line.size() < shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const char c = line[i];
        if (shape[i] == 'd' ? c < '0' || c > '9' : c != shape[i]) return false;
    }
    return true;
}

// One channel's file as the reader follows it.
struct followed_file {
    const char *name = nullptr;
    const char *path = nullptr;
    xq::lock_file lock;
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    // The next byte to print, in the file as it was at the last look.
    off_t offset = 0;
    // The shared counts at the last look.
    std::uint64_t cut_bytes = 0;
    std::uint32_t clears = 0;
    byte_buffer tail;
    char front[kFrontCapacity] = {};
    std::size_t front_length = 0;
    // What fstat gave at the last look, so that a wake-up for nothing
    // takes no lock.
    off_t seen_size = -1;
    timespec seen_change = {};
    // The file took the place of one followed before (a clear).
    bool after_replacement = false;
};

void note_printed(followed_file &f, std::string_view printed) {
    if (printed.empty()) return;
    if (printed.size() > kTailCapacity) {
        f.tail.clear();
        printed = {printed.data() + printed.size() - kTailCapacity, kTailCapacity};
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

bool read_front(followed_file &f, off_t size, std::string_view &front, byte_buffer &scratch) {
    scratch.clear();
    const std::size_t length = size < off_t(kFrontCapacity) ? std::size_t(size) : kFrontCapacity;
    if (!read_at(f.fd, 0, length, scratch)) return false;
    front = scratch.view();
    return true;
}

void keep_front(followed_file &f, std::string_view front) {
    if (!front.empty()) std::memcpy(f.front, front.data(), front.size());
    f.front_length = front.size();
}

// Whether the file was cut since the last look although the count says
// not: it shrank below the place, or its first bytes are others.
bool cut_unseen(const followed_file &f, off_t size, std::string_view front) {
    if (size < f.offset) return true;
    const std::size_t common = std::min(front.size(), f.front_length);
    return front.size() < f.front_length ||
           (common > 0 && std::memcmp(front.data(), f.front, common) != 0);
}

// The first whole record at or behind `from`, the end of a cut file's
// note: a cut falls inside a record, and what it kept of that one is a
// fragment to pass over. -1 when the fragment's end is not in the file.
off_t first_whole_record(int fd, off_t size, off_t from, byte_buffer &scratch) {
    for (off_t at = from; at < size;) {
        scratch.clear();
        const off_t length = size - at < 4096 ? size - at : 4096;
        if (!read_at(fd, at, std::size_t(length), scratch)) return -1;
        const std::string_view bytes = scratch.view();
        if (at == from && starts_record(bytes)) return from;
        const std::size_t newline = bytes.find('\n');
        if (newline != std::string_view::npos) return at + off_t(newline) + 1;
        at += length;
    }
    return -1;
}

off_t front_line_end(std::string_view front) {
    const std::size_t newline = front.find('\n');
    return newline == std::string_view::npos ? 0 : off_t(newline) + 1;
}

void note_missed(byte_buffer &out, long long bytes) {
    char line[160];
    const int length =
        bytes >= 0 ? std::snprintf(line, sizeof line,
                                   "... [xq-log: %lld bytes missed: a cut took them before they "
                                   "were read] ...\n",
                                   bytes)
                   : std::snprintf(line, sizeof line,
                                   "... [xq-log: bytes missed: a cut took them before they were "
                                   "read, how many is not known] ...\n");
    if (length > 0) out.append({line, std::size_t(length)});
}

void note_perhaps_missed(byte_buffer &out) {
    out.append(
        "... [xq-log: bytes perhaps missed: a cut that was not counted kept too little of the "
        "last record read to tell] ...\n");
}

// The place after a cut the count does not show: just behind the last
// bytes printed, where they are found last at or in front of the old place
// (a cut only moves bytes towards the front). Not found: what the reader
// had not read was cut away, and it goes on at the first whole record.
bool place_by_content(followed_file &f, off_t size, std::string_view front, byte_buffer &out,
                      byte_buffer &scratch) {
    scratch.clear();
    if (!read_at(f.fd, 0, std::size_t(size), scratch)) return false;
    const std::string_view content = scratch.view();
    // The end of the last occurrence of `bytes` that ends at or before the
    // old place, or npos.
    auto last_end = [&content, &f](std::string_view bytes) {
        std::size_t found = std::string_view::npos;
        if (bytes.empty()) return found;
        for (std::size_t at = content.find(bytes); at != std::string_view::npos;
             at = content.find(bytes, at + 1)) {
            if (off_t(at + bytes.size()) > f.offset) break;
            found = at + bytes.size();
        }
        return found;
    };
    const std::string_view tail = f.tail.view();
    // The last two lines printed; where the cut fell inside the first of
    // them, the last alone; where it fell inside that one, what the cut
    // kept of it is the end of what was printed, and nothing unread went.
    std::size_t found = last_end(tail);
    if (found == std::string_view::npos && tail.size() >= 2) {
        const std::size_t previous = tail.rfind('\n', tail.size() - 2);
        if (previous != std::string_view::npos)
            found = last_end({tail.data() + previous + 1, tail.size() - previous - 1});
    }
    if (found != std::string_view::npos) {
        f.offset = off_t(found);
        return true;
    }
    const off_t note_end = front_line_end(front);
    if (off_t(content.size()) > note_end) {
        const std::size_t newline = content.find('\n', std::size_t(note_end));
        if (newline != std::string_view::npos) {
            // A fragment that ends as the last line printed ends may as
            // well be the end of a later line (a few digits and a newline
            // are found anywhere): nothing tells the two apart, so going
            // on behind it is said to have perhaps missed bytes.
            const std::string_view kept{content.data() + note_end,
                                        newline + 1 - std::size_t(note_end)};
            if (tail.ends_with(kept)) {
                note_perhaps_missed(out);
                f.tail.clear();
                f.offset = off_t(newline + 1);
                return true;
            }
        }
    }
    note_missed(out, -1);
    f.tail.clear();
    const off_t start = first_whole_record(f.fd, size, note_end, scratch);
    f.offset = start < 0 ? size : start;
    return true;
}

// A cut moved what it kept `moved` bytes towards the front.
bool place_after_cut(followed_file &f, off_t size, std::uint64_t moved, std::string_view front,
                     byte_buffer &out, byte_buffer &scratch) {
    const off_t note_end = front_line_end(front);
    const long long place = static_cast<long long>(f.offset) - static_cast<long long>(moved);
    if (place >= note_end && place <= size) {
        // The last bytes printed must lie just in front of the new place;
        // else a cut of the previous version came too, and the place is
        // found by them.
        const std::size_t check = std::min(f.tail.size(), std::size_t(place - note_end));
        scratch.clear();
        if (!read_at(f.fd, off_t(place) - off_t(check), check, scratch)) return false;
        if (scratch.view() != std::string_view(f.tail.data() + f.tail.size() - check, check))
            return place_by_content(f, size, front, out, scratch);
        f.offset = off_t(place);
        return true;
    }
    if (place > size) return place_by_content(f, size, front, out, scratch);
    const off_t start = first_whole_record(f.fd, size, note_end, scratch);
    const off_t resume = start < 0 ? size : start;
    note_missed(out, static_cast<long long>(resume) - place);
    f.tail.clear();
    f.offset = resume;
    return true;
}

// Appends to out the whole lines between the place and the file's end, at
// most limit bytes of them (a longer line goes out as it is).
bool read_lines(followed_file &f, off_t size, off_t limit, byte_buffer &out, bool *more) {
    *more = false;
    if (size <= f.offset) return true;
    const off_t available = size - f.offset;
    const off_t length = available < limit ? available : limit;
    const std::size_t start = out.size();
    if (!read_at(f.fd, f.offset, std::size_t(length), out)) return false;
    // No substr: its range check would bring in the C++ runtime.
    const std::string_view bytes{out.data() + start, out.size() - start};
    std::size_t keep = bytes.rfind('\n');
    if (keep == std::string_view::npos) {
        keep = length == limit ? bytes.size() : 0;
    } else {
        ++keep;
    }
    out.resize(start + keep);
    note_printed(f, {bytes.data(), keep});
    f.offset += off_t(keep);
    *more = length == limit && f.offset < size;
    return true;
}

enum class open_result { opened, missing, refused };

// The file at the path, opened for reading on the library's rules (no
// link followed, a regular file of this user or root) and claimed under
// the channel's lock, which is attached on the first open. A refusal is
// told on standard error.
open_result open_followed(followed_file &f) {
    struct stat st;
    xq::unique_fd fd(xq::open_trusted_file(f.path, O_RDONLY, 0, st));
    if (!fd.valid()) {
        if (errno == ENOENT || errno == ENOTDIR) return open_result::missing;
        std::fprintf(stderr, "xq-log: %s: %s: %s\n", f.name, f.path, std::strerror(errno));
        return open_result::refused;
    }
    char lock_path[xq::kPathCapacity];
    if (!f.lock.attached() && !xq::attach_lock_file(f.lock, f.path, lock_path)) {
        std::fprintf(stderr, "xq-log: %s: cannot take the lock %s: %s\n", f.name, lock_path,
                     std::strerror(errno));
        return open_result::refused;
    }
    if (!xq::claim_data_file(f.lock, fd.get())) {
        std::fprintf(stderr, "xq-log: %s: %s may not be read under its lock: %s\n", f.name, f.path,
                     std::strerror(errno));
        return open_result::refused;
    }
    if (f.fd >= 0) ::close(f.fd);
    f.fd = fd.release();
    f.device = st.st_dev;
    f.inode = st.st_ino;
    // The tail stays: a file that replaced the one followed may begin
    // with what was printed last.
    f.offset = 0;
    f.front_length = 0;
    f.seen_size = -1;
    return open_result::opened;
}

bool path_names_followed_file(const followed_file &f) {
    struct stat st;
    return ::lstat(f.path, &st) == 0 && st.st_dev == f.device && st.st_ino == f.inode;
}

// The new file's first lines, when they are the last ones printed from
// the old file: the place goes behind them.
bool skip_records_printed_before(followed_file &f, off_t size, byte_buffer &scratch) {
    const std::string_view tail = f.tail.view();
    scratch.clear();
    const std::size_t length = size < off_t(tail.size()) ? std::size_t(size) : tail.size();
    if (!read_at(f.fd, 0, length, scratch)) return false;
    const std::string_view start = scratch.view();
    for (std::size_t from = 0; from < tail.size();) {
        const std::string_view lines{tail.data() + from, tail.size() - from};
        if (start.starts_with(lines)) {
            f.offset = off_t(lines.size());
            return true;
        }
        const std::size_t newline = lines.find('\n');
        if (newline == std::string_view::npos) break;
        from += newline + 1;
    }
    return true;
}

enum class look_result { done, more, replaced, lock_not_had, failed };

// One look under the lock: what the cuts did to the place, what is new, and
// whether the file was replaced. limit bounds what is read.
look_result look_under_lock(followed_file &f, off_t limit, byte_buffer &out, byte_buffer &scratch) {
    xq::wait_budget budget;
    xq::shared_lock_guard held(f.lock, budget);
    if (!held.held()) return look_result::lock_not_had;
    const bool first_look = f.seen_size < 0;
    const std::uint64_t cuts = f.lock.cut_bytes();
    const std::uint32_t clears = f.lock.clear_count();
    struct stat st;
    if (::fstat(f.fd, &st) != 0) return look_result::failed;
    f.seen_size = st.st_size;
    f.seen_change = st.st_mtim;
    std::string_view front;
    if (!read_front(f, st.st_size, front, scratch)) return look_result::failed;
    byte_buffer front_copy;
    if (!front_copy.append(front)) return look_result::failed;
    front = front_copy.view();
    const bool replaced = clears != f.clears || !path_names_followed_file(f);
    if (cuts != f.cut_bytes && !replaced) {
        if (!place_after_cut(f, st.st_size, cuts - f.cut_bytes, front, out, scratch))
            return look_result::failed;
    } else if (first_look && f.after_replacement && !f.tail.view().empty()) {
        // A record that reached the old file after it was removed is
        // written again into the new one, where it comes first: printed
        // once already.
        if (!skip_records_printed_before(f, st.st_size, scratch)) return look_result::failed;
        if (f.offset == 0 && front.starts_with(kNoteHead)) {
            note_missed(out, -1);
            const off_t start =
                first_whole_record(f.fd, st.st_size, front_line_end(front), scratch);
            f.offset = start < 0 ? st.st_size : start;
        }
    } else if (first_look && f.after_replacement && front.starts_with(kNoteHead)) {
        // A file that replaced the one followed, cut before this reader
        // saw it: its first records are gone.
        note_missed(out, -1);
        const off_t start = first_whole_record(f.fd, st.st_size, front_line_end(front), scratch);
        f.offset = start < 0 ? st.st_size : start;
    } else if (cut_unseen(f, st.st_size, front)) {
        // Cut by a process that does not count, or cut before a clear
        // whose count mixes with the new file's cuts: the old file holds
        // still, and its place is found by what was printed.
        if (!place_by_content(f, st.st_size, front, out, scratch)) return look_result::failed;
    }
    f.cut_bytes = cuts;
    keep_front(f, front);
    bool more = false;
    if (!read_lines(f, st.st_size, replaced ? st.st_size : limit, out, &more))
        return look_result::failed;
    if (more || !replaced) return more ? look_result::more : look_result::done;

    // Everything the old file will ever hold is printed. Files cleared in
    // between were never seen. The new file is opened outside the hold:
    // where the lock is one on the file itself, the old one's is held.
    if (clears - f.clears > 1) {
        char line[128];
        const int length =
            std::snprintf(line, sizeof line, "... [xq-log: %u clears came between two looks] ...\n",
                          static_cast<unsigned>(clears - f.clears - 1));
        if (length > 0) out.append({line, std::size_t(length)});
    }
    f.clears = clears;
    return look_result::replaced;
}

// Whether anything changed since the last look, by what the kernel tells
// without the lock: a write or a cut changes the size and the time of
// change, a clear or a replacement the file at the path.
bool changed_since_last_look(const followed_file &f) {
    struct stat st;
    if (::fstat(f.fd, &st) != 0) return true;
    return st.st_size != f.seen_size || st.st_mtim.tv_sec != f.seen_change.tv_sec ||
           st.st_mtim.tv_nsec != f.seen_change.tv_nsec || !path_names_followed_file(f);
}

// The folder's inotify watch: its events name the file that changed. A
// folder that does not exist yet (no process has made /data/log) is waited
// for through the nearest one above it that does.
class folder_watch {
  public:
    explicit folder_watch(const char *path) {
        const char *slash = std::strrchr(path, '/');
        const std::size_t length = slash == nullptr ? 0 : std::size_t(slash - path);
        if (slash == nullptr || length >= sizeof folder_) {
            std::snprintf(folder_, sizeof folder_, ".");
        } else {
            std::snprintf(folder_, sizeof folder_, "%.*s", static_cast<int>(length), path);
        }
        name_ = slash == nullptr ? path : slash + 1;
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        add();
    }
    folder_watch(const folder_watch &) = delete;
    folder_watch &operator=(const folder_watch &) = delete;
    ~folder_watch() {
        if (fd_ >= 0) ::close(fd_);
    }

    // Waits until the file may have changed, or the time between looks
    // has passed, or a signal came. True when it is time to look.
    bool wait() {
        if (fd_ >= 0 && (watch_ < 0 || above_)) add();
        pollfd ready{fd_, POLLIN, 0};
        const int timeout = watch_ >= 0 && !above_ ? kLookWithWatchMs : kLookWithoutWatchMs;
        const int result = ::poll(&ready, fd_ >= 0 ? 1 : 0, timeout);
        if (result <= 0) return result == 0;
        return drain();
    }

  private:
    void add() {
        if (fd_ < 0) return;
        if (watch_ >= 0) ::inotify_rm_watch(fd_, watch_);
        watch_ =
            ::inotify_add_watch(fd_, folder_,
                                IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                    IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
        above_ = false;
        if (watch_ >= 0 || (errno != ENOENT && errno != ENOTDIR)) return;
        char above[xq::kPathCapacity];
        std::memcpy(above, folder_, sizeof above);
        while (watch_ < 0) {
            char *slash = std::strrchr(above, '/');
            if (slash == nullptr) return;
            *(slash == above ? slash + 1 : slash) = '\0';
            watch_ = ::inotify_add_watch(fd_, above, IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
            if (slash == above) break;
        }
        above_ = watch_ >= 0;
    }
    // True when an event concerns the file, or a folder on its way.
    bool drain() {
        alignas(inotify_event) char events[4096];
        bool ours = false;
        bool rewatch = false;
        for (;;) {
            const ssize_t got = ::read(fd_, events, sizeof events);
            if (got <= 0) break;
            for (ssize_t at = 0; at < got;) {
                const auto *event = reinterpret_cast<const inotify_event *>(events + at);
                if (above_ || (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF))) {
                    rewatch = true;
                    ours = true;
                } else if (event->mask & IN_Q_OVERFLOW) {
                    ours = true;
                } else if (event->len > 0 && std::strcmp(event->name, name_) == 0) {
                    ours = true;
                }
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
        if (rewatch) add();
        return ours;
    }

    char folder_[xq::kPathCapacity] = {};
    const char *name_ = nullptr;
    int fd_ = -1;
    int watch_ = -1;
    // The watch is on a folder above the file's, which does not exist yet.
    bool above_ = false;
};

void catch_stop_signals() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    // No SA_RESTART: a wait ends at once. Caught, not left to their
    // default: a reader ended inside its hold of the lock would leave it
    // to the writers' next record as a dead holder's.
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
        const timespec pause{0, kGatherPauseNanoseconds};
        ::nanosleep(&pause, nullptr);
    }
}

int follow(followed_file &f) {
    catch_stop_signals();
    folder_watch watch(f.path);
    byte_buffer out;
    byte_buffer scratch;
    bool told_waiting = false;
    bool told_lock = false;
    bool look_now = true;
    while (!stop_requested) {
        if (f.fd < 0) {
            const open_result opened = open_followed(f);
            if (opened == open_result::refused) return 1;
            if (opened == open_result::missing) {
                if (!told_waiting)
                    std::fprintf(stderr, "xq-log: %s: waiting for %s\n", f.name, f.path);
                told_waiting = true;
                watch.wait();
                continue;
            }
            look_now = true;
        }
        if (!look_now && !changed_since_last_look(f)) {
            look_now = watch.wait();
            continue;
        }
        if (!look_now) gather(f);
        out.clear();
        // The first look at a file takes all of it in one hold: one
        // consistent copy, as --read prints it.
        const off_t limit = f.seen_size < 0 ? std::numeric_limits<off_t>::max() : kFollowChunk;
        const look_result result = look_under_lock(f, limit, out, scratch);
        if (!write_all(STDOUT_FILENO, out.view())) return 1;
        look_now = false;

        switch (result) {
            case look_result::more:
                look_now = true;
                continue;
            case look_result::done:
                told_lock = false;
                break;
            case look_result::lock_not_had:
                if (!told_lock)
                    std::fprintf(stderr,
                                 "xq-log: %s: waited %ld s for the lock that the channel's "
                                 "writers share; still waiting\n",
                                 f.name, xq::wait_budget::kSeconds);
                told_lock = true;
                look_now = true;
                continue;
            case look_result::replaced:
                ::close(f.fd);
                f.fd = -1;
                f.after_replacement = true;
                told_waiting = false;
                continue;
            case look_result::failed:
                std::fprintf(stderr, "xq-log: %s: reading %s failed: %s\n", f.name, f.path,
                             std::strerror(errno));
                return 1;
        }
        // A look is due when inotify names the file, and at least once a
        // second whatever it says (a filesystem that tells it nothing).
        look_now = watch.wait();
    }
    return 0;
}

// One consistent copy: the whole file, read in one hold of the lock.
int print_copy(followed_file &f) {
    byte_buffer copy;
    {
        xq::wait_budget budget;
        xq::shared_lock_guard held(f.lock, budget);
        if (!held.held()) {
            std::fprintf(stderr,
                         "xq-log: %s: waited %ld s for the lock that the channel's writers "
                         "share, in vain: no copy taken\n",
                         f.name, xq::wait_budget::kSeconds);
            return 1;
        }
        struct stat st;
        if (::fstat(f.fd, &st) != 0 || !read_at(f.fd, 0, std::size_t(st.st_size), copy)) {
            std::fprintf(stderr, "xq-log: %s: reading %s failed: %s\n", f.name, f.path,
                         std::strerror(errno));
            return 1;
        }
    }
    if (!write_all(STDOUT_FILENO, copy.view())) {
        std::fprintf(stderr, "xq-log: writing the copy failed: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}

}  // namespace

extern "C" {

void xq_tool_open_only_data_log(int channel) {
    xq::open_only_data_log(channel);
}

int xq_tool_lock_wait_seconds(void) {
    return static_cast<int>(xq::wait_budget::kSeconds);
}

int xq_tool_read_data_log(const char *name, const char *path, int follow_it) {
    followed_file f;
    f.name = name;
    f.path = path;
    int status;
    if (follow_it) {
        status = follow(f);
    } else {
        const open_result opened = open_followed(f);
        if (opened == open_result::missing)
            std::fprintf(stderr, "xq-log: %s: no file at %s\n", name, path);
        status = opened == open_result::opened ? print_copy(f) : 1;
    }
    if (f.fd >= 0) ::close(f.fd);
    xq::detach_lock_file(f.lock);
    return status;
}

}  // extern "C"
