// The data logs on a device as it is in the field: a filesystem that fills
// up at any step, a file-size limit, other local users in the shared /tmp,
// files removed, renamed or replaced under the writers, threads cancelled
// inside a record, a writer stopped or killed while it holds the file.
//
// This program defines write, pread, sendfile, fsync and rename itself; the
// library's calls bind to these, which pass them on to the C library unless
// a scenario has asked one of them to fail (as a full filesystem does), to
// read short, to refuse the copy in the kernel, or to stop at a chosen
// point.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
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

// A step of a cut, by its letter ("s" sendfile, "n" a write into the cut's
// new file, "f" fsync, "r" rename), that fails with ENOSPC once, after
// passing `fail_skip` calls of its kind.
std::atomic<char> fail_next{0};
std::atomic<int> fail_skip{0};
std::atomic<bool> failed{false};
// sendfile fails as on a kernel that cannot copy file to file; pread
// returns at most this many bytes (0: all).
std::atomic<bool> refuse_kernel_copy{false};
std::atomic<std::size_t> short_read_limit{0};
// Runs once, at the next rename, before it goes through.
std::function<void()> *at_next_rename = nullptr;
// A write carrying this text writes half of itself, and the process dies.
constexpr const char kTearMarker[] = "TEAR-HERE";
// A write carrying this text raises SIGUSR1 in its thread first.
constexpr const char kSignalMarker[] = "SIGNAL-HERE";
// How far CLOCK_REALTIME is from the kernel's, in seconds: a clock that
// NTP is about to step.
std::atomic<long> wall_clock_offset{0};

using xq_test::next_definition;

bool fails_now(char letter) {
    if (fail_next.load() != letter) return false;
    if (fail_skip.fetch_sub(1) > 0) return false;
    char expected = letter;
    if (!fail_next.compare_exchange_strong(expected, 0)) return false;
    failed.store(true);
    errno = ENOSPC;
    return true;
}

// Whether fd is a cut's new file ("<path>.cut").
bool writes_cut_file(int fd) {
    char link[64];
    char target[256];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = ::readlink(link, target, sizeof target - 1);
    return length > 4 &&
           std::string_view(target, static_cast<std::size_t>(length)).ends_with(".cut");
}

}  // namespace

extern "C" {

// With 64-bit time_t the headers rename the call, and this definition
// with it: the real one is found under that name too.
int clock_gettime(clockid_t clock, struct timespec *now) noexcept {
    static const auto real = next_definition<int (*)(clockid_t, struct timespec *)>(
        sizeof(time_t) > sizeof(long) ? "__clock_gettime64" : "clock_gettime");
    const int result = real(clock, now);
    if (result == 0 && clock == CLOCK_REALTIME) now->tv_sec += wall_clock_offset.load();
    return result;
}

ssize_t write(int fd, const void *buffer, size_t count) {
    static const auto real = next_definition<ssize_t (*)(int, const void *, size_t)>("write");
    if (fail_next.load() == 'n' && writes_cut_file(fd) && fails_now('n')) return -1;
    if (::memmem(buffer, count, kSignalMarker, sizeof kSignalMarker - 1) != nullptr)
        ::raise(SIGUSR1);
    if (::memmem(buffer, count, kTearMarker, sizeof kTearMarker - 1) != nullptr) {
        real(fd, buffer, count / 2);
        ::kill(::getpid(), SIGKILL);
    }
    return real(fd, buffer, count);
}

ssize_t pread(int fd, void *buffer, size_t count, off_t offset) {
    static const auto real = next_definition<ssize_t (*)(int, void *, size_t, off_t)>(
        xq_test::offset_call("pread", "pread64"));
    const std::size_t limit = short_read_limit.load();
    return real(fd, buffer, limit != 0 && count > limit ? limit : count, offset);
}

ssize_t sendfile(int out, int in, off_t *offset, size_t count) noexcept {
    static const auto real = next_definition<ssize_t (*)(int, int, off_t *, size_t)>(
        xq_test::offset_call("sendfile", "sendfile64"));
    if (refuse_kernel_copy.load()) {
        errno = EINVAL;
        return -1;
    }
    if (fails_now('s')) return -1;
    return real(out, in, offset, count);
}

int fsync(int fd) {
    static const auto real = next_definition<int (*)(int)>("fsync");
    if (fails_now('f')) return -1;
    return real(fd);
}

int rename(const char *from, const char *to) noexcept {
    static const auto real = next_definition<int (*)(const char *, const char *)>("rename");
    if (std::function<void()> *hook = at_next_rename) {
        at_next_rename = nullptr;
        (*hook)();
    }
    if (fails_now('r')) return -1;
    return real(from, to);
}

}  // extern "C"

