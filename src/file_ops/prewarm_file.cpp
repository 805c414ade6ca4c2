// prewarm_file: waits briefly for an empty file to get its content, then reads
// it once so that a cloud placeholder is fetched.
#include <chrono>

#include "agent_tools/agent_commands.h"
#include "file_ops/clock.h"
#include "file_ops/diagnostics.h"
#include "file_ops/file_frame.h"
#include "support/log.h"

namespace kelo::agent {

namespace {

constexpr std::uint32_t kLastAttempt = 5;
constexpr std::chrono::milliseconds kRetryWait{400};

}  // namespace

Result<Value> prewarm_file(const std::string& path, std::uint64_t max_bytes) {
    std::uint64_t size = 0;
    for (std::uint32_t attempt = 0; attempt <= kLastAttempt; ++attempt) {
        auto metadata =
            file_ops::file_job<file_ops::FileMetadata>([path] { return file_ops::query_metadata(path, true); });
        if (!metadata) return std::move(metadata).take_error();
        size = metadata->size;
        if (size != 0) {
            if (attempt >= 1)
                KLOG(Info, file_ops::kLogModule, "[file-ops] prewarm: file became non-empty after {} retry(ies): {}",
                     attempt, path);
            break;
        }
        if (attempt < kLastAttempt) file_ops::clock().sleep(kRetryWait);
    }
    if (size == 0) {
        const std::string diagnostics = file_ops::collect_file_diagnostics(path);
        KLOG(Warn, file_ops::kLogModule, "[file-ops] prewarm: file still empty after retries: {} ({})", path,
             diagnostics);
        return err("file is empty: " + path);
    }
    if (size > max_bytes) return Value(size);
    // Reading the announced length fetches the content; nothing past it is kept.
    auto content = file_ops::file_job<std::string>([path, size] { return file_ops::read_regular_file(path, size); });
    if (!content) {
        const std::string diagnostics = file_ops::collect_file_diagnostics(path);
        KLOG(Warn, file_ops::kLogModule, "[file-ops] prewarm: read failed (cloud file unavailable?): {} ({}): {}",
             path, diagnostics, content.error());
        return std::move(content).take_error();
    }
    return Value(size);
}

}  // namespace kelo::agent
