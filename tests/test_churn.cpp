// Lifecycle churn: every start and stop call of the library, round after
// round, with threads logging lines, sending texts and datagrams and
// writing records in between. Nothing may leak (LeakSanitizer in the
// sanitizer build, memcheck in the valgrind run) and the descriptor count
// must come back to where it started.
//
// XQ_CHURN_ROUNDS sets the number of rounds (the build's default, 10000
// unless it names fewer); the valgrind run uses fewer. The rounds are
// shared out to several processes at once: each attach and each close of
// a packet socket waits for the kernel's RCU grace period (some 25 ms
// here), which would make one process take minutes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "sandbox.h"
#include "xq_log.h"

using xq_test::open_descriptor_count;
using xq_test::Outcome;
using xq_test::Sandbox;
using xq_test::SandboxOptions;

namespace {

constexpr uint16_t kType = 0x88b6;
constexpr int kPort = 5140;
constexpr const char *kOwn = "02:aa:bb:cc:00:01";
constexpr const char *kPeer = "0a:bc:de:0f:10:2a";

int churn_rounds() {
    const char *text = std::getenv("XQ_CHURN_ROUNDS");
    const int rounds = text != nullptr ? std::atoi(text) : 0;
    return rounds > 0 ? rounds : XQ_CHURN_DEFAULT_ROUNDS;
}

// Lets worker threads in only while it is open; closing it waits until
// every worker that got in has left.
class Gate {
  public:
    // False once the gate was shut for good.
    bool enter() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return open_ || finished_; });
        if (finished_) return false;
        ++inside_;
        return true;
    }
    void leave() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--inside_ == 0) changed_.notify_all();
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void close() {
        std::unique_lock<std::mutex> lock(mutex_);
        open_ = false;
        changed_.wait(lock, [this] { return inside_ == 0; });
    }
    void finish() {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    bool finished_ = false;
    int inside_ = 0;
};

// What the worker threads do, each in a loop of its own.
const std::vector<std::function<void(unsigned)>> kLoggerWork = {
    [](unsigned n) { xq_log_info("churn line %u", n); },
    [](unsigned n) { xq_log_debug("churn debug %u", n); },
    [](unsigned n) {
        xq_log_mac_protoco_send("churn frame %u", n);
        xq_log_remote_debug("churn datagram %u", n);
    },
};
const std::function<void(unsigned)> kRecordWork = [](unsigned n) {
    xq_write_log_to_data(static_cast<int>(n % 3), "churn record %u", n);
};

void start_everything(int round) {
    xq_log_init("churn", 6);
    if (round % 2 == 0) {
        CHILD_CHECK_EQ(xq_log_mac_protoco_init(kType, kOwn, "xa"), 0);
    } else {
        CHILD_CHECK_EQ(xq_log_mac_protoco_init_v2(kType, kOwn, "xa", kPeer), 0);
    }
    CHILD_CHECK_EQ(xq_log_remote_init("127.0.0.1", kPort), 0);
    CHILD_CHECK_EQ(xq_data_log_init(), 0);
}

// A clear's result, its errno reported when it failed.
int clear_and_say_why(int channel) {
    const int result = xq_clear_data_log(channel);
    if (result != 0) xq_test::reportf("clear of channel %d: %s", channel, std::strerror(errno));
    return result;
}

// Waits until the workers have done `count` more operations; false when
// they have not within five seconds (a round must not hang on a stuck
// worker).
bool wait_for_work(const std::atomic<unsigned> &done, unsigned count) {
    const unsigned target = done.load() + count;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (done.load() < target) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

constexpr int kProcesses = 20;

// Runs body(its share of the rounds) in up to kProcesses forked processes
// at once, each with the library's state fresh, and checks each for leaks
// as the sandbox checks its child. 0 when every process succeeded.
int run_rounds_in_processes(int rounds, const std::function<int(int)> &body) {
    const int processes = std::min(rounds, kProcesses);
    // On the stack, not the heap: a child leaves by _exit from inside this
    // frame, and an optimised build may keep no pointer to a heap block of
    // the parent's that memcheck would then count as lost in the child.
    std::array<pid_t, kProcesses> children{};
    int started = 0;
    for (int p = 0; p < processes; ++p) {
        const int share = rounds / processes + (p < rounds % processes ? 1 : 0);
        const pid_t child = ::fork();
        if (child == 0) {
            int code = body(share);
            if (xq_test::child_failures() != 0 && code == 0) code = 1;
#if defined(__SANITIZE_ADDRESS__)
            if (__lsan_do_recoverable_leak_check() != 0 && code == 0) code = 1;
#endif
            _exit(code);
        }
        if (child > 0) children[started++] = child;
    }
    int failed = processes - started;
    for (int c = 0; c < started; ++c) {
        const pid_t child = children[c];
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ++failed;
            xq_test::reportf("process %d ended with status 0x%x", static_cast<int>(child), status);
        }
    }
    return failed == 0 ? 0 : 1;
}

