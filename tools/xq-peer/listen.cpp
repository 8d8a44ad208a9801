// listen: frames from an interface or a capture file, decoded, filtered,
// printed and, when asked, forwarded.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "capture.h"
#include "commands.h"
#include "decode.h"
#include "device_names.h"
#include "forward.h"
#include "print.h"

namespace xq_peer {
namespace {

// A queue the collector has not taken by the end gets this long.
constexpr int kForwardLingerMs = 2000;
constexpr std::size_t kOutputBufferBytes = 1 << 20;

Capture *active_capture = nullptr;

void stop_active_capture() {
    if (active_capture != nullptr) active_capture->stop();
}

bool shown(const ListenOptions &options, const std::optional<LogLine> &line) {
    if (!options.max_level && !options.name) return true;
    // A filter asks for log lines; other frames have no level or name.
    if (!line) return false;
    if (options.max_level && line->level > *options.max_level) return false;
    if (options.name && line->name != *options.name) return false;
    return true;
}

struct Listener {
    const ListenOptions &options;
    PrintStyle style;
    Forwarder *forwarder = nullptr;
    DeviceNames *names = nullptr;
    Capture *capture = nullptr;
    uint64_t frames = 0;
    bool output_failed = false;
    int output_error = 0;

    void take(std::span<const uint8_t> bytes, const timeval &when) {
        const auto frame = parse_frame(bytes, when);
        if (!frame) return;
        ++frames;
        const auto line = parse_log_line(frame->payload);
        if (!shown(options, line)) return;
        const std::string text = frame_line(*frame, line, style);
        if (!output_failed && std::fwrite(text.data(), 1, text.size(), stdout) != text.size())
            fail_output();
        if (forwarder != nullptr)
            forwarder->submit(syslog_message(*frame, line, names->hostname(frame->source)));
    }

    // Lines leave once the kernel's batch is done: a quiet link shows each
    // line at once, a busy one is written in large pieces.
    void flush() {
        if (!output_failed && std::fflush(stdout) != 0) fail_output();
    }

    void fail_output() {
        output_failed = true;
        output_error = errno;
        // Without a forwarder, nothing is left to do.
        if (forwarder == nullptr) capture->stop();
    }
};

void report_counts(Capture &capture, const ListenOptions &options, const Listener &listener) {
    if (!options.file.empty()) {
        std::fprintf(stderr, "xq-peer: %llu frames read from %s\n",
                     static_cast<unsigned long long>(listener.frames), options.file.c_str());
        return;
    }
    const auto counts = capture.counts();
    std::fprintf(stderr, "xq-peer: %llu frames received, %llu dropped by the kernel\n",
                 static_cast<unsigned long long>(listener.frames),
                 static_cast<unsigned long long>(counts ? counts->dropped : 0));
}

}  // namespace

int run_listen(const ListenOptions &options) {
    std::string error;
    std::unique_ptr<Capture> capture =
        options.file.empty() ? Capture::open_interface(options.interface, options.ethertype, error)
                             : Capture::open_file(options.file, options.ethertype, error);
    if (!capture) {
        complain(error);
        return kExitFailure;
    }
    std::unique_ptr<Forwarder> forwarder;
    std::optional<DeviceNames> names;
    if (options.forward) {
        names = DeviceNames::open(options.host, options.ethers, error);
        if (!names) {
            complain(error);
            return kExitFailure;
        }
        forwarder = Forwarder::open(*options.forward, options.queue, error);
        if (!forwarder) {
            complain(error);
            return kExitFailure;
        }
    }
    static char output_buffer[kOutputBufferBytes];
    std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);

    Listener listener{options, {options.json, !options.json && colour_wanted(1)}};
    listener.forwarder = forwarder.get();
    listener.names = names ? &*names : nullptr;
    listener.capture = capture.get();
    active_capture = capture.get();
    handle_stop_signals(stop_active_capture);
    if (options.file.empty()) {
        std::fprintf(stderr, "xq-peer: listening on %s for EtherType 0x%04x\n",
                     options.interface.c_str(), options.ethertype);
    }

    const bool read_all = capture->run(
        [&](std::span<const uint8_t> bytes, const timeval &when) { listener.take(bytes, when); },
        [&] { listener.flush(); }, error);
    active_capture = nullptr;
    report_counts(*capture, options, listener);
    if (forwarder) {
        forwarder->finish(kForwardLingerMs);
        std::fprintf(stderr, "xq-peer: %s\n", forwarder->summary(options.forward_url).c_str());
    }
    if (!read_all) {
        complain("capture failed: " + error);
        return kExitFailure;
    }
    if (listener.output_failed && listener.output_error != EPIPE) {
        complain(std::string("cannot write the output: ") + std::strerror(listener.output_error));
        return kExitFailure;
    }
    return kExitOk;
}

}  // namespace xq_peer
