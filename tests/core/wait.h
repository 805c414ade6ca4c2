// Waiting in a test for what another thread or process makes happen: the
// condition is polled until it holds, with a deadline that only guards
// against a hang.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kelo::testing {

// Whether pred came to hold within limit, asked every step.
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit,
                       std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(step);
    }
    return pred();
}

}  // namespace kelo::testing
