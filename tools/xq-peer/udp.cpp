// udp: the device's UDP debug texts as they arrive.
#include <poll.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "print.h"

namespace xq_peer {

// Binds an IPv4 UDP socket, then prints each datagram to stdout as it arrives until a stop is
// requested or a wait or receive fails. Setup errors return early, before the signal handlers are
// installed; failures inside the loop break out, so the count is still reported and the socket
// closed.
int run_udp(const UdpOptions &options) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(options.port);
    if (::inet_pton(AF_INET, options.bind.c_str(), &address.sin_addr) != 1) {
        complain("address '" + options.bind + "' does not parse: give an IPv4 address");
        return kExitUsage;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        // Saved first, because building the message may overwrite errno.
        const int why = errno;
        std::string message = "cannot listen on " + options.bind + ":" +
                              std::to_string(options.port) + ": " + std::strerror(why);
        if (why == EACCES && options.port < 1024) {
            message +=
                ". Ports below 1024 are privileged: run it as root (sudo), give the program "
                "the right once (sudo setcap cap_net_bind_service=eip \"$(command -v "
                "xq-peer)\"), or have the device send to a port from 1024 up";
        }
        complain(message);
        if (fd >= 0) ::close(fd);
        return kExitFailure;
    }
    handle_stop_signals(nullptr);
    std::fprintf(stderr, "xq-peer: listening on %s:%u for UDP debug texts\n", options.bind.c_str(),
                 static_cast<unsigned>(options.port));
    const PrintStyle style{options.json, false, options.time};
    // The device's texts are at most 4095 characters and a zero byte; a
    // larger datagram is someone else's, cut.
    static char datagram[65536];
    unsigned long long received = 0;
    int status = kExitOk;
    const int stop = stop_descriptor();
    while (!stop_requested.load()) {
        pollfd waiting[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
        // Without a stop descriptor only the socket is polled, and a signal ends the wait through
        // EINTR.
        if (::poll(waiting, stop >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) {
            complain(std::string("cannot wait for datagrams: ") + std::strerror(errno));
            status = kExitFailure;
            break;
        }
        // Covers a wake by the stop descriptor and an interrupted poll, whose revents keep the
        // zeros set above; the loop condition then decides whether to end.
        if ((waiting[0].revents & POLLIN) == 0) continue;
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        // MSG_DONTWAIT keeps a false readiness report from blocking here, out of the stop
        // descriptor's reach. An empty datagram gives n == 0 and is still counted and printed.
        const ssize_t n = ::recvfrom(fd, datagram, sizeof datagram, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr *>(&from), &from_length);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            complain(std::string("receive failed: ") + std::strerror(errno));
            status = kExitFailure;
            break;
        }
        timeval now{};
        ::gettimeofday(&now, nullptr);
        ++received;
        const std::string line = datagram_line(
            now, from, std::string_view(datagram, static_cast<std::size_t>(n)), style);
        std::fwrite(line.data(), 1, line.size(), stdout);
        // Stdout is fully buffered when piped, so without this lines would arrive late.
        std::fflush(stdout);
    }
    std::fprintf(stderr, "xq-peer: %llu datagrams received\n", received);
    ::close(fd);
    return status;
}

}  // namespace xq_peer
