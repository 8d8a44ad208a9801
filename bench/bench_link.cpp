// What the raw Ethernet link costs: a mirrored line against its floor (the
// thread id, the system log's own send of the prefixed format, and one bare
// send of the same frame), and how sends through one handle scale with the
// number of sending threads. Runs in the test sandbox: a private root whose
// /dev/log the parent drains from another CPU, and a veth pair whose far end
// a thread of its own drains, as a peer would.
#include <benchmark/benchmark.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "bench_sandbox.h"
#include "interleave.h"
#include "mac_protocol.h"
#include "sandbox.h"
#include "xq_log.h"

namespace {

constexpr uint16_t kType = 0x88b6;
constexpr const char *kOwn = "02:aa:bb:cc:00:01";
constexpr const char *kPeer = "0a:bc:de:0f:10:2a";
constexpr int kSendingThreads = 8;
constexpr int kFramesPerBatch = 200;
constexpr std::size_t kThroughputPayload = 100;

const int kCpus = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
// CPU 0 takes most of the machine's interrupts; keep off it where we can.
int cpu(int wanted) {
    return kCpus > wanted ? wanted : wanted % kCpus;
}
const int kSenderCpu = cpu(1);
const int kSyslogDrainCpu = cpu(2);
const int kFrameDrainCpu = cpu(3);
int worker_cpu(int worker) {
    return cpu(4 + worker);
}

// ---- a mirrored line against its floor ---------------------------------

char floor_format[256];
int bare_socket = -1;
std::string line_frame;  // header, the line and its zero byte
std::string frame_header;

int open_bare_socket() {
    const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(kType));
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(kType);
    address.sll_ifindex = static_cast<int>(if_nametoindex("xa"));
    ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    return fd;
}

void floor_line(const char *format, ...) {
    (void)syscall(SYS_gettid);
    va_list args;
    va_start(args, format);
    vsyslog(LOG_INFO, format, args);
    va_end(args);
    ::send(bare_socket, line_frame.data(), line_frame.size(), 0);
}

// The same floor with the frame handed over as header and payload, the
// lock-free alternative to a frame on the sender's stack.
void floor_line_two_buffers(const char *format, ...) {
    (void)syscall(SYS_gettid);
    va_list args;
    va_start(args, format);
    vsyslog(LOG_INFO, format, args);
    va_end(args);
    iovec parts[2] = {
        {const_cast<char *>(frame_header.data()), frame_header.size()},
        {const_cast<char *>(line_frame.data()) + frame_header.size(),
         line_frame.size() - frame_header.size()},
    };
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    ::sendmsg(bare_socket, &message, 0);
}

// A mirror that formats the line for the link and lets the system log
// format it again: what handing the system log the finished text saves.
void formatted_twice(const char *format, ...) {
    (void)syscall(SYS_gettid);
    char line[4096];
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(line, sizeof line, format, copy);
    va_end(copy);
    char frame[1414];
    std::memcpy(frame, frame_header.data(), 14);
    std::memcpy(frame + 14, line, static_cast<std::size_t>(length) + 1);
    ::send(bare_socket, frame, 14 + static_cast<std::size_t>(length) + 1, 0);
    vsyslog(LOG_INFO, format, args);
    va_end(args);
}

void BM_MirroredLineAgainstFloor(benchmark::State &state) {
    xq_bench::run_interleaved(
        state, {"floor", "xq_log_info", "floor_two_buffers", "formatted_twice"}, 32,
        [] { floor_line(floor_format, 42, "north"); },
        [] { xq_log_info("reading %d towards %s", 42, "north"); },
        [] { floor_line_two_buffers(floor_format, 42, "north"); },
        [] { formatted_twice(floor_format, 42, "north"); });
}
BENCHMARK(BM_MirroredLineAgainstFloor)->Iterations(400)->UseRealTime();

// ---- sends through one handle from 1 and 8 threads ---------------------

