#include "file_ops/file_frame.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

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

}  // namespace kelo::file_ops
