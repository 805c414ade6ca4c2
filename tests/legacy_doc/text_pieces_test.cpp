/*
 * Checks how the piece table of a Word document turns stream bytes into characters, and how
 * character formatting changes them. Each test builds a small stream with text at fixed offsets
 * and a table of pieces over it, reads both with read_doc_text_pieces, then decodes the result or
 * looks at the paragraph ends and breaks it gathered. Formatting runs are given in byte offsets of
 * the stream, pieces in character positions, so most expected values depend on relating the two.
 * The last tests cover symbol mapping and the cutting of ranges without a stream.
 */
#include <gtest/gtest.h>

#include "doc_builders.h"
#include "text_extract/legacy_doc/text_pieces.h"

using namespace kelo::text;
using namespace kelo::test;

namespace {

constexpr std::uint32_t kCompressed = 0x40000000;

// The whole text decoded, with the vertical position of each character.
std::u16string chars_of(const DocText& t) {
    std::u16string chars(t.length, u'\0');
    // The decoder fills both arrays, so each needs an entry per character even where the caller
    // drops one of them.
    std::vector<std::uint8_t> vpos(t.length);
    decode_doc_chars(t, 0, t.length, chars.data(), vpos.data());
    return chars;
}
std::vector<std::uint8_t> vertical_positions_of(const DocText& t) {
    std::u16string chars(t.length, u'\0');
    std::vector<std::uint8_t> vpos(t.length);
    decode_doc_chars(t, 0, t.length, chars.data(), vpos.data());
    return vpos;
}

// A stream with 8-bit text at 0x400 (fc 0x800 compressed) and 16-bit text at 0x600.
std::string stream_with(std::string_view ascii, std::u16string_view wide = u"") {
    // The size is fixed at 2,048 bytes because the bounds tests count on it. 8-bit text longer
    // than 512 bytes reaches 0x600 and would be overwritten by wide text, so the 1,000-byte case
    // passes none.
    std::string wd(0x800, '\0');
    wd.replace(0x400, ascii.size(), ascii);
    for (std::size_t i = 0; i < wide.size(); ++i) put16(wd, 0x600 + 2 * i, wide[i]);
    return wd;
}

CharRun run(std::uint32_t a, std::uint32_t b) {
    CharRun r;
    r.fc_first = a;
    r.fc_lim = b;
    return r;
}

}  // namespace

TEST(WordTextPieces, ClxShapes) {
    std::string wd = stream_with("Hello");
    CharRunTable none;
    struct Case { const char* what; std::string clx; bool ok; std::size_t chars; };
    std::string one = clx_of({{0, 5, kCompressed | 0x800}});
    // A table of n pieces takes 4(n + 1) bytes of positions and 8n of descriptors, 12n + 4 in all.
    // Sizes 4 and 16 fit that, 15 does not.
    std::string lcb15(1, '\x02');
    add32(lcb15, 15);
    lcb15 += std::string(15, '\0');
    // The length is passed because the literal holds a zero byte, which would otherwise end it.
    // The block gives its size as 2, and nothing follows its two bytes.
    std::string prc_only = "\x01" + std::string("\x02\x00zz", 4);
    // The size bytes read as 0x8000, which is negative as a signed 16-bit number. The valid table
    // behind it must not rescue the input.
    std::string negative_prc = "\x01" + std::string("\x00\x80", 2) + one;
    std::string with_prc = "\x01" + std::string("\x01\x00z", 3) + one;
    std::vector<Case> cases = {
        {"empty", "", false, 0},
        {"lcb 4", clx_of({}), true, 0},
        {"lcb 15", lcb15, false, 0},
        {"lcb 16", one, true, 5},
        {"a Prc before the Pcdt", with_prc, true, 5},
        {"Prc only", prc_only, false, 0},
        {"negative cbGrpprl", negative_prc, false, 0},
        {"leading 0x03", "\x03" + one.substr(1), false, 0},
        {"first piece at CP 1", clx_of({{1, 5, kCompressed | 0x800}}), false, 0},
        {"overlap", clx_of({{0, 5, kCompressed | 0x800}, {5, 3, kCompressed | 0x804}}), false, 0},
        {"empty piece", clx_of({{0, 0, kCompressed | 0x800}, {0, 5, kCompressed | 0x800}}), true, 5},
        {"piece past the stream", clx_of({{0, 5, kCompressed | 0xFFE}}), false, 0},
    };
    // In the overlap case the second piece runs from position 5 back to 3. In the last case the
    // piece starts at byte 0x7FF, so five characters would need bytes up to 0x804 of a stream that
    // ends at 0x800.
    for (const auto& c : cases) {
        auto t = read_doc_text_pieces(wd, c.clx, none);
        EXPECT_EQ(t.ok(), c.ok) << c.what;
        if (t.ok()) {
            EXPECT_EQ(t->length, c.chars) << c.what;
            EXPECT_EQ(chars_of(*t), std::u16string(u"Hello").substr(0, c.chars)) << c.what;
        } else {
            EXPECT_EQ(t.error(), "The .doc file appears to be corrupted (invalid Word binary structure).");
        }
    }
}

