// file_size and read_file_base64.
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

Result<Value> read_file_base64(const std::string& path) {
    auto bytes = file_ops::file_job<std::string>([path] { return file_ops::read_regular_whole(path); });
    if (!bytes) return std::move(bytes).take_error();
    if (bytes->empty()) {
        const std::string diagnostics = file_ops::collect_file_diagnostics(path);
        KLOG(Warn, file_ops::kLogModule, "[file-ops] read_file_base64 got empty file: {} ({})", path, diagnostics);
        return err("file is empty: " + path);
    }
    return Value(support::base64_encode(*bytes));
}

}  // namespace kelo::agent
