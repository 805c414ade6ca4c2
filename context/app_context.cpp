#include "context/app_context.h"

namespace kelo::context {

// Until the generated configuration lands: the identity and the main window only.
AppContext create_app_context(AssetTable assets) {
    AppContext ctx;
    ctx.product_name = "Kelo";
    ctx.version = "0.1.0";
    ctx.identifier = "ai.velnor.kelo-agent";
    WindowDefinition main;
    main.label = "main";
    main.title = "Kelo";
    main.width = 382;
    main.height = 552;
    main.visible = false;
    ctx.windows.push_back(main);
    ctx.plugins.push_back({"deep-link", Value{{"desktop", {{"schemes", {"velnor"}}}}}});
    ctx.assets = std::move(assets);
    return ctx;
}

Status PermissionAuthority::check_plugin_access(const std::string&, const std::string& command) const {
    return err("Command " + command + " not allowed by ACL");
}

std::optional<Asset> AssetTable::lookup(const std::string& key) const {
    if (key == "/index.html")
        return Asset{key, "text/html",
                     "<!doctype html><html><head><meta charset=\"utf-8\"><title>Kelo</title></head>"
                     "<body><h1>Kelo</h1></body></html>"};
    return std::nullopt;
}

std::optional<Asset> AssetTable::serve(const std::string& path) const {
    std::string key = path.substr(0, path.find_first_of("?#"));
    if (key.empty() || key[0] != '/') key = "/" + key;
    for (const auto& k : {key, key + ".html", key + "/index.html", std::string("/index.html")})
        if (auto a = lookup(k)) return a;
    return std::nullopt;
}

AssetTable embedded_assets() { return AssetTable{}; }

}  // namespace kelo::context
