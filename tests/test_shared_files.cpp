// One data file written by several processes at once: processes that each
// opened the channels themselves, and a child that shares its parent's
// descriptors. Through any number of cuts by any of them, no record is torn,
// lost or doubled; a writer killed while it holds the file does not stop the
// others; a clear by one process, or a user removing the file, moves every
// writer to the new file.
//
// This program defines write, pwrite, writev and rename itself, so that
// a writer can end at a chosen record or cut: the library's calls bind to
// these, which pass them on to the C library.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <ctime>
#include <string>
#include <vector>

#include "capture.h"
#include "data_log_files.h"
#include "numbered_records.h"
#include "processes.h"
#include "sandbox.h"
#include "xq_log.h"

namespace {

// Set in a writer that is to die holding the file: at the write of a record
// carrying kDieMarker, or at a cut's rename.
std::atomic<bool> die_at_marked_record{false};
std::atomic<bool> die_at_cut{false};
constexpr const char kDieMarker[] = "DIE-HERE";

using xq_test::next_definition;

}  // namespace

extern "C" {

bool carries_die_marker(const void *buffer, size_t count) {
    return die_at_marked_record.load() &&
           ::memmem(buffer, count, kDieMarker, sizeof kDieMarker - 1) != nullptr;
}

ssize_t write(int fd, const void *buffer, size_t count) {
    static const auto real = next_definition<ssize_t (*)(int, const void *, size_t)>("write");
    if (carries_die_marker(buffer, count)) ::kill(::getpid(), SIGKILL);
    return real(fd, buffer, count);
}

ssize_t pwrite(int fd, const void *buffer, size_t count, off_t offset) {
    static const auto real = next_definition<ssize_t (*)(int, const void *, size_t, off_t)>(
        xq_test::offset_call("pwrite", "pwrite64"));
    if (carries_die_marker(buffer, count)) ::kill(::getpid(), SIGKILL);
    return real(fd, buffer, count, offset);
}

ssize_t writev(int fd, const struct iovec *parts, int count) {
    static const auto real = next_definition<ssize_t (*)(int, const struct iovec *, int)>("writev");
    for (int i = 0; i < count; ++i) {
        if (carries_die_marker(parts[i].iov_base, parts[i].iov_len)) ::kill(::getpid(), SIGKILL);
    }
    return real(fd, parts, count);
}

// A cut dies with its new file made, synced and not yet in place.
int rename(const char *from, const char *to) noexcept {
    static const auto real = next_definition<int (*)(const char *, const char *)>("rename");
    if (die_at_cut.load()) ::kill(::getpid(), SIGKILL);
    return real(from, to);
}

}  // extern "C"

