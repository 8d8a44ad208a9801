// The data logs' storage calls, watched from inside the process: a process
// killed at any point of a cut, the order in which a cut reaches storage,
// and the cut on a kernel that cannot copy file to file. This program
// defines write, sendfile, fsync, rename, statx and ftruncate itself; the
// library's calls bind to these, which note each call (and can end the
// process there, refuse the copy as an old kernel does, or fail as failing
// storage does) before passing it on to the C library.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "data_log_files.h"
#include "sandbox.h"
#include "xq_log.h"

namespace {

// What the storage calls have done so far: one letter a call, "w" write
// (of a file), "s" sendfile, "f" fsync, "r" rename.
char calls[4096];
std::atomic<std::size_t> call_count{0};
// The call (its letter, and how many of that letter came before) at which
// the process kills itself; 0: never.
std::atomic<char> kill_letter{0};
std::atomic<int> kill_after{0};
// sendfile refuses a file as its output, as an old kernel does.
std::atomic<bool> no_copy_in_kernel{false};
// The next write of a record fails as on a full filesystem.
std::atomic<bool> no_room_for_a_record{false};
// The next write of a record fails as on a full btrfs, which may leave
// zeros for a part of it; and files cannot be shortened (no room either).
std::atomic<bool> zeros_for_a_record{false};
std::atomic<bool> truncates_fail{false};
// Storage that fails: fsync and rename say EIO; statx refused as an old
// seccomp profile refuses it; a copy of nothing.
std::atomic<bool> syncs_fail{false};
std::atomic<bool> renames_fail{false};
std::atomic<bool> statx_refused{false};
std::atomic<bool> copies_nothing{false};

void note_call(char letter) {
    int before = 0;
    const std::size_t count = call_count.load();
    for (std::size_t i = 0; i < count; ++i)
        before += calls[i] == letter;
    if (letter == kill_letter.load() && before == kill_after.load()) ::kill(::getpid(), SIGKILL);
    if (count < sizeof calls) {
        calls[count] = letter;
        call_count.store(count + 1);
    }
}

std::string calls_so_far() {
    return std::string(calls, call_count.load());
}

using xq_test::next_definition;

}  // namespace

extern "C" {

ssize_t write(int fd, const void *buffer, size_t count) {
    static const auto real = next_definition<ssize_t (*)(int, const void *, size_t)>("write");
    if (fd > 2) {
        note_call('w');
        if (no_room_for_a_record.exchange(false)) {
            errno = ENOSPC;
            return -1;
        }
        if (zeros_for_a_record.exchange(false)) {
            const std::string zeros(count / 2, '\0');
            if (real(fd, zeros.data(), zeros.size()) < 0) return -1;
            errno = ENOSPC;
            return -1;
        }
    }
    return real(fd, buffer, count);
}

int ftruncate(int fd, off_t length) noexcept {
    static const auto real =
        next_definition<int (*)(int, off_t)>(xq_test::offset_call("ftruncate", "ftruncate64"));
    if (truncates_fail.load()) {
        errno = ENOSPC;
        return -1;
    }
    return real(fd, length);
}

ssize_t sendfile(int out, int in, off_t *offset, size_t count) noexcept {
    static const auto real = next_definition<ssize_t (*)(int, int, off_t *, size_t)>(
        xq_test::offset_call("sendfile", "sendfile64"));
    note_call('s');
    if (no_copy_in_kernel.load()) {
        errno = EINVAL;
        return -1;
    }
    if (copies_nothing.load()) return 0;
    return real(out, in, offset, count);
}

int fsync(int fd) {
    static const auto real = next_definition<int (*)(int)>("fsync");
    note_call('f');
    if (syncs_fail.load()) {
        errno = EIO;
        return -1;
    }
    return real(fd);
}

int rename(const char *from, const char *to) noexcept {
    static const auto real = next_definition<int (*)(const char *, const char *)>("rename");
    note_call('r');
    if (renames_fail.load()) {
        errno = EIO;
        return -1;
    }
    return real(from, to);
}

int statx(int dir, const char *path, int flags, unsigned mask, struct statx *st) noexcept {
    static const auto real =
        next_definition<int (*)(int, const char *, int, unsigned, struct statx *)>("statx");
    if (statx_refused.load()) {
        errno = EPERM;
        return -1;
    }
    return real(dir, path, flags, mask, st);
}

}  // extern "C"

