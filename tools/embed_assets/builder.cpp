/*
 * Turns a folder of files into one byte string that can be searched by key, and separately
 * converts PNG icons. For the table, walk_folder yields sorted key and content pairs, and
 * build_asset_table hands their keys to build_perfect_hash, compresses the contents and lays out
 * header, displacements, entries, script-hash records and finally the bytes they point to. The
 * same input and options give the same hash key and slots, because the search depends on the seed
 * and the key order alone. For icons, decode_png expands to four bytes per pixel, the form that
 * resize and encode_png work on.
 */
#include "tools/embed_assets/builder.h"

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <fmt/format.h>

#include "context/asset_format.h"
#include "context/siphash.h"

namespace kelo::embed {

namespace fsys = std::filesystem;
namespace af = context::asset_format;

Result<std::vector<SourceFile>> walk_folder(const std::string& folder) {
    std::error_code ec;
    const fsys::path root(folder);
    if (!fsys::is_directory(root, ec)) return err(fmt::format("{} is not a folder", folder));
    std::vector<SourceFile> files;
    fsys::recursive_directory_iterator it(root, fsys::directory_options::follow_directory_symlink, ec), end;
    if (ec) return err(fmt::format("cannot walk {}: {}", folder, ec.message()));
    for (; it != end; it.increment(ec)) {
        if (ec) return err(fmt::format("cannot walk {}: {}", folder, ec.message()));
        if (!it->is_regular_file(ec)) continue;
        const fsys::path rel = it->path().lexically_relative(root);
        std::string key;
        // Rebuilds the path from its parts so that the key has "/" separators on any platform.
        // With folder "web", the file web/js/app.js becomes "/js/app.js".
        for (const auto& part : rel) key += "/" + part.string();
        std::ifstream in(it->path(), std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A file that could not be opened has its fail bit set and ends the walk here, rather than
        // entering the table as an empty asset.
        if (!in.good() && !in.eof()) return err(fmt::format("cannot read {}", it->path().string()));
        files.push_back({std::move(key), std::move(content)});
    }
    // Directory iteration has no specified order. Sorting fixes the input order of the hash search
    // and of the script hashes, so the table does not depend on the file system.
    std::sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) { return a.key < b.key; });
    return files;
}

bool is_script_key(const std::string& key) {
    auto ends = [&key](const char* suffix) {
        const std::string s = suffix;
        // The size test comes first because the subtraction would wrap around for a key shorter
        // than the suffix. The comparison is case-sensitive, and ".mjs" needs its own test since
        // it does not end in ".js".
        return key.size() >= s.size() && key.compare(key.size() - s.size(), s.size(), s) == 0;
    };
    return ends(".js") || ends(".mjs");
}

std::string script_hash_text(const std::string& content) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(content.data(), content.size(), digest, &len, EVP_sha256(), nullptr);
    // A 32-byte digest encodes to 44 characters plus a terminating NUL, which fits in 64. The
    // returned n leaves out the NUL, so the quoted result is 8 + 44 + 1 = 53 characters long.
    unsigned char b64[64];
    const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
    return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n)) + "'";
}

namespace {
// Advances the caller's state by an odd constant and scrambles a copy of it. Successive calls
// therefore give different values, and the whole sequence follows from the starting seed.
std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}
}  // namespace

