/*
 * Builds the application context, the one record that holds the program's identity, main window,
 * plug-in settings, permissions, web assets and icon, and can describe it as JSON. The build
 * starts from the constants below, runs the development URL and the version through the parsers in
 * this file, and aborts the process if either is refused. Permissions, icon and global scripts
 * come from other modules, and the asset table is moved in from the caller. The description goes
 * the other way: it reads a finished context and changes nothing.
 */
#include "context/app_context.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "context/global_scripts.h"

namespace kelo::context {

namespace {

// The program's configuration values.
constexpr const char* kProductName = "Kelo";
// Must have three dotted numbers, optionally followed by pre-release and build parts, or the build
// aborts.
constexpr const char* kVersion = "0.3.4";
constexpr const char* kIdentifier = "ai.velnor.kelo-agent";
constexpr const char* kDevelopmentUrl = "http://127.0.0.1:1420/";
constexpr const char* kFrontendFolder = "../dist";
constexpr const char* kDeepLinkScheme = "velnor";
constexpr const char* kUpdateEndpoint = "https://downloads.velnor.ai/keloagent/latest.json";
// The public half of the update-signing key (base64 of its two-line text).
// The private half never enters the repository; the release signer holds it.
constexpr const char* kUpdaterPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDMyMTk1NkFBNUNGRTg4RTgKUldUb2lQNWNxbFlaTXJuVVZSaW40bmFp"
    "TjRpQnk4R0oyak1HaktpNDhQSFd5R2dONE02bGtwKzMK";
constexpr const char* kAuthors = "TBD";
constexpr const char* kDescription = "The Kelo desktop client.";
constexpr const char* kPackageName = "kelo-agent-desktop";

// Reports a constant that cannot be used and ends the process. Because it never returns, callers
// may dereference the parsed value right after their check. The flush comes first because abort
// need not write out buffered output.
[[noreturn]] void broken_constant(const char* what) {
    std::fprintf(stderr, "the application context cannot be built: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

// An absent value becomes JSON null, so its key still appears in the output.
template <class T>
Value opt(const std::optional<T>& v) {
    return v ? Value(*v) : Value(nullptr);
}

}  // namespace

// ---- records ----

Value WindowDefinition::to_json() const {
    // Writes the same set of keys for every window, whatever is set, so two descriptions can be
    // compared key by key. A new field has to be added here by hand to show up.
    Value v = Value::object();
    v["label"] = label;
    v["url"] = url;
    v["title"] = title;
    v["width"] = width;
    v["height"] = height;
    v["center"] = center;
    v["create"] = create;
    v["dragDropEnabled"] = drag_drop_enabled;
    v["resizable"] = resizable;
    v["maximizable"] = maximizable;
    v["minimizable"] = minimizable;
    v["closable"] = closable;
    v["focus"] = focus;
    v["focusable"] = focusable;
    v["shadow"] = shadow;
    v["allowLinkPreview"] = allow_link_preview;
    v["visible"] = visible;
    v["decorations"] = decorations;
    v["fullscreen"] = fullscreen;
    v["transparent"] = transparent;
    v["maximized"] = maximized;
    v["alwaysOnBottom"] = always_on_bottom;
    v["alwaysOnTop"] = always_on_top;
    v["visibleOnAllWorkspaces"] = visible_on_all_workspaces;
    v["contentProtected"] = content_protected;
    v["skipTaskbar"] = skip_taskbar;
    v["hiddenTitle"] = hidden_title;
    v["acceptFirstMouse"] = accept_first_mouse;
    v["incognito"] = incognito;
    v["zoomHotkeysEnabled"] = zoom_hotkeys_enabled;
    v["browserExtensionsEnabled"] = browser_extensions_enabled;
    v["useHttpsScheme"] = use_https_scheme;
    v["javascriptDisabled"] = javascript_disabled;
    v["disableInputAccessoryView"] = disable_input_accessory_view;
    // The members passed through opt may be unset and then appear as null.
    v["x"] = opt(x);
    v["y"] = opt(y);
    v["minWidth"] = opt(min_width);
    v["minHeight"] = opt(min_height);
    v["maxWidth"] = opt(max_width);
    v["maxHeight"] = opt(max_height);
    v["preventOverflow"] = opt(prevent_overflow);
    v["parent"] = opt(parent);
    v["userAgent"] = opt(user_agent);
    v["proxyUrl"] = opt(proxy_url);
    v["dataDirectory"] = opt(data_directory);
    v["dataStoreIdentifier"] = opt(data_store_identifier);
    v["windowClassname"] = opt(window_classname);
    v["tabbingIdentifier"] = opt(tabbing_identifier);
    v["additionalBrowserArgs"] = opt(additional_browser_args);
    v["theme"] = opt(theme);
    v["devtools"] = opt(devtools);
    v["backgroundColor"] = opt(background_color);
    v["backgroundThrottling"] = opt(background_throttling);
    v["windowEffects"] = opt(window_effects);
    v["trafficLightPosition"] = opt(traffic_light_position);
    v["titleBarStyle"] = title_bar_style;
    v["scrollBarStyle"] = scroll_bar_style;
    return v;
}

// Cuts the text from the right: build metadata first, then the pre-release, then three numbers
// from what is left. "1.2.3-rc.1+b5" gives metadata "b5", pre-release "rc.1" and the numbers 1, 2
// and 3. Any malformed part refuses the whole text.
std::optional<SemanticVersion> SemanticVersion::parse(std::string_view text) {
    auto number = [](std::string_view s) -> std::optional<std::uint64_t> {
        // Refuses empty text and leading zeros, so "0" passes and "01" does not. The limit of 19
        // digits keeps the sum below from overflowing, as the largest such number is still under 2
        // to the power of 64.
        if (s.empty() || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
        std::uint64_t n = 0;
        for (char c : s) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return n;
    };
    auto identifiers_ok = [](std::string_view s) {
        if (s.empty()) return false;
        std::size_t start = 0;
        // Runs one step past the end so that the last identifier is closed by the same test as
        // those before a dot. An empty one, as in "a..b" or "a.", is refused because its end
        // equals its start.
        for (std::size_t i = 0; i <= s.size(); ++i) {
            if (i == s.size() || s[i] == '.') {
                if (i == start) return false;
                start = i + 1;
                continue;
            }
            const char c = s[i];
            // The cast is needed because isalnum is undefined for negative char values, which
            // bytes above 127 can be.
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
        }
        return true;
    };
    SemanticVersion v;
    std::string_view core = text;
    // The plus sign has to be handled before the dash, since metadata may contain dashes: in
    // "1.0.0+a-b" the dash belongs to "a-b" and starts no pre-release.
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        v.build_metadata = std::string(core.substr(plus + 1));
        if (!identifiers_ok(v.build_metadata)) return std::nullopt;
        core = core.substr(0, plus);
    }
    // Only the first dash cuts, so "1.0.0-a-b" keeps "a-b" as its pre-release.
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        v.pre_release = std::string(core.substr(dash + 1));
        if (!identifiers_ok(v.pre_release)) return std::nullopt;
        core = core.substr(0, dash);
    }
    const auto d1 = core.find('.');
    // With no first dot, the missing position is passed on instead of searched from, as adding 1
    // to it would wrap to 0.
    const auto d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
    if (d2 == std::string_view::npos) return std::nullopt;
    auto ma = number(core.substr(0, d1)), mi = number(core.substr(d1 + 1, d2 - d1 - 1)), pa = number(core.substr(d2 + 1));
    if (!ma || !mi || !pa) return std::nullopt;
    v.major = *ma;
    v.minor = *mi;
    v.patch = *pa;
    return v;
}

// Puts the parts back in the order parse reads them and leaves out empty ones with their signs, so
// a parsed version gives its own text again.
std::string SemanticVersion::to_string() const {
    std::string s = fmt::format("{}.{}.{}", major, minor, patch);
    if (!pre_release.empty()) s += "-" + pre_release;
    if (!build_metadata.empty()) s += "+" + build_metadata;
    return s;
}

std::optional<ParsedUrl> ParsedUrl::parse(std::string_view text) {
    ParsedUrl u;
    const auto sep = text.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    u.scheme = std::string(text.substr(0, sep));
    if (u.scheme != "http" && u.scheme != "https") return std::nullopt;
    std::string_view rest = text.substr(sep + 3);
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    // Without a slash the path becomes "/"; otherwise it is everything from the first slash on, a
    // query included.
    u.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        const std::string_view p = authority.substr(colon + 1);
        // At most five digits are accepted, so the number cannot exceed 99999 before it is checked
        // against 65535. A colon with nothing after it is refused.
        if (p.empty() || p.size() > 5) return std::nullopt;
        unsigned port = 0;
        for (char c : p) {
            if (c < '0' || c > '9') return std::nullopt;
            port = port * 10 + static_cast<unsigned>(c - '0');
        }
        if (port > 65535) return std::nullopt;
        u.port = static_cast<std::uint16_t>(port);
        authority = authority.substr(0, colon);
    }
    // Tested after the port is cut off, so that ":80" is also refused for having no host.
    if (authority.empty()) return std::nullopt;
    u.host = std::string(authority);
    return u;
}

// The port is written only if the text had one; no default for the scheme is filled in.
std::string ParsedUrl::to_string() const {
    return scheme + "://" + host + (port ? fmt::format(":{}", *port) : std::string()) + path;
}

Value AppContext::plugin_settings() const {
    Value v = Value::object();
    // Keyed by plug-in name, so if two entries shared a name the later one would win.
    for (const auto& p : plugins) v[p.name] = p.config;
    return v;
}

// ---- the build ----

AppContext build_app_context(AssetTable assets) {
    AppContext ctx;
    // 1. Identity.
    ctx.product_name = kProductName;
    ctx.version = kVersion;
    ctx.identifier = kIdentifier;

    // 2. The main window: the values that differ from the defaults.
    WindowDefinition main;
    main.label = "main";
    main.url = "index.html";
    main.title = "Kelo";
    main.width = 382;
    main.height = 552;
    main.center = true;
    main.visible = false;
    main.decorations = false;
    ctx.windows.push_back(std::move(main));

    // 3-4. Build and packaging settings.
    auto dev = ParsedUrl::parse(kDevelopmentUrl);
    // Stops here instead of going on with an empty value, which the next line dereferences.
    if (!dev) broken_constant("the development URL does not parse");
    ctx.build = BuildSettings{*dev, kFrontendFolder};
    ctx.packaging.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                           "icons/icon.ico"};
    // With no policy set, the description shows "csp" as null.
    ctx.content_security_policy = std::nullopt;
    ctx.inject_global_scripts = true;