namespace {

using xq_test::file_exists;
using xq_test::kChannels;
using xq_test::Outcome;
using xq_test::read_file;
using xq_test::Sandbox;
using xq_test::SandboxOptions;

const xq_test::ChannelFile &factory = kChannels[DATA_LOG_FACTORY];
constexpr const char kCutFile[] = "/data/log/factory.log.cut";

// A cut of the factory file (512 KiB) writes its note into a new file, and
// its newest 256 KiB in one copy in the kernel, or in 4 KiB chunks from the
// stack without it; it syncs the new file, and only then renames it over
// the old. Records do none of this, and only the sync variant syncs.
TEST(DataLogCrash, CutReachesStorageBeforeItsRename) {
    XQ_REQUIRE_PRIVILEGES();
    struct Case {
        const char *name;
        bool no_copy_in_kernel;
        std::string calls;
    };
    const Case cases[] = {
        {"copied in the kernel", false, "wwsfr"},
        {"copied through the stack", true, "wws" + std::string(64, 'w') + "fr"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        Outcome outcome = sandbox.run([&c] {
            CHILD_CHECK_EQ(xq_data_log_init(), 0);
            CHILD_CHECK(xq_test::fill_to(factory, factory.max_size - 100));
            call_count.store(0);
            CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_FACTORY, "plain"), 0);
            CHILD_CHECK_EQ(calls_so_far(), "w");
            call_count.store(0);
            CHILD_CHECK_EQ(xq_write_log_to_data_sync(DATA_LOG_FACTORY, "synced"), 0);
            CHILD_CHECK_EQ(calls_so_far(), "wf");

            const std::string before = read_file(factory.path);
            const std::string last(100, 'c');
            no_copy_in_kernel.store(c.no_copy_in_kernel);
            call_count.store(0);
            CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_FACTORY, "%s", last.c_str()), 0);
            CHILD_CHECK_EQ(calls_so_far(), c.calls);
            xq_test::check_rotation(read_file(factory.path), before, last, factory.kept());
            CHILD_CHECK(!file_exists(kCutFile));
            return 0;
        });
        EXPECT_CHILD_OK(outcome);
    }
}

// No line but a banner or an empty one is in content twice.
void check_no_line_twice(const std::string &content) {
    std::set<std::string> seen;
    for (const std::string &line : xq_test::lines_of(content)) {
        if (line.empty() || xq_test::is_banner(line)) continue;
        if (!seen.insert(line).second) {
            xq_test::reportf("FAIL a line twice: %.60s", line.c_str());
            CHILD_CHECK(false);
            return;
        }
    }
}

// Fills the factory file to exactly `target` bytes with records that are
// all different.
int distinct_records = 0;

bool fill_with_distinct_records(long target) {
    const std::string padding = xq_test::pattern_text(3, 1000);
    for (int &n = distinct_records; xq_test::file_size(factory.path) < target - 3000; ++n) {
        if (xq_write_log_to_data(DATA_LOG_FACTORY, "%06d %s", n, padding.c_str()) != 0)
            return false;
    }
    return xq_test::fill_to(factory, target, 40);
}