// Threads that each send a batch through their handle when a new batch is
// posted, and report back when done.
class SenderPool {
  public:
    explicit SenderPool(int count) {
        for (int i = 0; i < count; ++i)
            threads_.emplace_back([this, i] { run(i); });
    }
    ~SenderPool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            job_.stop = true;
            ++job_.sequence;
        }
        posted_.notify_all();
        for (auto &thread : threads_)
            thread.join();
    }
    // Sends a batch from the first `threads` workers, worker i through
    // handles[i], and waits for it to finish.
    void batch(int threads, mac_protocol *const *handles) {
        remaining_.store(threads);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            job_.active = threads;
            job_.handles = handles;
            ++job_.sequence;
        }
        posted_.notify_all();
        for (int left = remaining_.load(); left != 0; left = remaining_.load())
            remaining_.wait(left);
    }

  private:
    struct Job {
        unsigned sequence = 0;
        int active = 0;
        mac_protocol *const *handles = nullptr;
        bool stop = false;
    };

    void run(int index) {
        xq_bench::pin_to_cpu(worker_cpu(index));
        const std::string payload(kThroughputPayload, 'p');
        unsigned seen = 0;
        for (;;) {
            Job job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                posted_.wait(lock, [&] { return job_.sequence != seen; });
                job = job_;
            }
            seen = job.sequence;
            if (job.stop) return;
            if (index >= job.active) continue;
            mac_protocol *link = job.handles[index];
            for (int k = 0; k < kFramesPerBatch; ++k)
                link->send(link, payload.data(), static_cast<int>(payload.size()));
            if (remaining_.fetch_sub(1) == 1) remaining_.notify_all();
        }
    }

    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable posted_;
    Job job_;
    std::atomic<int> remaining_{0};
};

mac_protocol *open_link() {
    mac_protocol *link = mac_protocol_create();
    if (link->init_v2(link, kType, kOwn, "xa", kPeer) != 0) std::fprintf(stderr, "open failed\n");
    return link;
}

void BM_SendThroughputOneHandle(benchmark::State &state) {
    SenderPool pool(kSendingThreads);
    mac_protocol *shared = open_link();
    std::vector<mac_protocol *> one_handle(kSendingThreads, shared);
    std::vector<mac_protocol *> own_handles;
    for (int i = 0; i < kSendingThreads; ++i)
        own_handles.push_back(open_link());
    xq_bench::run_interleaved(
        state, {"1_thread", "8_threads_one_handle", "8_threads_own_handles"}, 4,
        [&] { pool.batch(1, one_handle.data()); },
        [&] { pool.batch(kSendingThreads, one_handle.data()); },
        [&] { pool.batch(kSendingThreads, own_handles.data()); });
    auto frames_per_second = [&](const char *name, int threads) {
        return threads * kFramesPerBatch * 1e9 / state.counters[std::string(name) + "_ns"].value;
    };
    const double single = frames_per_second("1_thread", 1);
    const double shared_rate = frames_per_second("8_threads_one_handle", kSendingThreads);
    const double own_rate = frames_per_second("8_threads_own_handles", kSendingThreads);
    state.counters["1_thread_frames_per_s"] = single;
    state.counters["8_threads_one_handle_frames_per_s"] = shared_rate;
    state.counters["8_threads_own_handles_frames_per_s"] = own_rate;
    state.counters["speedup_one_handle"] = shared_rate / single;
    state.counters["speedup_own_handles"] = own_rate / single;
    mac_protocol_destory(shared);
    for (mac_protocol *link : own_handles)
        mac_protocol_destory(link);
}
BENCHMARK(BM_SendThroughputOneHandle)->Iterations(200)->UseRealTime();

int run_benchmarks(int argc, char **argv) {
    xq_test::PacketSocket far_end("xb", kType);
    std::atomic<bool> stop{false};
    std::thread drainer([&] {
        xq_bench::pin_to_cpu(kFrameDrainCpu);
        while (!stop.load())
            far_end.receive(20);
    });

    xq_bench::pin_to_cpu(kSenderCpu);
    xq_log_init("bench", LOG_INFO);
    if (xq_log_mac_protoco_init_v2(kType, kOwn, "xa", kPeer) != 0) {
        std::fprintf(stderr, "bench_link: attach failed\n");
        return 1;
    }
    std::snprintf(floor_format, sizeof floor_format,
                  "bench pid%d,tid%d,l6: reading %%d towards %%s", getpid(),
                  static_cast<int>(syscall(SYS_gettid)));
    char line[256];
    const int length = std::snprintf(line, sizeof line, floor_format, 42, "north");
    frame_header = xq_test::make_frame(kPeer, kOwn, kType, "");
    line_frame = frame_header + std::string(line, static_cast<std::size_t>(length) + 1);
    bare_socket = open_bare_socket();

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
    options.veths = {{"xa", 300, "xb", 301}};
    options.drain_cpu = kSyslogDrainCpu;
    return xq_bench::run_in_sandbox("bench_link", options,
                                    [&] { return run_benchmarks(argc, argv); });
}