    // 5. Plug-in configuration, "deep-link" first.
    ctx.plugins.push_back({"deep-link", Value{{"desktop", Value{{"schemes", Value::array({kDeepLinkScheme})}}}}});
    // The explicit array keeps "endpoints" a list although it has a single entry.
    ctx.plugins.push_back(
        {"updater", Value{{"endpoints", Value::array({kUpdateEndpoint})}, {"pubkey", kUpdaterPublicKey}}});

    // 6. Package identity.
    auto version = SemanticVersion::parse(kVersion);
    if (!version) broken_constant("the version does not parse");
    // The package holds the version in parsed form, while the identity above keeps it as text.
    // Both come from the same constant, so they agree.
    ctx.package = PackageIdentity{kProductName, *version, kAuthors, kDescription, kPackageName};

    // 7-9. Permission manifests, the tables and their scopes.
    ctx.permissions = build_permission_authority();

    // 10. The embedded web user interface.
    ctx.assets = std::move(assets);

    // 11. The icon and the global scripts.
    ctx.default_window_icon = embedded_window_icon();
    const auto png = embedded_window_icon_png();
    // An empty view means there is no PNG form, and the field then stays unset.
    if (!png.empty()) ctx.default_window_icon_png = std::string(png);
    ctx.global_scripts = global_script_interfaces();
    return ctx;
}

