// The command line of each command, read with getopt_long, and the value
// formats the commands share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/time.h>

#include "decode.h"
#include "forward.h"
#include "print.h"

namespace xq_peer {

// IEEE 802 sets 0x88B5 and 0x88B6 aside for local experiments.
constexpr uint16_t kDefaultEthertype = 0x88b5;
constexpr std::size_t kDefaultQueue = 10000;

struct ListenOptions {
    std::vector<std::string> interfaces;
    std::string file;
    uint16_t ethertype = kDefaultEthertype;
    std::optional<int> max_level;
    // Each list, when not empty, keeps the frames that match one of its
    // values.
    std::vector<std::string> names;
    std::vector<long long> pids;
    std::vector<HardwareAddress> senders;
    std::vector<std::string> patterns;
    std::optional<uint64_t> count;
    // Frames this host sends itself (its own send, a cooked capture's
    // outgoing copy) are left out.
    bool incoming_only = false;
    std::string write;
    // Rotation of the --write file: bytes, seconds, and the ring's files.
    std::optional<uint64_t> write_size;
    std::optional<long long> write_every;
    std::optional<uint64_t> write_files;
    TimeMode time = TimeMode::local;
    std::optional<timeval> since;
    std::optional<timeval> until;
    bool json = false;
    std::optional<ForwardTarget> forward;
    std::string forward_url;
    std::string host;
    std::string ethers;
    std::size_t queue = kDefaultQueue;
    bool queue_given = false;
};

struct EchoOptions {
    std::string interface;
    uint16_t ethertype = kDefaultEthertype;
};

struct SendOptions {
    std::string interface;
    std::string text;
    uint16_t ethertype = kDefaultEthertype;
    std::string to = "ff:ff:ff:ff:ff:ff";
};

struct UdpOptions {
    uint16_t port = 0;
    std::string bind = "0.0.0.0";
    bool json = false;
    TimeMode time = TimeMode::local;
};

// What reading a command line came to.
enum class Parse { run, help, usage_error };

Parse parse_listen(int argc, char **argv, ListenOptions &options, std::string &error);
Parse parse_echo(int argc, char **argv, EchoOptions &options, std::string &error);
Parse parse_send(int argc, char **argv, SendOptions &options, std::string &error);
Parse parse_udp(int argc, char **argv, UdpOptions &options, std::string &error);

// "0x88b5", "88b5h" is not taken; decimal and 0x-hexadecimal values from
// 0x0600 up (below that the field is a length, not a type).
std::optional<uint16_t> parse_ethertype(std::string_view text);
// Exactly six pairs of hexadecimal digits joined by colons.
bool is_hardware_address(std::string_view text);
std::optional<HardwareAddress> parse_hardware_address(std::string_view text);
// A point in time for --since and --until: "2026-12-24 10:15[:30[.25]]"
// (or with a T; up to nine digits of fraction), in local time unless a Z
// or an offset (+01:00, -0500) follows, a date alone (its midnight), a
// time alone (today's), "now", "today", "yesterday", "tomorrow", a span
// from now ("-1h", "+2h30min", "90s ago"), or "@" and seconds since 1970.
// Words, units, T and Z are read in any case. A date that does not exist
// (2026-02-30) is refused, and so is a local time that the clocks skip when
// they go forward; problem, when given, then says why.
std::optional<timeval> parse_time_point(std::string_view text, std::string *problem = nullptr);
std::optional<timeval> parse_time_point(std::string_view text, const timeval &now,
                                        std::string *problem = nullptr);

// "xq-peer 1.0.0".
extern const char kVersion[];

extern const char kHelp[];

}  // namespace xq_peer
