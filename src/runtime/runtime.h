// The async run time: command tasks on a worker pool, blocking jobs on a
// bounded blocking pool, task numbers and the texts of jobs that did not complete.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "support/result.h"

namespace kelo::rt {

// A positive number from one process-wide counter that begins at 1.
std::uint64_t next_task_id();

// A job that did not complete: it threw (a "panic") or was dropped before it ran.
struct JoinError {
    enum class Kind { PanicText, PanicOther, Cancelled };
    Kind kind;
    std::uint64_t task_id;
    std::string message;  // for PanicText

    // "task {} panicked with message {}", "task {} panicked", "task {} was cancelled".
    std::string text() const;
    bool is_panic() const { return kind != Kind::Cancelled; }
};

// The message written as a quoted literal: "..." with \" \\ \t \r \n \0 and \u{hex} escapes.
std::string quote_debug(std::string_view text);

template <class T>
struct Joined {
    std::optional<T> value;
    std::optional<JoinError> error;
    bool ok() const { return value.has_value(); }
};

// Runs fn on an async worker thread, detached. An exception escaping fn is logged.
void spawn_task(std::function<void()> fn);

// Jobs that take effect one at a time, in the order they were posted: each
// runs on the worker pool once every job posted before it has ended. A
// worker takes the queue's jobs while it has any and goes back to the pool
// when it is empty, so an empty queue keeps no thread. A job that throws is
// logged as a task's is, and the next one runs. Copies share one queue.
class SerialQueue {
public:
    SerialQueue();
    void post(std::function<void()> job);
    // Waits, at most `timeout`, until every job posted before the call has
    // ended and been let go (what it held with it); whether they have. Jobs
    // posted meanwhile are not waited for.
    bool wait_idle(std::chrono::milliseconds timeout) const;
    // Jobs posted and not yet ended, the one running included.
    std::size_t pending() const;

private:
    struct Shared;
    static void drain(const std::shared_ptr<Shared>& shared);
    std::shared_ptr<Shared> shared_;
};

// Low-level: queues a job on the blocking pool. `cancel` runs instead of `run`
// when the pool shuts down before the job starts.
void submit_blocking(std::function<void()> run, std::function<void()> cancel);

// Number of threads the blocking pool may use at most.
inline constexpr int kMaxBlockingThreads = 512;

// Stops taking jobs; jobs not yet started are cancelled.
void shutdown();
// Whether shutdown has begun.
bool is_shutting_down();

namespace detail {
JoinError panic_from_current_exception(std::uint64_t id);
}

// Runs job on the blocking pool and waits for its outcome.
template <class F>
auto run_blocking(F&& job) -> Joined<std::invoke_result_t<std::decay_t<F>&>> {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    const std::uint64_t id = next_task_id();
    auto promise = std::make_shared<std::promise<Joined<R>>>();
    auto future = promise->get_future();
    auto fn = std::make_shared<std::decay_t<F>>(std::forward<F>(job));
    submit_blocking(
        [promise, fn, id]() {
            Joined<R> out;
            try {
                out.value.emplace((*fn)());
            } catch (...) {
                out.error = detail::panic_from_current_exception(id);
            }
            promise->set_value(std::move(out));
        },
        [promise, id]() {
            Joined<R> out;
            out.error = JoinError{JoinError::Kind::Cancelled, id, {}};
            promise->set_value(std::move(out));
        });
    return future.get();
}

// A blocking job that yields Result<T>: a join failure becomes its text.
template <class T>
Result<T> flatten(Joined<Result<T>>&& joined) {
    if (joined.error) return err(joined.error->text());
    return std::move(*joined.value);
}

template <class F>
auto run_blocking_result(F&& job) {
    return flatten(run_blocking(std::forward<F>(job)));
}

inline void sleep_for(std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); }

}  // namespace kelo::rt
