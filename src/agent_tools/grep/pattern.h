// The pattern front end of the content search: reads a regular expression in
// the search's own syntax and writes it out for RE2, which matches in linear
// time.
//
// The syntax: literals and escapes (\n, \t, \x7F, \x{10FFFF}, \u{..}, \U{..},
// escaped punctuation), ".", bracket classes with ranges, nested classes,
// ASCII classes ([:alpha:]) and the set operations &&, -- and ~~, the Perl
// classes \d \s \w and their negations with their Unicode meaning, Unicode
// classes (\pL, \p{Greek}, \p{sc=Latin}, \P{..}, \p{^..}), anchors (^ $ \A
// \z \b \B), repetition (* + ? {n} {n,} {n,m}, greedy or lazy), alternation,
// groups (capturing, non-capturing, named with (?P<n>..) or (?<n>..)) and the
// inline flags i m s U u x. Back-references and look-around are refused.
//
// Word boundaries \b and \B know Unicode words (letters, marks, decimal
// numbers, connector punctuation and the joiners), ASCII ones under (?-u).
// RE2 knows only the ASCII boundary, so a pattern with a Unicode boundary
// goes to RE2 with each such boundary relaxed to the empty match, and every
// line RE2 then finds is confirmed: a line of ASCII bytes alone by RE2 with
// the ASCII boundary (on such a line both boundaries hold at the same
// places), any other line by a matcher of our own over the parsed pattern.
// Matching is meant for one line at a time: nothing the output matches can
// cross a line feed.
//
// The size limit counts the automaton the pattern compiles to, every copy
// that a counted repetition makes included, so every pattern that passes it
// matches in time linear in the line, with a factor that the limit bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "support/result.h"

namespace kelo::agent::grep {

// How deeply groups and classes may nest.
inline constexpr std::size_t kNestLimit = 250;
// The largest compiled form, in bytes (RE2 program memory).
inline constexpr std::size_t kSizeLimit = 10485760;
// The RE2 memory budget that leaves kSizeLimit bytes of program (RE2 keeps
// two thirds of its budget for the program and counts it four times over).
inline constexpr std::int64_t kRe2MaxMem = static_cast<std::int64_t>(kSizeLimit) * 6;

// A pattern with Unicode word boundaries, compiled for a simulation that
// follows all its threads at once (linear in the line, whatever the pattern)
// and sees the characters on both sides of every position. It keeps its
// thread lists between lines, so one thread at a time uses it.
class LineMatcher {
public:
    struct Program;
    explicit LineMatcher(std::unique_ptr<const Program> program);
    ~LineMatcher();
    LineMatcher(const LineMatcher&) = delete;
    LineMatcher& operator=(const LineMatcher&) = delete;

    // Whether the pattern matches anywhere in the line (without its line end).
    bool matches(std::string_view line);

    // Whether a match lies within [from, to) of the line; the characters
    // outside are seen by the assertions only. Both ends are on character
    // boundaries.
    bool matches_within(std::string_view line, std::size_t from, std::size_t to);

    // The most bytes that one match can take, or npos when there is no bound.
    std::size_t max_match_bytes() const;

    // Whether the pattern is one literal with word boundaries around it:
    // matches() then checks the characters on both sides of each occurrence.
    bool is_bounded_literal() const;

private:
    struct Scratch;
    std::unique_ptr<const Program> program_;
    std::unique_ptr<Scratch> scratch_;
};

struct Translation {
    // For one line: ^ and $ are the line's ends.
    std::string line_form;
    // For a whole text of lines: ^ and $ also hold at each line end (a
    // carriage return before the line feed allowed), so every line that
    // line_form matches holds a match of this form, and no match spans lines.
    std::string text_form;
    // Bytes that every match contains, or empty when none are known.
    std::string literal;
    // Whether literal is to be found without regard to ASCII letter case.
    bool literal_fold = false;
    // Set when the pattern holds a Unicode word boundary: the forms above
    // then find a superset of the matching lines, and a line matches only
    // when this confirms it.
    std::shared_ptr<LineMatcher> confirm;
    // With confirm: line_form with each Unicode boundary as the ASCII one,
    // which decides a line of ASCII bytes alone.
    std::string ascii_form;
};

// Translates a pattern; a fault fails with the engine's description (the
// text that follows "Invalid pattern: ").
Result<Translation> translate(std::string_view pattern, bool case_insensitive);

// The description of a syntax fault: the frame that begins "regex parse
// error:", shows the pattern with marks under [start, end) (positions in
// characters) and ends with "error: " and the reason.
std::string describe_syntax_error(std::string_view pattern, std::size_t start, std::size_t end,
                                  std::string_view reason);

// The description of a pattern whose compiled form is too large.
std::string describe_size_limit();

}  // namespace kelo::agent::grep
