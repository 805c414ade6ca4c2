// detect_local_path_kind: file or folder, from the attributes alone.
#include "file_ops/path_kind.h"

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "agent_tools/agent_commands.h"
#include "file_ops/file_frame.h"
#include "file_ops/path_grammar.h"

namespace kelo::file_ops {

namespace {

// The attributes that the folder's listing gives the entry, if it is listed.
std::optional<FileMetadata> attributes_from_listing(const std::string& path) {
    // "/", ".." and paths ending in "." have no name to look for in a listing, so they get no
    // answer here.
    const auto name = paths::file_name(path);
    if (!name) return std::nullopt;
    const auto folder = paths::folder_part(path);
    // An empty folder part means the name is relative to the working directory.
    const std::string dir = folder && !folder->empty() ? std::string(*folder) : std::string(".");
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
    if (!listing) return std::nullopt;
    while (const dirent* d = ::readdir(listing.get())) {
        if (std::string_view(d->d_name) != *name) continue;
        FileMetadata m;
        switch (d->d_type) {
            case DT_DIR: m.attributes = kAttrDirectory; break;
            case DT_REG: m.attributes = kAttrArchive; break;
            case DT_LNK:
                m.attributes = kAttrReparsePoint;
                m.reparse_tag = kReparseTagSymlink;
                break;
            // Some file systems do not fill in the type. Giving no answer lets the caller report
            // its first error instead of a guessed kind.
            case DT_UNKNOWN: return std::nullopt;
            default: m.attributes = kAttrNormal; break;
        }
        return m;
    }
    return std::nullopt;
}

}  // namespace

Result<FileMetadata> query_attributes(const std::string& path) {
    int code = 0;
    auto metadata = query_metadata(path, true, &code);
    if (metadata) return metadata;
    // Querying an item needs search permission on its folder, while listing the folder needs read
    // permission, so a folder with mode 0444 can refuse the one and allow the other. An answer
    // from the listing carries attributes only: size stays 0 and the times are absent.
    if (code == EACCES || code == EPERM) {
        // A listed link does not tell what its target is, so the original error is returned for
        // it.
        if (auto listed = attributes_from_listing(path); listed && !listed->is_link()) return *listed;
    }
    return metadata;
}

std::string_view path_kind(const FileMetadata& metadata) {
    if (metadata.is_link()) return "unknown";
    // Only the directory bit is tested, so devices, pipes and sockets are "file" as well.
    return metadata.is_dir() ? "folder" : "file";
}

}  // namespace kelo::file_ops

namespace kelo::agent {

Result<Value> detect_local_path_kind(const std::string& path) {
    auto metadata = file_ops::file_job<file_ops::FileMetadata>([path] { return file_ops::query_attributes(path); });
    if (!metadata) return std::move(metadata).take_error();
    return Value(std::string(file_ops::path_kind(*metadata)));
}

}  // namespace kelo::agent
