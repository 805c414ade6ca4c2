// Descriptors that reach a process this one starts. InheritingChild is
// started as a spawner that closes nothing starts its children (the web
// engine starts its own processes so): it holds every descriptor of this
// process that is not close-on-exec, lists them, and keeps them until it is
// ended. open_without_cloexec() looks at this process itself.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace kelo::testing {

// This process's descriptors above 2 without close-on-exec, as
// "N -> target"; `except` left out (those the test runner held before).
inline std::vector<std::string> open_without_cloexec(const std::set<int>& except = {}) {
    std::vector<std::string> out;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return {"cannot list /proc/self/fd"};
    const int own = ::dirfd(dir);
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const int fd = std::atoi(e->d_name);
        if (fd <= 2 || fd == own || except.count(fd) != 0) continue;
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags < 0 || (flags & FD_CLOEXEC) != 0) continue;
        char target[512] = {0};
        const ssize_t n = ::readlink((std::string("/proc/self/fd/") + e->d_name).c_str(), target, sizeof target - 1);
        out.push_back(std::string(e->d_name) + " -> " + (n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?"));
    }
    ::closedir(dir);
    return out;
}

// The numbers of what open_without_cloexec finds now.
inline std::set<int> fds_without_cloexec() {
    std::set<int> out;
    for (const auto& line : open_without_cloexec()) out.insert(std::atoi(line.c_str()));
    return out;
}

class InheritingChild {
public:
    InheritingChild() {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            error_ = "cannot make the child's pipes";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // The shell's own descriptors, then a mark, then it waits for its input to end.
        char sh[] = "/bin/sh", c[] = "-c", script[] = "ls -l /proc/$$/fd; echo listed; read x";
        char* argv[] = {sh, c, script, nullptr};
        if (::posix_spawn(&pid_, sh, &actions, nullptr, argv, environ) != 0) {
            pid_ = -1;
            error_ = "cannot start /bin/sh";
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    ~InheritingChild() {
        ::close(input_);  // its `read` ends, and so does it
        ::close(output_);
        if (pid_ <= 0) return;
        // Its end, awaited for 30 s at most; then it is killed.
        const int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
        pollfd p{exited, POLLIN, 0};
        if (exited < 0 || ::poll(&p, 1, 30000) != 1) ::kill(pid_, SIGKILL);
        if (exited >= 0) ::close(exited);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    InheritingChild(const InheritingChild&) = delete;
    InheritingChild& operator=(const InheritingChild&) = delete;

    // What it holds above 2, as "N -> target", `except` left out; or one
    // line saying why there is no list.
    std::vector<std::string> inherited(const std::set<int>& except = {}) {
        if (!error_.empty()) return {error_};
        std::string said;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (said.find("\nlisted\n") == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{output_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return {"the child listed nothing within 30 s: " + said};
            char buf[4096];
            const ssize_t n = ::read(output_, buf, sizeof buf);
            if (n <= 0) return {"the child ended before its list: " + said};
            said.append(buf, static_cast<std::size_t>(n));
        }
        std::vector<std::string> out;
        std::istringstream lines(said);
        for (std::string line; std::getline(lines, line);) {
            const auto arrow = line.find(" -> ");
            if (arrow == std::string::npos) continue;
            const auto start = line.rfind(' ', arrow - 1) + 1;
            const int fd = std::atoi(line.c_str() + start);
            if (fd > 2 && except.count(fd) == 0) out.push_back(line.substr(start));
        }
        return out;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1, output_ = -1;
    std::string error_;
};

}  // namespace kelo::testing
