#include "support/opener.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace kelo::support {

namespace {

// Starts argv without a shell and reaps it on a detached thread, so nothing
// waits for the opened program and no zombie is left behind.
Status spawn_detached(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return err(fmt::format("{} (os error {})", std::strerror(rc), rc));
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

class DesktopOpener final : public Opener {
public:
    Status open(const OpenRequest& request) override {
        switch (request.form) {
            case OpenRequest::Form::Application:
                return spawn_detached({request.program.value_or(""), request.target});
            case OpenRequest::Form::Folder:
            case OpenRequest::Form::Default:
                return spawn_detached({"xdg-open", request.target});
        }
        return err("unknown open request");
    }
    Status show_items(const std::string& absolute_path) override {
        return spawn_detached({"xdg-open", absolute_path});
    }
};

std::mutex g_mu;
std::shared_ptr<Opener> g_replacement;

}  // namespace

Opener& opener() {
    static DesktopOpener desktop;
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_replacement) return *g_replacement;
    return desktop;
}

void set_opener(std::shared_ptr<Opener> replacement) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_replacement = std::move(replacement);
}

}  // namespace kelo::support
