// agent_grep: the lines below a folder that a regular expression matches.
#include "agent_tools/grep/grep_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "agent_tools/agent_commands.h"
#include "agent_tools/glob.h"
#include "agent_tools/glob_files.h"
#include "agent_tools/grep/pattern.h"
#include "agent_tools/walk.h"
#include "file_ops/file_frame.h"
#include "support/quote.h"
#include "support/utf8.h"
#include "text_extract/text_extract.h"

namespace kelo::agent {

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// How common a byte is in text, roughly: the rarest byte of a literal is the
// one looked for first.
int byte_rank(unsigned char b) {
    if (b == ' ' || b == 'e' || b == 't' || b == 'a' || b == 'o' || b == 'i' || b == 'n' || b == 's' || b == 'r')
        return 6;
    if (b >= 'a' && b <= 'z') return 5;
    if (b == '\t' || b == '_' || b == '(' || b == ')' || b == ',' || b == '.' || b == ';' || b == '*' || b == '/')
        return 4;
    if (b >= 'A' && b <= 'Z') return 3;
    if (b >= '0' && b <= '9') return 3;
    if (b >= 0x80) return 2;
    return 1;
}

unsigned char ascii_lower(unsigned char b) { return b >= 'A' && b <= 'Z' ? b + 32 : b; }

// Finds a literal in a text, optionally without regard to ASCII case: looks
// for its rarest byte with memchr and compares the rest around it.
class LiteralFinder {
public:
    LiteralFinder(std::string literal, bool fold) : needle_(std::move(literal)), fold_(fold) {
        if (fold_)
            for (auto& ch : needle_) ch = static_cast<char>(ascii_lower(static_cast<unsigned char>(ch)));
        for (std::size_t i = 0; i < needle_.size(); ++i)
            if (byte_rank(static_cast<unsigned char>(needle_[i])) < byte_rank(static_cast<unsigned char>(needle_[rare_])))
                rare_ = i;
        const unsigned char b = static_cast<unsigned char>(needle_[rare_]);
        first_ = b;
        second_ = fold_ && b >= 'a' && b <= 'z' ? b - 32 : -1;
    }

    // The first occurrence at or after from, or npos.
    std::size_t find(std::string_view text, std::size_t from) const {
        const std::size_t n = needle_.size();
        if (n > text.size() || from > text.size() - n) return std::string_view::npos;
        const char* base = text.data();
        if (!fold_) {
            const void* p = ::memmem(base + from, text.size() - from, needle_.data(), n);
            return p ? static_cast<std::size_t>(static_cast<const char*>(p) - base) : std::string_view::npos;
        }
        std::size_t at = from + rare_;  // where the rare byte may next be
        const std::size_t last = text.size() - n + rare_;  // the rare byte's last possible place
        std::size_t next_a = std::string_view::npos, next_b = std::string_view::npos;
        bool have_a = false, have_b = second_ < 0;
        while (at <= last) {
            if (!have_a || (next_a != std::string_view::npos && next_a < at)) {
                const void* p = std::memchr(base + at, first_, last + 1 - at);
                next_a = p ? static_cast<std::size_t>(static_cast<const char*>(p) - base) : std::string_view::npos;
                have_a = true;
            }
            if (second_ >= 0 && (!have_b || (next_b != std::string_view::npos && next_b < at))) {
                const void* p = std::memchr(base + at, second_, last + 1 - at);
                next_b = p ? static_cast<std::size_t>(static_cast<const char*>(p) - base) : std::string_view::npos;
                have_b = true;
            }
            const std::size_t hit = std::min(next_a, second_ >= 0 ? next_b : std::string_view::npos);
            if (hit == std::string_view::npos) return std::string_view::npos;
            const std::size_t start = hit - rare_;
            if (equal_at(base + start)) return start;
            at = hit + 1;
        }
        return std::string_view::npos;
    }

private:
    bool equal_at(const char* p) const {
        if (!fold_) return std::memcmp(p, needle_.data(), needle_.size()) == 0;
        for (std::size_t i = 0; i < needle_.size(); ++i)
            if (ascii_lower(static_cast<unsigned char>(p[i])) != static_cast<unsigned char>(needle_[i])) return false;
        return true;
    }

