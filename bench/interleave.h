// Side-by-side measurement on a noisy machine: the variants run in short
// interleaved rounds inside one benchmark, and what is reported is the
// median, over rounds, of each variant's time per call and of its ratio to
// the first variant (the floor). Timings of whole runs swing by a third
// here; ratios taken within a round hold still.
#pragma once

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <tuple>
#include <vector>

namespace xq_bench {

inline void pin_to_cpu(int cpu) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    CPU_SET(cpu, &cpus);
    pthread_setaffinity_np(pthread_self(), sizeof cpus, &cpus);
}

inline double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

template <typename Op>
double time_per_call_ns(Op &op, int calls) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i)
        op();
    auto stop = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(stop - start).count() / calls;
}

// names[i] labels ops[i]; ops[0] is the floor. Each benchmark iteration is
// one round of calls_per_round calls of every variant, in rotating order.
template <typename... Ops>
void run_interleaved(benchmark::State &state, const std::array<const char *, sizeof...(Ops)> &names,
                     int calls_per_round, Ops... ops) {
    constexpr std::size_t count = sizeof...(Ops);
    std::array<std::vector<double>, count> times;
    std::array<std::vector<double>, count> ratios;
    auto all = std::forward_as_tuple(ops...);
    std::size_t round = 0;
    for (auto _ : state) {
        std::array<double, count> t{};
        auto measure = [&](auto index_constant) {
            constexpr std::size_t i = decltype(index_constant)::value;
            t[i] = time_per_call_ns(std::get<i>(all), calls_per_round);
        };
        // Rotate which variant goes first, so none always runs cold.
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            for (std::size_t k = 0; k < count; ++k) {
                ((((I + round) % count == k) ? measure(std::integral_constant<std::size_t, I>{})
                                             : void()),
                 ...);
            }
        }
        (std::make_index_sequence<count>{});
        for (std::size_t i = 0; i < count; ++i) {
            times[i].push_back(t[i]);
            ratios[i].push_back(t[i] / t[0]);
        }
        ++round;
    }
    for (std::size_t i = 0; i < count; ++i) {
        state.counters[std::string(names[i]) + "_ns"] = median(times[i]);
        if (i != 0) state.counters[std::string(names[i]) + "/" + names[0]] = median(ratios[i]);
    }
}

}  // namespace xq_bench
