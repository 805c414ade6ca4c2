/*
 * Feeds small pieces of Office XML to the document body walker and compares the plain text that
 * comes out, character for character. Equations take the same route, wrapped in a paragraph, so
 * their expected text also ends with the paragraph's newline. Errors are turned into text as well,
 * which lets the tables and the failure tests use one kind of comparison. The character mapping
 * and the parenthesis helpers are also called directly, and the last tests build very deep or very
 * wide equations to pin down what is rendered and what is replaced by a placeholder.
 */
#include <gtest/gtest.h>

#include "text_extract/ooxml/body.h"
#include "text_extract/ooxml/math.h"

using namespace kelo::text;

namespace {

// An error comes back as text with a prefix, so a case that expects normal output fails with the
// walker's own message in view.
std::string walk(const std::string& xml, ListNumberingContext* ctx = nullptr) {
    auto r = walk_document_body(xml, ctx);
    return r ? r.value() : "ERROR: " + r.error();
}

// The content is inserted without escaping, so callers can pass markup and must write entities
// such as &amp; themselves.
std::string para(const std::string& runs) { return "<w:p>" + runs + "</w:p>"; }
// The properties element is left out entirely when there are none, so plain runs also cover input
// without one.
std::string run(const std::string& text, const std::string& props = "") {
    return "<w:r>" + (props.empty() ? "" : "<w:rPr>" + props + "</w:rPr>") + "<w:t>" + text + "</w:t></w:r>";
}
const std::string kSup = "<w:vertAlign w:val=\"superscript\"/>";
const std::string kSub = "<w:vertAlign w:val=\"subscript\"/>";
const std::string kSymbol = "<w:rFonts w:ascii=\"Symbol\"/>";

}  // namespace