    std::string needle_;
    bool fold_;
    std::size_t rare_ = 0;
    int first_ = 0, second_ = -1;
};

// Line feeds in [p, end), eight bytes at a time.
std::size_t count_line_feeds(const char* p, const char* end) {
    std::size_t count = 0;
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t feeds = ones * '\n';
    while (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        const std::uint64_t x = w ^ feeds;  // zero bytes where the line feeds were
        const std::uint64_t high = ((x & 0x7F7F7F7F7F7F7F7FULL) + 0x7F7F7F7F7F7F7F7FULL) | x;
        count += static_cast<std::size_t>((((~high & 0x8080808080808080ULL) >> 7) * ones) >> 56);
        p += 8;
    }
    for (; p < end; ++p) count += *p == '\n';
    return count;
}

// Matches of at most this many bytes are confirmed in windows around the
// places RE2 finds; each window covers the starts in its first stride bytes.
constexpr std::size_t kWindowMaxSpan = 4096;
constexpr std::size_t kWindowMinStride = 256;

// The compiled pattern and what one call collects.
struct Search {
    std::unique_ptr<RE2> line_re, text_re;
    std::unique_ptr<LiteralFinder> literal;
    // Confirms the lines that line_re finds when the pattern has Unicode word
    // boundaries: ascii_re those of ASCII bytes alone, confirm the others.
    std::shared_ptr<grep::LineMatcher> confirm;
    std::unique_ptr<RE2> ascii_re;
    std::vector<std::string> results;
    std::size_t max_results = kSearchMaxResults;

    bool full() const { return results.size() >= max_results; }

    // Searches one text, its result lines carrying display as their path.
    void text(std::string_view text, const std::string& display) {
        std::size_t pos = 0;   // the start of a line
        std::size_t line = 1;  // its number
        const char* base = text.data();
        while (pos < text.size() && !full()) {
            // Some place in the next line that may match.
            std::size_t hit;
            if (literal) {
                hit = literal->find(text, pos);
            } else {
                re2::StringPiece m;
                if (!text_re->Match(re2::StringPiece(base, text.size()), pos, text.size(), RE2::UNANCHORED, &m, 1))
                    break;
                hit = static_cast<std::size_t>(m.data() - base);
            }
            if (hit == std::string_view::npos) break;
            const void* before = hit > pos ? ::memrchr(base + pos, '\n', hit - pos) : nullptr;
            const std::size_t start = before ? static_cast<std::size_t>(static_cast<const char*>(before) - base) + 1 : pos;
            line += count_line_feeds(base + pos, base + start);
            if (start >= text.size()) break;  // nothing after the last line feed
            const void* feed = std::memchr(base + start, '\n', text.size() - start);
            const std::size_t end = feed ? static_cast<std::size_t>(static_cast<const char*>(feed) - base) : text.size();
            std::size_t shown_end = end;
            if (feed && shown_end > start && base[shown_end - 1] == '\r') --shown_end;
            const std::string_view one(base + start, shown_end - start);
            if (line_matches(one)) add(display, line, one);
            if (!feed) break;
            pos = end + 1;
            ++line;
        }
    }

    bool line_matches(std::string_view one) const {
        const re2::StringPiece piece(one.data(), one.size());
        if (!confirm) return RE2::PartialMatch(piece, *line_re);
        if (confirm->is_bounded_literal()) return confirm->matches(one);
        if (utf8::is_ascii(one)) return RE2::PartialMatch(piece, *ascii_re);
        const std::size_t span = confirm->max_match_bytes();
        if (span > kWindowMaxSpan) return RE2::PartialMatch(piece, *line_re) && confirm->matches(one);
        // A match of bounded length: the matcher looks only around the places
        // where RE2 finds one with the boundaries relaxed. Every match is such
        // a match, so none starts before the one RE2 finds; each window
        // covers the matches that start in its first `stride` bytes.
        const std::size_t stride = std::max(span, kWindowMinStride);
        std::size_t from = 0;
        while (from <= one.size()) {
            re2::StringPiece m;
            if (!line_re->Match(piece, from, one.size(), RE2::UNANCHORED, &m, 1)) return false;
            const std::size_t start = static_cast<std::size_t>(m.data() - one.data());
            const std::size_t to = next_char(one, start + stride + span);
            if (confirm->matches_within(one, start, to)) return true;
            if (to >= one.size()) return false;
            from = next_char(one, start + stride + 1);
        }
        return false;
    }

