/*
 * Passes a one-way "released" flag between threads: one side sets it under the lock and notifies,
 * the other sleeps until it is set or time runs out.
 */
#include "mic/state.h"

namespace kelo::mic {

void mark_released(ReleaseSignal& signal) {
    PoisonMutex::Guard guard(signal.mu);
    if (guard.poisoned()) return;
    signal.released = true;
    signal.cv.notify_all();
}

std::string wait_released(ReleaseSignal& signal, std::optional<std::chrono::steady_clock::time_point>& deadline,
                          std::chrono::steady_clock::duration budget) {
    PoisonMutex::Guard guard(signal.mu);
    if (guard.poisoned()) return "native_release_lock_failed";
    // Written back to the caller, so successive waits given the same variable share one budget
    // instead of each getting a full one.
    if (!deadline) deadline = std::chrono::steady_clock::now() + budget;
    while (!signal.released) {
        const auto now = std::chrono::steady_clock::now();
        if (now > *deadline) break;
        signal.cv.wait_for(guard.lock(), *deadline - now);
        if (guard.poisoned()) return "native_release_wait_failed";
    }
    return signal.released ? std::string() : std::string("native_release_timeout");
}

}  // namespace kelo::mic
