/*
 * Turns a glob pattern into a list of tokens and tests whole strings against it. compile works on
 * decoded characters, stores the members of bracket classes in one shared range table, and finally
 * picks a shape for the pattern. matches uses that shape to answer by plain string comparison
 * where it can, and otherwise steps the tokens over the text in matches_general. Matching leaves
 * the Matcher unchanged and keeps its scratch buffers per thread.
 */
#include "agent_tools/glob.h"

#include <fmt/format.h>

#include "support/utf8.h"

namespace kelo::agent::glob {

namespace {

Error syntax_error(std::size_t pos, const char* message) {
    return err(fmt::format("Pattern syntax error near position {}: {}", pos, message));
}

std::vector<char32_t> decode(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t len = 0;
        out.push_back(utf8::decode_one(s.substr(i), &len));
        // A reported length of 0 still moves on by one byte, so the loop always ends.
        i += len == 0 ? 1 : len;
    }
    return out;
}

// The members of a class between its brackets: "a-z" is a range, anything
// else a single character.
void parse_class(const std::vector<char32_t>& chars, std::size_t from, std::size_t to,
                 std::vector<Matcher::Range>& out) {
    std::size_t i = from;
    while (i < to) {
        // A range needs three characters before the closing bracket, so a `-` at the end is
        // literal: "a-" gives the two members `a` and `-`. A reversed range such as "z-a" is
        // stored as it stands and holds no character.
        if (i + 3 <= to && chars[i + 1] == U'-') {
            out.push_back({chars[i], chars[i + 2]});
            i += 3;
        } else {
            out.push_back({chars[i], chars[i]});
            i += 1;
        }
    }
}

// The position of the first `]` at or after `from`, or npos.
std::size_t find_close(const std::vector<char32_t>& chars, std::size_t from) {
    for (std::size_t j = from; j < chars.size(); ++j)
        if (chars[j] == U']') return j;
    return std::string::npos;
}

}  // namespace

bool is_separator(char32_t c) { return c == U'/'; }

Result<Matcher> compile(std::string_view pattern) {
    const std::vector<char32_t> chars = decode(pattern);
    Matcher m;
    auto& tokens = m.tokens_;
    std::size_t i = 0;
    while (i < chars.size()) {
        const char32_t c = chars[i];
        if (c == U'?') {
            tokens.push_back({Matcher::Kind::AnyChar});
            ++i;
        } else if (c == U'*') {
            const std::size_t first = i;
            while (i < chars.size() && chars[i] == U'*') ++i;
            const std::size_t count = i - first;
            // The position is that of the third star: "a***" has first = 1 and reports 3.
            if (count > 2) return syntax_error(first + 2, kErrWildcards);
            if (count == 1) {
                tokens.push_back({Matcher::Kind::AnySequence});
                continue;
            }
            // `**` must be a whole component: at the start or after a
            // separator, and at the end or before one (which it takes along).
            if (first != 0 && !is_separator(chars[first - 1])) return syntax_error(first - 1, kErrRecursive);
            if (i < chars.size()) {
                if (!is_separator(chars[i])) return syntax_error(i, kErrRecursive);
                ++i;
            }
            if (tokens.empty() || tokens.back().kind != Matcher::Kind::AnyRecursive)
                tokens.push_back({Matcher::Kind::AnyRecursive});
        } else if (c == U'[') {
            // "[!...]" needs at least one member and its `]`; so does "[...]".
            // The first member may itself be `]`.
            const bool negated = i + 1 < chars.size() && chars[i + 1] == U'!';
            const std::size_t members = i + (negated ? 2 : 1);
            // The search starts one past the first member, which makes a leading `]` literal:
            // "[]]" is a class holding `]`, while "[]" finds no close and is an error.
            const std::size_t close = members < chars.size() ? find_close(chars, members + 1) : std::string::npos;
            if (close != std::string::npos) {
                Matcher::Token t{negated ? Matcher::Kind::Except : Matcher::Kind::Within};
                // The token keeps a half-open index span into ranges_, so first must be read
                // before parse_class appends and end after it.
                t.first = static_cast<std::uint32_t>(m.ranges_.size());
                parse_class(chars, members, close, m.ranges_);
                t.end = static_cast<std::uint32_t>(m.ranges_.size());
                tokens.push_back(t);
                i = close + 1;
                continue;
            }
            return syntax_error(i, kErrRange);
        } else {
            Matcher::Token t{Matcher::Kind::Char};
            t.c = c;
            tokens.push_back(t);
            ++i;
        }
    }

    // Shapes that need no character-by-character walk.
    std::size_t lead = 0, trail = tokens.size();
    bool star_front = false, star_back = false;
    if (!tokens.empty() && tokens.front().kind == Matcher::Kind::AnySequence) {
        star_front = true;
        lead = 1;
    }
    // Requiring trail > lead keeps a lone "*" from being counted as both the front and the back
    // star.
    if (trail > lead && tokens.back().kind == Matcher::Kind::AnySequence) {
        star_back = true;
        --trail;
    }
    bool literal = true;
    for (std::size_t k = lead; k < trail; ++k) literal = literal && tokens[k].kind == Matcher::Kind::Char;
    if (tokens.size() == 1 && (tokens[0].kind == Matcher::Kind::AnySequence ||
                               tokens[0].kind == Matcher::Kind::AnyRecursive)) {
        m.shape_ = Matcher::Shape::Everything;
    } else if (literal && !(star_front && star_back)) {
        // For example "*.rs" becomes a Suffix test for ".rs" and "src*" a Prefix test for "src". A
        // star at both ends, as in "*a*", or any other wildcard or class leaves the shape General.
        for (std::size_t k = lead; k < trail; ++k) utf8::append(m.literal_, tokens[k].c);
        m.shape_ = star_front ? Matcher::Shape::Suffix : star_back ? Matcher::Shape::Prefix : Matcher::Shape::Literal;
    }
    return m;
}

