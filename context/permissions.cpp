/*
 * Decides in two steps whether a page may make a plug-in call. check_plugin_access compares the
 * command, the labels and the origin with the deny and allow tables and returns the grants that
 * fit; check_call_scope then uses those grants to gather scope entries and holds the path or
 * address in the arguments against them. The second step needs the result of the first, because a
 * command's own scope is reached only through its grants. The matchers and folder lookups serve
 * these steps and keep no state, and the checks only read the tables.
 */
#include "context/permissions.h"

#include <cctype>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>

#include "file_ops/file_frame.h"
#include "support/quote.h"

namespace kelo::context {

namespace {

// check_call_scope cuts the plug-in name out with the literal length 7 of this text, so the two
// must change together.
constexpr const char* kPluginPrefix = "plugin:";
// The user's folder names are a few lines; no more of the file is read.
constexpr std::uint64_t kMaxUserDirsBytes = 1u << 20;

// Texts of this module.
std::string not_allowed_by_acl(const std::string& name) { return fmt::format("Command {} not allowed by ACL", quote::bounded(name)); }
std::string forbidden_path(const std::string& path) { return fmt::format("forbidden path: {}", quote::bounded(path)); }
std::string url_not_allowed(const std::string& url) { return fmt::format("Not allowed to open url {}", quote::bounded(url)); }
std::string path_not_allowed(const std::string& path) { return fmt::format("Not allowed to open path {}", quote::bounded(path)); }
// Used when the argument a scope has to judge is absent or not a text. The call is then refused,
// as there is nothing to compare.
std::string no_target(const std::string& key, const std::string& name) {
    return fmt::format("invalid args `{}` for command `{}`: the scope needs a text here", key, name);
}

// A text shorter than the prefix compares unequal, and an empty prefix fits everything, which
// path_pattern_matches relies on when its base is empty.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Glob over texts with "*" (any run, including "/" when slash_free is false),
// "**" (any run, always) and "?" (one character, not "/" when slash_free).
bool glob(std::string_view p, std::string_view s, bool slash_free) {
    std::size_t pi = 0, si = 0;
    // Backtracking point of the last star.
    std::size_t star_p = std::string_view::npos, star_s = 0;
    bool star_crosses = false;
    while (si < s.size()) {
        if (pi < p.size() && p[pi] == '*') {
            const bool dbl = pi + 1 < p.size() && p[pi + 1] == '*';
            // In paths a single star stays within one folder name and only the double star crosses
            // a slash; in addresses both cross.
            star_crosses = dbl || !slash_free;
            pi += dbl ? 2 : 1;
            star_p = pi;
            star_s = si;
            continue;
        }
        if (pi < p.size() && (p[pi] == '?' ? !(slash_free && s[si] == '/') : p[pi] == s[si])) {
            ++pi;
            ++si;
            continue;
        }
        if (star_p != std::string_view::npos && (star_crosses || s[star_s] != '/')) {
            ++star_s;
            si = star_s;
            pi = star_p;
            continue;
        }
        return false;
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    return pi == p.size();
}

// The loop backtracks to the last star only, which is exact for patterns with
// one star group (those of this program: "$DOWNLOAD/**", "https://*").

std::string canonical(const std::string& path) {
    // The error code form keeps a file system failure from throwing. Failure is reported as an
    // empty text, which the path checks treat as no match.
    std::error_code ec;
    // Links and ".." are resolved before any comparison, so a path is judged by where it leads.
    // The weak form also accepts a path whose last parts do not exist yet, as when a new file is
    // written.
    auto c = std::filesystem::weakly_canonical(std::filesystem::path(path), ec);
    if (ec) return {};
    return c.lexically_normal().string();
}

// Anything but an object holding a text under the key gives nothing, so a scope entry of another
// kind or shape is passed over and not an error.
std::optional<std::string> string_member(const Value& v, const char* key) {
    if (!v.is_object()) return std::nullopt;
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The origin must agree before labels count, and a remote origin also needs a matching address
// pattern. After that one fitting webview or window label is enough; a grant with no patterns fits
// no call.
bool grant_fits(const PermissionGrant& g, const AccessRequest& r) {
    if (g.origin.local != r.origin.local) return false;
    if (!g.origin.local && !(g.origin.remote_url && g.origin.remote_url->matches(r.origin.url))) return false;
    for (const auto& p : g.webview_patterns)
        if (p.matches(r.webview_label)) return true;
    for (const auto& p : g.window_patterns)
        if (p.matches(r.window_label)) return true;
    return false;
}

// What a scope decides for one target: deny entries first, then allow.
template <class Match>
bool scope_admits(const CallScope& scope, const char* kind, Match match) {
    // Deny entries of both levels are read before any allow entry, so a plug-in-wide deny
    // overrules an allow that came with a grant.
    for (const auto* lists : {&scope.command, &scope.plugin_wide})
        for (const auto& e : lists->deny)
            if (auto p = string_member(e, kind); p && match(*p)) return false;
    for (const auto* lists : {&scope.command, &scope.plugin_wide})
        for (const auto& e : lists->allow)
            if (auto p = string_member(e, kind); p && match(*p)) return true;
    // No matching entry means refusal, so an empty scope admits nothing.
    return false;
}

}  // namespace

// ---- glob patterns of labels ----

Result<GlobPattern> GlobPattern::compile(std::string text) {
    GlobPattern g;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\') {
            if (i + 1 == text.size()) return err(fmt::format("invalid glob pattern `{}`: trailing escape", quote::bounded(text)));
            // The escaped character is consumed here and loses its special meaning: "a\*b" becomes
            // three literals.
            g.tokens_.push_back({Token::Literal, text[++i]});
        } else if (c == '*') {
            // Neighbouring stars fold into one token, as a second one could match nothing more.
            if (g.tokens_.empty() || g.tokens_.back().kind != Token::AnyRun) g.tokens_.push_back({Token::AnyRun});
        } else if (c == '?') {
            g.tokens_.push_back({Token::AnyOne});
        } else {
            g.tokens_.push_back({Token::Literal, c});
        }
    }
    g.text_ = std::move(text);
    return g;
}

// The whole label must match, so "main" does not fit "main2", and an empty pattern fits only an
// empty label.
bool GlobPattern::matches(std::string_view s) const {
    std::size_t ti = 0, si = 0, star_t = std::string::npos, star_s = 0;
    while (si < s.size()) {
        if (ti < tokens_.size() && tokens_[ti].kind == Token::AnyRun) {
            star_t = ++ti;
            star_s = si;
            continue;
        }
        if (ti < tokens_.size() &&
            (tokens_[ti].kind == Token::AnyOne || (tokens_[ti].kind == Token::Literal && tokens_[ti].c == s[si]))) {
            ++ti;
            ++si;
            continue;
        }
        // Returning to the last star is enough here, because a star may take any character. With
        // "*in" on "inin" the first "in" matches too early, and the star grows by two so that the
        // final "in" is used.
        if (star_t != std::string::npos) {
            ti = star_t;
            si = ++star_s;
            continue;
        }
        return false;
    }
    while (ti < tokens_.size() && tokens_[ti].kind == Token::AnyRun) ++ti;
    return ti == tokens_.size();
}

// ---- scope entries ----

bool url_pattern_matches(const std::string& pattern, const std::string& url) {
    // Schemes compare without regard to case; the rest exactly.
    std::string subject = url;
    const auto colon = subject.find(':');
    if (colon != std::string::npos && colon > 0) {
        // The part before the colon is lowered only if it has the form of a scheme: a letter
        // first, then letters, digits, "+", "-" or ".". Otherwise the text is compared as it came.
        bool scheme = std::isalpha(static_cast<unsigned char>(subject[0])) != 0;
        for (std::size_t i = 0; scheme && i < colon; ++i) {
            const unsigned char c = static_cast<unsigned char>(subject[i]);
            scheme = std::isalnum(c) || c == '+' || c == '-' || c == '.';
        }
        if (scheme)
            for (std::size_t i = 0; i < colon; ++i)
                subject[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(subject[i])));
    }
    return glob(pattern, subject, false);
}

