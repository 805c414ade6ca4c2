#include "host/plugins/plugins.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "host/plugins/plugin_args.h"
#include "runtime/runtime.h"
#include "support/fd_io.h"
#include "support/url.h"

namespace kelo::host::plugins {
namespace fsys = std::filesystem;

namespace {

std::string os_error(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

Status mkdirs(const std::string& path, fsys::perms perms = fsys::perms::owner_all) {
    std::error_code ec;
    fsys::create_directories(path, ec);
    if (ec) return err(fmt::format("{} (os error {})", ec.message(), ec.value()));
    return {};
}

}  // namespace

std::string home_dir(const std::function<std::optional<std::string>(const std::string&)>& env) {
    if (auto h = env("HOME"); h && !h->empty()) return *h;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

std::string config_home(const std::function<std::optional<std::string>(const std::string&)>& env) {
    if (auto v = env("XDG_CONFIG_HOME"); v && !v->empty() && (*v)[0] == '/') return *v;
    return home_dir(env) + "/.config";
}

std::string data_home(const std::function<std::optional<std::string>(const std::string&)>& env) {
    if (auto v = env("XDG_DATA_HOME"); v && !v->empty() && (*v)[0] == '/') return *v;
    return home_dir(env) + "/.local/share";
}

// ---- single instance ----

Result<std::string> private_folder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return err(fmt::format("cannot create {}: {}", path, os_error(errno)));
    // Another local user may have made it first: look at what is there.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return err(fmt::format("cannot look at {}: {}", path, os_error(errno)));
    if (S_ISLNK(st.st_mode)) return err(fmt::format("{} is a symbolic link", path));
    if (!S_ISDIR(st.st_mode)) return err(fmt::format("{} is not a folder", path));
    if (st.st_uid != getuid()) return err(fmt::format("{} belongs to user {}, not to user {}", path, st.st_uid, getuid()));
    if ((st.st_mode & 077) != 0)
        return err(fmt::format("{} is open to other users (mode {:04o})", path, st.st_mode & 07777));
    return path;
}

Result<std::string> runtime_folder() {
    if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r == '/') {
        struct stat st {};
        if (::stat(r, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid()) return std::string(r);
    }
    return private_folder(fmt::format("/tmp/kelo-{}", getuid()));
}

namespace {

int make_socket(const std::string& path, sockaddr_un* addr) {
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof addr->sun_path) return -1;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

std::vector<std::string> own_args_and_cwd(std::string* cwd) {
    std::vector<std::string> args;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t start = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i] == '\0') {
            args.push_back(all.substr(start, i - start));
            start = i + 1;
        }
    }
    char buf[4096];
    *cwd = ::getcwd(buf, sizeof buf) ? buf : "";
    return args;
}

}  // namespace

Plugin single_instance(SecondInstanceCallback callback, std::function<Result<std::string>()> folder) {
    Plugin p;
    p.name = "single-instance";
    p.init = [callback, folder](const ShellHandle& h, const Value&) -> Status {
        auto found = folder();
        if (!found) {
            HLOG(Warn, "single_instance", "[single-instance] no private folder for the instance lock, running without "
                                          "the single-instance guard: {}",
                 found.error());
            return {};
        }
        const std::string dir = *found;
        const std::string id = h.context().identifier;
        const std::string lock_path = dir + "/" + id + ".lock";
        const std::string sock_path = dir + "/" + id + ".sock";
        const int lock_fd = ::open(lock_path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        if (lock_fd < 0) return err(fmt::format("cannot open {}: {}", lock_path, os_error(errno)));
        sockaddr_un addr{};
        if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
            // Another instance runs: hand over the arguments and end.
            std::string cwd;
            auto args = h.args();
            if (args.empty()) args = own_args_and_cwd(&cwd);
            char buf[4096];
            cwd = ::getcwd(buf, sizeof buf) ? buf : "";
            const std::string message = Value{{"args", args}, {"cwd", cwd}}.dump(-1, ' ', false, Value::error_handler_t::replace);
            for (int attempt = 0; attempt < 40; ++attempt) {
                const int fd = make_socket(sock_path, &addr);
                if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
                    fdio::write_all(fd, message);
                    ::shutdown(fd, SHUT_WR);
                    std::string ack;  // the running instance closes when it has read everything
                    (void)fdio::read_all(fd, ack, 16);
                    ::close(fd);
                    break;
                }
                if (fd >= 0) ::close(fd);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            std::fflush(stdout);
            std::fflush(stderr);
            std::_Exit(0);
        }
        ::unlink(sock_path.c_str());
        const int fd = make_socket(sock_path, &addr);
        if (fd < 0) return err(fmt::format("cannot create the instance socket: {}", os_error(errno)));
        const mode_t old = ::umask(0077);
        const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::umask(old);
        if (bound != 0 || ::listen(fd, 8) != 0) {
            const int e = errno;
            ::close(fd);
            return err(fmt::format("cannot listen on {}: {}", sock_path, os_error(e)));
        }
        std::weak_ptr<ShellCore> weak = h.core();
        std::thread([fd, weak, callback]() {
            for (;;) {
                const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) {
                    if (errno == EINTR) continue;
                    return;
                }
                ucred cred{};
                socklen_t len = sizeof cred;
                const bool same_user = ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
                std::string text;
                if (same_user) fdio::read_all(c, text, 1 << 20);
                ::close(c);
                if (!same_user) continue;
                Value msg = Value::parse(text, nullptr, false);
                if (!msg.is_object() || !msg["args"].is_array()) continue;
                std::vector<std::string> args;
                for (const auto& a : msg["args"])
                    if (a.is_string()) args.push_back(a.get<std::string>());
                const std::string cwd = msg.value("cwd", std::string());
                auto core = weak.lock();
                if (!core) return;
                core->backend().post_main([core, callback, args, cwd]() { callback(core->handle(), args, cwd); });
            }
        }).detach();
        (void)lock_fd;  // held for the life of the process
        return {};
    };
    return p;
}

