// xq-peer listen --json writing to a file against tcpdump -w, both on the
// far end of one veth pair, taking the same stream from the library's
// fastest single sender (one handle's send in a loop). Each round reports
// the frames per second each receiver kept and how many the kernel dropped
// for it. tcpdump runs once with its own ring (2 MiB) and once with the
// ring xq-peer asks for (8 MiB).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_sandbox.h"
#include "interleave.h"
#include "mac_protocol.h"
#include "sandbox.h"
#include "tool_world.h"

namespace {

constexpr uint16_t kType = 0x88b5;
constexpr const char *kOwn = "02:00:00:00:00:01";
constexpr const char *kPeer = "02:00:00:00:00:02";
constexpr int kFramesPerRound = 300000;

const int kCpus = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
int cpu(int wanted) {
    return kCpus > wanted ? wanted : wanted % kCpus;
}
const int kSenderCpu = cpu(1);
const int kPeerCpu = cpu(3);
const int kTcpdumpCpu = cpu(5);

// A number from a receiver's closing words, "<n> <words>"; -1 when absent.
long long count_before(const std::string &text, const std::string &words) {
    const std::size_t at = text.find(words);
    if (at == std::string::npos || at < 2) return -1;
    std::size_t start = at - 1;
    while (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9')
        --start;
    return std::atoll(text.c_str() + start);
}

// Frames the interface dropped on receipt, before any receiver saw them:
// the fourth number of its line in /proc/net/dev.
long long link_drops(const std::string &interface) {
    std::istringstream in(xq_test::read_file("/proc/net/dev"));
    for (std::string line; std::getline(in, line);) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        name.erase(0, name.find_first_not_of(' '));
        if (name != interface) continue;
        std::istringstream numbers(line.substr(colon + 1));
        long long bytes = 0, packets = 0, errors = 0, dropped = 0;
        numbers >> bytes >> packets >> errors >> dropped;
        return dropped;
    }
    return 0;
}

// A mirrored line of the usual size, with its zero byte.
std::string typical_line() {
    char line[128];
    const int n = std::snprintf(line, sizeof line,
                                "radar_app pid%d,tid%d,l6: sweep 123: 5 targets, nearest 12.5 m",
                                ::getpid(), ::getpid());
    return std::string(line, static_cast<std::size_t>(n) + 1);
}

void BM_ListenJsonAgainstTcpdump(benchmark::State &state) {
    const int tcpdump_ring_kib = static_cast<int>(state.range(0));
    mac_protocol *link = mac_protocol_create();
    if (link->init_v2(link, kType, kOwn, "xa", kPeer) != 0) {
        state.SkipWithError("link open failed");
        return;
    }
    const std::string line = typical_line();
    double dropped_on_link = 0, peer_kept = 0, peer_dropped = 0, tcpdump_kept = 0,
           tcpdump_dropped = 0, sent = 0, seconds = 0;
    for (auto _ : state) {
        std::vector<std::string> tcpdump_argv = {"/usr/bin/taskset",
                                                 "-c",
                                                 std::to_string(kTcpdumpCpu),
                                                 "/usr/bin/tcpdump",
                                                 "-i",
                                                 "xb",
                                                 "-w",
                                                 "/tmp/bench.pcap",
                                                 "-Z",
                                                 "root"};
        if (tcpdump_ring_kib > 0) {
            tcpdump_argv.push_back("-B");
            tcpdump_argv.push_back(std::to_string(tcpdump_ring_kib));
        }
        tcpdump_argv.insert(tcpdump_argv.end(), {"ether", "proto", "0x88b5"});
        xq_test::Program peer("peer",
                              {"/usr/bin/taskset", "-c", std::to_string(kPeerCpu), "/bin/sh", "-c",
                               "exec " XQ_PEER_PATH " listen xb --json >/tmp/bench.json"});
        xq_test::Program tcpdump("tcpdump", tcpdump_argv);
        if (!peer.wait_for_error_text("listening on") ||
            !tcpdump.wait_for_error_text("listening on")) {
            state.SkipWithError("a receiver did not start");
            break;
        }
        // Both settle before the burst: in the first tens of milliseconds
        // after a capture opens, the pair was seen to drop frames for all.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const long long link_dropped_before = link_drops("xb");
        const auto start = std::chrono::steady_clock::now();
        int frames = 0;
        for (; frames < kFramesPerRound; ++frames)
            link->send(link, line.data(), static_cast<int>(line.size()));
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(elapsed);
        // Both get the time to write out what they took.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        peer.stop(SIGINT);
        tcpdump.stop(SIGINT);
        sent += frames;
        dropped_on_link += static_cast<double>(link_drops("xb") - link_dropped_before);
        seconds += elapsed;
        peer_kept += static_cast<double>(count_before(peer.error(), " frames received"));
        peer_dropped += static_cast<double>(count_before(peer.error(), " dropped by the kernel"));
        tcpdump_kept += static_cast<double>(count_before(tcpdump.error(), " packets captured"));
        tcpdump_dropped +=
            static_cast<double>(count_before(tcpdump.error(), " packets dropped by kernel"));
    }
    mac_protocol_destory(link);
    state.counters["sent_per_s"] = benchmark::Counter(sent / seconds);
    // Frames the pair itself dropped (its backlog full) reach no receiver.
    state.counters["link_drops"] = benchmark::Counter(dropped_on_link);
    state.counters["peer_per_s"] = benchmark::Counter(peer_kept / seconds);
    state.counters["peer_drops"] = benchmark::Counter(peer_dropped);
    state.counters["tcpdump_per_s"] = benchmark::Counter(tcpdump_kept / seconds);
    state.counters["tcpdump_drops"] = benchmark::Counter(tcpdump_dropped);
}
// 0: tcpdump's own ring; 8192 KiB: the ring xq-peer asks for.
BENCHMARK(BM_ListenJsonAgainstTcpdump)
    ->Arg(0)
    ->Arg(8192)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int run_benchmarks(int argc, char **argv) {
    xq_bench::pin_to_cpu(kSenderCpu);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    xq_test::SandboxOptions options;
    options.network = true;
    options.veths = {{"xa", 300, "xb", 301}};
    options.prepare = [](const std::string &root) {
        xq_test::bind_system_into(root, XQ_BUILD_DIR);
    };
    return xq_bench::run_in_sandbox("bench_peer", options,
                                    [&] { return run_benchmarks(argc, argv); });
}
