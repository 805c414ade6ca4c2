/*
 * Checks the readers of a binary Word document's low-level tables against byte strings built in
 * the test, so that limits can be hit exactly. The header tests parse the counts, then look up
 * offset and length pairs and cut slices from the table stream, up to the last valid byte and one
 * past it. The run tests place 512-byte pages in a stream and reach them through a page list; the
 * font test calls the same reader with no pages at all. Bad headers and slices fail, while bad
 * pages or lists just give fewer runs.
 */
#include <gtest/gtest.h>

#include "doc_builders.h"
#include "text_extract/legacy_doc/word_structures.h"

using namespace kelo::text;
using namespace kelo::test;

namespace {
const char* kCorrupt = "The .doc file appears to be corrupted (invalid Word binary structure).";

std::string u16s(std::u16string_view s) {
    std::string b;
    for (char16_t c : s) add16(b, c);
    return b;
}

// An FFN entry whose name starts 40 bytes in.
std::string ffn_entry(std::u16string_view name) {
    std::string body(39, '\0');  // bytes after cbFfnM1 up to the name
    body += u16s(name);
    body += std::string(2, '\0');
    // The length byte does not count itself: "Arial" gives 39 + 10 + 2 = 51 for an entry of 52
    // bytes. Names must stay within 107 units, or the single byte wraps and the entries after it
    // are misplaced.
    std::string e(1, static_cast<char>(body.size()));
    return e + body;
}
}  // namespace

TEST(WordFib, ParsesAndRefusesByTheLayout) {
    FibBuilder fb;
    fb.lw[3] = 120;
    // Negative values are read as 0, here -5 and the lowest 32-bit value, instead of turning into
    // huge unsigned lengths.
    fb.lw[4] = -5;
    fb.lw[5] = static_cast<std::int32_t>(0x80000000u);
    auto fib = parse_word_fib(fb.build());
    ASSERT_TRUE(fib.ok());
    EXPECT_EQ(fib->lw_values.size(), 22u);
    EXPECT_EQ(fib->lw_values[3], 120u);
    EXPECT_EQ(fib->lw_values[4], 0u);
    EXPECT_EQ(fib->lw_values[5], 0u);
    EXPECT_EQ(fib->fc_lcb_offset, fb.pairs_offset());
    EXPECT_EQ(fib->fc_lcb_count, 93u);

    struct Case { const char* what; std::string bytes; bool ok; };
    FibBuilder nine;
    nine.lw.resize(9);
    FibBuilder ten;
    ten.lw.resize(10);
    FibBuilder p33;
    p33.pairs = 33;
    FibBuilder p34;
    p34.pairs = 34;
    // Cut right after the pair count, so none of the 34 pairs is present. Parsing still succeeds
    // and leaves a pair's bounds to the lookup; one byte less cuts the count itself and is
    // refused.
    std::string p34_short = p34.build().substr(0, p34.pairs_offset());
    std::vector<Case> cases = {
        {"cslw 9", nine.build(), false},
        {"cslw 10", ten.build(), true},
        {"33 pairs", p33.build(), false},
        {"34 pairs, stream ends after the count", p34_short, true},
        {"33 bytes", fb.build().substr(0, 33), false},
        {"ends inside FibRgLw", fb.build().substr(0, 60), false},
        {"ends inside the count", fb.build().substr(0, fb.pairs_offset() - 1), false},
    };
    for (const auto& c : cases) {
        auto r = parse_word_fib(c.bytes);
        EXPECT_EQ(r.ok(), c.ok) << c.what;
        if (!r.ok()) {
            EXPECT_EQ(r.error(), kCorrupt);
        }
    }
}

