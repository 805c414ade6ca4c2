/*
 * Rewrites a regular expression as RE2 text in up to three forms, picks a literal to look for and,
 * when the pattern holds a Unicode word boundary, builds an automaton that checks lines for what
 * the RE2 text leaves out. translate() runs a Parser, whose alternation, concat, atom and
 * repetition pass Pieces upwards; a Piece carries RE2 text, a parsed Node and an estimated size,
 * and the three must describe the same expression. run() resolves the mark bytes for each form and
 * compiles the Node tree into a LineMatcher program. The first fault ends the parse and becomes
 * the error message, with an empty reason standing for the size limit. LineMatcher either searches
 * for a bounded literal or steps threads over the line, in scratch memory shared by its calls.
 */
#include "agent_tools/grep/pattern.h"

#include <unicode/uchar.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include <string.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/utf8.h"

namespace kelo::agent::grep {

namespace {

// Range ends must not exceed this, which leaves room for the "+ 1" done on them without wrapping
// in char32_t.
constexpr char32_t kMaxChar = 0x10FFFF;
// RE2 refuses counted repetitions above this, also as a product of nested ones.
constexpr std::uint64_t kRe2MaxRepeat = 1000;
// Stand-ins for the line anchors in the shared output, resolved per form.
constexpr char kBeginMark = '\x01';
// The mark bytes cannot be confused with pattern text, because append_char writes control
// characters as escapes: a \x01 in the pattern comes out as the five characters \x{1}, not as the
// byte itself.
constexpr char kEndMark = '\x02';
// Stand-ins for the Unicode word boundaries: relaxed to the empty match in
// the line and text forms, the ASCII boundaries in the ASCII form.
constexpr char kWordMark = '\x03';
constexpr char kNotWordMark = '\x04';

// A set of characters as sorted, disjoint, non-adjacent closed ranges.
using Ranges = std::vector<std::pair<char32_t, char32_t>>;

// After sorting by start, one pass is enough, as a range can then only touch the last one written.
// The "+ 1" joins neighbours too: a-c and d-f become a-f. contains() and negated() need their
// input sorted and disjoint like this.
Ranges normalized(Ranges r) {
    std::sort(r.begin(), r.end());
    Ranges out;
    for (const auto& [lo, hi] : r) {
        if (!out.empty() && lo <= out.back().second + 1) {
            // The larger end is kept because the later range may lie inside the earlier one: a-z
            // followed by b-c must still end at z.
            out.back().second = std::max(out.back().second, hi);
        } else {
            out.emplace_back(lo, hi);
        }
    }
    return out;
}

Ranges united(Ranges a, const Ranges& b) {
    a.insert(a.end(), b.begin(), b.end());
    return normalized(std::move(a));
}

// Writes the gaps between the ranges, with next as the first character not yet covered. For a-z
// the result is 0-0x60 and 0x7B-0x10FFFF; an empty set gives the full code space.
Ranges negated(const Ranges& a) {
    Ranges out;
    char32_t next = 0;
    for (const auto& [lo, hi] : a) {
        // The test skips an empty gap and also keeps lo - 1 from wrapping when a range starts at
        // 0.
        if (lo > next) out.emplace_back(next, lo - 1);
        next = hi + 1;
    }
    // When the last range ends at kMaxChar, next is one above it and there is no tail to add.
    if (next <= kMaxChar) out.emplace_back(next, kMaxChar);
    return out;
}

// What two sets share is what is missing from neither, so union and negation are enough. Both
// inputs must be sorted and disjoint, since negated() is applied to them directly.
Ranges intersected(const Ranges& a, const Ranges& b) { return negated(united(negated(a), negated(b))); }
Ranges subtracted(const Ranges& a, const Ranges& b) { return intersected(a, negated(b)); }
Ranges sym_diff(const Ranges& a, const Ranges& b) { return subtracted(united(a, b), intersected(a, b)); }

bool contains(const Ranges& r, char32_t c) {
    // Pairing c with kMaxChar makes a range that starts exactly at c sort no later than the key,
    // so the search lands just past the one range that could hold c. For '5' in 0-9, a-z it finds
    // a-z and steps back to 0-9.
    auto it = std::upper_bound(r.begin(), r.end(), std::make_pair(c, kMaxChar));
    if (it == r.begin()) return false;
    --it;
    return c >= it->first && c <= it->second;
}

Ranges from_unicode_set(const icu::UnicodeSet& set) {
    Ranges out;
    // A UnicodeSet lists its ranges in ascending order without overlaps, so no normalized() pass
    // is needed here.
    for (int32_t i = 0; i < set.getRangeCount(); ++i)
        out.emplace_back(static_cast<char32_t>(set.getRangeStart(i)), static_cast<char32_t>(set.getRangeEnd(i)));
    return out;
}

std::optional<Ranges> property_set(const std::string& expr) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeSet set(icu::UnicodeString::fromUTF8(expr), status);
    // A property that ICU does not know is an ordinary outcome and gives nullopt; unicode_class
    // relies on this to try one reading of a name after another.
    if (U_FAILURE(status)) return std::nullopt;
    return from_unicode_set(set);
}

// The groups of characters that simple case folding makes equal.
const std::vector<std::vector<char32_t>>& fold_orbits() {
    static const std::vector<std::vector<char32_t>> orbits = [] {
        // Characters are gathered under their fold. One that folds to itself is not entered here,
        // so a character with no case variants ends up in no orbit at all. The whole code space is
        // scanned once, on first use.
        std::map<char32_t, std::vector<char32_t>> by_fold;
        for (UChar32 c = 0; c <= static_cast<UChar32>(kMaxChar); ++c) {
            const UChar32 f = u_foldCase(c, U_FOLD_CASE_DEFAULT);
            if (f != c) by_fold[static_cast<char32_t>(f)].push_back(static_cast<char32_t>(c));
        }
        std::vector<std::vector<char32_t>> out;
        for (auto& [fold, members] : by_fold) {
            // The fold itself was left out above and joins its variants now. For k the orbit
            // becomes K, k and U+212A, the Kelvin sign.
            members.push_back(fold);
            std::sort(members.begin(), members.end());
            out.push_back(std::move(members));
        }
        return out;
    }();
    return orbits;
}

const std::vector<char32_t>* orbit_of(char32_t c) {
    // Maps each member of an orbit to the orbit's place in fold_orbits(). The pointer returned
    // leads into that static table and so stays valid; null means the character has no case
    // variants.
    static const std::map<char32_t, std::size_t> index = [] {
        std::map<char32_t, std::size_t> m;
        const auto& orbits = fold_orbits();
        for (std::size_t i = 0; i < orbits.size(); ++i)
            for (char32_t member : orbits[i]) m[member] = i;
        return m;
    }();
    const auto it = index.find(c);
    return it == index.end() ? nullptr : &fold_orbits()[it->second];
}

Ranges case_closed(const Ranges& r) {
    Ranges extra;
    // One member in the set brings in its whole orbit, so a set holding just k gains K and U+212A.
    // Callers that also negate must close first and negate afterwards.
    for (const auto& orbit : fold_orbits()) {
        bool any = false;
        for (char32_t c : orbit) any = any || contains(r, c);
        if (any)
            for (char32_t c : orbit) extra.emplace_back(c, c);
    }
    return extra.empty() ? r : united(r, extra);
}

const Ranges& unicode_digit() {
    // The optional is dereferenced without a test, so an edit to this fixed expression must leave
    // it one that ICU can parse. The same holds for the two sets below.
    static const Ranges r = *property_set("[\\p{gc=Nd}]");
    return r;
}
const Ranges& unicode_space() {
    static const Ranges r = *property_set("[\\p{White_Space}]");
    return r;
}
const Ranges& unicode_word() {
    static const Ranges r =
        *property_set("[\\p{Alphabetic}\\p{gc=M}\\p{gc=Nd}\\p{gc=Pc}\\p{Join_Control}]");
    return r;
}

std::optional<Ranges> ascii_class(std::string_view name) {
    // The ranges are used as they stand, so a new entry must list them in ascending order and
    // without overlap, as negated() and contains() require.
    static const std::map<std::string_view, Ranges> table = {
        {"alnum", {{'0', '9'}, {'A', 'Z'}, {'a', 'z'}}},
        {"alpha", {{'A', 'Z'}, {'a', 'z'}}},
        {"ascii", {{0, 0x7F}}},
        {"blank", {{'\t', '\t'}, {' ', ' '}}},
        {"cntrl", {{0, 0x1F}, {0x7F, 0x7F}}},
        {"digit", {{'0', '9'}}},
        {"graph", {{'!', '~'}}},
        {"lower", {{'a', 'z'}}},
        {"print", {{' ', '~'}}},
        {"punct", {{'!', '/'}, {':', '@'}, {'[', '`'}, {'{', '~'}}},
        {"space", {{'\t', '\r'}, {' ', ' '}}},
        {"upper", {{'A', 'Z'}}},
        {"word", {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}}},
        {"xdigit", {{'0', '9'}, {'A', 'F'}, {'a', 'f'}}},
    };
    const auto it = table.find(name);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

// A fault found while reading the pattern: its span in characters and reason.
struct Fault {
    // Positions count decoded characters, not bytes, and end is exclusive. An empty reason marks
    // the size limit instead of a syntax error, and translate() then ignores the span.
    std::size_t start, end;
    std::string reason;
};

struct Flags {
    // The flags in force at the parser's position. group() saves them on entry and puts them back
    // at the closing parenthesis, so a change inside a group ends with it.
    bool i = false, x = false, u = true;
};


bool is_meta_ascii(char32_t c) { return c < 0x80 && !std::isalnum(static_cast<unsigned char>(c)); }

void append_char(std::string& out, char32_t c) {
    // ASCII letters and digits stand for themselves; the rest becomes a hex escape, so '.' is
    // written \x{2E}. No character can then act as RE2 syntax, either in a class or outside one.
    if (c < 0x80 && std::isalnum(static_cast<unsigned char>(c))) {
        out.push_back(static_cast<char>(c));
    } else {
        out += fmt::format("\\x{{{:X}}}", static_cast<std::uint32_t>(c));
    }
}

// A set as RE2 text: line feeds and surrogates are never part of it.
std::string class_text(Ranges r) {
    // The same characters are removed in set_piece for the automaton's set. The two must stay
    // alike, or the RE2 text and the line matcher would disagree on a line.
    r = subtracted(r, Ranges{{'\n', '\n'}, {0xD800, 0xDFFF}});
    // RE2 has no notation for an empty class, so the complement of the full code space is written,
    // which matches nothing. A pattern such as [a&&b] ends here.
    if (r.empty()) return "[^\\x00-\\x{10FFFF}]";
    if (r.size() == 1 && r[0].first == r[0].second) {
        std::string out;
        append_char(out, r[0].first);
        return out;
    }
    std::string out = "[";
    for (const auto& [lo, hi] : r) {
        append_char(out, lo);
        if (hi != lo) {
            out.push_back('-');
            append_char(out, hi);
        }
    }
    out.push_back(']');
    return out;
}

// The size of the compiled automaton, modelled on the engine whose limit the
// search keeps. That engine compiles a pattern three times, over characters
// and over UTF-8 bytes forwards and backwards, and refuses a pattern when any
// of the three passes the limit. Each instruction takes kStateBytes: one per
// byte of a literal, per group boundary that captures, per assertion and per
// choice (alternation and repetition). Over characters a class is one
// instruction with kTransitionBytes per range. Over bytes a class becomes its
// UTF-8 sequences (each a run of byte ranges) joined by choices; the
// sequences share the instructions of a common first run when compiled
// backwards and of a common last run when compiled forwards. A class costs
// the largest of the three. A counted repetition makes a copy of its operand
// for each count.
constexpr std::uint64_t kStateBytes = 32;
constexpr std::uint64_t kTransitionBytes = 8;
constexpr std::uint64_t kChoiceBytes = kStateBytes + 4;

// One UTF-8 sequence: for each of its n bytes, the range that byte takes.
struct ByteSeq {
    unsigned n = 0;
    std::uint8_t lo[4] = {}, hi[4] = {};
};

std::uint8_t utf8_byte(char32_t c, unsigned n, unsigned k) {
    // A single byte is the character itself. For longer forms byte k takes six bits, the first
    // byte also its length prefix: U+00E9 with n = 2 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
    if (n == 1) return static_cast<std::uint8_t>(c);
    static constexpr std::uint8_t kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
    const unsigned shift = 6 * (n - 1 - k);
    const std::uint32_t bits = static_cast<std::uint32_t>(c >> shift);
    return static_cast<std::uint8_t>(k == 0 ? kLead[n] | bits : 0x80 | (bits & 0x3F));
}

// The sequences that [lo, hi] takes, all of one encoded length n: split until
// every byte of the range's encodings is a range of its own.
void utf8_sequences(char32_t lo, char32_t hi, unsigned n, std::vector<ByteSeq>& out) {
    // Here m covers the bits held by the last i bytes. If lo and hi differ above those bits, the
    // bytes below must run over their full range, which takes lo with these bits clear and hi with
    // them set. U+00E0-U+0120 fails at i = 1 and splits into U+00E0-U+00FF (C3, A0-BF) and
    // U+0100-U+0120 (C4, 80-A0).
    for (unsigned i = 1; i < n; ++i) {
        const char32_t m = (char32_t(1) << (6 * i)) - 1;
        if ((lo & ~m) != (hi & ~m)) {
            if ((lo & m) != 0) {
                utf8_sequences(lo, lo | m, n, out);
                utf8_sequences((lo | m) + 1, hi, n, out);
                return;
            }
            // Cuts off an incomplete last block. By now lo starts a block, so the part before the
            // cut is made of whole blocks and the recursion works on smaller ranges each time.
            if ((hi & m) != m) {
                utf8_sequences(lo, (hi & ~m) - 1, n, out);
                utf8_sequences(hi & ~m, hi, n, out);
                return;
            }
        }
    }
    ByteSeq seq;
    seq.n = n;
    for (unsigned k = 0; k < n; ++k) {
        seq.lo[k] = utf8_byte(lo, n, k);
        seq.hi[k] = utf8_byte(hi, n, k);
    }
    out.push_back(seq);
}

// The instructions of the sequences compiled one way: a trie of byte ranges
// walked from the first byte (backwards) or from the last (forwards).
std::uint64_t shared_runs(const std::vector<ByteSeq>& seqs, bool from_last) {
    // A node is keyed by its parent and byte range, so sequences with the same run share nodes.
    // U+0800-U+FFFF has the sequences E0 A0-BF 80-BF and E1-EF 80-BF 80-BF: six nodes from the
    // first byte, but five from the last, where 80-BF is shared.
    std::map<std::tuple<std::uint32_t, std::uint8_t, std::uint8_t>, std::uint32_t> node;
    for (const ByteSeq& seq : seqs) {
        std::uint32_t at = 0;  // the trie's root
        for (unsigned j = 0; j < seq.n; ++j) {
            const unsigned k = from_last ? seq.n - 1 - j : j;
            const auto key = std::make_tuple(at, seq.lo[k], seq.hi[k]);
            const auto it = node.find(key);
            if (it != node.end()) {
                at = it->second;
            } else {
                // The root has number 0 and no entry in the map, so new nodes are numbered from 1
                // and the map's size is the instruction count.
                at = static_cast<std::uint32_t>(node.size() + 1);
                node.emplace(key, at);
            }
        }
    }
    return node.size();
}

// U+00E0-U+0120 is one range, 32 + 8 = 40 bytes over characters. Over bytes it is two sequences
// with four instructions and one choice, 32 * (4 + 1) = 160, and the larger value counts. For a-z
// the character form wins, 40 against 32.
std::uint64_t set_cost(const Ranges& r) {
    static constexpr char32_t kLast[] = {0x7F, 0x7FF, 0xFFFF, kMaxChar};
    if (r.empty()) return kStateBytes;
    const bool single = r.size() == 1 && r[0].first == r[0].second;
    const std::uint64_t chars = kStateBytes + (single ? 0 : r.size() * kTransitionBytes);
    std::vector<ByteSeq> seqs;
    for (const auto& [lo, hi] : r) {
        char32_t first = 0;
        // Cuts the range where the encoded length changes, since utf8_sequences takes one length
        // at a time. When the range has no characters of length n, a comes out above b and nothing
        // is added.
        for (unsigned n = 1; n <= 4; ++n) {
            const char32_t a = std::max(lo, first), b = std::min(hi, kLast[n - 1]);
            first = kLast[n - 1] + 1;
            if (a <= b) utf8_sequences(a, b, n, seqs);
        }
    }
    const std::uint64_t runs = std::max(shared_runs(seqs, false), shared_runs(seqs, true));
    // Joining s sequences takes s - 1 choices. A non-empty set yields at least one sequence, so
    // the subtraction cannot wrap.
    const std::uint64_t bytes = kStateBytes * (runs + seqs.size() - 1);
    return std::max(chars, bytes);
}

// The parsed pattern, as the line matcher needs it.
enum class Look : std::uint8_t { Begin, End, Word, NotWord, AsciiWord, AsciiNotWord };

struct Node {
    enum class Kind : std::uint8_t { Empty, Set, Look, Concat, Alt, Repeat };
    // Which fields count depends on the kind: look for Look, set for Set, kids for Concat, Alt and
    // Repeat. Repeat has exactly one kid, and its max has no meaning when unbounded is true, so a
    // reader must test unbounded first.
    Kind kind = Kind::Empty;
    grep::Look look = grep::Look::Begin;
    bool unbounded = false;
    std::uint32_t set = 0;  // an index into the sets of the program
    std::uint32_t min = 0, max = 0;
    std::vector<Node> kids;
};

// The line matcher's program: a Thompson automaton over characters.
enum class Op : std::uint8_t { Set, Look, Split, Jump, Match };

struct Inst {
    Op op;
    grep::Look look;
    // Targets are absolute indices into the program. Set and Look have none: control goes on to
    // the next instruction, so the emitting order matters.
    std::uint32_t a, b;  // Set: the set; Split: both targets; Jump: the target
};

}  // namespace

