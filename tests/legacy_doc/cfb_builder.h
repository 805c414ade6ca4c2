// Builds small compound files in memory for the tests: 512-byte sectors,
// streams in regular sectors or in the mini stream, a flat directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelo::test {

// build() goes by the `mini` flag alone and does not compare the data's length with mini_cutoff,
// so the caller has to choose a flag that agrees with the cutoff a reader will apply.
struct CfbStream {
    std::string name;
    std::string data;
    bool mini = false;
};

// Writes little-endian over bytes that are already there, so `b` must reach at least to off + 2;
// add16 and add32 grow the string instead.
inline void put16(std::string& b, std::size_t off, std::uint16_t v) {
    b[off] = static_cast<char>(v & 0xFF);
    b[off + 1] = static_cast<char>(v >> 8);
}
inline void put32(std::string& b, std::size_t off, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[off + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline void add16(std::string& b, std::uint16_t v) {
    b.push_back(static_cast<char>(v & 0xFF));
    b.push_back(static_cast<char>(v >> 8));
}
inline void add32(std::string& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

class CfbBuilder {
public:
    static constexpr std::uint32_t kEnd = 0xFFFFFFFE;
    // Also stands for "no sibling" and "no child" in directory records, and fills the unused FAT
    // slots of the header.
    static constexpr std::uint32_t kFree = 0xFFFFFFFF;

    std::vector<CfbStream> streams;
    std::uint32_t mini_cutoff = 4096;
    // Filled by build(): where the directory starts (a sector number) and
    // the file offset of each record.
    std::uint32_t dir_start = 0;
    // Holds only after build(), which sets dir_start, and relies on chain() storing the directory
    // sectors back to back. With dir_start 20, record 1 is at 512 + 10240 + 128 = 10880.
    std::size_t record_offset(std::size_t id) const { return 512 + 512 * std::size_t{dir_start} + 128 * id; }

    std::string build() {
        sectors_.clear();
        fat_.clear();
        std::string mini_stream;
        std::vector<std::uint32_t> mini_fat;
        std::vector<std::uint32_t> starts;
        for (const auto& s : streams) {
            if (s.mini) {
                std::uint32_t first = static_cast<std::uint32_t>(mini_fat.size());
                // Rounds up to whole 64-byte mini sectors: 4095 bytes give (4095 + 63) / 64 = 64,
                // and 0 bytes give 0, which takes no mini sector.
                std::size_t count = (s.data.size() + 63) / 64;
                if (count == 0) {
                    starts.push_back(kEnd);
                    continue;
                }
                for (std::size_t k = 0; k < count; ++k) {
                    mini_fat.push_back(k + 1 < count ? first + static_cast<std::uint32_t>(k) + 1 : kEnd);
                    std::string chunk = s.data.substr(k * 64, 64);
                    chunk.resize(64, '\0');
                    mini_stream += chunk;
                }
                starts.push_back(first);
            } else {
                starts.push_back(chain(s.data));
            }
        }
        std::uint32_t mini_start = chain(mini_stream);
        std::string mini_fat_bytes;
        for (auto v : mini_fat) add32(mini_fat_bytes, v);
        std::uint32_t mini_fat_start = chain(mini_fat_bytes);

        std::string dir;
        dir += entry("Root Entry", 5, kFree, kFree, streams.empty() ? kFree : 1, mini_start,
                     static_cast<std::uint32_t>(mini_stream.size()));
        for (std::size_t i = 0; i < streams.size(); ++i) {
            // The records form a list through their right links. Stream i is record i + 1, since
            // the root is record 0, so its right neighbour is record i + 2.
            std::uint32_t right = i + 1 < streams.size() ? static_cast<std::uint32_t>(i + 2) : kFree;
            dir += entry(streams[i].name, 2, kFree, right, kFree, starts[i],
                         static_cast<std::uint32_t>(streams[i].data.size()));
        }
        dir_start = chain(dir);

        // FAT sectors go last and describe themselves too.
        std::size_t n_fat = 1;
        while ((sectors_.size() + n_fat) > n_fat * 128) ++n_fat;
        // n_fat now covers the FAT sectors as well, at 128 entries each: 127 other sectors fit
        // with one FAT sector, while 128 make 129 > 128 and take two.
        std::uint32_t fat_first = static_cast<std::uint32_t>(sectors_.size());
        for (std::size_t k = 0; k < n_fat; ++k) fat_.push_back(0xFFFFFFFD);
        std::string fat_bytes;
        for (auto v : fat_) add32(fat_bytes, v);
        fat_bytes.resize(n_fat * 512, '\xFF');

        std::string header(512, '\0');
        header.replace(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
        put16(header, 24, 0x3E);
        put16(header, 26, 3);
        put16(header, 28, 0xFFFE);
        put16(header, 30, 9);
        put16(header, 32, 6);
        put32(header, 44, static_cast<std::uint32_t>(n_fat));
        put32(header, 48, dir_start);
        put32(header, 56, mini_cutoff);
        put32(header, 60, mini_fat_bytes.empty() ? kEnd : mini_fat_start);
        put32(header, 64, static_cast<std::uint32_t>((mini_fat_bytes.size() + 511) / 512));
        put32(header, 68, kEnd);
        // No DIFAT sectors are written, so the FAT has to fit the header's 109 slots: 109 * 128 =
        // 13952 sectors at most, FAT included.
        for (int i = 0; i < 109; ++i)
            put32(header, 76 + 4 * i, i < static_cast<int>(n_fat) ? fat_first + i : kFree);
        std::string out = header;
        for (const auto& s : sectors_) out += s;
        out += fat_bytes;
        return out;
    }

private:
    // fat_[i] is the link for sectors_[i]. chain() pushes to both together and build() clears both
    // first, so a builder can be used again.
    std::vector<std::string> sectors_;
    std::vector<std::uint32_t> fat_;

    // Pads the data to whole sectors, appends them and links each one to the next, returning the
    // number of the first. Empty data takes no sector and gives kEnd.
    std::uint32_t chain(const std::string& data) {
        if (data.empty()) return kEnd;
        std::uint32_t first = static_cast<std::uint32_t>(sectors_.size());
        std::size_t count = (data.size() + 511) / 512;
        for (std::size_t k = 0; k < count; ++k) {
            std::string chunk = data.substr(k * 512, 512);
            chunk.resize(512, '\0');
            sectors_.push_back(chunk);
            fat_.push_back(k + 1 < count ? first + static_cast<std::uint32_t>(k) + 1 : kEnd);
        }
        return first;
    }

    static std::string entry(const std::string& name, std::uint8_t type, std::uint32_t left, std::uint32_t right,
                             std::uint32_t child, std::uint32_t start, std::uint32_t size) {
        std::string e(128, '\0');
        std::size_t n = 0;
        for (char c : name) {
            if (n >= 31) break;
            put16(e, 2 * n, static_cast<unsigned char>(c));
            ++n;
        }
        // The length is in bytes and counts the closing zero unit: "abc" gives 2 * (3 + 1) = 8.
        // Names are cut at 31 characters to leave room for that unit.
        put16(e, 64, static_cast<std::uint16_t>(2 * (n + 1)));
        e[66] = static_cast<char>(type);
        put32(e, 68, left);
        put32(e, 72, right);
        put32(e, 76, child);
        put32(e, 116, start);
        put32(e, 120, size);
        return e;
    }
};

}  // namespace kelo::test