TEST(WordFib, FlagsPairsAndSlices) {
    std::string eleven(11, '\0');
    EXPECT_FALSE(read_fib_flags(eleven).ok());
    std::string twelve(12, '\0');
    put16(twelve, 10, 0x0302);
    EXPECT_EQ(*read_fib_flags(twelve), 0x0302);

    FibBuilder fb;
    std::string wd = fb.build();
    set_pair(wd, fb.pairs_offset(), 92, 7, 9);
    auto last = fib_fc_lcb(fb.pairs_offset(), 93, wd, 92);
    ASSERT_TRUE(last.ok());  // its last byte is the stream's last byte
    EXPECT_EQ(last->first, 7u);
    EXPECT_EQ(last->second, 9u);
    // The count refuses index 93 here. In the next line a count of 94 lets it through, and the end
    // of the stream refuses it.
    EXPECT_FALSE(fib_fc_lcb(fb.pairs_offset(), 93, wd, 93).ok());
    EXPECT_FALSE(fib_fc_lcb(fb.pairs_offset(), 94, wd, 93).ok());
    // Pair 1 lies 8 bytes past the offset, and UINT64_MAX - 4 + 8 wraps to 3, a place inside the
    // stream, so the lookup has to notice the overflow.
    EXPECT_FALSE(fib_fc_lcb(UINT64_MAX - 4, 94, wd, 1).ok());

    std::string table = "abcdef";
    EXPECT_EQ(*table_stream_slice(table, 6, 0), "");
    EXPECT_FALSE(table_stream_slice(table, 6, 1).ok());
    EXPECT_EQ(*table_stream_slice(table, 1, 3), "bcd");
    // In 32 bits, 0xFFFFFFFF + 2 would wrap to 1 and look valid.
    EXPECT_FALSE(table_stream_slice(table, 0xFFFFFFFF, 2).ok());
}

