// The lock a data file's processes share, seen from outside the library:
// where it lives on each kind of device, the channels where shared mappings,
// flock or block reservation are refused, writers that cannot see each
// other's lock, a lock removed under its writers, processes of the previous
// version, and a reader that takes it the way the xq-log tool does (this
// program holds its own copy of the lock's code, as the tool does).
//
// This program defines mmap, flock and posix_fallocate itself; the
// library's calls bind to these, which pass them on to the C library unless
// a scenario has asked them to refuse, as JFFS2 (writable shared mappings)
// or a seccomp profile (flock, block reservation) does.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "data_log_files.h"
#include "numbered_records.h"
#include "processes.h"
#include "sandbox.h"
#include "xq_lock_file.h"
#include "xq_log.h"

namespace {

std::atomic<bool> refuse_shared_writable_mappings{false};
std::atomic<int> flock_error{0};
std::atomic<int> fallocate_error{0};

template <typename Function>
Function next_definition(const char *name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

void *mmap(void *address, size_t length, int protection, int flags, int fd, off_t offset) {
    static const auto real =
        next_definition<void *(*)(void *, size_t, int, int, int, off_t)>("mmap");
    if (refuse_shared_writable_mappings.load() && fd >= 0 && (flags & MAP_SHARED) != 0 &&
        (protection & PROT_WRITE) != 0) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    return real(address, length, protection, flags, fd, offset);
}

int flock(int fd, int operation) {
    static const auto real = next_definition<int (*)(int, int)>("flock");
    if (const int error = flock_error.load(); error != 0) {
        errno = error;
        return -1;
    }
    return real(fd, operation);
}

int posix_fallocate(int fd, off_t offset, off_t length) {
    static const auto real = next_definition<int (*)(int, off_t, off_t)>("posix_fallocate");
    if (const int error = fallocate_error.load(); error != 0) return error;
    return real(fd, offset, length);
}

}  // extern "C"

namespace {

using xq_test::ChannelFile;
using xq_test::file_size;
using xq_test::kChannels;
using xq_test::Outcome;
using xq_test::pattern_text;
using xq_test::read_file;
using xq_test::Sandbox;
using xq_test::SandboxOptions;

const ChannelFile &pressure = kChannels[DATA_LOG_PRESSURE_TEST];
const ChannelFile &serial = kChannels[DATA_LOG_RADAR_SERIAL];

void mount_tmpfs(const std::string &dir) {
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=4m") != 0) _exit(121);
}

// The writable shared mappings of files this process has, as
// /proc/self/maps lists them (under qemu, the emulator's list of the
// guest's).
std::vector<std::string> shared_file_mappings() {
    std::vector<std::string> found;
    FILE *maps = std::fopen("/proc/self/maps", "re");
    if (maps == nullptr) return {"/proc/self/maps cannot be read"};
    char line[1024];
    while (std::fgets(line, sizeof line, maps) != nullptr) {
        char perms[8] = {};
        unsigned long long inode = 0;
        int path_at = 0;
        if (std::sscanf(line, "%*x-%*x %7s %*x %*x:%*x %llu %n", perms, &inode, &path_at) < 2)
            continue;
        std::string path = line + path_at;
        while (!path.empty() && (path.back() == '\n' || path.back() == ' '))
            path.pop_back();
        if (perms[1] == 'w' && perms[3] == 's' && inode != 0 && path.starts_with("/"))
            found.push_back(path);
    }
    std::fclose(maps);
    return found;
}

bool contains_record(const std::string &content, const std::string &text) {
    for (const std::string &line : xq_test::lines_of(content)) {
        std::string found;
        if (xq_test::record_text(line, &found) && found == text) return true;
    }
    return false;
}

// Numbered records of several writers on one channel, each refused one
// tried again under its number, so that every number returned 0 once.
struct NumberedRun {
    std::atomic<int> go{0};
    // Each writer waits for the others before its last record, so that
    // every one's newest must survive the cuts.
    std::atomic<int> writers{2};
    std::atomic<int> at_last_record{0};
    // Set by the first writer at its last record: a writer with no count
    // of its own goes on until then.
    std::atomic<int> stop{0};
    std::atomic<int> newest[4] = {-1, -1, -1, -1};
    std::atomic<int> refused{0};
};

int write_run(NumberedRun &run, int channel, int writer, int count) {
    while (run.go.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    bool at_last = false;
    std::chrono::steady_clock::time_point refused_since{};
    for (int n = 0; n < count;) {
        if (!at_last && (n == count - 1 || run.stop.load() != 0)) {
            at_last = true;
            count = n + 1;
            run.stop.store(1);
            run.at_last_record.fetch_add(1);
            xq_test::wait_until([&run] { return run.at_last_record.load() >= run.writers.load(); },
                                120000);
        }
        if (xq_test::write_numbered(channel, writer, n) == 0) {
            run.newest[writer].store(n++);
        } else {
            // Refused meanwhile (a channel that looks for its lock again
            // once a second): tried again, for a minute at most.
            run.refused.fetch_add(1);
            if (refused_since == std::chrono::steady_clock::time_point{})
                refused_since = std::chrono::steady_clock::now();
            if (std::chrono::steady_clock::now() - refused_since > std::chrono::seconds(60))
                return 3;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        refused_since = {};
    }
    return 0;
}

// Every line whole, no record lost or twice, each writer's newest there.
void check_run(const ChannelFile &channel, const NumberedRun &run, int writers,
               bool any_kept = false) {
    const xq_test::RunCheck check =
        xq_test::check_numbered_file(channel, read_file(channel.path), any_kept);
    std::map<int, xq_test::WriterEnd> ends;
    for (int w = 0; w < writers; ++w)
        ends[w] = {run.newest[w].load(), true};
    std::vector<std::string> faults = check.faults;
    xq_test::check_runs_end(check, ends, &faults);
    for (std::size_t i = 0; i < faults.size() && i < 8; ++i)
        xq_test::reportf("FAIL %s", faults[i].c_str());
    CHILD_CHECK(faults.empty());
}

// ---- where the lock lives ------------------------------------------------

// On every kind of device the lock lives in memory, or in no file at all:
// nothing of the data files' filesystem is mapped, and the records land.
TEST(SharedLockHome, NothingOnTheDataFilesystemIsMapped) {
    XQ_REQUIRE_PRIVILEGES();
    struct World {
        const char *name;
        bool shm;
        bool data_in_memory;
        bool tmp_in_memory;
        // Channel 0's shared state, and the size of what is beside its
        // data file ("<path>.lock": the state, or the previous version's
        // lock file held empty).
        const char *state;
        long beside_size;
    } worlds[] = {
        {"/data on flash, /dev/shm", true, false, false,
         "/dev/shm/xq_log%2Fdata%2Flog%2Fpressure_test.log.lock", 0},
        {"/data on tmpfs", true, true, false, "/data/log/pressure_test.log.lock", 128},
        {"/data on flash, no /dev/shm, /tmp on tmpfs", false, false, true,
         "/tmp/xq_log%2Fdata%2Flog%2Fpressure_test.log.lock", 0},
        {"/data on flash, no memory-backed directory", false, false, false, nullptr, 0},
    };
    for (const World &world : worlds) {
        SCOPED_TRACE(world.name);
        SandboxOptions options;
        options.dirs = {"data/log", "tmp"};
        options.shm = world.shm;
        options.prepare = [&world](const std::string &root) {
            if (world.data_in_memory) mount_tmpfs(root + "/data/log");
            if (world.tmp_in_memory) mount_tmpfs(root + "/tmp");
        };
        Sandbox sandbox(options);
        Outcome outcome = sandbox.run([&world] {
            CHILD_CHECK_EQ(xq_data_log_init(), 0);
            for (const ChannelFile &channel : kChannels) {
                CHILD_CHECK_EQ(xq_write_log_to_data(channel.index, "a record"), 0);
                CHILD_CHECK_EQ(xq_write_log_to_data_sync(channel.index, "a synced one"), 0);
                CHILD_CHECK(contains_record(read_file(channel.path), "a synced one"));
            }
            for (const std::string &mapped : shared_file_mappings()) {
                const bool in_memory = mapped.starts_with("/dev/shm/") ||
                                       (world.tmp_in_memory && mapped.starts_with("/tmp/")) ||
                                       (world.data_in_memory && mapped.starts_with("/data/"));
                if (!in_memory) xq_test::reportf("FAIL mapped: %s", mapped.c_str());
                CHILD_CHECK(in_memory);
            }
            if (world.state != nullptr) {
                CHILD_CHECK_EQ(file_size(world.state), 128);
            } else {
                CHILD_CHECK(shared_file_mappings().empty());
            }
            CHILD_CHECK_EQ(file_size(std::string(pressure.path) + ".lock"), world.beside_size);
            return 0;
        });
        EXPECT_CHILD_OK(outcome);
    }
}

// What a seccomp profile or a filesystem may refuse on the way to the
// shared state: the channels go on, with the lock on the data file where
// the state cannot be had at all, and two processes still take turns.
TEST(SharedLockHome, RefusedMappingsFlockOrReservationLeaveTheChannelsWorking) {
    XQ_REQUIRE_PRIVILEGES();
    struct Refusal {
        const char *name;
        bool mappings;
        int flock;
        int fallocate;
    } refusals[] = {
        // JFFS2: its mmap is the kernel's read-only one.
        {"writable shared mappings (EINVAL)", true, 0, 0},
        {"flock (ENOSYS)", false, ENOSYS, 0},
        {"posix_fallocate (EPERM)", false, 0, EPERM},
        {"posix_fallocate (EOPNOTSUPP)", false, 0, EOPNOTSUPP},
    };
    for (const Refusal &refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        // /tmp on tmpfs too, as on a device: every channel meets the refusal.
        SandboxOptions options;
        options.dirs = {"tmp"};
        options.prepare = [](const std::string &root) { mount_tmpfs(root + "/tmp"); };
        Sandbox sandbox(options);
        Outcome outcome = sandbox.run([&refusal] {
            refuse_shared_writable_mappings.store(refusal.mappings);
            flock_error.store(refusal.flock);
            fallocate_error.store(refusal.fallocate);
            xq_log_init("dl", 7);
            CHILD_CHECK_EQ(xq_data_log_init(), 0);
            for (const ChannelFile &channel : kChannels) {
                CHILD_CHECK_EQ(xq_write_log_to_data(channel.index, "a record"), 0);
                CHILD_CHECK(contains_record(read_file(channel.path), "a record"));
            }
            auto *run = xq_test::shared_new<NumberedRun>();
            const pid_t other = xq_test::fork_process([run] {
                xq_data_log_deinit();
                xq_data_log_init();
                return write_run(*run, DATA_LOG_RADAR_SERIAL, 1, 2500);
            });
            run->go.store(1);
            CHILD_CHECK_EQ(write_run(*run, DATA_LOG_RADAR_SERIAL, 0, 2500), 0);
            CHILD_CHECK(xq_test::wait_for_child(other, 120000).exited_with(0));
            check_run(serial, *run, 2);
            return 0;
        });
        EXPECT_CHILD_OK(outcome);
        for (const std::string &diagnostic : xq_test::data_log_diagnostics(outcome))
            EXPECT_TRUE(diagnostic.starts_with("6 [xq_file_log] Log file initialized: "))
                << diagnostic;
    }
}

// A writer that cannot share the others' lock (its own /dev/shm in another
// mount namespace, or one that cannot map the state at all) finds their
// claim on the file and is refused, never writing at once with them; once
// they are gone it takes the file over.
TEST(SharedLockHome, WriterThatCannotSeeTheLockIsRefused) {
    XQ_REQUIRE_PRIVILEGES();
    struct Stranger {
        const char *name;
        bool own_dev_shm;
        bool no_mappings;
    } strangers[] = {
        {"another mount namespace's /dev/shm", true, false},
        {"no shared mapping", false, true},
    };
    for (const Stranger &stranger : strangers) {
        SCOPED_TRACE(stranger.name);
        SandboxOptions options;
        options.dirs = {"data/log", "tmp"};
        Sandbox sandbox(options);
        Outcome outcome = sandbox.run([&stranger] {
            int ask[2], answer[2];
            CHILD_CHECK(::pipe(ask) == 0 && ::pipe(answer) == 0);
            const pid_t other = xq_test::fork_process([&] {
                if (stranger.own_dev_shm &&
                    (::unshare(CLONE_NEWNS) != 0 ||
                     ::mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=1m,mode=1777") != 0))
                    return 90;
                refuse_shared_writable_mappings.store(stranger.no_mappings);
                char step = 0;
                while (::read(ask[0], &step, 1) == 1 && step != 'q') {
                    const auto start = std::chrono::steady_clock::now();
                    const int result = xq_write_log_to_data(DATA_LOG_FACTORY, "stranger %c", step);
                    const double seconds =
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                            .count();
                    // Refused at once, not after the whole wait.
                    const char said = result == 0 ? '0' : seconds < 2.5 ? '-' : 'w';
                    if (::write(answer[1], &said, 1) != 1) return 91;
                }
                return 0;
            });
            ::close(ask[0]);
            ::close(answer[1]);
            auto ask_other = [&](char step) {
                char said = '?';
                if (::write(ask[1], &step, 1) != 1 || ::read(answer[0], &said, 1) != 1) return '?';
                return said;
            };
            CHILD_CHECK_EQ(xq_data_log_init(), 0);
            CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_FACTORY, "mine"), 0);
            CHILD_CHECK_EQ(ask_other('a'), '-');
            CHILD_CHECK_EQ(ask_other('b'), '-');
            CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_FACTORY, "still mine"), 0);
            xq_data_log_deinit();
            // Its channel looks for the file again once a second.
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
            CHILD_CHECK_EQ(ask_other('c'), '0');
            CHILD_CHECK_EQ(ask_other('q'), '?');
            const xq_test::Ending ending = xq_test::wait_for_child(other, 20000);
            CHILD_CHECK_EQ(ending.exit_code, 0);
            const std::string content = read_file(kChannels[DATA_LOG_FACTORY].path);
            CHILD_CHECK(contains_record(content, "still mine"));
            CHILD_CHECK(!contains_record(content, "stranger a"));
            CHILD_CHECK(!contains_record(content, "stranger b"));
            CHILD_CHECK(contains_record(content, "stranger c"));
            return 0;
        });
        EXPECT_CHILD_OK(outcome);
    }
}

// ---- a lock removed under its writers -----------------------------------

// The lock (or the whole directory, by someone clearing the logs by hand)
// removed while a process writes, and a second process started after it:
// they still take turns, through the cuts, and every record is there once.
TEST(SharedLockRemoved, WritersStillExcludeEachOther) {
    XQ_REQUIRE_PRIVILEGES();
    struct Removal {
        const char *name;
        std::function<void()> remove;
        bool tmp_in_memory;
    } removals[] = {
        {"rm of the lock file beside the data file", [] { ::unlink("/tmp/radar_serial.log.lock"); },
         true},
        {"rm -f /tmp/radar_serial.log*, tmpfs",
         [] {
             ::unlink("/tmp/radar_serial.log");
             ::unlink("/tmp/radar_serial.log.lock");
         },
         true},
        {"rm of the shared state in /dev/shm",
         [] { ::unlink(xq_test::shared_memory_state_path(serial).c_str()); }, false},
        {"rm -rf of the directories",
         [] {
             ::unlink("/tmp/radar_serial.log");
             ::unlink("/tmp/radar_serial.log.lock");
             ::unlink(xq_test::shared_memory_state_path(serial).c_str());
         },
         false},
    };
    for (const Removal &removal : removals) {
        SCOPED_TRACE(removal.name);
        SandboxOptions options;
        options.dirs = {"tmp"};
        if (removal.tmp_in_memory)
            options.prepare = [](const std::string &root) { mount_tmpfs(root + "/tmp"); };
        Sandbox sandbox(options);
        Outcome outcome = sandbox.run([&removal] {
            auto *run = xq_test::shared_new<NumberedRun>();
            CHILD_CHECK_EQ(xq_data_log_init(), 0);
            // The first goes on until the second has written all of its
            // records, so that it meets the new lock.
            const pid_t first = xq_test::fork_process(
                [run] { return write_run(*run, DATA_LOG_RADAR_SERIAL, 0, 1 << 30); });
            run->go.store(1);
            CHILD_CHECK(xq_test::wait_until([run] { return run->newest[0].load() >= 200; }, 60000));
            removal.remove();
            const int removed_at = run->newest[0].load();
            const pid_t second = xq_test::fork_process([run] {
                xq_data_log_deinit();
                xq_data_log_init();
                return write_run(*run, DATA_LOG_RADAR_SERIAL, 1, 6000);
            });
            CHILD_CHECK_EQ(xq_test::wait_for_child(first, 180000).exit_code, 0);
            CHILD_CHECK_EQ(xq_test::wait_for_child(second, 180000).exit_code, 0);
            // What went into a file that was removed is gone with it.
            const xq_test::RunCheck check =
                xq_test::check_numbered_file(serial, read_file(serial.path));
            std::map<int, xq_test::WriterEnd> ends = {{0, {run->newest[0].load(), true}},
                                                      {1, {run->newest[1].load(), true}}};
            std::vector<std::string> faults = check.faults;
            xq_test::check_runs_end(check, ends, &faults);
            for (std::size_t i = 0; i < faults.size() && i < 8; ++i)
                xq_test::reportf("FAIL %s", faults[i].c_str());
            CHILD_CHECK(faults.empty());
            CHILD_CHECK(check.notes == 1);
            xq_test::reportf("removed at record %d of writer 0", removed_at);
            return 0;
        });
        EXPECT_CHILD_OK(outcome);
    }
}

// ---- processes of the previous version ------------------------------------

// The previous version kept its lock in "<path>.lock" beside every data
// file. Beside a file not on tmpfs this version holds that file empty, with
// a shared flock, for as long as it writes: a previous-version process
// joins only a lock file of 128 bytes, so it refuses the channel. One that
// a previous-version process uses (full-sized, flocked) keeps this version
// out until it is gone.
TEST(SharedLockPreviousVersion, NeverWriteAtOnceWithThisVersion) {
    XQ_REQUIRE_PRIVILEGES();
    SandboxOptions options;
    options.dirs = {"data/log"};
    Sandbox sandbox(options);
    Outcome outcome = sandbox.run([] {
        const std::string old_lock = std::string(pressure.path) + ".lock";
        xq_log_init("dl", 7);
        CHILD_CHECK_EQ(xq_data_log_init(), 0);
        CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_PRESSURE_TEST, "this version"), 0);
        {
            // What a previous-version process finds: in use, and empty.
            const int fd = ::open(old_lock.c_str(), O_RDWR | O_CLOEXEC);
            CHILD_CHECK(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK);
            CHILD_CHECK_EQ(file_size(old_lock), 0);
            ::close(fd);
        }
        xq_data_log_deinit();

        // A previous-version process that has the channel: its lock file
        // is full-sized, and it holds a shared flock on it.
        int ready[2];
        CHILD_CHECK_EQ(::pipe(ready), 0);
        const pid_t previous = xq_test::fork_process([&ready, &old_lock] {
            const int fd = ::open(old_lock.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0 || ::ftruncate(fd, 128) != 0 || ::flock(fd, LOCK_SH) != 0) return 3;
            if (::write(ready[1], "r", 1) != 1) return 4;
            ::pause();
            return 0;
        });
        char byte = 0;
        CHILD_CHECK(::read(ready[0], &byte, 1) == 1);
        CHILD_CHECK_EQ(xq_data_log_init(), 0);
        CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_PRESSURE_TEST, "beside the previous"), -1);
        CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_FACTORY, "another channel"), 0);
        ::kill(previous, SIGKILL);
        ::waitpid(previous, nullptr, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_PRESSURE_TEST, "after the previous"), 0);
        const std::string content = read_file(pressure.path);
        CHILD_CHECK(!contains_record(content, "beside the previous"));
        CHILD_CHECK(contains_record(content, "after the previous"));
        CHILD_CHECK_EQ(file_size(old_lock), 0);
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
    const std::vector<std::string> found = xq_test::data_log_diagnostics(outcome);
    const std::string refused =
        "3 [xq_file_log] Failed to open log file: "
        "/data/log/pressure_test.log.lock, errno=16";
    EXPECT_EQ(std::count(found.begin(), found.end(), refused), 1) << outcome.describe();
}

