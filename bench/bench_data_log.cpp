// The data logs' two costs, each beside the form it replaces, in one run:
//
// - a record: xq_write_log_to_data (one write, one statx, under the lock
//   shared by the channel's processes) against the naive form (prefix, text
//   and newline as three writes to an unbuffered stream, then ftell), with
//   one plain write of a ready-made record as the floor, and a kernel lock
//   (an flock pair around the write and the fstat) as the other way to
//   coordinate processes;
// - the same record while another process has the channel open and idle,
//   and while another process writes the same channel as fast as it can;
// - a cut of the 2 MiB channel: its newest half written into a new file
//   (copied in the kernel, or through a 4 KiB chunk of the stack where the
//   kernel cannot), synced and renamed over the old, against reading it
//   into a heap buffer, truncating and writing it back; time per cut, and
//   the memory each way takes at its peak and keeps.
//
// Everything runs in a sandbox child whose /data/log and /tmp are tmpfs,
// so nothing reaches the machine's files and the disk's noise stays out;
// with --data-on-disk, /data/log is the sandbox's own directory on disk
// (where the cut's sync before its rename waits for the disk). The lock
// takes the path that a device's root process takes: /run/xq_log, or with
// --no-run (a device whose /run is not root's tmpfs) /dev/shm/xq_log.0.
//
//   bench_data_log [--data-on-disk] [--no-run] [benchmark flags]
//   bench_data_log --records=VARIANT:N   only write N records (for strace)
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "bench_sandbox.h"
#include "interleave.h"
#include "sandbox.h"
#include "xq_log.h"

