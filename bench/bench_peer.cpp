// xq-peer listen beside tcpdump -w on a busy segment: several senders, each
// with its own handle of the library's link, share about a million frames
// a second for several seconds on one veth pair. On its far end three
// receivers take the same stream side by side: xq-peer listen writing text
// to a file, xq-peer listen --json writing to a file, and tcpdump -w. Each
// run reports the frames per second each receiver kept and the frames the
// kernel dropped for it. Beside it, the decoding and printing of one frame
// alone, in each output mode, as frames a second of one core.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_sandbox.h"
#include "decode.h"
#include "print.h"
#include "interleave.h"
#include "mac_protocol.h"
#include "sandbox.h"
#include "tool_world.h"

namespace {

constexpr uint16_t kType = 0x88b5;
constexpr const char *kOwn = "02:00:00:00:00:01";
constexpr const char *kPeer = "02:00:00:00:00:02";

const int kCpus = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
int cpu(int wanted) {
    return kCpus > wanted ? wanted : wanted % kCpus;
}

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
std::string typical_line(int sender) {
    char line[128];
    const int n = std::snprintf(line, sizeof line,
                                "radar_app pid%d,tid%d,l6: sweep 123: 5 targets, nearest 12.5 m",
                                ::getpid(), ::getpid() + sender);
    return std::string(line, static_cast<std::size_t>(n) + 1);
}

struct Receiver {
    const char *name = "";
    std::vector<std::string> argv;
    // Its closing words for the frames it kept and those the kernel dropped.
    const char *kept_words = "";
    const char *dropped_words = "";
    std::unique_ptr<xq_test::Program> program;
    double kept = 0, dropped = 0;
};

std::vector<Receiver> receivers() {
    const auto pinned = [](int on, std::vector<std::string> argv) {
        argv.insert(argv.begin(), {"/usr/bin/taskset", "-c", std::to_string(cpu(on))});
        return argv;
    };
    std::vector<Receiver> all(3);
    all[0].name = "text";
    all[0].argv = pinned(8, {"/bin/sh", "-c", "exec " XQ_PEER_PATH " listen xb >/tmp/bench.txt"});
    all[1].name = "json";
    all[1].argv =
        pinned(10, {"/bin/sh", "-c", "exec " XQ_PEER_PATH " listen xb --json >/tmp/bench.json"});
    for (int i : {0, 1}) {
        all[i].kept_words = " frames received";
        all[i].dropped_words = " dropped by the kernel";
    }
    all[2].name = "tcpdump";
    all[2].argv = pinned(12, {"/usr/bin/tcpdump", "-i", "xb", "-w", "/tmp/bench.pcap", "-Z", "root",
                              "ether", "proto", "0x88b5"});
    all[2].kept_words = " packets captured";
    all[2].dropped_words = " packets dropped by kernel";
    return all;
}

// Sends at rate frames a second in all for duration, each sender on its
// own CPU with its own handle; the frames sent.
long long send_for(int senders, double rate, std::chrono::milliseconds duration) {
    std::atomic<long long> sent{0};
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    for (int s = 0; s < senders; ++s) {
        threads.emplace_back([&, s] {
            xq_bench::pin_to_cpu(cpu(1 + s));
            mac_protocol *link = mac_protocol_create();
            if (link->init_v2(link, kType, kOwn, "xa", kPeer) != 0) return;
            const std::string line = typical_line(s);
            const double share = rate / senders;
            long long mine = 0;
            for (;;) {
                const double elapsed =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                if (elapsed >= std::chrono::duration<double>(duration).count()) break;
                // Catch up in small bursts to the frames due by now.
                const auto due = static_cast<long long>(elapsed * share);
                for (int burst = 0; mine < due && burst < 64; ++burst, ++mine)
                    link->send(link, line.data(), static_cast<int>(line.size()));
                if (mine >= due) std::this_thread::yield();
            }
            sent.fetch_add(mine);
            mac_protocol_destory(link);
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    return sent.load();
}

void BM_ListenBesideTcpdump(benchmark::State &state) {
    const int senders = static_cast<int>(state.range(0));
    const double rate = static_cast<double>(state.range(1));
    const auto duration = std::chrono::milliseconds(state.range(2));
    std::vector<Receiver> all = receivers();
    double sent = 0, seconds = 0, dropped_on_link = 0;
    for (auto _ : state) {
        for (Receiver &receiver : all)
            receiver.program = std::make_unique<xq_test::Program>(receiver.name, receiver.argv);
        for (Receiver &receiver : all) {
            if (!receiver.program->wait_for_error_text("listening on")) {
                state.SkipWithError("a receiver did not start");
                return;
            }
        }
        // In the first tens of milliseconds after a capture opens, the pair
        // was seen to drop frames for all: each settles first.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const long long link_before = link_drops("xb");
        const auto start = std::chrono::steady_clock::now();
        const long long frames = send_for(senders, rate, duration);
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(elapsed);
        // Each gets the time to write out what it took.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        for (Receiver &receiver : all)
            receiver.program->stop(SIGINT);
        sent += static_cast<double>(frames);
        seconds += elapsed;
        dropped_on_link += static_cast<double>(link_drops("xb") - link_before);
        for (Receiver &receiver : all) {
            const std::string closing = receiver.program->error();
            receiver.kept += static_cast<double>(count_before(closing, receiver.kept_words));
            receiver.dropped += static_cast<double>(count_before(closing, receiver.dropped_words));
            receiver.program.reset();
        }
    }
    state.counters["sent_per_s"] = benchmark::Counter(sent / seconds);
    // Frames the pair itself dropped (its backlog full) reach no receiver.
    state.counters["link_drops"] = benchmark::Counter(dropped_on_link);
    for (const Receiver &receiver : all) {
        state.counters[std::string(receiver.name) + "_per_s"] =
            benchmark::Counter(receiver.kept / seconds);
        state.counters[std::string(receiver.name) + "_drops"] =
            benchmark::Counter(receiver.dropped);
    }
}
// Senders, frames a second in all, milliseconds of sending.
BENCHMARK(BM_ListenBesideTcpdump)
    ->Args({6, 1000000, 6000})
    // More senders, for a machine where six do not reach a million.
    ->Args({10, 1200000, 6000})
    ->Iterations(1)
    ->Repetitions(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// One typical frame decoded and printed, as listen does for each: text,
// text with colour, JSON.
void BM_DecodeAndPrint(benchmark::State &state) {
    const std::string line = typical_line(0);
    std::string bytes = std::string("\x02\x00\x00\x00\x00\x02\x02\x00\x00\x00\x00\x01\x88\xb5", 14);
    bytes += line;
    const auto *data = reinterpret_cast<const uint8_t *>(bytes.data());
    xq_peer::PrintStyle style;
    style.json = state.range(0) == 2;
    style.colour = state.range(0) == 1;
    xq_peer::ShownTimes times;
    std::string out;
    out.reserve(1 << 20);
    timeval when{1766529601, 0};
    for (auto _ : state) {
        ++when.tv_usec;
        const auto frame = xq_peer::parse_frame(std::span(data, bytes.size()), when);
        const auto parsed = xq_peer::parse_log_line(frame->payload);
        xq_peer::append_frame_line(out, *frame, parsed, style, times);
        if (out.size() > (1 << 19)) out.clear();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetLabel(state.range(0) == 2 ? "json" : state.range(0) == 1 ? "text, colour" : "text");
}
BENCHMARK(BM_DecodeAndPrint)->Arg(0)->Arg(1)->Arg(2);

int run_benchmarks(int argc, char **argv) {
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
