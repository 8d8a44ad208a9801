// Carries decoded lines to a site's syslog collector as RFC 5424 messages:
// over UDP one datagram each, over TCP octet-counted (RFC 6587), over RELP
// each one confirmed by the collector. Every transport keeps the messages
// that wait for a collector in one bounded queue.
#pragma once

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
#include <vector>

#include "decode.h"

namespace xq_peer {

enum class Transport { udp, tcp, relp };

struct ForwardTarget {
    Transport transport = Transport::udp;
    std::string host;
    std::string port;
};

// "udp://HOST:PORT", "tcp://HOST:PORT" or "relp://HOST:PORT" (HOST may be
// "[v6]"); nothing for anything else.
std::optional<ForwardTarget> parse_forward_url(std::string_view url);

// One RFC 5424 message, facility user, the line's level as its severity.
// host is the HOSTNAME; empty stands for the source address.
std::string syslog_message(const Frame &frame, const std::optional<LogLine> &line,
                           std::string_view host);
// RFC 6587 octet counting: "<length> <message>".
std::string octet_counted(std::string_view message);
// An SD-PARAM value with '"', '\' and ']' escaped (RFC 5424, 6.3.3), and
// bytes that are not UTF-8 as \xNN (the escape's backslash escaped too).
std::string structured_data_value(std::string_view text);

// The messages that wait for a collector, between the capture's thread and
// a transport's worker. A message leaves only once its transport is done
// with it, so a lost connection sends it again on the next one.
class MessageQueue {
  public:
    explicit MessageQueue(std::size_t limit) : limit_(limit) {}

    // False, and counted as dropped, when the queue is full.
    bool push(std::string message);
    // Worker side. Waits for a message; false once stopping.
    bool wait_for_message();
    // Waits up to idle_ms for a message.
    enum class Wait { message, idle, stopping };
    Wait wait_for_message(int idle_ms);
    // Sleeps delay_ms unless told to stop; false once stopping.
    bool pause(int delay_ms);
    bool stopping();
    // Copies of the first messages, at least one and at most max_bytes
    // beyond it; empty when the queue is.
    std::vector<std::string> front(std::size_t max_bytes);
    // The first count messages are done with.
    void remove(std::size_t count);
    // The first count messages cannot be sent: they count as dropped.
    void discard(std::size_t count);

    // Owner side. Waits up to linger_ms for the queue to drain, then tells
    // the worker to stop.
    void drain_and_stop(int linger_ms);
    // After the worker has stopped: what is left is dropped.
    void drop_the_rest();
    uint64_t dropped() const { return dropped_.load(); }

  private:
    std::size_t limit_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> queue_;
    bool stopping_ = false;
    std::atomic<uint64_t> dropped_{0};
};

class ForwardLink;

class Forwarder {
  public:
    // queue_limit: messages kept while a collector is away.
    static std::unique_ptr<Forwarder> open(const ForwardTarget &target, std::size_t queue_limit,
                                           std::string &error);
    ~Forwarder();
    Forwarder(const Forwarder &) = delete;
    Forwarder &operator=(const Forwarder &) = delete;

    void submit(std::string message) { queue_.push(std::move(message)); }
    // Gives the queue up to linger_ms to drain, then stops.
    void finish(int linger_ms);
    // One line for standard error, once finished.
    std::string summary(std::string_view url) const;

  private:
    Forwarder(std::unique_ptr<ForwardLink> link, std::size_t queue_limit);

    MessageQueue queue_;
    std::unique_ptr<ForwardLink> link_;
    std::thread worker_;
};

}  // namespace xq_peer
