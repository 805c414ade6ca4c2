/*
 * Turns PNG bytes into an RGBA image and back, leaving compression and checksums to zlib. decode
 * walks the chunks once to gather header, palette and image data, checks the header, inflates all
 * rows in one go, then undoes each row's filter and widens its samples to four bytes per pixel.
 * Rows go top to bottom because a filter may refer to the row above. encode writes one fixed
 * layout and frames its chunks through append_chunk.
 */
#include "host/plugins/png.h"

#include <zlib.h>

#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace kelo::host::png {

namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// Images are for icons and menus; anything larger is refused before any allocation.
constexpr std::uint64_t kMaxPixels = 1ull << 24;

std::uint32_t be32(const std::uint8_t* p) {
    // Each byte is widened before the shift; as a plain int, a first byte of 0x80 or more would
    // reach the sign bit. Bytes 00 00 01 02 give 258.
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

void put32(std::string& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
}

std::uint8_t paeth(int a, int b, int c) {
    // The neighbour nearest to the estimate p wins, and ties go to a, then b, as the format
    // demands. With a=100, b=50, c=60, p is 90, the distances are 10, 40 and 30, and 100 is
    // returned.
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
    if (pb <= pc) return static_cast<std::uint8_t>(b);
    return static_cast<std::uint8_t>(c);
}

}  // namespace