namespace {

using xq_test::ChannelFile;
using xq_test::file_size;
using xq_test::kChannels;
using xq_test::lines_of;
using xq_test::Outcome;
using xq_test::pattern_text;
using xq_test::read_file;
using xq_test::record_text;
using xq_test::Sandbox;
using xq_test::SandboxOptions;

const ChannelFile &factory = kChannels[DATA_LOG_FACTORY];
const ChannelFile &serial = kChannels[DATA_LOG_RADAR_SERIAL];
const std::string serial_lock = xq_test::shared_state_path(serial);

constexpr uid_t kOtherUser = 4321;

// /tmp as a small tmpfs of the scenario's own mount namespace.
SandboxOptions small_tmp(const char *size) {
    SandboxOptions options;
    options.dirs = {"tmp"};
    options.prepare = [size](const std::string &root) {
        const std::string data = std::string("size=") + size;
        if (::mount("tmpfs", (root + "/tmp").c_str(), "tmpfs", 0, data.c_str()) != 0) _exit(121);
    };
    return options;
}

void wait_for_the_next_second() {
    const std::time_t now = std::time(nullptr);
    while (std::time(nullptr) == now) {
        const timespec pause{0, 5'000'000};
        ::nanosleep(&pause, nullptr);
    }
}

// Takes every block left on the filesystem of path; gone with the object.
class Hog {
  public:
    explicit Hog(const char *path) : path_(path) {
        const std::string block(4096, 'h');
        const int fd = ::open(path, O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        while (::write(fd, "h", 1) > 0) {
        }
        ::close(fd);
    }
    ~Hog() { ::unlink(path_); }
    Hog(const Hog &) = delete;
    Hog &operator=(const Hog &) = delete;

  private:
    const char *path_;
};

bool contains_record(const std::string &content, const std::string &text) {
    for (const std::string &line : lines_of(content)) {
        std::string found;
        if (record_text(line, &found) && found == text) return true;
    }
    return false;
}

// Checks the channel's file as numbered records of writer 0 whose newest
// is `newest`, and reports what is wrong.
void check_numbered(const ChannelFile &channel, int newest, bool any_kept = false) {
    const xq_test::RunCheck check =
        xq_test::check_numbered_file(channel, read_file(channel.path), any_kept);
    std::vector<std::string> faults = check.faults;
    xq_test::check_runs_end(check, {{0, {newest, true}}}, &faults);
    for (std::size_t i = 0; i < faults.size() && i < 8; ++i)
        xq_test::reportf("FAIL %s", faults[i].c_str());
    CHILD_CHECK(faults.empty());
}

// ---- a full filesystem, at each step -----------------------------------

// Writes numbered records of writer 0 from *next on, until `count` more
// returned 0; a record refused keeps its number. The newest that returned
// 0 goes to *newest.
void write_numbered_records(int channel, int &next, int count, int &newest) {
    for (int written = 0, tries = 0; written < count && tries < 4 * count; ++tries) {
        if (xq_test::write_numbered(channel, 0, next) == 0) {
            newest = next++;
            ++written;
        }
    }
}

// A cut that meets ENOSPC at one of its steps leaves the file as it was;
// the next record cuts it before it lands: every record that returned 0
// is in the file, every line whole, and the channel goes on.
TEST(FullFilesystemAtEachStep, FailedCutIsCompletedByTheNextRecord) {
    XQ_REQUIRE_PRIVILEGES();
    struct Step {
        const char *name;
        char letter;
        int skip;
        bool without_kernel_copy;
    } steps[] = {
        {"copy in the kernel", 's', 0, false},
        {"copy through the stack, its second chunk", 'n', 2, true},
        {"note", 'n', 0, false},
        {"sync", 'f', 0, false},
        {"rename", 'r', 0, false},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        Sandbox sandbox(small_tmp("1m"));
        Outcome outcome = sandbox.run([&step] {
            refuse_kernel_copy.store(step.without_kernel_copy);
            CHILD_CHECK_EQ(xq_data_log_init(), 0);
            int next = 0;
            int newest = -1;
            while (file_size(serial.path) < serial.max_size - 4000)
                write_numbered_records(DATA_LOG_RADAR_SERIAL, next, 1, newest);
            fail_skip.store(step.skip);
            fail_next.store(step.letter);
            while (!failed.load() && next < 100000)
                write_numbered_records(DATA_LOG_RADAR_SERIAL, next, 1, newest);
            CHILD_CHECK(failed.load());
            CHILD_CHECK(file_size(serial.path) >= serial.max_size);
            CHILD_CHECK(!xq_test::file_exists("/tmp/radar_serial.log.cut"));
            // The file is at its limit still, and the next record cuts it.
            write_numbered_records(DATA_LOG_RADAR_SERIAL, next, 20, newest);
            CHILD_CHECK(file_size(serial.path) < serial.max_size);
            check_numbered(serial, newest);
            return 0;
        });
        EXPECT_CHILD_OK(outcome);
    }
}

// /data as a 128 MiB btrfs image of the scenario's own mount namespace.
SandboxOptions btrfs_data() {
    SandboxOptions options;
    options.dirs = {"data"};
    options.prepare = [](const std::string &root) {
        const std::string image = root + "/data.img";
        const std::string command = "truncate -s 128M " + image + " && mkfs.btrfs -q --mixed -f " +
                                    image + " >/dev/null && mount -o loop " + image + " " + root +
                                    "/data";
        if (xq_test::shell(command) != 0) _exit(121);
    };
    return options;
}

// A copy-on-write filesystem (standing for UBIFS, which budgets each
// dirtied page of a mapping the same way) at /data, filled up while a
// record goes every 2 ms, with its pages written back meanwhile: nothing
// the records store into needs a new block there, so no signal comes, and
// the records that find no room are refused or cut room as on any full
// filesystem.
TEST(FullFilesystemAtEachStep, CopyOnWriteFilesystemFillingUpRaisesNoSignal) {
    XQ_REQUIRE_PRIVILEGES();
    if (xq_test::shell("command -v mkfs.btrfs >/dev/null") != 0)
        GTEST_SKIP() << "no mkfs.btrfs (btrfs-progs, which scripts/setup.sh installs)";
    Sandbox sandbox(btrfs_data());
    Outcome outcome = sandbox.run([] {
        CHILD_CHECK_EQ(xq_data_log_init(), 0);
        std::atomic<bool> full{false};
        std::atomic<int> landed{0};
        std::thread writer([&] {
            for (int n = 0; n < 3000 && !(full.load() && landed.load() > 0 && n > 1000); ++n) {
                if (xq_write_log_to_data(DATA_LOG_PRESSURE_TEST, "record %d %s", n,
                                         pattern_text(n, 300).c_str()) == 0)
                    ++landed;
                const timespec pause{0, 2'000'000};
                ::nanosleep(&pause, nullptr);
            }
        });
        {
            // dd if=/dev/zero of=/data/fill, with a sync between blocks.
            const int fd = ::open("/data/fill", O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            const std::string block(1 << 20, 'f');
            for (int i = 0; ::write(fd, block.data(), block.size()) > 0; ++i)
                if (i % 8 == 0) ::sync();
            while (::write(fd, block.data(), 4096) > 0) {
            }
            ::close(fd);
            ::sync();
            full.store(true);
        }
        writer.join();
        CHILD_CHECK(full.load());
        CHILD_CHECK(landed.load() > 0);
        return 0;
    });
    EXPECT_EQ(outcome.signal, 0) << outcome.describe();
    EXPECT_CHILD_OK(outcome);
}

// A copy as a careful reader takes it: to the first read that gives less
// than asked (the file's end at that moment), all of it read once more to
// see that no record was taken back meanwhile (a read that met a record
// written in part at the end, and went on into the one written in its
// place, joins the two anywhere in a copy of a growing file), and to the
// last whole line (a record being written may show in part at the end).
std::string read_to_end(int fd, off_t from, std::size_t limit) {
    std::string copy;
    char chunk[65536];
    while (copy.size() < limit) {
        const std::size_t wanted = std::min(sizeof chunk, limit - copy.size());
        const ssize_t got = ::pread(fd, chunk, wanted, from + static_cast<off_t>(copy.size()));
        if (got > 0) copy.append(chunk, static_cast<std::size_t>(got));
        if (got < static_cast<ssize_t>(wanted)) break;
    }
    return copy;
}

std::string copy_as_a_reader(const char *path) {
    for (int attempt = 0;; ++attempt) {
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return {};
        std::string copy = read_to_end(fd, 0, std::string::npos);
        const bool settled = read_to_end(fd, 0, copy.size()) == copy;
        ::close(fd);
        if (settled || attempt == 8) {
            copy.resize(copy.rfind('\n') + 1);
            return copy;
        }
    }
}

// The same filesystem filled while a writer cuts its file again and again
// and a reader copies it without pause: every copy, at every instant, is
// one whole file of whole records in order, never a cut half made (the
// tail twice, records out of order) and never zeros that a write which
// found no room left behind (btrfs leaves them, and may then have no room
// to shorten the file either), whether the cut at that moment found room
// or not.
TEST(FullFilesystemAtEachStep, ReadersSeeOnlyWholeFilesOnAFillingCopyOnWriteFilesystem) {
    XQ_REQUIRE_PRIVILEGES();
    if (xq_test::shell("command -v mkfs.btrfs >/dev/null") != 0)
        GTEST_SKIP() << "no mkfs.btrfs (btrfs-progs, which scripts/setup.sh installs)";
    Sandbox sandbox(btrfs_data());
    Outcome outcome = sandbox.run([] {
        CHILD_CHECK_EQ(xq_data_log_init(), 0);
        std::atomic<bool> stop{false};
        std::atomic<int> newest{-1};
        std::thread writer([&] {
            for (int n = 0; !stop.load();) {
                if (xq_test::write_numbered(DATA_LOG_FACTORY, 0, n) == 0) newest.store(n++);
            }
        });
        std::atomic<int> copies{0};
        std::atomic<int> bad{0};
        std::thread reader([&] {
            while (!stop.load()) {
                std::string copy = copy_as_a_reader(factory.path);
                const xq_test::RunCheck check = xq_test::check_numbered_file(factory, copy, true);
                if (!check.ok() && bad.fetch_add(1) == 0) {
                    for (const std::string &fault : check.faults)
                        xq_test::reportf("FAIL a copy of %zu bytes: %s", copy.size(),
                                         fault.c_str());
                }
                ++copies;
            }
        });
        for (int round = 0; round < 2; ++round) {
            const int fd = ::open("/data/fill", O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            const std::string block(1 << 20, 'f');
            for (int i = 0; ::write(fd, block.data(), block.size()) > 0; ++i)
                if (i % 8 == 0) ::fsync(fd);
            while (::write(fd, block.data(), 4096) > 0) {
            }
            ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            ::unlink("/data/fill");
            ::sync();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        stop.store(true);
        writer.join();
        reader.join();
        CHILD_CHECK_EQ(bad.load(), 0);
        CHILD_CHECK(copies.load() > 10);
        CHILD_CHECK(newest.load() > 10000);
        check_numbered(factory, newest.load(), true);
        return 0;
    });
    EXPECT_EQ(outcome.signal, 0) << outcome.describe();
    EXPECT_CHILD_OK(outcome);
}

// No room for the locks at the open (their folder's tmpfs is full): a lock
// that gets no block is refused (its mapping would raise SIGBUS at the
// first store), reported under its own name, and looked for again once a
// second until there is room; a clear without it does nothing and says so.
TEST(FullFilesystemAtEachStep, OpenWithoutRoomIsRefusedAndTheChannelComesBack) {
    XQ_REQUIRE_PRIVILEGES();
    SandboxOptions options;
    options.dirs = {"tmp"};
    Sandbox sandbox(options);
    Outcome outcome = sandbox.run([] {
        xq_log_init("dl", 7);
        CHILD_CHECK_EQ(::mkdir("/run/xq_log", 0700), 0);
        {
            Hog hog("/run/xq_log/hog");
            CHILD_CHECK_EQ(xq_data_log_init(), 0);
            errno = 0;
            CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "no room"), -1);
            CHILD_CHECK_EQ(errno, ENOSPC);
            CHILD_CHECK_EQ(xq_clear_data_log(DATA_LOG_RADAR_SERIAL), -1);
            CHILD_CHECK_EQ(errno, ENOSPC);
        }
        wait_for_the_next_second();
        CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "room again"), 0);
        CHILD_CHECK(contains_record(read_file(serial.path), "room again"));
        CHILD_CHECK_EQ(file_size(serial_lock), 128);
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
    const std::vector<std::string> found = data_log_diagnostics(outcome);
    ASSERT_EQ(found.size(), 4u) << outcome.describe();
    for (const ChannelFile &channel : kChannels) {
        EXPECT_EQ(found[static_cast<std::size_t>(channel.index)],
                  "3 [xq_file_log] Failed to open log file: " +
                      xq_test::shared_state_path(channel) + ", errno=28");
    }
    // The channel that came back says so, once.
    EXPECT_EQ(found[3], "6 [xq_file_log] Log file initialized: /tmp/radar_serial.log");
}

// A start that finds room for only part of its banner leaves none of it:
// the next record starts a line of its own, and the file holds nothing else
// new.
TEST(FullFilesystemAtEachStep, BannerWithoutRoomLeavesNothing) {
    XQ_REQUIRE_PRIVILEGES();
    Sandbox sandbox(small_tmp("64k"));
    Outcome outcome = sandbox.run([] {
        CHILD_CHECK_EQ(xq_data_log_init(), 0);
        // Room for 30 bytes in the file's last page, and none after it.
        CHILD_CHECK(xq_test::fill_to(serial, 4 * 4096 - 30));
        xq_data_log_deinit();
        const std::string before = read_file(serial.path);
        {
            Hog hog("/tmp/hog");
            CHILD_CHECK_EQ(xq_data_log_init(), 0);
            CHILD_CHECK(read_file(serial.path) == before);
        }
        CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "after the banner"), 0);
        const std::string after = read_file(serial.path);
        CHILD_CHECK(after.starts_with(before));
        CHILD_CHECK(record_text(lines_of(after.substr(before.size())).front(), nullptr));
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

// A clear brings back at once a channel whose lock file could not be had
// (no room at the start), within the second in which a record last looked
// for it.
TEST(FullFilesystemAtEachStep, ClearBringsBackAChannelWithoutItsLockFile) {
    XQ_REQUIRE_PRIVILEGES();
    SandboxOptions options;
    options.dirs = {"tmp"};
    Sandbox sandbox(options);
    Outcome outcome = sandbox.run([] {
        CHILD_CHECK_EQ(::mkdir("/run/xq_log", 0700), 0);
        wait_for_the_next_second();
        {
            Hog hog("/run/xq_log/hog");
            CHILD_CHECK_EQ(xq_data_log_init(), 0);
            CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "no room"), -1);
        }
        const std::time_t second = std::time(nullptr);
        CHILD_CHECK_EQ(xq_clear_data_log(DATA_LOG_RADAR_SERIAL), 0);
        CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "cleared"), 0);
        CHILD_CHECK_EQ(std::time(nullptr), second);
        CHILD_CHECK(contains_record(read_file(serial.path), "cleared"));
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

// No room in the middle of a record: the record is refused (ENOSPC) and
// leaves no fragment, whatever the file's size, and whether the file ends
// on a page (ENOSPC) or not (a short write); a file large enough to cut
// early finds no room for the half it would keep either, and stays as it
// was. Once there is room, the next records land: every record that
// returned 0 is there and every line is whole.
TEST(FullFilesystemAtEachStep, RecordWithoutRoomLeavesNoFragment) {
    XQ_REQUIRE_PRIVILEGES();
    enum class File { small, large, on_a_page };
    for (const File file : {File::small, File::large, File::on_a_page}) {
        SCOPED_TRACE(file == File::small   ? "a small file"
                     : file == File::large ? "a file large enough to cut early"
                                           : "a file that ends on a page");
        Sandbox sandbox(small_tmp("256k"));
        Outcome outcome = sandbox.run([file] {
            CHILD_CHECK_EQ(xq_data_log_init(), 0);
            int next = 0;
            int newest = -1;
            write_numbered_records(DATA_LOG_RADAR_SERIAL, next, file == File::large ? 200 : 3,
                                   newest);
            if (file == File::on_a_page) CHILD_CHECK(xq_test::fill_to(serial, 40960));
            {
                Hog hog("/tmp/hog");
                const std::string before = read_file(serial.path);
                if (file == File::small) {
                    // Longer than the room left in the file's last page.
                    const std::string text = pattern_text(5, 5000);
                    for (int i = 0; i < 5; ++i) {
                        CHILD_CHECK_EQ(
                            xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "%s", text.c_str()), -1);
                    }
                    CHILD_CHECK(read_file(serial.path) == before);
                } else {
                    for (int i = 0; i < 20; ++i) {
                        errno = 0;
                        if (xq_test::write_numbered(DATA_LOG_RADAR_SERIAL, 0, next) == 0) {
                            newest = next++;
                            continue;
                        }
                        CHILD_CHECK_EQ(errno, ENOSPC);
                    }
                    const std::string after = read_file(serial.path);
                    CHILD_CHECK(after.starts_with(before));
                    CHILD_CHECK(!xq_test::file_exists("/tmp/radar_serial.log.cut"));
                }
            }
            write_numbered_records(DATA_LOG_RADAR_SERIAL, next, 5, newest);
            CHILD_CHECK_EQ(newest, next - 1);
            // The page's filling is not numbered.
            if (file != File::on_a_page) check_numbered(serial, newest);
            return 0;
        });
        EXPECT_CHILD_OK(outcome);
    }
}

// A neighbour that appends to the filesystem whenever a block is free
// leaves no room for the half an early cut keeps: the cut is tried once
// and not again until the file grows, and the records are refused rather
// than the log halving itself: it keeps all it held when the filesystem
// filled. The refusals are said once.
TEST(FullFilesystemAtEachStep, RunawayNeighbourLeavesTheLogHalfItsHistory) {
    XQ_REQUIRE_PRIVILEGES();
    Sandbox sandbox(small_tmp("512k"));
    Outcome outcome = sandbox.run([] {
        xq_log_init("neighbour", 7);
        CHILD_CHECK_EQ(xq_data_log_init(), 0);
        int next = 0;
        int newest = -1;
        while (file_size(serial.path) < 200000)
            write_numbered_records(DATA_LOG_RADAR_SERIAL, next, 1, newest);
        std::atomic<bool> stop{false};
        std::atomic<bool> full{false};
        std::thread neighbour([&stop, &full] {
            const int fd =
                ::open("/tmp/neighbour", O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
            const std::string block(4096, 'n');
            while (!stop.load()) {
                if (::write(fd, block.data(), block.size()) <= 0 &&
                    ::write(fd, block.data(), 1) <= 0) {
                    full.store(true);
                    std::this_thread::yield();
                }
            }
            ::close(fd);
        });
        while (!full.load())
            std::this_thread::yield();
        const long when_full = file_size(serial.path);
        long smallest = when_full;
        int landed = 0;
        for (int i = 0; i < 2000; ++i) {
            if (xq_test::write_numbered(DATA_LOG_RADAR_SERIAL, 0, next) == 0) {
                newest = next++;
                ++landed;
            }
            smallest = std::min(smallest, file_size(serial.path));
        }
        stop.store(true);
        neighbour.join();
        CHILD_CHECK(smallest >= when_full);
        CHILD_CHECK(landed < 2000);
        check_numbered(serial, newest);
        ::unlink("/tmp/neighbour");
        xq_log_deinit();
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
    // The refusals are said once.
    std::vector<std::string> failures;
    for (const std::string &line : data_log_diagnostics(outcome))
        if (line.starts_with("3 ")) failures.push_back(line);
    EXPECT_EQ(failures,
              (std::vector<std::string>{
                  "3 [xq_file_log] Failed to cut log file: /tmp/radar_serial.log, errno=28",
                  "3 [xq_file_log] Failed to write log file: /tmp/radar_serial.log, errno=28"}));
}

// A file-size limit is a full filesystem of one file: the record that does
// not fit is cut back out and refused, and no SIGXFSZ comes of it.
TEST(FullFilesystemAtEachStep, FileSizeLimitRefusesTheRecordWithoutASignal) {
    XQ_REQUIRE_PRIVILEGES();
    Sandbox sandbox;
    Outcome outcome = sandbox.run([] {
        CHILD_CHECK_EQ(xq_data_log_init(), 0);
        CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "first"), 0);
        const std::string before = read_file(serial.path);
        rlimit limit{static_cast<rlim_t>(before.size() + 30), RLIM_INFINITY};
        CHILD_CHECK_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        const std::string text = pattern_text(3, 100);
        for (int i = 0; i < 3; ++i)
            CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "%s", text.c_str()), -1);
        CHILD_CHECK(read_file(serial.path) == before);
        CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "fits"), 0);
        CHILD_CHECK(contains_record(read_file(serial.path), "fits"));
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

// A process started under a file-size limit that a file already reaches
// (a shell's "ulimit -f"): the start and the record are refused, never
// ended by SIGXFSZ, and the signal is left as it was: not blocked, not
// pending.
TEST(FullFilesystemAtEachStep, FileAtTheFileSizeLimitIsRefusedWithoutASignal) {
    XQ_REQUIRE_PRIVILEGES();
    for (const std::size_t below : {0, 10}) {
        SCOPED_TRACE("limit " + std::to_string(below) + " bytes below the file's size");
        Sandbox sandbox;
        Outcome outcome = sandbox.run([below] {
            CHILD_CHECK_EQ(xq_data_log_init(), 0);
            CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "before the limit"), 0);
            xq_data_log_deinit();
            const std::string before = read_file(serial.path);
            rlimit limit{static_cast<rlim_t>(before.size() - below), RLIM_INFINITY};
            CHILD_CHECK_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
            wait_for_the_next_second();
            CHILD_CHECK_EQ(xq_data_log_init(), 0);
            CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "beyond the limit"), -1);
            CHILD_CHECK(read_file(serial.path) == before);
            sigset_t blocked;
            sigset_t pending;
            CHILD_CHECK_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &blocked), 0);
            CHILD_CHECK_EQ(::sigismember(&blocked, SIGXFSZ), 0);
            CHILD_CHECK_EQ(::sigpending(&pending), 0);
            CHILD_CHECK_EQ(::sigismember(&pending, SIGXFSZ), 0);
            rlimit none{RLIM_INFINITY, RLIM_INFINITY};
            CHILD_CHECK_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
            CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "limit lifted"), 0);
            CHILD_CHECK(contains_record(read_file(serial.path), "limit lifted"));
            return 0;
        });
        EXPECT_CHILD_OK(outcome);
    }
}

