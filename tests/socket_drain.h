// Empties a receiving socket from a thread of its own for the length of a
// scenario, so that senders never outrun it, and keeps what the kernel says
// it dropped: PACKET_STATISTICS for a packet socket, SO_RXQ_OVFL for UDP.
#pragma once

#include <linux/if_packet.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace xq_test {

class SocketDrain {
  public:
    enum class Kind { packet, udp };

    SocketDrain(int fd, Kind kind) : fd_(fd), kind_(kind) {
        // Far more than a run queues; SO_RCVBUFFORCE passes rmem_max (root).
        int size = 64 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
        if (kind_ == Kind::udp) {
            int on = 1;
            ::setsockopt(fd_, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
        }
        thread_ = std::thread([this] { run(); });
    }
    ~SocketDrain() { finish(); }
    SocketDrain(const SocketDrain &) = delete;
    SocketDrain &operator=(const SocketDrain &) = delete;

    // Stops once nothing more has arrived for quiet_ms; the kernel's drop
    // count is read after the last datagram.
    void finish(int quiet_ms = 300) {
        if (!thread_.joinable()) return;
        quiet_ms_.store(quiet_ms);
        stopping_.store(true);
        thread_.join();
        if (kind_ == Kind::packet) {
            tpacket_stats stats{};
            socklen_t length = sizeof stats;
            if (::getsockopt(fd_, SOL_PACKET, PACKET_STATISTICS, &stats, &length) == 0)
                dropped_ = stats.tp_drops;
        }
    }

    // Only after finish().
    const std::vector<std::string> &received() const { return received_; }
    std::uint64_t dropped() const { return dropped_; }

  private:
    void run() {
        int quiet = 0;
        for (;;) {
            pollfd waiting{fd_, POLLIN, 0};
            if (::poll(&waiting, 1, 20) > 0) {
                quiet = 0;
                receive_all();
                continue;
            }
            quiet += 20;
            if (stopping_.load() && quiet >= quiet_ms_.load()) return;
        }
    }

    void receive_all() {
        static thread_local char buffer[1 << 16];
        for (;;) {
            iovec part{buffer, sizeof buffer};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint32_t))];
            msghdr message{};
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(fd_, &message, MSG_DONTWAIT);
            if (n < 0) return;
            received_.emplace_back(buffer, static_cast<std::size_t>(n));
            for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
                    std::uint32_t count = 0;
                    std::memcpy(&count, CMSG_DATA(c), sizeof count);
                    // A running total of what was dropped before this one.
                    dropped_ = count;
                }
            }
        }
    }

    int fd_;
    Kind kind_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> quiet_ms_{300};
    std::vector<std::string> received_;
    std::uint64_t dropped_ = 0;
    std::thread thread_;
};

}  // namespace xq_test
