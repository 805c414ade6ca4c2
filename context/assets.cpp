/*
 * Opens a read-only table of brotli-compressed web files and turns a request path into decoded
 * bytes with a MIME type. from_static checks that the header and the fixed-size sections fit, and
 * the readers step through those sections relying on that check. A request passes from serve
 * through lookup to lookup_asset, which hashes the key to one slot, compares the key stored there
 * and only then decompresses. Listings are views into the table's bytes, so they must not outlive
 * them.
 */
#include "context/assets.h"

#include <brotli/decode.h>

#include <cstring>

#include "context/asset_format.h"
#include "context/siphash.h"

namespace kelo::context {

namespace af = asset_format;

namespace {
Result<AssetTable> bad_table(const char* why) { return err(std::string("invalid asset table: ") + why); }

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
}  // namespace

Result<AssetTable> AssetTable::from_static(std::string_view b) {
    if (b.size() < af::kHeaderSize || std::memcmp(b.data(), af::kMagic, sizeof af::kMagic) != 0)
        return bad_table("no header");
    AssetTable t;
    t.bytes_ = b;
    t.hash_key_ = af::read_u64(b.data() + 8);
    t.displacements_ = af::read_u32(b.data() + 16);
    t.entries_ = af::read_u32(b.data() + 20);
    t.script_hashes_ = af::read_u32(b.data() + 24);
    // The counts are 32-bit in the file and are multiplied as 64-bit numbers, so the sum cannot
    // wrap and slip under the size check. With 2 displacements, 10 entries and 3 script hashes it
    // is 48 + 16 + 320 + 48 = 432 bytes.
    const std::uint64_t tables = af::kHeaderSize + std::uint64_t(t.displacements_) * af::kDisplacementSize +
                                 std::uint64_t(t.entries_) * af::kEntrySize +
                                 std::uint64_t(t.script_hashes_) * af::kScriptHashSize;
    if (tables > b.size()) return bad_table("truncated");
    // slot_of tests only the displacement count for an empty table; this rule makes that test
    // cover the entry count as well.
    if ((t.entries_ == 0) != (t.displacements_ == 0)) return bad_table("displacements without entries");
    return t;
}

Result<AssetTable> AssetTable::from_bytes(std::string bytes) {
    // The string gets its final place on the heap before from_static takes a view of it. Copies of
    // the table share it through owned_, so bytes_ stays valid in each of them.
    auto owned = std::make_shared<const std::string>(std::move(bytes));
    auto t = from_static(*owned);
    if (!t) return t;
    t->owned_ = std::move(owned);
    return t;
}

// Offsets and lengths are checked against the table on every read, so a
// damaged entry reads as absent instead of reaching outside the table.
std::string_view AssetTable::entry_key(std::size_t slot) const {
    const char* e = bytes_.data() + af::kHeaderSize + displacements_ * af::kDisplacementSize + slot * af::kEntrySize;
    const std::uint64_t off = af::read_u64(e), len = af::read_u64(e + 8);
    // Written as a subtraction because off + len could wrap around and look small; the first test
    // keeps the subtraction itself from wrapping. In a 1000-byte table, offset 990 with length 20
    // fails, since only 10 bytes remain.
    if (off > bytes_.size() || len > bytes_.size() - off) return {};
    return bytes_.substr(off, len);
}

std::string_view AssetTable::entry_data(std::size_t slot) const {
    const char* e = bytes_.data() + af::kHeaderSize + displacements_ * af::kDisplacementSize + slot * af::kEntrySize;
    const std::uint64_t off = af::read_u64(e + 16), len = af::read_u64(e + 24);
    if (off > bytes_.size() || len > bytes_.size() - off) return {};
    return bytes_.substr(off, len);
}

std::optional<std::size_t> AssetTable::slot_of(std::string_view key) const {
    if (displacements_ == 0) return std::nullopt;
    const HashParts parts = asset_hash_parts(hash_key_, key);
    // The g part picks the displacement pair: with 2 pairs, g = 7 picks pair 1, at byte 48 + 8 =
    // 56.
    const char* d = bytes_.data() + af::kHeaderSize + (parts.g % displacements_) * af::kDisplacementSize;
    return asset_slot(parts, af::read_u32(d), af::read_u32(d + 4), static_cast<std::uint32_t>(entries_));
}

std::optional<std::string> brotli_decode(std::string_view data) {
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st) return std::nullopt;
    std::string out(std::max<std::size_t>(data.size(), 64), '\0');
    std::size_t avail_in = data.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(data.data());
    std::size_t produced = 0;
    BrotliDecoderResult r;
    for (;;) {
        std::size_t avail_out = out.size() - produced;
        auto* next_out = reinterpret_cast<std::uint8_t*>(out.data()) + produced;
        r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        produced = out.size() - avail_out;
        if (r != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) break;
        // Growing may move the buffer, so next_out is worked out afresh from produced on each
        // pass, while the input position carries on. 100 compressed bytes start with a 100-byte
        // buffer, then 200, then 400.
        out.resize(out.size() * 2);
    }
    BrotliDecoderDestroyInstance(st);
    // Bytes after the end of the stream are a damaged entry too.
    if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
    out.resize(produced);
    return out;
}

