// What a real system-log daemon records of the logger's lines: busybox's
// syslogd, listening on the sandbox's /dev/log in a mount namespace of its
// own.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "sandbox.h"
#include "xq_log.h"

// Spawns the daemon as a child, has a sandboxed process log through the library, then searches the
// file the daemon wrote. Two waits keep the order: logging starts only once the socket's path
// exists, and the file is judged only once the last admitted line is in it. The daemon object is
// declared after the sandbox, so it is destroyed, and its child reaped, first.
extern char **environ;

namespace {

bool exists(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

template <typename Predicate>
bool wait_until(Predicate predicate, int timeout_ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look, for a condition that came true during the final sleep.
    return predicate();
}

class SyslogDaemon {
  public:
    SyslogDaemon(const std::string &root, const std::string &log_file) {
        // The bind mount makes the daemon's /dev/log appear as dev/log under the sandbox's root.
        // With exec and -n the daemon keeps the spawned pid, so the destructor's signal reaches
        // it.
        const std::string script =
            "mount --bind '" + root + "/dev' /dev && exec busybox syslogd -n -O '" + log_file + "'";
        const char *argv[] = {"unshare", "--mount", "--propagation", "private",
                              "sh",      "-c",      script.c_str(),  nullptr};
        // Success means only that unshare was spawned; a failed mount shows later, as a socket
        // that never appears.
        if (::posix_spawnp(&pid_, "unshare", nullptr, nullptr, const_cast<char **>(argv),
                           environ) != 0) {
            pid_ = -1;
        }
    }
    ~SyslogDaemon() {
        // kill() with -1 would signal every process this one may signal.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    bool started() const { return pid_ > 0; }

  private:
    pid_t pid_ = -1;
};

TEST(SyslogDaemon, RecordsTheLoggersLines) {
    XQ_REQUIRE_PRIVILEGES();
    if (::system("command -v busybox >/dev/null") != 0) GTEST_SKIP() << "busybox is not installed";
    xq_test::SandboxOptions options;
    options.syslog = false;
    xq_test::Sandbox sandbox(options);
    const std::string messages = sandbox.path("/messages");
    SyslogDaemon daemon(sandbox.root(), messages);
    ASSERT_TRUE(daemon.started());
    ASSERT_TRUE(wait_until([&] { return exists(sandbox.path("/dev/log")); }))
        << "syslogd did not bind dev/log";

    // Level 6 admits info (6) and err (3), but not debug (7).
    xq_test::Outcome outcome = sandbox.run([] {
        xq_test::reportf("%d", getpid());
        xq_log_init("radar", 6);
        xq_log_info("range %d m", 120);
        xq_log_err("lost %s", "lock");
        xq_log_debug("not admitted");
        xq_log_deinit();
        return 0;
    });
    ASSERT_TRUE(outcome.ok()) << outcome.describe();
    // A reported 4711 gives "pid4711,tid".
    const std::string pid = "pid" + std::to_string(std::atoi(outcome.report.c_str())) + ",tid";
    ASSERT_TRUE(wait_until([&] {
        return xq_test::read_file(messages).find("lost lock") != std::string::npos;
    })) << xq_test::read_file(messages);
    const std::string log = xq_test::read_file(messages);
    EXPECT_NE(log.find("user.info"), std::string::npos) << log;
    EXPECT_NE(log.find("user.err"), std::string::npos) << log;
    EXPECT_NE(log.find("radar " + pid), std::string::npos) << log;
    EXPECT_NE(log.find(",l6: range 120 m"), std::string::npos) << log;
    EXPECT_NE(log.find(",l3: lost lock"), std::string::npos) << log;
    EXPECT_EQ(log.find("not admitted"), std::string::npos) << log;
}

}  // namespace