TEST(WordCharRuns, PagesRunsAndSprms) {
    // Page 1 of the stream holds the runs.
    auto make = [](const std::vector<ChpxRun>& runs, std::vector<std::uint32_t> pages = {1}) {
        std::string wd(512, '\0');
        wd += chpx_page(runs);
        return std::pair{wd, plc_bte(pages)};
    };
    struct Case {
        const char* what;
        std::string grpprl;
        bool kept;
        bool (*check)(const CharRun&);
    };
    // A run is kept only if its properties leave a tracked attribute set; bold is not tracked.
    // Operands are little-endian, so 61 F0 reads as 0xF061, and those holding a zero byte get an
    // explicit length because a plain literal would end there. In the variable operand the first
    // byte, 2, counts the bytes to skip.
    std::vector<Case> cases = {
        {"bold only", sprm(0x0835, "\x01"), false, nullptr},
        {"superscript", sprm(0x2A48, "\x01"), true, [](const CharRun& r) { return r.vertical_position == 1; }},
        {"vanish 0x81", sprm(0x083C, "\x81"), true, [](const CharRun& r) { return r.hidden; }},
        {"vanish 0x80", sprm(0x083C, "\x80"), false, nullptr},
        {"deleted", sprm(0x0800, "\x01"), true, [](const CharRun& r) { return r.deleted; }},
        {"caps", sprm(0x083B, "\x01"), true, [](const CharRun& r) { return r.caps; }},
        {"ascii font", sprm(0x4A4F, std::string("\x03\x00", 2)), true,
         [](const CharRun& r) { return r.has_ascii_font && r.ascii_font == 3; }},
        {"symbol", sprm(0x6A09, std::string("\x02\x00\x61\xF0", 4)), true,
         [](const CharRun& r) { return r.has_symbol && r.symbol_font == 2 && r.symbol_char == 0xF061; }},
        {"later occurrence wins", sprm(0x083C, "\x01") + sprm(0x083C, std::string(1, '\0')), false, nullptr},
        {"variable operand skipped", sprm(0xC615, "\x02xy") + sprm(0x083B, "\x01"), true,
         [](const CharRun& r) { return r.caps; }},
        {"cut inside an operand keeps what came before", sprm(0x083B, "\x01") + sprm(0x6A09, "\x01"), true,
         [](const CharRun& r) { return r.caps && !r.has_symbol; }},
    };
    for (const auto& c : cases) {
        auto [wd, plc] = make({{10, 20, c.grpprl}});
        auto t = read_doc_char_runs(wd, plc, "");
        ASSERT_EQ(t.runs.size(), c.kept ? 1u : 0u) << c.what;
        if (c.kept) {
            EXPECT_TRUE(c.check(t.runs[0])) << c.what;
            EXPECT_EQ(t.runs[0].fc_first, 10u);
            EXPECT_EQ(t.runs[0].fc_lim, 20u);
        }
    }

    // An empty run is dropped whatever its properties.
    {
        auto [wd, plc] = make({{10, 10, sprm(0x083C, "\x01")}});
        EXPECT_TRUE(read_doc_char_runs(wd, plc, "").runs.empty());
    }
    // Bits above the low 22 do not change the page; a page named again is read once.
    {
        // Both entries name page 1 once masked, so reading it for each would give the run twice.
        auto [wd, plc] = make({{10, 20, sprm(0x083B, "\x01")}}, {1 | (1u << 22), 1});
        EXPECT_EQ(read_doc_char_runs(wd, plc, "").runs.size(), 1u);
    }
    // Plc sizes: 12 names one page, 13 and 3 none.
    {
        // A list of n pages takes n + 1 positions and n page numbers of 4 bytes, 8n + 4 in all,
        // which neither 13 nor 3 fits.
        auto [wd, plc] = make({{10, 20, sprm(0x083B, "\x01")}});
        EXPECT_EQ(plc.size(), 12u);
        EXPECT_TRUE(read_doc_char_runs(wd, plc + "x", "").runs.empty());
        EXPECT_TRUE(read_doc_char_runs(wd, plc.substr(0, 3), "").runs.empty());
        // A page outside the stream is skipped.
        EXPECT_TRUE(read_doc_char_runs(wd.substr(0, 1000), plc, "").runs.empty());
    }
    // crun 101 is read, 102 and 0 are skipped.
    for (auto [crun, expected] : std::vector<std::pair<int, std::size_t>>{{101, 1}, {102, 0}, {0, 0}}) {
        std::string wd(512, '\0');
        std::string page(512, '\0');
        // A page holds crun + 1 positions of 4 bytes, then one offset byte per run, with the run
        // count in byte 511. For 101 runs that is 408 + 101 = 509 bytes, which fits; 102 runs
        // would need 412 + 102 = 514.
        for (int j = 0; j <= 101; ++j) put32(page, 4 * j, 100 + j);
        std::string g = sprm(0x083B, "\x01");
        page[500] = static_cast<char>(g.size());
        page.replace(501, g.size(), g);
        if (crun > 0) page[4 * (crun + 1)] = static_cast<char>(250);  // run 0 uses offset 500
        page[511] = static_cast<char>(crun);
        wd += page;
        EXPECT_EQ(read_doc_char_runs(wd, plc_bte({1}), "").runs.size(), expected) << crun;
    }
    // Runs are sorted by their first position.
    {
        // The run from 40 to 50 has no properties and drops out, so one run is left from each
        // page, and the one on the later page must come first.
        auto [wd, plc] = make({{30, 40, sprm(0x083B, "\x01")}, {40, 50, ""}});
        std::string page2 = chpx_page({{5, 8, sprm(0x083C, "\x01")}});
        wd += page2;
        auto t = read_doc_char_runs(wd, plc_bte({1, 2}), "");
        ASSERT_EQ(t.runs.size(), 2u);
        EXPECT_EQ(t.runs[0].fc_first, 5u);
        EXPECT_EQ(t.runs[1].fc_first, 30u);
    }
}

TEST(WordCharRuns, SymbolFontsByName) {
    std::vector<std::u16string> names = {u" Symbol", u"SYMBOL", u"symbol", u"Symbol MT", u"Symbo", u"Wingdings"};
    std::string ffn;
    add16(ffn, static_cast<std::uint16_t>(names.size()));
    add16(ffn, 0);
    for (const auto& n : names) ffn += ffn_entry(n);
    // The match ignores case and the leading blank but needs the whole name, so "Symbol MT" and
    // "Symbo" stay out. The set holds positions in the font list.
    auto t = read_doc_char_runs("", "", ffn);
    EXPECT_EQ(t.symbol_fonts, (std::unordered_set<std::uint16_t>{0, 1, 2}));

    // cData says 5 but the block holds 3 entries.
    std::string short_ffn;
    add16(short_ffn, 5);
    add16(short_ffn, 0);
    short_ffn += ffn_entry(u"Arial") + ffn_entry(u"Symbol") + ffn_entry(u"Times");
    EXPECT_EQ(read_doc_char_runs("", "", short_ffn).symbol_fonts, (std::unordered_set<std::uint16_t>{1}));
    EXPECT_TRUE(read_doc_char_runs("", "", std::string(1, '\x01')).symbol_fonts.empty());
}
