// xq-log's reader of the data logs, on the library's rules: no exceptions,
// no C++ runtime, the C library's heap.
//
// It takes nothing that a writer waits for, so that a reader stopped,
// killed or starved at any instant costs no writer a record or a wait. It
// needs nothing of the sort: a cut or a clear replaces the file at the path
// (a new file renamed over it, or the old one removed and a new one made),
// so a descriptor holds one whole file, never a half-cut one. A copy is the
// file that the path named at the open, read to its end, without the
// trailing partial line that a record being written may show. Nothing is
// created anywhere: a read-only /data, or another user's files, are read.
//
// Following, the reader reads its file to the end, and once the path names
// another file it reads the old one to its end (no writer appends to it any
// more) and goes over to the new one. Its place there comes from the counts
// in the writers' shared state, read as a seqlock around the open: a byte
// at offset p of the old file is at p minus the bytes cut since, and one
// that lands in front of the new file's note was cut away unread, which is
// said with its count. A clear starts a file that is new from its start.
// Without counts (no state this user may read, or a file that came without
// them) the place is found by the last lines printed, found again behind
// the new file's note; where too little of them is left to tell, that is
// said as well. Every loss the reader knows of is told in one form,
// "... [xq-log: missed N bytes: REASON] ...", N "?" where it is not known.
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

#include "xq_file_cut.h"
#include "xq_internal.h"
#include "xq_lock_file.h"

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
// A follower looks at the file at least this often, and more often where
// inotify cannot tell it of a change (no watch on the folder).
constexpr int kLookWithWatchMs = 1000;
constexpr int kLookWithoutWatchMs = 250;
// After a change, the next look waits until the file has grown by a
// gather's worth or the gather time has passed, watching its size every
// pause: records that land meanwhile come in one look, and a writer that
// writes without pause shares its CPU's caches with one look per gather,
// not one per record. The size is watched every 5 ms, not every
// millisecond: each look at it meets the writer's updates of the same
// inode (measured, bench_xq_log_follow: the writer's cost with a follower
// fell from about 1.17 to 1.1 times its cost alone, on tmpfs). A gather is
// well under what the smallest channel keeps at a cut (150 KiB), so that
// a fast writer does not outrun the follower.
constexpr off_t kGatherBytes = 48 * 1024;
constexpr long kGatherNanoseconds = 20'000'000;
constexpr long kGatherPauseNanoseconds = 5'000'000;

// The start banner a process writes: "\n" and this line.
constexpr std::string_view kBannerHead = "========== xq_file_log initialized at ";
constexpr std::string_view kBannerTail = " ==========\n";
constexpr std::size_t kTimeTextLength = 19;  // "YYYY-MM-DD HH:MM:SS"

constexpr const char *kCutTookThem = "a cut took them before they were read";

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
    const char *data() const { return data_; }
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

// No substr, starts_with or ends_with: their range checks would bring in
// the C++ runtime's throw in an unoptimised build.
std::string_view part(std::string_view text, std::size_t from, std::size_t length) {
    return {text.data() + from, length};
}

bool begins_with(std::string_view text, std::string_view head) {
    return text.size() >= head.size() && std::memcmp(text.data(), head.data(), head.size()) == 0;
}

bool finishes_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() &&
           std::memcmp(text.data() + text.size() - tail.size(), tail.data(), tail.size()) == 0;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            if (written == 0) errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Reads from offset into buffer's end until the file ends or limit bytes