// Paragraph text ends with a newline at the closing tag, so the self-closed paragraph gives
// nothing and an unfinished one keeps its text without a newline. Cells are joined by tabs,
// paragraphs within a cell by spaces, and an empty cell still takes its place: x and y, nothing, z
// gives "x y", two tabs, "z".
TEST(BodyWalker, Table) {
    // Neighbouring runs with the same vertical position share one group, as in ^(ab). A change of
    // position or a tab closes the group, so a tab between two superscripts gives ^(a), the tab,
    // ^(b).
    struct Case {
        std::string xml;
        std::string want;
    };
    // Hidden runs lose their text and symbols but keep tabs and breaks. Deleted and moved-away
    // text is dropped, inserted text kept, and only the first branch of alternate content is read.
    // Private-use characters count only in the Symbol font, whose name is matched without regard
    // to case or outer spaces; elsewhere they vanish. Capitals can lengthen the text, as with the
    // sharp s that becomes SS.
    std::vector<Case> cases = {
        {"<w:p/>", ""},
        {"<w:p></w:p>", "\n"},
        {para(run("E=mc") + run("2", kSup)), "E=mc^(2)\n"},
        {para(run("a", kSup) + run("b", kSup)), "^(ab)\n"},
        {para(run("a", kSup) + run("b", kSub)), "^(a)_(b)\n"},
        {para(run("a", kSup) + "<w:r><w:rPr>" + kSup + "</w:rPr><w:tab/><w:t>b</w:t></w:r>"), "^(a)\t^(b)\n"},
        {para("<w:r><w:rPr><w:vanish/></w:rPr><w:t>gone</w:t><w:tab/><w:br/>"
              "<w:sym w:font=\"Symbol\" w:char=\"F0B7\"/></w:r>"),
         "\t\n\n"},
        {"<w:tbl><w:tr><w:tc>" + para(run("a")) + "</w:tc><w:tc>" + para(run("b")) + "</w:tc></w:tr></w:tbl>",
         "a\tb\n"},
        {"<w:tbl><w:tr><w:tc>" + para(run("x")) + para(run("y")) + "</w:tc><w:tc></w:tc><w:tc>" + para(run("z")) +
             "</w:tc></w:tr></w:tbl>",
         "x y\t\tz\n"},
        {"<w:tbl><w:tr><w:tc>" + para(run("o")) + "<w:tbl><w:tr><w:tc>" + para(run("i")) +
             "</w:tc></w:tr></w:tbl>" + para(run("p")) + "</w:tc></w:tr></w:tbl>",
         "o i\np\n"},
        {para(run("a\xEF\x81\xA1\xC2\xA0", kSymbol)), "\xCE\xB1\xCE\xB1\xE2\x82\xAC\n"},  // a, U+F061, U+00A0
        {para(run("\xEF\x81\xA0", kSymbol)), "\n"},                                          // U+F060
        {para(run("x\xEF\x81\xA1\xC2\xA0y")), "x y\n"},
        {para("<w:r><w:sym w:font=\" symbol \" w:char=\"F0B7\"/><w:sym w:font=\"Arial\" w:char=\"F0E0\"/>"
              "<w:sym w:font=\"Arial\" w:char=\"263A\"/><w:sym w:font=\"Symbol\"/></w:r>"),
         "\xE2\x80\xA2\xE2\x98\xBA\n"},
        {para(run("stra\xC3\x9F" "e", "<w:caps/>")), "STRASSE\n"},
        {para(run("abc", "<w:caps w:val=\"off\"/>") + run("d", "<w:caps w:val=\"true\"/>")), "abcD\n"},
        {"<a:p><a:r><a:rPr cap=\"all\" baseline=\"30000\"/><a:t>x</a:t></a:r></a:p>", "^(X)\n"},
        {"<a:p><a:r><a:rPr baseline=\"-25000\"/><a:t>x</a:t></a:r></a:p>", "_(x)\n"},
        {para("<w:r><w:instrText>PAGE</w:instrText></w:r><w:del><w:r><w:delText>old</w:delText></w:r></w:del>"
              "<w:ins><w:r><w:t>new</w:t></w:r></w:ins><w:moveFrom><w:r><w:t>m</w:t></w:r></w:moveFrom>"),
         "new\n"},
        {para("<mc:AlternateContent><mc:Choice><w:r><w:t>once</w:t></w:r></mc:Choice>"
              "<mc:Fallback><w:r><w:t>twice</w:t></w:r></mc:Fallback></mc:AlternateContent>"),
         "once\n"},
        {para(run("a &amp; b &#x41;&#66;&nbsp;.")), "a & b AB.\n"},
        {para("<w:r><w:t><![CDATA[hidden]]>x</w:t></w:r>"), "x\n"},
        {para("<w:r><w:drawing><pic:pic><a:t>inside</a:t></pic:pic></w:drawing></w:r><w:r><v:imagedata/></w:r>"
              "<w:r><w:object><w:t>o</w:t></w:object></w:r>"),
         "[image][image][embedded object]\n"},
        {para("<w:r><w:t>a</w:t><w:noBreakHyphen/><w:t>b</w:t></w:r>"), "a-b\n"},
        {"<w:p><w:pPr><w:tabs><w:tab w:val=\"left\"/></w:tabs></w:pPr>" + run("t") + "</w:p>", "t\n"},
        {"<a:p><a:pPr><a:tabLst><a:tab pos=\"1\"/><a:tab pos=\"2\"/></a:tabLst></a:pPr><a:r><a:t>s</a:t></a:r></a:p>",
         "s\n"},
        {para(run("open")) + "<w:p><w:r><w:t>unfinished", "open\nunfinished"},
    };
    // The XML is printed on failure because the rows have no names.
    for (const auto& c : cases) EXPECT_EQ(walk(c.xml), c.want) << c.xml;
}

TEST(BodyWalker, Failures) {
    // rfind with position 0 tests only whether the text starts with the prefix; the detail after
    // it is left open.
    EXPECT_EQ(walk("<w:p><w:r></w:p>").rfind("ERROR: The Office file contains malformed XML: ", 0), 0u);
    // Input that ends inside an equation is an error, while an unfinished paragraph in the table
    // above still yields its text.
    EXPECT_EQ(walk("<w:p><m:oMath><m:r><m:t>x</m:t></m:r>"), "ERROR: unterminated math element");
    EXPECT_EQ(walk("<w:p><m:oMath><m:r></m:t>").rfind("ERROR: The Office file contains malformed XML: ", 0), 0u);
    // An empty equation adds nothing, so only the paragraph's newline remains.
    EXPECT_EQ(walk("<w:p><m:oMath/></w:p>"), "\n");
}

