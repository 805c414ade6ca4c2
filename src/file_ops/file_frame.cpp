#include "file_ops/file_frame.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "file_ops/path_grammar.h"
#include "support/fd_io.h"
#include "support/memory_hint.h"

namespace kelo::file_ops {

std::string os_error(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

Status check_path(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return err(kNulInPath);
    return {};
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

RegularOpen open_regular_at(int folder, const char* name, int extra_flags) {
    RegularOpen out;
    // Non-blocking, so that opening a FIFO without a writer does not wait;
    // it stays so for the reads.
    UniqueFd fd(::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | extra_flags));
    if (!fd) {
        out.os_error = errno;
        return out;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        out.os_error = errno;
        return out;
    }
    if (S_ISDIR(st.st_mode)) {
        out.os_error = EISDIR;
        return out;
    }
    if (!S_ISREG(st.st_mode)) {
        out.not_regular = true;
        return out;
    }
    out.fd = std::move(fd);
    return out;
}

RegularOpen open_regular(const std::string& path) { return open_regular_at(AT_FDCWD, path.c_str()); }

Result<UniqueFd> open_regular_file(const std::string& path, const char* not_regular) {
    if (auto st = check_path(path); !st) return std::move(st).take_error();
    RegularOpen opened = open_regular(path);
    if (opened.os_error != 0) return err(os_error(opened.os_error));
    if (opened.not_regular) return err(not_regular);
    return std::move(opened.fd);
}

Result<std::string> read_bounded(int fd, std::uint64_t cap) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return err(os_error(errno));
    // Reads go in whole pieces even past the bound (some kernel files take
    // no read of an odd length), so the buffer has one piece of room beyond it.
    constexpr std::uint64_t kPiece = 65536;
    const std::uint64_t limit = cap > UINT64_MAX - kPiece ? UINT64_MAX : cap + kPiece;
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), limit));
    // Room for the read at the end that finds no more, so that a file which
    // has not grown is never copied to a larger buffer. A file that tells no
    // size (/proc) gets a bound of up to 1 GiB as address space at once: only
    // what is read into it takes memory, and it is never copied while it grows.
    constexpr std::uint64_t kMaxReserve = std::uint64_t{1} << 30;
    const auto room = static_cast<std::size_t>(st.st_size == 0 && limit <= kMaxReserve
                                                   ? limit
                                                   : std::min<std::uint64_t>(std::uint64_t{size} + kPiece, limit));
    std::string bytes;
    bytes.reserve(room);
    support::prefer_huge_pages(bytes.data(), room);
    bytes.resize(size);
    std::size_t got = 0;
    while (got <= cap) {
        if (got == bytes.size()) {
            // The file grew since its size was taken, or never told it
            // (/proc): read on, up to the bound.
            const std::uint64_t more = std::max<std::uint64_t>(kPiece, (bytes.size() / 2) & ~(kPiece - 1));
            bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size() + more, limit)));
        }
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return err(kReadWouldWait);
            return err(os_error(errno));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    if (bytes.capacity() - got > kPiece) bytes.shrink_to_fit();
    return bytes;
}

Result<std::string> read_regular_file(const std::string& path, std::uint64_t cap, const char* not_regular) {
    auto opened = open_regular_file(path, not_regular);
    if (!opened) return std::move(opened).take_error();
    return read_bounded(opened->get(), cap);
}