struct LineMatcher::Program {
    std::vector<Inst> code;
    // Set instructions refer to these by index, and the searches in contains() need each of them
    // sorted and disjoint.
    std::vector<Ranges> sets;
    std::size_t max_bytes = std::string_view::npos;
    // Set when the pattern is this literal between the assertions lead and
    // trail (either may be missing).
    std::string literal;
    // The literal fast path in matches() checks these two at the ends of a hit. When the literal
    // is set, at least one of them is present.
    std::optional<grep::Look> lead, trail;
};

namespace {

std::uint32_t here(const LineMatcher::Program& p) { return static_cast<std::uint32_t>(p.code.size()); }

std::uint32_t emit(LineMatcher::Program& p, Op op, std::uint32_t a = 0, std::uint32_t b = 0,
                   grep::Look look = grep::Look::Begin) {
    // The index returned lets the caller fill in a target that is not known yet, as with the exits
    // of an alternation. A target of here(p) + 1 passed to emit means the instruction right after
    // the new one.
    p.code.push_back(Inst{op, look, a, b});
    return here(p) - 1;
}

// Writes a node's instructions; control leaves at the end of them.
void emit_node(LineMatcher::Program& p, const Node& n) {
    switch (n.kind) {
        case Node::Kind::Empty: return;
        case Node::Kind::Set: emit(p, Op::Set, n.set); return;
        case Node::Kind::Look: emit(p, Op::Look, 0, 0, n.look); return;
        case Node::Kind::Concat:
            for (const Node& kid : n.kids) emit_node(p, kid);
            return;
        // Each branch but the last is preceded by a Split and followed by a Jump past the end. For
        // a|b the program is 0: Split 1,3; 1: a; 2: Jump 4; 3: b. The second target of the Split
        // and the Jump's target are patched once the code between has been written.
        case Node::Kind::Alt: {
            std::vector<std::uint32_t> exits;
            for (std::size_t k = 0; k < n.kids.size(); ++k) {
                if (k + 1 == n.kids.size()) {
                    emit_node(p, n.kids[k]);
                    break;
                }
                const std::uint32_t split = emit(p, Op::Split, here(p) + 1);
                emit_node(p, n.kids[k]);
                exits.push_back(emit(p, Op::Jump));
                p.code[split].b = here(p);
            }
            for (std::uint32_t e : exits) p.code[e].a = here(p);
            return;
        }
        case Node::Kind::Repeat: {
            const Node& kid = n.kids[0];
            // Repeating the empty match gives the empty match, so nothing is written, whatever the
            // counts.
            if (kid.kind == Node::Kind::Empty) return;
            if (n.unbounded && n.min == 0) {
                // For a* this gives 0: Split 1,3; 1: a; 2: Jump 0. The Split comes first because
                // zero rounds must be possible.
                const std::uint32_t loop = emit(p, Op::Split, here(p) + 1);
                emit_node(p, kid);
                emit(p, Op::Jump, loop);
                p.code[loop].b = here(p);
                return;
            }
            // With an open end the last required copy doubles as the loop body, so one copy fewer
            // is written here. The case min == 0 has returned already, which keeps the subtraction
            // from wrapping.
            const std::uint32_t fixed = n.unbounded ? n.min - 1 : n.min;
            for (std::uint32_t k = 0; k < fixed; ++k) emit_node(p, kid);
            if (n.unbounded) {
                const std::uint32_t body = here(p);
                emit_node(p, kid);
                // Leads back to the body or onwards: a{2,} becomes 0: a; 1: a; 2: Split 1,3.
                emit(p, Op::Split, body, here(p) + 1);
                return;
            }
            std::vector<std::uint32_t> skips;
            // Every optional copy gets a Split that can leave the whole repetition. For a{2,4} the
            // Splits at 2 and 4 both have 6, the end, as second target. With min == max, including
            // {0}, the loop adds nothing.
            for (std::uint32_t k = n.min; k < n.max; ++k) {
                skips.push_back(emit(p, Op::Split, here(p) + 1));
                emit_node(p, kid);
            }
            for (std::uint32_t s : skips) p.code[s].b = here(p);
            return;
        }
    }
}

bool is_word_char(char32_t c) {
    // The ASCII test comes first so that common text avoids the search through the large Unicode
    // set.
    if (c < 0x80) return std::isalnum(static_cast<int>(c)) || c == '_';
    return contains(unicode_word(), c);
}

bool is_ascii_word_char(char32_t c) { return c < 0x80 && (std::isalnum(static_cast<int>(c)) || c == '_'); }

// A set of instruction indices with constant-time insertion and clearing.
class ThreadSet {
public:
    // n must be the number of instructions in the program. An index goes in at most once between
    // clears, so dense_ cannot run over.
    explicit ThreadSet(std::size_t n) : sparse_(n), dense_(n) {}
    bool insert(std::uint32_t pc) {
        const std::uint32_t i = sparse_[pc];
        // sparse_ may hold values from before the last clear(), so an entry counts only if it
        // points into the used part of dense_ and dense_ points back to the same pc. This is why
        // clear() need only reset the size.
        if (i < size_ && dense_[i] == pc) return false;
        sparse_[pc] = static_cast<std::uint32_t>(size_);
        dense_[size_++] = pc;
        return true;
    }
    void clear() { size_ = 0; }
    std::size_t size() const { return size_; }
    std::uint32_t operator[](std::size_t i) const { return dense_[i]; }

private:
    std::vector<std::uint32_t> sparse_, dense_;
    std::size_t size_ = 0;
};

// What the assertions see at one position of the line: the characters before
// and after it (none at the line's ends).
struct Position {
    std::optional<char32_t> before, after;
};

bool holds(grep::Look look, const Position& at) {
    const auto word = [&](const std::optional<char32_t>& c, bool ascii) {
        // A missing neighbour counts as a non-word character. So Word holds at the start of a line
        // that begins with a letter, while on an empty line Word fails and NotWord holds.
        return c && (ascii ? is_ascii_word_char(*c) : is_word_char(*c));
    };
    switch (look) {
        case grep::Look::Begin: return !at.before;
        case grep::Look::End: return !at.after;
        case grep::Look::Word: return word(at.before, false) != word(at.after, false);
        case grep::Look::NotWord: return word(at.before, false) == word(at.after, false);
        case grep::Look::AsciiWord: return word(at.before, true) != word(at.after, true);
        case grep::Look::AsciiNotWord: return word(at.before, true) == word(at.after, true);
    }
    return false;
}

// A piece of output with the largest product of native counted repetitions
// inside it, its parsed form and its compiled size.
struct Piece {
    std::string text;
    // Carried along because RE2's repetition limit applies to the product of nested counts. Side
    // by side pieces take the maximum, nested ones multiply.
    std::uint64_t repeat = 1;
    Node node;
    std::uint64_t size = 0;
};

class Parser {
public:
    // The pattern is decoded up front, so pos_ and fault positions count characters.
    // describe_syntax_error decodes the same way, and the two must advance alike for the carets to
    // fall in the right place.
    Parser(std::string_view pattern, bool case_insensitive) {
        std::size_t i = 0;
        while (i < pattern.size()) {
            std::size_t len = 0;
            chars_.push_back(utf8::decode_one(pattern.substr(i), &len));
            // A reported length of 0 still moves on by one byte, so the loop is sure to end.
            i += len == 0 ? 1 : len;
        }
        flags_.i = case_insensitive;
    }

