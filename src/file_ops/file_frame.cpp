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

Result<UniqueFd> open_regular_file(const std::string& path) {
    if (auto st = check_path(path); !st) return std::move(st).take_error();
    // Non-blocking, so that opening a FIFO without a writer does not wait.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return err(os_error(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return err(os_error(errno));
    if (S_ISDIR(st.st_mode)) return err(os_error(EISDIR));
    if (!S_ISREG(st.st_mode)) return err(kNotRegular);
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

}  // namespace kelo::file_ops
