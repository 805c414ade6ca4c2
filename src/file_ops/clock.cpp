/*
 * Holds one atomic pointer to the clock in use, which ScopedClock swaps and later restores.
 */
#include "file_ops/clock.h"

#include <time.h>

#include <atomic>
#include <thread>

namespace kelo::file_ops {

namespace {

class SystemClock final : public Clock {
public:
    FileTime now() override {
        struct timespec ts {};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        // Counts 100 ns units: 2 s and 500 ns give 20000005.
        return static_cast<FileTime>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
    }
    void sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

SystemClock g_system;
std::atomic<Clock*> g_clock{&g_system};

}  // namespace

Clock& clock() { return *g_clock.load(); }

ScopedClock::ScopedClock(Clock& replacement) : previous_(g_clock.exchange(&replacement)) {}
// Nested replacements must end in reverse order, or a stale pointer is restored.
ScopedClock::~ScopedClock() { g_clock.store(previous_); }

}  // namespace kelo::file_ops
