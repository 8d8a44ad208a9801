// The three data-log files.
//
// Each channel is one descriptor opened for appending, used under the
// channel's lock. A record is built whole and handed to the kernel in one
// write, so records of processes that share a file never interleave. When a
// file reaches its limit it is cut back in place to its newest half: the
// tail moves to the front of the same file, the note goes in front of it,
// and only then is the file truncated. At every step the newest bytes are
// somewhere in the file; a process killed mid-way, or a reset, leaves them
// there, and other processes appending to the file go on appending to it.
#include <fcntl.h>
#include <pthread.h>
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
};

constinit data_log_channel data_log_channels[kChannelCount];
constinit std::atomic<int> data_log_inited{0};
constinit pthread_mutex_t data_log_init_lock = PTHREAD_MUTEX_INITIALIZER;

bool is_channel_index(int index) {
    return index >= 0 && index < kChannelCount;
}

// O_NOFOLLOW: /tmp is world-writable, and a link planted at a channel's
// path must not make this process append to someone else's file.
int open_for_append(const char *path) {
    return ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
}

// Writes all of bytes; stops at the first error (a full disk keeps what got
// there). A regular file only writes short when it runs out of room.
void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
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

void close_channel_file(data_log_channel &channel) {
    const int fd = channel.fd.exchange(-1, std::memory_order_acq_rel);
    if (fd >= 0) ::close(fd);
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

// Opens one channel's file and writes its banner. Runs under the init lock;
// takes the channel's own lock too, as a clear may run at the same time.
void open_channel(int index) {
    const data_log_config &config = data_log_config_table[index];
    data_log_channel &channel = data_log_channels[index];
    xq::mutex_guard guard(channel.lock);

    // A clear between deinit and this init may have reopened the file.
    close_channel_file(channel);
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
    const int fd = open_for_append(channel.path);
    if (fd < 0) {
        xq_log_err("[xq_file_log] Failed to open log file: %s, errno=%d", channel.path, errno);
        return;
    }
    char time_text[kTimeTextCapacity];
    char banner[kNoteCapacity];
    const std::string_view time = format_log_time(time_text);
    const int length =
        xq::stored_length(std::snprintf(banner, sizeof banner,
                                        "\n========== xq_file_log initialized at %.*s ==========\n",
                                        static_cast<int>(time.size()), time.data()),
                          sizeof banner);
    if (length > 0) write_all(fd, {banner, static_cast<std::size_t>(length)});
    channel.fd.store(fd, std::memory_order_release);
    channel.ready.store(1, std::memory_order_release);
    xq_log_info("[xq_file_log] Log file initialized: %s", channel.path);
}

// A record too long for the stack buffer: formatted again into a buffer of
// its size, so that it still goes out in one write.
void append_long_record(int fd, std::string_view prefix, std::size_t text_length,
                        const char *format, va_list args) {
    const std::size_t capacity = prefix.size() + text_length + 1;
    if (char *record = static_cast<char *>(std::malloc(capacity + 1))) {
        std::memcpy(record, prefix.data(), prefix.size());
        const int formatted = std::vsnprintf(record + prefix.size(), text_length + 1, format, args);
        const int stored = xq::stored_length(formatted, text_length + 1);
        if (stored >= 0) {
            record[prefix.size() + static_cast<std::size_t>(stored)] = '\n';
            write_all(fd, {record, prefix.size() + static_cast<std::size_t>(stored) + 1});
        }
        std::free(record);
        return;
    }
    // Without memory the record still reaches the file whole, in pieces.
    write_all(fd, prefix);
    ::vdprintf(fd, format, args);
    write_all(fd, "\n");
}

// Its own frame, so that the record buffer is gone before a rotation puts
// its own on the stack.
__attribute__((noinline)) void append_record(int fd, time_text_cache &times, const char *format,
                                             va_list args) {
    char record[xq::kTextBufferSize];
    const std::string_view time = record_time_text(times);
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
        write_all(fd, {record, length + 1});
        return;
    }
    append_long_record(fd, {record, prefix}, static_cast<std::size_t>(text), format, args);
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

int rotate_data_log(data_log_channel &channel) {
    const int fd = channel.fd.load(std::memory_order_relaxed);
    if (fd < 0) return -1;
    const off_t size = ::lseek(fd, 0, SEEK_CUR);
    if (size < 0) return -1;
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
    // anything else there (a link, a replacement) is left alone.
    xq::unique_fd file(::open(channel.path, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid() || !same_file(file.get(), fd)) return -1;
    if (!move_tail(file.get(), size - keep, note_length, keep)) return -1;
    if (!write_all_at(file.get(), {note, static_cast<std::size_t>(note_length)}, 0)) return -1;
    // The moved tail must be on storage before the cut is: after a reset,
    // a cut that landed without it would have lost the newest bytes.
    ::fdatasync(file.get());
    if (::ftruncate(file.get(), note_length + keep) != 0) return -1;
    return 0;
}

int write_data_record(data_log_channel &channel, const char *format, va_list args, int sync) {
    const int fd = channel.fd.load(std::memory_order_relaxed);
    if (fd < 0 || format == nullptr) return -1;
    append_record(fd, channel.record_time, format, args);
    if (sync) ::fsync(fd);
    rotate_data_log(channel);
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

extern "C" {

int xq_data_log_init(void) {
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
        channel.ready.store(0, std::memory_order_release);
    }
    data_log_inited.store(0, std::memory_order_release);
}

int xq_clear_data_log(int index) {
    if (!is_channel_index(index)) return -1;
    data_log_channel &channel = data_log_channels[index];
    char path[kPathCapacity];
    {
        xq::mutex_guard guard(channel.lock);
        std::memcpy(path, channel.path, sizeof path);
        close_channel_file(channel);
        if (::unlink(path) != 0 && errno != ENOENT) {
            xq_log_warn("[xq_file_log] Failed to delete log file: %s, errno=%d", path, errno);
        }
        const int fd = open_for_append(path);
        if (fd >= 0) channel.fd.store(fd, std::memory_order_release);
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
