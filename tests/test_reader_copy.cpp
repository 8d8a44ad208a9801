// xq-log's reading of a data file under a writer that takes a record back.
//
// A writer on a full filesystem that could write a record only in part
// takes it back (the file is cut to the line before it) and the next
// record is written in its place. A reader whose read met the part at the
// file's end and that goes on reading where that read stopped joins the
// part to the middle of the next record: a torn line and a record lost
// from the copy, anywhere in a copy of a file that grew meanwhile. The
// kernel's own reads can meet it at any page, so the write and the take
// back are made here, by a stand-in for the reader's pread, at the moment
// that shows it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "data_log_files.h"
#include "data_text.h"
#include "sandbox.h"

namespace {

constexpr const char *kPath = "/tmp/radar_serial.log";
constexpr std::size_t kChunk = 65536;

// Set by the scenario: once the reader's first read of a full chunk has
// returned, the writer's take-back and its next records happen.
std::atomic<bool> take_back_after_a_chunk{false};
std::string taken_back_at_line;  // the file's bytes before the part
std::string written_after;       // the record in the part's place, and more

std::atomic<bool> taken_back{false};

// The writer's part: the file cut to the line before the part, and the
// next records written from there.
void take_back_and_write_on() {
    const int fd = ::open(kPath, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return;
    taken_back = ::ftruncate(fd, static_cast<off_t>(taken_back_at_line.size())) == 0 &&
                 ::write(fd, written_after.data(), written_after.size()) ==
                     static_cast<ssize_t>(written_after.size());
    ::close(fd);
}

using xq_test::next_definition;

}  // namespace

extern "C" ssize_t pread(int fd, void *buffer, size_t count, off_t offset) noexcept {
    static const auto real = next_definition<ssize_t (*)(int, void *, size_t, off_t)>(
        xq_test::offset_call("pread", "pread64"));
    const ssize_t got = real(fd, buffer, count, offset);
    if (got == static_cast<ssize_t>(kChunk) && take_back_after_a_chunk.exchange(false))
        take_back_and_write_on();
    return got;
}

namespace {

using xq_test::Outcome;
using xq_test::Sandbox;
using xq_test::SandboxOptions;

std::string record(int number, std::size_t length, char second = '0') {
    std::string text =
        "[2027-01-05 06:00:0" + std::string(1, second) + "] n" + std::to_string(number) + " ";
    while (text.size() < length - 1)
        text += static_cast<char>('a' + (number + text.size()) % 26);
    return text + "\n";
}

// The reader's copy is the file as it stands once the writer is done,
// whole line by whole line: never the taken-back part joined to the record
// after it, wherever in the copy that part fell.
TEST(ReaderCopy, ARecordTakenBackUnderTheReadIsNeverJoinedToTheNext) {
    XQ_REQUIRE_PRIVILEGES();
    SandboxOptions options;
    options.dirs = {"tmp"};
    Sandbox sandbox(options);
    Outcome outcome = sandbox.run([] {
        // Whole records to just before the first chunk's end, then a part
        // of one that the chunk ends inside.
        int number = 0;
        while (taken_back_at_line.size() + 300 < kChunk - 100)
            taken_back_at_line += record(number++, 300);
        const std::string part = record(number, 400).substr(0, 250);
        CHILD_CHECK(taken_back_at_line.size() + part.size() > kChunk);
        // In its place the same record a second later, and more than a
        // chunk after it, so that the join is far from the copy's end.
        written_after = record(number, 420, '1');
        for (int more = number + 1; written_after.size() < 2 * kChunk; ++more)
            written_after += record(more, 300);

        const int fd = ::open(kPath, O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
        CHILD_CHECK(fd >= 0);
        CHILD_CHECK(::write(fd, taken_back_at_line.data(), taken_back_at_line.size()) ==
                    static_cast<ssize_t>(taken_back_at_line.size()));
        CHILD_CHECK(::write(fd, part.data(), part.size()) == static_cast<ssize_t>(part.size()));
        ::close(fd);

        const int reader = ::open(kPath, O_RDONLY | O_CLOEXEC);
        CHILD_CHECK(reader >= 0);
        take_back_after_a_chunk = true;
        xq::reader::byte_buffer copy;
        const off_t got = xq::reader::read_from(reader, 0, off_t{1} << 30, copy);
        ::close(reader);
        CHILD_CHECK(!take_back_after_a_chunk.load() && taken_back.load());
        const std::string file = taken_back_at_line + written_after;
        CHILD_CHECK_EQ(got, static_cast<off_t>(file.size()));
        CHILD_CHECK(std::string(copy.view()) == file);
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

}  // namespace
