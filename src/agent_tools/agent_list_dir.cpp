// agent_list_dir: one line per entry of a folder, sorted by name without
// regard to case.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent_tools/agent_commands.h"
#include "agent_tools/glob_files.h"
#include "agent_tools/list_dir.h"
#include "file_ops/file_frame.h"
#include "support/quote.h"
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

// Names in the order of their full lower-case forms. The keys lie side by side
// in one buffer; the sort moves small items only, whose first sixteen key
// bytes as two numbers decide most comparisons without reaching into the
// keys. The index settles equal keys, so they keep their given order.
class SortedNames {
public:
    template <class NameAt>
    void sort(std::size_t n, const NameAt& name_at) {
        bounds_.assign(n + 1, 0);
        for (std::size_t i = 0; i < n; ++i) {
            append_lower_case(name_at(i), keys_);
            bounds_[i + 1] = static_cast<std::uint32_t>(keys_.size());
        }
        items_.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            const std::string_view k = key(static_cast<std::uint32_t>(i));
            Item& item = items_[i];
            for (std::size_t w = 0; w < 2; ++w) {
                std::uint64_t head = 0;
                for (std::size_t b = 8 * w; b < 8 * w + 8; ++b)
                    head = (head << 8) | (b < k.size() ? static_cast<unsigned char>(k[b]) : 0u);
                item.head[w] = head;
            }
            item.index = static_cast<std::uint32_t>(i);
        }
        std::sort(items_.begin(), items_.end(), [this](const Item& a, const Item& b) {
            const int c = compare(*this, a, *this, b);
            return c != 0 ? c < 0 : a.index < b.index;
        });
    }

    std::size_t size() const { return items_.size(); }
    // The given index of the name at this place of the order.
    std::uint32_t index_at(std::size_t place) const { return items_[place].index; }

    // How the name at place `pa` of `a` compares with the one at place `pb` of `b`.
    static int compare_at(const SortedNames& a, std::size_t pa, const SortedNames& b, std::size_t pb) {
        return compare(a, a.items_[pa], b, b.items_[pb]);
    }

private:
    struct Item {
        std::uint64_t head[2];
        std::uint32_t index;
    };

    std::string_view key(std::uint32_t i) const {
        return std::string_view(keys_).substr(bounds_[i], bounds_[i + 1] - bounds_[i]);
    }

    static int compare(const SortedNames& a, const Item& x, const SortedNames& b, const Item& y) {
        for (std::size_t w = 0; w < 2; ++w)
            if (x.head[w] != y.head[w]) return x.head[w] < y.head[w] ? -1 : 1;
        return a.key(x.index).compare(b.key(y.index));
    }

    std::string keys_;
    std::vector<std::uint32_t> bounds_;
    std::vector<Item> items_;
};

// Room for the lines of these entries.
std::size_t listing_size(const std::vector<DirEntryInfo>& entries) {
    std::size_t total = 0;
    for (const auto& e : entries) total += e.name.size() + 21;
    return total;
}

// The entry's line, after a line feed unless it is the first.
void append_line(std::string& out, const DirEntryInfo& e) {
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

// Entries are read in runs of this many; a folder of more than one run has its
// runs' metadata read by helper threads while the rest is still being read.
constexpr std::size_t kRun = 1024;

// A run of a folder's entries: their names as text, and as the system gave
// them where that differs (an empty `raw` means the same bytes).
struct Run {
    Run() {
        entries.reserve(kRun);
        raw.reserve(kRun);
        type.reserve(kRun);
    }
    std::vector<DirEntryInfo> entries;
    std::vector<std::string> raw;
    std::vector<unsigned char> type;  // d_type
    SortedNames order;                // filled in with the metadata
};

void add_entry(const dirent* d, Run& run) {
    const std::string_view raw(d->d_name);
    DirEntryInfo& e = run.entries.emplace_back();
    if (utf8::is_valid(raw)) {
        e.name.assign(raw);
        run.raw.emplace_back();
    } else {
        e.name = utf8::to_valid_lossy(raw);
        run.raw.emplace_back(raw);
    }
    run.type.push_back(d->d_type);
}

// Each entry's own metadata (links not followed), queried relative to the
// open folder: a folder that is not a link is a folder; an entry whose
// metadata cannot be read is a file of size 0. The folder's own entry type
// already tells a folder, whose size is not shown.
void fill_metadata(int dir_fd, Run& run) {
    for (std::size_t i = 0; i < run.entries.size(); ++i) {
        DirEntryInfo& e = run.entries[i];
        if (run.type[i] == DT_DIR) {
            e.is_dir = true;
            continue;
        }
        const std::string& name = run.raw[i].empty() ? e.name : run.raw[i];
        struct stat st {};
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        e.is_dir = S_ISDIR(st.st_mode);
        e.size = static_cast<std::uint64_t>(st.st_size);
    }
}

// A run's metadata, and its names in order.
void prepare_run(int dir_fd, Run& run) {
    fill_metadata(dir_fd, run);
    run.order.sort(run.entries.size(), [&run](std::size_t i) { return std::string_view(run.entries[i].name); });
}

// Threads that prepare the runs handed to them, started one per run handed
// over, up to a bound. The runs must stay in place until finish().
class MetadataCrew {
public:
    MetadataCrew(int dir_fd, std::size_t most) : dir_fd_(dir_fd), most_(most) {}
    MetadataCrew(const MetadataCrew&) = delete;
    MetadataCrew& operator=(const MetadataCrew&) = delete;
    ~MetadataCrew() { stop(); }

    void add(Run& run) {
        if (threads_.size() < most_) {
            try {
                threads_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
            }
        }
        // With no helper at all (none allowed, or none could start) the run
        // is prepared here.
        if (threads_.empty()) {
            prepare_run(dir_fd_, run);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(&run);
        }
        ready_.notify_one();
    }

    // Returns once every run handed over is prepared; a failure of a helper
    // (out of memory) is thrown here.
    void finish() {
        stop();
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        ready_.notify_all();
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

    void work() {
        for (;;) {
            Run* run = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ready_.wait(lock, [this] { return !queue_.empty() || done_; });
                if (queue_.empty()) return;
                run = queue_.front();
                queue_.pop_front();
            }
            try {
                prepare_run(dir_fd_, *run);
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!failure_) failure_ = std::current_exception();
            }
        }
    }

    const int dir_fd_;
    const std::size_t most_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Run*> queue_;
    bool done_ = false;
    std::exception_ptr failure_;
};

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

