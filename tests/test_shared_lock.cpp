// The lock a data file's processes share, seen from outside the library:
// where it lives for each user and device, what a seccomp profile or a
// filesystem may refuse on the way to it, what other local users can do to
// root's records through the names they can reach, the lock or the log
// folder removed under their writers, the errno of every refusal, and a
// reader that follows the file by its counts (this program holds its own
// copy of the lock's code, as the xq-log tool does).
//
// This program defines mmap, flock, posix_fallocate and write itself; the
// library's calls bind to these, which pass them on to the C library unless
// a scenario has asked them to refuse (a seccomp profile: flock, block
// reservation, writable shared mappings) or to raise a signal, so that a
// handler's record comes while its thread is inside the library.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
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

// Set while the scenario has one thread, read by mmap, which a sanitizer's
// runtime calls before it can watch memory: a plain flag.
bool refuse_shared_writable_mappings = false;
std::atomic<int> flock_error{0};
std::atomic<int> fallocate_error{0};
// The next flock raises SIGUSR1 first: a handler's record then comes while
// its thread opens a channel.
std::atomic<bool> signal_at_next_flock{false};
// A write of a record holding this text raises SIGUSR1 first: a handler's
// record then comes while its thread writes on the channel.
constexpr const char kSignalMarker[] = "SIGNAL-HERE";

using xq_test::next_definition;

}  // namespace

extern "C" {

// Straight to the kernel, not through dlsym, and not watched by
// ThreadSanitizer: its runtime maps memory before either is ready.
__attribute__((no_sanitize("thread"))) void *mmap(void *address, size_t length, int protection,
                                                  int flags, int fd, off_t offset) {
    if (refuse_shared_writable_mappings && fd >= 0 && (flags & MAP_SHARED) != 0 &&
        (protection & PROT_WRITE) != 0) {
        errno = EINVAL;
        return MAP_FAILED;
    }
#if defined(SYS_mmap2)
    return reinterpret_cast<void *>(::syscall(SYS_mmap2, address, length, protection, flags, fd,
                                              static_cast<long>(offset / 4096)));
#else
    return reinterpret_cast<void *>(
        ::syscall(SYS_mmap, address, length, protection, flags, fd, offset));
#endif
}

int flock(int fd, int operation) {
    static const auto real = next_definition<int (*)(int, int)>("flock");
    if (signal_at_next_flock.exchange(false)) ::raise(SIGUSR1);
    if (const int error = flock_error.load(); error != 0) {
        errno = error;
        return -1;
    }
    return real(fd, operation);
}

int posix_fallocate(int fd, off_t offset, off_t length) {
    static const auto real = next_definition<int (*)(int, off_t, off_t)>(
        xq_test::offset_call("posix_fallocate", "posix_fallocate64"));
    if (const int error = fallocate_error.load(); error != 0) return error;
    return real(fd, offset, length);
}

ssize_t write(int fd, const void *buffer, size_t count) {
    static const auto real = next_definition<ssize_t (*)(int, const void *, size_t)>("write");
    if (::memmem(buffer, count, kSignalMarker, sizeof kSignalMarker - 1) != nullptr)
        ::raise(SIGUSR1);
    return real(fd, buffer, count);
}

}  // extern "C"

namespace {

using xq_test::ChannelFile;
using xq_test::file_exists;
using xq_test::file_size;
using xq_test::kChannels;
using xq_test::Outcome;
using xq_test::pattern_text;
using xq_test::read_file;
using xq_test::Sandbox;
using xq_test::SandboxOptions;

constexpr uid_t kOtherUser = 4321;
const ChannelFile &pressure = kChannels[DATA_LOG_PRESSURE_TEST];
const ChannelFile &factory = kChannels[DATA_LOG_FACTORY];
const ChannelFile &serial = kChannels[DATA_LOG_RADAR_SERIAL];

void mount_tmpfs(const std::string &dir, const char *data = "size=4m") {
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, data) != 0) _exit(121);
}

// A folder on a filesystem that is not in memory, as on the device's flash,
// wherever the sandbox sits: an overlay (its upper layer on a tmpfs of its
// own) is neither tmpfs nor ramfs.
void mount_disk_like(const std::string &root, const std::string &inside, mode_t mode) {
    const std::string dir = root + inside;
    ::mkdir(dir.c_str(), 0755);
    struct statfs fs;
    const bool in_memory =
        ::statfs(dir.c_str(), &fs) == 0 && (static_cast<std::uint32_t>(fs.f_type) == TMPFS_MAGIC ||
                                            static_cast<std::uint32_t>(fs.f_type) == RAMFS_MAGIC);
    if (in_memory) {
        std::string layers = root + "/.layers";
        for (const char c : inside)
            layers += c == '/' ? '_' : c;
        ::mkdir(layers.c_str(), 0700);
        mount_tmpfs(layers, "size=1m");
        for (const char *part : {"/lower", "/upper", "/work"})
            ::mkdir((layers + part).c_str(), 0755);
        const std::string data = "lowerdir=" + layers + "/lower,upperdir=" + layers +
                                 "/upper,workdir=" + layers + "/work";
        if (::mount("overlay", dir.c_str(), "overlay", 0, data.c_str()) != 0) _exit(123);
    }
    if (::chmod(dir.c_str(), mode) != 0) _exit(124);
}

bool become_other_user() {
    return ::setresgid(kOtherUser, kOtherUser, kOtherUser) == 0 &&
           ::setresuid(kOtherUser, kOtherUser, kOtherUser) == 0;
}