// ---- log ----

std::string log_directory_for(const std::string& identifier,
                              const std::function<std::optional<std::string>(const std::string&)>& env) {
    return data_home(env) + "/" + identifier + "/logs";
}

std::string log_directory(const ShellHandle& h) {
    return log_directory_for(h.context().identifier, [&h](const std::string& n) { return h.env(n); });
}

namespace {
class StderrSink : public log::Sink {
public:
    void write(const log::Record&, const std::string& line) override {
        std::string out = line + "\n";
        std::fwrite(out.data(), 1, out.size(), stderr);
    }
};

class WebViewSink : public log::Sink {
public:
    WebViewSink(std::weak_ptr<ShellCore> core, std::function<bool(log::Level, const std::string&)> filter)
        : core_(std::move(core)), filter_(std::move(filter)) {}
    void write(const log::Record& record, const std::string& line) override {
        if (!filter_ || !filter_(record.level, record.target)) return;
        auto weak = core_;
        const int level = log::level_number(record.level);
        rt::spawn_task([weak, line, level]() {
            if (auto core = weak.lock())
                (void)core->handle().emit_all("log://log", Value{{"message", line}, {"level", level}});
        });
    }

private:
    std::weak_ptr<ShellCore> core_;
    std::function<bool(log::Level, const std::string&)> filter_;
};
}  // namespace

Plugin log_plugin(LogOptions options) {
    Plugin p;
    p.name = "log";
    p.command = page_log_command;
    p.init = [options](const ShellHandle& h, const Value&) -> Status {
        log::set_min_level(options.min_level);
        const std::string dir = log_directory(h);
        if (auto st = mkdirs(dir); !st) return err(fmt::format("cannot create the log folder {}: {}", dir, st.error()));
        std::string error;
        auto file = log::FileSink::open(dir + "/" + options.file_base_name + ".log", options.max_file_size, &error);
        if (!file) return err(fmt::format("cannot open the log file: {}", error));
        log::add_sink(file);
        if (options.to_stdout) {
            if (options.stdout_is_stderr)
                log::add_sink(std::make_shared<StderrSink>());
            else
                log::add_sink(std::make_shared<log::StdoutSink>());
        }
        log::add_sink(std::make_shared<WebViewSink>(h.core(), options.webview_filter));
        return {};
    };
    return p;
}

// ---- deep links ----

namespace {
struct DeepLinkState {
    std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<std::string>> schemes = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<std::vector<std::string>> current = std::make_shared<std::vector<std::string>>();
};
}  // namespace

std::optional<std::pair<std::string, std::string>> parse_absolute_url(const std::string& text) {
    auto parsed = url::parse(text);
    if (!parsed) return std::nullopt;
    return std::make_pair(url::serialize(*parsed), parsed->scheme);
}

