// The leveled logger, its attached raw Ethernet link and the UDP debug sink.
//
// Every line is built on the calling thread's stack; nothing here allocates
// or locks. The record below is all the state there is, zero at load except
// the prepared prefix head, which reads as an empty name and pid 0.
#include "xq_log.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

#include "mac_protocol.h"
#include "xq_internal.h"

namespace {

// The start of every line's format up to the thread id: the name with each
// '%' doubled (so it prints literally and takes none of the caller's
// arguments), " pid", the process id and ",tid". Built once by
// xq_log_init so a line only appends its thread id, priority and format.
// Worst case: 15 doubled characters, " pid", 11 digits, ",tid".
inline constexpr std::size_t kPrefixHeadCapacity = 64;

struct logger_state_t {
    int pid = 0;
    char name[16] = {};
    std::atomic<int> level{0};
    int inited = 0;
    std::atomic<mac_protocol *> link{nullptr};
    int remote_inited = 0;
    int remote_socket = 0;
    int remote_port = 0;
    char remote_ip[16] = {};

    char prefix_head[kPrefixHeadCapacity] = " pid0,tid";
    std::size_t prefix_head_length = 9;
};

constinit logger_state_t logger_state;

// Writes value in decimal at out and returns the number of characters.
// out must hold 11 characters (a sign and ten digits).
std::size_t write_decimal(char *out, int value) {
    char digits[10];
    std::size_t count = 0;
    // Work in unsigned so INT_MIN negates without overflow.
    unsigned magnitude =
        value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    std::size_t length = 0;
    if (value < 0) out[length++] = '-';
    while (count != 0)
        out[length++] = digits[--count];
    return length;
}

void build_prefix_head(std::string_view name, int pid) {
    char *out = logger_state.prefix_head;
    std::size_t length = 0;
    for (char c : name) {
        out[length++] = c;
        if (c == '%') out[length++] = '%';
    }
    std::memcpy(out + length, " pid", 4);
    length += 4;
    length += write_decimal(out + length, pid);
    std::memcpy(out + length, ",tid", 4);
    length += 4;
    out[length] = '\0';
    logger_state.prefix_head_length = length;
}

// Index just past the conversion that starts with the '%' at format[start]:
// flags, width, precision, argument position and length modifiers, then the
// conversion character. Stops at the terminating zero if the conversion is
// unfinished.
std::size_t end_of_conversion(const char *format, std::size_t start) {
    std::size_t i = start + 1;
    while (format[i] != '\0' && std::strchr("0123456789$.*-+ #'I", format[i]) != nullptr)
        ++i;
    while (format[i] != '\0' && std::strchr("hlLqjzt", format[i]) != nullptr)
        ++i;
    return format[i] == '\0' ? i : i + 1;
}

// Copies the longest head of format that fits in room characters and ends
// on a whole conversion: a format cut inside "%-08ld" would be undefined for
// both the system log and the mirror. Only runs when format is longer than
// room.
std::size_t copy_whole_conversions(char *out, const char *format, std::size_t room) {
    std::size_t kept = 0;
    for (;;) {
        std::size_t next = format[kept] == '%' ? end_of_conversion(format, kept) : kept + 1;
        if (next > room) break;
        kept = next;
    }
    std::memcpy(out, format, kept);
    return kept;
}

// "%s pid%d,tid%d,l%d: %s" of name, pid, tid, priority and format, cut to
// fit buffer; the same text snprintf would give, without its cost (a line
// otherwise spends a fifth of a system call on it).
void build_prefixed_format(std::span<char, xq::kTextBufferSize> buffer, int priority, int tid,
                           const char *format) {
    char *out = buffer.data();
    std::size_t length = logger_state.prefix_head_length;
    std::memcpy(out, logger_state.prefix_head, length);
    length += write_decimal(out + length, tid);
    out[length++] = ',';
    out[length++] = 'l';
    out[length++] = static_cast<char>('0' + priority);
    out[length++] = ':';
    out[length++] = ' ';

    const std::size_t room = buffer.size() - 1 - length;
    const std::size_t format_length = std::strlen(format);
    if (format_length <= room) {
        std::memcpy(out + length, format, format_length + 1);
        return;
    }
    length += copy_whole_conversions(out + length, format, room);
    out[length] = '\0';
}

// The thread id of the caller, read for every line: threads come and go.
int current_thread_id() {
    return static_cast<int>(::syscall(SYS_gettid));
}

// Formats the line once, sends it with its zero byte through the attached
// link, and hands the same text to the system log when that gives the bytes
// vsyslog would: the whole line fits and holds no zero byte of its own. True
// when the line reached the system log.
bool mirror_log_line(mac_protocol *link, int priority, const char *prefixed, va_list args) {
    char line[xq::kTextBufferSize];
    const int saved_errno = errno;
    va_list for_mirror;
    va_copy(for_mirror, args);
    const int formatted = std::vsnprintf(line, sizeof line, prefixed, for_mirror);
    va_end(for_mirror);
    const int length = xq::stored_length(formatted, sizeof line);
    if (length > 0) link->send(link, line, length + 1);
    if (length > 0 && length == formatted &&
        std::strlen(line) == static_cast<std::size_t>(length)) {
        ::syslog(priority, "%s", line);
        return true;
    }
    // vsyslog expands %m again: give it the caller's errno, not what the
    // formatting or the send left.
    errno = saved_errno;
    return false;
}

void output_log_line(int priority, const char *format, va_list args) {
    char prefixed[xq::kTextBufferSize];
    build_prefixed_format(prefixed, priority, current_thread_id(), format);

    if (mac_protocol *link = logger_state.link.load(std::memory_order_acquire)) {
        if (mirror_log_line(link, priority, prefixed, args)) return;
    }
    va_list for_syslog;
    va_copy(for_syslog, args);
    ::vsyslog(priority, prefixed, for_syslog);
    va_end(for_syslog);
}

bool admits(int priority) {
    return logger_state.level.load(std::memory_order_relaxed) >= priority;
}

bool is_empty(const char *text) {
    return text == nullptr || text[0] == '\0';
}

void copy_text(std::span<char, 16> field, const char *text) {
    std::memset(field.data(), 0, field.size());
    if (text != nullptr) std::strncpy(field.data(), text, field.size() - 1);
}

// Formats into a line-sized buffer, cut at 4095 characters; false when
// the formatting failed and the buffer holds nothing to send.
bool format_text(std::span<char, xq::kTextBufferSize> text, const char *format, va_list args) {
    return xq::stored_length(std::vsnprintf(text.data(), text.size(), format, args), text.size()) >=
           0;
}

bool link_attached() {
    return logger_state.link.load(std::memory_order_acquire) != nullptr;
}

// The new link is attached before it is opened: a line logged meanwhile
// is handed to it and refused by its send.
mac_protocol *attach_new_link() {
    mac_protocol *link = mac_protocol_create();
    logger_state.link.store(link, std::memory_order_release);
    return link;
}

int send_remote_datagram(const char *text) {
    if (text == nullptr || logger_state.remote_ip[0] == '\0' || logger_state.remote_port <= 0 ||
        logger_state.remote_socket < 0) {
        return -1;
    }
    const std::size_t length = std::strlen(text) + 1;
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(static_cast<uint16_t>(logger_state.remote_port));
    destination.sin_addr.s_addr = inet_addr(logger_state.remote_ip);
    const ssize_t sent =
        ::sendto(logger_state.remote_socket, text, length, 0,
                 reinterpret_cast<const sockaddr *>(&destination), sizeof destination);
    return sent == static_cast<ssize_t>(length) ? static_cast<int>(length) : -1;
}

void close_remote_socket() {
    // Descriptor 0 is a socket like any other once the sink opened it; the
    // 0 at load is not ours, which remote_inited tells apart.
    if (logger_state.remote_inited && logger_state.remote_socket >= 0) {
        ::close(logger_state.remote_socket);
    }
    logger_state.remote_socket = -1;
    logger_state.remote_inited = 0;
}

}  // namespace

