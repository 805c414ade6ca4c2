#include "file_ops/file_frame.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "file_ops/path_grammar.h"
#include "file_ops/write_notes.h"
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
    struct stat& st = out.st;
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

int link_unnamed(int fd, int dir, const char* leaf) {
    const std::string self = fmt::format("/proc/self/fd/{}", fd);
    if (::linkat(AT_FDCWD, self.c_str(), dir, leaf, AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno != ENOENT) return -1;
    return ::linkat(fd, "", dir, leaf, AT_EMPTY_PATH);  // no /proc: the privileged form
}

namespace {

// Reads in whole pieces even past the bound (some kernel files take no read
// of an odd length), so a buffer has one piece of room beyond it.
constexpr std::uint64_t kPiece = 65536;

std::uint64_t add_capped(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Reads to the end, stopping once more than `limit` bytes are in. The buffer
// is reserved once for `told` bytes and the read at the end that finds no
// more; it is copied to a larger one only when that room is used up (the file
// grew, or told no size). It is never copied to trim it.
Result<std::string> read_up_to(int fd, std::uint64_t told, std::uint64_t limit) {
    const std::uint64_t most = add_capped(limit, kPiece);  // the largest buffer ever held
    // A file that tells no size (/proc) gets its bound, up to 1 GiB, as
    // address space at once: only what is read into it takes memory.
    constexpr std::uint64_t kMaxReserve = std::uint64_t{1} << 30;
    const std::uint64_t room = std::min(told == 0 ? kMaxReserve : add_capped(told, kPiece), most);
    // The buffer is sized (and so filled) a step ahead of the read, while the
    // pages are warm, rather than all at once before it.
    constexpr std::size_t kStep = std::size_t{1} << 20;
    std::string bytes;
    // 0, or the error of making room for n bytes.
    const auto make_room = [&bytes](std::uint64_t n) -> int {
        try {
            if (n > bytes.max_size()) return EFBIG;
            bytes.reserve(static_cast<std::size_t>(n));
        } catch (const std::exception&) {
            return ENOMEM;
        }
        support::prefer_huge_pages(bytes.data(), bytes.capacity());
        return 0;
    };
    if (const int e = make_room(room); e != 0) return err(os_error(e));
    std::size_t got = 0;
    while (got <= limit) {
        if (got == bytes.size()) {
            if (bytes.size() == bytes.capacity()) {
                const std::uint64_t grown = std::min(most, add_capped(got, std::max<std::uint64_t>(kPiece, got / 2)));
                if (const int e = make_room(grown); e != 0) return err(os_error(e));
            }
            const std::uint64_t upto = std::min<std::uint64_t>({bytes.capacity(), most, std::uint64_t{got} + kStep});
            bytes.resize(static_cast<std::size_t>(upto));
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
    return bytes;
}

}  // namespace

Result<std::string> read_bounded(int fd, std::uint64_t cap) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return err(os_error(errno));
    return read_up_to(fd, static_cast<std::uint64_t>(st.st_size), cap);
}

Result<std::string> read_told_size(int fd, const struct stat& st, std::uint64_t extra) {
    const auto told = static_cast<std::uint64_t>(st.st_size);
    return read_up_to(fd, told, add_capped(told, extra));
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

void run_write_hook() {
    ScopedWriteHook::run();
}

void run_step_hook(WriteStep step) {
    ScopedWriteStepHook::run(step);
}

constexpr int kWriteFlags = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// The names of an open file's extended attributes, its ACL among them: none
// on a file system without them, nothing where they cannot be listed.
std::optional<std::vector<std::string>> xattr_names(int fd) {
    std::string list;
    for (;;) {
        const ssize_t n = ::flistxattr(fd, nullptr, 0);
        if (n < 0) {
            if (errno == ENOTSUP) return std::vector<std::string>{};
            return std::nullopt;
        }
        list.resize(static_cast<std::size_t>(n));
        const ssize_t m = n == 0 ? 0 : ::flistxattr(fd, list.data(), list.size());
        if (m >= 0) {
            list.resize(static_cast<std::size_t>(m));
            break;
        }
        if (errno != ERANGE) return std::nullopt;  // ERANGE: the list grew meanwhile
    }
    std::vector<std::string> names;
    for (std::size_t at = 0; at < list.size();) {
        std::size_t end = list.find('\0', at);
        if (end == std::string::npos) end = list.size();
        if (end > at) names.emplace_back(list, at, end - at);
        at = end + 1;
    }
    return names;
}

std::optional<std::string> xattr_value(int fd, const std::string& name) {
    for (;;) {
        const ssize_t n = ::fgetxattr(fd, name.c_str(), nullptr, 0);
        if (n < 0) return std::nullopt;
        std::string value(static_cast<std::size_t>(n), '\0');
        const ssize_t m = n == 0 ? 0 : ::fgetxattr(fd, name.c_str(), value.data(), value.size());
        if (m >= 0) {
            value.resize(static_cast<std::size_t>(m));
            return value;
        }
        if (errno != ERANGE) return std::nullopt;
    }
}

// The file capability, which any write of a file takes off it, so that
// changed content never runs with the privileges given to the old.
constexpr const char* kCapabilityXattr = "security.capability";

// Gives `to` the extended attributes of `from`, ACL included, and no others
// (a folder's default ACL that a new file took on goes), but for the file
// capability. False where one cannot be copied or removed.
bool copy_xattrs(int from, int to) {
    auto names = xattr_names(from);
    const auto present = xattr_names(to);
    if (!names || !present) return false;
    names->erase(std::remove(names->begin(), names->end(), kCapabilityXattr), names->end());
    for (const auto& name : *present) {
        if (std::find(names->begin(), names->end(), name) == names->end() && ::fremovexattr(to, name.c_str()) != 0)
            return false;
    }
    for (const auto& name : *names) {
        const auto value = xattr_value(from, name);
        if (!value || ::fsetxattr(to, name.c_str(), value->data(), value->size(), 0) != 0) return false;
    }
    return true;
}

// Gives the new file `fd` the old one's owner and group; false where it cannot.
bool take_owner(int fd, const struct stat& old) {
    struct stat now {};
    if (::fstat(fd, &now) != 0) return false;
    return (now.st_uid == old.st_uid && now.st_gid == old.st_gid) || ::fchown(fd, old.st_uid, old.st_gid) == 0;
}

// Gives the new file `to` the attribute flags of `from` (no-dump, no-atime,
// synchronous writes...), which a write through the old file keeps. False
// where the new file cannot have them all, and for those that would refuse
// the write (immutable, append-only): that file is written where it is.
bool take_flags(int from, int to) {
    int want = 0;
    if (::ioctl(from, FS_IOC_GETFLAGS, &want) != 0) return true;  // the file system keeps none
    if ((want & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0) return false;
    int have = 0;
    if (::ioctl(to, FS_IOC_GETFLAGS, &have) != 0) return false;
    if (have == want) return true;
    if (::ioctl(to, FS_IOC_SETFLAGS, &want) != 0 || ::ioctl(to, FS_IOC_GETFLAGS, &have) != 0) return false;
    return have == want;
}

// Makes the new, still empty file `fd`, which has the old one's owner
// already, what the old one (open as old_fd) is in all else but content:
// ACL, extended attributes, attribute flags and mode, the mode last (a
// change of owner clears set-user-id). False where any cannot be given.
// Last it is cut to its length of nothing, as a truncating write of the old
// file would be: the kernel then takes off it what it takes off any file
// written, by its own rule for this process (set-user-id and set-group-id
// unless the writer holds CAP_FSETID, set-group-id only where it means
// something; a file capability always).
bool take_on_identity(int fd, int old_fd, const struct stat& old) {
    struct stat now {};
    if (!copy_xattrs(old_fd, fd) || !take_flags(old_fd, fd) || ::fchmod(fd, old.st_mode & 07777) != 0 ||
        ::fstat(fd, &now) != 0)
        return false;
    if (now.st_uid != old.st_uid || now.st_gid != old.st_gid || (now.st_mode & 07777) != (old.st_mode & 07777))
        return false;
    return ::ftruncate(fd, 0) == 0;
}

// Whether a name linked in the folder would stay there for good: an
// append-only folder takes new names but lets none go (no rename out of it,
// no removal), an immutable one takes none. No hidden name is linked in such
// a folder: the file is written another way. The flags are read from the
// folder itself (its handle may be a path-only one, and the folder need not
// be readable); a file system that does not report them is taken to have
// neither.
bool folder_keeps_names(int dir) {
    struct statx sx {};
    if (::statx(dir, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, 0, &sx) != 0) return false;
    const std::uint64_t kept = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
    return (sx.stx_attributes & sx.stx_attributes_mask & kept) != 0;
}

// What put_unnamed did not do, with nothing changed: the folder takes no
// unnamed file or keeps every name (folder_keeps_names), the new file cannot
// be made what the old one is, or the name cannot be replaced (Fallback); or
// the name is not what it was when the file was opened: it appeared
// meanwhile, or leads to another file (Raced).
enum class NotPut { No, Fallback, Raced };

struct NewFile {
    mode_t mode = 0600;
    // An existing file (open as old_fd) that the new one takes the place of
    // and all but the content of.
    const struct stat* old = nullptr;
    int old_fd = -1;
    // The name must still lead to this file when it is replaced.
    const struct stat* expected = nullptr;
    // No file is there: the new one is linked as the name itself.
    bool absent = false;
};

// Writes the bytes to a new file in the folder that has no name until it is
// complete and synced, so that a process killed meanwhile leaves nothing
// behind; then gives it the name, under a hidden name renamed over `leaf`
// (the rename replaces the name itself: a link put there is replaced, never
// followed).
Status put_unnamed(int dir, const char* leaf, std::string_view bytes, const NewFile& how, NotPut* not_put) {
    *not_put = NotPut::No;
    const auto give_up = [&](NotPut why, int code) {
        *not_put = why;
        return err(os_error(code));
    };
    // A new file linked as the name itself leaves no other name behind.
    if (!how.absent && folder_keeps_names(dir)) return give_up(NotPut::Fallback, EPERM);
    UniqueFd fd(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, how.mode));
    if (!fd) return give_up(NotPut::Fallback, errno);
    // Where the new file cannot be what the old one is, nothing is written
    // to find that out.
    if (how.old && (!take_owner(fd.get(), *how.old) || !take_on_identity(fd.get(), how.old_fd, *how.old)))
        return give_up(NotPut::Fallback, EPERM);
    run_step_hook(WriteStep::Write);
    if (!fdio::write_all(fd.get(), bytes)) return err(os_error(errno));
    run_step_hook(WriteStep::Sync);
    if (::fsync(fd.get()) != 0 && errno != EINVAL) return err(os_error(errno));
    if (how.absent) {
        if (link_unnamed(fd.get(), dir, leaf) == 0) return {};
        return give_up(errno == EEXIST ? NotPut::Raced : NotPut::Fallback, errno);
    }
    // The hidden name is noted before it is linked, so that a process killed
    // before the rename leaves a name that the next start removes.
    struct stat made {};
    if (::fstat(fd.get(), &made) != 0) return err(os_error(errno));
    std::string temp;
    std::optional<WriteNote> note;
    for (int attempt = 0;; ++attempt) {
        temp = hidden_name();
        note.emplace(dir, temp, made);
        if (link_unnamed(fd.get(), dir, temp.c_str()) == 0) break;
        const int code = errno;
        note.reset();
        if (code != EEXIST || attempt == 15) return give_up(NotPut::Fallback, code);
    }
    run_step_hook(WriteStep::Rename);
    if (how.expected) {
        struct stat now {};
        if (::fstatat(dir, leaf, &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(now, *how.expected)) {
            ::unlinkat(dir, temp.c_str(), 0);
            return give_up(NotPut::Raced, ESTALE);  // the caller words it
        }
    }
    if (::renameat(dir, temp.c_str(), dir, leaf) != 0) {
        // A bind-mounted file (EBUSY), another's file in a sticky folder (EPERM).
        const int code = errno;
        ::unlinkat(dir, temp.c_str(), 0);
        return give_up(NotPut::Fallback, code);
    }
    return {};
}

// Writes the bytes over the regular file open for writing as fd, where it
// is. The new length is reserved first, so that a full disk fails before a
// byte of the old content is lost; then the bytes go in and the file is cut
// to their length.
Status overwrite_in_place(int fd, std::string_view bytes) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return err(os_error(errno));
    const auto length = static_cast<off_t>(bytes.size());
    if (length > 0 && ::fallocate(fd, 0, 0, length) != 0) {
        const int code = errno;
        if (code != EOPNOTSUPP && code != ENOSYS) {
            struct stat now {};
            if (::fstat(fd, &now) == 0 && now.st_size != st.st_size) (void)!::ftruncate(fd, st.st_size);
            return err(os_error(code));
        }
    }
    if (!fdio::write_all(fd, bytes)) return err(os_error(errno));
    struct stat now {};
    if (::fstat(fd, &now) != 0) return err(os_error(errno));
    if (now.st_size != length && ::ftruncate(fd, length) != 0) return err(os_error(errno));
    if (::fsync(fd) != 0 && errno != EINVAL) return err(os_error(errno));
    return {};
}

// Writes the bytes over an existing regular file, open for writing as fd,
// that `leaf` led to when it was opened: through a new file put in its place
// where that file can be all the old one was but its content (one name, its
// owner, group, mode, ACL, extended attributes and attribute flags),
// otherwise in place. Either way only while the name still leads to that
// file: a file that lost its name to another (or to a link, a folder, ...)
// is not written, and *moved is set.
Status write_existing(int dir, const char* leaf, int fd, std::string_view bytes, bool* moved) {
    *moved = false;
    run_write_hook();
    struct stat st {};
    if (::fstat(fd, &st) != 0) return err(os_error(errno));
    if (st.st_nlink == 1) {
        NewFile how;
        how.old = &st;
        how.old_fd = fd;
        how.expected = &st;
        NotPut not_put = NotPut::No;
        auto replaced = put_unnamed(dir, leaf, bytes, how, &not_put);
        *moved = not_put == NotPut::Raced;
        if (not_put != NotPut::Fallback) return replaced;
    }
    struct stat now {};
    if (st.st_nlink == 0 || ::fstatat(dir, leaf, &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(now, st)) {
        *moved = true;
        return err(kEditedFileReplaced);
    }
    return overwrite_in_place(fd, bytes);
}

// A new file where the folder takes no unnamed one: made under its name and
// written; a failed write takes it away again. *raced when the name appeared.
Status create_named(int dir, const char* leaf, std::string_view bytes, bool* raced) {
    UniqueFd fd(::openat(dir, leaf, kWriteFlags | O_CREAT | O_EXCL | O_NOFOLLOW, 0666));
    if (!fd) {
        *raced = errno == EEXIST;
        return err(os_error(errno));
    }
    if (!fdio::write_all(fd.get(), bytes) || ::close(fd.release()) != 0) {
        const int code = errno;
        ::unlinkat(dir, leaf, 0);
        return err(os_error(code));
    }
    return {};
}

// The private file's way where the folder takes no unnamed file: a named
// new file, written, synced and renamed over the old one. Refused where
// that name could never be renamed or taken away (folder_keeps_names).
Status replace_through_named_temp(int dir, const char* leaf, std::string_view bytes) {
    if (folder_keeps_names(dir)) return err(os_error(EPERM));
    std::string temp;
    UniqueFd fd;
    for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
        temp = hidden_name();
        fd = UniqueFd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600));
        if (!fd && errno != EEXIST) break;
    }
    if (!fd) return err(os_error(errno));
    const auto fail = [&](int code) {
        ::unlinkat(dir, temp.c_str(), 0);
        return err(os_error(code));
    };
    if (!fdio::write_all(fd.get(), bytes)) return fail(errno);
    if (::fsync(fd.get()) != 0 && errno != EINVAL) return fail(errno);
    if (::close(fd.release()) != 0) return fail(errno);
    if (::renameat(dir, temp.c_str(), dir, leaf) != 0) return fail(errno);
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
    // 0, or mkdir's own error, taken before anything else can change errno.
    const auto make = [&] { return ::mkdir(dir.c_str(), 0777) == 0 ? 0 : errno; };
    const auto is_dir = [&] {
        struct stat st {};
        return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    };
    int code = make();
    if (code == ENOENT) {
        // The folder above is made first. A "." step counts as a step, so
        // "a/." is made by making "a".
        if (const auto parent = paths::without_last_step(folder)) {
            if (auto st = create_folders(*parent); !st) return st;
        }
        code = make();
    }
    if (code == 0 || is_dir()) return {};
    return err(os_error(code));
}

namespace {

// write_resolved, and for regular_only write_regular_file's refusal of what
// is no regular file.
Status write_name(const ResolvedName& name, std::string_view bytes, bool regular_only) {
    const int dir = name.dir();
    const char* leaf = name.leaf.c_str();
    // A name that appears between the open and the new file's link, or is
    // given to another file meanwhile, is opened again; a few times, then the
    // write gives up.
    for (int attempt = 0; attempt < 4; ++attempt) {
        // Opened for writing first, as any writer opens it: what the open
        // refuses (a read-only file, another's file) is refused here too.
        // Without blocking, so that a FIFO without a reader fails at once.
        UniqueFd fd(::openat(dir, leaf, kWriteFlags | O_NOFOLLOW));
        if (fd) {
            struct stat st {};
            if (::fstat(fd.get(), &st) != 0) return err(os_error(errno));
            if (S_ISREG(st.st_mode)) {
                // A file that loses its name meanwhile is not written: what
                // the name leads to by then is, as by a write a moment later.
                bool moved = false;
                auto written = write_existing(dir, leaf, fd.get(), bytes, &moved);
                if (!moved) return written;
                continue;
            }
            if (regular_only) return err(kNotRegularTarget);
            // A pipe or a device takes the bytes as they come.
            if (!fdio::write_all(fd.get(), bytes)) return err(os_error(errno));
            return {};
        }
        // What only a folder (EISDIR), or a pipe without a reader, a socket
        // or a device without its driver (ENXIO, ENODEV) refuses.
        if (regular_only && (errno == EISDIR || errno == ENXIO || errno == ENODEV)) return err(kNotRegularTarget);
        if (errno == ELOOP) return err(kWrittenFileReplaced);
        if (errno != ENOENT) return err(os_error(errno));
        NewFile how;
        how.mode = 0666;
        how.absent = true;
        NotPut not_put = NotPut::No;
        auto made = put_unnamed(dir, leaf, bytes, how, &not_put);
        if (not_put == NotPut::No) return made;
        if (not_put == NotPut::Raced) continue;
        bool raced = false;
        auto created = create_named(dir, leaf, bytes, &raced);
        if (!raced) return created;
    }
    return err(kWrittenFileKeptReplaced);
}

}  // namespace

Status write_whole_file(const std::string& path, std::string_view bytes) {
    auto name = resolve_name(path);
    if (!name) return std::move(name).take_error();
    return write_resolved(*name, bytes);
}

Status write_regular_file(const std::string& path, std::string_view bytes) {
    auto name = resolve_name(path);
    if (!name) return std::move(name).take_error();
    return write_name(*name, bytes, true);
}

Status write_resolved(const ResolvedName& name, std::string_view bytes) { return write_name(name, bytes, false); }

namespace {

// A read-only regular file of this user's own that `name` led to when it was
// read as read_fd, replaced through a new file that is all it is but its
// content, its mode too. It is never made writable, so a process killed
// meanwhile leaves it as it was. Where it cannot be replaced so, the open
// for writing stays refused, with the system's text.
Status replace_own_read_only(const ResolvedName& name, int read_fd, std::string_view bytes) {
    struct stat st {};
    if (::fstat(read_fd, &st) != 0) return err(os_error(errno));
    if (st.st_nlink == 0) return err(kEditedFileReplaced);
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) return err(os_error(EACCES));
    NewFile how;
    how.old = &st;
    how.old_fd = read_fd;
    how.expected = &st;
    NotPut not_put = NotPut::No;
    auto replaced = put_unnamed(name.dir(), name.leaf.c_str(), bytes, how, &not_put);
    if (not_put == NotPut::Raced) return err(kEditedFileReplaced);
    if (not_put == NotPut::Fallback) return err(os_error(EACCES));
    return replaced;
}

Status write_read(const ResolvedName& name, int read_fd, const struct stat& read_from, std::string_view bytes,
                  bool as_owner) {
    // The file read, opened again for writing through its descriptor: no
    // name is looked up, so no link put in its place is followed. (The name
    // is made first, so that nothing runs between the open and its errno.)
    const std::string self = fmt::format("/proc/self/fd/{}", read_fd);
    UniqueFd fd(::open(self.c_str(), kWriteFlags));
    if (!fd && errno == ENOENT) {
        // No /proc: the name is opened again and must still lead to that file.
        fd = UniqueFd(::openat(name.dir(), name.leaf.c_str(), kWriteFlags | O_NOFOLLOW));
        if (!fd && errno == ELOOP) return err(kEditedFileReplaced);
        if (fd) {
            struct stat st {};
            if (::fstat(fd.get(), &st) != 0) return err(os_error(errno));
            if (!same_file(st, read_from)) return err(kEditedFileReplaced);
        }
    }
    if (!fd) {
        if (errno == EACCES && as_owner) return replace_own_read_only(name, read_fd, bytes);
        return err(os_error(errno));
    }
    bool moved = false;
    auto written = write_existing(name.dir(), name.leaf.c_str(), fd.get(), bytes, &moved);
    if (moved) return err(kEditedFileReplaced);
    return written;
}

}  // namespace

Status write_read_file(const ResolvedName& name, int read_fd, const struct stat& read_from, std::string_view bytes) {
    return write_read(name, read_fd, read_from, bytes, false);
}

Status write_read_file_as_owner(const ResolvedName& name, int read_fd, const struct stat& read_from,
                                std::string_view bytes) {
    return write_read(name, read_fd, read_from, bytes, true);
}

namespace {

// The name a private file is written under: its folder resolved and held
// open as resolve_name does, but the name itself taken as it stands, so that
// a link there is replaced by the new file and never followed.
Result<ResolvedName> private_name(const std::string& path) {
    if (auto st = check_path(path); !st) return std::move(st).take_error();
    const auto leaf = paths::file_name(path);
    if (!leaf) return resolve_name(path);  // "/", ".", "a/..": no file of its own
    const std::string_view folder = paths::folder_part(path).value_or(std::string_view());
    const std::string dir = folder.empty() ? std::string(".") : std::string(folder);
    ResolvedName out;
    out.folder = UniqueFd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!out.folder) return err(os_error(errno));
    out.leaf.assign(*leaf);
    if (paths::is_separator(path.back())) out.leaf.push_back('/');
    return out;
}

}  // namespace

Status replace_private_file(const std::string& path, std::string_view bytes) {
    auto name = private_name(path);
    if (!name) return std::move(name).take_error();
    NotPut not_put = NotPut::No;
    auto replaced = put_unnamed(name->dir(), name->leaf.c_str(), bytes, NewFile{}, &not_put);
    if (not_put != NotPut::Fallback) return replaced;
    return replace_through_named_temp(name->dir(), name->leaf.c_str(), bytes);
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
