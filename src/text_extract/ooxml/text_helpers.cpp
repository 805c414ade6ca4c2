#include "text_extract/ooxml/text_helpers.h"

#include <unordered_set>

#include "text_extract/sheet/sheet_text.h"

namespace kelo::text::ooxml {

void append_text_section(std::string& text, std::string_view title, std::string_view body) {
    const std::string_view trimmed = trim_unicode_space(body);
    if (trimmed.empty()) return;
    text.resize(trim_unicode_space_end(text).size());
    text += "\n\n--- ";
    text += title;
    text += " ---\n";
    text += trimmed;
}

std::string normalize_extracted_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    int blank_run = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
        line = trim_unicode_space_end(line);
        if (line.empty()) {
            if (++blank_run > 2) continue;
        } else {
            blank_run = 0;
        }
        out += line;
        out.push_back('\n');
    }
    const std::string_view trimmed = trim_unicode_space(out);
    return std::string(trimmed);
}

std::string dedupe_lines(std::string_view text) {
    std::string out;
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

}  // namespace kelo::text::ooxml