// came: how many came, or -1. A read that gives less than asked found the
// file's end, and the reading stops there: a record that a writer on a
// full filesystem wrote in part and took back may have another in its
// place by the next read, whose end would follow the first one's start.
off_t read_once(int fd, off_t offset, off_t limit, byte_buffer &buffer, bool &at_end) {
    off_t got = 0;
    at_end = false;
    while (got < limit) {
        const std::size_t wanted = limit - got < 65536 ? std::size_t(limit - got) : 65536;
        if (!buffer.reserve(wanted)) return -1;
        const ssize_t n = ::pread(fd, buffer.data() + buffer.size(), wanted, offset + got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        buffer.resize(buffer.size() + std::size_t(n));
        got += n;
        if (std::size_t(n) < wanted) {
            at_end = true;
            break;
        }
    }
    return got;
}

constexpr int kSettleTries = 8;
constexpr off_t kSettleCheck = 64 * 1024;

// The file's last bytes read are read once more: the same, no record was
// taken back at the end while the read went on (one read can meet that
// too, page by page).
bool end_settled(int fd, off_t end, std::string_view read) {
    const off_t check = end < kSettleCheck ? end : kSettleCheck;
    const std::size_t length = std::size_t(check) < read.size() ? std::size_t(check) : read.size();
    byte_buffer again;
    bool at_end;
    return read_once(fd, end - off_t(length), off_t(length), again, at_end) == off_t(length) &&
           again.view() == std::string_view(read.data() + read.size() - length, length);
}

off_t read_from(int fd, off_t offset, off_t limit, byte_buffer &buffer) {
    const std::size_t start = buffer.size();
    for (int attempt = 1;; ++attempt) {
        buffer.resize(start);
        bool at_end;
        const off_t got = read_once(fd, offset, limit, buffer, at_end);
        if (got <= 0 || !at_end || attempt == kSettleTries ||
            end_settled(fd, offset + got, {buffer.data() + start, std::size_t(got)}))
            return got;
    }
}

// "[YYYY-MM-DD HH:MM:SS] " or "[Unknown Time] ": the start of a record.
bool starts_record(std::string_view line) {
    if (begins_with(line, "[Unknown Time] ")) return true;
    constexpr std::string_view shape = "[dddd-dd-dd dd:dd:dd] ";
    if (line.size() < shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const char c = line[i];
        if (shape[i] == 'd' ? c < '0' || c > '9' : c != shape[i]) return false;
    }
    return true;
}

// A start banner's line, with its newline.
bool is_banner(std::string_view line) {
    return line.size() == kBannerHead.size() + kTimeTextLength + kBannerTail.size() &&
           begins_with(line, kBannerHead) && finishes_with(line, kBannerTail);
}

// Where the whole records of a cut file begin, in `front`, its bytes from
// the end of its note on: a cut falls inside a record, and what it kept of
// that one is a fragment, up to its newline. The fragment's length; npos
// when its end is not in front.
std::size_t fragment_length(std::string_view front) {
    if (front.empty() || starts_record(front)) return 0;
    const std::size_t newline = front.find('\n');
    if (newline == std::string_view::npos) return newline;
    return is_banner(part(front, 0, newline + 1)) ? 0 : newline + 1;
}

// ---- what a script reads ----------------------------------------------------

// Appends to out what a script reads of `lines` (whole lines): each line
// as it stands, but a start banner's empty line left out and its line made
// a marker like the cut's note, "... [xq_file_log initialized at TIME] ...".
// The bytes taken: an empty line at the end is left for the next call, as
// the banner may follow, unless the file is final.
std::size_t cook_lines(std::string_view lines, bool final, byte_buffer &out) {
    std::size_t at = 0;
    while (at < lines.size()) {
        const std::size_t newline = lines.find('\n', at);
        if (newline == std::string_view::npos) break;
        const std::string_view line = part(lines, at, newline + 1 - at);
        if (line.size() == 1) {
            const std::size_t next_end = lines.find('\n', newline + 1);
            if (next_end == std::string_view::npos && !final) break;
            if (next_end == std::string_view::npos ||
                !is_banner(part(lines, newline + 1, next_end - newline)))
                out.append(line);
        } else if (is_banner(line)) {
            out.append("... [xq_file_log initialized at ");
            out.append(part(line, kBannerHead.size(), kTimeTextLength));
            out.append("] ...\n");
        } else {
            out.append(line);
        }
        at = newline + 1;
    }
    return at;
}

// Every loss is told in this one form; bytes < 0: how many is not known.
void tell_missed(byte_buffer &out, long long bytes, const char *reason) {
    char line[192];
    const int length =
        bytes >= 0
            ? std::snprintf(line, sizeof line, "... [xq-log: missed %lld bytes: %s] ...\n", bytes,
                            reason)
            : std::snprintf(line, sizeof line, "... [xq-log: missed ? bytes: %s] ...\n", reason);
    const int stored = xq::stored_length(length, sizeof line);
    if (stored > 0) out.append({line, std::size_t(stored)});
}

// ---- one file as the reader follows it ------------------------------------

struct followed_file {
    const char *name = nullptr;
    const char *path = nullptr;
    bool raw = false;
    // The writers' shared state, mapped read-only; detached where there is
    // none this user may read.
    xq::lock_file state;
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    // The cut's note at the file's front, with its newline (0: none), and
    // the count of bytes it says the cut kept.
    off_t note_end = 0;
    off_t note_kept = 0;
    // The next byte to read.
    off_t offset = 0;
    // The counts that belong to the file, as read around its open, and the
    // state they were read from.
    bool counted = false;
    xq::file_counts counts;
    ino_t counts_state = 0;
    // A file was followed before this one: its place comes from that one.
    bool followed_before = false;
    // The last lines printed, as the file holds them.
    byte_buffer tail;
    // What fstat gave at the last look, so that a wake-up for nothing reads
    // nothing.
    off_t seen_size = -1;
    timespec seen_change = {};
};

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

// The length of the last line printed, with its newline.
std::size_t last_line_length(std::string_view tail) {
    if (tail.size() < 2) return tail.size();
    const std::size_t previous = tail.rfind('\n', tail.size() - 2);
    return previous == std::string_view::npos ? tail.size() : tail.size() - previous - 1;
}

// Says what the path holds where it is not a data file that may be read.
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

// The file at the path, opened for reading on the library's rules (no link
// followed, a regular file of this user or root, with one link). A file
// that a cut or a clear replaced between the open and the look at it has
// no link left: the path then names a newer one, which is opened instead.
int open_data_file(const char *path, struct stat &st) {
    for (int attempt = 1;; ++attempt) {
        const int fd = xq::open_trusted_file(path, O_RDONLY, 0, st);
        if (fd >= 0 || errno != EMLINK || st.st_nlink != 0 || attempt == kReplacedOpenTries)
            return fd;
    }
}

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

// The whole records of the file from `from` on, the end of its note: the
// fragment of a cut record in front of them passed over. -1 when the file
// cannot be read.
off_t after_fragment(const followed_file &f, off_t from, byte_buffer &scratch) {
    scratch.clear();
    if (read_from(f.fd, from, off_t(kFragmentCapacity), scratch) < 0) return -1;
    const std::size_t length = fragment_length(scratch.view());
    return from + off_t(length == std::string_view::npos ? scratch.size() : length);
}

// ---- the place in a file that took the place of the one followed ---------

// The last bytes printed lie just in front of place, as far as the file
// holds them behind its note.
bool printed_just_before(const followed_file &f, off_t place, byte_buffer &scratch) {
    const std::string_view tail = f.tail.view();
    const std::size_t room = std::size_t(place - f.note_end);
    const std::size_t check = tail.size() < room ? tail.size() : room;
    scratch.clear();
    return read_from(f.fd, place - off_t(check), off_t(check), scratch) == off_t(check) &&
           scratch.view() == part(tail, tail.size() - check, check);
}

// The end of the last occurrence of bytes in content, or npos.
std::size_t last_end(std::string_view content, std::string_view bytes) {
    if (bytes.empty()) return std::string_view::npos;
    const std::size_t at = content.rfind(bytes);
    return at == std::string_view::npos ? at : at + bytes.size();
}

// The place found by what was printed last, where no counts tell what
// happened between: a file without a note was begun anew (a clear), and
// all of it is new; in a cut one, the last lines printed are looked for
// behind the note.
bool place_by_content(followed_file &f, off_t size, byte_buffer &out, byte_buffer &scratch) {
    // A new file without a note: a clear, read from its start. A cut may
    // have come before it, whose file the clear took away unread.
    if (f.note_end == 0) {
        out.append(
            "... [xq-log: missed ? bytes, perhaps none: a clear came, and no counts tell "
            "whether a cut came before it] ...\n");
        return true;
    }
    scratch.clear();
    if (read_from(f.fd, 0, size, scratch) < 0) return false;
    const std::string_view content = scratch.view();
    if (off_t(content.size()) < f.note_end) return true;
    const std::string_view behind =
        part(content, std::size_t(f.note_end), content.size() - std::size_t(f.note_end));
    const std::string_view tail = f.tail.view();
    // The one cut that the note tells of, made of the file just followed:
    // what it kept ends where that file ended, and all of it was printed.
    const std::size_t kept = std::size_t(f.note_kept);
    const std::size_t check = tail.size() < kept ? tail.size() : kept;
    if (!tail.empty() && kept <= behind.size() &&
        part(behind, kept - check, check) == part(tail, tail.size() - check, check)) {
        // A fragment of the last line printed may as well be the end of
        // a later line (a few digits and a newline are found anywhere):
        // nothing tells the two apart.
        if (check < last_line_length(tail))
            out.append(
                "... [xq-log: missed ? bytes, perhaps none: a cut kept too little of the "
                "last record printed to tell] ...\n");
        f.offset = f.note_end + off_t(kept);
        return true;
    }
    // Cut more than once since: the last two lines printed, or the last.
    std::size_t found = last_end(behind, tail);
    if (found == std::string_view::npos) {
        const std::size_t last = last_line_length(tail);
        found = last_end(behind, part(tail, tail.size() - last, last));
    }
    if (found != std::string_view::npos) {
        f.offset = f.note_end + off_t(found);
        return true;
    }
    const std::size_t fragment = fragment_length(behind);
    if (fragment == 0)
        out.append(
            "... [xq-log: missed ? bytes, perhaps none: a cut left none of the last "
            "records printed, and no counts tell where it fell] ...\n");
    else
        tell_missed(out, -1, kCutTookThem);
    f.tail.clear();
    f.offset = f.note_end + off_t(fragment == std::string_view::npos ? behind.size() : fragment);
    return true;
}

// Counts read from one state, in order: the later replaced the file as
// often as it cleared it or more, and cut no less. A state made anew
// starts its counts again.
bool counts_follow(const xq::file_counts &was, const xq::file_counts &now) {
    const std::uint32_t replaced = now.sequence - was.sequence;
    return replaced % 2 == 0 && replaced > 0 && now.clears - was.clears <= replaced / 2 &&
           now.cut_bytes >= was.cut_bytes;
}

// The place by the counts: without a clear, a byte at old_end of the old
// file is at old_end minus what was cut since; in front of the note, it
// was cut away unread. A clear began a file anew.
bool place_by_counts(followed_file &f, const xq::file_counts &was, off_t old_end, off_t size,
                     byte_buffer &out, byte_buffer &scratch) {
    const std::uint32_t clears = f.counts.clears - was.clears;
    const std::uint32_t replacements = (f.counts.sequence - was.sequence) / 2;
    if (clears == 0) {
        const long long place = static_cast<long long>(old_end) -
                                static_cast<long long>(f.counts.cut_bytes - was.cut_bytes);
        if (place >= f.note_end && place <= size) {
            // The last bytes printed must lie in front of it; else a cut
            // came that was not counted, and the place is found by them.
            if (!printed_just_before(f, off_t(place), scratch))
                return place_by_content(f, size, out, scratch);
            f.offset = off_t(place);
            return true;
        }
        if (place > size) return place_by_content(f, size, out, scratch);
        const off_t resume = after_fragment(f, f.note_end, scratch);
        if (resume < 0) return false;
        tell_missed(out, static_cast<long long>(resume) - place, kCutTookThem);
        f.tail.clear();
        f.offset = resume;
        return true;
    }
    if (f.note_end > 0) {
        const off_t resume = after_fragment(f, f.note_end, scratch);
        if (resume < 0) return false;
        f.offset = resume;
    }
    // One clear and nothing else: the old file was read to its end, and
    // the new one is read from its start. Else files came and went unread.
    if (replacements == 1 && f.note_end == 0) return true;
    char reason[96];
    const std::uint32_t cuts = replacements - clears;
    if (cuts == 0)
        std::snprintf(reason, sizeof reason, "%u clears came between two looks", clears);
    else
        std::snprintf(reason, sizeof reason, "%u clears and %u cuts came between two looks", clears,
                      cuts);
    tell_missed(out, -1, reason);
    f.tail.clear();
    return true;
}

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

// Output that cannot be written (a full disk, a closed pipe) ends the
// reader, and says so.
bool print(const followed_file &f, const byte_buffer &out) {
    if (write_all(STDOUT_FILENO, out.view())) return true;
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
        if (!look_now && !changed_since_last_look(f)) {
            look_now = watch.wait();
            continue;
        }
        if (!look_now) gather(f);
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
        // A look is due when inotify names the file, and at least once a
        // second whatever it says (a filesystem that tells it nothing).
        look_now = watch.wait();
    }
    return 0;
}

