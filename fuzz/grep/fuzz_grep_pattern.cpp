// The content search's pattern front end on any input: it never crashes,
// keeps to its nesting limit, writes only what RE2 compiles, and on the syntax
// both share (a small alphabet) accepts what RE2 accepts and matches the same
// lines. A second mode builds patterns and lines from a few tokens around
// word boundaries and checks the search against a plain reference that tries
// every position, with word characters taken from ICU's properties.
#include <re2/re2.h>
#include <unicode/uchar.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/utf8.h"

#include "agent_tools/grep/pattern.h"

using namespace kelo::agent::grep;

namespace {

RE2::Options options() {
    RE2::Options o;
    o.set_log_errors(false);
    o.set_max_mem(kRe2MaxMem);
    return o;
}

void check_compiles(const std::string& text) {
    RE2 re(text, options());
    if (!re.ok() && re.error_code() != RE2::ErrorPatternTooLarge) std::abort();
}

std::size_t nesting(std::string_view p) {
    // Groups and classes, and repetitions stacked on one another, each count
    // a level (an over-estimate: a lazy "?" counts too).
    std::size_t depth = 0, most = 0, stacked = 0;
    for (char c : p) {
        stacked = (c == '*' || c == '+' || c == '?' || c == '}') ? stacked + 1 : 0;
        if (c == '(' || c == '[') ++depth;
        if ((c == ')' || c == ']') && depth > 0) --depth;
        most = std::max(most, depth + stacked);
    }
    return most;
}

// Inside a bracket class the two syntaxes part: here a "[" opens a nested
// class and "--" takes one set from another, where RE2 reads both as
// characters of the class.
bool class_syntax_differs(std::string_view p) {
    bool inside = false;
    for (std::size_t i = 0; i < p.size(); ++i) {
        const char c = p[i];
        if (!inside) {
            if (c != '[') continue;
            inside = true;
            if (i + 1 < p.size() && p[i + 1] == '^') ++i;
            if (i + 1 < p.size() && p[i + 1] == ']') {
                ++i;  // a "]" first is one of the class
                // ... and never a range's start here, where RE2 reads "[]-b]" as "]" to "b".
                if (i + 2 < p.size() && p[i + 1] == '-' && p[i + 2] != ']') return true;
            }
            continue;
        }
        if (c == '[' || (c == '-' && i + 1 < p.size() && p[i + 1] == '-')) return true;
        if (c == ']') inside = false;
    }
    return false;
}

}  // namespace

// The boundary mode's reference: a parser of the token syntax and an
// evaluator that computes, for each node and start, every end a match can
// reach.
namespace boundary {

enum Tok { Char, Dot, Word, NotWord, AsciiWord, Begin, End, Open, Close, Bar, Star, Plus, Quest, Two };

struct Token {
    Tok tok;
    char32_t c;
    const char* text;
};

const Token kPatternTokens[] = {
    {Char, 'a', "a"},         {Char, U'ж', "ж"},          {Char, 0x301, "\u0301"}, {Char, ' ', " "},
    {Char, U'٣', "٣"},        {Char, '-', "-"},           {Dot, 0, "."},           {Word, 0, "\\b"},
    {NotWord, 0, "\\B"},      {AsciiWord, 0, "(?-u:\\b)"}, {Begin, 0, "^"},         {End, 0, "$"},
    {Open, 0, "("},           {Open, 0, "(?:"},           {Close, 0, ")"},         {Bar, 0, "|"},
    {Star, 0, "*"},           {Plus, 0, "+"},             {Quest, 0, "?"},         {Two, 0, "{2}"},
};
const char32_t kLineChars[] = {'a', U'ж', 0x301, ' ', U'٣', '-', '_', 0x203F, 0x200D, 'A'};

struct Node {
    Tok kind;  // Char, Dot, a look, Open for a concatenation, Bar for an alternation, a repetition
    char32_t c = 0;
    std::vector<std::unique_ptr<Node>> kids;
};

class Parser {
public:
    explicit Parser(const std::vector<Token>& toks) : toks_(toks) {}
    std::unique_ptr<Node> parse() {
        auto n = alt();
        if (!n || pos_ != toks_.size()) return nullptr;
        return n;
    }

private:
    const std::vector<Token>& toks_;
    std::size_t pos_ = 0;

    std::unique_ptr<Node> alt() {
        auto out = std::make_unique<Node>();
        out->kind = Bar;
        for (;;) {
            auto c = concat();
            if (!c) return nullptr;
            out->kids.push_back(std::move(c));
            if (pos_ < toks_.size() && toks_[pos_].tok == Bar) {
                ++pos_;
                continue;
            }
            return out;
        }
    }
    std::unique_ptr<Node> concat() {
        auto out = std::make_unique<Node>();
        out->kind = Open;
        while (pos_ < toks_.size() && toks_[pos_].tok != Bar && toks_[pos_].tok != Close) {
            const Token t = toks_[pos_++];
            std::unique_ptr<Node> atom;
            switch (t.tok) {
                case Open:
                    atom = alt();
                    if (!atom || pos_ >= toks_.size() || toks_[pos_].tok != Close) return nullptr;
                    ++pos_;
                    break;
                case Star: case Plus: case Quest: case Two: return nullptr;
                default:
                    atom = std::make_unique<Node>();
                    atom->kind = t.tok;
                    atom->c = t.c;
            }
            while (pos_ < toks_.size()) {
                const Tok q = toks_[pos_].tok;
                if (q != Star && q != Plus && q != Quest && q != Two) break;
                ++pos_;
                auto rep = std::make_unique<Node>();
                rep->kind = q;
                rep->kids.push_back(std::move(atom));
                atom = std::move(rep);
                // A "?" right after a repetition makes it lazy, which matches the same lines.
                if (pos_ < toks_.size() && toks_[pos_].tok == Quest) ++pos_;
            }
            out->kids.push_back(std::move(atom));
        }
        return out;
    }
};

bool is_word(char32_t c, bool ascii) {
    if (ascii) return c < 0x80 && (u_isalnum(static_cast<UChar32>(c)) || c == '_');
    const auto gc = U_GET_GC_MASK(static_cast<UChar32>(c));
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) ||
           (gc & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0 ||
           u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_JOIN_CONTROL);
}

