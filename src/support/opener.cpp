#include "support/opener.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include <cerrno>
#include <cstdlib>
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
    for (const auto& a : args)
        if (a.find('\0') != std::string::npos) return err("nul byte found in provided data");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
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

// The one argument a program is started with for `target`. Openers read an
// argument that begins with "-" as an option, so such a name goes with "./"
// before it: the same file, and no option. A URL begins with its scheme,
// an absolute path with "/", and both go as they are.
std::string operand(const std::string& target) {
    if (target.starts_with('-')) return "./" + target;
    return target;
}

// The session bus's address: the environment's, else the per-user socket in
// the runtime folder. No bus is started when there is none.
std::optional<std::string> session_bus_address() {
    if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a != nullptr && *a != '\0') return std::string(a);
    if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r != nullptr && *r == '/') {
        const std::string socket = std::string(r) + "/bus";
        struct stat st {};
        if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + socket;
    }
    return std::nullopt;
}

Status gerror_status(GError* e, const char* what) {
    Status st = err(fmt::format("{}: {}", what, e != nullptr ? e->message : "unknown error"));
    if (e != nullptr) g_error_free(e);
    return st;
}

constexpr int kFileManagerTimeoutMs = 5000;

// Asks the file manager over D-Bus to show the item selected in its folder.
// A private connection per request: the shared one ends the process when
// the bus goes away.
Status file_manager_show_items(const std::string& absolute_path) {
    const auto address = session_bus_address();
    if (!address) return err("no session bus");
    GError* e = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e);
    if (bus == nullptr) return gerror_status(e, "session bus");
    gchar* uri = g_filename_to_uri(absolute_path.c_str(), nullptr, &e);
    Status result;
    if (uri == nullptr) {
        result = gerror_status(e, "file URI");
    } else {
        const gchar* uris[] = {uri, nullptr};
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kFileManagerTimeoutMs,
            nullptr, &e);
        if (reply == nullptr)
            result = gerror_status(e, "file manager");
        else
            g_variant_unref(reply);
        g_free(uri);
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return result;
}

// The folder to open when no file manager answers: the path itself when it
// is a folder, else the folder that holds it.
std::string folder_of(const std::string& absolute_path) {
    struct stat st {};
    if (::stat(absolute_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return absolute_path;
    const auto slash = absolute_path.rfind('/');
    if (slash == std::string::npos) return absolute_path;
    return slash == 0 ? std::string("/") : absolute_path.substr(0, slash);
}

class DesktopOpener final : public Opener {
public:
    Status open(const OpenRequest& request) override {
        switch (request.form) {
            case OpenRequest::Form::Application:
                return spawn_detached({request.program.value_or(""), operand(request.target)});
            case OpenRequest::Form::Folder:
            case OpenRequest::Form::Default:
                return spawn_detached({"xdg-open", operand(request.target)});
        }
        return err("unknown open request");
    }
    Status show_items(const std::string& absolute_path) override {
        if (file_manager_show_items(absolute_path)) return {};
        return spawn_detached({"xdg-open", operand(folder_of(absolute_path))});
    }
    Status show_in_file_manager(const std::string& absolute_path) override {
        return file_manager_show_items(absolute_path);
    }
};

std::mutex g_mu;
std::shared_ptr<Opener> g_replacement;

}  // namespace

Status Opener::show_in_file_manager(const std::string& absolute_path) { return show_items(absolute_path); }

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