// Killed anywhere in a cut before its rename, at the limit or early (a
// full filesystem), the process leaves the file at the path exactly as it
// was; the next start removes what the cut had made, and the next record
// cuts the file at the limit as ever: nothing is held twice.
TEST(DataLogCrash, KilledDuringACutLeavesTheFileAsItWas) {
    XQ_REQUIRE_PRIVILEGES();
    struct KillPoint {
        const char *name;
        bool early;
        bool no_copy_in_kernel;
        char letter;
        int after;
    };
    // At the limit the record's own write comes first; early, its refused
    // write.
    const KillPoint points[] = {
        {"note not written", false, false, 'w', 1},
        {"note written, tail not copied", false, false, 's', 0},
        {"half the tail copied", false, true, 'w', 2 + 32},
        {"copied, not synced", false, false, 'f', 0},
        {"synced, not renamed", false, false, 'r', 0},
        {"early: note written, tail not copied", true, false, 's', 0},
        {"early: half the tail copied", true, true, 'w', 2 + 16},
        {"early: synced, not renamed", true, false, 'r', 0},
    };
    const std::string last = xq_test::pattern_text(77, 300);
    for (const KillPoint &point : points) {
        SCOPED_TRACE(point.name);
        SandboxOptions options;
        options.dirs = {"data/log"};
        Sandbox sandbox(options);
        Outcome killed = sandbox.run([&point, &last] {
            CHILD_CHECK_EQ(xq_data_log_init(), 0);
            CHILD_CHECK(fill_with_distinct_records(point.early ? 300000 : factory.max_size - 100));
            const std::string before = read_file(factory.path);
            FILE *copy = std::fopen("/before", "w");
            std::fwrite(before.data(), 1, before.size(), copy);
            std::fclose(copy);
            no_copy_in_kernel.store(point.no_copy_in_kernel);
            no_room_for_a_record.store(point.early);
            call_count.store(0);
            kill_after.store(point.after);
            kill_letter.store(point.letter);
            xq_write_log_to_data(DATA_LOG_FACTORY, "%s", last.c_str());
            return 0;
        });
        ASSERT_EQ(killed.signal, SIGKILL) << killed.describe();

        // An early cut comes before the record, a cut at the limit after it.
        const std::string before = read_file(sandbox.path("/before"));
        const std::string after = read_file(sandbox.path(factory.path));
        if (point.early) {
            EXPECT_EQ(after, before);
        } else {
            ASSERT_EQ(after.substr(0, before.size()), before);
            EXPECT_TRUE(after.ends_with("] " + last + "\n"));
            EXPECT_EQ(after.size(), before.size() + xq_test::kRecordPrefixLength + last.size() + 1);
        }
        EXPECT_TRUE(file_exists(sandbox.path(kCutFile)));

        Outcome next = sandbox.run([&point] {
            CHILD_CHECK_EQ(xq_data_log_init(), 0);
            CHILD_CHECK(!file_exists(kCutFile));
            const std::string opened = read_file(factory.path);
            CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_FACTORY, "next run"), 0);
            const std::string then = read_file(factory.path);
            if (!point.early) {
                xq_test::check_rotation(then, opened, "next run", factory.kept());
            } else {
                CHILD_CHECK_EQ(then.substr(0, opened.size()), opened);
                CHILD_CHECK(then.ends_with("] next run\n"));
            }
            check_no_line_twice(then);
            return 0;
        });
        EXPECT_CHILD_OK(next);
    }
}

