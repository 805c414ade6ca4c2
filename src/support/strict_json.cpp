#include "support/strict_json.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "context/siphash.h"
#include "support/json_scan.h"
#include "support/memory_hint.h"
#include "support/quote.h"
#include "support/utf8.h"

namespace kelo::json {
namespace {

// A text given to the reference reader with the middle of one long string
// left out, so that its error message does not copy that string over and
// over: the bytes left out before the error and the string's whole length.
struct Shortened {
    std::size_t shift = 0;
    std::size_t token_bytes = 0;
};

// Turns the reader's message into "<what> at line L column C".
std::string describe(const std::string& what, const Shortened* shortened = nullptr) {
    std::string text = what;
    // Drop "[json.exception.parse_error.NNN] ".
    if (!text.empty() && text[0] == '[') {
        auto close = text.find("] ");
        if (close != std::string::npos) text.erase(0, close + 2);
    }
    std::string line, column;
    const std::string lead = "parse error at line ";
    if (text.rfind(lead, 0) == 0) {
        auto comma = text.find(", column ", lead.size());
        auto colon = text.find(": ", lead.size());
        if (comma != std::string::npos && colon != std::string::npos && comma < colon) {
            line = text.substr(lead.size(), comma - lead.size());
            column = text.substr(comma + 9, colon - comma - 9);
            if (shortened) column = std::to_string(std::stoull(column) + shortened->shift);
            text.erase(0, colon + 2);
        }
    } else if (text.rfind("parse error: ", 0) == 0) {
        text.erase(0, 13);
    }
    // The reader quotes the token it stopped in, which may be a whole
    // string of the input.
    const std::string lead_token = "; last read: '";
    if (auto at = text.find(lead_token); at != std::string::npos) {
        const auto from = at + lead_token.size();
        // The token ends the message, or comes before "; expected ...".
        auto to = text.size() > from && text.back() == '\'' ? text.size() - 1 : text.rfind("'; expected ");
        if (to != std::string::npos && to >= from) {
            const std::string_view token(text.data() + from, to - from);
            const std::string rest = text.substr(to);
            if (shortened)
                text = text.substr(0, from) + std::string(quote::head(token, quote::kMaxQuoted)) +
                       quote::cut_marker(shortened->token_bytes) + rest;
            else if (token.size() > quote::kMaxQuoted)
                text = text.substr(0, from) + quote::bounded(token) + rest;
        }
    }
    if (!line.empty()) return fmt::format("{} at line {} column {}", text, line, column);
    return text;
}

// The members of one object being read, added in the order they come, with
// a repeated key found in expected constant time so that an object of many
// members is read in time linear in their number.
//
// A sorted object (std::map) finds its keys by itself, in logarithmic time.
template <class J, class Members = typename J::object_t>
class ObjectFill {
public:
    explicit ObjectFill(J& object) : members_(&object.template get_ref<Members&>()) {}
    // The value of the member named key, nullptr when there is none yet.
    J* find(const std::string& key) {
        const auto it = members_->find(key);
        return it == members_->end() ? nullptr : &it->second;
    }
    // Adds a member whose key find() did not find.
    J& append(std::string&& key, J&& value) {
        return members_->emplace_hint(members_->end(), std::move(key), std::move(value))->second;
    }

private:
    Members* members_;
};

// The keys a process hashes its objects' members by, drawn once: the keys
// of an object come from outside, and without a secret a text could give
// them all one slot and make every look-up a scan.
struct MemberHashKey {
    std::uint64_t k0, k1;
    static const MemberHashKey& get() {
        static const MemberHashKey key = [] {
            std::uint64_t words[2] = {};
            if (::getrandom(words, sizeof words, 0) != static_cast<ssize_t>(sizeof words)) {
                // Without the kernel's randomness, what differs between runs.
                words[0] = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
                words[1] = reinterpret_cast<std::uintptr_t>(&words) ^ static_cast<std::uint64_t>(::getpid());
            }
            return MemberHashKey{words[0], words[1]};
        }();
        return key;
    }
};

// An ordered object (a vector of members, which would find a key by a
// scan): the first few keys are scanned, and past those a table of member
// places, open addressing on a keyed SipHash-1-3, finds them.
template <class J, class K, class V, class L, class A>
class ObjectFill<J, nlohmann::ordered_map<K, V, L, A>> {
    // The vector's own functions: the map's would scan for the key.
    using Members = typename nlohmann::ordered_map<K, V, L, A>::Container;

public:
    explicit ObjectFill(J& object)
        : members_(&static_cast<Members&>(object.template get_ref<nlohmann::ordered_map<K, V, L, A>&>())) {}
    J* find(const std::string& key) {
        auto& members = *members_;
        if (slots_.empty()) {
            for (auto& member : members)
                if (member.first == key) return &member.second;
            return nullptr;
        }
        for (std::size_t at = hash(key) & mask();; at = (at + 1) & mask()) {
            const std::size_t place = slots_[at];
            if (place == 0) return nullptr;
            if (members[place - 1].first == key) return &members[place - 1].second;
        }
    }
    J& append(std::string&& key, J&& value) {
        auto& members = *members_;
        members.emplace_back(std::move(key), std::move(value));
        if (members.size() >= kScanned) {
            if (2 * members.size() > slots_.size())
                rebuild();
            else
                place(members.size() - 1);
        }
        return members.back().second;
    }

private:
    static constexpr std::size_t kScanned = 8;  // keys found by a scan
    std::size_t mask() const { return slots_.size() - 1; }
    static std::size_t hash(const std::string& key) {
        const auto& k = MemberHashKey::get();
        return static_cast<std::size_t>(context::siphash64<1, 3>(k.k0, k.k1, key));
    }
    // Enters member i, whose key is in no slot yet.
    void place(std::size_t i) {
        std::size_t at = hash((*members_)[i].first) & mask();
        while (slots_[at] != 0) at = (at + 1) & mask();
        slots_[at] = i + 1;
    }
    // A table at most a quarter full, for every member.
    void rebuild() {
        std::size_t size = 4 * kScanned;
        while (size < 4 * members_->size()) size *= 2;
        slots_.assign(size, 0);
        for (std::size_t i = 0; i < members_->size(); ++i) place(i);
    }

