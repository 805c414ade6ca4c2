// The token grammar shared by the JSON readers: white space, the escapes of
// a string and the shape of a number. Each reader steps a pointer through
// its input with these and builds what it needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "support/utf8.h"

namespace kelo::json::scan {

inline void skip_ws(const char*& p, const char* end) {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
}

inline int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

inline bool hex4(const char*& p, const char* end, unsigned& v) {
    if (end - p < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
        const int d = hex_digit(p[i]);
        if (d < 0) return false;
        v = v * 16 + static_cast<unsigned>(d);
    }
    p += 4;
    return true;
}

// After a backslash: the escaped character. A \u escape of a high surrogate
// must be followed by one of a low surrogate; a lone surrogate fails.
inline bool escape(const char*& p, const char* end, char32_t& cp) {
    if (p >= end) return false;
    switch (*p++) {
        case '"': cp = '"'; return true;
        case '\\': cp = '\\'; return true;
        case '/': cp = '/'; return true;
        case 'b': cp = '\b'; return true;
        case 'f': cp = '\f'; return true;
        case 'n': cp = '\n'; return true;
        case 'r': cp = '\r'; return true;
        case 't': cp = '\t'; return true;
        case 'u': break;
        default: return false;
    }
    unsigned hi = 0;
    if (!hex4(p, end, hi)) return false;
    cp = hi;
    if (hi >= 0xD800 && hi <= 0xDBFF) {
        unsigned lo = 0;
        if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return false;
        p += 2;
        if (!hex4(p, end, lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
        cp = 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00);
    } else if (hi >= 0xDC00 && hi <= 0xDFFF) {
        return false;
    }
    return true;
}

// Steps over one number; integral: written without fraction and exponent.
inline bool number(const char*& p, const char* end, bool& negative, bool& integral) {
    negative = false;
    integral = true;
    if (p < end && *p == '-') {
        negative = true;
        ++p;
    }
    if (p >= end) return false;
    if (*p == '0') {
        ++p;
    } else if (*p >= '1' && *p <= '9') {
        while (p < end && *p >= '0' && *p <= '9') ++p;
    } else {
        return false;
    }
    if (p < end && *p == '.') {
        integral = false;
        ++p;
        if (p >= end || *p < '0' || *p > '9') return false;
        while (p < end && *p >= '0' && *p <= '9') ++p;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        integral = false;
        ++p;
        if (p < end && (*p == '+' || *p == '-')) ++p;
        if (p >= end || *p < '0' || *p > '9') return false;
        while (p < end && *p >= '0' && *p <= '9') ++p;
    }
    return true;
}

// Whether any of eight bytes ends a plain run of a string: the quotation
// mark, the backslash, a control character or a byte of 0x80 and above.
inline bool has_special_byte(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    const std::uint64_t q = w ^ (ones * '"');
    const std::uint64_t b = w ^ (ones * '\\');
    const std::uint64_t zero_q = (q - ones) & ~q;
    const std::uint64_t zero_b = (b - ones) & ~b;
    const std::uint64_t below_space = (w - ones * 0x20) & ~w;
    return ((zero_q | zero_b | below_space | w) & highs) != 0;
}

// The end of the run from p of what a string holds as it stands, in a
// JSON text and in the text a writer makes: ASCII other than the quotation
// mark, the backslash and control characters, and well-formed UTF-8. It
// ends at the first byte that needs a closer look (or at end): one of those
// three, or the start of an ill-formed sequence. Sixteen bytes at a time
// where the machine has vectors, else eight, up to that byte.
inline const char* plain_run(const char* p, const char* end) {
    for (;;) {
#if defined(__SSE2__)
        // A signed compare below 0x20 also catches every byte of 0x80 and above.
        const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
        while (end - p >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                             _mm_cmplt_epi8(v, space));
            const int mask = _mm_movemask_epi8(hit);
            if (mask != 0) {
                p += __builtin_ctz(static_cast<unsigned>(mask));
                break;
            }
            p += 16;
        }
#endif
        while (end - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            if (has_special_byte(w)) break;
            p += 8;
        }
        if (p >= end) return end;
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x80) {
            if (c < 0x20 || c == '"' || c == '\\') return p;
            ++p;
            continue;
        }
        const std::size_t len = utf8::sequence_length(reinterpret_cast<const unsigned char*>(p),
                                                      reinterpret_cast<const unsigned char*>(end));
        if (len == 0) return p;
        p += len;
    }
}

// How a writer puts the quotation mark, the backslash or a control
// character inside a string: a short escape where JSON has one, else
// \u00XX in lower case, as the value's own serialiser writes it. The text
// lies in `buf`.
inline std::string_view escaped(unsigned char c, char (&buf)[6]) {
    char named = 0;
    switch (c) {
        case '"': named = '"'; break;
        case '\\': named = '\\'; break;
        case '\b': named = 'b'; break;
        case '\t': named = 't'; break;
        case '\n': named = 'n'; break;
        case '\f': named = 'f'; break;
        case '\r': named = 'r'; break;
        default: break;
    }
    buf[0] = '\\';
    if (named != 0) {
        buf[1] = named;
        return {buf, 2};
    }
    constexpr char kHex[] = "0123456789abcdef";
    std::memcpy(buf + 1, "u00", 3);
    buf[4] = kHex[c >> 4];
    buf[5] = kHex[c & 15];
    return {buf, 6};
}

}  // namespace kelo::json::scan
