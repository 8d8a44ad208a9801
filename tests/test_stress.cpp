// Every output at once, under load: sixteen threads log at every level with
// a link attached, send UDP debug texts and link texts, and write records
// to all three data logs through many cuts, while one of them moves the
// threshold and another clears channel 2 now and then; other processes do
// the same on the same files meanwhile. Every message carries its writer
// and number, and each receiver's copy is checked for gaps and duplicates:
// the system log at the sandbox's /dev/log, the frames on the far end of a
// veth pair, the datagrams on loopback, and the data files.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "capture.h"
#include "data_log_files.h"
#include "numbered_records.h"
#include "sandbox.h"
#include "socket_drain.h"
#include "xq_log.h"

using xq_test::kChannels;
using xq_test::Outcome;
using xq_test::Sandbox;
using xq_test::SandboxOptions;
using xq_test::SocketDrain;

namespace {

constexpr uint16_t kType = 0x88b6;
constexpr const char *kOwn = "02:aa:bb:cc:00:01";
constexpr const char *kPeer = "0a:bc:de:0f:10:2a";
constexpr uint16_t kUdpPort = 5140;

constexpr int kThreads = 16;
constexpr int kMaxProcesses = 2;
constexpr int kMaxWriters = kThreads + kMaxProcesses;
// A few thousand operations per writer: each round is a line, a datagram,
// a record and, every fourth round, a link text. Under qemu-arm too this
// takes about a second, the time of the system calls.
constexpr int kRounds = 1500;
constexpr int kThresholdEvery = 40;  // rounds of writer 0
constexpr int kClearEvery = 500;     // rounds of writer 1
constexpr int kLinkTextEvery = 4;

using EntryPoint = void (*)(const char *, ...);
constexpr EntryPoint kEntryPoints[8] = {xq_log_emerg, xq_log_alert,  xq_log_crit, xq_log_err,
                                        xq_log_warn,  xq_log_notice, xq_log_info, xq_log_debug};
constexpr int kThresholds[] = {7, 3, 5, 0, 6, 2, 7, 4, 1, 6};

int priority_of(int writer, int round) {
    return (writer + round) % 8;
}

// State every process of the run sees: mapped shared before the fork.
struct SharedRun {
    std::atomic<int> go{0};
    std::atomic<int> writers{0};
    std::atomic<int> at_last_records{0};
    std::atomic<int> clears_started{0};
    std::atomic<int> clears_done{0};
    // Calls that returned -1; checked once every writer has finished. A
    // record that meets a clear of its channel waits for it and goes to the
    // new file: none may be refused either way, counted apart to tell them.
    std::atomic<int> refused{0};
    std::atomic<int> refused_by_clear{0};
    // Per writer and round: whether its line must reach the system log and
    // the wire ('Y'), must not ('N'), or may ('?', the threshold moved
    // while it was logged).
    char admitted[kMaxWriters][kRounds];
    // Per writer and channel: the newest record's number, and the clears
    // finished before it was written.
    std::atomic<int> newest[kMaxWriters][3];
    std::atomic<int> clears_before_newest[kMaxWriters][3];
};

// The threshold of this process as a sequence lock: a line whose logging
// saw the same even epoch before and after was admitted by that value.
struct Threshold {
    std::atomic<unsigned> epoch{0};
    std::atomic<int> value{7};