extern "C" {

int xq_log_init(const char *name, int level) {
    if (logger_state.inited) return 0;
    logger_state.inited = 1;
    ::closelog();
    copy_text(logger_state.name, name);
    logger_state.pid = static_cast<int>(::getpid());
    build_prefix_head(logger_state.name, logger_state.pid);
    logger_state.level.store(level, std::memory_order_relaxed);
    ::openlog("", LOG_NDELAY, LOG_USER);
    return 0;
}

void xq_log_deinit(void) {
    if (!logger_state.inited) return;
    logger_state.inited = 0;
    ::closelog();
    if (logger_state.remote_inited) close_remote_socket();
    if (mac_protocol *link = logger_state.link.exchange(nullptr, std::memory_order_acq_rel)) {
        mac_protocol_destory(link);
    }
}

void xq_log_reset_level(int level) {
    logger_state.level.store(level, std::memory_order_relaxed);
}

#define XQ_LOG_ENTRY_POINT(function, priority)             \
    void function(const char *format, ...) {               \
        if (!admits(priority) || is_empty(format)) return; \
        va_list args;                                      \
        va_start(args, format);                            \
        output_log_line(priority, format, args);           \
        va_end(args);                                      \
    }

XQ_LOG_ENTRY_POINT(xq_log_emerg, LOG_EMERG)
XQ_LOG_ENTRY_POINT(xq_log_alert, LOG_ALERT)
XQ_LOG_ENTRY_POINT(xq_log_crit, LOG_CRIT)
XQ_LOG_ENTRY_POINT(xq_log_err, LOG_ERR)
XQ_LOG_ENTRY_POINT(xq_log_warn, LOG_WARNING)
XQ_LOG_ENTRY_POINT(xq_log_notice, LOG_NOTICE)
XQ_LOG_ENTRY_POINT(xq_log_info, LOG_INFO)
XQ_LOG_ENTRY_POINT(xq_log_debug, LOG_DEBUG)

#undef XQ_LOG_ENTRY_POINT

int xq_log_remote_init(const char *ip, int port) {
    if (logger_state.remote_inited) return 0;
    if (ip == nullptr || port <= 0) return -1;
    logger_state.remote_socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (logger_state.remote_socket < 0) return -1;
    copy_text(logger_state.remote_ip, ip);
    logger_state.remote_port = port;
    logger_state.remote_inited = 1;
    return 0;
}

void xq_log_remote_debug(const char *format, ...) {
    if (!logger_state.remote_inited || logger_state.remote_socket < 0) return;
    if (is_empty(format)) return;
    char text[xq::kTextBufferSize];
    va_list args;
    va_start(args, format);
    const bool formatted = format_text(text, format, args);
    va_end(args);
    if (formatted) send_remote_datagram(text);
}

// A link is attached once and kept, open or not, until xq_log_deinit: a
// failed open is reported by this call's -1 alone.
int xq_log_mac_protoco_init(uint16_t ethertype, const char *own_mac, const char *ifname) {
    if (link_attached()) return 0;
    mac_protocol *link = attach_new_link();
    if (link == nullptr) {
        xq_log_err("[%s-%s-%d]: mac protocol create failed", "xq_log", __func__, __LINE__);
        return -1;
    }
    return link->init(link, ethertype, own_mac, ifname);
}

int xq_log_mac_protoco_init_v2(uint16_t ethertype, const char *own_mac, const char *ifname,
                               const char *peer_mac) {
    if (link_attached()) return 0;
    mac_protocol *link = attach_new_link();
    if (link == nullptr) {
        xq_log_err("[%s-%s-%d]: mac protocol create failed\n", "xq_log", __func__, __LINE__);
        return -1;
    }
    return link->init_v2(link, ethertype, own_mac, ifname, peer_mac);
}

void xq_log_mac_protoco_send(const char *format, ...) {
    if (!link_attached() || is_empty(format)) return;
    char text[xq::kTextBufferSize];
    va_list args;
    va_start(args, format);
    const bool formatted = format_text(text, format, args);
    va_end(args);
    if (!formatted) return;
    if (mac_protocol *link = logger_state.link.load(std::memory_order_acquire)) {
        link->send(link, text, static_cast<int>(std::strlen(text)));
    }
}

}  // extern "C"
