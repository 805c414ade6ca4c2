#include <gtest/gtest.h>

#include <string>

#include "context/siphash.h"

namespace kelo::context {
namespace {

constexpr std::uint64_t kK0 = 0x0706050403020100ULL;
constexpr std::uint64_t kK1 = 0x0f0e0d0c0b0a0908ULL;

std::string counting_message(std::size_t n) {
    std::string m;
    for (std::size_t i = 0; i < n; ++i) m.push_back(static_cast<char>(i));
    return m;
}

// The reference implementation's vectors: key 00..0f, message 00..(n-1).
TEST(SipHash, ReferenceVectors24) {
    struct Case {
        std::size_t length;
        std::uint64_t h64;
        std::uint64_t h1, h2;  // 128-bit output, first and second word
    };
    const Case cases[] = {
        {0, 0x726fdb47dd0e0e31ULL, 0xe6a825ba047f81a3ULL, 0x930255c71472f66dULL},
        {1, 0x74f839c593dc67fdULL, 0x44af996bd8c187daULL, 0x45fc229b11597634ULL},
    };
    for (const auto& c : cases) {
        const std::string m = counting_message(c.length);
        EXPECT_EQ((siphash64<2, 4>(kK0, kK1, m)), c.h64) << c.length;
        const Hash128 h = siphash128<2, 4>(kK0, kK1, m);
        EXPECT_EQ(h.h1, c.h1) << c.length;
        EXPECT_EQ(h.h2, c.h2) << c.length;
    }
}

// SipHash-1-3-64 with an all-zero key, as CPython 3.11 hashes bytes with
// PYTHONHASHSEED=0 (see make_siphash13_vectors.sh); this pins the 1-3 rounds,
// the vectors above pin the 128-bit finalisation.
TEST(SipHash, Vectors13ZeroKey) {
    struct Case {
        const char* message;
        std::uint64_t h64;
    };
    const Case cases[] = {
        {"a", 4644417185603328019ULL},
        {"abcdefgh", 4574395652268504554ULL},
        {"/index.html", 4615160932286198282ULL},
        {"hello world, this is kelo", 17626363679659817828ULL},
    };
    for (const auto& c : cases) EXPECT_EQ((siphash64<1, 3>(0, 0, c.message)), c.h64) << c.message;
}

TEST(SipHash, AssetHashPartsSplitTheWords) {
    const Hash128 h = siphash13_128(0, 42, "/index.html");
    const HashParts p = asset_hash_parts(42, "/index.html");
    EXPECT_EQ(p.g, static_cast<std::uint32_t>(h.h1 >> 32));
    EXPECT_EQ(p.f1, static_cast<std::uint32_t>(h.h1));
    EXPECT_EQ(p.f2, static_cast<std::uint32_t>(h.h2));
    // The index arithmetic wraps modulo 2^32 before the entry count applies.
    const HashParts big{0, 0xffffffffU, 0xffffffffU};
    EXPECT_EQ(asset_slot(big, 2, 3, 706), static_cast<std::uint32_t>(3u + 0xffffffffu * 2u + 0xffffffffu) % 706u);
}

}  // namespace
}  // namespace kelo::context