bool Matcher::accepts(const Token& t, char32_t c) const {
    switch (t.kind) {
        case Kind::Char: return c == t.c;
        case Kind::AnyChar: return true;
        case Kind::Within:
        case Kind::Except: {
            bool in = false;
            for (std::uint32_t r = t.first; r < t.end && !in; ++r) in = c >= ranges_[r].lo && c <= ranges_[r].hi;
            return t.kind == Kind::Within ? in : !in;
        }
        // The two sequence wildcards consume a variable number of characters and are handled in
        // matches_general itself.
        default: return false;
    }
}

bool Matcher::matches(std::string_view text) const {
    if (shape_ == Shape::Everything) return true;
    if (shape_ == Shape::General) return matches_general(text);
    // Byte comparison of UTF-8 is character comparison once the text is well formed.
    std::string repaired;
    if (!utf8::is_valid(text)) {
        repaired = utf8::to_valid_lossy(text);
        // The view now points into repaired, which is declared outside this block so that it lives
        // through the comparisons below.
        text = repaired;
    }
    switch (shape_) {
        case Shape::Literal: return text == literal_;
        case Shape::Prefix: return text.substr(0, literal_.size()) == literal_;
        case Shape::Suffix:
            // The size check comes first because the unsigned subtraction would wrap on a shorter
            // text; the Prefix case needs none, as substr clamps its length.
            return text.size() >= literal_.size() && text.substr(text.size() - literal_.size()) == literal_;
        default: return false;
    }
}

// The set of text positions each prefix of the pattern can end at, advanced
// one token at a time.
bool Matcher::matches_general(std::string_view text) const {
    thread_local std::vector<char32_t> s;
    thread_local std::vector<char> cur, next;
    s.clear();
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t len = 0;
        s.push_back(utf8::decode_one(text.substr(i), &len));
        i += len == 0 ? 1 : len;
    }
    const std::size_t n = s.size();
    cur.assign(n + 1, 0);
    next.assign(n + 1, 0);
    // cur[k] is set when the tokens so far can match exactly the first k characters; before any
    // token only k = 0 holds. For "a*b" on "acb" the set of k goes {0}, {1}, {1,2,3}, {3}, and the
    // 3 at the end means a match. Nothing backtracks, so the work is bounded by tokens times
    // characters.
    cur[0] = 1;
    for (const Token& t : tokens_) {
        bool any = false;
        switch (t.kind) {
            case Kind::AnySequence: {
                bool seen = false;
                for (std::size_t k = 0; k <= n; ++k) {
                    seen = seen || cur[k];
                    next[k] = seen;
                }
                any = seen;
                break;
            }
            case Kind::AnyRecursive: {
                // Whatever follows starts where the wildcard starts, right
                // after a separator, or at the end of the text.
                bool seen = false;
                for (std::size_t k = 0; k <= n; ++k) {
                    const bool boundary = k == n || (k > 0 && is_separator(s[k - 1]));
                    next[k] = cur[k] || (seen && boundary);
                    seen = seen || cur[k];
                    any = any || next[k];
                }
                break;
            }
            default:
                // A one-character token cannot end at position 0. Every branch writes all of next,
                // since after the swap it still holds an older set.
                next[0] = 0;
                for (std::size_t k = 0; k < n; ++k) {
                    next[k + 1] = cur[k] && accepts(t, s[k]);
                    any = any || next[k + 1];
                }
                break;
        }
        // An empty set can never fill again, so the remaining tokens need no look.
        if (!any) return false;
        cur.swap(next);
    }
    return cur[n] != 0;
}

}  // namespace kelo::agent::glob
