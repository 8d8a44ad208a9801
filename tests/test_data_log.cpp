// The data-log files as the device's processes leave them: banners,
// records, cuts, clears, and what faults of the filesystem or the memory
// leave behind. Every scenario runs in its own child and private root, with
// the library's fixed paths inside it.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "data_log_files.h"
#include "sandbox.h"
#include "xq_log.h"

// The no-memory scenario needs a failed allocation to return null, as the C
// library's does, rather than end the process under a sanitizer. Children
// leave by _exit, past the point where a race report would set the exit
// code: a race ends the child at once instead.
extern "C" __attribute__((used)) const char *__asan_default_options() {
    return "allocator_may_return_null=1";
}
extern "C" __attribute__((used)) const char *__tsan_default_options() {
    return "allocator_may_return_null=1:halt_on_error=1";
}

using xq_test::ChannelFile;
using xq_test::file_exists;
using xq_test::file_size;
using xq_test::kChannels;
using xq_test::lines_of;
using xq_test::Outcome;
using xq_test::pattern_text;
using xq_test::read_file;
using xq_test::record_text;
using xq_test::Sandbox;
using xq_test::SandboxOptions;

namespace {

// The channel number doubles as the index into kChannels, here and wherever a test picks an
// expected value with channel.index: pressure is 0, factory 1, serial 2.
const ChannelFile &pressure = kChannels[DATA_LOG_PRESSURE_TEST];
const ChannelFile &factory = kChannels[DATA_LOG_FACTORY];
const ChannelFile &serial = kChannels[DATA_LOG_RADAR_SERIAL];

// The module's diagnostics, "<priority> <text>", in order of arrival.
std::vector<std::string> diagnostics(const Outcome &outcome) {
    std::vector<std::string> found;
    for (const xq_test::SyslogRecord &record : outcome.syslog) {
        // The tag marks the module's own messages. Keeping the text from the tag on drops whatever
        // stands in front of it, so an entry reads like "6 [xq_file_log] Log file cleared: ..."
        // and can be compared whole. Messages without the tag are left out.
        const std::size_t tag = record.message.find("[xq_file_log]");
        if (tag != std::string::npos)
            found.push_back(std::to_string(record.priority) + " " + record.message.substr(tag));
    }
    return found;
}

// The leading 6 is syslog's LOG_INFO, put in front the way diagnostics() does it. Faults show up
// as 3 (LOG_ERR) and a failed delete as 4 (LOG_WARNING).
std::string initialized(const ChannelFile &channel) {
    return std::string("6 [xq_file_log] Log file initialized: ") + channel.path;
}

// Starts the logger with every priority admitted, so that the module's
// diagnostics reach the sandbox's /dev/log.
void start_logger() {
    xq_log_init("dl", 7);
}

// Gives the time in the 19-character form that banners and records carry. The fields run from year
// to second with fixed widths, so comparing two such texts as strings compares the times, which is
// how the tests bracket a write between two calls.
std::string local_time_text() {
    std::time_t now = std::time(nullptr);
    std::tm local;
    char text[64];
    ::localtime_r(&now, &local);
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// Descriptors of this process that name a data-log file, and whether each
// is close-on-exec.
std::vector<std::pair<std::string, bool>> open_log_files() {
    std::vector<std::pair<std::string, bool>> found;
    // The directory stream has a descriptor of its own in this listing; its target does not end in
    // .log, so the suffix test below drops it.
    DIR *dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return found;
    while (dirent *entry = ::readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        // readlink does not terminate what it writes. The zeroed buffer and the size less one
        // leave a terminator in place even for a target that fills it.
        char target[256] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        // The entries "." and ".." are directories, not links, so readlink fails on them and they
        // are skipped here.
        if (::readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
        const std::string name = target;
        // The name must end in .log, so a lock file, whose name ends in .log.lock, is not counted.
        // Neither is a descriptor of a deleted file, since the kernel adds " (deleted)" to its
        // target.
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".log") != 0) continue;
        found.emplace_back(name, (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
    }
    ::closedir(dir);
    return found;
}

// ASSERT_NE returns from the function it stands in, which is why this helper returns void and
// hands back no result. On failure the caller goes on after the call.
void write_host_file(const std::string &path, const std::string &content) {
    FILE *file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr) << path;
    std::fwrite(content.data(), 1, content.size(), file);
    std::fclose(file);
}

// Returns shortly after the clock's second has changed, so the wait lasts up to a second. It polls
// every 5 ms rather than sleeping a fixed time, which ties it to the same whole-second clock that
// std::time gives.
void wait_for_the_next_second() {
    const std::time_t now = std::time(nullptr);
    while (std::time(nullptr) == now) {
        const timespec pause{0, 5'000'000};
        ::nanosleep(&pause, nullptr);
    }
}

// Cuts out the 19 characters behind the banner's fixed lead. substr throws when the line is
// shorter than that lead, so the line has to be a banner.
std::string banner_time(const std::string &line) {
    return line.substr(std::string("========== xq_file_log initialized at ").size(), 19);
}

// No call to xq_data_log_init here: a write to one channel has to start the module by itself, make
// the missing directories and open the other two channels as well.
TEST(DataLog, FirstWriteOpensAllThreeWithABanner) {
    XQ_REQUIRE_PRIVILEGES();
    Sandbox sandbox;  // neither /data nor /tmp exists yet
    Outcome outcome = sandbox.run([] {
        start_logger();
        const std::string before = local_time_text();
        CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_FACTORY, "count=%d name=%s", 42, "probe"), 0);
        const std::string after = local_time_text();
        for (const ChannelFile &channel : kChannels) {
            const std::vector<std::string> lines = lines_of(read_file(channel.path));
            // A freshly opened file starts with an empty line and the banner, which makes 2 lines.
            // The factory file has the record as its third.
            const std::size_t expected = channel.index == DATA_LOG_FACTORY ? 3 : 2;
            CHILD_CHECK_EQ(lines.size(), expected);
            if (lines.size() != expected) continue;
            CHILD_CHECK_EQ(lines[0], "");
            CHILD_CHECK(xq_test::is_banner(lines[1]));
            // Times are whole seconds, so a write within the same second as before or after gives
            // equal texts; both bounds have to be inclusive.
            CHILD_CHECK(banner_time(lines[1]) >= before && banner_time(lines[1]) <= after);
            if (channel.index != DATA_LOG_FACTORY) continue;
            std::string text;
            CHILD_CHECK(record_text(lines[2], &text));
            CHILD_CHECK_EQ(text, "count=42 name=probe");
            // Position 0 of a record is "[", and the time fills the 19 characters behind it.
            const std::string time = lines[2].substr(1, 19);
            CHILD_CHECK(time >= before && time <= after);
        }
        const auto files = open_log_files();
        // One descriptor per channel. This also shows that opening did not leave a second
        // descriptor on a data file.
        CHILD_CHECK_EQ(files.size(), 3u);
        for (const auto &[name, cloexec] : files) {
            if (!cloexec) xq_test::reportf("FAIL %s is inherited by exec", name.c_str());
            CHILD_CHECK(cloexec);
        }
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
    // The channels are opened in index order, and the messages must arrive in that order, once per
    // channel.
    EXPECT_EQ(diagnostics(outcome),
              (std::vector<std::string>{initialized(pressure), initialized(factory),
                                        initialized(serial)}));
}

// Init and deinit are both called twice in a row to show that the repeat does nothing: a second
// init on a started module must add no banner, and a second deinit must not disturb the init that
// follows.
TEST(DataLog, EachInitAfterDeinitAppendsOneBanner) {
    XQ_REQUIRE_PRIVILEGES();
    Sandbox sandbox;
    Outcome outcome = sandbox.run([] {
        start_logger();
        xq_data_log_deinit();  // before any init: nothing to do
        CHILD_CHECK_EQ(xq_data_log_init(), 0);
        CHILD_CHECK_EQ(xq_data_log_init(), 0);
        for (const ChannelFile &channel : kChannels)
            CHILD_CHECK_EQ(xq_write_log_to_data(channel.index, "first"), 0);
        xq_data_log_deinit();
        xq_data_log_deinit();
        CHILD_CHECK_EQ(xq_data_log_init(), 0);
        for (const ChannelFile &channel : kChannels)
            CHILD_CHECK_EQ(xq_write_log_to_data(channel.index, "second"), 0);
        for (const ChannelFile &channel : kChannels) {
            const std::vector<std::string> lines = lines_of(read_file(channel.path));
            // Two starts with one record each give six lines: empty, banner, "first", empty,
            // banner, "second". A banner from the repeated init would make it eight.
            CHILD_CHECK_EQ(lines.size(), 6u);
            if (lines.size() != 6) continue;
            std::string first, second;
            CHILD_CHECK(lines[0].empty() && xq_test::is_banner(lines[1]));
            CHILD_CHECK(record_text(lines[2], &first) && first == "first");
            CHILD_CHECK(lines[3].empty() && xq_test::is_banner(lines[4]));
            CHILD_CHECK(record_text(lines[5], &second) && second == "second");
        }
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
    // Three channels opened in two effective starts make 6 messages. The repeated init and the
    // three deinit calls, two of them with nothing to do, must stay silent.
    EXPECT_EQ(diagnostics(outcome).size(), 6u) << outcome.describe();
}

TEST(DataLog, RefusedCallsStartNothing) {
    XQ_REQUIRE_PRIVILEGES();
    Sandbox sandbox;
    Outcome outcome = sandbox.run([] {
        start_logger();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
        // The calls run while this array is being built, so all ten have been made before the
        // first result is looked at. The null format strings would draw a -Wformat warning, which
        // is switched off around the array.
        const std::array<std::pair<const char *, int>, 10> refused = {{
            {"write -1", xq_write_log_to_data(-1, "x")},
            {"write 3", xq_write_log_to_data(3, "x")},
            {"write INT_MIN", xq_write_log_to_data(INT_MIN, "x")},
            {"sync write -1", xq_write_log_to_data_sync(-1, "x")},
            {"sync write 3", xq_write_log_to_data_sync(3, "x")},
            {"write null format", xq_write_log_to_data(0, nullptr)},
            {"sync write null format", xq_write_log_to_data_sync(2, nullptr)},
            {"clear -1", xq_clear_data_log(-1)},
            {"clear 3", xq_clear_data_log(3)},
            {"clear INT_MAX", xq_clear_data_log(INT_MAX)},
        }};
#pragma GCC diagnostic pop
        for (const auto &[call, result] : refused) {
            if (result != -1) xq_test::reportf("FAIL %s returned %d", call, result);
            CHILD_CHECK_EQ(result, -1);
        }
        // A write normally starts the module and makes both directories. That they are still
        // missing proves that the arguments were turned down before any start.
        CHILD_CHECK(!file_exists("/data"));
        CHILD_CHECK(!file_exists("/tmp"));
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
    EXPECT_TRUE(diagnostics(outcome).empty()) << outcome.describe();
}

// A record is its prefix, the text exactly as formatted and one newline,
// whatever the text's length or bytes, and the sync variant writes the same.
TEST(DataLog, RecordsHoldTheTextExactly) {
    XQ_REQUIRE_PRIVILEGES();
    Sandbox sandbox;
    Outcome outcome = sandbox.run([] {
        // The two middle sizes sit on either side of a 4096-byte record. With a prefix of 22 bytes
        // and the newline, a text of 4096 - 22 - 1 = 4073 bytes makes a record of exactly 4096,
        // and one of 4074 makes 4097. The "bytes" text holds a percent sign, control bytes and a
        // byte that is not valid UTF-8.
        const std::vector<std::pair<const char *, std::string>> texts = {
            {"empty", ""},
            {"bytes", "100% \t\x01\x7f\xff\\n {}"},
            {"lines", "first\nsecond\n"},
            {"fills the stack buffer", pattern_text(1, 4096 - xq_test::kRecordPrefixLength - 1)},
            {"one byte over it", pattern_text(2, 4096 - xq_test::kRecordPrefixLength)},
            {"long", pattern_text(3, 200000)},
        };
        CHILD_CHECK_EQ(xq_data_log_init(), 0);
        for (const auto &[name, text] : texts) {
            for (int sync = 0; sync < 2; ++sync) {
                const std::string before = read_file(pressure.path);
                // The text goes in as an argument of "%s", not as the format, or the percent sign
                // in "bytes" would be read as a conversion.
                const int result = sync ? xq_write_log_to_data_sync(0, "%s", text.c_str())
                                        : xq_write_log_to_data(0, "%s", text.c_str());
                CHILD_CHECK_EQ(result, 0);
                const std::string after = read_file(pressure.path);
                // What lies behind the old content is the new record. This works only while the
                // file just grows: the twelve records come to some 416 KB and must stay below the
                // channel's limit, since a cut would change the front of the file.
                const std::string record = after.substr(before.size());
                // The layout by position: "[" at 0, the time at 1 to 19, "] " at 20 and 21, the
                // text from 22, and the newline last, so 23 bytes more than the text. The size is
                // compared before back() is called, so back() does not meet an empty record.
                const bool exact = after.compare(0, before.size(), before) == 0 &&
                                   record.size() == text.size() + 23 && record.back() == '\n' &&
                                   xq_test::is_time_text(record.substr(1, 19)) &&
                                   record.compare(22, text.size(), text) == 0 &&
                                   record.compare(0, 1, "[") == 0 &&
                                   record.compare(20, 2, "] ") == 0;
                if (!exact)
                    xq_test::reportf("FAIL %s (sync %d) written as %zu bytes", name, sync,
                                     record.size());
                CHILD_CHECK(exact);
            }
        }
        // Checks that conversions with widths, left alignment and a literal percent sign come out
        // as printf gives them, the padding blanks included.
        CHILD_CHECK_EQ(xq_write_log_to_data(0, "%d|%5s|%-3d|%x|%%", -7, "ab", 4, 255), 0);
        const std::vector<std::string> lines = lines_of(read_file(pressure.path));
        std::string text;
        CHILD_CHECK(record_text(lines.back(), &text));
        CHILD_CHECK_EQ(text, "-7|   ab|4  |ff|%");
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

// For each channel: a record that leaves the file one byte short of its
// limit changes nothing; the next one cuts the file to the note and the
// newest half; after a clear, a record that lands exactly on the limit cuts
// it too. The cut file is a new one, and records go on behind the cut.
TEST(DataLogRotation, CutsAtTheLimitToTheNewestHalf) {
    XQ_REQUIRE_PRIVILEGES();
    Sandbox sandbox;
    Outcome outcome = sandbox.run([] {
        CHILD_CHECK_EQ(xq_data_log_init(), 0);
        for (const ChannelFile &channel : kChannels) {
            xq_test::reportf("channel %d", channel.index);
            CHILD_CHECK(xq_test::fill_to(channel, channel.max_size - 1, 10));
            const std::string short_of_limit = read_file(channel.path);
            CHILD_CHECK_EQ(static_cast<long>(short_of_limit.size()), channel.max_size - 1);
            CHILD_CHECK(short_of_limit.find("[Log rotated") == std::string::npos);

            struct stat before_cut;
            ::stat(channel.path, &before_cut);
            CHILD_CHECK_EQ(xq_write_log_to_data(channel.index, "crossing"), 0);
            const std::string cut = read_file(channel.path);
            xq_test::check_rotation(cut, short_of_limit, "crossing", channel.kept());
            // A new file took the old one's place whole: a reader that
            // held the old one still reads all of it.
            struct stat after_cut;
            ::stat(channel.path, &after_cut);
            CHILD_CHECK(after_cut.st_ino != before_cut.st_ino);

            CHILD_CHECK_EQ(xq_write_log_to_data(channel.index, "behind"), 0);
            const std::string grown = read_file(channel.path);
            std::string text;
            CHILD_CHECK(grown.compare(0, cut.size(), cut) == 0);
            CHILD_CHECK(
                record_text(grown.substr(cut.size(), grown.size() - cut.size() - 1), &text));
            CHILD_CHECK_EQ(text, "behind");

            CHILD_CHECK_EQ(xq_clear_data_log(channel.index), 0);
            const std::string last = pattern_text(99, 100);
            CHILD_CHECK(xq_test::fill_to(channel, channel.max_size - 123, 20));
            const std::string at_limit = read_file(channel.path);
            CHILD_CHECK_EQ(xq_write_log_to_data(channel.index, "%s", last.c_str()), 0);
            xq_test::check_rotation(read_file(channel.path), at_limit, last, channel.kept());
        }
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

// A record longer than a cut keeps would lose its start at the next cut:
// it is refused whole. One that a cut keeps whole still lands.
TEST(DataLogRotation, RecordLongerThanWhatACutKeepsIsRefused) {
    XQ_REQUIRE_PRIVILEGES();
    Sandbox sandbox;
    Outcome outcome = sandbox.run([] {
        // The longest text whose whole record, prefix and newline included, is exactly as long as
        // the part a cut keeps. One byte more and the record would be longer than that part.
        const long longest = serial.kept() - static_cast<long>(xq_test::kRecordPrefixLength) - 1;
        CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "before it"), 0);
        const std::string before = read_file(serial.path);
        const std::string too_long = pattern_text(5, static_cast<std::size_t>(longest + 1));
        CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "%s", too_long.c_str()), -1);
        // A refusal must not leave a piece of the record behind, nor cut the file to make room for
        // it.
        CHILD_CHECK(read_file(serial.path) == before);
        const std::string longest_kept = pattern_text(6, static_cast<std::size_t>(longest));
        CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "%s", longest_kept.c_str()), 0);
        const std::string after = read_file(serial.path);
        CHILD_CHECK(after.ends_with("] " + longest_kept + "\n"));
        // The old content is still in front, so a record of this length lands without causing a
        // cut itself.
        CHILD_CHECK(after.starts_with(before));
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

TEST(DataLogRotation, FileOverItsLimitIsCutAfterItsFirstRecord) {
    XQ_REQUIRE_PRIVILEGES();
    SandboxOptions options;
    // The directory has to exist before the child starts, because the old file is written from the
    // parent through the sandbox's path.
    options.dirs = {"data/log"};
    Sandbox sandbox(options);
    std::string old_content;
    // Each line is 81 bytes with its newline, so the loop stops after 7586 lines at 614466 bytes,
    // the first size not below 614400.
    for (int line = 0; old_content.size() < 600 * 1024; ++line)
        old_content += pattern_text(static_cast<unsigned>(line), 80) + "\n";
    write_host_file(sandbox.path(factory.path), old_content);
    Outcome outcome = sandbox.run([&old_content] {
        CHILD_CHECK_EQ(xq_data_log_init(), 0);
        const std::string opened = read_file(factory.path);
        CHILD_CHECK(opened.compare(0, old_content.size(), old_content) == 0);
        // Opening a file that is already too long adds just the empty line and the banner. It does
        // not cut, so a start by itself loses no old lines.
        const std::vector<std::string> added = lines_of(opened.substr(old_content.size()));
        CHILD_CHECK(added.size() == 2 && added[0].empty() && xq_test::is_banner(added[1]));
        CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_FACTORY, "first"), 0);
        // The content compared against includes the banner from the start, since that belongs to
        // the newest part of the file when the first record sets off the cut.
        xq_test::check_rotation(read_file(factory.path), opened, "first", factory.kept());
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

TEST(DataLogClear, BeforeAnyInitWorksOnTheEmptyRecord) {
    XQ_REQUIRE_PRIVILEGES();
    Sandbox sandbox;
    Outcome outcome = sandbox.run([] {
        start_logger();
        CHILD_CHECK_EQ(xq_clear_data_log(DATA_LOG_PRESSURE_TEST), 0);
        // The clear reports success but has no path to work on yet, so it must not make the
        // directory either.
        CHILD_CHECK(!file_exists("/data"));
        // The module was not started by the clear: the next write starts it.
        CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_PRESSURE_TEST, "after"), 0);
        // Empty line, banner and record: the file was opened by a regular start, not by the clear,
        // which would have left it without a banner.
        CHILD_CHECK_EQ(lines_of(read_file(pressure.path)).size(), 3u);
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
    const std::vector<std::string> found = diagnostics(outcome);
    // One message from the clear and three from the start that the write brought about.
    ASSERT_EQ(found.size(), 4u) << outcome.describe();
    // The message ends behind the colon because the channel has no path before the first init.
    EXPECT_EQ(found[0], "6 [xq_file_log] Log file cleared: ");
}

TEST(DataLogClear, DeletesAndReopensEmpty) {
    XQ_REQUIRE_PRIVILEGES();
    Sandbox sandbox;
    Outcome outcome = sandbox.run([] {
        start_logger();
        CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_FACTORY, "old"), 0);
        struct stat old_file;
        ::stat(factory.path, &old_file);
        CHILD_CHECK_EQ(xq_clear_data_log(DATA_LOG_FACTORY), 0);
        CHILD_CHECK_EQ(file_size(factory.path), 0);
        CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_FACTORY, "new"), 0);
        // Just the new record. A clear reopens the file without writing the empty line and banner
        // that an init adds, and "old" has to be gone.
        const std::vector<std::string> lines = lines_of(read_file(factory.path));
        std::string text;
        CHILD_CHECK(lines.size() == 1 && record_text(lines[0], &text) && text == "new");

        // A file removed behind the module's back: no warning, a new file.
        ::unlink(serial.path);
        // Deleting fails here because the file does not exist. That is the state a clear wants
        // anyway, so it goes on and makes the file.
        CHILD_CHECK_EQ(xq_clear_data_log(DATA_LOG_RADAR_SERIAL), 0);
        CHILD_CHECK_EQ(file_size(serial.path), 0);
        CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "new"), 0);
        CHILD_CHECK_EQ(lines_of(read_file(serial.path)).size(), 1u);
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
    // The exact list shows that the missing serial file brought no warning: a priority 4 line
    // would stand before its "cleared" message.
    EXPECT_EQ(
        diagnostics(outcome),
        (std::vector<std::string>{initialized(pressure), initialized(factory), initialized(serial),
                                  "6 [xq_file_log] Log file cleared: /data/log/factory.log",
                                  "6 [xq_file_log] Log file cleared: /tmp/radar_serial.log"}));
}

// A path that cannot be deleted is warned about; a reopen that fails leaves
// the channel without a file, refusing records, until a clear succeeds.
TEST(DataLogClear, FailedDeleteWarnsAndALostChannelComesBack) {
    XQ_REQUIRE_PRIVILEGES();
    Sandbox sandbox;
    Outcome outcome = sandbox.run([] {
        start_logger();
        CHILD_CHECK_EQ(xq_data_log_init(), 0);
        ::rename(factory.path, "/data/log/factory.old");
        ::mkdir(factory.path, 0755);
        CHILD_CHECK_EQ(xq_clear_data_log(DATA_LOG_FACTORY), 0);
        CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_FACTORY, "refused"), -1);
        CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_PRESSURE_TEST, "others go on"), 0);
        ::rmdir(factory.path);
        CHILD_CHECK_EQ(xq_clear_data_log(DATA_LOG_FACTORY), 0);
        CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_FACTORY, "back"), 0);
        CHILD_CHECK_EQ(lines_of(read_file(factory.path)).size(), 1u);
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
    const std::vector<std::string> found = diagnostics(outcome);
    ASSERT_EQ(found.size(), 7u) << outcome.describe();
    EXPECT_EQ(found[3],
              "4 [xq_file_log] Failed to delete log file: /data/log/factory.log, errno=21");
    EXPECT_EQ(found[4], "6 [xq_file_log] Log file cleared: /data/log/factory.log");
    // The refused record says once why the channel has no file.
    EXPECT_EQ(found[5], "3 [xq_file_log] Failed to open log file: /data/log/factory.log, errno=21");
    EXPECT_EQ(found[6], "6 [xq_file_log] Log file cleared: /data/log/factory.log");
}

// A clear between deinit and the next init makes the file new and keeps no
// descriptor of it; the next init opens it.
TEST(DataLogClear, AfterDeinitLeavesNoDescriptorBehind) {
    XQ_REQUIRE_PRIVILEGES();
    Sandbox sandbox;
    Outcome outcome = sandbox.run([] {
        // This write starts the module, so the deinit below has three open files to close.
        CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_FACTORY, "old"), 0);
        xq_data_log_deinit();
        CHILD_CHECK(open_log_files().empty());
        // The module is stopped at this point. The clear still has to delete and recreate the
        // file, as the size of 0 shows below, but must close it again since no later deinit is
        // bound to come.
        CHILD_CHECK_EQ(xq_clear_data_log(DATA_LOG_FACTORY), 0);
        CHILD_CHECK(open_log_files().empty());
        CHILD_CHECK_EQ(file_size(factory.path), 0);
        CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_FACTORY, "new"), 0);
        // The write found the module stopped and started it again, which opens all three channels
        // and not just the one written to.
        CHILD_CHECK_EQ(open_log_files().size(), 3u);
        const std::vector<std::string> lines = lines_of(read_file(factory.path));
        std::string text;
        // This time the banner is there, because the file was opened by an init. The record "old"
        // is gone, which leaves three lines.
        CHILD_CHECK(lines.size() == 3 && xq_test::is_banner(lines[1]) &&
                    record_text(lines[2], &text) && text == "new");
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

// Faults met while opening: each failed channel is reported once and then
// refuses records; the others work; the init itself succeeds.
struct OpenFault {
    const char *name;
    std::vector<std::string> dirs;
    // Runs on the sandbox's root before the scenario. Paths here need the root in front, while the
    // child sees the same files without it.
    std::function<void(const std::string &root)> prepare;
    // One line for each -1 in write_results, in channel order. The test takes them one after
    // another, so a missing line would make it read past the end.
    std::vector<std::string> errors;
    // Indexed by channel: 0 where records must be accepted, -1 where they must be refused.
    std::array<int, 3> write_results;
};

// Leaves by _exit because a scenario without its mount would test something else. Code 121 stands
// for a failed mount and 122, further down, for a failed plant, so the exit code tells which step
// went wrong.
void mount_or_fail(const char *source, const std::string &target, const char *type,
                   unsigned long flags, const char *data) {
    if (::mount(source, target.c_str(), type, flags, data) != 0) {
        std::perror(("mount " + target).c_str());
        _exit(121);
    }
}

// Root's lock folder as root's processes make it, before plant runs.
std::function<void(const std::string &)> in_lock_folder(
    std::function<void(const std::string &)> plant) {
    return [plant](const std::string &root) {
        if (::mkdir((root + "/run/xq_log").c_str(), 0700) != 0) _exit(122);
        plant(root);
    };
}

// The channels' shared locks, as root's.
constexpr const char kSerialLock[] = "/run/xq_log/%2Ftmp%2Fradar_serial.log.lock";
constexpr const char kPressureLock[] = "/run/xq_log/%2Fdata%2Flog%2Fpressure_test.log.lock";
constexpr const char kFactoryLock[] = "/run/xq_log/%2Fdata%2Flog%2Ffactory.log.lock";

TEST(DataLogFaults, ChannelsThatCannotOpenAreReportedAndRefused) {
    XQ_REQUIRE_PRIVILEGES();
    const std::vector<OpenFault> faults = {
        {"/data is a regular file",
         {},
         [](const std::string &root) {
             ::close(::open((root + "/data").c_str(), O_CREAT | O_WRONLY, 0644));
         },
         {"3 [xq_file_log] Failed to create log directory: /data/log, errno=20",
          "3 [xq_file_log] Failed to create log directory: /data/log, errno=20"},
         {-1, -1, 0}},
        {"/data is read-only and empty",
         {"data"},
         [](const std::string &root) {
             mount_or_fail("tmpfs", root + "/data", "tmpfs", MS_RDONLY, "size=64k");
         },
         {"3 [xq_file_log] Failed to create log directory: /data/log, errno=30",
          "3 [xq_file_log] Failed to create log directory: /data/log, errno=30"},
         {-1, -1, 0}},
        {"/data/log is read-only",
         {"data/log"},
         [](const std::string &root) {
             mount_or_fail("tmpfs", root + "/data/log", "tmpfs", 0, "size=64k");
             mount_or_fail(nullptr, root + "/data/log", nullptr, MS_REMOUNT | MS_RDONLY, nullptr);
         },
         {"3 [xq_file_log] Failed to open log file: /data/log/pressure_test.log, errno=30",
          "3 [xq_file_log] Failed to open log file: /data/log/factory.log, errno=30"},
         {-1, -1, 0}},
        {"a link is planted at /tmp/radar_serial.log",
         {"tmp"},
         [](const std::string &root) {
             ::close(::open((root + "/victim").c_str(), O_CREAT | O_WRONLY, 0644));
             if (::symlink("/victim", (root + "/tmp/radar_serial.log").c_str()) != 0) _exit(122);
         },
         {"3 [xq_file_log] Failed to open log file: /tmp/radar_serial.log, errno=40"},
         {0, 0, -1}},
        // Made as root in the private root: a device without the kernel's
        // protection of hard links lets any user make this one.
        {"a hard link is planted at /tmp/radar_serial.log",
         {"tmp"},
         [](const std::string &root) {
             ::close(::open((root + "/victim").c_str(), O_CREAT | O_WRONLY, 0644));
             if (::link((root + "/victim").c_str(), (root + "/tmp/radar_serial.log").c_str()) != 0)
                 _exit(122);
         },
         {"3 [xq_file_log] Failed to open log file: /tmp/radar_serial.log, errno=31"},
         {0, 0, -1}},
        {"a file of another user is planted at /tmp/radar_serial.log",
         {"tmp"},
         [](const std::string &root) {
             const std::string path = root + "/tmp/radar_serial.log";
             write_host_file(path, "");
             if (::chown(path.c_str(), 4321, 4321) != 0) _exit(122);
         },
         {"3 [xq_file_log] Failed to open log file: /tmp/radar_serial.log (owner uid 4321), "
          "errno=1"},
         {0, 0, -1}},
        {"a FIFO is planted at /tmp/radar_serial.log",
         {"tmp"},
         [](const std::string &root) { ::mkfifo((root + "/tmp/radar_serial.log").c_str(), 0666); },
         {"3 [xq_file_log] Failed to open log file: /tmp/radar_serial.log, errno=22"},
         {0, 0, -1}},
        // Root's locks live in /run/xq_log, which only root may write: what
        // is found there was left by root's own processes or by root.
        {"a link is planted at the lock file",
         {"tmp"},
         in_lock_folder([](const std::string &root) {
             ::close(::open((root + "/victim").c_str(), O_CREAT | O_WRONLY, 0644));
             if (::symlink("/victim", (root + kSerialLock).c_str()) != 0) _exit(122);
         }),
         {std::string("3 [xq_file_log] Failed to open log file: ") + kSerialLock + ", errno=40"},
         {0, 0, -1}},
        {"a FIFO is planted at the lock file",
         {"tmp"},
         in_lock_folder(
             [](const std::string &root) { ::mkfifo((root + kSerialLock).c_str(), 0600); }),
         {std::string("3 [xq_file_log] Failed to open log file: ") + kSerialLock + ", errno=22"},
         {0, 0, -1}},
        {"a directory is planted at the lock file",
         {"tmp"},
         in_lock_folder(
             [](const std::string &root) { ::mkdir((root + kSerialLock).c_str(), 0700); }),
         {std::string("3 [xq_file_log] Failed to open log file: ") + kSerialLock + ", errno=21"},
         {0, 0, -1}},
        {"the lock folder belongs to another user",
         {"tmp"},
         in_lock_folder([](const std::string &root) {
             if (::chown((root + "/run/xq_log").c_str(), 4321, 4321) != 0) _exit(122);
         }),
         {std::string("3 [xq_file_log] Failed to open log file: ") + kPressureLock + ", errno=1",
          std::string("3 [xq_file_log] Failed to open log file: ") + kFactoryLock + ", errno=1",
          std::string("3 [xq_file_log] Failed to open log file: ") + kSerialLock + ", errno=1"},
         {-1, -1, -1}},
        {"the lock folder may be entered by others",
         {"tmp"},
         in_lock_folder([](const std::string &root) {
             if (::chmod((root + "/run/xq_log").c_str(), 0755) != 0) _exit(122);
         }),
         {std::string("3 [xq_file_log] Failed to open log file: ") + kPressureLock + ", errno=13",
          std::string("3 [xq_file_log] Failed to open log file: ") + kFactoryLock + ", errno=13",
          std::string("3 [xq_file_log] Failed to open log file: ") + kSerialLock + ", errno=13"},
         {-1, -1, -1}},
        {"a link is planted at the lock folder",
         {"tmp"},
         [](const std::string &root) {
             ::mkdir((root + "/victim").c_str(), 0700);
             if (::symlink("/victim", (root + "/run/xq_log").c_str()) != 0) _exit(122);
         },
         {std::string("3 [xq_file_log] Failed to open log file: ") + kPressureLock + ", errno=20",
          std::string("3 [xq_file_log] Failed to open log file: ") + kFactoryLock + ", errno=20",
          std::string("3 [xq_file_log] Failed to open log file: ") + kSerialLock + ", errno=20"},
         {-1, -1, -1}},
        // Without a /run of root's own the locks go to /dev/shm; without
        // any memory-backed folder there is nowhere to keep them.
        {"/run is not a tmpfs",
         {"tmp"},
         [](const std::string &root) {
             if (::umount2((root + "/run").c_str(), MNT_DETACH) != 0) _exit(122);
         },
         {},
         {0, 0, 0}},
        {"there is no memory-backed folder for the locks",
         {"tmp"},
         [](const std::string &root) {
             if (::umount2((root + "/run").c_str(), MNT_DETACH) != 0 ||
                 ::umount2((root + "/dev/shm").c_str(), MNT_DETACH) != 0)
                 _exit(122);
             ::rmdir((root + "/dev/shm").c_str());
             // Wherever the sandbox sits (on tmpfs too), its /run and /tmp
             // are then no folders for them.
             if (::chown((root + "/run").c_str(), 4321, 4321) != 0 ||
                 ::chown((root + "/tmp").c_str(), 4321, 4321) != 0)
                 _exit(122);
         },
         {std::string("3 [xq_file_log] Failed to open log file: ") + kPressureLock + ", errno=37",
          std::string("3 [xq_file_log] Failed to open log file: ") + kFactoryLock + ", errno=37",
          std::string("3 [xq_file_log] Failed to open log file: ") + kSerialLock + ", errno=37"},
         {-1, -1, -1}},
        // Found by a process that is alone with them, these are made new: a
        // crash leaves the first two, an older build the others.
        {"the lock file is empty",
         {"tmp"},
         in_lock_folder([](const std::string &root) { write_host_file(root + kSerialLock, ""); }),
         {},
         {0, 0, 0}},
        {"the lock file holds zeros",
         {"tmp"},
         in_lock_folder([](const std::string &root) {
             write_host_file(root + kSerialLock, std::string(100, '\0'));
         }),
         {},
         {0, 0, 0}},
        {"the lock file has the wrong size",
         {"tmp"},
         in_lock_folder([](const std::string &root) {
             write_host_file(root + kSerialLock, std::string(5000, 'x'));
         }),
         {},
         {0, 0, 0}},
        {"the lock file has the right size and other content",
         {"tmp"},
         in_lock_folder([](const std::string &root) {
             write_host_file(root + kSerialLock, std::string(128, 'x'));
         }),
         {},
         {0, 0, 0}},
    };
    for (const OpenFault &fault : faults) {
        SCOPED_TRACE(fault.name);
        SandboxOptions options;
        options.dirs = fault.dirs;
        options.prepare = fault.prepare;
        Sandbox sandbox(options);
        const std::array<int, 3> expected = fault.write_results;
        Outcome outcome = sandbox.run([&expected] {
            start_logger();
            CHILD_CHECK_EQ(xq_data_log_init(), 0);
            for (int attempt = 0; attempt < 2; ++attempt) {
                for (const ChannelFile &channel : kChannels) {
                    CHILD_CHECK_EQ(xq_write_log_to_data(channel.index, "r"),
                                   expected[channel.index]);
                    CHILD_CHECK_EQ(xq_write_log_to_data_sync(channel.index, "s"),
                                   expected[channel.index]);
                }
            }
            return 0;
        });
        EXPECT_CHILD_OK(outcome);
        std::vector<std::string> expected_diagnostics;
        std::size_t error = 0;
        for (const ChannelFile &channel : kChannels) {
            if (fault.write_results[channel.index] == 0) {
                expected_diagnostics.push_back(initialized(channel));
            } else {
                expected_diagnostics.push_back(fault.errors[error++]);
            }
        }
        EXPECT_EQ(diagnostics(outcome), expected_diagnostics);
        if (file_exists(sandbox.path("/victim"))) {
            EXPECT_EQ(read_file(sandbox.path("/victim")), "");
        }
    }
}

// A channel that failed at init stays refused after a clear has created
// its file, until deinit and a new init open it.
TEST(DataLogFaults, FailedChannelWaitsForTheNextInit) {
    XQ_REQUIRE_PRIVILEGES();
    SandboxOptions options;
    // A regular file at /data keeps the log directory from being made, so channels 0 and 1 fail at
    // the init.
    options.prepare = [](const std::string &root) {
        ::close(::open((root + "/data").c_str(), O_CREAT | O_WRONLY, 0644));
    };
    Sandbox sandbox(options);
    Outcome outcome = sandbox.run([] {
        CHILD_CHECK_EQ(xq_data_log_init(), 0);
        CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_PRESSURE_TEST, "refused"), -1);
        ::unlink("/data");
        ::mkdir("/data", 0755);
        ::mkdir("/data/log", 0755);
        CHILD_CHECK_EQ(xq_clear_data_log(DATA_LOG_PRESSURE_TEST), 0);
        CHILD_CHECK_EQ(file_size(pressure.path), 0);
        // A channel that had been open and lost its file in a clear comes back with the next
        // clear. This one was not opened by the init, so a clear creates the file but does not put
        // the channel into service.
        CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_PRESSURE_TEST, "still refused"), -1);
        xq_data_log_deinit();
        CHILD_CHECK_EQ(xq_data_log_init(), 0);
        CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_PRESSURE_TEST, "accepted"), 0);
        const std::vector<std::string> lines = lines_of(read_file(pressure.path));
        std::string text;
        // Empty line, banner and one record: neither of the two refused texts reached the file.
        CHILD_CHECK(lines.size() == 3 && record_text(lines[2], &text) && text == "accepted");
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

