// The one-line description of a file's state that the file commands put into
// their warnings: size, ages and attribute bits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "file_ops/metadata.h"

namespace kelo::file_ops {

inline constexpr const char* kLogModule = "file_ops";

// "{:.1}s" from the time until now, "in-future", or "unknown" without a time.
std::string age_text(std::optional<FileTime> time, FileTime now);
// age_text against the installed clock, read at each call.
std::string format_file_age(std::optional<FileTime> time);

// "0x{:x}[NAME|NAME]" with the names of the sparse, reparse-point and cloud
// placeholder bits that are set.
std::string format_attributes(std::uint32_t attributes);

// "size={}B created_age={} modified_age={} attrs={}".
std::string describe_metadata(const FileMetadata& metadata);

// The description of what the path names (links followed), or "metadata
// unavailable: {}" with the failure's text. Never fails, logs nothing.
std::string collect_file_diagnostics(const std::string& path);

}  // namespace kelo::file_ops
