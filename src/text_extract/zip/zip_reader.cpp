/*
 * Opens a ZIP archive held in memory and extracts single entries from it. ZipArchive::open locates
 * the end record from the back of the input, lets a ZIP64 record override it, then walks the
 * central directory into a vector of entries plus a name-to-index map. ZipArchive::read looks a
 * name up there, finds the data through the entry's local header, and copies or inflates it into a
 * caller's ByteBuffer, checking the CRC when the whole entry fits the cap. The archive keeps a
 * view of the input, so those bytes must outlive it.
 */
#include "text_extract/zip/zip_reader.h"

#include <sys/mman.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <memory>
#include <utility>
#include <vector>

#include "support/utf8.h"

namespace kelo::text::zip {

namespace {

// Signatures are compared with u32(), which assembles bytes low end first: 0x04034b50 matches the
// bytes 50 4B 03 04.
constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEocdSig = 0x06054b50;
constexpr std::uint32_t kEocd64Sig = 0x06064b50;
constexpr std::uint32_t kEocd64LocatorSig = 0x07064b50;
// These sizes cover just the fixed part of each record; names, extra fields and comments follow it
// and are measured separately.
constexpr std::size_t kEocdSize = 22;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;

Error invalid(std::string_view detail) { return err("invalid Zip archive: " + std::string(detail)); }
Error unsupported(std::string_view detail) { return err("unsupported Zip archive: " + std::string(detail)); }
Error short_read() { return err("i/o error: failed to fill whole buffer"); }

// The readers here assemble values byte by byte, so p needs no alignment and the host's byte order
// doesn't matter. They check no bounds: the caller must have established that the bytes exist.
std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const unsigned char* p) {
    // Each byte is widened to unsigned before shifting; a plain unsigned char would promote to
    // int, and a top byte of 0x80 or more shifted by 24 would not fit it.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t u64(const unsigned char* p) {
    return static_cast<std::uint64_t>(u32(p)) | (static_cast<std::uint64_t>(u32(p + 4)) << 32);
}

// Indexed by byte value minus 0x80, so the table must keep exactly 128 entries in order: byte 0x80
// gives U+00C7 and byte 0xFF gives U+00A0.
const char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// The result becomes the lookup key in by_name_, so a change in decoding changes which names
// find() matches. Without the UTF-8 flag, bytes below 0x80 pass through and the rest go through
// the table.
std::string decode_name(std::string_view raw, bool is_utf8) {
    if (is_utf8) return utf8::to_valid_lossy(raw);
    std::string out;
    out.reserve(raw.size());
    for (char ch : raw) {
        auto b = static_cast<unsigned char>(ch);
        if (b < 0x80) out.push_back(ch);
        else utf8::append(out, kCp437High[b - 0x80]);
    }
    return out;
}

// Counts, size and offset are wider than the classic record's 16 and 32 bits so that ZIP64 values
// fit the same struct. pos doubles as the upper limit for the central directory when open() checks
// its range.
struct Eocd {
    std::size_t pos = 0;
    std::uint16_t disk = 0, cd_disk = 0;
    std::uint64_t entries_on_disk = 0, entries = 0, cd_size = 0, cd_offset = 0;
};

Result<Eocd> find_eocd(std::string_view bytes) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    if (bytes.size() < kEocdSize) return invalid("Could not find EOCD");
    const std::size_t last = bytes.size() - kEocdSize;
    // The comment length is a 16-bit field, so the record can start at most 65535 bytes before the
    // last possible position; searching further back is pointless.
    const std::size_t first = last > 0xFFFF ? last - 0xFFFF : 0;
    bool seen_bad_comment = false;
    // Runs from last down to first inclusive; the decrement inside the condition keeps the
    // unsigned pos from wrapping at zero. For 100 input bytes it tests positions 78 down to 0.
    for (std::size_t pos = last + 1; pos-- > first;) {
        if (u32(b + pos) != kEocdSig) continue;
        const std::uint16_t comment_len = u16(b + pos + 20);
        // The signature bytes may occur by chance inside a comment or data, so an impossible
        // comment length doesn't end the search; it just selects the error text if nothing better
        // turns up. Bytes after the comment are tolerated.
        if (pos + kEocdSize + comment_len > bytes.size()) {
            seen_bad_comment = true;
            continue;
        }
        Eocd e;
        e.pos = pos;
        e.disk = u16(b + pos + 4);
        e.cd_disk = u16(b + pos + 6);
        e.entries_on_disk = u16(b + pos + 8);
        e.entries = u16(b + pos + 10);
        e.cd_size = u32(b + pos + 12);
        e.cd_offset = u32(b + pos + 16);
        return e;
    }
    if (seen_bad_comment) return invalid("EOCD comment exceeds file boundary");
    return invalid("Could not find EOCD");
}