Plugin deep_link() {
    Plugin p;
    p.name = "deep-link";
    p.init = [](const ShellHandle& h, const Value& cfg) -> Status {
        DeepLinkState st;
        if (cfg.is_object() && cfg.contains("desktop") && cfg["desktop"].is_object()) {
            const auto& d = cfg["desktop"];
            if (d.contains("schemes") && d["schemes"].is_array())
                for (const auto& s : d["schemes"])
                    if (s.is_string()) st.schemes->push_back(s.get<std::string>());
        }
        h.manage<DeepLinkState>(st);
        return {};
    };
    p.command = [](const ShellHandle& h, const std::string& command, CommandCall& call) {
        if (command == "get_current") {
            auto cur = deep_link_current(h);
            call.reply->resolve(cur.empty() ? Value(nullptr) : Value(cur));
            return true;
        }
        return false;
    };
    return p;
}

std::vector<std::string> deep_link_schemes(const ShellHandle& h) {
    auto* st = h.state<DeepLinkState>();
    if (!st) return {};
    std::lock_guard<std::mutex> lock(*st->mu);
    return *st->schemes;
}

void deep_link_set_current(const ShellHandle& h, const std::string& url) {
    auto* st = h.state<DeepLinkState>();
    if (!st) return;
    std::lock_guard<std::mutex> lock(*st->mu);
    *st->current = {url};
}

std::vector<std::string> deep_link_current(const ShellHandle& h) {
    auto* st = h.state<DeepLinkState>();
    if (!st) return {};
    std::lock_guard<std::mutex> lock(*st->mu);
    return *st->current;
}

// ---- process ----

Plugin process() {
    Plugin p;
    p.name = "process";
    p.command = [](const ShellHandle& h, const std::string& command, CommandCall& call) {
        if (command == "exit") {
            // The code is an i32 as given: a wider number must never wrap
            // into another code (the restart code among them).
            auto code = opt_arg<std::int32_t>(call, "code");
            if (!code) {
                call.reply->reject(code.error());
                return true;
            }
            call.reply->resolve(nullptr);
            h.exit(code->value_or(0));
            return true;
        }
        if (command == "restart") {
            call.reply->resolve(nullptr);
            h.restart();
            return true;
        }
        return false;
    };
    return p;
}

// ---- start at login ----

namespace {
struct AutostartState {
    std::vector<std::string> args;
};

std::string desktop_quote(const std::string& arg) {
    std::string out = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}
}  // namespace

Plugin autostart(std::vector<std::string> launch_args) {
    Plugin p;
    p.name = "autostart";
    p.init = [launch_args](const ShellHandle& h, const Value&) -> Status {
        h.manage<AutostartState>(AutostartState{launch_args});
        return {};
    };
    p.command = [](const ShellHandle& h, const std::string& command, CommandCall& call) {
        if (command == "is_enabled") {
            auto r = autostart_is_enabled(h);
            if (r) call.reply->resolve(*r); else call.reply->reject(r.error());
            return true;
        }
        if (command == "enable" || command == "disable") {
            auto st = command == "enable" ? autostart_enable(h) : autostart_disable(h);
            if (st) call.reply->resolve(nullptr); else call.reply->reject(st.error());
            return true;
        }
        return false;
    };
    return p;
}

std::string autostart_entry_path(const ShellHandle& h) {
    return config_home([&h](const std::string& n) { return h.env(n); }) + "/autostart/" + h.context().product_name +
           ".desktop";
}

Result<bool> autostart_is_enabled(const ShellHandle& h) {
    if (!h.state<AutostartState>()) return err("state not managed: the start-at-login plug-in is not registered");
    std::error_code ec;
    return fsys::exists(autostart_entry_path(h), ec);
}

Status autostart_enable(const ShellHandle& h) {
    auto* st = h.state<AutostartState>();
    if (!st) return err("state not managed: the start-at-login plug-in is not registered");
    const std::string path = autostart_entry_path(h);
    if (auto m = mkdirs(fsys::path(path).parent_path().string()); !m) return m;
    std::error_code ec;
    std::string exe = fsys::read_symlink("/proc/self/exe", ec).string();
    std::string exec = desktop_quote(exe);
    for (const auto& a : st->args) exec += " " + desktop_quote(a);
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" << h.context().product_name
            << "\nExec=" << exec << "\nStartupNotify=false\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
        if (!out) return err(fmt::format("cannot write {}", tmp));
    }
    fsys::rename(tmp, path, ec);
    if (ec) return err(fmt::format("{} (os error {})", ec.message(), ec.value()));
    return {};
}

Status autostart_disable(const ShellHandle& h) {
    std::error_code ec;
    fsys::remove(autostart_entry_path(h), ec);
    if (ec) return err(fmt::format("{} (os error {})", ec.message(), ec.value()));
    return {};
}

}  // namespace kelo::host::plugins
