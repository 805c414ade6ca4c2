// File diagnostics and the command log_attachment_diagnostics.
#include "file_ops/diagnostics.h"

#include <fmt/format.h>

#include "agent_tools/agent_commands.h"
#include "file_ops/clock.h"
#include "file_ops/file_frame.h"
#include "support/log.h"

namespace kelo::file_ops {

namespace {

struct NamedBit {
    std::uint32_t bit;
    const char* name;
};

// The order here is the order of the names in format_attributes' output.
constexpr NamedBit kNamedBits[] = {
    {kAttrSparse, "SPARSE"},
    {kAttrReparsePoint, "REPARSE_POINT"},
    {kAttrOffline, "OFFLINE"},
    {kAttrRecallOnOpen, "RECALL_ON_OPEN"},
    {kAttrPinned, "PINNED"},
    {kAttrUnpinned, "UNPINNED"},
    {kAttrRecallOnDataAccess, "RECALL_ON_DATA_ACCESS"},
};

}  // namespace

std::string age_text(std::optional<FileTime> time, FileTime now) {
    if (!time) return "unknown";
    const std::int64_t diff = now - *time;
    // A time ahead of now, as after the clock was set back, gets a word instead of a negative age;
    // equal times go on and give "0.0s".
    if (diff < 0) return "in-future";
    // Whole seconds and the rest are converted apart: 15000000 units give 1 + 5000000 * 100 / 1e9
    // = 1.5, printed "1.5s".
    const double seconds =
        static_cast<double>(diff / 10000000) + static_cast<double>(diff % 10000000) * 100.0 / 1e9;
    return fmt::format("{:.1f}s", seconds);
}

std::string format_file_age(std::optional<FileTime> time) { return age_text(time, clock().now()); }

std::string format_attributes(std::uint32_t attributes) {
    std::string out = fmt::format("0x{:x}[", attributes);
    bool first = true;
    for (const auto& named : kNamedBits) {
        // A set bit that has no table entry shows only in the hexadecimal number; with no named
        // bit set the brackets stay empty, as in "0x0[]".
        if ((attributes & named.bit) == 0) continue;
        if (!first) out.push_back('|');
        out += named.name;
        first = false;
    }
    out.push_back(']');
    return out;
}

std::string describe_metadata(const FileMetadata& metadata) {
    // Each age reads the clock anew, so equal created and modified times can still print slightly
    // different ages.
    const std::string created = format_file_age(metadata.created);
    const std::string modified = format_file_age(metadata.modified);
    return fmt::format("size={}B created_age={} modified_age={} attrs={}", metadata.size, created, modified,
                       format_attributes(metadata.attributes));
}

std::string collect_file_diagnostics(const std::string& path) {
    auto metadata = file_job<FileMetadata>([path] { return query_metadata(path, true); });
    // The failure becomes ordinary text, so a caller can log the result without a separate error
    // path.
    if (!metadata) return "metadata unavailable: " + metadata.error();
    return describe_metadata(*metadata);
}

}  // namespace kelo::file_ops

namespace kelo::agent {

// Answers with a null value whether or not the metadata could be read; a failed query shows only
// in the logged line.
Result<Value> log_attachment_diagnostics(const std::string& path, const std::string& context) {
    const std::string diagnostics = file_ops::collect_file_diagnostics(path);
    KLOG(Warn, file_ops::kLogModule, "[file-ops] attachment diagnostics ({}): {} ({})", context, path, diagnostics);
    return Value(nullptr);
}

}  // namespace kelo::agent