// Applies the ZIP64 end records when the locator precedes the EOCD.
Status apply_zip64(std::string_view bytes, Eocd& e) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    // The locator is a fixed 20 bytes directly in front of the end record. Testing e.pos first
    // keeps the subtraction from wrapping, and no locator means the classic values stand.
    if (e.pos < 20 || u32(b + e.pos - 20) != kEocd64LocatorSig) return ok_status();
    const std::size_t locator = e.pos - 20;
    if (u32(b + locator + 4) != 0 || u32(b + locator + 16) > 1) {
        return unsupported("Support for multi-disk files is not implemented");
    }
    const std::uint64_t rec = u64(b + locator + 8);
    if (rec >= locator) return invalid("Invalid EOCD64 Locator CD offset");
    // 56 bytes is the fixed part of the record, so passing this check puts every read below, up to
    // rec + 56, inside the input.
    if (locator - rec < 56) return invalid("EOCD64 extends beyond EOCD64 locator");
    if (u32(b + rec) != kEocd64Sig) return invalid("Could not find EOCD64");
    const std::uint64_t rec_size = u64(b + rec + 4);
    // The stored size leaves out the signature and the size field itself, 12 bytes together: 56 -
    // 12 = 44 is the minimum. The next check subtracts the same 12, which can't wrap after the
    // 56-byte check.
    if (rec_size < 44) return invalid("Low EOCD64 record size");
    if (rec_size > locator - rec - 12) return invalid("EOCD64 extends beyond EOCD64 locator");
    const std::uint32_t disk = u32(b + rec + 16), cd_disk = u32(b + rec + 20);
    const std::uint64_t on_disk = u64(b + rec + 24), total = u64(b + rec + 32);
    const std::uint64_t cd_size = u64(b + rec + 40), cd_offset = u64(b + rec + 48);
    if (disk != 0 || cd_disk != 0) return invalid("Multi-disk ZIP files are not supported");
    if (on_disk != total) return invalid("Invalid EOCD64: inconsistent number of files");
    // Compared by subtraction because cd_offset + cd_size could overflow 64 bits with arbitrary
    // input.
    if (cd_offset > rec || cd_size > rec - cd_offset) return invalid("Invalid EOCD64: inconsistent length");
    e.entries_on_disk = on_disk;
    e.entries = total;
    e.cd_size = cd_size;
    e.cd_offset = cd_offset;
    // From here on the directory has to end before the ZIP64 record, not merely before the classic
    // end record.
    e.pos = static_cast<std::size_t>(rec);
    return ok_status();
}

// Walks the id/length/data fields of a central header's extra area and updates entry in place. The
// need_ flags say which header values were 0xFFFFFFFF and so have their real value here. Unknown
// ids are skipped.
Status parse_extra(std::string_view extra, std::string_view raw_name, ZipEntry& entry, bool need_uncompressed,
                   bool need_compressed, bool need_offset) {
    const auto* b = reinterpret_cast<const unsigned char*>(extra.data());
    std::size_t pos = 0;
    while (pos + 4 <= extra.size()) {
        const std::uint16_t id = u16(b + pos);
        const std::uint16_t len = u16(b + pos + 2);
        pos += 4;
        // A final field that claims more bytes than remain ends the walk without an error; fields
        // already applied stay in effect.
        if (len > extra.size() - pos) break;
        const unsigned char* f = b + pos;
        if (id == 0x0001) {
            // The field holds values just for the saturated header fields, packed in this fixed
            // order. With uncompressed size and offset saturated but compressed size not, need is
            // 16: the size is read at 0 and the offset at 8.
            std::size_t need = (need_uncompressed ? 8 : 0) + (need_compressed ? 8 : 0) + (need_offset ? 8 : 0);
            if (len < need) return invalid("ZIP64 extra-data field is the wrong length");
            std::size_t o = 0;
            if (need_uncompressed) entry.uncompressed_size = u64(f + o), o += 8;
            if (need_compressed) entry.compressed_size = u64(f + o), o += 8;
            if (need_offset) entry.header_offset = u64(f + o), o += 8;
        } else if (id == 0x9901) {
            if (len != 7) return unsupported("AES extra data field has an unsupported length");
            const std::uint16_t version = u16(f);
            if (version != 1 && version != 2) return invalid("Invalid AES vendor version");
            if (f[2] != 'A' || f[3] != 'E') return invalid("Invalid AES vendor");
            if (f[4] < 1 || f[4] > 3) return invalid("Invalid AES encryption strength");
            entry.has_aes = true;
            entry.aes_method = u16(f + 5);
        } else if (id == 0x7075) {
            if (len < 5) return invalid("Unicode extra field is too small");
            // The field carries a CRC of the header's raw name, which ties it to that name. It
            // must be computed over the undecoded bytes, and a mismatch fails the whole open(). On
            // success the field's name replaces the decoded one.
            if (u32(f + 1) != crc32_of(raw_name)) return invalid("CRC32 checksum failed on Unicode extra field");
            std::string_view name(reinterpret_cast<const char*>(f + 5), len - 5u);
            if (!utf8::is_valid(name)) return invalid("Invalid UTF-8");
            entry.name = std::string(name);
        }
        pos += len;
    }
    return ok_status();
}