// Hashes the keys into buckets, then looks for one displacement pair per bucket that sends its
// members to free slots. There are as many slots as keys, so a successful slot_of is a permutation
// of 0..n-1. Keys must be unique: two equal keys share their hash parts and collide under any
// pair, which would use up all attempts. No keys gives an empty result with hash key 0.
Result<PerfectHash> build_perfect_hash(const std::vector<std::string>& keys, std::uint64_t seed) {
    PerfectHash ph;
    const std::size_t n = keys.size();
    if (n == 0) return ph;
    if (n > 0xffffffffULL) return err("too many assets");
    // Rounds up so that a partly filled last group still gets a bucket. If kKeysPerDisplacement
    // were 5, 11 keys would give (11 + 4) / 5 = 3 buckets.
    const std::size_t buckets_n = (n + af::kKeysPerDisplacement - 1) / af::kKeysPerDisplacement;
    const auto n32 = static_cast<std::uint32_t>(n);
    std::uint64_t rng = seed;
    // An attempt starts afresh with a new hash key and new vectors, so nothing from a failed
    // placement leaks into the next one.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const std::uint64_t hash_key = splitmix64(rng);
        std::vector<context::HashParts> parts(n);
        std::vector<std::vector<std::size_t>> buckets(buckets_n);
        for (std::size_t i = 0; i < n; ++i) {
            parts[i] = context::asset_hash_parts(hash_key, keys[i]);
            buckets[parts[i].g % buckets_n].push_back(i);
        }
        std::vector<std::size_t> order(buckets_n);
        for (std::size_t b = 0; b < buckets_n; ++b) order[b] = b;
        // Large buckets go first, while many slots are still free, because they need several free
        // slots at once. The stable sort keeps equal sizes in index order, which keeps the result
        // reproducible.
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

        std::vector<bool> taken(n, false);
        std::vector<std::uint64_t> trial(n, 0);  // generation marks of the current try
        std::uint64_t generation = 0;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> disp(buckets_n, {0, 0});
        std::vector<std::uint32_t> slot_of(n, 0);
        bool all_placed = true;
        for (std::size_t b : order) {
            const auto& members = buckets[b];
            if (members.empty()) continue;
            bool placed = false;
            for (std::uint32_t d1 = 0; d1 < n32 && !placed; ++d1) {
                for (std::uint32_t d2 = 0; d2 < n32 && !placed; ++d2) {
                    // A new generation number invalidates the marks of the previous pair without
                    // clearing the vector. It is raised before use, so the initial zeros in trial
                    // never count as marks.
                    ++generation;
                    bool ok = true;
                    for (std::size_t i : members) {
                        const std::uint32_t s = context::asset_slot(parts[i], d1, d2, n32);
                        // Rejects a slot held by an earlier bucket as well as one already claimed
                        // by another member of this bucket under the same pair.
                        if (taken[s] || trial[s] == generation) {
                            ok = false;
                            break;
                        }
                        trial[s] = generation;
                    }
                    if (!ok) continue;
                    // Slots are claimed in a second pass, after the whole bucket is known to fit.
                    // Claiming them during the test would leave stray entries in taken whenever a
                    // later member collided.
                    for (std::size_t i : members) {
                        const std::uint32_t s = context::asset_slot(parts[i], d1, d2, n32);
                        taken[s] = true;
                        slot_of[i] = s;
                    }
                    // Stored under the bucket's own number, not its place in the size order,
                    // because a lookup reaches the pair through g modulo the bucket count. Empty
                    // buckets keep {0, 0}.
                    disp[b] = {d1, d2};
                    placed = true;
                }
            }
            if (!placed) {
                all_placed = false;
                break;
            }
        }
        if (!all_placed) continue;
        ph.hash_key = hash_key;
        ph.displacements = std::move(disp);
        ph.slot_of = std::move(slot_of);
        return ph;
    }
    return err("no perfect hash found for the asset keys");
}

