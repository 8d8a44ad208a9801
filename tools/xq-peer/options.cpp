#include "options.h"

#include <getopt.h>

#include <cstdlib>
#include <vector>

#include "decode.h"

namespace xq_peer {
namespace {

enum Option : int {
    kEthertype = 1000,
    kLevel,
    kName,
    kJson,
    kForward,
    kHost,
    kQueue,
    kEthers,
    kFile,
    kTo,
    kBind,
    kHelpOption,
};

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::optional<unsigned long> parse_number(std::string_view text, int base, unsigned long limit) {
    if (text.empty() || text.size() > 10) return std::nullopt;
    unsigned long value = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && is_hex_digit(c)) {
            digit = static_cast<unsigned>((c | 0x20) - 'a' + 10);
        } else {
            return std::nullopt;
        }
        value = value * static_cast<unsigned long>(base) + digit;
        if (value > limit) return std::nullopt;
    }
    return value;
}

// Runs getopt_long over one command's arguments (argv[0] is the command)
// and hands each option to take; the rest land in positional.
template <typename Take>
Parse read_options(int argc, char **argv, const std::vector<option> &known,
                   std::vector<std::string> &positional, std::string &error, Take take) {
    std::vector<option> table = known;
    table.push_back({"help", no_argument, nullptr, kHelpOption});
    table.push_back({nullptr, 0, nullptr, 0});
    optind = 0;  // glibc: start afresh
    opterr = 0;
    for (;;) {
        int index = 0;
        const int code = getopt_long(argc, argv, "h", table.data(), &index);
        if (code == -1) break;
        if (code == 'h' || code == kHelpOption) return Parse::help;
        if (code == '?' || code == ':') {
            const char *given = argv[optind - 1];
            error = optopt != 0 && optopt < 1000
                        ? std::string("unknown option '-") + static_cast<char>(optopt) + "'"
                        : std::string("unknown option or missing value: '") + given + "'";
            return Parse::usage_error;
        }
        if (!take(code, std::string_view(optarg != nullptr ? optarg : ""), error))
            return Parse::usage_error;
        // Options may follow the positional arguments, as in the help text.
    }
    for (int i = optind; i < argc; ++i)
        positional.emplace_back(argv[i]);
    return Parse::run;
}

bool take_ethertype(std::string_view value, uint16_t &out, std::string &error) {
    const auto type = parse_ethertype(value);
    if (!type) {
        error = "EtherType '" + std::string(value) +
                "' does not parse: give it as 0x88b5 or in decimal, from 0x0600 to 0xffff";
        return false;
    }
    out = *type;
    return true;
}

Parse wrong_count(const char *usage, std::string &error) {
    error = std::string("usage: ") + usage;
    return Parse::usage_error;
}

}  // namespace

std::optional<uint16_t> parse_ethertype(std::string_view text) {
    std::optional<unsigned long> value;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        value = parse_number(text.substr(2), 16, 0xffff);
    } else {
        value = parse_number(text, 10, 0xffff);
    }
    if (!value || *value < 0x0600) return std::nullopt;
    return static_cast<uint16_t>(*value);
}

bool is_hardware_address(std::string_view text) {
    if (text.size() != 17) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i % 3 == 2 ? text[i] != ':' : !is_hex_digit(text[i])) return false;
    }
    return true;
}

Parse parse_listen(int argc, char **argv, ListenOptions &options, std::string &error) {
    static const char *kUsage =
        "xq-peer listen IFACE [--ethertype N] [--level MAX] [--name NAME] [--json] "
        "[--forward URL [--host NAME | --ethers FILE] [--queue N]]  |  "
        "xq-peer listen --file CAPTURE.pcap ...";
    std::vector<std::string> positional;
    const Parse parse = read_options(
        argc, argv,
        {{"ethertype", required_argument, nullptr, kEthertype},
         {"level", required_argument, nullptr, kLevel},
         {"name", required_argument, nullptr, kName},
         {"json", no_argument, nullptr, kJson},
         {"forward", required_argument, nullptr, kForward},
         {"host", required_argument, nullptr, kHost},
         {"queue", required_argument, nullptr, kQueue},
         {"ethers", required_argument, nullptr, kEthers},
         {"file", required_argument, nullptr, kFile}},
        positional, error, [&](int code, std::string_view value, std::string &why) {
            switch (code) {
                case kEthertype:
                    return take_ethertype(value, options.ethertype, why);
                case kLevel:
                    options.max_level = parse_level(value);
                    if (!options.max_level) {
                        why = "level '" + std::string(value) +
                              "' does not parse: give 0..7 or emerg, alert, crit, err, warn, "
                              "notice, info, debug";
                        return false;
                    }
                    return true;
                case kName:
                    options.name = std::string(value);
                    return true;
                case kJson:
                    options.json = true;
                    return true;
                case kForward:
                    options.forward = parse_forward_url(value);
                    options.forward_url = std::string(value);
                    if (!options.forward) {
                        why = "forward address '" + std::string(value) +
                              "' does not parse: give udp://HOST:PORT, tcp://HOST:PORT or "
                              "relp://HOST:PORT";
                        return false;
                    }
                    return true;
                case kHost:
                    options.host = std::string(value);
                    return true;
                case kQueue: {
                    const auto queue = parse_number(value, 10, 10'000'000);
                    if (!queue || *queue == 0) {
                        why = "queue length '" + std::string(value) + "' does not parse";
                        return false;
                    }
                    options.queue = *queue;
                    options.queue_given = true;
                    return true;
                }
                case kEthers:
                    options.ethers = std::string(value);
                    return true;
                case kFile:
                    options.file = std::string(value);
                    return true;
            }
            return false;
        });
    if (parse != Parse::run) return parse;
    if (options.file.empty() ? positional.size() != 1 : !positional.empty())
        return wrong_count(kUsage, error);
    if (options.file.empty()) options.interface = positional[0];
    if (!options.host.empty() && !options.forward) {
        error = "--host names the sender in forwarded messages: it needs --forward";
        return Parse::usage_error;
    }
    if (!options.ethers.empty() && !options.forward) {
        error = "--ethers names the senders in forwarded messages: it needs --forward";
        return Parse::usage_error;
    }
    if (!options.ethers.empty() && !options.host.empty()) {
        error = "--host and --ethers both name the senders: give one of them";
        return Parse::usage_error;
    }
    if (options.queue_given && !options.forward) {
        error = "--queue holds messages for a collector: it needs --forward";
        return Parse::usage_error;
    }
    return Parse::run;
}

