/*
 * Splits paths as text, for Windows and POSIX alike. parse measures the prefix and the root, and
 * the other functions build on it: they scan backwards from the end of the path and never go below
 * prefix + root, so a drive, share or root is not taken for a component. The views returned point
 * into the caller's path and last only as long as its text does.
 */
#include "file_ops/path_grammar.h"

namespace kelo::file_ops::paths {

namespace {

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The end of the component that starts at `from` (the next separator or the end).
std::size_t component_end(std::string_view s, std::size_t from, Style style, bool verbatim) {
    while (from < s.size() && !is_separator(s[from], style, verbatim)) ++from;
    return from;
}

// "server\share": the end of the share name, or npos when the server is missing.
std::size_t two_components(std::string_view s, std::size_t from, Style style, bool verbatim) {
    // A server without a share still counts up to the end of the text: "\\server" is all prefix.
    const std::size_t server_end = component_end(s, from, style, verbatim);
    if (server_end == from) return std::string_view::npos;
    if (server_end == s.size()) return s.size();
    return component_end(s, server_end + 1, style, verbatim);
}

// Returns the prefix length, 0 when there is none, and sets `verbatim` on every path through.
std::size_t windows_prefix(std::string_view s, bool& verbatim) {
    verbatim = false;
    const auto sep = [](char c) { return c == '\\' || c == '/'; };
    if (s.size() >= 2 && sep(s[0]) && sep(s[1])) {
        // Only backslashes make the verbatim form. "//?/C:/a" falls through to the share case,
        // with "?" as server and "C:" as share.
        if (s.size() >= 4 && s.substr(0, 4) == "\\\\?\\") {
            verbatim = true;
            const std::string_view rest = s.substr(4);
            if (rest.size() >= 4 && rest.substr(0, 4) == "UNC\\") {
                // 8 is the length of "\\?\UNC\", which stays the prefix when no server follows.
                const std::size_t end = two_components(s, 8, Style::Windows, true);
                return end == std::string_view::npos ? 8 : end;
            }
            // Four characters of "\\?\" and two of the drive: in "\\?\C:\a" the root is the
            // separator at index 6.
            if (rest.size() >= 2 && is_letter(rest[0]) && rest[1] == ':') return 6;
            return component_end(s, 4, Style::Windows, true);
        }
        if (s.size() >= 4 && s[2] == '.' && sep(s[3])) return component_end(s, 4, Style::Windows, false);
        const std::size_t end = two_components(s, 2, Style::Windows, false);
        if (end != std::string_view::npos) return end;
        return 0;
    }
    if (s.size() >= 2 && is_letter(s[0]) && s[1] == ':') return 2;
    return 0;
}

}  // namespace

bool is_separator(char c, Style style, bool verbatim) {
    if (style == Style::Posix) return c == '/';
    return c == '\\' || (!verbatim && c == '/');
}

Parts parse(std::string_view path, Style style) {
    Parts p;
    if (style == Style::Windows) p.prefix = windows_prefix(path, p.verbatim);
    if (p.prefix < path.size() && is_separator(path[p.prefix], style, p.verbatim)) p.root = 1;
    return p;
}

namespace {

// The path cut before its last component and the separators ahead of it (the
// root's kept); a "." component is skipped over unless it counts as a step.
std::optional<std::string_view> cut_last(std::string_view path, Style style, bool dot_is_step) {
    // With "a/b/." the "." is skipped when it is no step, then "b" is cut and "a" remains. When it
    // counts as a step, only "." goes and "a/b" remains.
    const Parts p = parse(path, style);
    const std::size_t head = p.prefix + p.root;
    const auto sep = [&](char c) { return is_separator(c, style, p.verbatim); };
    std::size_t end = path.size();
    for (;;) {
        while (end > head && sep(path[end - 1])) --end;
        if (end == head) return std::nullopt;
        std::size_t start = end;
        while (start > head && !sep(path[start - 1])) --start;
        if (dot_is_step || path.substr(start, end - start) != ".") {
            // The separators before the component go too, but not past head: "/a" gives "/", and
            // "a//b" gives "a".
            std::size_t cut = start;
            while (cut > head && sep(path[cut - 1])) --cut;
            return path.substr(0, cut);
        }
        end = start;
    }
}

}  // namespace

std::optional<std::string_view> folder_part(std::string_view path, Style style) {
    // The last component that is neither empty nor ".".
    return cut_last(path, style, false);
}

std::optional<std::string_view> without_last_step(std::string_view path, Style style) {
    return cut_last(path, style, true);
}

std::optional<std::string_view> file_name(std::string_view path, Style style) {
    const Parts p = parse(path, style);
    const std::size_t head = p.prefix + p.root;
    std::size_t end = path.size();
    while (end > head && is_separator(path[end - 1], style, p.verbatim)) --end;
    // Trailing separators are already passed over, so "a/b/" gives "b". Unlike folder_part, a
    // final "." is not skipped: "a/." has no file name.
    std::size_t start = end;
    while (start > head && !is_separator(path[start - 1], style, p.verbatim)) --start;
    const std::string_view name = path.substr(start, end - start);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return name;
}

std::string join(std::string_view base, std::string_view name, Style style) {
    std::string out;
    out.reserve(base.size() + 1 + name.size());
    out.append(base);
    if (!base.empty()) {
        const Parts p = parse(base, style);
        // "C:" joined with "a" must stay "C:a", relative to the drive's current folder. A
        // separator would turn it into a path from the drive's root.
        const bool bare_drive = style == Style::Windows && p.prefix == base.size() && base.size() == 2;
        if (!bare_drive && !is_separator(base.back(), style, p.verbatim))
            out.push_back(style == Style::Windows ? '\\' : '/');
    }
    out.append(name);
    return out;
}

}  // namespace kelo::file_ops::paths