Result<std::string> build_asset_table(const std::vector<SourceFile>& files, const BuildOptions& options) {
    std::vector<std::string> keys;
    std::set<std::string> seen;
    for (const auto& f : files) {
        // Caught here with the key's name, since the hash search could report nothing more than a
        // general failure after a long run.
        if (!seen.insert(f.key).second) return err(fmt::format("duplicate asset key {}", f.key));
        keys.push_back(f.key);
    }
    auto ph = build_perfect_hash(keys, options.seed);
    if (!ph) return std::move(ph).take_error();

    std::vector<std::string> compressed(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& in = files[i].content;
        std::string out(BrotliEncoderMaxCompressedSize(in.size()) + 16, '\0');
        // Holds the buffer's capacity on the way in and the compressed length on the way out. The
        // resize below cuts off the unused tail.
        std::size_t out_size = out.size();
        if (!BrotliEncoderCompress(options.quality, options.lgwin, BROTLI_MODE_GENERIC, in.size(),
                                   reinterpret_cast<const std::uint8_t*>(in.data()), &out_size,
                                   reinterpret_cast<std::uint8_t*>(out.data())))
            return err(fmt::format("brotli could not compress {}", files[i].key));
        out.resize(out_size);
        compressed[i] = std::move(out);
    }
    std::vector<std::string> hashes;
    for (const auto& f : files)
        if (is_script_key(f.key)) hashes.push_back(script_hash_text(f.content));

    const std::size_t n = files.size();
    std::vector<std::size_t> file_at(n);
    // Inverts slot_of so that entries can be written in slot order. For slot_of {2, 0, 1}, file_at
    // becomes {1, 2, 0}.
    for (std::size_t i = 0; i < n; ++i) file_at[ph->slot_of[i]] = i;

    // The size of everything written before the key and data bytes, and so the base of their
    // offsets. It must match what the put calls below append; a field added without changing the
    // size constants would shift every offset.
    const std::size_t tables = af::kHeaderSize + ph->displacements.size() * af::kDisplacementSize +
                               n * af::kEntrySize + hashes.size() * af::kScriptHashSize;
    std::string out;
    out.append(af::kMagic, sizeof af::kMagic);
    af::put_u64(out, ph->hash_key);
    af::put_u32(out, static_cast<std::uint32_t>(ph->displacements.size()));
    af::put_u32(out, static_cast<std::uint32_t>(n));
    af::put_u32(out, static_cast<std::uint32_t>(hashes.size()));
    af::put_u32(out, 0);  // page-table displacements
    af::put_u32(out, 0);  // page-table entries
    af::put_u32(out, 0);
    af::put_u64(out, 0);  // page-table hash key
    for (const auto& [d1, d2] : ph->displacements) {
        af::put_u32(out, d1);
        af::put_u32(out, d2);
    }
    std::string bytes;
    // Appends to the trailing byte area and returns the position counted from the start of the
    // table. With tables at 200 and 30 bytes already placed, the next string gets offset 230.
    auto place = [&](const std::string& s) {
        const std::uint64_t off = tables + bytes.size();
        bytes += s;
        return off;
    };
    // Entry number equals slot number, so the slot computed from a key leads straight to its
    // entry. The entry points to the key text too, and its last field is the compressed size, not
    // the original one.
    for (std::size_t slot = 0; slot < n; ++slot) {
        const std::size_t i = file_at[slot];
        const std::uint64_t key_off = place(files[i].key);
        const std::uint64_t data_off = place(compressed[i]);
        af::put_u64(out, key_off);
        af::put_u64(out, files[i].key.size());
        af::put_u64(out, data_off);
        af::put_u64(out, compressed[i].size());
    }
    // These records follow file order, not slot order.
    for (const auto& h : hashes) {
        const std::uint64_t off = place(h);
        af::put_u64(out, off);
        af::put_u64(out, h.size());
    }
    out += bytes;
    return out;
}

// ---- PNG ----

namespace {
// Reads four bytes, most significant first; the caller makes sure they exist. The cast through
// unsigned char keeps bytes of 0x80 and above from being sign-extended into the higher bits.
std::uint32_t be32(const std::string& s, std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3]));
}
void put_be32(std::string& out, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// The array has a ninth byte, the terminating NUL, so users pass the length 8 explicitly.
const char kPngSignature[] = "\x89PNG\r\n\x1a\n";
}  // namespace