Parse parse_echo(int argc, char **argv, EchoOptions &options, std::string &error) {
    std::vector<std::string> positional;
    const Parse parse =
        read_options(argc, argv, {{"ethertype", required_argument, nullptr, kEthertype}},
                     positional, error, [&](int, std::string_view value, std::string &why) {
                         return take_ethertype(value, options.ethertype, why);
                     });
    if (parse != Parse::run) return parse;
    if (positional.size() != 1) return wrong_count("xq-peer echo IFACE [--ethertype N]", error);
    options.interface = positional[0];
    return Parse::run;
}

Parse parse_send(int argc, char **argv, SendOptions &options, std::string &error) {
    std::vector<std::string> positional;
    const Parse parse =
        read_options(argc, argv,
                     {{"ethertype", required_argument, nullptr, kEthertype},
                      {"to", required_argument, nullptr, kTo}},
                     positional, error, [&](int code, std::string_view value, std::string &why) {
                         if (code == kEthertype)
                             return take_ethertype(value, options.ethertype, why);
                         if (!is_hardware_address(value)) {
                             why = "address '" + std::string(value) +
                                   "' does not parse: give six hexadecimal pairs, "
                                   "02:00:00:00:00:01";
                             return false;
                         }
                         options.to = std::string(value);
                         return true;
                     });
    if (parse != Parse::run) return parse;
    if (positional.size() != 2)
        return wrong_count("xq-peer send IFACE TEXT [--ethertype N] [--to MAC]", error);
    options.interface = positional[0];
    options.text = positional[1];
    return Parse::run;
}

Parse parse_udp(int argc, char **argv, UdpOptions &options, std::string &error) {
    std::vector<std::string> positional;
    const Parse parse = read_options(
        argc, argv,
        {{"bind", required_argument, nullptr, kBind}, {"json", no_argument, nullptr, kJson}},
        positional, error, [&](int code, std::string_view value, std::string &) {
            if (code == kJson) {
                options.json = true;
            } else {
                options.bind = std::string(value);
            }
            return true;
        });
    if (parse != Parse::run) return parse;
    if (positional.size() != 1) return wrong_count("xq-peer udp PORT [--bind ADDR]", error);
    const auto port = parse_number(positional[0], 10, 65535);
    if (!port || *port == 0) {
        error = "port '" + positional[0] + "' does not parse: give 1..65535";
        return Parse::usage_error;
    }
    options.port = static_cast<uint16_t>(*port);
    return Parse::run;
}

const char kHelp[] = R"(xq-peer: the laptop's end of a radar device's wire log.

usage:
  xq-peer listen IFACE [--ethertype N] [--level MAX] [--name NAME] [--json]
                       [--forward URL [--host NAME | --ethers FILE] [--queue N]]
  xq-peer listen --file CAPTURE.pcap [the same options]
  xq-peer echo IFACE [--ethertype N]
  xq-peer send IFACE TEXT [--ethertype N] [--to MAC]
  xq-peer udp PORT [--bind ADDR] [--json]

commands:
  listen   print one line per frame of the EtherType received on IFACE (or
           read from a tcpdump or Wireshark capture): the receive time, the
           sender's hardware address and, for a mirrored log line, its
           level, process name, process id, thread id and text. Ctrl-C ends
           it and prints on standard error how many frames it received and
           how many the kernel dropped.
  echo     send every frame received on IFACE back to its sender.
  send     send TEXT as one frame (its first 1400 bytes).
  udp      print the UDP debug texts that arrive on PORT.

options:
  --ethertype N   the devices' EtherType, 0x... or decimal; default 0x88b5,
                  which IEEE 802 sets aside for local experiments
  --level MAX     only log lines of level MAX or more severe: 0..7 or emerg,
                  alert, crit, err, warn, notice, info, debug
  --name NAME     only log lines of the process NAME
  --json          one JSON object per line (fields: time, source,
                  destination, ethertype, kind, level, level_name, name, pid,
                  tid, text, cut)
  --forward URL   also send each shown line to a syslog collector as RFC 5424:
                  relp://HOST:PORT, each message confirmed by the collector
                  (the one that loses nothing), udp://HOST:PORT, or
                  tcp://HOST:PORT with octet counting
  --host NAME     HOSTNAME of every forwarded message, for one device
  --ethers FILE   HOSTNAMEs from FILE, in the format of /etc/ethers (default:
                  /etc/ethers; a sender not listed is named by its address)
  --queue N       messages kept while the collector is away (default 10000)
  --file FILE     read a capture file instead of an interface
  --to MAC        destination of send (default ff:ff:ff:ff:ff:ff)
  --bind ADDR     address udp listens on (default 0.0.0.0)

Control characters and bytes that are not UTF-8 text are shown as \xNN, a
backslash as \\. Levels are coloured on a terminal unless NO_COLOR is set.
Capturing, echo and send need CAP_NET_RAW (root, or setcap).
Exit status: 0 success, 1 run-time failure, 2 usage error.
)";

}  // namespace xq_peer