    Members* members_;
    std::vector<std::size_t> slots_;  // a member's place + 1; 0 for a free slot
};

template <class J>
class Builder {
public:
    using number_integer_t = typename J::number_integer_t;
    using number_unsigned_t = typename J::number_unsigned_t;
    using number_float_t = typename J::number_float_t;
    using string_t = typename J::string_t;
    using binary_t = typename J::binary_t;

    explicit Builder(const StrictOptions& options) : options_(options) {}

    bool null() { return put(J(nullptr)); }
    bool boolean(bool v) { return put(J(v)); }
    bool number_integer(number_integer_t v) { return put(J(v)); }
    bool number_unsigned(number_unsigned_t v) { return put(J(v)); }
    bool number_float(number_float_t v, const string_t&) { return put(J(v)); }
    bool string(string_t& v) { return put(J(std::move(v))); }
    bool binary(binary_t&) { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) {
        if (!open(J::object())) return false;
        members_.emplace_back(*stack_.back());
        return true;
    }
    bool key(string_t& k) {
        if (options_.refuses_repeat(stack_.size() - 1, k) && members_.back().find(k))
            return fail(fmt::format("duplicate field `{}`", quote::bounded(k)));
        pending_key_ = std::move(k);
        return true;
    }
    bool end_object() {
        members_.pop_back();
        return close();
    }
    bool start_array(std::size_t) { return open(J::array()); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        if (error_.empty()) {
            error_ = describe(ex.what(), shortened_);
            error_position_ = position;
        }
        return false;
    }

    void set_shortened(const Shortened* shortened) { shortened_ = shortened; }
    std::size_t error_position() const { return error_position_; }

