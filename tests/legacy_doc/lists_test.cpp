/*
 * Checks the paragraph labels that the legacy .doc reader derives from list tables. Small structs
 * describe paragraphs, levels, lists and overrides; the builder functions turn them into the bytes
 * of a main stream and a table stream, and the reader runs on those bytes. Most tests go through
 * Doc::labels(), which feeds the reader invented paragraph ends and looks up its results by
 * paragraph start. The break test also stores real text and renders it, because there the
 * paragraph boundaries come from reading that text. The last test takes a single level through the
 * builder and the parser.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "doc_builders.h"
#include "text_extract/legacy_doc/lists.h"

using namespace kelo::text;
using namespace kelo::test;

namespace {

// One formatting run: fc_start is its first byte position and fc_end the position after its last.
// ilfo counts from 1, so 1 selects lfos[0] and 0 means no list; ilvl counts from 0.
struct Para {
    std::uint32_t fc_start, fc_end;
    std::int16_t ilfo;
    std::uint8_t ilvl;
};

std::string papx_page(const std::vector<Para>& paras) {
    std::vector<PapxRun> runs;
    for (const auto& para : paras) {
        // The level operand takes one byte and the list operand below takes two, as the size bits
        // in the two sprm codes require.
        std::string grp = sprm(0x260A, std::string(1, static_cast<char>(para.ilvl)));
        std::string op;
        add16(op, static_cast<std::uint16_t>(para.ilfo));
        grp += sprm(0x460B, op);
        grp += sprm(0x2403, std::string(1, '\x01'));  // an unrelated sprm
        runs.push_back(PapxRun{para.fc_start, para.fc_end, std::move(grp)});
    }
    return papx_page_of(runs);
}

// In text, a character whose value is a level number (0 to 8) stands for that level's counter, and
// placeholders holds the positions of such characters. The defaults give a decimal level that
// starts at 1 and restarts normally.
struct Lvl {
    std::int32_t start = 1;
    std::uint8_t nfc = 0;
    std::u16string text;
    std::vector<std::uint8_t> placeholders;  // 1-based
    bool no_restart = false;
    std::uint8_t restart_lim = 0;
};

// Writes a 28-byte fixed part, 5 bytes of property groups, a two-byte text length and then the
// text in 16-bit units. outline(1) has four units, so it takes 28 + 5 + 2 + 8 = 43 bytes.
std::string lvl_bytes(const Lvl& v) {
    std::string b;
    add32(b, static_cast<std::uint32_t>(v.start));
    b.push_back(static_cast<char>(v.nfc));
    b.push_back(static_cast<char>(v.no_restart ? 0x08 : 0));
    // Always nine slots, with zero in the unused ones. More than nine placeholders would write
    // past the string.
    std::string nums(9, '\0');
    for (std::size_t k = 0; k < v.placeholders.size(); ++k) nums[k] = static_cast<char>(v.placeholders[k]);
    b += nums;
    b.append(1, '\0');   // ixchFollow
    b.append(8, '\0');   // dxaIndentSav, reserved
    // The two counts, 2 and 3, must add up to the five filler bytes appended below, or the reader
    // would look for the text length in the wrong place.
    b.push_back(2);      // cbGrpprlChpx
    b.push_back(3);      // cbGrpprlPapx
    b.push_back(static_cast<char>(v.restart_lim));
    b.push_back(0);
    b.append(5, 'p');    // the property groups, skipped
    add16(b, static_cast<std::uint16_t>(v.text.size()));
    for (char16_t c : v.text) add16(b, c);
    return b;
}

struct List {
    std::int32_t lsid;
    std::vector<Lvl> levels;  // 1 (simple) or 9
};

// All list headers come first, 28 bytes apiece, and the levels of all lists follow in the same
// order. A header holds no level count, only the flag for a simple list, so a list that doesn't
// have exactly one level must have nine.
std::string plf_lst(const std::vector<List>& lists) {
    std::string b;
    add16(b, static_cast<std::uint16_t>(lists.size()));
    for (const auto& l : lists) {
        add32(b, static_cast<std::uint32_t>(l.lsid));
        add32(b, 0);
        b.append(18, '\0');
        b.push_back(l.levels.size() == 1 ? 1 : 0);
        b.push_back(0);
    }
    for (const auto& l : lists)
        for (const auto& v : l.levels) b += lvl_bytes(v);
    return b;
}

// Overrides one level of a list for one LFO. start counts only when start_at is set, although its
// bytes are always written; a replacement level carries its own start.
struct LfoLvl {
    std::uint8_t level;
    bool start_at;
    std::int32_t start;
    std::optional<Lvl> replacement;
};
struct Lfo {
    std::int32_t lsid;
    std::vector<LfoLvl> overrides;
};

// Writes a count, then 16 bytes per LFO, then the override data in the same order. An LFO without
// overrides still gets its four leading bytes in the second part, which keeps the later ones
// aligned.
std::string plf_lfo(const std::vector<Lfo>& lfos) {
    std::string b;
    add32(b, static_cast<std::uint32_t>(lfos.size()));
    for (const auto& f : lfos) {
        add32(b, static_cast<std::uint32_t>(f.lsid));
        b.append(8, '\0');
        b.push_back(static_cast<char>(f.overrides.size()));
        b.append(3, '\0');
    }
    for (const auto& f : lfos) {
        add32(b, 0);
        for (const auto& o : f.overrides) {
            add32(b, static_cast<std::uint32_t>(o.start));
            // The level sits in the low four bits with the two flags above it: level 1 with
            // start_at and no replacement gives 0x11.
            add32(b, o.level | (o.start_at ? 0x10u : 0u) | (o.replacement ? 0x20u : 0u));
            if (o.replacement) b += lvl_bytes(*o.replacement);
        }
    }
    return b;
}

// A decimal level l whose text shows levels 0..l joined by full stops.
Lvl outline(std::uint8_t l) {
    Lvl v;
    for (std::uint8_t k = 0; k <= l; ++k) {
        // The position is taken before the character is added, and the + 1 makes it 1-based. For l
        // = 1 the text is 0, '.', 1, '.' and the placeholders are 1 and 3.
        v.placeholders.push_back(static_cast<std::uint8_t>(v.text.size() + 1));
        v.text.push_back(k);
        v.text.push_back(u'.');
    }
    return v;
}
List nine_levels(std::int32_t lsid) {
    List l{lsid, {}};
    for (std::uint8_t k = 0; k < 9; ++k) l.levels.push_back(outline(k));
    return l;
}

// Sets the paragraph formatting (PlcBtePapx naming `pages`) and the list
// tables of a WordDocument stream `wd`; returns the table stream.
std::string list_tables(std::string& wd, const FibBuilder& fb, const std::vector<std::uint32_t>& pages,
                        const std::vector<List>& lists, const std::vector<Lfo>& lfos) {
    // Filler, so that the first table starts at offset 4 rather than 0. Each set_pair below must
    // run before its table is appended, because the current size of the table stream is the offset
    // it records.
    std::string table = "xxxx";
    std::string plc = plc_bte(pages);
    set_pair(wd, fb.pairs_offset(), 13, static_cast<std::uint32_t>(table.size()), static_cast<std::uint32_t>(plc.size()));
    table += plc;
    std::string lst = plf_lst(lists);
    set_pair(wd, fb.pairs_offset(), 73, static_cast<std::uint32_t>(table.size()), static_cast<std::uint32_t>(lst.size()));
    table += lst;
    std::string lfo = plf_lfo(lfos);
    set_pair(wd, fb.pairs_offset(), 74, static_cast<std::uint32_t>(table.size()), static_cast<std::uint32_t>(lfo.size()));
    table += lfo;
    return table;
}

struct Doc {
    std::vector<Para> paras;  // paragraph i covers fc 100*i+... (one mark each)
    std::vector<List> lists;
    std::vector<Lfo> lfos;
    std::uint64_t ccp_text = 1000;
    bool papx_twice = false;

    // Builds both streams from the fields anew on each call, so a test can change a field and call
    // it again. Returns one entry per paragraph, with "-" where the reader's map has no entry.
    std::vector<std::string> labels() const {
        FibBuilder fb;
        std::string wd = fb.build();
        // Pads to two 512-byte pages, so the formatting page appended next is page 2, the number
        // the bin table names.
        wd.resize(1024, '\0');
        wd += papx_page(paras);
        std::vector<std::uint32_t> pages{2};
        if (papx_twice) pages.push_back(2);
        const std::string table = list_tables(wd, fb, pages, lists, lfos);
        // One paragraph mark per paragraph, 10 characters apart.
        std::vector<ParagraphEnd> ends;
        // Pairs the character position of the mark with its byte position, the last byte of the
        // paragraph's run. With paras_at, paragraph 1 has its mark at character 19 and byte 2199.
        for (std::size_t i = 0; i < paras.size(); ++i)
            ends.push_back({static_cast<std::uint32_t>(10 * i + 9), paras[i].fc_end - 1});
        auto map = read_doc_paragraph_lists(wd, table, fb.pairs_offset(), 93, ends, {}, ccp_text);
        std::vector<std::string> out;
        for (std::size_t i = 0; i < paras.size(); ++i) {
            // The map is keyed by the paragraph's first character, one past the previous mark: 0,
            // 10, 20 and so on.
            auto it = map.find(i == 0 ? 0 : 10 * (i - 1) + 10);
            out.push_back(it == map.end() ? "-" : it->second);
        }
        return out;
    }
};

std::vector<Para> paras_at(const std::vector<std::pair<std::int16_t, std::uint8_t>>& refs) {
    std::vector<Para> out;
    for (std::size_t i = 0; i < refs.size(); ++i)
        out.push_back({static_cast<std::uint32_t>(2000 + 100 * i), static_cast<std::uint32_t>(2100 + 100 * i),
                       refs[i].first, refs[i].second});
    return out;
}

using Labels = std::vector<std::string>;

}  // namespace

TEST(WordLists, OutlineNumbering) {
    Doc d;
    d.lists = {nine_levels(7)};
    d.lfos = {{7, {}}};
    d.paras = paras_at({{1, 0}, {1, 1}, {1, 1}, {1, 0}, {1, 1}});
    // A level 1 paragraph raises its own counter (1.1, 1.2). The next level 0 paragraph moves to 2
    // and resets level 1, hence 2.1.
    EXPECT_EQ(d.labels(), (Labels{"1.", "1.1.", "1.2.", "2.", "2.1."}));
    // A page named twice in the bin table is read once and gives the same labels.
    d.papx_twice = true;
    EXPECT_EQ(d.labels(), (Labels{"1.", "1.1.", "1.2.", "2.", "2.1."}));
}

TEST(WordLists, InterruptionsAndBounds) {
    Doc d;
    d.lists = {nine_levels(7)};
    d.lfos = {{7, {}}};
    // ilfo 0 (no list) and ilfo 2 (no such LFO) leave the counters alone.
    d.paras = paras_at({{1, 0}, {0, 0}, {2, 0}, {1, 0}, {1, 1}});
    d.paras[1].ilfo = 0;
    EXPECT_EQ(d.labels(), (Labels{"1.", "-", "-", "2.", "2.1."}));
    // Paragraphs at or past ccpText get no label.
    d.ccp_text = 25;
    // The paragraphs start at 0, 10, 20, 30 and 40. The last two lie past 25 and lose the labels
    // they had above.
    EXPECT_EQ(d.labels(), (Labels{"1.", "-", "-", "-", "-"}));
}

TEST(WordLists, BreaksEndParagraphsWhereTheFormattingEndsThem) {
    // The text of a document, one paragraph formatting run per entry, read
    // from the stream as a .doc is: its pieces, its list tables, its labels.
    struct Run {
        std::u16string text;
        bool listed;
    };
    // Lays the text out at kText, one formatting run per entry, then reads it back in order: the
    // pieces give paragraph ends and breaks, those give the labels, and both go into the rendered
    // text. wide selects 16-bit or 8-bit storage.
    auto render = [](const std::vector<Run>& runs, bool wide, bool char_formatted) {
        constexpr std::uint32_t kText = 0x800;
        const std::uint32_t step = wide ? 2 : 1;
        FibBuilder fb;
        std::string wd = fb.build();
        wd.resize(1024, '\0');
        std::vector<Para> paras;
        std::u16string all;
        for (const Run& r : runs) {
            const auto start = static_cast<std::uint32_t>(kText + step * all.size());
            all += r.text;
            paras.push_back({start, static_cast<std::uint32_t>(kText + step * all.size()),
                             static_cast<std::int16_t>(r.listed ? 1 : 0), 0});
        }
        wd += papx_page(paras);
        // Fills the gap between the formatting page, which ends at byte 1536, and the text at
        // 2048, so the byte positions computed above hold.
        wd.resize(kText, '\0');
        for (char16_t c : all) {
            if (wide) add16(wd, c);
            else wd.push_back(static_cast<char>(c));
        }
        const std::string table = list_tables(wd, fb, {2}, {nine_levels(7)}, {{7, {}}});
        const auto n = static_cast<std::uint32_t>(all.size());
        CharRunTable char_runs;
        // One plain run over the whole text. The output must be the same with it and with an empty
        // table.
        if (char_formatted) {
            CharRun plain;
            plain.fc_first = kText;
            plain.fc_lim = kText + step * n;
            char_runs.runs.push_back(plain);
        }
        // For 8-bit text a piece stores twice the byte offset with bit 30 set, so 0x800 becomes
        // 0x40001000. For 16-bit text the offset is stored as it is.
        auto text = read_doc_text_pieces(wd, clx_of({{0, n, wide ? kText : 0x40000000u | 2 * kText}}), char_runs);
        if (!text.ok()) return "error: " + text.error();
        const ParagraphLabels labels =
            read_doc_paragraph_lists(wd, table, fb.pairs_offset(), 93, text->paragraph_ends, text->breaks, n);
        std::uint64_t cursor = 0;
        return render_doc_text(next_subdocument_range(cursor, *text, n), labels);
    };
    // Item 2 ends at the break, where its formatting ends (as LibreOffice
    // writes a column break and a section's last paragraph), and the text
    // after it is a paragraph of its own, here with or without a list; item 3
    // holds the break inside its formatting (as Word writes a column or page
    // break) and stays one paragraph; item 4 ends the list at the break.
    for (const char16_t brk : {u'\x0C', u'\x0E', u'\x0B'}) {
        for (const bool listed_after : {false, true}) {
            const std::u16string b(1, brk);
            const std::vector<Run> runs = {
                {u"Intro\r", false},        {u"One\r", true}, {u"Two" + b, true}, {u"Two more\r", listed_after},
                {u"Three" + b + u"Three more\r", true}, {u"Four" + b, true}, {u"Closing\r", false},
            };
            // A listed "Two more" takes number 3 and pushes the later items up by one. "Three
            // more" has no number in either case, because its break lies inside one formatting
            // run.
            const std::string expected = listed_after
                                             ? "Intro\n1. One\n2. Two\n3. Two more\n4. Three\nThree more\n5. Four\nClosing\n"
                                             : "Intro\n1. One\n2. Two\nTwo more\n3. Three\nThree more\n4. Four\nClosing\n";
            for (const bool wide : {false, true})
                for (const bool char_formatted : {false, true})
                    EXPECT_EQ(render(runs, wide, char_formatted), expected)
                        << "break 0x" << std::hex << static_cast<unsigned>(brk) << (listed_after ? ", listed after" : "")
                        << (wide ? ", 16-bit" : ", 8-bit") << (char_formatted ? ", character runs" : "");
        }
    }
}

TEST(WordLists, RestartsAndStarts) {
    {
        Doc d;
        d.lists = {nine_levels(7)};
        d.lists[0].levels[1].no_restart = true;
        d.lists[0].levels[1].restart_lim = 0;
        d.lfos = {{7, {}}};
        d.paras = paras_at({{1, 0}, {1, 1}, {1, 0}, {1, 1}});
        // With no_restart set and a limit of 0, the second level 0 paragraph leaves the level 1
        // counter at 1, so the next label is 2.2 and not 2.1.
        EXPECT_EQ(d.labels(), (Labels{"1.", "1.1.", "2.", "2.2."}));
    }
    {
        Doc d;
        d.lists = {nine_levels(7)};
        d.lists[0].levels[0].start = 4;
        d.lfos = {{7, {}}};
        d.paras = paras_at({{1, 1}, {1, 0}});
        // A level 1 paragraph that comes first shows level 0's start value, 4, without using it
        // up: the first real level 0 paragraph is still 4, not 5.
        EXPECT_EQ(d.labels(), (Labels{"4.1.", "4."}));
    }
    {
        // A simple list numbers every level as level 0.
        Doc d;
        d.lists = {{9, {outline(0)}}};
        d.lfos = {{9, {}}};
        d.paras = paras_at({{1, 5}, {1, 0}});
        EXPECT_EQ(d.labels(), (Labels{"1.", "2."}));
    }
    {
        // Two LFOs of one list share its counters; fStartAt restarts at the
        // second LFO's first paragraph only.
        Doc d;
        d.lists = {nine_levels(7)};
        d.lfos = {{7, {}}, {7, {{0, true, 10, std::nullopt}}}};
        d.paras = paras_at({{1, 0}, {1, 0}, {2, 0}, {2, 0}, {1, 0}});
        // The last paragraph is back on the first LFO and gets 12, not 3, because the restart at
        // 10 changed the shared counter.
        EXPECT_EQ(d.labels(), (Labels{"1.", "2.", "10.", "11.", "12."}));
        // Without fStartAt the second LFO counts on.
        d.lfos[1].overrides[0].start_at = false;
        EXPECT_EQ(d.labels(), (Labels{"1.", "2.", "3.", "4.", "5."}));
        // A start override for another level does nothing here.
        d.lfos[1].overrides[0] = {1, true, 10, std::nullopt};
        // The override is for level 1 and the paragraphs are all at level 0.
        EXPECT_EQ(d.labels(), (Labels{"1.", "2.", "3.", "4.", "5."}));
    }
    {
        // An LFO level with formatting replaces the list's level.
        Doc d;
        d.lists = {nine_levels(7)};
        Lvl roman;
        roman.nfc = 2;
        roman.text = {0, u')'};
        roman.placeholders = {1};
        // start_at is false, so the 0 given as start is ignored and counting begins at the level's
        // own start, 1.
        d.lfos = {{7, {{0, false, 0, roman}}}};
        d.paras = paras_at({{1, 0}, {1, 0}, {1, 0}, {1, 0}});
        EXPECT_EQ(d.labels(), (Labels{"i)", "ii)", "iii)", "iv)"}));
    }
}

// Each case is a simple list with a single paragraph, so the label shows the level's start value.
// An expected "-" means that the map has no entry, as for empty or blank text. The private-use
// bullet character must come out as U+2022, and an unpaired surrogate as U+FFFD.
TEST(WordLists, FormatsBulletsAndEmptyLabels) {
    struct Case { const char* what; Lvl level; std::string expected; };
    Lvl bullet;
    bullet.nfc = 23;
    bullet.text = u"\uF0B7";
    Lvl none_empty;
    none_empty.nfc = 255;
    Lvl none_text;
    none_text.nfc = 255;
    none_text.text = u"Step";
    Lvl spaces;
    spaces.text = u"   ";
    Lvl letter = outline(0);
    letter.nfc = 3;
    letter.start = 27;
    Lvl zero = outline(0);
    zero.nfc = 22;
    Lvl surrogate;
    surrogate.text = u"\xD800-";
    Lvl huge_letter = outline(0);
    huge_letter.nfc = 4;
    huge_letter.start = 2147483647;
    std::vector<Case> cases = {
        {"bullet", bullet, "\xE2\x80\xA2"},
        {"no number, no text", none_empty, "-"},
        {"no number, literal text", none_text, "Step"},
        {"spaces only", spaces, "-"},
        {"letters", letter, "AA."},
        {"decimal with zero", zero, "01."},
        {"unpaired surrogate", surrogate, "\xEF\xBF\xBD-"},
        {"a letter label past the length cap is decimal", huge_letter, "2147483647."},
    };
    for (const auto& c : cases) {
        Doc d;
        d.lists = {{3, {c.level}}};
        d.lfos = {{3, {}}};
        d.paras = paras_at({{1, 0}});
        EXPECT_EQ(d.labels(), (Labels{c.expected})) << c.what;
    }
    // A placeholder naming a bullet level adds nothing.
    Doc d;
    d.lists = {nine_levels(3)};
    d.lists[0].levels[0].nfc = 23;
    d.lfos = {{3, {}}};
    d.paras = paras_at({{1, 0}, {1, 1}});
    // Level 1's text is placeholder, '.', placeholder, '.'. The first placeholder names the bullet
    // level and vanishes, but its full stop stays, which leaves ".1.".
    EXPECT_EQ(d.labels(), (Labels{"\xE2\x80\xA2", ".1."}));
}

TEST(WordLists, MissingTablesGiveNoLabels) {
    FibBuilder fb;
    std::string wd = fb.build();
    std::vector<ParagraphEnd> ends{{5, 10}};
    EXPECT_TRUE(read_doc_paragraph_lists(wd, "", fb.pairs_offset(), 93, ends, {}, 100).empty());
    // 40 lies above index 13, the paragraph formatting, but below 73 and 74, the list tables.
    EXPECT_TRUE(read_doc_paragraph_lists(wd, "", fb.pairs_offset(), 40, ends, {}, 100).empty());
    // Names a table at offset 1000, far past the end of the five-byte table stream used below.
    set_pair(wd, fb.pairs_offset(), 13, 1000, 12);
    EXPECT_TRUE(read_doc_paragraph_lists(wd, "short", fb.pairs_offset(), 93, ends, {}, 100).empty());
}

TEST(WordLists, ListLevelParsing) {
    Lvl v = outline(1);
    v.start = -3;
    v.no_restart = true;
    v.restart_lim = 2;
    // Two leading bytes make the level start at offset 2, which shows that the returned length (43
    // here) counts from the level and not from the start of the buffer.
    std::string b = "zz" + lvl_bytes(v);
    auto parsed = parse_doc_list_level(b, 2);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->second, b.size() - 2);
    EXPECT_EQ(parsed->first.start, -3);
    EXPECT_TRUE(parsed->first.no_restart);
    EXPECT_EQ(parsed->first.restart_limit, 2);
    // The parser returns 0-based positions, so the stored 1 and 3 become 0 and 2.
    EXPECT_EQ(parsed->first.placeholders, (std::vector<std::size_t>{0, 2}));
    EXPECT_EQ(parsed->first.number_text, v.text);
    // Without its last byte the final text unit is incomplete, and the whole level is rejected.
    EXPECT_FALSE(parse_doc_list_level(b.substr(0, b.size() - 1), 2));
    // Adding the 28-byte fixed part to this offset wraps round to 24, which would look as if it
    // were inside the buffer.
    EXPECT_FALSE(parse_doc_list_level(b, UINT64_MAX - 3));
}
