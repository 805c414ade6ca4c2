/*
 * Rewrites JSON text in a normal form, or splits it into an outline, in one pass and without
 * building a value tree. A Scanner moves a cursor over the text; a method that succeeds leaves it
 * just past what it read, and a false return ends the pass. The normal form has no whitespace, one
 * spelling for each string and number, and object keys in ascending order. Members are written as
 * they come, and an object is reordered only if its keys turn out to need it. With a null output
 * the same methods just check and count, which is how the outline passes over parts it does not
 * split.
 */
#include "support/json_normal.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <numeric>

#include <nlohmann/json.hpp>

#include "support/json_scan.h"
#include "support/utf8.h"

namespace kelo::json {
namespace {

constexpr std::size_t kMaxDepth = 128;  // parse_strict's default nesting limit

// The writer's form of one decoded character inside a string.
void append_escaped(std::string& out, char32_t cp) {
    if (cp < 0x20 || cp == '"' || cp == '\\') {
        char buf[6];
        out += scan::escaped(static_cast<unsigned char>(cp), buf);
        return;
    }
    utf8::append(out, cp);
}

struct MemberMark {
    std::string key;  // decoded
    std::size_t begin, end;  // of `"key":value` in the output
};

// A failure leaves the cursor and marks_ as they stood, so a Scanner is of no use after one; the
// functions below make a new one for each text.
class Scanner {
public:
    Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    void ws() { scan::skip_ws(p_, end_); }
    bool at_end() const { return p_ == end_; }
    const char* pos() const { return p_; }

    // One value in normal form appended to *out (nothing written when out is null).
    bool value(std::string* out, std::size_t depth, std::size_t* count = nullptr) {
        // The first character alone picks the reader. count is set for containers only and stays
        // untouched for a scalar.
        if (p_ >= end_) return false;
        switch (*p_) {
            case '{': return object(out, depth, count);
            case '[': return array(out, depth, count);
            case '"': return string(out, nullptr);
            case 't': return literal("true", 4, out);
            case 'f': return literal("false", 5, out);
            case 'n': return literal("null", 4, out);
            default: return number(out);
        }
    }

    // A string at its opening quotation mark: the normal form to *out, the
    // decoded text to *decoded (either may be null).
    bool string(std::string* out, std::string* decoded) {
        ++p_;
        if (out) out->push_back('"');
        for (;;) {
            const char* run = p_;
            // Characters that need no change are copied a run at a time; the loop turns again only
            // after an escape.
            p_ = scan::plain_run(p_, end_);
            if (p_ != run) {
                if (out) out->append(run, static_cast<std::size_t>(p_ - run));
                if (decoded) decoded->append(run, static_cast<std::size_t>(p_ - run));
            }
            if (p_ >= end_) return false;
            const char c = *p_;
            if (c == '"') {
                ++p_;
                if (out) out->push_back('"');
                return true;
            }
            if (c != '\\') return false;  // a control character or ill-formed UTF-8
            ++p_;  // the backslash
            char32_t cp = 0;
            if (!scan::escape(p_, end_, cp)) return false;
            if (out) append_escaped(*out, cp);
            if (decoded) utf8::append(*decoded, cp);
        }
    }