    J take() { return std::move(root_); }
    const std::string& error() const { return error_; }

private:
    bool fail(std::string what) {
        error_ = std::move(what);
        return false;
    }
    bool put(J v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return true;
        }
        J& top = *stack_.back();
        if (top.is_object()) {
            member() = std::move(v);
        } else {
            top.push_back(std::move(v));
        }
        return true;
    }
    // The value of the pending key in the innermost object: its earlier
    // member's (the later member wins), or a new member's.
    J& member() {
        ObjectFill<J>& members = members_.back();
        if (J* repeated = members.find(pending_key_)) return *repeated;
        return members.append(std::move(pending_key_), J());
    }
    bool open(J v) {
        if (stack_.size() >= options_.max_depth) return fail(kTooDeep);
        if (stack_.empty()) {
            root_ = std::move(v);
            stack_.push_back(&root_);
            return true;
        }
        J& top = *stack_.back();
        J* child;
        if (top.is_object()) {
            child = &member();
            *child = std::move(v);
        } else {
            top.push_back(std::move(v));
            child = &top.back();
        }
        stack_.push_back(child);
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    StrictOptions options_;
    J root_;
    std::vector<J*> stack_;
    std::vector<ObjectFill<J>> members_;  // of each object open, the innermost last
    string_t pending_key_;
    std::string error_;
    std::size_t error_position_ = std::string::npos;
    const Shortened* shortened_ = nullptr;
};

template <class J>
Result<J> parse_reference(std::string_view text, const StrictOptions& options, const Shortened* shortened = nullptr,
                          std::size_t* error_position = nullptr) {
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
        return err("expected value at line 1 column 1");
    Builder<J> builder(options);
    builder.set_shortened(shortened);
    bool ok = false;
    try {
        ok = J::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
    } catch (const std::exception& e) {
        return err(describe(e.what()));
    }
    if (!ok) {
        if (error_position) *error_position = builder.error_position();
        if (builder.error().empty()) return err("invalid JSON");
        return err(builder.error());
    }
    // The reference reader takes a NUL byte for the end of its input; in a
    // text it is a character after the value like any other.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        const auto line_start = text.rfind('\n', nul);
        const std::size_t line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + nul, '\n'));
        const std::size_t column = line_start == std::string_view::npos ? nul + 1 : nul - line_start;
        return err(fmt::format("trailing characters at line {} column {}", line, column));
    }
    return builder.take();
}


// A fast reader for well-formed input. It accepts exactly the texts the
// reference reader below accepts and builds the same value; on anything it
// does not take (errors, out-of-range numbers, duplicates when refused) it
// gives up and the reference reader decides, with its error texts.
template <class J>
class FastReader {
public:
    FastReader(std::string_view text, const StrictOptions& options)
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), options_(options) {}

    // Where it gave up inside a string: the opening quote and the point of
    // failure, as offsets; npos when it gave up elsewhere.
    std::size_t bad_string() const { return bad_string_; }
    std::size_t bad_at() const { return bad_at_; }

    bool run(J& out) {
        ws();
        if (!value(out, 0)) return false;
        ws();
        return p_ == end_;
    }

