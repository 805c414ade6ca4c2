// The embedded web user interface.
#pragma once

#include <optional>
#include <string>

namespace kelo::context {

struct Asset {
    std::string key;        // the key actually served, e.g. "/index.html"
    std::string mime_type;
    std::string bytes;      // decoded
};

class AssetTable {
public:
    // Serving rules: key, key+".html", key+"/index.html", then "/index.html";
    // query and fragment are cut first.
    std::optional<Asset> serve(const std::string& path) const;
    std::optional<Asset> lookup(const std::string& key) const;
};

AssetTable embedded_assets();

}  // namespace kelo::context
