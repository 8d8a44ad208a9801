// What the transports behind a Forwarder share: one worker each, fed by
// the queue, and what each can know of where its messages went.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "forward.h"

namespace xq_peer {

// A lost collector is tried again after 100 ms, then twice as long each
// time up to every 2 s.
constexpr int kRetryFirstMs = 100;
constexpr int kRetryLastMs = 2000;

struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
    const sockaddr *get() const { return reinterpret_cast<const sockaddr *>(&storage); }
};

bool resolve(const ForwardTarget &target, int socket_type, Address &address, std::string &error);

class ForwardLink {
  public:
    virtual ~ForwardLink() = default;
    // The worker: takes messages from the queue until it is told to stop.
    virtual void run(MessageQueue &queue) = 0;
    // What is known of where the messages went, once the worker has ended.
    virtual std::string summary(std::string_view url, uint64_t dropped) const = 0;
};

std::unique_ptr<ForwardLink> open_udp_forward(const ForwardTarget &target, std::string &error);
std::unique_ptr<ForwardLink> open_tcp_forward(const ForwardTarget &target, std::string &error);
std::unique_ptr<ForwardLink> open_relp_forward(const ForwardTarget &target, std::string &error);

}  // namespace xq_peer