private:
    void ws() { scan::skip_ws(p_, end_); }
    bool literal(const char* word, std::size_t n) {
        if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
        p_ += n;
        return true;
    }
    bool value(J& out, std::size_t depth) {
        if (p_ >= end_) return false;
        switch (*p_) {
            case '{': return object(out, depth);
            case '[': return array(out, depth);
            case '"': {
                std::string s;
                if (!string(s)) return false;
                out = J(std::move(s));
                return true;
            }
            case 't': out = J(true); return literal("true", 4);
            case 'f': out = J(false); return literal("false", 5);
            case 'n': out = J(nullptr); return literal("null", 4);
            default: return number(out);
        }
    }
    bool object(J& out, std::size_t depth) {
        if (depth >= options_.max_depth) return false;
        ++p_;
        out = J::object();
        ws();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            return true;
        }
        ObjectFill<J> members(out);
        for (;;) {
            ws();
            if (p_ >= end_ || *p_ != '"') return false;
            std::string key;
            if (!string(key)) return false;
            ws();
            if (p_ >= end_ || *p_ != ':') return false;
            ++p_;
            ws();
            J v;
            if (!value(v, depth + 1)) return false;
            if (J* repeated = members.find(key)) {
                if (options_.refuses_repeat(depth, key)) return false;
                *repeated = std::move(v);  // the later member wins
            } else {
                members.append(std::move(key), std::move(v));
            }
            ws();
            if (p_ >= end_) return false;
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ == '}') {
                ++p_;
                return true;
            }
            return false;
        }
    }
    bool array(J& out, std::size_t depth) {
        if (depth >= options_.max_depth) return false;
        ++p_;
        out = J::array();
        ws();
        if (p_ < end_ && *p_ == ']') {
            ++p_;
            return true;
        }
        for (;;) {
            ws();
            J v;
            if (!value(v, depth + 1)) return false;
            out.push_back(std::move(v));
            ws();
            if (p_ >= end_) return false;
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ == ']') {
                ++p_;
                return true;
            }
            return false;
        }
    }
    bool string(std::string& out) {
        const char* open = p_;
        ++p_;  // opening quote
        bool reserved = false;
        for (;;) {
            const char* start = p_;
            p_ = scan::plain_run(p_, end_);
            out.append(start, static_cast<std::size_t>(p_ - start));
            if (p_ >= end_) return gave_up(open);
            if (*p_ == '"') {
                ++p_;
                return true;
            }
            // A control character, or a byte that begins no UTF-8 character.
            if (*p_ != '\\') return gave_up(open);
            // A string with escapes is read piece by piece: room for all of
            // it first, so that a long one is not copied over and over as it
            // grows.
            if (!reserved) {
                reserved = true;
                out.reserve(out.size() + raw_length_from(p_));
                support::prefer_huge_pages(out.data(), out.capacity());
            }
            ++p_;  // the backslash
            char32_t cp = 0;
            if (!scan::escape(p_, end_, cp)) return gave_up(open);
            if (cp < 0x80)
                out.push_back(static_cast<char>(cp));
            else
                utf8::append(out, cp);
        }
    }
    static constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    static constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    // Eight bytes from p, the first in the lowest place whatever the
    // machine's byte order (a borrow in the marks below runs upwards only).
    static std::uint64_t load_word(const char* p) {
        std::uint64_t x;
        std::memcpy(&x, p, 8);
        if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
        return x;
    }
    // The high bit of a byte is set where the byte is '"' or '\\'; bytes
    // after the first such one may be marked too.
    static std::uint64_t quote_or_backslash_marks(std::uint64_t x) {
        const std::uint64_t quote = x ^ (kOnes * '"');
        const std::uint64_t slash = x ^ (kOnes * '\\');
        return (((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash)) & kHighs;
    }
    // The place of the first marked byte of a word from load_word.
    static std::size_t first_marked_byte(std::uint64_t marks) {
        return static_cast<std::size_t>(std::countr_zero(marks)) / 8;
    }
    // The bytes from `from` (inside a string, at the start of a character or
    // an escape) to the string's closing quote, or to the end of the text
    // when it has none: never fewer than the rest of the string decodes to.
    std::size_t raw_length_from(const char* from) const {
        const char* q = from;
        for (;;) {
            while (end_ - q >= 8) {
                const std::uint64_t marks = quote_or_backslash_marks(load_word(q));
                if (marks != 0) {
                    q += first_marked_byte(marks);
                    break;
                }
                q += 8;
            }
            if (q >= end_) return static_cast<std::size_t>(end_ - from);
            if (*q == '"') return static_cast<std::size_t>(q - from);
            q += *q == '\\' ? 2 : 1;  // an escaped character is never the end
        }
    }
    bool gave_up(const char* open) {
        bad_string_ = static_cast<std::size_t>(open - begin_);
        bad_at_ = static_cast<std::size_t>(p_ - begin_);
        return false;
    }
    bool number(J& out) {
        const char* start = p_;
        bool neg = false, integral = true;
        if (!scan::number(p_, end_, neg, integral)) return false;
        const bool is_float = !integral;
        if (!is_float) {
            if (neg) {
                std::int64_t v = 0;
                auto r = std::from_chars(start, p_, v);
                if (r.ec != std::errc() || r.ptr != p_) return false;
                out = J(v);
            } else {
                std::uint64_t v = 0;
                auto r = std::from_chars(start, p_, v);
                if (r.ec != std::errc() || r.ptr != p_) return false;
                out = J(v);
            }
            return true;
        }
        double d = 0;
        auto r = std::from_chars(start, p_, d);
        if (r.ec != std::errc() || r.ptr != p_) return false;
        out = J(d);
        return true;
    }

    const char* begin_;
    const char* p_;
    const char* end_;
    StrictOptions options_;
    std::size_t bad_string_ = std::string::npos;
    std::size_t bad_at_ = std::string::npos;
};