// A link planted where an open channel's file was, the file moved away: the
// channel leaves the moved file within a second and never follows the link
// (nor writes or cuts its target); a clear removes the link itself.
TEST(DataLogFaults, LinkPlantedAfterOpenIsNeverFollowed) {
    XQ_REQUIRE_PRIVILEGES();
    SandboxOptions options;
    options.dirs = {"tmp"};
    Sandbox sandbox(options);
    // 409600 bytes is more than the serial channel's limit, so if the link were followed the
    // target would be cut as well as written to. Either would show in the comparison at the end.
    const std::string precious = pattern_text(7, 400 * 1024);
    write_host_file(sandbox.path("/victim"), precious);
    Outcome outcome = sandbox.run([] {
        CHILD_CHECK_EQ(xq_data_log_init(), 0);
        // Leaves 2000 bytes of room, less than one of the 3023-byte records below. If the channel
        // still wrote to the moved file, the first record would already cut it.
        CHILD_CHECK(xq_test::fill_to(serial, serial.max_size - 2000, 9));
        ::rename(serial.path, "/tmp/moved.log");
        CHILD_CHECK_EQ(::symlink("/victim", serial.path), 0);
        const long moved = file_size("/tmp/moved.log");
        // The channel is allowed up to a second to notice that its path names another file.
        // Without this wait the first write could still go to the moved one.
        wait_for_the_next_second();
        const std::string text = pattern_text(8, 3000);
        for (int i = 0; i < 3; ++i)
            CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "%s", text.c_str()), -1);
        CHILD_CHECK_EQ(file_size("/tmp/moved.log"), moved);
        CHILD_CHECK_EQ(xq_clear_data_log(DATA_LOG_RADAR_SERIAL), 0);
        struct stat st;
        // lstat looks at the path itself, where stat would follow a link and report the target as
        // a regular file.
        CHILD_CHECK(::lstat(serial.path, &st) == 0 && S_ISREG(st.st_mode));
        CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "fresh"), 0);
        CHILD_CHECK_EQ(lines_of(read_file(serial.path)).size(), 1u);
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
    // Compares with == inside EXPECT_TRUE so that a failure prints the short message, not two
    // texts of 400 KiB.
    EXPECT_TRUE(read_file(sandbox.path("/victim")) == precious) << "the link's target changed";
}

