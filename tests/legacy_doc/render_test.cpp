/*
 * Checks how decoded text of a Word document becomes plain UTF-8 text. Most cases hand the
 * renderer characters, vertical positions, table marks and paragraph labels directly and compare
 * the whole output string. Two tests start from stream bytes instead: they build a piece table,
 * decode it with read_doc_text_pieces and cut ranges with next_subdocument_range, whose position
 * argument moves on with each call, so ranges must be taken in document order. The last tests
 * cover field instructions, repeated lines, and text whose constructs cross decoding blocks.
 */
#include <gtest/gtest.h>

#include "doc_builders.h"
#include "text_extract/legacy_doc/render.h"
#include "text_extract/legacy_doc/text_pieces.h"
#include "text_extract/ooxml/text_helpers.h"

using namespace kelo::text;

namespace {

struct Rendered {
    std::u16string chars;
    std::vector<std::uint8_t> vpos;
};

// An empty vpos stands for text with no raised or lowered characters. Otherwise it holds one entry
// per character: 0 for the baseline, 1 for superscript, 2 for subscript.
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
        {"table row, rows unmarked", u"a\x07" u"b\x07\x07", {}, "a\tb\n"},
        {"unmarked: removed keeps the cell flag", u"\x07\uFFFF\x07", {}, "\n"},
        {"unmarked: a cell mark after another ends the row", u"\x07\x07", {}, "\n"},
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
    // The cases without table marks show the fallback rule: a cell mark right after another ends
    // the row, so "a", mark, "b", mark, mark gives "a\tb\n". A removed character between two marks
    // does not break that pair.
    for (const auto& c : cases) EXPECT_EQ(render(c.chars, c.vpos), c.expected) << c.what;
}

TEST(WordRender, RowsEndWhereTheFormattingEndsThem) {
    // Rows of cells, each cell its text and a cell mark, each row ended by a
    // mark that the formatting makes a row end.
    auto table = [](const std::vector<std::vector<std::u16string>>& rows, std::u16string& chars,
                    std::vector<TableMark>& marks) {
        for (const auto& row : rows) {
            for (const auto& cell : row) chars += cell + u"\x07";
            // The position is taken before the row's own mark is appended, so it is the index of
            // that mark. For the row a, b, empty, the cells fill 0 to 4 and the row end is at 5.
            marks.push_back({static_cast<std::uint32_t>(chars.size()), TableMarkKind::RowEnd});
            chars += u"\x07";
        }
    };
    struct Case {
        const char* what;
        std::vector<std::vector<std::u16string>> rows;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"empty cells keep their places", {{u"a", u"b", u""}, {u"", u"b", u"c"}, {u"a", u"", u"c"}},
         "a\tb\t\n\tb\tc\na\t\tc\n"},
        {"a row of empty cells", {{u"a", u"b"}, {u"", u""}, {u"c", u"d"}}, "a\tb\n\t\nc\td\n"},
        {"one column", {{u"a"}, {u""}, {u"c"}}, "a\n\nc\n"},
    };
    // A tab stands between cells, not after the last one: the cell mark just before a row end
    // writes nothing. Three cells therefore give two tabs, even when the last cell is empty, and
    // the marked row ends keep two adjacent cell marks from being read as the end of a row.
    for (const auto& c : cases) {
        std::u16string chars;
        std::vector<TableMark> marks;
        table(c.rows, chars, marks);
        EXPECT_EQ(render_doc_text(DocTextRange(chars, {}, marks), {}), c.expected) << c.what;
    }

    // A nested table's cells and rows end with paragraph marks; another
    // paragraph mark in a cell is a line break, and a mark's kind counts only
    // for its own character.
    const std::u16string nested = u"A\x07i\rj\r\r\rk\r\x07\x07x\ry\x07";
    // The mark at 5 writes no tab because the nested row ends at 6, and the one at 7 closes an
    // empty nested cell, hence "\n\tk". The entries at 13 and 15 name kinds that do not fit their
    // characters: the paragraph mark stays a line break and the cell mark stays a tab.
    const std::vector<TableMark> marks = {
        {3, TableMarkKind::NestedCellEnd}, {5, TableMarkKind::NestedCellEnd}, {6, TableMarkKind::NestedRowEnd},
        {7, TableMarkKind::NestedCellEnd}, {9, TableMarkKind::NestedRowEnd},  {11, TableMarkKind::RowEnd},
        {13, TableMarkKind::RowEnd},       {15, TableMarkKind::NestedCellEnd},
    };
    EXPECT_EQ(render_doc_text(DocTextRange(nested, {}, marks), {}), "A\ti\tj\n\tk\n\nx\ny\t");
}

