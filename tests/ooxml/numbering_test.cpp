/*
 * Checks how Word list labels are made, from single numbers up to whole paragraphs. Numbering XML
 * is fed event by event into the definitions model, the model is put into a ListNumberingContext,
 * and the body walker then writes labels in front of the paragraph text. The context is handed to
 * the walker as a mutable pointer, and labels depend on the paragraphs before them, so the order
 * of items in a body matters. Number formatting and the reading of definitions are also tested on
 * their own.
 */
#include <gtest/gtest.h>

#include "text_extract/ooxml/body.h"
#include "text_extract/ooxml/numbering.h"
#include "text_extract/xml/xml_reader.h"

using namespace kelo::text;

namespace {

// Stops at the end of input or at the first XML error and returns what was read so far, so a
// typing mistake in a test's XML shows up as missing definitions.
NumberingDefinitions read_numbering(const std::string& xml) {
    NumberingDefinitions model;
    NumberingReaderState state;
    xml::XmlReader reader(xml);
    for (;;) {
        auto ev = reader.next();
        if (!ev || ev->kind == xml::EventKind::Eof) break;
        if (ev->kind == xml::EventKind::Start) on_numbering_element_start(state, ev->tag);
        if (ev->kind == xml::EventKind::End) on_numbering_element_end(state, ev->tag.local(), model);
        // An empty element gets both calls, start and then end, because definitions are completed
        // at the end of an element. Without the second call <num numId="4"/> would never be
        // stored.
        if (ev->kind == xml::EventKind::Empty) {
            on_numbering_element_start(state, ev->tag);
            on_numbering_element_end(state, ev->tag.local(), model);
        }
    }
    return model;
}

// start is a string so that tests can pass values such as "+5" or one at the top of the 64-bit
// range. extra goes inside the level, after its text.
std::string lvl(int ilvl, const std::string& fmt, const std::string& text, const std::string& start = "1",
                const std::string& extra = "") {
    return "<w:lvl w:ilvl=\"" + std::to_string(ilvl) + "\"><w:start w:val=\"" + start + "\"/><w:numFmt w:val=\"" +
           fmt + "\"/><w:lvlText w:val=\"" + text + "\"/>" + extra + "</w:lvl>";
}

std::string item(const std::string& num, int level, const std::string& text = "x") {
    return "<w:p><w:pPr><w:numPr><w:ilvl w:val=\"" + std::to_string(level) + "\"/><w:numId w:val=\"" + num +
           "\"/></w:numPr></w:pPr><w:r><w:t>" + text + "</w:t></w:r></w:p>";
}

// A failed walk is turned into text, so the comparison in the test prints the error.
std::string labels(ListNumberingContext& ctx, const std::string& body) {
    auto r = walk_document_body(body, &ctx);
    return r ? r.value() : "ERROR " + r.error();
}

}  // namespace

