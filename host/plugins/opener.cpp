// The opener plug-in: web, mail and telephone links (and, from the main
// window, the system settings pages) handed to the desktop's opener, and
// items shown in the file manager. The shell's scope check has admitted the
// URL before the command runs; everything goes through the one opener layer.
#include <sys/stat.h>

#include <fmt/format.h>

#include "file_ops/file_frame.h"
#include "host/plugins/plugin_args.h"
#include "host/plugins/plugins.h"
#include "support/log.h"
#include "support/opener.h"

namespace kelo::host::plugins {

namespace {

constexpr const char* kModule = "opener";

// The link script: a click that would open a link in a new window (or that
// asks for one with Ctrl or Shift) opens web, mail and telephone links
// outside the program.
constexpr const char* kLinkScript = R"JS((function () {
  document.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var path = e.composedPath ? e.composedPath() : [];
    var a = null;
    for (var i = 0; i < path.length; i++) { if (path[i] instanceof HTMLAnchorElement) { a = path[i]; break; } }
    if (!a || !a.href) return;
    if (!(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    var proto = new URL(a.href).protocol;
    if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(proto) < 0) return;
    e.preventDefault();
    window.__KELO__.invoke('plugin:opener|open_url', { url: a.href });
  });
})();)JS";

// The page may not name the program a URL opens with: that would let it
// start any program on the system.
Status refuse_named_program(const Value& args) {
    if (args.contains("with") && !args["with"].is_null())
        return err("opening with a named program is not allowed");
    return {};
}

Status reveal(const std::string& path) {
    if (auto st = file_ops::check_path(path); !st) return st;
    if (path.empty() || path[0] != '/') return err(fmt::format("not an absolute path: {}", path));
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return err(fmt::format("{}: {}", path, file_ops::os_error(errno)));
    return support::opener().show_items(path);
}

}  // namespace

Plugin opener() {
    Plugin p;
    p.name = "opener";
    p.page_script = kLinkScript;
    p.command = [](const ShellHandle&, const std::string& command, CommandCall& call) {
        const Value& args = json_args(call);
        Status outcome;
        if (command == "open_url") {
            auto url = required_string(args, call.name, "url");
            if (!url) {
                outcome = err(url.error());
            } else if (auto st = refuse_named_program(args); !st) {
                outcome = st;
            } else {
                outcome = support::opener().open(support::OpenRequest{support::OpenRequest::Form::Default, *url, {}});
                if (!outcome) HLOG(Warn, kModule, "[opener] cannot open a link: {}", outcome.error());
            }
        } else if (command == "reveal_item_in_dir") {
            // The items in `paths`, else the one in `path`; either of another kind is refused.
            std::vector<std::string> paths;
            auto many = opt_arg<std::vector<std::string>>(call, "paths");
            if (!many) {
                outcome = std::move(many).take_error();
            } else if (*many) {
                paths = std::move(**many);
            } else {
                auto one = opt_arg<std::string>(call, "path");
                if (!one) outcome = std::move(one).take_error();
                else if (*one) paths.push_back(std::move(**one));
            }
            if (outcome && paths.empty()) outcome = err(missing_field(call.name, "paths"));
            for (const auto& path : paths) {
                if (!outcome) break;
                outcome = reveal(path);
            }
        } else if (command == "open_path") {
            // The opener's scopes hold no paths, so no path may be opened.
            auto path = opt_arg<std::string>(call, "path");
            outcome = path ? err(fmt::format("Not allowed to open path {}", path->value_or("")))
                           : std::move(path).take_error();
        } else {
            return false;
        }
        if (outcome) call.reply->resolve(nullptr);
        else call.reply->reject(outcome.error());
        return true;
    };
    return p;
}

}  // namespace kelo::host::plugins
