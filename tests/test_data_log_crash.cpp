// The data logs' storage calls, watched from inside the process: a process
// killed at any point of a rotation, and the order in which a cut reaches
// storage. This program defines pwrite, fsync, fdatasync and ftruncate
// itself; the library's calls bind to these, which note each call (and can
// end the process there) before passing it on to the C library.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "data_log_files.h"
#include "sandbox.h"
#include "xq_log.h"

namespace {

// What the storage calls have done so far: one letter a call, "w" pwrite,
// "f" fsync, "d" fdatasync, "t" ftruncate.
char calls[4096];
std::atomic<std::size_t> call_count{0};
// The call (its letter, and how many of that letter came before) at which
// the process kills itself; 0: never.
std::atomic<char> kill_letter{0};
std::atomic<int> kill_after{0};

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

ssize_t pwrite(int fd, const void *buffer, size_t count, off_t offset) {
    static const auto real =
        next_definition<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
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
    static const auto real = next_definition<int (*)(int, off_t)>("ftruncate");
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

// A cut of the factory file, 512 KiB, moves its newest 256 KiB in four
// chunks, then writes the note, syncs and truncates.
TEST(DataLogCrash, CutReachesStorageAfterTheMovedTail) {
    XQ_REQUIRE_PRIVILEGES();
    Sandbox sandbox;
    Outcome outcome = sandbox.run([] {
        CHILD_CHECK_EQ(xq_data_log_init(), 0);
        CHILD_CHECK(xq_test::fill_to(factory, factory.max_size - 100));
        call_count.store(0);
        CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_FACTORY, "plain"), 0);
        CHILD_CHECK_EQ(calls_so_far(), "");
        CHILD_CHECK_EQ(xq_write_log_to_data_sync(DATA_LOG_FACTORY, "synced"), 0);
        CHILD_CHECK_EQ(calls_so_far(), "f");
        call_count.store(0);
        CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_FACTORY, "%s", std::string(100, 'c').c_str()),
                       0);
        CHILD_CHECK_EQ(calls_so_far(), "wwwwwdt");
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

struct KillPoint {
    const char *name;
    char letter;
    int after;
};

// Killed anywhere in a cut, the process leaves the file holding the newest
// bytes, and the next process's first record finishes the cut.
TEST(DataLogCrash, KilledDuringACutKeepsTheNewestBytes) {
    XQ_REQUIRE_PRIVILEGES();
    const KillPoint points[] = {
        {"two of four chunks moved", 'w', 2},
        {"tail moved, note not written", 'w', 4},
        {"note written, not synced", 'd', 0},
        {"synced, not truncated", 't', 0},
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
        const std::string record = after.substr(before.size());
        const std::string whole = before + record;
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