    // One value of an outline; containers below `levels` are broken up.
    bool outline(std::size_t depth, std::size_t levels, Outline& o) {
        const char* start = p_;
        if (p_ >= end_) return false;
        const char c = *p_;
        // With levels 1, the outermost object is split into members, but an array inside it is
        // only checked, counted and kept as text.
        if (depth < levels && (c == '{' || c == '[')) {
            if (depth >= kMaxDepth) return false;
            const bool is_object = c == '{';
            o.kind = is_object ? Outline::Kind::Object : Outline::Kind::Array;
            const char close = is_object ? '}' : ']';
            ++p_;
            ws();
            if (p_ < end_ && *p_ == close) {
                ++p_;
            } else {
                for (;;) {
                    ws();
                    if (is_object) {
                        if (p_ >= end_ || *p_ != '"') return false;
                        std::string key;
                        if (!string(nullptr, &key)) return false;
                        ws();
                        if (p_ >= end_ || *p_ != ':') return false;
                        ++p_;
                        ws();
                        // The member is added empty and then filled in place. The recursion adds
                        // only to that member's own lists, so the reference from back() stays
                        // valid.
                        o.members.push_back(Outline::Member{std::move(key), Outline{}});
                        if (!outline(depth + 1, levels, o.members.back().value)) return false;
                    } else {
                        o.elements.emplace_back();
                        if (!outline(depth + 1, levels, o.elements.back())) return false;
                    }
                    // Repeated keys count each time: {"a":1,"a":2} has a count of 2 and two
                    // members.
                    ++o.count;
                    ws();
                    if (p_ >= end_) return false;
                    if (*p_ == close) {
                        ++p_;
                        break;
                    }
                    if (*p_ != ',') return false;
                    // The next turn demands another member or element, so {"a":1,} fails for want
                    // of a key.
                    ++p_;
                }
            }
        } else if (c == '"') {
            o.kind = Outline::Kind::String;
            if (!string(nullptr, depth <= levels ? &o.str : nullptr)) return false;
        } else {
            if (!value(nullptr, depth, &o.count)) return false;
            // value has already accepted the whole text, so its first character settles the kind.
            switch (c) {
                case '{': o.kind = Outline::Kind::Object; break;
                case '[': o.kind = Outline::Kind::Array; break;
                case 't': o.kind = Outline::Kind::True; break;
                case 'f': o.kind = Outline::Kind::False; break;
                case 'n': o.kind = Outline::Kind::Null; break;
                default: o.kind = Outline::Kind::Number; break;
            }
        }
        // This is the input's own spelling, with its inner whitespace and escapes, not the normal
        // form.
        o.text = std::string_view(start, static_cast<std::size_t>(p_ - start));
        return true;
    }

private:
    bool literal(const char* word, std::size_t n, std::string* out) {
        // The length test keeps memcmp inside the text. What follows the word is left to the
        // caller: in truex, the x fails there.
        if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
        p_ += n;
        if (out) out->append(word, n);
        return true;
    }

    bool number(std::string* out) {
        const char* start = p_;
        bool neg = false, integral = true;
        if (!scan::number(p_, end_, neg, integral)) return false;
        if (integral) {
            // An integer stays one when it fits; "-0" is the integer 0.
            bool fits;
            if (neg) {
                std::int64_t v = 0;
                const auto r = std::from_chars(start, p_, v);
                fits = r.ec == std::errc() && r.ptr == p_;
            } else {
                // 18446744073709551615 still fits and keeps its digits; one more does not fit and
                // becomes the double 1.8446744073709552e+19.
                std::uint64_t v = 0;
                const auto r = std::from_chars(start, p_, v);
                fits = r.ec == std::errc() && r.ptr == p_;
            }
            if (fits) {
                if (out) {
                    // Dropping the sign gives -0 and 0 one form. -0.0 does not get here, since
                    // from_chars stops at the point.
                    if (p_ - start == 2 && neg && start[1] == '0') out->push_back('0');
                    else out->append(start, static_cast<std::size_t>(p_ - start));
                }
                return true;
            }
        }
        // Every other number is a double. A value out of the double's range
        // (either way) is left to the value-tree reader.
        double d = 0;
        const auto r = std::from_chars(start, p_, d);
        if (r.ec != std::errc() || r.ptr != p_) return false;
        // dump gives equal doubles one spelling: 1.50 and 15e-1 both become 1.5, and 1e2 becomes
        // 100.0.
        if (out) out->append(nlohmann::json(d).dump());
        return true;
    }

    bool array(std::string* out, std::size_t depth, std::size_t* count) {
        // Counted from depth 0, containers at depths 0 to 127 pass, so 128 may nest and one more
        // fails.
        if (depth >= kMaxDepth) return false;
        ++p_;
        if (out) out->push_back('[');
        std::size_t n = 0;
        ws();
        // The empty array is settled before the loop, which can then demand a value on each turn,
        // also after a comma.
        if (p_ < end_ && *p_ == ']') {
            ++p_;
        } else {
            for (;;) {
                ws();
                if (!value(out, depth + 1)) return false;
                ++n;
                ws();
                if (p_ >= end_) return false;
                if (*p_ == ']') {
                    ++p_;
                    break;
                }
                if (*p_ != ',') return false;
                ++p_;
                if (out) out->push_back(',');
            }
        }
        if (out) out->push_back(']');
        if (count) *count = n;
        return true;
    }

