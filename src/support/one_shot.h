// One value handed from one thread to another: the first put wins, a close
// without a value ends the wait empty, later puts are dropped.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

namespace kelo::support {

template <class T>
class OneShot {
public:
    void put(T value) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (closed_) return;
            value_.emplace(std::move(value));
            closed_ = true;
        }
        cv_.notify_all();
    }
    void close() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            closed_ = true;
        }
        cv_.notify_all();
    }
    // Blocks until a value arrives or the slot is closed; a copy of the value.
    std::optional<T> wait() {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return closed_; });
        return value_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<T> value_;
    bool closed_ = false;
};

}  // namespace kelo::support