    void set(int level) {
        epoch.fetch_add(1);
        value.store(level);
        xq_log_reset_level(level);
        epoch.fetch_add(1);
    }
};

Threshold threshold;

char log_numbered_line(int writer, int round) {
    const int priority = priority_of(writer, round);
    const unsigned before = threshold.epoch.load();
    const int level = threshold.value.load();
    kEntryPoints[priority]("L w%d n%d", writer, round);
    // A read-modify-write orders the library's read of the threshold
    // before it, where a plain load might not.
    const unsigned after = threshold.epoch.fetch_add(0);
    if (before != after || before % 2 != 0) return '?';
    return priority <= level ? 'Y' : 'N';
}

// True when the record was written; a refused one keeps its number for the
// writer's next record on the channel.
bool write_record(SharedRun &run, int writer, int channel, int number) {
    const int clears = run.clears_done.load();
    if (xq_test::write_numbered(channel, writer, number) != 0) {
        const bool met_a_clear =
            channel == DATA_LOG_RADAR_SERIAL && run.clears_started.load() > clears;
        (met_a_clear ? run.refused_by_clear : run.refused).fetch_add(1);
        return false;
    }
    run.newest[writer][channel].store(number);
    run.clears_before_newest[writer][channel].store(clears);
    return true;
}

// One writer's whole run. Writer 0 also moves the threshold, writer 1 also
// clears channel 2.
void run_writer(SharedRun &run, int writer) {
    int numbers[3] = {0, 0, 0};
    for (int round = 0; round < kRounds; ++round) {
        if (writer == 0 && round % kThresholdEvery == kThresholdEvery - 1)
            threshold.set(kThresholds[(round / kThresholdEvery) % std::size(kThresholds)]);
        if (writer == 1 && round % kClearEvery == kClearEvery / 2) {
            run.clears_started.fetch_add(1);
            if (xq_clear_data_log(DATA_LOG_RADAR_SERIAL) != 0) run.refused.fetch_add(1);
            run.clears_done.fetch_add(1);
        }
        run.admitted[writer][round] = log_numbered_line(writer, round);
        xq_log_remote_debug("U w%d n%d", writer, round);
        if (round % kLinkTextEvery == 0) xq_log_mac_protoco_send("S w%d n%d", writer, round);
        const int channel = (round + writer) % 3;
        if (write_record(run, writer, channel, numbers[channel])) ++numbers[channel];
    }
    // Then one more record on each channel, all writers at once once all
    // are done: together they are less than a cut keeps, so each writer's
    // newest record must be in every file.
    run.at_last_records.fetch_add(1);
    while (run.at_last_records.load() < run.writers.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int channel = 0; channel < 3; ++channel)
        write_record(run, writer, channel, numbers[channel]);
}

void start_outputs() {
    xq_log_init("stress", 7);
    CHILD_CHECK_EQ(xq_log_mac_protoco_init_v2(kType, kOwn, "xa", kPeer), 0);
    CHILD_CHECK_EQ(xq_log_remote_init("127.0.0.1", kUdpPort), 0);
    CHILD_CHECK_EQ(xq_data_log_init(), 0);
}

// Counts the cuts of each channel's file as they happen: its size falls on
// the same inode (a clear makes a new inode).
bool begins_with_note(const char *path) {
    char front[20] = {};
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t got = ::read(fd, front, sizeof front);
    ::close(fd);
    return got > 0 &&
           std::string_view(front, static_cast<std::size_t>(got)).starts_with("... [Log rotated");
}

class CutWatcher {
  public:
    CutWatcher() : thread_([this] { watch(); }) {}
    ~CutWatcher() { stop(); }
    void stop() {
        if (!thread_.joinable()) return;
        stopping_.store(true);
        thread_.join();
    }
    int cuts(int channel) const { return cuts_[channel]; }

