// What detect_local_path_kind decides from.
#pragma once

#include <string>
#include <string_view>

#include "file_ops/metadata.h"
#include "support/result.h"

namespace kelo::file_ops {

// The attributes of the item the path finally names, links followed. When the
// query is refused for lack of rights, the item's entry in its folder's
// listing answers instead, unless that entry is itself a link.
Result<FileMetadata> query_attributes(const std::string& path);

// "folder", "file", or "unknown" for a link.
std::string_view path_kind(const FileMetadata& metadata);

}  // namespace kelo::file_ops
