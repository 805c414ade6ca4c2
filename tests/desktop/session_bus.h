// A private D-Bus session bus for a test, stopped at the end.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

// Passed to the spawn so that the daemon inherits this process's environment.
extern char** environ;

namespace kelo::testing {

// Owns one dbus-daemon process. An object handed out by start has a non-empty address, and
// destroying it ends the daemon and waits for it, so no zombie is left behind.
class SessionBus {
public:
    // None, with the reason, when no bus can be started here.
    static std::unique_ptr<SessionBus> start(std::string* why) {
        int fds[2];
        // Close-on-exec keeps both original pipe ends out of the daemon; only the copy made as its
        // standard output survives, because dup2 clears the flag. Once the parent closes its own
        // write end, a daemon that dies gives end of file on the read.
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            *why = "no pipe";
            return nullptr;
        }
        std::vector<std::string> args = {"dbus-daemon", "--session", "--nofork", "--print-address"};
        // The pointers refer to the strings in args, which must stay unchanged until the spawn.
        // The list ends with a null pointer, as exec requires.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        // Returns the error number itself, 0 for success, and does not report through errno.
        const int rc = ::posix_spawnp(&pid, "dbus-daemon", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) {
            ::close(fds[0]);
            *why = "dbus-daemon could not be started";
            return nullptr;
        }
        // From here the object owns the process, so the failure return below also stops the
        // daemon.
        std::unique_ptr<SessionBus> bus(new SessionBus(pid));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fds[0], POLLIN, 0};
            // Waits in slices of 200 ms so that the 20 second deadline is looked at again even
            // when the daemon prints nothing.
            if (::poll(&p, 1, 200) <= 0) continue;
            char c;
            if (::read(fds[0], &c, 1) <= 0 || c == '\n') break;
            bus->address_.push_back(c);
        }
        ::close(fds[0]);
        if (bus->address_.empty()) {
            *why = "dbus-daemon did not print its address";
            return nullptr;
        }
        return bus;
    }
    ~SessionBus() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    const std::string& address() const { return address_; }

private:
    explicit SessionBus(pid_t pid) : pid_(pid) {}
    pid_t pid_;
    std::string address_;
};

}  // namespace kelo::testing