// ---- other users ---------------------------------------------------------

// Runs body as another user in a forked child; its result.
int as_other_user(const std::function<int()> &body) {
    const pid_t pid = xq_test::fork_process([&body] {
        if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) return 90;
        return body();
    });
    return xq_test::wait_for_child(pid, 20000).exit_code;
}

// A root writer with umask 0 makes its lock file all the same writable by
// root alone: another user can neither shorten it under the mapping nor
// write it.
TEST(OtherUsers, CannotShortenTheLockFileUnderARootWriter) {
    XQ_REQUIRE_PRIVILEGES();
    SandboxOptions options;
    options.dirs = {"tmp"};
    Sandbox sandbox(options);
    Outcome outcome = sandbox.run([] {
        CHILD_CHECK_EQ(::chmod("/", 0755), 0);
        ::umask(0);
        CHILD_CHECK_EQ(xq_data_log_init(), 0);
        CHILD_CHECK_EQ(::chmod("/tmp", 01777), 0);
        const int tried = as_other_user([] {
            const int fd = ::open(xq_test::shared_state_path(serial).c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) return errno == EACCES ? 0 : 1;
            return ::ftruncate(fd, 0) == 0 ? 2 : 3;
        });
        CHILD_CHECK_EQ(tried, 0);
        struct stat st;
        CHILD_CHECK(::stat(xq_test::shared_state_path(serial).c_str(), &st) == 0 &&
                    (st.st_mode & 0022) == 0);
        CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "still here"), 0);
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

// A writer running as another user after root cleared the file (made anew,
// root's, and not writable by it): its records are refused, not written on
// into the removed file, and it looks for the file again once a second,
// taking it as soon as it may write it.
TEST(OtherUsers, WriterRefusedTheClearedFileIsRefusedAndTriesAgain) {
    XQ_REQUIRE_PRIVILEGES();
    SandboxOptions options;
    options.dirs = {"tmp"};
    Sandbox sandbox(options);
    Outcome outcome = sandbox.run([] {
        CHILD_CHECK_EQ(::chmod("/", 0755), 0);
        ::umask(022);
        CHILD_CHECK_EQ(xq_data_log_init(), 0);
        int to_writer[2];
        int to_root[2];
        CHILD_CHECK(::pipe(to_writer) == 0 && ::pipe(to_root) == 0);
        auto send = [](int fd, char what) { return ::write(fd, &what, 1) == 1; };
        auto receive = [](int fd) {
            char what = 0;
            return ::read(fd, &what, 1) == 1 ? what : '?';
        };
        const pid_t writer = xq_test::fork_process([&] {
            if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) return 90;
            for (char step = receive(to_writer[0]); step != 'q'; step = receive(to_writer[0])) {
                if (step == 's') wait_for_the_next_second();
                const int result = xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "writer %c", step);
                send(to_root[1], result == 0 ? '0' : '-');
            }
            return 0;
        });
        send(to_writer[1], 'a');
        CHILD_CHECK_EQ(receive(to_root[0]), '0');
        CHILD_CHECK_EQ(xq_clear_data_log(DATA_LOG_RADAR_SERIAL), 0);
        send(to_writer[1], 'b');
        CHILD_CHECK_EQ(receive(to_root[0]), '-');
        CHILD_CHECK_EQ(::chmod(serial.path, 0666), 0);
        send(to_writer[1], 's');
        CHILD_CHECK_EQ(receive(to_root[0]), '0');
        send(to_writer[1], 'q');
        xq_test::wait_for_child(writer, 10000);
        const std::string content = read_file(serial.path);
        CHILD_CHECK(!contains_record(content, "writer b"));
        CHILD_CHECK(contains_record(content, "writer s"));
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

// ---- records follow the path ---------------------------------------------

// A file removed is left at once: the next record, in the same second, is
// in the new file at the path.
TEST(RecordsFollowThePath, RemovedFileIsLeftAtTheNextRecord) {
    XQ_REQUIRE_PRIVILEGES();
    Sandbox sandbox;
    Outcome outcome = sandbox.run([] {
        CHILD_CHECK_EQ(xq_data_log_init(), 0);
        for (int round = 0; round < 3; ++round) {
            wait_for_the_next_second();
            CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "before %d", round), 0);
            CHILD_CHECK_EQ(::unlink(serial.path), 0);
            CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "after %d", round), 0);
            CHILD_CHECK(contains_record(read_file(serial.path), "after " + std::to_string(round)));
        }
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

// A file renamed away (rotation by rename) gets no record once a second
// has passed; they go to a new file at the path.
TEST(RecordsFollowThePath, RenamedFileIsLeftWithinASecond) {
    XQ_REQUIRE_PRIVILEGES();
    Sandbox sandbox;
    Outcome outcome = sandbox.run([] {
        CHILD_CHECK_EQ(xq_data_log_init(), 0);
        CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "old"), 0);
        CHILD_CHECK_EQ(::rename(serial.path, "/tmp/radar_serial.log.1"), 0);
        wait_for_the_next_second();
        CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "new"), 0);
        CHILD_CHECK(contains_record(read_file(serial.path), "new"));
        const std::string renamed = read_file("/tmp/radar_serial.log.1");
        CHILD_CHECK(contains_record(renamed, "old") && !contains_record(renamed, "new"));
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

