// file_size and read_file_base64.
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "agent_tools/agent_commands.h"
#include "file_ops/diagnostics.h"
#include "file_ops/file_frame.h"
#include "support/base64.h"
#include "support/log.h"

namespace kelo::agent {

Result<Value> file_size(const std::string& path) {
    auto metadata = file_ops::file_job<file_ops::FileMetadata>([path] { return file_ops::query_metadata(path, true); });
    if (!metadata) return std::move(metadata).take_error();
    return Value(metadata->size);
}

namespace {
// A regular file is read whatever its size says; what a file gives beyond
// that size (a kernel file that tells 0, a file that keeps growing) is taken
// up to file_ops::kMaxUntoldBytes.
Result<std::string> read_whole(const std::string& path) {
    auto opened = file_ops::open_regular_file(path, file_ops::kNotRegularBytes);
    if (!opened) return std::move(opened).take_error();
    struct stat st {};
    if (::fstat(opened->get(), &st) != 0) return err(file_ops::os_error(errno));
    auto bytes = file_ops::read_told_size(opened->get(), st, file_ops::kMaxUntoldBytes);
    if (!bytes) return bytes;
    if (file_ops::ran_past_told(*bytes, st))
        return err(fmt::format("file is too large: more than {} MB cannot be read as base64",
                               file_ops::kMaxUntoldBytes >> 20));
    return bytes;
}
}  // namespace

Result<Value> read_file_base64(const std::string& path) {
    auto bytes = file_ops::file_job<std::string>([path] { return read_whole(path); });
    if (!bytes) return std::move(bytes).take_error();
    if (bytes->empty()) {
        const std::string diagnostics = file_ops::collect_file_diagnostics(path);
        KLOG(Warn, file_ops::kLogModule, "[file-ops] read_file_base64 got empty file: {} ({})", path, diagnostics);
        return err("file is empty: " + path);
    }
    return Value(support::base64_encode(*bytes));
}

}  // namespace kelo::agent
