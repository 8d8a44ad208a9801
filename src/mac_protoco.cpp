// The raw Ethernet link: one packet socket bound to one interface, and the
// frame header prepared when the link opens.
//
// The header is written once, before the link is published as open, and only
// read afterwards, so any number of threads may send through one handle
// without a lock: each builds its frame on its own stack. Opening and the
// receive side are one thread's business at a time.
#include "mac_protocol.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "xq_internal.h"
#include "xq_log.h"

namespace {

// Ethernet II as the link sends it: destination, source, EtherType, payload.
inline constexpr std::size_t kHeaderSize = 14;
inline constexpr std::size_t kPayloadCapacity = 1400;
inline constexpr std::size_t kFrameSize = kHeaderSize + kPayloadCapacity;
inline constexpr std::size_t kAddressSize = 6;
inline constexpr std::size_t kDestinationOffset = 0;
inline constexpr std::size_t kSourceOffset = 6;
inline constexpr std::size_t kEthertypeOffset = 12;

constexpr const char *kBroadcastAddress = "FF:FF:FF:FF:FF:FF";

}  // namespace

struct mac_protocol_priv {
    uint16_t ethertype = 0;
    // Published last by a successful open (release), read first by send
    // (acquire): a sender that sees 1 also sees the socket and the header.
    std::atomic<int> ready{0};
    std::atomic<int> sock{-1};
    // Only the header part is used for sending: the payload goes behind a
    // copy of it on the sender's stack, so concurrent sends cannot mix.
    unsigned char tx_frame[kFrameSize] = {};
    unsigned char rx_frame[kFrameSize] = {};
};