  private:
    void watch() {
        ino_t inode[3] = {};
        while (!stopping_.load()) {
            for (int c = 0; c < 3; ++c) {
                struct stat st;
                if (::stat(kChannels[c].path, &st) != 0) continue;
                // A cut puts a new file in the old one's place, headed by
                // its note (a clear's new file starts empty).
                if (inode[c] != 0 && st.st_ino != inode[c] && begins_with_note(kChannels[c].path))
                    ++cuts_[c];
                inode[c] = st.st_ino;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    }
    std::atomic<bool> stopping_{false};
    int cuts_[3] = {};
    std::thread thread_;
};

void send_end_marker() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kUdpPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, "end", 4, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    ::close(fd);
}

// What a mirrored line and a datagram end with.
const std::string kZeroByte(1, '\0');

struct Numbered {
    char kind;  // 'L' line, 'S' link text, 'U' datagram
    int writer;
    int round;
};

// "<kind> w<writer> n<round>" at the end of text, with nothing behind it
// but `tail`.
bool parse_numbered(const std::string &text, const std::string &tail, Numbered *out) {
    for (char kind : {'L', 'S', 'U'}) {
        const std::string head = std::string(1, kind) + " w";
        const std::size_t at = text.rfind(head);
        if (at == std::string::npos) continue;
        int writer = -1;
        int round = -1;
        int end = 0;
        if (std::sscanf(text.c_str() + at, "%*c w%d n%d%n", &writer, &round, &end) != 2) continue;
        if (text.substr(at + static_cast<std::size_t>(end)) != tail) continue;
        if (writer < 0 || writer >= kMaxWriters || round < 0 || round >= kRounds) return false;
        *out = {kind, writer, round};
        return true;
    }
    return false;
}

// Counts one output's copies of each numbered message; reports what is
// doubled, malformed, present when it must not be, and missing.
struct Tally {
    std::map<std::tuple<char, int, int>, int> seen;
    int foreign = 0;
    std::vector<std::string> faults;

