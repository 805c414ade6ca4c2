// The PNG reader behind page-made images, over images of every colour type.
#include <gtest/gtest.h>
#include <zlib.h>

#include "host/plugins/png.h"

namespace kelo {
namespace {

// Writes the most significant byte first, the byte order PNG uses for its integers.
void put32(std::string& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
}

// A PNG from rows that already carry their filter byte.
std::string make_png(std::uint32_t w, std::uint32_t h, int depth, int colour, const std::string& rows,
                     const std::string& palette = "", const std::string& alpha = "", int interlace = 0) {
    std::string out = "\x89PNG\r\n\x1a\n";
    std::string header;
    put32(header, w);
    put32(header, h);
    header += static_cast<char>(depth);
    header += static_cast<char>(colour);
    // The compression and filter methods, both zero. The length is explicit because a bare literal
    // would end at its first NUL and leave the header two bytes short of its 13.
    header += std::string("\0\0", 2);
    header += static_cast<char>(interlace);
    host::png::append_chunk(out, "IHDR", header);
    // The palette has to come before its transparency, and both before the image data; the chunk
    // order here follows the PNG format.
    if (!palette.empty()) host::png::append_chunk(out, "PLTE", palette);
    if (!alpha.empty()) host::png::append_chunk(out, "tRNS", alpha);
    // compressBound gives the worst case. compress then overwrites size with the length really
    // used, and the resize trims the unused tail out of the chunk.
    uLongf size = compressBound(rows.size());
    std::string packed(size, '\0');
    compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(rows.data()), rows.size());
    packed.resize(size);
    host::png::append_chunk(out, "IDAT", packed);
    host::png::append_chunk(out, "IEND", "");
    return out;
}

// Takes plain ints so that the tables need no casts; a value above 255 would be cut to its low
// byte without notice.
std::vector<std::uint8_t> rgba(std::initializer_list<int> v) { return std::vector<std::uint8_t>(v.begin(), v.end()); }

TEST(Png, EveryColourTypeReadsAsRgba) {
    using std::string;
    struct Case {
        const char* what;
        std::string png;
        std::vector<std::uint8_t> expected;
    };
    // Each row starts with its filter byte. For the two-bit palette, 0x18 is 00 01 10 00: indices
    // 0, 1 and 2, then padding. Only entry 0 has an alpha, so the others become 255. Samples of 16
    // bits keep their high byte, so 0x1234 reads as 0x12. With Sub, the second pixel adds its left
    // neighbour: 0x01 + 0x10 = 0x11. With Paeth in the first column the row above is the
    // predictor, giving the same sum.
    const Case cases[] = {
        {"grey 8", make_png(2, 1, 8, 0, string("\0\x10\xf0", 3)), rgba({16, 16, 16, 255, 240, 240, 240, 255})},
        {"grey 1, two rows", make_png(2, 2, 1, 0, string("\0\x80\0\x40", 4)),
         rgba({255, 255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 255})},
        {"grey+alpha 8", make_png(1, 1, 8, 4, string("\0\x20\x80", 3)), rgba({32, 32, 32, 128})},
        {"rgb 16", make_png(1, 1, 16, 2, string("\0\x12\x34\x56\x78\x9a\xbc", 7)), rgba({0x12, 0x56, 0x9a, 255})},
        {"palette 2 with alpha", make_png(3, 1, 2, 3, string("\0\x18", 2), string("\1\2\3\4\5\6\7\x08\x09", 9), string("\x40", 1)),
         rgba({1, 2, 3, 64, 4, 5, 6, 255, 7, 8, 9, 255})},
        // Sub, Up, Average and Paeth filters on RGBA rows.
        {"rgba filters", make_png(2, 2, 8, 6, string("\1\x10\x20\x30\x40\x01\x01\x01\x01" "\2\x01\x01\x01\x01\x02\x02\x02\x02", 18)),
         rgba({0x10, 0x20, 0x30, 0x40, 0x11, 0x21, 0x31, 0x41, 0x11, 0x21, 0x31, 0x41, 0x13, 0x23, 0x33, 0x43})},
        {"rgba average and paeth", make_png(1, 2, 8, 6, string("\3\x10\x20\x30\x40" "\4\x01\x01\x01\x01", 10)),
         rgba({0x10, 0x20, 0x30, 0x40, 0x11, 0x21, 0x31, 0x41})},
    };
    for (const auto& c : cases) {
        auto image = host::png::decode(reinterpret_cast<const std::uint8_t*>(c.png.data()), c.png.size());
        // Stops at the first failure, since an image that was not decoded has no pixels to
        // compare.
        ASSERT_TRUE(image.ok()) << c.what << ": " << image.error();
        EXPECT_EQ(image->rgba, c.expected) << c.what;
    }
    // And what the writer makes reads back.
    const host::png::Image two{2, 1, rgba({1, 2, 3, 4, 5, 6, 7, 8})};
    const std::string written = host::png::encode(two);
    auto back = host::png::decode(reinterpret_cast<const std::uint8_t*>(written.data()), written.size());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->rgba, two.rgba);
}

TEST(Png, DamagedAndUnsupportedImagesAreRefused) {
    const std::string good = make_png(1, 1, 8, 0, std::string("\0\x10", 2));
    // Cutting six bytes lands inside the closing 12-byte IEND chunk. A one-pixel grey row needs
    // two bytes, its filter and its sample, so a lone filter byte counts as damage. Index 5 points
    // past a palette of one entry. The 70000 x 70000 image holds 4.9e9 pixels, more than 32 bits
    // can count, and must be refused for its size although its data is far too short as well.
    const std::pair<std::string, const char*> cases[] = {
        {good.substr(0, good.size() - 6), "the PNG ends inside a chunk"},
        {make_png(1, 1, 8, 0, std::string("\0", 1)), "the PNG's image data is damaged"},
        {make_png(1, 1, 8, 0, std::string("\x07\x10", 2)), "the PNG has an unknown row filter"},
        {make_png(1, 1, 8, 0, std::string("\0\x10", 2), "", "", 1), "interlaced PNG images are not supported"},
        {make_png(1, 1, 8, 3, std::string("\0\x05", 2), std::string("\1\2\3", 3)), "the PNG's palette is too short"},
        {make_png(1, 1, 8, 5, std::string("\0\x10", 2)), "the PNG has an unknown colour type"},
        {make_png(70000, 70000, 8, 0, std::string("\0", 1)),
         "the PNG is 70000 x 70000 pixels; at most 16777216 pixels are taken"},
    };
    for (const auto& [png, text] : cases) {
        auto image = host::png::decode(reinterpret_cast<const std::uint8_t*>(png.data()), png.size());
        ASSERT_FALSE(image.ok()) << text;
        EXPECT_EQ(image.error(), text);
    }
}

}  // namespace
}  // namespace kelo