// Maps the pages of a large output area in one request rather than one
// fault per page as the inflater reaches them; a kernel without the
// request simply faults them in as before.
void prefault(char* data, std::size_t size) {
#ifdef MADV_POPULATE_WRITE
    constexpr std::uintptr_t kPage = 4096;
    if (size < (std::size_t{1} << 20)) return;
    // Rounds the start up and the end down, so the request covers whole pages within the area and
    // has the aligned address madvise requires. For data at 0x10010 and size 0x100000 it covers
    // 0x11000 to 0x110000. The result is ignored since this is purely an optimization.
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kPage - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
    (void)data;
    (void)size;
#endif
}

}  // namespace

// Leaves size_ and capacity_ untouched; the move assignment overwrites them right afterwards and
// the destructor no longer needs them. Any new caller must reset them too.
void ByteBuffer::release() {
    std::free(data_);
    data_ = nullptr;
}

// Doubles the capacity from 64 KiB until the request fits: with 60000 bytes used and 100000 more
// wanted, 65536 becomes 262144. size_ doesn't change until commit(), and a reallocation
// invalidates pointers from earlier calls.
char* ByteBuffer::grow(std::size_t more) {
    if (capacity_ - size_ < more) {
        std::size_t cap = capacity_ ? capacity_ : 65536;
        while (cap - size_ < more) cap *= 2;
        auto* p = static_cast<char*>(std::realloc(data_, cap));
        // A failed realloc leaves the old block allocated, so data_ is replaced after this test
        // and the destructor still frees it.
        if (!p) throw std::bad_alloc();
        data_ = p;
        capacity_ = cap;
    }
    return data_ + size_;
}

void ByteBuffer::append(const char* p, std::size_t n) {
    // An empty buffer may have a null data_, which memcpy must not be given even for zero bytes.
    if (n == 0) return;
    std::memcpy(grow(n), p, n);
    size_ += n;
}

std::uint32_t crc32_of(std::string_view data) {
    uLong crc = ::crc32(0L, Z_NULL, 0);
    std::size_t pos = 0;
    while (pos < data.size()) {
        // zlib takes the length as uInt, so longer input is fed in pieces of at most 1 GiB, each
        // continuing the previous CRC.
        const auto chunk = static_cast<uInt>(std::min<std::size_t>(data.size() - pos, 1u << 30));
        crc = ::crc32(crc, reinterpret_cast<const Bytef*>(data.data() + pos), chunk);
        pos += chunk;
    }
    return static_cast<std::uint32_t>(crc);
}

