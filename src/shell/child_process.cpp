/*
 * Starts a child process and gathers its output and exit status under a deadline. run_child gets
 * the pid and the pipes' read ends from spawn, then repeats one pass of poll, a non-blocking
 * waitpid and a drain of each open pipe until the child has exited and both pipes are closed. Both
 * streams draw on one Budget, so what one keeps leaves less for the other. Leaving early after a
 * successful start kills a child not yet seen to exit and hands its pid to reap_later.
 */
#include "shell/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "file_ops/file_frame.h"
#include "runtime/runtime.h"
#include "shell/command_line.h"
#include "support/spawn.h"

extern char** environ;

namespace kelo::shell {

using Clock = std::chrono::steady_clock;
using file_ops::os_error;
using file_ops::UniqueFd;

Clock::time_point saturating_deadline(Clock::time_point now, std::uint64_t limit_ms) {
    using std::chrono::milliseconds;
    // Measures the space left before the clock's end instead of adding first, since the sum could
    // overflow. A limit of UINT64_MAX exceeds any room and gives time_point::max().
    const auto room = std::chrono::duration_cast<milliseconds>(Clock::time_point::max() - now).count();
    if (room < 0 || limit_ms >= static_cast<std::uint64_t>(room)) return Clock::time_point::max();
    return now + milliseconds(static_cast<milliseconds::rep>(limit_ms));
}

namespace {

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// An exit with status 3 gives 3; a child ended by SIGKILL, signal 9, gives 137.
int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Collects the child's exit status later on the blocking pool, so that a
// killed child leaves no zombie and nobody waits for it.
void reap_later(pid_t pid) {
    rt::submit_blocking(
        [pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        },
        [] {});
}

// Milliseconds until the deadline, rounded up, for poll.
int poll_timeout(Clock::time_point deadline) {
    const auto now = Clock::now();
    if (deadline <= now) return 0;
    // Rounding down would turn the last 0.4 ms into 0, and poll would return at once, over and
    // over, until the deadline. A wait cut to INT_MAX only wakes the loop early, and it computes
    // the rest again.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

struct Spawned {
    pid_t pid = -1;
    UniqueFd out;
    UniqueFd err;
};

Result<Spawned> spawn(const ChildRequest& request) {
    // The strings are passed on as C strings, which end at the first NUL, so the child would
    // silently get a shortened value.
    if (has_nul(request.program) || (request.cwd && has_nul(*request.cwd))) return err(kNulInData);
    for (const auto& a : request.argv)
        if (has_nul(a)) return err(kNulInData);

    int out_fds[2];
    int err_fds[2];
    // Close-on-exec keeps children started by other threads from inheriting these ends; a stray
    // copy of a write end would hold off the end of the stream. The copies dup2 makes on 1 and 2
    // lack the flag and survive the exec.
    if (::pipe2(out_fds, O_CLOEXEC) != 0) return err(os_error(errno));
    UniqueFd out_r(out_fds[0]), out_w(out_fds[1]);
    if (::pipe2(err_fds, O_CLOEXEC) != 0) return err(os_error(errno));
    UniqueFd err_r(err_fds[0]), err_w(err_fds[1]);

    // The actions run in the child in the order added, so both dup2 steps must come before the
    // closefrom that closes their sources.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
    if (request.cwd) posix_spawn_file_actions_addchdir_np(&actions, request.cwd->c_str());
    // No other descriptor of the program reaches the child, close-on-exec or not.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    const support::DefaultSignals attr;
    const auto argv = support::spawn_argv(request.argv);

    Spawned s;
    // posix_spawn returns the error number instead of setting errno, so rc goes to os_error.
    const int rc = ::posix_spawn(&s.pid, request.program.c_str(), &actions, attr.get(), argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return err(os_error(rc));
    s.out = std::move(out_r);
    s.err = std::move(err_r);
    return s;
}

enum class Drain { Open, Closed };

// What may still be kept of both streams, and what came past it.
struct Budget {
    std::uint64_t room;
    std::uint64_t dropped = 0;
};

// Reads what the pipe holds now, keeping what the budget allows; Closed at its end.
Result<Drain> drain(int fd, std::string& into, Budget& budget) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            const auto got = static_cast<std::uint64_t>(n);
            // With 10 bytes of room and 25 read, 10 are kept, 15 are counted as dropped and room
            // falls to 0. Reading goes on after that, so the child does not block on a full pipe.
            const auto keep = static_cast<std::size_t>(std::min(got, budget.room));
            into.append(buf, keep);
            budget.room -= keep;
            budget.dropped += got - keep;
            // A short read means the pipe was emptied for now; an end of stream shows up as 0 on a
            // later call.
            if (static_cast<std::size_t>(n) < sizeof buf) return Drain::Open;
            continue;
        }
        if (n == 0) return Drain::Closed;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Drain::Open;
        return err(os_error(errno));
    }
}

}  // namespace

