// The four commands; each returns the program's exit status.
#pragma once

#include <atomic>
#include <string>

#include "options.h"
#include "stop.h"

namespace xq_peer {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

int run_listen(const ListenOptions &options);
int run_echo(const EchoOptions &options);
int run_send(const SendOptions &options);
int run_udp(const UdpOptions &options);

// "xq-peer: <message>" on standard error.
void complain(const std::string &message);

}  // namespace xq_peer
