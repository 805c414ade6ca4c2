// agent_list_dir: one line per entry of a folder, sorted by name without
// regard to case.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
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

// The next entry of the open folder, or false when the enumeration is over:
// its name as text in `out` and as the system gave it in `raw`. Its metadata
// is filled in afterwards, for all entries at once (fill_all_metadata). An
// enumeration error ends the listing: retrying could meet the same error forever.
bool next_dir_entry_info(DIR* dir, DirEntryInfo& out, std::string& raw) {
    for (;;) {
        errno = 0;
        const dirent* d = ::readdir(dir);
        if (d == nullptr) return false;
        const char* name = d->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        raw.assign(name);
        out.name = utf8::is_valid(raw) ? raw : utf8::to_valid_lossy(raw);
        out.is_dir = false;
        out.size = 0;
        return true;
    }
}

// Each entry's own metadata (links not followed), queried relative to the
// open folder: a folder that is not a link is a folder; an entry whose
// metadata cannot be read is a file of size 0.
void fill_metadata(int dir_fd, const std::vector<std::string>& raw, std::vector<DirEntryInfo>& entries,
                   std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
        struct stat st {};
        if (::fstatat(dir_fd, raw[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        entries[i].is_dir = S_ISDIR(st.st_mode);
        entries[i].size = static_cast<std::uint64_t>(st.st_size);
    }
}

// Large folders are queried by several threads at once, each over its own
// share of the entries; the queries are independent of each other.
void fill_all_metadata(int dir_fd, const std::vector<std::string>& raw, std::vector<DirEntryInfo>& entries) {
    constexpr std::size_t kPerThread = 4096;
    const std::size_t n = entries.size();
    const std::size_t wanted =
        std::min<std::size_t>({n / kPerThread, std::max(1u, std::thread::hardware_concurrency()), 8});
    std::vector<std::thread> helpers;
    const std::size_t share = wanted > 1 ? (n + wanted - 1) / wanted : n;
    std::size_t begin = share;
    for (; wanted > 1 && begin < n; begin += share) {
        const std::size_t end = std::min(n, begin + share);
        try {
            helpers.emplace_back(fill_metadata, dir_fd, std::cref(raw), std::ref(entries), begin, end);
        } catch (const std::system_error&) {
            fill_metadata(dir_fd, raw, entries, begin, end);
        }
    }
    fill_metadata(dir_fd, raw, entries, 0, std::min(n, share));
    for (auto& t : helpers) t.join();
}

}  // namespace

void append_lower_case(std::string_view name, std::string& out) {
    bool ascii = true;
    for (const char c : name) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
        for (const char c : name) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
        return;
    }
    // Beyond the simple one-to-one mappings, the full lower case differs only
    // for U+0130 (which becomes "i" and a combining dot) and for capital
    // sigma (which depends on its neighbours); names with either go through
    // the whole mapping.
    const std::size_t at = out.size();
    std::size_t i = 0;
    while (i < name.size()) {
        std::size_t len = 0;
        const char32_t cp = utf8::decode_one(name.substr(i), &len);
        if (cp == 0x130 || cp == 0x3A3) break;
        utf8::append(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))));
        i += len == 0 ? 1 : len;
    }
    if (i == name.size()) return;
    out.resize(at);
    thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
        UErrorCode status = U_ZERO_ERROR;
        return std::unique_ptr<UCaseMap, CaseMapCloser>(ucasemap_open("", 0, &status));
    }();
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
    // The first eight bytes of each key as one number decide most comparisons
    // without reaching into the keys.
    struct Item {
        std::uint64_t head;
        std::uint32_t index;
    };
    std::vector<Item> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        const std::string_view k = key(static_cast<std::uint32_t>(i));
        std::uint64_t head = 0;
        for (std::size_t b = 0; b < 8; ++b)
            head = (head << 8) | (b < k.size() ? static_cast<unsigned char>(k[b]) : 0u);
        order[i] = Item{head, static_cast<std::uint32_t>(i)};
    }
    std::stable_sort(order.begin(), order.end(), [&](const Item& a, const Item& b) {
        if (a.head != b.head) return a.head < b.head;
        return key(a.index) < key(b.index);
    });

    std::string out;
    std::size_t total = 0;
    for (const auto& e : entries) total += e.name.size() + 21;
    out.reserve(total);
    for (const Item& item : order) {
        const DirEntryInfo& e = entries[item.index];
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
    std::vector<std::string> raw;
    DirEntryInfo info;
    for (std::string name; next_dir_entry_info(dir.get(), info, name);) {
        entries.push_back(std::move(info));
        raw.push_back(std::move(name));
    }
    fill_all_metadata(::dirfd(dir.get()), raw, entries);
    dir.reset();
    if (entries.empty()) return fmt::format("{} is empty", path);
    return format_listing(entries);
}

Result<Value> agent_list_dir(const std::string& path) {
    return text_answer(run_tool_job([path] { return list_directory(path); }));
}

}  // namespace kelo::agent
