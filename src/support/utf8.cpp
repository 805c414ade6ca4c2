/*
 * Checks, decodes, repairs and writes UTF-8. Validation alternates between skip_ascii, which
 * passes plain text a block at a time, and sequence_length from the header for everything else.
 * decode_one applies the same lead-byte ranges but also reports how many bytes an ill-formed
 * sequence takes up, and to_valid_lossy needs that length to resume in the right place. No state
 * is kept between calls.
 */
#include "support/utf8.h"

#include <cstdint>
#include <cstring>

#include <unicode/uchar.h>

namespace kelo::utf8 {

char32_t decode_one(std::string_view s, std::size_t* len) {
    if (s.empty()) {
        *len = 0;
        return 0;
    }
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) {
        *len = 1;
        return b0;
    }
    int need;
    char32_t cp;
    // The bounds for the next continuation byte. E0 and F0 raise lo to refuse overlong forms, ED
    // lowers hi to refuse surrogates, and F4 lowers it to stop at U+10FFFF. For ED A0 80, A0 is
    // above 9F, so the result is U+FFFD with length 1.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        *len = 1;
        return 0xFFFD;
    }
    std::size_t i = 1;
    for (int k = 0; k < need; ++k, ++i) {
        if (i >= s.size()) {
            *len = i;
            return 0xFFFD;
        }
        const auto b = static_cast<unsigned char>(s[i]);
        // The refused byte is not counted, since it may begin the next character: E2 82 41 gives
        // U+FFFD with length 2, and the 41 is then read as "A".
        if (b < lo || b > hi) {
            *len = i;
            return 0xFFFD;
        }
        // Only the first continuation byte has a narrowed range.
        lo = 0x80;
        hi = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
    }
    *len = i;
    return cp;
}

namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

std::uint64_t load8(const unsigned char* p) {
    std::uint64_t w;
    // A copy, because p need not be aligned. Byte order is irrelevant to a test of every byte's
    // high bit.
    std::memcpy(&w, p, 8);
    return w;
}

// The first byte at or after p (before end) with its high bit set, or end.
const unsigned char* skip_ascii(const unsigned char* p, const unsigned char* end) {
    while (end - p >= 16) {
        if ((load8(p) | load8(p + 8)) & kHighBits) break;
        p += 16;
    }
    if (end - p >= 8 && !(load8(p) & kHighBits)) p += 8;
    while (p < end && *p < 0x80) ++p;
    return p;
}

}  // namespace

std::size_t ascii_prefix(std::string_view s) {
    const auto* begin = reinterpret_cast<const unsigned char*>(s.data());
    return static_cast<std::size_t>(skip_ascii(begin, begin + s.size()) - begin);
}

bool is_valid(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    for (;;) {
        p = skip_ascii(p, end);
        if (p == end) return true;
        // Multi-byte sequences, one after another, until the next ASCII byte.
        while (p < end && *p >= 0x80) {
            const std::size_t len = sequence_length(p, end);
            if (len == 0) return false;
            p += len;
        }
    }
}

// Expects a scalar value; surrogates are not filtered out. U+20AC becomes E2 82 AC.
void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string to_valid_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t len = 0;
        const char32_t cp = decode_one(s.substr(i), &len);
        // A genuine U+FFFD in the input also lands here and comes out as the same three bytes.
        if (cp == 0xFFFD)
            append(out, 0xFFFD);
        else
            out.append(s.substr(i, len));
        i += len;
    }
    return out;
}

bool needs_debug_escape(char32_t cp) {
    if (cp == ' ') return false;
    // Tested ahead of the category, as combining marks have categories the switch lets through.
    if (u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND)) return true;
    switch (u_charType(static_cast<UChar32>(cp))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
            return true;
        default:
            return false;
    }
}

}  // namespace kelo::utf8
