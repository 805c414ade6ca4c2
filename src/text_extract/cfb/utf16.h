// UTF-16 helpers shared by the compound-file and legacy Office readers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelo::text {

// Appends the UTF-8 form of UTF-16 code units; an unpaired surrogate becomes U+FFFD.
void append_utf16_as_utf8(std::string& out, std::u16string_view units);

inline std::string utf16_to_utf8(std::u16string_view units) {
    std::string out;
    append_utf16_as_utf8(out, units);
    return out;
}

// Little-endian readers over a byte view; the caller checks bounds.
inline std::uint16_t le16(std::string_view b, std::size_t off) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[off]) |
                                      (static_cast<unsigned char>(b[off + 1]) << 8));
}
inline std::uint32_t le32(std::string_view b, std::size_t off) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[off])) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(b[off + 1])) << 8) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(b[off + 2])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(b[off + 3])) << 24);
}
inline std::uint8_t byte_at(std::string_view b, std::size_t off) {
    return static_cast<unsigned char>(b[off]);
}

}  // namespace kelo::text
