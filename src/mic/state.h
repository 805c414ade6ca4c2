// The shared state of the microphone commands: the sessions, their flags and
// release signals, and a mutex that remembers a holder that ended abnormally.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/result.h"

namespace kelo::mic {

// A mutex that is poisoned when a holder's guard is destroyed while an
// exception unwinds through it. A poisoned mutex stays poisoned.
class PoisonMutex {
public:
    class Guard {
    public:
        explicit Guard(PoisonMutex& m) : m_(m), lock_(m.mu_), exceptions_(std::uncaught_exceptions()) {}
        ~Guard() {
            if (std::uncaught_exceptions() > exceptions_) m_.poisoned_.store(true);
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        bool poisoned() const { return m_.poisoned_.load(); }
        std::unique_lock<std::mutex>& lock() { return lock_; }

    private:
        PoisonMutex& m_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    bool poisoned() const { return poisoned_.load(); }
    // For tests: what a holder ending abnormally leaves behind.
    void poison() { poisoned_.store(true); }
    void clear_poison() { poisoned_.store(false); }

private:
    std::mutex mu_;
    std::atomic<bool> poisoned_{false};
};

using Flag = std::shared_ptr<std::atomic<bool>>;
inline Flag make_flag(bool value) { return std::make_shared<std::atomic<bool>>(value); }

// Set by a capture thread once it has let go of the input device.
struct ReleaseSignal {
    PoisonMutex mu;
    bool released = false;
    std::condition_variable cv;
};
using ReleasePtr = std::shared_ptr<ReleaseSignal>;

// Sets the signal and wakes its waiters; does nothing on a poisoned lock.
void mark_released(ReleaseSignal& signal);

// Waits until the signal is set or the deadline passes: an empty text when
// it was set, else "native_release_lock_failed", "native_release_wait_failed"
// or "native_release_timeout". An unset deadline becomes `budget` from the
// moment the signal's lock is held.
std::string wait_released(ReleaseSignal& signal, std::optional<std::chrono::steady_clock::time_point>& deadline,
                          std::chrono::steady_clock::duration budget);

struct CaptureSession {
    std::uint64_t request_id = 0;
    Flag stop_flag;
    Flag mute_flag;
    ReleasePtr release;
};

struct MicShared {
    PoisonMutex mu;
    std::optional<CaptureSession> active;
    std::uint64_t last_request_id = 0;
    // Release signals of stopped sessions whose stop gave up waiting; the
    // next stop waits for them as well.
    std::vector<ReleasePtr> pending_releases;
};

// Managed by the shell for the program's lifetime.
struct MicState {
    std::shared_ptr<MicShared> shared = std::make_shared<MicShared>();
};

}  // namespace kelo::mic