// Collects the header and the joined IDAT data, inflates them into filtered rows, then undoes the
// filters row by row and widens the pixels to RGBA. Chunk types other than IHDR, IDAT and IEND are
// skipped.
Result<RgbaImage> decode_png(const std::string& s) {
    if (s.size() < 8 || s.compare(0, 8, kPngSignature, 8) != 0) return err("not a PNG file");
    std::size_t at = 8;
    std::uint32_t w = 0, h = 0;
    int channels = 0;
    std::string idat;
    // Twelve bytes are the smallest chunk: length, type and CRC at four bytes apiece, with no
    // data.
    while (at + 12 <= s.size()) {
        const std::uint32_t len = be32(s, at);
        const std::string type = s.substr(at + 4, 4);
        // Must come before the substr below, which would quietly return fewer bytes than len.
        if (at + 12 + len > s.size()) return err("truncated PNG chunk");
        const std::string data = s.substr(at + 8, len);
        at += 12 + len;
        if (type == "IHDR") {
            if (len != 13) return err("bad PNG header");
            w = be32(data, 0);
            h = be32(data, 4);
            const int depth = static_cast<unsigned char>(data[8]);
            const int colour = static_cast<unsigned char>(data[9]);
            const int interlace = static_cast<unsigned char>(data[12]);
            if (depth != 8 || interlace != 0) return err("only 8-bit, non-interlaced PNG images are supported");
            // Sets the bytes per pixel, which holds because the depth is 8. Palette images, colour
            // type 3, fall into the error case.
            switch (colour) {
                case 0: channels = 1; break;
                case 2: channels = 3; break;
                case 4: channels = 2; break;
                case 6: channels = 4; break;
                default: return err("unsupported PNG colour type");
            }
            // Bounds the buffers below: 4096 x 4096 in RGBA needs (16384 + 1) * 4096 = 67112960
            // raw bytes.
            if (w == 0 || h == 0 || w > 4096 || h > 4096) return err("unsupported PNG size");
        } else if (type == "IDAT") {
            // One zlib stream may be split across several IDAT chunks at any byte, so the pieces
            // are joined before inflating.
            idat += data;
        } else if (type == "IEND") {
            break;
        }
    }
    if (channels == 0) return err("PNG without header");
    const std::size_t stride = static_cast<std::size_t>(w) * channels;
    // Each row is preceded by one filter byte. A 32 x 32 RGBA image has a stride of 128 and (128 +
    // 1) * 32 = 4128 raw bytes.
    std::string raw((stride + 1) * h, '\0');
    uLongf raw_len = raw.size();
    if (uncompress(reinterpret_cast<Bytef*>(raw.data()), &raw_len, reinterpret_cast<const Bytef*>(idat.data()),
                   idat.size()) != Z_OK ||
        raw_len != raw.size())
        return err("bad PNG image data");
    // The row above the first one counts as zeros, which lets the filters run without a special
    // case for row 0.
    std::vector<unsigned char> prev(stride, 0), cur(stride);
    RgbaImage img{w, h, std::string()};
    img.pixels.reserve(static_cast<std::size_t>(w) * h * 4);
    for (std::uint32_t y = 0; y < h; ++y) {
        const auto* row = reinterpret_cast<const unsigned char*>(raw.data()) + y * (stride + 1);
        const int filter = row[0];
        for (std::size_t x = 0; x < stride; ++x) {
            // The left neighbour is the same channel of the previous pixel, hence the step of
            // channels bytes. It is read from cur, already unfiltered, so x has to run upwards.
            const int a = x >= static_cast<std::size_t>(channels) ? cur[x - channels] : 0;
            const int b = prev[x];
            const int c = x >= static_cast<std::size_t>(channels) ? prev[x - channels] : 0;
            int pred = 0;
            switch (filter) {
                case 0: pred = 0; break;
                case 1: pred = a; break;
                case 2: pred = b; break;
                case 3: pred = (a + b) / 2; break;
                case 4: {
                    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
                    // Picks the neighbour nearest to a + b - c, with ties settled in the order a,
                    // b, c, as the format requires. For a = 24, b = 12, c = 20, p is 16 and the
                    // distances are 8, 4 and 4, so b wins.
                    pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
                    break;
                }
                default: return err("bad PNG filter");
            }
            // The sum wraps modulo 256 as PNG filters expect: 200 + 100 gives 44.
            cur[x] = static_cast<unsigned char>(row[1 + x] + pred);
        }
        for (std::uint32_t x = 0; x < w; ++x) {
            const unsigned char* px = cur.data() + x * channels;
            unsigned char rgba[4];
            switch (channels) {
                case 1: rgba[0] = rgba[1] = rgba[2] = px[0]; rgba[3] = 255; break;
                case 2: rgba[0] = rgba[1] = rgba[2] = px[0]; rgba[3] = px[1]; break;
                case 3: rgba[0] = px[0]; rgba[1] = px[1]; rgba[2] = px[2]; rgba[3] = 255; break;
                default: std::copy(px, px + 4, rgba);
            }
            img.pixels.append(reinterpret_cast<const char*>(rgba), 4);
        }
        // The finished row becomes the row above, and the old buffer is fully overwritten in the
        // next round.
        std::swap(prev, cur);
    }
    return img;
}

