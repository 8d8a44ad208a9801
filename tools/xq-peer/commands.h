// The four commands; each returns the program's exit status.
#pragma once

#include <atomic>
#include <string>

#include "options.h"

namespace xq_peer {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

int run_listen(const ListenOptions &options);
int run_echo(const EchoOptions &options);
int run_send(const SendOptions &options);
int run_udp(const UdpOptions &options);

// Set by SIGINT and SIGTERM; on_stop, when set, runs in the handler and
// must be async-signal-safe.
extern std::atomic<bool> stop_requested;
void handle_stop_signals(void (*on_stop)());

// "xq-peer: <message>" on standard error.
void complain(const std::string &message);

}  // namespace xq_peer
