// What a follower (xq-log --read CHANNEL --follow) costs the writers of its
// channel: one process's records with the follower running on another CPU
// against the same records while it is stopped, in interleaved rounds. The
// follower takes nothing the writer waits for, so it may be stopped at any
// instant, and the stopped rounds pay nothing for it.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "bench_sandbox.h"
#include "interleave.h"
#include "tool_world.h"
#include "xq_log.h"

namespace {

pid_t start_follower() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        CPU_SET(3, &cpus);
        ::sched_setaffinity(0, sizeof cpus, &cpus);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl(XQ_TOOL_PATH, XQ_TOOL_PATH, "--read", "radar_serial", "--follow", nullptr);
        _exit(127);
    }
    return pid;
}

class follower_switch {
  public:
    explicit follower_switch(pid_t pid) : pid_(pid) {}
    void run() {
        if (running_) return;
        ::kill(pid_, SIGCONT);
        running_ = true;
    }
    // Known to be stopped before the next record.
    void stop() {
        if (!running_) return;
        ::kill(pid_, SIGSTOP);
        int status = 0;
        ::waitpid(pid_, &status, WUNTRACED);
        running_ = false;
    }

  private:
    pid_t pid_;
    bool running_ = true;
};

int sequence = 0;

void write_record() {
    ++sequence;
    xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "pressure %d.%02d kPa, step %d of %d, valve %s",
                         101 + sequence % 7, sequence % 100, sequence % 40, 40,
                         sequence & 1 ? "open" : "closed");
}

void BM_RecordWithFollower(benchmark::State &state) {
    xq_bench::pin_to_cpu(2);
    write_record();
    const pid_t follower = start_follower();
    follower_switch follower_state(follower);
    auto alone = [&follower_state] {
        follower_state.stop();
        write_record();
    };
    auto followed = [&follower_state] {
        follower_state.run();
        write_record();
    };
    xq_bench::run_interleaved(state, {"alone", "followed"}, 500, alone, followed);
    follower_state.run();
    ::kill(follower, SIGINT);
    ::waitpid(follower, nullptr, 0);
}
BENCHMARK(BM_RecordWithFollower)->Iterations(400)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
    xq_test::SandboxOptions options;
    options.drain_cpu = 1;
    options.prepare = [](const std::string &root) {
        xq_test::bind_system_into(root, XQ_BUILD_DIR);
    };
    return xq_bench::run_in_sandbox("bench_xq_log_follow", options, [argc, argv]() mutable {
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        // The sandbox's child ends without flushing the reporter's stream.
        std::cout << std::flush;
        return 0;
    });
}