// What a reader sees of a channel under its lock.
struct ReaderView {
    bool held = false;
    std::uint64_t cut_bytes = 0;
    std::uint32_t clears = 0;
    std::string content;
};

class Reader {
  public:
    explicit Reader(const char *path) : path_(path) {
        char lock_path[xq::kPathCapacity];
        attached_ = xq::attach_lock_file(lock_, path, lock_path);
        fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
        claimed_ = attached_ && fd_ >= 0 && xq::claim_data_file(lock_, fd_);
    }
    ~Reader() {
        xq::detach_lock_file(lock_);
        if (fd_ >= 0) ::close(fd_);
    }
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    bool ready() const { return claimed_; }
    bool counts_cuts() const { return lock_.counts_cuts(); }

    ReaderView look() {
        ReaderView view;
        xq::wait_budget budget;
        xq::shared_lock_guard held(lock_, budget);
        view.held = held.held();
        if (!view.held) return view;
        view.cut_bytes = lock_.cut_bytes();
        view.clears = lock_.clear_count();
        view.content = read_file(path_);
        return view;
    }

  private:
    const char *path_;
    xq::lock_file lock_;
    int fd_ = -1;
    bool attached_ = false;
    bool claimed_ = false;
};

// ---- a reader of the shared lock ----------------------------------------

