#include "forward.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "print.h"

namespace xq_peer {
namespace {

constexpr int kFacilityUser = 1;
// RFC 5424 wants an enterprise number behind the @ of a private SD-ID;
// 32473 is the one RFC 5612 keeps for documentation and examples.
constexpr std::string_view kStructuredDataId = "xq@32473";
constexpr int kRetryFirstMs = 100;
constexpr int kRetryLastMs = 2000;
// One write carries at most this many queued bytes.
constexpr std::size_t kBatchBytes = 64 * 1024;

// PRINTUSASCII (33..126) of at most limit bytes, or the NILVALUE "-".
std::string header_field(std::string_view text, std::size_t limit) {
    std::string out;
    for (unsigned char c : text.substr(0, limit))
        out.push_back(c >= 33 && c <= 126 ? static_cast<char>(c) : '_');
    return out.empty() ? "-" : out;
}

}  // namespace

std::optional<ForwardTarget> parse_forward_url(std::string_view url) {
    ForwardTarget target;
    if (url.starts_with("udp://")) {
        target.tcp = false;
    } else if (url.starts_with("tcp://")) {
        target.tcp = true;
    } else {
        return std::nullopt;
    }
    url.remove_prefix(6);
    std::size_t colon;
    if (url.starts_with('[')) {
        const std::size_t close = url.find(']');
        if (close == std::string_view::npos || close + 1 >= url.size() || url[close + 1] != ':')
            return std::nullopt;
        target.host = std::string(url.substr(1, close - 1));
        colon = close + 1;
    } else {
        colon = url.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        target.host = std::string(url.substr(0, colon));
    }
    target.port = std::string(url.substr(colon + 1));
    if (target.host.empty() || target.port.empty() || target.port.size() > 5) return std::nullopt;
    long port = 0;
    for (char c : target.port) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return std::nullopt;
    return target;
}

std::string syslog_message(const Frame &frame, const std::optional<LogLine> &line,
                           std::string_view host) {
    // A frame that is no log line has no level; it goes as a notice.
    const int severity = line ? line->level : 5;
    // Appended piece by piece: GCC 12 at -O3 takes "<" + std::string for
    // an overlapping copy (-Wrestrict) and fails the build.
    std::string out = "<";
    out += std::to_string(kFacilityUser * 8 + severity);
    out += ">1 ";
    out += time_text(frame.received, true);
    out.push_back(' ');
    out += host.empty() ? address_text(frame.source) : header_field(host, 255);
    out.push_back(' ');
    if (line) {
        out += header_field(line->name, 48);
        out.push_back(' ');
        out += std::to_string(line->pid);
        out += " - [";
        out += kStructuredDataId;
        out += " tid=\"";
        out += std::to_string(line->tid);
        out += "\"] ";
        out.append(line->text);
    } else {
        out += "- - frame - ";
        out.append(without_padding(frame.payload));
    }
    return out;
}

std::string octet_counted(std::string_view message) {
    return std::to_string(message.size()) + " " + std::string(message);
}

std::unique_ptr<Forwarder> Forwarder::open(const ForwardTarget &target, std::size_t queue_limit,
                                           std::string &error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = target.tcp ? SOCK_STREAM : SOCK_DGRAM;
    addrinfo *found = nullptr;
    const int status = ::getaddrinfo(target.host.c_str(), target.port.c_str(), &hints, &found);
    if (status != 0) {
        error = "cannot resolve " + target.host + ": " + ::gai_strerror(status);
        return nullptr;
    }
    std::unique_ptr<Forwarder> forwarder(new Forwarder);
    std::memcpy(&forwarder->address_, found->ai_addr, found->ai_addrlen);
    forwarder->address_length_ = found->ai_addrlen;
    ::freeaddrinfo(found);
    forwarder->tcp_ = target.tcp;
    forwarder->queue_limit_ = queue_limit;
    if (!target.tcp) {
        const int fd = ::socket(forwarder->address_.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr *>(&forwarder->address_),
                                forwarder->address_length_) != 0) {
            error =
                std::string("cannot open a UDP socket to the collector: ") + std::strerror(errno);
            if (fd >= 0) ::close(fd);
            return nullptr;
        }
        forwarder->fd_ = fd;
        return forwarder;
    }
    forwarder->worker_ = std::thread([raw = forwarder.get()] { raw->run_tcp(); });
    return forwarder;
}