std::optional<std::string> AssetTable::lookup_asset(std::string_view key) const {
    auto slot = slot_of(key);
    if (!slot) return std::nullopt;
    // A key that is not in the table still hashes to some slot, so only this comparison tells it
    // from a stored one.
    if (entry_key(*slot) != key) return std::nullopt;
    return brotli_decode(entry_data(*slot));
}

std::vector<AssetListing> AssetTable::list_assets() const {
    std::vector<AssetListing> out;
    out.reserve(entries_);
    for (std::size_t i = 0; i < entries_; ++i) out.push_back({entry_key(i), entry_data(i)});
    return out;
}

std::vector<ScriptHash> AssetTable::script_hashes_for(std::string_view) const {
    std::vector<ScriptHash> out;
    if (script_hashes_ == 0) return out;
    const char* base = bytes_.data() + af::kHeaderSize + displacements_ * af::kDisplacementSize +
                       entries_ * af::kEntrySize;
    for (std::size_t i = 0; i < script_hashes_; ++i) {
        const std::uint64_t off = af::read_u64(base + i * af::kScriptHashSize);
        const std::uint64_t len = af::read_u64(base + i * af::kScriptHashSize + 8);
        if (off > bytes_.size() || len > bytes_.size() - off) continue;
        out.push_back({ScriptHash::Kind::Script, std::string(bytes_.substr(off, len))});
    }
    // The per-page table is empty: no page has hashes of its own.
    return out;
}

std::string mime_type_for(std::string_view key) {
    static const std::pair<const char*, const char*> kTypes[] = {
        {".html", "text/html"},       {".htm", "text/html"},           {".js", "text/javascript"},
        {".mjs", "text/javascript"},  {".css", "text/css"},            {".json", "application/json"},
        {".png", "image/png"},        {".jpg", "image/jpeg"},          {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},        {".svg", "image/svg+xml"},       {".webp", "image/webp"},
        {".ico", "image/vnd.microsoft.icon"}, {".woff", "font/woff"},  {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},         {".otf", "font/otf"},            {".wasm", "application/wasm"},
        {".txt", "text/plain"},       {".glb", "model/gltf-binary"},   {".map", "application/json"},
        {".mp3", "audio/mpeg"},       {".wav", "audio/wav"},           {".lottie", "application/zip"},
    };
    const auto slash = key.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
    // The match is case-sensitive and includes the dot, so "a.mjs" does not match ".js" and the
    // order of the list does not matter. "A.PNG" falls through to the default type.
    for (const auto& [ext, type] : kTypes)
        if (ends_with(name, ext)) return type;
    return "application/octet-stream";
}

std::optional<Asset> AssetTable::lookup(const std::string& key) const {
    auto bytes = lookup_asset(key);
    if (!bytes) return std::nullopt;
    return Asset{key, mime_type_for(key), std::move(*bytes)};
}

std::optional<Asset> AssetTable::serve(const std::string& path) const {
    std::string key = path.substr(0, path.find_first_of("?#"));
    if (key.empty() || key[0] != '/') key = "/" + key;
    // "/about?x=1" tries "/about", "/about.html", "/about/index.html", then "/index.html". An
    // unknown path, even one for an image, therefore yields the start page as text/html; none
    // comes back only when that page cannot be read either.
    for (const auto& k : {key, key + ".html", key + "/index.html", std::string("/index.html")})
        if (auto a = lookup(k)) return a;
    return std::nullopt;
}

}  // namespace kelo::context
