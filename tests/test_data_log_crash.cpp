// The data logs' storage calls, watched from inside the process: a process
// killed at any point of a cut, the order in which a cut reaches storage,
// and the cut on a kernel that cannot copy within a file. This program
// defines copy_file_range, pwrite, fsync, fdatasync and ftruncate itself;
// the library's calls bind to these, which note each call (and can end the
// process there, or refuse the copy as an old kernel does) before passing
// it on to the C library.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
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
    return real(in, in_offset, out, out_offset, length, flags);
}

ssize_t pwrite(int fd, const void *buffer, size_t count, off_t offset) {
    static const auto real = next_definition<ssize_t (*)(int, const void *, size_t, off_t)>(
        xq_test::offset_call("pwrite", "pwrite64"));
    note_call('w');
    return real(fd, buffer, count, offset);
}

int fsync(int fd) {
    static const auto real = next_definition<int (*)(int)>("fsync");
    note_call('f');
    return real(fd);
}

int fdatasync(int fd) {
    static const auto real = next_definition<int (*)(int)>("fdatasync");
    note_call('d');
    return real(fd);
}

int ftruncate(int fd, off_t length) noexcept {
    static const auto real =
        next_definition<int (*)(int, off_t)>(xq_test::offset_call("ftruncate", "ftruncate64"));
    note_call('t');
    return real(fd, length);
}

}  // extern "C"

namespace {

using xq_test::kChannels;
using xq_test::Outcome;
using xq_test::read_file;
using xq_test::Sandbox;
using xq_test::SandboxOptions;

const xq_test::ChannelFile &factory = kChannels[DATA_LOG_FACTORY];

// A cut of the factory file (512 KiB) moves its newest 256 KiB in one copy
// in the kernel, or in four 64 KiB chunks without it, or in 4 KiB chunks
// from the stack when not even a chunk can be mapped; then it writes the
// note, syncs, and only then truncates. Records do none of this, and only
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
        {"copied in the kernel", false, false, "cwdt"},
        {"copied through a mapped chunk", true, false, "cwwwwwdt"},
        {"copied through the stack", true, true, "c" + std::string(64, 'w') + "wdt"},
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

// Killed anywhere in a cut, the process leaves the file holding the newest
// bytes, and the next process's first record finishes the cut.
TEST(DataLogCrash, KilledDuringACutKeepsTheNewestBytes) {
    XQ_REQUIRE_PRIVILEGES();
    struct KillPoint {
        const char *name;
        bool no_copy_in_kernel;
        char letter;
        int after;
    };
    const KillPoint points[] = {
        {"two of four chunks moved", true, 'w', 2},
        {"tail moved, note not written", false, 'w', 0},
        {"note written, not synced", false, 'd', 0},
        {"synced, not truncated", false, 't', 0},
    };
    const std::string last = xq_test::pattern_text(77, 300);
    for (const KillPoint &point : points) {
        SCOPED_TRACE(point.name);
        SandboxOptions options;
        options.dirs = {"data/log"};
        Sandbox sandbox(options);
        Outcome killed = sandbox.run([&point, &last] {
            CHILD_CHECK_EQ(xq_data_log_init(), 0);
            CHILD_CHECK(xq_test::fill_to(factory, factory.max_size - 100, 40));
            const std::string before = read_file(factory.path);
            FILE *copy = std::fopen("/before", "w");
            std::fwrite(before.data(), 1, before.size(), copy);
            std::fclose(copy);
            no_copy_in_kernel.store(point.no_copy_in_kernel);
            call_count.store(0);
            kill_after.store(point.after);
            kill_letter.store(point.letter);
            xq_write_log_to_data(DATA_LOG_FACTORY, "%s", last.c_str());
            return 0;
        });
        ASSERT_EQ(killed.signal, SIGKILL) << killed.describe();

        const std::string before = read_file(sandbox.path("/before"));
        const std::string after = read_file(sandbox.path(factory.path));
        const std::string line_end = last + "\n";
        // Nothing is cut before the truncation: the record is still at the end.
        ASSERT_EQ(after.size(), before.size() + xq_test::kRecordPrefixLength + line_end.size());
        ASSERT_EQ(after.substr(after.size() - line_end.size()), line_end);
        const std::string whole = before + after.substr(before.size());
        const std::string newest = whole.substr(whole.size() - factory.kept());
        EXPECT_NE(after.find(newest), std::string::npos) << "the newest bytes are gone";

        Outcome next = sandbox.run([] {
            CHILD_CHECK_EQ(xq_data_log_init(), 0);
            const std::string opened = read_file(factory.path);
            CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_FACTORY, "next run"), 0);
            xq_test::check_rotation(read_file(factory.path), opened, "next run", factory.kept());
            return 0;
        });
        EXPECT_CHILD_OK(next);
    }
}

}  // namespace