Forwarder::~Forwarder() {
    finish(0);
}

void Forwarder::submit(std::string message) {
    if (!tcp_) {
        // A collector that is not there answers with ICMP; a datagram is
        // gone either way, and the next one tries again.
        if (::send(fd_, message.data(), message.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(message.size())) {
            sent_.fetch_add(1);
        } else {
            dropped_.fetch_add(1);
        }
        return;
    }
    {
        std::lock_guard hold(mutex_);
        if (queue_.size() >= queue_limit_) {
            dropped_.fetch_add(1);
            return;
        }
        queue_.push_back(octet_counted(message));
    }
    wake_.notify_one();
}

void Forwarder::finish(int linger_ms) {
    if (worker_.joinable()) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(linger_ms);
        {
            std::unique_lock hold(mutex_);
            wake_.wait_until(hold, deadline, [&] { return queue_.empty(); });
            stopping_ = true;
            dropped_.fetch_add(queue_.size());
            queue_.clear();
        }
        wake_.notify_all();
        worker_.join();
    }
    disconnect();
}

bool Forwarder::connect_tcp() {
    fd_ = ::socket(address_.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    // Bounds connect and send alike: a collector that stops reading must not
    // hold the worker past finish().
    const timeval limit{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd_, reinterpret_cast<const sockaddr *>(&address_), address_length_) != 0) {
        disconnect();
        return false;
    }
    return true;
}

// A collector that stopped has sent its FIN by now; writing into that
// connection would lose what is written.
bool Forwarder::peer_closed() const {
    char byte;
    const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

void Forwarder::disconnect() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Sleeps for delay_ms unless told to stop; false when stopping.
bool Forwarder::wait_for_retry(int delay_ms) {
    std::unique_lock hold(mutex_);
    wake_.wait_for(hold, std::chrono::milliseconds(delay_ms), [&] { return stopping_; });
    return !stopping_;
}

void Forwarder::run_tcp() {
    int retry_ms = kRetryFirstMs;
    std::string batch;
    std::size_t batch_messages = 0;
    for (;;) {
        if (batch_messages == 0) {
            std::unique_lock hold(mutex_);
            wake_.wait(hold, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            // The messages stay queued until written, so a lost connection
            // sends them again on the next one.
            batch.clear();
            while (batch_messages < queue_.size() && batch.size() < kBatchBytes)
                batch += queue_[batch_messages++];
        }
        if (fd_ < 0 && !connect_tcp()) {
            if (!wait_for_retry(retry_ms)) return;
            retry_ms = std::min(retry_ms * 2, kRetryLastMs);
            continue;
        }
        retry_ms = kRetryFirstMs;
        if (peer_closed()) {
            disconnect();
            continue;
        }
        std::size_t written = 0;
        while (written < batch.size()) {
            const ssize_t n =
                ::send(fd_, batch.data() + written, batch.size() - written, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
        std::lock_guard hold(mutex_);
        // finish() has given up on the queue.
        if (stopping_) return;
        if (written < batch.size()) {
            // Whole messages already written are done; the rest goes again,
            // from its first byte, on a new connection.
            std::size_t done = 0;
            std::size_t complete = 0;
            for (; complete < batch_messages; ++complete) {
                if (done + queue_[complete].size() > written) break;
                done += queue_[complete].size();
            }
            queue_.erase(queue_.begin(), queue_.begin() + static_cast<long>(complete));
            sent_.fetch_add(complete);
            batch_messages = 0;
            disconnect();
            continue;
        }
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<long>(batch_messages));
        sent_.fetch_add(batch_messages);
        batch_messages = 0;
    }
}

}  // namespace xq_peer