void append_chunk(std::string& out, const char* type, const std::string& data) {
    put32(out, static_cast<std::uint32_t>(data.size()));
    // The checksum covers type and data but not the length, so the two are joined first. type must
    // have at least four readable characters.
    const std::string body = std::string(type, 4) + data;
    out += body;
    put32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

Result<Image> decode(const std::uint8_t* data, std::size_t size) {
    if (size < 8 || std::memcmp(data, kSignature, 8) != 0) return err("the image is not a PNG");
    std::size_t at = 8;
    std::uint32_t width = 0, height = 0;
    int depth = 0, colour = -1, interlace = 0;
    std::string idat;
    std::vector<std::uint8_t> palette, alpha;
    bool ended = false;
    while (!ended) {
        // Length, type and checksum take 12 bytes even in an empty chunk. Both checks run before
        // at moves on, so at stays within size and the subtractions can't wrap.
        if (size - at < 12) return err("the PNG ends inside a chunk");
        const std::uint32_t len = be32(data + at);
        if (len > size - at - 12) return err("the PNG ends inside a chunk");
        const std::string type(reinterpret_cast<const char*>(data + at + 4), 4);
        const std::uint8_t* body = data + at + 8;
        if (type == "IHDR" && len >= 13) {
            width = be32(body);
            height = be32(body + 4);
            depth = body[8];
            colour = body[9];
            interlace = body[12];
        } else if (type == "PLTE") {
            palette.assign(body, body + len);
        } else if (type == "tRNS") {
            alpha.assign(body, body + len);
        } else if (type == "IDAT") {
            // One zlib stream may be split over several IDAT chunks, so the pieces are joined
            // before inflating.
            idat.append(reinterpret_cast<const char*>(body), len);
        } else if (type == "IEND") {
            ended = true;
        }
        at += 12 + std::size_t(len);
    }
    static const int kChannels[] = {1, 0, 3, 1, 2, 0, 4};
    // Without a usable IHDR, colour is still -1 and is refused here, before it can index the
    // table.
    if (colour < 0 || colour > 6 || kChannels[colour] == 0) return err("the PNG has an unknown colour type");
    if (depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 16) return err("the PNG has an unknown bit depth");
    if (interlace != 0) return err("interlaced PNG images are not supported");
    if (width == 0 || height == 0 || std::uint64_t(width) * height > kMaxPixels)
        return err(fmt::format("the PNG is {} x {} pixels; at most {} pixels are taken", width, height, kMaxPixels));
    const int channels = kChannels[colour];
    const std::size_t bits = std::size_t(width) * channels * depth;
    const std::size_t stride = (bits + 7) / 8;
    // Distance back to the matching byte of the pixel on the left: 6 for 16-bit RGB, and 1 when a
    // pixel is smaller than a byte.
    const std::size_t bpp = std::max<std::size_t>(1, std::size_t(channels) * depth / 8);
    std::vector<std::uint8_t> raw((stride + 1) * height);
    uLongf raw_size = static_cast<uLongf>(raw.size());
    // raw_size goes in as the capacity and comes back as the bytes written, so too much data fails
    // as well as too little.
    if (uncompress(raw.data(), &raw_size, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) != Z_OK ||
        raw_size != raw.size())
        return err("the PNG's image data is damaged");
    std::vector<std::uint8_t> prev(stride, 0), line(stride);
    Image out{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* row = raw.data() + y * (stride + 1);
        const int filter = row[0];
        for (std::size_t i = 0; i < stride; ++i) {
            const int a = i >= bpp ? line[i - bpp] : 0, b = prev[i], c = i >= bpp ? prev[i - bpp] : 0;
            int v = row[1 + i];
            switch (filter) {
                case 0: break;
                case 1: v += a; break;
                case 2: v += b; break;
                case 3: v += (a + b) / 2; break;
                case 4: v += paeth(a, b, c); break;
                default: return err("the PNG has an unknown row filter");
            }
            // Filter sums wrap modulo 256: 200 + 100 is stored as 44.
            line[i] = static_cast<std::uint8_t>(v);
        }
        auto sample = [&](std::size_t index) -> int {  // the index-th sample of the row, scaled to 8 bits
            if (depth == 8) return line[index];
            if (depth == 16) return line[index * 2];
            const std::size_t bit = index * depth;
            // Samples are packed from the high bit down. At depth 2, index 5 starts at bit 10:
            // byte 1, shifted right by 4, masked with 3. A grey value of 2 then scales to 2 * 255
            // / 3 = 170, while a palette index stays unscaled.
            const int v = (line[bit / 8] >> (8 - depth - bit % 8)) & ((1 << depth) - 1);
            return colour == 3 ? v : v * 255 / ((1 << depth) - 1);
        };
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* px = &out.rgba[(std::size_t(y) * width + x) * 4];
            const std::size_t s = std::size_t(x) * channels;
            if (colour == 3) {
                const std::size_t i = static_cast<std::size_t>(sample(s));
                if (i * 3 + 2 >= palette.size()) return err("the PNG's palette is too short");
                px[0] = palette[i * 3];
                px[1] = palette[i * 3 + 1];
                px[2] = palette[i * 3 + 2];
                // The alpha list may be shorter than the palette; entries past its end are opaque.
                px[3] = i < alpha.size() ? alpha[i] : 255;
            } else if (colour == 0 || colour == 4) {
                px[0] = px[1] = px[2] = static_cast<std::uint8_t>(sample(s));
                px[3] = colour == 4 ? static_cast<std::uint8_t>(sample(s + 1)) : 255;
            } else {
                for (int k = 0; k < 3; ++k) px[k] = static_cast<std::uint8_t>(sample(s + k));
                px[3] = colour == 6 ? static_cast<std::uint8_t>(sample(s + 3)) : 255;
            }
        }
        // The finished row becomes the one above. line now holds stale bytes, but each is
        // overwritten before the next row reads it.
        std::swap(prev, line);
    }
    return out;
}

std::string encode(const Image& image) {
    std::string out(reinterpret_cast<const char*>(kSignature), 8);
    std::string header;
    put32(header, image.width);
    put32(header, image.height);
    // The explicit length keeps the zero bytes, at which a plain C string would stop.
    header += std::string("\x08\x06\x00\x00\x00", 5);
    append_chunk(out, "IHDR", header);
    std::string rows;
    const std::size_t stride = std::size_t(image.width) * 4;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        rows.push_back('\0');
        rows.append(reinterpret_cast<const char*>(image.rgba.data()) + y * stride, stride);
    }
    uLongf size = compressBound(rows.size());
    std::string packed(size, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(rows.data()), rows.size(),
              Z_BEST_COMPRESSION);
    packed.resize(size);
    append_chunk(out, "IDAT", packed);
    append_chunk(out, "IEND", "");
    return out;
}

}  // namespace kelo::host::png
