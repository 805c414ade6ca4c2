// The glob compiler and matcher of the search commands: a pattern compiled
// once, then matched against many names.
//
// Syntax: `?` one character, `*` any sequence, `**` any sequence that may only
// stand as a whole path component ("**/x", "a/**/b", "a/**"), `[abc]`, `[a-z]`
// and `[!a-z]` character classes (a `]` right after `[` or `[!` is literal).
// There is no escape character. Matching uses the default options: letters
// compare case-sensitively, wildcards match a leading dot, `*` and `?` also
// match the separator, and the whole text must match.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace kelo::agent::glob {

// The messages of a syntax error, inside "Pattern syntax error near position {}: {}".
inline constexpr const char* kErrWildcards = "wildcards are either regular `*` or recursive `**`";
inline constexpr const char* kErrRecursive = "recursive wildcards must form a single path component";
inline constexpr const char* kErrRange = "invalid range pattern";

// Whether a character separates path components in a pattern (the platform's separator).
bool is_separator(char32_t c);

class Matcher {
public:
    // Whether the whole text matches. Ill-formed UTF-8 is read as U+FFFD.
    bool matches(std::string_view relative_path) const;

    enum class Kind : std::uint8_t { Char, AnyChar, AnySequence, AnyRecursive, Within, Except };
    struct Token {
        Kind kind;
        char32_t c = 0;                 // Char
        std::uint32_t first = 0, end = 0;  // Within / Except: their ranges in ranges_
    };
    struct Range {
        char32_t lo, hi;  // a single character has lo == hi
    };
    const std::vector<Token>& tokens() const { return tokens_; }
    const std::vector<Range>& ranges() const { return ranges_; }

private:
    friend Result<Matcher> compile(std::string_view pattern);
    enum class Shape : std::uint8_t { Literal, Prefix, Suffix, Everything, General };

    bool matches_general(std::string_view text) const;
    bool accepts(const Token& t, char32_t c) const;

    std::vector<Token> tokens_;
    std::vector<Range> ranges_;
    Shape shape_ = Shape::General;
    std::string literal_;  // UTF-8 of the Char tokens, for Literal, Prefix and Suffix
};

// Compiles a pattern; a syntax error fails with "Pattern syntax error near
// position {}: {}", the position counted in characters from 0.
Result<Matcher> compile(std::string_view pattern);

}  // namespace kelo::agent::glob
