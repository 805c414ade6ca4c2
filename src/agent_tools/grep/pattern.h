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
// Word boundaries follow RE2, which knows ASCII word characters only; every
// other construct keeps its Unicode meaning. Matching is meant for one line
// at a time: nothing the output matches can cross a line feed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "support/result.h"

namespace kelo::agent::grep {

// How deeply groups and classes may nest.
inline constexpr std::size_t kNestLimit = 250;
// The largest compiled form, in bytes (RE2 program memory).
inline constexpr std::size_t kSizeLimit = 10485760;
// The RE2 memory budget that leaves kSizeLimit bytes of program (RE2 keeps
// two thirds of its budget for the program and counts it four times over).
inline constexpr std::int64_t kRe2MaxMem = static_cast<std::int64_t>(kSizeLimit) * 6;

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
