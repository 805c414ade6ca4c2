#include <gtest/gtest.h>

#include "doc_builders.h"
#include "text_extract/legacy_doc/paragraph_formatting.h"

using namespace kelo::text;
using namespace kelo::test;

namespace {

std::string flag(std::uint16_t code, bool on = true) { return sprm(code, std::string(1, on ? '\x01' : '\x00')); }
std::string op16(std::uint16_t v) {
    std::string op;
    add16(op, v);
    return op;
}
std::string op32(std::uint32_t v) {
    std::string op;
    add32(op, v);
    return op;
}
std::string list(std::int16_t ilfo, std::uint8_t ilvl) {
    return sprm(0x260A, std::string(1, static_cast<char>(ilvl))) + sprm(0x460B, op16(static_cast<std::uint16_t>(ilfo)));
}
std::string huge(std::uint32_t offset) { return sprm(0x6646, op32(offset)); }
const std::string kTtp = flag(0x2417);

// Formatting pages of paragraphs, from page 2 of the stream on. Paragraphs
// added in turn cover 16 bytes each from byte 0x100000 on, twelve to a page.
struct Pages {
    std::vector<std::vector<PapxRun>> pages;
    std::string data;  // the Data stream
    mutable int data_asks = 0;

    std::uint32_t next_fc = 0x100000;

    void add(const std::string& grpprl) {
        if (pages.empty() || pages.back().size() == 12) pages.emplace_back();
        pages.back().push_back({next_fc, next_fc + 16, grpprl});
        next_fc += 16;
    }

    DocParagraphFormatting read(bool tables) const {
        std::string wd(1024, '\0');
        std::vector<std::uint32_t> numbers;
        for (const auto& page : pages) {
            numbers.push_back(static_cast<std::uint32_t>(wd.size() / 512));
            wd += papx_page_of(page);
        }
        const std::function<std::string_view()> data_stream = [this]() -> std::string_view {
            ++data_asks;
            return data;
        };
        return read_doc_paragraph_formatting(SegmentedBytes(wd), plc_bte(numbers), tables, data_stream);
    }
};

// A block of the Data stream at `offset` of the stream: a size, then
// the properties.
void put_block(std::string& data, std::size_t offset, const std::string& props) {
    if (data.size() < offset + 2 + props.size()) data.resize(offset + 2 + props.size(), '\0');
    put16(data, offset, static_cast<std::uint16_t>(props.size()));
    data.replace(offset + 2, props.size(), props);
}

std::vector<std::uint32_t> row_end_starts(const DocParagraphFormatting& f) {
    std::vector<std::uint32_t> out;
    for (const TableParagraph& p : f.table_paragraphs)
        if (p.kind == TableMarkKind::RowEnd) out.push_back(p.fc_first);
    return out;
}

}  // namespace

TEST(WordParagraphFormatting, OneWalkGivesTheEndsListsAndTablePlaces) {
    Pages doc;
    put_block(doc.data, 0, kTtp);
    doc.add(list(1, 2));                            // 0: a list item
    doc.add(list(3, 0) + kTtp);                     // 1: a list item that ends a row
    doc.add("");                                    // 2: no properties
    doc.add(huge(0) + list(2, 1));                  // 3: a row end in the Data stream, a list item
    doc.add(list(0, 4) + flag(0x2416));             // 4: no list, a cell
    doc.add(huge(0) + flag(0x2417, false));         // 5: the page's own setting after the Data stream's
    // A page of paragraphs that lie before the others in the stream: one
    // that ends a row, one that covers no bytes.
    doc.pages.push_back({{0x0FFFF0, 0x100000, kTtp}, {0x100000, 0x100000, list(1, 0) + kTtp}});
    for (const bool tables : {true, false}) {
        SCOPED_TRACE(tables);
        doc.data_asks = 0;
        const DocParagraphFormatting f = doc.read(tables);
        EXPECT_EQ(f.ends, (std::vector<std::uint32_t>{0x100000, 0x100000, 0x100010, 0x100020, 0x100030, 0x100040,
                                                      0x100050, 0x100060}));
        std::vector<std::tuple<std::uint32_t, std::int16_t, int>> lists;
        for (const ParagraphListRun& r : f.list_runs) lists.emplace_back(r.fc_start, r.ilfo, r.ilvl);
        EXPECT_EQ(lists, (std::vector<std::tuple<std::uint32_t, std::int16_t, int>>{
                             {0x100000, 1, 2}, {0x100010, 3, 0}, {0x100030, 2, 1}}));
        if (tables) {
            EXPECT_EQ(row_end_starts(f), (std::vector<std::uint32_t>{0x0FFFF0, 0x100010, 0x100030}));
            EXPECT_EQ(doc.data_asks, 1);
        } else {
            // Without tables the Data stream is not asked for.
            EXPECT_TRUE(f.table_paragraphs.empty());
            EXPECT_EQ(doc.data_asks, 0);
        }
    }
}

TEST(WordParagraphFormatting, DataStreamBlocksReadOnceAndWithinABound) {
    // Blocks of 32,639 bytes of properties that set nothing read here (sprm
    // 0x7F7F, four-byte operands), but for a row end at byte 602 of the
    // stream: the blocks at offsets 0, 6, 12, ... all walk through it.
    constexpr std::size_t kBlock = 0x7F7F;
    constexpr int kNamed = 60;
    std::string data(6 * kNamed + 2 + kBlock + 16, '\x7F');
    data.replace(602, 3, kTtp);

    // One block named by every paragraph is read once: all are row ends,
    // though reading it for each would read more than the bound.
    Pages same;
    same.data = data;
    for (int i = 0; i < kNamed; ++i) same.add(huge(0));
    const DocParagraphFormatting one = same.read(true);
    EXPECT_EQ(one.table_paragraphs.size(), static_cast<std::size_t>(kNamed));
    EXPECT_EQ(row_end_starts(one).size(), static_cast<std::size_t>(kNamed));
    EXPECT_EQ(same.data_asks, 1);

    // Blocks at offsets of their own, all overlapping (no writer makes such a
    // file): those read once the bound is reached count as none.
    Pages spread;
    spread.data = data;
    for (int i = 0; i < kNamed; ++i) spread.add(huge(static_cast<std::uint32_t>(6 * i)));
    const std::vector<std::uint32_t> ends = row_end_starts(spread.read(true));
    ASSERT_GT(ends.size(), 10u);
    ASSERT_LT(ends.size(), static_cast<std::size_t>(kNamed));
    for (std::size_t i = 0; i < ends.size(); ++i) EXPECT_EQ(ends[i], 0x100000 + 16 * i);
}
