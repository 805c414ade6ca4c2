// Timing helpers the benchmarks share.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace kelo::bench {

// The median wall time of `runs` calls of fn after one warm-up call (the
// caches filled for every contender alike); a call that fails ends the bench.
inline double median_ms(int runs, const std::function<bool()>& fn) {
    if (!fn()) {
        fmt::print(stderr, "run failed\n");
        std::exit(1);
    }
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!fn()) {
            fmt::print(stderr, "run failed\n");
            std::exit(1);
        }
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

struct Timed {
    double ms = std::numeric_limits<double>::infinity();
    std::size_t lines = 0;
};

// The fastest of three runs, with the number of lines it answered.
inline Timed best_of_three(const std::function<std::size_t()>& run) {
    Timed t;
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const std::size_t lines = run();
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (ms < t.ms) t = {ms, lines};
    }
    return t;
}

inline std::size_t count_lines(const std::string& text) {
    if (text.empty()) return 0;
    return 1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace kelo::bench
