// The data logs' storage calls, watched from inside the process: a process
// killed at any point of a cut, the order in which a cut reaches storage,
// and the cut on a kernel that cannot copy within a file. This program
// defines copy_file_range, pwrite, fsync, fdatasync and ftruncate itself;
// the library's calls bind to these, which note each call (and can end the
// process there, refuse the copy as an old kernel does, or fail as failing
// storage does) before passing it on to the C library.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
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

// What the storage calls have done so far: one letter a call, "c"
// copy_file_range, "w" pwrite, "f" fsync, "d" fdatasync, "t" ftruncate.
char calls[4096];
std::atomic<std::size_t> call_count{0};
// The call (its letter, and how many of that letter came before) at which
// the process kills itself; 0: never.
std::atomic<char> kill_letter{0};
std::atomic<int> kill_after{0};
// copy_file_range fails as on a kernel without it.
std::atomic<bool> no_copy_in_kernel{false};
// The next write of a record fails as on a full filesystem.
std::atomic<bool> no_room_for_a_record{false};
// Storage that fails: fsync and fdatasync say EIO, ftruncate says EIO;
// statx refused as an old seccomp profile refuses it; a copy of nothing.
std::atomic<bool> syncs_fail{false};
std::atomic<bool> truncates_fail{false};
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

