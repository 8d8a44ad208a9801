// The plain socket transports: UDP, one datagram a message, and TCP,
// octet-counted. Neither hears from the collector what it took, so their
// counts say what left this machine.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "forward_link.h"

namespace xq_peer {
namespace {

// One write carries at most this many queued bytes.
constexpr std::size_t kBatchBytes = 64 * 1024;
// A collector's ICMP answer to a datagram comes within milliseconds on a
// site's network; a probe left unanswered this long finds the port open.
constexpr int kProbeAnswerMs = 200;

class UdpLink final : public ForwardLink {
  public:
    explicit UdpLink(int fd) : fd_(fd) {}
    ~UdpLink() override { ::close(fd_); }
    void run(MessageQueue &queue) override;
    std::string summary(std::string_view url, uint64_t dropped) const override;

  private:
    bool collector_listens();

    int fd_;
    std::atomic<uint64_t> sent_{0};
    std::atomic<uint64_t> refusals_{0};
};

// A connected UDP socket reports the collector's ICMP "port unreachable"
// for one datagram as ECONNREFUSED on the next send, and that next
// datagram does not leave. Counting that send as the lost one, and the
// refused one as sent, is how the counts once disagreed with what arrived;
// here the refused send stays queued, and the queue waits for the
// collector, probed with empty datagrams that a collector ignores.
void UdpLink::run(MessageQueue &queue) {
    bool away = false;
    int retry_ms = kRetryFirstMs;
    while (queue.wait_for_message()) {
        if (away) {
            if (!queue.pause(retry_ms)) return;
            if (!collector_listens()) {
                retry_ms = std::min(retry_ms * 2, kRetryLastMs);
                continue;
            }
            away = false;
            retry_ms = kRetryFirstMs;
        }
        const std::vector<std::string> next = queue.front(0);
        if (next.empty()) continue;
        const std::string &message = next.front();
        const ssize_t n = ::send(fd_, message.data(), message.size(), 0);
        if (n == static_cast<ssize_t>(message.size())) {
            sent_.fetch_add(1);
            queue.remove(1);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EMSGSIZE) {
            queue.discard(1);
            continue;
        }
        if (n < 0 && errno == ECONNREFUSED) refusals_.fetch_add(1);
        // Refused, or no route, or no buffer: the collector is away for now.
        away = true;
    }
}

bool UdpLink::collector_listens() {
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length);
    if (::send(fd_, "", 0, 0) != 0) return false;
    pollfd answer{fd_, 0, 0};
    if (::poll(&answer, 1, kProbeAnswerMs) > 0 && (answer.revents & POLLERR) != 0) {
        ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length);
        return false;
    }
    return true;
}

std::string UdpLink::summary(std::string_view url, uint64_t dropped) const {
    std::string out = std::to_string(sent_.load()) + " messages sent to " + std::string(url) +
                      ", " + std::to_string(dropped) + " dropped";
    if (refusals_.load() > 0)
        out += "; the collector refused at least " + std::to_string(refusals_.load()) + " of them";
    return out;
}

class TcpLink final : public ForwardLink {
  public:
    explicit TcpLink(const Address &address) : address_(address) {}
    ~TcpLink() override { disconnect(); }
    void run(MessageQueue &queue) override;
    std::string summary(std::string_view url, uint64_t dropped) const override {
        return std::to_string(written_.load()) + " messages written to the connection to " +
               std::string(url) + ", " + std::to_string(dropped) + " dropped";
    }

  private:
    bool connect_tcp();
    bool peer_closed() const;
    void disconnect();

    Address address_;
    int fd_ = -1;
    std::atomic<uint64_t> written_{0};
};

bool TcpLink::connect_tcp() {
    fd_ = ::socket(address_.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    // Bounds connect and send alike: a collector that stops reading must not
    // hold the worker past finish().
    const timeval limit{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd_, address_.get(), address_.length) != 0) {
        disconnect();
        return false;
    }
    return true;
}

// A collector that stopped has sent its FIN by now; writing into that
// connection would lose what is written.
bool TcpLink::peer_closed() const {
    char byte;
    const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

void TcpLink::disconnect() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void TcpLink::run(MessageQueue &queue) {
    int retry_ms = kRetryFirstMs;
    while (queue.wait_for_message()) {
        if (fd_ < 0 && !connect_tcp()) {
            if (!queue.pause(retry_ms)) return;
            retry_ms = std::min(retry_ms * 2, kRetryLastMs);
            continue;
        }
        retry_ms = kRetryFirstMs;
        if (peer_closed()) {
            disconnect();
            continue;
        }
        const std::vector<std::string> messages = queue.front(kBatchBytes);
        std::string batch;
        for (const std::string &message : messages)
            batch += octet_counted(message);
        std::size_t written = 0;
        while (written < batch.size()) {
            const ssize_t n =
                ::send(fd_, batch.data() + written, batch.size() - written, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
        // Whole messages written are done; the rest goes again, from its
        // first byte, on a new connection.
        std::size_t done = 0;
        std::size_t complete = 0;
        for (const std::string &message : messages) {
            const std::size_t framed = octet_counted(message).size();
            if (done + framed > written) break;
            done += framed;
            ++complete;
        }
        queue.remove(complete);
        written_.fetch_add(complete);
        if (complete < messages.size()) disconnect();
    }
}

}  // namespace

bool resolve(const ForwardTarget &target, int socket_type, Address &address, std::string &error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = socket_type;
    addrinfo *found = nullptr;
    const int status = ::getaddrinfo(target.host.c_str(), target.port.c_str(), &hints, &found);
    if (status != 0) {
        error = "cannot resolve " + target.host + ": " + ::gai_strerror(status);
        return false;
    }
    std::memcpy(&address.storage, found->ai_addr, found->ai_addrlen);
    address.length = found->ai_addrlen;
    ::freeaddrinfo(found);
    return true;
}

std::unique_ptr<ForwardLink> open_udp_forward(const ForwardTarget &target, std::string &error) {
    Address address;
    if (!resolve(target, SOCK_DGRAM, address, error)) return nullptr;
    const int fd = ::socket(address.storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, address.get(), address.length) != 0) {
        error = std::string("cannot open a UDP socket to the collector: ") + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return nullptr;
    }
    return std::make_unique<UdpLink>(fd);
}

std::unique_ptr<ForwardLink> open_tcp_forward(const ForwardTarget &target, std::string &error) {
    Address address;
    if (!resolve(target, SOCK_STREAM, address, error)) return nullptr;
    return std::make_unique<TcpLink>(address);
}

}  // namespace xq_peer
