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

// The entries of an open folder: their names as text, and as the system gave
// them where that differs (an empty `raw` means the same bytes).
struct ReadEntries {
    std::vector<DirEntryInfo> entries;
    std::vector<std::string> raw;
    std::vector<unsigned char> type;  // d_type
};

// Every entry but "." and "..". Metadata is filled in afterwards, for all
// entries at once. An enumeration error ends the listing: retrying could meet
// the same error forever.
ReadEntries read_entries(DIR* dir) {
    ReadEntries out;
    for (;;) {
        errno = 0;
        const dirent* d = ::readdir(dir);
        if (d == nullptr) return out;
        const char* name = d->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        const std::string_view raw(name);
        DirEntryInfo& e = out.entries.emplace_back();
        if (utf8::is_valid(raw)) {
            e.name.assign(raw);
            out.raw.emplace_back();
        } else {
            e.name = utf8::to_valid_lossy(raw);
            out.raw.emplace_back(raw);
        }
        out.type.push_back(d->d_type);
    }
}

// Each entry's own metadata (links not followed), queried relative to the
// open folder: a folder that is not a link is a folder; an entry whose
// metadata cannot be read is a file of size 0. The folder's own entry type
// already tells a folder, whose size is not shown.
void fill_metadata(int dir_fd, ReadEntries& read, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
        DirEntryInfo& e = read.entries[i];
        if (read.type[i] == DT_DIR) {
            e.is_dir = true;
            continue;
        }
        const std::string& name = read.raw[i].empty() ? e.name : read.raw[i];
        struct stat st {};
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        e.is_dir = S_ISDIR(st.st_mode);
        e.size = static_cast<std::uint64_t>(st.st_size);
    }
}

// Large folders are queried by several threads at once, each over its own
// share of the entries, while this thread puts the names in order: neither
// depends on the other. Small folders do both here.
std::string list_entries(int dir_fd, ReadEntries& read) {
    constexpr std::size_t kPerThread = 4096;
    const std::size_t n = read.entries.size();
    const std::size_t wanted =
        std::min<std::size_t>({n / kPerThread, std::max(1u, std::thread::hardware_concurrency()), 8});
    if (wanted <= 1) {
        fill_metadata(dir_fd, read, 0, n);
        return write_listing(read.entries, listing_order(read.entries));
    }
    std::vector<std::thread> helpers;
    const std::size_t share = (n + wanted - 1) / wanted;
    for (std::size_t begin = 0; begin < n; begin += share) {
        const std::size_t end = std::min(n, begin + share);
        try {
            helpers.emplace_back(fill_metadata, dir_fd, std::ref(read), begin, end);
        } catch (const std::system_error&) {
            fill_metadata(dir_fd, read, begin, end);
        }
    }
    std::vector<std::uint32_t> order = listing_order(read.entries);
    for (auto& t : helpers) t.join();
    return write_listing(read.entries, order);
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

std::vector<std::uint32_t> listing_order(const std::vector<DirEntryInfo>& entries) {
    // Keys side by side in one buffer; the sort moves small items only.
    std::string keys;
    std::vector<std::uint32_t> bounds(entries.size() + 1, 0);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        append_lower_case(entries[i].name, keys);
        bounds[i + 1] = static_cast<std::uint32_t>(keys.size());
    }
    // The first sixteen bytes of each key as two numbers decide most
    // comparisons without reaching into the keys; the index settles equal
    // keys, so they keep the folder's order.
    struct Item {
        std::uint64_t head[2];
        std::uint32_t index;
    };
    std::vector<Item> items(entries.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        const char* k = keys.data() + bounds[i];
        const std::size_t len = bounds[i + 1] - bounds[i];
        Item& item = items[i];
        for (std::size_t w = 0; w < 2; ++w) {
            std::uint64_t head = 0;
            for (std::size_t b = 8 * w; b < 8 * w + 8; ++b)
                head = (head << 8) | (b < len ? static_cast<unsigned char>(k[b]) : 0u);
            item.head[w] = head;
        }
        item.index = static_cast<std::uint32_t>(i);
    }
    const std::string_view all(keys);
    std::sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
        if (a.head[0] != b.head[0]) return a.head[0] < b.head[0];
        if (a.head[1] != b.head[1]) return a.head[1] < b.head[1];
        const auto ka = all.substr(bounds[a.index], bounds[a.index + 1] - bounds[a.index]);
        const auto kb = all.substr(bounds[b.index], bounds[b.index + 1] - bounds[b.index]);
        if (ka != kb) return ka < kb;
        return a.index < b.index;
    });
    std::vector<std::uint32_t> order(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) order[i] = items[i].index;
    return order;
}

std::string write_listing(const std::vector<DirEntryInfo>& entries, const std::vector<std::uint32_t>& order) {
    std::string out;
    std::size_t total = 0;
    for (const auto& e : entries) total += e.name.size() + 21;
    out.reserve(total);
    for (const std::uint32_t index : order) {
        const DirEntryInfo& e = entries[index];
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

std::string format_listing(const std::vector<DirEntryInfo>& entries) {
    return write_listing(entries, listing_order(entries));
}

Result<std::string> list_directory(const std::string& path) {
    if (auto st = file_ops::check_path(path); !st) return err(fmt::format("{}: {}", path, st.error()));
    DirHandle dir(::opendir(path.c_str()));
    if (!dir) return err(fmt::format("{}: {}", path, file_ops::os_error(errno)));
    ReadEntries read = read_entries(dir.get());
    if (read.entries.empty()) return fmt::format("{} is empty", path);
    return list_entries(::dirfd(dir.get()), read);
}

Result<Value> agent_list_dir(const std::string& path) {
    return text_answer(run_tool_job([path] { return list_directory(path); }));
}

}  // namespace kelo::agent
