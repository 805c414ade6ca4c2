/*
 * Checks the text drawn from Word, PowerPoint and Excel packages against exact expected strings.
 * The packages are built in memory as zips of short XML pieces, or read from fixture files. Their
 * bytes mainly go through extract, which flattens the outcome into one string, while some workbook
 * tests call extract_document_text or the fallback reader directly. Workbooks have two readers,
 * told apart by their output and by captured log warnings, so a capture must be alive before the
 * extraction it watches. The size tests build oversized sheets and take the result apart to see
 * where it was cut.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "support/log.h"
#include "text_extract/ooxml/roads.h"
#include "text_extract/ooxml/xlsx_reader.h"
#include "text_extract/text_extract.h"
#include "workbook_limit.h"
#include "zip_builder.h"

using namespace kelo::text;
using kelo::test::make_zip;

namespace {

// Binary mode keeps the zip bytes unchanged on every platform. A file that cannot be opened gives
// an empty string, so a missing fixture shows up as a failed comparison in the caller and not as
// an error here.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(KELO_FIXTURES_DIR) + "/ooxml/" + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Folds three outcomes into one string for EXPECT_EQ: no result at all becomes "(none)", extracted
// text comes back as it is, and a message for the user gets the prefix "SENTENCE: " so that it
// cannot pass for document text.
std::string extract(const std::string& bytes) {
    auto r = extract_ooxml_text(bytes);
    if (!r) return "(none)";
    return (r->is_text() ? "" : "SENTENCE: ") + r->value;
}

const std::string kW = "xmlns:w=\"w\"";
std::string doc(const std::string& body) { return "<w:document " + kW + "><w:body>" + body + "</w:body></w:document>"; }
// The text goes into the XML unescaped, so callers must pass text without markup characters.
// Spaces inside it are kept, which WordRoad uses to check trimming.
std::string p(const std::string& text) { return "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>"; }

}  // namespace

TEST(OfficeDocuments, Fixtures) {
    EXPECT_EQ(extract(fixture("sample.docx")),
              "Quarterly report\nSee the note.\n1. First step\na) Detail\n2. Second step\n3. Styled item\n"
              "Name\tQty\nApples\t3\nE=mc^(2)\n\n--- Footnotes ---\nFigures are unaudited.\n\n"
              "--- Headers and footers ---\nACME Corp\nConfidential");
    EXPECT_EQ(extract(fixture("sample.pptx")),
              "--- Slide 1 ---\nWelcome\nAgenda\nGoals\n\n--- Slide 2 ---\nResults\nRevenue up 5%\nCosts & risks\n\n"
              "--- Slide 3 ---\nThanks");
    // Gaps in a row keep their tabs: the empty field between TRUE and #N/A is a blank cell, and
    // the tab before 42 puts it in column B. Elapsed time runs past a day, hence 36:00:00, and a
    // date shows its time of day only when it has one.
    EXPECT_EQ(extract(fixture("sample.xlsx")),
              "--- Sheet: Data ---\nItem\tDate\tTime\nWidget\t2023-03-15\t36:00:00\t2023-03-15 12:00:00\n"
              "Line break\t0.1\tTRUE\t\t#N/A\tItem\n\n--- Sheet: Secret (hidden) ---\n\t42");
    // Converted by LibreOffice.
    EXPECT_EQ(extract(fixture("lo_list_table.docx")), "Shopping list\n1. Milk\n2. Bread\nFruit\tPrice\nPear\t2.50");
    EXPECT_EQ(extract(fixture("lo_dates.xlsx")), "--- Sheet: lo_source ---\nDay\tAmount\n2024-03-15\t12.5\n2023-12-31\t7");
    // Converted by Gnumeric: formula results beyond a double's range, written
    // as 9.99999999999999999986e+308 and 9.99999999999999999946e-331, read as
    // the workbook without them does, dates and times formatted.
    kelo::log::ScopedCapture capture;
    const std::string rows[] = {"alpha\t2023-03-15\t26:00:00", "beta\t2024-02-29 12:30:00\t01:30:00",
                                "gamma\t1999-12-31\t00:00:30"};
    const std::string head = "--- Sheet: gnm_source.csv ---\nItem\tWhen\tTook\tBig\n";
    // Only this row has an ordinary number under Big, so it is the same in both workbooks. In the
    // control workbook the other three rows simply end after Took, with no trailing tab.
    const std::string tail = "delta\t2000-01-01\t12:00:00\t4";
    EXPECT_EQ(extract(fixture("gnm_control.xlsx")), head + rows[0] + "\n" + rows[1] + "\n" + rows[2] + "\n" + tail);
    EXPECT_EQ(extract(fixture("gnm_huge_numbers.xlsx")),
              head + rows[0] + "\tinf\n" + rows[1] + "\t-inf\n" + rows[2] + "\t0\n" + tail);
    // Falling back to the second workbook reader logs a warning, so the absence of warnings shows
    // that both Gnumeric workbooks were read by the typed reader.
    for (const auto& r : capture.records()) EXPECT_NE(r.level, kelo::log::Level::Warn) << r.message;
}

TEST(OfficeDocuments, Dispatch) {
    // A readable zip without Office parts gives no result, and so does a zip with no entries. That
    // differs from the broken archive at the end of this test, which gives a sentence.
    std::string pictures = make_zip({{"a.png", "x"}});
    EXPECT_EQ(extract(pictures), "(none)");
    std::string empty = make_zip({});
    EXPECT_EQ(extract(empty), "(none)");
    // When a package holds the main parts of two formats, Word wins over the workbook, whatever
    // their order in the zip.
    std::string both = make_zip({{"xl/workbook.xml", "<workbook/>"}, {"word/document.xml", doc(p("word"))}});
    EXPECT_EQ(extract(both), "word");
    // Part names match without regard to case or a leading slash: /PPT/Presentation.xml still
    // marks the package as a presentation.
    std::string upper = make_zip({{"/PPT/Presentation.xml", "<p:presentation/>"},
                                  {"ppt/slides/slide1.xml", "<p:sld><a:p><a:r><a:t>s</a:t></a:r></a:p></p:sld>"}});
    EXPECT_EQ(extract(upper), "--- Slide 1 ---\ns");
    // The bytes start with a zip entry's signature but have no end record, so opening fails. The
    // space after \x04 also ends the hex escape; a "b" directly behind it would be read as another
    // hex digit.
    EXPECT_EQ(extract(std::string("PK\x03\x04 broken", 11)),
              "SENTENCE: The Office file appears to be corrupted: invalid Zip archive: Could not find EOCD");
}

TEST(OfficeDocuments, WordRoad) {
    kelo::log::ScopedCapture capture;
    // Malformed numbering and styles are logged and passed over.
    std::string bytes = make_zip({{"word/document.xml", doc(p("body"))},
                                  {"word/numbering.xml", "<w:numbering><w:num></w:numbering>"},
                                  {"word/styles.xml", "<w:styles><a></b>"},
                                  {"word/header2.xml", p(" Title ") + p("page")},
                                  {"word/header10.xml", p("Title")},
                                  {"word/header1.xml", p("first")},
                                  {"word/footer1.xml", p("page")},
                                  {"word/headerx.xml", p("never")},
                                  {"word/endnotes.xml", p("  ")}});
    // Header and footer lines are trimmed and repeated ones dropped: header2 gives "Title" and
    // "page", after which header10 and footer1 add nothing new. A part without a number in its
    // name, headerx, is left out, and endnotes holding only blanks produce no section.
    EXPECT_EQ(extract(bytes), "body\n\n--- Headers and footers ---\nfirst\nTitle\npage");
    int warnings = 0;
    for (const auto& r : capture.records()) {
        if (r.level != kelo::log::Level::Warn) continue;
        ++warnings;
        EXPECT_EQ(r.target, "kelo_agent_desktop_lib::text_extract::ooxml");
        // rfind with position 0 can match only at the very start, so this tests for a prefix
        // without scanning the message. The parser's own wording after the prefix is left open.
        EXPECT_TRUE(r.message.rfind("[text-extract] numbering.xml ignored: The Office file contains malformed XML: ", 0) == 0 ||
                    r.message.rfind("[text-extract] styles.xml ignored: The Office file contains malformed XML: ", 0) == 0)
            << r.message;
    }
    EXPECT_EQ(warnings, 2);
    // Headers and footers carry document text, so unlike numbering.xml and styles.xml a malformed
    // one fails the whole extraction.
    std::string bad_footer = make_zip({{"word/document.xml", doc(p("body"))}, {"word/footer1.xml", "<w:p></w:r>"}});
    EXPECT_EQ(extract(bad_footer).rfind("SENTENCE: The Office file contains malformed XML: ", 0), 0u);
}

TEST(OfficeDocuments, StyleNumberingInheritance) {
    auto style = [](const std::string& id, const std::string& inner, const std::string& type = "paragraph") {
        return "<w:style w:type=\"" + type + "\" w:styleId=\"" + id + "\">" + inner + "</w:style>";
    };
    std::string chain;
    // Links C0 to C1, C1 to C2 and so on up to C16, the only one with a numId. Each style is
    // written before the one it is based on, so a chain cannot be followed until the later styles
    // have been read.
    for (int i = 0; i < 16; ++i) chain += style("C" + std::to_string(i), "<w:basedOn w:val=\"C" + std::to_string(i + 1) + "\"/>");
    chain += style("C16", "<w:numPr><w:numId w:val=\"5\"/></w:numPr>");
    // A takes number and level from B. Z keeps its own numId 0 in place of B's 5, which is how a
    // style switches inherited numbering off. X and Y are based on each other, so the lookup has
    // to end without a result. T's level 300 is out of range and becomes 0. In V the second numId
    // has no value and cancels the first, and Ch is a character style, which does not count.
    const std::string styles = "<w:styles>" + style("A", "<w:basedOn w:val=\"B\"/>") +
                               style("B", "<w:pPr><w:numPr><w:ilvl w:val=\"1\"/><w:numId w:val=\"5\"/></w:numPr></w:pPr>") +
                               style("Z", "<w:basedOn w:val=\"B\"/><w:numId w:val=\"0\"/>") +
                               style("X", "<w:basedOn w:val=\"Y\"/>") + style("Y", "<w:basedOn w:val=\"X\"/>") +
                               style("T", "<w:numId w:val=\"5\"/><w:ilvl w:val=\"300\"/>") +
                               style("V", "<w:numId w:val=\"5\"/><w:numId/>") +
                               style("Ch", "<w:numId w:val=\"5\"/>", "character") + chain + "</w:styles>";
    OfficePackage package;
    const std::string bytes = make_zip({{"word/styles.xml", styles}});
    auto opened = open_office_package(bytes);
    ASSERT_TRUE(opened);
    ListNumberingContext ctx;
    ASSERT_TRUE(read_style_numbering(*opened, ctx));
    auto& m = ctx.style_numbering;
    // Absent styles are tested with count because operator[] on a map would add the very entry
    // being looked for.
    ASSERT_TRUE(m.count("A"));
    EXPECT_EQ(m["A"].num_id, "5");
    EXPECT_EQ(m["A"].level, 1);
    EXPECT_EQ(m["Z"].num_id, "0");
    EXPECT_EQ(m["T"].level, 0);
    EXPECT_FALSE(m.count("X"));
    EXPECT_FALSE(m.count("V"));
    EXPECT_FALSE(m.count("Ch"));
    EXPECT_TRUE(m.count("C1"));   // sixteenth style up its chain has the numbering
    EXPECT_FALSE(m.count("C0"));  // seventeenth is too far
}

TEST(Workbooks, NumberFormats) {
    // Letters count as date parts only outside brackets, quotes and escapes: the d in [Red], the
    // letters of "days" and the d behind a backslash leave a format Plain. Brackets around h mean
    // elapsed time, so that one is a Duration, while a clock time with AM/PM counts as a Date.
    std::string elapsed = "[h]:mm", date = "yyyy-mm-dd", colour = "[Red]0.00", quoted = "0 \"days\"";
    std::string escaped = "0\\d", ampm = "h:mm AM/PM";
    // Built-in formats have no code in the styles part, so the id alone decides and the code
    // pointer is null. The custom formats below use id 164 and are judged by their code.
    EXPECT_EQ(classify_number_format(14, nullptr), NumberFormatKind::Date);
    EXPECT_EQ(classify_number_format(46, nullptr), NumberFormatKind::Duration);
    EXPECT_EQ(classify_number_format(2, nullptr), NumberFormatKind::Plain);
    EXPECT_EQ(classify_number_format(164, &elapsed), NumberFormatKind::Duration);
    EXPECT_EQ(classify_number_format(164, &date), NumberFormatKind::Date);
    EXPECT_EQ(classify_number_format(164, &colour), NumberFormatKind::Plain);
    EXPECT_EQ(classify_number_format(164, &quoted), NumberFormatKind::Plain);
    EXPECT_EQ(classify_number_format(164, &escaped), NumberFormatKind::Plain);
    EXPECT_EQ(classify_number_format(164, &ampm), NumberFormatKind::Date);
}

namespace {
const std::string kRels =
    "<Relationships><Relationship Id=\"r1\" Type=\"x/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
    "<Relationship Id=\"r2\" Type=\"x/worksheet\" Target=\"worksheets/sheet2.xml\"/></Relationships>";
// The second sheet is veryHidden, so the typed reader marks its heading with "(hidden)". The
// relationship ids r1 and r2 must match those in kRels.
std::string workbook(bool date1904 = false) {
    return std::string("<workbook><workbookPr date1904=\"") + (date1904 ? "1" : "0") +
           "\"/><sheets><sheet name=\"One\" r:id=\"r1\"/><sheet name=\"Two\" state=\"veryHidden\" r:id=\"r2\"/>"
           "</sheets></workbook>";
}
// Adds a sheet with the id r9, which kRels does not define. That alone makes the typed reader give
// up and the fallback take over; the two real sheets stay readable.
std::string damaged_workbook() {
    std::string w = workbook();
    w.insert(w.find("</sheets>"), "<sheet name=\"Lost\" r:id=\"r9\"/>");
    return w;
}
std::string sheet(const std::string& rows) { return "<worksheet><sheetData>" + rows + "</sheetData></worksheet>"; }
// General, a date and an elapsed-time format.
const std::string kStyles = "<styleSheet><numFmts><numFmt numFmtId=\"164\" formatCode=\"[h]:mm:ss\"/></numFmts>"
                            "<cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/><xf numFmtId=\"164\"/></cellXfs></styleSheet>";
// Counts warnings whose message starts with the extractor's tag; each comparison adds 0 or 1.
// Other log records from the same capture are ignored.
int fallback_warnings(const kelo::log::ScopedCapture& capture) {
    int n = 0;
    for (const auto& r : capture.records()) n += r.level == kelo::log::Level::Warn && r.message.find("[text-extract]") == 0;
    return n;
}
}  // namespace

TEST(Workbooks, TypedReaderAndFallback) {
    const std::string styles = "<styleSheet><cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/></cellXfs></styleSheet>";
    const std::string good = make_zip({{"xl/workbook.xml", workbook(true)}, {"xl/_rels/workbook.xml.rels", kRels},
                                       {"xl/styles.xml", styles},
                                       {"xl/worksheets/sheet1.xml", sheet("<row r=\"1\"><c r=\"C1\" s=\"1\"><v>1</v></c></row>")},
                                       {"xl/worksheets/sheet2.xml", sheet("<row r=\"2\"><c r=\"A2\"><v>2.50</v></c></row>")}});
    // In the 1904 system day 0 is 1904-01-01, so serial 1 is 1904-01-02. C1 gets two leading tabs
    // for columns A and B. The second sheet's only row is row 2, yet no blank line stands for row
    // 1, and 2.50 is printed as the number 2.5.
    EXPECT_EQ(extract(good), "--- Sheet: One ---\n\t\t1904-01-02\n\n--- Sheet: Two (hidden) ---\n2.5");

    kelo::log::ScopedCapture capture;
    // The workbook names a sheet without a relationship, which the typed reader
    // refuses: the fallback reads the whole workbook again, values as written
    // and no hidden marker.
    const std::string bad = make_zip({{"xl/workbook.xml", damaged_workbook()}, {"xl/_rels/workbook.xml.rels", kRels},
                                      {"xl/styles.xml", styles},
                                      {"xl/worksheets/sheet1.xml", sheet("<row r=\"1\"><c r=\"C1\" s=\"1\"><v>1</v></c></row>")},
                                      {"xl/worksheets/sheet2.xml", sheet("<row r=\"2\"><c r=\"A2\" t=\"b\"><v>yes</v></c></row>")}});
    // The date style is not applied, so serial 1 stays 1. The fallback reads a boolean of "yes" as
    // FALSE, where the typed reader would show the word itself. The sheet that cannot be found
    // gets no heading.
    EXPECT_EQ(extract(bad), "--- Sheet: One ---\n\t\t1\n\n--- Sheet: Two ---\nFALSE");
    EXPECT_GT(fallback_warnings(capture), 0);
}

// The date system is the workbook's own workbookPr: an extension's element
// of the same name further down (as Excel for the Mac writes one) leaves it.
TEST(Workbooks, DateSystemFromTheWorkbooksOwnProperties) {
    const std::string styles = "<styleSheet><cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/></cellXfs></styleSheet>";
    const std::string sheets = "<sheets><sheet name=\"One\" r:id=\"r1\"/></sheets>";
    // Has the same local name as the real element but no date1904. If it were taken for the
    // workbook's own, the first three cases would drop back to the 1900 system; ext1904 tests the
    // opposite mistake.
    const std::string ext = "<extLst><ext uri=\"{x}\"><x14:workbookPr defaultImageDpi=\"32767\"/></ext></extLst>";
    const std::string ext1904 = "<extLst><ext uri=\"{x}\"><x14:workbookPr date1904=\"1\"/></ext></extLst>";
    // The prefix cannot decide which element counts: x:workbookPr directly under the workbook is
    // its own, x14:workbookPr inside an extension is not. Serial 1 makes the system visible, as
    // 1904-01-02 or 1900-01-01.
    const struct {
        std::string workbook;
        const char* date;
    } cases[] = {
        {"<workbook><workbookPr date1904=\"1\"/>" + sheets + ext + "</workbook>", "1904-01-02"},
        {"<workbook><workbookPr date1904=\"true\"></workbookPr>" + sheets + ext + "</workbook>", "1904-01-02"},
        {"<x:workbook><x:workbookPr date1904=\"1\"/>" + sheets + ext + "</x:workbook>", "1904-01-02"},
        {"<workbook><workbookPr/>" + sheets + ext1904 + "</workbook>", "1900-01-01"},
        {"<workbook>" + sheets + ext1904 + "</workbook>", "1900-01-01"},
    };
    for (const auto& c : cases) {
        // kRels also points r2 at a sheet2.xml that this zip lacks. No sheet in the workbook uses
        // r2, so the typed reader still succeeds; the fallback would print a bare 1 and not a
        // date.
        const std::string zip = make_zip({{"xl/workbook.xml", c.workbook}, {"xl/_rels/workbook.xml.rels", kRels},
                                          {"xl/styles.xml", styles},
                                          {"xl/worksheets/sheet1.xml", sheet("<row r=\"1\"><c r=\"A1\" s=\"1\"><v>1</v></c></row>")}});
        EXPECT_EQ(extract(zip), std::string("--- Sheet: One ---\n") + c.date) << c.workbook;
    }
}

TEST(Workbooks, OddCellsGiveTheirOwnText) {
    // Values that the Office programs show although they stray from the
    // format: each gives its own text, and the date beside it keeps its format.
    struct Case {
        std::string cell;  // at B1
        std::string text;
    };
    // Numbers too large or too small for a double become infinity or a zero that keeps its sign.
    // An infinite duration is held at the largest 64-bit count of seconds: 9223372036854775807 is
    // 2562047788015215 hours and 1807 seconds, hence :30:07. Text that is no number, such as +-5,
    // is shown as written. Style 99 and type zz are unknown and fall back to plain reading, and a
    // shared string index with no entry gives nothing.
    const std::vector<Case> cases = {
        {"<c r=\"B1\"><v>9.99999999999999999986e+308</v></c>", "inf"},
        {"<c r=\"B1\"><v>-1e400</v></c>", "-inf"},
        {"<c r=\"B1\"><v>9.99999999999999999946e-331</v></c>", "0"},
        {"<c r=\"B1\"><v>-0.00001e-330</v></c>", "-0"},
        {"<c r=\"B1\"><v>123e99999999999999999999</v></c>", "inf"},
        {"<c r=\"B1\" s=\"1\"><v>1e999</v></c>", "00:00:00"},
        {"<c r=\"B1\" s=\"2\"><v>1e999</v></c>", "2562047788015215:30:07"},
        {"<c r=\"B1\"><v> 12 </v></c>", "12"},
        {"<c r=\"B1\"><v>+5</v></c>", "5"},
        {"<c r=\"B1\"><v>+-5</v></c>", "+-5"},
        {"<c r=\"B1\"><v>abc</v></c>", "abc"},
        {"<c r=\"B1\" s=\"99\"><v>45000</v></c>", "45000"},
        {"<c r=\"B1\" t=\"b\"><v>2</v></c>", "TRUE"},
        {"<c r=\"B1\" t=\"b\"><v>0.0</v></c>", "FALSE"},
        {"<c r=\"B1\" t=\"b\"><v>TRUE</v></c>", "TRUE"},
        {"<c r=\"B1\" t=\"b\"><v>yes</v></c>", "yes"},
        {"<c r=\"B1\" t=\"e\"><v>#SPILL!</v></c>", "#SPILL!"},
        {"<c r=\"B1\" t=\"e\"><v> #N/A </v></c>", "#N/A"},
        {"<c r=\"B1\" t=\"s\"><v>99</v></c>", ""},
        {"<c r=\"B1\" t=\"zz\"><v>7</v></c>", "7"},
    };
    kelo::log::ScopedCapture capture;
    for (const Case& c : cases) {
        const std::string bytes =
            make_zip({{"xl/workbook.xml", workbook()}, {"xl/_rels/workbook.xml.rels", kRels}, {"xl/styles.xml", kStyles},
                      {"xl/worksheets/sheet1.xml", sheet("<row r=\"1\"><c r=\"A1\" s=\"1\"><v>45000</v></c>" + c.cell + "</row>")},
                      {"xl/worksheets/sheet2.xml", sheet("")}});
        // Serial 45000 in A1 is 2023-03-15. An odd cell without text adds no trailing tab, and the
        // empty second sheet gets no heading.
        EXPECT_EQ(extract(bytes), "--- Sheet: One ---\n2023-03-15" + (c.text.empty() ? "" : "\t" + c.text)) << c.cell;
    }
    // One capture spans the whole loop, so a single case that sent its workbook to the fallback
    // reader would fail here.
    EXPECT_EQ(fallback_warnings(capture), 0);
}

TEST(Workbooks, CutWorkbookEndsWithOneWholeNote) {
    // 200,000 rows of some 55 bytes each pass the limit; and a first sheet
    // that leaves the second too little room even for its note.
    std::string many;
    many.reserve(21000000);
    for (int i = 1; i <= 200000; ++i) {
        const std::string n = std::to_string(i);
        // The cells have no references, so their columns follow from their order. The row number
        // appears in two cells and the last cell is a date, which lets the checks below recognise
        // a whole row and the reader that wrote it.
        many += "<row><c><v>" + n + "</v></c><c t=\"inlineStr\"><is><t>item " + n +
                " of the long list, read in full</t></is></c><c s=\"1\"><v>45000</v></c></row>";
    }
    // The heading "--- Sheet: One ---" with its line feed takes 19 bytes and the two line feeds
    // after the row take 2, so 82 bytes remain below the limit. The 100 short rows of the second
    // sheet need 200.
    const std::string long_text(MAX_EXTRACTED_TEXT_BYTES - 103, 'x');
    const std::string full = "<row><c t=\"inlineStr\"><is><t>" + long_text + "</t></is></c></row>";
    std::string short_rows;
    for (int i = 0; i < 100; ++i) short_rows += "<row><c><v>1</v></c></row>";
    struct Case {
        const char* what;
        bool damaged;  // read by the fallback reader
        std::string first, second;
    };
    const std::vector<Case> cases = {
        {"200,000 rows", false, many, ""},
        {"200,000 rows, fallback", true, many, ""},
        {"a full first sheet", false, full, short_rows},
        {"a full first sheet, fallback", true, full, short_rows},
    };
    const std::string note(TRUNCATION_NOTE);
    for (const Case& c : cases) {
        const std::string bytes = make_zip({{"xl/workbook.xml", c.damaged ? damaged_workbook() : workbook()},
                                            {"xl/_rels/workbook.xml.rels", kRels}, {"xl/styles.xml", kStyles},
                                            {"xl/worksheets/sheet1.xml", sheet(c.first)},
                                            {"xl/worksheets/sheet2.xml", sheet(c.second)}});
        const TextExtractResult r = extract_document_text("big.xlsx", bytes);
        ASSERT_TRUE(r.is_text()) << c.what;
        const std::string& text = r.value;
        EXPECT_LE(text.size(), MAX_EXTRACTED_TEXT_BYTES) << c.what;
        ASSERT_GT(text.size(), note.size()) << c.what;
        // find returns the first match, so requiring it at the second byte of the closing note
        // also proves that the note occurs only once.
        EXPECT_EQ(text.find("[... text truncated"), text.size() - note.size() + 1) << c.what;
        EXPECT_EQ(text.substr(text.size() - note.size()), note) << c.what;
        // The text before the note ends with a whole row.
        const std::string body = text.substr(0, text.size() - note.size());
        ASSERT_EQ(body.substr(body.size() - 2), "\n\n") << c.what;
        // Position size - 3 is the last character of the last row, just before the two line feeds.
        // Searching back from there finds the end of the previous line. For "h\nrow\n\n", 7 bytes
        // long, the search starts at 4, finds 1, and the row is the 3 bytes from 2.
        const std::size_t from = body.rfind('\n', body.size() - 3) + 1;
        const std::string last = body.substr(from, body.size() - 2 - from);
        // The second sheet must leave no trace, not even its heading, and the one long row must be
        // whole. The numbered-row checks below do not apply to it.
        if (!c.second.empty()) {
            EXPECT_EQ(body, "--- Sheet: One ---\n" + long_text + "\n\n") << c.what;
            continue;
        }
        const std::string n = last.substr(0, last.find('\t'));
        // The same number at both ends of the text shows that the row is intact. The last column
        // names the reader: the fallback leaves the serial 45000, the typed reader formats the
        // date.
        EXPECT_EQ(last, n + "\titem " + n + " of the long list, read in full\t" + (c.damaged ? "45000" : "2023-03-15")) << c.what;
        EXPECT_GT(std::stoi(n), 100000) << c.what;
    }
}

namespace {
// The column letters of a 0-based column below 702.
std::string column_letters(std::size_t c) {
    // Column 25 is Z. Column 26 gives 26 / 26 - 1 = 0 and 26 % 26 = 0, so AA; 701 gives 25 and 25,
    // so ZZ.
    return c < 26 ? std::string(1, static_cast<char>('A' + c))
                  : std::string(1, static_cast<char>('A' + c / 26 - 1)) + static_cast<char>('A' + c % 26);
}
}  // namespace

TEST(Workbooks, TextAroundTheLimit) {
    // A workbook whose text fits reads whole, without the note; one that does
    // not is cut after its last row that leaves room for one whole note.
    kelo::test::LimitLayout layout{.columns_from_a = true, .closing_trimmed = true, .max_cell = SIZE_MAX, .row_lead = {}};
    for (const kelo::test::LimitCase& c : kelo::test::limit_cases(layout)) {
        // Both readers get the same sheets and must meet the same expected text. All cells are
        // inline strings because numbers and dates would come out differently from the two.
        for (const bool damaged : {false, true}) {
            std::string book = "<workbook><sheets>", rels = "<Relationships>";
            std::vector<kelo::test::ZipFile> files;
            for (std::size_t s = 0; s < c.sheets.size(); ++s) {
                const std::string n = std::to_string(s + 1);
                book += "<sheet name=\"" + c.sheets[s].name + "\" r:id=\"r" + n + "\"/>";
                rels += "<Relationship Id=\"r" + n + "\" Type=\"x/worksheet\" Target=\"worksheets/sheet" + n + ".xml\"/>";
                std::string xml = "<worksheet><sheetData>";
                for (std::size_t r = 0; r < c.sheets[s].rows.size(); ++r) {
                    // Row numbers in a sheet start at 1 while first_row and r count from 0.
                    const std::string row = std::to_string(c.first_row + r + 1);
                    xml += "<row r=\"" + row + "\">";
                    const auto& cells = c.sheets[s].rows[r];
                    for (std::size_t k = 0; k < cells.size(); ++k)
                        xml += "<c r=\"" + column_letters(c.first_column + k) + row + "\" t=\"inlineStr\"><is><t>" +
                               cells[k] + "</t></is></c>";
                    xml += "</row>";
                }
                files.push_back({"xl/worksheets/sheet" + n + ".xml", xml + "</sheetData></worksheet>", false});
            }
            // A sheet without its part sends the workbook to the fallback reader.
            if (damaged) book += "<sheet name=\"Lost\" r:id=\"r99\"/>";
            files.push_back({"xl/workbook.xml", book + "</sheets></workbook>", false});
            files.push_back({"xl/_rels/workbook.xml.rels", rels + "</Relationships>", false});
            files.push_back({"xl/styles.xml", kStyles, false});
            // A fresh capture for each run keeps the warnings of a damaged workbook from being
            // counted against the next intact one.
            kelo::log::ScopedCapture capture;
            const TextExtractResult r = extract_document_text("big.xlsx", make_zip(files));
            ASSERT_TRUE(r.is_text()) << c.what;
            SCOPED_TRACE(damaged ? "fallback reader" : "typed reader");
            kelo::test::expect_limit_text(c, r.value);
            EXPECT_EQ(fallback_warnings(capture) > 0, damaged) << c.what;
        }
    }
}

TEST(Workbooks, FallbackReader) {
    // The strings are "Total", "ab", "" and "third". Runs are joined, the phonetic text in rPh is
    // skipped, and the empty si still takes index 2, without which the last string would not be
    // found at 3.
    const std::string shared = "<sst><si><t>Total</t></si><si><r><t>a</t></r><r><t>b</t></r><rPh><t>p</t></rPh></si>"
                               "<si/><si><t>third</t></si></sst>";
    // In the third row B5 is empty, the next cell has no reference and goes to C, and the one with
    // the unusable ABCD1 goes to D. Then b9 steps back and fills B, giving "\tab\txy\tz". The
    // empty F and blank G leave no trailing tabs, and a row of nothing but blanks gives no line.
    const std::string rows =
        "<row><c r=\"C2\" t=\"s\"><v>0</v></c></row>"
        "<row><c t=\"b\"><v>1</v></c><c t=\"b\"><v>true</v></c><c t=\"s\"><v>+3</v></c><c t=\"s\"><v>-1</v></c>"
        "<c><v>0.1</v></c><c t=\"e\"><v>#N/A</v></c></row>"
        "<row><c r=\"B5\"/><c t=\"inlineStr\"><is><r><t>x</t></r><r><t>y</t></r><rPh><t>no</t></rPh></is></c>"
        "<c r=\"ABCD1\"><v>z</v></c><c r=\"b9\" t=\"s\"><v>1</v></c><c r=\"F9\"/><c r=\"G9\"><v> </v></c></row>"
        "<row><c><v></v></c><c><v>  </v></c></row>";
    // With no workbook part, sheets are ordered by part number, not zip order, and named by
    // position, so sheet3.xml becomes Sheet2. Its XML breaks off inside the last row: finished
    // rows are kept and "lost" is dropped.
    const std::string bytes = make_zip({{"xl/sharedStrings.xml", shared}, {"xl/worksheets/sheet3.xml", "<worksheet><sheetData>" + rows + "<row><c><v>lost</v></c>"},
                                        {"xl/worksheets/sheet1.xml", sheet("<row><c><v>first</v></c></row>")}});
    auto opened = open_office_package(bytes);
    ASSERT_TRUE(opened);
    auto text = extract_xlsx_text_fallback(*opened);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "--- Sheet: Sheet1 ---\nfirst\n\n--- Sheet: Sheet2 ---\n\t\tTotal\nTRUE\tFALSE\tthird\t\t0.1\t#N/A\n"
                     "\tab\txy\tz\n\n");

    struct Ref {
        std::optional<std::string> in;
        std::optional<std::uint32_t> out;
    };
    // Letters are read in base 26 with A as 1, then 1 is taken off: XFD is 24 * 676 + 6 * 26 + 4 -
    // 1 = 16383. Up to three letters of either case are accepted; four letters, no letters or no
    // reference give no column.
    for (const Ref& r : {Ref{"A1", 0}, Ref{"Z", 25}, Ref{"AA3", 26}, Ref{"XFD1", 16383}, Ref{"ZZZ1", 18277},
                         Ref{"b2", 1}, Ref{"ABCD1", std::nullopt}, Ref{"12", std::nullopt}, Ref{std::nullopt, std::nullopt}}) {
        EXPECT_EQ(column_index_from_ref(r.in), r.out) << r.in.value_or("(none)");
    }
}

TEST(Workbooks, FallbackBudgetCountsSkippedColumns) {
    // One far cell per row: the padding tabs count against the budget, so the
    // text stays near the limit instead of growing by 16 KiB per row.
    std::string rows;
    // Column XFD has 16383 columns before it, so each row comes to 16385 bytes with the digit and
    // the line feed. 600 rows would make 9,831,000 bytes from a very small sheet.
    for (int i = 1; i <= 600; ++i) rows += "<row><c r=\"XFD" + std::to_string(i) + "\"><v>1</v></c></row>";
    const std::string bytes = make_zip({{"xl/worksheets/sheet1.xml", sheet(rows)}});
    auto opened = open_office_package(bytes);
    ASSERT_TRUE(opened);
    auto text = extract_xlsx_text_fallback(*opened);
    ASSERT_TRUE(text);
    // Called directly, the fallback may run up to 200 bytes over the limit. The tests that go
    // through extract_document_text allow no excess.
    EXPECT_LE(text->size(), MAX_EXTRACTED_TEXT_BYTES + 200);
    EXPECT_EQ(text->substr(text->size() - TRUNCATION_NOTE.size()), std::string(TRUNCATION_NOTE));
}
