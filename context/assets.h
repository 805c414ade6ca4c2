// The embedded web user interface: a read-only table of brotli-compressed
// files keyed by URL path, found through a perfect hash.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace kelo::context {

struct Asset {
    std::string key;        // the key actually served, e.g. "/index.html"
    std::string mime_type;
    std::string bytes;      // decoded
};

struct ScriptHash {
    enum class Kind { Script };
    Kind kind = Kind::Script;
    std::string text;  // "'sha256-<base64>'"
};

struct AssetListing {
    std::string_view key;
    std::string_view compressed;
};

class AssetTable {
public:
    // An empty table: every key is absent.
    AssetTable() = default;
    // A table in the layout of context/asset_format.h that lives as long as
    // the program (the embedded one): referred to, not copied.
    static Result<AssetTable> from_static(std::string_view bytes);
    // A table built at run time; the record keeps the bytes.
    static Result<AssetTable> from_bytes(std::string bytes);

    // The decompressed content of the asset with exactly this key.
    std::optional<std::string> lookup_asset(std::string_view key) const;
    // Every entry in table order, still compressed.
    std::vector<AssetListing> list_assets() const;
    // The hashes of every script, plus those that apply to this page only (none).
    std::vector<ScriptHash> script_hashes_for(std::string_view html_key) const;

    // lookup_asset with the MIME type of the key.
    std::optional<Asset> lookup(const std::string& key) const;
    // Serving rules: query and fragment are cut, then the key, key + ".html",
    // key + "/index.html" and "/index.html" are tried in turn.
    std::optional<Asset> serve(const std::string& path) const;

    std::size_t size() const { return entries_; }
    std::uint64_t hash_key() const { return hash_key_; }
    std::size_t displacement_count() const { return displacements_; }
    // The slot a key hashes to (or none in an empty table); for checks of the table.
    std::optional<std::size_t> slot_of(std::string_view key) const;

private:
    std::string_view entry_key(std::size_t slot) const;
    std::string_view entry_data(std::size_t slot) const;

    std::shared_ptr<const std::string> owned_;
    std::string_view bytes_;
    std::uint64_t hash_key_ = 0;
    std::size_t displacements_ = 0;
    std::size_t entries_ = 0;
    std::size_t script_hashes_ = 0;
};

// The MIME type the shell serves a key with, from its extension.
std::string mime_type_for(std::string_view key);

// Decompresses brotli data into a new buffer; none on any decoding error.
std::optional<std::string> brotli_decode(std::string_view data);

// The table linked into the program.
AssetTable embedded_assets();

}  // namespace kelo::context