// Under a file-size limit a record that would pass it is refused and
// leaves the file byte for byte as it was, whether it stopped short at the
// limit or started beyond it; the file is never cut early for it. A file
// at its channel's limit is still cut, below its own size, and the record
// then lands.
TEST(DataLogFaults, FileSizeLimitRefusesRecordsAndNeverCutsEarly) {
    XQ_REQUIRE_PRIVILEGES();
    struct Case {
        const char *name;
        long file_size;    // written before the start
        long limit_below;  // the limit: this far below the file's size (negative: above)
        int result;
    };
    // The limit is file_size - limit_below, which gives 10, 200010, 4096 and 200000 bytes in turn.
    // The record tried is 123 bytes long. It stops short in the first two cases, starts beyond the
    // limit in the third, and has room in the fourth once the file is cut.
    const Case cases[] = {
        {"an empty file, a limit of 10 bytes", 0, -10, -1},
        {"a 200 KB file, a limit 10 bytes above it", 200000, -10, -1},
        {"a 40 KiB file restarted under a 4 KiB limit", 40960, 40960 - 4096, -1},
        {"a file past its channel's limit, and past the file-size limit", 310000, 110000, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SandboxOptions options;
        options.dirs = {"tmp"};
        Sandbox sandbox(options);
        Outcome outcome = sandbox.run([&c] {
            std::string content;
            for (int n = 0; static_cast<long>(content.size()) < c.file_size; ++n)
                content += "[2026-12-24 00:00:00] old " + std::to_string(n) + "\n";
            // The loop overshoots by part of a line. Cutting back to the exact size and ending on
            // a newline gives a file of the wanted length in which the next text starts on a line
            // of its own.
            content.resize(static_cast<std::size_t>(c.file_size));
            if (!content.empty()) content.back() = '\n';
            // The old file is written before the limit is set, or the limit would stop this write
            // too.
            FILE *file = std::fopen(serial.path, "w");
            std::fwrite(content.data(), 1, content.size(), file);
            std::fclose(file);
            // Lowers the soft limit and leaves the hard one unlimited, so that the soft limit can
            // be raised again at the end.
            rlimit limit{static_cast<rlim_t>(c.file_size - c.limit_below), RLIM_INFINITY};
            CHILD_CHECK_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
            CHILD_CHECK_EQ(xq_data_log_init(), 0);
            // Read after the init, so that whatever the start could or could not add under the
            // limit counts as the state the record must not change.
            const std::string before = read_file(serial.path);
            CHILD_CHECK_EQ(
                xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "%s", pattern_text(1, 100).c_str()),
                c.result);
            const std::string after = read_file(serial.path);
            if (c.result != 0) {
                CHILD_CHECK(after == before);
            } else {
                // Cut before the record, which lands behind the kept half.
                const std::size_t note_end = after.find('\n');
                CHILD_CHECK(note_end != std::string::npos &&
                            xq_test::note_kept(after.substr(0, note_end)) == serial.kept());
                // The kept part is the end of the file as it was without the new record. It must
                // follow the note directly, with the record behind it.
                const std::string kept = before.substr(before.size() - serial.kept());
                CHILD_CHECK(after.compare(note_end + 1, kept.size(), kept) == 0);
                CHILD_CHECK(after.ends_with("] " + pattern_text(1, 100) + "\n"));
            }
            // Takes the limit off again, so that whatever the child still writes to files after
            // the scenario is not cut short.
            rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
            CHILD_CHECK_EQ(::setrlimit(RLIMIT_FSIZE, &unlimited), 0);
            return 0;
        });
        EXPECT_CHILD_OK(outcome);
    }
}