TEST(SymbolMapping, Table) {
    EXPECT_EQ(map_symbol_char(0x22, true), U'\u2200');
    EXPECT_EQ(map_symbol_char(0x61, true), U'\u03B1');
    // Symbol codes are accepted both as plain bytes and moved up by 0xF000, so 0xF06A is looked up
    // as 0x6A.
    EXPECT_EQ(map_symbol_char(0xF06A, true), U'\u03D5');
    EXPECT_EQ(map_symbol_char(0xD6, true), U'\u221A');
    EXPECT_EQ(map_symbol_char(0xE5, true), U'\u2211');
    EXPECT_EQ(map_symbol_char(0xF2, true), U'\u222B');
    EXPECT_EQ(map_symbol_char(0xE2, true), U'\u00AE');
    EXPECT_EQ(map_symbol_char(0x60, true), std::nullopt);
    EXPECT_EQ(map_symbol_char(0x1F, true), std::nullopt);
    // Under the Symbol font a code outside its range has no mapping, though the same code passes
    // through unchanged without the font, as the last check shows.
    EXPECT_EQ(map_symbol_char(0x263A, true), std::nullopt);
    EXPECT_EQ(map_symbol_char(0xF0E0, false), std::nullopt);
    // A surrogate is half of a UTF-16 pair and not a character by itself, so it can't be passed
    // through.
    EXPECT_EQ(map_symbol_char(0xD800, false), std::nullopt);
    EXPECT_EQ(map_symbol_char(0x263A, false), U'\u263A');
}

