/*
 * Turns SIGINT, SIGTERM and SIGHUP into a stop request that waiting and blocked code both notice.
 * The handler sets a flag, writes a byte to a pipe, starts the repeating timer if one was created,
 * then runs the hook. Pipe, hook and timer are shared with the handler, so handle_stop_signals
 * prepares them before installing it.
 */
#include "stop.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace xq_peer {

std::atomic<bool> stop_requested{false};

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr long kWakeNs = 100'000'000;

void (*stop_hook)() = nullptr;
int stop_pipe[2] = {-1, -1};
timer_t wake_timer{};
std::atomic<bool> wake_armed{false};

void on_signal(int) {
    const int saved = errno;
    stop_requested.store(true);
    if (stop_pipe[1] >= 0) {
        // The pipe is non-blocking, so a full one cannot hang the handler.
        const char byte = 1;
        (void)!::write(stop_pipe[1], &byte, 1);
    }
    if (wake_armed.load()) {
        // First expiry after 100,000,000 ns (100 ms), then one every 100 ms.
        itimerspec every{{0, kWakeNs}, {0, kWakeNs}};
        timer_settime(wake_timer, 0, &every, nullptr);
    }
    if (stop_hook != nullptr) stop_hook();
    errno = saved;
}

// Its only work is to interrupt the call it lands in.
void on_wake(int) {}

void make_stop_pipe() {
    if (stop_pipe[0] >= 0) return;
    if (::pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) stop_pipe[0] = stop_pipe[1] = -1;
}

sigset_t stop_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kStopSignals)
        sigaddset(&set, signal);
    sigaddset(&set, SIGALRM);
    return set;
}

}  // namespace

void handle_stop_signals(void (*on_stop)(), bool wake_blocked_calls) {
    make_stop_pipe();
    stop_hook = on_stop;
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a blocking receive must come back to see the request.
    action.sa_flags = 0;
    if (wake_blocked_calls && !wake_armed.load()) {
        action.sa_handler = on_wake;
        sigaction(SIGALRM, &action, nullptr);
        sigevent event{};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = SIGALRM;
        // SIGALRM goes to the calling thread alone, so that must be the thread that blocks.
        event._sigev_un._tid = static_cast<pid_t>(::syscall(SYS_gettid));
        if (timer_create(CLOCK_MONOTONIC, &event, &wake_timer) == 0) wake_armed.store(true);
    }
    action.sa_handler = on_signal;
    for (int signal : kStopSignals)
        sigaction(signal, &action, nullptr);
    // A request that came before the handler was in place is not lost.
    if (stop_requested.load()) on_signal(SIGINT);
}

void end_stop_wakeups() {
    // Disarmed before the deletion, so a later stop signal does not set a deleted timer; a second
    // call returns here.
    if (!wake_armed.exchange(false)) return;
    timer_delete(wake_timer);
}

int stop_descriptor() {
    make_stop_pipe();
    return stop_pipe[0];
}

std::thread thread_without_stop_signals(std::function<void()> body) {
    const sigset_t blocked = stop_signal_set();
    sigset_t old;
    // A new thread inherits its creator's mask, so blocking first leaves no moment in which it
    // could take one.
    pthread_sigmask(SIG_BLOCK, &blocked, &old);
    std::thread thread(std::move(body));
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return thread;
}

}  // namespace xq_peer
