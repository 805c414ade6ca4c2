// PNG in and out for page-made images: 8-bit RGBA in memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/result.h"

namespace kelo::host::png {

struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // 4 bytes per pixel, rows top to bottom
};

// Reads a PNG (bit depths 1 to 16, every colour type, not interlaced).
Result<Image> decode(const std::uint8_t* data, std::size_t size);
// Appends one chunk (length, type, data, CRC) to a PNG being written.
void append_chunk(std::string& out, const char* type, const std::string& data);
// Writes the image as a PNG without filtering.
std::string encode(const Image& image);

}  // namespace kelo::host::png