Result<ZipArchive> ZipArchive::open(std::string_view bytes) {
    auto eocd_r = find_eocd(bytes);
    if (!eocd_r) return std::move(eocd_r).take_error();
    Eocd e = eocd_r.value();
    if (e.disk != 0 || e.cd_disk != 0) return invalid("Multi-disk ZIP files are not supported");
    if (auto s = apply_zip64(bytes, e); !s) return std::move(s).take_error();
    if (e.cd_offset > e.pos || e.cd_size > e.pos - e.cd_offset) {
        return invalid("Invalid central directory size or offset");
    }
    // Every entry takes at least one fixed-size header; a count the directory
    // cannot hold is refused before anything is reserved for it.
    if (e.entries > e.cd_size / kCentralHeaderSize) return invalid("Invalid central directory size or offset");

    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    ZipArchive archive;
    archive.bytes_ = bytes;
    archive.entries_.reserve(static_cast<std::size_t>(e.entries));
    const std::uint64_t cd_start = e.cd_offset;
    const std::uint64_t cd_end = e.cd_offset + e.cd_size;
    std::uint64_t pos = cd_start;
    // pos stays at or below cd_end, because total is checked against the remaining bytes before
    // pos advances; that keeps cd_end - pos from wrapping.
    for (std::uint64_t i = 0; i < e.entries; ++i) {
        if (cd_end - pos < kCentralHeaderSize) return invalid("Invalid Central Directory header");
        const unsigned char* h = b + pos;
        if (u32(h) != kCentralSig) return invalid("Invalid Central Directory header");
        ZipEntry entry;
        entry.flags = u16(h + 8);
        entry.method = u16(h + 10);
        entry.crc32 = u32(h + 16);
        entry.compressed_size = u32(h + 20);
        entry.uncompressed_size = u32(h + 24);
        const std::uint16_t name_len = u16(h + 28), extra_len = u16(h + 30), comment_len = u16(h + 32);
        const std::uint16_t disk_start = u16(h + 34);
        entry.header_offset = u32(h + 42);
        const std::uint64_t total = kCentralHeaderSize + std::uint64_t{name_len} + extra_len + comment_len;
        if (total > cd_end - pos) return invalid("Invalid Central Directory header");
        std::string_view raw_name(reinterpret_cast<const char*>(h + kCentralHeaderSize), name_len);
        std::string_view extra(reinterpret_cast<const char*>(h + kCentralHeaderSize + name_len), extra_len);
        // Must come before parse_extra, which may replace this name with the one from a Unicode
        // extra field.
        entry.name = decode_name(raw_name, (entry.flags & 0x0800) != 0);
        if (auto s = parse_extra(extra, raw_name, entry, entry.uncompressed_size == 0xFFFFFFFFu,
                                 entry.compressed_size == 0xFFFFFFFFu, entry.header_offset == 0xFFFFFFFFu);
            !s) {
            return std::move(s).take_error();
        }
        if (disk_start != 0 && disk_start != 0xFFFF) return unsupported("Support for multi-disk files is not implemented");
        if (entry.method == 99 && !entry.has_aes) return invalid("AES encryption without AES extra data field");
        if (entry.header_offset >= cd_start) return invalid("A local file entry can't start after the central directory");
        auto found = archive.by_name_.find(entry.name);
        if (found != archive.by_name_.end()) {
            // A repeated name overwrites the earlier entry but keeps its slot: a, b, a yields the
            // second a followed by b. The map stores indexes, so growth of the vector doesn't
            // disturb it.
            archive.entries_[found->second] = std::move(entry);
        } else {
            archive.by_name_.emplace(entry.name, archive.entries_.size());
            archive.entries_.push_back(std::move(entry));
        }
        pos += total;
    }
    return archive;
}

// The pointer refers into entries_, so it is usable only while the archive's entry list stays in
// place.
const ZipEntry* ZipArchive::find(std::string_view exact_name) const {
    auto it = by_name_.find(std::string(exact_name));
    return it == by_name_.end() ? nullptr : &entries_[it->second];
}

