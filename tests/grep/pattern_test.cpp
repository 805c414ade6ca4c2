// The pattern front end: what its patterns match (through the search, on one
// line at a time) and the descriptions of the patterns it refuses.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "agent_tools/grep/grep_files.h"
#include "agent_tools/grep/pattern.h"
#include "tests/file_ops/fs_fixture.h"

namespace kelo::testing {
namespace {

using agent::grep_files;

// Checks the pattern syntax by its effects: most tables write a single line to a file and ask
// whether the search finds it, with the case-folding flag off unless a row sets it. Refusals go
// straight to the search with a folder as its path, since there the message matters and not a
// match. The table of compiled sizes calls the translation step alone, without any search.
class Pattern : public TempDirTest {
protected:
    // Whether the pattern matches the one line of a file.
    bool matches(const std::string& pattern, const std::string& line, bool fold = false) {
        const std::string file = at("one.txt");
        // The added line feed makes an empty string a file with one empty line. Without it the
        // file would be empty and have no line to match, and the row "^\\B$" on "" would fail.
        put(file, line + "\n");
        auto out = grep_files(pattern, file, std::nullopt, fold);
        // A refused pattern is recorded as a failure and then counts as no match, so the rest of a
        // table still runs.
        EXPECT_TRUE(out.ok()) << pattern << ": " << out.error();
        // A result line starts with the file's path, so even a match on an empty line gives a
        // non-empty answer.
        return out.ok() && !out->empty();
    }

