// read_log_tail: the newest part of the program's own log file as text.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent_tools/agent_commands.h"
#include "file_ops/file_frame.h"
#include "host/plugins/plugins.h"
#include "runtime/runtime.h"
#include "support/fd_io.h"
#include "support/utf8.h"

namespace kelo::agent {

namespace {

// 16 MiB, the most that is asked for whatever the caller passes.
constexpr std::uint64_t kCap = 16777216;
constexpr const char* kFileName = "/kelo-agent.log";

// Without max_bytes the cap applies; a smaller value, 0 included, replaces it.
Result<std::string> read_log_file_tail(const ShellHandle& h, std::optional<std::uint64_t> max_bytes) {
    const std::string dir = host::plugins::log_directory(h);
    if (dir.empty() || dir[0] != '/') return err("unknown path");
    const std::string path = dir + kFileName;
    struct stat st {};
    // A log that cannot be found is reported as empty text, not as an error.
    if (::stat(path.c_str(), &st) != 0) return std::string();
    auto opened = file_ops::open_regular_file(path);
    if (!opened) return std::move(opened).take_error();
    const int fd = opened->get();
    // Takes the size again from the open descriptor, since the path may have come to name another
    // file after the first stat.
    if (::fstat(fd, &st) != 0) return err(file_ops::os_error(errno));
    const std::uint64_t limit = max_bytes && *max_bytes < kCap ? *max_bytes : kCap;
    const std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), limit);
    // n never exceeds the size just taken, so the offset stays inside the file: with 100 bytes and
    // a limit of 40, reading starts at byte 60.
    if (::lseek(fd, -static_cast<off_t>(n), SEEK_END) < 0) return err(file_ops::os_error(errno));
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(n));
    // Records appended since the size was taken are read as well.
    if (!fdio::read_all(fd, bytes)) return err(file_ops::os_error(errno));
    // The start is a byte position and can fall inside a multi-byte character, so the text has to
    // be made valid.
    return utf8::to_valid_lossy(bytes);
}

}  // namespace

Result<Value> read_log_tail(const ShellHandle& h, std::optional<std::uint64_t> max_bytes) {
    // The handle and limit are captured by value, so the job holds its own copies.
    auto text = rt::run_blocking_result([h, max_bytes] { return read_log_file_tail(h, max_bytes); });
    if (!text) return std::move(text).take_error();
    return Value(std::move(*text));
}

}  // namespace kelo::agent