// A lock file left by a power cut holds its mutex as its last holder left
// it, with no process to hand it on: the next process to open the channel
// finds nobody using the file and makes its state new, rather than wait.
TEST(DataLogFaults, LockFileFromBeforeARebootIsMadeNew) {
    XQ_REQUIRE_PRIVILEGES();
    SandboxOptions options;
    options.dirs = {"tmp"};
    Sandbox sandbox(options);
    Outcome outcome = sandbox.run([] {
        // Asks for the path, since the shared state lies beside the data file or in /dev/shm
        // depending on the filesystem under /tmp.
        const std::string lock = xq_test::shared_state_path(serial);
        pid_t holder = ::fork();
        // The child starts and stops the module once so that a proper lock file exists. The parent
        // has not used the module yet, so its own write below is the first time it opens the
        // channel.
        if (holder == 0) {
            xq_data_log_init();
            xq_data_log_deinit();
            // The mutex sits behind the lock file's 16-byte header; hold it
            // and leave a copy of the file as it is at that moment.
            const int fd = ::open(lock.c_str(), O_RDWR);
            void *mapping = ::mmap(nullptr, 128, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            auto *mutex = reinterpret_cast<pthread_mutex_t *>(static_cast<char *>(mapping) + 16);
            // The mapping is tested first, so the lock is not tried on a failed one.
            if (mapping == MAP_FAILED || ::pthread_mutex_lock(mutex) != 0) _exit(3);
            // Copies the bytes while the mutex is locked. The copy then names a holder that is
            // gone after the _exit below and keeps that state, whatever becomes of the mutex in
            // the original file when the process ends.
            write_host_file(lock + ".held", std::string(static_cast<char *>(mapping), 128));
            _exit(0);
        }
        int status = 0;
        ::waitpid(holder, &status, 0);
        CHILD_CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        // Puts the copy in the original's place. Both names lie in the same directory, so the
        // rename stays within one filesystem.
        CHILD_CHECK_EQ(::rename((lock + ".held").c_str(), lock.c_str()), 0);
        // Returning at all is half of the test: waiting for the mutex in the copy would hang here,
        // as nobody is left to unlock it.
        CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "after the reboot"), 0);
        const std::vector<std::string> lines = lines_of(read_file(serial.path));
        std::string text;
        CHILD_CHECK(!lines.empty() && record_text(lines.back(), &text) &&
                    text == "after the reboot");
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

// Out of space on a filesystem smaller than the file's limit: a cut needs
// room for the half it keeps, so once the file has filled the filesystem
// its records are refused (ENOSPC) and the file stays as it was: whole
// records, in order, none of the refused ones. Other channels go on; a
// clear gives the space back.
TEST(DataLogFaults, FullFilesystemRefusesRecordsAndKeepsTheFileWhole) {
    XQ_REQUIRE_PRIVILEGES();
    SandboxOptions options;
    options.dirs = {"data/log"};
    options.prepare = [](const std::string &root) {
        mount_or_fail("tmpfs", root + "/data/log", "tmpfs", 0, "size=64k");
    };
    Sandbox sandbox(options);
    Outcome outcome = sandbox.run([] {
        CHILD_CHECK_EQ(xq_data_log_init(), 0);
        unsigned accepted = 0;
        for (unsigned i = 0; i < 200; ++i) {
            const std::string text = pattern_text(i, 1000);
            errno = 0;
            if (xq_write_log_to_data(DATA_LOG_FACTORY, "%s", text.c_str()) == 0) {
                CHILD_CHECK_EQ(accepted, i);
                CHILD_CHECK_EQ(errno, 0);
                ++accepted;
            } else {
                CHILD_CHECK_EQ(errno, ENOSPC);
            }
        }
        CHILD_CHECK(accepted > 10 && accepted < 200);
        CHILD_CHECK_EQ(
            xq_write_log_to_data_sync(DATA_LOG_FACTORY, "%s", pattern_text(200, 1000).c_str()), -1);
        CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "elsewhere"), 0);
        // Behind the banner, the records that were taken, and only they.
        std::vector<std::string> lines = lines_of(read_file(factory.path));
        while (!lines.empty() && !record_text(lines.front(), nullptr))
            lines.erase(lines.begin());
        CHILD_CHECK_EQ(lines.size(), accepted);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            std::string text;
            CHILD_CHECK(record_text(lines[i], &text) &&
                        text == pattern_text(static_cast<unsigned>(i), 1000));
        }
        CHILD_CHECK(!file_exists("/data/log/factory.log.cut"));
        CHILD_CHECK_EQ(xq_clear_data_log(DATA_LOG_FACTORY), 0);
        CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_FACTORY, "room again"), 0);
        const std::vector<std::string> after = lines_of(read_file(factory.path));
        std::string text;
        CHILD_CHECK(after.size() == 1 && record_text(after[0], &text) && text == "room again");
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

