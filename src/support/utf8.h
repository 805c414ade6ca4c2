// Small UTF-8 helpers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelo::utf8 {

// Decodes the first scalar value of s; an ill-formed sequence gives U+FFFD
// and the length of its maximal invalid prefix (at least 1). Empty input: 0, *len = 0.
char32_t decode_one(std::string_view s, std::size_t* len);

// For a lead byte of a multi-byte sequence: how many continuation bytes follow
// and the range the first of them must lie in (later ones are 0x80..0xBF).
// False for a byte that cannot begin a sequence (ASCII included).
inline bool lead_byte(unsigned b0, unsigned& need, unsigned& lo, unsigned& hi) {
    lo = 0x80;
    hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return false;
    }
    return true;
}

// The length of the well-formed multi-byte sequence that begins at p (before
// end), 0 where there is none there: ASCII, an overlong form, a surrogate,
// past U+10FFFF or cut short.
inline std::size_t sequence_length(const unsigned char* p, const unsigned char* end) {
    unsigned need = 0, lo = 0, hi = 0;
    if (!lead_byte(*p, need, lo, hi)) return 0;
    if (static_cast<std::size_t>(end - p) <= need) return 0;
    if (p[1] < lo || p[1] > hi) return 0;
    for (unsigned k = 2; k <= need; ++k)
        if ((p[k] & 0xC0) != 0x80) return 0;
    return need + 1;
}

// Whether s is well-formed UTF-8. Runs of ASCII go sixteen bytes at a time.
bool is_valid(std::string_view s);

// The length of the run of ASCII bytes that s begins with.
std::size_t ascii_prefix(std::string_view s);

inline bool is_ascii(std::string_view s) { return ascii_prefix(s) == s.size(); }

// Ill-formed sequences replaced by U+FFFD, as a lossy decoder does.
std::string to_valid_lossy(std::string_view s);

void append(std::string& out, char32_t cp);

// Whether a character is written as \u{..} in a debug-quoted text:
// controls, format and unassigned characters, separators other than the
// space, and combining (grapheme-extending) marks.
bool needs_debug_escape(char32_t cp);

}  // namespace kelo::utf8
