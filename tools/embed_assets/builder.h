// Builds an embedded asset table: brotli-compressed files under a perfect
// hash (compress-hash-displace over SipHash-1-3-128), plus the script hashes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/result.h"

namespace kelo::embed {

struct SourceFile {
    std::string key;      // "/" + path below the folder, "/" separators
    std::string content;  // raw bytes
};

struct BuildOptions {
    int quality = 11;  // brotli quality 0..11
    int lgwin = 22;    // brotli window bits
    std::uint64_t seed = 0x6b656c6f2d617373ULL;  // start of the hash-key search (reproducible builds)
};

// Every regular file below `folder` (symbolic links followed), sorted by key.
Result<std::vector<SourceFile>> walk_folder(const std::string& folder);

// "'sha256-<standard base64 of SHA-256(content)>'".
std::string script_hash_text(const std::string& content);

// Whether a key names a script asset (".js" or ".mjs").
bool is_script_key(const std::string& key);

struct PerfectHash {
    std::uint64_t hash_key = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> displacements;
    std::vector<std::uint32_t> slot_of;  // slot of keys[i]
};
// Finds a hash key and displacement pairs that give every key its own slot.
Result<PerfectHash> build_perfect_hash(const std::vector<std::string>& keys, std::uint64_t seed);

// The table's bytes in the layout of context/asset_format.h. Keys must be unique.
Result<std::string> build_asset_table(const std::vector<SourceFile>& files, const BuildOptions& options);

// ---- the default window icon ----

struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string pixels;  // 4 bytes per pixel, rows top to bottom
};
// Decodes an 8-bit, non-interlaced PNG (grey, grey+alpha, RGB, RGBA).
Result<RgbaImage> decode_png(const std::string& bytes);
std::string encode_png(const RgbaImage& image);
// Box-filtered resize to width x height.
RgbaImage resize(const RgbaImage& image, std::uint32_t width, std::uint32_t height);

}  // namespace kelo::embed
