#include "file_ops/file_frame.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "file_ops/path_grammar.h"
#include "support/fd_io.h"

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

RegularOpen open_regular(const std::string& path) {
    RegularOpen out;
    // Non-blocking, so that opening a FIFO without a writer does not wait.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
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
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    out.fd = std::move(fd);
    return out;
}

Result<UniqueFd> open_regular_file(const std::string& path) {
    if (auto st = check_path(path); !st) return std::move(st).take_error();
    RegularOpen opened = open_regular(path);
    if (opened.os_error != 0) return err(os_error(opened.os_error));
    if (opened.not_regular) return err(kNotRegular);
    return std::move(opened.fd);
}

namespace {

// Everything up to the end, read straight into the result: sized from the
// file's length with room for the read that finds the end.
Result<std::string> read_fd(const UniqueFd& fd) {
    struct stat st {};
    std::size_t room = 8192;
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        room = static_cast<std::size_t>(st.st_size) + 1;
    std::string out(room, '\0');
    std::size_t got = 0;
    for (;;) {
        if (got == out.size()) out.resize(out.size() * 2);
        const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(os_error(errno));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

// Follows a chain of symbolic links in the last component to the name of the
// file it ends at (which may not exist yet). A chain too long to follow is
// left as it stands; opening it then fails with the system's text.
std::string final_target(const std::string& path) {
    std::string p = path;
    for (int hops = 0; hops < 40; ++hops) {
        char buf[PATH_MAX];
        const ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) break;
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

Status write_in_place(const std::string& path, std::string_view bytes) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666));
    if (!fd) return err(os_error(errno));
    if (!fdio::write_all(fd.get(), bytes)) return err(os_error(errno));
    if (::close(fd.release()) != 0) return err(os_error(errno));
    return {};
}

// A new, empty file in the folder, created exclusively; its name goes to *name.
int create_temp_in(std::string_view folder, mode_t mode, std::string* name) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string leaf = fmt::format(".kelo-{:016x}.tmp", rng());
        *name = folder.empty() ? leaf : paths::join(folder, leaf);
        const int fd = ::open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Writes the bytes to a new file beside the target and renames it over the
// target. With `old` (the target's status) the new file takes its mode and,
// where permitted, its owner. A private file is always 0600 and is never
// written in place.
Status replace_through_temp(const std::string& target, std::string_view bytes, const struct stat* old,
                            bool private_file) {
    const std::string_view folder = paths::folder_part(target).value_or(std::string_view());
    std::string temp;
    // An existing file's content never sits in a file more open than its own;
    // a new file gets the usual mode for new files.
    UniqueFd fd(create_temp_in(folder, old || private_file ? 0600 : 0666, &temp));
    if (!fd) {
        if (!private_file && (errno == EACCES || errno == EPERM)) return write_in_place(target, bytes);
        return err(os_error(errno));
    }
    const auto fail = [&](int code) {
        ::unlink(temp.c_str());
        return err(os_error(code));
    };
    if (old && !private_file) {
        if (::fchmod(fd.get(), old->st_mode & 07777) != 0) return fail(errno);
        if (old->st_uid != ::geteuid() || old->st_gid != ::getegid()) (void)::fchown(fd.get(), old->st_uid, old->st_gid);
    }
    if (!fdio::write_all(fd.get(), bytes)) return fail(errno);
    if (::fsync(fd.get()) != 0 && errno != EINVAL) return fail(errno);
    if (::close(fd.release()) != 0) return fail(errno);
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
    return {};
}

}  // namespace

Result<std::string> read_whole_file(const std::string& path) {
    if (auto st = check_path(path); !st) return std::move(st).take_error();
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return err(os_error(errno));
    return read_fd(fd);
}

Result<std::string> read_regular_whole(const std::string& path) {
    auto fd = open_regular_file(path);
    if (!fd) return std::move(fd).take_error();
    return read_fd(*fd);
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
    if (auto st = check_path(path); !st) return st;
    const std::string target = final_target(path);
    struct stat old {};
    bool exists = true;
    if (::stat(target.c_str(), &old) != 0) {
        if (errno != ENOENT) return err(os_error(errno));
        exists = false;
    }
    if (exists && S_ISDIR(old.st_mode)) return err(os_error(EISDIR));
    if (exists && !S_ISREG(old.st_mode)) return write_in_place(target, bytes);

    return replace_through_temp(target, bytes, exists ? &old : nullptr, false);
}

Status replace_private_file(const std::string& path, std::string_view bytes) {
    if (auto st = check_path(path); !st) return st;
    return replace_through_temp(path, bytes, nullptr, true);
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