xq_test::MemoryFiller filler;

// With no memory left, a rotation still keeps the newest half, and a
// record too long for the stack still reaches the file whole.
TEST(DataLogFaults, NoMemoryStillKeepsTheNewestHalf) {
    XQ_REQUIRE_PRIVILEGES();
    Sandbox sandbox;
    Outcome outcome = sandbox.run([] {
        CHILD_CHECK_EQ(xq_data_log_init(), 0);
        // Leaves 100 bytes of room. The 523-byte record made below takes the file 423 bytes past
        // the limit, so its write has to cut.
        CHILD_CHECK(xq_test::fill_to(serial, serial.max_size - 100, 30));
        const std::string before = read_file(serial.path);
        // Both texts are built before the memory is filled, because nothing can be allocated for
        // them afterwards.
        const std::string crossing = pattern_text(31, 500);
        const std::string long_text = pattern_text(32, 200000);

        filler.fill(long_text.size() + 64);
        // Two probes show that the memory is really gone: a mapping of 64 KiB and a heap block as
        // large as the long text needs. Without them the test could pass with memory to spare.
        void *probe_map =
            ::mmap(nullptr, 64 * 1024, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        void *probe_heap = std::malloc(long_text.size() + 64);
        // Results are just stored until the memory is released. Checking and reporting here could
        // need allocations that cannot succeed.
        const bool no_memory = probe_map == MAP_FAILED && probe_heap == nullptr;
        const int rotated = xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "%s", crossing.c_str());
        const int long_written =
            xq_write_log_to_data(DATA_LOG_PRESSURE_TEST, "%s", long_text.c_str());
        // Has to come before the checks, which read whole files into strings.
        filler.release();
        if (probe_map != MAP_FAILED) ::munmap(probe_map, 64 * 1024);
        std::free(probe_heap);

        CHILD_CHECK(no_memory);
        CHILD_CHECK_EQ(rotated, 0);
        CHILD_CHECK_EQ(long_written, 0);
        xq_test::check_rotation(read_file(serial.path), before, crossing, serial.kept());
        const std::vector<std::string> lines = lines_of(read_file(pressure.path));
        std::string text;
        CHILD_CHECK(lines.size() == 3 && record_text(lines[2], &text) && text == long_text);
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

// A record text: its two numbers, then its body. The head is appended to,
// not prepended: GCC 12 at -O3 warns falsely (-Wrestrict) when a literal is
// put in front of a std::string temporary.
std::string numbered_text(char who_tag, int who, char number_tag, int number,
                          const std::string &body) {
    // Two signs, two tags, up to ten digits per number, two blanks and the terminator come to 27
    // characters at most, so 32 holds any pair of ints.
    char head[32];
    std::snprintf(head, sizeof head, "%c%d %c%d ", who_tag, who, number_tag, number);
    std::string text(head);
    text += body;
    return text;
}

std::string shared_record_text(int process, int number) {
    // Every 250th record has a body of 6000 bytes, too long for a 4096-byte buffer; the others
    // have 20 to 519 bytes. Record 3 of process 1 gets 20 + (393 + 17) % 500 = 430. The text
    // depends on nothing but the two numbers, so the reader can build it again and compare.
    const std::size_t length = number % 250 == 0 ? 6000 : 20 + (number * 131 + process * 17) % 500;
    return numbered_text('p', process, 'n', number,
                         pattern_text(static_cast<unsigned>(process * 100000 + number), length));
}

// Two processes, each with its own channels on the one file: every line is
// one process's whole record, none lost, each process's in its order.
TEST(DataLogConcurrency, TwoProcessesNeverInterleaveRecords) {
    XQ_REQUIRE_PRIVILEGES();
    static constexpr int kRecords = 2000;
    Sandbox sandbox;
    Outcome outcome = sandbox.run([] {
        // The pipe is a starting signal: the child blocks in read until the parent writes a byte,
        // so that both begin at about the same time and their writes overlap.
        int start[2];
        CHILD_CHECK_EQ(::pipe(start), 0);
        // The fork comes before any use of the module, so each process starts it for itself and
        // has its own descriptors and its own banner.
        const pid_t other = ::fork();
        const int process = other == 0 ? 1 : 0;
        if (other == 0) {
            char go;
            if (::read(start[0], &go, 1) != 1) _exit(2);
        } else {
            CHILD_CHECK_EQ(::write(start[1], "g", 1), 1);
        }
        int refused = 0;
        for (int n = 0; n < kRecords; ++n) {
            const std::string text = shared_record_text(process, n);
            if (xq_write_log_to_data(DATA_LOG_PRESSURE_TEST, "%s", text.c_str()) != 0) ++refused;
        }
        // The child leaves with _exit before the checks, which are the parent's task. Code 3 means
        // that a record was refused, 2 that the starting signal did not come.
        if (other == 0) _exit(refused == 0 ? 0 : 3);
        int status = 0;
        ::waitpid(other, &status, 0);
        CHILD_CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        CHILD_CHECK_EQ(refused, 0);

        // The 4000 records come to roughly 1.3 MB and have to fit below the channel's limit, since
        // a cut would remove the first records and the counting below starts at 0.
        const std::vector<std::string> lines = lines_of(read_file(pressure.path));
        int banners = 0;
        // The number expected next from each process. A record is accepted only if it carries
        // exactly that number, so a lost, repeated or swapped one is noticed at once.
        int next[2] = {0, 0};
        for (const std::string &line : lines) {
            std::string text;
            int p = -1;
            int n = -1;
            if (line.empty()) continue;
            if (xq_test::is_banner(line)) {
                ++banners;
            } else if (record_text(line, &text) &&
                       std::sscanf(text.c_str(), "p%d n%d", &p, &n) == 2 && (p == 0 || p == 1) &&
                       n == next[p] && text == shared_record_text(p, n)) {
                ++next[p];
            } else {
                xq_test::reportf("FAIL line not a whole record: %.80s", line.c_str());
                CHILD_CHECK(false);
                // Stops at the first bad line, since after a lost record the rest from that
                // process would fail as well.
                break;
            }
        }
        CHILD_CHECK_EQ(banners, 2);
        CHILD_CHECK_EQ(next[0], kRecords);
        CHILD_CHECK_EQ(next[1], kRecords);
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

std::string thread_record_text(int thread, int number) {
    static constexpr std::size_t kBase[3] = {1200, 300, 200};
    // number % 3 is also the channel the record goes to, so each channel has its own range of
    // lengths: 1200, 300 or 200 plus 0 to 299. Thread 2's record 4 goes to channel 1 with a body
    // of 300 + (148 + 2) % 300 = 450 bytes.
    const std::size_t length =
        kBase[number % 3] + static_cast<std::size_t>(number * 37 + thread) % 300;
    return numbered_text('t', thread, 'i', number,
                         pattern_text(static_cast<unsigned>(thread * 100000 + number), length));
}

// Many threads on all three channels at once, through several rotations of
// each: every line is a banner, a note, a whole record once, or the cut
// line right after a note.
TEST(DataLogConcurrency, ThreadsOnAllChannelsThroughRotations) {
    XQ_REQUIRE_PRIVILEGES();
    static constexpr int kThreads = 8;
    static constexpr int kRecords = 1200;
    Sandbox sandbox;
    // There is no init before the threads start, so their first writes also compete to start the
    // module.
    Outcome outcome = sandbox.run([] {
        std::atomic<int> refused{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t, &refused] {
                for (int i = 0; i < kRecords; ++i) {
                    const std::string text = thread_record_text(t, i);
                    // Each thread goes round the three channels, which gives a channel 400 records
                    // from each of the 8 threads, 3200 together.
                    if (xq_write_log_to_data(i % 3, "%s", text.c_str()) != 0) ++refused;
                }
            });
        }
        for (std::thread &thread : threads)
            thread.join();
        CHILD_CHECK_EQ(refused.load(), 0);

        for (const ChannelFile &channel : kChannels) {
            const std::vector<std::string> lines = lines_of(read_file(channel.path));
            std::set<std::pair<int, int>> seen;
            int notes = 0;
            bool after_note = false;
            for (const std::string &line : lines) {
                std::string text;
                int t = -1;
                int i = -1;
                // The line behind a note is usually the tail of a record that the cut went
                // through, so it is skipped unchecked. Should the cut fall between two lines, a
                // whole record is skipped, which does no harm because nothing below expects a
                // certain number of records.
                if (after_note) {
                    after_note = false;
                    continue;
                }
                if (line.empty() || xq_test::is_banner(line)) continue;
                if (xq_test::note_kept(line) == channel.kept()) {
                    ++notes;
                    after_note = true;
                    continue;
                }
                // The insert stands last, so only a record that passed the other tests enters the
                // set. It returns false for a pair already there, which catches a record written
                // twice. Order between threads is not checked.
                const bool whole = record_text(line, &text) &&
                                   std::sscanf(text.c_str(), "t%d i%d", &t, &i) == 2 &&
                                   i % 3 == channel.index && text == thread_record_text(t, i) &&
                                   seen.insert({t, i}).second;
                if (!whole) {
                    xq_test::reportf("FAIL channel %d: not a whole record: %.80s", channel.index,
                                     line.c_str());
                    CHILD_CHECK(false);
                    break;
                }
            }
            // Each cut replaces the note before it: the file holds one, at its
            // front. What was written says how many cuts there were.
            long written = 0;
            // Adds up the records again from their numbers. The loop starts at the channel's index
            // and goes in steps of 3, which matches the i % 3 the threads used; 23 is the prefix
            // and the newline.
            for (int t = 0; t < kThreads; ++t) {
                for (int i = channel.index; i < kRecords; i += 3)
                    written += static_cast<long>(thread_record_text(t, i).size()) + 23;
            }
            xq_test::reportf("channel %d: %ld bytes written, %zu records kept", channel.index,
                             written, seen.size());
            CHILD_CHECK_EQ(notes, 1);
            CHILD_CHECK(!lines.empty() && xq_test::note_kept(lines[0]) == channel.kept());
            // With half of the limit kept, the first cut comes after max_size bytes and the next
            // ones after about half of that each. More than max_size + 2 * kept() bytes therefore
            // mean at least three cuts, while the file shows just one note.
            CHILD_CHECK(written > channel.max_size + 2 * channel.kept());
        }
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

}  // namespace