    std::optional<Fault> fault;

    std::optional<Translation> run() {
        auto body = alternation();
        if (!body) return std::nullopt;
        // alternation() stops at the end or at a ")", having consumed each "|" itself, so
        // characters left over here can only begin with a stray ")".
        if (pos_ < chars_.size()) {  // a ")" with no group open
            fail(pos_, pos_ + 1, "unopened group");
            return std::nullopt;
        }
        Translation t;
        t.line_form.reserve(body->text.size());
        t.text_form.reserve(body->text.size());
        for (char c : body->text) {
            if (c == kBeginMark) {
                t.line_form += "^";
                t.text_form += "(?m:^)";
            } else if (c == kEndMark) {
                t.line_form += "$";
                // In the text form a line may end in a carriage return and line feed, so an
                // optional \r is accepted before the end of the line.
                t.text_form += "(?:\\x{D}?(?m:$))";
            } else if (c == kWordMark || c == kNotWordMark) {
                t.line_form += "(?:)";
                // Dropping the boundary can only let more lines through, not lose one, as it takes
                // away a condition. The matcher in t.confirm then decides on those lines.
                t.text_form += "(?:)";
            } else {
                t.line_form.push_back(c);
                t.text_form.push_back(c);
            }
        }
        // This form and the confirm matcher are filled in only when look_piece met a Unicode
        // boundary; other patterns are complete in the two forms above.
        if (unicode_boundary_) {
            t.ascii_form.reserve(body->text.size());
            for (char c : body->text) {
                if (c == kBeginMark) {
                    t.ascii_form += "^";
                } else if (c == kEndMark) {
                    t.ascii_form += "$";
                } else if (c == kWordMark) {
                    t.ascii_form += "\\b";
                } else if (c == kNotWordMark) {
                    t.ascii_form += "\\B";
                } else {
                    t.ascii_form.push_back(c);
                }
            }
        }
        // With a "|" at the top level, text from one branch need not occur in a match through
        // another, so no literal is offered. Otherwise the last run is still open and has to be
        // closed before the longest can be taken.
        if (!top_alternation_) {
            close_run();
            t.literal = best_literal_;
            t.literal_fold = best_fold_;
        }
        if (unicode_boundary_) {
            auto program = std::make_unique<LineMatcher::Program>();
            emit_node(*program, body->node);
            // emit_node leaves control at the end of the code it writes, so Match must come
            // directly after it.
            emit(*program, Op::Match);
            program->max_bytes = max_bytes(body->node);
            find_bounded_literal(body->node, *program);
            // max_bytes() and find_bounded_literal() look up characters in sets_, so the move must
            // come after both.
            program->sets = std::move(sets_);
            t.confirm = std::make_shared<LineMatcher>(std::move(program));
        }
        return t;
    }

private:
    // The most bytes a node's matches take (npos: no bound).
    std::size_t max_bytes(const Node& n) const {
        constexpr std::size_t kNone = std::string_view::npos;
        switch (n.kind) {
            case Node::Kind::Empty:
            case Node::Kind::Look: return 0;
            case Node::Kind::Set: {
                // The sets are sorted, so the end of the last range is the largest character and
                // gives the longest encoding. An empty set counts as one byte, which is still an
                // upper bound.
                const char32_t top = sets_[n.set].empty() ? 0 : sets_[n.set].back().second;
                return top < 0x80 ? 1 : top < 0x800 ? 2 : top < 0x10000 ? 3 : 4;
            }
            case Node::Kind::Concat: {
                std::size_t sum = 0;
                for (const Node& kid : n.kids) {
                    const std::size_t k = max_bytes(kid);
                    // A sum that wraps is reported as no bound, since a wrapped number would be
                    // too small.
                    if (k == kNone || sum + k < sum) return kNone;
                    sum += k;
                }
                return sum;
            }
            case Node::Kind::Alt: {
                std::size_t most = 0;
                for (const Node& kid : n.kids) {
                    const std::size_t k = max_bytes(kid);
                    if (k == kNone) return kNone;
                    most = std::max(most, k);
                }
                return most;
            }
            case Node::Kind::Repeat: {
                const std::size_t k = max_bytes(n.kids[0]);
                // An operand that takes no bytes, such as a boundary, stays at 0 however often it
                // repeats, so this test must come before the one for an open end.
                if (k == 0) return 0;
                if (k == kNone || n.unbounded) return kNone;
                // Dividing first shows whether the product would overflow. A set reaching up to
                // U+00E9 takes at most 2 bytes, so three of them take at most 6.
                if (n.max != 0 && k > kNone / n.max) return kNone;
                return k * n.max;
            }
        }
        return kNone;
    }