// Something that is no file of the channel's, put at its path for a while:
// records are refused meanwhile, and once it is gone the channel comes
// back by itself, within a second, without a clear.
TEST(RecordsFollowThePath, PathBrieflyNoRegularFileComesBackByItself) {
    XQ_REQUIRE_PRIVILEGES();
    struct Planted {
        const char *name;
        std::function<int()> plant;
        std::function<int()> remove;
    } planted[] = {
        {"a directory", [] { return ::mkdir(serial.path, 0755); },
         [] { return ::rmdir(serial.path); }},
        {"a FIFO", [] { return ::mkfifo(serial.path, 0600); },
         [] { return ::unlink(serial.path); }},
        {"a symbolic link", [] { return ::symlink("/victim", serial.path); },
         [] { return ::unlink(serial.path); }},
        {"a hard link", [] { return ::link("/victim", serial.path); },
         [] { return ::unlink(serial.path); }},
    };
    for (const Planted &thing : planted) {
        SCOPED_TRACE(thing.name);
        SandboxOptions options;
        options.dirs = {"tmp"};
        Sandbox sandbox(options);
        Outcome outcome = sandbox.run([&thing] {
            ::close(::open("/victim", O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
            CHILD_CHECK_EQ(xq_data_log_init(), 0);
            CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "first"), 0);
            CHILD_CHECK_EQ(::rename(serial.path, "/tmp/away.log"), 0);
            CHILD_CHECK_EQ(thing.plant(), 0);
            wait_for_the_next_second();
            for (int i = 0; i < 3; ++i)
                CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "meanwhile"), -1);
            CHILD_CHECK_EQ(thing.remove(), 0);
            wait_for_the_next_second();
            CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "back"), 0);
            const std::vector<std::string> lines = lines_of(read_file(serial.path));
            std::string text;
            CHILD_CHECK(lines.size() == 1 && record_text(lines[0], &text) && text == "back");
            CHILD_CHECK_EQ(read_file("/victim"), "");
            CHILD_CHECK(!contains_record(read_file("/tmp/away.log"), "meanwhile"));
            return 0;
        });
        EXPECT_CHILD_OK(outcome);
    }
}

