/*
 * Pins down the plain text that comes out of RTF input. Three tests are tables of small documents
 * with the text expected from extract_rtf_text; the one for notes compares from the notes heading
 * on. Two tests send files saved by LibreOffice through extract_document_text, which first picks a
 * reader for the bytes. The last two feed very deep groups and very many font numbers, and check
 * that formatting and fonts still come out right at those sizes.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "text_extract/rtf/rtf_reader.h"
#include "text_extract/text_extract.h"

using kelo::text::extract_rtf_text;

namespace {

TEST(RtfReader, Cases) {
    const struct {
        const char* what;
        // In the \bin rows the count starts after the one delimiting space: \bin3 xyzb drops xyz
        // and keeps b. A count past the end drops the rest, and a zero, negative or missing count
        // drops nothing.
        std::string rtf;
        // The text after clean-up: five \par leave three line breaks, which is two blank lines,
        // and a no-break space comes out as a plain space.
        std::string text;
    } cases[] = {
        {"after the outermost group", "{\\rtf1 inside}outside", "inside"},
        {"paragraph words", "{\\rtf1 a\\par b\\line c\\sect d\\page e}", "a\nb\nc\nd\ne"},
        {"tab", "{\\rtf1 a\\tab b}", "a\tb"},
        {"table row", "{\\rtf1 one\\cell two\\cell\\row next}", "one\ttwo\nnext"},
        {"line breaks in the source", "{\\rtf1 a\r\nb\n}", "ab"},
        {"subscript", "{\\rtf1 H{\\sub 2}O}", "H_(2)O"},
        {"superscript", "{\\rtf1 x\\super 2\\nosupersub y}", "x^(2)y"},
        {"marker closed at group end", "{\\rtf1 {\\super a}{\\super b}}", "^(a)^(b)"},
        {"marker switches", "{\\rtf1 \\super a\\sub b\\plain c}", "^(a)_(b)c"},
        {"hex escape default 1252", "{\\rtf1 caf\\'e9}", "caf\u00E9"},
        {"hex escape ansicpg 1251", "{\\rtf1\\ansicpg1251 \\'e9}", "\u0439"},
        {"hex escape upper case", "{\\rtf1 \\'C9}", "\u00C9"},
        {"hex escape not hex", "{\\rtf1 a\\'zzb}", "ab"},
        {"8-bit text byte", "{\\rtf1 caf\xE9}", "caf\u00E9"},
        {"double-byte charset 128",
         "{\\rtf1{\\fonttbl{\\f1\\fcharset128 MS Mincho;}}\\f1 \\'82\\'a0}", "\u3042"},
        {"charset 204 in font", "{\\rtf1{\\fonttbl{\\f1\\fcharset204 Times;}}\\f1 \\'e9}", "\u0439"},
        {"unicode escape uc1", "{\\rtf1 \\u8364?x}", "\u20ACx"},
        {"unicode escape uc0", "{\\rtf1\\uc0 \\u8364?}", "\u20AC?"},
        {"unicode escape uc2 hex fallback", "{\\rtf1\\uc2 \\u8364\\'80\\'80z}", "\u20ACz"},
        {"unicode negative", "{\\rtf1 \\u-4000?}", "\uF060"},
        {"unicode surrogate pair", "{\\rtf1 \\u-10179?\\u-8704?}", "\U0001F600"},
        {"unicode lone surrogate", "{\\rtf1 \\u-10179?a}", "\uFFFDa"},
        {"fallback skip ends at group end", "{\\rtf1\\uc3 {\\u8364}ab}", "\u20ACab"},
        {"symbol font letter", "{\\rtf1{\\fonttbl{\\f1\\fnil Symbol;}}\\f1 a\\'b3}", "\u03B1\u2265"},
        {"symbol font trimmed name", "{\\rtf1{\\fonttbl{\\f1  SYMBOL ;}}\\f1 W}", "\u03A9"},
        {"symbol private use", "{\\rtf1{\\fonttbl{\\f1 Symbol;}}\\f1 \\u61473?}", "!"},
        {"symbol code without value", "{\\rtf1{\\fonttbl{\\f1 Symbol;}}\\f1 `x}", "\u03BE"},
        {"charset 2 drops text", "{\\rtf1{\\fonttbl{\\f1\\fcharset2 Wingdings;}}\\f1 abc\\'e9}", ""},
        {"no-break space", "{\\rtf1 a\\u160?b}", "a b"},
        {"ignorable unknown", "{\\rtf1 a{\\*\\unknownword hidden}b}", "ab"},
        {"unknown group", "{\\rtf1 a{\\unknownword shown}b}", "ashownb"},
        {"ignorable fldrslt", "{\\rtf1 {\\*\\fldrslt shown}}", "shown"},
        {"asterisk not after brace", "{\\rtf1 {\\b\\*\\unknownword shown}}", "shown"},
        {"field", "{\\rtf1 {\\field{\\*\\fldinst HYPERLINK \"x\"}{\\fldrslt link}}}", "link"},
        {"header and footer", "{\\rtf1 {\\header head}{\\footer foot}body}", "body"},
        {"hidden", "{\\rtf1 a{\\v secret}b\\v c\\v0 d}", "abd"},
        {"deleted", "{\\rtf1 a{\\deleted gone}b}", "ab"},
        {"plain keeps deleted", "{\\rtf1 a\\deleted\\plain b}", "a"},
        {"footnote", "{\\rtf1 body{\\footnote note text} more}", "body more\n\n--- Footnotes ---\nnote text"},
        {"bin 3", "{\\rtf1 a\\bin3 xyzb}", "ab"},
        {"bin 0", "{\\rtf1 a\\bin0 b}", "ab"},
        {"bin negative", "{\\rtf1 a\\bin-2 b}", "ab"},
        {"bin none", "{\\rtf1 a\\bin b}", "ab"},
        {"bin past the end", "{\\rtf1 a\\bin99 b}", "a"},
        {"bin keeps after brace", "{\\rtf1 {\\bin1 x\\*\\unknownword y}z}", "z"},
        {"font table entry", "{\\rtf1{\\fonttbl{\\f1\\fcharset204 Times;}}}", ""},
        {"lone backslash at end", "{\\rtf1 a\\", "a"},
        {"hex escape cut off", "{\\rtf1 a\\'e", "a"},
        {"missing closing brace", "{\\rtf1 a{b", "ab"},
        {"extra closing brace", "{\\rtf1 a}}b", "a"},
        {"control symbols", "{\\rtf1 \\{\\}\\\\\\_\\~x\\-y}", "{}\\- xy"},
        {"special words", "{\\rtf1 \\emdash\\endash\\bullet\\lquote\\rquote\\ldblquote\\rdblquote\\emspace.}",
         "\u2014\u2013\u2022\u2018\u2019\u201C\u201D ."},
        {"control symbol newline", "{\\rtf1 a\\\nb}", "a\nb"},
        {"pending bytes before special", "{\\rtf1 \\'e9\\bullet}", "\u00E9\u2022"},
        {"parameter too large", "{\\rtf1 \\u99999999999?x}", "?x"},
        {"stylesheet skipped", "{\\rtf1{\\stylesheet{\\s1 Normal;}}text}", "text"},
        {"colortbl skipped", "{\\rtf1{\\colortbl;\\red0\\green0\\blue0;}text}", "text"},
        {"blank lines kept to two", "{\\rtf1 a\\par\\par\\par\\par\\par b}", "a\n\n\nb"},
        {"fonts outlive the font group", "{\\rtf1 \\f1 a{\\fonttbl{\\f1 Symbol;}}a}", "a\u03B1"},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_rtf_text(c.rtf), c.text) << c.what;
}

// Each note ends its own paragraph, whether its writer ended it with a
// paragraph mark or not; nothing of the body changes.
TEST(RtfReader, EachNoteEndsItsParagraph) {
    // The rows vary where the break between notes comes from. A note with its own \par must not
    // get a second break, and a note whose text is hidden, deleted or in a skipped group must add
    // no empty line. An open marker or undecoded bytes belong to the note they began in: x\super 2
    // is closed as x^(2) before the next note starts.
    const struct {
        const char* what;
        std::string rtf;
        std::string notes;  // the section after the body's text
    } cases[] = {
        {"two notes without a mark", "{\\rtf1 a{\\footnote One.}b{\\footnote Two.}}", "One.\nTwo."},
        {"notes that end in a word", "{\\rtf1 a{\\footnote one}b{\\footnote end}{\\footnote note}}", "one\nend\nnote"},
        {"endnotes, ignorable or not", "{\\rtf1 a{\\*\\footnote\\ftnalt one}b{\\footnote\\ftnalt two}}", "one\ntwo"},
        {"a mark of its own, white space after it",
         "{\\rtf1 a{\\footnote one\\par}b{\\footnote two\\par }{\\footnote three\\par\\tab}c{\\footnote four}}",
         "one\ntwo\nthree\nfour"},
        {"a note of two paragraphs", "{\\rtf1 a{\\footnote p1\\par p2}b{\\footnote q}}", "p1\np2\nq"},
        {"groups inside a note", "{\\rtf1 a{\\footnote x{\\i y}z{\\b w}}b{\\footnote{{v}}}}", "xyzw\nv"},
        {"as LibreOffice nests it", "{\\rtf1 a{{\\super \\chftn{\\*\\footnote \\chftn\\pard\\plain{one}\r\n}}}b"
                                    "{{\\super \\chftn{\\*\\footnote \\chftn\\pard\\plain{two}\r\n}}}}",
         "one\ntwo"},
        {"a marker and pending bytes close first",
         "{\\rtf1 a{\\footnote x\\super 2}{\\footnote caf\\'e9}{\\footnote y}}", "x^(2)\ncaf\u00E9\ny"},
        {"dropped notes add no line",
         "{\\rtf1 a{\\footnote one}{\\header{\\footnote gone}}{\\footnote{\\v gone}}{\\footnote\\deleted gone}"
         "{\\*\\annotation{\\footnote gone}}{\\footnote two}}",
         "one\ntwo"},
        {"the last note never closed", "{\\rtf1 a{\\footnote one}b{\\footnote two", "one\ntwo"},
    };
    for (const auto& c : cases) {
        const std::string text = extract_rtf_text(c.rtf);
        const std::size_t at = text.find("\n\n--- Footnotes ---\n");
        // An assertion, because with at equal to npos, at + 20 would wrap to 19 and the next line
        // would compare an unrelated piece of text.
        ASSERT_NE(at, std::string::npos) << c.what << ": " << text;
        // 20 is the length of the heading with its two line breaks before and one after, so the
        // comparison starts at the first note.
        EXPECT_EQ(text.substr(at + 20), c.notes) << c.what;
    }
    // Notes in table cells; the body's own breaks stay as they were.
    EXPECT_EQ(extract_rtf_text("{\\rtf1 one{\\footnote n1}\\cell two{\\footnote n2}\\cell\\row next{\\footnote n3}.}"),
              "one\ttwo\nnext.\n\n--- Footnotes ---\nn1\nn2\nn3");
}

// Sends a fixture through extract_document_text, so the .docx and the RTF take the same way in and
// their texts can be compared.
std::string fixture_text(const std::string& name) {
    std::ifstream in(std::string(KELO_FIXTURES_DIR) + "/text/" + name, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An expectation, because the ASSERT macros return no value and cannot be used in a function
    // that returns a string. A file that did not open also leaves bytes empty and is reported here
    // by name.
    EXPECT_FALSE(bytes.empty()) << name << " missing";
    const kelo::text::TextExtractResult r = kelo::text::extract_document_text(name, bytes);
    EXPECT_TRUE(r.is_text()) << r.value;
    return r.value;
}

// A .docx of footnotes and endnotes (one ending in a word, one in a table
// cell, one of two paragraphs, the last one the document's last word) and
// LibreOffice's RTF of it, which ends no note with a paragraph mark
// (make_rtf_fixtures.py): the RTF's notes read line for line as the
// .docx's, its endnotes after its footnotes in the one section.
TEST(RtfReader, LibreOfficeNotesReadAsTheDocxOnes) {
    const std::string body =
        "First paragraph with a note.\nSecond paragraph ends here.\nCell one\tCell two\n"
        "Third paragraph and an endnote.\nLast paragraph";
    // Four notes in five lines, since the last has two paragraphs. Both fixtures are compared with
    // this one string, so a break lost or added in either format shows.
    const std::string footnotes = "Alpha note text.\nBeta note ends in a word\nCell note\n"
                                  "Delta first paragraph.\nDelta second paragraph";
    const std::string endnotes = "Gamma endnote text.\nOmega last endnote";
    EXPECT_EQ(fixture_text("notes.docx"),
              body + "\n\n--- Footnotes ---\n" + footnotes + "\n\n--- Endnotes ---\n" + endnotes);
    // The RTF endnotes follow the footnotes after a single break and get no heading of their own.
    EXPECT_EQ(fixture_text("lo_notes.rtf"), body + "\n\n--- Footnotes ---\n" + footnotes + "\n" + endnotes);
}

// Word, LibreOffice and AbiWord write a text box as a shape: its properties
// and its text inside the shape's ignorable instance group, then a fallback
// drawing that repeats the words for readers that know no shapes.
TEST(RtfReader, TextBoxes) {
    // Property names and values are ordinary text in the RTF source, so a reader that did not drop
    // the \sp groups would print words such as shapeType.
    const std::string props = "{\\sp{\\sn shapeType}{\\sv 202}}{\\sp{\\sn fillColor}{\\sv 16777215}}";
    // Writes the box twice, as \shptxt in the instance group and as \dptxbxtext in the fallback.
    // The box goes in as it stands, so its braces must balance. A nested call puts the inner box
    // into both copies of the outer one, four times in all, and "inner" must still come out once.
    const auto shape = [&](const std::string& box) {
        return "{\\shp{\\*\\shpinst\\shpleft0\\shptop0\\shpright2000\\shpbottom600" + props + "{\\shptxt " + box +
               "}}{\\shprslt{\\*\\do\\dobxcolumn\\dptxbx{\\dptxbxtext " + box + "}}}}";
    };
    // A box follows the state around it: in a header or a hidden group it yields nothing, while
    // fonts, escapes, fields, tables and notes work in it as in the body. In the code page row,
    // the \'e9 after the \f1 group is read as 1252 again, because the font ended with its group.
    const struct {
        const char* what;
        std::string rtf;
        std::string text;
    } cases[] = {
        {"the box where the shape stands", "{\\rtf1 before " + shape("\\pard Boxed words\\par") + " after}",
         "before Boxed words\n after"},
        {"a shape without a box", "{\\rtf1 a{\\shp{\\*\\shpinst" + props + "}{\\shprslt{\\*\\do\\dobxcolumn}}}b}", "ab"},
        {"an instance not marked ignorable", "{\\rtf1 a{\\shp{\\shpinst" + props + "{\\shptxt box}}}b}", "aboxb"},
        {"fallback text outside the drawing object",
         "{\\rtf1 {\\shp{\\*\\shpinst" + props + "{\\shptxt box}}{\\shprslt\\pard fallback\\par}}}", "box"},
        {"as LibreOffice writes it, in a field result",
         "{\\rtf1 {\\field{\\*\\fldinst SHAPE }{\\fldrslt{\\shp{\\*\r\n\\shpinst\r\n\\shpz1" + props +
             "{\r\n\\shptxt \\loch\\ltrpar{\r\nAda}\\par}}}}}}",
         "Ada"},
        {"a group shape",
         "{\\rtf1 {\\shpgrp{\\*\\shpinst{\\sp{\\sn groupLeft}{\\sv 0}}"
         "{\\shp{\\*\\shpinst" + props + "{\\shptxt First\\par}}}{\\shp{\\*\\shpinst" + props + "{\\shptxt Second\\par}}}}"
         "{\\shprslt{\\*\\do\\dpgroup\\dpcount3{\\dptxbxtext First}{\\dptxbxtext Second}\\dpendgroup}}}}",
         "First\nSecond"},
        {"a box in a box", "{\\rtf1 " + shape("outer " + shape("inner") + " tail") + "}", "outer inner tail"},
        {"code pages and fonts",
         "{\\rtf1{\\fonttbl{\\f1\\fcharset204 Times;}{\\f2 Symbol;}}" + shape("{\\f1 \\'e9}{\\f2 a}\\'e9") + "}",
         "\u0439\u03B1\u00E9"},
        {"unicode escapes and their fallback", "{\\rtf1 " + shape("Caf\\uc2 \\u233\\'c3\\'a9 x\\uc1 \\u8364?") + "}",
         "Caf\u00E9 x\u20AC"},
        {"hidden and deleted text", "{\\rtf1 " + shape("a{\\v secret}b{\\deleted gone}c") + "}", "abc"},
        {"a field", "{\\rtf1 " + shape("{\\field{\\*\\fldinst HYPERLINK \"x\"}{\\fldrslt link}}") + "}", "link"},
        {"a table", "{\\rtf1 " + shape("one\\cell two\\cell\\row") + "}", "one\ttwo"},
        {"a footnote", "{\\rtf1 " + shape("box{\\footnote note}") + "}", "box\n\n--- Footnotes ---\nnote"},
        {"a picture", "{\\rtf1 " + shape("a{\\*\\shppict{\\pict\\pngblip 89504e47}}{\\nonshppict{\\pict ff}}b") + "}",
         "ab"},
        {"an ignorable group", "{\\rtf1 " + shape("a{\\*\\unknownword x}b") + "}", "ab"},
        {"an ignorable box outside a shape", "{\\rtf1 a{\\*\\shptxt box}b}", "aboxb"},
        {"headers and footers", "{\\rtf1 {\\header " + shape("head") + "}{\\footerl " + shape("foot") + "}body}", "body"},
        {"hidden shape", "{\\rtf1 {\\v " + shape("gone") + "}kept}", "kept"},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_rtf_text(c.rtf), c.text) << c.what;
}

// A business card whose words are all in text boxes, saved by LibreOffice
// Writer; its header holds a box too (make_rtf_fixtures.py).
TEST(RtfReader, LibreOfficeTextBoxes) {
    std::ifstream in(std::string(KELO_FIXTURES_DIR) + "/text/lo_text_boxes.rtf", std::ios::binary);
    ASSERT_TRUE(in) << "fixture missing";
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const kelo::text::TextExtractResult r = kelo::text::extract_document_text("card.rtf", bytes);
    ASSERT_TRUE(r.is_text()) << r.value;
    EXPECT_EQ(r.value, "Ada Lovelace\nAnalyst, Caf\u00E9 Engine Works\nada@example.org\n\u6771\u4EAC\u30AA\u30D5\u30A3\u30B9");
    // No shape property, and nothing of the header's box.
    for (const char* absent : {"shapeType", "202", "fillColor", "wzName", "Header box"}) {
        EXPECT_EQ(r.value.find(absent), std::string::npos) << absent;
    }
}

// 200000 nested groups could exhaust the stack of a reader that called itself for each one. \v
// hides b in the innermost group alone, so c after the closing braces must be visible again.
TEST(RtfReader, DeepBracesStayBounded) {
    const std::size_t depth = 200000;
    std::string rtf = "{\\rtf1 a";
    rtf += std::string(depth, '{') + "\\v b" + std::string(depth, '}') + "c}";
    EXPECT_EQ(extract_rtf_text(rtf), "ac");
    // Unwinding past the saved states still restores the outer ones.
    std::string deep = "{\\rtf1 x";
    // Goes ten groups past kMaxGroupDepth and turns superscript on there. Closing braces beyond
    // the saved states must still be matched with their opening ones, or an outer state would come
    // back too early; the marker has to be closed before z.
    deep += std::string(kelo::text::rtf::kMaxGroupDepth + 10, '{') + "\\super y" +
            std::string(kelo::text::rtf::kMaxGroupDepth + 10, '}') + "z}";
    EXPECT_EQ(extract_rtf_text(deep), "x^(y)z");
}

TEST(RtfReader, ManyFontNumbersStayBounded) {
    std::string rtf = "{\\rtf1{\\fonttbl";
    // Lists 100000 font numbers without a name. Numbers 5 and 99999 are named Symbol afterwards,
    // so whether an a turns into alpha shows if the entry was kept.
    for (int i = 0; i < 100000; ++i) rtf += "\\f" + std::to_string(i) + " ";
    rtf += "{\\f5 Symbol;}{\\f99999 Symbol;}}\\f5 a\\f99999 a}";
    // Entry 5 was kept, entry 99999 was beyond the table's bound.
    EXPECT_EQ(extract_rtf_text(rtf), "\u03B1a");
}

}  // namespace
