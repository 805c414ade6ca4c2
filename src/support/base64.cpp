#include "support/base64.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "support/memory_hint.h"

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

#if defined(__x86_64__)
// Eight groups of three bytes a step with 256-bit vectors. Each 128-bit lane
// takes four groups from its own 16-byte load (the last four bytes unused),
// so the loop stops 28 bytes short of the end; the rest goes through
// `encode_groups`. Returns the bytes encoded (a multiple of 24).
__attribute__((target("avx2"))) std::size_t encode_groups_avx2(const unsigned char* p, std::size_t n, char* o) {
    // Bytes a b c of a group become b a c b in its 32-bit lane: the two
    // 16-bit halves then hold a:b and b:c, from which the multiplies below
    // move each 6-bit field into a byte of its own.
    const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                            1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    const __m256i mask_hi = _mm256_set1_epi32(0x0fc0fc00);
    const __m256i shift_hi = _mm256_set1_epi32(0x04000040);
    const __m256i mask_lo = _mm256_set1_epi32(0x003f03f0);
    const __m256i shift_lo = _mm256_set1_epi32(0x01000010);
    // A field's offset to its symbol, by range: 0-25 (13), 26-51 (0),
    // 52-61 (1 to 10), 62 (11), 63 (12).
    const __m256i offsets = _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                             '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,
                                             'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                             '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    const __m256i v51 = _mm256_set1_epi8(51), v26 = _mm256_set1_epi8(26), v13 = _mm256_set1_epi8(13);
    std::size_t i = 0;
    for (; i + 28 <= n; i += 24, o += 32) {
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 12));
        __m256i in = _mm256_inserti128_si256(_mm256_castsi128_si256(first), second, 1);
        in = _mm256_shuffle_epi8(in, spread);
        const __m256i hi = _mm256_mulhi_epu16(_mm256_and_si256(in, mask_hi), shift_hi);
        const __m256i lo = _mm256_mullo_epi16(_mm256_and_si256(in, mask_lo), shift_lo);
        const __m256i fields = _mm256_or_si256(hi, lo);
        __m256i range = _mm256_subs_epu8(fields, v51);
        range = _mm256_or_si256(range, _mm256_and_si256(_mm256_cmpgt_epi8(v26, fields), v13));
        const __m256i symbols = _mm256_add_epi8(fields, _mm256_shuffle_epi8(offsets, range));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), symbols);
    }
    return i;
}

bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}
#endif

void encode(const PairTable& table, const unsigned char* p, std::size_t n, char* o) {
#if defined(__x86_64__)
    if (has_avx2()) {
        const std::size_t done = encode_groups_avx2(p, n, o);
        p += done;
        o += done / 3 * 4;
        n -= done;
    }
#endif
    encode_groups(table, p, n, o);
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
    prefer_huge_pages(text.data() + text.size(), text.capacity() - text.size());
    // The symbols of a block go to a buffer that stays in the cache and are
    // appended from there: the text's memory is written once, where a
    // resize would first fill it with zeros.
    constexpr std::size_t kBlock = 3 * 1024;  // a multiple of three
    char symbols[kBlock / 3 * 4];
    for (std::size_t i = 0; i < whole; i += kBlock) {
        const std::size_t n = std::min(kBlock, whole - i);
        encode(table, p + i, n, symbols);
        text.append(symbols, n / 3 * 4);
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

void Base64Stream::append(std::string& text, std::string_view bytes) {
    if (carried_ > 0) {
        char group[3] = {static_cast<char>(carry_[0]), static_cast<char>(carry_[1]), 0};
        while (carried_ < 3 && !bytes.empty()) {
            group[carried_++] = bytes.front();
            bytes.remove_prefix(1);
        }
        if (carried_ < 3) {
            std::memcpy(carry_, group, carried_);
            return;
        }
        base64_append(text, std::string_view(group, 3));
        carried_ = 0;
    }
    const std::size_t whole = bytes.size() / 3 * 3;
    base64_append(text, bytes.substr(0, whole));
    carried_ = bytes.size() - whole;
    std::memcpy(carry_, bytes.data() + whole, carried_);
}

void Base64Stream::finish(std::string& text) {
    base64_append(text, std::string_view(reinterpret_cast<const char*>(carry_), carried_));
    carried_ = 0;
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