// ---- holders that stop, die or are cancelled ------------------------------

// Whether this kernel reports a robust mutex's dead owner. qemu-user does
// not keep the robust-futex list (set_robust_list and get_robust_list
// return ENOSYS), so under qemu-arm a holder's death is never reported;
// the device's own kernel reports it.
bool robust_futex_list_kept() {
    void *head = nullptr;
    size_t length = 0;
    return ::syscall(SYS_get_robust_list, 0, &head, &length) == 0;
}

// Holds channel 2's shared lock through a mapping of its own, and stops.
pid_t stopped_holder() {
    const pid_t holder = xq_test::fork_process([] {
        const int fd = ::open(xq_test::shared_state_path(serial).c_str(), O_RDWR | O_CLOEXEC);
        void *mapping = ::mmap(nullptr, 128, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (mapping == MAP_FAILED) return 3;
        // The mutex sits behind the lock file's 16-byte header.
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

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// With the holder stopped, every record gives up after five seconds in all,
// however many threads queue for the channel, and a process's first record
// counts its start banner's wait in the same five seconds. The five
// seconds are the kernel's monotonic ones: a wall clock an hour ahead or
// behind (NTP about to step it) neither stretches nor shortens them. The
// bounds are the library's; the margins here are for a loaded machine.
TEST(Holders, StoppedHolderCostsEachRecordFiveSecondsInAll) {
    XQ_REQUIRE_PRIVILEGES();
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer builds wait for the shared lock without a bound";
#endif
    constexpr double kBound = 5.0 + 2.5;
    constexpr double kAtLeast = 4.5;
    for (const long offset : {0L, 3600L, -3600L}) {
        SCOPED_TRACE("wall clock off by " + std::to_string(offset) + " s");
        SandboxOptions options;
        options.dirs = {"tmp"};
        Sandbox sandbox(options);
        Outcome outcome = sandbox.run([offset] {
            wall_clock_offset.store(offset);
            int go[2];
            CHILD_CHECK_EQ(::pipe(go), 0);
            const pid_t newcomer = xq_test::fork_process([&go] {
                char byte;
                if (::read(go[0], &byte, 1) != 1) return 5;
                const auto start = std::chrono::steady_clock::now();
                const int result =
                    xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "first of a process");
                const double waited = seconds_since(start);
                return result == -1 && waited < kBound && waited >= kAtLeast ? 0 : 6;
            });
            CHILD_CHECK_EQ(xq_data_log_init(), 0);
            const pid_t holder = stopped_holder();
            CHILD_CHECK_EQ(::write(go[1], "g", 1), 1);
            const auto start = std::chrono::steady_clock::now();
            std::vector<std::thread> threads;
            std::atomic<int> late{0};
            std::atomic<int> early{0};
            std::atomic<int> written{0};
            for (int i = 0; i < 6; ++i) {
                threads.emplace_back([&, i] {
                    if (xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "thread %d", i) == 0) ++written;
                    const double waited = seconds_since(start);
                    if (waited >= kBound) ++late;
                    if (waited < kAtLeast) ++early;
                });
            }
            for (std::thread &thread : threads)
                thread.join();
            CHILD_CHECK_EQ(written.load(), 0);
            CHILD_CHECK_EQ(late.load(), 0);
            CHILD_CHECK_EQ(early.load(), 0);
            CHILD_CHECK(xq_test::wait_for_child(newcomer, 20000).exited_with(0));
            ::kill(holder, SIGKILL);
            ::waitpid(holder, nullptr, 0);
            return 0;
        });
        EXPECT_CHILD_OK(outcome);
    }
}

// What a signal handler's record on the channel its own thread is writing
// got, and how long it took.
std::atomic<int> handler_result{1};
std::atomic<double> handler_seconds{-1};

void record_from_a_handler(int) {
    timespec before, after;
    ::clock_gettime(CLOCK_MONOTONIC, &before);
    handler_result.store(xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "from the handler"));
    ::clock_gettime(CLOCK_MONOTONIC, &after);
    handler_seconds.store(static_cast<double>(after.tv_sec - before.tv_sec) +
                          static_cast<double>(after.tv_nsec - before.tv_nsec) / 1e9);
}

// A signal handler that records on the channel its thread holds is refused
// at once, instead of waiting its five seconds for itself; the record it
// interrupted lands.
TEST(Holders, HandlerRecordOnItsOwnThreadsChannelIsRefusedAtOnce) {
    XQ_REQUIRE_PRIVILEGES();
    SandboxOptions options;
    options.dirs = {"tmp"};
    Sandbox sandbox(options);
    Outcome outcome = sandbox.run([] {
        struct sigaction action {};
        action.sa_handler = record_from_a_handler;
        CHILD_CHECK_EQ(::sigaction(SIGUSR1, &action, nullptr), 0);
        CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "%s", kSignalMarker), 0);
        CHILD_CHECK_EQ(handler_result.load(), -1);
        CHILD_CHECK(handler_seconds.load() >= 0 && handler_seconds.load() < 1.0);
        const std::string content = read_file(serial.path);
        CHILD_CHECK(contains_record(content, kSignalMarker));
        CHILD_CHECK(!contains_record(content, "from the handler"));
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

// A writer killed in the middle of its record's write leaves it torn; the
// next writer ends that line before its own record, or a process's start
// does, where it took the lock from the dead holder first.
TEST(Holders, RecordTornByADeadHolderIsEndedBeforeTheNext) {
    XQ_REQUIRE_PRIVILEGES();
    if (!robust_futex_list_kept())
        GTEST_SKIP() << "no robust-futex list here (qemu-user): a dead holder is never reported";
    for (const bool start_first : {false, true}) {
        SCOPED_TRACE(start_first ? "a start first" : "the writer first");
        SandboxOptions options;
        options.dirs = {"tmp"};
        Sandbox sandbox(options);
        Outcome outcome = sandbox.run([start_first] {
            // Forked once this process has the channel: it finds the lock
            // taken from its dead holder, rather than alone with a stale one.
            CHILD_CHECK_EQ(xq_data_log_init(), 0);
            const pid_t victim = xq_test::fork_process([] {
                xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "whole");
                xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "%s %s", kTearMarker,
                                     pattern_text(1, 200).c_str());
                return 3;
            });
            CHILD_CHECK_EQ(xq_test::wait_for_child(victim, 10000).signal, SIGKILL);
            if (start_first) {
                const pid_t starter = xq_test::fork_process([] {
                    xq_data_log_deinit();
                    return xq_data_log_init();
                });
                CHILD_CHECK(xq_test::wait_for_child(starter, 10000).exited_with(0));
            }
            CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "next"), 0);
            CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "after"), 0);
            const std::vector<std::string> lines = lines_of(read_file(serial.path));
            std::string text;
            // The torn line ends where it was torn: a start's banner may
            // come between it and the next record.
            CHILD_CHECK(lines.size() >= 3 && lines[lines.size() - (start_first ? 5 : 3)].find(
                                                 "TEAR") != std::string::npos);
            CHILD_CHECK(lines.size() >= 3 && record_text(lines[lines.size() - 2], &text) &&
                        text == "next");
            CHILD_CHECK(lines.size() >= 3 && record_text(lines.back(), &text) && text == "after");
            return 0;
        });
        EXPECT_CHILD_OK(outcome);
    }
}

