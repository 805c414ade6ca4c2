#include "support/json_text.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "support/memory_hint.h"
#include "support/utf8.h"

namespace kelo::json {
namespace {

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// The first byte from p that needs an escape, or with kNonAscii also the
// first byte of a non-ASCII character; end when there is none. Sixteen
// bytes at a time where the machine has vectors.
template <bool kNonAscii>
const char* next_stop(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i slash = _mm_set1_epi8('\\');
    const __m128i control = _mm_set1_epi8(0x1F);
    while (end - p >= 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // A byte is at most 0x1F where the smaller of it and 0x1F is itself.
        const __m128i marks = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, slash)),
                                           _mm_cmpeq_epi8(_mm_min_epu8(x, control), x));
        int found = _mm_movemask_epi8(marks);
        if constexpr (kNonAscii) found |= _mm_movemask_epi8(x);
        if (found != 0) return p + __builtin_ctz(static_cast<unsigned>(found));
        p += 16;
    }
#endif
    for (; p < end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (needs_escape(c) || (kNonAscii && c >= 0x80)) return p;
    }
    return end;
}

// The escape of a byte that needs one, as the value's own serialiser
// writes it: a short form where JSON has one, else \u00XX in lower case.
std::size_t escape(unsigned char c, char* out) {
    char named = 0;
    switch (c) {
        case '"': named = '"'; break;
        case '\\': named = '\\'; break;
        case '\b': named = 'b'; break;
        case '\t': named = 't'; break;
        case '\n': named = 'n'; break;
        case '\f': named = 'f'; break;
        case '\r': named = 'r'; break;
        default: break;
    }
    out[0] = '\\';
    if (named != 0) {
        out[1] = named;
        return 2;
    }
    constexpr char kHex[] = "0123456789abcdef";
    std::memcpy(out + 1, "u00", 3);
    out[4] = kHex[c >> 4];
    out[5] = kHex[c & 15];
    return 6;
}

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
            for (const char* p = next_stop<true>(begin, end); p != end; p = next_stop<true>(p, end)) {
                const auto c = static_cast<unsigned char>(*p);
                if (c < 0x80) {
                    char e[6];
                    escapes += escape(c, e) - 1;
                    ++p;
                    continue;
                }
                const std::size_t length = utf8::sequence_length(reinterpret_cast<const unsigned char*>(p),
                                                                 reinterpret_cast<const unsigned char*>(end));
                if (length == 0) {
                    pieces_.push_back(node ? node->dump(-1, ' ', false, Value::error_handler_t::replace)
                                           : Value(s).dump(-1, ' ', false, Value::error_handler_t::replace));
                    size_ += pieces_.back().size();
                    kinds_.push_back(Kind::not_utf8);
                    return;
                }
                p += length;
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
                const char* at = next_stop<false>(p, end);
                out_->append(p, static_cast<std::size_t>(at - p));
                if (at == end) break;
                char e[6];
                out_->append(e, escape(static_cast<unsigned char>(*at), e));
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
