// plugin:app|...: who the program is, from the context it was built with,
// and listener ids for application-level events.
#include <cstdlib>

#include <fmt/format.h>

#include "host/plugins/shell_commands.h"

namespace kelo::host::commands {

namespace {

// How the program was packaged: only an AppImage says so itself.
Value bundle_type(const ShellHandle& h) {
    if (auto image = h.env("APPIMAGE"); image && !image->empty()) return "appimage";
    return nullptr;
}

}  // namespace

bool app_command(const ShellHandle& h, const std::string& command, CommandCall& call) {
    const auto& ctx = h.context();
    if (command == "name") answer(call, Value(ctx.product_name));
    else if (command == "version") answer(call, Value(ctx.version));
    else if (command == "identifier") answer(call, Value(ctx.identifier));
    else if (command == "shell_version") answer(call, Value(kShellVersion));
    else if (command == "bundle_type") answer(call, bundle_type(h));
    else if (command == "register_listener") answer(call, add_listener(call, "app"));
    else if (command == "remove_listener") answer(call, drop_listener(call, "app", "id"));
    else return false;
    return true;
}

}  // namespace kelo::host::commands