// Threads cancelled at any moment while they write records: none ends
// holding a lock (the cancel acts after the record), so the process goes
// on writing, and every line is a whole record.
TEST(Holders, TwoHundredCancelledWritersLeaveTheChannelWorking) {
    XQ_REQUIRE_PRIVILEGES();
    // With clears: each writer clears the channel now and then, so that
    // some are cancelled around a clear too.
    for (const bool clears : {false, true}) {
        SCOPED_TRACE(clears ? "writers that clear" : "writers");
        SandboxOptions options;
        options.dirs = {"tmp"};
        Sandbox sandbox(options);
        Outcome outcome = sandbox.run([clears] {
            // The worker opens the channels itself: a lock that a fork
            // renewed in the child still counts, for ThreadSanitizer, as
            // held by the thread that forked.
            const pid_t worker = xq_test::fork_process([clears] {
                for (int round = 0; round < 200; ++round) {
                    pthread_t thread;
                    auto writer = [](void *id_given) -> void * {
                        const int id = static_cast<int>(reinterpret_cast<intptr_t>(id_given));
                        for (int n = 0;; ++n) {
                            xq_test::write_numbered(DATA_LOG_RADAR_SERIAL, id, n);
                            ::pthread_testcancel();
                        }
                    };
                    auto clearing_writer = [](void *id_given) -> void * {
                        const int id = static_cast<int>(reinterpret_cast<intptr_t>(id_given));
                        for (int n = 0;; ++n) {
                            if (n % 8 == 7) xq_clear_data_log(DATA_LOG_RADAR_SERIAL);
                            xq_test::write_numbered(DATA_LOG_RADAR_SERIAL, id, n);
                            ::pthread_testcancel();
                        }
                    };
                    if (::pthread_create(
                            &thread, nullptr, clears ? +clearing_writer : +writer,
                            reinterpret_cast<void *>(static_cast<intptr_t>(round + 1))) != 0)
                        return 3;
                    const timespec pause{0, static_cast<long>(round % 20) * 50'000};
                    ::nanosleep(&pause, nullptr);
                    ::pthread_cancel(thread);
                    ::pthread_join(thread, nullptr);
                }
                if (clears && xq_clear_data_log(DATA_LOG_RADAR_SERIAL) != 0) return 5;
                return xq_test::write_numbered(DATA_LOG_RADAR_SERIAL, 0, 0) == 0 ? 0 : 4;
            });
            CHILD_CHECK(xq_test::wait_for_child(worker, 60000).exited_with(0));
            const xq_test::RunCheck check =
                xq_test::check_numbered_file(serial, read_file(serial.path));
            for (std::size_t i = 0; i < check.faults.size() && i < 8; ++i)
                xq_test::reportf("FAIL %s", check.faults[i].c_str());
            CHILD_CHECK(check.ok());
            return 0;
        });
        EXPECT_CHILD_OK(outcome);
    }
}

// The calls hold cancellation off and then give the caller back its own
// state: one that had turned it off finds it off still.
TEST(Holders, CallerThatDisabledCancellationFindsItDisabled) {
    XQ_REQUIRE_PRIVILEGES();
    Sandbox sandbox;
    Outcome outcome = sandbox.run([] {
        xq_log_init("cancel", 7);
        int previous = 0;
        CHILD_CHECK_EQ(::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous), 0);
        xq_log_info("a line");
        CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "a record"), 0);
        CHILD_CHECK_EQ(xq_clear_data_log(DATA_LOG_RADAR_SERIAL), 0);
        int state = 0;
        CHILD_CHECK_EQ(::pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &state), 0);
        CHILD_CHECK_EQ(state, PTHREAD_CANCEL_DISABLE);
        xq_log_deinit();
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