// A record that found no room where a failed write left part of it behind
// (zeros, on btrfs) and the file cannot be shortened: the early cut that
// makes room keeps the whole lines only, so the record starts a line of
// its own in the new file, and nothing of the failed write is in it.
TEST(DataLogCrash, WhatAFailedWriteLeftBehindStaysOutOfTheEarlyCut) {
    XQ_REQUIRE_PRIVILEGES();
    SandboxOptions options;
    options.dirs = {"data/log"};
    Sandbox sandbox(options);
    Outcome outcome = sandbox.run([] {
        CHILD_CHECK_EQ(xq_data_log_init(), 0);
        CHILD_CHECK(fill_with_distinct_records(300000));
        const std::string before = read_file(factory.path);
        zeros_for_a_record.store(true);
        truncates_fail.store(true);
        const int result = xq_write_log_to_data(DATA_LOG_FACTORY, "after the failed write");
        truncates_fail.store(false);
        CHILD_CHECK_EQ(result, 0);
        const std::string after = read_file(factory.path);
        CHILD_CHECK(after.find('\0') == std::string::npos);
        CHILD_CHECK(after.starts_with("... [Log rotated at "));
        // The record is a line of its own, behind the newest whole lines.
        CHILD_CHECK(after.ends_with("] after the failed write\n"));
        const std::size_t note_end = after.find('\n') + 1;
        const std::size_t record_at = after.rfind('\n', after.size() - 2) + 1;
        CHILD_CHECK(record_at > note_end && after[record_at] == '[');
        const std::string kept = after.substr(note_end, record_at - note_end);
        CHILD_CHECK(before.ends_with(kept));
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

// Storage calls that fail or are refused. A refused statx leaves the size
// to fstat, a copy of nothing leaves it to the stack: the file is cut as
// ever, and a removed file is still left. A sync or a rename that fails
// makes no cut: the record that crossed the limit stays, the file as it
// was, and the next records are refused with the call's errno until a cut
// can be made. Each failure is said once for the channel, however many
// records and cuts meet it, until a clear starts the channel anew.
TEST(DataLogCrash, StorageCallsThatFailOrAreRefused) {
    XQ_REQUIRE_PRIVILEGES();
    struct Case {
        const char *name;
        std::atomic<bool> *fault;
        bool cut;
        std::vector<std::string> said;
    };
    const Case cases[] = {
        {"statx refused", &statx_refused, true, {}},
        {"a copy of nothing", &copies_nothing, true, {}},
        {"syncs fail",
         &syncs_fail,
         false,
         {"3 [xq_file_log] Failed to sync log file: /data/log/factory.log, errno=5",
          "3 [xq_file_log] Failed to cut log file: /data/log/factory.log, errno=5",
          "3 [xq_file_log] Failed to sync log file: /data/log/factory.log, errno=5"}},
        {"renames fail",
         &renames_fail,
         false,
         {"3 [xq_file_log] Failed to cut log file: /data/log/factory.log, errno=5"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SandboxOptions options;
        options.dirs = {"data/log"};
        Sandbox sandbox(options);
        Outcome outcome = sandbox.run([&c] {
            xq_log_init("storage", 7);
            CHILD_CHECK_EQ(xq_data_log_init(), 0);
            c.fault->store(true);
            for (int i = 0; i < 2; ++i) {
                CHILD_CHECK_EQ(xq_write_log_to_data_sync(DATA_LOG_FACTORY, "synced %d", i),
                               c.fault == &syncs_fail ? -1 : 0);
            }
            c.fault->store(false);
            CHILD_CHECK(fill_with_distinct_records(factory.max_size - 100));
            for (int cut = 0; cut < 2; ++cut) {
                const std::string before = read_file(factory.path);
                c.fault->store(true);
                const std::string last = "crossing " + xq_test::pattern_text(cut, 300);
                errno = 0;
                const int result = xq_write_log_to_data(DATA_LOG_FACTORY, "%s", last.c_str());
                const int error = errno;
                const std::string after = read_file(factory.path);
                CHILD_CHECK(!file_exists(kCutFile));
                if (c.cut) {
                    CHILD_CHECK_EQ(result, 0);
                    xq_test::check_rotation(after, before, last, factory.kept());
                    check_no_line_twice(after);
                    c.fault->store(false);
                    CHILD_CHECK(fill_with_distinct_records(factory.max_size - 100));
                } else if (cut == 0) {
                    CHILD_CHECK_EQ(result, 0);
                    CHILD_CHECK_EQ(after, before + after.substr(before.size()));
                    CHILD_CHECK(after.ends_with("] " + last + "\n"));
                } else {
                    CHILD_CHECK_EQ(result, -1);
                    CHILD_CHECK_EQ(error, EIO);
                    CHILD_CHECK_EQ(after, before);
                }
            }
            if (!c.cut) {
                c.fault->store(false);
                CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_FACTORY, "storage is back"), 0);
                CHILD_CHECK(static_cast<long>(xq_test::file_size(factory.path)) < factory.max_size);
            }
            // A clear starts the channel's failures anew: said again.
            if (c.fault == &syncs_fail) {
                CHILD_CHECK_EQ(xq_clear_data_log(DATA_LOG_FACTORY), 0);
                c.fault->store(true);
                CHILD_CHECK_EQ(xq_write_log_to_data_sync(DATA_LOG_FACTORY, "after the clear"), -1);
                c.fault->store(false);
            }
            if (c.fault == &statx_refused) {
                CHILD_CHECK_EQ(::unlink(factory.path), 0);
                CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_FACTORY, "after the removal"), 0);
                CHILD_CHECK(read_file(factory.path).ends_with("] after the removal\n"));
            }
            c.fault->store(false);
            xq_log_deinit();
            return 0;
        });
        EXPECT_CHILD_OK(outcome);
        std::vector<std::string> failures;
        for (const std::string &line : xq_test::data_log_diagnostics(outcome))
            if (line.rfind("3 ", 0) == 0) failures.push_back(line);
        EXPECT_EQ(failures, c.said) << outcome.describe();
    }
}

}  // namespace