    struct LineCase {
        const char* pattern;
        std::string line;
        bool match;
    };
    // These rows carry no fold flag; a row that wants folding writes (?i) in its pattern.
    void expect_matches(std::initializer_list<LineCase> cases) {
        for (const auto& c : cases) EXPECT_EQ(matches(c.pattern, c.line), c.match) << c.pattern << " on " << c.line;
    }
};

TEST_F(Pattern, MatchesWithUnicodeMeaning) {
    struct Case {
        const char* pattern;
        std::string line;
        bool fold;
        bool match;
    };
    // Some rows turn on small steps. [a-c~~b-d] keeps what is in just one of the two ranges, a and
    // d, so "ad" matches and "b" does not. (?i:e)rror folds the e alone, so "ERROR" fails at its
    // first R. (?-i) in the pattern overrides a fold flag that is set. (?:a{100}){20} needs 100 *
    // 20 = 2000 letters, so 1999 are one too few. "a**" and "x(?:)y|" can match nothing at all,
    // which is why they match any line.
    const Case cases[] = {
        // Perl classes are Unicode.
        {"^\\w+$", "Привет", false, true},
        {"^\\d$", "\u0663", false, true},  // ARABIC-INDIC DIGIT THREE
        {"a\\sb", "a\u3000b", false, true},
        {"^\\W$", "é", false, false},
        {"[\\w&&\\p{Greek}]", "abc σ", false, true},
        {"[\\w&&\\p{Greek}]", "abc", false, false},
        // Set operations, nested and ASCII classes.
        {"^[a-z--[aeiou]]+$", "rhythm", false, true},
        {"^[a-z--[aeiou]]+$", "rhyme", false, false},
        {"^[[:digit:][:upper:]]+$", "A1B2", false, true},
        {"^[a-c~~b-d]+$", "ad", false, true},
        {"^[a-c~~b-d]+$", "b", false, false},
        {"^[]a]+$", "]a]", false, true},
        {"[^a]", "a", false, false},
        // Case folding is Unicode and simple, negation after folding.
        {"ΣΑΣ", "σας", true, true},
        {"kelvin", "\u212Aelvin", true, true},
        {"[^a]", "A", true, false},
        {"Error", "error", false, false},
        {"Error", "error", true, true},
        {"(?i)error", "ERROR", false, true},
        {"(?i:e)rror", "ERROR", false, false},
        {"(?-i)Error", "error", true, false},
        // Unicode classes.
        {"^\\p{Lu}\\p{Ll}+$", "Émile", false, true},
        {"\\P{L}", "abc", false, false},
        {"\\p{^Greek}", "σ", false, false},
        {"\\p{sc=Cyrillic}", "ж", false, true},
        {"\\pN", "x7", false, true},
        // Anchors: the line's own ends.
        {"^b", "ab", false, false},
        {"a$", "ab", false, false},
        {"\\Ab\\z", "b", false, true},
        {"(?m)^b$", "b", false, true},
        {"\\bcat\\b", "a cat.", false, true},
        {"\\bcat\\b", "concat", false, false},
        {"\\Bcat", "concat", false, true},
        // Escapes, repetition, alternation and groups.
        {"\\x41\\u{42}\\U00000043", "ABC", false, true},
        {"a\\.b", "axb", false, false},
        {"\\t", "a\tb", false, true},
        {"^(?:ab){2,}$", "ababab", false, true},
        {"^a{3}$", "aa", false, false},
        {"^a{2000}$", std::string(2000, 'a'), false, true},
        {"^(?:a{100}){20}$", std::string(1999, 'a'), false, false},
        {"^(?:a{100}){20}$", std::string(2000, 'a'), false, true},
        {"a**", "b", false, true},
        {"(?P<year>\\d{4})-(?<month>\\d\\d)", "on 2024-05", false, true},
        {"cat|dog", "hotdog", false, true},
        {"x(?:)y|", "q", false, true},
        {"(?x) a b # comment", "ab", false, true},
        {"(?x) a\\ b", "a b", false, true},
        {"(?s)a.b", "a\u00e9b", false, true},
        {"a+?b", "aab", false, true},
        // Nothing matches across a line end.
        {"a\\nb", "a", false, false},
        {"a[\\s]*b", "a", false, false},
    };
    // The message includes the flag because two rows, "Error" on "error", differ in nothing else.
    for (const auto& c : cases)
        EXPECT_EQ(matches(c.pattern, c.line, c.fold), c.match) << c.pattern << " on " << c.line << " fold=" << c.fold;
}

TEST_F(Pattern, WordBoundariesKnowUnicodeWords) {
    // Where a repetition stands between boundaries, its count decides: (?:ab){2} covers four
    // letters of "ababab" and leaves a letter touching one end, while {2,3} can take all six. In
    // "x\\b|\\bя" each boundary belongs to its own alternative. With (?-u:\\b) Cyrillic letters
    // are not word characters, so the start of "при" is no boundary.
    expect_matches({
        {"\\bпри\\b", "при этом", true},
        {"\\bпри\\b", "прибор", false},
        {"\\bпри\\b", "сопри", false},
        {"\\Bри", "при", true},
        {"\\Bпр", "при", false},
        {"при\\B", "прибор", true},
        {"\\bπ\\b", "π = 3.14", true},
        {"\\bπ\\b", "απ", false},
        {"\\bλόγος\\b", "ο λόγος.", true},
        {"\\bλόγ\\b", "ο λόγος.", false},
        {"^\\b", "ж", true},
        {"^\\B", "ж", false},
        {"^\\B$", "", true},
        {"^\\b$", "", false},
        {"\\b$", "вот", true},
        {"\\B$", "вот!", true},
        // Marks, decimal numbers, connector punctuation and joiners are word characters.
        {"e\\b", "e\u0301", false},
        {"\\b\u0663\\b", "\u0663 \u0664", true},
        {"\u0663\\b", "\u0663\u0664", false},
        {"а\\b", "а\u203Fб", false},
        {"а\\b", "а\u200Dб", false},
        {"а\\b", "а\u00A0б", true},
        // Boundaries inside groups, alternation and repetition, with case folding.
        {"(?:\\bд[а-я]+\\s*)+\\bдом\\b", "дамы дом", true},
        {"x\\b|\\bя", "яблоко", true},
        {"x\\b|\\bб", "яблоко", false},
        {"(?i)\\bПРИ\\b", "при этом", true},
        {"\\b(?:ab){2}\\b", "ababab", false},
        {"\\b(?:ab){2,3}\\b", "ababab", true},
        // Without Unicode, the boundary knows ASCII words only.
        {"(?-u:\\b)при", "при", false},
        {"(?-u:\\b)cat", "при cat", true},
    });
}

TEST_F(Pattern, BareScriptNamesMeanTheScript) {
    // A character can have one script and yet be listed for others in its script extensions. The
    // mark U+0342 is Inherited by script but has Greek among its extensions, so \p{Greek} and
    // \p{sc=Greek} refuse it and \p{scx=Greek} takes it. The ideographic comma is Common in the
    // same way, with Han among its extensions.
    expect_matches({
        {"^\\p{Han}$", "漢", true},
        {"^\\p{Han}$", "、", false},
        {"^\\p{Han}$", "。", false},
        {"^\\p{Common}$", "、", true},
        {"^\\p{Common}$", "。", true},
        {"\\p{Greek}", "\u0342", false},
        {"\\p{Inherited}", "\u0342", true},
        {"\\p{Greek}", "α", true},
        {"\\p{sc=Greek}", "\u0342", false},
        {"\\p{scx=Greek}", "\u0342", true},
        {"\\p{Script_Extensions=Greek}", "\u0342", true},
        {"\\p{scx:Han}", "、", true},
        {"[\\p{Han}]", "、", false},
        {"\\P{Han}", "、", true},
        {"\\p{Lu}", "A", true},
    });
}

TEST_F(Pattern, RefusedPatternsCarryTheFrame) {
    struct Case {
        const char* pattern;
        std::string description;
    };
    // The pattern is indented by four spaces and the carets cover the faulty part: for "a(?=b)"
    // that is four spaces, one more for the a, then three carets under "(?=". In "[z-a]" they mark
    // the range without its brackets. In the form with several lines the "3: " prefix takes the
    // place of the indent, so the caret follows three spaces.
    const Case cases[] = {
        {"(abc", "regex parse error:\n    (abc\n    ^\nerror: unclosed group"},
        {"abc)", "regex parse error:\n    abc)\n       ^\nerror: unopened group"},
        {"(a)\\1", "regex parse error:\n    (a)\\1\n       ^^\nerror: backreferences are not supported"},
        {"a(?=b)", "regex parse error:\n    a(?=b)\n     ^^^\n"
                   "error: look-around, including look-ahead and look-behind, is not supported"},
        {"(?<!a)b", "regex parse error:\n    (?<!a)b\n    ^^^^\n"
                    "error: look-around, including look-ahead and look-behind, is not supported"},
        {"[a", "regex parse error:\n    [a\n    ^\nerror: unclosed character class"},
        {"*a", "regex parse error:\n    *a\n    ^\nerror: repetition operator missing expression"},
        {"[z-a]", "regex parse error:\n    [z-a]\n     ^^^\n"
                  "error: invalid character class range, the start must be <= the end"},
        {"\\q", "regex parse error:\n    \\q\n    ^^\nerror: unrecognized escape sequence"},
        {"(?z)", "regex parse error:\n    (?z)\n      ^\nerror: unrecognized flag"},
        {"a(?)", "regex parse error:\n    a(?)\n      ^\nerror: repetition operator missing expression"},
        {"[[:foo:]]", "regex parse error:\n    [[:foo:]]\n     ^^^^^^^\nerror: invalid ASCII character class"},
        // Columns count characters, not bytes.
        {"ж(", "regex parse error:\n    ж(\n     ^\nerror: unclosed group"},
        // A pattern of several lines is shown between rules, its lines numbered.
        {"a\nb\n(c", "regex parse error:\n" + std::string(79, '~') + "\n1: a\n2: b\n3: (c\n   ^\n" +
                         std::string(79, '~') + "\nerror: unclosed group"},
    };
    for (const auto& c : cases) {
        // The folder is empty, so the refusal has to come from the pattern alone and not from
        // meeting a file.
        auto out = grep_files(c.pattern, dir.string(), std::nullopt, false);
        ASSERT_FALSE(out.ok()) << c.pattern;
        EXPECT_EQ(out.error(), std::string("Invalid pattern: ") + c.description) << c.pattern;
    }
}

TEST_F(Pattern, NestingAndSizeAreBounded) {
    const std::string deep_ok = std::string(agent::grep::kNestLimit, '(') + "a" + std::string(agent::grep::kNestLimit, ')');
    EXPECT_TRUE(grep_files(deep_ok, dir.string(), std::nullopt, false).ok());

    // The first pattern is one level past the 250 that the message names. The second never closes
    // its brackets, yet the nesting error is the one reported. The third shows that stacked
    // repetition operators count as levels too.
    for (const std::string& deep :
         {std::string(251, '(') + "a" + std::string(251, ')'), std::string(300, '['), "a" + std::string(2000, '*')}) {
        auto out = grep_files(deep, dir.string(), std::nullopt, false);
        ASSERT_FALSE(out.ok());
        // Only part of the message is compared, because the frame around it repeats the long
        // pattern.
        EXPECT_NE(out.error().find("error: exceed the maximum number of nested parentheses/brackets (250)"),
                  std::string::npos);
    }
    // Every copy that a counted repetition makes counts towards the size.
    for (const char* fits : {"a{2000}", "(?:a{100}){20}", "\\w{20}", "[a-z]{1000}", "(a|b){1000}", "\\bx{5000}"})
        EXPECT_TRUE(grep_files(fits, dir.string(), std::nullopt, false).ok()) << fits;
    // Small counts multiply: ((a{100}){100}){100} asks for 100 * 100 * 100 = 1000000 copies, as
    // many as the single a{1000000}. At that number, little more than ten bytes a copy fill the
    // limit.
    for (const char* huge : {"\\w{1000}{1000}", "(?:a{1000}){1000}{1000}", "\\p{L}{100000}", "(a{1000}){1000}",
                             "((a{100}){100}){100}", "(?:a{1000}){1000}", "\\b(?:a{1000}){1000}", "a{1000000}"}) {
        auto out = grep_files(huge, dir.string(), std::nullopt, false);
        ASSERT_FALSE(out.ok()) << huge;
        EXPECT_EQ(out.error(), "Invalid pattern: Compiled regex exceeds size limit of 10485760 bytes.") << huge;
    }
}

TEST_F(Pattern, UnicodeClassesCountTheirCompiledBytes) {
    // A Unicode class compiles to many UTF-8 byte sequences, so a few score
    // copies of \w, or a few thousand of ".", fill the limit.
    struct Case {
        const char* pattern;
        bool fits;
    };
    // Each pattern comes once below the limit and once above it. Most pairs leave a gap, such as
    // 1500 and 1700 for \d, so a small change in the cost of a copy need not break them. The [a-z]
    // pair leaves none: 262144 copies fit and one more does not, so any rise in its cost shows
    // here.
    const Case cases[] = {
        {"\\w{88}\\b", true},      {"\\w{184}\\b", false}, {".{8856}\\b", true},
        {".{20479}\\b", false},     {"\\pL{100}", true},      {"\\pL{120}", false},
        {"\\d{1500}", true},        {"\\d{1700}", false},     {"[a-z]{262144}", true},
        {"[a-z]{262145}", false},
    };
    for (const auto& c : cases) {
        auto out = agent::grep::translate(c.pattern, false);
        EXPECT_EQ(out.ok(), c.fits) << c.pattern;
        // The error is read only from a result that has one; a pattern accepted against the table
        // has already failed the check above.
        if (!c.fits && !out.ok()) {
            EXPECT_EQ(out.error(), agent::grep::describe_size_limit()) << c.pattern;
        }
    }
}

TEST_F(Pattern, UnicodeBoundariesHoldAlikeOnAsciiAndOtherLines) {
    // The same pattern on a line of ASCII alone, on one with other bytes
    // far from the match, and on one where they decide the boundary.
    const std::string far(5000, ' ');
    expect_matches({
        {"\\b(?:cat|dog)\\b", "a dog.", true},
        {"\\b(?:cat|dog)\\b", "a dog." + far + "ж", true},
        {"\\b(?:cat|dog)\\b", "жdog", false},
        {"\\b(?:cat|dog)\\b", "dogж", false},
        {"\\b(?:cat|dog)\\b", "dog\u00A0ж", true},
        {"\\b(?:cat|dog)\\b", "hotdogs", false},
        {"\\b(?:cat|dog)\\b", "hotdogs" + far + "ж", false},
        {"\\B(?:cat|dog)", "hotdog", true},
        {"\\B(?:cat|dog)", "ж dog", false},
        {"\\B(?:cat|dog)", "жdog", true},
        {"^\\b\\w+ing\\b$", "sing", true},
        {"\\b\\w+ing\\b", "the singer", false},
        {"\\b\\w+ing\\b", "the singer жing", true},
        {"\\b\\w+ing\\b", "жsinging ", true},
        {"\\b\\w+ing\\b", "ingж", false},
        // A literal between boundaries: each occurrence's neighbours decide.
        {"\\bthe\\b", "other then the", true},
        {"\\bthe\\b", "other then", false},
        {"\\bthe\\b", "жthe the\u0301", false},
        {"\\bthe\\b", "жthe the\u0301 the", true},
        {"\\bпри\\b", "сопри прибор", false},
        {"\\bпри\\b", "сопри прибор при", true},
        {"\\bпри", "сопри прибор", true},
        {"при\\b", "прибор", false},
        {"\\Bри\\b", "при", true},
        {"\\b42\\b", "142 42", true},
    });
}

TEST_F(Pattern, LongMixedLinesFindMatchesFarFromTheFirstCandidate) {
    // On a long line with other bytes, places where the pattern matches with
    // the boundaries relaxed but not with them come first, many of them;
    // the real match lies far after, also across the edge of a window.
    std::string filler;
    // Both words hold a "cat" with a letter right before it, so the loop lays down 4000 false
    // candidates over 26000 bytes.
    for (int i = 0; i < 2000; ++i) filler += "concat жcat ";
    // The tails differ in length to shift the offset at which the last word begins.
    for (const std::string tail : {"", "x", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxx"}) {
        const std::string line = "жcat " + filler + tail;
        EXPECT_FALSE(matches("\\b(?:cat|dog)\\b", line)) << tail.size();
        EXPECT_TRUE(matches("\\b(?:cat|dog)\\b", line + " cat")) << tail.size();
        EXPECT_TRUE(matches("\\b(?:cat|dog)\\b", line + " cat ж")) << tail.size();
        EXPECT_FALSE(matches("\\b(?:cat|dog)\\b", line + " catж")) << tail.size();
        // No word before the last one starts with "ca", so nothing earlier can match. The 290
        // letters stay within the 300 allowed, and the match is 293 bytes long.
        EXPECT_TRUE(matches("(?:\\bca[a-z]{0,300}t\\b)", line + " ca" + std::string(290, 'q') + "t")) << tail.size();
    }
}

}  // namespace
}  // namespace kelo::testing