TEST(WordTextPieces, PiecesMayNotClaimMoreThanTheStreamHolds) {
    // Many pieces over the same 1,000 bytes claim far more characters than
    // the 2,048-byte stream can hold.
    std::string wd = stream_with(std::string(1000, 'a'));
    std::vector<Piece> pieces;
    // The pieces claim 100,000 characters in all. The first two claim 2,000, which is within 2,048
    // and so passes even though both read the same bytes.
    for (std::uint32_t k = 0; k < 100; ++k) pieces.push_back({k * 1000, (k + 1) * 1000, kCompressed | 0x800});
    auto t = read_doc_text_pieces(wd, clx_of(pieces), CharRunTable{});
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error(), "The .doc file appears to be corrupted (invalid Word binary structure).");
    // Two such pieces still fit.
    EXPECT_TRUE(read_doc_text_pieces(wd, clx_of({pieces[0], pieces[1]}), CharRunTable{}).ok());
}

TEST(WordTextPieces, DecodesEightBitAndWideText) {
    std::string wd = stream_with("\x93\x80\xE9\r", u"w\x07");
    auto t = read_doc_text_pieces(wd, clx_of({{0, 4, kCompressed | 0x800}, {4, 6, 0x600}}), CharRunTable{});
    ASSERT_TRUE(t.ok());
    // Byte 0x93 becomes a curly quote, while 0x80 stays U+0080 and is not turned into the euro
    // sign.
    EXPECT_EQ(chars_of(*t), std::u16string(u"\u201C\u0080\u00E9\rw\x07"));
    ASSERT_EQ(t->paragraph_ends.size(), 2u);
    EXPECT_EQ(t->paragraph_ends[0].cp, 3u);
    // The offset is the real byte position of the mark, 0x400 + 3, not the doubled value stored in
    // the piece.
    EXPECT_EQ(t->paragraph_ends[0].fc, 0x403u);
    EXPECT_EQ(t->paragraph_ends[1].cp, 5u);
    EXPECT_EQ(t->paragraph_ends[1].fc, 0x602u);
    EXPECT_TRUE(t->breaks.empty());

    // Breaks (section marks, column and line breaks) are kept apart, with the
    // position just past them; one in deleted text is gone.
    wd = stream_with("a\x0E\r", u"\x0C\x0B");
    CharRunTable deleted;
    // These two bytes hold the line break 0x0B, so only the section mark before it is left in the
    // wide piece.
    deleted.runs.push_back(run(0x602, 0x604));
    deleted.runs.back().deleted = true;
    t = read_doc_text_pieces(wd, clx_of({{0, 3, kCompressed | 0x800}, {3, 5, 0x600}}), deleted);
    ASSERT_TRUE(t.ok());
    ASSERT_EQ(t->paragraph_ends.size(), 1u);
    EXPECT_EQ(t->paragraph_ends[0].cp, 2u);
    ASSERT_EQ(t->breaks.size(), 2u);
    EXPECT_EQ(t->breaks[0].cp, 1u);
    EXPECT_EQ(t->breaks[0].fc, 0x401u);
    // The next offset lies one byte on in 8-bit text and two bytes on in 16-bit text, as the
    // second break shows.
    EXPECT_EQ(t->breaks[0].fc_next, 0x402u);
    EXPECT_EQ(t->breaks[1].cp, 3u);
    EXPECT_EQ(t->breaks[1].fc, 0x600u);
    EXPECT_EQ(t->breaks[1].fc_next, 0x602u);
}

