/*
 * Holds a constant table that pairs the full name of each plug-in or shell command with a text
 * describing its arguments, and gives two read-only ways into it: the whole table, or one row
 * found by binary search. Argument shapes that recur are macros, joined into the rows as adjacent
 * string literals and undefined again once the table is complete. The search relies on the rows
 * being in name order, which the compiler checks. Nothing here parses the texts or tests a call
 * against them, so a command that starts reading a different argument needs its row edited by
 * hand.
 */
#include "host/plugins/command_args.h"

#include <algorithm>
#include <iterator>

namespace kelo::host::plugins {

namespace {

// Shapes several commands share.
#define KELO_LABEL "label?: string"
// The image, menu, resources and tray rows use this 32-bit id; the cors-fetch, fs and updater rows
// use the 64-bit one below. Both arguments are called rid, so the width is the only difference a
// reader of the table sees, and a new row has to pick the one its command reads.
#define KELO_SHELL_RID "rid: u32"
// A row with more arguments adds them after the macro with its own leading comma, as updater's
// download does: "rid: u64, onEvent?: channel".
#define KELO_PLUGIN_RID "rid: u64"
// An element is either a bare number or a pair of a number and any value, and one list may mix the
// two. The remove row of the menu commands spells out the same element for its single item, so a
// change of the form belongs in both places.
#define KELO_MENU_ITEMS "items?: (u32 | [u32, any])[]"
// Only the braced object, without an argument name: create_default puts "options?: " in front. The
// items macro inside is expanded where a row uses this one, so both must stay defined until the
// table ends. The menu's new row does not use it, because its object also has checked and item; a
// member common to both is written twice.
#define KELO_MENU_OPTIONS                                                                                      \
    "{id?: string, text?: string, enabled?: bool, accelerator?: string, icon?: u32, " KELO_MENU_ITEMS "}"
// A member for the inside of an options object, so the row supplies the braces around it. The save
// row becomes "options?: {title?: string, defaultPath?: string, filters?: {name?: string,
// extensions: string[]}[]}".
#define KELO_FILE_FILTERS "filters?: {name?: string, extensions: string[]}[]"
// A whole argument, name included, shared by the fs rows write and write_file. The open row has
// its own list, since it also takes read and write.
#define KELO_WRITE_OPTIONS \
    "options?: {append?: bool, create?: bool, createNew?: bool, truncate?: bool, mode?: u64}"

// In name order: command_args() looks names up by halves.
constexpr CommandArgs kTable[] = {
    {"plugin:app|bundle_type", ""},
    {"plugin:app|identifier", ""},
    {"plugin:app|name", ""},
    {"plugin:app|register_listener", "event: string"},
    {"plugin:app|remove_listener", "event: string, id: u32"},
    {"plugin:app|shell_version", ""},
    {"plugin:app|version", ""},
    {"plugin:autostart|disable", ""},
    {"plugin:autostart|enable", ""},
    {"plugin:autostart|is_enabled", ""},
    {"plugin:cors-fetch|fetch",
     "clientConfig: {url: string, method?: string, headers?: [string, string][] | object, data?: bytes, "
     "redirect?: string, credentials?: string}"},
    {"plugin:cors-fetch|fetch_cancel", KELO_PLUGIN_RID},
    {"plugin:cors-fetch|fetch_cancel_body", KELO_PLUGIN_RID},
    {"plugin:cors-fetch|fetch_read_body", KELO_PLUGIN_RID},
    {"plugin:cors-fetch|fetch_send", KELO_PLUGIN_RID},
    {"plugin:dialog|open",
     "options?: {title?: string, defaultPath?: string, directory?: bool, multiple?: bool, " KELO_FILE_FILTERS "}"},
    {"plugin:dialog|save", "options?: {title?: string, defaultPath?: string, " KELO_FILE_FILTERS "}"},
    {"plugin:event|emit", "event: string, payload?: any"},
    {"plugin:event|emit_to", "target: string | {label: string} | {kind: \"Any\"}, event: string, payload?: any"},
    {"plugin:event|listen", "event: string"},
    {"plugin:event|unlisten", "event: string, eventId: u32"},
    {"plugin:fs|exists", "path: string"},
    {"plugin:fs|mkdir", "path: string, options?: {recursive?: bool, mode?: u64}"},
    {"plugin:fs|open",
     "path: string, options?: {read?: bool, write?: bool, append?: bool, truncate?: bool, create?: bool, "
     "createNew?: bool, mode?: u64}"},
    {"plugin:fs|read_dir", "path: string"},
    {"plugin:fs|read_file", "path: string"},
    {"plugin:fs|read_text_file", "path: string"},
    {"plugin:fs|read_text_file_lines", "path: string"},
    {"plugin:fs|read_text_file_lines_next", KELO_PLUGIN_RID},
    // Grant names of the plug-in's scope, not commands: nothing answers them.
    {"plugin:fs|scope-app-index", ""},
    {"plugin:fs|scope-app-recursive", ""},
    {"plugin:fs|unwatch", KELO_PLUGIN_RID},
    {"plugin:fs|watch", "paths: string | string[], options?: {recursive?: bool}, onEvent?: channel"},
    {"plugin:fs|write", "path: string, data: string, " KELO_WRITE_OPTIONS},
    {"plugin:fs|write_file", "path: string, data: bytes, " KELO_WRITE_OPTIONS},
    {"plugin:image|from_bytes", "bytes: bytes"},
    {"plugin:image|from_path", "path: string"},
    {"plugin:image|new", "rgba: bytes, width: u32, height: u32"},
    {"plugin:image|rgba", KELO_SHELL_RID},
    {"plugin:image|size", KELO_SHELL_RID},
    {"plugin:log|log", "level: u32, message: string"},
    {"plugin:menu|append", KELO_SHELL_RID ", " KELO_MENU_ITEMS},
    {"plugin:menu|create_default", "options?: " KELO_MENU_OPTIONS ", handler?: channel"},
    {"plugin:menu|get", KELO_SHELL_RID ", id: string"},
    {"plugin:menu|insert", KELO_SHELL_RID ", " KELO_MENU_ITEMS ", position: u64"},
    {"plugin:menu|is_checked", KELO_SHELL_RID},
    {"plugin:menu|is_enabled", KELO_SHELL_RID},
    {"plugin:menu|items", KELO_SHELL_RID},
    {"plugin:menu|new",
     "kind: string, options?: {id?: string, text?: string, enabled?: bool, checked?: bool, item?: string, "
     "accelerator?: string, icon?: u32, " KELO_MENU_ITEMS "}, handler?: channel"},
    {"plugin:menu|popup", KELO_SHELL_RID ", window?: string, at?: {x: number, y: number}"},
    {"plugin:menu|prepend", KELO_SHELL_RID ", " KELO_MENU_ITEMS},
    {"plugin:menu|remove", KELO_SHELL_RID ", item: u32 | [u32, any]"},
    {"plugin:menu|remove_at", KELO_SHELL_RID ", position: u64"},
    {"plugin:menu|set_accelerator", KELO_SHELL_RID ", accelerator?: string"},
    {"plugin:menu|set_as_app_menu", KELO_SHELL_RID},
    {"plugin:menu|set_as_help_menu_for_nsapp", KELO_SHELL_RID},
    {"plugin:menu|set_as_window_menu", KELO_SHELL_RID},
    {"plugin:menu|set_as_windows_menu_for_nsapp", KELO_SHELL_RID},
    {"plugin:menu|set_checked", KELO_SHELL_RID ", checked: bool"},
    {"plugin:menu|set_enabled", KELO_SHELL_RID ", enabled: bool"},
    {"plugin:menu|set_icon", KELO_SHELL_RID ", icon?: u32"},
    {"plugin:menu|set_text", KELO_SHELL_RID ", text: string"},
    {"plugin:menu|text", KELO_SHELL_RID},
    {"plugin:opener|open_path", "path?: string"},
    {"plugin:opener|open_url", "url: string, with?: null"},
    {"plugin:opener|reveal_item_in_dir", "paths?: string[], path?: string"},
    {"plugin:os|arch", ""},
    {"plugin:os|exe_extension", ""},
    {"plugin:os|family", ""},
    {"plugin:os|locale", ""},
    {"plugin:os|os_type", ""},
    {"plugin:os|platform", ""},
    {"plugin:os|version", ""},
    {"plugin:path|basename", "path: string, ext?: string"},
    {"plugin:path|dirname", "path: string"},
    {"plugin:path|extname", "path: string"},
    {"plugin:path|is_absolute", "path: string"},
    {"plugin:path|join", "paths: string[]"},
    {"plugin:path|normalize", "path: string"},
    {"plugin:path|resolve", "paths: string[]"},
    {"plugin:path|resolve_directory", "directory: string, path?: string"},
    {"plugin:process|exit", "code?: i32"},
    {"plugin:process|restart", ""},
    {"plugin:resources|close", KELO_SHELL_RID},
    {"plugin:tray|get_by_id", "id: string"},
    {"plugin:tray|new",
     "options?: {id?: string, menu?: u32, icon?: u32, tooltip?: string, title?: string, menuOnLeftClick?: bool}, "
     "handler?: channel"},
    {"plugin:tray|remove_by_id", "id: string"},
    {"plugin:tray|set_icon", KELO_SHELL_RID ", icon?: u32"},
    {"plugin:tray|set_icon_as_template", KELO_SHELL_RID},
    {"plugin:tray|set_menu", KELO_SHELL_RID ", menu?: u32"},
    {"plugin:tray|set_show_menu_on_left_click", KELO_SHELL_RID ", onLeft: bool"},
    {"plugin:tray|set_temp_dir_path", ""},
    {"plugin:tray|set_title", KELO_SHELL_RID ", title: string"},
    {"plugin:tray|set_tooltip", KELO_SHELL_RID ", tooltip: string"},
    {"plugin:tray|set_visible", KELO_SHELL_RID ", visible: bool"},
    {"plugin:updater|check", ""},
    {"plugin:updater|download", KELO_PLUGIN_RID ", onEvent?: channel"},
    {"plugin:updater|download_and_install", KELO_PLUGIN_RID ", onEvent?: channel"},
    {"plugin:updater|install", KELO_PLUGIN_RID},
    {"plugin:webview|get_all_webviews", ""},
    {"plugin:webview|internal_toggle_devtools", KELO_LABEL},
    {"plugin:webview|print", KELO_LABEL},
    {"plugin:webview|webview_position", KELO_LABEL},
    {"plugin:webview|webview_size", KELO_LABEL},
    {"plugin:window|available_monitors", ""},
    {"plugin:window|center", KELO_LABEL},
    {"plugin:window|close", KELO_LABEL},
    {"plugin:window|current_monitor", KELO_LABEL},
    {"plugin:window|cursor_position", KELO_LABEL},
    {"plugin:window|get_all_windows", ""},
    {"plugin:window|hide", KELO_LABEL},
    {"plugin:window|inner_position", KELO_LABEL},
    {"plugin:window|inner_size", KELO_LABEL},
    {"plugin:window|internal_toggle_maximize", KELO_LABEL},
    {"plugin:window|is_always_on_top", KELO_LABEL},
    {"plugin:window|is_closable", KELO_LABEL},
    {"plugin:window|is_decorated", KELO_LABEL},
    {"plugin:window|is_enabled", KELO_LABEL},
    {"plugin:window|is_focused", KELO_LABEL},
    {"plugin:window|is_fullscreen", KELO_LABEL},
    {"plugin:window|is_maximizable", KELO_LABEL},
    {"plugin:window|is_maximized", KELO_LABEL},
    {"plugin:window|is_minimizable", KELO_LABEL},
    {"plugin:window|is_minimized", KELO_LABEL},
    {"plugin:window|is_resizable", KELO_LABEL},
    {"plugin:window|is_visible", KELO_LABEL},
    {"plugin:window|maximize", KELO_LABEL},
    {"plugin:window|minimize", KELO_LABEL},
    {"plugin:window|monitor_from_point", "x: number, y: number"},
    {"plugin:window|outer_position", KELO_LABEL},
    {"plugin:window|outer_size", KELO_LABEL},
    {"plugin:window|primary_monitor", ""},
    {"plugin:window|scale_factor", KELO_LABEL},
    {"plugin:window|set_focus", KELO_LABEL},
    {"plugin:window|set_focusable", KELO_LABEL ", value: bool"},
    {"plugin:window|set_position", KELO_LABEL ", x: number, y: number"},
    {"plugin:window|set_resizable", KELO_LABEL ", value: bool"},
    {"plugin:window|set_size", KELO_LABEL ", width: number, height: number"},
    {"plugin:window|show", KELO_LABEL},
    {"plugin:window|start_dragging", KELO_LABEL},
    {"plugin:window|theme", KELO_LABEL},
    {"plugin:window|title", KELO_LABEL},
    {"plugin:window|toggle_maximize", KELO_LABEL},
};

#undef KELO_LABEL
#undef KELO_SHELL_RID
#undef KELO_PLUGIN_RID
#undef KELO_MENU_ITEMS
#undef KELO_MENU_OPTIONS
#undef KELO_FILE_FILTERS
#undef KELO_WRITE_OPTIONS

// Both the compile-time check and the lookup use this one comparison, so they cannot disagree
// about the order; constexpr is what lets the check call it. Names compare byte by byte and args
// plays no part. An underscore sorts before the lower-case letters, so set_as_window_menu comes
// before set_as_windows_menu_for_nsapp, and a name comes before its own extensions, as fetch
// before fetch_cancel.
constexpr bool by_name(const CommandArgs& a, const CommandArgs& b) { return a.name < b.name; }
// A row put in the wrong place stops the build; without this the binary search could miss names
// that are in the table. Equal neighbours still count as sorted, so a name entered twice compiles,
// and the lookup answers with the first of the two.
static_assert(std::is_sorted(std::begin(kTable), std::end(kTable), by_name), "keep the table in name order");

}  // namespace

// The span takes its length from the array, so a new row needs no count changed. It and the texts
// it leads to refer to static storage and stay valid for the whole run. The two fs scope rows are
// included, so a caller listing commands meets them too, with empty arguments.
std::span<const CommandArgs> command_arg_table() { return kTable; }

// An empty text and no result mean different things: "plugin:app|name" gives "", a command without
// arguments, while an unknown name gives nullopt. Callers should test the optional before the
// text. The match is exact, including case and the "plugin:" prefix. The view returned points into
// the table, not into the name passed in, so it may outlive that name.
std::optional<std::string_view> command_args(std::string_view name) {
    // The search needs a value of the row type, so the name is wrapped in a temporary row whose
    // args stay empty, which by_name never looks at. The result is the first row whose name is not
    // less than the one sought.
    const auto it = std::lower_bound(std::begin(kTable), std::end(kTable), CommandArgs{name, {}}, by_name);
    // That row need not be a match: "plugin:app|nam" lands on "plugin:app|name", hence the second
    // test. A name after the last row, such as "plugin:zoom", gives the end position, which must
    // not be dereferenced, so the end test comes first.
    if (it == std::end(kTable) || it->name != name) return std::nullopt;
    return it->args;
}

}  // namespace kelo::host::plugins
