#include "sandbox.h"

#include "capture.h"

#include <fcntl.h>
#include <pthread.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace xq_test {
namespace {

// Set only in the child, to the write end of the pipe; in the parent it stays -1, which makes
// report() do nothing.
int report_fd = -1;
// Counted in the child's own copy of memory, so the parent learns of failures only through the
// exit code and the report.
int failures = 0;

// Leaves by _exit, so a forked child does not run the exit handlers it inherited. When the child
// dies here, the Outcome shows exit code 120.
void die(const char *what) {
    std::fprintf(stderr, "sandbox: %s: %s\n", what, std::strerror(errno));
    _exit(120);
}

// Makes each prefix in turn: "/a/b" gives "/a", then "/a/b". The search starts at 1 so that the
// leading slash does not yield an empty prefix, and a directory that exists already is accepted.
void make_dirs(const std::string &path) {
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        std::string prefix = path.substr(0, slash);
        if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) die(prefix.c_str());
        if (slash == std::string::npos) break;
    }
}

void remove_tree(const std::string &path) {
    // Mounts a child made lived in its own mount namespace and are gone.
    shell("rm -rf '" + path + "'");
}

void bring_loopback_up() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket for lo");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // The flags are read first so that setting IFF_UP keeps the others.
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) die("SIOCGIFFLAGS lo");
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) die("SIOCSIFFLAGS lo");
    ::close(fd);
}

void make_veth(const VethPair &pair) {
    std::ostringstream command;
    command << "ip link add " << pair.name << " index " << pair.index << " type veth peer name "
            << pair.peer << " index " << pair.peer_index << " && ip link set " << pair.name
            << " up && ip link set " << pair.peer << " up";
    if (shell(command.str()) != 0) {
        // A failed command sets no errno of its own; clearing it keeps a stale error out of the
        // message.
        errno = 0;
        die(command.str().c_str());
    }
}

void enter_world(const SandboxOptions &options, const std::string &root) {
    int flags = CLONE_NEWNS | (options.network ? CLONE_NEWNET : 0);
    if (::unshare(flags) != 0) die("unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("mount private");
    if (options.network) {
        // No IPv6 router and neighbour chatter on the test's interfaces.
        for (const char *knob : {"/proc/sys/net/ipv6/conf/all/disable_ipv6",
                                 "/proc/sys/net/ipv6/conf/default/disable_ipv6"}) {
            if (FILE *f = std::fopen(knob, "w")) {
                std::fputs("1", f);
                std::fclose(f);
            }
        }
        bring_loopback_up();
        for (const VethPair &pair : options.veths)
            make_veth(pair);
    }
    if (options.proc) {
        std::string proc = root + "/proc";
        ::mkdir(proc.c_str(), 0555);
        // Best effort: only the sanitizers' reports need it.
        ::mount("proc", proc.c_str(), "proc", 0, nullptr);
    }
    if (options.shm) {
        const std::string shm = root + "/dev/shm";
        ::mkdir(shm.c_str(), 01777);
        if (::mount("tmpfs", shm.c_str(), "tmpfs", 0, "size=1m,mode=1777") != 0)
            die("mount dev/shm");
    }
    if (options.run) {
        const std::string run = root + "/run";
        ::mkdir(run.c_str(), 0755);
        if (::mount("tmpfs", run.c_str(), "tmpfs", 0, "size=1m,mode=755") != 0) die("mount run");
    }
    if (options.prepare) options.prepare(root);
    if (::chroot(root.c_str()) != 0) die("chroot");
    if (::chdir("/") != 0) die("chdir");
}

bool leaks_found() {
#if defined(__SANITIZE_ADDRESS__)
    return __lsan_do_recoverable_leak_check() != 0;
#else
    return false;
#endif
}

// Used by the draining thread until it is joined and by run() afterwards, so it needs no lock.
struct Collector {
    int syslog_fd = -1;
    int report_fd = -1;
    bool keep = true;
    std::vector<std::string> datagrams;
    std::string report;

    // Reads what is there; returns false once both sources are at an end.
    void drain(int timeout_ms) {
        // poll skips negative descriptors, so a source that is switched off or already closed
        // needs no special case.
        pollfd fds[2] = {{syslog_fd, POLLIN, 0}, {report_fd, POLLIN, 0}};
        if (::poll(fds, 2, timeout_ms) <= 0) return;
        if (syslog_fd >= 0 && (fds[0].revents & POLLIN)) {
            static char buffer[1 << 16];
            // Takes all that is queued. Datagrams are read even when keep is off, because a full
            // queue on a Unix datagram socket blocks the sender.
            for (;;) {
                ssize_t n = ::recv(syslog_fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n < 0) break;
                if (keep) datagrams.emplace_back(buffer, static_cast<std::size_t>(n));
            }
        }
        // Once the write end is closed and the pipe is empty, POLLHUP can come without POLLIN. The
        // read then returns 0, and the descriptor becomes -1, which run() waits for.
        if (report_fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP))) {
            char buffer[4096];
            ssize_t n = ::read(report_fd, buffer, sizeof buffer);
            if (n > 0) {
                report.append(buffer, static_cast<std::size_t>(n));
            } else {
                ::close(report_fd);
                report_fd = -1;
            }
        }
    }
};

}  // namespace

