// xq-peer's capture reader, fed any file: libpcap reads it as pcap or
// pcapng, and each frame of the EtherType is decoded and shown as listen
// shows it, with relative and delta times, whose arithmetic meets any
// timestamps a file may hold. Sanitizers catch what goes wrong.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "capture.h"
#include "decode.h"
#include "print.h"

using namespace xq_peer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    // The file as a file, in memory: the reader takes a path.
    const int fd = ::memfd_create("capture", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (size != 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) {
        ::close(fd);
        return 0;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    std::string error;
    auto capture = Capture::open_file(path, 0x88b5, error);
    if (capture) {
        CaptureRun run({capture.get()});
        PrintStyle text, json;
        text.time = TimeMode::delta;
        json.json = true;
        json.time = TimeMode::relative;
        ShownTimes text_times, json_times;
        std::string out;
        run.run(
            [&](const Capture &from, const pcap_pkthdr &header, const u_char *bytes) {
                const auto frame = parse_frame(std::span<const uint8_t>(bytes, header.caplen),
                                               header.ts, from.link_type(), header.len);
                if (!frame) return;
                const auto line = frame_log_line(*frame);
                append_frame_line(out, *frame, line, text, text_times);
                append_frame_line(out, *frame, line, json, json_times);
            },
            [&] { out.clear(); }, error);
    }
    ::close(fd);
    return 0;
}