using Ends = std::uint32_t;  // a bit per position of the line

class Reference {
public:
    explicit Reference(std::vector<char32_t> line) : s_(std::move(line)) {}

    bool matches(const Node& root) {
        for (std::size_t i = 0; i <= s_.size(); ++i)
            if (ends(root, i)) return true;
        return false;
    }

private:
    std::vector<char32_t> s_;
    std::map<std::pair<const Node*, std::size_t>, Ends> memo_;

    bool boundary(std::size_t i, bool ascii) const {
        const bool before = i > 0 && is_word(s_[i - 1], ascii);
        const bool after = i < s_.size() && is_word(s_[i], ascii);
        return before != after;
    }
    Ends step(const Node& n, Ends from) {
        Ends out = 0;
        for (std::size_t i = 0; i <= s_.size(); ++i)
            if (from & (Ends(1) << i)) out |= ends(n, i);
        return out;
    }
    Ends ends(const Node& n, std::size_t i) {
        const auto key = std::make_pair(&n, i);
        if (auto it = memo_.find(key); it != memo_.end()) return it->second;
        const Ends self = Ends(1) << i;
        Ends out = 0;
        switch (n.kind) {
            case Char: out = i < s_.size() && s_[i] == n.c ? self << 1 : 0; break;
            case Dot: out = i < s_.size() ? self << 1 : 0; break;
            case Word: out = boundary(i, false) ? self : 0; break;
            case NotWord: out = boundary(i, false) ? 0 : self; break;
            case AsciiWord: out = boundary(i, true) ? self : 0; break;
            case Begin: out = i == 0 ? self : 0; break;
            case End: out = i == s_.size() ? self : 0; break;
            case Open:
                out = self;
                for (const auto& kid : n.kids) out = step(*kid, out);
                break;
            case Bar:
                for (const auto& kid : n.kids) out |= ends(*kid, i);
                break;
            case Quest: out = self | ends(*n.kids[0], i); break;
            case Two: out = step(*n.kids[0], ends(*n.kids[0], i)); break;
            case Star:
            case Plus: {
                Ends reach = n.kind == Star ? self : ends(*n.kids[0], i);
                for (;;) {
                    const Ends more = reach | step(*n.kids[0], reach);
                    if (more == reach) break;
                    reach = more;
                }
                out = reach;
                break;
            }
            default: break;
        }
        memo_[key] = out;
        return out;
    }
};

// data: a count of pattern tokens, the tokens, then the characters of the line.
void check(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    const std::size_t count = std::min<std::size_t>(data[0] % 24, size - 1);
    std::vector<Token> toks;
    std::string pattern;
    for (std::size_t k = 0; k < count; ++k) {
        toks.push_back(kPatternTokens[data[1 + k] % std::size(kPatternTokens)]);
        pattern += toks.back().text;
    }
    std::vector<char32_t> chars;
    std::string line;
    for (std::size_t k = 1 + count; k < size && chars.size() < 24; ++k) {
        chars.push_back(kLineChars[data[k] % std::size(kLineChars)]);
        kelo::utf8::append(line, chars.back());
    }
    auto root = Parser(toks).parse();
    auto t = translate(pattern, false);
    if (!root || !t) return;
    RE2 re(t->line_form, options());
    if (!re.ok()) std::abort();
    const bool ours = RE2::PartialMatch(line, re) && (!t->confirm || t->confirm->matches(line));
    if (ours != Reference(std::move(chars)).matches(*root)) std::abort();
}

}  // namespace boundary

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 4096) return 0;
    if (data[0] & 2) {
        boundary::check(data + 1, size - 1);
        return 0;
    }
    const bool fold = data[0] & 1;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    // Input up to the first line feed is the pattern, the rest a line to match.
    const auto feed = input.find('\n');
    const std::string pattern = input.substr(0, feed);
    const std::string line = feed == std::string::npos ? std::string() : input.substr(feed + 1);

    auto t = translate(pattern, fold);
    if (t) {
        check_compiles(t->line_form);
        check_compiles(t->text_form);
    } else if (std::string_view(t.error()).ends_with(
                   "\nerror: exceed the maximum number of nested parentheses/brackets (250)") &&
               nesting(pattern) <= kNestLimit) {
        std::abort();  // refused as too deep, yet it is not
    }

    // The shared subset: RE2's own reading of these characters is ours too.
    if (pattern.size() > kNestLimit || pattern.find_first_not_of("ab()|*+?.[]^$-") != std::string::npos) return 0;
    if (line.find_first_not_of("ab-]^") != std::string::npos || class_syntax_differs(pattern)) return 0;
    // The empty flag group is refused here, where RE2 reads it as nothing.
    if (pattern.find("(?)") != std::string::npos) return 0;
    RE2::Options o = options();
    o.set_case_sensitive(!fold);
    RE2 theirs(pattern, o);
    if (!theirs.ok()) return 0;
    if (!t) std::abort();  // RE2 accepts it, so must we
    RE2 ours(t->line_form, options());
    if (!ours.ok()) return 0;
    if (RE2::PartialMatch(line, theirs) != RE2::PartialMatch(line, ours)) std::abort();
    return 0;
}