TEST(OfficeMath, Table) {
    auto r = [](const std::string& s) { return "<m:r><m:t>" + s + "</m:t></m:r>"; };
    auto e = [&](const std::string& s) { return "<m:e>" + r(s) + "</m:e>"; };
    auto wrap = [](const std::string& s) { return "<w:p><m:oMath>" + s + "</m:oMath></w:p>"; };
    struct Case {
        std::string math;
        std::string want;
    };
    // Kept as a string of its own because it is used twice: alone it gives x_(i), and as the base
    // of a power it must be wrapped, giving (x_(i))^(2).
    const std::string x_sub_i = "<m:sSub>" + e("x") + "<m:sub>" + r("i") + "</m:sub></m:sSub>";
    // Compound operands get parentheses, but an operand that already has them doesn't get a second
    // pair: the delimited a+b squared is (a+b)^(2). Missing properties fall back to defaults: an
    // integral sign, round brackets with a bar between the parts, a hat, a line above. Unlike in
    // body text, deleted content inside an equation is kept.
    std::vector<Case> cases = {
        {"<m:sSup>" + e("x") + "<m:sup>" + r("2") + "</m:sup></m:sSup>", "x^(2)"},
        {x_sub_i, "x_(i)"},
        {"<m:sSubSup>" + e("x") + "<m:sub>" + r("i") + "</m:sub><m:sup>" + r("2") + "</m:sup></m:sSubSup>",
         "x_(i)^(2)"},
        {"<m:sPre><m:sub>" + r("1") + "</m:sub><m:sup>" + r("2") + "</m:sup>" + e("X") + "</m:sPre>", "_(1)^(2)X"},
        {"<m:f><m:num>" + r("a+b") + "</m:num><m:den>" + r("c") + "</m:den></m:f>", "(a+b)/c"},
        {"<m:f><m:num/><m:den/></m:f>", "()/()"},
        {"<m:sSup><m:e><m:d>" + e("a+b") + "</m:d></m:e><m:sup>" + r("2") + "</m:sup></m:sSup>", "(a+b)^(2)"},
        {"<m:f><m:num><m:sSup>" + e("x") + "<m:sup>" + r("2") + "</m:sup></m:sSup></m:num><m:den>" + r("2") +
             "</m:den></m:f>",
         "(x^(2))/2"},
        {"<m:sSup><m:e>" + x_sub_i + "</m:e><m:sup>" + r("2") + "</m:sup></m:sSup>", "(x_(i))^(2)"},
        {"<m:nary><m:naryPr><m:chr m:val=\"\u2211\"/></m:naryPr><m:sub>" + r("i=1") + "</m:sub><m:sup>" + r("n") +
             "</m:sup>" + e("x") + "</m:nary>",
         "\u2211_(i=1)^(n) x"},
        {"<m:nary>" + e("x") + "</m:nary>", "\u222B x"},
        {"<m:rad><m:deg/>" + e("x+1") + "</m:rad>", "\u221A(x+1)"},
        {"<m:rad><m:deg>" + r("3") + "</m:deg>" + e("x") + "</m:rad>", "\u221A(3&x)"},
        {"<m:d>" + e("a") + e("b") + "</m:d>", "(a|b)"},
        {"<m:d><m:dPr><m:begChr m:val=\"[\"/><m:endChr m:val=\"]\"/></m:dPr>" + e("a") + e("b") + "</m:d>", "[a|b]"},
        {"<m:d><m:dPr><m:begChr m:val=\"\"/></m:dPr>" + e("a") + "</m:d>", "a)"},
        {"<m:d></m:d>", "()"},
        {"<m:func><m:fName>" + r("sin") + "</m:fName>" + e("x") + "</m:func>", "sin x"},
        {"<m:func><m:fName>" + r("sin") + "</m:fName><m:e><m:d>" + e("x") + "</m:d></m:e></m:func>", "sin(x)"},
        {"<m:limLow>" + e("lim") + "<m:lim>" + r("n\u2192\u221E") + "</m:lim></m:limLow>", "lim_(n\u2192\u221E)"},
        {"<m:acc>" + e("x") + "</m:acc>", "x\u0302"},
        {"<m:bar><m:barPr><m:pos m:val=\"bot\"/></m:barPr>" + e("x") + "</m:bar>", "x\u0332"},
        {"<m:bar>" + e("x") + "</m:bar>", "x\u0305"},
        {"<m:eqArr>" + e("a=1") + e("b=2") + "</m:eqArr>", "a=1; b=2"},
        {"<m:m><m:mr>" + e("a") + e("b") + "</m:mr><m:mr>" + e("c") + e("d") + "</m:mr></m:m>", "[a, b; c, d]"},
        {"<m:m></m:m>", "[]"},
        {"<m:r><m:rPr><m:t>no</m:t></m:rPr>junk<w:t> y </w:t></m:r>", " y "},
        {"<w:del>" + r("kept") + "</w:del>", "kept"},
    };
    for (const auto& c : cases) EXPECT_EQ(walk(wrap(c.math)), c.want + "\n") << c.math;
    // An operator or a space makes an operand compound. Digits with a decimal point, letters, and
    // a letter with a combining accent stay bare.
    EXPECT_EQ(wrap_math_operand("a-b"), "(a-b)");
    EXPECT_EQ(wrap_math_operand("x y"), "(x y)");
    EXPECT_EQ(wrap_math_operand("3.14"), "3.14");
    EXPECT_EQ(wrap_math_operand("\u03B1\u03B2"), "\u03B1\u03B2");
    EXPECT_EQ(wrap_math_operand("x\u0302"), "x\u0302");
    EXPECT_TRUE(is_wholly_parenthesized("(a(b)c)"));
    EXPECT_TRUE(is_wholly_parenthesized("()"));
    // Starting with "(" and ending with ")" isn't enough: the first bracket must close at the very
    // end, and here it closes after a.
    EXPECT_FALSE(is_wholly_parenthesized("(a)(b)"));
    EXPECT_FALSE(is_wholly_parenthesized("(a"));
}

