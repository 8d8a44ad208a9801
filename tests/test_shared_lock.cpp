// The lock a data file's processes share, seen from outside the library: a
// reader that takes it the way the xq-log tool does (this program holds its
// own copy of the lock's code, as the tool does), and the channels on
// filesystems that break shared mappings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "data_log_files.h"
#include "processes.h"
#include "sandbox.h"
#include "xq_lock_file.h"
#include "xq_log.h"

namespace {

using xq_test::ChannelFile;
using xq_test::file_size;
using xq_test::kChannels;
using xq_test::Outcome;
using xq_test::pattern_text;
using xq_test::read_file;
using xq_test::Sandbox;
using xq_test::SandboxOptions;

const ChannelFile &serial = kChannels[DATA_LOG_RADAR_SERIAL];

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
