#include "support/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/quote.h"
#include "support/utf8.h"

namespace kelo::log {
namespace {

std::atomic<int> g_min_level{static_cast<int>(Level::Info)};

struct Registry {
    std::mutex mu;
    std::vector<std::shared_ptr<Sink>> sinks;
};

Registry& registry() {
    static Registry* r = new Registry();  // outlives every thread that logs at exit
    return *r;
}

}  // namespace

const char* level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "INFO";
}

int level_number(Level level) {
    switch (level) {
        case Level::Trace: return 1;
        case Level::Debug: return 2;
        case Level::Info: return 3;
        case Level::Warn: return 4;
        case Level::Error: return 5;
    }
    return 3;
}

std::string format_line(const Record& record, std::time_t when) {
    std::tm tm{};
    gmtime_r(&when, &tm);
    return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, record.target, level_name(record.level),
                       record.message);
}

namespace {

// A byte that is no UTF-8 as escaped_at reports it: past every code point,
// with the byte in its low bits.
constexpr std::uint32_t kBadByte = 0x110000;

// The length of the character at p that a record writes escaped (a C0 or C1
// control, DEL, the backslash, U+2028, U+2029, a bidirectional embedding,
// override or isolate, U+FEFF), 0 for any other; *code is its code point.
// With `bytes`, a byte that begins no well-formed UTF-8 sequence is written
// escaped as well (length 1, *code kBadByte + the byte), and *step is the
// length of the character at p, so that the scan steps over a well-formed
// character whole and never looks at its continuation bytes alone; without,
// *step is 1.
std::size_t escaped_at(const unsigned char* p, const unsigned char* end, bool bytes, std::uint32_t* code,
                       std::size_t* step) {
    const unsigned char c = *p;
    *step = 1;
    if (c < 0x20 || c == 0x7F || c == '\\') {
        *code = c;
        return 1;
    }
    if (bytes && c >= 0x80) {
        *step = utf8::sequence_length(p, end);
        if (*step == 0) {
            *step = 1;
            *code = kBadByte + c;
            return 1;
        }
    }
    if (c == 0xC2 && end - p >= 2 && p[1] >= 0x80 && p[1] <= 0x9F) {
        *code = p[1];
        return 2;
    }
    if ((c == 0xE2 || c == 0xEF) && end - p >= 3) {
        const std::uint32_t cp = ((c & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
        const bool well_formed = (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80;
        if (well_formed && ((cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF)) {
            *code = cp;
            return 3;
        }
    }
    return 0;
}

// The length of the run of text that escape() (escape_bytes() with `bytes`)
// leaves as it is.
std::size_t plain_prefix(std::string_view text, bool bytes) {
    const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = begin + text.size();
    const auto* p = begin;
    std::uint32_t code = 0;
    std::size_t step = 1;
    while (p < end && escaped_at(p, end, bytes, &code, &step) == 0) p += step;
    return static_cast<std::size_t>(p - begin);
}

// The escaped form of text whose first `plain` bytes need no escape: as a
// record writes it (with `bytes`, and the bytes that are no UTF-8 as
// "\xhh"), or, for a JSON text, with JSON's own escapes.
std::string escape_after(std::string_view text, std::size_t plain, bool json, bool bytes) {
    const auto* const end = reinterpret_cast<const unsigned char*>(text.data()) + text.size();
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + plain;
    std::uint32_t code = 0;
    std::size_t step = 1;
    std::string out;
    out.reserve(text.size() + 16);
    out.append(text, 0, plain);
    while (p < end) {
        const std::size_t len = escaped_at(p, end, bytes, &code, &step);
        // A JSON text's own escapes (a backslash) stand.
        if (len == 0 || (json && code == '\\')) {
            out.append(reinterpret_cast<const char*>(p), step);
            p += step;
            continue;
        }
        if (code >= kBadByte) out += fmt::format("\\x{:02x}", code - kBadByte);
        else if (json) out += fmt::format("\\u{:04x}", code);
        else if (code == '\n') out += "\\n";
        else if (code == '\r') out += "\\r";
        else if (code == '\t') out += "\\t";
        else if (code == '\\') out += "\\\\";
        else out += fmt::format("\\u{{{:x}}}", code);
        p += len;
    }
    return out;
}

}  // namespace

std::string escape(std::string_view text) { return escape_after(text, plain_prefix(text, false), false, false); }

std::string escape_bytes(std::string_view text) { return escape_after(text, plain_prefix(text, true), false, true); }

std::string escape_json(std::string_view json) { return escape_after(json, plain_prefix(json, false), true, false); }

std::string one_line(std::string message) {
    if (message.size() > kMaxMessageBytes) message = quote::bounded(message, kMaxMessageBytes);
    const std::size_t plain = plain_prefix(message, false);
    if (plain == message.size()) return message;
    return escape_after(message, plain, false, false);
}

void set_min_level(Level level) { g_min_level.store(static_cast<int>(level)); }

bool enabled(Level level) { return static_cast<int>(level) <= g_min_level.load(std::memory_order_relaxed); }

void add_sink(std::shared_ptr<Sink> sink) {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.sinks.push_back(std::move(sink));
}

void remove_sink(const std::shared_ptr<Sink>& sink) {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.sinks.erase(std::remove(r.sinks.begin(), r.sinks.end(), sink), r.sinks.end());
}

void clear_sinks() {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.sinks.clear();
}

namespace {
std::string target_under(const char* root, const char* module) {
    if (module == nullptr || *module == '\0') return root;
    return std::string(root) + "::" + module;
}
}  // namespace

std::string module_target(const char* module) { return target_under(kRootTarget, module); }

std::string shell_target(const char* module) { return target_under(kShellRootTarget, module); }

void write(Level level, std::string target, const char* file, int line, std::string message) {
    if (!enabled(level)) return;
    Record record{level, std::move(target), file, line, one_line(std::move(message))};
    std::vector<std::shared_ptr<Sink>> sinks;
    {
        auto& r = registry();
        std::lock_guard<std::mutex> lock(r.mu);
        sinks = r.sinks;
    }
    if (sinks.empty()) return;
    const std::string text = format_line(record, std::time(nullptr));
    for (auto& sink : sinks) sink->write(record, text);
}

// ---- FileSink ----

namespace {

// The log file opened for appending, made when missing: never through a link
// at its name (O_NOFOLLOW), and without waiting (O_NONBLOCK), so a pipe with
// no reader fails at once instead of holding the open for good. What is not
// a regular file (the open's ELOOP, EISDIR or ENXIO, or fstat after it) is
// refused with *not_regular set. -1 with *code on failure.
int open_log_file(const std::string& path, bool* not_regular, int* code) {
    *not_regular = false;
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        *code = errno;
        *not_regular = *code == ELOOP || *code == EISDIR || *code == ENXIO;
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *code = errno;
        *not_regular = true;
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::shared_ptr<FileSink> FileSink::open(const std::string& path, std::uint64_t max_bytes, std::string* error,
                                         bool* not_regular) {
    std::shared_ptr<FileSink> sink(new FileSink(path, max_bytes));
    if (!sink->reopen(false, error, not_regular)) return nullptr;
    if (sink->size_ >= max_bytes) {
        if (!sink->reopen(true, error, not_regular)) return nullptr;
    }
    return sink;
}

bool FileSink::reopen(bool begin_anew, std::string* error, bool* not_regular) {
    if (file_ != nullptr) {
        // The file deleted is the one this sink has open, and only while
        // the name still leads to it.
        struct stat mine {}, named {};
        if (begin_anew && ::fstat(fileno(file_), &mine) == 0 && ::lstat(path_.c_str(), &named) == 0 &&
            mine.st_dev == named.st_dev && mine.st_ino == named.st_ino)
            ::unlink(path_.c_str());
        std::fclose(file_);
        file_ = nullptr;
    }
    bool refused = false;
    int code = 0;
    const int fd = open_log_file(path_, &refused, &code);
    if (not_regular != nullptr) *not_regular = refused;
    if (fd >= 0) file_ = ::fdopen(fd, "ab");
    if (file_ == nullptr) {
        if (fd >= 0) {
            code = errno;
            ::close(fd);
        }
        if (error != nullptr)
            *error = refused ? std::string(kNotRegularLogFile) : fmt::format("{} (os error {})", std::strerror(code), code);
        return false;
    }
    struct stat st {};
    size_ = (::fstat(fd, &st) == 0) ? static_cast<std::uint64_t>(st.st_size) : 0;
    return true;
}

void FileSink::write(const Record&, const std::string& line) {
    std::lock_guard<std::mutex> lock(mu_);
    const std::uint64_t need = line.size() + 1;
    // A file that could not be begun anew is tried again at each line.
    if (file_ == nullptr && !reopen(false, nullptr, nullptr)) return;
    if (size_ > 0 && size_ + need > max_bytes_) {
        if (!reopen(true, nullptr, nullptr)) return;
    }
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fputc('\n', file_);
    std::fflush(file_);
    size_ += need;
}

FileSink::~FileSink() {
    if (file_ != nullptr) std::fclose(file_);
}

void StdoutSink::write(const Record&, const std::string& line) {
    std::string out = line;
    out.push_back('\n');
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

// ---- CaptureSink ----

void CaptureSink::write(const Record& record, const std::string&) {
    std::lock_guard<std::mutex> lock(mu_);
    records_.push_back(record);
}

std::vector<Record> CaptureSink::records() const {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
}

bool CaptureSink::contains(Level level, const std::string& message) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& r : records_)
        if (r.level == level && r.message == message) return true;
    return false;
}

void CaptureSink::clear() {
    std::lock_guard<std::mutex> lock(mu_);
    records_.clear();
}

ScopedCapture::ScopedCapture() : sink_(std::make_shared<CaptureSink>()) { add_sink(sink_); }
ScopedCapture::~ScopedCapture() { remove_sink(sink_); }

}  // namespace kelo::log
