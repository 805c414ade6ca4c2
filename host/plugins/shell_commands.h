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

#include <fmt/format.h>

#include "host/core/core.h"
#include "lib/args.h"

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
bool resource_command(const ShellHandle& h, const std::string& command, CommandCall& call);

// ---- shared pieces ----

// Answers the call with the value or the failure text.
void answer(CommandCall& call, Result<Value> result);

// The window of that label, or "window `{label}` not found".
Result<WindowPtr> window_named(const ShellHandle& h, const std::string& label);
// The window the call names under "label", else the calling window.
Result<WindowPtr> target_window(const CommandCall& call);

// A page's event name: not empty, and as host::check_event_name allows.
Status check_event_name(const std::string& name);

// A page-made image: RGBA bytes, 4 per pixel.
struct ImageResource {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};
// A page-made menu or menu item: kind "Menu", "Submenu", "MenuItem", "Check",
// "Icon" or "Predefined" (a separator); menus list their items by id.
struct MenuResource {
    std::string kind;
    PageMenuItem item;                  // the item's own id, text and state
    std::vector<std::uint32_t> items;   // a menu's or submenu's items, in order
    std::optional<std::uint32_t> icon;  // an image resource
    std::optional<std::string> accelerator;
    // Where choices of this item (or menu) go: the channel of the document
    // that made it, which no later document of the web view takes over.
    std::shared_ptr<IpcChannel> channel;
};
// A page-made tray icon, shown through the backend under its own id.
struct TrayResource {
    std::string id;          // as the page named it
    std::string backend_id;  // as the backend knows it: never one of the program's own
    std::optional<std::uint32_t> menu;
    std::optional<std::uint32_t> icon;
    std::shared_ptr<IpcChannel> channel;
    std::string tooltip;
    std::string title;
    bool visible = true;
    bool menu_on_left_click = true;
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

// A listener id of the calling web view for the call's "event", and its
// removal by the id under id_key (only by that web view, for that event).
Result<Value> add_listener(const CommandCall& call, const std::string& kind);
Result<Value> drop_listener(const CommandCall& call, const std::string& kind, const char* id_key);

// "resource id {id} not found in web view `{label}`"
std::string resource_not_found(std::uint64_t id, const std::string& label);

// Puts a resource into the calling web view's table; its id.
std::uint32_t add_resource(const CommandCall& call, Resource resource);
template <class T>
struct Flat {
    using type = Result<T>;
};
template <class T>
struct Flat<Result<T>> {
    using type = Result<T>;
};
// Runs body on the calling web view's resource of that id and kind, under
// the table's lock; body may answer a value or a Result.
template <class T, class F>
auto with_resource(const CommandCall& call, std::uint32_t rid, F body) ->
    typename Flat<decltype(body(std::declval<T&>()))>::type {
    using Out = typename Flat<decltype(body(std::declval<T&>()))>::type;
    return holdings(call.handle()).with(call.window_label, [&](WebviewHoldings& w) -> Out {
        auto it = w.resources.find(rid);
        T* r = it == w.resources.end() ? nullptr : std::get_if<T>(&it->second);
        if (!r) return err(resource_not_found(rid, call.window_label));
        return body(*r);
    });
}
// A sequence under key whose every element take() accepts (it answers an
// empty optional for one it does not); else "expected a sequence of {what}".
template <class T, class Take>
Result<std::vector<T>> list_arg(const CommandCall& call, const char* key, const char* what, Take take) {
    auto v = app::Args(call).opt_value(key);
    if (!v) return std::move(v).take_error();
    std::vector<T> out;
    if (*v && (*v)->is_array()) {
        out.reserve((*v)->size());
        for (const auto& e : **v) {
            std::optional<T> t = take(e);
            if (!t) break;
            out.push_back(std::move(*t));
        }
        if (out.size() == (*v)->size()) return out;
    }
    return err(fmt::format("invalid args `{}` for command `{}`: expected a sequence of {}", key, call.name, what));
}

// Reads a resource id argument.
Result<std::uint32_t> rid_arg(const CommandCall& call, const char* key = "rid");
// Sends a choice (an item id) to a channel, when there is one; a channel
// closed since goes nowhere.
void send_choice(const std::shared_ptr<IpcChannel>& channel, const std::string& item_id);
// A menu resource as the host shows it (items that are gone are left out).
Result<std::vector<PageMenuItem>> menu_items_of(const CommandCall& call, std::uint32_t menu_rid);
// The channel a choice of this item goes to: the item's own, else its menu's.
std::shared_ptr<IpcChannel> choice_channel(const ShellHandle& h, const std::string& label, std::uint32_t menu_rid,
                                           const std::string& item_id);
// A channel argument of the calling document, when given.
Result<std::shared_ptr<IpcChannel>> channel_arg(const CommandCall& call, const char* key = "handler");

bool image_command(const ShellHandle& h, const std::string& command, CommandCall& call);
bool menu_command(const ShellHandle& h, const std::string& command, CommandCall& call);
bool tray_command(const ShellHandle& h, const std::string& command, CommandCall& call);
// An image resource as PNG bytes.
std::optional<std::string> image_png(const CommandCall& call, std::uint32_t rid);

}  // namespace kelo::host::commands
