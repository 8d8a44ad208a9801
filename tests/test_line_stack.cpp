// How much of the caller's stack one line takes, mirrored or not: a
// logging thread of the device may have little more than 8 KiB free. The
// thread runs on a painted stack of its own; the deepest byte that the line
// changed tells what it used, the C library's system-log call included.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sandbox.h"
#include "xq_log.h"

namespace {

constexpr std::size_t kStackSize = 256 * 1024;
constexpr std::size_t kLineStackBudget = 8 * 1024;
constexpr unsigned char kPaint = 0xa5;

std::string long_text(std::size_t length) {
    return std::string(length, 't');
}

const std::string text_1000 = long_text(1000);
const std::string text_4000 = long_text(4000);
const std::string text_5000 = long_text(5000);
// A format that alone passes the 4095 characters of the prefixed format.
const std::string format_5000 = long_text(4990) + " %d";

struct Line {
    const char *label;
    void (*log)();
};

const Line lines[] = {
    {"short line", [] { xq_log_info("sweep %d: %d targets", 3, 5); }},
    {"line of 1000 characters", [] { xq_log_info("%s", text_1000.c_str()); }},
    {"line of 4000 characters", [] { xq_log_info("%s", text_4000.c_str()); }},
    {"line of 5000 characters", [] { xq_log_info("%s", text_5000.c_str()); }},
    {"format of 5000 characters", [] { xq_log_info(format_5000.c_str(), 7); }},
};

// The other calls a logging thread makes, held to the same budget.
const Line other_calls[] = {
    {"UDP text of 4000 characters", [] { xq_log_remote_debug("%s", text_4000.c_str()); }},
    {"data record of 1000 characters",
     [] { xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "%s", text_1000.c_str()); }},
    {"data record of 5000 characters",
     [] { xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "%s", text_5000.c_str()); }},
};

struct Measure {
    unsigned char *stack = nullptr;
    const Line *line = nullptr;
    std::size_t used = 0;
};

// Paints the free stack below this frame, runs the line and finds the
// deepest byte it changed.
__attribute__((noinline)) std::size_t stack_used_by(const Line &line, unsigned char *stack) {
    const auto top = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    // Room for memset's own frame between the paint and this one.
    const std::size_t painted = top - 512 - reinterpret_cast<std::uintptr_t>(stack);
    std::memset(stack, kPaint, painted);
    line.log();
    std::size_t deepest = 0;
    while (deepest < painted && stack[deepest] == kPaint)
        ++deepest;
    return top - reinterpret_cast<std::uintptr_t>(stack + deepest);
}

void *measure_on_thread(void *argument) {
    auto *measure = static_cast<Measure *>(argument);
    // The first call binds the symbols and opens the system log.
    measure->line->log();
    measure->used = stack_used_by(*measure->line, measure->stack);
    return nullptr;
}

std::size_t measure_line(const Line &line) {
    std::vector<unsigned char> stack(kStackSize);
    Measure measure{stack.data(), &line, 0};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstack(&attributes, stack.data(), stack.size());
    pthread_t thread;
    if (pthread_create(&thread, &attributes, measure_on_thread, &measure) != 0) return SIZE_MAX;
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    return measure.used;
}

void measure_every_line(bool mirrored) {
    xq_log_init("radar", 7);
    if (mirrored) {
        CHILD_CHECK_EQ(
            xq_log_mac_protoco_init_v2(0x88b5, "02:aa:bb:cc:00:01", "xa", "0a:bc:de:0f:10:2a"), 0);
    }
    for (const Line &line : lines) {
        const std::size_t used = measure_line(line);
        xq_test::reportf("%s%s: %zu bytes", mirrored ? "mirrored " : "", line.label, used);
        CHILD_CHECK(used <= kLineStackBudget);
    }
    if (mirrored) return;
    CHILD_CHECK_EQ(xq_log_remote_init("127.0.0.1", 5140), 0);
    for (const Line &call : other_calls) {
        const std::size_t used = measure_line(call);
        xq_test::reportf("%s: %zu bytes", call.label, used);
        CHILD_CHECK(used <= kLineStackBudget);
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

}  // namespace

TEST(LineStack, LineTakesAtMostEightKiBMirroredOrNot) {
    // The sanitizers give every frame redzones and shadow work of their
    // own: what they measure is not what the device runs.
    if (kSanitized) GTEST_SKIP() << "stack use is measured without sanitizers";
    XQ_REQUIRE_PRIVILEGES();
    for (bool mirrored : {false, true}) {
        SCOPED_TRACE(mirrored ? "mirrored" : "system log only");
        xq_test::SandboxOptions options;
        options.dirs = {"tmp"};
        options.network = true;
        options.veths = {{"xa", 300, "xb", 301}};
        xq_test::Sandbox sandbox(options);
        xq_test::Outcome outcome = sandbox.run([mirrored] {
            measure_every_line(mirrored);
            return 0;
        });
        EXPECT_CHILD_OK(outcome);
        std::printf("%s", outcome.report.c_str());
    }
}
