// echo and send: the device's own link library, used from the laptop's end.
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "commands.h"
#include "decode.h"
#include "mac_protocol.h"
#include "print.h"

namespace xq_peer {
namespace {

using Link = std::unique_ptr<mac_protocol, decltype(&mac_protocol_destory)>;

// The library's open answers only yes or no; these checks say why not.
bool check_interface(const std::string &interface, uint16_t ethertype, std::string &error) {
    // The length test also protects own_address, which copies the name and its closing zero into a
    // field of IFNAMSIZ bytes: with the 16 of Linux, 15 characters are the longest name that fits.
    if (interface.size() >= IFNAMSIZ || ::if_nametoindex(interface.c_str()) == 0) {
        error = "no interface named '" + interface + "' (see 'ip link')";
        return false;
    }
    // The probe is opened only so that errno can be read while it still tells the cause, and it is
    // closed again at once; the link gets its own socket later, through open_link.
    const int probe = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ethertype));
    if (probe < 0) {
        error = errno == EPERM || errno == EACCES
                    ? "no permission for a raw socket on '" + interface +
                          "': it needs CAP_NET_RAW. Run it as root (sudo), or give the program "
                          "the right once: sudo setcap cap_net_raw,cap_net_admin=eip \"$(command "
                          "-v xq-peer)\""
                    : std::string("cannot open a raw socket: ") + std::strerror(errno);
        return false;
    }
    ::close(probe);
    return true;
}

// The interface's own hardware address, the source of what we send.
std::string own_address(const std::string &interface) {
    ifreq request{};
    std::memcpy(request.ifr_name, interface.c_str(), interface.size() + 1);
    // The ioctl looks the interface up by the name in the request, so the socket is only a way
    // into the kernel; a datagram one needs no CAP_NET_RAW.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Starts as zeros and stays so when the socket or the ioctl fails: the caller then gets the
    // text of an all-zero address, not an error.
    HardwareAddress address{};
    if (fd >= 0 && ::ioctl(fd, SIOCGIFHWADDR, &request) == 0)
        std::memcpy(address.data(), request.ifr_hwaddr.sa_data, address.size());
    if (fd >= 0) ::close(fd);
    return address_text(address);
}

Link open_link(const std::string &interface, uint16_t ethertype, const std::string &peer,
               std::string &error) {
    // The pointer carries the library's destroy function, so the link is given back on whichever
    // path run_echo or run_send returns.
    Link link(mac_protocol_create(), &mac_protocol_destory);
    if (!link) {
        error = "out of memory";
        return link;
    }
    const std::string own = own_address(interface);
    // init_v2 answers 0 for success. On anything else the link is destroyed here, so callers have
    // a single test to make: a null link means error holds the reason.
    if (link->init_v2(link.get(), ethertype, own.c_str(), interface.c_str(), peer.c_str()) != 0) {
        error = "cannot open the link on '" + interface + "'";
        link.reset();
    }
    return link;
}

}  // namespace

int run_echo(const EchoOptions &options) {
    std::string error;
    if (!check_interface(options.interface, options.ethertype, error)) {
        complain(error);
        return kExitFailure;
    }
    // The reply goes to each frame's own sender; this peer address is unused.
    Link link = open_link(options.interface, options.ethertype, "ff:ff:ff:ff:ff:ff", error);
    if (!link) {
        complain(error);
        return kExitFailure;
    }
    // The library's receive blocks with no descriptor to wait on beside
    // the stop request.
    handle_stop_signals(nullptr, true);
    std::fprintf(stderr, "xq-peer: echoing frames of EtherType 0x%04x on %s\n", options.ethertype,
                 options.interface.c_str());
    char unused[kPayloadLimit];
    unsigned long long echoed = 0;
    int status = kExitOk;
    // A receive broken off by a signal comes back with EINTR, which is neither counted nor
    // reported; control returns to this test, which ends the loop with kExitOk if a stop was asked
    // for.
    while (!stop_requested.load()) {
        if (link->echo(link.get(), unused, sizeof unused) >= 0) {
            ++echoed;
        } else if (errno != EINTR) {
            complain(std::string("receive failed: ") + std::strerror(errno));
            status = kExitFailure;
            break;
        }
    }
    end_stop_wakeups();
    std::fprintf(stderr, "xq-peer: %llu frames echoed\n", echoed);
    return status;
}

int run_send(const SendOptions &options) {
    std::string error;
    if (!check_interface(options.interface, options.ethertype, error)) {
        complain(error);
        return kExitFailure;
    }
    Link link = open_link(options.interface, options.ethertype, options.to, error);
    if (!link) {
        complain(error);
        return kExitFailure;
    }
    if (options.text.size() > kPayloadLimit)
        complain("the text is cut to the frame's " + std::to_string(kPayloadLimit) + " bytes");
    // With the limit of 1400 bytes that the help text gives, a text of 1500 is sent as its first
    // 1400, and one of 5 as it is.
    const int length = static_cast<int>(std::min(options.text.size(), kPayloadLimit));
    const int sent = link->send(link.get(), options.text.data(), length);
    // The library counts its header in the result, so 5 bytes of text must come back as 5 +
    // kHeaderBytes; any other count is taken as a failure.
    if (sent != length + static_cast<int>(kHeaderBytes)) {
        complain(std::string("the frame was not sent: ") + std::strerror(errno));
        return kExitFailure;
    }
    return kExitOk;
}

}  // namespace xq_peer
