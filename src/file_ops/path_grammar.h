// How a path splits into its prefix, root and components, in the grammar of
// either platform. Pure text work: nothing here touches the file system.
//
// Windows: "\" and "/" both separate components, except after a verbatim
// prefix ("\\?\"), where only "\" does. Prefixes: a drive ("C:"), a share
// ("\\server\share"), a device ("\\.\name") and the verbatim forms
// ("\\?\C:", "\\?\UNC\server\share", "\\?\name"). POSIX: only "/" separates
// and there is no prefix.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelo::file_ops::paths {

enum class Style { Windows, Posix };

#ifdef _WIN32
inline constexpr Style kNative = Style::Windows;
#else
inline constexpr Style kNative = Style::Posix;
#endif

struct Parts {
    std::size_t prefix = 0;  // length of the prefix ("C:", "\\server\share", ...)
    std::size_t root = 0;    // 0 or 1: the separator right after the prefix
    bool verbatim = false;   // only "\" separates after the prefix
};

Parts parse(std::string_view path, Style style = kNative);

bool is_separator(char c, Style style = kNative, bool verbatim = false);

// The path without its last component: "C:\a\b" gives "C:\a", "C:\a" gives
// "C:\", "a" gives "" (the working directory). Nothing when the path is empty
// or only a prefix and root. Separators before the last component are dropped,
// except the root's.
std::optional<std::string_view> folder_part(std::string_view path, Style style = kNative);

// The path without its last step, where a "." step counts as one: the
// folder in which the path's own folder is made. "a/." gives "a", "a/./b"
// gives "a/.", "a/.." gives "a", "." gives "". Nothing when the path is
// empty or only a prefix and root.
std::optional<std::string_view> without_last_step(std::string_view path, Style style = kNative);

// The last component, unless the path has none or ends in a "." or ".." step.
std::optional<std::string_view> file_name(std::string_view path, Style style = kNative);

// base, the platform's separator unless base already ends in one (or is empty
// or only a drive), then name.
std::string join(std::string_view base, std::string_view name, Style style = kNative);

}  // namespace kelo::file_ops::paths
