// A logged line, with any name, any text (a format without conversions) and
// lengths around the two limits that cut it: 4095 characters of prefixed
// format and 1400 bytes of frame payload. What the system log gets and what
// the attached link sends must be the line the logger promises.
//
// The system-log functions are this program's own, so nothing reaches the
// machine's /dev/log: they keep the message for the check. The attached
// link sends into one end of a datagram socket pair, read at the other.
#include <sys/socket.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "input_reader.h"

// The link module comes with this program under another name for its
// create call, so that the logger's link can be given the socket pair.
#define mac_protocol_create link_module_create
#include "mac_protoco.cpp"
#undef mac_protocol_create

namespace {

std::string logged;
int logged_priority = -1;
int link_end = -1;
int far_end = -1;

constexpr uint8_t kOwn[6] = {0x02, 0xaa, 0xbb, 0xcc, 0x00, 0x01};

void keep_message(int priority, const char *format, va_list args) {
    static char message[1 << 16];
    const int n = std::vsnprintf(message, sizeof message, format, args);
    logged.assign(message, n < 0 ? 0 : std::min<std::size_t>(n, sizeof message - 1));
    logged_priority = priority;
}

// Opens the link on the socket pair instead of an interface.
int open_on_socket_pair(mac_protocol *self, uint16_t ethertype, const char *, const char *) {
    mac_protocol_priv &priv = *self->priv;
    std::memset(priv.tx_frame + kDestinationOffset, 0xff, kAddressSize);
    std::memcpy(priv.tx_frame + kSourceOffset, kOwn, kAddressSize);
    write_ethertype(priv.tx_frame, ethertype);
    priv.sock.store(::dup(link_end));  // the link closes its own copy
    priv.ready.store(1);
    return 0;
}

[[noreturn]] void fail(const char *what, const std::string &got, const std::string &expected) {
    std::fprintf(stderr, "line output: %s\n got (%zu): %.200s\n expected (%zu): %.200s\n", what,
                 got.size(), got.c_str(), expected.size(), expected.c_str());
    __builtin_trap();
}

using entry_point = void (*)(const char *, ...);
constexpr entry_point kEntryPoints[8] = {xq_log_emerg, xq_log_alert,  xq_log_crit, xq_log_err,
                                         xq_log_warn,  xq_log_notice, xq_log_info, xq_log_debug};

}  // namespace

extern "C" {

void openlog(const char *, int, int) {}
void closelog(void) {}
void syslog(int priority, const char *format, ...) {
    va_list args;
    va_start(args, format);
    keep_message(priority, format, args);
    va_end(args);
}
void vsyslog(int priority, const char *format, va_list args) {
    keep_message(priority, format, args);
}
void __syslog_chk(int priority, int, const char *format, ...) {
    va_list args;
    va_start(args, format);
    keep_message(priority, format, args);
    va_end(args);
}
void __vsyslog_chk(int priority, int, const char *format, va_list args) {
    keep_message(priority, format, args);
}

mac_protocol *mac_protocol_create(void) {
    mac_protocol *link = link_module_create();
    if (link != nullptr) link->init = open_on_socket_pair;
    return link;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (link_end < 0) {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends) != 0) __builtin_trap();
        link_end = ends[0];
        far_end = ends[1];
    }
    fuzz_support::InputReader input(data, size);
    const uint8_t steer = input.byte();
    const int priority = steer & 7;
    const bool attached = (steer & 8) != 0;
    const std::size_t name_length = input.byte() % 24;
    std::string name;
    for (std::size_t i = 0; i < name_length; ++i) {
        const char c = static_cast<char>(input.byte());
        if (c == '\0') break;
        name.push_back(c);
    }
    const uint16_t length_steer = input.word();
    const std::string pattern = input.rest();

    xq_log_deinit();
    xq_log_init(name.c_str(), 7);
    if (attached && xq_log_mac_protoco_init(0x88b6, "02:aa:bb:cc:00:01", "fuzz0") != 0)
        __builtin_trap();

    const std::string kept_name = name.substr(0, 15);
    const std::string prefix = kept_name + " pid" + std::to_string(::getpid()) + ",tid" +
                               std::to_string(::syscall(SYS_gettid)) + ",l" +
                               std::to_string(priority) + ": ";
    // In the format the name's '%' are doubled, so the format's prefix is
    // longer than the printed one.
    const std::size_t format_prefix =
        prefix.size() + (fuzz_support::literal_format(kept_name).size() - kept_name.size());
    // Lengths near the 4095-character cut of the prefixed format, near the
    // 1400-byte frame payload (the line and its zero byte), or small.
    const int offset = static_cast<int>(length_steer % 64) - 32;
    const int centres[4] = {static_cast<int>(4095 - format_prefix),
                            static_cast<int>(1399 - prefix.size()), 0, 4095};
    const int wanted = centres[(length_steer >> 6) % 4] + offset;
    const std::string text =
        fuzz_support::text_of_length(pattern, static_cast<std::size_t>(wanted > 1 ? wanted : 1));
    const std::string format = fuzz_support::literal_format(text);

    // The cut keeps whole "%%", so it keeps as many characters of the text
    // as fit in their doubled form.
    std::size_t room = 4095 - format_prefix;
    std::size_t kept = 0;
    while (kept < text.size() && room >= (text[kept] == '%' ? 2u : 1u)) {
        room -= text[kept] == '%' ? 2 : 1;
        ++kept;
    }
    const std::string line = prefix + text.substr(0, kept);

    logged.clear();
    logged_priority = -1;
    kEntryPoints[priority]("%s", "");  // an empty text still logs its prefix
    if (logged != prefix) fail("empty text", logged, prefix);
    std::string frame(2048, '\0');
    if (attached) ::recv(far_end, frame.data(), frame.size(), MSG_DONTWAIT);

    kEntryPoints[priority](format.c_str());
    if (logged_priority != priority) fail("priority", std::to_string(logged_priority), "");
    if (logged != line) fail("system-log message", logged, line);

    const ssize_t n = ::recv(far_end, frame.data(), frame.size(), MSG_DONTWAIT);
    if (!attached) {
        if (n >= 0) fail("a frame without a link", frame.substr(0, 20), "");
        return 0;
    }
    std::string payload = line;
    payload.push_back('\0');
    if (payload.size() > 1400) payload.resize(1400);
    std::string expected(6, '\xff');
    expected.append(reinterpret_cast<const char *>(kOwn), 6);
    expected.append("\x88\xb6", 2);
    expected += payload;
    frame.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (frame != expected) fail("mirrored frame", frame, expected);
    return 0;
}

}  // extern "C"
