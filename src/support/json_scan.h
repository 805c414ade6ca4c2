// The token grammar shared by the JSON readers: white space, the escapes of
// a string and the shape of a number. Each reader steps a pointer through
// its input with these and builds what it needs.
#pragma once

#include <cstddef>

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

}  // namespace kelo::json::scan