// The reference reader's error for a text whose fast reading failed inside
// a long string, read with the middle of that string left out; none when the
// string is short or the shortened text does not fail at the same place.
template <class J>
std::optional<std::string> shortened_error(std::string_view text, const StrictOptions& options, std::size_t start,
                                           std::size_t at) {
    constexpr std::size_t kShortenAbove = 4096;
    constexpr std::size_t kKeep = 2 * quote::kMaxQuoted;
    if (start == std::string::npos || at - start <= kShortenAbove) return std::nullopt;
    const char* const base = text.data();
    const char* const end = base + text.size();
    const char* const fail = base + at;
    // Steps over the string's characters and escapes up to the failure.
    const char* q = base + start + 1;
    const char* cut = nullptr;
    while (q < fail) {
        const char* next = q;
        const auto c = static_cast<unsigned char>(*q);
        if (c == '\\') {
            ++next;
            char32_t cp = 0;
            if (!scan::escape(next, end, cp)) break;
        } else if (c >= 0x80) {
            std::size_t len = 0;
            const char32_t cp = utf8::decode_one(std::string_view(q, static_cast<std::size_t>(end - q)), &len);
            if (cp == 0xFFFD && !(len == 3 && std::memcmp(q, "\xEF\xBF\xBD", 3) == 0)) break;
            next += len;
        } else if (c < 0x20 || c == '"') {
            break;
        } else {
            ++next;
        }
        if (next > fail) break;
        q = next;
        if (!cut && static_cast<std::size_t>(q - base) - start > kKeep) cut = q;
    }
    if (!cut || q == cut) return std::nullopt;
    const std::size_t tail_end = std::min(text.size(), at + 16);
    std::string reduced(base, cut);
    reduced.append(q, base + tail_end);
    const Shortened shortened{static_cast<std::size_t>(q - cut), std::min(text.size(), at + 1) - start};
    std::size_t position = std::string::npos;
    auto r = parse_reference<J>(reduced, options, &shortened, &position);
    if (r) return std::nullopt;
    if (tail_end < text.size() && (position == std::string::npos || position >= reduced.size())) return std::nullopt;
    return r.error();
}

template <class J>
Result<J> parse_with(std::string_view text, const StrictOptions& options) {
    FastReader<J> reader(text, options);
    {
        J fast;
        if (reader.run(fast)) return fast;
    }
    if (auto e = shortened_error<J>(text, options, reader.bad_string(), reader.bad_at())) return err(std::move(*e));
    return parse_reference<J>(text, options);
}

}  // namespace

Result<nlohmann::json> parse_strict(std::string_view text, const StrictOptions& options) {
    return parse_with<nlohmann::json>(text, options);
}

Result<Value> parse_strict_ordered(std::string_view text, const StrictOptions& options) {
    return parse_with<Value>(text, options);
}

Result<nlohmann::json> parse_strict_reference(std::string_view text, const StrictOptions& options) {
    return parse_reference<nlohmann::json>(text, options);
}

bool is_single_value(std::string_view text, const StrictOptions& options) {
    return parse_strict(text, options).ok();
}

}  // namespace kelo::json
