/*
 * Runs jobs on two thread pools that grow on demand, one for async tasks and one for blocking
 * work. A job enters a pool's queue under the mutex, and a worker takes it out and runs it with
 * the mutex released. Serial queues sit on the async pool: while such a queue has jobs it occupies
 * one worker, which runs them in posting order. Exceptions that escape tasks or serial jobs become
 * JoinError text in the log. Shutdown closes the blocking pool alone.
 */
#include "runtime/runtime.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/log.h"
#include "support/utf8.h"

namespace kelo::rt {
namespace {

std::atomic<std::uint64_t> g_next_id{1};
std::atomic<bool> g_shutdown{false};

// A pool that grows a thread whenever a job arrives and no thread is idle,
// up to a limit; threads live for the rest of the process.
class Pool {
public:
    explicit Pool(int max_threads) : max_threads_(max_threads) {}

    // On a closed pool the cancel callback runs on the submitting thread, after the unlock, so it
    // may call back into the pool without deadlocking.
    void submit(std::function<void()> run, std::function<void()> cancel) {
        std::unique_lock<std::mutex> lock(mu_);
        if (closed_) {
            lock.unlock();
            if (cancel) cancel();
            return;
        }
        queue_.push_back(Job{std::move(run), std::move(cancel)});
        // Queue length is compared with idle_ because a notified worker counts as idle until it
        // wakes. With one idle worker, a first job gives 1 > 1 and starts nothing; a second
        // arriving before the wake-up gives 2 > 1 and starts a thread. At the limit, jobs wait in
        // the queue.
        if (queue_.size() > static_cast<std::size_t>(idle_) && threads_ < max_threads_) {
            ++threads_;
            std::thread(&Pool::worker, this).detach();
        }
        cv_.notify_one();
    }

    void close() {
        std::deque<Job> dropped;
        {
            std::lock_guard<std::mutex> lock(mu_);
            closed_ = true;
            // Unstarted jobs are taken out under the lock and cancelled after it is released; jobs
            // already running are left to finish.
            dropped.swap(queue_);
        }
        cv_.notify_all();
        for (auto& job : dropped)
            if (job.cancel) job.cancel();
    }

private:
    struct Job {
        std::function<void()> run;
        std::function<void()> cancel;
    };

    void worker() {
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            ++idle_;
            cv_.wait(lock, [this] { return closed_ || !queue_.empty(); });
            --idle_;
            if (queue_.empty()) {
                if (closed_) {
                    --threads_;
                    return;
                }
                continue;
            }
            Job job = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            // An exception leaving run() would escape the thread function and terminate the
            // process, so spawn_task and drain catch inside the job they submit.
            job.run();
            // Destroys the job's captures while the mutex is free, because a destructor among them
            // may submit another job.
            job = Job{};
            lock.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Job> queue_;
    int idle_ = 0;
    int threads_ = 0;
    bool closed_ = false;
    const int max_threads_;
};

Pool& workers() {
    // Never deleted, so detached workers cannot touch a destroyed pool while static objects are
    // torn down at exit.
    static Pool* p = new Pool(1024);
    return *p;
}

Pool& blocking() {
    static Pool* p = new Pool(kMaxBlockingThreads);
    return *p;
}

}  // namespace

std::uint64_t next_task_id() { return g_next_id.fetch_add(1); }

std::string quote_debug(std::string_view text) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t len = 0;
        const char32_t cp = utf8::decode_one(text.substr(i), &len);
        // Guarantees progress of at least one byte per turn, so the loop ends even if nothing was
        // decoded.
        if (len == 0) len = 1;
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case 0: out += "\\0"; break;
            default:
                if (utf8::needs_debug_escape(cp)) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
                } else {
                    out.append(text.substr(i, len));
                }
        }
        i += len;
    }
    out += "\"";
    return out;
}

std::string JoinError::text() const {
    switch (kind) {
        case Kind::PanicText: return fmt::format("task {} panicked with message {}", task_id, quote_debug(message));
        case Kind::PanicOther: return fmt::format("task {} panicked", task_id);
        case Kind::Cancelled: return fmt::format("task {} was cancelled", task_id);
    }
    return {};
}

