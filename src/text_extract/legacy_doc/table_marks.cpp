#include "text_extract/legacy_doc/table_marks.h"

#include <algorithm>
#include <optional>

#include "text_extract/cfb/utf16.h"
#include "text_extract/legacy_doc/word_structures.h"

namespace kelo::text {
namespace {

// The paragraph properties that place a paragraph in a table.
constexpr std::uint16_t kSprmTtp = 0x2417;             // the mark ends a row
constexpr std::uint16_t kSprmInnerTableCell = 0x244B;  // the mark ends a cell of a nested table
constexpr std::uint16_t kSprmInnerTtp = 0x244C;        // the mark ends a row of a nested table
constexpr std::uint16_t kSprmItap = 0x6649;            // the table depth
// Properties kept in the Data stream: their offset there.
constexpr std::uint16_t kSprmHugePapx = 0x6646;

struct TableParagraph {
    std::uint32_t fc_first = 0, fc_lim = 0;
    TableMarkKind kind = TableMarkKind::RowEnd;
};

struct TableProperties {
    bool ttp = false, inner_cell = false, inner_ttp = false;
    std::int32_t depth = 1;

    void apply(std::uint16_t sprm, std::string_view op) {
        switch (sprm) {
            case kSprmTtp: ttp = byte_at(op, 0) != 0; break;
            case kSprmInnerTableCell: inner_cell = byte_at(op, 0) != 0; break;
            case kSprmInnerTtp: inner_ttp = byte_at(op, 0) != 0; break;
            case kSprmItap: depth = static_cast<std::int32_t>(le32(op, 0)); break;
            default: break;
        }
    }

    std::optional<TableMarkKind> kind() const {
        if (ttp) return TableMarkKind::RowEnd;
        if (depth < 2) return std::nullopt;
        if (inner_ttp) return TableMarkKind::NestedRowEnd;
        if (inner_cell) return TableMarkKind::NestedCellEnd;
        return std::nullopt;
    }
};

// The properties of a PrcData at `offset` of the Data stream: a signed
// 16-bit size, then the properties.
std::string_view huge_properties(std::string_view data, std::uint32_t offset) {
    if (data.size() < 2 || offset > data.size() - 2) return {};
    const auto cb = static_cast<std::int16_t>(le16(data, offset));
    if (cb <= 0 || static_cast<std::size_t>(cb) > data.size() - offset - 2) return {};
    return data.substr(offset + 2, static_cast<std::size_t>(cb));
}

}  // namespace

std::vector<TableMark> read_doc_table_marks(const SegmentedBytes& wd, std::string_view papx,
                                            const std::vector<ParagraphEnd>& ends,
                                            const std::function<std::string_view()>& data_stream) {
    std::vector<TableParagraph> paragraphs;
    for_each_formatting_page(wd, papx, [&](std::string_view page) {
        for_each_papx_paragraph(page, [&](std::uint32_t a, std::uint32_t b, std::string_view grpprl) {
            if (b <= a || grpprl.empty()) return;
            TableProperties props;
            for_each_sprm(grpprl, true, [&](std::uint16_t sprm, std::string_view op) {
                if (sprm == kSprmHugePapx) {
                    for_each_sprm(huge_properties(data_stream(), le32(op, 0)), true,
                                  [&](std::uint16_t s, std::string_view o) { props.apply(s, o); });
                } else {
                    props.apply(sprm, op);
                }
            });
            if (auto kind = props.kind()) paragraphs.push_back({a, b, *kind});
        });
    });
    std::vector<TableMark> marks;
    if (paragraphs.empty()) return marks;
    auto by_start = [](const TableParagraph& x, const TableParagraph& y) { return x.fc_first < y.fc_first; };
    if (!std::is_sorted(paragraphs.begin(), paragraphs.end(), by_start))
        std::stable_sort(paragraphs.begin(), paragraphs.end(), by_start);
    // A mark belongs to the paragraph whose bytes hold it. The marks of one
    // piece lie in stream order, so the search goes on from the last mark's
    // paragraph; it searches afresh where a piece lies earlier, or where the
    // mark lies more than one paragraph further.
    bool row_end = false;
    const std::size_t n = paragraphs.size();
    std::size_t next = 0;  // the first paragraph that starts past the mark
    for (const ParagraphEnd& end : ends) {
        if ((next > 0 && paragraphs[next - 1].fc_first > end.fc) ||
            (next + 1 < n && paragraphs[next + 1].fc_first <= end.fc))
            next = static_cast<std::size_t>(
                std::upper_bound(paragraphs.begin(), paragraphs.end(), end.fc,
                                 [](std::uint32_t v, const TableParagraph& p) { return v < p.fc_first; }) -
                paragraphs.begin());
        else if (next < n && paragraphs[next].fc_first <= end.fc)
            ++next;
        if (next == 0 || end.fc >= paragraphs[next - 1].fc_lim) continue;
        marks.push_back({end.cp, paragraphs[next - 1].kind});
        row_end = row_end || paragraphs[next - 1].kind != TableMarkKind::NestedCellEnd;
    }
    // Without a row end the file does not mark its rows.
    if (!row_end) marks.clear();
    return marks;
}

}  // namespace kelo::text