    // Flattens the concatenations of a node into its parts.
    static void flatten(const Node& n, std::vector<const Node*>& out) {
        // Groups add no node of their own, so a concatenation may sit inside another one;
        // unfolding makes \b(?:foo)\b look like \bfoo\b. The pointers go into the tree and must
        // not outlive it.
        if (n.kind == Node::Kind::Concat) {
            for (const Node& kid : n.kids) flatten(kid, out);
        } else if (n.kind != Node::Kind::Empty) {
            out.push_back(&n);
        }
    }

    // Notes the pattern's literal when it is one, with a word boundary (or
    // its negation) at either end or both and nothing else.
    void find_bounded_literal(const Node& root, LineMatcher::Program& p) const {
        std::vector<const Node*> parts;
        flatten(root, parts);
        const auto boundary = [](const Node* n) {
            return n->kind == Node::Kind::Look && n->look != Look::Begin && n->look != Look::End;
        };
        std::size_t first = 0, last = parts.size();
        std::optional<Look> lead, trail;
        if (first < last && boundary(parts[first])) lead = parts[first++]->look;
        if (first < last && boundary(parts[last - 1])) trail = parts[--last]->look;
        // Without a boundary, or with nothing but boundaries, there is no literal to record, and
        // matches() then runs the automaton.
        if (first == last || (!lead && !trail)) return;
        std::string literal;
        for (std::size_t k = first; k < last; ++k) {
            if (parts[k]->kind != Node::Kind::Set) return;
            const Ranges& r = sets_[parts[k]->set];
            // A part must be a set of exactly one character. Under the i flag a letter is a set of
            // its case variants, so \bfoo\b with that flag goes to the automaton. Leaving early
            // keeps p untouched, as the fields are assigned last.
            if (r.size() != 1 || r[0].first != r[0].second) return;
            utf8::append(literal, r[0].first);
        }
        p.literal = std::move(literal);
        p.lead = lead;
        p.trail = trail;
    }

    std::vector<char32_t> chars_;
    std::size_t pos_ = 0;
    Flags flags_;
    std::set<std::string> names_;
    std::size_t depth_ = 0;
    std::size_t text_size_ = 0;
    // The sets of the parsed pattern, and whether it holds a Unicode word boundary.
    std::vector<Ranges> sets_;
    bool unicode_boundary_ = false;

    // The required literal: the current run of plain characters at the top
    // level and the longest one closed so far.
    bool top_alternation_ = false;
    std::string run_, best_literal_;
    bool run_fold_ = false, best_fold_ = false;
    // The byte length of the character added last, so that a repetition allowing zero copies can
    // take it off the run again. It is 0 right after close_run().
    std::size_t run_last_len_ = 0;

    static std::string nest_reason() {
        return fmt::format("exceed the maximum number of nested parentheses/brackets ({})", kNestLimit);
    }

    void fail(std::size_t start, std::size_t end, std::string reason) {
        // The first fault is kept. Later ones would come from callers unwinding and point at a
        // less exact place.
        if (!fault) fault = Fault{start, end, std::move(reason)};
    }

    bool at_end() const { return pos_ >= chars_.size(); }
    char32_t peek(std::size_t ahead = 0) const {
        // Past the end this returns a value above every character, so comparisons such as peek(1)
        // == ']' are simply false there and need no bounds test.
        return pos_ + ahead < chars_.size() ? chars_[pos_ + ahead] : char32_t(0xFFFFFFFF);
    }

    void skip_blank() {
        if (!flags_.x) return;
        // Blanks and comments may alternate, hence the loop. A comment stops at its line feed,
        // which the next round skips as a blank.
        while (!at_end()) {
            const char32_t c = peek();
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
                ++pos_;
            } else if (c == '#') {
                while (!at_end() && peek() != '\n') ++pos_;
            } else {
                break;
            }
        }
    }

    void close_run() {
        if (run_.size() > best_literal_.size()) {
            best_literal_ = run_;
            best_fold_ = run_fold_;
        }
        run_.clear();
        run_fold_ = false;
        run_last_len_ = 0;
    }

    // A plain character at the top level joins the literal run.
    void note_literal(char32_t c) {
        // Characters inside a group are left out, since the group may be repeated or hold
        // alternatives. concat() closes the run after a group, so text on its two sides is not
        // joined.
        if (depth_ != 0) return;
        if (flags_.i) {
            const auto* orbit = orbit_of(c);
            bool ascii = c < 0x80;
            if (orbit)
                for (char32_t m : *orbit) ascii = ascii && m < 0x80;
            // Under the i flag only characters whose variants are ASCII join a run. In (?i)task
            // the t and a form "ta"; s ends it because of its variant U+017F, and k does not join
            // because of U+212A.
            if (!ascii) {
                close_run();
                return;
            }
            if (orbit) run_fold_ = true;
        }
        const std::size_t before = run_.size();
        utf8::append(run_, c);
        run_last_len_ = run_.size() - before;
    }

    bool grow(std::size_t n) {
        // A group's text is added again at each enclosing level, so this total bounds the copying
        // done while parsing and may exceed the length of the finished text. The empty reason
        // stands for the size limit.
        text_size_ += n;
        if (text_size_ > kSizeLimit) {
            fail(0, 0, "");
            return false;
        }
        return true;
    }

    // A class: its RE2 text, and a set of the program (no line feed, no surrogate).
    Piece set_piece(const Ranges& r) {
        Piece out;
        out.text = class_text(r);
        Ranges kept = subtracted(r, Ranges{{'\n', '\n'}, {0xD800, 0xDFFF}});
        out.size = set_cost(kept);
        out.node.kind = Node::Kind::Set;
        // Sets are only appended, so an index handed out stays valid. A repeated node keeps its
        // one index however many copies emit_node writes.
        out.node.set = static_cast<std::uint32_t>(sets_.size());
        sets_.push_back(std::move(kept));
        return out;
    }

    // One character as written, its case variants too under the i flag.
    Piece literal_piece(char32_t c) {
        if (flags_.i) {
            // With variants the character becomes a class, so k under the i flag is written as a
            // set of K, k and U+212A. One without variants, such as a digit, goes on as a plain
            // literal.
            if (const auto* orbit = orbit_of(c)) {
                Ranges r;
                for (char32_t m : *orbit) r.emplace_back(m, m);
                return set_piece(normalized(r));
            }
        }
        Piece out = set_piece(Ranges{{c, c}});
        std::string bytes;
        utf8::append(bytes, c);
        // A literal takes one instruction per byte of its encoding: 32 for a, 64 for U+00E9.
        out.size = kStateBytes * bytes.size();
        return out;
    }

    // An assertion. RE2 takes the anchors and the ASCII word boundary as they
    // are; a Unicode boundary is relaxed there to the empty match and left to
    // the line matcher.
    Piece look_piece(Look look) {
        Piece out;
        switch (look) {
            case Look::Begin: out.text = std::string(1, kBeginMark); break;
            case Look::End: out.text = std::string(1, kEndMark); break;
            case Look::AsciiWord: out.text = "\\b"; break;
            case Look::AsciiNotWord: out.text = "\\B"; break;
            case Look::Word:
            case Look::NotWord:
                out.text = std::string(1, look == Look::Word ? kWordMark : kNotWordMark);
                unicode_boundary_ = true;
                break;
        }
        out.size = kStateBytes;
        out.node.kind = Node::Kind::Look;
        out.node.look = look;
        return out;
    }

    // Adds a piece's compiled size to another's, failing past the limit.
    bool add_size(Piece& to, std::uint64_t size) {
        // The sum is checked at every addition, so it stays small enough that it cannot wrap
        // before the comparison.
        to.size += size;
        if (to.size > kSizeLimit) {
            fail(0, 0, "");
            return false;
        }
        return true;
    }

