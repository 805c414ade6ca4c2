/*
 * Runs a helper program to its end and hands back its output together with how it ended. Control
 * goes through run_child in a fixed order: a pipe is made, the child is spawned on it, the output
 * is drained until end of file, and then the child is reaped. One deadline covers both the
 * draining and the reaping, and passing it in either phase kills the child. In a sanitizer build
 * the child also gets an adjusted environment.
 */
#include "pdf_ops/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "support/spawn.h"

#if defined(__SANITIZE_ADDRESS__)
#define KELO_SANITIZER_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELO_SANITIZER_BUILD 1
#endif
#endif

#ifdef KELO_SANITIZER_BUILD
#include <sanitizer/common_interface_defs.h>
#endif

extern char** environ;

namespace kelo::pdf {
namespace {

#ifdef KELO_SANITIZER_BUILD
// This process's environment, with the sanitizers' options of the child
// ending it with kSanitizerFaultExit on a finding (after what was set).
std::vector<std::string> sanitized_child_environment() {
    std::vector<std::string> env;
    const std::string exit_code = "exitcode=" + std::to_string(kSanitizerFaultExit);
    bool asan = false, ubsan = false;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string item = *e;
        if (item.rfind("ASAN_OPTIONS=", 0) == 0 || item.rfind("UBSAN_OPTIONS=", 0) == 0) {
            (item[0] == 'A' ? asan : ubsan) = true;
            // The exit code is appended because a later option overrides an earlier one:
            // "ASAN_OPTIONS=detect_leaks=0" becomes "ASAN_OPTIONS=detect_leaks=0:exitcode=86", and
            // an empty "ASAN_OPTIONS=" gets no colon.
            item += (item.back() == '=' ? "" : ":") + exit_code;
        }
        env.push_back(std::move(item));
    }
    if (!asan) env.push_back("ASAN_OPTIONS=" + exit_code);
    if (!ubsan) env.push_back("UBSAN_OPTIONS=" + exit_code);
    return env;
}
#endif

std::string os_text(int code) { return std::system_category().message(code); }

// Owns one descriptor and closes it on every return path; -1 means nothing is held. Copying is
// deleted because two owners would close the same number twice.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

}  // namespace

std::string executable_dir() {
    char buf[PATH_MAX];
    // readlink writes no terminating NUL, so the path is built from the returned length.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string path(buf, static_cast<std::size_t>(n));
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return path.substr(0, slash);
}

Result<ChildRun> run_child(const std::vector<std::string>& argv, int stdin_fd, std::chrono::milliseconds limit) {
    if (argv.empty()) return err("no program to run");
    int pipe_fds[2];
    // Close-on-exec keeps both pipe ends out of other programs this process starts; a stray write
    // end there would hold back end of file. The child keeps only the duplicate made as its
    // descriptor 1.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return err(fmt::format("cannot create a pipe: {}", os_text(errno)));
    Fd read_end(pipe_fds[0]);
    Fd write_end(pipe_fds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
    posix_spawn_file_actions_adddup2(&actions, write_end.fd, 1);
#ifdef KELO_SANITIZER_BUILD
    const auto env_items = sanitized_child_environment();
    const auto env = support::spawn_argv(env_items);
    char* const* child_env = env.data();
#else
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* const* child_env = environ;
#endif

    // The child starts with default signal handling and nothing blocked.
    const support::DefaultSignals attr;
    const auto args = support::spawn_argv(argv);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, attr.get(), args.data(), child_env);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error code, so errno is not consulted here.
    if (rc != 0) return err(fmt::format("cannot start {}: {}", argv[0], os_text(rc)));
    // While this process still held the write end, read would never report end of file and each
    // run would last until the deadline.
    write_end.reset();

    ChildRun run;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    for (;;) {
        // The cast truncates, so less than one whole millisecond left, say 0.9, counts as 0 and
        // ends the wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            run.timed_out = true;
            break;
        }
        pollfd p{read_end.fd, POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
        if (n < 0) {
            if (errno == EINTR) continue;
            run.timed_out = true;  // cannot wait any more: treat as a stuck child
            break;
        }
        // An expired poll is not judged here; the top of the loop compares the clock with the
        // deadline again.
        if (n == 0) continue;
        ssize_t got = ::read(read_end.fd, buf, sizeof buf);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            break;
        }
        if (got == 0) break;  // the child closed its output
        run.output.append(buf, static_cast<std::size_t>(got));
    }
    if (run.timed_out) ::kill(pid, SIGKILL);

    int status = 0;
    // The output is closed; a child that still runs is given the rest of the deadline.
    for (;;) {
        // After a kill the wait may block, since SIGKILL cannot be ignored. Otherwise it returns
        // at once, so the deadline can be checked between short sleeps.
        pid_t w = ::waitpid(pid, &status, run.timed_out ? 0 : WNOHANG);
        if (w == pid) break;
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return err(fmt::format("cannot wait for {}: {}", argv[0], os_text(errno)));
        if (std::chrono::steady_clock::now() >= deadline) {
            run.timed_out = true;
            ::kill(pid, SIGKILL);
            continue;
        }
        ::usleep(200);
    }
    if (WIFEXITED(status)) {
        run.exited = true;
        run.exit_code = WEXITSTATUS(status);
#ifdef KELO_SANITIZER_BUILD
        if (run.exit_code == kSanitizerFaultExit) {
            std::fprintf(stderr, "%s: a sanitizer found a fault in this child (its report is above)\n",
                         argv[0].c_str());
            __sanitizer_print_stack_trace();
            std::abort();
        }
#endif
    } else if (WIFSIGNALED(status)) {
        run.signal = WTERMSIG(status);
    }
    // A child may exit by itself just before the kill arrives; the timeout still wins, though
    // exit_code then keeps the code it ended with.
    if (run.timed_out) run.exited = false;
    return run;
}

}  // namespace kelo::pdf
