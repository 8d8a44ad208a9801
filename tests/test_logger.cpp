// The leveled logger as the system log receives it: each scenario runs in a
// child whose /dev/log is a socket this process drains.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "sandbox.h"
#include "xq_log.h"

using xq_test::Outcome;
using xq_test::Sandbox;

namespace {

Outcome run_in_sandbox(const std::function<int()> &scenario) {
    Sandbox sandbox;
    return sandbox.run(scenario);
}

int thread_id() {
    return static_cast<int>(syscall(SYS_gettid));
}

std::string prefix(const std::string &name, int pid, int tid, int priority) {
    return name + " pid" + std::to_string(pid) + ",tid" + std::to_string(tid) + ",l" +
           std::to_string(priority) + ": ";
}

// The child reports "pid tid" of its main thread first.
void report_ids() {
    xq_test::reportf("%d %d", getpid(), thread_id());
}

struct Ids {
    int pid = 0;
    int tid = 0;
};

Ids reported_ids(const Outcome &outcome) {
    Ids ids;
    std::sscanf(outcome.report.c_str(), "%d %d", &ids.pid, &ids.tid);
    return ids;
}

TEST(Logger, LinesCarryThePrefixAndThePriority) {
    XQ_REQUIRE_PRIVILEGES();
    Outcome outcome = run_in_sandbox([] {
        report_ids();
        xq_log_init("radar", 7);
        xq_log_info("hello %d", 42);
        xq_log_err("disk %s", "full");
        xq_log_debug("100%% sure\n");
        return 0;
    });
    ASSERT_TRUE(outcome.ok()) << outcome.describe();
    Ids ids = reported_ids(outcome);
    ASSERT_EQ(outcome.syslog.size(), 3u) << outcome.describe();
    EXPECT_EQ(outcome.syslog[0].message, prefix("radar", ids.pid, ids.tid, 6) + "hello 42");
    EXPECT_EQ(outcome.syslog[0].priority, LOG_INFO);
    EXPECT_EQ(outcome.syslog[0].facility, LOG_USER >> 3);
    EXPECT_EQ(outcome.syslog[0].ident, "");
    EXPECT_EQ(outcome.syslog[1].message, prefix("radar", ids.pid, ids.tid, 3) + "disk full");
    EXPECT_EQ(outcome.syslog[1].priority, LOG_ERR);
    // The caller's newline is part of the line; the logger adds none.
    EXPECT_EQ(outcome.syslog[2].message, prefix("radar", ids.pid, ids.tid, 7) + "100% sure\n");
}

// Every threshold against every entry point: a line of priority p is
// written exactly when the threshold is at least p.
TEST(Logger, ThresholdAdmitsPrioritiesUpToItself) {
    XQ_REQUIRE_PRIVILEGES();
    Outcome outcome = run_in_sandbox([] {
        xq_log_init("t", 0);
        for (int level : {-1, 0, 3, 6, 7, 100}) {
            xq_log_reset_level(level);
            xq_log_emerg("level %d", level);
            xq_log_alert("level %d", level);
            xq_log_crit("level %d", level);
            xq_log_err("level %d", level);
            xq_log_warn("level %d", level);
            xq_log_notice("level %d", level);
            xq_log_info("level %d", level);
            xq_log_debug("level %d", level);
        }
        return 0;
    });
    ASSERT_TRUE(outcome.ok()) << outcome.describe();
    std::vector<std::string> expected, got;
    for (int level : {-1, 0, 3, 6, 7, 100}) {
        for (int p = 0; p <= 7 && p <= level; ++p)
            expected.push_back(std::to_string(p) + " level " + std::to_string(level));
    }
    for (const auto &record : outcome.syslog) {
        std::size_t colon = record.message.find(": ");
        ASSERT_NE(colon, std::string::npos) << record.raw;
        EXPECT_EQ(record.message[colon - 1] - '0', record.priority) << record.raw;
        got.push_back(std::to_string(record.priority) + " " + record.message.substr(colon + 2));
    }
    EXPECT_EQ(got, expected);
}

TEST(Logger, BeforeInitOnlyEmergencyWithEmptyNameAndPidZero) {
    XQ_REQUIRE_PRIVILEGES();
    Outcome outcome = run_in_sandbox([] {
        report_ids();
        xq_log_alert("not yet");
        xq_log_emerg("first");
        xq_log_reset_level(7);
        xq_log_debug("admitted");
        xq_log_init("later", 4);
        xq_log_info("dropped by the new threshold");
        xq_log_warn("kept");
        return 0;
    });
    ASSERT_TRUE(outcome.ok()) << outcome.describe();
    Ids ids = reported_ids(outcome);
    std::vector<std::string> expected = {
        prefix("", 0, ids.tid, 0) + "first",
        prefix("", 0, ids.tid, 7) + "admitted",
        prefix("later", ids.pid, ids.tid, 4) + "kept",
    };
    EXPECT_EQ(outcome.messages(), expected);
}

TEST(Logger, SecondInitChangesNothing) {
    XQ_REQUIRE_PRIVILEGES();
    Outcome outcome = run_in_sandbox([] {
        report_ids();
        CHILD_CHECK_EQ(xq_log_init("first", 6), 0);
        CHILD_CHECK_EQ(xq_log_init("second", 7), 0);
        xq_log_debug("dropped");
        xq_log_info("one");
        xq_log_reset_level(7);
        xq_log_debug("two");
        return 0;
    });
    ASSERT_TRUE(outcome.ok()) << outcome.describe();
    Ids ids = reported_ids(outcome);
    std::vector<std::string> expected = {prefix("first", ids.pid, ids.tid, 6) + "one",
                                         prefix("first", ids.pid, ids.tid, 7) + "two"};
    EXPECT_EQ(outcome.messages(), expected);
}

// The name is the first 15 characters, and it is printed as it stands: a
// percent sign in it neither converts nor takes the caller's arguments.
TEST(Logger, NameIsCutToFifteenAndPrintedLiterally) {
    XQ_REQUIRE_PRIVILEGES();
    struct Case {
        const char *name;
        std::string shown;
    } cases[] = {
        {"abcdefghijklmnopqrst", "abcdefghijklmno"},
        {"abcdefghijklmno", "abcdefghijklmno"},
        {"%s%n%d%%", "%s%n%d%%"},
        {"%%%%%%%%%%%%%%%%%%", "%%%%%%%%%%%%%%%"},
        {nullptr, ""},
    };
    for (const Case &c : cases) {
        Outcome outcome = run_in_sandbox([&] {
            report_ids();
            xq_log_init(c.name, 6);
            xq_log_info("arg %s %d", "x", 5);
            return 0;
        });
        ASSERT_TRUE(outcome.ok()) << outcome.describe();
        Ids ids = reported_ids(outcome);
        ASSERT_EQ(outcome.syslog.size(), 1u) << outcome.describe();
        EXPECT_EQ(outcome.syslog[0].message, prefix(c.shown, ids.pid, ids.tid, 6) + "arg x 5");
    }
}

TEST(Logger, EmptyOrNullFormatWritesNothing) {
    XQ_REQUIRE_PRIVILEGES();
    Outcome outcome = run_in_sandbox([] {
        xq_log_init("n", 7);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-zero-length"
#pragma GCC diagnostic ignored "-Wformat"
        xq_log_emerg("");
        xq_log_info(nullptr);
#pragma GCC diagnostic pop
        xq_log_debug("%s", "");  // not empty: the prefix alone is a line
        return 0;
    });
    ASSERT_TRUE(outcome.ok()) << outcome.describe();
    ASSERT_EQ(outcome.syslog.size(), 1u) << outcome.describe();
    EXPECT_TRUE(outcome.syslog[0].message.ends_with(",l7: ")) << outcome.syslog[0].raw;
}

TEST(Logger, LongLineReachesTheSystemLogWhole) {
    XQ_REQUIRE_PRIVILEGES();
    Outcome outcome = run_in_sandbox([] {
        report_ids();
        xq_log_init("long", 6);
        std::string text(5000, 'y');
        xq_log_info("%s|", text.c_str());
        return 0;
    });
    ASSERT_TRUE(outcome.ok()) << outcome.describe();
    Ids ids = reported_ids(outcome);
    ASSERT_EQ(outcome.syslog.size(), 1u);
    EXPECT_EQ(outcome.syslog[0].message,
              prefix("long", ids.pid, ids.tid, 6) + std::string(5000, 'y') + "|");
}

// A caller's format that does not fit beside the prefix is cut at 4095
// characters of prefixed format, and never inside a conversion: a format
// ending in "%" or "%-0" would be undefined for the system log.
TEST(Logger, LongFormatIsCutOnAWholeConversion) {
    XQ_REQUIRE_PRIVILEGES();
    const std::string name = "cut";
    // The prefix length depends on the ids; the child reports the room left
    // for the format and builds formats whose conversion straddles the cut.
    struct Case {
        std::string label;
        std::string tail;  // placed so that it starts `back` characters before the cut
        int back;
        std::string kept;  // what of the tail survives, before expansion
    } cases[] = {
        {"literal", "zz", 1, "z"},
        {"conversion ends at the cut", "%d", 2, "%d"},
        {"cut after the percent sign", "%d", 1, ""},
        {"cut inside flags and width", "%-08ld", 3, ""},
        {"doubled percent split", "%%", 1, ""},
        {"doubled percent whole", "%%", 2, "%%"},
    };
    for (const Case &c : cases) {
        Outcome outcome = run_in_sandbox([&] {
            report_ids();
            xq_log_init(name.c_str(), 6);
            const int room = 4095 - static_cast<int>(prefix(name, getpid(), thread_id(), 6).size());
            std::string format(static_cast<std::size_t>(room - c.back), 'x');
            format += c.tail;
            format += std::string(100, 'w');
            xq_log_info(format.c_str(), 7L);
            return 0;
        });
        ASSERT_TRUE(outcome.ok()) << outcome.describe();
        Ids ids = reported_ids(outcome);
        const std::string head = prefix(name, ids.pid, ids.tid, 6);
        std::string kept = c.kept;
        if (kept == "%d") kept = "7";
        if (kept == "%%") kept = "%";
        const std::size_t xs = 4095 - head.size() - static_cast<std::size_t>(c.back);
        ASSERT_EQ(outcome.syslog.size(), 1u) << c.label;
        EXPECT_EQ(outcome.syslog[0].message, head + std::string(xs, 'x') + kept) << c.label;
    }
}

TEST(Logger, ThreadsShareThePidAndHaveTheirOwnTid) {
    XQ_REQUIRE_PRIVILEGES();
    Outcome outcome = run_in_sandbox([] {
        report_ids();
        xq_log_init("threads", 6);
        xq_log_info("main");
        int other = 0;
        std::thread worker([&] {
            other = thread_id();
            xq_log_info("worker");
        });
        worker.join();
        xq_test::reportf("%d", other);
        return 0;
    });
    ASSERT_TRUE(outcome.ok()) << outcome.describe();
    Ids ids = reported_ids(outcome);
    int worker_tid = std::atoi(outcome.report.substr(outcome.report.find('\n') + 1).c_str());
    ASSERT_NE(worker_tid, ids.tid);
    std::vector<std::string> expected = {prefix("threads", ids.pid, ids.tid, 6) + "main",
                                         prefix("threads", ids.pid, worker_tid, 6) + "worker"};
    EXPECT_EQ(outcome.messages(), expected);
}

// Deinit closes the connection of the whole process; lines still follow the
// threshold and reach the system log under its defaults. A new init starts
// over with a new name, threshold and the caller's process id: a forked
// child writes its parent's pid until then.
TEST(Logger, DeinitAndInitAgainInAForkedChild) {
    XQ_REQUIRE_PRIVILEGES();
    Outcome outcome = run_in_sandbox([] {
        report_ids();
        openlog("hostapp", 0, LOG_DAEMON);
        syslog(LOG_INFO, "own line");
        xq_log_init("parent", 6);
        pid_t child = fork();
        if (child == 0) {
            xq_test::reportf("%d %d", getpid(), thread_id());
            xq_log_info("forked");
            xq_log_deinit();
            xq_log_info("after deinit");
            xq_log_init("child", 3);
            xq_log_info("dropped");
            xq_log_err("own pid");
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        CHILD_CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        xq_log_deinit();
        xq_log_deinit();
        return 0;
    });
    ASSERT_TRUE(outcome.ok()) << outcome.describe();
    Ids parent = reported_ids(outcome);
    Ids child;
    std::sscanf(outcome.report.substr(outcome.report.find('\n') + 1).c_str(), "%d %d", &child.pid,
                &child.tid);
    ASSERT_EQ(outcome.syslog.size(), 4u) << outcome.describe();
    EXPECT_EQ(outcome.syslog[0].ident, "hostapp");
    EXPECT_EQ(outcome.syslog[0].facility, LOG_DAEMON >> 3);
    EXPECT_EQ(outcome.syslog[1].message, prefix("parent", parent.pid, child.tid, 6) + "forked");
    EXPECT_EQ(outcome.syslog[1].ident, "");
    EXPECT_EQ(outcome.syslog[1].facility, LOG_USER >> 3);
    EXPECT_EQ(outcome.syslog[2].message,
              prefix("parent", parent.pid, child.tid, 6) + "after deinit");
    EXPECT_EQ(outcome.syslog[2].ident, "test_logger");  // the system log's default
    EXPECT_EQ(outcome.syslog[3].message, prefix("child", child.pid, child.tid, 3) + "own pid");
}

// The threshold may change from any thread while others log.
TEST(Logger, ThresholdChangesWhileThreadsLog) {
    XQ_REQUIRE_PRIVILEGES();
    Outcome outcome = run_in_sandbox([] {
        xq_log_init("race", 6);
        std::atomic<bool> stop{false};
        std::thread changer([&] {
            for (int i = 0; !stop.load(); ++i)
                xq_log_reset_level(i % 2 == 0 ? 7 : -1);
        });
        std::vector<std::thread> loggers;
        for (int t = 0; t < 3; ++t) {
            loggers.emplace_back([] {
                for (int i = 0; i < 200; ++i)
                    xq_log_debug("line %d", i);
            });
        }
        for (auto &thread : loggers)
            thread.join();
        stop.store(true);
        changer.join();
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
    for (const auto &record : outcome.syslog)
        EXPECT_EQ(record.priority, LOG_DEBUG);
}

}  // namespace