    bool object(std::string* out, std::size_t depth, std::size_t* count) {
        if (depth >= kMaxDepth) return false;
        ++p_;
        if (out) out->push_back('{');
        const std::size_t region = out ? out->size() : 0;
        // Inner objects put their marks above this height and cut back to it when done, so one
        // vector serves all nesting levels.
        const std::size_t base = marks_.size();
        bool ordered = true;  // keys strictly ascending so far
        std::size_t n = 0;
        ws();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
        } else {
            for (;;) {
                ws();
                if (p_ >= end_ || *p_ != '"') return false;
                MemberMark mark;
                if (out) {
                    if (n > 0) out->push_back(',');
                    mark.begin = out->size();
                }
                if (!string(out, out ? &mark.key : nullptr)) return false;
                ws();
                if (p_ >= end_ || *p_ != ':') return false;
                ++p_;
                if (out) out->push_back(':');
                ws();
                if (!value(out, depth + 1)) return false;
                ++n;
                if (out) {
                    // Taken after the value is complete, because reordering an inner object can
                    // shorten the output when it drops repeated keys.
                    mark.end = out->size();
                    // Inner objects have removed their marks by now, so back() is this object's
                    // previous member. Equal keys also clear the flag, as reorder is what drops
                    // the earlier one.
                    if (marks_.size() > base && !(marks_.back().key < mark.key)) ordered = false;
                    marks_.push_back(std::move(mark));
                }
                ws();
                if (p_ >= end_) return false;
                if (*p_ == '}') {
                    ++p_;
                    break;
                }
                if (*p_ != ',') return false;
                ++p_;
            }
        }
        // This must come before the closing brace, since reorder takes everything from region to
        // the end of the output as members.
        if (out && !ordered) reorder(*out, region, base);
        if (out) {
            marks_.resize(base);
            out->push_back('}');
        }
        if (count) *count = n;
        return true;
    }

    // Rewrites the members written since `region` in ascending key order,
    // keeping only the last member of equal keys.
    void reorder(std::string& out, std::size_t region, std::size_t base) {
        std::vector<std::size_t> order(marks_.size() - base);
        std::iota(order.begin(), order.end(), base);
        // Stability keeps equal keys in input order, so the last of a run is the one that came
        // last.
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return marks_[a].key < marks_[b].key; });
        // A copy is needed because the output is cut back and rebuilt from these pieces.
        const std::string members = out.substr(region);
        out.resize(region);
        bool first = true;
        for (std::size_t i = 0; i < order.size(); ++i) {
            // For {"b":1,"a":2,"b":3} the order is 1, 0, 2; mark 0 is skipped since mark 2 has the
            // same key, leaving {"a":2,"b":3}.
            if (i + 1 < order.size() && marks_[order[i]].key == marks_[order[i + 1]].key) continue;
            const MemberMark& m = marks_[order[i]];
            if (!first) out.push_back(',');
            first = false;
            out.append(members, m.begin - region, m.end - m.begin);
        }
    }

    const char* p_;
    const char* end_;
    std::vector<MemberMark> marks_;  // members of the objects being written, innermost last
};

}  // namespace

// depth is where the nesting count starts: at 100, only 28 more levels pass. text must not view
// out's own storage, which can move as it grows.
bool append_normal(std::string_view text, std::string& out, std::size_t depth) {
    const std::size_t before = out.size();
    Scanner s(text);
    s.ws();
    if (s.value(&out, depth)) {
        s.ws();
        if (s.at_end()) return true;
    }
    // A failure may come after part of the value is written; cutting back leaves out as the caller
    // gave it.
    out.resize(before);
    return false;
}

bool outline(std::string_view text, std::size_t levels, Outline& out) {
    // Scanning only adds to the lists and the count, so old contents must go first. After a false
    // return, out may be partly filled.
    out = Outline{};
    Scanner s(text);
    s.ws();
    if (!s.outline(0, levels, out)) return false;
    s.ws();
    return s.at_end();
}

const Outline* Outline::member(std::string_view key) const {
    // Searching from the back finds the last of equal keys, the one the normal form keeps. An
    // object that was not split has no members and gives null.
    for (auto it = members.rbegin(); it != members.rend(); ++it)
        if (it->key == key) return &it->value;
    return nullptr;
}

std::optional<std::int64_t> Outline::as_i64() const {
    if (kind != Kind::Number) return std::nullopt;
    std::int64_t v = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must be used up, so 5.0 and 1e2 give nothing, and neither does
    // 9223372036854775808, one past the type's range.
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
    return v;
}

}  // namespace kelo::json
