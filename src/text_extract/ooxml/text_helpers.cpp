/*
 * Reduces a text to its distinct trimmed lines, each kept where it first occurs.
 */
#include "text_extract/ooxml/text_helpers.h"

#include <unordered_set>

#include "text_extract/sheet/sheet_text.h"

namespace kelo::text {

std::string dedupe_lines(std::string_view text) {
    std::string out;
    // The views point into the caller's text, not into out, whose storage moves as it grows.
    std::unordered_set<std::string_view> seen;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        const std::string_view line = trim_unicode_space(text.substr(pos, nl - pos));
        pos = nl + 1;
        if (line.empty() || !seen.insert(line).second) continue;
        if (!out.empty()) out.push_back('\n');
        out += line;
    }
    return out;
}

}  // namespace kelo::text
