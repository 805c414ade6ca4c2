// A test's way in to one moment of the program's work.
#pragma once

#include <atomic>
#include <functional>
#include <utility>

namespace kelo::support {

// While an object lives, its hook runs each time the code reaches run() of
// the same kind (Tag names the moment, Args what it is given); the one made
// last holds, and the one before it comes back when it goes.
template <class Tag, class... Args>
class ScopedHook {
public:
    using Hook = std::function<void(Args...)>;
    explicit ScopedHook(Hook hook) : hook_(std::move(hook)), previous_(slot().exchange(&hook_)) {}
    ~ScopedHook() { slot().store(previous_); }
    ScopedHook(const ScopedHook&) = delete;
    ScopedHook& operator=(const ScopedHook&) = delete;

    // Where the moment is reached: the hook of the object that lives, if any.
    static void run(Args... args) {
        if (const Hook* hook = slot().load()) (*hook)(args...);
    }

private:
    static std::atomic<const Hook*>& slot() {
        static std::atomic<const Hook*> hook{nullptr};
        return hook;
    }
    Hook hook_;
    const Hook* previous_;
};

}  // namespace kelo::support
