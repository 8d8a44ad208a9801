// Runs one scenario in a forked child with a private root, and collects
// what reached that root's /dev/log.
//
// The library's state is process-wide, so each scenario gets a fresh copy
// of it in its own child. The child chroots into a temporary directory that
// holds dev/log (a datagram socket the parent drains) and whatever the
// options ask for; with `network` it also has its own network namespace with
// lo up and the veth pairs listed. The parent outlives the child, reaps it
// and hands back its exit status, its report lines and the system-log
// records.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace xq_test {

// One datagram that reached the sandbox's /dev/log:
// "<PRI>Mmm dd hh:mm:ss ident: message".
struct SyslogRecord {
    int facility = -1;
    int priority = -1;
    std::string timestamp;
    std::string ident;
    std::string message;
    std::string raw;
};

SyslogRecord parse_syslog_datagram(std::string_view datagram);

struct VethPair {
    std::string name;
    int index;
    std::string peer;
    int peer_index;
};

struct SandboxOptions {
    // A socket at dev/log, read by the parent. Off when a test brings its
    // own receiver (a syslog daemon).
    bool syslog = true;
    // Keep the records for the Outcome; benchmarks log millions of lines
    // and only need them drained.
    bool keep_syslog = true;
    // Pin the parent's draining thread to this CPU (-1: anywhere).
    int drain_cpu = -1;
    // Directories made under the root before the child starts, e.g. "tmp".
    std::vector<std::string> dirs;
    // A private network namespace with lo up, and these pairs in it, up.
    // The scenario starts once a frame has crossed each pair.
    bool network = false;
    std::vector<VethPair> veths;
    // Mount /proc inside the root (sanitizers read /proc/self/maps).
    bool proc = true;
    // A tmpfs at /dev/shm, root's and sticky, as a device has: the data
    // logs keep their shared lock there for files not on tmpfs.
    bool shm = true;
    // A tmpfs at /run, root's and 0755, as a device has: root's processes
    // keep the data logs' shared lock there.
    bool run = true;
    // Runs in the child after the namespaces exist and before the chroot,
    // with the root's path: mounts, file modes, rlimits.
    std::function<void(const std::string &root)> prepare;
};

struct Outcome {
    int exit_code = -1;  // -1 when the child was killed
    int signal = 0;
    std::string report;  // the child's report lines, newline-separated
    std::vector<SyslogRecord> syslog;

    bool ok() const { return exit_code == 0; }
    // The messages of the records, in order of arrival.
    std::vector<std::string> messages() const;
    std::string describe() const;
};

class Sandbox {
  public:
    explicit Sandbox(SandboxOptions options = {});
    ~Sandbox();
    Sandbox(const Sandbox &) = delete;
    Sandbox &operator=(const Sandbox &) = delete;

    const std::string &root() const { return root_; }
    // The host path of a path inside the sandbox ("/data/log" -> root/data/log).
    std::string path(std::string_view inside) const;

    // Forks, sets up the child's world and runs scenario in it; its result
    // is the child's exit code (CHILD_CHECK failures make it at least 1).
    // on_started, when given, runs in the parent while the child runs, with
    // the child's pid (to kill it mid-way, or to talk to it).
    Outcome run(const std::function<int()> &scenario,
                const std::function<void(pid_t)> &on_started = nullptr);

  private:
    SandboxOptions options_;
    std::string root_;
};

// True when this process may chroot and make namespaces. Tests call
// XQ_REQUIRE_PRIVILEGES() first: they skip without privileges, except under
// CI=true, where they must run and so fail.
bool have_privileges();

// In the child: a line for the parent's report.
void report(std::string_view line);
void reportf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void child_check_failed(const char *file, int line, const char *expression,
                        const std::string &detail);
int child_failures();

// Reads whole file at a host path; empty when missing.
std::string read_file(const std::string &path);
// Runs a shell command, returns its exit status.
int shell(const std::string &command);

}  // namespace xq_test

#define XQ_REQUIRE_PRIVILEGES()                                              \
    do {                                                                     \
        if (!::xq_test::have_privileges()) {                                 \
            const char *ci = std::getenv("CI");                              \
            if (ci != nullptr && std::string(ci) == "true") {                \
                FAIL() << "CI runs as root; this test needs its privileges"; \
            }                                                                \
            GTEST_SKIP() << "needs root (chroot, namespaces)";               \
        }                                                                    \
    } while (0)

// A check inside the child: a failure goes to the report and fails the
// child's exit code, and the scenario goes on.
#define CHILD_CHECK(condition)                                                               \
    do {                                                                                     \
        if (!(condition)) ::xq_test::child_check_failed(__FILE__, __LINE__, #condition, ""); \
    } while (0)

#define CHILD_CHECK_EQ(a, b)                                                       \
    do {                                                                           \
        const auto &xq_a_ = (a);                                                   \
        const auto &xq_b_ = (b);                                                   \
        if (!(xq_a_ == xq_b_))                                                     \
            ::xq_test::child_check_failed(__FILE__, __LINE__, #a " == " #b,        \
                                          ::xq_test::describe_pair(xq_a_, xq_b_)); \
    } while (0)

#define EXPECT_CHILD_OK(outcome) EXPECT_TRUE((outcome).ok()) << (outcome).describe()

#include <sstream>
namespace xq_test {
template <typename A, typename B>
std::string describe_pair(const A &a, const B &b) {
    std::ostringstream out;
    if constexpr (
        requires { out << a; } && requires { out << b; }) {
        out << "left: " << a << ", right: " << b;
    }
    return out.str();
}
}  // namespace xq_test
