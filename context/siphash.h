// SipHash with 128-bit output, generic over its compression and finalization
// rounds. The asset table uses SipHash-1-3-128.
// Header-only: the build-time embedding tool and the program share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kelo::context {

struct Hash128 {
    std::uint64_t h1;  // low 64 bits: the first output word
    std::uint64_t h2;  // high 64 bits: the second output word
};

namespace siphash_detail {
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
struct State {
    std::uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    }
};
inline std::uint64_t load_le(const unsigned char* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return v;
}
}  // namespace siphash_detail

// One SipHash-C-D run; `wide` selects the 128-bit variant (h2 is then the
// second output word, else 0).
template <int C, int D>
Hash128 siphash_run(std::uint64_t k0, std::uint64_t k1, std::string_view data, bool wide) {
    using namespace siphash_detail;
    State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
            k1 ^ 0x7465646279746573ULL};
    if (wide) s.v1 ^= 0xee;
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    const std::size_t n = data.size();
    const std::size_t whole = n - n % 8;
    auto compress = [&s](std::uint64_t m) {
        s.v3 ^= m;
        for (int i = 0; i < C; ++i) s.round();
        s.v0 ^= m;
    };
    for (std::size_t i = 0; i < whole; i += 8) compress(load_le(p + i, 8));
    compress((static_cast<std::uint64_t>(n & 0xff) << 56) | load_le(p + whole, n - whole));
    s.v2 ^= wide ? 0xee : 0xff;
    for (int i = 0; i < D; ++i) s.round();
    const std::uint64_t h1 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
    if (!wide) return {h1, 0};
    s.v1 ^= 0xdd;
    for (int i = 0; i < D; ++i) s.round();
    return {h1, s.v0 ^ s.v1 ^ s.v2 ^ s.v3};
}

template <int C, int D>
Hash128 siphash128(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
    return siphash_run<C, D>(k0, k1, data, true);
}
template <int C, int D>
std::uint64_t siphash64(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
    return siphash_run<C, D>(k0, k1, data, false).h1;
}

inline Hash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
    return siphash128<1, 3>(k0, k1, data);
}

// Where the asset table's perfect hash puts a key: the displacement slot
// (g) and the two mixing words (f1, f2).
struct HashParts {
    std::uint32_t g, f1, f2;
};
inline HashParts asset_hash_parts(std::uint64_t hash_key, std::string_view key) {
    const Hash128 h = siphash13_128(0, hash_key, key);
    return {static_cast<std::uint32_t>(h.h1 >> 32), static_cast<std::uint32_t>(h.h1), static_cast<std::uint32_t>(h.h2)};
}
inline std::uint32_t asset_slot(const HashParts& parts, std::uint32_t d1, std::uint32_t d2, std::uint32_t entries) {
    const std::uint32_t mixed = d2 + parts.f1 * d1 + parts.f2;  // wraps mod 2^32
    return mixed % entries;
}

}  // namespace kelo::context
