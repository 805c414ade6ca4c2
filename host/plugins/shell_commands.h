// The shell's own command groups that pages call as "plugin:<group>|<name>":
// app, event, window, webview, path, resources, image, menu and tray. They are
// part of the shell rather than registered plug-ins: every shell has them, and
// the permission tables decide which page may call which.
//
// Each command acts for the web view that called it; a window command acts on
// the calling window unless its arguments name another ("label"). What a web
// view holds (listener ids, resources) lives in a table of its own, is
// reachable only from that web view and goes when the web view goes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "host/core/core.h"

namespace kelo::host::commands {

// The version of the shell layer itself (`plugin:app|shell_version`).
inline constexpr const char* kShellVersion = "1.0.0";

// Routes one call of a shell group; false when the group or command is not the shell's.
bool handle(const ShellHandle& h, const std::string& group, const std::string& command, CommandCall& call);

// Drops what the web view held; the shell calls it when the web view goes.
void forget_webview(const ShellHandle& h, const std::string& label);

// ---- the groups ----
bool app_command(const ShellHandle& h, const std::string& command, CommandCall& call);
bool event_command(const ShellHandle& h, const std::string& command, CommandCall& call);
bool window_command(const ShellHandle& h, const std::string& command, CommandCall& call);
bool webview_command(const ShellHandle& h, const std::string& command, CommandCall& call);
bool path_command(const ShellHandle& h, const std::string& command, CommandCall& call);
bool resource_command(const ShellHandle& h, const std::string& group, const std::string& command, CommandCall& call);

// ---- shared pieces ----

// Answers the call with the value or the failure text.
void answer(CommandCall& call, Result<Value> result);

// The window of that label, or "window `{label}` not found".
Result<WindowPtr> window_named(const ShellHandle& h, const std::string& label);
// The window the call names under "label", else the calling window.
Result<WindowPtr> target_window(const CommandCall& call);

// Event names: letters and digits of any script, "-", "/", ":" and "_".
Status check_event_name(const std::string& name);

// A page-made image: RGBA bytes, 4 per pixel.
struct ImageResource {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};
// A page-made menu or menu item; a menu lists its items by id.
struct MenuResource {
    bool is_menu = false;
    PageMenuItem item;                  // a single item (kind, text, state)
    std::vector<std::uint32_t> items;   // a menu's or submenu's items, in order
    std::optional<std::uint32_t> icon;  // an image resource
    std::optional<std::string> accelerator;
    std::optional<std::uint32_t> channel;  // where choices of this menu's items go
};
// A page-made tray icon; shown through the backend under its id.
struct TrayResource {
    std::string id;
    std::optional<std::uint32_t> menu;
    std::string tooltip;
    std::string title;
    bool visible = true;
    bool menu_on_left_click = true;
    std::optional<std::string> icon_png;
};
using Resource = std::variant<ImageResource, MenuResource, TrayResource>;

struct Listener {
    std::string kind;  // "event" or "app"
    std::string event;
};

// What one web view holds.
struct WebviewHoldings {
    std::map<std::uint32_t, Listener> listeners;
    std::map<std::uint32_t, Resource> resources;
};

// Every web view's holdings, under one lock. Ids are drawn from one counter,
// so an id names at most one thing in the whole program.
class Holdings {
public:
    template <class F>
    auto with(const std::string& label, F body) {
        std::lock_guard<std::mutex> lock(mu_);
        return body(views_[label]);
    }
    std::uint32_t next_id() {
        std::lock_guard<std::mutex> lock(mu_);
        return next_++;
    }
    WebviewHoldings take(const std::string& label);

private:
    std::mutex mu_;
    std::uint32_t next_ = 1;
    std::map<std::string, WebviewHoldings> views_;
};
Holdings& holdings(const ShellHandle& h);

// A listener id of the calling web view, and its removal (only by that web view).
std::uint32_t add_listener(const CommandCall& call, const std::string& kind, const std::string& event);
Status drop_listener(const CommandCall& call, const std::string& kind, const std::string& event, std::uint32_t id);

// "resource id {id} not found in web view `{label}`"
std::string resource_not_found(std::uint64_t id, const std::string& label);

}  // namespace kelo::host::commands