// Expects pixels to hold width * height * 4 bytes and writes 8-bit RGBA.
std::string encode_png(const RgbaImage& img) {
    std::string raw;
    for (std::uint32_t y = 0; y < img.height; ++y) {
        // Filter type 0: the row's bytes follow unchanged.
        raw.push_back('\0');
        raw.append(img.pixels, static_cast<std::size_t>(y) * img.width * 4, static_cast<std::size_t>(img.width) * 4);
    }
    // compressBound gives the worst-case size, so the output fits; compress2 then lowers zlen to
    // the real length.
    uLongf zlen = compressBound(raw.size());
    std::string z(zlen, '\0');
    compress2(reinterpret_cast<Bytef*>(z.data()), &zlen, reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 9);
    z.resize(zlen);
    std::string out(kPngSignature, 8);
    // The length field counts the data alone, while the CRC covers type and data together.
    auto chunk = [&out](const char* type, const std::string& data) {
        put_be32(out, static_cast<std::uint32_t>(data.size()));
        const std::string body = std::string(type, 4) + data;
        out += body;
        put_be32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
    };
    std::string ihdr;
    put_be32(ihdr, img.width);
    put_be32(ihdr, img.height);
    // Depth 8, colour type 6 (RGBA), then zeros for compression, filter and interlace method. The
    // explicit length keeps the zero bytes, at which a plain literal would end.
    ihdr += std::string("\x08\x06\x00\x00\x00", 5);
    chunk("IHDR", ihdr);
    chunk("IDAT", z);
    chunk("IEND", "");
    return out;
}

// Averages the block of whole source pixels behind each output pixel, treating the four channels
// alike. The source must not be empty, and the products of coordinates and source size must fit in
// 32 bits.
RgbaImage resize(const RgbaImage& src, std::uint32_t w, std::uint32_t h) {
    RgbaImage out{w, h, std::string(static_cast<std::size_t>(w) * h * 4, '\0')};
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            // From 100 to 32 pixels, x = 1 covers source columns 3 to 5. When enlarging, the range
            // could be empty, so max keeps at least one column and count stays above zero.
            const std::uint32_t x0 = x * src.width / w, x1 = std::max(x0 + 1, (x + 1) * src.width / w);
            const std::uint32_t y0 = y * src.height / h, y1 = std::max(y0 + 1, (y + 1) * src.height / h);
            std::uint64_t sum[4] = {0, 0, 0, 0};
            std::uint64_t count = 0;
            for (std::uint32_t sy = y0; sy < y1; ++sy)
                for (std::uint32_t sx = x0; sx < x1; ++sx) {
                    const std::size_t at = (static_cast<std::size_t>(sy) * src.width + sx) * 4;
                    for (int c = 0; c < 4; ++c) sum[c] += static_cast<unsigned char>(src.pixels[at + c]);
                    ++count;
                }
            const std::size_t at = (static_cast<std::size_t>(y) * w + x) * 4;
            // Adding half the count rounds to nearest: a sum of 11 over 4 pixels gives 13 / 4 = 3.
            for (int c = 0; c < 4; ++c) out.pixels[at + c] = static_cast<char>((sum[c] + count / 2) / count);
        }
    return out;
}

}  // namespace kelo::embed