std::string format_listing(const std::vector<DirEntryInfo>& entries) {
    SortedNames sorted;
    sorted.sort(entries.size(), [&entries](std::size_t i) { return std::string_view(entries[i].name); });
    std::string out;
    out.reserve(listing_size(entries));
    for (std::size_t place = 0; place < sorted.size(); ++place) append_line(out, entries[sorted.index_at(place)]);
    return out;
}

Result<std::string> list_directory(const std::string& path) {
    return list_directory(path, std::min(8u, std::max(1u, std::thread::hardware_concurrency())) - 1);
}

Result<std::string> list_directory(const std::string& path, std::size_t helpers) {
    if (auto st = file_ops::check_path(path); !st) return err(fmt::format("{}: {}", quote::path(path), st.error()));
    DirHandle dir(::opendir(path.c_str()));
    if (!dir) {
        const int code = errno;  // before the quoting, which may change it
        return err(fmt::format("{}: {}", quote::path(path), file_ops::os_error(code)));
    }
    const int fd = ::dirfd(dir.get());
    // Every entry but "." and "..". An enumeration error ends the listing:
    // retrying could meet the same error forever.
    // The runs outlive the crew, which is done with them when it goes.
    std::vector<std::unique_ptr<Run>> runs;
    runs.push_back(std::make_unique<Run>());
    MetadataCrew crew(fd, helpers);
    for (;;) {
        errno = 0;
        const dirent* d = ::readdir(dir.get());
        if (d == nullptr) break;
        const char* name = d->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        if (runs.back()->entries.size() == kRun) {
            crew.add(*runs.back());
            runs.push_back(std::make_unique<Run>());
        }
        add_entry(d, *runs.back());
    }
    if (runs.size() == 1) {
        Run& only = *runs.front();
        if (only.entries.empty()) return fmt::format("{} is empty", path);
        fill_metadata(fd, only);
        return format_listing(only.entries);
    }
    // Each run comes back with its metadata and its own order; the orders
    // are merged here, a run before the ones read after it where keys tie.
    crew.add(*runs.back());
    crew.finish();
    std::string out;
    std::size_t total = 0;
    for (const auto& run : runs) total += listing_size(run->entries);
    out.reserve(total);
    std::vector<std::size_t> place(runs.size(), 0);
    const auto later = [&](std::size_t a, std::size_t b) {  // heap order: the next name at the top
        const int c = SortedNames::compare_at(runs[a]->order, place[a], runs[b]->order, place[b]);
        return c != 0 ? c > 0 : a > b;
    };
    std::vector<std::size_t> heap(runs.size());
    for (std::size_t r = 0; r < runs.size(); ++r) heap[r] = r;
    std::make_heap(heap.begin(), heap.end(), later);
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), later);
        const std::size_t r = heap.back();
        const Run& run = *runs[r];
        append_line(out, run.entries[run.order.index_at(place[r])]);
        if (++place[r] < run.order.size())
            std::push_heap(heap.begin(), heap.end(), later);
        else
            heap.pop_back();
    }
    return out;
}

Result<Value> agent_list_dir(const std::string& path) {
    return text_answer(run_tool_job([path] { return list_directory(path); }));
}

}  // namespace kelo::agent
