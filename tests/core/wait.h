// Waiting in a test for what another thread or process makes happen: the
// condition is polled until it holds, with a deadline that only guards
// against a hang.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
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

// Whether work, run on a thread of its own, returned within limit. One that
// waits in an open of the pipe (FIFO) at `fifo` is let go then: the pipe is
// opened for reading and writing, which gives the waiting open the other end
// it waits for, so the thread always ends before this returns.
inline bool returns_without_waiting_on(const std::string& fifo, const std::function<void()>& work,
                                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::promise<void> done;
    auto returned = done.get_future();
    std::thread thread([&] {
        work();
        done.set_value();
    });
    const bool in_time = returned.wait_for(limit) == std::future_status::ready;
    int other_end = -1;
    if (!in_time) other_end = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    thread.join();
    if (other_end >= 0) ::close(other_end);
    return in_time;
}

// Whether the thread `tid` of this process waits in the kernel (its state is
// "S": a lock, a condition, a read) or `or_else` holds, within limit. A thread
// that has begun a call which waits tells so as soon as that call waits.
inline bool wait_until_asleep(pid_t tid, const std::function<bool()>& or_else,
                              std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const std::string stat = "/proc/self/task/" + std::to_string(tid) + "/stat";
    const auto asleep = [&] {
        std::ifstream in(stat);
        std::string line;
        std::getline(in, line);
        // "tid (name) S ...": the name may hold anything, its last ") " ends it.
        const auto end = line.rfind(") ");
        return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
    };
    return wait_until([&] { return or_else() || asleep(); }, limit, std::chrono::milliseconds(1));
}

}  // namespace kelo::testing