// The names in a folder, sorted; "?" when it cannot be read.
std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = ::opendir(dir.c_str());
    if (d == nullptr) return {"?"};
    // The 64-bit call: under qemu-user, the 32-bit one fails on the
    // host's 64-bit directory offsets.
    while (const dirent64 *entry = ::readdir64(d)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::string joined(const std::vector<std::string> &names) {
    std::string text;
    for (const std::string &name : names)
        text += (text.empty() ? "" : " ") + name;
    return text;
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

long count_of(const std::vector<std::string> &lines, const std::string &line) {
    return std::count(lines.begin(), lines.end(), line);
}

bool robust_futex_list_kept() {
    void *head = nullptr;
    size_t length = 0;
    return ::syscall(SYS_get_robust_list, 0, &head, &length) == 0;
}

// Holds a channel's shared lock through a mapping of its own, and stops;
// its pid, to kill it by.
pid_t stopped_holder(const ChannelFile &channel) {
    const pid_t holder = xq_test::fork_process([&channel] {
        const int fd = ::open(xq_test::shared_state_path(channel).c_str(), O_RDWR | O_CLOEXEC);
        void *mapping = ::mmap(nullptr, 128, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        // A writer's shared flock: without one, the state is stale to
        // the next process that attaches it.
        if (mapping == MAP_FAILED || ::flock(fd, LOCK_SH) != 0) return 3;
        // The mutex sits behind the state's 16-byte header.
        auto *mutex = reinterpret_cast<pthread_mutex_t *>(static_cast<char *>(mapping) + 16);
        if (::pthread_mutex_lock(mutex) != 0) return 4;
        ::raise(SIGSTOP);
        return 0;
    });
    int status = 0;
    ::waitpid(holder, &status, WUNTRACED);
    CHILD_CHECK(WIFSTOPPED(status));
    return holder;
}

void end_process(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// Numbered records of several writers on one channel, each refused one
// tried again under its number, so that every number returned 0 once.
struct NumberedRun {
    std::atomic<int> go{0};
    std::atomic<int> stop{0};
    std::atomic<int> newest[4] = {-1, -1, -1, -1};
    std::atomic<int> refused{0};
};

// Writes until `count` records returned 0, or until stop is set; the first
// to reach its count sets it, so that every writer's newest record is in
// the newest half that the cuts keep.
int write_run(NumberedRun &run, int channel, int writer, int count) {
    while (run.go.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int n = run.newest[writer].load() + 1; n < count && run.stop.load() == 0;) {
        if (xq_test::write_numbered(channel, writer, n) == 0) {
            run.newest[writer].store(n++);
            continue;
        }
        run.refused.fetch_add(1);
        if (std::chrono::steady_clock::now() > give_up) return 3;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    run.stop.store(1);
    return 0;
}

// Every line whole, no record lost or twice, each writer's newest there.
void check_run(const ChannelFile &channel, const NumberedRun &run, int writers) {
    const xq_test::RunCheck check = xq_test::check_numbered_file(channel, read_file(channel.path));
    std::map<int, xq_test::WriterEnd> ends;
    for (int w = 0; w < writers; ++w)
        ends[w] = {run.newest[w].load(), true};
    std::vector<std::string> faults = check.faults;
    xq_test::check_runs_end(check, ends, &faults);
    for (std::size_t i = 0; i < faults.size() && i < 8; ++i)
        xq_test::reportf("FAIL %s", faults[i].c_str());
    CHILD_CHECK(faults.empty());
}

// Records of 1000 characters from a file `room` bytes short of its limit:
// all must land, and the file is cut among them.
void records_through_a_cut(const ChannelFile &channel, long room, int records) {
    // The first record of a process writes its start banner too.
    CHILD_CHECK_EQ(xq_write_log_to_data(channel.index, "before the fill"), 0);
    CHILD_CHECK(xq_test::fill_to(channel, channel.max_size - room, 3));
    int refused = 0;
    for (int i = 0; i < records; ++i) {
        if (xq_write_log_to_data(channel.index, "%s", pattern_text(i, 1000).c_str()) != 0) {
            if (refused++ < 3) xq_test::reportf("FAIL record %d refused, errno=%d", i, errno);
        }
    }
    CHILD_CHECK_EQ(refused, 0);
    const std::string content = read_file(channel.path);
    CHILD_CHECK_EQ(xq_test::note_kept(content.substr(0, content.find('\n'))), channel.kept());
    CHILD_CHECK(contains_record(content, pattern_text(records - 1, 1000)));
}

// ---- where the lock lives ------------------------------------------------

// Each user's lock lives in a folder of its own in memory, which no one
// else may enter, and nothing of the lock or of a cut stays beside the data
// files; where no memory-backed folder can hold it, the channels are
// refused (ENOLCK). A /dev/shm that all may write without the sticky bit
// lets any user replace what another made there: it is passed over.
TEST(SharedLockHome, EachUsersLockInAFolderOfItsOwnAndNothingBesideTheData) {
    XQ_REQUIRE_PRIVILEGES();
    struct Home {
        const char *name;
        bool run_in_memory;
        bool shm;
        mode_t shm_mode;  // 0: as the sandbox makes it (sticky, 1777)
        bool tmp_in_memory;
        uid_t uid;
        mode_t umask;
        const char *folder;  // nullptr: refused, ENOLCK
    } homes[] = {
        {"root, /run a tmpfs of root's", true, true, 0, false, 0, 022, "/run/xq_log"},
        {"root under umask 000", true, true, 0, false, 0, 0, "/run/xq_log"},
        {"root, /run not in memory", false, true, 0, false, 0, 022, "/dev/shm/xq_log.0"},
        {"another user", true, true, 0, false, kOtherUser, 022, "/dev/shm/xq_log.4321"},
        {"another user under umask 000", true, true, 0, false, kOtherUser, 0,
         "/dev/shm/xq_log.4321"},
        {"root, /dev/shm 0777 without the sticky bit, /tmp a sticky tmpfs", false, true, 0777, true,
         0, 022, "/tmp/xq_log.0"},
        {"no memory-backed folder", false, false, 0, false, 0, 022, nullptr},
    };
    for (const Home &home : homes) {
        SCOPED_TRACE(home.name);
        SandboxOptions options;
        options.dirs = {"data/log"};
        options.run = home.run_in_memory;
        options.shm = home.shm;
        options.prepare = [&home](const std::string &root) {
            if (!home.run_in_memory) mount_disk_like(root, "/run", 0755);
            if (home.shm_mode != 0 && ::chmod((root + "/dev/shm").c_str(), home.shm_mode) != 0)
                _exit(124);
            if (home.tmp_in_memory) {
                ::mkdir((root + "/tmp").c_str(), 01777);
                mount_tmpfs(root + "/tmp", "size=4m,mode=1777");
            } else {
                mount_disk_like(root, "/tmp", 01777);
            }
            if (::chmod(root.c_str(), 0755) != 0 ||
                ::chown((root + "/data/log").c_str(), home.uid, home.uid) != 0)
                _exit(124);
        };
        Sandbox sandbox(options);
        Outcome outcome = sandbox.run([&home] {
            xq_log_init("dl", 7);
            if (home.uid != 0) CHILD_CHECK(become_other_user());
            ::umask(home.umask);
            CHILD_CHECK_EQ(xq_data_log_init(), 0);
            for (const ChannelFile &channel : kChannels) {
                errno = 0;
                const int result = xq_write_log_to_data(channel.index, "a record");
                if (home.folder == nullptr) {
                    CHILD_CHECK_EQ(result, -1);
                    CHILD_CHECK_EQ(errno, ENOLCK);
                    continue;
                }
                CHILD_CHECK_EQ(result, 0);
                struct stat st;
                CHILD_CHECK(::stat(channel.path, &st) == 0 && (st.st_mode & 07777) == 0644 &&
                            st.st_uid == home.uid);
                const std::string state = xq_test::shared_state_path(channel, home.folder);
                CHILD_CHECK(::lstat(state.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                            (st.st_mode & 07777) == 0600 && st.st_uid == home.uid &&
                            st.st_size == 128);
            }
            if (home.folder == nullptr) {
                CHILD_CHECK(shared_file_mappings().empty());
                return 0;
            }
            struct stat st;
            CHILD_CHECK(::lstat(home.folder, &st) == 0 && S_ISDIR(st.st_mode) &&
                        (st.st_mode & 07777) == 0700 && st.st_uid == home.uid);
            for (const std::string &mapped : shared_file_mappings()) {
                if (!mapped.starts_with(std::string(home.folder) + "/"))
                    xq_test::reportf("FAIL mapped: %s", mapped.c_str());
                CHILD_CHECK(mapped.starts_with(std::string(home.folder) + "/"));
            }
            records_through_a_cut(factory, 20000, 30);
            records_through_a_cut(serial, 20000, 30);
            for (const ChannelFile &channel : kChannels)
                CHILD_CHECK_EQ(xq_clear_data_log(channel.index), 0);
            CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_FACTORY, "after the clear"), 0);
            const std::string data_log = joined(names_in("/data/log"));
            const std::string tmp = joined(names_in("/tmp"));
            CHILD_CHECK_EQ(data_log, std::string("factory.log pressure_test.log"));
            CHILD_CHECK_EQ(tmp, std::string(home.tmp_in_memory ? "radar_serial.log xq_log.0"
                                                               : "radar_serial.log"));
            if (home.shm_mode != 0) CHILD_CHECK(names_in("/dev/shm").empty());
            return 0;
        });
        EXPECT_CHILD_OK(outcome);
        if (home.folder == nullptr) {
            // Said once for each channel, at the start.
            const std::vector<std::string> said = xq_test::data_log_diagnostics(outcome);
            for (const ChannelFile &channel : kChannels) {
                EXPECT_EQ(count_of(said, "3 [xq_file_log] Failed to open log file: " +
                                             xq_test::shared_state_path(channel) +
                                             ", errno=" + std::to_string(ENOLCK)),
                          1)
                    << outcome.describe();
            }
        }
    }
}

// What a seccomp profile may refuse on the way to the shared state. Block
// reservation refused: the state's bytes are written instead, and two
// processes still take turns. flock or writable shared mappings refused: no
// lock can be had, so the channels are refused with the call's errno, said
// once for each channel however often the records look again.
TEST(SharedLockHome, RefusedReservationFlockOrMappings) {
    XQ_REQUIRE_PRIVILEGES();
    struct Refusal {
        const char *name;
        bool mappings;
        int flock;
        int fallocate;
        int refused_with;  // 0: the channels work
    } refusals[] = {
        {"posix_fallocate (EPERM)", false, 0, EPERM, 0},
        {"posix_fallocate (EOPNOTSUPP)", false, 0, EOPNOTSUPP, 0},
        {"flock (ENOSYS)", false, ENOSYS, 0, ENOSYS},
        {"writable shared mappings (EINVAL)", true, 0, 0, EINVAL},
    };
    for (const Refusal &refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        SandboxOptions options;
        options.dirs = {"tmp"};
        Sandbox sandbox(options);
        Outcome outcome = sandbox.run([&refusal] {
            refuse_shared_writable_mappings = refusal.mappings;
            flock_error.store(refusal.flock);
            fallocate_error.store(refusal.fallocate);
            xq_log_init("dl", 7);
            CHILD_CHECK_EQ(xq_data_log_init(), 0);
            if (refusal.refused_with != 0) {
                for (int round = 0; round < 2; ++round) {
                    // The second round in a later second: the records look
                    // for the lock again.
                    if (round == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
                    for (const ChannelFile &channel : kChannels) {
                        errno = 0;
                        CHILD_CHECK_EQ(xq_write_log_to_data(channel.index, "a record"), -1);
                        CHILD_CHECK_EQ(errno, refusal.refused_with);
                    }
                }
                return 0;
            }
            for (const ChannelFile &channel : kChannels) {
                CHILD_CHECK_EQ(xq_write_log_to_data(channel.index, "a record"), 0);
                CHILD_CHECK_EQ(file_size(xq_test::shared_state_path(channel)), 128);
            }
            auto *run = xq_test::shared_new<NumberedRun>();
            const pid_t other = xq_test::fork_process([run] {
                xq_data_log_deinit();
                xq_data_log_init();
                return write_run(*run, DATA_LOG_RADAR_SERIAL, 1, 1000);
            });
            run->go.store(1);
            CHILD_CHECK_EQ(write_run(*run, DATA_LOG_RADAR_SERIAL, 0, 1000), 0);
            CHILD_CHECK(xq_test::wait_for_child(other, 120000).exited_with(0));
            CHILD_CHECK_EQ(run->refused.load(), 0);
            check_run(serial, *run, 2);
            return 0;
        });
        EXPECT_CHILD_OK(outcome);
        const std::vector<std::string> said = xq_test::data_log_diagnostics(outcome);
        for (const ChannelFile &channel : kChannels) {
            const std::string failed =
                "3 [xq_file_log] Failed to open log file: " + xq_test::shared_state_path(channel) +
                ", errno=" + std::to_string(refusal.refused_with);
            EXPECT_EQ(count_of(said, failed), refusal.refused_with != 0 ? 1 : 0)
                << outcome.describe();
        }
        for (const std::string &line : said) {
            EXPECT_TRUE(line.starts_with("6 [xq_file_log] Log file initialized: ") ||
                        line.starts_with("3 [xq_file_log] Failed to open log file: "))
                << line;
        }
    }
}

// ---- other users ---------------------------------------------------------

// Plants what another user can make in a folder that all may write.
enum class Plant { empty_file, garbage, link_to_the_data, fifo, file_open_to_all, folder };

int plant(const std::string &path, Plant kind) {
    switch (kind) {
        case Plant::empty_file:
        case Plant::garbage:
        case Plant::file_open_to_all: {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) return 10;
            const std::string bytes = kind == Plant::garbage ? pattern_text(9, 128) : "";
            const bool made =
                ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                (kind != Plant::file_open_to_all || ::fchmod(fd, 0666) == 0);
            ::close(fd);
            return made ? 0 : 11;
        }
        case Plant::link_to_the_data:
            return ::symlink(factory.path, path.c_str()) == 0 ? 0 : 12;
        case Plant::fifo:
            return ::mkfifo(path.c_str(), 0666) == 0 ? 0 : 13;
        case Plant::folder:
            return ::mkdir(path.c_str(), 0777) == 0 && ::chmod(path.c_str(), 0777) == 0 ? 0 : 14;
    }
    return 15;
}

// A descriptor of root's data file, read-only: all that another user may
// open of it.
int open_roots_file(const ChannelFile &channel) {
    return ::open(channel.path, O_RDONLY | O_CLOEXEC);
}

int read_lock(int fd, int command, off_t start, off_t length) {
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    return ::fcntl(fd, command, &lock) == 0 ? 0 : 20;
}

// No other local user can stop, delay or refuse root's records, whatever
// it makes first where all may write (the names of the earlier home of the
// lock in /dev/shm, root's own folder there where root has no /run of its
// own, the name of a cut's new file), whatever lock it takes on root's
// data file, and it cannot open root's lock at all. What it did stays in
// place (its process too) while root writes records through a cut.
TEST(OtherUsers, CannotStopDelayOrRefuseRootsRecords) {
    XQ_REQUIRE_PRIVILEGES();
    const std::string earlier_home = "/dev/shm/xq_log%2Fdata%2Flog%2Ffactory.log.lock";
    struct Intrusion {
        std::string name;
        const ChannelFile *channel;
        // Done once root has written its first record, not before.
        bool after_roots_start;
        bool run_in_memory;
        std::function<int()> act;
    };
    std::vector<Intrusion> intrusions = {
        {"/dev/shm/xq_log.0 a folder of its own, root without its /run", &factory, false, false,
         [] { return plant("/dev/shm/xq_log.0", Plant::folder); }},
        {"/dev/shm/xq_log.0 a link to a folder of its own, root without its /run", &factory, false,
         false,
         [] {
             return plant("/dev/shm/mine", Plant::folder) == 0 &&
                            ::symlink("/dev/shm/mine", "/dev/shm/xq_log.0") == 0
                        ? 0
                        : 16;
         }},
        {"/dev/shm/xq_log.0 a file, root without its /run", &factory, false, false,
         [] { return plant("/dev/shm/xq_log.0", Plant::garbage); }},
        {"/tmp/radar_serial.log.cut planted before root's cut", &serial, true, true,
         [] { return plant("/tmp/radar_serial.log.cut", Plant::file_open_to_all); }},
        {"an OFD read lock on the whole of root's data file", &factory, true, true,
         [] { return read_lock(open_roots_file(factory), F_OFD_SETLK, 0, 0); }},
        {"a read lock on the whole of root's data file", &factory, true, true,
         [] { return read_lock(open_roots_file(factory), F_SETLK, 0, 0); }},
        {"flock(LOCK_EX) of root's data file, read-only", &factory, true, true,
         [] { return ::flock(open_roots_file(factory), LOCK_EX | LOCK_NB) == 0 ? 0 : 21; }},
        {"an open of root's lock", &factory, true, true,
         [] {
             for (const int flags : {O_RDONLY, O_RDWR}) {
                 const int fd =
                     ::open(xq_test::shared_state_path(factory).c_str(), flags | O_CLOEXEC);
                 if (fd >= 0 || errno != EACCES) return 22;
             }
             return 0;
         }},
    };
    const std::pair<const char *, Plant> earlier_plants[] = {
        {"empty file", Plant::empty_file},
        {"garbage", Plant::garbage},
        {"link to root's data file", Plant::link_to_the_data},
        {"FIFO", Plant::fifo},
        {"file open to all", Plant::file_open_to_all},
        {"folder", Plant::folder},
    };
    for (const auto &[what, kind] : earlier_plants) {
        intrusions.push_back({"the earlier home of the lock in /dev/shm, a " + std::string(what),
                              &factory, false, true,
                              [&earlier_home, kind] { return plant(earlier_home, kind); }});
    }
    for (const Intrusion &intrusion : intrusions) {
        SCOPED_TRACE(intrusion.name);
        SandboxOptions options;
        options.dirs = {"data/log", "tmp"};
        options.run = intrusion.run_in_memory;
        options.prepare = [](const std::string &root) {
            if (::chmod(root.c_str(), 0755) != 0 || ::chmod((root + "/tmp").c_str(), 01777) != 0)
                _exit(124);
        };
        Sandbox sandbox(options);
        Outcome outcome = sandbox.run([&intrusion] {
            xq_log_init("dl", 7);
            if (intrusion.after_roots_start)
                CHILD_CHECK_EQ(xq_write_log_to_data(intrusion.channel->index, "root's first"), 0);
            int done[2];
            CHILD_CHECK_EQ(::pipe(done), 0);
            const pid_t other = xq_test::fork_process([&] {
                if (!become_other_user()) return 90;
                const char result = static_cast<char>(intrusion.act());
                if (::write(done[1], &result, 1) != 1) return 91;
                // What it holds, it holds until root is done.
                ::pause();
                return 0;
            });
            char result = -1;
            CHILD_CHECK(::read(done[0], &result, 1) == 1);
            CHILD_CHECK_EQ(static_cast<int>(result), 0);
            records_through_a_cut(*intrusion.channel, 25000, 50);
            end_process(other);
            return 0;
        });
        EXPECT_CHILD_OK(outcome);
        for (const std::string &line : xq_test::data_log_diagnostics(outcome))
            EXPECT_TRUE(line.starts_with("6 [xq_file_log] Log file initialized: ")) << line;
    }
}

// ---- removed under the writers -----------------------------------------

// The log folder removed ("rm -rf /data/log") while four threads write:
// the next record makes it again, no record is refused a second after, and
// every record from the new file on is there, whole and once. The removal
// is said once. Removed in one step (moved away, then emptied): rm's own
// unlinks race the writers, which make the file again before its rmdir.
TEST(SharedLockRemoved, LogFolderRemovedUnderFourWritersIsMadeAgain) {
    XQ_REQUIRE_PRIVILEGES();
    SandboxOptions options;
    options.dirs = {"data/log", "tmp"};
    Sandbox sandbox(options);
    Outcome outcome = sandbox.run([] {
        xq_log_init("dl", 7);
        CHILD_CHECK_EQ(xq_data_log_init(), 0);
        NumberedRun run;
        using clock = std::chrono::steady_clock;
        std::atomic<clock::rep> removed_at{clock::time_point::max().time_since_epoch().count()};
        std::atomic<int> refused_later{0};
        std::vector<std::thread> writers;
        for (int w = 0; w < 4; ++w) {
            writers.emplace_back([&, w] {
                for (int n = 0; run.stop.load() == 0;) {
                    if (xq_test::write_numbered(DATA_LOG_FACTORY, w, n) == 0) {
                        run.newest[w].store(n++);
                        continue;
                    }
                    const auto since = clock::now().time_since_epoch().count() - removed_at.load();
                    if (since > std::chrono::duration_cast<clock::duration>(std::chrono::seconds(1))
                                    .count())
                        refused_later.fetch_add(1);
                    run.refused.fetch_add(1);
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
        }
        auto each_wrote = [&run](const std::vector<int> &at_least) {
            return xq_test::wait_until(
                [&] {
                    for (int w = 0; w < 4; ++w)
                        if (run.newest[w].load() < at_least[static_cast<std::size_t>(w)])
                            return false;
                    return true;
                },
                60000);
        };
        CHILD_CHECK(each_wrote({50, 50, 50, 50}));
        CHILD_CHECK_EQ(::rename("/data/log", "/data/removed"), 0);
        for (const std::string &name : names_in("/data/removed"))
            ::unlink(("/data/removed/" + name).c_str());
        CHILD_CHECK_EQ(::rmdir("/data/removed"), 0);
        removed_at.store(clock::now().time_since_epoch().count());
        std::vector<int> after;
        for (int w = 0; w < 4; ++w)
            after.push_back(run.newest[w].load() + 200);
        CHILD_CHECK(each_wrote(after));
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        const std::vector<int> later = {run.newest[0].load() + 20, run.newest[1].load() + 20,
                                        run.newest[2].load() + 20, run.newest[3].load() + 20};
        CHILD_CHECK(each_wrote(later));
        run.stop.store(1);
        for (std::thread &writer : writers)
            writer.join();
        // A writer that a loaded machine held back may have had all its
        // records cut away by the others': each ends with one more.
        for (int w = 0; w < 4; ++w) {
            const int next = run.newest[w].load() + 1;
            CHILD_CHECK_EQ(xq_test::write_numbered(DATA_LOG_FACTORY, w, next), 0);
            run.newest[w].store(next);
        }
        CHILD_CHECK_EQ(refused_later.load(), 0);
        CHILD_CHECK(file_exists("/data/log/factory.log"));
        check_run(factory, run, 4);
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
    const std::vector<std::string> said = xq_test::data_log_diagnostics(outcome);
    EXPECT_EQ(count_of(said,
                       "4 [xq_file_log] Log file was removed or replaced, opened again: "
                       "/data/log/factory.log"),
              1)
        << outcome.describe();
    EXPECT_EQ(said.size(), 4u) << outcome.describe();
}

// The lock removed under an idle writer and two busy ones: each busy one
// finds it gone at its next look, a second at most, and goes to the new
// lock, where they exclude each other again through the cuts (every record
// in the file from then on whole and once), whatever the idle one does
// when it comes back. Each process says it once.
TEST(SharedLockRemoved, WritersMoveToTheNewLockAndExcludeEachOther) {
    XQ_REQUIRE_PRIVILEGES();
    struct Removal {
        const char *name;
        std::function<void()> remove;
    } removals[] = {
        {"rm -f of the lock file",
         [] { CHILD_CHECK_EQ(::unlink(xq_test::shared_state_path(serial).c_str()), 0); }},
        {"rm -rf /run/xq_log",
         [] {
             for (const std::string &name : names_in("/run/xq_log"))
                 CHILD_CHECK_EQ(::unlink(("/run/xq_log/" + name).c_str()), 0);
             CHILD_CHECK_EQ(::rmdir("/run/xq_log"), 0);
         }},
    };
    for (const Removal &removal : removals) {
        SCOPED_TRACE(removal.name);
        SandboxOptions options;
        options.dirs = {"tmp"};
        Sandbox sandbox(options);
        Outcome outcome = sandbox.run([&removal] {
            xq_log_init("dl", 7);
            auto *run = xq_test::shared_new<NumberedRun>();
            // This process is the idle one.
            CHILD_CHECK_EQ(xq_data_log_init(), 0);
            CHILD_CHECK_EQ(xq_test::write_numbered(DATA_LOG_RADAR_SERIAL, 2, 0), 0);
            run->newest[2].store(0);
            std::vector<pid_t> busy;
            for (int w = 0; w < 2; ++w) {
                busy.push_back(xq_test::fork_process([run, w] {
                    xq_data_log_deinit();
                    xq_data_log_init();
                    return write_run(*run, DATA_LOG_RADAR_SERIAL, w, 1 << 30);
                }));
            }
            run->go.store(1);
            auto both_at = [run](int first, int second) {
                return xq_test::wait_until(
                    [&] {
                        return run->newest[0].load() >= first && run->newest[1].load() >= second;
                    },
                    120000);
            };
            CHILD_CHECK(both_at(100, 100));
            removal.remove();
            // Past their next look.
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
            const int moved[2] = {run->newest[0].load(), run->newest[1].load()};
            CHILD_CHECK(both_at(moved[0] + 1, moved[1] + 1));
            for (int n = 1; n <= 20; ++n) {
                CHILD_CHECK_EQ(xq_test::write_numbered(DATA_LOG_RADAR_SERIAL, 2, n), 0);
                run->newest[2].store(n);
            }
            // Enough for more than a file's worth after the move.
            CHILD_CHECK(both_at(moved[0] + 1000, moved[1] + 1000));
            run->stop.store(1);
            for (const pid_t pid : busy)
                CHILD_CHECK(xq_test::wait_for_child(pid, 120000).exited_with(0));
            // A busy writer that a loaded machine held back may have had all
            // its records cut away by the other's: each ends with one more.
            for (int w = 0; w < 2; ++w) {
                const int next = run->newest[w].load() + 1;
                CHILD_CHECK_EQ(xq_test::write_numbered(DATA_LOG_RADAR_SERIAL, w, next), 0);
                run->newest[w].store(next);
            }
            CHILD_CHECK_EQ(run->refused.load(), 0);
            const xq_test::RunCheck check =
                xq_test::check_numbered_file(serial, read_file(serial.path));
            std::vector<std::string> faults = check.faults;
            xq_test::check_runs_end(check,
                                    {{0, {run->newest[0].load(), true}},
                                     {1, {run->newest[1].load(), true}},
                                     {2, {run->newest[2].load(), false}}},
                                    &faults);
            for (int w = 0; w < 2; ++w) {
                const auto found = check.runs.find(w);
                if (found != check.runs.end() && found->second.first <= moved[w])
                    faults.push_back("writer " + std::to_string(w) + " kept from before the move");
            }
            for (std::size_t i = 0; i < faults.size() && i < 8; ++i)
                xq_test::reportf("FAIL %s", faults[i].c_str());
            CHILD_CHECK(faults.empty());
            return 0;
        });
        EXPECT_CHILD_OK(outcome);
        const std::vector<std::string> said = xq_test::data_log_diagnostics(outcome);
        EXPECT_EQ(
            count_of(said, "4 [xq_file_log] Lock file was removed or replaced, taken again: " +
                               xq_test::shared_state_path(serial)),
            3)
            << outcome.describe();
        for (const std::string &line : said)
            EXPECT_FALSE(line.starts_with("3 ")) << line;
    }
}

// ---- a clear that cannot have the lock ----------------------------------

// A clear waits five seconds in all for a holder of the shared lock that
// never lets go (stopped), then says it failed (ETIMEDOUT) and leaves the
// file as it was: it never goes ahead without the lock. With the channel
// open, and between deinit and the next init, where it attaches the lock
// for itself.
TEST(SharedLockClear, HolderThatNeverLetsGoFailsTheClearAndLeavesTheFile) {
    XQ_REQUIRE_PRIVILEGES();
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer builds wait for the shared lock without a bound";
#endif
    for (const bool inited : {true, false}) {
        SCOPED_TRACE(inited ? "channel open" : "after deinit");
        SandboxOptions options;
        options.dirs = {"data/log"};
        Sandbox sandbox(options);
        Outcome outcome = sandbox.run([inited] {
            xq_log_init("dl", 7);
            for (int i = 0; i < 20; ++i)
                CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_FACTORY, "record %d", i), 0);
            if (!inited) xq_data_log_deinit();
            struct stat before;
            CHILD_CHECK_EQ(::stat(factory.path, &before), 0);
            const std::string content = read_file(factory.path);
            const pid_t holder = stopped_holder(factory);
            errno = 0;
            CHILD_CHECK_EQ(xq_clear_data_log(DATA_LOG_FACTORY), -1);
            CHILD_CHECK_EQ(errno, ETIMEDOUT);
            struct stat after;
            CHILD_CHECK(::stat(factory.path, &after) == 0 && after.st_ino == before.st_ino);
            CHILD_CHECK(read_file(factory.path) == content);
            ::kill(holder, SIGKILL);
            ::waitpid(holder, nullptr, 0);
            // The holder's death hands the lock on where the kernel keeps
            // the robust list: the clear then goes ahead.
            if (robust_futex_list_kept()) {
                CHILD_CHECK_EQ(xq_clear_data_log(DATA_LOG_FACTORY), 0);
                CHILD_CHECK_EQ(file_size(factory.path), 0);
            }
            return 0;
        });
        EXPECT_CHILD_OK(outcome);
        const std::vector<std::string> said = xq_test::data_log_diagnostics(outcome);
        EXPECT_EQ(count_of(said, "6 [xq_file_log] Log file cleared: /data/log/factory.log"),
                  robust_futex_list_kept() ? 1 : 0)
            << outcome.describe();
    }
}

// ---- errno ---------------------------------------------------------------

// What a signal handler's record got, while its thread was inside the
// library on the same channel.
std::atomic<int> handler_result{1};
std::atomic<int> handler_errno{0};

void record_from_a_handler(int) {
    const int saved = errno;
    handler_result.store(xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "from the handler"));
    handler_errno.store(errno);
    errno = saved;
}

bool handle_with_a_record() {
    struct sigaction action {};
    action.sa_handler = record_from_a_handler;
    return ::sigaction(SIGUSR1, &action, nullptr) == 0;
}

// The handler's result, with its errno, as the call's.
int handlers_result() {
    errno = handler_errno.load();
    return handler_result.load();
}

// Every refusal says why in errno: one row for each cause, its setup and
// the call that meets it. Those that come from what is at the path say the
// same again at the next record, which looks for the file once more.
TEST(DataLogErrno, EveryRefusalSetsErrno) {
    XQ_REQUIRE_PRIVILEGES();
    struct Refusal {
        const char *name;
        std::function<void(const std::string &root)> prepare;
        // Runs in the scenario first; a process it leaves to end, or 0.
        std::function<pid_t()> setup;
        std::function<int()> call;
        int expected;
        bool twice;
    };
    const auto nothing = [](const std::string &) {};
    const auto no_setup = [] { return pid_t{0}; };
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
    const Refusal refusals[] = {
        {"index -1", nothing, no_setup, [] { return xq_write_log_to_data(-1, "x"); }, EINVAL, true},
        {"index 3, synced", nothing, no_setup, [] { return xq_write_log_to_data_sync(3, "x"); },
         EINVAL, true},
        {"clear of index 3", nothing, no_setup, [] { return xq_clear_data_log(3); }, EINVAL, true},
        {"NULL format", nothing, no_setup, [] { return xq_write_log_to_data(0, nullptr); }, EINVAL,
         true},
        {"channel not open: /data a regular file",
         [](const std::string &root) {
             ::close(::open((root + "/data").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
         },
         no_setup, [] { return xq_write_log_to_data(DATA_LOG_PRESSURE_TEST, "x"); }, ENOTDIR, true},
#if !defined(__SANITIZE_THREAD__)
        // ThreadSanitizer builds wait for the shared lock without a bound.
        {"a holder that never lets go", nothing,
         [] {
             CHILD_CHECK_EQ(xq_data_log_init(), 0);
             return stopped_holder(serial);
         },
         [] { return xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "x"); }, ETIMEDOUT, false},
#endif
        {"a record longer than half the limit", nothing, no_setup,
         [] {
             return xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "%s",
                                         std::string(serial.kept() + 1, 'x').c_str());
         },
         EMSGSIZE, true},
        {"a full filesystem",
         [](const std::string &root) { mount_tmpfs(root + "/tmp", "size=16k"); }, no_setup,
         [] {
             return xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "%s",
                                         pattern_text(1, 20000).c_str());
         },
         ENOSPC, true},
        {"the file-size limit", nothing,
         [] {
             CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "under the limit"), 0);
             const rlimit limit{4096, RLIM_INFINITY};
             CHILD_CHECK_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
             return pid_t{0};
         },
         [] {
             return xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "%s",
                                         pattern_text(2, 8000).c_str());
         },
         EFBIG, true},
        {"a handler's record on the channel its thread writes", nothing,
         [] {
             CHILD_CHECK(handle_with_a_record());
             return pid_t{0};
         },
         [] {
             CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "%s", kSignalMarker), 0);
             return handlers_result();
         },
         EDEADLK, false},
        {"a handler's record while its thread opens the channels", nothing,
         [] {
             CHILD_CHECK(handle_with_a_record());
             signal_at_next_flock.store(true);
             return pid_t{0};
         },
         [] {
             CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "the first"), 0);
             return handlers_result();
         },
         EDEADLK, false},
        {"a file of another user at the path",
         [](const std::string &root) {
             const std::string path = root + serial.path;
             ::close(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
             if (::chown(path.c_str(), kOtherUser, kOtherUser) != 0) _exit(122);
         },
         no_setup, [] { return xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "x"); }, EPERM, true},
        {"a symbolic link at the path",
         [](const std::string &root) {
             ::close(::open((root + "/victim").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
             if (::symlink("/victim", (root + serial.path).c_str()) != 0) _exit(122);
         },
         no_setup, [] { return xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "x"); }, ELOOP, true},
    };
