// The byte layout of an embedded asset table, shared by the build-time
// embedding tool (writer) and the program (reader). All numbers little-endian;
// offsets count from the start of the table.
//
//   header      magic "KELOAST1", u64 hash_key, u32 displacement count,
//               u32 entry count, u32 script-hash count, u32 page-table
//               displacement count, u32 page-table entry count, u32 zero,
//               u64 page-table hash key                        (48 bytes)
//   displacements  count x (u32 d1, u32 d2)
//   entries        count x (u64 key offset, u64 key length,
//                           u64 data offset, u64 data length)   in slot order
//   script hashes  count x (u64 text offset, u64 text length)
//   bytes          keys, brotli data and hash texts
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kelo::context::asset_format {

inline constexpr char kMagic[8] = {'K', 'E', 'L', 'O', 'A', 'S', 'T', '1'};
inline constexpr std::size_t kHeaderSize = 48;
inline constexpr std::size_t kDisplacementSize = 8;
inline constexpr std::size_t kEntrySize = 32;
inline constexpr std::size_t kScriptHashSize = 16;
// One displacement pair per this many keys, rounded up.
inline constexpr std::size_t kKeysPerDisplacement = 5;

inline std::uint64_t read_u64(const char* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}
inline std::uint32_t read_u32(const char* p) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}
inline void put_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
inline void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace kelo::context::asset_format
