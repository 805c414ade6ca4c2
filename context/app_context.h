// The build-time application configuration the shell is started with.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "context/assets.h"
#include "context/permissions.h"
#include "support/json.h"

namespace kelo::context {

struct WindowDefinition {
    std::string label;
    std::string title;
    std::string url = "index.html";  // path in the embedded assets
    double width = 800;
    double height = 600;
    std::optional<double> min_width;
    std::optional<double> min_height;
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
    bool transparent = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool shadow = true;
    bool create = true;  // created when the event loop is ready
};

struct PluginConfig {
    std::string name;
    Value config;
};

struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowDefinition> windows;
    std::vector<PluginConfig> plugins;  // configuration sections, in order
    std::vector<std::string> global_scripts;
    std::optional<std::string> default_window_icon_png;
    PermissionAuthority permissions;
    AssetTable assets;

    const Value* plugin_config(const std::string& name) const {
        for (const auto& p : plugins)
            if (p.name == name) return &p.config;
        return nullptr;
    }
};

// Builds the context; called on the context thread at start.
AppContext create_app_context(AssetTable assets);

}  // namespace kelo::context