namespace {

using xq_test::kChannels;
using xq_test::Outcome;
using xq_test::Sandbox;
using xq_test::SandboxOptions;

const xq_test::ChannelFile &serial = kChannels[DATA_LOG_RADAR_SERIAL];

// Each round cuts the file about thirty times, on the host and under
// qemu-arm alike.
constexpr int kRepeats = 10;
constexpr int kRecordsEach = 3000;
constexpr int kWriters = 4;

struct SharedWriters {
    std::atomic<int> go{0};
    std::atomic<int> at_last_record{0};
    std::atomic<int> newest[kWriters];
    std::atomic<int> refused{0};
};

// A writer's whole part: its numbered records on channel 2, then, once
// every writer is done, one more, so that each one's newest must survive.
int write_numbered_run(SharedWriters &shared, int writer, int count) {
    while (shared.go.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int n = 0; n <= count; ++n) {
        if (n == count) {
            shared.at_last_record.fetch_add(1);
            xq_test::wait_until([&] { return shared.at_last_record.load() == kWriters; }, 60000);
        }
        if (xq_test::write_numbered(DATA_LOG_RADAR_SERIAL, writer, n) != 0) {
            shared.refused.fetch_add(1);
            return 3;
        }
        shared.newest[writer].store(n);
    }
    return 0;
}

long written_bytes(int writers, int count) {
    long bytes = 0;
    for (int w = 0; w < writers; ++w)
        for (int n = 0; n <= count; ++n)
            bytes += static_cast<long>(xq_test::numbered_record(serial.index, w, n).size()) +
                     static_cast<long>(xq_test::kRecordPrefixLength) + 1;
    return bytes;
}

void check_serial_file(const SharedWriters &shared, int writers) {
    const xq_test::RunCheck check =
        xq_test::check_numbered_file(serial, xq_test::read_file(serial.path));
    std::map<int, xq_test::WriterEnd> ends;
    for (int w = 0; w < writers; ++w)
        ends[w] = {shared.newest[w].load(), true};
    std::vector<std::string> faults = check.faults;
    xq_test::check_runs_end(check, ends, &faults);
    for (std::size_t i = 0; i < faults.size() && i < 8; ++i)
        xq_test::reportf("FAIL %s", faults[i].c_str());
    CHILD_CHECK(faults.empty());
    CHILD_CHECK_EQ(check.notes, 1);
}

// Two processes with channels of their own, the scenario's process, and a
// child forked after it opened its channels, all on channel 2 at once.
TEST(SharedFiles, ProcessesAndAForkedChildThroughManyCutsKeepEveryRecordOnce) {
    XQ_REQUIRE_PRIVILEGES();
    const long bytes = written_bytes(kWriters, kRecordsEach);
    // Each cut leaves the kept half (and a note); the next comes after about
    // that much again.
    const long cuts = (bytes - serial.max_size) / (serial.max_size - serial.kept()) + 1;
    std::printf("%d rounds of %d writers, %d records each, %ld bytes: about %ld cuts a round\n",
                kRepeats, kWriters, kRecordsEach + 1, bytes, cuts);
    // The lock in /dev/shm, and, on a device without one, an OFD lock on
    // the data file, which a forked child must not share with its parent.
    for (const bool shared_memory : {true, false}) {
        for (int round = 0; round < kRepeats; ++round) {
            SCOPED_TRACE(std::string(shared_memory ? "/dev/shm" : "no /dev/shm") + ", round " +
                         std::to_string(round));
            SandboxOptions options;
            options.shm = shared_memory;
            Sandbox sandbox(options);
            Outcome outcome = sandbox.run([] {
                auto *shared = xq_test::shared_new<SharedWriters>();
                std::vector<pid_t> children;
                for (int w = 1; w <= 2; ++w) {
                    children.push_back(xq_test::fork_process(
                        [shared, w] { return write_numbered_run(*shared, w, kRecordsEach); }));
                }
                CHILD_CHECK_EQ(xq_data_log_init(), 0);
                children.push_back(xq_test::fork_process(
                    [shared] { return write_numbered_run(*shared, 3, kRecordsEach); }));
                shared->go.store(1);
                CHILD_CHECK_EQ(write_numbered_run(*shared, 0, kRecordsEach), 0);
                for (pid_t child : children)
                    CHILD_CHECK(xq_test::wait_for_child(child, 120000).exited_with(0));
                CHILD_CHECK_EQ(shared->refused.load(), 0);
                check_serial_file(*shared, kWriters);
                return 0;
            });
            EXPECT_CHILD_OK(outcome);
            if (!outcome.ok()) break;
        }
    }
}

// Whether this kernel reports a robust mutex's dead owner. qemu-user does
// not keep the robust-futex list (set_robust_list and get_robust_list
// return ENOSYS), so under qemu-arm a holder's death is never reported;
// the device's own kernel reports it.
bool robust_futex_list_kept() {
    void *head = nullptr;
    size_t length = 0;
    return ::syscall(SYS_get_robust_list, 0, &head, &length) == 0;
}

struct KillRun {
    std::atomic<int> go{0};
    std::atomic<int> stop{0};
    std::atomic<int> survivor_newest{-1};
    std::atomic<int> victim_newest{-1};
};

// A writer killed while it holds channel 2 (inside a record's write, or
// inside a cut) leaves the other writer going, and the next cut completes.
TEST(SharedFiles, WriterKilledHoldingTheFileStopsNoOneAndTheNextCutCompletes) {
    XQ_REQUIRE_PRIVILEGES();
    if (!robust_futex_list_kept())
        GTEST_SKIP() << "no robust-futex list here (qemu-user): a dead holder is never reported";
    struct Case {
        const char *name;
        bool in_cut;
    } cases[] = {{"killed inside a record", false}, {"killed inside a cut", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        Outcome outcome = sandbox.run([&c] {
            auto *run = xq_test::shared_new<KillRun>();
            const pid_t survivor = xq_test::fork_process([run] {
                while (run->go.load() == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                for (int n = 0; run->stop.load() == 0; ++n) {
                    if (xq_test::write_numbered(DATA_LOG_RADAR_SERIAL, 0, n) != 0) return 3;
                    run->survivor_newest.store(n);
                }
                return 0;
            });
            const pid_t victim = xq_test::fork_process([run, &c] {
                while (run->go.load() == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                die_at_cut.store(c.in_cut);
                die_at_marked_record.store(!c.in_cut);
                for (int n = 0; n < 100000; ++n) {
                    if (!c.in_cut && n == 300)
                        xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "%s w1", kDieMarker);
                    if (xq_test::write_numbered(DATA_LOG_RADAR_SERIAL, 1, n) != 0) return 3;
                    run->victim_newest.store(n);
                }
                return 4;  // never held the file where it was to die
            });
            run->go.store(1);
            const xq_test::Ending killed = xq_test::wait_for_child(victim, 60000);
            CHILD_CHECK_EQ(killed.signal, SIGKILL);
            if (killed.signal != SIGKILL)
                xq_test::reportf("victim exit %d in time %d", killed.exit_code, killed.in_time);

            // The survivor goes on, and its records bring the file to a cut
            // that completes: the file falls back below its limit.
            const int at_death = run->survivor_newest.load();
            CHILD_CHECK(xq_test::wait_until(
                [&] { return run->survivor_newest.load() >= at_death + 200; }, 10000));
            struct stat last;
            CHILD_CHECK_EQ(::stat(serial.path, &last), 0);
            CHILD_CHECK(xq_test::wait_until(
                [&] {
                    struct stat now;
                    if (::stat(serial.path, &now) != 0) return false;
                    const bool cut = now.st_ino != last.st_ino && now.st_size < last.st_size;
                    last = now;
                    return cut;
                },
                20000));
            run->stop.store(1);
            CHILD_CHECK(xq_test::wait_for_child(survivor, 20000).exited_with(0));

            const xq_test::RunCheck check =
                xq_test::check_numbered_file(serial, xq_test::read_file(serial.path));
            std::vector<std::string> faults = check.faults;
            xq_test::check_runs_end(
                check,
                {{0, {run->survivor_newest.load(), true}}, {1, {run->victim_newest.load(), false}}},
                &faults);
            for (std::size_t i = 0; i < faults.size() && i < 8; ++i)
                xq_test::reportf("FAIL %s", faults[i].c_str());
            CHILD_CHECK(faults.empty());
            CHILD_CHECK(xq_test::file_size(serial.path) < serial.max_size);
            return 0;
        });
        EXPECT_CHILD_OK(outcome);
    }
}

// Two processes in lockstep over pipes: one asks, the other does and
// answers with its count of open descriptors.
struct Lockstep {
    int to_other[2];
    int to_first[2];

    Lockstep() {
        if (::pipe(to_other) != 0 || ::pipe(to_first) != 0) std::abort();
    }
    void ask(int what) { CHILD_CHECK_EQ(::write(to_other[1], &what, sizeof what), 4); }
    int next_request() {
        int what = -1;
        return ::read(to_other[0], &what, sizeof what) == 4 ? what : -1;
    }
    void answer(int value) {
        if (::write(to_first[1], &value, sizeof value) != 4) _exit(5);
    }
    int answer_received() {
        int value = -1;
        return ::read(to_first[0], &value, sizeof value) == 4 ? value : -1;
    }
};

std::string record_line_text(const std::string &content, const std::string &text) {
    for (const std::string &line : xq_test::lines_of(content)) {
        std::string found;
        if (xq_test::record_text(line, &found) && found == text) return found;
    }
    return "<missing>";
}

int record_count(const std::string &content) {
    int records = 0;
    for (const std::string &line : xq_test::lines_of(content))
        records += xq_test::record_text(line, nullptr) ? 1 : 0;
    return records;
}

void wait_for_the_next_second() {
    const std::time_t now = std::time(nullptr);
    while (std::time(nullptr) == now) {
        const timespec pause{0, 10'000'000};
        ::nanosleep(&pause, nullptr);
    }
}

// Another process's records after a clear go to the new file, and clearing
// again and again leaves that process with no more descriptors than before.
TEST(SharedFiles, ClearByOneProcessMovesTheOthersToTheNewFile) {
    XQ_REQUIRE_PRIVILEGES();
    constexpr int kClears = 30;
    Sandbox sandbox;
    Outcome outcome = sandbox.run([] {
        Lockstep steps;
        const pid_t other = xq_test::fork_process([&steps] {
            xq_data_log_init();
            for (int round = steps.next_request(); round >= 0; round = steps.next_request()) {
                if (xq_write_log_to_data(round % 3, "other %d", round) != 0) return 3;
                steps.answer(xq_test::open_descriptor_count());
            }
            return 0;
        });
        CHILD_CHECK_EQ(xq_data_log_init(), 0);
        int first_count = -1;
        for (int round = 0; round < kClears; ++round) {
            const xq_test::ChannelFile &channel = kChannels[round % 3];
            CHILD_CHECK_EQ(xq_clear_data_log(channel.index), 0);
            steps.ask(round);
            const int count = steps.answer_received();
            if (round < 3) first_count = std::max(first_count, count);
            CHILD_CHECK(count > 0 && count <= first_count);
            CHILD_CHECK_EQ(xq_write_log_to_data(channel.index, "first %d", round), 0);
            const std::string content = xq_test::read_file(channel.path);
            const std::string other_text = "other " + std::to_string(round);
            CHILD_CHECK_EQ(record_line_text(content, other_text), other_text);
            CHILD_CHECK_EQ(record_count(content), 2);
        }
        steps.ask(-1);
        CHILD_CHECK(xq_test::wait_for_child(other, 10000).exited_with(0));
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

// A user removes a channel's file while two processes write it: the
// removed file stops growing (at most each process's next record reaches
// it, and is written again in the new file), every record from then on is
// in the new file, and neither process keeps more descriptors. A process
// makes sure its file is still linked once a second, at its first record of
// a new second: the records here come after the clock has moved on.
TEST(SharedFiles, RemovedFileStopsGrowingAndRecordsGoToANewOne) {
    XQ_REQUIRE_PRIVILEGES();
    constexpr int kRecordsAfter = 6;
    Sandbox sandbox;
    Outcome outcome = sandbox.run([] {
        Lockstep steps;
        const pid_t other = xq_test::fork_process([&steps] {
            xq_data_log_init();
            for (int request = steps.next_request(); request >= 0; request = steps.next_request()) {
                if (xq_write_log_to_data(request / 100, "other %d", request % 100) != 0) return 3;
                steps.answer(xq_test::open_descriptor_count());
            }
            return 0;
        });
        CHILD_CHECK_EQ(xq_data_log_init(), 0);
        for (const xq_test::ChannelFile &channel : kChannels) {
            steps.ask(channel.index * 100 + 99);
            const int other_count = steps.answer_received();
            CHILD_CHECK_EQ(xq_write_log_to_data(channel.index, "first 99"), 0);
            const int own_count = xq_test::open_descriptor_count();

            const int removed = ::open(channel.path, O_RDONLY | O_CLOEXEC);
            CHILD_CHECK(removed >= 0 && ::unlink(channel.path) == 0);
            wait_for_the_next_second();
            off_t after_first = -1;
            for (int n = 0; n < kRecordsAfter; ++n) {
                CHILD_CHECK_EQ(xq_write_log_to_data(channel.index, "first %d", n), 0);
                steps.ask(channel.index * 100 + n);
                CHILD_CHECK_EQ(steps.answer_received(), other_count);
                struct stat st;
                CHILD_CHECK_EQ(::fstat(removed, &st), 0);
                if (n == 0) after_first = st.st_size;
                CHILD_CHECK_EQ(st.st_size, after_first);
            }
            ::close(removed);
            CHILD_CHECK_EQ(xq_test::open_descriptor_count(), own_count);

            const std::string content = xq_test::read_file(channel.path);
            for (const char *who : {"first", "other"}) {
                for (int n = 0; n < kRecordsAfter; ++n) {
                    const std::string text = std::string(who) + " " + std::to_string(n);
                    CHILD_CHECK_EQ(record_line_text(content, text), text);
                }
            }
            CHILD_CHECK_EQ(record_count(content), 2 * kRecordsAfter);
        }
        steps.ask(-1);
        CHILD_CHECK(xq_test::wait_for_child(other, 10000).exited_with(0));
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

}  // namespace