namespace {

// Follows a chain of symbolic links in the last component to the name of the
// file it ends at (which may not exist yet). A chain too long to follow is
// left as it stands, with *too_long set.
std::string final_target(const std::string& path, bool* too_long) {
    std::string p = path;
    *too_long = true;
    for (int hops = 0; hops < 40; ++hops) {
        char buf[PATH_MAX];
        const ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) {
            *too_long = false;
            break;
        }
        const std::string_view link(buf, static_cast<std::size_t>(n));
        const auto folder = paths::folder_part(p);
        if (link.front() == '/' || !folder || folder->empty()) {
            p.assign(link);
        } else {
            p = paths::join(*folder, link);
        }
    }
    return p;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Writes over the named file where it is, without waiting for a FIFO's reader
// or a full pipe; with `expected`, only when the name still leads to that file.
Status write_in_place(const ResolvedName& name, std::string_view bytes, const struct stat* expected) {
    UniqueFd fd(::openat(name.dir(), name.leaf.c_str(),
                         O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW, 0666));
    if (!fd) {
        if (errno == ELOOP) return err(expected ? kEditedFileReplaced : kWrittenFileReplaced);
        return err(os_error(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return err(os_error(errno));
    if (expected && !same_file(st, *expected)) return err(kEditedFileReplaced);
    if (S_ISREG(st.st_mode) && ::ftruncate(fd.get(), 0) != 0) return err(os_error(errno));
    if (!fdio::write_all(fd.get(), bytes)) return err(os_error(errno));
    if (::close(fd.release()) != 0) return err(os_error(errno));
    return {};
}

// A new, empty file in the folder, created exclusively; its name goes to *leaf.
int create_temp_at(int dir, mode_t mode, std::string* leaf) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    for (int attempt = 0; attempt < 16; ++attempt) {
        *leaf = fmt::format(".kelo-{:016x}.tmp", rng());
        const int fd = ::openat(dir, leaf->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// The folder admits no new file next to the target (no right to, a folder
// like /proc that takes none): the write goes in place. A shortage of room
// or descriptors is reported as it is, so that the old content stays whole.
bool refuses_new_files(int code) {
    return code != ENOSPC && code != EDQUOT && code != EMFILE && code != ENFILE && code != ENOMEM;
}

// Writes the bytes to a new file beside the name and renames it over the
// name. With `old` (the file's status) the new file takes its mode and, where
// permitted, its owner; with `read_from`, the rename happens only while the
// name still leads to that file. A private file is always 0600. When the
// folder takes no new file, *no_temp is set (where given) and nothing is
// written; otherwise the failure is the system's text.
Status replace_through_temp(int dir, const char* leaf, std::string_view bytes, const struct stat* old,
                            const struct stat* read_from, bool* no_temp) {
    const bool private_file = no_temp == nullptr;
    std::string temp;
    // An existing file's content never sits in a file more open than its own;
    // a new file gets the usual mode for new files.
    UniqueFd fd(create_temp_at(dir, old || private_file ? 0600 : 0666, &temp));
    if (!fd) {
        const int code = errno;
        if (no_temp && refuses_new_files(code)) *no_temp = true;
        return err(os_error(code));
    }
    const auto fail = [&](Error e) {
        ::unlinkat(dir, temp.c_str(), 0);
        return e;
    };
    if (old && !private_file) {
        if (::fchmod(fd.get(), old->st_mode & 07777) != 0) return fail(err(os_error(errno)));
        if (old->st_uid != ::geteuid() || old->st_gid != ::getegid()) (void)::fchown(fd.get(), old->st_uid, old->st_gid);
    }
    if (!fdio::write_all(fd.get(), bytes)) return fail(err(os_error(errno)));
    if (::fsync(fd.get()) != 0 && errno != EINVAL) return fail(err(os_error(errno)));
    if (::close(fd.release()) != 0) return fail(err(os_error(errno)));
    if (read_from) {
        struct stat now {};
        if (::fstatat(dir, leaf, &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(now, *read_from))
            return fail(err(kEditedFileReplaced));
    }
    // The rename replaces the name itself: a link put there meanwhile is
    // replaced too, never followed.
    if (::renameat(dir, temp.c_str(), dir, leaf) != 0) return fail(err(os_error(errno)));
    return {};
}

}  // namespace

int ResolvedName::dir() const { return folder ? folder.get() : AT_FDCWD; }

Result<ResolvedName> resolve_name(const std::string& path) {
    if (auto st = check_path(path); !st) return std::move(st).take_error();
    bool too_long = false;
    const std::string target = final_target(path, &too_long);
    if (too_long) return err(os_error(ELOOP));
    ResolvedName out;
    const auto leaf = paths::file_name(target);
    if (!leaf) {
        out.leaf = target;  // "/", ".", "a/..": no file to resolve
        return out;
    }
    const std::string_view folder = paths::folder_part(target).value_or(std::string_view());
    const std::string dir = folder.empty() ? std::string(".") : std::string(folder);
    out.folder = UniqueFd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!out.folder) return err(os_error(errno));
    out.leaf.assign(*leaf);
    // A separator after the name keeps its meaning: the name must be a folder.
    if (paths::is_separator(target.back())) out.leaf.push_back('/');
    return out;
}

Status create_folders(std::string_view folder) {
    const paths::Parts parts = paths::parse(folder);
    if (folder.size() <= parts.prefix + parts.root) return {};
    const std::string dir(folder);
    if (auto st = check_path(dir); !st) return st;
    const auto is_dir = [&] {
        struct stat st {};
        return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    };
    if (::mkdir(dir.c_str(), 0777) == 0) return {};
    if (errno != ENOENT) {
        if (is_dir()) return {};
        return err(os_error(errno));
    }
    const auto parent = paths::folder_part(folder);
    if (parent) {
        if (auto st = create_folders(*parent); !st) return st;
    }
    if (::mkdir(dir.c_str(), 0777) == 0 || is_dir()) return {};
    return err(os_error(errno));
}

Status write_whole_file(const std::string& path, std::string_view bytes) {
    auto name = resolve_name(path);
    if (!name) return std::move(name).take_error();
    return write_resolved(*name, bytes, nullptr);
}

Status write_resolved(const ResolvedName& name, std::string_view bytes, const struct stat* read_from) {
    const int dir = name.dir();
    const char* leaf = name.leaf.c_str();
    struct stat old {};
    bool exists = true;
    if (read_from) {
        old = *read_from;
    } else if (::fstatat(dir, leaf, &old, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return err(os_error(errno));
        exists = false;
    } else if (S_ISLNK(old.st_mode)) {
        return err(kWrittenFileReplaced);
    }
    if (exists && S_ISDIR(old.st_mode)) return err(os_error(EISDIR));
    if (exists && !S_ISREG(old.st_mode)) return write_in_place(name, bytes, read_from);

    bool no_temp = false;
    auto replaced = replace_through_temp(dir, leaf, bytes, exists ? &old : nullptr, read_from, &no_temp);
    if (no_temp) return write_in_place(name, bytes, read_from);
    return replaced;
}

Status replace_private_file(const std::string& path, std::string_view bytes) {
    auto name = resolve_name(path);
    if (!name) return std::move(name).take_error();
    return replace_through_temp(name->dir(), name->leaf.c_str(), bytes, nullptr, nullptr, nullptr);
    return {};
}

}  // namespace kelo::file_ops

namespace kelo::agent {

Result<std::string> run_tool_job(std::function<Result<std::string>()> job) {
    return rt::run_blocking_result(std::move(job));
}

Result<Value> text_answer(Result<std::string> text) {
    if (!text) return std::move(text).take_error();
    return Value(std::move(*text));
}

}  // namespace kelo::agent
