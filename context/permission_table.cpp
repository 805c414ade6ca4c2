// The program's grants: which plug-in commands each window's page may call.
#include <cstdlib>
#include <cstdio>
#include <initializer_list>

#include "context/permissions.h"

namespace kelo::context {

namespace {

// Grant kinds: 'M' the main window (and "notification"), 'P' the companion
// window, '1' the main window with the system-settings scope (id 1).
struct Group {
    // Each letter becomes one grant for each key of the group, in the order written and with
    // repeats kept: "MMP" gives two main-window grants and one companion grant. A repeated letter
    // widens nothing, but the grant then appears twice in the access a call receives.
    const char* kinds;
    // Full command names as they arrive in a request. The lookup is an exact find, so a misspelled
    // key grants nothing to the command it was meant for.
    std::initializer_list<const char*> keys;
};

// A command that stands in no group is refused in every window, because the check fails when
// allow_table has no entry for it. A grant here is only the first gate: file commands that take a
// path, and the opener's open_url and open_path, must also pass the scope entries set further
// down.
const Group kGroups[] = {
    {"M",
     {"plugin:autostart|disable", "plugin:autostart|enable", "plugin:autostart|is_enabled",
      "plugin:cors-fetch|fetch", "plugin:cors-fetch|fetch_cancel", "plugin:cors-fetch|fetch_cancel_body",
      "plugin:cors-fetch|fetch_read_body", "plugin:cors-fetch|fetch_send",
      "plugin:dialog|open", "plugin:dialog|save",
      "plugin:fs|exists", "plugin:fs|open", "plugin:fs|read_dir", "plugin:fs|read_file", "plugin:fs|read_text_file",
      "plugin:fs|read_text_file_lines", "plugin:fs|read_text_file_lines_next", "plugin:fs|scope-app-index",
      "plugin:fs|scope-app-recursive", "plugin:fs|unwatch", "plugin:fs|watch", "plugin:fs|write",
      "plugin:fs|write_file",
      "plugin:opener|open_path",
      "plugin:process|exit", "plugin:process|restart",
      "plugin:updater|check", "plugin:updater|download", "plugin:updater|download_and_install",
      "plugin:updater|install",
      "plugin:webview|print",
      "plugin:window|center", "plugin:window|close", "plugin:window|hide", "plugin:window|maximize",
      "plugin:window|minimize", "plugin:window|set_focus", "plugin:window|set_focusable",
      "plugin:window|set_position", "plugin:window|set_resizable", "plugin:window|set_size", "plugin:window|show",
      "plugin:window|toggle_maximize"}},
    {"MP",
     {"plugin:app|bundle_type", "plugin:app|identifier", "plugin:app|name", "plugin:app|register_listener",
      "plugin:app|remove_listener", "plugin:app|version", "plugin:app|shell_version",
      "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba",
      "plugin:image|size",
      "plugin:log|log",
      "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert",
      "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new",
      "plugin:menu|popup", "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at",
      "plugin:menu|set_accelerator", "plugin:menu|set_as_app_menu", "plugin:menu|set_as_help_menu_for_nsapp",
      "plugin:menu|set_as_window_menu", "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked",
      "plugin:menu|set_enabled", "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text",
      "plugin:os|arch", "plugin:os|exe_extension", "plugin:os|family", "plugin:os|locale", "plugin:os|os_type",
      "plugin:os|platform", "plugin:os|version",
      "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute",
      "plugin:path|join", "plugin:path|normalize", "plugin:path|resolve", "plugin:path|resolve_directory",
      "plugin:resources|close",
      "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
      "plugin:tray|set_icon_as_template", "plugin:tray|set_menu", "plugin:tray|set_show_menu_on_left_click",
      "plugin:tray|set_temp_dir_path", "plugin:tray|set_title", "plugin:tray|set_tooltip",
      "plugin:tray|set_visible",
      "plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools",
      "plugin:webview|webview_position", "plugin:webview|webview_size",
      "plugin:window|start_dragging"}},
    {"MMP",
     {"plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
      "plugin:window|available_monitors", "plugin:window|current_monitor", "plugin:window|cursor_position",
      "plugin:window|get_all_windows", "plugin:window|inner_position", "plugin:window|inner_size",
      "plugin:window|internal_toggle_maximize", "plugin:window|is_always_on_top", "plugin:window|is_closable",
      "plugin:window|is_decorated", "plugin:window|is_enabled", "plugin:window|is_focused",
      "plugin:window|is_fullscreen", "plugin:window|is_maximizable", "plugin:window|is_minimizable",
      "plugin:window|is_minimized", "plugin:window|is_resizable", "plugin:window|is_visible",
      "plugin:window|monitor_from_point", "plugin:window|outer_position", "plugin:window|outer_size",
      "plugin:window|primary_monitor", "plugin:window|scale_factor", "plugin:window|theme",
      "plugin:window|title"}},
    {"MMMP", {"plugin:window|is_maximized"}},
    {"MM", {"plugin:fs|mkdir", "plugin:opener|reveal_item_in_dir"}},
    {"M1", {"plugin:opener|open_url"}},
};

// The permission manifests published by the shell and its plug-ins, by
// identifier, with the plug-in name their commands are called under.
const std::pair<const char*, const char*> kManifests[] = {
    {"autostart", "autostart"}, {"core", ""},          {"core:app", "app"},           {"core:event", "event"},
    {"core:image", "image"},    {"core:menu", "menu"}, {"core:path", "path"},         {"core:resources", "resources"},
    {"core:tray", "tray"},      {"core:webview", "webview"}, {"core:window", "window"}, {"cors-fetch", "cors-fetch"},
    {"deep-link", "deep-link"}, {"dialog", "dialog"},  {"fs", "fs"},                  {"log", "log"},
    {"opener", "opener"},       {"os", "os"},          {"process", "process"},        {"updater", "updater"},
};

// Turns a constant label into a compiled pattern, or ends the program. The only text compile
// rejects is one that ends in a lone backslash.
GlobPattern pattern(const char* label) {
    auto p = GlobPattern::compile(label);
    if (!p) {
        // Constant labels; a failure here is a broken build.
        std::fprintf(stderr, "%s\n", p.error().c_str());
        std::abort();
    }
    return std::move(p).value();
}

// Only 'P' is singled out; each other letter takes the main-window branch, so a new kind needs its
// own case here or it silently becomes a main-window grant. Origin and webview patterns keep their
// defaults.
PermissionGrant grant(char kind) {
    PermissionGrant g;
    if (kind == 'P') {
        g.window_patterns = {pattern("pet")};
    } else {
        g.window_patterns = {pattern("main"), pattern("notification")};
        // The number must equal the key used for grant_scopes below. collect_call_scope skips an
        // id it cannot find, so a mismatch would make the system-settings addresses refused
        // without any other sign.
        if (kind == '1') g.scope_id = 1;
    }
    return g;
}

}  // namespace

// Fills the allow table from the groups, then the scopes, and last the manifests, which are
// derived from the finished allow table and would come out empty if built earlier.
PermissionAuthority build_permission_authority() {
    PermissionAuthority a;
    for (const auto& group : kGroups)
        for (const char* key : group.keys) {
            // The subscript creates the entry on first use and returns the same one afterwards, so
            // a key listed in two groups would collect the grants of both.
            auto& grants = a.allow_table[key];
            for (const char* k = group.kinds; *k; ++k) grants.push_back(grant(*k));
        }
    // These two entries reach a call only through a grant with scope id 1, which here means
    // open_url. Schemes must be written in lower case, since matching lowers the scheme of the
    // address but not the pattern: "MS-Settings:display" is compared as "ms-settings:display" and
    // fits "ms-settings:*".
    a.grant_scopes[1] = GrantScope{{Value{{"url", "x-apple.systempreferences:*"}}, Value{{"url", "ms-settings:*"}}}, {}};
    a.plugin_scopes["fs"] = PluginWideScope{{Value{{"path", "$DOWNLOAD"}}, Value{{"path", "$DOWNLOAD/**"}}}, {}};
    // Plug-in-wide entries hold for each opener call, whichever grant admitted it. They carry only
    // "url" texts, so they have no say over open_path, which looks for "path" entries.
    a.plugin_scopes["opener"] = PluginWideScope{{Value{{"url", "mailto:*"}}, Value{{"url", "tel:*"}},
                                                 Value{{"url", "http://*"}}, Value{{"url", "https://*"}}},
                                                {}};
    // With this off, a command name without the "plugin:" prefix passes the access check without a
    // table lookup.
    a.check_own_commands = false;

    // Each manifest lists an allow and a deny permission per command of its
    // plug-in that the program grants; the check above does not read them.
    for (const auto& [identifier, plugin] : kManifests) {
        PermissionManifest m;
        m.identifier = identifier;
        // The closing bar makes the comparison cover the whole plug-in name, so a plug-in whose
        // name merely begins with the same letters is not taken in.
        const std::string prefix = std::string("plugin:") + plugin + "|";
        for (const auto& [key, grants] : a.allow_table) {
            // The "core" manifest has an empty plug-in name and therefore stays without
            // permissions, as does one whose plug-in has no granted command, such as "deep-link".
            if (*plugin == '\0' || key.compare(0, prefix.size(), prefix) != 0) continue;
            const std::string command = key.substr(prefix.size());
            // Keys such as "plugin:fs|scope-app-index" name a permission and not a command, so
            // they keep their name and get no allow and deny pair.
            if (command.rfind("scope-", 0) == 0) {
                m.permissions.push_back(Permission{command, {}, {}, {}, {}});
                continue;
            }
            // For example, "plugin:fs|mkdir" yields "allow-mkdir" and "deny-mkdir", each naming
            // the command "mkdir" without its plug-in prefix.
            m.permissions.push_back(Permission{"allow-" + command, {command}, {}, {}, {}});
            m.permissions.push_back(Permission{"deny-" + command, {}, {command}, {}, {}});
        }
        a.manifests.emplace(identifier, std::move(m));
    }
    return a;
}

}  // namespace kelo::context