// ---- the shared lock's reach ----------------------------------------------

// A cut holds the shared lock to its end: another process's record that
// comes in the middle of it waits, and lands whole behind the cut.
TEST(SharedLock, RecordOfAnotherProcessWaitsForTheCut) {
    XQ_REQUIRE_PRIVILEGES();
    SandboxOptions options;
    options.dirs = {"tmp"};
    Sandbox sandbox(options);
    Outcome outcome = sandbox.run([] {
        int ask[2];
        int done[2];
        CHILD_CHECK(::pipe(ask) == 0 && ::pipe(done) == 0);
        const pid_t other = xq_test::fork_process([&] {
            xq_data_log_init();
            char byte;
            if (::write(done[1], "r", 1) != 1 || ::read(ask[0], &byte, 1) != 1) return 3;
            const int result = xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "from the other");
            return ::write(done[1], result == 0 ? "0" : "-", 1) == 1 ? 0 : 4;
        });
        char ready = 0;
        CHILD_CHECK(::read(done[0], &ready, 1) == 1 && ready == 'r');
        CHILD_CHECK_EQ(xq_data_log_init(), 0);
        CHILD_CHECK(xq_test::fill_to(serial, serial.max_size - 100, 60));
        bool finished_inside = true;
        std::function<void()> hook = [&] {
            CHILD_CHECK_EQ(::write(ask[1], "g", 1), 1);
            pollfd answer{done[0], POLLIN, 0};
            finished_inside = ::poll(&answer, 1, 300) > 0;
        };
        at_next_rename = &hook;
        CHILD_CHECK_EQ(
            xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "%s", pattern_text(61, 500).c_str()), 0);
        CHILD_CHECK(!finished_inside);
        CHILD_CHECK(xq_test::wait_for_child(other, 10000).exited_with(0));
        const std::string content = read_file(serial.path);
        CHILD_CHECK(file_size(serial.path) < serial.max_size);
        CHILD_CHECK(contains_record(content, "from the other"));
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

// A shared state that processes are using must be exactly as they made it:
// one grown meanwhile, or whose first bytes were written over, is not
// joined.
TEST(SharedLock, LockFileChangedWhileInUseIsNotJoined) {
    XQ_REQUIRE_PRIVILEGES();
    struct Change {
        const char *name;
        std::function<int(const std::string &)> make;
    } changes[] = {
        {"grown", [](const std::string &path) { return ::truncate(path.c_str(), 4096); }},
        {"first bytes written over",
         [](const std::string &path) {
             const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
             const bool written = fd >= 0 && ::pwrite(fd, "garbage!", 8, 0) == 8;
             if (fd >= 0) ::close(fd);
             return written ? 0 : -1;
         }},
    };
    for (const Change &change : changes) {
        SCOPED_TRACE(change.name);
        SandboxOptions options;
        options.dirs = {"tmp"};
        Sandbox sandbox(options);
        Outcome outcome = sandbox.run([&change] {
            int go[2];
            CHILD_CHECK_EQ(::pipe(go), 0);
            const pid_t newcomer = xq_test::fork_process([&go] {
                char byte;
                if (::read(go[0], &byte, 1) != 1) return 3;
                xq_data_log_init();
                return xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "joined") == -1 &&
                               xq_write_log_to_data(DATA_LOG_FACTORY, "other channel") == 0
                           ? 0
                           : 4;
            });
            CHILD_CHECK_EQ(xq_data_log_init(), 0);
            CHILD_CHECK_EQ(change.make(xq_test::shared_state_path(serial)), 0);
            CHILD_CHECK_EQ(::write(go[1], "g", 1), 1);
            CHILD_CHECK(xq_test::wait_for_child(newcomer, 10000).exited_with(0));
            return 0;
        });
        EXPECT_CHILD_OK(outcome);
    }
}

// Where the kernel cannot copy within a file, the cut's move goes through a
// buffer, and a read may return less than asked: the move goes on from
// where the read ended, and the cut file holds exactly the newest half.
TEST(SharedLock, BufferedMoveWithShortReadsKeepsTheNewestHalf) {
    XQ_REQUIRE_PRIVILEGES();
    Sandbox sandbox;
    Outcome outcome = sandbox.run([] {
        refuse_kernel_copy.store(true);
        CHILD_CHECK_EQ(xq_data_log_init(), 0);
        CHILD_CHECK(xq_test::fill_to(factory, factory.max_size - 100, 70));
        const std::string before = read_file(factory.path);
        const std::string crossing = pattern_text(71, 500);
        short_read_limit.store(1000);
        CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_FACTORY, "%s", crossing.c_str()), 0);
        short_read_limit.store(0);
        xq_test::check_rotation(read_file(factory.path), before, crossing, factory.kept());
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

}  // namespace