TEST(OfficeMath, NestedFractionsAndLargeMatricesRender) {
    // Each level opens a fraction inside the denominator of the one before, so the closing tags
    // follow in one block after the innermost y.
    auto fractions = [](int levels) {
        std::string xml;
        for (int i = 0; i < levels; ++i) xml += "<m:f><m:num><m:r><m:t>x</m:t></m:r></m:num><m:den>";
        xml += "<m:r><m:t>y</m:t></m:r>";
        for (int i = 0; i < levels; ++i) xml += "</m:den></m:f>";
        return "<w:p><m:oMath>" + xml + "</m:oMath></w:p>";
    };
    auto fraction_text = [](int levels) {
        // x/(x/(...x/y)): every denominator but the innermost is wrapped.
        std::string text = "y";
        // Builds from the inside out: one level gives x/y, two give x/(x/y).
        for (int i = 0; i < levels; ++i) text = "x/" + (i == 0 ? text : "(" + text + ")");
        return text;
    };
    for (int levels : {1, 30, 31, 100}) EXPECT_EQ(walk(fractions(levels)), fraction_text(levels) + "\n") << levels;
    // Too much nesting is not an error: the equation is replaced by a placeholder and the
    // paragraph still ends normally.
    EXPECT_EQ(walk(fractions(600)), "[equation too large to render]\n");

    auto matrix = [](int n) {
        std::string xml = "<m:m>";
        for (int r = 0; r < n; ++r) {
            xml += "<m:mr>";
            // Numbering the cells through makes each one unique, so swapped rows and columns or a
            // lost cell would show. For n = 2 the text is [0, 1; 2, 3].
            for (int c = 0; c < n; ++c) xml += "<m:e><m:r><m:t>" + std::to_string(r * n + c) + "</m:t></m:r></m:e>";
            xml += "</m:mr>";
        }
        return "<w:p><m:oMath>" + xml + "</m:m></m:oMath></w:p>";
    };
    auto matrix_text = [](int n) {
        std::string text = "[";
        for (int r = 0; r < n; ++r) {
            if (r) text += "; ";
            for (int c = 0; c < n; ++c) text += (c ? ", " : "") + std::to_string(r * n + c);
        }
        return text + "]";
    };
    // These are 6400 and 6724 cells, both of which must be rendered in full.
    for (int n : {80, 82}) EXPECT_EQ(walk(matrix(n)), matrix_text(n) + "\n") << n;

    // A nested power keeps its structure.
    std::string power = "<m:r><m:t>x</m:t></m:r>";
    for (int i = 0; i < 40; ++i)
        power = "<m:sSup><m:e>" + power + "</m:e><m:sup><m:r><m:t>2</m:t></m:r></m:sup></m:sSup>";
    std::string power_text = "x";
    // Mirrors the loop above: the first turn gives x^(2), the second (x^(2))^(2), with the bare x
    // left unwrapped.
    for (int i = 0; i < 40; ++i) power_text = (i == 0 ? power_text : "(" + power_text + ")") + "^(2)";
    EXPECT_EQ(walk("<w:p><m:oMath>" + power + "</m:oMath></w:p>"), power_text + "\n");
}

TEST(OfficeMath, DeepAndLargeEquationsStayBounded) {
    std::string deep;
    // The walker has to get through 100000 open elements and still return, without running out of
    // stack.
    for (int i = 0; i < 100000; ++i) deep += "<m:e>";
    deep += "<m:r><m:t>z</m:t></m:r>";
    for (int i = 0; i < 100000; ++i) deep += "</m:e>";
    EXPECT_EQ(walk("<w:p><m:oMath>" + deep + "</m:oMath></w:p>"), "[equation too large to render]\n");
    std::string wide;
    for (int i = 0; i < 50000; ++i) wide += "<m:r><m:t>a</m:t></m:r>";
    // Many runs side by side are rendered in full, so it is not the number of runs here that
    // brings on the placeholder. Comparing inside EXPECT_TRUE keeps 50000 characters out of the
    // failure output.
    EXPECT_TRUE(walk("<w:p><m:oMath>" + wide + "</m:oMath></w:p>") == std::string(50000, 'a') + "\n");
    // The opening tag is five characters long, so 500000 characters are exactly the 100000 opening
    // tags with nothing closed. The missing end is reported as an error, ahead of the size
    // placeholder.
    EXPECT_EQ(walk("<m:oMath>" + deep.substr(0, 500000)), "ERROR: unterminated math element");
}