// Expects path in canonical form, as path_admitted supplies it. A leading variable is replaced by
// its folder, and only the remainder of the pattern is treated as a glob.
bool path_pattern_matches(const std::string& pattern, const std::string& path, const FolderResolver& folders) {
    std::string_view p = pattern;
    std::string base;
    if (!p.empty() && p[0] == '$') {
        std::size_t end = 1;
        while (end < p.size() && (std::isupper(static_cast<unsigned char>(p[end])) || p[end] == '_')) ++end;
        const std::string variable(p.substr(1, end - 1));
        auto folder = folders ? folders(variable) : std::nullopt;
        // An unknown folder, a relative one or a missing resolver makes the pattern match nothing.
        if (!folder || folder->empty() || (*folder)[0] != '/') return false;
        // The folder gets the same treatment as the path; otherwise a link on the way to it would
        // make the two texts differ.
        base = canonical(*folder);
        if (base.empty()) return false;
        if (base == "/") base.clear();
        p = p.substr(end);
    }
    // The folder is compared literally (it may hold glob characters itself).
    if (!starts_with(path, base)) return false;
    std::string_view rest = std::string_view(path).substr(base.size());
    if (p.empty()) return rest.empty();
    if (rest.empty()) return false;
    return glob(p, rest, true);
}

