// The wall clock and the sleeper of the file commands, replaceable in tests.
#pragma once

#include <chrono>

#include "file_ops/metadata.h"

namespace kelo::file_ops {

class Clock {
public:
    virtual ~Clock() = default;
    // The current UTC time, as precise as the system gives it.
    virtual FileTime now() = 0;
    // Waits; the caller's thread is suspended for the time.
    virtual void sleep(std::chrono::milliseconds duration) = 0;
};

// The installed clock: the system's unless a test put another in place.
Clock& clock();

// Installs a clock for the lifetime of the object.
class ScopedClock {
public:
    explicit ScopedClock(Clock& replacement);
    ~ScopedClock();
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

private:
    Clock* previous_;
};

}  // namespace kelo::file_ops