    // The first character boundary at or after pos (at most the line's end).
    static std::size_t next_char(std::string_view one, std::size_t pos) {
        if (pos >= one.size()) return one.size();
        while (pos < one.size() && (static_cast<unsigned char>(one[pos]) & 0xC0) == 0x80) ++pos;
        return pos;
    }

    void add(const std::string& display, std::size_t line, std::string_view one) {
        // The 501st character, if there is one, and what comes before it is kept.
        std::size_t chars = 0, cut = std::string_view::npos;
        for (std::size_t i = 0; i < one.size(); ++i) {
            if ((static_cast<unsigned char>(one[i]) & 0xC0) == 0x80) continue;
            if (chars == kGrepMaxLineChars) {
                cut = i;
                break;
            }
            ++chars;
        }
        if (cut == std::string_view::npos) {
            results.push_back(fmt::format("{}:{}:{}", display, line, one));
        } else {
            results.push_back(fmt::format("{}:{}:{}{}", display, line, one.substr(0, cut), kEllipsis));
        }
    }
};

Result<std::unique_ptr<RE2>> compile_re2(const std::string& text) {
    RE2::Options options;
    options.set_log_errors(false);
    options.set_max_mem(grep::kRe2MaxMem);
    auto re = std::make_unique<RE2>(text, options);
    if (re->ok()) return re;
    if (re->error_code() == RE2::ErrorPatternTooLarge) return err(grep::describe_size_limit());
    return err(re->error());
}

enum class Read { Ok, Skip, Fail };

// A growable byte buffer whose new room is not cleared.
struct Buffer {
    std::unique_ptr<char[]> data;
    std::size_t capacity = 0, size = 0;
    void reserve(std::size_t n) {
        if (n <= capacity) return;
        auto bigger = std::unique_ptr<char[]>(new char[n]);
        if (size) std::memcpy(bigger.get(), data.get(), size);
        data = std::move(bigger);
        capacity = n;
    }
    std::string_view view() const { return {data.get(), size}; }
};

// A regular file's bytes, at most the size limit: a larger file, or one that
// grows past it while read, is skipped, and so is anything but a regular file.
Read read_bounded(int fd, Buffer& buf, int* error) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        *error = errno;
        return Read::Fail;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = S_ISDIR(st.st_mode) ? EISDIR : 0;
        return Read::Skip;
    }
    if (static_cast<std::uint64_t>(st.st_size) > kGrepMaxFileBytes) return Read::Skip;
    buf.size = 0;
    buf.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), kGrepMaxFileBytes) + 1);
    std::size_t room = std::min<std::size_t>(static_cast<std::size_t>(st.st_size), kGrepMaxFileBytes) + 1;
    for (;;) {
        if (buf.size == room) {
            if (buf.size > kGrepMaxFileBytes) return Read::Skip;
            room = std::min(room * 2, kGrepMaxFileBytes + 1);
            buf.reserve(room);
        }
        const ssize_t n = ::read(fd, buf.data.get() + buf.size, room - buf.size);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The descriptor stays non-blocking: a "regular" file that has
            // nothing to give yet (/proc/kmsg) is passed over, not waited on.
            if (errno == EAGAIN || errno == EWOULDBLOCK) return Read::Skip;
            *error = errno;
            return Read::Fail;
        }
        if (n == 0) break;
        buf.size += static_cast<std::size_t>(n);
        if (buf.size > kGrepMaxFileBytes) return Read::Skip;
    }
    return Read::Ok;
}