// Stops at the first part that is missing and leaves the later fields at their defaults; raw is
// filled in any case. "<13>Jan  2 03:04:05 app: hi" gives facility 1 (13 >> 3), priority 5 (13 &
// 7), ident "app" and message "hi".
SyslogRecord parse_syslog_datagram(std::string_view datagram) {
    SyslogRecord record;
    record.raw = std::string(datagram);
    if (datagram.size() < 3 || datagram[0] != '<') return record;
    std::size_t close = datagram.find('>');
    if (close == std::string_view::npos) return record;
    int pri = std::atoi(std::string(datagram.substr(1, close - 1)).c_str());
    record.facility = pri >> 3;
    record.priority = pri & 7;
    std::string_view rest = datagram.substr(close + 1);
    // "Mmm dd hh:mm:ss " is 16 characters.
    if (rest.size() < 16) return record;
    record.timestamp = std::string(rest.substr(0, 15));
    rest.remove_prefix(16);
    // The first ": " ends the identity, so the message may contain further ones.
    std::size_t colon = rest.find(": ");
    if (colon == std::string_view::npos) {
        // glibc writes ": " after the time even for an empty identity;
        // keep what is there.
        record.message = std::string(rest);
        return record;
    }
    record.ident = std::string(rest.substr(0, colon));
    record.message = std::string(rest.substr(colon + 2));
    return record;
}

std::vector<std::string> Outcome::messages() const {
    std::vector<std::string> out;
    for (const SyslogRecord &record : syslog)
        out.push_back(record.message);
    return out;
}

std::string Outcome::describe() const {
    std::ostringstream out;
    out << "child exit " << exit_code << " signal " << signal << "\nreport:\n"
        << report << "syslog (" << syslog.size() << "):\n";
    for (const SyslogRecord &record : syslog)
        out << "  " << record.raw.substr(0, 200) << "\n";
    return out.str();
}

Sandbox::Sandbox(SandboxOptions options) : options_(std::move(options)) {
    const char *base = std::getenv("XQ_SANDBOX_DIR");
    std::string templ = std::string(base != nullptr ? base : "/tmp") + "/xq_sandbox.XXXXXX";
    std::vector<char> name(templ.begin(), templ.end());
    // mkdtemp writes the final name over the X's in place, so it needs a writable, terminated
    // buffer.
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) die("mkdtemp");
    // mkdtemp creates the directory with mode 0700; the chmod lets users other than its owner
    // enter.
    root_ = name.data();
    ::chmod(root_.c_str(), 0755);
    make_dirs(root_ + "/dev");
    for (const std::string &dir : options_.dirs)
        make_dirs(root_ + "/" + dir);
}

Sandbox::~Sandbox() {
    remove_tree(root_);
}

std::string Sandbox::path(std::string_view inside) const {
    return root_ + (inside.starts_with('/') ? "" : "/") + std::string(inside);
}

