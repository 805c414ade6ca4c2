// plugin:path|...: the path grammar of this system (POSIX paths) as pure
// functions, and the base directories a page may name, mapped onto the XDG
// folders the program uses.
#include "host/plugins/path_commands.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "context/permissions.h"
#include "host/plugins/plugins.h"
#include "host/plugins/shell_commands.h"
#include "lib/args.h"

namespace kelo::host::commands {

namespace {

// Stops at one character, so "/" and "//" both end as "/" and the root is not lost.
std::string strip_trailing_slashes(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

}  // namespace

// Splits at slashes and keeps a stack of names, where ".." removes the name before it.
// "/a/./b//../c" gives "/a/c", while "a/.." leaves nothing and gives ".". It works on the text
// alone, so symbolic links are not followed and the path need not exist.
std::string path_normalize(const std::string& path) {
    if (path.empty()) return ".";
    const bool absolute = path[0] == '/';
    std::vector<std::string> parts;
    std::size_t b = 0;
    while (b <= path.size()) {
        const auto e = std::min(path.find('/', b), path.size());
        const std::string part = path.substr(b, e - b);
        if (part == "..") {
            // A leading ".." is kept in a relative path, as in "../../x", and the next one does
            // not cancel it; at the root it is dropped, so "/../a" gives "/a".
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!absolute)
                parts.push_back(part);
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        b = e + 1;
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
    return out.empty() ? "." : out;
}

// A later absolute part does not start over: {"a", "/b"} joins to "a//b" and gives "a/b". With no
// non-empty part the result is ".".
std::string path_join(const std::vector<std::string>& paths) {
    std::string joined;
    for (const auto& p : paths) {
        if (p.empty()) continue;
        joined += joined.empty() ? p : "/" + p;
    }
    return path_normalize(joined);
}

// Walks back from the last part and stops at the first absolute one it meets: {"/a", "b", "/c",
// "d"} gives "/c/d" without using cwd. Parts go in at the front to keep their order.
std::string path_resolve(const std::vector<std::string>& paths, const std::string& cwd) {
    std::vector<std::string> used;
    for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
        if (it->empty()) continue;
        used.insert(used.begin(), *it);
        if ((*it)[0] == '/') return path_normalize(path_join(used));
    }
    used.insert(used.begin(), cwd);
    return path_normalize(path_join(used));
}

// The parent by text alone: "/a/b/" gives "/a", "/a" gives "/", and a bare name or "" gives ".".
std::string path_dirname(const std::string& path) {
    const std::string p = strip_trailing_slashes(path);
    const auto slash = p.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    // Repeated slashes before the last name go as well: "a//b" is cut to "a/" and then to "a".
    return strip_trailing_slashes(p.substr(0, slash));
}

std::string path_basename(const std::string& path, const std::optional<std::string>& ext) {
    const std::string p = strip_trailing_slashes(path);
    std::string name = p == "/" ? "" : p.substr(p.rfind('/') == std::string::npos ? 0 : p.rfind('/') + 1);
    // ext is compared as a literal suffix, dot included: "b.txt" with ".txt" gives "b", but with
    // "txt" it gives "b.". A name equal to ext stays whole.
    if (ext && !ext->empty() && name.size() > ext->size() && name.compare(name.size() - ext->size(), ext->size(), *ext) == 0)
        name.resize(name.size() - ext->size());
    return name;
}

std::string path_extname(const std::string& path) {
    const std::string name = path_basename(path, std::nullopt);
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return "";
    return name.substr(dot + 1);
}

Result<std::string> base_directory(const ShellHandle& h, std::string name) {
    if (!name.empty() && name[0] == '$') name.erase(0, 1);
    auto env = [&h](const std::string& n) { return h.env(n); };
    const std::string id = h.context().identifier;
    // An empty or relative value is ignored in favour of the fallback, so the result is absolute
    // as long as the fallback is.
    auto from_env = [&](const char* var, const std::string& fallback) {
        if (auto v = env(var); v && !v->empty() && (*v)[0] == '/') return *v;
        return fallback;
    };
    const std::string home = plugins::home_dir(env);
    const std::string cache = from_env("XDG_CACHE_HOME", home + "/.cache");
    // Maps a scope name to the two names user_folder takes, which can differ from it: "DOCUMENT"
    // is looked up with "DOCUMENTS" and "Documents".
    static const std::pair<const char*, std::pair<const char*, const char*>> kUserFolders[] = {
        {"AUDIO", {"MUSIC", "Music"}},         {"DESKTOP", {"DESKTOP", "Desktop"}},
        {"DOCUMENT", {"DOCUMENTS", "Documents"}}, {"DOWNLOAD", {"DOWNLOAD", "Downloads"}},
        {"PICTURE", {"PICTURES", "Pictures"}}, {"PUBLIC", {"PUBLICSHARE", "Public"}},
        {"TEMPLATE", {"TEMPLATES", "Templates"}}, {"VIDEO", {"VIDEOS", "Videos"}},
    };
    for (const auto& [key, folder] : kUserFolders) {
        if (name != key) continue;
        if (auto f = context::user_folder(env, folder.first, folder.second)) return *f;
        return err(fmt::format("the base directory `${}` is not available here", name));
    }
    if (name == "HOME") return home;
    if (name == "CONFIG") return plugins::config_home(env);
    if (name == "DATA" || name == "LOCALDATA") return plugins::data_home(env);
    if (name == "CACHE") return cache;
    if (name == "FONT") return plugins::data_home(env) + "/fonts";
    if (name == "EXE") return from_env("XDG_BIN_HOME", home + "/.local/bin");
    if (name == "TEMP") return from_env("TMPDIR", "/tmp");
    // Unlike CACHE or TEMP this has no fallback: an unset, empty or relative value is an error.
    if (name == "RUNTIME") {
        if (auto v = env("XDG_RUNTIME_DIR"); v && !v->empty() && (*v)[0] == '/') return *v;
        return err("the base directory `$RUNTIME` is not available here");
    }
    // The folder of the running executable, taken from the link's target: "/opt/k/app" gives
    // "/opt/k".
    if (name == "RESOURCE") {
        std::error_code ec;
        const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return err(fmt::format("the base directory `$RESOURCE` is not available here: {}", ec.message()));
        return exe.parent_path().string();
    }
    // APPDATA lies below the configuration home, although DATA is the data home; APPLOCALDATA is
    // the one that puts the identifier below the data home.
    if (name == "APPCONFIG" || name == "APPDATA") return plugins::config_home(env) + "/" + id;
    if (name == "APPLOCALDATA") return plugins::data_home(env) + "/" + id;
    if (name == "APPCACHE") return cache + "/" + id;
    if (name == "APPLOG") return plugins::log_directory(h);
    return err(fmt::format("unknown base directory `${}`", name));
}

namespace {

Result<std::vector<std::string>> string_list(const CommandCall& call, const char* key) {
    return list_arg<std::string>(call, key, "strings", [](const Value& p) -> std::optional<std::string> {
        if (!p.is_string()) return std::nullopt;
        return p.get<std::string>();
    });
}

std::string current_folder() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    // current_path can fail, for example when the folder was deleted; "/" then keeps the result of
    // path_resolve absolute.
    return ec ? std::string("/") : cwd.string();
}

template <class F>
Result<Value> with_path(const CommandCall& call, F body) {
    auto path = app::Args(call).string("path");
    if (!path) return std::move(path).take_error();
    return Value(body(*path));
}

Result<Value> resolve_directory(const ShellHandle& h, const CommandCall& call) {
    app::Args args(call);
    auto directory = args.string("directory");
    if (!directory) return std::move(directory).take_error();
    auto path = args.opt_string("path");
    if (!path) return std::move(path).take_error();
    auto base = base_directory(h, *directory);
    if (!base) return std::move(base).take_error();
    // A missing path becomes "", which path_join skips, so the base itself comes back, normalised.
    // An absolute path is appended to the base and does not replace it.
    return Value(path_join({*base, path->value_or("")}));
}

}  // namespace

bool path_command(const ShellHandle& h, const std::string& command, CommandCall& call) {
    // A placeholder that each known command replaces; an unknown one returns false before answer
    // is reached, so the call is still unanswered.
    Result<Value> r = err("");
    if (command == "normalize") r = with_path(call, path_normalize);
    else if (command == "dirname") r = with_path(call, path_dirname);
    else if (command == "extname") r = with_path(call, path_extname);
    else if (command == "is_absolute") r = with_path(call, [](const std::string& p) { return !p.empty() && p[0] == '/'; });
    else if (command == "basename") {
        auto ext = app::Args(call).opt_string("ext");
        if (!ext) r = std::move(ext).take_error();
        else r = with_path(call, [&](const std::string& p) { return path_basename(p, *ext); });
    } else if (command == "join" || command == "resolve") {
        auto paths = string_list(call, "paths");
        if (!paths) r = std::move(paths).take_error();
        else r = Value(command == "join" ? path_join(*paths) : path_resolve(*paths, current_folder()));
    } else if (command == "resolve_directory") r = resolve_directory(h, call);
    else return false;
    answer(call, std::move(r));
    return true;
}

}  // namespace kelo::host::commands
