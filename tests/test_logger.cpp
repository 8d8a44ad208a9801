// The leveled logger as the system log receives it.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "sandbox.h"
#include "xq_log.h"

using xq_test::Outcome;
using xq_test::Sandbox;

namespace {

Outcome run_in_sandbox(const std::function<int()> &scenario) {
    Sandbox sandbox;
    return sandbox.run(scenario);
}

std::string prefix(const std::string &name, int pid, int tid, int priority) {
    return name + " pid" + std::to_string(pid) + ",tid" + std::to_string(tid) + ",l" +
           std::to_string(priority) + ": ";
}

TEST(Logger, LinesCarryThePrefixAndThePriority) {
    XQ_REQUIRE_PRIVILEGES();
    Outcome outcome = run_in_sandbox([] {
        xq_log_init("radar", 7);
        xq_test::reportf("%d %ld", getpid(), syscall(SYS_gettid));
        xq_log_info("hello %d", 42);
        xq_log_err("disk %s", "full");
        return 0;
    });
    ASSERT_TRUE(outcome.ok()) << outcome.describe();
    int pid = 0;
    long tid = 0;
    ASSERT_EQ(std::sscanf(outcome.report.c_str(), "%d %ld", &pid, &tid), 2);
    ASSERT_EQ(outcome.syslog.size(), 2u) << outcome.describe();
    EXPECT_EQ(outcome.syslog[0].message, prefix("radar", pid, tid, 6) + "hello 42");
    EXPECT_EQ(outcome.syslog[0].priority, LOG_INFO);
    EXPECT_EQ(outcome.syslog[0].facility, LOG_USER >> 3);
    EXPECT_EQ(outcome.syslog[0].ident, "");
    EXPECT_EQ(outcome.syslog[1].message, prefix("radar", pid, tid, 3) + "disk full");
    EXPECT_EQ(outcome.syslog[1].priority, LOG_ERR);
}

}  // namespace