template <typename Function>
Function next_definition(const char *name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

ssize_t copy_file_range(int in, off64_t *in_offset, int out, off64_t *out_offset, size_t length,
                        unsigned flags) {
    static const auto real =
        next_definition<ssize_t (*)(int, off64_t *, int, off64_t *, size_t, unsigned)>(
            "copy_file_range");
    note_call('c');
    if (no_copy_in_kernel.load()) {
        errno = ENOSYS;
        return -1;
    }
    if (copies_nothing.load()) return 0;
    return real(in, in_offset, out, out_offset, length, flags);
}

ssize_t write(int fd, const void *buffer, size_t count) {
    static const auto real = next_definition<ssize_t (*)(int, const void *, size_t)>("write");
    if (fd > 2 && no_room_for_a_record.exchange(false)) {
        errno = ENOSPC;
        return -1;
    }
    return real(fd, buffer, count);
}

ssize_t pwrite(int fd, const void *buffer, size_t count, off_t offset) {
    static const auto real =
        next_definition<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
    note_call('w');
    return real(fd, buffer, count, offset);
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

int fdatasync(int fd) {
    static const auto real = next_definition<int (*)(int)>("fdatasync");
    note_call('d');
    if (syncs_fail.load()) {
        errno = EIO;
        return -1;
    }
    return real(fd);
}

int ftruncate(int fd, off_t length) noexcept {
    static const auto real = next_definition<int (*)(int, off_t)>("ftruncate");
    note_call('t');
    if (truncates_fail.load()) {
        errno = EIO;
        return -1;
    }
    return real(fd, length);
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

using xq_test::kChannels;
using xq_test::Outcome;
using xq_test::read_file;
using xq_test::Sandbox;
using xq_test::SandboxOptions;

const xq_test::ChannelFile &factory = kChannels[DATA_LOG_FACTORY];

// A cut of the factory file (512 KiB) writes its note and syncs it, then
// moves its newest 256 KiB in one copy in the kernel, or in four 64 KiB
// chunks without it, or in 4 KiB chunks from the stack when not even a
// chunk can be mapped; then it syncs, and only then truncates. Records do none of this, and only
// the sync variant syncs.
TEST(DataLogCrash, CutReachesStorageAfterTheMovedTail) {
    XQ_REQUIRE_PRIVILEGES();
    struct Case {
        const char *name;
        bool no_copy_in_kernel;
        bool no_memory;
        std::string calls;
    };
    const Case cases[] = {
        {"copied in the kernel", false, false, "wdcdt"},
        {"copied through a mapped chunk", true, false, "wdcwwwwdt"},
        {"copied through the stack", true, true, "wdc" + std::string(64, 'w') + "dt"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        Outcome outcome = sandbox.run([&c] {
            CHILD_CHECK_EQ(xq_data_log_init(), 0);
            CHILD_CHECK(xq_test::fill_to(factory, factory.max_size - 100));
            call_count.store(0);
            CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_FACTORY, "plain"), 0);
            CHILD_CHECK_EQ(calls_so_far(), "");
            CHILD_CHECK_EQ(xq_write_log_to_data_sync(DATA_LOG_FACTORY, "synced"), 0);
            CHILD_CHECK_EQ(calls_so_far(), "f");

            const std::string before = read_file(factory.path);
            const std::string last(100, 'c');
            no_copy_in_kernel.store(c.no_copy_in_kernel);
            static xq_test::MemoryFiller filler;
            if (c.no_memory) filler.fill(0);
            call_count.store(0);
            const int result = xq_write_log_to_data(DATA_LOG_FACTORY, "%s", last.c_str());
            const std::string seen = calls_so_far();
            filler.release();
            CHILD_CHECK_EQ(result, 0);
            CHILD_CHECK_EQ(seen, c.calls);
            xq_test::check_rotation(read_file(factory.path), before, last, factory.kept());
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

// Killed anywhere in a cut, at the limit or early (a full filesystem), the
// process leaves the file holding the newest bytes, and the next process's
// start and first record finish the cut: nothing is held twice.
TEST(DataLogCrash, KilledDuringACutKeepsTheNewestBytes) {
    XQ_REQUIRE_PRIVILEGES();
    struct KillPoint {
        const char *name;
        bool early;
        bool no_copy_in_kernel;
        char letter;
        int after;
    };
    const KillPoint points[] = {
        {"note not written", false, false, 'w', 0},
        {"note written, not synced", false, false, 'd', 0},
        {"note synced, tail not moved", false, false, 'c', 0},
        {"two of four chunks moved", false, true, 'w', 3},
        {"tail moved, not synced", false, false, 'd', 1},
        {"synced, not truncated", false, false, 't', 0},
        {"early: note written, not synced", true, false, 'd', 0},
        {"early: note synced, tail not moved", true, false, 'c', 0},
        {"early: two of three chunks moved", true, true, 'w', 3},
        {"early: tail moved, not synced", true, false, 'd', 1},
        {"early: synced, not truncated", true, false, 't', 0},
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

        const std::string before = read_file(sandbox.path("/before"));
        const std::string after = read_file(sandbox.path(factory.path));
        // Nothing is cut before the truncation: an early cut comes before
        // the record, a cut at the limit after it.
        const std::string line_end = last + "\n";
        const std::string whole =
            point.early ? before : before + after.substr(std::min(after.size(), before.size()));
        ASSERT_EQ(after.size(), whole.size());
        if (!point.early) {
            ASSERT_EQ(after.size(), before.size() + xq_test::kRecordPrefixLength + line_end.size());
            ASSERT_EQ(after.substr(after.size() - line_end.size()), line_end);
        }
        const std::size_t newest_kept = point.early ? (whole.size() - 100) / 2 : factory.kept();
        const std::string newest = whole.substr(whole.size() - newest_kept);
        EXPECT_NE(after.find(newest), std::string::npos) << "the newest bytes are gone";

        Outcome next = sandbox.run([&point, &newest] {
            CHILD_CHECK_EQ(xq_data_log_init(), 0);
            const std::string opened = read_file(factory.path);
            CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_FACTORY, "next run"), 0);
            const std::string then = read_file(factory.path);
            if (!point.early) {
                xq_test::check_rotation(then, opened, "next run", factory.kept());
            } else {
                CHILD_CHECK(then.find(newest) != std::string::npos);
                CHILD_CHECK(then.ends_with("] next run\n"));
            }
            check_no_line_twice(then);
            return 0;
        });
        EXPECT_CHILD_OK(next);
    }
}

// Storage calls that fail or are refused. A refused statx leaves the size
// to fstat, a copy of nothing leaves the move to the buffer: the file is
// cut as ever, and a removed file is still left. Syncs that fail refuse
// the synced records, and the cuts go on: each leaves no line twice and
// the file within its limit (see xq_file_cut.h). A truncation that fails
// leaves the file past its limit, said, and its newest bytes at its end. Each failure is said once
// for the channel, however many records and cuts meet it.
TEST(DataLogCrash, StorageCallsThatFailOrAreRefused) {
    XQ_REQUIRE_PRIVILEGES();
    struct Case {
        const char *name;
        std::atomic<bool> *fault;
        bool cut;
        const char *said;  // "" nothing
    };
    const Case cases[] = {
        {"statx refused", &statx_refused, true, ""},
        {"a copy of nothing", &copies_nothing, true, ""},
        {"syncs fail", &syncs_fail, true,
         "3 [xq_file_log] Failed to sync log file: /data/log/factory.log, errno=5"},
        {"truncations fail", &truncates_fail, false,
         "3 [xq_file_log] Failed to cut log file: /data/log/factory.log, errno=5"},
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
            for (int cut = 0; cut < 2; ++cut) {
                c.fault->store(false);
                const bool filled =
                    c.cut || cut == 0 ? fill_with_distinct_records(factory.max_size - 100) : true;
                CHILD_CHECK(filled);
                const std::string before = read_file(factory.path);
                c.fault->store(true);
                const std::string last = "crossing " + xq_test::pattern_text(cut, 300);
                CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_FACTORY, "%s", last.c_str()), 0);
                const std::string after = read_file(factory.path);
                if (c.cut) {
                    xq_test::check_rotation(after, before, last, factory.kept());
                    check_no_line_twice(after);
                } else {
                    // A filesystem that cannot shorten a file has failed as
                    // a whole: what the moves left stays, the newest bytes
                    // at the end.
                    CHILD_CHECK(static_cast<long>(after.size()) > factory.max_size);
                    CHILD_CHECK(after.ends_with("] " + last + "\n"));
                }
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
        if (c.said[0] == '\0') {
            EXPECT_TRUE(failures.empty()) << outcome.describe();
        } else {
            EXPECT_EQ(failures, std::vector<std::string>{c.said}) << outcome.describe();
        }
    }
}

}  // namespace