    std::optional<Piece> alternation() {
        std::vector<Piece> branches;
        for (;;) {
            auto branch = concat();
            if (!branch) return std::nullopt;
            branches.push_back(std::move(*branch));
            if (!at_end() && peek() == '|') {
                if (depth_ == 0) top_alternation_ = true;
                ++pos_;
                continue;
            }
            break;
        }
        if (branches.size() == 1) return std::move(branches[0]);
        Piece out;
        out.node.kind = Node::Kind::Alt;
        for (std::size_t b = 0; b < branches.size(); ++b) {
            if (b) out.text.push_back('|');
            // An empty branch matches the empty string, and writing (?:) states that explicitly
            // instead of leaving nothing next to the "|".
            out.text += branches[b].text.empty() ? "(?:)" : branches[b].text;
            out.repeat = std::max(out.repeat, branches[b].repeat);
            // Each branch pays for one choice: a|b costs (32 + 36) + (32 + 36) = 136. A single
            // branch has returned above and pays nothing.
            if (!add_size(out, branches[b].size + kChoiceBytes)) return std::nullopt;
            out.node.kids.push_back(std::move(branches[b].node));
        }
        return out;
    }

    std::optional<Piece> concat() {
        Piece out;
        std::vector<Node> kids;
        for (;;) {
            skip_blank();
            // Neither "|" nor ")" is consumed here. alternation() takes the first, and group() or
            // run() deals with the second.
            if (at_end() || peek() == '|' || peek() == ')') break;
            const std::size_t start = pos_;
            bool plain = false;
            auto atom = this->atom(plain);
            if (!atom) return std::nullopt;
            // group() signals a bare flag group through flag_only_, since its empty Piece cannot
            // be told from other empty results by itself. The signal must be cleared here, or a
            // later empty atom would be taken for a flag group.
            if (atom->text.empty() && !plain && pos_ > start && chars_[start] == '(' && flag_only_) {
                // A bare flag group like (?i) takes no repetition.
                flag_only_ = false;
                // Ends the run so that characters read under different flags are not put into one
                // literal.
                if (depth_ == 0) close_run();
                skip_blank();
                if (!at_end() && (peek() == '*' || peek() == '+' || peek() == '?' || peek() == '{')) {
                    fail(pos_, pos_ + 1, "repetition operator missing expression");
                    return std::nullopt;
                }
                continue;
            }
            if (!plain && depth_ == 0) close_run();
            // Each repetition of a repetition nests one level deeper.
            for (std::size_t stacked = 1;; ++stacked) {
                skip_blank();
                if (at_end()) break;
                const char32_t q = peek();
                if (q != '*' && q != '+' && q != '?' && q != '{') break;
                if (depth_ + stacked > kNestLimit) {
                    fail(pos_, pos_ + 1, nest_reason());
                    return std::nullopt;
                }
                // A suffix may follow another, as in a{2}{3}; each round wraps the piece built so
                // far, so the node, text and size grow from the inside out.
                if (!repetition(*atom, plain)) return std::nullopt;
                plain = false;
            }
            if (!grow(atom->text.size()) || !add_size(out, atom->size)) return std::nullopt;
            out.text += atom->text;
            out.repeat = std::max(out.repeat, atom->repeat);
            // Empty nodes are dropped and a lone part is used without a Concat around it, which
            // keeps the tree shallow. If nothing is left, the node keeps its default kind, Empty.
            if (atom->node.kind != Node::Kind::Empty) kids.push_back(std::move(atom->node));
        }
        if (kids.size() == 1) {
            out.node = std::move(kids[0]);
        } else if (!kids.empty()) {
            out.node.kind = Node::Kind::Concat;
            out.node.kids = std::move(kids);
        }
        return out;
    }

    bool flag_only_ = false;

    std::optional<std::uint64_t> decimal() {
        skip_blank();
        const std::size_t start = pos_;
        std::uint64_t v = 0;
        while (!at_end() && peek() >= '0' && peek() <= '9') {
            v = v * 10 + (peek() - '0');
            // Checked after each digit, so v is at most 0xFFFFFFFF before the next multiplication
            // and cannot overflow. It also guarantees that the counts fit the 32-bit fields of
            // Node.
            if (v > 0xFFFFFFFFu) {
                fail(start, pos_ + 1, "decimal literal invalid");
                return std::nullopt;
            }
            ++pos_;
        }
        if (pos_ == start) {
            fail(start, start + (at_end() ? 0 : 1), "repetition quantifier expects a valid decimal");
            return std::nullopt;
        }
        skip_blank();
        return v;
    }

    // Applies the repetition at pos_ to the piece.
    bool repetition(Piece& atom, bool plain) {
        const std::size_t start = pos_;
        const char32_t op = chars_[pos_++];
        std::uint64_t min = 0, max = 0;
        bool unbounded = false;
        if (op == '*') {
            unbounded = true;
        } else if (op == '+') {
            min = 1;
            unbounded = true;
        } else if (op == '?') {
            max = 1;
        } else {
            if (at_end()) {
                fail(start, pos_, "unclosed counted repetition");
                return false;
            }
            auto lo = decimal();
            if (!lo) return false;
            // A single number sets both ends, so {3} means exactly three. A comma then either
            // opens the end, as in {3,}, or replaces max, as in {3,5}. The first number is
            // required, so {,5} is refused by decimal().
            min = max = *lo;
            if (!at_end() && peek() == ',') {
                ++pos_;
                skip_blank();
                if (!at_end() && peek() == '}') {
                    unbounded = true;
                } else {
                    auto hi = decimal();
                    if (!hi) return false;
                    max = *hi;
                }
            }
            if (at_end() || peek() != '}') {
                fail(start, pos_, "unclosed counted repetition");
                return false;
            }
            ++pos_;
            if (!unbounded && min > max) {
                fail(start, pos_, "invalid repetition count range, the start must be <= the end");
                return false;
            }
        }
        if (!at_end() && peek() == '?') ++pos_;  // lazy: the same lines match
        if (plain && depth_ == 0) {
            // A character that may occur zero times must leave the run. In colou?r the run "colou"
            // is cut to "colo" before it is closed; in ab+c the b stays and the run closes as
            // "ab".
            if (min == 0) run_.resize(run_.size() - run_last_len_);
            close_run();
        }
        // Every copy counts: the fixed ones, each optional one with its choice,
        // and for an open end one copy (or the last fixed one) that loops.
        const std::uint64_t copies = unbounded ? std::max<std::uint64_t>(min, 1) : max;
        // For a{2,5} this is 5 copies and 3 choices, 5 * 32 + 3 * 36 = 268. For a{3,} it is 3
        // copies and 1 choice, 132, and for a{0} both are zero.
        const std::uint64_t choices = unbounded ? 1 : max - min;
        // The division comes before the multiplication so that a huge count is refused and not
        // wrapped into a small size. A size of 0 is left out, as it would divide by zero.
        if (atom.size != 0 && copies > kSizeLimit / atom.size) {
            fail(0, 0, "");
            return false;
        }
        atom.size = atom.size * copies + choices * kChoiceBytes;
        if (atom.size > kSizeLimit) {
            fail(0, 0, "");
            return false;
        }
        Node rep;
        rep.kind = Node::Kind::Repeat;
        rep.min = static_cast<std::uint32_t>(min);
        rep.max = static_cast<std::uint32_t>(max);
        rep.unbounded = unbounded;
        rep.kids.push_back(std::move(atom.node));
        atom.node = std::move(rep);

        const std::string inner = "(?:" + atom.text + ")";
        const std::uint64_t count = unbounded ? min : max;
        // Counts of 0 and 1, which include *, + and ?, add no factor to RE2's product. A count of
        // 50 around one of 10 gives 500 and stays native; 50 around 50 gives 2500 and is spelt out
        // below.
        if (count <= 1 || atom.repeat * count <= kRe2MaxRepeat) {
            std::string op_text;
            if (unbounded) {
                op_text = min == 0 ? "*" : min == 1 ? "+" : fmt::format("{{{},}}", min);
            } else if (min == max) {
                op_text = fmt::format("{{{}}}", min);
            } else {
                op_text = fmt::format("{{{},{}}}", min, max);
            }
            atom.text = inner + op_text;
            if (count > 1) atom.repeat *= count;
            // The 4 stands for the "(?:" and ")" just put around the text. The operand's own
            // length is counted in concat().
            return grow(op_text.size() + 4);
        }
        // Too many for RE2 at once: spelt out as copies, which match the same lines.
        const std::uint64_t spelt = unbounded ? min + 1 : max;
        // The copies are checked against the limit before the text is built, the division guarding
        // the product that follows. The extra 1 in each copy is room for its "?" or "*".
        if (spelt > kSizeLimit / std::max<std::size_t>(inner.size(), 1) || !grow(spelt * (inner.size() + 1))) {
            fail(0, 0, "");
            return false;
        }
        std::string out;
        // For x{1001,} this writes 1001 copies and then one with "*"; for an upper bound, min
        // plain copies and max - min optional ones. The repeat factor stays as it was, because the
        // copies are not a counted repetition to RE2.
        for (std::uint64_t k = 0; k < min; ++k) out += inner;
        if (unbounded) {
            out += inner + "*";
        } else {
            for (std::uint64_t k = min; k < max; ++k) out += inner + "?";
        }
        atom.text = std::move(out);
        return true;
    }

    std::optional<Piece> atom(bool& plain) {
        const std::size_t start = pos_;
        const char32_t c = chars_[pos_];
        switch (c) {
            case '(': return group();
            case '[': {
                auto set = bracket_class();
                if (!set) return std::nullopt;
                return set_piece(*set);
            }
            case '.':
                ++pos_;
                // The full range is given here and set_piece removes the line feed, so "." does
                // not cross a line.
                return set_piece(Ranges{{0, kMaxChar}});
            case '^':
                ++pos_;
                return look_piece(Look::Begin);
            case '$':
                ++pos_;
                return look_piece(Look::End);
            case '*':
            case '+':
            case '?':
            case '{':
                fail(start, start + 1, "repetition operator missing expression");
                return std::nullopt;
            case '\\': return escape(plain);
            default:
                ++pos_;
                // Tells concat() that the run was handled by note_literal and must not be closed,
                // so that neighbouring characters form one literal. A "]" or "}" outside a class
                // arrives here as a plain character.
                plain = true;
                note_literal(c);
                return literal_piece(c);
        }
    }