Status ZipArchive::read(std::string_view exact_name, std::uint64_t cap, ByteBuffer& out, OpenFault* fault) const {
    *fault = OpenFault::Other;
    // Drops the contents but keeps the allocation, so one buffer can serve many reads.
    out.clear();
    const ZipEntry* entry = find(exact_name);
    if (!entry) {
        *fault = OpenFault::NotFound;
        return err("specified file not found in archive");
    }
    if (entry->flags & 1) return unsupported("Password required to decrypt file");
    if (entry->has_aes) return err("The password provided is incorrect");
    if (entry->header_offset > bytes_.size() || bytes_.size() - entry->header_offset < kLocalHeaderSize) {
        return short_read();
    }
    const auto* h = reinterpret_cast<const unsigned char*>(bytes_.data()) + entry->header_offset;
    if (u32(h) != kLocalSig) return invalid("Invalid local file header");
    if (entry->method != 0 && entry->method != 8) return unsupported("Compression method not supported");
    // Name and extra lengths are taken from the local header because they can differ from those in
    // the central directory.
    const std::uint64_t data_start =
        entry->header_offset + kLocalHeaderSize + std::uint64_t{u16(h + 26)} + std::uint64_t{u16(h + 28)};
    if (data_start > bytes_.size()) return short_read();

    *fault = OpenFault::None;
    const std::uint64_t available = bytes_.size() - data_start;
    const std::uint64_t data_len = std::min(entry->compressed_size, available);
    const char* data = bytes_.data() + data_start;
    // One byte beyond the cap is kept so the caller can tell an oversized entry from one that fits
    // exactly; the test avoids wrapping to 0 when cap is the maximum.
    const std::uint64_t keep = cap == UINT64_MAX ? cap : cap + 1;
    bool complete = false;

    if (entry->method == 0) {
        // With a cap of 10, a 100-byte entry yields 11 bytes and stays incomplete, so no checksum
        // is tried. A 10-byte entry is read whole and verified.
        const std::uint64_t want = std::min(entry->compressed_size, keep);
        if (want > available) {
            out.append(data, static_cast<std::size_t>(available));
            return short_read();
        }
        out.append(data, static_cast<std::size_t>(want));
        complete = want == entry->compressed_size;
    } else {
        z_stream zs{};
        // Negative window bits select raw deflate, since ZIP entries carry no zlib header or
        // trailer.
        if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return err("corrupt deflate stream");
        // The buffer grows with the data; no size the archive declares is trusted.
        // The declared size, within what deflate can produce from the data and
        // within the cap, only sets how much address space is taken at first.
        const std::uint64_t hint = std::min({entry->uncompressed_size, keep, data_len * 1032 + 65536});
        char* first = out.grow(static_cast<std::size_t>(hint));
        prefault(first, static_cast<std::size_t>(hint));
        // Output arrives in slices small enough to be checksummed while still in cache.
        constexpr std::size_t kSlice = 256 * 1024;
        uLong crc = ::crc32(0L, Z_NULL, 0);
        std::uint64_t consumed = 0;
        int rc = Z_OK;
        while (out.size() < keep) {
            const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(keep - out.size(), kSlice));
            // Fetched anew each round, as growing may move the buffer.
            char* dst = out.grow(room);
            if (zs.avail_in == 0 && consumed < data_len) {
                const auto chunk = static_cast<uInt>(std::min<std::uint64_t>(data_len - consumed, 1u << 30));
                zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data + consumed));
                zs.avail_in = chunk;
                consumed += chunk;
            }
            const auto avail = static_cast<uInt>(std::min<std::size_t>(room, 1u << 30));
            zs.next_out = reinterpret_cast<Bytef*>(dst);
            zs.avail_out = avail;
            rc = inflate(&zs, Z_NO_FLUSH);
            const uInt produced = avail - zs.avail_out;
            crc = ::crc32(crc, reinterpret_cast<const Bytef*>(dst), produced);
            out.commit(produced);
            if (rc == Z_STREAM_END) break;
            // No input left and no progress possible means the stream was cut short. The same code
            // with input still to feed is harmless: the next round refills.
            if (rc == Z_BUF_ERROR && zs.avail_in == 0 && consumed >= data_len) break;
            if (rc != Z_OK && rc != Z_BUF_ERROR) break;
        }
        inflateEnd(&zs);
        if (rc == Z_STREAM_END) {
            complete = true;
            // The CRC was gathered slice by slice, so entries within the cap return here without a
            // second pass over the output.
            if (out.size() <= cap) return static_cast<std::uint32_t>(crc) == entry->crc32 ? ok_status() : err("Invalid checksum");
        } else if (out.size() < keep) {
            // If 500 compressed bytes are declared but 300 exist, the input ended early; if all
            // 500 were there, the stream itself lacks its end.
            if (rc == Z_BUF_ERROR) return entry->compressed_size > available ? short_read() : err("corrupt deflate stream");
            return err("corrupt deflate stream");
        }
    }
    // Reached with complete set by stored entries, or by a deflated one that ended just past the
    // cap, which the size test exempts from verification.
    if (complete && out.size() <= cap && crc32_of(out.view()) != entry->crc32) return err("Invalid checksum");
    return ok_status();
}

}  // namespace kelo::text::zip