SandboxOptions churn_world() {
    SandboxOptions options;
    options.network = true;
    options.veths = {{"xa", 300, "xb", 301}};
    options.keep_syslog = false;
    return options;
}

// The calls' contract: starts and stops run while no other thread is
// inside the logger or the data logs. Workers run between them, every round.
int rounds_between_working_threads(int rounds) {
    ::closelog();
    const int before = open_descriptor_count();
    Gate gate;
    std::atomic<unsigned> done{0};
    std::vector<std::function<void(unsigned)>> work = kLoggerWork;
    work.push_back(kRecordWork);
    std::vector<std::thread> workers;
    for (const auto &step : work) {
        workers.emplace_back([&gate, &done, step] {
            for (unsigned n = 0; gate.enter(); ++n) {
                step(n);
                done.fetch_add(1);
                gate.leave();
            }
        });
    }
    const auto per_phase = static_cast<unsigned>(work.size());
    for (int round = 0; round < rounds; ++round) {
        start_everything(round);
        gate.open();
        CHILD_CHECK(wait_for_work(done, per_phase));
        CHILD_CHECK_EQ(clear_and_say_why(round % 3), 0);
        CHILD_CHECK(wait_for_work(done, per_phase));
        gate.close();
        xq_data_log_deinit();
        xq_log_deinit();
        if (round % 100 == 0) CHILD_CHECK_EQ(open_descriptor_count(), before);
    }
    gate.finish();
    for (std::thread &worker : workers)
        worker.join();
    ::closelog();
    CHILD_CHECK_EQ(open_descriptor_count(), before);
    return 0;
}

// The same rounds with lines, texts and datagrams going on all the time,
// across xq_log_init, the attach calls, xq_log_remote_init and
// xq_log_deinit. The data logs keep their contract (no call overlaps
// their deinit), and their clears overlap records.
int rounds_while_threads_log(int rounds) {
    ::closelog();
    const int before = open_descriptor_count();
    Gate data_gate;
    std::atomic<bool> stop{false};
    std::atomic<unsigned> done{0};
    std::vector<std::thread> workers;
    for (const auto &step : kLoggerWork) {
        workers.emplace_back([&stop, &done, step] {
            for (unsigned n = 0; !stop.load(); ++n) {
                step(n);
                done.fetch_add(1);
                // Twenty processes of three such threads: leave the
                // machine's other work some room.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    workers.emplace_back([&data_gate, &done] {
        for (unsigned n = 0; data_gate.enter(); ++n) {
            kRecordWork(n);
            done.fetch_add(1);
            data_gate.leave();
        }
    });
    const auto per_phase = static_cast<unsigned>(workers.size());
    for (int round = 0; round < rounds; ++round) {
        start_everything(round);
        data_gate.open();
        CHILD_CHECK(wait_for_work(done, per_phase));
        CHILD_CHECK_EQ(clear_and_say_why(round % 3), 0);
        CHILD_CHECK(wait_for_work(done, per_phase));
        data_gate.close();
        xq_data_log_deinit();
        xq_log_deinit();
    }
    stop.store(true);
    data_gate.finish();
    for (std::thread &worker : workers)
        worker.join();
    ::closelog();
    CHILD_CHECK_EQ(open_descriptor_count(), before);
    return 0;
}

Outcome churn(int (*rounds_in_one_process)(int)) {
    Sandbox sandbox(churn_world());
    const int rounds = churn_rounds();
    return sandbox.run([rounds, rounds_in_one_process] {
        xq_test::UdpReceiver receiver(kPort);
        const int code = run_rounds_in_processes(rounds, rounds_in_one_process);
        CHILD_CHECK(receiver.receive(0).has_value());
        return code;
    });
}

TEST(LifecycleChurn, EveryStartAndStopBetweenWorkingThreads) {
    XQ_REQUIRE_PRIVILEGES();
    EXPECT_CHILD_OK(churn(rounds_between_working_threads));
}

// The logger's start and stop while other threads go on logging and
// sending: xq_log_init rewrites the prepared line prefix, and xq_log_deinit
// destroys the attached link and closes the UDP socket, under lines and
// sends in flight.
TEST(LifecycleChurn, LoggerStartsAndStopsWhileThreadsLog) {
    XQ_REQUIRE_PRIVILEGES();
    EXPECT_CHILD_OK(churn(rounds_while_threads_log));
}

}  // namespace
