/*
 * Converts UTF-16 code units to UTF-8, joining surrogate pairs and replacing lone halves so that
 * damaged input still gives text.
 */
#include "text_extract/cfb/utf16.h"

#include "support/utf8.h"

namespace kelo::text {

void append_utf16_as_utf8(std::string& out, std::u16string_view units) {
    out.reserve(out.size() + units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t u = units[i];
        if (u < 0x80) {
            out.push_back(static_cast<char>(u));
            continue;
        }
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
                char32_t lo = units[i + 1];
                // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600; the extra increment then
                // skips the low half.
                utf8::append(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                ++i;
            } else {
                utf8::append(out, 0xFFFD);
            }
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            utf8::append(out, 0xFFFD);
        } else {
            utf8::append(out, u);
        }
    }
}

}  // namespace kelo::text
