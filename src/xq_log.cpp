// The leveled logger, its attached raw Ethernet link and the UDP debug sink.
//
// Every line is built on the calling thread's stack; nothing here allocates.
// A line holds line_lock from its prefix to its system-log call: the C
// library's own system-log lock cannot be reached from here, so ours stands
// in for it when the process forks, and it also keeps xq_log_init and
// xq_log_deinit from changing the record under a line being written. The UDP
// sink's senders share remote_lock, which its start and stop take alone.
// Every region that holds one of them across a cancellation point (a send,
// the system log's calls, a close) keeps pthread_cancel out (cancel_shield):
// a thread cancelled there would end still holding it.
// The record below is all the state there is, zero at load except the
// prepared prefix heads, which read as an empty name and pid 0.
#include "xq_log.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

#include "mac_protocol.h"
#include "xq_internal.h"
#include "xq_line_format.h"

namespace {

// A mirrored line up to this length is formatted once for both outputs.
inline constexpr std::size_t kWholeLineCapacity = 2048;
static_assert(kWholeLineCapacity > xq::kLinkPayloadCapacity);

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

    // The head as a format (each '%' of the name doubled) and as the text
    // it prints.
    char prefix_head[xq::kPrefixHeadCapacity] = " pid0,tid";
    std::size_t prefix_head_length = 9;
    char printed_head[xq::kPrefixHeadCapacity] = " pid0,tid";
    std::size_t printed_head_length = 9;
};

constinit logger_state_t logger_state;

constinit pthread_mutex_t line_lock = PTHREAD_MUTEX_INITIALIZER;
constinit pthread_rwlock_t remote_lock = PTHREAD_RWLOCK_INITIALIZER;

// Set in a child forked while a thread of its parent was inside the system
// log: the C library's lock is held there by a thread the child does not
// have, so the child's lines go to the link alone. Read under line_lock.
constinit bool system_log_given_up = false;

// What the fork handlers managed to take, for the two sides to release.
constinit bool fork_took_line_lock = false;
constinit bool fork_took_remote_lock = false;

constinit pthread_once_t fork_handlers_once = PTHREAD_ONCE_INIT;

class remote_read_guard {
  public:
    remote_read_guard() { ::pthread_rwlock_rdlock(&remote_lock); }
    remote_read_guard(const remote_read_guard &) = delete;
    remote_read_guard &operator=(const remote_read_guard &) = delete;
    ~remote_read_guard() { ::pthread_rwlock_unlock(&remote_lock); }
};

class remote_write_guard {
  public:
    remote_write_guard() { ::pthread_rwlock_wrlock(&remote_lock); }
    remote_write_guard(const remote_write_guard &) = delete;
    remote_write_guard &operator=(const remote_write_guard &) = delete;
    ~remote_write_guard() { ::pthread_rwlock_unlock(&remote_lock); }
};

__attribute__((cold)) void build_prefix_heads(std::string_view name, int pid) {
    logger_state.prefix_head_length =
        xq::write_prefix_head(logger_state.prefix_head, name, pid, true);
    logger_state.printed_head_length =
        xq::write_prefix_head(logger_state.printed_head, name, pid, false);
}

// The head as a format, for the system log's prefixed format.
std::string_view prefix_head() {
    return {logger_state.prefix_head, logger_state.prefix_head_length};
}

// The thread id of the caller, read for every line: threads come and go.
int current_thread_id() {
    return static_cast<int>(::syscall(SYS_gettid));
}

// Sends a mirrored line of `length` characters with its zero byte, of which
// the link carries the first kLinkPayloadCapacity bytes; `line` holds at
// least that many.
void send_mirrored_line(mac_protocol *link, const char *line, std::size_t length) {
    const std::size_t payload = std::min(length + 1, xq::kLinkPayloadCapacity);
    link->send(link, line, static_cast<int>(payload));
}

