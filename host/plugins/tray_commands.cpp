// plugin:tray|...: tray icons a page makes, shown beside the program's own.
// The backend knows each under an id of its own, so a page can never replace
// the program's icon; a choice of its menu goes to the menu's channel.
#include <fmt/format.h>

#include "host/plugins/plugin_args.h"
#include "host/plugins/shell_commands.h"
#include "lib/args.h"

namespace kelo::host::commands {

namespace {

// Joins the web view's label and the page's id, so two web views may both use the same id: "clock"
// in "main" becomes "page-main-clock".
std::string backend_id_of(const std::string& label, const std::string& id) { return fmt::format("page-{}-{}", label, id); }

// Shows the icon as it now is: created anew (the backend replaces one of the same id), or taken away.
Status show(const CommandCall& call, const TrayResource& t) {
    const ShellHandle h = call.handle();
    // Hiding takes the icon from the backend but leaves the resource in the table, so set_visible
    // can later build it again from the stored fields.
    if (!t.visible) return h.remove_tray(t.backend_id);
    TrayDefinition def;
    def.id = t.backend_id;
    def.tooltip = t.tooltip.empty() ? t.title : t.tooltip;
    def.menu_on_left_click = t.menu_on_left_click;
    if (t.icon) def.icon_png = image_png(call, *t.icon);
    // Covers both a tray without an icon and one whose image gave no PNG bytes.
    if (!def.icon_png) def.icon_png = h.context().default_window_icon_png;
    if (t.menu) {
        auto items = menu_items_of(call, *t.menu);
        if (!items) return std::move(items).take_error();
        // The tray menu is a flat list: separators and items with children of their own are left
        // out.
        for (const auto& item : *items)
            if (!item.separator && item.items.empty()) def.menu.items.push_back(MenuItem{item.id, item.text});
    }
    const std::string owner = call.window_label;
    const auto menu = t.menu;
    // The handler outlives this call, so it captures copies of the label and menu id, not the call
    // itself. The channel is looked up when a choice is made, and without a menu the choice is
    // dropped.
    def.on_menu_event = [owner, menu](const ShellHandle& handle, const std::string& item_id) {
        if (menu) send_choice(choice_channel(handle, owner, *menu, item_id), item_id);
    };
    return h.create_tray(std::move(def));
}

// Changes one field of the icon and shows it again.
template <class F>
Result<Value> change(const CommandCall& call, F edit) {
    auto rid = rid_arg(call);
    if (!rid) return std::move(rid).take_error();
    // Edits the stored tray under the table's lock and hands back a copy. show runs on that copy
    // after the lock is released, because the mutex is not recursive and any table lookup made
    // while showing would deadlock.
    auto changed = with_resource<TrayResource>(call, *rid, [&](TrayResource& t) -> Result<TrayResource> {
        if (auto st = edit(t); !st) return std::move(st).take_error();
        return t;
    });
    if (!changed) return std::move(changed).take_error();
    if (auto st = show(call, *changed); !st) return std::move(st).take_error();
    return Value(nullptr);
}

// read fixes how the argument is parsed and field where it lands, so one body serves text, flags
// and optional ids. The argument is read before the tray's own id, so a bad value is reported
// first and changes nothing.
template <class T, class Read>
Result<Value> set_field(const CommandCall& call, const char* key, Read read, T TrayResource::*field) {
    auto v = read(call, key);
    if (!v) return std::move(v).take_error();
    return change(call, [&](TrayResource& t) -> Status {
        t.*field = *v;
        return {};
    });
}

Result<Value> new_tray(const CommandCall& call) {
    auto options = plugins::options_arg(call);
    if (!options) return std::move(options).take_error();
    const Value& o = *options;
    auto channel = channel_arg(call);
    if (!channel) return std::move(channel).take_error();
    // Every option is read by kind before anything is made or shown.
    auto text = [&](const char* name) { return plugins::opt_member<std::string>(call, "options", o, name); };
    auto tooltip = text("tooltip");
    if (!tooltip) return std::move(tooltip).take_error();
    auto title = text("title");
    if (!title) return std::move(title).take_error();
    auto on_left = plugins::opt_member<bool>(call, "options", o, "menuOnLeftClick");
    if (!on_left) return std::move(on_left).take_error();
    auto menu = plugins::opt_member<std::uint32_t>(call, "options", o, "menu");
    if (!menu) return std::move(menu).take_error();
    auto icon = plugins::opt_member<std::uint32_t>(call, "options", o, "icon");
    if (!icon) return std::move(icon).take_error();
    auto given_id = text("id");
    if (!given_id) return std::move(given_id).take_error();
    TrayResource t;
    t.channel = *channel;
    t.tooltip = tooltip->value_or("");
    t.title = title->value_or("");
    t.menu_on_left_click = on_left->value_or(true);
    t.menu = *menu;
    t.icon = *icon;
    const std::string id = given_id->value_or("");
    // Ids need to be unique among this web view's trays, not across the program. An empty id skips
    // the search, since one is made from the resource id below.
    const bool taken = !id.empty() && holdings(call.handle()).with(call.window_label, [&](WebviewHoldings& w) {
        for (const auto& [rid, r] : w.resources)
            if (auto* other = std::get_if<TrayResource>(&r); other && other->id == id) return true;
        return false;
    });
    if (taken) return err(fmt::format("a tray icon with id `{}` already exists", id));
    // The resource is added before it is complete because its number may become its id. With no id
    // given and number 7 drawn in "main", the tray is called "7" and the backend id is
    // "page-main-7"; the finished copy is then written back over the first.
    const auto rid = add_resource(call, t);
    t.id = id.empty() ? fmt::format("{}", rid) : id;
    t.backend_id = backend_id_of(call.window_label, t.id);
    (void)with_resource<TrayResource>(call, rid, [&](TrayResource& held) {
        held = t;
        return Value(nullptr);
    });
    // If the icon can't be shown, the entry is taken back out, so the page isn't left with a
    // resource whose id it was never told.
    if (auto st = show(call, t); !st) {
        holdings(call.handle()).with(call.window_label, [&](WebviewHoldings& w) { w.resources.erase(rid); });
        return std::move(st).take_error();
    }
    // The page gets both the resource number, which later commands take, and the id, which may
    // have been made here.
    return Value{rid, t.id};
}

// Searches the calling web view's resources alone, so another web view's tray of the same id is
// not found.
std::optional<std::uint32_t> by_id(const CommandCall& call, const std::string& id) {
    return holdings(call.handle()).with(call.window_label, [&](WebviewHoldings& w) -> std::optional<std::uint32_t> {
        for (const auto& [rid, r] : w.resources)
            if (auto* t = std::get_if<TrayResource>(&r); t && t->id == id) return rid;
        return std::nullopt;
    });
}

// A resource id the command may go without (none: the field is cleared).
Result<std::optional<std::uint32_t>> opt_rid(const CommandCall& call, const char* key) {
    // With an empty result, set_field stores an empty optional: set_menu then removes the menu,
    // and set_icon falls back to the default window icon.
    return plugins::opt_arg<std::uint32_t>(call, key);
}

}  // namespace

// Each recognised command is answered here and returns true, failures included; false means the
// name is unknown and the call is still unanswered.
bool tray_command(const ShellHandle& h, const std::string& command, CommandCall& call) {
    auto str = [](const CommandCall& c, const char* k) { return app::Args(c).string(k); };
    auto flag = [](const CommandCall& c, const char* k) { return app::Args(c).boolean(k); };
    if (command == "new") answer(call, new_tray(call));
    else if (command == "get_by_id" || command == "remove_by_id") {
        auto id = app::Args(call).string("id");
        // answer returns nothing, so the comma expression supplies the true that ends the command.
        if (!id) return answer(call, std::move(id).take_error()), true;
        auto rid = by_id(call, *id);
        if (command == "get_by_id") return answer(call, rid ? Value(*rid) : Value(nullptr)), true;
        // Removing an id that isn't there still succeeds with null. Otherwise the table entry goes
        // first, then the backend icon, whose id is rebuilt by the same formula new_tray used.
        if (rid) {
            holdings(h).with(call.window_label, [&](WebviewHoldings& w) { w.resources.erase(*rid); });
            (void)h.remove_tray(backend_id_of(call.window_label, *id));
        }
        answer(call, Value(nullptr));
    } else if (command == "set_tooltip") answer(call, set_field(call, "tooltip", str, &TrayResource::tooltip));
    else if (command == "set_title") answer(call, set_field(call, "title", str, &TrayResource::title));
    else if (command == "set_visible") answer(call, set_field(call, "visible", flag, &TrayResource::visible));
    else if (command == "set_show_menu_on_left_click")
        answer(call, set_field(call, "onLeft", flag, &TrayResource::menu_on_left_click));
    else if (command == "set_menu") answer(call, set_field(call, "menu", opt_rid, &TrayResource::menu));
    else if (command == "set_icon") answer(call, set_field(call, "icon", opt_rid, &TrayResource::icon));
    else if (command == "set_icon_as_template") {
        // Template icons are a notion of other desktops: the icon stays as it is.
        auto rid = rid_arg(call);
        // Nothing is changed, but the id must still name a tray of this web view, or the call is
        // rejected.
        if (!rid) answer(call, std::move(rid).take_error());
        else answer(call, with_resource<TrayResource>(call, *rid, [](TrayResource&) { return Value(nullptr); }));
    } else if (command == "set_temp_dir_path") {
        // Icons are written to the program's runtime folder; the page's choice is not needed.
        answer(call, Value(nullptr));
    } else return false;
    return true;
}

}  // namespace kelo::host::commands
