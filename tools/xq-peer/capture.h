// Frames of one EtherType from an interface or a capture file, through
// libpcap.
#pragma once

#include <pcap/pcap.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace xq_peer {

struct CaptureCounts {
    uint64_t received = 0;  // by the kernel's filter, for this capture
    uint64_t dropped = 0;   // by the kernel, for want of room
};

class Capture {
  public:
    using FrameHandler = std::function<void(std::span<const uint8_t> frame, const timeval &when)>;

    // On failure, error says what went wrong and what to do about it.
    static std::unique_ptr<Capture> open_interface(const std::string &interface, uint16_t ethertype,
                                                   std::string &error);
    static std::unique_ptr<Capture> open_file(const std::string &path, uint16_t ethertype,
                                              std::string &error);
    ~Capture();
    Capture(const Capture &) = delete;
    Capture &operator=(const Capture &) = delete;

    // Hands each frame to on_frame, and calls on_batch after each batch
    // the kernel delivered, until stop() or the file's end. False on a read
    // error (error says which).
    bool run(const FrameHandler &on_frame, const std::function<void()> &on_batch,
             std::string &error);
    // Safe in a signal handler.
    void stop();
    // The kernel's counts; nothing for a file.
    std::optional<CaptureCounts> counts();

  private:
    explicit Capture(pcap_t *handle, bool live) : handle_(handle), live_(live) {}
    void drain(pcap_handler deliver, u_char *context, const std::function<void()> &on_batch);
    pcap_t *handle_;
    bool live_;
};

}  // namespace xq_peer