namespace {

using hardware_address = unsigned char[kAddressSize];

// Reads "%02x:%02x:%02x:%02x:%02x:%02x" (either case; anything behind the
// sixth field is ignored). False unless all six fields were read.
__attribute__((cold)) bool parse_hardware_address(const char *text, hardware_address &out) {
    unsigned fields[kAddressSize] = {};
    const int read = std::sscanf(text, "%02x:%02x:%02x:%02x:%02x:%02x", &fields[0], &fields[1],
                                 &fields[2], &fields[3], &fields[4], &fields[5]);
    if (read != static_cast<int>(kAddressSize)) return false;
    for (std::size_t i = 0; i < kAddressSize; ++i)
        out[i] = static_cast<unsigned char>(fields[i]);
    return true;
}

// The interface's index, or 0. Found by name so that interfaces numbered
// 254 and up, common in containers, are found too. A name that cannot be an
// interface name is not looked up at all.
__attribute__((cold)) unsigned interface_index(const char *name) {
    if (strnlen(name, IFNAMSIZ) >= IFNAMSIZ) return 0;
    return if_nametoindex(name);
}

void write_ethertype(unsigned char *frame, uint16_t ethertype) {
    const uint16_t wire = htons(ethertype);
    std::memcpy(frame + kEthertypeOffset, &wire, sizeof wire);
}

// recv and echo accept sizes beyond the payload capacity as the capacity;
// a negative size has no meaning and is refused.
int receive_size(int size) {
    if (size < 0) return -1;
    return std::min(size, static_cast<int>(kPayloadCapacity));
}

// Opens the link; -1 with errno: EINVAL for a missing or unreadable
// argument, ENODEV for no such interface, else the socket's or the bind's.
__attribute__((cold)) int open_link(mac_protocol *self, uint16_t ethertype, const char *own_mac,
                                    const char *ifname, const char *peer_mac) {
    if (self == nullptr || self->priv == nullptr || own_mac == nullptr || ifname == nullptr ||
        peer_mac == nullptr) {
        return xq::failure(EINVAL);
    }
    mac_protocol_priv &link = *self->priv;
    if (link.ready.load(std::memory_order_acquire) == 1) return 0;

    const unsigned index = interface_index(ifname);
    hardware_address own;
    if (!parse_hardware_address(own_mac, own)) return xq::failure(EINVAL);

    const uint16_t protocol = htons(ethertype);
    xq::unique_fd sock(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, protocol));
    if (!sock.valid()) {
        const int error = errno;
        std::printf("socket failed! error:%d\n", error);
        return xq::failure(error);
    }
    if (index == 0) return xq::failure(ENODEV);
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = protocol;
    address.sll_ifindex = static_cast<int>(index);
    if (::bind(sock.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        return -1;
    }
    hardware_address peer = {};
    if (!parse_hardware_address(peer_mac, peer)) return xq::failure(EINVAL);

    std::memcpy(link.tx_frame + kDestinationOffset, peer, kAddressSize);
    std::memcpy(link.tx_frame + kSourceOffset, own, kAddressSize);
    write_ethertype(link.tx_frame, ethertype);
    write_ethertype(link.rx_frame, ethertype);
    link.ethertype = ethertype;
    link.sock.store(sock.release(), std::memory_order_release);
    link.ready.store(1, std::memory_order_release);
    return 0;
}

// The interface's lookup may leave errno changed where it found the name:
// an open that succeeds gives the caller's back.
__attribute__((cold)) int link_init_v2(mac_protocol *self, uint16_t ethertype, const char *own_mac,
                                       const char *ifname, const char *peer_mac) {
    const int caller_errno = errno;
    return xq::keep_errno_on_success(open_link(self, ethertype, own_mac, ifname, peer_mac),
                                     caller_errno);
}

__attribute__((cold)) int link_init(mac_protocol *self, uint16_t ethertype, const char *own_mac,
                                    const char *ifname) {
    return link_init_v2(self, ethertype, own_mac, ifname, kBroadcastAddress);
}

int link_send(mac_protocol *self, const void *data, int len) {
    if (self == nullptr || self->priv == nullptr || data == nullptr || len < 0) {
        return xq::failure(EINVAL);
    }
    const mac_protocol_priv &link = *self->priv;
    if (link.ready.load(std::memory_order_acquire) != 1) return xq::failure(ENOTCONN);
    const std::size_t payload = std::min(static_cast<std::size_t>(len), kPayloadCapacity);
    // One contiguous frame per call: measured cheaper than handing header and
    // payload to sendmsg as two buffers, and it costs the logging thread
    // 1.4 KiB of stack on top of its two line buffers.
    unsigned char frame[kFrameSize];
    std::memcpy(frame, link.tx_frame, kHeaderSize);
    std::memcpy(frame + kHeaderSize, data, payload);
    return static_cast<int>(
        ::send(link.sock.load(std::memory_order_relaxed), frame, kHeaderSize + payload, 0));
}

int link_recv(mac_protocol *self, void *buf, int size) {
    if (self == nullptr || self->priv == nullptr || buf == nullptr) return xq::failure(EINVAL);
    const int wanted = receive_size(size);
    if (wanted < 0) return xq::failure(EINVAL);
    mac_protocol_priv &link = *self->priv;
    // Asking for the header and at most `wanted` payload bytes: the socket
    // cuts a longer frame, so the copy never exceeds the caller's size.
    const ssize_t received = ::recv(link.sock.load(std::memory_order_acquire), link.rx_frame,
                                    kHeaderSize + static_cast<std::size_t>(wanted), 0);
    if (received < 0) return static_cast<int>(received);
    if (static_cast<std::size_t>(received) <= kHeaderSize) return 0;
    const std::size_t payload = static_cast<std::size_t>(received) - kHeaderSize;
    std::memcpy(buf, link.rx_frame + kHeaderSize, payload);
    return static_cast<int>(payload);
}

int link_echo(mac_protocol *self, void *buf, int size) {
    if (self == nullptr || self->priv == nullptr || buf == nullptr) return xq::failure(EINVAL);
    const int wanted = receive_size(size);
    if (wanted < 0) return xq::failure(EINVAL);
    mac_protocol_priv &link = *self->priv;
    const int sock = link.sock.load(std::memory_order_acquire);
    const ssize_t received =
        ::recv(sock, link.rx_frame, kHeaderSize + static_cast<std::size_t>(wanted), 0);
    if (received < 0) return static_cast<int>(received);
    const std::size_t length = static_cast<std::size_t>(received);
    if (length >= kHeaderSize) {
        hardware_address sender;
        std::memcpy(sender, link.rx_frame + kSourceOffset, kAddressSize);
        std::memcpy(link.rx_frame + kSourceOffset, link.rx_frame + kDestinationOffset,
                    kAddressSize);
        std::memcpy(link.rx_frame + kDestinationOffset, sender, kAddressSize);
        // Exactly the received length: anything more would carry bytes of
        // an earlier frame onto the network. A refused reply is not the
        // caller's to hear of: the frame was received.
        xq::errno_keeper keep;
        (void)::send(sock, link.rx_frame, length, 0);
    }
    return static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(wanted), length));
}

}  // namespace

extern "C" {

__attribute__((cold)) mac_protocol *mac_protocol_create(void) {
    void *priv_memory = std::malloc(sizeof(mac_protocol_priv));
    if (priv_memory == nullptr) {
        xq_log_err("[%s-%s-%d]: mac protocol malloc failed!", "mac_protoco", __func__, __LINE__);
        return nullptr;
    }
    mac_protocol_priv *priv = new (priv_memory) mac_protocol_priv;
    auto *self = static_cast<mac_protocol *>(std::malloc(sizeof(mac_protocol)));
    if (self == nullptr) {
        xq_log_err("[%s-%s-%d]: mac protocol malloc failed!", "mac_protoco", __func__, __LINE__);
        std::free(priv);
        return nullptr;
    }
    self->init = link_init;
    self->init_v2 = link_init_v2;
    self->recv = link_recv;
    self->echo = link_echo;
    self->send = link_send;
    self->priv = priv;
    return self;
}

__attribute__((cold)) void mac_protocol_destory(mac_protocol *self) {
    if (self == nullptr) return;
    if (mac_protocol_priv *priv = self->priv) {
        // Descriptor 0 is a socket like any other once the link opened it.
        if (priv->ready.load(std::memory_order_acquire) == 1) {
            ::close(priv->sock.load(std::memory_order_relaxed));
        }
        std::free(priv);
        self->priv = nullptr;
    }
    std::free(self);
}

}  // extern "C"
