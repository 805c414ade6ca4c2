#include <gtest/gtest.h>

#include "text_extract/legacy_doc/render.h"
#include "text_extract/ooxml/text_helpers.h"

using namespace kelo::text;

namespace {

struct Rendered {
    std::u16string chars;
    std::vector<std::uint8_t> vpos;
};

std::string render(const std::u16string& chars, std::vector<std::uint8_t> vpos = {},
                   const ParagraphLabels& labels = {}) {
    DocTextRange r{chars, vpos};
    return render_doc_text(r, labels);
}

}  // namespace

TEST(WordRender, Table) {
    struct Case { const char* what; std::u16string chars; std::vector<std::uint8_t> vpos; std::string expected; };
    std::vector<Case> cases = {
        {"empty", u"", {}, ""},
        {"removed only", u"\uFFFF\uFFFF", {}, ""},
        {"table row", u"a\x07" u"b\x07\x07", {}, "a\tb\n"},
        {"removed keeps the cell flag", u"\x07\uFFFF\x07", {}, "\n"},
        {"two empty cells", u"\x07\x07", {}, "\n"},
        {"superscript to the end", u"x2", {0, 1}, "x^(2)"},
        {"super then sub", u"ab", {1, 2}, "^(a)_(b)"},
        {"paragraph mark closes the marker", u"a\r", {1, 1}, "^(a)\n"},
        {"REF field shows its result", u"\x13 REF x \x14result\x15", {}, "result"},
        {"equation", u"\x13 EMBED Equation.3 \x14\x01\x15", {}, "[equation]"},
        {"embedded object without separator", u"\x13 EMBED Word.Picture.8 \x15", {}, "[embedded object]"},
        {"PAGE without separator", u"\x13 PAGE \x15", {}, ""},
        {"nested field in an instruction", u"\x13 IF \x13 EMBED x \x15 \x14r\x15", {}, "r"},
        {"controls", u"a\x02\x05\x1F\x1E\u00A0b", {}, "a- b"},
        {"breaks", u"a\x0B" u"b\x0C" u"c\x0E" u"d\x09" u"e", {}, "a\nb\nc\nd\te"},
        {"pictures and drawings", u"\x01\x08", {}, "[image][drawing]"},
        {"unbalanced field marks", u"\x14\x15x\x13open", {}, "x"},
        {"surrogate pair", u"\U0001F600", {}, "\xF0\x9F\x98\x80"},
        {"unpaired surrogate", u"\xD800", {}, "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(render(c.chars, c.vpos), c.expected) << c.what;
}

TEST(WordRender, LabelsComeBeforeMarkers) {
    ParagraphLabels labels{{0, "1."}, {3, "2."}};
    EXPECT_EQ(render(u"ab\rc", {1, 1, 0, 0}, labels), "1. ^(ab)\n2. c");
    // A label on a removed character is still written.
    EXPECT_EQ(render(u"\uFFFFx", {}, ParagraphLabels{{0, "\xE2\x80\xA2"}}), "\xE2\x80\xA2 x");
    // A label inside a superscript run closes it first.
    EXPECT_EQ(render(u"ab", {1, 1}, ParagraphLabels{{1, "i."}}), "^(a)i. ^(b)");
}

TEST(WordRender, DeepFieldNestingStaysLinear) {
    std::u16string chars(200000, u'\x13');
    chars += u"text";
    EXPECT_EQ(render(chars), "");
}

TEST(WordRender, FieldPlaceholders) {
    struct Case { std::u16string instruction; std::optional<std::string_view> expected; };
    std::vector<Case> cases = {
        {u"EMBED Equation.3", "[equation]"},
        {u"embed Equation", "[equation]"},
        {u"  EMBED \t Equation.DSMT4  ", "[equation]"},
        {u"EMBED Equation", "[equation]"},
        {u"EMBED equation.3", "[embedded object]"},
        {u"EMBED Word.Picture.8", "[embedded object]"},
        {u"EMBED", "[embedded object]"},
        {u"EMBEDDED Equation", std::nullopt},
        {u"PAGE", std::nullopt},
        {u"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(field_instruction_placeholder(c.instruction), c.expected);
}

TEST(WordRender, DedupeLines) {
    EXPECT_EQ(dedupe_lines("Page 1\nHeader\n\n  Header  \nPage 1\r\nFooter\n"), "Page 1\nHeader\nFooter");
    EXPECT_EQ(dedupe_lines("Header\nheader"), "Header\nheader");
    EXPECT_EQ(dedupe_lines(" \n\t\n"), "");
    EXPECT_EQ(dedupe_lines(""), "");
}