    // The flags of "(?flags:" or "(?flags)"; pos_ is after the "?".
    bool read_flags(Flags& f, bool& scoped) {
        bool negate = false, any_after_negate = false;
        std::size_t negate_at = 0;
        std::set<char32_t> seen;
        for (;;) {
            if (at_end()) {
                fail(pos_, pos_, "expected flag but got end of regex");
                return false;
            }
            const char32_t c = peek();
            if (c == ')' && seen.empty() && !negate) {
                // "(?)" sets no flag: read as a "?" with nothing to repeat.
                fail(pos_ - 1, pos_ - 1, "repetition operator missing expression");
                return false;
            }
            if (c == ':' || c == ')') {
                if (negate && !any_after_negate) {
                    fail(negate_at, negate_at + 1, "dangling flag negation operator");
                    return false;
                }
                scoped = c == ':';
                ++pos_;
                return true;
            }
            if (c == '-') {
                if (negate) {
                    fail(pos_, pos_ + 1, "flag negation operator repeated");
                    return false;
                }
                negate = true;
                negate_at = pos_++;
                continue;
            }
            // The set covers both sides of the "-", so (?i-i) is refused as a duplicate as well.
            if (!seen.insert(c).second) {
                fail(pos_, pos_ + 1, "duplicate flag");
                return false;
            }
            const bool on = !negate;
            switch (c) {
                case 'i': f.i = on; break;
                case 'x': f.x = on; break;
                case 'u': f.u = on; break;
                case 'm':
                case 's':
                case 'U': break;  // one line at a time, and laziness does not change which lines match
                default: fail(pos_, pos_ + 1, "unrecognized flag"); return false;
            }
            if (negate) any_after_negate = true;
            ++pos_;
        }
    }

    std::optional<Piece> group() {
        const std::size_t open = pos_;
        ++pos_;
        // Parentheses and brackets share one depth, which bounds the recursion. On a failure
        // depth_ is left as it is, since the parse ends there.
        if (++depth_ > kNestLimit) {
            fail(open, open + 1, nest_reason());
            return std::nullopt;
        }
        const Flags outer = flags_;
        bool captures = true;
        if (!at_end() && peek() == '?') {
            const char32_t a = peek(1), b = peek(2);
            // Look-around must be recognised before the named group, because (?<= and (?<! also
            // begin with (?<.
            if (a == '=' || a == '!' || (a == '<' && (b == '=' || b == '!'))) {
                fail(open, open + (a == '<' ? 4 : 3), "look-around, including look-ahead and look-behind, is not supported");
                return std::nullopt;
            }
            if ((a == 'P' && b == '<') || a == '<') {
                pos_ += a == 'P' ? 3 : 2;
                if (!group_name()) return std::nullopt;
            } else {
                captures = false;
                ++pos_;
                bool scoped = false;
                Flags f = flags_;
                if (!read_flags(f, scoped)) return std::nullopt;
                if (!scoped) {
                    // A bare flag group changes the flags for the rest of the enclosing group.
                    flags_ = f;
                    --depth_;
                    flag_only_ = true;
                    return Piece{};
                }
                flags_ = f;
            }
        }
        auto body = alternation();
        if (!body) return std::nullopt;
        if (at_end() || peek() != ')') {
            fail(open, open + 1, "unclosed group");
            return std::nullopt;
        }
        ++pos_;
        --depth_;
        flags_ = outer;
        // Groups are written without capturing, as the captures are not used for choosing lines.
        // The wrapping keeps an inner "|" from spreading over the text around it.
        body->text = "(?:" + body->text + ")";
        // The size model still charges a capturing group, named or not, for its two boundary
        // instructions, although the RE2 text has none.
        if (captures && !add_size(*body, 2 * kStateBytes)) return std::nullopt;
        return body;
    }

    bool group_name() {
        const std::size_t start = pos_;
        std::string name;
        for (;;) {
            if (at_end()) {
                fail(start, pos_, "unclosed capture group name");
                return false;
            }
            const char32_t c = peek();
            if (c == '>') break;
            const bool ok = c < 0x80 ? (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' ||
                                        c == '[' || c == ']')
                                     : u_isalnum(static_cast<UChar32>(c));
            // The first character must not be an ASCII digit. The name serves only to find
            // duplicates and does not reach the RE2 text.
            if (!ok || (pos_ == start && c >= '0' && c <= '9')) {
                fail(pos_, pos_ + 1, "invalid capture group character");
                return false;
            }
            utf8::append(name, c);
            ++pos_;
        }
        if (name.empty()) {
            fail(start, start + 1, "empty capture group name");
            return false;
        }
        if (!names_.insert(name).second) {
            fail(start, pos_, "duplicate capture group name");
            return false;
        }
        ++pos_;
        return true;
    }

