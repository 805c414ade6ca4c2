#include "support/json_text.h"

#include <charconv>
#include <cstdint>
#include <string_view>
#include <vector>

#include "support/json_scan.h"
#include "support/memory_hint.h"

namespace kelo::json {
namespace {

// The text is made in two walks over the value: the first measures it, the
// second writes it. What the value's own serialiser writes (floating point
// numbers, text that is not UTF-8, binary values) it writes in the first
// walk, and the second takes those pieces in the same order.
class Writer {
public:
    std::string run(const Value& v) {
        measuring_ = true;
        size_ = 0;
        walk(v);
        std::string out;
        out.reserve(size_);
        support::prefer_huge_pages(out.data(), out.capacity());
        out_ = &out;
        measuring_ = false;
        walk(v);
        return out;
    }

private:
    void walk(const Value& v) {
        switch (v.type()) {
            case Value::value_t::null: put("null"); return;
            case Value::value_t::boolean: put(v.get<bool>() ? "true" : "false"); return;
            case Value::value_t::number_integer: number(v.get<std::int64_t>()); return;
            case Value::value_t::number_unsigned: number(v.get<std::uint64_t>()); return;
            case Value::value_t::string: string(v.get_ref<const std::string&>(), &v); return;
            case Value::value_t::array: {
                put("[");
                bool first = true;
                for (const auto& e : v) {
                    if (!first) put(",");
                    first = false;
                    walk(e);
                }
                put("]");
                return;
            }
            case Value::value_t::object: {
                put("{");
                bool first = true;
                for (const auto& [key, value] : v.get_ref<const Value::object_t&>()) {
                    if (!first) put(",");
                    first = false;
                    string(key, nullptr);
                    put(":");
                    walk(value);
                }
                put("}");
                return;
            }
            case Value::value_t::number_float:
            case Value::value_t::binary:
            case Value::value_t::discarded:
            default: serialised(v); return;
        }
    }

    void put(std::string_view text) {
        if (measuring_)
            size_ += text.size();
        else
            out_->append(text);
    }
    template <class N>
    void number(N n) {
        char digits[24];
        const auto r = std::to_chars(digits, digits + sizeof digits, n);
        put(std::string_view(digits, static_cast<std::size_t>(r.ptr - digits)));
    }
    // A value as its own serialiser writes it.
    void serialised(const Value& v) {
        if (measuring_) {
            pieces_.push_back(v.dump(-1, ' ', false, Value::error_handler_t::replace));
            size_ += pieces_.back().size();
        } else {
            out_->append(pieces_[next_piece_++]);
        }
    }
    // A string or key (node: the string's value, nullptr for a key). The
    // first walk looks at every byte, the second only at those of strings
    // that need escapes.
    enum class Kind : unsigned char { plain, escaped, not_utf8 };
    void string(const std::string& s, const Value* node) {
        const char* const begin = s.data();
        const char* const end = begin + s.size();
        if (measuring_) {
            std::size_t escapes = 0;
            for (const char* p = scan::plain_run(begin, end); p != end; p = scan::plain_run(p + 1, end)) {
                const auto c = static_cast<unsigned char>(*p);
                if (c >= 0x80) {  // no UTF-8: the serialiser replaces what is not
                    pieces_.push_back(node ? node->dump(-1, ' ', false, Value::error_handler_t::replace)
                                           : Value(s).dump(-1, ' ', false, Value::error_handler_t::replace));
                    size_ += pieces_.back().size();
                    kinds_.push_back(Kind::not_utf8);
                    return;
                }
                char e[6];
                escapes += scan::escaped(c, e).size() - 1;
            }
            kinds_.push_back(escapes == 0 ? Kind::plain : Kind::escaped);
            size_ += s.size() + 2 + escapes;
            return;
        }
        const Kind kind = kinds_[next_string_++];
        if (kind == Kind::not_utf8) {
            out_->append(pieces_[next_piece_++]);
            return;
        }
        out_->push_back('"');
        if (kind == Kind::plain) {
            out_->append(s);
        } else {
            for (const char* p = begin;;) {
                const char* at = scan::plain_run(p, end);
                out_->append(p, static_cast<std::size_t>(at - p));
                if (at == end) break;
                char e[6];
                out_->append(scan::escaped(static_cast<unsigned char>(*at), e));
                p = at + 1;
            }
        }
        out_->push_back('"');
    }

    bool measuring_ = true;
    std::size_t size_ = 0;
    std::string* out_ = nullptr;
    std::vector<std::string> pieces_;  // what the serialiser wrote, in the order of the walk
    std::size_t next_piece_ = 0;
    std::vector<Kind> kinds_;  // of each string and key in the order of the walk
    std::size_t next_string_ = 0;
};

}  // namespace

std::string compact_text(const Value& v) { return Writer().run(v); }

}  // namespace kelo::json