Result<ChildOutcome> run_child(const ChildRequest& request, std::uint64_t limit_ms, std::uint64_t keep_bytes) {
    auto started = spawn(request);
    if (!started) return std::move(started).take_error();
    Spawned& child = *started;
    const auto deadline = saturating_deadline(Clock::now(), limit_ms);

    ::fcntl(child.out.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(child.err.get(), F_SETFL, O_NONBLOCK);
    // The exit is awaited through a descriptor that becomes readable when the
    // child ends; without one, the wait looks again every few milliseconds.
    UniqueFd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));
    if (exit_fd) ::fcntl(exit_fd.get(), F_SETFD, FD_CLOEXEC);

    ChildOutcome outcome;
    Budget budget{keep_bytes};
    bool exited = false;
    bool out_open = true;
    bool err_open = true;
    // The kill is skipped once waitpid has collected the child, because its pid may then belong to
    // another process.
    auto end_child = [&] {
        if (!exited) {
            ::kill(child.pid, SIGKILL);
            reap_later(child.pid);
        }
    };

    for (;;) {
        pollfd fds[3];
        nfds_t count = 0;
        // Left out after the exit: the descriptor stays readable, and poll would spin while a
        // descendant still holds a pipe open.
        if (!exited && exit_fd) fds[count++] = {exit_fd.get(), POLLIN, 0};
        if (out_open) fds[count++] = {child.out.get(), POLLIN, 0};
        if (err_open) fds[count++] = {child.err.get(), POLLIN, 0};
        int wait_ms = poll_timeout(deadline);
        // Without an exit descriptor nothing wakes poll when the child ends, so each wait is cut
        // to 5 ms.
        if (!exited && !exit_fd && wait_ms > 5) wait_ms = 5;
        if (::poll(fds, count, wait_ms) < 0 && errno != EINTR) {
            // Saved first, because the calls in end_child may overwrite errno.
            const int e = errno;
            end_child();
            return err(os_error(e));
        }

        // The exit first, then standard output, then standard error.
        if (!exited) {
            int status = 0;
            const pid_t w = ::waitpid(child.pid, &status, WNOHANG);
            if (w == child.pid) {
                exited = true;
                outcome.exit_code = decode_status(status);
            } else if (w < 0 && errno != EINTR) {
                const int e = errno;
                end_child();
                return err(os_error(e));
            }
        }
        for (auto [open, fd, into] : {std::tuple{&out_open, child.out.get(), &outcome.out},
                                      std::tuple{&err_open, child.err.get(), &outcome.err}}) {
            if (!*open) continue;
            auto d = drain(fd, *into, budget);
            if (!d) {
                end_child();
                return std::move(d).take_error();
            }
            *open = *d == Drain::Open;
        }

        // An exited child is not enough: a background process it started may hold the pipes open,
        // and the loop then runs on to the deadline.
        if (exited && !out_open && !err_open) {
            outcome.left_out = budget.dropped;
            return outcome;
        }
        // Tested after completion, so a child found finished in the pass that reaches the deadline
        // still counts as finished, and a limit of 0 gets one full pass.
        if (Clock::now() >= deadline) {
            end_child();
            ChildOutcome timed_out;
            timed_out.timed_out = true;
            timed_out.exit_code = -1;
            return timed_out;
        }
    }
}

}  // namespace kelo::shell
