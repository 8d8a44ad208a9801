#include "capture.h"

#include <chrono>
#include <cstdio>

namespace xq_peer {
namespace {

// A frame of the device is at most 14 + 1400 bytes; a little more room
// shows when something else uses the EtherType.
constexpr int kSnapshotBytes = 2048;
// The kernel's ring for one capture. A burst of the device's fastest sender
// must fit while the output is written.
constexpr int kRingBytes = 8 << 20;
// How long the kernel holds a partly filled block before handing it over,
// so a quiet link still shows each line at once.
constexpr int kBlockTimeoutMs = 50;

bool set_ethertype_filter(pcap_t *handle, uint16_t ethertype, std::string &error) {
    char expression[32];
    std::snprintf(expression, sizeof expression, "ether proto 0x%04x", ethertype);
    bpf_program program{};
    if (pcap_compile(handle, &program, expression, 1, PCAP_NETMASK_UNKNOWN) != 0 ||
        pcap_setfilter(handle, &program) != 0) {
        error = std::string("cannot set the filter '") + expression + "': " + pcap_geterr(handle);
        pcap_freecode(&program);
        return false;
    }
    pcap_freecode(&program);
    return true;
}

std::string activation_error(pcap_t *handle, int status, const std::string &interface) {
    switch (status) {
        case PCAP_ERROR_NO_SUCH_DEVICE:
            return "no interface named '" + interface + "' (see 'ip link')";
        case PCAP_ERROR_PERM_DENIED:
            return "no permission to capture on '" + interface +
                   "': it needs CAP_NET_RAW. Run it as root (sudo), or give the program the "
                   "right once: sudo setcap cap_net_raw,cap_net_admin=eip \"$(command -v "
                   "xq-peer)\"";
        case PCAP_ERROR_IFACE_NOT_UP:
            return "interface '" + interface + "' is down (ip link set " + interface + " up)";
        default:
            return "cannot capture on '" + interface + "': " + pcap_geterr(handle);
    }
}

}  // namespace

std::unique_ptr<Capture> Capture::open_interface(const std::string &interface, uint16_t ethertype,
                                                 std::string &error) {
    char message[PCAP_ERRBUF_SIZE] = "";
    pcap_t *handle = pcap_create(interface.c_str(), message);
    if (handle == nullptr) {
        error = message;
        return nullptr;
    }
    std::unique_ptr<Capture> capture(new Capture(handle, true));
    pcap_set_snaplen(handle, kSnapshotBytes);
    // The device may send to a peer address that is not this interface's.
    pcap_set_promisc(handle, 1);
    pcap_set_buffer_size(handle, kRingBytes);
    pcap_set_timeout(handle, kBlockTimeoutMs);
    const int status = pcap_activate(handle);
    if (status < 0) {
        error = activation_error(handle, status, interface);
        return nullptr;
    }
    if (pcap_datalink(handle) != DLT_EN10MB) {
        error = "'" + interface + "' is not an Ethernet interface";
        return nullptr;
    }
    if (!set_ethertype_filter(handle, ethertype, error)) return nullptr;
    return capture;
}

std::unique_ptr<Capture> Capture::open_file(const std::string &path, uint16_t ethertype,
                                            std::string &error) {
    char message[PCAP_ERRBUF_SIZE] = "";
    pcap_t *handle = pcap_open_offline(path.c_str(), message);
    if (handle == nullptr) {
        error = "cannot read '" + path + "': " + message;
        return nullptr;
    }
    std::unique_ptr<Capture> capture(new Capture(handle, false));
    if (pcap_datalink(handle) != DLT_EN10MB) {
        error = "'" + path + "' holds no Ethernet capture (link type " +
                std::to_string(pcap_datalink(handle)) + ")";
        return nullptr;
    }
    if (!set_ethertype_filter(handle, ethertype, error)) return nullptr;
    return capture;
}

Capture::~Capture() {
    pcap_close(handle_);
}

bool Capture::run(const FrameHandler &on_frame, const std::function<void()> &on_batch,
                  std::string &error) {
    struct Context {
        const FrameHandler *on_frame;
    } context{&on_frame};
    const auto deliver = [](u_char *user, const pcap_pkthdr *header, const u_char *bytes) {
        const auto *context = reinterpret_cast<Context *>(user);
        (*context->on_frame)(std::span<const uint8_t>(bytes, header->caplen), header->ts);
    };
    for (;;) {
        const int n = pcap_dispatch(handle_, -1, deliver, reinterpret_cast<u_char *>(&context));
        if (n == PCAP_ERROR_BREAK) {
            if (live_) drain(deliver, reinterpret_cast<u_char *>(&context), on_batch);
            break;
        }
        if (n == PCAP_ERROR) {
            error = pcap_geterr(handle_);
            return false;
        }
        if (n > 0) on_batch();
        if (!live_ && n == 0) break;
    }
    on_batch();
    return true;
}

// What the kernel captured before the stop is shown too, as far as it is
// done within a second: a stop should not lose the ring's last batch.
void Capture::drain(pcap_handler deliver, u_char *context, const std::function<void()> &on_batch) {
    char message[PCAP_ERRBUF_SIZE];
    if (pcap_setnonblock(handle_, 1, message) != 0) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < deadline) {
        const int n = pcap_dispatch(handle_, -1, deliver, context);
        if (n <= 0) break;
        on_batch();
    }
}

void Capture::stop() {
    pcap_breakloop(handle_);
}

std::optional<CaptureCounts> Capture::counts() {
    pcap_stat stat{};
    if (!live_ || pcap_stats(handle_, &stat) != 0) return std::nullopt;
    return CaptureCounts{stat.ps_recv, stat.ps_drop};
}

}  // namespace xq_peer