// Passes the table on by move, so the assets are not copied on the way.
AppContext create_app_context(AssetTable assets) { return build_app_context(std::move(assets)); }

// ---- the account ----

namespace {
// Gives the window and webview patterns as their source text. A grant without a scope shows null
// there; otherwise the number matches a key in "grantScopes".
Value describe_grant(const PermissionGrant& g) {
    Value w = Value::array(), v = Value::array();
    for (const auto& p : g.window_patterns) w.push_back(p.text());
    for (const auto& p : g.webview_patterns) v.push_back(p.text());
    return Value{{"windows", w}, {"webviews", v}, {"local", g.origin.local}, {"scope", opt(g.scope_id)}};
}
}  // namespace

// Turns a context into one JSON value. Bulky parts appear only as numbers: the icon as its
// dimensions and byte count, the global scripts and the deny table as their sizes. The embedded
// assets and the PNG form of the icon are not included.
Value describe_app_context(const AppContext& ctx) {
    Value windows = Value::array();
    for (const auto& w : ctx.windows) windows.push_back(w.to_json());
    Value allow = Value::object();
    std::size_t grants = 0;
    for (const auto& [key, list] : ctx.permissions.allow_table) {
        Value g = Value::array();
        for (const auto& grant : list) g.push_back(describe_grant(grant));
        // Adds up the grants over all keys: two keys with 2 and 3 grants are reported as 2 keys
        // and 5 grants.
        grants += list.size();
        allow[key] = g;
    }
    Value grant_scopes = Value::object();
    // JSON object keys must be strings, so the numeric scope ids are converted.
    for (const auto& [id, s] : ctx.permissions.grant_scopes)
        grant_scopes[std::to_string(id)] = Value{{"allow", s.allow}, {"deny", s.deny}};
    Value plugin_scopes = Value::object();
    for (const auto& [name, s] : ctx.permissions.plugin_scopes)
        plugin_scopes[name] = Value{{"allow", s.allow}, {"deny", s.deny}};
    Value manifests = Value::array();
    // Lists only the manifests' ids, not their contents.
    for (const auto& [id, m] : ctx.permissions.manifests) manifests.push_back(id);
    return Value{
        {"productName", ctx.product_name},
        {"version", ctx.version},
        {"identifier", ctx.identifier},
        {"windows", windows},
        {"build", Value{{"devUrl", ctx.build.development_url.to_string()}, {"frontendDist", ctx.build.frontend_folder}}},
        {"bundle", Value{{"icon", ctx.packaging.icons}}},
        {"security", Value{{"csp", opt(ctx.content_security_policy)}}},
        {"withGlobalScripts", ctx.inject_global_scripts},
        {"plugins", ctx.plugin_settings()},
        {"package",
         Value{{"name", ctx.package.name},
               {"version", ctx.package.version.to_string()},
               {"authors", ctx.package.authors},
               {"description", ctx.package.description},
               {"packageName", ctx.package.package_name}}},
        {"defaultWindowIcon",
         Value{{"width", ctx.default_window_icon.width},
               {"height", ctx.default_window_icon.height},
               {"bytes", ctx.default_window_icon.rgba.size()}}},
        {"globalScripts", ctx.global_scripts.size()},
        {"permissions",
         Value{{"keys", ctx.permissions.allow_table.size()},
               {"grants", grants},
               {"denyKeys", ctx.permissions.deny_table.size()},
               {"checkOwnCommands", ctx.permissions.check_own_commands},
               {"allow", allow},
               {"grantScopes", grant_scopes},
               {"pluginScopes", plugin_scopes},
               {"manifests", manifests}}},
    };
}

}  // namespace kelo::context