namespace {

constexpr const char *kChannelPath = "/data/log/pressure_test.log";
constexpr long kChannelLimit = 2097152;
constexpr long kKept = kChannelLimit / 2;
// A record as the device writes them: ~80 characters of readings.
constexpr const char *kFormat = "stage=%s pressure=%d.%02d kPa temperature=%d.%d C valve=%d seq=%d";

int sequence = 0;

long resident_kib();

// While set, the largest resident size seen at the moment a cut is about to
// give its buffer back or truncate the file.
bool sampling = false;
long peak_resident_kib = 0;

// As a kernel that cannot copy file to file: the cut copies its tail
// through a chunk of the stack.
bool refuse_kernel_copy = false;

void note_peak() {
    if (sampling) peak_resident_kib = std::max(peak_resident_kib, resident_kib());
}

std::string time_text() {
    std::time_t now = std::time(nullptr);
    std::tm local;
    char text[64];
    ::localtime_r(&now, &local);
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// A channel the plain stdio way: an unbuffered stream opened to append,
// each record in three writes and a position query.
class NaiveChannel {
  public:
    explicit NaiveChannel(const char *path) : path_(path) { reopen("a"); }
    ~NaiveChannel() {
        if (fp_ != nullptr) std::fclose(fp_);
    }

    // Three writes and a position query; returns the position.
    long write_record(const char *format, ...) __attribute__((format(printf, 2, 3))) {
        char now[64];
        std::time_t t = std::time(nullptr);
        std::tm local;
        ::localtime_r(&t, &local);
        std::strftime(now, sizeof now, "%Y-%m-%d %H:%M:%S", &local);
        std::fprintf(fp_, "[%s] ", now);
        va_list args;
        va_start(args, format);
        std::vfprintf(fp_, format, args);
        va_end(args);
        std::fputc('\n', fp_);
        std::fflush(fp_);
        return std::ftell(fp_);
    }

    // The heap way of cutting: the newest half read into a buffer, the file
    // truncated, the note and the buffer written back, reopened to append.
    int rotate(long size) {
        char *buffer = static_cast<char *>(std::malloc(kKept + 1));
        if (buffer == nullptr) return -1;
        FILE *reader = std::fopen(path_, "r");
        if (reader == nullptr) {
            std::free(buffer);
            return -1;
        }
        std::fseek(reader, size - kKept, SEEK_SET);
        const std::size_t got = std::fread(buffer, 1, kKept, reader);
        std::fclose(reader);
        buffer[got] = '\0';
        std::fclose(fp_);
        reopen("w");
        std::fprintf(fp_, "... [Log rotated at %s, kept %ld bytes] ...\n", time_text().c_str(),
                     static_cast<long>(got));
        std::fflush(fp_);
        std::fwrite(buffer, 1, got, fp_);
        std::fflush(fp_);
        note_peak();
        std::free(buffer);
        std::fclose(fp_);
        reopen("a");
        return 0;
    }

    void truncate() { ::ftruncate(::fileno(fp_), 0); }

  private:
    void reopen(const char *mode) {
        fp_ = std::fopen(path_, mode);
        if (fp_ == nullptr) {
            std::perror(path_);
            std::exit(2);
        }
        std::setvbuf(fp_, nullptr, _IONBF, 0);
    }

    const char *path_;
    FILE *fp_ = nullptr;
};

long size_of(const char *path) {
    struct stat st;
    return ::stat(path, &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// Appends whole lines of filler until the file is `target` bytes long.
void grow_to(const char *path, long target) {
    static const std::string block = [] {
        std::string text;
        for (int line = 0; text.size() < 256 * 1024; ++line)
            text += "[2000-01-01 00:00:00] filler line " + std::to_string(line) +
                    " abcdefghijklmnopqrstuvwxyz0123456789\n";
        return text;
    }();
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
    for (long size = size_of(path); size < target; size = size_of(path)) {
        const std::size_t n = std::min<std::size_t>(block.size(), target - size);
        if (::write(fd, block.data(), n) <= 0) break;
    }
    ::close(fd);
}

int write_xq_record() {
    ++sequence;
    return xq_write_log_to_data(DATA_LOG_PRESSURE_TEST, kFormat, "hold", 101, sequence % 100, 23,
                                sequence % 10, sequence & 1, sequence);
}

// The resident size, counted page by page (the summary in
// /proc/self/status is kept per CPU and is off by up to 128 KiB a CPU).
long resident_kib() {
    FILE *rollup = std::fopen("/proc/self/smaps_rollup", "r");
    if (rollup == nullptr) return -1;
    char line[256];
    long value = -1;
    while (std::fgets(line, sizeof line, rollup) != nullptr) {
        if (std::strncmp(line, "Rss:", 4) == 0) value = std::atol(line + 4);
    }
    std::fclose(rollup);
    return value;
}

struct CutMemory {
    long peak_kib = -1;
    long retained_kib = -1;
};

CutMemory measure_cuts(bool heap, bool through_stack = false) {
    int results[2];
    if (::pipe(results) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        refuse_kernel_copy = through_stack;
        const char *path = heap ? "/data/log/heap_memory.log" : kChannelPath;
        NaiveChannel heap_way("/data/log/heap_memory.log");
        // The record "[time] x\n" is 24 bytes: it crosses the limit from here.
        auto cut = [&] {
            grow_to(path, kChannelLimit - 10);
            if (heap) {
                const long size = heap_way.write_record("%s", "x");
                if (size >= kChannelLimit) heap_way.rotate(size);
            } else {
                xq_write_log_to_data(DATA_LOG_PRESSURE_TEST, "%s", "x");
            }
        };
        // A first cut warms up everything the cut touches besides its buffer.
        // The heap way's first buffer is mapped and unmapped; from then on
        // the allocator keeps a megabyte of that size in its heap.
        cut();
        resident_kib();  // its own buffers, once
        const long baseline = resident_kib();
        sampling = true;
        cut();
        cut();
        sampling = false;
        if (size_of(path) > kKept + 200) _exit(5);
        CutMemory memory;
        memory.peak_kib = peak_resident_kib - baseline;
        memory.retained_kib = resident_kib() - baseline;
        if (::write(results[1], &memory, sizeof memory) != sizeof memory) _exit(4);
        _exit(0);
    }
    ::close(results[1]);
    CutMemory memory;
    if (::read(results[0], &memory, sizeof memory) != sizeof memory) memory = {};
    ::close(results[0]);
    ::waitpid(child, nullptr, 0);
    return memory;
}

void BM_RotationMemory(benchmark::State &state) {
    xq_data_log_init();
    CutMemory in_kernel, through_stack, heap;
    for (auto _ : state) {
        in_kernel = measure_cuts(false);
        through_stack = measure_cuts(false, true);
        heap = measure_cuts(true);
    }
    state.counters["cut_peak_KiB"] = in_kernel.peak_kib;
    state.counters["cut_kept_KiB"] = in_kernel.retained_kib;
    state.counters["stack_cut_peak_KiB"] = through_stack.peak_kib;
    state.counters["stack_cut_kept_KiB"] = through_stack.retained_kib;
    state.counters["heap_way_peak_KiB"] = heap.peak_kib;
    state.counters["heap_way_kept_KiB"] = heap.retained_kib;
}
BENCHMARK(BM_RotationMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Record(benchmark::State &state) {
    xq_bench::pin_to_cpu(2);
    xq_data_log_init();
    NaiveChannel naive("/data/log/naive.log");
    const int floor_fd =
        ::open("/data/log/one_write.log", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    char ready[256];
    const int ready_length = std::snprintf(
        ready, sizeof ready, "[%s] stage=hold pressure=101.42 kPa ...\n", time_text().c_str());
    long floor_written = 0;
    auto one_write = [&] {
        if (::write(floor_fd, ready, ready_length) > 0) floor_written += ready_length;
        // Kept under the channel's limit like the others, at no cost per record.
        if (floor_written > kChannelLimit) {
            ::ftruncate(floor_fd, 0);
            floor_written = 0;
        }
    };
    auto naive_record = [&] {
        ++sequence;
        if (naive.write_record(kFormat, "hold", 101, sequence % 100, 23, sequence % 10,
                               sequence & 1, sequence) > kChannelLimit)
            naive.truncate();
    };
    auto xq_record = [] { write_xq_record(); };
    const int flock_fd =
        ::open("/data/log/flock.log", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    auto flock_record = [&] {
        ::flock(flock_fd, LOCK_EX);
        if (::write(flock_fd, ready, ready_length) > 0) {
            struct stat st;
            if (::fstat(flock_fd, &st) == 0 && st.st_size > kChannelLimit) ::ftruncate(flock_fd, 0);
        }
        ::flock(flock_fd, LOCK_UN);
    };
    xq_bench::run_interleaved(state, {"naive", "xq", "one_write", "flock_pair"}, 200, naive_record,
                              xq_record, one_write, flock_record);
    ::close(flock_fd);
    ::close(floor_fd);
}
BENCHMARK(BM_Record)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// Arg 0: another process has the channel open and does nothing; 1: it
// writes records to it without pause (on a CPU of its own).
void BM_RecordShared(benchmark::State &state) {
    const bool contended = state.range(0) == 1;
    xq_bench::pin_to_cpu(2);
    xq_data_log_init();
    int ready_pipe[2];
    if (::pipe(ready_pipe) != 0) return;
    const pid_t other = ::fork();
    if (other == 0) {
        xq_bench::pin_to_cpu(3);
        xq_data_log_deinit();
        xq_data_log_init();
        char go = 1;
        if (::write(ready_pipe[1], &go, 1) != 1) _exit(1);
        for (;;) {
            if (contended) {
                write_xq_record();
            } else {
                ::pause();
            }
        }
    }
    char go = 0;
    if (::read(ready_pipe[0], &go, 1) != 1) state.SkipWithError("the other process did not start");
    ::close(ready_pipe[0]);
    ::close(ready_pipe[1]);
    NaiveChannel naive("/data/log/naive.log");
    auto naive_record = [&] {
        ++sequence;
        if (naive.write_record(kFormat, "hold", 101, sequence % 100, 23, sequence % 10,
                               sequence & 1, sequence) > kChannelLimit)
            naive.truncate();
    };
    auto xq_record = [] { write_xq_record(); };
    xq_bench::run_interleaved(state, {"naive", contended ? "xq_contended" : "xq_shared_idle"}, 200,
                              naive_record, xq_record);
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
}
BENCHMARK(BM_RecordShared)->Arg(0)->Arg(1)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// Arg 0: the cut as it runs here; 1: as it runs where the kernel cannot
// copy file to file.
void BM_Rotation(benchmark::State &state) {
    refuse_kernel_copy = state.range(0) == 1;
    xq_bench::pin_to_cpu(2);
    xq_data_log_init();
    NaiveChannel heap_way("/data/log/heap_way.log");
    // One record of the usual length crosses the limit from here.
    const long start = kChannelLimit - 40;
    std::vector<double> cut_ns, heap_ns, ratios;
    bool heap_first = false;
    for (auto _ : state) {
        double t[2] = {};
        for (int k = 0; k < 2; ++k) {
            const bool heap = (k == 0) == heap_first;
            const char *path = heap ? "/data/log/heap_way.log" : kChannelPath;
            grow_to(path, start);
            const auto begin = std::chrono::steady_clock::now();
            if (heap) {
                ++sequence;
                const long size = heap_way.write_record(kFormat, "hold", 101, sequence % 100, 23,
                                                        sequence % 10, sequence & 1, sequence);
                if (size >= kChannelLimit) heap_way.rotate(size);
            } else {
                write_xq_record();
            }
            const auto end = std::chrono::steady_clock::now();
            t[heap ? 1 : 0] = std::chrono::duration<double, std::nano>(end - begin).count();
            if (size_of(path) > kKept + 200) state.SkipWithError("no cut happened");
        }
        heap_first = !heap_first;
        cut_ns.push_back(t[0]);
        heap_ns.push_back(t[1]);
        ratios.push_back(t[0] / t[1]);
    }
    state.counters["cut_us"] = xq_bench::median(cut_ns) / 1000;
    state.counters["heap_way_us"] = xq_bench::median(heap_ns) / 1000;
    state.counters["cut/heap_way"] = xq_bench::median(ratios);
    refuse_kernel_copy = false;
}
BENCHMARK(BM_Rotation)->Arg(0)->Arg(1)->Iterations(200)->Unit(benchmark::kMillisecond);

// --records=VARIANT:N: N records and nothing else, for a system-call count.
int write_records(std::string_view request) {
    const std::size_t colon = request.find(':');
    if (colon == std::string_view::npos) return 2;
    const std::string_view variant = request.substr(0, colon);
    const int count = std::atoi(std::string(request.substr(colon + 1)).c_str());
    xq_data_log_init();
    NaiveChannel naive("/data/log/naive.log");
    for (int i = 0; i < count; ++i) {
        if (variant == "xq") {
            write_xq_record();
        } else if (variant == "naive") {
            naive.write_record(kFormat, "hold", 101, i % 100, 23, i % 10, i & 1, i);
        } else {
            return 2;
        }
    }
    return 0;
}

void mount_tmpfs(const std::string &dir) {
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64m") != 0) {
        std::perror(dir.c_str());
        _exit(121);
    }
}

}  // namespace

// The library's cut has everything it keeps in the new file, and nothing
// more in hand, the moment before it renames it: the moment of its peak.
extern "C" int rename(const char *from, const char *to) noexcept {
    static const auto real =
        reinterpret_cast<int (*)(const char *, const char *)>(::dlsym(RTLD_NEXT, "rename"));
    note_peak();
    return real(from, to);
}

extern "C" ssize_t sendfile(int out, int in, off_t *offset, size_t count) noexcept {
    static const auto real = reinterpret_cast<ssize_t (*)(int, int, off_t *, size_t)>(
        ::dlsym(RTLD_NEXT, sizeof(off_t) > sizeof(long) ? "sendfile64" : "sendfile"));
    if (refuse_kernel_copy) {
        errno = EINVAL;
        return -1;
    }
    return real(out, in, offset, count);
}

// Takes a flag out of argv; true when it was there.
bool take_flag(int &argc, char **argv, std::string_view flag) {
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == flag) {
            for (int j = i; j < argc; ++j)
                argv[j] = argv[j + 1];
            --argc;
            return true;
        }
    }
    return false;
}

int main(int argc, char **argv) {
    const bool data_on_disk = take_flag(argc, argv, "--data-on-disk");
    const bool no_run = take_flag(argc, argv, "--no-run");
    xq_test::SandboxOptions options;
    options.run = !no_run;
    options.drain_cpu = 1;
    options.dirs = {"data/log", "tmp"};
    options.prepare = [data_on_disk](const std::string &root) {
        if (!data_on_disk) mount_tmpfs(root + "/data/log");
        mount_tmpfs(root + "/tmp");
    };
    return xq_bench::run_in_sandbox("bench_data_log", options, [argc, argv]() mutable {
        for (int i = 1; i < argc; ++i) {
            const std::string_view arg = argv[i];
            if (arg.starts_with("--records=")) return write_records(arg.substr(10));
        }
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        return 0;
    });
}
