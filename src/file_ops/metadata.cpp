/*
 * Turns the answer of one statx call into a FileMetadata. query_metadata checks the path and makes
 * the call, then metadata_from_statx maps the record to times and attribute bits without touching
 * the file system.
 */
#include "file_ops/metadata.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "file_ops/file_frame.h"

namespace kelo::file_ops {

namespace {

// Whole 100 ns steps only, the rest is dropped: 1 s and 250 ns gives 10000002.
FileTime to_file_time(const struct statx_timestamp& t) {
    return static_cast<FileTime>(t.tv_sec) * 10000000 + static_cast<FileTime>(t.tv_nsec / 100);
}

}  // namespace

FileMetadata metadata_from_statx(const struct statx& st) {
    FileMetadata m;
    m.size = st.stx_size;
    if (st.stx_mask & STATX_BTIME) m.created = to_file_time(st.stx_btime);
    if (st.stx_mask & STATX_MTIME) m.modified = to_file_time(st.stx_mtime);
    const unsigned type = st.stx_mode & S_IFMT;
    if (type == S_IFDIR) {
        m.attributes |= kAttrDirectory;
    } else if (type == S_IFREG) {
        m.attributes |= kAttrArchive;
        // stx_blocks counts 512-byte units whatever the file system's block size: 8 blocks under a
        // 1 MiB file are 4096 bytes, so it is sparse.
        if ((st.stx_mask & STATX_BLOCKS) && st.stx_blocks * 512 < st.stx_size) m.attributes |= kAttrSparse;
    } else if (type == S_IFLNK) {
        m.attributes |= kAttrReparsePoint;
        m.reparse_tag = kReparseTagSymlink;
    } else {
        m.attributes |= kAttrNormal;
    }
    if ((st.stx_mode & 0222) == 0) m.attributes |= kAttrReadonly;
    // A clear flag says nothing unless the mask shows that the file system reports it.
    if ((st.stx_attributes_mask & STATX_ATTR_COMPRESSED) && (st.stx_attributes & STATX_ATTR_COMPRESSED))
        m.attributes |= kAttrCompressed;
    if ((st.stx_attributes_mask & STATX_ATTR_ENCRYPTED) && (st.stx_attributes & STATX_ATTR_ENCRYPTED))
        m.attributes |= kAttrEncrypted;
    return m;
}

Result<FileMetadata> query_metadata(const std::string& path, bool follow_links, int* error_code) {
    // A NUL inside the path would end c_str() early and name another item.
    if (auto st = check_path(path); !st) {
        if (error_code != nullptr) *error_code = EINVAL;
        return std::move(st).take_error();
    }
    struct statx st {};
    const int flags = follow_links ? 0 : AT_SYMLINK_NOFOLLOW;
    if (::statx(AT_FDCWD, path.c_str(), flags, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
        const int code = errno;
        if (error_code != nullptr) *error_code = code;
        return err(os_error(code));
    }
    return metadata_from_statx(st);
}

}  // namespace kelo::file_ops