    void add(char kind, int writer, int round) { ++seen[{kind, writer, round}]; }
    int count(char kind, int writer, int round) const {
        const auto found = seen.find({kind, writer, round});
        return found == seen.end() ? 0 : found->second;
    }
    void fault(const std::string &text) {
        if (faults.size() < 16) faults.push_back(text);
    }
    // Missing messages that had to arrive.
    long check(const std::string &output, char kind, int writers,
               const std::function<char(int, int)> &expected) {
        long missing = 0;
        for (const auto &[key, copies] : seen) {
            if (std::get<0>(key) == kind && copies > 1)
                fault(output + ": doubled " + std::get<0>(key) + " w" +
                      std::to_string(std::get<1>(key)) + " n" + std::to_string(std::get<2>(key)));
        }
        for (int w = 0; w < writers; ++w) {
            for (int r = 0; r < kRounds; ++r) {
                const char want = expected(w, r);
                const int got = count(kind, w, r);
                if (want == 'Y' && got == 0) ++missing;
                if (want == 'N' && got != 0)
                    fault(output + ": w" + std::to_string(w) + " n" + std::to_string(r) +
                          " was below the threshold");
            }
        }
        return missing;
    }
};

// The frames on the far end: mirrored lines ("...,l<p>: L w n" and their
// zero byte) and link texts ("S w n"), each once.
long check_frames(const SharedRun &run, int writers, const std::vector<std::string> &frames,
                  Tally *tally) {
    const std::string header = xq_test::make_frame(kPeer, kOwn, kType, "");
    for (const std::string &frame : frames) {
        if (frame.compare(0, header.size(), header) != 0) {
            tally->fault("frame with a foreign header");
            continue;
        }
        const std::string payload = frame.substr(header.size());
        Numbered n{};
        if (parse_numbered(payload, "", &n) && n.kind == 'S') {
            tally->add('S', n.writer, n.round);
        } else if (parse_numbered(payload, kZeroByte, &n) && n.kind == 'L') {
            const std::string level = ",l" + std::to_string(priority_of(n.writer, n.round)) + ": ";
            if (!payload.starts_with("stress pid") || payload.find(level) == std::string::npos)
                tally->fault("mirrored line with the wrong prefix: " + payload);
            tally->add('L', n.writer, n.round);
        } else {
            ++tally->foreign;  // the data logs' own diagnostics
        }
    }
    long missing =
        tally->check("frames", 'L', writers, [&](int w, int r) { return run.admitted[w][r]; });
    missing += tally->check("frames", 'S', writers,
                            [](int, int r) { return r % kLinkTextEvery == 0 ? 'Y' : 'N'; });
    return missing;
}

long check_datagrams(int writers, const std::vector<std::string> &datagrams, Tally *tally) {
    for (const std::string &datagram : datagrams) {
        Numbered n{};
        if (parse_numbered(datagram, kZeroByte, &n) && n.kind == 'U') {
            tally->add('U', n.writer, n.round);
        } else if (datagram != std::string("end", 4)) {
            tally->fault("foreign datagram: " + datagram);
        }
    }
    return tally->check("datagrams", 'U', writers, [](int, int) { return 'Y'; });
}

// The files, after every writer has finished: no torn, lost or doubled
// record, and each writer's run ends with its newest.
void check_files(const SharedRun &run, int writers) {
    const int clears = run.clears_done.load();
    for (const xq_test::ChannelFile &channel : kChannels) {
        const xq_test::RunCheck check =
            xq_test::check_numbered_file(channel, xq_test::read_file(channel.path));
        std::map<int, xq_test::WriterEnd> ends;
        for (int w = 0; w < writers; ++w) {
            const int newest = run.newest[w][channel.index].load();
            ends[w] = {newest, run.clears_before_newest[w][channel.index].load() == clears};
        }
        std::vector<std::string> faults = check.faults;
        xq_test::check_runs_end(check, ends, &faults);
        for (std::size_t i = 0; i < faults.size() && i < 8; ++i)
            xq_test::reportf("FAIL channel %d: %s", channel.index, faults[i].c_str());
        CHILD_CHECK(faults.empty());
        xq_test::reportf("channel %d: %d records kept from %zu writers", channel.index,
                         check.records, check.runs.size());
    }
}

// The scenario's own process is writer process 0 with its sixteen threads;
// each other process is forked before any library call, so that it opens
// the channels itself, and runs one writer.
int run_stress(int other_processes) {
    auto *run = static_cast<SharedRun *>(::mmap(nullptr, sizeof(SharedRun), PROT_READ | PROT_WRITE,
                                                MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    CHILD_CHECK(run != MAP_FAILED);
    if (run == MAP_FAILED) return 1;
    for (auto &writer : run->newest)
        for (auto &number : writer)
            number.store(-1);
    const int writers = kThreads + other_processes;
    run->writers.store(writers);

    std::vector<pid_t> processes;
    for (int p = 0; p < other_processes; ++p) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            while (run->go.load() == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            start_outputs();
            run_writer(*run, kThreads + p);
            _exit(xq_test::child_failures() == 0 ? 0 : 3);
        }
        processes.push_back(pid);
    }

    xq_test::PacketSocket far_end("xb", kType);
    xq_test::UdpReceiver udp(kUdpPort);
    CHILD_CHECK(far_end.ok() && udp.ok());
    SocketDrain frames(far_end.fd(), SocketDrain::Kind::packet);
    SocketDrain datagrams(udp.fd(), SocketDrain::Kind::udp);
    start_outputs();
    CutWatcher watcher;

    const auto started = std::chrono::steady_clock::now();
    run->go.store(1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([run, t] { run_writer(*run, t); });
    for (std::thread &thread : threads)
        thread.join();
    for (pid_t pid : processes) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        CHILD_CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    watcher.stop();
    CHILD_CHECK_EQ(run->refused.load(), 0);
    CHILD_CHECK_EQ(run->refused_by_clear.load(), 0);
    send_end_marker();
    frames.finish();
    datagrams.finish();

    Tally frame_tally;
    const long frames_missing = check_frames(*run, writers, frames.received(), &frame_tally);
    Tally datagram_tally;
    const long datagrams_missing = check_datagrams(writers, datagrams.received(), &datagram_tally);
    for (const std::string &fault : frame_tally.faults)
        xq_test::reportf("FAIL %s", fault.c_str());
    for (const std::string &fault : datagram_tally.faults)
        xq_test::reportf("FAIL %s", fault.c_str());
    CHILD_CHECK(frame_tally.faults.empty() && datagram_tally.faults.empty());
    // What the far end lacks, the kernel must have counted as dropped: the
    // diagnostics and uncertain lines it dropped make up the difference.
    CHILD_CHECK(static_cast<std::uint64_t>(frames_missing) <= frames.dropped());
    CHILD_CHECK(static_cast<std::uint64_t>(datagrams_missing) <= datagrams.dropped());
    check_files(*run, writers);

    const long operations = static_cast<long>(writers) * kRounds * 3 +
                            writers * kRounds / kLinkTextEvery + kRounds / kThresholdEvery +
                            kRounds / kClearEvery;
    xq_test::reportf(
        "figures: %d threads, %d processes, %d writers, %ld operations in %.1f s; cuts seen "
        "%d/%d/%d, clears %d (%d records refused meeting one); frames %zu (%ld missing, %llu "
        "dropped, %d diagnostics); "
        "datagrams %zu (%ld missing, %llu dropped)",
        kThreads, 1 + other_processes, writers, operations, seconds, watcher.cuts(0),
        watcher.cuts(1), watcher.cuts(2), run->clears_done.load(), run->refused_by_clear.load(),
        frames.received().size(), frames_missing, static_cast<unsigned long long>(frames.dropped()),
        frame_tally.foreign, datagrams.received().size(), datagrams_missing,
        static_cast<unsigned long long>(datagrams.dropped()));
    for (int c = 0; c < 3; ++c)
        CHILD_CHECK(watcher.cuts(c) >= 2);
    for (int w = 0; w < writers; ++w)
        xq_test::reportf("admitted %d %.*s", w, kRounds, run->admitted[w]);
    return 0;
}

// The system log, read where the sandbox's /dev/log received it: each
// numbered line once, at its priority, exactly when it was admitted.
void expect_system_log(const Outcome &outcome, int writers) {
    std::map<int, std::string> admitted;
    for (const std::string &line : xq_test::lines_of(outcome.report)) {
        int writer = -1;
        int codes = 0;
        if (std::sscanf(line.c_str(), "admitted %d %n", &writer, &codes) == 1 && codes > 0)
            admitted[writer] = line.substr(static_cast<std::size_t>(codes));
    }
    ASSERT_EQ(static_cast<int>(admitted.size()), writers);
    Tally tally;
    for (const xq_test::SyslogRecord &record : outcome.syslog) {
        Numbered n{};
        if (!parse_numbered(record.message, "", &n) || n.kind != 'L') {
            ++tally.foreign;
            continue;
        }
        if (record.priority != priority_of(n.writer, n.round))
            tally.fault("priority " + std::to_string(record.priority) + ": " + record.message);
        tally.add('L', n.writer, n.round);
    }
    const long missing = tally.check("system log", 'L', writers, [&](int w, int r) {
        return r < static_cast<int>(admitted[w].size()) ? admitted[w][r] : 'Y';
    });
    EXPECT_EQ(missing, 0) << "a Unix datagram socket loses nothing";
    for (const std::string &fault : tally.faults)
        ADD_FAILURE() << fault;
}

void stress(int other_processes) {
    SandboxOptions options;
    options.network = true;
    options.veths = {{"xa", 300, "xb", 301}};
    Sandbox sandbox(options);
    Outcome outcome = sandbox.run([other_processes] { return run_stress(other_processes); });
    EXPECT_TRUE(outcome.ok()) << "child exit " << outcome.exit_code << " signal " << outcome.signal;
    for (const std::string &line : xq_test::lines_of(outcome.report)) {
        if (line.starts_with("figures") || line.starts_with("channel") || line.starts_with("FAIL"))
            std::printf("%s\n", line.c_str());
    }
    expect_system_log(outcome, kThreads + other_processes);
}

TEST(Stress, SixteenThreadsEveryOutputNumbered) {
    XQ_REQUIRE_PRIVILEGES();
    stress(0);
}

// The same with two more processes writing the same channels, through their
// cuts and the clears of channel 2.
TEST(Stress, SixteenThreadsAndTwoMoreProcessesEveryOutputNumbered) {
    XQ_REQUIRE_PRIVILEGES();
    stress(kMaxProcesses);
}

}  // namespace
