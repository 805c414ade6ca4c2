// plugin:menu|...: menus a page builds from items in its resource table and
// pops up over a window. A choice goes to the item's handler channel (else
// its menu's) as the item's id, and to the program's menu listeners.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>

#include <fmt/format.h>

#include "host/plugins/plugin_args.h"
#include "host/plugins/shell_commands.h"
#include "lib/args.h"

namespace kelo::host::commands {

namespace {

// Kinds are matched exactly, case included. The kind decides which options new_menu applies and
// whether the resource can be filled or popped up.
const char* const kKinds[] = {"Menu", "Submenu", "MenuItem", "Check", "Icon", "Predefined"};

bool holds_items(const MenuResource& m) { return m.kind == "Menu" || m.kind == "Submenu"; }

Value ids_of(std::uint32_t rid, const MenuResource& m) { return Value{rid, m.item.id}; }

// The menu resources of a web view, looked up without the lock (the caller holds it).
MenuResource* menu_in(WebviewHoldings& w, std::uint32_t rid) {
    // Null stands both for an unknown id and for a resource of another type, such as an image. The
    // pointer leads into the table itself, so it must not be used after the lock is released or
    // the entry erased.
    auto it = w.resources.find(rid);
    return it == w.resources.end() ? nullptr : std::get_if<MenuResource>(&it->second);
}

// Whether `inner` is `outer` or lies somewhere below it.
bool reaches(WebviewHoldings& w, std::uint32_t outer, std::uint32_t inner, int depth = 0) {
    // Equality is tested before the lookup, so an id reaches itself whatever it names. Add_items
    // relies on this to refuse putting a menu directly into itself.
    if (outer == inner) return true;
    MenuResource* m = menu_in(w, outer);
    if (!m || depth > 64) return false;
    for (auto child : m->items)
        if (reaches(w, child, inner, depth + 1)) return true;
    return false;
}

// Builds the tree a window shows from the flat table. A resource holds its children as ids, so the
// nested items are rebuilt on each call and a child's changed text shows at the next popup.
// Children no longer in the table are left out. The depth limit bounds the recursion: levels 0 to
// 64 are opened, and an item at level 65 comes out without children.
PageMenuItem shown_item(WebviewHoldings& w, const MenuResource& m, int depth) {
    PageMenuItem out = m.item;
    out.items.clear();
    if (!holds_items(m) || depth > 64) return out;
    for (auto child : m.items)
        if (MenuResource* c = menu_in(w, child)) out.items.push_back(shown_item(w, *c, depth + 1));
    return out;
}

// The first item below the menu with that id, depth first: its id and where its choice goes.
std::optional<std::pair<std::uint32_t, MenuResource*>> find_item(WebviewHoldings& w, std::uint32_t menu,
                                                                 const std::string& id, int depth = 0) {
    // The starting menu is not a candidate itself, just what lies below it. Ids given by a page
    // may repeat, so order matters: with a submenu holding `x` followed by a plain item `x`, the
    // one inside the submenu is found.
    MenuResource* m = menu_in(w, menu);
    if (!m || depth > 64) return std::nullopt;
    for (auto child : m->items) {
        MenuResource* c = menu_in(w, child);
        if (!c) continue;
        // A submenu with the wanted id is no match, since choices belong to plain items, but its
        // children are still searched below.
        if (c->item.id == id && !holds_items(*c)) return std::make_pair(child, c);
        if (auto found = find_item(w, child, id, depth + 1)) return found;
    }
    return std::nullopt;
}

// The items a page names, in the shapes it holds them: resource ids, or the
// [id, ...] pairs that `new` ([rid, id]) and `items` ([rid, kind]) answer.
// Absent or null names none; any other shape is refused.
Result<std::vector<std::uint32_t>> item_ids(const CommandCall& call, const Value* list) {
    std::vector<std::uint32_t> items;
    if (!list || list->is_null()) return items;
    auto refused = [&] { return err(fmt::format("invalid args `items` for command `{}`: expected resource ids", call.name)); };
    if (!list->is_array()) return refused();
    for (const auto& v : *list) {
        // A pair counts by its first element, so [5, [7, "save"]] names 5 and 7. An empty array is
        // read as it stands, is no integer and is refused. One bad entry refuses the whole list.
        auto id = json::read_integer<std::uint32_t>(v.is_array() && !v.empty() ? v[0] : v);
        if (!id) return refused();
        items.push_back(*id);
    }
    return items;
}

// Makes a resource in two stages: first the arguments are read and checked with nothing stored,
// then the resource is added and its id and children are filled in under the lock. An empty `kind`
// means the page names it in the call; create_default passes "Menu" instead.
Result<Value> new_menu(const CommandCall& call, std::string kind) {
    app::Args args(call);
    if (kind.empty()) {
        auto k = args.string("kind");
        if (!k) return std::move(k).take_error();
        kind = *k;
    }
    if (std::find(std::begin(kKinds), std::end(kKinds), kind) == std::end(kKinds))
        return err(fmt::format("unknown menu item kind `{}`", kind));
    auto options = plugins::options_arg(call);
    if (!options) return std::move(options).take_error();
    const Value& o = *options;
    auto items = item_ids(call, o.contains("items") ? &o["items"] : nullptr);
    if (!items) return std::move(items).take_error();
    auto channel = channel_arg(call);
    if (!channel) return std::move(channel).take_error();
    // Every option is read by kind before anything is made.
    auto text = [&](const char* name) { return plugins::opt_member<std::string>(call, "options", o, name); };
    auto flag = [&](const char* name) { return plugins::opt_member<bool>(call, "options", o, name); };
    auto label = text("text");
    if (!label) return std::move(label).take_error();
    auto enabled = flag("enabled");
    if (!enabled) return std::move(enabled).take_error();
    auto checked = flag("checked");
    if (!checked) return std::move(checked).take_error();
    auto predefined = text("item");
    if (!predefined) return std::move(predefined).take_error();
    auto accelerator = text("accelerator");
    if (!accelerator) return std::move(accelerator).take_error();
    auto icon = plugins::opt_member<std::uint32_t>(call, "options", o, "icon");
    if (!icon) return std::move(icon).take_error();
    auto id = text("id");
    if (!id) return std::move(id).take_error();
    MenuResource m;
    m.kind = kind;
    m.channel = *channel;
    m.item.text = label->value_or("");
    m.item.enabled = enabled->value_or(true);
    // The value is set for check items alone, and its presence is what item_field later uses to
    // tell them from other items.
    if (kind == "Check") m.item.checked = checked->value_or(false);
    if (kind == "Predefined") {
        // A predefined item without a name is a separator, the one predefined kind accepted.
        const std::string item = predefined->value_or("Separator");
        if (item != "Separator")
            return err(fmt::format("the predefined menu item {} is not available here", Value(item).dump()));
        m.item.separator = true;
    }
    m.accelerator = *accelerator;
    m.icon = *icon;
    const std::string given_id = id->value_or("");
    // The resource is added before its item id is settled, because the default id is the resource
    // id as text: resource 7 made without an `id` option, or with an empty one, gets "7".
    const auto rid = add_resource(call, m);
    return holdings(call.handle()).with(call.window_label, [&](WebviewHoldings& w) -> Result<Value> {
        MenuResource& made = *menu_in(w, rid);
        made.item.id = given_id.empty() ? fmt::format("{}", rid) : given_id;
        for (auto child : *items) {
            // Children are checked after the resource is in the table, so a failure must take it
            // out again or the page would hold a half-filled menu it was never told of. The test
            // against `rid` catches a page that guessed the new id. Erasing ends the life of
            // `made`, so the error is built from `child`.
            if (!menu_in(w, child) || child == rid) {
                w.resources.erase(rid);
                return err(resource_not_found(child, call.window_label));
            }
            made.items.push_back(child);
        }
        return ids_of(rid, made);
    });
}

// append, prepend and insert: the items go into the menu at a place.
Result<Value> add_items(const CommandCall& call, const std::string& command) {
    app::Args args(call);
    auto rid = rid_arg(call);
    if (!rid) return std::move(rid).take_error();
    auto list = args.opt_value("items");
    if (!list) return std::move(list).take_error();
    // An absent or null list names no items; the call then changes nothing but still checks that
    // the menu exists.
    auto items = item_ids(call, *list);
    if (!items) return std::move(items).take_error();
    std::optional<std::uint64_t> position;
    if (command == "insert") {
        auto p = args.u64("position");
        if (!p) return std::move(p).take_error();
        position = *p;
    }
    return holdings(call.handle()).with(call.window_label, [&](WebviewHoldings& w) -> Result<Value> {
        MenuResource* menu = menu_in(w, *rid);
        if (!menu || !holds_items(*menu)) return err(resource_not_found(*rid, call.window_label));
        for (auto child : *items) {
            // The loop checks each child before the insertion below, so one bad id leaves the menu
            // as it was.
            if (!menu_in(w, child)) return err(resource_not_found(child, call.window_label));
            // The walk starts at the child, not at the menu: if menu 1 holds submenu 2, adding 1
            // to 2 is refused because 1 already reaches 2. Without this a menu could contain
            // itself through its own children.
            if (reaches(w, child, *rid)) return err("a menu cannot hold itself");
        }
        // Append starts at the end and prepend at 0.
        std::size_t at = command == "append" ? menu->items.size() : 0;
        // A position past the end means the end: 9 in a menu of three items becomes 3. The minimum
        // is taken in 64 bits, before the cast could cut a large value short.
        if (position) at = static_cast<std::size_t>(std::min<std::uint64_t>(*position, menu->items.size()));
        // The items go in as one block and keep their order: prepending a, b to a menu of c gives
        // a, b, c. An id already in the menu is not filtered out, so an item may appear twice.
        menu->items.insert(menu->items.begin() + static_cast<std::ptrdiff_t>(at), items->begin(), items->end());
        return Value(nullptr);
    });
}

// Takes an item out by its id (`remove`) or by its place (`remove_at`); exactly one of `item` and
// `position` is set when the menu is looked up. What goes is the menu's link to the child: the
// child's own resource stays in the table and can be added again.
Result<Value> remove_item(const CommandCall& call, const std::string& command) {
    app::Args args(call);
    auto rid = rid_arg(call);
    if (!rid) return std::move(rid).take_error();
    std::optional<std::uint32_t> item;
    std::optional<std::uint64_t> position;
    if (command == "remove") {
        auto i = args.opt_value("item");
        if (!i) return std::move(i).take_error();
        const Value* v = *i;
        // The item may come as a bare id or as a pair whose first element is the id. An absent
        // argument is read as null below and refused.
        if (v && v->is_array() && !v->empty()) v = &(*v)[0];
        auto id = json::read_integer<std::uint32_t>(v ? *v : Value());
        if (!id) return err(fmt::format("invalid args `item` for command `{}`: expected a resource id", call.name));
        item = *id;
    } else {
        auto p = args.u64("position");
        if (!p) return std::move(p).take_error();
        position = *p;
    }
    return with_resource<MenuResource>(call, *rid, [&](MenuResource& m) -> Value {
        auto& v = m.items;
        if (item) {
            // When an id is in the menu more than once, the first is removed. An id that is not
            // there answers null, not an error.
            auto it = std::find(v.begin(), v.end(), *item);
            if (it == v.end()) return nullptr;
            v.erase(it);
            return Value(*item);
        }
        // The comparison is made in 64 bits before the casts below, so the index is in range once
        // they run. A position equal to the size already answers null.
        if (*position >= v.size()) return nullptr;
        const auto gone = v[static_cast<std::size_t>(*position)];
        v.erase(v.begin() + static_cast<std::ptrdiff_t>(*position));
        return Value(gone);
    });
}

Result<Value> list_items(const CommandCall& call) {
    auto rid = rid_arg(call);
    if (!rid) return std::move(rid).take_error();
    return holdings(call.handle()).with(call.window_label, [&](WebviewHoldings& w) -> Result<Value> {
        MenuResource* m = menu_in(w, *rid);
        if (!m) return err(resource_not_found(*rid, call.window_label));
        // Starting from an array makes a menu without items answer [] and not null.
        Value out = Value::array();
        for (auto child : m->items)
            if (MenuResource* c = menu_in(w, child)) out.push_back(Value{child, c->kind});
        return out;
    });
}

Result<Value> get_item(const CommandCall& call) {
    auto rid = rid_arg(call);
    if (!rid) return std::move(rid).take_error();
    auto id = app::Args(call).string("id");
    if (!id) return std::move(id).take_error();
    return holdings(call.handle()).with(call.window_label, [&](WebviewHoldings& w) -> Result<Value> {
        // The menu is looked up apart because find_item gives the same empty result for a missing
        // menu and for an id that matches nothing; the first is an error here, the second answers
        // null.
        if (!menu_in(w, *rid)) return err(resource_not_found(*rid, call.window_label));
        auto found = find_item(w, *rid, *id);
        return found ? Value{found->first, found->second->kind} : Value(nullptr);
    });
}

// The item queries and setters: one field each.
Result<Value> item_field(const CommandCall& call, const std::string& command) {
    auto rid = rid_arg(call);
    if (!rid) return std::move(rid).take_error();
    app::Args args(call);
    std::optional<Value> given;
    // The key stays null for the queries and for set_icon, which therefore skip the type check on
    // `given`.
    const char* key = command == "set_text" ? "text" : command == "set_enabled" ? "enabled"
                    : command == "set_checked" ? "checked" : command == "set_accelerator" ? "accelerator" : nullptr;
    std::optional<std::uint32_t> icon;  // set_icon's image id; none takes the icon away
    if (command == "set_icon") {
        auto n = plugins::opt_arg<std::uint32_t>(call, "icon");
        if (!n) return std::move(n).take_error();
        icon = *n;
    } else if (key) {
        auto v = args.opt_value(key);
        if (!v) return std::move(v).take_error();
        // An absent value is treated as null. That refuses set_text, set_enabled and set_checked,
        // which need a real value, while set_accelerator takes it as the wish to clear the
        // accelerator.
        given = *v ? **v : Value(nullptr);
        const bool fits = command == "set_text" ? given->is_string()
                          : command == "set_enabled" || command == "set_checked" ? given->is_boolean()
                                                                                 : given->is_string() || given->is_null();
        if (!fits) return err(fmt::format("invalid args `{}` for command `{}`: invalid type: {}", key, call.name,
                                          app::describe_unexpected(*given)));
    }
    // The argument has been checked by now, so the get calls below meet the type they expect.
    // Queries return at once; a setter changes its field and falls through to the null answer.
    return with_resource<MenuResource>(call, *rid, [&](MenuResource& m) -> Result<Value> {
        if (command == "text") return Value(m.item.text);
        if (command == "is_enabled") return Value(m.item.enabled);
        if (command == "is_checked") {
            if (!m.item.checked) return err(fmt::format("menu item {} is not a check item", *rid));
            return Value(*m.item.checked);
        }
        if (command == "set_text") m.item.text = given->get<std::string>();
        if (command == "set_enabled") m.item.enabled = given->get<bool>();
        if (command == "set_checked") {
            // Setting the mark does not turn another kind of item into a check item: without a
            // value from new_menu the call fails.
            if (!m.item.checked) return err(fmt::format("menu item {} is not a check item", *rid));
            m.item.checked = given->get<bool>();
        }
        if (command == "set_accelerator")
            m.accelerator = given->is_null() ? std::nullopt : std::optional<std::string>(given->get<std::string>());
        // The image id is stored as given, without looking the image up here.
        if (command == "set_icon") m.icon = icon;
        return Value(nullptr);
    });
}

// Takes a copy of the menu's items and hands it to the window. The copy fixes what is shown, while
// the channel for a choice is looked up only when the choice is made, so a handler is found by the
// state of the table at that moment.
Result<Value> popup(const CommandCall& call) {
    auto rid = rid_arg(call);
    if (!rid) return std::move(rid).take_error();
    app::Args args(call);
    auto label = args.opt_string("window");
    if (!label) return std::move(label).take_error();
    auto at = args.opt_value("at");
    if (!at) return std::move(at).take_error();
    std::optional<LogicalPosition> where;
    if (*at) {
        const Value& p = **at;
        if (!p.is_object() || !p.contains("x") || !p.contains("y") || !p["x"].is_number() || !p["y"].is_number())
            return err(fmt::format("invalid args `at` for command `{}`: expected {{\"x\": number, \"y\": number}}", call.name));
        const double x = p["x"].get<double>(), y = p["y"].get<double>();
        // Finiteness is tested first because comparisons with NaN are false and would let it
        // through. Coordinates of up to 2147483647 either way are accepted.
        if (!std::isfinite(x) || !std::isfinite(y) || std::abs(x) > 2147483647.0 || std::abs(y) > 2147483647.0)
            return err(fmt::format("invalid args `at` for command `{}`: the point lies outside every screen", call.name));
        where = LogicalPosition{x, y};
    }
    // The window named may be another than the caller's, but the menu still comes from the calling
    // window's table.
    auto window = window_named(call.handle(), label->value_or(call.window_label));
    if (!window) return std::move(window).take_error();
    auto items = menu_items_of(call, *rid);
    if (!items) return std::move(items).take_error();
    // The window keeps the callback: it holds the shell only weakly.
    std::weak_ptr<ShellCore> weak = call.core;
    // Resource ids are looked up per window, so the callback needs the label of the window that
    // owns the menu, not of the one showing it. The captures are copies, so the callback does not
    // refer to `call`.
    const std::string owner = call.window_label;
    const std::uint32_t menu = *rid;
    auto st = (*window)->popup_menu(std::move(*items), where, [weak, owner, menu](const std::string& item_id) {
        // If the shell is already gone, the choice is dropped. Otherwise the strong reference
        // keeps it alive until both the channel and the listeners have been told, in that order.
        auto core = weak.lock();
        if (!core) return;
        const ShellHandle h(core);
        send_choice(choice_channel(h, owner, menu, item_id), item_id);
        core->deliver_menu_event(item_id);
    });
    if (!st) return std::move(st).take_error();
    return Value(nullptr);
}

}  // namespace

// Answers the children of the menu, not the menu itself, and refuses a resource that is not a Menu
// or Submenu. The result is a copy that can be used after the lock is released.
Result<std::vector<PageMenuItem>> menu_items_of(const CommandCall& call, std::uint32_t menu_rid) {
    return holdings(call.handle()).with(call.window_label, [&](WebviewHoldings& w) -> Result<std::vector<PageMenuItem>> {
        MenuResource* m = menu_in(w, menu_rid);
        if (!m || !holds_items(*m)) return err(resource_not_found(menu_rid, call.window_label));
        return shown_item(w, *m, 0).items;
    });
}

// The item's own channel wins, then that of the menu that was popped up. A submenu in between is
// not asked: for an item without a channel in submenu 5 of menu 3, the channel of 3 is used. The
// result is null if neither has one or the menu is gone. The shared pointer keeps the channel
// alive outside the lock.
std::shared_ptr<IpcChannel> choice_channel(const ShellHandle& h, const std::string& label, std::uint32_t menu_rid,
                                           const std::string& item_id) {
    return holdings(h).with(label, [&](WebviewHoldings& w) -> std::shared_ptr<IpcChannel> {
        auto found = find_item(w, menu_rid, item_id);
        if (found && found->second->channel) return found->second->channel;
        MenuResource* m = menu_in(w, menu_rid);
        return m ? m->channel : nullptr;
    });
}

// False tells the caller that the command is unknown here and still unanswered. A known command
// returns true even when it fails, since the failure was its answer.
bool menu_command(const ShellHandle&, const std::string& command, CommandCall& call) {
    if (command == "new") answer(call, new_menu(call, ""));
    else if (command == "create_default") answer(call, new_menu(call, "Menu"));
    else if (command == "append" || command == "prepend" || command == "insert") answer(call, add_items(call, command));
    else if (command == "remove" || command == "remove_at") answer(call, remove_item(call, command));
    else if (command == "items") answer(call, list_items(call));
    else if (command == "get") answer(call, get_item(call));
    else if (command == "popup") answer(call, popup(call));
    else if (command == "text" || command == "set_text" || command == "is_enabled" || command == "set_enabled" ||
             command == "is_checked" || command == "set_checked" || command == "set_accelerator" || command == "set_icon")
        answer(call, item_field(call, command));
    else if (command == "set_as_app_menu" || command == "set_as_window_menu" || command == "set_as_help_menu_for_nsapp" ||
             command == "set_as_windows_menu_for_nsapp") {
        // The program's windows draw no menu bar; the menu is checked and stays the page's.
        auto rid = rid_arg(call);
        // Any menu resource passes the check, whatever its kind, and the answer is null.
        if (!rid) answer(call, std::move(rid).take_error());
        else answer(call, with_resource<MenuResource>(call, *rid, [](MenuResource&) { return Value(nullptr); }));
    } else return false;
    return true;
}

}  // namespace kelo::host::commands
