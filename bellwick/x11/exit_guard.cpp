#include "bellwick/x11/exit_guard.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace bellwick::x11 {
namespace {

// How long the exit waits for the unit of work under way: far more than
// one card takes; it only matters when the X server stopped answering.
constexpr auto kExitWait = std::chrono::seconds(2);
// How long the test seam waits for its test to go on.
constexpr int kSeamWaitMs = 30000;

struct GateState {
    std::timed_mutex gate;
    std::atomic<bool> exiting{false};
    std::atomic<bool> handler_registered{false};
    std::atomic<std::thread::id> ui_thread{};
    // Test seam (UI thread only).
    int seam_notify = -1;
    int seam_resume = -1;
    bool seam_used = false;
};

// Never destroyed: the exit must not take it away either.
GateState& state() {
    static GateState* const s = new GateState;
    return *s;
}

void seam_write(char c) {
    const GateState& s = state();
    if (s.seam_notify >= 0) (void)!write(s.seam_notify, &c, 1);
}

[[noreturn]] void park() {
    for (;;) pause();
}

void read_seam(GateState& s) {
    const char* spec = std::getenv("BELLWICK_TEST_EXIT_SEAM");
    int notify = -1, resume = -1;
    if (spec && std::sscanf(spec, "%d,%d", &notify, &resume) == 2 && notify >= 0 && resume >= 0) {
        s.seam_notify = notify;
        s.seam_resume = resume;
    }
}

struct MainThreadWatch {
    MainThreadWatch() = default;
    MainThreadWatch(const MainThreadWatch&) = delete;
    MainThreadWatch& operator=(const MainThreadWatch&) = delete;
    // A thread's thread-local objects go when it ends, and for the thread
    // that calls exit, before any exit handler. Only the main thread's
    // end is taken for the process's: another thread may simply finish.
    ~MainThreadWatch() {
        if (gettid() == getpid()) ExitGate::exit_begins();
    }
};

}  // namespace

void ExitGate::enter() {
    GateState& s = state();
    s.gate.lock();
    if (s.exiting.load(std::memory_order_acquire)) {
        s.gate.unlock();
        park();
    }
}

void ExitGate::leave() { state().gate.unlock(); }

void ExitGate::checkpoint() {
    GateState& s = state();
    if (s.exiting.load(std::memory_order_acquire)) {
        s.gate.unlock();
        park();
    }
}

void ExitGate::adopt_ui_thread() {
    GateState& s = state();
    s.ui_thread = std::this_thread::get_id();
    read_seam(s);
}

void ExitGate::register_exit_handler() {
    GateState& s = state();
    if (s.handler_registered.exchange(true)) return;
    std::atexit([] { ExitGate::exit_begins(); });
}

void ExitGate::exit_begins() {
    GateState& s = state();
    if (s.exiting.exchange(true, std::memory_order_acq_rel)) return;
    // The UI thread ending the process itself (from the action callback)
    // draws no more.
    if (std::this_thread::get_id() == s.ui_thread.load()) return;
    // Once the gate is ours the UI thread is parked or waiting outside it,
    // and it parks as soon as it tries to come back in.
    std::unique_lock<std::timed_mutex> wait(s.gate, std::defer_lock);
    if (wait.try_lock_for(kExitWait)) seam_write('p');
}

void watch_this_thread() {
    thread_local MainThreadWatch watch;
    (void)watch;
}

void seam_card_measuring() {
    GateState& s = state();
    if (s.seam_notify < 0 || s.seam_used) return;
    s.seam_used = true;
    seam_write('m');
    pollfd resume{s.seam_resume, POLLIN, 0};
    if (poll(&resume, 1, kSeamWaitMs) > 0) {
        char c;
        (void)!read(s.seam_resume, &c, 1);
    }
}

}  // namespace bellwick::x11
