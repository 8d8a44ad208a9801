#include "capture.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace xq_peer {
namespace {

// A frame of the device is at most 14 + 1400 bytes (and two tags); a
// little more room shows when something else uses the EtherType.
constexpr int kSnapshotBytes = 2048;
// The kernel's ring for one capture. At a million frames a second a frame
// takes about 100 bytes of it, so this holds more than half a second: the
// bursts of a busy segment, and a terminal that is slow for a moment.
constexpr int kRingBytes = 64 << 20;
// How long the kernel holds a partly filled block before handing it over,
// so a quiet link still shows each line at once.
constexpr int kBlockTimeoutMs = 50;
// Frames handled per read of a regular file before the output is passed on.
constexpr int kFileBatch = 4096;
// The longest wait for frames before a stop request is looked at again,
// for a signal that came just before the wait began.
constexpr int kPollMs = 200;

// Frames of the EtherType, behind up to kTagLimit VLAN tags too: the kernel
// may have taken the outer tag out of the frame, which the "vlan"
// primitive knows. A cooked capture ("any") has no VLAN primitive.
bool set_ethertype_filter(pcap_t *handle, uint16_t ethertype, bool tags, std::string &error) {
    char proto[24];
    std::snprintf(proto, sizeof proto, "ether proto 0x%04x", ethertype);
    std::string expression = proto;
    if (tags) {
        // "P or (vlan and (P or (vlan and ...)))": each vlan steps over one tag.
        for (std::size_t tag = 0; tag < kTagLimit; ++tag)
            expression = std::string(proto) + " or (vlan and (" + expression + "))";
    } else {
        // The kernel may report a tagged frame by its tag's type; the
        // listener picks the EtherType from behind the tags.
        expression += " or ether proto 0x8100 or ether proto 0x88a8 or ether proto 0x9100";
    }
    bpf_program program{};
    if (pcap_compile(handle, &program, expression.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0 ||
        pcap_setfilter(handle, &program) != 0) {
        error = "cannot set the filter '" + expression + "': " + pcap_geterr(handle);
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

bool Capture::take_link_type(std::string &error) {
    switch (pcap_datalink(handle_)) {
        case DLT_EN10MB:
            link_ = LinkType::ethernet;
            return true;
        case DLT_LINUX_SLL:
            link_ = LinkType::cooked;
            return true;
        case DLT_LINUX_SLL2:
            link_ = LinkType::cooked_v2;
            return true;
        default:
            error = live_ ? "'" + name_ + "' is not an Ethernet interface"
                          : "'" + name_ + "' holds no Ethernet capture (link type " +
                                std::to_string(pcap_datalink(handle_)) + ")";
            return false;
    }
}

std::unique_ptr<Capture> Capture::open_interface(const std::string &interface, uint16_t ethertype,
                                                 std::string &error, bool incoming_only) {
    char message[PCAP_ERRBUF_SIZE] = "";
    pcap_t *handle = pcap_create(interface.c_str(), message);
    if (handle == nullptr) {
        error = message;
        return nullptr;
    }
    std::unique_ptr<Capture> capture(new Capture(handle, interface, true));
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
    // On "any", the second version of the cooked header names each
    // frame's interface. libpcap puts no VLAN tag the kernel took out back
    // into it, where it does into the first: a tag counts for less on
    // "any" than where a frame came from.
    if (pcap_datalink(handle) == DLT_LINUX_SLL) pcap_set_datalink(handle, DLT_LINUX_SLL2);
    if (!capture->take_link_type(error)) return nullptr;
    if (!set_ethertype_filter(handle, ethertype, capture->link_ == LinkType::ethernet, error))
        return nullptr;
    if (incoming_only && pcap_setdirection(handle, PCAP_D_IN) != 0) {
        error =
            "cannot leave out this host's frames on '" + interface + "': " + pcap_geterr(handle);
        return nullptr;
    }
    // Several interfaces are waited on together.
    if (pcap_setnonblock(handle, 1, message) != 0) {
        error = "cannot capture on '" + interface + "': " + message;
        return nullptr;
    }
    return capture;
}

std::unique_ptr<Capture> Capture::open_file(const std::string &path, uint16_t ethertype,
                                            std::string &error) {
    char message[PCAP_ERRBUF_SIZE] = "";
    struct stat status {};
    const bool standard_input = path == "-";
    const bool stream =
        standard_input || (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode));
    pcap_t *handle = nullptr;
    if (stream) {
        // Unbuffered, so a frame that has arrived is never held in a stdio
        // buffer while the pipe is waited on.
        FILE *file = standard_input ? ::fdopen(::fcntl(0, F_DUPFD_CLOEXEC, 3), "rb")
                                    : std::fopen(path.c_str(), "rbe");
        if (file == nullptr) {
            error = "cannot read '" + path + "': " + std::strerror(errno);
            return nullptr;
        }
        std::setvbuf(file, nullptr, _IONBF, 0);
        handle = pcap_fopen_offline(file, message);
        if (handle == nullptr) std::fclose(file);
    } else {
        handle = pcap_open_offline(path.c_str(), message);
    }
    const std::string name = standard_input ? "standard input" : path;
    if (handle == nullptr) {
        error = "cannot read '" + name + "': " + message;
        return nullptr;
    }
    std::unique_ptr<Capture> capture(new Capture(handle, name, false));
    capture->stream_ = stream;
    if (!capture->take_link_type(error)) return nullptr;
    if (!set_ethertype_filter(handle, ethertype, capture->link_ == LinkType::ethernet, error))
        return nullptr;
    return capture;
}

Capture::~Capture() {
    pcap_close(handle_);
}

std::optional<CaptureCounts> Capture::counts() const {
    pcap_stat stat{};
    if (!live_ || pcap_stats(handle_, &stat) != 0) return std::nullopt;
    return CaptureCounts{stat.ps_recv, stat.ps_drop};
}

int CaptureRun::dispatch(Capture &capture, int count) {
    const auto deliver = [](u_char *user, const pcap_pkthdr *header, const u_char *bytes) {
        auto *run = reinterpret_cast<CaptureRun *>(user);
        (*run->on_frame_)(*run->current_, *header, bytes);
    };
    current_ = &capture;
    return pcap_dispatch(capture.handle_, count, deliver, reinterpret_cast<u_char *>(this));
}

bool CaptureRun::run(const FrameHandler &on_frame, const std::function<void()> &on_batch,
                     std::string &error) {
    on_frame_ = &on_frame;
    const bool ok = captures_.size() == 1 && !captures_[0]->live_
                        ? run_file(*captures_[0], on_batch, error)
                        : run_live(on_batch, error);
    on_batch();
    return ok;
}

bool CaptureRun::run_file(Capture &file, const std::function<void()> &on_batch,
                          std::string &error) {
    const int fd = file.stream_ ? ::fileno(pcap_file(file.handle_)) : -1;
    while (!stopping_.load()) {
        // A pipe is waited on beside the stop request, so a stop that
        // comes while the writer is quiet is not held up until its next
        // frame.
        if (file.stream_ && stop_fd_ >= 0) {
            pollfd waiting[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
            if (::poll(waiting, 2, -1) < 0 && errno != EINTR) {
                error = std::string("cannot wait for frames: ") + std::strerror(errno);
                return false;
            }
            if (stopping_.load()) break;
            if ((waiting[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        }
        // A pipe is read frame by frame: whatever has arrived is shown
        // before the next frame is waited for.
        const int n = dispatch(file, file.stream_ ? 1 : kFileBatch);
        if (n == PCAP_ERROR_BREAK) break;
        if (n == PCAP_ERROR) {
            // A read that a stop signal cut short is no fault of the file.
            if (stopping_.load()) break;
            error = pcap_geterr(file.handle_);
            return false;
        }
        if (n == 0) break;
        if (file.stream_) {
            pollfd waiting{fd, POLLIN, 0};
            if (::poll(&waiting, 1, 0) == 1) continue;
        }
        on_batch();
    }
    return true;
}

bool CaptureRun::run_live(const std::function<void()> &on_batch, std::string &error) {
    std::vector<pollfd> waiting;
    for (Capture *capture : captures_)
        waiting.push_back({pcap_get_selectable_fd(capture->handle_), POLLIN, 0});
    // The stop request ends the wait itself: a signal between the look at
    // the flag and the poll would otherwise wait out the poll's time, or
    // for ever when it came to another thread.
    if (stop_fd_ >= 0) waiting.push_back({stop_fd_, POLLIN, 0});
    while (!stopping_.load()) {
        const int ready = ::poll(waiting.data(), waiting.size(), kPollMs);
        if (ready < 0 && errno != EINTR) {
            error = std::string("cannot wait for frames: ") + std::strerror(errno);
            return false;
        }
        // Each capture is read whether or not it woke the wait: the kernel
        // hands over a block on its timeout without a wake-up of its own.
        bool any = false;
        for (Capture *capture : captures_) {
            const int n = dispatch(*capture, -1);
            if (n == PCAP_ERROR) {
                error = capture->name_ + ": " + pcap_geterr(capture->handle_);
                return false;
            }
            any = any || n > 0;
        }
        if (any) on_batch();
    }
    if (drain_.load()) drain(on_batch);
    return true;
}

// What the kernel captured before the stop is shown too, as far as it is
// done within a second: a stop should not lose the ring's last batch.
void CaptureRun::drain(const std::function<void()> &on_batch) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (bool any = true; any && std::chrono::steady_clock::now() < deadline;) {
        any = false;
        for (Capture *capture : captures_) {
            const int n = dispatch(*capture, -1);
            // A break asked for before the stop is spent: read on.
            if (n == PCAP_ERROR_BREAK) {
                any = true;
                continue;
            }
            any = any || n > 0;
        }
        if (any) on_batch();
    }
}

void CaptureRun::stop(bool drain) {
    drain_.store(drain);
    stopping_.store(true);
    for (Capture *capture : captures_)
        pcap_breakloop(capture->handle_);
}

}  // namespace xq_peer
