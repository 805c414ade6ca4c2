// The frame every file-taking command shares: path checks, opening a regular
// file without blocking, operating-system error texts and blocking file jobs.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "runtime/runtime.h"
#include "support/json.h"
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

// The whole content of what the path names, links followed; any kind of file
// that can be opened for reading.
Result<std::string> read_whole_file(const std::string& path);

// The whole content of a regular file (open_regular_file's refusals apply).
Result<std::string> read_regular_whole(const std::string& path);

// Creates a folder and every missing ancestor. An empty folder, one that is
// only a prefix and root, and one that exists (or appears meanwhile) succeed.
Status create_folders(std::string_view folder);

// Replaces a file's whole content with bytes. The bytes go to a new file in
// the same folder that is then renamed over the target, so a failure leaves
// the old content whole; the target's mode (and owner, where permitted) is
// kept. A symbolic link is followed to the file it names. A target that is
// not a regular file (a device, a pipe), or one whose folder admits no new
// file, is written in place instead. A missing file is created.
Status write_whole_file(const std::string& path, std::string_view bytes);
// Replaces a file's whole content with bytes in a new file readable by the
// user alone (0600), synced and renamed over the old one, so a crash leaves
// either the old content or the new, never a part. Never written in place.
Status replace_private_file(const std::string& path, std::string_view bytes);

}  // namespace kelo::file_ops

namespace kelo::agent {

// The blocking-job step of the agent tool commands: runs the job on the
// blocking pool and passes its text or error text on; a job that did not
// complete fails with the join-failure text ("task {} panicked ...").
Result<std::string> run_tool_job(std::function<Result<std::string>()> job);

// A job's text as the command's answer: a JSON string, or the error text.
Result<Value> text_answer(Result<std::string> text);

}  // namespace kelo::agent