    // Hex digits of \x, \u and \U: a fixed count, or any count in braces.
    std::optional<char32_t> hex_escape(std::size_t start, std::size_t digits) {
        auto is_hex = [](char32_t c) { return c < 0x80 && std::isxdigit(static_cast<unsigned char>(c)); };
        std::uint64_t v = 0;
        if (!at_end() && peek() == '{') {
            const std::size_t brace = pos_++;
            std::size_t n = 0;
            while (!at_end() && peek() != '}') {
                if (!is_hex(peek())) {
                    fail(pos_, pos_ + 1, "invalid hexadecimal digit");
                    return std::nullopt;
                }
                v = v * 16 + std::stoul(std::string(1, static_cast<char>(peek())), nullptr, 16);
                // Holding the value just above the last code point lets a brace form have any
                // number of digits without overflow; the final check then refuses it.
                if (v > 0x10FFFF) v = 0x110000;
                ++pos_;
                ++n;
            }
            if (at_end()) {
                fail(brace, pos_, "unclosed counted repetition");
                return std::nullopt;
            }
            if (n == 0) {
                fail(brace, pos_ + 1, "hexadecimal literal empty");
                return std::nullopt;
            }
            ++pos_;
        } else {
            for (std::size_t k = 0; k < digits; ++k) {
                if (at_end()) {
                    fail(start, pos_, "incomplete escape sequence, reached end of pattern prematurely");
                    return std::nullopt;
                }
                if (!is_hex(peek())) {
                    fail(pos_, pos_ + 1, "invalid hexadecimal digit");
                    return std::nullopt;
                }
                v = v * 16 + std::stoul(std::string(1, static_cast<char>(peek())), nullptr, 16);
                ++pos_;
            }
        }
        // Surrogates are code points but not characters that UTF-8 can encode, so they are refused
        // together with values that are too large.
        if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
            fail(start, pos_, "hexadecimal literal is not a Unicode scalar value");
            return std::nullopt;
        }
        return static_cast<char32_t>(v);
    }

    std::optional<Ranges> unicode_class(std::size_t start, bool negate) {
        std::string name;
        if (at_end()) {
            fail(start, pos_, "incomplete escape sequence, reached end of pattern prematurely");
            return std::nullopt;
        }
        if (peek() == '{') {
            const std::size_t brace = pos_++;
            while (!at_end() && peek() != '}') utf8::append(name, chars_[pos_++]);
            if (at_end()) {
                fail(brace, pos_, "invalid Unicode character class");
                return std::nullopt;
            }
            ++pos_;
        } else {
            utf8::append(name, chars_[pos_++]);
        }
        // The caret flips the negation that \P may have set already, so \P{^L} means the same as
        // \p{L}.
        if (!name.empty() && name[0] == '^') {
            negate = !negate;
            name.erase(0, 1);
        }
        std::optional<Ranges> set;
        const auto eq = name.find_first_of("=:");
        if (eq != std::string::npos) {
            std::string key = name.substr(0, eq), value = name.substr(eq + 1);
            // In gc!=L the "=" is found first, and the "!" before it flips the negation and is
            // taken off the key.
            if (eq > 0 && name[eq - 1] == '!') {
                negate = !negate;
                key.pop_back();
            }
            set = property_set("[\\p{" + key + "=" + value + "}]");
            if (!set) {
                fail(start, pos_, "Unicode property value not found");
                return std::nullopt;
            }
        } else {
            // A bare name is tried as a general category, then as a script, then as a property of
            // its own. L is found by the first form, Greek by the second, Alphabetic by the third.
            for (const char* form : {"[\\p{gc=%}]", "[\\p{sc=%}]", "[\\p{%}]"}) {
                std::string expr = form;
                expr.replace(expr.find('%'), 1, name);
                // Characters with a meaning in ICU's set syntax would change the expression the
                // name is put into, so such a name is not looked up and ends as not found.
                if (name.find_first_of("[]\\{}$&-") == std::string::npos) set = property_set(expr);
                if (set) break;
            }
            if (!set) {
                fail(start, pos_, "Unicode property not found");
                return std::nullopt;
            }
        }
        // Closing before negating matters: under the i flag \P{Lu} leaves out a, because its
        // variant A is in Lu. The other order would keep a and then bring A back in.
        Ranges r = flags_.i ? case_closed(*set) : *set;
        return negate ? negated(r) : r;
    }

    Ranges perl_class(char32_t c) {
        // Setting bit 0x20 turns an ASCII capital into its small letter, so D and d pick the same
        // set and the comparison below tells whether to negate it.
        const char32_t lower = c | 0x20;
        Ranges r;
        if (flags_.u) {
            r = lower == 'd' ? unicode_digit() : lower == 's' ? unicode_space() : unicode_word();
        } else {
            r = *ascii_class(lower == 'd' ? "digit" : lower == 's' ? "space" : "word");
        }
        return c == lower ? r : negated(r);
    }

    // A backslash escape outside a class.
    std::optional<Piece> escape(bool& plain) {
        const std::size_t start = pos_++;
        if (at_end()) {
            fail(start, pos_, "incomplete escape sequence, reached end of pattern prematurely");
            return std::nullopt;
        }
        const char32_t c = chars_[pos_];
        switch (c) {
            case 'A': ++pos_; return look_piece(Look::Begin);
            case 'z': ++pos_; return look_piece(Look::End);
            case 'b': ++pos_; return look_piece(flags_.u ? Look::Word : Look::AsciiWord);
            case 'B': ++pos_; return look_piece(flags_.u ? Look::NotWord : Look::AsciiNotWord);
            case 'd': case 'D': case 's': case 'S': case 'w': case 'W':
                ++pos_;
                return set_piece(flags_.i ? case_closed(perl_class(c)) : perl_class(c));
            case 'p': case 'P': {
                ++pos_;
                auto set = unicode_class(start, c == 'P');
                if (!set) return std::nullopt;
                return set_piece(*set);
            }
            default: break;
        }
        auto lit = escaped_char(start);
        if (!lit) return std::nullopt;
        plain = true;
        note_literal(*lit);
        return literal_piece(*lit);
    }

    // The character that an escape names (pos_ at the character after "\").
    std::optional<char32_t> escaped_char(std::size_t start) {
        const char32_t c = chars_[pos_++];
        switch (c) {
            case 'a': return 0x07;
            case 'f': return 0x0C;
            case 't': return '\t';
            case 'n': return '\n';
            case 'r': return '\r';
            case 'v': return 0x0B;
            case 'x': return hex_escape(start, 2);
            case 'u': return hex_escape(start, 4);
            case 'U': return hex_escape(start, 8);
            default: break;
        }
        // Digits are caught before the general case so that \1 gets its own message.
        if (c >= '0' && c <= '9') {
            fail(start, pos_, "backreferences are not supported");
            return std::nullopt;
        }
        // Escaped ASCII punctuation, blanks and control characters stand for themselves. Letters
        // without a meaning are refused, as are \< and \>.
        if (is_meta_ascii(c) && c != '<' && c != '>') return c;
        fail(start, pos_, "unrecognized escape sequence");
        return std::nullopt;
    }

    // One character or Perl/Unicode class inside brackets; sets `single` for a character.
    std::optional<Ranges> class_item(std::optional<char32_t>& single) {
        single.reset();
        const std::size_t start = pos_;
        if (peek() == '\\') {
            ++pos_;
            if (at_end()) {
                fail(start, pos_, "incomplete escape sequence, reached end of pattern prematurely");
                return std::nullopt;
            }
            const char32_t c = peek();
            switch (c) {
                case 'd': case 'D': case 's': case 'S': case 'w': case 'W':
                    ++pos_;
                    return perl_class(c);
                case 'p': case 'P':
                    ++pos_;
                    return unicode_class(start, c == 'P');
                case 'A': case 'z': case 'b': case 'B':
                    fail(start, pos_ + 1, "invalid escape sequence found in character class");
                    return std::nullopt;
                default: break;
            }
            auto ch = escaped_char(start);
            if (!ch) return std::nullopt;
            // bracket_class() looks at this to decide whether the item can be an end of a range; a
            // class such as \d leaves it empty.
            single = *ch;
            return Ranges{{*ch, *ch}};
        }
        const char32_t c = chars_[pos_++];
        single = c;
        return Ranges{{c, c}};
    }

    // "[" at pos_: a bracket class with its items, nested classes and set operations.
    std::optional<Ranges> bracket_class() {
        const std::size_t open = pos_++;
        if (++depth_ > kNestLimit) {
            fail(open, open + 1, nest_reason());
            return std::nullopt;
        }
        bool negate = false;
        if (!at_end() && peek() == '^') {
            negate = true;
            ++pos_;
        }
        Ranges acc, current;
        enum class Op { None, And, Minus, Tilde } pending = Op::None;
        bool first = true;
        auto unclosed = [&] {
            fail(open, open + 1, "unclosed character class");
            return std::nullopt;
        };
        // Applies the waiting operator to what has been gathered so far. Operators have equal rank
        // and run from left to right: [a-z&&[aeiou]--e] first gives the five vowels and then a, i,
        // o, u.
        auto combine = [&] {
            switch (pending) {
                case Op::None: acc = current; break;
                case Op::And: acc = intersected(acc, current); break;
                case Op::Minus: acc = subtracted(acc, current); break;
                case Op::Tilde: acc = sym_diff(acc, current); break;
            }
            current.clear();
        };
        for (;;) {
            skip_blank();
            if (at_end()) return unclosed();
            const char32_t c = peek();
            if (c == ']' && !first) {
                ++pos_;
                break;
            }
            // A "]" or "-" in first place is a plain character.
            if (first && (c == ']' || c == '-')) {
                first = false;
                ++pos_;
                // The jump back to the loop passes over the range test, so a "]" or "-" in first
                // place does not start a range.
                current = united(current, Ranges{{c, c}});
                continue;
            }
            first = false;
            if ((c == '&' || c == '~' || c == '-') && peek(1) == c) {
                pos_ += 2;
                const Op op = c == '&' ? Op::And : c == '-' ? Op::Minus : Op::Tilde;
                // Before the first operator the items read so far are the left operand. At a later
                // one the earlier operator has to be worked out first.
                if (pending == Op::None) {
                    acc = current;
                } else {
                    combine();
                }
                current.clear();
                pending = op;
                continue;
            }
            if (c == '[') {
                // An ASCII class [:name:] or [:^name:], else a nested class.
                if (peek(1) == ':') {
                    // Looks ahead with k and leaves pos_ alone, so that text which turns out not
                    // to be [:name:] can be read from the start as a nested class.
                    std::size_t k = pos_ + 2;
                    bool neg = false;
                    if (k < chars_.size() && chars_[k] == '^') {
                        neg = true;
                        ++k;
                    }
                    std::string name;
                    while (k < chars_.size() && chars_[k] < 0x80 && std::isalpha(static_cast<unsigned char>(chars_[k])))
                        name.push_back(static_cast<char>(chars_[k++]));
                    if (k + 1 < chars_.size() && chars_[k] == ':' && chars_[k + 1] == ']') {
                        auto set = ascii_class(name);
                        if (!set) {
                            fail(pos_, k + 2, "invalid ASCII character class");
                            return std::nullopt;
                        }
                        pos_ = k + 2;
                        Ranges r = flags_.i ? case_closed(*set) : *set;
                        current = united(current, neg ? negated(r) : r);
                        continue;
                    }
                }
                auto nested = bracket_class();
                if (!nested) return std::nullopt;
                current = united(current, *nested);
                continue;
            }
            std::optional<char32_t> lo;
            const std::size_t item_start = pos_;
            auto item = class_item(lo);
            if (!item) return std::nullopt;
            skip_blank();
            // A "-" just before the closing "]" is a plain character, so [a-] holds a and "-". One
            // followed by another "-" is the difference operator and is left for the next round.
            if (!at_end() && peek() == '-' && peek(1) != ']' && peek(1) != '-' && pos_ + 1 < chars_.size()) {
                ++pos_;
                skip_blank();
                std::optional<char32_t> hi;
                auto end_item = class_item(hi);
                if (!end_item) return std::nullopt;
                if (!lo || !hi) {
                    fail(item_start, pos_, "invalid range boundary, must be a literal");
                    return std::nullopt;
                }
                if (*lo > *hi) {
                    fail(item_start, pos_, "invalid character class range, the start must be <= the end");
                    return std::nullopt;
                }
                Ranges r{{*lo, *hi}};
                current = united(current, flags_.i ? case_closed(r) : r);
                continue;
            }
            // Only a single character is closed here; a Unicode class under the i flag was closed
            // in unicode_class().
            current = united(current, flags_.i && lo ? case_closed(*item) : *item);
        }
        // Works out the last operator, or without one copies the items into acc, which is the
        // result.
        combine();
        --depth_;
        // The members were closed under case before this, so under the i flag [^k] leaves out K
        // and U+212A as well.
        return negate ? negated(acc) : acc;
    }
};

}  // namespace

