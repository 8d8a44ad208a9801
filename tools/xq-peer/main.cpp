// xq-peer: the laptop's end of a radar device's wire log.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"

namespace xq_peer {

void complain(const std::string &message) {
    std::fprintf(stderr, "xq-peer: %s\n", message.c_str());
}

namespace {

template <typename Options>
int run_command(int argc, char **argv, Parse (*parse)(int, char **, Options &, std::string &),
                int (*run)(const Options &)) {
    Options options;
    std::string error;
    switch (parse(argc, argv, options, error)) {
        case Parse::help:
            std::fputs(kHelp, stdout);
            return kExitOk;
        case Parse::usage_error:
            complain(error);
            std::fprintf(stderr, "Try 'xq-peer --help'.\n");
            return kExitUsage;
        case Parse::run:
            break;
    }
    return run(options);
}

}  // namespace
}  // namespace xq_peer

#if defined(__SANITIZE_ADDRESS__)
// librelp 1.11 keeps a buffer of a session that ended without its answers
// when the client is destroyed; the leak is the library's, once a session.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:librelp.so\n";
}
#endif

int main(int argc, char **argv) {
    using namespace xq_peer;
    // A reader that went away (a pipe into head) ends the output, not us.
    signal(SIGPIPE, SIG_IGN);
    if (argc < 2) {
        std::fputs(kHelp, stderr);
        return kExitUsage;
    }
    const std::string command = argv[1];
    if (command == "--version" || command == "-V") {
        std::puts(kVersion);
        return kExitOk;
    }
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kHelp, stdout);
        return kExitOk;
    }
    // Each command reads its own options, argv[1] standing for the program.
    if (command == "listen") return run_command(argc - 1, argv + 1, parse_listen, run_listen);
    if (command == "echo") return run_command(argc - 1, argv + 1, parse_echo, run_echo);
    if (command == "send") return run_command(argc - 1, argv + 1, parse_send, run_send);
    if (command == "udp") return run_command(argc - 1, argv + 1, parse_udp, run_udp);
    complain("unknown command '" + command + "': give listen, echo, send or udp");
    std::fprintf(stderr, "Try 'xq-peer --help'.\n");
    return kExitUsage;
}
