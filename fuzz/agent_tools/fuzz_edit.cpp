// The edit replacement against a plain reference that walks the text one
// character at a time; on well-formed input the result stays well formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "file_ops/edit_text.h"
#include "support/utf8.h"

namespace {

std::optional<std::string> reference(std::string_view text, std::string_view old_s, std::string_view new_s, bool all) {
    std::string out;
    bool found = false;
    std::size_t i = 0;
    for (;;) {
        const bool may_replace = all || !found;
        if (may_replace && text.substr(i, old_s.size()) == old_s && i + old_s.size() <= text.size()) {
            found = true;
            out.append(new_s);
            if (!old_s.empty()) {
                i += old_s.size();
                continue;
            }
        }
        if (i >= text.size()) break;
        // One whole character (an empty old string must not split one).
        std::size_t len = 0;
        kelo::utf8::decode_one(text.substr(i), &len);
        if (len == 0) len = 1;
        if (!old_s.empty()) len = 1;
        out.append(text.substr(i, len));
        i += len;
    }
    if (!found) return std::nullopt;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // flag byte, then text NUL old NUL new
    if (size < 1) return 0;
    const bool all = (data[0] & 1) != 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t a = rest.find('\0');
    if (a == std::string_view::npos) return 0;
    const std::size_t b = rest.find('\0', a + 1);
    if (b == std::string_view::npos) return 0;
    const std::string_view text = rest.substr(0, a), old_s = rest.substr(a + 1, b - a - 1), new_s = rest.substr(b + 1);
    const auto got = kelo::file_ops::replace_text(text, old_s, new_s, all);
    const auto want = reference(text, old_s, new_s, all);
    if (got != want) std::abort();
    if (got && kelo::utf8::is_valid(text) && kelo::utf8::is_valid(old_s) && kelo::utf8::is_valid(new_s) &&
        !kelo::utf8::is_valid(*got))
        std::abort();
    return 0;
}
