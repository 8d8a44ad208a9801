/*
 * Opens the sockets on which a scenario watches its traffic, builds raw Ethernet frames and counts
 * descriptors. Both receiver classes keep a descriptor in fd_ only when socket and bind succeeded
 * and otherwise leave -1, which is what ok() tests; both read through the same timed helper.
 * wait_for_link joins the pieces: it sends a built frame on one interface until a packet socket on
 * the other reads it.
 */
#include "capture.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace xq_test {
namespace {

// Poll bounds the wait; the read itself never blocks, even if the datagram is gone by then. A bad
// descriptor, a timeout and an error all give nullopt, while a datagram of zero length gives an
// empty string.
std::optional<std::string> receive_one(int fd, int timeout_ms) {
    if (fd < 0) return std::nullopt;
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, timeout_ms) <= 0) return std::nullopt;
    static thread_local char buffer[1 << 16];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace

UdpReceiver::UdpReceiver(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

UdpReceiver::~UdpReceiver() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> UdpReceiver::receive(int timeout_ms) {
    return receive_one(fd_, timeout_ms);
}

PacketSocket::PacketSocket(const std::string &interface, uint16_t ethertype) {
    // Both socket() and the bind address want the protocol in network byte order.
    const uint16_t protocol = htons(ethertype == 0 ? ETH_P_ALL : ethertype);
    fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, protocol);
    if (fd_ < 0) return;
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = protocol;
    address.sll_ifindex = static_cast<int>(if_nametoindex(interface.c_str()));
    int size = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // if_nametoindex gives 0 for an unknown name, and binding to index 0 would listen on every
    // interface, so that case is refused here.
    if (address.sll_ifindex == 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

PacketSocket::~PacketSocket() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> PacketSocket::receive(int timeout_ms) {
    return receive_one(fd_, timeout_ms);
}

long PacketSocket::send(const std::string &frame) {
    return ::send(fd_, frame.data(), frame.size(), 0);
}

// The result is six bytes whatever the text: where parsing stops early, the remaining bytes stay
// zero.
std::string mac_bytes(const std::string &text) {
    unsigned b[6] = {};
    std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]);
    std::string out;
    for (unsigned byte : b)
        out.push_back(static_cast<char>(byte));
    return out;
}

std::string make_frame(const std::string &destination_mac, const std::string &source_mac,
                       uint16_t ethertype, const std::string &payload) {
    std::string frame = mac_bytes(destination_mac) + mac_bytes(source_mac);
    // High byte first, as on the wire: 0x88b5 becomes 88, then b5.
    frame.push_back(static_cast<char>(ethertype >> 8));
    frame.push_back(static_cast<char>(ethertype & 0xff));
    return frame + payload;
}

bool wait_for_link(const std::string &from, const std::string &to, int timeout_ms) {
    constexpr uint16_t kProbeType = 0x88b5;  // IEEE local experimental
    PacketSocket sender(from, kProbeType);
    // Opened before the first probe goes out, as a packet socket sees only frames that arrive
    // after it exists.
    PacketSocket receiver(to, kProbeType);
    if (!sender.ok() || !receiver.ok()) return false;
    // Broadcast, so the far interface's own address need not be known.
    const std::string probe =
        make_frame("ff:ff:ff:ff:ff:ff", "02:00:00:00:00:01", kProbeType, "probe");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        sender.send(probe);
        // Each try waits up to 50 ms, so several probes may be under way when the first one is
        // read.
        if (auto frame = receiver.receive(50); frame && frame->find("probe") != std::string::npos) {
            // Let stragglers of the probe drain away before the test looks.
            while (receiver.receive(20)) {
            }
            return true;
        }
    }
    return false;
}

int open_descriptor_count() {
    if (DIR *dir = ::opendir("/proc/self/fd")) {
        int count = 0;
        while (dirent *entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') ++count;
        }
        ::closedir(dir);
        return count - 1;  // the directory's own descriptor
    }
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    int count = 0;
    for (int fd = 0; fd < static_cast<int>(limit.rlim_cur) && fd < 4096; ++fd) {
        // F_GETFD changes nothing and fails for a number that is not open.
        if (::fcntl(fd, F_GETFD) != -1) ++count;
    }
    return count;
}

}  // namespace xq_test
