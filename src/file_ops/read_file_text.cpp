/*
 * Turns a file into numbered lines in stages: check the path, look at the size, read the bytes,
 * extract the text, then number the requested window. Each stage runs only when the one before
 * succeeded, and its error is what the caller gets. The size limit is applied twice, to the size
 * stat tells and to the bytes really read, because a file can grow in between or tell less than it
 * holds.
 */
#include "file_ops/read_file_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "agent_tools/agent_commands.h"
#include "file_ops/file_frame.h"
#include "runtime/runtime.h"
#include "support/log.h"
#include "support/memory_hint.h"
#include "text_extract/text_assembly.h"
#include "text_extract/text_extract.h"

namespace kelo::file_ops {

namespace {

constexpr const char* kLogModule = "file_ops";

// The shift rounds down to whole MiB, so one byte over the limit is still reported as 100 MB.
std::string too_large(std::uint64_t size) {
    return fmt::format(
        "File is too large to read as text ({} MB). Inspect or split it with local commands via Bash instead.",
        size >> 20);
}

Result<std::uint64_t> file_size(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return err(os_error(errno));
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

Result<std::string> read_text_bytes(const std::string& path) {
    auto opened = open_regular_file(path);
    if (!opened) return std::move(opened).take_error();
    auto bytes = read_bounded(opened->get(), kMaxReadTextBytes);
    if (!bytes) return std::move(bytes).take_error();
    if (bytes->size() > kMaxReadTextBytes) {
        // Reading stopped just past the limit, so the byte count understates a big file. The
        // message takes the larger of it and the size fstat tells, with 0 standing in when fstat
        // fails.
        struct stat st {};
        const std::uint64_t told = ::fstat(opened->get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
        return err(too_large(std::max<std::uint64_t>(bytes->size(), told)));
    }
    return bytes;
}

std::string format_numbered_lines(std::string_view text, std::uint64_t offset, std::uint64_t limit) {
    // Stops at the maximum instead of wrapping: offset 5 with the largest limit would otherwise
    // give end 4 and show nothing.
    const std::uint64_t end = limit > std::numeric_limits<std::uint64_t>::max() - offset
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : offset + limit;
    // One buffer, reserved for the whole window: the text plus a number and a
    // tab for each line.
    const auto lines = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    // With 10 lines, offset 4 and limit 3, end is 7 and 7 - 4 = 3 lines are shown. The inner min
    // keeps an offset past the end from wrapping below zero: offset 20 gives 10 - 10 = 0.
    const std::uint64_t shown = std::min(lines, end) - std::min(std::min(lines, end), offset);
    std::string out;
    std::size_t width = 2;  // digits of the largest number, and the tab
    for (std::uint64_t n = std::min(lines, end); n >= 10; n /= 10) ++width;
    out.reserve(text.size() + static_cast<std::size_t>(shown) * width);
    support::prefer_huge_pages(out.data(), out.capacity());
    std::uint64_t index = 0;
    std::size_t pos = 0;
    char digits[24];
    // A final line feed opens no further line: "a\n" gives just "1\ta", and empty text gives an
    // empty result.
    while (pos < text.size() && index < end) {
        const void* hit = std::memchr(text.data() + pos, '\n', text.size() - pos);
        const std::size_t lf = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data())
                                   : std::string_view::npos;
        std::string_view line;
        if (lf == std::string_view::npos) {
            line = text.substr(pos);
            pos = text.size();
        } else {
            line = text.substr(pos, lf - pos);
            // One carriage return goes with its line feed. A last line without a line feed keeps
            // its own.
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            pos = lf + 1;
        }
        if (index >= offset) {
            // The separator goes ahead of each shown line but the first, so the result does not
            // end in an added line feed.
            if (!out.empty() || index > offset) out.push_back('\n');
            // A 64-bit number has at most 20 digits, and the bound passed leaves one place for the
            // tab written at `stop`.
            const auto [stop, ec] = std::to_chars(digits, digits + sizeof digits - 1, index + 1);
            *stop = '\t';
            out.append(digits, static_cast<std::size_t>(stop - digits) + 1);
            out.append(line);
        }
        ++index;
    }
    return out;
}

}  // namespace kelo::file_ops

namespace kelo::agent {

Result<Value> read_file_text(const std::string& path, std::optional<std::uint64_t> offset,
                             std::optional<std::uint64_t> limit) {
    if (auto st = file_ops::check_path(path); !st) return std::move(st).take_error();

    auto size = file_ops::file_job<std::uint64_t>([path] { return file_ops::file_size(path); });
    if (!size) return std::move(size).take_error();
    // Refuses by the told size first, so that an oversized file is not read at all.
    if (*size > file_ops::kMaxReadTextBytes) return err(file_ops::too_large(*size));

    auto content = file_ops::file_job<std::string>([path] { return file_ops::read_text_bytes(path); });
    if (!content) return std::move(content).take_error();

    // The bytes are moved, not copied, since they may be 100 MiB. `mutable` lets the lambda move
    // them on, and `content` must not be used afterwards.
    auto joined = rt::run_blocking([path_copy = path, bytes = std::move(*content)]() mutable {
        return text::extract_document_text(path_copy, std::move(bytes));
    });
    if (joined.error) return err(joined.error->text());
    text::TextExtractResult result = std::move(*joined.value);
    // The job can finish without error and still yield no text; `value` then holds the message to
    // return.
    if (!result.is_text()) return err(std::move(result.value));

    // A file whose told size was 0 passes and gives its lines, possibly none. One with a size but
    // only white space as text is an error.
    if (*size != 0 && text::trim_white_space(result.value).empty()) {
        KLOG(Warn, file_ops::kLogModule, "[file-ops] read_file_text extracted no text: {}", path);
        return err(fmt::format("No text could be extracted from {}. The document may contain only images (e.g. "
                               "scanned pages); ask the user for a PDF export so it can be viewed directly.",
                               path));
    }
    return Value(file_ops::format_numbered_lines(result.value, offset.value_or(0),
                                                 limit.value_or(file_ops::kDefaultLineLimit)));
}

}  // namespace kelo::agent