#pragma GCC diagnostic pop
    for (const Refusal &refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        SandboxOptions options;
        options.dirs = {"tmp"};
        options.prepare = refusal.prepare;
        Sandbox sandbox(options);
        Outcome outcome = sandbox.run([&refusal] {
            xq_log_init("dl", 7);
            const pid_t left = refusal.setup();
            for (int round = 0; round < (refusal.twice ? 2 : 1); ++round) {
                errno = 0;
                CHILD_CHECK_EQ(refusal.call(), -1);
                CHILD_CHECK_EQ(errno, refusal.expected);
            }
            if (left > 0) end_process(left);
            return 0;
        });
        EXPECT_CHILD_OK(outcome);
    }
}

// Every call that succeeds leaves errno as it found it, whatever its
// system calls met on the way: a folder that exists already, a datagram
// the system refuses, a file made again.
TEST(DataLogErrno, SuccessLeavesErrnoAlone) {
    XQ_REQUIRE_PRIVILEGES();
    SandboxOptions options;
    options.dirs = {"tmp"};
    // Its own network: an address text that is no address sends to the
    // all-ones address, which the socket may not broadcast to, and every
    // datagram is refused.
    options.network = true;
    Sandbox sandbox(options);
    Outcome outcome = sandbox.run([] {
        constexpr int kSentinel = 12345;
        const std::pair<const char *, std::function<int()>> calls[] = {
            {"xq_log_init", [] { return xq_log_init("dl", 7); }},
            {"xq_log_reset_level",
             [] {
                 xq_log_reset_level(7);
                 return 0;
             }},
            {"xq_log_info",
             [] {
                 xq_log_info("info");
                 return 0;
             }},
            {"xq_log_warn",
             [] {
                 xq_log_warn("warn");
                 return 0;
             }},
            {"xq_log_err",
             [] {
                 xq_log_err("err");
                 return 0;
             }},
            {"xq_log_debug",
             [] {
                 xq_log_debug("debug");
                 return 0;
             }},
            {"xq_log_remote_init", [] { return xq_log_remote_init("no address", 9); }},
            {"xq_log_remote_debug",
             [] {
                 xq_log_remote_debug("remote");
                 return 0;
             }},
            {"xq_log_remote_debug after a refused datagram",
             [] {
                 std::this_thread::sleep_for(std::chrono::milliseconds(20));
                 xq_log_remote_debug("remote again");
                 xq_log_info("and the system log");
                 return 0;
             }},
            {"xq_log_mac_protoco_send",
             [] {
                 xq_log_mac_protoco_send("link");
                 return 0;
             }},
            {"xq_data_log_init, making /data/log", [] { return xq_data_log_init(); }},
            {"xq_write_log_to_data",
             [] { return xq_write_log_to_data(DATA_LOG_FACTORY, "a record"); }},
            {"xq_write_log_to_data_sync",
             [] { return xq_write_log_to_data_sync(DATA_LOG_RADAR_SERIAL, "a synced record"); }},
            {"a record that makes its removed folder again",
             [] {
                 const int caller_errno = errno;
                 for (const std::string &name : names_in("/data/log"))
                     ::unlink(("/data/log/" + name).c_str());
                 CHILD_CHECK_EQ(::rmdir("/data/log"), 0);
                 errno = caller_errno;
                 return xq_write_log_to_data(DATA_LOG_FACTORY, "in a new folder");
             }},
            {"xq_clear_data_log", [] { return xq_clear_data_log(DATA_LOG_FACTORY); }},
            {"xq_data_log_deinit",
             [] {
                 xq_data_log_deinit();
                 return 0;
             }},
            {"xq_clear_data_log after deinit",
             [] { return xq_clear_data_log(DATA_LOG_RADAR_SERIAL); }},
            {"xq_data_log_init again", [] { return xq_data_log_init(); }},
            {"xq_log_deinit",
             [] {
                 xq_log_deinit();
                 return 0;
             }},
        };
        for (const auto &[name, call] : calls) {
            errno = kSentinel;
            const int result = call();
            const int after = errno;
            if (result != 0 || after != kSentinel)
                xq_test::reportf("FAIL %s: returned %d, errno %d", name, result, after);
            CHILD_CHECK(result == 0 && after == kSentinel);
        }
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

// ---- a reader of the counts ----------------------------------------------

// The file that an open of the path found, read with the counts read
// around the open: the same even sequence before and after it.
bool open_counted(const xq::lock_file &state, xq::file_counts &counts, std::string &content) {
    xq::file_counts before, after;
    if (!xq::read_counts(state, before)) return false;
    const int fd = ::open(serial.path, O_RDONLY | O_CLOEXEC);
    const bool placed =
        fd >= 0 && xq::read_counts(state, after) && after == before && (before.sequence & 1) == 0;
    content.clear();
    char buffer[65536];
    for (ssize_t got; fd >= 0 && (got = ::read(fd, buffer, sizeof buffer)) > 0;)
        content.append(buffer, static_cast<std::size_t>(got));
    if (fd >= 0) ::close(fd);
    counts = before;
    return placed;
}

// A reader that noted where a record lay in the file it opened finds it in
// a file opened after cuts at that offset less what the cut count grew by;
// a clear shows in the count of clears, and starts a file of new bytes.
TEST(SharedLockReader, CountsPlaceARecordAfterCutsAndClears) {
    XQ_REQUIRE_PRIVILEGES();
    SandboxOptions options;
    options.dirs = {"tmp"};
    Sandbox sandbox(options);
    Outcome outcome = sandbox.run([] {
        constexpr std::string_view kMarked = "] the marked record\n";
        CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "the first"), 0);
        CHILD_CHECK(xq_test::fill_to(serial, serial.max_size - 3000, 5));
        CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "the marked record"), 0);
        xq::lock_file state;
        CHILD_CHECK(xq::watch_lock_file(state, serial.path));
        xq::file_counts before, after;
        std::string content;
        CHILD_CHECK(open_counted(state, before, content));
        const std::size_t marked = content.rfind(kMarked);
        CHILD_CHECK(marked != std::string::npos);
        // Two cuts: the record lands in the second file's kept half.
        int cuts = 0;
        for (unsigned i = 0; cuts < 2; ++i) {
            const long size = file_size(serial.path);
            CHILD_CHECK_EQ(
                xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "%s", pattern_text(i, 1000).c_str()),
                0);
            if (file_size(serial.path) < size) ++cuts;
            if (cuts == 1 && file_size(serial.path) > serial.max_size / 2 + 60000) break;
        }
        CHILD_CHECK(open_counted(state, after, content));
        CHILD_CHECK(after.sequence != before.sequence);
        CHILD_CHECK(after.cut_bytes > before.cut_bytes);
        const std::size_t moved = static_cast<std::size_t>(after.cut_bytes - before.cut_bytes);
        const std::size_t note = content.find('\n');
        CHILD_CHECK(moved <= marked && marked - moved > note);
        if (moved <= marked)
            CHILD_CHECK_EQ(content.compare(marked - moved, kMarked.size(), kMarked), 0);
        CHILD_CHECK_EQ(xq_clear_data_log(DATA_LOG_RADAR_SERIAL), 0);
        xq::file_counts cleared;
        CHILD_CHECK(open_counted(state, cleared, content));
        CHILD_CHECK_EQ(cleared.clears, after.clears + 1);
        CHILD_CHECK(content.empty());
        xq::detach_lock_file(state);
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

}  // namespace
