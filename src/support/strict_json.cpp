#include "support/strict_json.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "support/json_scan.h"
#include "support/utf8.h"

namespace kelo::json {
namespace {

// Turns the reader's message into "<what> at line L column C".
std::string describe(const std::string& what) {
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
            text.erase(0, colon + 2);
        }
    } else if (text.rfind("parse error: ", 0) == 0) {
        text.erase(0, 13);
    }
    if (!line.empty()) return fmt::format("{} at line {} column {}", text, line, column);
    return text;
}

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
        keys_.emplace_back();
        return true;
    }
    bool key(string_t& k) {
        if (options_.reject_duplicate_keys && !keys_.back().insert(k).second)
            return fail(fmt::format("duplicate field `{}`", k));
        pending_key_ = std::move(k);
        return true;
    }
    bool end_object() {
        keys_.pop_back();
        return close();
    }
    bool start_array(std::size_t) { return open(J::array()); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        if (error_.empty()) error_ = describe(ex.what());
        return false;
    }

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
            top[pending_key_] = std::move(v);
        } else {
            top.push_back(std::move(v));
        }
        return true;
    }
    bool open(J v) {
        if (stack_.size() >= options_.max_depth) return fail("recursion limit exceeded");
        if (stack_.empty()) {
            root_ = std::move(v);
            stack_.push_back(&root_);
            return true;
        }
        J& top = *stack_.back();
        J* child;
        if (top.is_object()) {
            top[pending_key_] = std::move(v);
            child = &top[pending_key_];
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
    std::vector<std::set<std::string>> keys_;
    string_t pending_key_;
    std::string error_;
};

template <class J>
Result<J> parse_reference(std::string_view text, const StrictOptions& options) {
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
        return err("expected value at line 1 column 1");
    Builder<J> builder(options);
    bool ok = false;
    try {
        ok = J::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
    } catch (const std::exception& e) {
        return err(describe(e.what()));
    }
    if (!ok) {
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
    FastReader(std::string_view text, const StrictOptions& options) : p_(text.data()), end_(text.data() + text.size()), options_(options) {}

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
            if (options_.reject_duplicate_keys && out.contains(key)) return false;
            out[key] = std::move(v);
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
        ++p_;  // opening quote
        for (;;) {
            const char* start = p_;
            while (p_ < end_) {
                const auto c = static_cast<unsigned char>(*p_);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                ++p_;
            }
            out.append(start, static_cast<std::size_t>(p_ - start));
            if (p_ >= end_) return false;
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c < 0x20) return false;
            if (c >= 0x80) {
                std::size_t len = 0;
                const char32_t cp = utf8::decode_one(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), &len);
                if (cp == 0xFFFD && !(len == 3 && std::memcmp(p_, "\xEF\xBF\xBD", 3) == 0)) return false;
                out.append(p_, len);
                p_ += len;
                continue;
            }
            ++p_;  // the backslash
            char32_t cp = 0;
            if (!scan::escape(p_, end_, cp)) return false;
            utf8::append(out, cp);
        }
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

    const char* p_;
    const char* end_;
    StrictOptions options_;
};

template <class J>
Result<J> parse_with(std::string_view text, const StrictOptions& options) {
    {
        J fast;
        if (FastReader<J>(text, options).run(fast)) return fast;
    }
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