TEST(WordRender, TableMarksAreDocumentPositions) {
    // 5,000 characters, then a table whose rows start with an empty cell and
    // end with one, read whole (across the decoding blocks) and as a range of
    // its own after the first paragraph.
    const std::string text = std::string(5000, 'x') + "\r" + "a\x07\x07\x07\x07" "b\x07\x07";
    std::string wd(0x400, '\0');
    wd += text;
    // The bit 0x40000000 marks one byte per character, with the byte offset stored doubled: 0x800
    // stands for 0x400, where the text was put.
    auto doc = read_doc_text_pieces(wd, kelo::test::clx_of({{0, static_cast<std::uint32_t>(text.size()), 0x40000800u}}),
                                    CharRunTable{});
    ASSERT_TRUE(doc.ok());
    // The paragraph mark is at 5000 and "a" at 5001, so the first row's marks are 5002, 5003 and
    // 5004, and the second row's are 5005, 5007 and 5008. The last of each is the row end, counted
    // from the start of the document.
    doc->table_marks = {{5004, TableMarkKind::RowEnd}, {5008, TableMarkKind::RowEnd}};
    std::uint64_t pos = 0;
    const DocTextRange first = next_subdocument_range(pos, *doc, 5001);
    const DocTextRange rest = next_subdocument_range(pos, *doc, text.size() - 5001);
    // This range begins at 5001, so the renderer has to set its start against the marks' document
    // positions. Taken as offsets into the range, 5004 and 5008 would match nothing.
    EXPECT_EQ(render_doc_text(rest, {}), "a\t\n\tb\n");
    pos = 0;
    EXPECT_EQ(render_doc_text(next_subdocument_range(pos, *doc, text.size()), {}),
              std::string(5000, 'x') + "\na\t\n\tb\n");
    EXPECT_EQ(render_doc_text(first, {}), std::string(5000, 'x') + "\n");
}

TEST(WordRender, LabelsComeBeforeMarkers) {
    // A label's key is the position of the character it precedes: 3 is the "c" after the paragraph
    // mark at 2. A space follows each label.
    ParagraphLabels labels{{0, "1."}, {3, "2."}};
    EXPECT_EQ(render(u"ab\rc", {1, 1, 0, 0}, labels), "1. ^(ab)\n2. c");
    // A label on a removed character is still written.
    EXPECT_EQ(render(u"\uFFFFx", {}, ParagraphLabels{{0, "\xE2\x80\xA2"}}), "\xE2\x80\xA2 x");
    // A label inside a superscript run closes it first.
    EXPECT_EQ(render(u"ab", {1, 1}, ParagraphLabels{{1, "i."}}), "^(a)i. ^(b)");
}

TEST(WordRender, DeepFieldNestingStaysLinear) {
    // No field here reaches its separator or its end, so the text counts as instruction and is not
    // shown. Walking all open fields for each new one would take about 20 billion steps at this
    // depth.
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
    // The keyword matches in either case but only as a whole word, so EMBEDDED gets no
    // placeholder. The class name after it is case-sensitive: "Equation" gives the equation text,
    // "equation.3" the general one.
    for (const auto& c : cases) EXPECT_EQ(field_instruction_placeholder(c.instruction), c.expected);
}

TEST(WordRender, DedupeLines) {
    // Lines are compared after trimming, and the first of equal lines stays. Blank lines go, and
    // no newline follows the last line.
    EXPECT_EQ(dedupe_lines("Page 1\nHeader\n\n  Header  \nPage 1\r\nFooter\n"), "Page 1\nHeader\nFooter");
    EXPECT_EQ(dedupe_lines("Header\nheader"), "Header\nheader");
    EXPECT_EQ(dedupe_lines(" \n\t\n"), "");
    EXPECT_EQ(dedupe_lines(""), "");
}

