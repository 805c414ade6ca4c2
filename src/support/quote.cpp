#include "support/quote.h"

#include <vector>

#include <fmt/format.h>

namespace kelo::quote {

namespace {

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::string json_literal(std::string_view text) {
    return Value(std::string(text)).dump(-1, ' ', false, Value::error_handler_t::replace);
}

}  // namespace

std::string cut_marker(std::size_t total) { return fmt::format("\u2026 (cut, {} bytes in all)", total); }

std::string_view head(std::string_view text, std::size_t max) {
    if (text.size() <= max) return text;
    // The lead byte of the character that straddles the cut, if any: the
    // cut moves before it. Stray continuation bytes are cut where they are.
    std::size_t lead = max;
    while (lead > 0 && max - lead < 3 && continuation(text[lead])) --lead;
    const auto b = static_cast<unsigned char>(text[lead]);
    const std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    const std::size_t end = !continuation(text[lead]) && lead + len > max ? lead : max;
    return text.substr(0, end);
}

std::string bounded(std::string_view text, std::size_t max) {
    if (text.size() <= max) return std::string(text);
    return std::string(head(text, max)) + cut_marker(text.size());
}

std::string bounded_json_string(std::string_view text, std::size_t max) {
    if (text.size() <= max) return json_literal(text);
    return json_literal(head(text, max)) + cut_marker(text.size());
}

std::string bounded_dump(const Value& value, std::size_t max) {
    std::string out;
    struct Frame {
        const Value* v;
        Value::const_iterator it;
        bool first;
    };
    std::vector<Frame> stack;
    // A string literal of what still fits; false when it did not fit whole.
    auto literal = [&](const std::string& s) {
        const auto h = head(s, max - std::min(max, out.size()) + 1);
        out += json_literal(h);
        return h.size() == s.size() && out.size() <= max;
    };
    // Writes a scalar or opens a container; false once the text is full.
    auto put = [&](const Value& v) {
        if (v.is_object() || v.is_array()) {
            out.push_back(v.is_object() ? '{' : '[');
            stack.push_back(Frame{&v, v.cbegin(), true});
        } else if (v.is_string()) {
            return literal(v.get_ref<const std::string&>());
        } else {
            out += v.dump(-1, ' ', false, Value::error_handler_t::replace);
        }
        return out.size() <= max;
    };
    bool fits = put(value);
    while (fits && !stack.empty()) {
        Frame& f = stack.back();
        if (f.it == f.v->cend()) {
            out.push_back(f.v->is_object() ? '}' : ']');
            stack.pop_back();
            fits = out.size() <= max;
            continue;
        }
        if (!f.first) out.push_back(',');
        f.first = false;
        const Value& child = *f.it;
        const bool object = f.v->is_object();
        const std::string* key = object ? &f.it.key() : nullptr;
        ++f.it;  // f is not used below: put may grow the stack
        if (object) {
            if (!literal(*key)) {
                fits = false;
                break;
            }
            out.push_back(':');
        }
        fits = put(child);
    }
    if (fits) return out;
    return std::string(head(out, max)) + "\u2026 (cut)";
}

}  // namespace kelo::quote
