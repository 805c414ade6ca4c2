#include "bellwick/x11/reveal.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

extern char** environ;

namespace bellwick::x11 {
namespace {

// True when the program ran and exited with 0.
bool run_quietly(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The path as the kernel resolves it: links and ".." through the folders
// that exist (a ".." after a link goes up from the link's target), then the
// rest as written. The file manager reads ".." in a URI lexically, so it is
// resolved here.
std::filesystem::path absolute_path(const std::string& path) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(path, ec);
    if (ec) return std::filesystem::path(path);
    auto resolved = std::filesystem::weakly_canonical(abs, ec);
    return ec ? abs.lexically_normal() : resolved;
}

}  // namespace

std::string file_uri(const std::string& path) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out = "file://";
    for (const char ch : absolute_path(path).string()) {
        const auto c = static_cast<unsigned char>(ch);
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~' || c == '/';
        if (keep) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

std::vector<std::vector<std::string>> reveal_commands(const std::string& path) {
    const std::filesystem::path abs = absolute_path(path);
    std::string folder = abs.parent_path().string();
    if (folder.empty()) folder = "/";
    return {
        {"dbus-send", "--session", "--print-reply=literal", "--reply-timeout=5000",
         "--dest=org.freedesktop.FileManager1", "--type=method_call", "/org/freedesktop/FileManager1",
         "org.freedesktop.FileManager1.ShowItems", "array:string:" + file_uri(path), "string:"},
        {"xdg-open", folder},
    };
}

void reveal_in_file_manager(const std::string& path) {
    auto commands = reveal_commands(path);
    try {
        std::thread([commands = std::move(commands)] {
            for (const auto& argv : commands)
                if (run_quietly(argv)) return;
        }).detach();
    } catch (...) {
        // No thread: the file is not shown; the action is reported anyway.
    }
}

}  // namespace bellwick::x11
