// plugin:app|...: who the program is, from the context it was built with,
// and listener ids for application-level events.
#include <cstdlib>

#include <fmt/format.h>

#include "host/plugins/shell_commands.h"
#include "lib/args.h"

namespace kelo::host::commands {

namespace {

// How the program was packaged: only an AppImage says so itself.
Value bundle_type(const ShellHandle& h) {
    if (auto image = h.env("APPIMAGE"); image && !image->empty()) return "appimage";
    return nullptr;
}

Result<Value> register_listener(const CommandCall& call) {
    app::Args args(call);
    auto event = args.string("event");
    if (!event) return std::move(event).take_error();
    if (auto st = check_event_name(*event); !st) return std::move(st).take_error();
    return Value(add_listener(call, "app", *event));
}

Result<Value> remove_listener(const CommandCall& call) {
    app::Args args(call);
    auto event = args.string("event");
    if (!event) return std::move(event).take_error();
    auto id = args.u32("id");
    if (!id) return std::move(id).take_error();
    if (auto st = drop_listener(call, "app", *event, *id); !st) return std::move(st).take_error();
    return Value(nullptr);
}

}  // namespace

bool app_command(const ShellHandle& h, const std::string& command, CommandCall& call) {
    const auto& ctx = h.context();
    if (command == "name") answer(call, Value(ctx.product_name));
    else if (command == "version") answer(call, Value(ctx.version));
    else if (command == "identifier") answer(call, Value(ctx.identifier));
    else if (command == "shell_version") answer(call, Value(kShellVersion));
    else if (command == "bundle_type") answer(call, bundle_type(h));
    else if (command == "register_listener") answer(call, register_listener(call));
    else if (command == "remove_listener") answer(call, remove_listener(call));
    else return false;
    return true;
}

}  // namespace kelo::host::commands
