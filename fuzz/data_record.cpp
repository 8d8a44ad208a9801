// A data record of any text, with lengths around the 4 KiB stack buffer a
// record is built in (and far beyond it), on any channel, through its cuts
// and clears. The file must end with exactly "[time] text\n" and stay below
// its limit. Runs in a private root: the library's /data and /tmp files
// are its own there.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>

#include "input_reader.h"
#include "private_root.h"
#include "xq_log.h"

namespace {

struct Channel {
    const char *path;
    long max_size;
};
constexpr Channel kChannels[3] = {
    {"/data/log/pressure_test.log", 2097152},
    {"/data/log/factory.log", 524288},
    {"/tmp/radar_serial.log", 307200},
};

// "[" + the time text + "] " in front of the last text of a record.
constexpr std::size_t kPrefix = 22;
// The longest text that fits in the record's stack buffer with its prefix.
constexpr int kLongestOnStack = 4096 - 1 - static_cast<int>(kPrefix);

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "data record: %s\n", what);
    __builtin_trap();
}

bool is_record_prefix(const std::string &prefix) {
    constexpr char shape[] = "[dddd-dd-dd dd:dd:dd] ";
    if (prefix.size() != kPrefix) return false;
    for (std::size_t i = 0; i < kPrefix; ++i) {
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(prefix[i]))
                            : prefix[i] != shape[i])
            return false;
    }
    return true;
}

// Calls the write with a format that is not a literal: the text itself,
// its '%' doubled.
int write_as_format(int channel, bool sync, const std::string &format) {
    auto *write = sync ? xq_write_log_to_data_sync : xq_write_log_to_data;
    return write(channel, format.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    fuzz_support::enter_private_root(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    fuzz_support::InputReader input(data, size);
    const uint8_t steer = input.byte();
    const int index = steer % 3;
    const bool sync = (steer & 4) != 0;
    const bool as_format = (steer & 8) != 0;
    const bool clear_first = (steer & 16) != 0;
    const uint16_t length_steer = input.word();
    const std::string pattern = input.rest();

    int length = 0;
    switch (length_steer % 4) {
        case 0:  // either side of the stack buffer's end
        case 1:
            length = kLongestOnStack + static_cast<int>((length_steer >> 2) % 64) - 32;
            break;
        case 2:  // short
            length = (length_steer >> 2) % 256;
            break;
        default:  // many times the stack buffer
            length = 4096 + (length_steer >> 2) % 16384;
            break;
    }
    const std::string text =
        fuzz_support::text_of_length(pattern, static_cast<std::size_t>(length));

    if (clear_first && xq_clear_data_log(index) != 0) fail("clear refused");
    const int written = as_format ? write_as_format(index, sync, fuzz_support::literal_format(text))
                        : sync    ? xq_write_log_to_data_sync(index, "%s", text.c_str())
                                  : xq_write_log_to_data(index, "%s", text.c_str());
    if (written != 0) fail("record refused");

    const int fd = ::open(kChannels[index].path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) fail("file gone");
    if (st.st_size >= kChannels[index].max_size) fail("file at its limit after a record");
    const std::size_t record = kPrefix + text.size() + 1;
    if (static_cast<std::size_t>(st.st_size) < record) fail("record missing");
    std::string tail(record, '\0');
    if (::pread(fd, tail.data(), record, st.st_size - static_cast<off_t>(record)) !=
        static_cast<ssize_t>(record))
        fail("tail unreadable");
    ::close(fd);
    if (!is_record_prefix(tail.substr(0, kPrefix))) fail("record prefix");
    if (tail.compare(kPrefix, text.size(), text) != 0 || tail.back() != '\n') fail("record text");
    if (clear_first && static_cast<std::size_t>(st.st_size) != record) fail("clear kept bytes");
    return 0;
}