TEST(WordTextPieces, FormattingRuns) {
    struct Case {
        const char* what;
        std::u16string text;  // 16-bit text at 0x600
        CharRun run;
        std::vector<std::uint16_t> symbol_fonts;
        std::u16string expected;
        std::size_t paragraph_ends;
    };
    // The range covers the whole of a case's text, since none is longer than 128 wide characters.
    CharRun deleted = run(0x600, 0x700);
    deleted.deleted = true;
    // Field characters survive hiding because the renderer pairs them: with an end mark lost, the
    // text after the field would count as part of it.
    CharRun hidden = run(0x600, 0x700);
    hidden.hidden = true;
    CharRun symbol = run(0x600, 0x700);
    symbol.has_symbol = true;
    symbol.symbol_font = 1;
    // The symbol replaces the character stored in the text, so the "z" of these cases does not
    // appear in the result.
    symbol.symbol_char = 0x61;
    CharRun symbol_other = symbol;
    // A private-use code has a meaning only in a symbol font. With font 1 not listed as one, it is
    // removed, while the plain code 0x2022 below is kept.
    symbol_other.symbol_char = 0xF0A7;
    CharRun symbol_bullet = symbol;
    symbol_bullet.symbol_char = 0x2022;
    CharRun ascii = run(0x600, 0x700);
    ascii.has_ascii_font = true;
    ascii.ascii_font = 1;
    CharRun caps = run(0x600, 0x700);
    caps.caps = true;
    CharRun super = run(0x600, 0x602);
    super.vertical_position = 1;
    std::vector<Case> cases = {
        {"deleted paragraph mark", u"a\r", deleted, {}, u"\uFFFF\uFFFF", 0},
        {"field characters in hidden text stay", u"\x13x\x15", hidden, {}, u"\x13\uFFFF\x15", 0},
        {"symbol font code", u"z", symbol, {1}, u"\u03B1", 0},
        {"non-symbol font private code", u"z", symbol_other, {2}, u"\uFFFF", 0},
        {"non-symbol font plain code", u"z", symbol_bullet, {2}, u"\u2022", 0},
        {"symbol ascii font", u"A\t\uF041", ascii, {1}, u"\u0391\t\u0391", 0},
        {"caps", u"a\u00DF7\uF041", caps, {}, u"A\u00DF7\uF041", 0},
        {"private use unformatted", u"\uF041\uE000", CharRun{}, {}, u"\uFFFF\uE000", 0},
        {"superscript", u"x2", super, {}, u"x2", 0},
    };
    for (const auto& c : cases) {
        std::string wd = stream_with("", c.text);
        CharRunTable table;
        // A case whose run covers no bytes adds none, which leaves its text without formatting.
        if (c.run.fc_lim > c.run.fc_first) table.runs.push_back(c.run);
        for (auto f : c.symbol_fonts) table.symbol_fonts.insert(f);
        auto t = read_doc_text_pieces(wd, clx_of({{0, static_cast<std::uint32_t>(c.text.size()), 0x600}}), table);
        ASSERT_TRUE(t.ok()) << c.what;
        EXPECT_EQ(chars_of(*t), c.expected) << c.what;
        EXPECT_EQ(t->paragraph_ends.size(), c.paragraph_ends) << c.what;
    }
    // The vertical position follows the run.
    std::string wd = stream_with("", u"x2y");
    CharRunTable table;
    // Bytes 0x602 and 0x603 hold the "2", so the characters on either side stay at 0.
    table.runs.push_back(run(0x602, 0x604));
    table.runs.back().vertical_position = 1;
    auto t = read_doc_text_pieces(wd, clx_of({{0, 3, 0x600}}), table);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(vertical_positions_of(*t), (std::vector<std::uint8_t>{0, 1, 0}));
}

