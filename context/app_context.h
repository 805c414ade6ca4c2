// The build-time application configuration the shell is started with.
// Every value is a constant of the build: nothing is read at start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/assets.h"
#include "context/permissions.h"
#include "support/json.h"

namespace kelo::context {

// A window definition under the keys the shell reads (camelCase in to_json).
struct WindowDefinition {
    std::string label;
    std::string title;
    std::string url = "index.html";  // path in the embedded assets
    double width = 800;
    double height = 600;
    std::optional<double> min_width;
    std::optional<double> min_height;
    std::optional<double> max_width;
    std::optional<double> max_height;
    std::optional<double> x;
    std::optional<double> y;
    bool center = false;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorations = true;
    bool visible = true;
    bool focus = true;
    bool focusable = true;
    bool transparent = false;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool skip_taskbar = false;
    bool shadow = true;
    bool create = true;  // created when the event loop is ready
    bool drag_drop_enabled = true;
    bool allow_link_preview = true;
    bool fullscreen = false;
    bool maximized = false;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;
    bool hidden_title = false;
    bool accept_first_mouse = false;
    bool incognito = false;
    bool zoom_hotkeys_enabled = false;
    bool browser_extensions_enabled = false;
    bool use_https_scheme = false;
    bool javascript_disabled = false;
    bool disable_input_accessory_view = false;
    std::optional<Value> prevent_overflow;
    std::optional<std::string> parent;
    std::optional<std::string> user_agent;
    std::optional<std::string> proxy_url;
    std::optional<std::string> data_directory;
    std::optional<Value> data_store_identifier;
    std::optional<std::string> window_classname;
    std::optional<std::string> tabbing_identifier;
    std::optional<std::string> additional_browser_args;
    std::optional<std::string> theme;
    std::optional<bool> devtools;
    std::optional<std::string> background_color;
    std::optional<std::string> background_throttling;
    std::optional<Value> window_effects;
    std::optional<Value> traffic_light_position;
    std::string title_bar_style = "Visible";
    std::string scroll_bar_style = "Default";

    // All keys, unset ones as null, in declaration order.
    Value to_json() const;
};

struct PluginConfig {
    std::string name;
    Value config;
};

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release;
    std::string build_metadata;
    static std::optional<SemanticVersion> parse(std::string_view text);
    std::string to_string() const;
};

struct ParsedUrl {
    std::string scheme;
    std::string host;
    std::optional<std::uint16_t> port;
    std::string path;
    // Absolute http(s) URLs of the form scheme://host[:port]/path only.
    static std::optional<ParsedUrl> parse(std::string_view text);
    std::string to_string() const;
};

struct BuildSettings {
    ParsedUrl development_url;    // development builds only
    std::string frontend_folder;  // the web build's output, embedded as assets
};

struct PackagingSettings {
    std::vector<std::string> icons;
};

struct PackageIdentity {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// 32 x 32 pixels, 4 bytes of red, green, blue and alpha each; part of the program image.
struct WindowIcon {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string_view rgba;
};

struct AppContext {
    // Application settings.
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowDefinition> windows;
    BuildSettings build;
    PackagingSettings packaging;
    std::optional<std::string> content_security_policy;  // none: pages are served without a policy
    bool inject_global_scripts = false;
    std::vector<PluginConfig> plugins;  // configuration sections, in order

    PackageIdentity package;
    WindowIcon default_window_icon;
    std::optional<std::string> default_window_icon_png;  // the same icon, PNG-encoded (tray)
    std::vector<std::string> global_scripts;
    PermissionAuthority permissions;
    AssetTable assets;

    const Value* plugin_config(const std::string& name) const {
        for (const auto& p : plugins)
            if (p.name == name) return &p.config;
        return nullptr;
    }
    // The plug-in configuration as one JSON object keyed by plug-in name.
    Value plugin_settings() const;
};

// Builds the context; called on the context thread at start.
AppContext build_app_context(AssetTable assets);
// The entry the context thread calls; forwards to build_app_context.
AppContext create_app_context(AssetTable assets);

// A JSON account of the whole context, for checks of what the build carries.
Value describe_app_context(const AppContext& ctx);

// The default window icon linked into the program.
WindowIcon embedded_window_icon();
std::string_view embedded_window_icon_png();

}  // namespace kelo::context
