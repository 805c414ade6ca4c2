#include <gtest/gtest.h>

#include "text_extract/symbol_font.h"
#include "text_extract/text_assembly.h"
#include "text_extract/text_extract.h"

using namespace kelo::text;

namespace {

const std::string kBinary =
    "Binary file ({}), not a text file. Convert it to text with Bash first (or ask the user for a text/PDF "
    "version), then Read the result.";
const std::string kArchive =
    "Binary archive ({}), not a text file. Extract it with Bash first, then Read the files inside.";

std::string fill(const std::string& tmpl, const std::string& label) {
    std::string out = tmpl;
    out.replace(out.find("{}"), 2, label);
    return out;
}

TEST(AppendTextSection, BlankBodyLeavesTextAsItWas) {
    std::string text = "abc  \n\n";
    append_text_section(text, "Footnotes", " \t\n\u3000 ");
    EXPECT_EQ(text, "abc  \n\n");
}

TEST(AppendTextSection, TrimsBothSides) {
    std::string text = "abc \n";
    append_text_section(text, "Endnotes", " x ");
    EXPECT_EQ(text, "abc\n\n--- Endnotes ---\nx");
    std::string empty;
    append_text_section(empty, "Text boxes", "b");
    EXPECT_EQ(empty, "\n\n--- Text boxes ---\nb");
    EXPECT_EQ(normalize_extracted_text(empty), "--- Text boxes ---\nb");
}

TEST(NormalizeExtractedText, Cases) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"a\r\n\r\n\r\n\r\n\r\nb  \r\n", "a\n\n\nb"},  // third and fourth blank lines dropped
        {" \t\n \u00a0\n", ""},
        {"a\rb\n", "a\rb"},  // a lone carriage return is no break
        {"  indented\nnext\u3000\n\n", "indented\nnext"},
        {"x\n\n\ny", "x\n\n\ny"},
        {"x \n \n\t\n \ny", "x\n\n\ny"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_extracted_text(c.in), c.out) << c.in;
}

TEST(DescribeUnsupportedFile, LabelsAndSentences) {
    const struct {
        std::string path;
        bool archive;
        std::string label;
    } cases[] = {
        {"C:\\docs\\Report.PDF", false, ".pdf"},
        {"backup.tar.gz", true, ".gz"},
        {"data.7Z", true, ".7z"},
        {"file.tgz", false, ".tgz"},
        {"/home/u/x.ZIP", true, ".zip"},
        {"a.rar", true, ".rar"},
        {"b.TAR", true, ".tar"},
        {"book.epub", false, ".epub"},
        {".env", false, "unknown type"},
        {"notes.", false, "unknown type"},
        {"README", false, "unknown type"},
        {"dir.d/README", false, "unknown type"},
        {"/tmp/..", false, "unknown type"},
        {"/", false, "unknown type"},
        {"C:", false, "unknown type"},
        {"\\\\server\\share.d", false, "unknown type"},
        {"\\\\server\\share.d\\a.Zip", true, ".zip"},
        {"word/document.xml", false, ".xml"},
        {"x.\xc3\x89T\xc3\xa9", false, ".\xc3\x89t\xc3\xa9"},  // only A-Z are lower-cased
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe_unsupported_file(c.path), fill(c.archive ? kArchive : kBinary, c.label)) << c.path;
    }
}

TEST(Constants, TruncationNote) {
    EXPECT_EQ(TRUNCATION_NOTE.size(), 71u);
    EXPECT_EQ(MAX_EXTRACTED_TEXT_BYTES, 8388608u);
}

TEST(SymbolFontTable, ChosenValues) {
    const std::pair<unsigned, std::uint32_t> cases[] = {
        {0x20, 0x20},   {0x22, 0x2200}, {0x44, 0x0394}, {0x57, 0x03A9}, {0x60, 0},      {0x61, 0x03B1},
        {0x6A, 0x03D5}, {0x6D, 0x03BC}, {0x7F, 0},      {0x9F, 0},      {0xA0, 0x20AC}, {0xA4, 0x2044},
        {0xB3, 0x2265}, {0xB7, 0x2022}, {0xBD, 0},      {0xBE, 0},      {0xD2, 0x00AE}, {0xE2, 0x00AE},
        {0xD3, 0x00A9}, {0xE3, 0x00A9}, {0xD4, 0x2122}, {0xE4, 0x2122}, {0xD6, 0x221A}, {0xE5, 0x2211},
        {0xE6, 0},      {0xEF, 0},      {0xF0, 0},      {0xF1, 0x232A}, {0xF2, 0x222B}, {0xF4, 0},
        {0xF5, 0x2321}, {0xF6, 0},      {0xFF, 0},
    };
    for (const auto& [code, cp] : cases) EXPECT_EQ(SymbolFontTable[code - 0x20], cp) << std::hex << code;
    for (std::uint32_t v : SymbolFontTable) EXPECT_FALSE(v >= 0xE000 && v <= 0xF8FF) << std::hex << v;
}

}  // namespace