std::optional<std::string> download_folder(const std::function<std::optional<std::string>(const std::string&)>& env) {
    return user_folder(env, "DOWNLOAD", "Downloads");
}

std::optional<std::string> user_folder(const std::function<std::optional<std::string>(const std::string&)>& env,
                                       const std::string& name, const std::string& fallback) {
    auto home = env("HOME");
    if (!home || home->empty() || (*home)[0] != '/') return std::nullopt;
    std::string config = *home + "/.config";
    if (auto x = env("XDG_CONFIG_HOME"); x && !x->empty() && (*x)[0] == '/') config = *x;
    // A file that cannot be read counts as empty, which leads to the fallback.
    std::istringstream in(file_ops::read_regular_file(config + "/user-dirs.dirs", kMaxUserDirsBytes).value_or(""));
    std::string line;
    while (std::getline(in, line)) {
        const std::string key = "XDG_" + name + "_DIR=\"";
        if (!starts_with(line, key)) continue;
        const auto close = line.rfind('"');
        // Without a closing quote, rfind finds the opening one, the last character of the key, and
        // the line is given up.
        if (close < key.size()) break;
        std::string value = line.substr(key.size(), close - key.size());
        // With HOME "/home/u", "$HOME/Files" drops its first five characters and becomes
        // "/home/u/Files".
        if (starts_with(value, "$HOME")) value = *home + value.substr(5);
        if (!value.empty() && value[0] == '/' && canonical(value) != canonical(*home)) return value;
        break;
    }
    return *home + "/" + fallback;
}

// ---- the check ----

Result<CallAccess> PermissionAuthority::check_plugin_access(const AccessRequest& r) const {
    if (!starts_with(r.name, kPluginPrefix) && !check_own_commands) return CallAccess{};
    // This command passes before either table is consulted, so entries for it there have no
    // effect.
    if (r.name == kChannelFetchCommand) return CallAccess{};
    if (auto d = deny_table.find(r.name); d != deny_table.end())
        for (const auto& g : d->second)
            if (grant_fits(g, r)) return err(not_allowed_by_acl(r.name));
    auto it = allow_table.find(r.name);
    if (it == allow_table.end()) return err(not_allowed_by_acl(r.name));
    CallAccess access;
    // All fitting grants are kept, not just the first, because each may bring its own scope. For
    // open_url from the main window the plain grant comes first and the one with scope id 1
    // second.
    for (const auto& g : it->second)
        if (grant_fits(g, r)) access.grants.push_back(g);
    if (access.grants.empty()) return err(not_allowed_by_acl(r.name));
    return access;
}

// Uses the label for both window and webview and assumes the program's own origin. The grants are
// dropped, so the answer says nothing about scopes.
Status PermissionAuthority::check_plugin_access(const std::string& window_label, const std::string& command) const {
    auto r = check_plugin_access(AccessRequest{command, window_label, window_label, CallOrigin::own()});
    if (!r) return std::move(r).take_error();
    return {};
}