TEST(ListNumberLabels, Formats) {
    struct Case {
        const char* fmt;
        std::int64_t n;
        const char* want;
    };
    // Letters repeat and do not count in base 26: 53 is (53 - 1) % 26 = 0, so A, written (53 - 1)
    // / 26 + 1 = 3 times. Roman numerals cover 1 to 3999, and format names are case-sensitive.
    // Outside its range, or with an unknown name, a number is shown in decimal. decimalZero pads
    // only 0 to 9.
    for (const Case& c : {Case{"upperRoman", 1, "I"}, Case{"lowerRoman", 1, "i"}, Case{"upperLetter", 1, "A"},
                          Case{"lowerLetter", 1, "a"}, Case{"decimalZero", 1, "01"}, Case{"decimal", 1, "1"},
                          Case{"UpperRoman", 4, "4"}, Case{"upperroman", 4, "4"}, Case{"upperRoman", 3999, "MMMCMXCIX"},
                          Case{"upperRoman", 1994, "MCMXCIV"}, Case{"upperRoman", 4000, "4000"},
                          Case{"upperRoman", 0, "0"}, Case{"upperRoman", -7, "-7"}, Case{"lowerRoman", 0, "0"},
                          Case{"upperLetter", 27, "AA"}, Case{"upperLetter", 28, "BB"}, Case{"upperLetter", 52, "ZZ"},
                          Case{"upperLetter", 53, "AAA"}, Case{"upperLetter", 0, "0"}, Case{"lowerLetter", -2, "-2"},
                          Case{"decimalZero", 0, "00"}, Case{"decimalZero", 9, "09"}, Case{"decimalZero", 10, "10"},
                          Case{"decimalZero", 100, "100"}, Case{"decimalZero", -1, "-1"}, Case{"bullet", 3, "3"},
                          Case{"none", 3, "3"}, Case{"", 3, "3"}, Case{"ordinal", 3, "3"},
                          Case{"decimal", INT64_MAX, "9223372036854775807"},
                          Case{"decimal", INT64_MIN, "-9223372036854775808"}}) {
        EXPECT_EQ(format_list_number(c.fmt, c.n), c.want) << c.fmt << " " << c.n;
    }
    // Letter labels are capped; a huge counter falls back to decimal.
    EXPECT_EQ(format_list_number("upperLetter", 26 * 64), std::string(64, 'Z'));
    // 1664 is 64 letters, the longest label allowed; 1665 would need 65. Without the cap the next
    // value, 2 to the power 62, would ask for about 1.8e17 letters.
    EXPECT_EQ(format_list_number("upperLetter", 26 * 64 + 1), "1665");
    EXPECT_EQ(format_list_number("lowerLetter", std::int64_t{1} << 62), "4611686018427387904");
}

TEST(NumberingDefinitions, Reading) {
    // Levels run from 0 to 8, so ilvl 9 must not disturb the others, while "08" is read as 8. An
    // abstractNum or num without an id is dropped, and an abstractNumId outside a num is ignored.
    auto m = read_numbering(
        "<w:numbering>"
        "<w:abstractNum w:abstractNumId=\"1\">" + lvl(0, "decimal", "%1.", "+5") +
        "<w:lvl w:ilvl=\"9\"><w:start w:val=\"7\"/></w:lvl><w:lvl w:ilvl=\"08\"><w:start w:val=\"-3\"/>"
        "<w:lvlRestart w:val=\"0\"/></w:lvl>"
        "<w:lvl w:ilvl=\"2\"><w:start w:val=\"abc\"/><w:numFmt w:val=\"x\"/><w:numFmt/><w:lvlRestart w:val=\"-1\"/></w:lvl>"
        "</w:abstractNum>"
        "<w:abstractNum><w:lvl w:ilvl=\"0\"><w:start w:val=\"4\"/></w:lvl></w:abstractNum>"
        "<w:abstractNumId w:val=\"9\"/>"
        "<w:num w:numId=\"3\"><w:abstractNumId w:val=\"1\"/><w:lvlOverride w:ilvl=\"2\"><w:startOverride w:val=\"5\"/>"
        + lvl(3, "upperRoman", "%4)") + "</w:lvlOverride><w:startOverride w:val=\"8\"/></w:num>"
        "<num numId=\"4\"/>"
        "<w:num><w:abstractNumId w:val=\"1\"/></w:num>"
        "</w:numbering>");
    ASSERT_EQ(m.abstract_nums.size(), 1u);
    const auto& levels = m.abstract_nums.at("1");
    EXPECT_EQ(levels[0].start, 5);
    EXPECT_EQ(levels[0].lvl_text, "%1.");
    EXPECT_EQ(levels[8].start, -3);
    EXPECT_EQ(levels[8].lvl_restart, std::optional<std::uint64_t>(0));
    // A start that is no number becomes 0, and the second numFmt, which has no value, clears the
    // first. A restart of -1 counts as not given, unlike the 0 on level 8, which is a real
    // setting.
    EXPECT_EQ(levels[2].start, 0);
    EXPECT_EQ(levels[2].num_fmt, "");
    EXPECT_FALSE(levels[2].lvl_restart);
    ASSERT_EQ(m.nums.size(), 2u);
    const auto& n3 = m.nums.at("3");
    EXPECT_EQ(n3.abstract_num_id, "1");
    // Only the startOverride inside a lvlOverride counts; the 8 placed directly under the num is
    // ignored. The nested level is stored under its own ilvl 3, not under the 2 of the element
    // around it.
    EXPECT_EQ(n3.start_overrides, (std::map<std::uint8_t, std::int64_t>{{2, 5}}));
    ASSERT_EQ(n3.level_overrides.count(3), 1u);
    EXPECT_EQ(n3.level_overrides.at(3).num_fmt, "upperRoman");
    // A num that names no abstractNum is still kept, with an empty id.
    EXPECT_EQ(m.nums.at("4").abstract_num_id, "");
}

