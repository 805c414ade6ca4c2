// Which plug-in commands each window may call, and within which scopes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace kelo::context {

// The shell's channel-data fetch command: the page pulls a streaming
// channel's messages through it. It passes without a grant.
inline constexpr const char* kChannelFetchCommand = "plugin:__CHANNEL__|fetch";

// A glob pattern over a whole text: "*" any run of characters, "?" one
// character, "\" escapes the next one; everything else compares exactly.
class GlobPattern {
public:
    static Result<GlobPattern> compile(std::string text);
    bool matches(std::string_view subject) const;
    const std::string& text() const { return text_; }

private:
    struct Token {
        enum Kind { Literal, AnyRun, AnyOne } kind;
        char c = 0;
    };
    std::string text_;
    std::vector<Token> tokens_;
};

// Where a calling page comes from: the application's own content, or a remote URL.
struct CallOrigin {
    bool local = true;
    std::string url;  // remote pages only
    static CallOrigin own() { return {}; }
    static CallOrigin remote(std::string u) { return {false, std::move(u)}; }
};

struct GrantOrigin {
    bool local = true;
    std::optional<GlobPattern> remote_url;  // remote grants only
};

struct PermissionGrant {
    std::vector<GlobPattern> window_patterns;
    std::vector<GlobPattern> webview_patterns;
    GrantOrigin origin;
    std::optional<std::uint64_t> scope_id;
};

// Scope values: JSON objects with one member, "url" or "path", holding a pattern.
struct ScopeLists {
    std::vector<Value> allow;
    std::vector<Value> deny;
};
using GrantScope = ScopeLists;
using PluginWideScope = ScopeLists;

struct CallScope {
    ScopeLists command;      // from the selected grants' scope ids
    ScopeLists plugin_wide;  // the plug-in's own scope, or empty
};

// One plug-in call as the permission check sees it.
struct AccessRequest {
    std::string name;  // "plugin:<plugin>|<command>"
    std::string window_label;
    std::string webview_label;
    CallOrigin origin;
};

// An admitted call: the grants selected for it, in table order (empty for
// the program's own commands and the channel-data fetch).
struct CallAccess {
    std::vector<PermissionGrant> grants;
};

struct Permission {
    std::string identifier;
    std::vector<std::string> allow_commands;
    std::vector<std::string> deny_commands;
    std::vector<Value> scope_allow;
    std::vector<Value> scope_deny;
};

struct PermissionManifest {
    std::string identifier;
    std::vector<std::string> default_permissions;
    std::vector<Permission> permissions;
};

// Resolves the base folders that path patterns name ("$DOWNLOAD").
using FolderResolver = std::function<std::optional<std::string>(const std::string& variable)>;

class PermissionAuthority {
public:
    std::map<std::string, std::vector<PermissionGrant>> allow_table;
    std::map<std::string, std::vector<PermissionGrant>> deny_table;
    std::map<std::uint64_t, GrantScope> grant_scopes;
    std::map<std::string, PluginWideScope> plugin_scopes;
    bool check_own_commands = false;
    std::map<std::string, PermissionManifest> manifests;

    // Admits the call with its selected grants, or refuses it with
    // "Command {} not allowed by ACL".
    Result<CallAccess> check_plugin_access(const AccessRequest& request) const;
    // The same for a call from the application's own page, web view label = window label.
    Status check_plugin_access(const std::string& window_label, const std::string& command) const;

    // The scopes an admitted call hands to its plug-in.
    CallScope collect_call_scope(const CallAccess& access, const std::string& plugin) const;

    // Applies the scopes to the target of an admitted call of the "fs" and
    // "opener" plug-ins (paths are compared in canonical form, after ".."
    // and symbolic links are resolved). Other plug-ins' calls pass.
    Status check_call_scope(const std::string& name, const Value& args, const CallAccess& access,
                            const FolderResolver& folders) const;
};

// Builds the program's tables: the allow table, the scopes and the manifests.
PermissionAuthority build_permission_authority();

// Matching of single scope entries, exposed for tests.
bool url_pattern_matches(const std::string& pattern, const std::string& url);
// `path` must already be canonical; `pattern` is expanded through `folders`
// (a pattern naming an unknown folder matches nothing).
bool path_pattern_matches(const std::string& pattern, const std::string& path, const FolderResolver& folders);
// The user's Downloads folder: XDG_DOWNLOAD_DIR of user-dirs.dirs, else ~/Downloads.
std::optional<std::string> download_folder(const std::function<std::optional<std::string>(const std::string&)>& env);
// One of the user's folders by its name in user-dirs.dirs ("DESKTOP", "MUSIC", ...),
// else $HOME/<fallback>; none without an absolute $HOME.
std::optional<std::string> user_folder(const std::function<std::optional<std::string>(const std::string&)>& env,
                                       const std::string& name, const std::string& fallback);

}  // namespace kelo::context
