// Builds small ZIP archives in memory for the tests.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kelo::test {

// One archive entry. The flags go unchanged into both of its headers and do not alter the data, so
// setting the encryption bit only marks the entry as encrypted.
struct ZipFile {
    std::string name;
    std::string data;
    bool deflate = true;
    std::uint16_t flags = 0;
};

// Writes the low byte first, as ZIP requires, and drops bits above the sixteenth.
inline void put16(std::string& s, std::uint32_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void put32(std::string& s, std::uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

// Compresses the data in one call, with no zlib header or trailer around the stream.
inline std::string raw_deflate(const std::string& data) {
    z_stream zs{};
    // Negative window bits select the raw deflate form that ZIP entries hold.
    deflateInit2(&zs, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the worst-case size, so a single Z_FINISH call has room to complete;
    // total_out then cuts the buffer to the bytes written.
    std::string out(deflateBound(&zs, data.size()) + 16, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// Writes the local headers and data to out while collecting the directory in central, then joins
// them and adds the end record. Repeated names stay separate entries, and an empty list gives just
// the 22-byte end record.
inline std::string make_zip(const std::vector<ZipFile>& files) {
    std::string out, central;
    for (const auto& f : files) {
        // The checksum covers the data before compression.
        const std::uint32_t crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(f.data.data()), static_cast<uInt>(f.data.size())));
        const std::string stored = f.deflate ? raw_deflate(f.data) : f.data;
        // Taken before the local header is written, because the directory entry must point at the
        // header's first byte.
        const auto offset = static_cast<std::uint32_t>(out.size());
        // The local header is 30 bytes, followed by the name and the data. Tests patch fields by
        // these positions.
        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, f.flags);
        put16(out, f.deflate ? 8 : 0);
        put32(out, 0);
        put32(out, crc);
        put32(out, static_cast<std::uint32_t>(stored.size()));
        put32(out, static_cast<std::uint32_t>(f.data.size()));
        put16(out, static_cast<std::uint32_t>(f.name.size()));
        put16(out, 0);
        out += f.name;
        out += stored;
        // The directory entry repeats the sizes, checksum and flags in 46 bytes before the name.
        put32(central, 0x02014b50);
        put16(central, 20);
        put16(central, 20);
        put16(central, f.flags);
        put16(central, f.deflate ? 8 : 0);
        put32(central, 0);
        put32(central, crc);
        put32(central, static_cast<std::uint32_t>(stored.size()));
        put32(central, static_cast<std::uint32_t>(f.data.size()));
        put16(central, static_cast<std::uint32_t>(f.name.size()));
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put32(central, 0);
        put32(central, offset);
        central += f.name;
    }
    // Must be read before central is appended, while the size of out is still the directory's
    // start.
    const auto cd_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint32_t>(files.size()));
    put16(out, static_cast<std::uint32_t>(files.size()));
    put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, cd_offset);
    put16(out, 0);
    return out;
}

}  // namespace kelo::test
