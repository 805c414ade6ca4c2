// agent_open: a URL, a file or a folder opened the way the user would, or
// handed to a program the agent names. Nothing waits for the opened program.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "agent_tools/agent_commands.h"
#include "file_ops/file_frame.h"
#include "runtime/runtime.h"
#include "support/opener.h"
#include "support/quote.h"

namespace kelo::agent {

namespace {

using support::OpenRequest;

// Only these exact, case-sensitive prefixes make a URL; everything else is a path.
bool is_url(std::string_view target) {
    for (std::string_view prefix : {"http://", "https://", "mailto:", "file://"})
        if (target.substr(0, prefix.size()) == prefix) return true;
    return false;
}

// A path as the opener is to read it: "./" before a relative one, so that
// no name is taken for an option ("-notes.txt") or for a URL
// ("notes:v2.txt"). The answers still name the target as passed.
std::string as_path(const std::string& target) { return target.starts_with('/') ? target : "./" + target; }

std::string failed(const std::string& target, const std::string& why) {
    return fmt::format("Failed to open {}: {}", quote::path(target), why);
}

Status stat_path(const std::string& path, struct stat& st) {
    if (auto ok = file_ops::check_path(path); !ok) return ok;
    if (::stat(path.c_str(), &st) != 0) return err(file_ops::os_error(errno));
    return {};
}

// Shows an existing folder in the file manager; any failure is the caller's
// cue to fall back to the folder request.
Status show_folder(const std::string& target) {
    char resolved[PATH_MAX];
    if (::realpath(target.c_str(), resolved) == nullptr) return err(file_ops::os_error(errno));
    return support::opener().show_in_file_manager(resolved);
}

Result<std::string> open_target(std::string target, std::optional<std::string> application) {
    auto send = [&target](const OpenRequest& request) -> Result<std::string> {
        if (auto st = support::opener().open(request); !st) return err(failed(target, st.error()));
        return fmt::format("Opened {}", target);
    };
    if (application) return send(OpenRequest{OpenRequest::Form::Application, target, std::move(application)});
    struct stat st {};
    if (!is_url(target)) {
        if (auto found = stat_path(target, st); !found) return err(failed(target, found.error()));
    }
    // A link to a folder counts as the folder: the metadata follows links.
    const bool folder = stat_path(target, st) && S_ISDIR(st.st_mode);
    if (folder) {
        if (show_folder(target)) return fmt::format("Opened {}", target);
        return send(OpenRequest{OpenRequest::Form::Folder, as_path(target), std::nullopt});
    }
    return send(OpenRequest{OpenRequest::Form::Default, is_url(target) ? target : as_path(target), std::nullopt});
}

}  // namespace

Result<Value> agent_open(const std::string& target, std::optional<std::string> application) {
    auto text = rt::run_blocking_result(
        [target, application]() mutable { return open_target(std::move(target), std::move(application)); });
    if (!text) return std::move(text).take_error();
    return Value(std::move(*text));
}

}  // namespace kelo::agent