void write_to_system_log(int priority, const char *format, va_list args, int caller_errno) {
    if (system_log_given_up) return;
    va_list for_syslog;
    va_copy(for_syslog, args);
    // vsyslog expands %m: give it the caller's errno, not what the
    // formatting or the send left.
    errno = caller_errno;
    ::vsyslog(priority, format, for_syslog);
    va_end(for_syslog);
}

// The system log gets the prefixed format and expands it itself, so a line
// longer than any buffer here still reaches it whole.
__attribute__((noinline)) void log_prefixed(int priority, int tid, const char *format, va_list args,
                                            int caller_errno) {
    char prefixed[xq::kTextBufferSize];
    xq::build_prefixed_format(prefixed, prefix_head(), priority, tid, format);
    write_to_system_log(priority, prefixed, args, caller_errno);
}

// The common mirrored line: formatted once, sent with its zero byte and
// handed as it is to the system log when that gives the bytes vsyslog would
// (the whole line fits and holds no zero byte of its own). False when the
// system log still has to be written. The buffer holds more than the link
// carries but less than a whole line-sized buffer: the C library's
// system-log call takes nearly 4 KiB of stack itself, and a line must leave
// the caller's thread within 8 KiB. Longer lines are formatted again by the
// system log.
__attribute__((noinline)) bool mirror_whole_line(mac_protocol *link, int priority, int tid,
                                                 const char *format, va_list args,
                                                 int caller_errno) {
    char line[kWholeLineCapacity];
    const std::size_t prefix = xq::write_line_prefix(
        line, logger_state.printed_head, logger_state.printed_head_length, tid, priority);
    va_list for_mirror;
    va_copy(for_mirror, args);
    errno = caller_errno;
    const int text = std::vsnprintf(line + prefix, sizeof line - prefix, format, for_mirror);
    va_end(for_mirror);
    if (text < 0) return false;
    const std::size_t full = prefix + static_cast<std::size_t>(text);
    send_mirrored_line(link, line, full);
    if (full >= sizeof line || std::strlen(line) != full) return false;
    if (!system_log_given_up) {
        errno = caller_errno;
        ::syslog(priority, "%s", line);
    }
    return true;
}

// The mirror of a line whose prefixed format was cut: only what the link
// carries is formatted.
__attribute__((noinline)) void mirror_prefixed(mac_protocol *link, const char *prefixed,
                                               va_list args, int caller_errno) {
    char payload[xq::kLinkPayloadCapacity + 1];
    va_list for_mirror;
    va_copy(for_mirror, args);
    errno = caller_errno;
    const int formatted = std::vsnprintf(payload, sizeof payload, prefixed, for_mirror);
    va_end(for_mirror);
    if (formatted > 0) send_mirrored_line(link, payload, static_cast<std::size_t>(formatted));
}

__attribute__((noinline)) void mirror_and_log_cut_line(mac_protocol *link, int priority, int tid,
                                                       const char *format, va_list args,
                                                       int caller_errno) {
    char prefixed[xq::kTextBufferSize];
    xq::build_prefixed_format(prefixed, prefix_head(), priority, tid, format);
    mirror_prefixed(link, prefixed, args, caller_errno);
    write_to_system_log(priority, prefixed, args, caller_errno);
}

void output_log_line(int priority, const char *format, va_list args) {
    const int caller_errno = errno;
    xq::ensure_fork_handlers();
    const int tid = current_thread_id();
    // Before the lock, so that it is released before a pending cancel can act.
    xq::cancel_shield shield;
    xq::mutex_guard guard(line_lock);
    if (mac_protocol *link = logger_state.link.load(std::memory_order_relaxed)) {
        if (!xq::prefixed_format_fits(logger_state.prefix_head_length, tid, format)) {
            mirror_and_log_cut_line(link, priority, tid, format, args, caller_errno);
        } else if (!mirror_whole_line(link, priority, tid, format, args, caller_errno)) {
            log_prefixed(priority, tid, format, args, caller_errno);
        }
    } else {
        log_prefixed(priority, tid, format, args, caller_errno);
    }
    errno = caller_errno;
}