namespace detail {
// The bare throw rethrows the exception being handled, so this must be called from inside a catch
// block; with none active the process terminates.
JoinError panic_from_current_exception(std::uint64_t id) {
    try {
        throw;
    } catch (const std::exception& e) {
        return JoinError{JoinError::Kind::PanicText, id, e.what()};
    } catch (const std::string& s) {
        return JoinError{JoinError::Kind::PanicText, id, s};
    } catch (const char* s) {
        return JoinError{JoinError::Kind::PanicText, id, s ? s : ""};
    } catch (...) {
        return JoinError{JoinError::Kind::PanicOther, id, {}};
    }
}
}  // namespace detail

void spawn_task(std::function<void()> fn) {
    const std::uint64_t id = next_task_id();
    workers().submit(
        [fn = std::move(fn), id]() {
            try {
                fn();
            } catch (...) {
                KLOG(Error, "", "{}", detail::panic_from_current_exception(id).text());
            }
        },
        nullptr);
}

// Held through shared_ptr, and the drain job owns a reference, so posted jobs still run after the
// last SerialQueue copy is gone.
struct SerialQueue::Shared {
    struct Job {
        std::function<void()> run;
        std::uint64_t id;
    };
    mutable std::mutex mu;
    mutable std::condition_variable idle;
    std::deque<Job> jobs;  // the one running stays at the front until it has ended
    bool draining = false;
    // Jobs posted, and jobs ended, since the queue was made: they end in the
    // order posted, so the first `ended` of them have.
    std::uint64_t posted = 0, ended = 0;
};

SerialQueue::SerialQueue() : shared_(std::make_shared<Shared>()) {}

void SerialQueue::post(std::function<void()> job) {
    bool start = false;
    {
        std::lock_guard<std::mutex> lock(shared_->mu);
        shared_->jobs.push_back(Shared::Job{std::move(job), next_task_id()});
        ++shared_->posted;
        // Tested and set under one lock, so at most one worker drains the queue and order holds.
        // Of three quick posts to an empty queue, the first submits a drain and the others only
        // append.
        start = !shared_->draining;
        shared_->draining = true;
    }
    if (start) workers().submit([shared = shared_] { drain(shared); }, nullptr);
}

void SerialQueue::drain(const std::shared_ptr<Shared>& shared) {
    std::unique_lock<std::mutex> lock(shared->mu);
    while (!shared->jobs.empty()) {
        // Taken out only to be run: what it holds goes before the next
        // job runs, and before the queue is idle.
        std::function<void()> run = std::move(shared->jobs.front().run);
        const std::uint64_t id = shared->jobs.front().id;
        lock.unlock();
        try {
            run();
        } catch (...) {
            KLOG(Error, "", "{}", detail::panic_from_current_exception(id).text());
        }
        run = nullptr;
        lock.lock();
        shared->jobs.pop_front();
        ++shared->ended;
        shared->idle.notify_all();
    }
    // Cleared under the same lock hold that saw the queue empty: a concurrent post is either
    // picked up by the loop or finds the flag false and starts a new drain.
    shared->draining = false;
}

bool SerialQueue::wait_idle(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(shared_->mu);
    // With posted at 5 and ended at 3, this waits for ended to reach 5, whatever is posted later.
    // Called from a job of the same queue, it can only time out, since that job has not ended.
    const std::uint64_t before = shared_->posted;
    return shared_->idle.wait_for(lock, timeout, [this, before] { return shared_->ended >= before; });
}

std::size_t SerialQueue::pending() const {
    std::lock_guard<std::mutex> lock(shared_->mu);
    return shared_->jobs.size();
}

void submit_blocking(std::function<void()> run, std::function<void()> cancel) {
    blocking().submit(std::move(run), std::move(cancel));
}

void shutdown() {
    // Set before the pool closes, so cancel callbacks run by close() already see
    // is_shutting_down() as true.
    g_shutdown.store(true);
    blocking().close();
}

bool is_shutting_down() { return g_shutdown.load(); }

}  // namespace kelo::rt
