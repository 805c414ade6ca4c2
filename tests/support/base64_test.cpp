#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "support/base64.h"

using namespace kelo;

namespace {

// Six bits at a time, the slowest way there is: what the encoder must match.
std::string reference(const std::string& bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t bits = 0;
    int have = 0;
    for (unsigned char c : bytes) {
        bits = (bits << 8) | c;
        have += 8;
        while (have >= 6) {
            have -= 6;
            out += alphabet[(bits >> have) & 63];
        }
    }
    if (have > 0) out += alphabet[(bits << (6 - have)) & 63];
    while (out.size() % 4 != 0) out += '=';
    return out;
}

std::string random_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

}  // namespace

TEST(Base64, EncodesEveryLengthAsTheReferenceDoes) {
    EXPECT_EQ(support::base64_encode(""), "");
    EXPECT_EQ(support::base64_encode("f"), "Zg==");
    EXPECT_EQ(support::base64_encode("fo"), "Zm8=");
    EXPECT_EQ(support::base64_encode("foo"), "Zm9v");
    EXPECT_EQ(support::base64_encode("foobar"), "Zm9vYmFy");
    // Every length around the vector steps (24 bytes a step, 28 needed to
    // read one), with all 256 byte values, then lengths around the blocks
    // the bytes are encoded in (3 KiB) and longer ones.
    for (std::size_t n = 0; n <= 300; ++n) {
        const std::string in = random_bytes(n, static_cast<std::uint32_t>(n));
        ASSERT_EQ(support::base64_encode(in), reference(in)) << n;
    }
    std::string all;
    for (int i = 0; i < 256 * 3; ++i) all += static_cast<char>((i % 256) ^ ((i / 256) * 85));
    EXPECT_EQ(support::base64_encode(all), reference(all));
    for (std::size_t n : {3071u, 3072u, 3073u, 6145u, 49151u, 49152u, 49153u, 1000003u}) {
        const std::string in = random_bytes(n, 7);
        ASSERT_EQ(support::base64_encode(in), reference(in)) << n;
        auto back = support::base64_decode(support::base64_encode(in));
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(*back, in);
    }
    // Appending keeps what the text held.
    std::string text = "x:";
    support::base64_append(text, "foob");
    EXPECT_EQ(text, "x:Zm9vYg==");
}

TEST(Base64, StreamPartsEachDecodeAndJoinToTheBytes) {
    const std::string in = random_bytes(100, 3);
    // Every way to cut the bytes in two, and parts of one byte each.
    for (std::size_t cut = 0; cut <= in.size(); ++cut) {
        support::Base64Stream stream;
        std::string first, second;
        stream.append(first, std::string_view(in).substr(0, cut));
        EXPECT_EQ(stream.pending(), cut % 3);
        stream.append(second, std::string_view(in).substr(cut));
        stream.finish(second);
        auto a = support::base64_decode(first), b = support::base64_decode(second);
        ASSERT_TRUE(a.ok() && b.ok()) << cut;
        EXPECT_EQ(*a + *b, in) << cut;
        EXPECT_EQ(first, reference(in.substr(0, cut / 3 * 3))) << cut;
    }
    support::Base64Stream stream;
    std::string decoded;
    for (char c : in) {
        std::string part;
        stream.append(part, std::string_view(&c, 1));
        auto d = support::base64_decode(part);
        ASSERT_TRUE(d.ok());
        decoded += *d;
    }
    std::string end;
    stream.finish(end);
    EXPECT_EQ(end, reference(in.substr(99)));
    EXPECT_EQ(decoded + *support::base64_decode(end), in);
}