// A reader that noted where a record lay finds it again after a cut, at
// that offset less what the cut count grew by; a clear shows in the count
// of clears.
TEST(SharedLockReader, CutCountPlacesARecordAfterACut) {
    XQ_REQUIRE_PRIVILEGES();
    SandboxOptions options;
    options.dirs = {"tmp"};
    Sandbox sandbox(options);
    Outcome outcome = sandbox.run([] {
        CHILD_CHECK_EQ(xq_data_log_init(), 0);
        CHILD_CHECK(xq_test::fill_to(serial, serial.max_size - 3000, 5));
        CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "the marked record"), 0);
        Reader reader(serial.path);
        CHILD_CHECK(reader.ready() && reader.counts_cuts());
        const ReaderView before = reader.look();
        CHILD_CHECK(before.held);
        const std::size_t marked = before.content.rfind("] the marked record\n");
        CHILD_CHECK(marked != std::string::npos);
        for (int i = 0; file_size(serial.path) > serial.max_size / 2 + 4000 || i == 0; ++i)
            CHILD_CHECK_EQ(
                xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "%s", pattern_text(i, 1000).c_str()),
                0);
        const ReaderView after = reader.look();
        CHILD_CHECK(after.held);
        CHILD_CHECK(after.cut_bytes > before.cut_bytes);
        const std::size_t moved = static_cast<std::size_t>(after.cut_bytes - before.cut_bytes);
        CHILD_CHECK(moved <= marked);
        if (moved <= marked)
            CHILD_CHECK_EQ(after.content.compare(marked - moved, 20, "] the marked record\n"), 0);
        CHILD_CHECK_EQ(xq_clear_data_log(DATA_LOG_RADAR_SERIAL), 0);
        CHILD_CHECK_EQ(reader.look().clears, after.clears + 1);
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

}  // namespace
