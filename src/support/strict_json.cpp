#include "support/strict_json.h"

#include <set>
#include <vector>

#include <fmt/format.h>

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
Result<J> parse_with(std::string_view text, const StrictOptions& options) {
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
    return builder.take();
}

}  // namespace

Result<nlohmann::json> parse_strict(std::string_view text, const StrictOptions& options) {
    return parse_with<nlohmann::json>(text, options);
}

Result<Value> parse_strict_ordered(std::string_view text, const StrictOptions& options) {
    return parse_with<Value>(text, options);
}

bool is_single_value(std::string_view text, const StrictOptions& options) {
    return parse_strict(text, options).ok();
}

}  // namespace kelo::json