TEST(ParagraphListLabels, Counting) {
    ListNumberingContext ctx;
    ctx.numbering = read_numbering("<w:numbering><w:abstractNum w:abstractNumId=\"0\">" + lvl(0, "decimal", "%1.") +
                                   lvl(1, "decimal", "%1.%2.") + lvl(2, "bullet", "o") + lvl(3, "none", "%4") +
                                   lvl(8, "lowerLetter", "(%9)%") +
                                   "</w:abstractNum><w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num>"
                                   "<w:num w:numId=\"2\"><w:abstractNumId w:val=\"0\"/><w:lvlOverride w:ilvl=\"0\">"
                                   "<w:startOverride w:val=\"1\"/></w:lvlOverride></w:num>"
                                   "<w:num w:numId=\"5\"><w:abstractNumId w:val=\"missing\"/></w:num></w:numbering>");
    // Paragraphs in this style join list 1 at level 1 without numbering of their own. The last
    // paragraph of the body gives just a level, 0, and still takes the list from the style.
    ctx.style_numbering["ListPara"] = StyleNumbering{"1", 1};
    const std::string body = item("1", 0, "a") + item("1", 1, "b") + item("1", 1, "c") + item("1", 0, "d") +
                             item("2", 0, "e") + item("1", 2, "f") + item("1", 3, "g") + item("1", 12, "h") +
                             item("9", 0, "i") + item("5", 0, "j") +
                             "<w:p><w:pPr><w:pStyle w:val=\"ListPara\"/></w:pPr><w:r><w:t>k</w:t></w:r></w:p>" +
                             "<w:p><w:pPr><w:pStyle w:val=\"ListPara\"/><w:ilvl w:val=\"0\"/></w:pPr><w:r><w:t>l</w:t></w:r></w:p>";
    // Lists 1 and 2 share the counters of their abstractNum: e restarts at 1 through its override,
    // so k becomes 1.1. and l becomes 2. Level 12 is held at 8, and the lone % at the end of its
    // pattern stays. A level of format none, an unknown list and a missing abstractNum give no
    // label.
    EXPECT_EQ(labels(ctx, body),
              "1. a\n1.1. b\n1.2. c\n2. d\n1. e\n\u2022 f\ng\n(a)% h\ni\nj\n1.1. k\n2. l\n");
}

TEST(ParagraphListLabels, RestartAndSharedCounters) {
    ListNumberingContext ctx;
    ctx.numbering = read_numbering("<w:numbering><w:abstractNum w:abstractNumId=\"0\">" + lvl(0, "decimal", "%1.") +
                                   lvl(1, "decimal", "%1.%2.", "1", "<w:lvlRestart w:val=\"0\"/>") +
                                   "</w:abstractNum><w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num>"
                                   "</w:numbering>");
    // lvlRestart 0 means that the level never starts again, so the count goes on to 2.3. under the
    // second item, where the default would give 2.1.
    EXPECT_EQ(labels(ctx, item("1", 0) + item("1", 1) + item("1", 1) + item("1", 0) + item("1", 1)),
              "1. x\n1.1. x\n1.2. x\n2. x\n2.3. x\n");
    // A start value at the top of the range wraps instead of overflowing;
    // the label never shows less than the start value.
    ListNumberingContext wrap;
    wrap.numbering = read_numbering("<w:numbering><w:abstractNum w:abstractNumId=\"0\">" +
                                    lvl(0, "upperLetter", "%1", "9223372036854775807") +
                                    "</w:abstractNum><w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num>"
                                    "</w:numbering>");
    // The format is upperLetter, but the number is far beyond the letter cap and is therefore
    // shown in decimal.
    EXPECT_EQ(labels(wrap, item("1", 0) + item("1", 0)), "9223372036854775807 x\n9223372036854775807 x\n");
}