// Each call forks anew, but the directory tree is the same, so files left by one run are there for
// the next.
Outcome Sandbox::run(const std::function<int()> &scenario,
                     const std::function<void(pid_t)> &on_started) {
    Collector collector;
    collector.keep = options_.keep_syslog;
    if (options_.syslog) {
        // An earlier run in this sandbox leaves its socket file here, and bind fails on a path
        // that exists.
        std::string socket_path = root_ + "/dev/log";
        ::unlink(socket_path.c_str());
        collector.syslog_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The test uses >= to keep room for the terminator that strcpy adds.
        if (socket_path.size() >= sizeof address.sun_path) die("socket path too long");
        std::strcpy(address.sun_path, socket_path.c_str());
        if (::bind(collector.syslog_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) !=
            0)
            die("bind dev/log");
        ::chmod(socket_path.c_str(), 0666);
        int size = 4 << 20;
        ::setsockopt(collector.syslog_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    int pipe_fds[2];
    // Close-on-exec matters for the write end: a program the scenario starts and leaves running
    // would otherwise hold the pipe open, and the wait for its end would not finish.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) die("pipe");

    // Text still in stdio buffers would be copied by the fork and printed a second time when the
    // child flushes.
    std::fflush(nullptr);
    // Forks before the draining thread exists, since only the calling thread lives on in the
    // child.
    pid_t child = ::fork();
    if (child < 0) die("fork");
    if (child == 0) {
        ::close(pipe_fds[0]);
        if (collector.syslog_fd >= 0) ::close(collector.syslog_fd);
        report_fd = pipe_fds[1];
        failures = 0;
        enter_world(options_, root_);
        for (const VethPair &pair : options_.veths) {
            if (!wait_for_link(pair.name, pair.peer)) {
                report("veth pair " + pair.name + "/" + pair.peer + " never came up");
                _exit(2);
            }
        }
        int code = scenario();
        // A nonzero code from the scenario is kept; failed checks only replace a 0.
        if (failures != 0 && code == 0) code = 1;
        // The child leaves by _exit, past the sanitizers' exit-time checks.
        if (leaks_found() && code == 0) code = 1;
        std::fflush(nullptr);
        _exit(code);
    }
    ::close(pipe_fds[1]);
    collector.report_fd = pipe_fds[0];

    std::atomic<bool> done{false};
    // Drains while the child runs, so that a full pipe or socket queue does not stall it.
    std::thread drainer([&] {
        while (!done.load())
            collector.drain(20);
    });
    if (on_started) on_started(child);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    done.store(true);
    drainer.join();
    // What the child sent before it ended is queued by now.
    while (collector.report_fd >= 0)
        collector.drain(1000);
    // The loop above ends with the report pipe, which says nothing of the log socket; this last
    // pass takes what is still queued there.
    collector.drain(0);
    if (collector.syslog_fd >= 0) ::close(collector.syslog_fd);

    Outcome outcome;
    if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
    outcome.report = std::move(collector.report);
    for (const std::string &datagram : collector.datagrams)
        outcome.syslog.push_back(parse_syslog_datagram(datagram));
    return outcome;
}

bool have_privileges() {
    return ::geteuid() == 0;
}

void report(std::string_view line) {
    if (report_fd < 0) return;
    std::string text(line);
    text.push_back('\n');
    const char *data = text.data();
    std::size_t left = text.size();
    // A write may take only part of the text, so it goes on from where the last one ended and
    // gives up on an error.
    while (left > 0) {
        ssize_t n = ::write(report_fd, data, left);
        if (n <= 0) return;
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

void reportf(const char *format, ...) {
    char buffer[8192];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) return;
    // Text beyond 8191 bytes is cut, as vsnprintf keeps the last byte for the terminator.
    report(buffer);
}

void child_check_failed(const char *file, int line, const char *expression,
                        const std::string &detail) {
    ++failures;
    reportf("FAIL %s:%d: %s %s", file, line, expression, detail.c_str());
}

int child_failures() {
    return failures;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Gives -1 when no child process could be made and 128 when the shell was ended by a signal, so 0
// means only a clean exit.
int shell(const std::string &command) {
    int status = std::system(command.c_str());
    if (status == -1) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

}  // namespace xq_test
