// The data-log calls under a process's file-size limit.
//
// A process may run under a file-size limit (a shell's "ulimit -f" before
// it starts), below the size of a data file. A write that starts beyond the
// limit raises SIGXFSZ, whose default ends the process. Where a limit is
// set, the data-log calls run with SIGXFSZ blocked, so that such a write
// fails with EFBIG instead, and a SIGXFSZ they raised is taken back before
// they return. The limit is read once a second: a process without one pays
// no system call for this.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace xq {

// Whether a file that ends at `end` would pass the process's file-size
// limit as it is now.
bool beyond_file_size_limit(off_t end);

// SIGXFSZ blocked for one scope, where the process has a file-size limit.
class file_size_signal_guard {
  public:
    file_size_signal_guard();
    file_size_signal_guard(const file_size_signal_guard &) = delete;
    file_size_signal_guard &operator=(const file_size_signal_guard &) = delete;
    ~file_size_signal_guard();

  private:
    // The kernel's signal set: one bit for each of its 64 signals.
    std::uint64_t previous_ = 0;
    bool active_ = false;
    bool ours_to_take_ = false;
};

}  // namespace xq
