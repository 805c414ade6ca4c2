/*
 * Checks how workbook cells turn into text, first as single values and then as whole sheets.
 * sheet_of shows the order of calls: push_sheet_cell for the cells until one is refused, then
 * write_sheet_section, which takes over the builder and appends the section to the document. Both
 * return false when the text does not fit its budget.
 */
#include "text_extract/sheet/sheet_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace kelo::text;

namespace {

// Returns the text of one visible sheet named S. When go_on is given, it receives the result of
// write_sheet_section.
std::string sheet_of(std::initializer_list<std::tuple<std::uint32_t, std::uint32_t, std::string>> cells,
                     std::uint64_t budget = EXTRACTED_TEXT_LIMIT, bool* go_on = nullptr) {
    SheetTextBuilder b(budget);
    for (auto& [r, c, t] : cells) {
        // After a refused cell no more are pushed, but the section is still written, since that
        // step adds the truncation note.
        if (!push_sheet_cell(b, r, c, t)) break;
    }
    WorkbookText doc;
    bool more = write_sheet_section(doc, "S", false, std::move(b));
    if (go_on) *go_on = more;
    return doc.text;
}

}  // namespace

TEST(FormatCellValue, Table) {
    struct Case {
        CellValue v;
        std::string want;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Numbers stay in plain decimals down to 0.000001 and up to 1e15; 9e-7 and 1e16 use an
    // exponent. Tab, carriage return and line feed each become one space, so CRLF leaves two. In
    // CellDateTime the second member selects elapsed time and the third the 1904 date system: 1.5
    // days elapsed is 36:00:00, and day 1 from 1904 is 1904-01-02. The date serials below 1 give a
    // time without a date, with negative ones and NaN shown as midnight.
    std::vector<Case> cases = {
        {CellEmpty{}, ""},
        {std::int64_t{-42}, "-42"},
        {3.0, "3"},
        {0.1, "0.1"},
        {1234.5, "1234.5"},
        {0.000001, "0.000001"},
        {0.0000009, "9e-7"},
        {0.00000015, "1.5e-7"},
        {1e15, "1000000000000000"},
        {1e16, "1e16"},
        {2.5e20, "2.5e20"},
        {-2.5e20, "-2.5e20"},
        {-0.25, "-0.25"},
        {-0.0, "-0"},
        {0.0, "0"},
        {nan, "NaN"},
        {inf, "inf"},
        {-inf, "-inf"},
        {true, "TRUE"},
        {false, "FALSE"},
        {CellText{"a\tb\r\nc"}, "a b  c"},
        {CellSharedText{"shared"}, "shared"},
        {CellIsoDateTime{"2024-01-02T03:04:05"}, "2024-01-02T03:04:05"},
        {CellIsoDuration{"PT1H"}, "PT1H"},
        {CellErrorKind::DivisionByZero, "#DIV/0!"},
        {CellErrorKind::NotAvailable, "#N/A"},
        {CellErrorKind::Name, "#NAME?"},
        {CellErrorKind::Null, "#NULL!"},
        {CellErrorKind::Num, "#NUM!"},
        {CellErrorKind::Ref, "#REF!"},
        {CellErrorKind::Value, "#VALUE!"},
        {CellErrorKind::GettingData, "#DATA!"},
        // 1900 date system, including its phantom 29 February.
        {CellDateTime{1.0, false, false}, "1900-01-01"},
        {CellDateTime{2.0, false, false}, "1900-01-02"},
        {CellDateTime{59.0, false, false}, "1900-02-28"},
        {CellDateTime{60.0, false, false}, "1900-02-29"},
        {CellDateTime{61.0, false, false}, "1900-03-01"},
        {CellDateTime{366.0, false, false}, "1900-12-31"},
        {CellDateTime{367.0, false, false}, "1901-01-01"},
        {CellDateTime{45000.5, false, false}, "2023-03-15 12:00:00"},
        {CellDateTime{0.5, false, false}, "12:00:00"},
        {CellDateTime{0.75, false, false}, "18:00:00"},
        {CellDateTime{0.0, false, false}, "00:00:00"},
        {CellDateTime{-3.25, false, false}, "00:00:00"},
        {CellDateTime{nan, false, false}, "00:00:00"},
        {CellDateTime{1.0, false, true}, "1904-01-02"},
        {CellDateTime{1.0, true, false}, "24:00:00"},
        {CellDateTime{1.5, true, false}, "36:00:00"},
        {CellDateTime{0.0625, true, false}, "1:30:00"},
        {CellDateTime{90.0 / 86400.0, true, false}, "0:01:30"},
        {CellDateTime{nan, true, false}, "0:00:00"},
        {CellDateTime{-90.0 / 86400.0, true, false}, "0:-1:-30"},
    };
    for (auto& c : cases) EXPECT_EQ(format_cell_value(c.v), c.want) << c.want;
    // Saturation: enormous serials still give some text.
    EXPECT_FALSE(format_cell_value(CellDateTime{1e300, false, false}).empty());
    EXPECT_FALSE(format_cell_value(CellDateTime{1e300, true, false}).empty());
}

TEST(SheetTextBuilder, RowLayout) {
    // Going from column 0 to column 3 writes three tabs, so empty columns keep their place.
    EXPECT_EQ(sheet_of({{0, 0, "a"}, {0, 3, "d"}}), "--- Sheet: S ---\na\t\t\td\n\n");
    EXPECT_EQ(sheet_of({{0, 2, "x"}, {1, 0, "y"}}), "--- Sheet: S ---\n\t\tx\ny\n\n");
    // Skipped rows leave no blank lines behind.
    EXPECT_EQ(sheet_of({{0, 0, "a"}, {5, 0, "b"}}), "--- Sheet: S ---\na\nb\n\n");
    // Column 16384 is one past the last column kept. Its cell is dropped but not refused, or
    // sheet_of would stop before reaching "a".
    EXPECT_EQ(sheet_of({{0, 16384, "gone"}, {0, 0, "a"}}), "--- Sheet: S ---\na\n\n");
    // A second text for the same cell replaces the first.
    EXPECT_EQ(sheet_of({{0, 0, "old"}, {0, 0, "new"}}), "--- Sheet: S ---\nnew\n\n");
    // Rows are written in the order they arrive. Coming back to row 5 starts a new line and leaves
    // the earlier one as it was.
    EXPECT_EQ(sheet_of({{5, 0, "a"}, {3, 0, "b"}, {5, 0, "c"}}), "--- Sheet: S ---\na\nb\nc\n\n");
    // Blank cells alone give no section, not even its header.
    EXPECT_EQ(sheet_of({{0, 0, ""}, {1, 1, " "}}), "");
    SheetTextBuilder b(20000);
    EXPECT_TRUE(push_sheet_cell(b, 0, 16383, "z"));
    // The row is padded up to the far column, so it has entries 0 to 16383.
    EXPECT_EQ(b.row_cells.size(), 16384u);
}

TEST(SheetTextBuilder, HiddenHeaderKeepsNameAsGiven) {
    SheetTextBuilder b(100);
    ASSERT_TRUE(push_sheet_cell(b, 0, 0, "v"));
    WorkbookText doc;
    doc.text = "x";
    // The tab in the sheet name survives, unlike a tab in cell text, and the section joins the
    // existing text without a separator.
    EXPECT_TRUE(write_sheet_section(doc, "Pl\tan", true, std::move(b)));
    EXPECT_EQ(doc.text, "x--- Sheet: Pl\tan (hidden) ---\nv\n\n");
}

// The budget covers row bytes with their tabs and line feeds, not the header or the closing blank
// line. The row "abc" takes 4 bytes and "de", a tab and "fgh" take 7, so a budget of 8 fails at
// "fgh" and "de" goes with it. With "de" alone the rows need exactly 7.
TEST(SheetTextBuilder, Budget) {
    bool more = true;
    EXPECT_EQ(sheet_of({{0, 0, "a"}}, 0, &more), std::string(TRUNCATION_NOTE));
    EXPECT_FALSE(more);
    // Budget runs out mid-row: finished rows stay, the partial row is dropped.
    EXPECT_EQ(sheet_of({{0, 0, "abc"}, {1, 0, "de"}, {1, 1, "fgh"}}, 8, &more),
              "--- Sheet: S ---\nabc\n\n" + std::string(TRUNCATION_NOTE));
    EXPECT_FALSE(more);
    // Exactly fitting text is not truncated.
    EXPECT_EQ(sheet_of({{0, 0, "abc"}, {1, 0, "de"}}, 7, &more), "--- Sheet: S ---\nabc\nde\n\n");
    EXPECT_TRUE(more);
}

TEST(SheetTextBuilder, SkippedColumnTabsCountAgainstBudget) {
    // "a" at column 0 and "b" at column 16,383 make a 16,386-byte line;
    // a budget below that must refuse the far cell.
    SheetTextBuilder b(1000);
    EXPECT_TRUE(push_sheet_cell(b, 0, 0, "a"));
    EXPECT_FALSE(push_sheet_cell(b, 0, 16383, "b"));
    SheetTextBuilder fits(16386);
    EXPECT_TRUE(push_sheet_cell(fits, 0, 0, "a"));
    EXPECT_TRUE(push_sheet_cell(fits, 0, 16383, "b"));
    WorkbookText doc;
    EXPECT_TRUE(write_sheet_section(doc, "S", false, std::move(fits)));
    // The row is 1 + 16383 + 1 = 16385 bytes; the 2 are its line feed and the blank line that
    // closes the section.
    EXPECT_EQ(doc.text.size(), std::string("--- Sheet: S ---\n").size() + 16385 + 2);
}
