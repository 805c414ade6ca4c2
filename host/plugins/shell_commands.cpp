/*
 * Routes shell calls to their command groups and keeps the table of listeners and resources that
 * those groups share. The table hangs on the shell handle as managed state and is reached through
 * holdings(), with entries filed under the web view's label. Helpers read and check arguments
 * first and touch the table last, so a bad argument changes nothing. When a web view goes, its
 * whole entry is taken out and its tray icons are removed from the backend.
 */
#include "host/plugins/shell_commands.h"

#include <fmt/format.h>

#include "lib/args.h"

namespace kelo::host::commands {

namespace {
// Holdings contains a mutex and can't be copied or moved; the shared pointer lets this state be
// passed by value while copies refer to the same table.
struct HoldingsState {
    std::shared_ptr<Holdings> holdings = std::make_shared<Holdings>();
};
}  // namespace

bool handle(const ShellHandle& h, const std::string& group, const std::string& command, CommandCall& call) {
    if (group == "app") return app_command(h, command, call);
    if (group == "event") return event_command(h, command, call);
    if (group == "window") return window_command(h, command, call);
    if (group == "webview") return webview_command(h, command, call);
    if (group == "path") return path_command(h, command, call);
    if (group == "resources") return resource_command(h, command, call);
    if (group == "image") return image_command(h, command, call);
    if (group == "menu") return menu_command(h, command, call);
    if (group == "tray") return tray_command(h, command, call);
    return false;
}

// Moves the whole entry out under the lock, so the caller can work on it without holding the lock.
// An unknown label gives empty holdings.
WebviewHoldings Holdings::take(const std::string& label) {
    std::lock_guard<std::mutex> lock(mu_);
    WebviewHoldings out;
    if (auto it = views_.find(label); it != views_.end()) {
        out = std::move(it->second);
        views_.erase(it);
    }
    return out;
}

void forget_webview(const ShellHandle& h, const std::string& label) {
    auto gone = holdings(h).take(label);
    // Tray icons also exist in the backend, so dropping the table entry alone would leave them on
    // screen.
    for (auto& [id, r] : gone.resources)
        if (auto* tray = std::get_if<TrayResource>(&r)) (void)h.remove_tray(tray->backend_id);
}

Holdings& holdings(const ShellHandle& h) {
    h.manage<HoldingsState>(HoldingsState{});  // the first caller installs it
    // The reference points into the managed state and is valid as long as that state lives.
    return *h.state<HoldingsState>()->holdings;
}

Result<Value> add_listener(const CommandCall& call, const std::string& kind) {
    auto event = app::Args(call).string("event");
    if (!event) return std::move(event).take_error();
    if (auto st = check_event_name(*event); !st) return std::move(st).take_error();
    auto& table = holdings(call.handle());
    const auto id = table.next_id();
    table.with(call.window_label, [&](WebviewHoldings& w) { w.listeners[id] = Listener{kind, *event}; });
    return Value(id);
}

Result<Value> drop_listener(const CommandCall& call, const std::string& kind, const char* id_key) {
    app::Args args(call);
    auto event = args.string("event");
    if (!event) return std::move(event).take_error();
    auto id = args.u32(id_key);
    if (!id) return std::move(id).take_error();
    const bool removed = holdings(call.handle()).with(call.window_label, [&](WebviewHoldings& w) {
        auto it = w.listeners.find(*id);
        // Id, kind and event must all match; a listener of another kind or event is reported as
        // not found and stays registered.
        if (it == w.listeners.end() || it->second.kind != kind || it->second.event != *event) return false;
        w.listeners.erase(it);
        return true;
    });
    if (!removed)
        return err(fmt::format("listener {} for `{}` not found in web view `{}`", *id, *event, call.window_label));
    return Value(nullptr);
}

std::string resource_not_found(std::uint64_t id, const std::string& label) {
    return fmt::format("resource id {} not found in web view `{}`", id, label);
}

void answer(CommandCall& call, Result<Value> result) {
    if (result)
        call.reply->resolve(std::move(*result));
    else
        call.reply->reject(result.error());
}

Result<WindowPtr> window_named(const ShellHandle& h, const std::string& label) {
    auto w = h.window(label);
    if (!w) return err(fmt::format("window `{}` not found", label));
    return w;
}

Result<WindowPtr> target_window(const CommandCall& call) {
    auto label = app::Args(call).opt_string("label");
    if (!label) return std::move(label).take_error();
    return window_named(call.handle(), label->value_or(call.window_label));
}

Status check_event_name(const std::string& name) {
    if (name.empty()) return err("event names must not be empty");
    // The host:: prefix matters: an unqualified call would find this function again and recurse
    // without end.
    return host::check_event_name(name);
}

}  // namespace kelo::host::commands
