// A link that cannot be allocated: the reports of mac_protocol_create and of
// the logger's attach, and what is left behind. This program puts its own
// malloc and free in front of the C library's (or the sanitizer's) to make
// one chosen allocation fail.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>

#include "capture.h"
#include "mac_protocol.h"
#include "sandbox.h"
#include "xq_log.h"

// These run before the sanitizers have set themselves up (their start-up
// resolves symbols, which allocates), so they are not instrumented and use
// the compiler's atomics on plain words rather than std::atomic's
// out-of-line members.
#define XQ_UNINSTRUMENTED __attribute__((no_sanitize("address", "thread", "undefined")))

namespace {

// How many allocations succeed before one fails; -1: none fails.
int allocations_before_failure = -1;
// The first allocation made while a failure is armed, and whether it was
// given back.
void *watched = nullptr;
bool watched_freed = false;

using malloc_function = void *(*)(std::size_t);
using free_function = void (*)(void *);
malloc_function next_malloc = nullptr;
free_function next_free = nullptr;

// dlsym may allocate while it resolves; those few bytes come from here.
alignas(16) char bootstrap[4096];
std::size_t bootstrap_used = 0;
bool resolving = false;

template <typename T>
XQ_UNINSTRUMENTED T load(T &word) {
    return __atomic_load_n(&word, __ATOMIC_SEQ_CST);
}
template <typename T>
XQ_UNINSTRUMENTED void store(T &word, T value) {
    __atomic_store_n(&word, value, __ATOMIC_SEQ_CST);
}

XQ_UNINSTRUMENTED void resolve() {
    if (load(next_malloc) != nullptr) return;
    store(resolving, true);
    store(next_free, reinterpret_cast<free_function>(dlsym(RTLD_NEXT, "free")));
    store(next_malloc, reinterpret_cast<malloc_function>(dlsym(RTLD_NEXT, "malloc")));
    store(resolving, false);
}

void arm(int succeeding) {
    store(watched, static_cast<void *>(nullptr));
    store(watched_freed, false);
    store(allocations_before_failure, succeeding);
}

}  // namespace

extern "C" XQ_UNINSTRUMENTED void *malloc(std::size_t size) noexcept {
    if (load(resolving)) {
        const std::size_t rounded = (size + 15) & ~static_cast<std::size_t>(15);
        const std::size_t at = __atomic_fetch_add(&bootstrap_used, rounded, __ATOMIC_SEQ_CST);
        return at + rounded <= sizeof bootstrap ? bootstrap + at : nullptr;
    }
    resolve();
    const int left = load(allocations_before_failure);
    if (left == 0) {
        store(allocations_before_failure, -1);
        return nullptr;
    }
    void *p = load(next_malloc)(size);
    if (left > 0) {
        store(allocations_before_failure, left - 1);
        if (load(watched) == nullptr) store(watched, p);
    }
    return p;
}

extern "C" XQ_UNINSTRUMENTED void free(void *p) noexcept {
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    const auto base = reinterpret_cast<std::uintptr_t>(bootstrap);
    if (p == nullptr || (at >= base && at < base + sizeof bootstrap)) return;
    if (p == load(watched)) store(watched_freed, true);
    resolve();
    load(next_free)(p);
}

namespace {

using xq_test::Outcome;
using xq_test::PacketSocket;
using xq_test::Sandbox;
using xq_test::SandboxOptions;

bool matches(const std::string &text, const char *pattern) {
    return std::regex_match(text, std::regex(pattern));
}

TEST(LinkAllocation, CreateReportsEachFailedAllocationAndKeepsNothing) {
    XQ_REQUIRE_PRIVILEGES();
    Sandbox sandbox;
    Outcome outcome = sandbox.run([] {
        xq_log_init("radar", 7);
        arm(0);  // the private record
        CHILD_CHECK(mac_protocol_create() == nullptr);
        arm(1);  // the handle, after the private record
        CHILD_CHECK(mac_protocol_create() == nullptr);
        CHILD_CHECK(load(watched) != nullptr);
        CHILD_CHECK(load(watched_freed));
        mac_protocol_destory(mac_protocol_create());
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
    ASSERT_EQ(outcome.syslog.size(), 2u) << outcome.describe();
    const char *report = R"(radar pid\d+,tid\d+,l3: \[mac_protoco-mac_protocol_create-(\d+)\]: )"
                         R"(mac protocol malloc failed!)";
    EXPECT_TRUE(matches(outcome.syslog[0].message, report)) << outcome.syslog[0].message;
    EXPECT_TRUE(matches(outcome.syslog[1].message, report)) << outcome.syslog[1].message;
    EXPECT_NE(outcome.syslog[0].message, outcome.syslog[1].message) << "two places, two lines";
}

TEST(LinkAllocation, AttachReportsACreateFailureAndLaterAttachesTryAgain) {
    XQ_REQUIRE_PRIVILEGES();
    SandboxOptions options;
    options.network = true;
    options.veths = {{"xa", 300, "xb", 301}};
    Sandbox sandbox(options);
    Outcome outcome = sandbox.run([] {
        PacketSocket far_end("xb", 0x88b6);
        // At the threshold of load, 0, neither failure is written.
        arm(0);
        CHILD_CHECK_EQ(xq_log_mac_protoco_init(0x88b6, "02:00:00:00:00:01", "xa"), -1);

        xq_log_init("radar", 7);
        arm(0);
        CHILD_CHECK_EQ(xq_log_mac_protoco_init(0x88b6, "02:00:00:00:00:01", "xa"), -1);
        arm(0);
        CHILD_CHECK_EQ(
            xq_log_mac_protoco_init_v2(0x88b6, "02:00:00:00:00:01", "xa", "02:00:00:00:00:02"), -1);
        xq_log_mac_protoco_send("no link");
        CHILD_CHECK_EQ(
            xq_log_mac_protoco_init_v2(0x88b6, "02:00:00:00:00:01", "xa", "02:00:00:00:00:02"), 0);
        xq_log_mac_protoco_send("link");
        CHILD_CHECK_EQ(
            far_end.receive().value_or("<none>"),
            xq_test::make_frame("02:00:00:00:00:02", "02:00:00:00:00:01", 0x88b6, "link"));
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
    ASSERT_EQ(outcome.syslog.size(), 4u) << outcome.describe();
    const auto &m = outcome.syslog;
    EXPECT_TRUE(matches(m[0].message, R"(.*l3: \[mac_protoco-mac_protocol_create-\d+\]: .*)"));
    EXPECT_TRUE(matches(m[1].message, R"(radar pid\d+,tid\d+,l3: \[xq_log-xq_log_mac_protoco_init-)"
                                      R"(\d+\]: mac protocol create failed)"))
        << m[1].message;
    EXPECT_TRUE(matches(m[2].message, R"(.*l3: \[mac_protoco-mac_protocol_create-\d+\]: .*)"));
    EXPECT_TRUE(matches(m[3].message, R"(radar pid\d+,tid\d+,l3: \[xq_log-xq_log_mac_protoco_init_)"
                                      R"(v2-\d+\]: mac protocol create failed\n)"))
        << m[3].message;
}

}  // namespace
