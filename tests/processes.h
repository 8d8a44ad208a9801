// Processes inside a sandbox's scenario: memory they all see, children that
// run one function, and waiting for them with a deadline, so that a child
// that hangs fails its test instead of stopping the suite.
#pragma once

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <new>
#include <thread>

namespace xq_test {

// A T in memory shared with every process forked after this call; it
// lasts as long as the processes do.
template <typename T>
T *shared_new() {
    void *memory =
        ::mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) std::abort();
    return new (memory) T();
}

// Forks a child that runs body and leaves with its result.
inline pid_t fork_process(const std::function<int()> &body) {
    const pid_t pid = ::fork();
    if (pid == 0) _exit(body());
    return pid;
}

struct Ending {
    bool in_time = false;
    int exit_code = -1;  // -1 when killed
    int signal = 0;
    bool exited_with(int code) const { return in_time && exit_code == code; }
};

// Waits for a child until the deadline; a child still running then is
// killed and reaped, and reported as not ended in time.
inline Ending wait_for_child(pid_t pid, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    Ending ending;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            ending.in_time = true;
            break;
        }
        if (done < 0 || std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (WIFEXITED(status)) ending.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) ending.signal = WTERMSIG(status);
    return ending;
}

// Waits until condition holds, checking every millisecond; false when the
// deadline passed first.
inline bool wait_until(const std::function<bool()> &condition, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace xq_test