// One copy: the file that the path names, read to its end, up to its last
// whole line.
int print_copy(followed_file &f) {
    struct stat st;
    const xq::unique_fd fd(open_data_file(f.path, st));
    if (!fd.valid()) {
        if (errno == ENOENT || errno == ENOTDIR) {
            std::fprintf(stderr, "xq-log: %s: no file at %s\n", f.name, f.path);
        } else {
            tell_refusal(f, errno);
        }
        return 1;
    }
    byte_buffer copy;
    if (read_from(fd.get(), 0, std::numeric_limits<off_t>::max(), copy) < 0) {
        std::fprintf(stderr, "xq-log: %s: reading %s failed: %s\n", f.name, f.path,
                     std::strerror(errno));
        return 1;
    }
    const std::string_view bytes = copy.view();
    const std::size_t newline = bytes.rfind('\n');
    const std::string_view lines =
        part(bytes, 0, newline == std::string_view::npos ? 0 : newline + 1);
    byte_buffer out;
    if (f.raw) {
        out.append(lines);
    } else {
        off_t note_end = 0;
        off_t kept = 0;
        if (!xq::read_front_note(fd.get(), note_end, kept) || std::size_t(note_end) > lines.size())
            note_end = 0;
        out.append(part(lines, 0, std::size_t(note_end)));
        const std::string_view rest =
            part(lines, std::size_t(note_end), lines.size() - std::size_t(note_end));
        std::size_t fragment = fragment_length(rest);
        if (fragment == std::string_view::npos) fragment = rest.size();
        cook_lines(part(rest, fragment, rest.size() - fragment), true, out);
    }
    return print(f, out) ? 0 : 1;
}

}  // namespace

extern "C" {

void xq_tool_open_only_data_log(int channel) {
    xq::open_only_data_log(channel);
}

int xq_tool_lock_wait_seconds(void) {
    return static_cast<int>(xq::wait_budget::kSeconds);
}

int xq_tool_read_data_log(const char *name, const char *path, int follow_it, int raw) {
    followed_file f;
    f.name = name;
    f.path = path;
    f.raw = raw != 0;
    const int status = follow_it ? follow(f) : print_copy(f);
    if (f.fd >= 0) ::close(f.fd);
    xq::detach_lock_file(f.state);
    return status;
}

}  // extern "C"