TEST(WordTextPieces, OneBytePiecesTakeTheirRunsFormattingAsTwoBytePieces) {
    // Windows-1252 punctuation (curly quotes, dashes, the ellipsis), oe and s
    // caron in both cases, a Latin-1 letter, a sharp s and a paragraph mark,
    // stored one byte a character at 0x400 and two bytes at 0x600.
    const std::string narrow = "\x93\x94\x96\x97\x91\x92\x85\x99\x9C\x9A\x8C\x8A\xE9\xDF" "a\r";
    const std::u16string wide = u"\u201C\u201D\u2013\u2014\u2018\u2019\u2026\u2122\u0153\u0161\u0152\u0160\u00E9\u00DFa\r";
    const std::string wd = stream_with(narrow, wide);
    const auto n = static_cast<std::uint32_t>(wide.size());
    struct Case {
        const char* what;
        // A plain function pointer is enough here because the lambdas capture nothing.
        void (*set)(CharRun&);
        std::u16string expected;
        std::size_t paragraph_ends;
    };
    // The paragraph mark is replaced along with the rest, which is why these cases expect no
    // paragraph ends.
    const std::u16string removed(wide.size(), kRemovedChar);
    const std::vector<Case> cases = {
        {"plain", [](CharRun&) {}, wide, 1},
        {"deleted", [](CharRun& r) { r.deleted = true; }, removed, 0},
        {"hidden", [](CharRun& r) { r.hidden = true; }, removed, 0},
        {"caps", [](CharRun& r) { r.caps = true; },
         u"\u201C\u201D\u2013\u2014\u2018\u2019\u2026\u2122\u0152\u0160\u0152\u0160\u00C9\u00DFA\r", 1},
        // In a Symbol font the punctuation, outside the font's codes, stays;
        // the font has no character for 0xE9.
        {"symbol font", [](CharRun& r) { r.has_ascii_font = true; },
         u"\u201C\u201D\u2013\u2014\u2018\u2019\u2026\u2122\u0153\u0161\u0152\u0160\uFFFF\u21D3\u03B1\r", 1},
    };
    for (const auto& c : cases) {
        CharRunTable narrow_runs, wide_runs;
        // The symbol case sets only has_ascii_font and leaves the font index at its default, so
        // that default has to be in this set for the mapping to apply.
        narrow_runs.symbol_fonts = wide_runs.symbol_fonts = {0};
        CharRun r = run(0x400, 0x400 + n);
        c.set(r);
        narrow_runs.runs.push_back(r);
        r.fc_first = 0x600;
        // The same 16 characters take 16 bytes at 0x400 but 32 at 0x600, so the run's end has to
        // be worked out again for the wide copy.
        r.fc_lim = 0x600 + 2 * n;
        wide_runs.runs.push_back(r);
        auto one = read_doc_text_pieces(wd, clx_of({{0, n, kCompressed | 0x800}}), narrow_runs);
        auto two = read_doc_text_pieces(wd, clx_of({{0, n, 0x600}}), wide_runs);
        ASSERT_TRUE(one.ok() && two.ok()) << c.what;
        EXPECT_EQ(chars_of(*two), c.expected) << c.what;
        EXPECT_EQ(chars_of(*one), c.expected) << c.what;
        EXPECT_EQ(one->paragraph_ends.size(), c.paragraph_ends) << c.what;
        EXPECT_EQ(two->paragraph_ends.size(), c.paragraph_ends) << c.what;
    }
}

TEST(WordTextPieces, SymbolMapping) {
    CharRunTable t;
    t.symbol_fonts = {4};
    EXPECT_EQ(map_doc_symbol_char(t, 4, 0x61), u'\u03B1');
    // In a symbol font 0xF061 and 0x61 name the same character; 0x1F names none and gives the
    // removed mark. Font 5 is not in the set, so its plain code passes through and its private one
    // is removed.
    EXPECT_EQ(map_doc_symbol_char(t, 4, 0xF061), u'\u03B1');
    EXPECT_EQ(map_doc_symbol_char(t, 4, 0x1F), 0xFFFF);
    EXPECT_EQ(map_doc_symbol_char(t, 5, 0xF061), 0xFFFF);
    EXPECT_EQ(map_doc_symbol_char(t, 5, 0x61), u'a');
}

TEST(WordTextPieces, SubdocumentRanges) {
    DocText t;
    // Only the length is set, as cutting ranges does not look at the pieces.
    t.length = 12;
    std::uint64_t pos = 0;
    DocTextRange main = next_subdocument_range(pos, t, 10);
    EXPECT_EQ(main.begin, 0u);
    EXPECT_EQ(main.size(), 10u);
    DocTextRange notes = next_subdocument_range(pos, t, 5);
    EXPECT_EQ(notes.begin, 10u);
    // Five characters are asked for from position 10, but only two are left.
    EXPECT_EQ(notes.size(), 2u);
    EXPECT_EQ(next_subdocument_range(pos, t, 100).size(), 0u);
    // The position moves by the count asked for, not by what was left: 10 + 5 + 100. Later ranges
    // thus keep their places even when an earlier one is cut short.
    EXPECT_EQ(pos, 115u);
    // Adding 5 wraps round to 3, which would look like a position inside the 12 characters. The
    // range must come out empty all the same.
    std::uint64_t huge = UINT64_MAX - 1;
    EXPECT_EQ(next_subdocument_range(huge, t, 5).size(), 0u);
}
