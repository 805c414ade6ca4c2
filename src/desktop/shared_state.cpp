/*
 * Defines the process-wide desktop flags and queues, and a wall clock whose replacement is guarded
 * by its own mutex.
 */
#include <chrono>

#include "desktop/desktop.h"

namespace kelo::desktop {
std::atomic<bool> QuittingFlag{false};
std::atomic<bool> UpdateInstallingFlag{false};
std::atomic<bool> CompanionWantedFlag{false};
std::atomic<bool> CompanionReadyFlag{false};
CompanionPosition LastCompanionPosition;
PushClicks PendingPushClicks;

namespace {
std::mutex g_clock_mu;
std::function<std::uint64_t()> g_clock;
}  // namespace

std::uint64_t wall_clock_ms() {
    {
        std::lock_guard<std::mutex> lock(g_clock_mu);
        // The replacement runs with g_clock_mu held, so it must not call wall_clock_ms or
        // set_wall_clock itself. In return, set_wall_clock cannot swap it out in the middle of a
        // call.
        if (g_clock) return g_clock();
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

void set_wall_clock(std::function<std::uint64_t()> clock) {
    std::lock_guard<std::mutex> lock(g_clock_mu);
    g_clock = std::move(clock);
}
}  // namespace kelo::desktop
