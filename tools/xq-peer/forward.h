// Carries decoded lines to a site's syslog collector as RFC 5424 messages:
// over UDP one datagram each, over TCP octet-counted (RFC 6587) through a
// bounded queue that outlives a collector's restart.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "decode.h"

namespace xq_peer {

struct ForwardTarget {
    bool tcp = false;
    std::string host;
    std::string port;
};

// "udp://HOST:PORT" or "tcp://HOST:PORT" (HOST may be "[v6]"); nothing for
// anything else.
std::optional<ForwardTarget> parse_forward_url(std::string_view url);

// One RFC 5424 message, facility user, the line's level as its severity.
// host replaces the source address as HOSTNAME when not empty.
std::string syslog_message(const Frame &frame, const std::optional<LogLine> &line,
                           std::string_view host);
// RFC 6587 octet counting: "<length> <message>".
std::string octet_counted(std::string_view message);

class Forwarder {
  public:
    // queue_limit: messages kept while a TCP collector is away.
    static std::unique_ptr<Forwarder> open(const ForwardTarget &target, std::size_t queue_limit,
                                           std::string &error);
    ~Forwarder();
    Forwarder(const Forwarder &) = delete;
    Forwarder &operator=(const Forwarder &) = delete;

    void submit(std::string message);
    // Gives the queue up to linger_ms to drain, then stops.
    void finish(int linger_ms);
    uint64_t sent() const { return sent_.load(); }
    uint64_t dropped() const { return dropped_.load(); }

  private:
    Forwarder() = default;
    void run_tcp();
    bool connect_tcp();
    bool peer_closed() const;
    void disconnect();
    bool wait_for_retry(int delay_ms);

    bool tcp_ = false;
    sockaddr_storage address_{};
    socklen_t address_length_ = 0;
    int fd_ = -1;
    std::size_t queue_limit_ = 0;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> queue_;
    bool stopping_ = false;
    std::thread worker_;

    std::atomic<uint64_t> sent_{0};
    std::atomic<uint64_t> dropped_{0};
};

}  // namespace xq_peer
