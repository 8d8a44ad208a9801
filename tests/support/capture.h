// Receivers a scenario opens inside its sandbox: a UDP socket on loopback
// and a packet socket on an interface of the sandbox's network namespace.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace xq_test {

// A UDP socket bound to 127.0.0.1:port.
class UdpReceiver {
  public:
    explicit UdpReceiver(uint16_t port);
    ~UdpReceiver();
    UdpReceiver(const UdpReceiver &) = delete;
    UdpReceiver &operator=(const UdpReceiver &) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // The next datagram, or nothing within timeout_ms.
    std::optional<std::string> receive(int timeout_ms = 1000);

  private:
    int fd_ = -1;
};

// A packet socket on one interface. With ethertype 0 it sees every frame
// (ETH_P_ALL), outgoing ones included; otherwise only arriving frames of
// that EtherType.
class PacketSocket {
  public:
    PacketSocket(const std::string &interface, uint16_t ethertype);
    ~PacketSocket();
    PacketSocket(const PacketSocket &) = delete;
    PacketSocket &operator=(const PacketSocket &) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // The next whole frame (header included), or nothing within timeout_ms.
    std::optional<std::string> receive(int timeout_ms = 1000);
    // Sends a whole frame (header included); returns the bytes sent.
    long send(const std::string &frame);

  private:
    int fd_ = -1;
};

// "aa:bb:cc:dd:ee:ff" as six bytes.
std::string mac_bytes(const std::string &text);
// A frame: destination, source, EtherType, payload.
std::string make_frame(const std::string &destination_mac, const std::string &source_mac,
                       uint16_t ethertype, const std::string &payload);
// Sends a probe on `from` until it arrives on `to` (a veth pair just brought
// up can drop its first frames). Returns false after timeout_ms.
bool wait_for_link(const std::string &from, const std::string &to, int timeout_ms = 5000);

// Number of descriptors open in this process (from /proc/self/fd, or by
// probing when /proc is missing).
int open_descriptor_count();

}  // namespace xq_test
