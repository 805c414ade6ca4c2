// file_size and read_file_base64.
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
// A file's bytes go to the page a third larger again; more is no attachment.
constexpr std::uint64_t kMaxBase64Bytes = 104857600;
}  // namespace

Result<Value> read_file_base64(const std::string& path) {
    auto bytes = file_ops::file_job<std::string>(
        [path] { return file_ops::read_regular_file(path, kMaxBase64Bytes, file_ops::kNotRegularBytes); });
    if (!bytes) return std::move(bytes).take_error();
    if (bytes->size() > kMaxBase64Bytes)
        return err(fmt::format("file is too large: more than {} MB cannot be read as base64", kMaxBase64Bytes >> 20));
    if (bytes->empty()) {
        const std::string diagnostics = file_ops::collect_file_diagnostics(path);
        KLOG(Warn, file_ops::kLogModule, "[file-ops] read_file_base64 got empty file: {} ({})", path, diagnostics);
        return err("file is empty: " + path);
    }
    return Value(support::base64_encode(*bytes));
}

}  // namespace kelo::agent
