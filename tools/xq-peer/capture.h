// Frames of one EtherType from interfaces or a capture file, through
// libpcap.
#pragma once

#include <pcap/pcap.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "decode.h"

namespace xq_peer {

struct CaptureCounts {
    uint64_t received = 0;  // by the kernel's filter, for this capture
    uint64_t dropped = 0;   // by the kernel, for want of room
};

class Capture {
  public:
    // On failure, error says what went wrong and what to do about it.
    // incoming_only: the frames this host sends itself are left out.
    static std::unique_ptr<Capture> open_interface(const std::string &interface, uint16_t ethertype,
                                                   std::string &error, bool incoming_only = false);
    // path "-" is standard input. A pipe or standard input is read as the
    // frames arrive, so `tcpdump -U -w - | xq-peer listen --file -` is live.
    static std::unique_ptr<Capture> open_file(const std::string &path, uint16_t ethertype,
                                              std::string &error);
    ~Capture();
    Capture(const Capture &) = delete;
    Capture &operator=(const Capture &) = delete;

    // The interface's name or the file's path.
    const std::string &name() const { return name_; }
    bool live() const { return live_; }
    LinkType link_type() const { return link_; }
    pcap_t *handle() const { return handle_; }
    // The kernel's counts; nothing for a file.
    std::optional<CaptureCounts> counts() const;

  private:
    Capture(pcap_t *handle, std::string name, bool live)
        : handle_(handle), name_(std::move(name)), live_(live) {}
    bool take_link_type(std::string &error);
    pcap_t *handle_;
    std::string name_;
    bool live_;
    bool stream_ = false;
    LinkType link_ = LinkType::ethernet;
    friend class CaptureRun;
};

// Runs captures together: every live interface at once, or one file.
class CaptureRun {
  public:
    using FrameHandler =
        std::function<void(const Capture &from, const pcap_pkthdr &header, const u_char *bytes)>;

    // stop_fd, when not -1, becomes readable on a stop request: the waits
    // for frames end on it.
    explicit CaptureRun(std::vector<Capture *> captures, int stop_fd = -1)
        : captures_(std::move(captures)), stop_fd_(stop_fd) {}

    // Hands each frame to on_frame, and calls on_batch whenever what has
    // arrived is handled, until stop() or the file's end. False on a read
    // error (error says which).
    bool run(const FrameHandler &on_frame, const std::function<void()> &on_batch,
             std::string &error);
    // Safe in a signal handler and from on_frame. With drain, what the
    // kernel holds already is handled before run returns.
    void stop(bool drain = true);

  private:
    bool run_file(Capture &file, const std::function<void()> &on_batch, std::string &error);
    bool run_live(const std::function<void()> &on_batch, std::string &error);
    void drain(const std::function<void()> &on_batch);
    int dispatch(Capture &capture, int count);

    std::vector<Capture *> captures_;
    int stop_fd_;
    const FrameHandler *on_frame_ = nullptr;
    Capture *current_ = nullptr;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> drain_{true};
};

}  // namespace xq_peer