TEST(WordRender, DecodedBlocksRenderAsOneRange) {
    // A 16-bit piece of 9,000 characters and an 8-bit one of 5,000, read a
    // block at a time: a field, a superscript run, a surrogate pair and a
    // label sit across block boundaries, a hidden run removes a paragraph mark.
    constexpr std::uint32_t kWide = 9000, kNarrow = 5000;
    std::u16string wide;
    for (std::uint32_t i = 0; i < kWide; ++i) wide.push_back(i % 97 == 96 ? u'\r' : static_cast<char16_t>(u'a' + i % 26));
    const std::u16string field = u"\x13 EMBED Equation.3 \x14x\x15";
    // The field is 22 characters long and covers 4090 to 4111, so it lies across position 4096.
    // The label at 4097 falls inside its instruction and must still be written.
    wide.replace(4090, field.size(), field);
    wide[8191] = 0xD83D;
    wide[8192] = 0xDE00;
    wide[6005] = u'\r';
    std::string narrow;
    for (std::uint32_t i = 0; i < kNarrow; ++i) narrow.push_back(i % 50 == 49 ? '\r' : i % 7 == 0 ? '\x93' : 'x');
    std::string wd(0x8000, '\0');
    for (std::size_t i = 0; i < wide.size(); ++i) kelo::test::put16(wd, 0x1000 + 2 * i, wide[i]);
    // The wide text ends at 0x1000 + 18,000 = 0x5650, so the narrow text at 0x6000 does not
    // overwrite it.
    wd.replace(0x6000, narrow.size(), narrow);
    CharRunTable runs;
    CharRun super;
    super.fc_first = 0x1000 + 2 * 8185;
    super.fc_lim = 0x1000 + 2 * 8200;
    super.vertical_position = 1;
    CharRun hidden;
    hidden.fc_first = 0x1000 + 2 * 6000;
    hidden.fc_lim = 0x1000 + 2 * 6011;
    hidden.hidden = true;
    runs.runs = {hidden, super};  // by start
    auto text = read_doc_text_pieces(
        wd, kelo::test::clx_of({{0, kWide, 0x1000}, {kWide, kWide + kNarrow, 0x40000000u | (0x6000 * 2)}}), runs);
    ASSERT_TRUE(text.ok());
    ASSERT_EQ(text->length, kWide + kNarrow);

    std::u16string chars(text->length, u'\0');
    std::vector<std::uint8_t> vpos(text->length);
    // One call decodes the whole text into flat arrays, the reference for the block-by-block
    // rendering below.
    decode_doc_chars(*text, 0, text->length, chars.data(), vpos.data());
    EXPECT_EQ(chars[6005], kRemovedChar);
    EXPECT_EQ(chars[kWide], u'\u201C');
    std::size_t marks = 0;
    for (char16_t c : chars) marks += (c == 0x0D || c == 0x07) ? 1 : 0;
    EXPECT_EQ(text->paragraph_ends.size(), marks);
    // That is 92 marks in the wide piece and 100 in the narrow one, 192 in all.
    EXPECT_EQ(marks, std::size_t{kWide / 97 + kNarrow / 50});  // not the hidden one at 6005

    ParagraphLabels labels{{0, "1."}, {4097, "2."}, {kWide + 3, "3."}};
    std::uint64_t pos = 0;
    const std::string blocks = render_doc_text(next_subdocument_range(pos, *text, text->length), labels);
    const std::string whole = render_doc_text(DocTextRange(chars, vpos), labels);
    EXPECT_EQ(blocks, whole);
    EXPECT_NE(blocks.find("[equation]"), std::string::npos);
    EXPECT_NE(blocks.find("\xF0\x9F\x98\x80"), std::string::npos);
    EXPECT_NE(blocks.find("2. "), std::string::npos);
    // The run covers 8185 to 8199: six letters, the surrogate pair at 8191 and 8192, then seven
    // letters. One marker around all of them shows that a block boundary does not close it. The
    // literal is split because "def" would otherwise be read as part of the hex escape.
    EXPECT_NE(blocks.find("^(vwxyza\xF0\x9F\x98\x80" "defghij)"), std::string::npos);
}
