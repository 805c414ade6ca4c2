// A path's metadata in the form the file commands describe it: size, creation
// and last-write times and the 32-bit Windows file attribute bits, derived
// here from statx.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "support/result.h"

struct statx;

namespace kelo::file_ops {

// Windows file attribute bits.
inline constexpr std::uint32_t kAttrReadonly = 0x1;
inline constexpr std::uint32_t kAttrDirectory = 0x10;
inline constexpr std::uint32_t kAttrArchive = 0x20;
inline constexpr std::uint32_t kAttrNormal = 0x80;
inline constexpr std::uint32_t kAttrSparse = 0x200;
inline constexpr std::uint32_t kAttrReparsePoint = 0x400;
inline constexpr std::uint32_t kAttrCompressed = 0x800;
inline constexpr std::uint32_t kAttrOffline = 0x1000;
inline constexpr std::uint32_t kAttrEncrypted = 0x4000;
inline constexpr std::uint32_t kAttrRecallOnOpen = 0x40000;
inline constexpr std::uint32_t kAttrPinned = 0x80000;
inline constexpr std::uint32_t kAttrUnpinned = 0x100000;
inline constexpr std::uint32_t kAttrRecallOnDataAccess = 0x400000;

// Reparse tags: a symbolic link, and the bit that marks a name surrogate
// (symbolic links and junctions).
inline constexpr std::uint32_t kReparseTagSymlink = 0xA000000C;
inline constexpr std::uint32_t kReparseTagNameSurrogate = 0x20000000;

// A point in time as 100-nanosecond intervals since 1970-01-01 UTC.
using FileTime = std::int64_t;

struct FileMetadata {
    std::uint64_t size = 0;
    std::optional<FileTime> created;  // absent where the file system keeps no birth time
    std::optional<FileTime> modified;
    std::uint32_t attributes = 0;
    std::uint32_t reparse_tag = 0;  // meaningful when kAttrReparsePoint is set

    bool is_dir() const { return (attributes & kAttrDirectory) != 0; }
    // A reparse point that is a name surrogate: a symbolic link or junction.
    bool is_link() const {
        return (attributes & kAttrReparsePoint) != 0 && (reparse_tag & kReparseTagNameSurrogate) != 0;
    }
};

// Folders are kAttrDirectory, regular files kAttrArchive (as a file stands
// after it was written), symbolic links (not followed) reparse points with the
// symbolic-link tag, other kinds kAttrNormal; kAttrReadonly when nobody may
// write, kAttrSparse when fewer blocks are allocated than the size needs,
// kAttrCompressed and kAttrEncrypted from the file system's own flags.
FileMetadata metadata_from_statx(const struct statx& st);

// The metadata of the item the path names, links followed or not. Fails with
// the operating system's error text (or the NUL refusal); *error_code, when
// given, receives the error number (EINVAL for the NUL refusal).
Result<FileMetadata> query_metadata(const std::string& path, bool follow_links, int* error_code = nullptr);

}  // namespace kelo::file_ops
