// The frame every file-taking command shares: path checks, opening a regular
// file without blocking, operating-system error texts and blocking file jobs.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "runtime/runtime.h"
#include "support/result.h"

namespace kelo::file_ops {

// A run-time file function whose job did not complete.
inline constexpr const char* kJobFailed = "background task failed";
inline constexpr const char* kNulInPath = "file name contained an unexpected NUL byte";
inline constexpr const char* kNotRegular = "not a regular file: devices, pipes and sockets cannot be read as text";

// The system's message for an errno value followed by " (os error N)".
std::string os_error(int code);

// Refuses a path with an embedded NUL (a JSON "\u0000" must never cut a path
// short and name another file). Every command that takes a path calls it first.
Status check_path(std::string_view path);

// An open descriptor, closed when it goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// The outcome of opening a regular file, for callers that word the failure
// themselves: a descriptor, or the system's error code, or not_regular.
struct RegularOpen {
    UniqueFd fd;
    int os_error = 0;
    bool not_regular = false;
};
RegularOpen open_regular(const std::string& path);

// Opens a path for reading without blocking on a FIFO or device, then accepts
// only a regular file: a folder fails with the system's EISDIR text, anything
// else with kNotRegular. The descriptor is left in blocking mode.
Result<UniqueFd> open_regular_file(const std::string& path);

// Runs a file job on the blocking pool; a job that does not complete fails
// with kJobFailed.
template <class T>
Result<T> file_job(std::function<Result<T>()> job) {
    auto joined = rt::run_blocking(std::move(job));
    if (joined.error) return err(kJobFailed);
    return std::move(*joined.value);
}

}  // namespace kelo::file_ops