std::string describe_syntax_error(std::string_view pattern, std::size_t start, std::size_t end,
                                  std::string_view reason) {
    // Each character's line and column (1-based, in characters), and one
    // position past the end.
    std::vector<std::string> lines{std::string()};
    std::vector<std::pair<std::size_t, std::size_t>> where;
    std::size_t i = 0;
    while (i < pattern.size()) {
        std::size_t len = 0;
        const char32_t c = utf8::decode_one(pattern.substr(i), &len);
        where.emplace_back(lines.size(), where.empty() || where.back().first != lines.size() ? 1 : 0);
        i += len == 0 ? 1 : len;
        if (c == '\n') {
            lines.emplace_back();
        } else {
            utf8::append(lines.back(), c);
        }
    }
    // Columns: recount per line.
    {
        std::size_t line = 0, col = 0;
        for (auto& w : where) {
            if (w.first != line) {
                line = w.first;
                col = 0;
            }
            // Numbers the characters of a line from 1. A line feed belongs to the line it ends, so
            // it gets the column after the last visible character.
            w.second = ++col;
        }
        // The position past the end falls on column 1 of a new line if the pattern ends in a line
        // feed, else one column after the last character. It is what a fault at the end of the
        // pattern points to.
        const bool after_feed = !pattern.empty() && pattern.back() == '\n';
        where.emplace_back(lines.size(), after_feed ? 1 : col + 1);
    }
    const bool multi = pattern.find('\n') != std::string_view::npos;
    // Lines as a line reader gives them: no empty line after a final line feed,
    // a carriage return before the line feed dropped.
    if (lines.size() > 1 && lines.back().empty()) lines.pop_back();
    for (auto& l : lines)
        if (!l.empty() && l.back() == '\r') l.pop_back();
    const std::size_t count = pattern.empty() ? 0 : lines.size();
    // The width of the line numbers, or 0 for one line, which is indented by four spaces instead.
    // The row of carets below uses the same indent, so the two must change together.
    const std::size_t width = count <= 1 ? 0 : std::to_string(count).size();
    // Both ends are held within the recorded positions, the last of which is past the end. where
    // is not empty even for an empty pattern, so the subtraction is sound.
    start = std::min(start, where.size() - 1);
    end = std::min(std::max(end, start), where.size() - 1);
    const auto [sline, scol] = where[start];
    const auto [eline, ecol] = where[end];
    const bool one_line_span = sline == eline;

    std::string out = "regex parse error:\n";
    const std::string rule(79, '~');
    if (multi) out += rule + "\n";
    for (std::size_t l = 0; l < std::max<std::size_t>(count, 1); ++l) {
        if (count == 0 && !multi) {
            out += "    \n";
        } else if (l >= lines.size()) {
            break;
        }
        if (count != 0) {
            out += width == 0 ? std::string("    ") : fmt::format("{:>{}}: ", l + 1, width);
            out += lines[l];
            out += "\n";
        }
        // For a(b with an unclosed group the span is characters 1 to 2, columns 2 to 3: four
        // spaces of indent, one more, then one caret under the parenthesis.
        if (one_line_span && sline == l + 1) {
            out += std::string(width == 0 ? 4 : width + 2, ' ');
            out += std::string(scol - 1, ' ');
            // An empty span, such as one at the end of the pattern, still shows one caret.
            out += std::string(std::max<std::size_t>(1, ecol - scol), '^');
            out += "\n";
        }
    }
    if (multi) {
        out += rule + "\n";
        // Carets cannot show a span over several lines, so it is given in words. The end is
        // exclusive, and so the column before it is named when there is one.
        if (!one_line_span)
            out += fmt::format("on line {} (column {}) through line {} (column {})\n", sline, scol, eline,
                               ecol > 1 ? ecol - 1 : ecol);
    }
    out += "error: ";
    out += reason;
    return out;
}

struct LineMatcher::Scratch {
    // Kept between calls to save allocating for each line. matches_within() overwrites it, so one
    // matcher must not run two such calls at the same time.
    ThreadSet current, next;
    std::vector<std::uint32_t> stack;
};

// Both thread sets are sized from the program, so the class must declare program_ before scratch_:
// members are initialised in the order of declaration.
LineMatcher::LineMatcher(std::unique_ptr<const Program> program)
    : program_(std::move(program)),
      scratch_(new Scratch{ThreadSet(program_->code.size()), ThreadSet(program_->code.size()), {}}) {}

// Defined here because Program and Scratch are complete types at this point, which destroying
// objects of these types requires.
LineMatcher::~LineMatcher() = default;

namespace {

// The character that ends just before pos (valid UTF-8 assumed), or none at
// the line's start.
std::optional<char32_t> char_before(std::string_view line, std::size_t pos) {
    if (pos == 0) return std::nullopt;
    // Starts at the last byte and steps back over continuation bytes, to at most four bytes in
    // all. For C3 A9 with pos 2 it passes A9 and stops at C3.
    std::size_t back = pos - 1;
    while (back > 0 && pos - back < 4 && (static_cast<unsigned char>(line[back]) & 0xC0) == 0x80) --back;
    std::size_t len = 0;
    const char32_t c = utf8::decode_one(line.substr(back, pos - back), &len);
    // If the decoded character does not end exactly at pos, the bytes do not form one character,
    // and the replacement character takes its place.
    return back + len == pos ? c : char32_t(0xFFFD);
}

std::optional<char32_t> char_at(std::string_view line, std::size_t pos, std::size_t* len) {
    if (pos >= line.size()) {
        *len = 0;
        return std::nullopt;
    }
    return utf8::decode_one(line.substr(pos), len);
}

}  // namespace

bool LineMatcher::matches(std::string_view line) {
    const Program& p = *program_;
    // Without a recorded literal the automaton runs over the whole line. Otherwise a byte search
    // finds the candidates and only the two boundaries need checking.
    if (p.literal.empty()) return matches_within(line, 0, line.size());
    std::size_t len = 0;
    const char32_t first = utf8::decode_one(p.literal, &len);
    // The boundaries compare a neighbour in the line with the literal's own outer characters,
    // which are the same for every hit and so are decoded once.
    const std::optional<char32_t> last = char_before(p.literal, p.literal.size());
    for (std::size_t from = 0; from + p.literal.size() <= line.size();) {
        const void* hit = ::memmem(line.data() + from, line.size() - from, p.literal.data(), p.literal.size());
        if (!hit) return false;
        const std::size_t start = static_cast<std::size_t>(static_cast<const char*>(hit) - line.data());
        const std::size_t end = start + p.literal.size();
        // With \bcat\b on "concat cat" the hit at 3 fails, having n before the c; the hit at 7 has
        // a space before it and the line's end after it, and matches.
        if ((!p.lead || holds(*p.lead, Position{char_before(line, start), first})) &&
            (!p.trail || holds(*p.trail, Position{last, char_at(line, end, &len)})))
            return true;
        // Moves on by one byte and not by the literal's length, so that a hit overlapping a
        // refused one is tried as well.
        from = start + 1;
    }
    return false;
}

// Steps all threads together, one character at a time, so the work per character is bounded by the
// program's length and nothing is tried again. from must lie at the start of a character. The
// bounds limit where matches start and which characters are read, while the assertions still see
// the neighbours outside them.
bool LineMatcher::matches_within(std::string_view line, std::size_t from, std::size_t to) {
    const auto& code = program_->code;
    ThreadSet& current = scratch_->current;
    ThreadSet& next = scratch_->next;
    std::vector<std::uint32_t>& stack = scratch_->stack;
    current.clear();
    stack.clear();
    // Adds the thread at pc and every thread it reaches without reading a
    // character; true when one of them is a match.
    const auto add = [&](ThreadSet& set, std::uint32_t pc, const Position& at) {
        stack.push_back(pc);
        while (!stack.empty()) {
            const std::uint32_t i = stack.back();
            stack.pop_back();
            // An instruction already in the set at this position is passed over. This stops loops
            // that read nothing, as in (?:a*)*, from going round for ever, and merges threads that
            // meet.
            if (!set.insert(i)) continue;
            const Inst& inst = code[i];
            switch (inst.op) {
                // The stack is shared by the calls, so it must be left empty when returning early.
                case Op::Match: stack.clear(); return true;
                case Op::Jump: stack.push_back(inst.a); break;
                case Op::Split:
                    stack.push_back(inst.b);
                    stack.push_back(inst.a);
                    break;
                case Op::Look:
                    // An assertion reads no character: if it holds at this position the thread
                    // goes straight on, otherwise it ends here.
                    if (holds(inst.look, at)) stack.push_back(i + 1);
                    break;
                case Op::Set: break;
            }
        }
        return false;
    };

    to = std::min(to, line.size());
    std::size_t pos = from, len = 0;
    Position at{char_before(line, from), char_at(line, from, &len)};
    for (;;) {
        // A match may start here.
        if (add(current, 0, at)) return true;
        if (pos >= to) return false;
        std::size_t next_len = 0;
        // The neighbours after the step: the character being read becomes the one before. Threads
        // entering next must be judged by these, not by at.
        const Position then{at.after, char_at(line, pos + len, &next_len)};
        next.clear();
        for (std::size_t k = 0; k < current.size(); ++k) {
            const Inst& inst = code[current[k]];
            // pos is below to, and to is at most the line's length, so at.after holds a character
            // and can be dereferenced.
            if (inst.op == Op::Set && contains(program_->sets[inst.a], *at.after) && add(next, current[k] + 1, then))
                return true;
        }
        std::swap(current, next);
        pos += len;
        len = next_len;
        at = then;
    }
}

// The result is npos when the pattern has no upper bound, for example after * or +.
std::size_t LineMatcher::max_match_bytes() const { return program_->max_bytes; }

bool LineMatcher::is_bounded_literal() const { return !program_->literal.empty(); }

std::string describe_size_limit() { return fmt::format("Compiled regex exceeds size limit of {} bytes.", kSizeLimit); }

Result<Translation> translate(std::string_view pattern, bool case_insensitive) {
    Parser parser(pattern, case_insensitive);
    auto t = parser.run();
    if (t) return std::move(*t);
    // A path on which run() returns nothing has recorded a fault first, so the optional is set
    // here. New failure paths in the parser must call fail() as well.
    const Fault& f = *parser.fault;
    if (f.reason.empty()) return err(describe_size_limit());
    return err(describe_syntax_error(pattern, f.start, f.end, f.reason));
}

}  // namespace kelo::agent::grep
