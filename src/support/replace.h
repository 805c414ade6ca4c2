// Placeholder filling for the localized texts.
#pragma once

#include <string>

namespace kelo::support {

// Every occurrence of `from` replaced by `to`, scanning left to right; the
// inserted text is not scanned again.
inline std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    if (from.empty()) return text;
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
    return text;
}

}  // namespace kelo::support