// Command entries come from the grants that carry a known scope id; the plug-in-wide ones are
// added whatever the grants hold.
CallScope PermissionAuthority::collect_call_scope(const CallAccess& access, const std::string& plugin) const {
    CallScope scope;
    for (const auto& g : access.grants) {
        if (!g.scope_id) continue;
        auto it = grant_scopes.find(*g.scope_id);
        if (it == grant_scopes.end()) continue;
        scope.command.allow.insert(scope.command.allow.end(), it->second.allow.begin(), it->second.allow.end());
        scope.command.deny.insert(scope.command.deny.end(), it->second.deny.begin(), it->second.deny.end());
    }
    if (auto it = plugin_scopes.find(plugin); it != plugin_scopes.end()) scope.plugin_wide = it->second;
    return scope;
}

Status PermissionAuthority::check_call_scope(const std::string& name, const Value& args, const CallAccess& access,
                                             const FolderResolver& folders) const {
    if (!starts_with(name, kPluginPrefix)) return {};
    const auto bar = name.find('|');
    if (bar == std::string::npos) return {};
    // In "plugin:fs|read_file" the bar is at 9, so two characters from 7 give "fs" and the rest is
    // "read_file".
    const std::string plugin = name.substr(7, bar - 7);
    const std::string command = name.substr(bar + 1);

    auto path_admitted = [&](const CallScope& scope, const std::string& raw) {
        // A relative path is refused outright, as resolving it would depend on the working
        // directory.
        if (raw.empty() || raw[0] != '/') return false;
        const std::string path = canonical(raw);
        if (path.empty()) return false;
        return scope_admits(scope, "path",
                            [&](const std::string& pattern) { return path_pattern_matches(pattern, path, folders); });
    };

    if (plugin == "fs") {
        // Only these commands and "watch" have their paths checked; other fs commands pass on
        // their grant alone, so a new command that takes a path must be added here.
        static const char* const kPathCommands[] = {"exists", "open", "read_dir", "read_file", "read_text_file",
                                                    "read_text_file_lines", "write", "write_file", "mkdir"};
        std::vector<std::string> targets;
        // "watch" takes one text or a non-empty list under "paths". A single entry that is not a
        // text refuses the whole call.
        if (command == "watch") {
            const Value* paths = args.is_object() && args.contains("paths") ? &args["paths"] : nullptr;
            if (paths && paths->is_string()) {
                targets.push_back(paths->get<std::string>());
            } else if (paths && paths->is_array() && !paths->empty()) {
                for (const auto& p : *paths) {
                    if (!p.is_string()) return err(no_target("paths", name));
                    targets.push_back(p.get<std::string>());
                }
            } else {
                return err(no_target("paths", name));
            }
        } else {
            bool has_path = false;
            for (const char* c : kPathCommands) has_path = has_path || command == c;
            if (!has_path) return {};
            auto p = string_member(args, "path");
            if (!p) return err(no_target("path", name));
            targets.push_back(*p);
        }
        const CallScope scope = collect_call_scope(access, plugin);
        // Every target must be admitted, and the first that is not is named in the error.
        for (const auto& t : targets)
            if (!path_admitted(scope, t)) return err(forbidden_path(t));
        return {};
    }
    if (plugin == "opener") {
        const CallScope scope = collect_call_scope(access, plugin);
        if (command == "open_url") {
            auto u = string_member(args, "url");
            if (!u) return err(no_target("url", name));
            if (!scope_admits(scope, "url", [&](const std::string& p) { return url_pattern_matches(p, *u); }))
                return err(url_not_allowed(*u));
            return {};
        }
        if (command == "open_path") {
            auto p = string_member(args, "path");
            if (!p) return err(no_target("path", name));
            if (!path_admitted(scope, *p)) return err(path_not_allowed(*p));
            return {};
        }
    }
    // Other plug-ins, and opener commands such as reveal_item_in_dir, are settled by the grant
    // alone.
    return {};
}

}  // namespace kelo::context
