/*
 * Compiles glob patterns and checks what the resulting matcher accepts, or which error text a
 * malformed pattern gives. Matching works on a whole string without touching the file system, so
 * each case is just a row in a table. Patterns and names are read as characters rather than bytes,
 * which affects both what `?` consumes and the positions in error texts.
 */
#include <gtest/gtest.h>

#include <string>

#include "agent_tools/glob.h"

namespace kelo::agent::glob {
namespace {

struct MatchCase {
    const char* pattern;
    const char* name;
    bool expected;
};

TEST(Glob, MatchesWholeNamesCaseSensitively) {
    const MatchCase cases[] = {
        {"*", "anything", true},
        {"*", ".hidden", true},  // a leading dot is not special
        {"*.txt", "notes.txt", true},
        {"*.txt", "notes.txt.bak", false},
        {"*.TXT", "notes.txt", false},
        {"notes*", "notes.txt", true},
        {"notes*", "note", false},
        {"notes.txt", "notes.txt", true},
        {"notes.txt", "Notes.txt", false},
        {"", "", true},
        {"", "a", false},
        {"?", "a", true},
        {"?", "\xc3\xa9", true},  // one character, two bytes
        {"?", "ab", false},
        {"a*b*c", "axxbyyc", true},
        {"a*b*c", "axxbyy", false},
        {"*a*", "bab", true},
        {"*ab", "aab", true},
        {"[abc]x", "bx", true},
        {"[abc]x", "dx", false},
        {"[a-c]", "b", true},
        {"[a-c]", "B", false},
        {"[!a-c]", "d", true},
        {"[!a-c]", "a", false},
        {"[]]", "]", true},
        {"[!]]", "]", false},
        {"[!]]", "x", true},
        {"[z-a]", "m", false},  // an inverted range holds nothing
        {"[a-]", "-", true},
        {"caf\xc3\xa9*", "caf\xc3\xa9.md", true},
        {"**", "deep.txt", true},
        {"**", "", true},
        {"**/*.rs", "main.rs", true},
        {"**/main.rs", "main.rs", true},
        {"**/main.rs", "xmain.rs", false},
        {"src/*.rs", "main.rs", false},  // a separator never occurs in a name
        {"*/x", "a/x", true},            // but `*` crosses one in a relative path
        {"a/**/b", "a/x/y/b", true},
        {"a/**/b", "a/b", true},
        {"a/**/b", "a/xb", false},
        {"a/**", "a/x/y", true},
        {"x?z", "x/z", true},
    };
    for (const auto& c : cases) {
        auto m = compile(c.pattern);
        // A failed compile holds no matcher to call, so the loop stops here, while a wrong match
        // below still lets the remaining rows run.
        ASSERT_TRUE(m.ok()) << c.pattern << ": " << m.error();
        EXPECT_EQ(m->matches(c.name), c.expected) << "pattern " << c.pattern << " name " << c.name;
    }
}

TEST(Glob, IllFormedNamesReadAsReplacementCharacters) {
    auto m = compile("a?b");
    ASSERT_TRUE(m.ok());
    // The literal is split because a hex escape takes every hex digit that follows, and "b" is
    // one. The byte 0xff never occurs in UTF-8, so it is read as one U+FFFD, which `?` consumes.
    EXPECT_TRUE(m->matches("a\xff" "b"));
    auto literal = compile("a\xef\xbf\xbd" "b");  // U+FFFD itself
    ASSERT_TRUE(literal.ok());
    EXPECT_TRUE(literal->matches("a\xff" "b"));
}

TEST(Glob, SyntaxErrorsGivePositionAndMessage) {
    const std::pair<const char*, std::string> cases[] = {
        {"a[", "Pattern syntax error near position 1: invalid range pattern"},
        {"[", "Pattern syntax error near position 0: invalid range pattern"},
        {"[]", "Pattern syntax error near position 0: invalid range pattern"},
        {"[!]", "Pattern syntax error near position 0: invalid range pattern"},
        {"ab[cd", "Pattern syntax error near position 2: invalid range pattern"},
        {"\xc3\xa9[", "Pattern syntax error near position 1: invalid range pattern"},  // characters, not bytes
        {"***", "Pattern syntax error near position 2: wildcards are either regular `*` or recursive `**`"},
        {"a/****", "Pattern syntax error near position 4: wildcards are either regular `*` or recursive `**`"},
        {"a**", "Pattern syntax error near position 0: recursive wildcards must form a single path component"},
        {"**a", "Pattern syntax error near position 2: recursive wildcards must form a single path component"},
        {"a/**b", "Pattern syntax error near position 4: recursive wildcards must form a single path component"},
    };
    for (const auto& [pattern, text] : cases) {
        auto m = compile(pattern);
        ASSERT_FALSE(m.ok()) << pattern;
        EXPECT_EQ(m.error(), text) << pattern;
    }
}

}  // namespace
}  // namespace kelo::agent::glob
