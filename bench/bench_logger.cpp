// What a line costs the calling thread, measured against its floor: the
// system calls it cannot avoid. Runs in the test sandbox: a private root
// whose /dev/log the parent drains from another CPU, and a private loopback
// for the UDP sink.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "capture.h"
#include "bench_sandbox.h"
#include "interleave.h"
#include "sandbox.h"
#include "xq_log.h"

namespace {

constexpr uint16_t kUdpPort = 5140;
// CPU 0 takes most of the machine's interrupts; keep off it where we can.
const int kSenderCpu = std::thread::hardware_concurrency() >= 4 ? 2 : 0;
const int kDrainCpu = kSenderCpu + 1;

// The floor of a line: the thread id and the system log's own formatting
// and send of an already prefixed format.
char floor_format[256];

void floor_vsyslog(const char *format, ...) {
    (void)syscall(SYS_gettid);
    va_list args;
    va_start(args, format);
    vsyslog(LOG_INFO, format, args);
    va_end(args);
}

// The same line with the prefix built by snprintf: what the logger avoids.
void snprintf_prefix_vsyslog(const char *format, ...) {
    char prefixed[4096];
    const int tid = static_cast<int>(syscall(SYS_gettid));
    std::snprintf(prefixed, sizeof prefixed, "%s pid%d,tid%d,l%d: %s", "bench", getpid(), tid,
                  LOG_INFO, format);
    va_list args;
    va_start(args, format);
    vsyslog(LOG_INFO, prefixed, args);
    va_end(args);
}

void BM_InfoLineAgainstFloor(benchmark::State &state) {
    xq_bench::run_interleaved(
        state, {"floor", "xq_log_info", "snprintf_prefix"}, 32,
        [] { floor_vsyslog(floor_format, 42, "abc"); },
        [] { xq_log_info("value %d text %s", 42, "abc"); },
        [] { snprintf_prefix_vsyslog("value %d text %s", 42, "abc"); });
}
BENCHMARK(BM_InfoLineAgainstFloor)->Iterations(400)->UseRealTime();

void BM_LineBelowThreshold(benchmark::State &state) {
    int i = 0;
    for (auto _ : state) {
        xq_log_debug("value %d", i++);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_LineBelowThreshold);

// A line below the threshold against the C library's own way to drop it: a
// system-log call whose priority the log mask leaves out (set for the whole
// run; it lets the info lines through).
void BM_BelowThresholdAgainstMaskedSyslog(benchmark::State &state) {
    static int value = 0;
    xq_bench::run_interleaved(
        state, {"masked_syslog", "xq_log_debug"}, 4096,
        [] {
            syslog(LOG_DEBUG, "value %d", value++);
            benchmark::ClobberMemory();
        },
        [] {
            xq_log_debug("value %d", value++);
            benchmark::ClobberMemory();
        });
}
BENCHMARK(BM_BelowThresholdAgainstMaskedSyslog)->Iterations(400)->UseRealTime();

int udp_socket = -1;
sockaddr_in udp_destination{};
const char udp_text[] = "value 42 text abc";

void BM_UdpDebugAgainstSendto(benchmark::State &state) {
    xq_bench::run_interleaved(
        state, {"sendto", "xq_log_remote_debug"}, 64,
        [] {
            ::sendto(udp_socket, udp_text, sizeof udp_text, 0,
                     reinterpret_cast<const sockaddr *>(&udp_destination), sizeof udp_destination);
        },
        [] { xq_log_remote_debug("value %d text %s", 42, "abc"); });
}
BENCHMARK(BM_UdpDebugAgainstSendto)->Iterations(400)->UseRealTime();

int run_benchmarks(int argc, char **argv) {
    xq_bench::pin_to_cpu(kSenderCpu);
    xq_log_init("bench", LOG_INFO);
    setlogmask(LOG_UPTO(LOG_INFO));
    std::snprintf(floor_format, sizeof floor_format, "bench pid%d,tid%d,l6: value %%d text %%s",
                  getpid(), static_cast<int>(syscall(SYS_gettid)));

    xq_test::UdpReceiver receiver(kUdpPort);
    std::atomic<bool> stop{false};
    std::thread drainer([&] {
        xq_bench::pin_to_cpu(kDrainCpu);
        while (!stop.load())
            receiver.receive(20);
    });
    udp_socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    udp_destination.sin_family = AF_INET;
    udp_destination.sin_port = htons(kUdpPort);
    udp_destination.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    xq_log_remote_init("127.0.0.1", kUdpPort);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    stop.store(true);
    drainer.join();
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    xq_test::SandboxOptions options;
    options.network = true;
    options.drain_cpu = kDrainCpu;
    return xq_bench::run_in_sandbox("bench_logger", options,
                                    [&] { return run_benchmarks(argc, argv); });
}