// The walker's text for the root ("{path}: {reason}") with the path quoted
// as every command quotes a path it was given.
std::string root_error(const std::string& path, const std::string& error) {
    if (error.size() > path.size() && error.compare(0, path.size(), path) == 0 && error[path.size()] == ':')
        return quote::path(path) + error.substr(path.size());
    return error;
}

}  // namespace

Result<std::string> grep_files(const std::string& pattern, const std::string& path,
                               const std::optional<std::string>& include, bool case_insensitive) {
    return grep_files_upto(pattern, path, include, case_insensitive, kSearchMaxResults);
}

Result<std::string> grep_files_upto(const std::string& pattern, const std::string& path,
                                    const std::optional<std::string>& include, bool case_insensitive,
                                    std::size_t max_results) {
    auto translated = grep::translate(pattern, case_insensitive);
    if (!translated) return err("Invalid pattern: " + translated.error());
    Search search;
    search.max_results = max_results;
    {
        auto line_re = compile_re2(translated->line_form);
        if (!line_re) return err("Invalid pattern: " + line_re.error());
        search.line_re = std::move(*line_re);
        search.confirm = translated->confirm;
        if (search.confirm) {
            auto ascii_re = compile_re2(translated->ascii_form);
            if (!ascii_re) return err("Invalid pattern: " + ascii_re.error());
            search.ascii_re = std::move(*ascii_re);
        }
        if (translated->literal.empty()) {
            auto text_re = compile_re2(translated->text_form);
            if (!text_re) return err("Invalid pattern: " + text_re.error());
            search.text_re = std::move(*text_re);
        } else {
            search.literal = std::make_unique<LiteralFinder>(translated->literal, translated->literal_fold);
        }
    }
    std::optional<glob::Matcher> matcher;
    if (include) {
        auto compiled = glob::compile(*include);
        if (!compiled) return err("Invalid glob: " + compiled.error());
        matcher = std::move(*compiled);
    }

    walk::Walker walker(path);
    Buffer buffer;
    bool root_seen = false, below_root = false;
    while (!search.full()) {
        const auto step = walker.next();
        if (step == walk::Walker::Step::End) break;
        if (step == walk::Walker::Step::Error) {
            // The root itself missing, or its own listing refused, fails the call.
            if (!below_root) return err(root_error(path, walker.error()));
            continue;
        }
        if (root_seen) below_root = true;
        root_seen = true;
        if (walker.kind() != walk::Kind::File) continue;
        if (matcher) {
            const std::string_view name = walker.name();
            if (!(utf8::is_valid(name) ? matcher->matches(name) : matcher->matches(utf8::to_valid_lossy(name))))
                continue;
        }
        const int open_flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (walker.depth() > 0 ? O_NOFOLLOW : 0);
        file_ops::UniqueFd fd(walker.open_entry(open_flags));
        int error = 0;
        const Read read = fd ? read_bounded(fd.get(), buffer, &error) : (error = errno, Read::Fail);
        if (read != Read::Ok) {
            if (walker.depth() == 0 && read == Read::Fail)
                return err(fmt::format("{}: {}", quote::path(path), file_ops::os_error(error)));
            continue;
        }
        const std::string_view bytes = buffer.view();
        const std::string display = utf8::is_valid(walker.path()) ? walker.path() : utf8::to_valid_lossy(walker.path());
        const std::string_view probe(bytes.data(), std::min(bytes.size(), kGrepNulProbeBytes));
        if (probe.find('\0') != std::string_view::npos || !utf8::is_valid(bytes)) {
            const auto decoded = text::decode_text_bytes(display, bytes);
            if (!decoded.is_text()) continue;
            search.text(decoded.value, display);
        } else {
            search.text(bytes, display);
        }
    }
    std::string out;
    for (std::size_t i = 0; i < search.results.size(); ++i) {
        if (i) out.push_back('\n');
        out += search.results[i];
    }
    return out;
}

Result<Value> agent_grep(const std::string& pattern, const std::string& path, std::optional<std::string> include,
                         std::optional<bool> case_insensitive) {
    const bool fold = case_insensitive.value_or(false);
    return text_answer(
        run_tool_job([pattern, path, include, fold] { return grep_files(pattern, path, include, fold); }));
}

}  // namespace kelo::agent
