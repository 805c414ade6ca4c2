/*
 * Checks what .doc and .xls data is turned into: either text, or a sentence that tells the user
 * why there is none. The helpers write bytes from the inside out: WordDoc lays out the two streams
 * of a document, rec() and the cell helpers make BIFF8 records, workbook() joins them, and run()
 * wraps the streams in a compound file and marks the result as text or sentence. Later tests load
 * fixtures from disk and compare them with fixed text, or with the .docx or text export of the
 * same source.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "../ooxml/workbook_limit.h"
#include "doc_builders.h"
#include "text_extract/cfb/compound_file.h"
#include "text_extract/legacy_doc/legacy_office.h"
#include "text_extract/text_extract.h"
#include "text_extract/xls/biff8.h"

using namespace kelo::text;
using namespace kelo::test;

namespace {

// These sentences are compared whole, so a change of wording in the extractor has to be made here
// too.
const char* kCorrupt = "The .doc file appears to be corrupted (invalid Word binary structure).";
const char* kPassword =
    "This document is password-protected, so its text cannot be extracted. Ask the user for an unprotected copy or "
    "a PDF export.";
const char* kWord6 =
    "This .doc file uses the Word 6/95 format, which is not supported. Ask the user to save it as .docx or PDF, "
    "then Read that file.";

// The prefix keeps a refusal from passing for extracted text when values are compared. Some
// expected results are made with describe_unsupported_file("file.doc"), so the default path has to
// stay the same as the one named there.
std::string run(const std::vector<CfbStream>& streams, const std::string& path = "file.doc") {
    CfbBuilder b;
    b.streams = streams;
    b.mini_cutoff = 0;  // every stream in regular sectors
    auto r = extract_compound_file_text(path, b.build());
    return (r.is_text() ? "TEXT:" : "SENTENCE:") + r.value;
}

// A Word document whose text is the concatenation of the parts, 8-bit, at 0x800.
struct WordDoc {
    // The document's text is these parts joined in this order; streams() puts their lengths into
    // FibRgLw slots 3, 4, 5, 7, 8 and 9. At one byte a character, the byte sizes are also the
    // character counts.
    std::string main, footnotes, headers, comments, endnotes, text_boxes;
    std::uint16_t nfib = 0x00C1;
    // Bit 0x0200 selects the table stream, 1Table when set and 0Table when clear, and has to agree
    // with the table_name passed to streams(). Bit 0x0100 marks an encrypted document.
    std::uint16_t flags = 0;

    std::vector<CfbStream> streams(const char* table_name = "0Table") const {
        FibBuilder fb;
        fb.nfib = nfib;
        fb.flags = flags;
        fb.lw[3] = static_cast<std::int32_t>(main.size());
        fb.lw[4] = static_cast<std::int32_t>(footnotes.size());
        fb.lw[5] = static_cast<std::int32_t>(headers.size());
        fb.lw[7] = static_cast<std::int32_t>(comments.size());
        fb.lw[8] = static_cast<std::int32_t>(endnotes.size());
        fb.lw[9] = static_cast<std::int32_t>(text_boxes.size());
        std::string wd = fb.build();
        std::string all = main + footnotes + headers + comments + endnotes + text_boxes;
        // The FIB built with the default sizes takes 898 bytes, so this pads it to 0x800 = 2048
        // and cuts nothing off.
        wd.resize(0x800, '\0');
        wd += all;
        // Three bytes of filler put the Clx at offset 3, so a reader that ignored the stored
        // offset and began at 0 would fail.
        std::string table = "pad";
        // One piece covers all the characters. Bit 30 marks 8-bit text, whose file offset is
        // stored doubled: 0x1000 / 2 = 0x800, where the text was put.
        std::string clx = clx_of({{0, static_cast<std::uint32_t>(all.size()), 0x40000000u | 0x1000u}});
        set_pair(wd, fb.pairs_offset(), 33, static_cast<std::uint32_t>(table.size()),
                 static_cast<std::uint32_t>(clx.size()));
        table += clx;
        return {{"WordDocument", wd, false}, {table_name, table, false}};
    }
};

// BIFF8 records.
std::string rec(std::uint16_t type, const std::string& body) {
    std::string r;
    add16(r, type);
    add16(r, static_cast<std::uint16_t>(body.size()));
    return r + body;
}
std::string cell_head(std::uint16_t row, std::uint16_t col, std::uint16_t xf) {
    std::string b;
    add16(b, row);
    add16(b, col);
    add16(b, xf);
    return b;
}
std::string f64(double v) {
    std::string b(8, '\0');
    std::memcpy(b.data(), &v, 8);
    return b;
}
// Version 0x0600 stands for BIFF8; dt is 0x0005 for the globals and 0x0010 for a sheet.
std::string bof(std::uint16_t dt) {
    std::string b;
    add16(b, 0x0600);
    add16(b, dt);
    b.append(12, '\0');
    return rec(0x0809, b);
}
std::string eof() { return rec(0x000A, ""); }
std::string label(std::uint16_t r, std::uint16_t c, const std::string& s) {
    std::string b = cell_head(r, c, 0);
    add16(b, static_cast<std::uint16_t>(s.size()));
    b.push_back(0);
    return rec(0x0204, b + s);
}

struct Sheet {
    std::string name;
    std::uint8_t state = 0;  // 0 visible, 1 hidden, 2 very hidden
    std::uint8_t dt = 0;     // 0 worksheet, 1 macro, 2 chart
    std::string records;     // cell records
};

// Each BOUNDSHEET record holds the stream offset of its sheet's BOF, which depends on the size of
// all the BOUNDSHEETs. They are therefore built with a zero offset first and patched once their
// sizes are known. For one sheet named "S" and no extra records, the globals take 20 + 13 + 4
// bytes, so the sheet's offset is 37.
std::string workbook(const std::vector<Sheet>& sheets, const std::string& globals_extra = "") {
    // Globals: BOF, extra records, the BOUNDSHEETs, EOF; then the sheets.
    std::string head = bof(0x0005) + globals_extra;
    std::vector<std::string> bounds;
    for (const auto& s : sheets) {
        std::string b(4, '\0');
        b.push_back(static_cast<char>(s.state));
        b.push_back(static_cast<char>(s.dt));
        b.push_back(static_cast<char>(s.name.size()));
        b.push_back(0);
        b += s.name;
        bounds.push_back(rec(0x0085, b));
    }
    std::size_t offset = head.size() + eof().size();
    for (const auto& b : bounds) offset += b.size();
    std::string body;
    for (std::size_t i = 0; i < sheets.size(); ++i) {
        // Offset 4 skips the record's own type and length to reach the offset field.
        put32(bounds[i], 4, static_cast<std::uint32_t>(offset + body.size()));
        body += bof(0x0010) + sheets[i].records + eof();
    }
    std::string out = head;
    for (const auto& b : bounds) out += b;
    return out + eof() + body;
}

// A fixture that cannot be opened yields an empty string, so it shows up later as a failed check
// on the result and not as an error here.
std::string read_fixture(const char* name) {
    std::ifstream in(std::string(KELO_FIXTURES_DIR) + "/legacy/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The lines of a text, leading white space and a byte-order mark dropped.
std::vector<std::string> trimmed_lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
        // For an empty line or one of white space alone, find_first_not_of gives npos and the
        // erase empties the line. The line is still kept, so blank lines count in comparisons.
        line.erase(0, line.find_first_not_of(" \t"));
        out.push_back(line);
    }
    return out;
}

// Those of them that begin with a number label ("3. ").
std::vector<std::string> numbered_lines(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& line : trimmed_lines(text)) {
        const std::size_t dot = line.find(". ");
        if (dot != 0 && dot != std::string::npos &&
            std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(dot), [](char c) { return c >= '0' && c <= '9'; }))
            out.push_back(line);
    }
    return out;
}

}  // namespace

TEST(LegacyOffice, Dispatch) {
    WordDoc doc;
    doc.main = "Hello\r";
    auto word = doc.streams();
    struct Case { const char* what; std::vector<CfbStream> streams; std::string expected; };
    // A readable Word document with one stream added, so the password sentence shows that
    // EncryptedPackage takes precedence over WordDocument.
    std::vector<CfbStream> encrypted = word;
    encrypted.push_back({"EncryptedPackage", "x", false});
    std::vector<CfbStream> lower = word;
    lower[0].name = "worddocument";
    std::vector<CfbStream> both = word;
    both.push_back({"Workbook", "junk", false});
    std::vector<Case> cases = {
        {"encrypted package wins", encrypted, std::string("SENTENCE:") + kPassword},
        {"word", word, "TEXT:Hello"},
        {"lower-case stream name", lower, "TEXT:Hello"},
        {"word before workbook", both, "TEXT:Hello"},
        {"Excel 5", {{"Book", "x", false}},
         "SENTENCE:This is a legacy Excel 5.0/95 workbook; its text cannot be extracted directly. Ask the user to "
         "save it as .xlsx or PDF, then Read that file."},
        {"PowerPoint", {{"PowerPoint Document", "x", false}},
         "SENTENCE:This is a legacy PowerPoint 97-2003 presentation (.ppt); its text cannot be extracted directly. "
         "Ask the user to save it as .pptx or PDF, then Read that file."},
        {"no known stream", {{"__substg1.0_0037001F", "x", false}},
         "SENTENCE:" + describe_unsupported_file("file.doc")},
        {"no streams", {}, "SENTENCE:" + describe_unsupported_file("file.doc")},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.streams), c.expected) << c.what;
    // The signature is right but the data is 108 bytes long, shorter than the 512-byte header. The
    // reason given by the container reader ends the sentence.
    auto bad = extract_compound_file_text("x.doc", std::string(kCompoundSignature) + std::string(100, '\0'));
    EXPECT_EQ(bad.value, "The Office file appears to be corrupted: not an OLE compound file");
}

TEST(LegacyOffice, WordStreamChecks) {
    // Swaps the WordDocument stream and keeps the valid table stream, so the outcome depends on
    // the FIB bytes alone.
    auto with_wd = [](std::string wd) {
        WordDoc doc;
        auto s = doc.streams();
        s[0].data = std::move(wd);
        return run(s);
    };
    std::string base = WordDoc{}.streams()[0].data;
    std::string small_nfib = base;
    put16(small_nfib, 2, 0x00C0);
    put16(small_nfib, 0, 0x1234);  // the nFib test comes first
    std::string bad_ident = base;
    put16(bad_ident, 0, 0x1234);
    std::string encrypted = base;
    put16(encrypted, 10, 0x0100);
    // Eight bytes hold a valid wIdent and nFib but end before the flags at offset 10, so the
    // identity checks pass and the length is what fails.
    std::string ok_base = base.substr(0, 8);
    put16(ok_base, 0, 0xA5EC);
    put16(ok_base, 2, 0x00C1);
    struct Case { const char* what; std::string wd; std::string expected; };
    std::vector<Case> cases = {
        {"3 bytes", std::string("\xEC\xA5\xC1", 3), std::string("SENTENCE:") + kCorrupt},
        {"nFib 0xC0", small_nfib, std::string("SENTENCE:") + kWord6},
        {"wIdent", bad_ident, std::string("SENTENCE:") + kCorrupt},
        {"8 bytes", ok_base, std::string("SENTENCE:") + kCorrupt},
        {"fEncrypted", encrypted, std::string("SENTENCE:") + kPassword},
    };
    for (const auto& c : cases) EXPECT_EQ(with_wd(c.wd), c.expected) << c.what;

    WordDoc one_table;
    one_table.main = "x\r";
    // Bit 0x0200 asks for 1Table; a file that has just 0Table is reported as corrupted, and the
    // other table stream is not used in its place.
    one_table.flags = 0x0200;
    EXPECT_EQ(run(one_table.streams("0Table")), std::string("SENTENCE:") + kCorrupt);
    EXPECT_EQ(run(one_table.streams("1Table")), "TEXT:x");
}

TEST(LegacyOffice, WordSubdocuments) {
    WordDoc doc;
    doc.main = "Body text\r";
    doc.footnotes = "A footnote\r";
    // The third header equals the first once trimmed, so it is dropped. Headers come before the
    // text boxes in the document's text but after them in the result.
    doc.headers = "Header line\rPage\r Header line \r";
    // Comment text does not appear in the result, but its length must still be counted: the text
    // boxes start at character 10 + 11 + 31 + 10 = 62.
    doc.comments = "A comment\r";
    doc.endnotes = "";
    doc.text_boxes = "Box text\r";
    EXPECT_EQ(run(doc.streams()),
              "TEXT:Body text\n\n--- Footnotes ---\nA footnote\n\n--- Text boxes ---\nBox text\n\n"
              "--- Headers and footers ---\nHeader line\nPage");
}

TEST(LegacyOffice, WorkbookSheets) {
    // SST of three strings, the second split across a CONTINUE record whose
    // characters switch to 16-bit.
    std::string sst;
    add32(sst, 3);
    add32(sst, 3);
    add16(sst, 5);
    sst.push_back(0);
    sst += "Alpha";
    // The string declares 4 characters, but the SST record ends after two of them, "Ca". The
    // CONTINUE record opens with a new flag byte, here 1 for 16-bit, so the last two characters
    // are read as two bytes each. The third string then begins there with its own length and flag.
    add16(sst, 4);
    sst.push_back(0);
    sst += "Ca";
    std::string cont(1, '\x01');
    add16(cont, u'f');
    add16(cont, u'\u00E9');
    add16(cont, 3);
    cont.push_back(0);
    cont += "Zed";
    // XF 0 general, XF 1 a date format, XF 2 a custom elapsed-time format.
    std::string xf0(20, '\0'), xf1(20, '\0'), xf2(20, '\0');
    // Offset 2 of an XF record is its number format index: 14 is a built-in date format, and 170
    // is the custom one that the FORMAT record below defines.
    put16(xf1, 2, 14);
    put16(xf2, 2, 170);
    std::string fmt;
    add16(fmt, 170);
    add16(fmt, 8);
    fmt.push_back(0);
    fmt += "[h]:mm:ss";
    fmt.resize(2 + 2 + 1 + 9);
    std::string globals = rec(0x00E0, xf0) + rec(0x00E0, xf1) + rec(0x00E0, xf2) + rec(0x041E, fmt) +
                          rec(0x00FC, sst) + rec(0x003C, cont);

    auto lsst = [](std::uint16_t r, std::uint16_t c, std::uint32_t i) {
        std::string b = cell_head(r, c, 0);
        add32(b, i);
        return rec(0x00FD, b);
    };
    std::string cells;
    cells += lsst(1, 2, 0) + lsst(1, 3, 1);
    cells += rec(0x0203, cell_head(2, 2, 0) + f64(3.5));
    std::string rk = cell_head(2, 3, 0);
    add32(rk, (42u << 2) | 2u);  // integer 42
    cells += rec(0x027E, rk);
    // A MULRK record holds a row, a first column, pairs of XF and RK value, and the last column.
    // cell_head supplies the first XF; the two add16 calls give the second XF, 1, and the last
    // column, 3.
    std::string mulrk = cell_head(3, 2, 0);
    // The low two bits of an RK number are flags: 2 means integer and 1 means divide by 100. With
    // both set, 1234 is 12.34; the date serial below sets just the integer bit.
    add32(mulrk, (1234u << 2) | 3u);  // 12.34
    add16(mulrk, 1);
    add32(mulrk, (45366u << 2) | 2u);  // a date serial
    add16(mulrk, 3);
    cells += rec(0x00BD, mulrk);
    std::string b1 = cell_head(4, 2, 0);
    // A BOOLERR body ends with a value and a kind: 1, 0 is the Boolean TRUE, and 7, 1 is error
    // code 7, #DIV/0!.
    b1 += std::string("\x01\x00", 2);
    std::string e1 = cell_head(4, 3, 0);
    e1 += std::string("\x07\x01", 2);
    cells += rec(0x0205, b1) + rec(0x0205, e1);
    std::string formula = cell_head(5, 2, 0);
    // The last two bytes of the result, 0xFFFF, say that it is not a number, and the first byte,
    // 0, that it is text held in a STRING record. That record has to come right after this one.
    formula += std::string("\x00\x00\x00\x00\x00\x00\xFF\xFF", 8);
    formula += std::string(6, '\0');
    cells += rec(0x0006, formula);
    std::string str;
    add16(str, 6);
    str.push_back(0);
    str += "Result";
    cells += rec(0x0207, str);
    // In the elapsed-time format 1.5 days are 36 hours, not noon of a second day.
    cells += rec(0x0203, cell_head(5, 3, 2) + f64(1.5));
    cells += label(6, 2, "tab\there");

    // The chart sheet, the macro sheet and the empty one have no part in the expected text, while
    // both kinds of hidden sheet are shown with the same mark. The cells of "Data" start at column
    // 2, and its lines have no leading tabs, because output begins at the first used column.
    std::vector<Sheet> sheets = {
        {"Data", 0, 0, cells},
        {"Chart1", 0, 2, label(0, 0, "chart text")},
        {"Macro1", 0, 1, label(0, 0, "macro text")},
        {"Hidden", 1, 0, lsst(0, 0, 2)},
        {"VeryHidden", 2, 0, label(0, 0, "deep")},
        {"Empty", 0, 0, ""},
    };
    std::string text = run({{"Workbook", workbook(sheets, globals), false}}, "book.xls");
    EXPECT_EQ(text,
              "TEXT:--- Sheet: Data ---\n"
              "Alpha\tCaf\xC3\xA9\n"
              "3.5\t42\n"
              "12.34\t2024-03-15\n"
              "TRUE\t#DIV/0!\n"
              "Result\t36:00:00\n"
              "tab here\n\n"
              "--- Sheet: Hidden (hidden) ---\nZed\n\n"
              "--- Sheet: VeryHidden (hidden) ---\ndeep\n\n");
}

TEST(LegacyOffice, WorkbookDateSystemAndUsedRange) {
    std::string xf0(20, '\0'), xf1(20, '\0');
    put16(xf1, 2, 22);  // m/d/yy h:mm
    std::string datemode;
    // 1 selects the 1904 date system, where day 0 is 1904-01-01, so 1.75 is 18:00 on 1904-01-02.
    add16(datemode, 1);
    std::string globals = rec(0x00E0, xf0) + rec(0x00E0, xf1) + rec(0x0022, datemode);
    // Cells start at row 3, column C; a blank record does not widen the range.
    std::string blank = cell_head(0, 0, 0);
    // Cell (3, 2) is written twice, first as a number and then as a label. Row 4 has nothing in
    // column 2, hence the leading tab in its line.
    std::string cells = rec(0x0201, blank) + rec(0x0203, cell_head(3, 2, 1) + f64(0.5)) +
                        rec(0x0203, cell_head(4, 3, 1) + f64(1.75)) + label(3, 2, "later record wins");
    EXPECT_EQ(run({{"Workbook", workbook({{"S", 0, 0, cells}}, globals), false}}),
              "TEXT:--- Sheet: S ---\nlater record wins\n\t1904-01-02 18:00:00\n\n");
}

TEST(LegacyOffice, WorkbookStringCountIsNotTrusted) {
    std::string sst;
    add32(sst, 0xFFFFFFFF);
    add32(sst, 0xFFFFFFFF);  // far more strings than the record holds
    add16(sst, 2);
    sst.push_back(0);
    sst += "ok";
    std::string cell = cell_head(0, 0, 0);
    add32(cell, 0);
    std::string missing = cell_head(0, 1, 0);
    // Index 7 has no string behind it, so the cell counts as empty and adds no tab to the line.
    add32(missing, 7);
    EXPECT_EQ(run({{"Workbook", workbook({{"S", 0, 0, rec(0x00FD, cell) + rec(0x00FD, missing)}}, rec(0x00FC, sst)),
                    false}}),
              "TEXT:--- Sheet: S ---\nok\n\n");
}

TEST(LegacyOffice, WorkbookCellLimit) {
    // Two corner cells are enough, as the limit applies to the rectangle they span: 2000 * 1000 =
    // 2,000,000 cells pass, and 2001 * 1000 = 2,001,000 are refused.
    auto sheet_with_corners = [](std::uint16_t rows, std::uint16_t cols) {
        return label(0, 0, "a") + label(static_cast<std::uint16_t>(rows - 1), static_cast<std::uint16_t>(cols - 1), "b");
    };
    std::string ok = run({{"Workbook", workbook({{"Big", 0, 0, sheet_with_corners(2000, 1000)}}), false}});
    EXPECT_EQ(ok.substr(0, 24), "TEXT:--- Sheet: Big ---\n");
    // One oversized sheet refuses the whole workbook, although the first sheet is small.
    std::string refused =
        run({{"Workbook", workbook({{"First", 0, 0, label(0, 0, "x")}, {"Big", 0, 0, sheet_with_corners(2001, 1000)}}),
              false}});
    EXPECT_EQ(refused,
              "SENTENCE:Sheet \"Big\" in the .xls file is too large to extract (2001 rows \xC3\x97 1000 columns). Ask "
              "the user to save it as .xlsx or CSV.");
}

TEST(LegacyOffice, WorkbookTextAroundTheLimit) {
    // A workbook whose text fits reads whole, without the note; one that does
    // not is cut after its last row that leaves room for one whole note. The
    // cells are numbered from the sheet's first cell, and a cell holds at most
    // 65,535 characters, so the sheet of one cell is one row of such cells.
    kelo::test::LimitLayout layout{.columns_from_a = false, .closing_trimmed = false, .max_cell = 65000, .row_lead = {}};
    for (const kelo::test::LimitCase& c : kelo::test::limit_cases(layout)) {
        std::vector<Sheet> sheets;
        for (const kelo::test::LimitSheet& s : c.sheets) {
            // A label's body is nine bytes longer than its text, so a cell of 65,000 characters
            // gives 65,009 and fits the record's 16-bit length.
            std::string records;
            for (std::size_t r = 0; r < s.rows.size(); ++r)
                for (std::size_t k = 0; k < s.rows[r].size(); ++k)
                    records += label(static_cast<std::uint16_t>(c.first_row + r),
                                     static_cast<std::uint16_t>(c.first_column + k), s.rows[r][k]);
            sheets.push_back({s.name, 0, 0, records});
        }
        // The stream alone: the compound file would need more than the
        // header's 109 FAT sectors.
        const TextExtractResult r = extract_xls_workbook_text(workbook(sheets));
        ASSERT_TRUE(r.is_text()) << c.what << ": " << r.value;
        kelo::test::expect_limit_text(c, r.value);
    }
}

TEST(LegacyOffice, WorkbookFailures) {
    // Record 0x002F, FILEPASS, marks an encrypted workbook. The checks in this test compare the
    // start of the sentence and leave the reason after it open.
    std::string pass = run({{"Workbook", workbook({}, rec(0x002F, std::string(6, '\0'))), false}});
    EXPECT_EQ(pass.rfind("SENTENCE:The .xls file could not be read: ", 0), 0u) << pass;
    std::string biff5 = rec(0x0809, std::string("\x00\x05\x05\x00", 4) + std::string(4, '\0'));
    EXPECT_EQ(run({{"Workbook", biff5, false}}).rfind("SENTENCE:The .xls file could not be read: ", 0), 0u);
    // A sheet whose records are missing.
    std::string wb = workbook({{"S", 0, 0, label(0, 0, "x")}});
    // The sheet takes 38 bytes: BOF 20, label 14, EOF 4. Cutting 30 leaves 8, so its BOF declares
    // a body of 16 bytes and has 4.
    std::string cut = wb.substr(0, wb.size() - 30);
    EXPECT_EQ(run({{"Workbook", cut, false}}).rfind("SENTENCE:The .xls file could not be read: ", 0), 0u);
}

TEST(LegacyOffice, DateFormatCodes) {
    struct Case { const char* code; bool date; bool duration; };
    // Date letters inside quotes, after a backslash or in a colour tag do not make a date: the d
    // in [Red], the word "days" and the escaped m are passed over. A bracketed h or mm means
    // elapsed time, while the locale tag [$-409] leaves the rest of the code to decide.
    for (const Case& c : {Case{"yyyy-mm-dd", true, false}, Case{"[h]:mm:ss", true, true}, Case{"[mm]:ss", true, true},
                          Case{"0.00", false, false}, Case{"General", false, false},
                          Case{"[Red]0.00", false, false}, Case{"\"days\" 0", false, false},
                          Case{"#,##0 \\m", false, false}, Case{"[$-409]h:mm AM/PM", true, false}}) {
        bool duration = false;
        EXPECT_EQ(is_date_format_code(c.code, &duration), c.date) << c.code;
        EXPECT_EQ(duration, c.duration) << c.code;
    }
}

TEST(LegacyOffice, LibreOfficeFixtures) {
    auto doc = extract_compound_file_text("sample.doc", read_fixture("sample.doc"));
    ASSERT_TRUE(doc.is_text()) << doc.value;
    EXPECT_EQ(doc.value,
              "Introduction paragraph with a note and E = mc^(2).\n"
              "1. First item\n"
              "1.1. Nested one\n"
              "1.2. Nested two\n"
              "2. Second item\n"
              "\xE2\x80\xA2 Bullet point\n"
              "Cell A1\tCell B1\n"
              "Cell A2\tCell B2\n"
              "Closing paragraph, page 1.\n\n"
              "--- Footnotes ---\n"
              "The footnote text.\n\n"
              "--- Headers and footers ---\n"
              "Quarterly Report Header");

    auto xls = extract_compound_file_text("sample.xls", read_fixture("sample.xls"));
    ASSERT_TRUE(xls.is_text()) << xls.value;
    EXPECT_EQ(xls.value,
              "--- Sheet: Visible ---\n"
              "Name\tAmount\tDate\tOk\n"
              "Alpha\t42\t2024-03-15\t1\n"
              "Beta\t3.5\t1999-12-31\t0\n\n"
              "--- Sheet: Secret (hidden) ---\n"
              "Hidden value\t-7.25\n\n");

    EXPECT_EQ(extract_compound_file_text("e.doc", read_fixture("encrypted.doc")).value, kPassword);
    EXPECT_EQ(extract_compound_file_text("w.doc", read_fixture("word6.doc")).value, kWord6);

    // List items that end their sections: LibreOffice ends them with the
    // section mark. Their labels are those of LibreOffice's own text export
    // of the .doc and of the .docx saved from the same source.
    auto sections = extract_compound_file_text("s.doc", read_fixture("lo_section_lists.doc"));
    ASSERT_TRUE(sections.is_text()) << sections.value;
    EXPECT_EQ(sections.value,
              "Opening paragraph\n"
              "ContA intro\n"
              "1. ContA item 1\n"
              "2. ContA item 2\n"
              "3. ContB item 1\n"
              "4. ContB item 2\n"
              "5. ContC item 1\n"
              "Closing paragraph");
    // The numbers run on from 1 to 5 across the three lists, so a reader that restarted at each
    // section would not match.
    const std::vector<std::string> labelled = numbered_lines(sections.value);
    EXPECT_EQ(labelled.size(), 5u);
    EXPECT_EQ(labelled, numbered_lines(read_fixture("lo_section_lists.txt")));
    auto docx = extract_document_text("s.docx", read_fixture("lo_section_lists.docx"));
    ASSERT_TRUE(docx.is_text()) << docx.value;
    EXPECT_EQ(labelled, numbered_lines(docx.value));

    // A list item that holds a column break: LibreOffice ends the item's
    // paragraph formatting at the break, and the text after it is a
    // paragraph of its own, without a label.
    auto column = extract_compound_file_text("c.doc", read_fixture("lo_column_break_list.doc"));
    ASSERT_TRUE(column.is_text()) << column.value;
    EXPECT_EQ(column.value,
              "Opening paragraph\n"
              "1. Item one\n"
              "2. Item two, first column\n"
              "Item two, second column\n"
              "3. Item three\n"
              "4. Item four\n"
              "Closing paragraph");
    EXPECT_EQ(trimmed_lines(column.value), trimmed_lines(read_fixture("lo_column_break_list.txt")));
}

TEST(LegacyOffice, OneBytePiecesReadAsTwoBytePieces) {
    // Tracked-deleted and hidden punctuation, and an all-caps run, stored
    // two bytes a character as LibreOffice writes them and one byte a
    // character as Word writes text that fits Windows-1252.
    const std::vector<std::string> expected = {
        "B01 one byte a character.",
        "B02 kept before  kept after.",
        "B03 shown  shown end.",
        "B04 caps: \xC5\x92UVRE \xC5\xA0KODA \xE2\x80\x9CQUOTED\xE2\x80\x9D STRA\xC3\x9F" "E ABC lower again.",
        "B05 end.",
    };
    for (const char* name : {"lo_punctuation.doc", "lo_punctuation_8bit.doc"}) {
        auto doc = extract_compound_file_text(name, read_fixture(name));
        ASSERT_TRUE(doc.is_text()) << name << ": " << doc.value;
        EXPECT_EQ(trimmed_lines(doc.value), expected) << name;
    }
}

TEST(LegacyOffice, TablesReadAsTheirDocx) {
    // Empty cells, a row of empty cells, one column, a nested table, a row
    // whose properties LibreOffice keeps in the Data stream, a table that ends
    // the document: LibreOffice's .doc reads as the .docx it was saved from.
    auto doc = extract_compound_file_text("t.doc", read_fixture("lo_tables.doc"));
    ASSERT_TRUE(doc.is_text()) << doc.value;
    auto docx = extract_document_text("t.docx", read_fixture("lo_tables.docx"));
    ASSERT_TRUE(docx.is_text()) << docx.value;
    EXPECT_EQ(doc.value, docx.value);
    std::string wide_a = "A0", wide_b = "B0";
    // Row A has text in all 30 cells; row B has it in the even ones, so an odd cell adds a tab
    // alone. Cell 29 is empty and leaves the one trailing tab that is removed after the loop.
    for (int i = 1; i < 30; ++i) {
        wide_a += "\tA" + std::to_string(i);
        wide_b += i % 2 ? "\t" : "\tB" + std::to_string(i);
    }
    wide_b.pop_back();  // the text's lines end without white space
    // Equality with the .docx would not reveal a mistake that both readers share, so the text is
    // also compared with a fixed value.
    EXPECT_EQ(doc.value,
              "T0 before.\n"
              "R1A\tR1B\n"
              "\tR2B\tR2C\n"
              "R3A\t\tR3C\n"
              "T9 after.\n"
              "E0 a row of empty cells.\n"
              "E1A\tE1B\n"
              "\n"
              "E3A\tE3B\n"
              "O0 one column.\n"
              "O1\n"
              "\n"
              "O3\n"
              "N0 nested.\n"
              "NA\tI1A\tI1B\n"
              "\tI2B\n"
              "\n"
              "NC\tND\n"
              "W0 wide.\n" +
                  wide_a + "\n" + wide_b +
                  "\n"
                  "Z0 last table.\n"
                  "Z1A\tZ1B\n"
                  "Z2A");
}

TEST(LegacyOffice, WordStreamInSeparateRunsGivesTheSameText) {
    std::string bytes = read_fixture("sample.doc");
    auto file = open_compound_file(bytes);
    ASSERT_TRUE(file.ok());
    auto wd = read_compound_stream(*file, "WordDocument");
    ASSERT_TRUE(wd.ok());
    StreamReader tables = [&](std::string_view name) { return read_compound_stream(*file, name); };
    const auto whole = extract_word_binary_text(std::string_view(*wd), tables);
    ASSERT_TRUE(whole.is_text());
    // Runs cut at odd places: inside the FIB (whose copy is then read), inside
    // 16-bit characters, formatting pages and the piece text.
    for (std::size_t run : {std::size_t{1}, std::size_t{7}, std::size_t{333}, std::size_t{512}, std::size_t{4097}}) {
        std::string storage;
        // Offsets are kept here instead of views, because `storage` may move its bytes as it
        // grows. The views are taken after the loop, when it no longer changes.
        std::vector<std::pair<std::size_t, std::size_t>> spans;
        for (std::size_t from = 0; from < wd->size(); from += run) {
            const std::size_t n = std::min(run, wd->size() - from);
            spans.emplace_back(storage.size(), n);
            storage += wd->substr(from, n);
            storage += '#';  // keeps the runs apart in memory
        }
        SegmentedBytes parts;
        for (auto [off, n] : spans) parts.append(std::string_view(storage).substr(off, n));
        ASSERT_EQ(parts.size(), wd->size());
        auto r = extract_word_binary_text(parts, tables);
        EXPECT_TRUE(r.is_text()) << run;
        EXPECT_EQ(r.value, whole.value) << run;
    }
}
