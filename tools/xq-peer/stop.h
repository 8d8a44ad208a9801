// How the commands end on SIGINT, SIGTERM and SIGHUP (a terminal or an ssh
// connection going away): each is a request to stop, after which a command
// still prints its summary and closes what it wrote.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace xq_peer {

// Set once a stop signal arrived.
extern std::atomic<bool> stop_requested;

// Installs the handler. on_stop, when set, runs in it and must be
// async-signal-safe. With wake_blocked_calls, a call of this thread that
// blocks without a descriptor to wait on (the link library's receive) is
// interrupted every 100 ms after the request, so a signal that came just
// before the call began still ends it.
void handle_stop_signals(void (*on_stop)(), bool wake_blocked_calls = false);
// Ends the interruptions once the blocking calls are over.
void end_stop_wakeups();

// Readable from the stop request on: waited on beside a command's own
// descriptors, no request is missed between a look at the flag and the
// wait.
int stop_descriptor();

// A thread that never takes a stop signal: the handler then always runs
// on the main thread, whose wait it must end.
std::thread thread_without_stop_signals(std::function<void()> body);

}  // namespace xq_peer
