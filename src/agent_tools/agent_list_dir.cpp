// agent_list_dir: one line per entry of a folder, sorted by name without
// regard to case.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <unicode/ucasemap.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent_tools/agent_commands.h"
#include "agent_tools/glob_files.h"
#include "agent_tools/list_dir.h"
#include "file_ops/file_frame.h"
#include "support/utf8.h"

namespace kelo::agent {

namespace {

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

struct CaseMapCloser {
    void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// The next entry of the open folder, or false when the enumeration is over.
// An enumeration error ends it: retrying could report the same error forever.
bool next_dir_entry_info(DIR* dir, DirEntryInfo& out) {
    for (;;) {
        errno = 0;
        const dirent* d = ::readdir(dir);
        if (d == nullptr) return false;
        const char* name = d->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        const std::string_view raw(name);
        out.name = utf8::is_valid(raw) ? std::string(raw) : utf8::to_valid_lossy(raw);
        struct stat st {};
        if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            out.is_dir = false;
            out.size = 0;
        } else {
            out.is_dir = S_ISDIR(st.st_mode);
            out.size = static_cast<std::uint64_t>(st.st_size);
        }
        return true;
    }
}

}  // namespace

void append_lower_case(std::string_view name, std::string& out) {
    bool ascii = true;
    for (const char c : name) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
        for (const char c : name) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
        return;
    }
    thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
        UErrorCode status = U_ZERO_ERROR;
        return std::unique_ptr<UCaseMap, CaseMapCloser>(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status));
    }();
    const std::size_t at = out.size();
    // Full lower-case mappings grow a text by at most three times.
    out.resize(at + name.size() * 3 + 4);
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(map.get(), out.data() + at, static_cast<int32_t>(out.size() - at),
                                           name.data(), static_cast<int32_t>(name.size()), &status);
    if (U_FAILURE(status) || n < 0) {
        out.resize(at);
        out.append(name);
        return;
    }
    out.resize(at + static_cast<std::size_t>(n));
}

std::string format_listing(std::vector<DirEntryInfo>& entries) {
    // Keys side by side in one buffer; the sort moves indices only.
    std::string keys;
    std::vector<std::uint32_t> bounds(entries.size() + 1, 0);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        append_lower_case(entries[i].name, keys);
        bounds[i + 1] = static_cast<std::uint32_t>(keys.size());
    }
    const auto key = [&](std::uint32_t i) {
        return std::string_view(keys).substr(bounds[i], bounds[i + 1] - bounds[i]);
    };
    std::vector<std::uint32_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return key(a) < key(b); });

    std::string out;
    std::size_t total = 0;
    for (const auto& e : entries) total += e.name.size() + 21;
    out.reserve(total);
    for (const std::uint32_t i : order) {
        const DirEntryInfo& e = entries[i];
        if (!out.empty()) out.push_back('\n');
        if (e.is_dir) {
            out.append("dir  ");
            out.append(11, ' ');
            out.push_back('-');
        } else {
            out.append("file ");
            const fmt::format_int digits(e.size);
            if (digits.size() < 12) out.append(12 - digits.size(), ' ');
            out.append(digits.data(), digits.size());
        }
        out.append("  ");
        out.append(e.name);
        if (e.is_dir) out.push_back('/');
    }
    return out;
}

Result<std::string> list_directory(const std::string& path) {
    if (auto st = file_ops::check_path(path); !st) return err(fmt::format("{}: {}", path, st.error()));
    DirHandle dir(::opendir(path.c_str()));
    if (!dir) return err(fmt::format("{}: {}", path, file_ops::os_error(errno)));
    std::vector<DirEntryInfo> entries;
    DirEntryInfo info;
    while (next_dir_entry_info(dir.get(), info)) entries.push_back(std::move(info));
    dir.reset();
    if (entries.empty()) return fmt::format("{} is empty", path);
    return format_listing(entries);
}

Result<Value> agent_list_dir(const std::string& path) {
    return text_answer(run_tool_job([path] { return list_directory(path); }));
}

}  // namespace kelo::agent
