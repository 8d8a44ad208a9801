// The demonstration: runs the C device process of device_app.c in a sandbox
// of its own (a private root and network namespace) and shows each of its
// outputs as the receiver got it: the system log at /dev/log, the frames on
// the far end of a veth pair, the UDP datagrams on loopback, the data files.
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "device_app.h"
#include "sandbox.h"

namespace {

// Runs the device session inside a sandbox and prints what reached each of its outputs, grouped by
// output and not by time. main builds the sandbox and hands it device_with_receivers as the body.
// That body opens the frame and datagram receivers, starts a watcher thread for each, and only
// then runs the device, so early traffic is not missed. What the watchers collected goes into the
// sandbox's report, which main prints between the system log records and the data files.
constexpr char kPeerInterface[] = "peer0";

// Printable text of bytes: a zero byte as \0, other controls as \xNN.
std::string shown(const std::string &bytes) {
    std::string out;
    // Unsigned, because isprint is undefined for negative values and a sign-extended 0xff would
    // print as ffffffff instead of ff.
    for (unsigned char c : bytes) {
        char escaped[8];
        if (c == '\0') {
            out += "\\0";
        } else if (c == '\n') {
            // Escaped so that a record or frame holding a newline still takes one line of output.
            out += "\\n";
        } else if (std::isprint(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
    }
    return out;
}

// The caller must make sure that six bytes exist from offset on; nothing is checked here.
std::string mac_text(const std::string &frame, std::size_t offset) {
    // Twelve hex digits, five colons and the closing zero byte make 18.
    char text[18];
    const auto *b = reinterpret_cast<const unsigned char *>(frame.data() + offset);
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4],
                  b[5]);
    return text;
}

// Collects what one receiver gets until stopped.
template <typename Receiver>
class Watcher {
  public:
    explicit Watcher(Receiver &receiver)
        : thread_([this, &receiver] {
              // The flag is read only between receives, so a stop takes effect once the current
              // receive(20) has returned.
              while (!stop_.load()) {
                  if (auto got = receiver.receive(20)) {
                      std::lock_guard<std::mutex> hold(mutex_);
                      received_.push_back(*got);
                  }
              }
          }) {}
    // Call this exactly once before the watcher is destroyed: destroying a joinable std::thread
    // ends the process, and a second join throws. The pause lets late arrivals in, and after the
    // join no other thread touches received_, so it is read without the mutex.
    std::vector<std::string> finish() {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop_.store(true);
        thread_.join();
        return received_;
    }

  private:
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> received_;
    // Declared last, so the flag, the mutex and the vector exist before the thread starts using
    // them.
    std::thread thread_;
};

int device_with_receivers() {
    xq_test::PacketSocket frames(kPeerInterface, 0);
    xq_test::UdpReceiver datagrams(DEVICE_APP_UDP_PORT);
    Watcher frame_watcher(frames);
    Watcher datagram_watcher(datagrams);

    const int failures = device_app_run();

    xq_test::report("== Ethernet frames received on " + std::string(kPeerInterface) + " ==");
    for (const std::string &frame : frame_watcher.finish()) {
        // An Ethernet header is 14 bytes: destination at 0, source at 6, type at 12. Shorter
        // frames would break the reads below.
        if (frame.size() < 14) continue;
        char type[8];
        std::snprintf(type, sizeof type, "0x%02x%02x", static_cast<unsigned char>(frame[12]),
                      static_cast<unsigned char>(frame[13]));
        xq_test::reportf("%s > %s type %s, %zu bytes: %s", mac_text(frame, 6).c_str(),
                         mac_text(frame, 0).c_str(), type, frame.size(),
                         shown(frame.substr(14)).c_str());
    }
    xq_test::report("== UDP datagrams received on " DEVICE_APP_UDP_IP ":" +
                    std::to_string(DEVICE_APP_UDP_PORT) + " ==");
    // This watcher kept collecting on its own thread while the frames were being reported.
    for (const std::string &datagram : datagram_watcher.finish()) {
        xq_test::reportf("%zu bytes: %s", datagram.size(), shown(datagram).c_str());
    }
    return failures;
}

}  // namespace

int main() {
    if (!xq_test::have_privileges()) {
        std::fprintf(stderr, "demo: needs root for its sandbox (chroot, network namespace)\n");
        return 1;
    }
    xq_test::SandboxOptions options;
    options.network = true;
    options.veths = {{DEVICE_APP_INTERFACE, 300, kPeerInterface, 301}};
    xq_test::Sandbox sandbox(options);
    xq_test::Outcome outcome = sandbox.run(device_with_receivers);

    std::printf("== System log: datagrams received at /dev/log ==\n");
    for (const auto &record : outcome.syslog)
        std::printf("%s\n", shown(record.raw).c_str());
    std::printf("%s", outcome.report.c_str());
    // These are paths as the device sees them; sandbox.path maps each to its place under the
    // private root.
    for (const char *file :
         {"/data/log/pressure_test.log", "/data/log/factory.log", "/tmp/radar_serial.log"}) {
        std::printf("== Data file %s ==\n%s", file, xq_test::read_file(sandbox.path(file)).c_str());
    }
    if (!outcome.ok())
        std::fprintf(stderr, "demo: the device process failed\n%s", outcome.describe().c_str());
    return outcome.exit_code;
}
