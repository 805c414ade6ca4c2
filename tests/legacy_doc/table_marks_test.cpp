#include <gtest/gtest.h>

#include "doc_builders.h"
#include "text_extract/legacy_doc/table_marks.h"

using namespace kelo::text;
using namespace kelo::test;

namespace {

std::string flag(std::uint16_t code, bool on = true) { return sprm(code, std::string(1, on ? '\x01' : '\x00')); }
std::string depth(std::uint32_t d) {
    std::string op;
    add32(op, d);
    return sprm(0x6649, op);
}
std::string huge(std::uint32_t offset) {
    std::string op;
    add32(op, offset);
    return sprm(0x6646, op);
}

const std::string kInTable = flag(0x2416);
const std::string kTtp = flag(0x2417);
const std::string kInnerCell = flag(0x244B);
const std::string kInnerTtp = flag(0x244C);

// Paragraph i covers the bytes [0x1000 + 16 i, 0x1010 + 16 i) and ends with
// its mark at the paragraph's last byte. The k-th mark of the text lies at
// character position 10 k + 9; the text holds the paragraphs in stream order,
// or, `reversed`, from the last (as pieces may lie in the stream). The
// formatting page is page 2 of the stream.
struct Doc {
    std::vector<std::string> paragraphs;  // the properties of each
    std::string data;                     // the Data stream
    bool reversed = false;
    mutable int data_reads = 0;

    std::vector<TableMark> marks() const {
        std::vector<PapxRun> runs;
        std::vector<ParagraphEnd> ends;
        const std::size_t n = paragraphs.size();
        for (std::size_t i = 0; i < n; ++i) {
            const auto fc = static_cast<std::uint32_t>(0x1000 + 16 * i);
            runs.push_back({fc, fc + 16, paragraphs[i]});
        }
        for (std::size_t k = 0; k < n; ++k)
            ends.push_back({static_cast<std::uint32_t>(10 * k + 9), runs[reversed ? n - 1 - k : k].fc_lim - 1});
        std::string wd(1024, '\0');
        wd += papx_page_of(runs);
        std::function<std::string_view()> data_stream = [this]() -> std::string_view {
            ++data_reads;
            return data;
        };
        const DocParagraphFormatting formatting =
            read_doc_paragraph_formatting(SegmentedBytes(wd), plc_bte({2}), true, data_stream);
        return read_doc_table_marks(formatting.table_paragraphs, ends);
    }
};

std::vector<std::pair<std::uint32_t, TableMarkKind>> pairs(const std::vector<TableMark>& marks) {
    std::vector<std::pair<std::uint32_t, TableMarkKind>> out;
    for (const TableMark& m : marks) out.emplace_back(m.cp, m.kind);
    return out;
}

}  // namespace

TEST(WordTableMarks, FromTheParagraphProperties) {
    // Properties kept in the Data stream, at offset 4: a row end.
    std::string data = "....";
    const std::string far = kInTable + kTtp + depth(1);
    add16(data, static_cast<std::uint16_t>(far.size()));
    data += far;
    std::string negative = "..";
    add16(negative, 0x8002);
    negative += kTtp;

    Doc doc;
    doc.data = data;
    doc.paragraphs = {
        "",                                            // 0: not in a table
        kInTable + depth(1),                           // 1: a cell
        kInTable + kTtp + depth(1),                    // 2: a row end
        kInTable + depth(2) + kInnerCell,              // 3: a nested cell
        kInTable + depth(2) + kInnerCell + kInnerTtp,  // 4: a nested row end
        kInTable + kInnerCell,                         // 5: the first level has no nested cells
        kInTable + depth(1) + kInnerCell + kInnerTtp,  // 6: nor nested rows
        kInTable + flag(0x2417, false),                // 7: a row end turned off
        huge(4),                                       // 8: a row end in the Data stream
        huge(static_cast<std::uint32_t>(data.size() - 1)),  // 9: properties past the stream's end
        kInTable + kTtp + flag(0x2417, false),         // 10: the last setting counts
    };
    EXPECT_EQ(pairs(doc.marks()), (std::vector<std::pair<std::uint32_t, TableMarkKind>>{
                                      {29, TableMarkKind::RowEnd},
                                      {39, TableMarkKind::NestedCellEnd},
                                      {49, TableMarkKind::NestedRowEnd},
                                      {89, TableMarkKind::RowEnd},
                                  }));
    EXPECT_EQ(doc.data_reads, 1);  // asked for once, for two paragraphs
    doc.reversed = true;
    EXPECT_EQ(pairs(doc.marks()), (std::vector<std::pair<std::uint32_t, TableMarkKind>>{
                                      {29, TableMarkKind::RowEnd},
                                      {69, TableMarkKind::NestedRowEnd},
                                      {79, TableMarkKind::NestedCellEnd},
                                      {89, TableMarkKind::RowEnd},
                                  }));
    doc.reversed = false;

    // A negative size gives no properties.
    doc.data = negative;
    doc.paragraphs = {kInTable + kTtp, huge(2)};
    EXPECT_EQ(pairs(doc.marks()), (std::vector<std::pair<std::uint32_t, TableMarkKind>>{{9, TableMarkKind::RowEnd}}));
}

TEST(WordTableMarks, NoneWhereNoRowEnds) {
    // Without a row end the file does not mark its rows, nested cells or not;
    // nor does the Data stream get read for paragraphs that do not need it.
    Doc doc;
    doc.paragraphs = {kInTable + depth(1), kInTable + depth(2) + kInnerCell, kInTable + depth(1)};
    EXPECT_TRUE(doc.marks().empty());
    EXPECT_EQ(doc.data_reads, 0);
    doc.paragraphs.clear();
    EXPECT_TRUE(doc.marks().empty());
}
