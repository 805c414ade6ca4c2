#include "support/base64.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace kelo::support {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two symbols for every 12-bit value, as they lie in memory: three bytes
// become two lookups and two 16-bit stores.
struct PairTable {
    std::uint16_t pairs[4096];
    PairTable() {
        for (int v = 0; v < 4096; ++v) {
            const char two[2] = {kAlphabet[v >> 6], kAlphabet[v & 63]};
            std::memcpy(&pairs[v], two, 2);
        }
    }
};

// Encodes whole groups of three bytes; `n` is a multiple of three.
void encode_groups(const PairTable& table, const unsigned char* p, std::size_t n, char* o) {
    auto put = [&](std::uint32_t v) {
        const std::uint16_t hi = table.pairs[v >> 12], lo = table.pairs[v & 0xFFF];
        std::memcpy(o, &hi, 2);
        std::memcpy(o + 2, &lo, 2);
        o += 4;
    };
    std::size_t i = 0;
    // Four groups a step from one 64-bit and one 32-bit load.
    for (; i + 12 <= n; i += 12) {
        std::uint64_t a;
        std::uint32_t b;
        std::memcpy(&a, p + i, 8);
        std::memcpy(&b, p + i + 8, 4);
        if constexpr (std::endian::native == std::endian::little) {
            a = __builtin_bswap64(a);
            b = __builtin_bswap32(b);
        }
        put(static_cast<std::uint32_t>(a >> 40));
        put(static_cast<std::uint32_t>(a >> 16) & 0xFFFFFF);
        put((static_cast<std::uint32_t>(a << 8) & 0xFFFF00) | (b >> 24));
        put(b & 0xFFFFFF);
    }
    for (; i < n; i += 3) put((std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2]);
}
}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    base64_append(out, bytes);
    return out;
}

void base64_append(std::string& text, std::string_view bytes) {
    static const PairTable table;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t whole = bytes.size() / 3 * 3;
    text.reserve(text.size() + (bytes.size() + 2) / 3 * 4);
    // The text grows a block at a time, so the zeros a resize writes are still
    // in the cache when the symbols overwrite them: one pass through memory.
    constexpr std::size_t kBlock = 48 * 1024;  // a multiple of three
    for (std::size_t i = 0; i < whole; i += kBlock) {
        const std::size_t n = std::min(kBlock, whole - i);
        const std::size_t at = text.size();
        text.resize(at + n / 3 * 4);
        encode_groups(table, p + i, n, text.data() + at);
    }
    const std::size_t rest = bytes.size() - whole;
    if (rest > 0) {
        const std::uint32_t v = (std::uint32_t{p[whole]} << 16) | (rest == 2 ? std::uint32_t{p[whole + 1]} << 8 : 0);
        text += kAlphabet[(v >> 18) & 63];
        text += kAlphabet[(v >> 12) & 63];
        text += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        text += '=';
    }
}

Result<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return err("invalid base64 length");
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad) return err("invalid base64 padding");
            v[k] = val(c);
            if (v[k] < 0) return err("invalid base64 symbol");
        }
        const unsigned w = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out += static_cast<char>((w >> 16) & 0xFF);
        if (pad < 2) out += static_cast<char>((w >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(w & 0xFF);
    }
    return out;
}

}  // namespace kelo::support