bool admits(int priority) {
    return logger_state.level.load(std::memory_order_relaxed) >= priority;
}

bool is_empty(const char *text) {
    return text == nullptr || text[0] == '\0';
}

// The eight entry points' test of the format, written once: each of them
// tests only the threshold before it gathers its arguments.
__attribute__((noinline)) void log_unless_empty(int priority, const char *format, va_list args) {
    if (!is_empty(format)) output_log_line(priority, format, args);
}

void copy_text(std::span<char, 16> field, const char *text) {
    std::memset(field.data(), 0, field.size());
    if (text != nullptr) std::memcpy(field.data(), text, strnlen(text, field.size() - 1));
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

// What an attach call does before it opens: creates a link and attaches it,
// unless a link is attached already (then nullptr, and *result 0) or none
// can be created (nullptr, *result -1, the failure reported with
// create_failed). The link is created outside line_lock, as its failure is
// logged; when another attach got in meanwhile, that one stays.
mac_protocol *attach_new_link(const char *create_failed, const char *function, int line,
                              int &result) {
    xq::ensure_fork_handlers();
    result = 0;
    if (link_attached()) return nullptr;
    mac_protocol *link = mac_protocol_create();
    if (link == nullptr) {
        xq_log_err(create_failed, "xq_log", function, line);
        result = xq::failure(ENOMEM);
        return nullptr;
    }
    xq::mutex_guard guard(line_lock);
    if (logger_state.link.load(std::memory_order_relaxed) != nullptr) {
        mac_protocol_destory(link);
        return nullptr;
    }
    // Attached before it is opened: a line logged meanwhile is handed to it
    // and refused by its send.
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

// Under remote_lock, taken alone.
__attribute__((cold)) void close_remote_socket() {
    // Descriptor 0 is a socket like any other once the sink opened it; the
    // 0 at load is not ours, which remote_inited tells apart.
    if (logger_state.remote_inited && logger_state.remote_socket >= 0) {
        ::close(logger_state.remote_socket);
    }
    logger_state.remote_socket = -1;
    logger_state.remote_inited = 0;
}

__attribute__((cold)) bool take_remote_lock_for_fork() {
    return xq::write_lock_until(remote_lock, xq::deadline_after(0, xq::kForkLockWaitNanoseconds)) ==
           0;
}

// Every lock of the library is held across a fork, so that the child finds
// none of them held by a thread it does not have. None is waited for long:
// a child whose parent had a thread stuck in the system log gives that up
// and keeps the rest.
__attribute__((cold)) void prepare_fork() {
    xq::data_logs_prepare_fork();
    fork_took_line_lock = xq::lock_for_fork(line_lock);
    fork_took_remote_lock = take_remote_lock_for_fork();
}

__attribute__((cold)) void after_fork_in_parent() {
    if (fork_took_remote_lock) ::pthread_rwlock_unlock(&remote_lock);
    if (fork_took_line_lock) ::pthread_mutex_unlock(&line_lock);
    xq::data_logs_after_fork_in_parent();
}

__attribute__((cold)) void after_fork_in_child() {
    ::pthread_rwlock_init(&remote_lock, nullptr);
    if (!fork_took_line_lock) system_log_given_up = true;
    xq::renew_lock_in_child(line_lock);
    xq::data_logs_after_fork_in_child();
}

__attribute__((cold)) void register_fork_handlers() {
    ::pthread_atfork(prepare_fork, after_fork_in_parent, after_fork_in_child);
}

}  // namespace

void xq::ensure_fork_handlers() {
    ::pthread_once(&fork_handlers_once, register_fork_handlers);
}

extern "C" {

__attribute__((cold)) int xq_log_init(const char *name, int level) {
    // openlog may fail to reach the system log's socket yet: a later line
    // connects again, and this start still succeeded.
    xq::errno_keeper keep;
    xq::ensure_fork_handlers();
    xq::cancel_shield shield;
    xq::mutex_guard guard(line_lock);
    if (logger_state.inited) return 0;
    logger_state.inited = 1;
    // A child that gave up the system log must not touch the C library's
    // system-log lock at all.
    if (!system_log_given_up) ::closelog();
    copy_text(logger_state.name, name);
    logger_state.pid = static_cast<int>(::getpid());
    build_prefix_heads(logger_state.name, logger_state.pid);
    logger_state.level.store(level, std::memory_order_relaxed);
    if (!system_log_given_up) ::openlog("", LOG_NDELAY, LOG_USER);
    return 0;
}

__attribute__((cold)) void xq_log_deinit(void) {
    xq::errno_keeper keep;
    xq::cancel_shield shield;
    mac_protocol *link = nullptr;
    {
        xq::mutex_guard guard(line_lock);
        if (!logger_state.inited) return;
        logger_state.inited = 0;
        if (!system_log_given_up) ::closelog();
        {
            remote_write_guard remote;
            if (logger_state.remote_inited) close_remote_socket();
        }
        link = logger_state.link.exchange(nullptr, std::memory_order_acq_rel);
    }
    // No line holds the link any more: each loads it under line_lock.
    if (link != nullptr) mac_protocol_destory(link);
}

void xq_log_reset_level(int level) {
    logger_state.level.store(level, std::memory_order_relaxed);
}

#define XQ_LOG_ENTRY_POINT(function, priority)    \
    void function(const char *format, ...) {      \
        if (!admits(priority)) return;            \
        va_list args;                             \
        va_start(args, format);                   \
        log_unless_empty(priority, format, args); \
        va_end(args);                             \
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

__attribute__((cold)) int xq_log_remote_init(const char *ip, int port) {
    xq::ensure_fork_handlers();
    remote_write_guard guard;
    if (logger_state.remote_inited) return 0;
    if (ip == nullptr || port <= 0) return xq::failure(EINVAL);
    logger_state.remote_socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (logger_state.remote_socket < 0) return -1;
    copy_text(logger_state.remote_ip, ip);
    logger_state.remote_port = port;
    logger_state.remote_inited = 1;
    return 0;
}

void xq_log_remote_debug(const char *format, ...) {
    // Senders share the lock; only the sink's start, its stop and a fork
    // wait for them.
    xq::errno_keeper keep;
    xq::cancel_shield shield;
    remote_read_guard guard;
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
__attribute__((cold)) int xq_log_mac_protoco_init(uint16_t ethertype, const char *own_mac,
                                                  const char *ifname) {
    const int caller_errno = errno;
    int result = 0;
    mac_protocol *link =
        attach_new_link("[%s-%s-%d]: mac protocol create failed", __func__, __LINE__, result);
    if (link != nullptr) result = link->init(link, ethertype, own_mac, ifname);
    return xq::keep_errno_on_success(result, caller_errno);
}

int xq_log_mac_protoco_init_v2(uint16_t ethertype, const char *own_mac, const char *ifname,
                               const char *peer_mac) {
    const int caller_errno = errno;
    int result = 0;
    mac_protocol *link =
        attach_new_link("[%s-%s-%d]: mac protocol create failed\n", __func__, __LINE__, result);
    if (link != nullptr) result = link->init_v2(link, ethertype, own_mac, ifname, peer_mac);
    return xq::keep_errno_on_success(result, caller_errno);
}

void xq_log_mac_protoco_send(const char *format, ...) {
    if (!link_attached() || is_empty(format)) return;
    xq::errno_keeper keep;
    char text[xq::kTextBufferSize];
    va_list args;
    va_start(args, format);
    const bool formatted = format_text(text, format, args);
    va_end(args);
    if (!formatted) return;
    xq::cancel_shield shield;
    xq::mutex_guard guard(line_lock);
    if (mac_protocol *link = logger_state.link.load(std::memory_order_relaxed)) {
        link->send(link, text, static_cast<int>(std::strlen(text)));
    }
}

}  // extern "C"
