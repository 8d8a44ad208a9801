// The kernel's calls are used directly, as the C library's wrappers would
// add a dozen imports to the library for this.
#include "xq_file_size_guard.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <ctime>

namespace {

constinit std::atomic<std::time_t> file_size_limit_read_second{0};
constinit std::atomic<std::uint64_t> file_size_limit{~std::uint64_t{0}};

std::uint64_t read_file_size_limit() {
    struct {
        std::uint64_t current, maximum;
    } limit{};
    if (::syscall(SYS_prlimit64, 0, RLIMIT_FSIZE, nullptr, &limit) != 0) {
        limit.current = ~std::uint64_t{0};
    }
    file_size_limit.store(limit.current, std::memory_order_relaxed);
    return limit.current;
}

bool under_file_size_limit() {
    const std::time_t now = std::time(nullptr);
    if (file_size_limit_read_second.load(std::memory_order_relaxed) != now) {
        read_file_size_limit();
        file_size_limit_read_second.store(now, std::memory_order_relaxed);
    }
    return file_size_limit.load(std::memory_order_relaxed) != ~std::uint64_t{0};
}

using kernel_signal_set = std::uint64_t;
constexpr kernel_signal_set kFileSizeSignal = kernel_signal_set{1} << (SIGXFSZ - 1);

bool file_size_signal_pending() {
    kernel_signal_set pending = 0;
    return ::syscall(SYS_rt_sigpending, &pending, sizeof pending) == 0 &&
           (pending & kFileSizeSignal) != 0;
}

}  // namespace

// Read afresh: it is asked only of a write that found no room.
bool xq::beyond_file_size_limit(off_t end) {
    return end > 0 && static_cast<std::uint64_t>(end) > read_file_size_limit();
}

xq::file_size_signal_guard::file_size_signal_guard() {
    if (!under_file_size_limit()) return;
    const kernel_signal_set blocked = kFileSizeSignal;
    if (::syscall(SYS_rt_sigprocmask, SIG_BLOCK, &blocked, &previous_, sizeof blocked) != 0) return;
    active_ = true;
    // One the process had pending already is its own, not ours.
    ours_to_take_ = !file_size_signal_pending();
}

xq::file_size_signal_guard::~file_size_signal_guard() {
    if (!active_) return;
    if (ours_to_take_ && file_size_signal_pending()) {
        const kernel_signal_set raised = kFileSizeSignal;
        // All zeros whatever the width of the kernel's timespec: no wait.
        const std::uint64_t no_wait[2] = {};
        ::syscall(SYS_rt_sigtimedwait, &raised, nullptr, no_wait, sizeof raised);
    }
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &previous_, nullptr, sizeof previous_);
}
