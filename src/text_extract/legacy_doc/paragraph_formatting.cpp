#include "text_extract/legacy_doc/paragraph_formatting.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "text_extract/cfb/utf16.h"
#include "text_extract/legacy_doc/word_structures.h"

namespace kelo::text {
namespace {

// The paragraph properties read here.
constexpr std::uint16_t kSprmIlvl = 0x260A;            // the list level
constexpr std::uint16_t kSprmIlfo = 0x460B;            // the list (an LFO index, from 1)
constexpr std::uint16_t kSprmTtp = 0x2417;             // the mark ends a row
constexpr std::uint16_t kSprmInnerTableCell = 0x244B;  // the mark ends a cell of a nested table
constexpr std::uint16_t kSprmInnerTtp = 0x244C;        // the mark ends a row of a nested table
constexpr std::uint16_t kSprmItap = 0x6649;            // the table depth
// Properties kept in the Data stream: their offset there.
constexpr std::uint16_t kSprmHugePapx = 0x6646;

// The bytes of Data stream blocks read for one document: this many times the
// stream's size, and a little more. Blocks that do not overlap add up to no
// more than the stream once; only overlapping blocks (a crafted file) reach it.
constexpr std::uint64_t kBlockReadFactor = 4;
constexpr std::uint64_t kBlockReadSlack = 1 << 20;
// The blocks whose table properties are kept, so that a block named again is
// not read again; past this many, a block is read each time it is named.
constexpr std::size_t kBlocksKept = 1 << 16;

// The table properties that a run of properties gives, each the last value
// it gives; `given` says which it gives, for a run that goes over another.
struct TableSettings {
    enum : std::uint8_t { kTtp = 1, kInnerCell = 2, kInnerTtp = 4, kDepth = 8 };
    std::uint8_t given = 0;
    bool ttp = false, inner_cell = false, inner_ttp = false;
    std::int32_t depth = 1;

    void over(const TableSettings& later) {
        if (later.given & kTtp) ttp = later.ttp;
        if (later.given & kInnerCell) inner_cell = later.inner_cell;
        if (later.given & kInnerTtp) inner_ttp = later.inner_ttp;
        if (later.given & kDepth) depth = later.depth;
        given |= later.given;
    }

    // Returns false for a property that is none of the four.
    bool apply(std::uint16_t sprm, std::string_view op) {
        switch (sprm) {
            case kSprmTtp: ttp = byte_at(op, 0) != 0; given |= kTtp; return true;
            case kSprmInnerTableCell: inner_cell = byte_at(op, 0) != 0; given |= kInnerCell; return true;
            case kSprmInnerTtp: inner_ttp = byte_at(op, 0) != 0; given |= kInnerTtp; return true;
            case kSprmItap: depth = static_cast<std::int32_t>(le32(op, 0)); given |= kDepth; return true;
            default: return false;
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

// The table properties of the PrcData blocks of the Data stream, each read
// once: a signed 16-bit size, then the properties.
class DataStreamBlocks {
public:
    explicit DataStreamBlocks(const std::function<std::string_view()>& stream) : stream_(stream) {}

    TableSettings at(std::uint32_t offset) {
        if (!asked_) {
            asked_ = true;
            data_ = stream_();
            allowance_ = kBlockReadFactor * data_.size() + kBlockReadSlack;
        }
        if (auto it = kept_.find(offset); it != kept_.end()) return it->second;
        const std::string_view props = block(offset);
        TableSettings settings;
        if (props.empty() || props.size() > allowance_) return settings;
        allowance_ -= props.size();
        for_each_sprm(props, true, [&](std::uint16_t sprm, std::string_view op) { settings.apply(sprm, op); });
        if (kept_.size() < kBlocksKept) kept_.emplace(offset, settings);
        return settings;
    }

private:
    const std::function<std::string_view()>& stream_;
    bool asked_ = false;
    std::string_view data_;
    std::uint64_t allowance_ = 0;
    std::unordered_map<std::uint32_t, TableSettings> kept_;

    std::string_view block(std::uint32_t offset) const {
        if (data_.size() < 2 || offset > data_.size() - 2) return {};
        const auto cb = static_cast<std::int16_t>(le16(data_, offset));
        if (cb <= 0 || static_cast<std::size_t>(cb) > data_.size() - offset - 2) return {};
        return data_.substr(offset + 2, static_cast<std::size_t>(cb));
    }
};

}  // namespace

DocParagraphFormatting read_doc_paragraph_formatting(const SegmentedBytes& wd, std::string_view papx, bool tables,
                                                     const std::function<std::string_view()>& data_stream) {
    DocParagraphFormatting out;
    DataStreamBlocks blocks(data_stream);
    for_each_formatting_page(wd, papx, [&](std::string_view page) {
        for_each_papx_paragraph(page, [&](std::uint32_t a, std::uint32_t b, std::string_view grpprl) {
            out.ends.push_back(b);
            if (b <= a || grpprl.empty()) return;
            std::uint8_t ilvl = 0;
            std::int16_t ilfo = 0;
            TableSettings table;
            // The properties of the Data stream count for the table place
            // only, where they stand among the page's own.
            for_each_sprm(grpprl, true, [&](std::uint16_t sprm, std::string_view op) {
                if (sprm == kSprmIlvl) ilvl = byte_at(op, 0);
                else if (sprm == kSprmIlfo) ilfo = static_cast<std::int16_t>(le16(op, 0));
                else if (!tables) return;
                else if (sprm == kSprmHugePapx) table.over(blocks.at(le32(op, 0)));
                else table.apply(sprm, op);
            });
            if (ilfo > 0) out.list_runs.push_back({a, b, ilfo, ilvl});
            if (!tables) return;
            if (auto kind = table.kind()) out.table_paragraphs.push_back({a, b, *kind});
        });
    });
    if (!std::is_sorted(out.ends.begin(), out.ends.end())) std::sort(out.ends.begin(), out.ends.end());
    auto by_list_start = [](const ParagraphListRun& x, const ParagraphListRun& y) { return x.fc_start < y.fc_start; };
    if (!std::is_sorted(out.list_runs.begin(), out.list_runs.end(), by_list_start))
        std::stable_sort(out.list_runs.begin(), out.list_runs.end(), by_list_start);
    auto by_table_start = [](const TableParagraph& x, const TableParagraph& y) { return x.fc_first < y.fc_first; };
    if (!std::is_sorted(out.table_paragraphs.begin(), out.table_paragraphs.end(), by_table_start))
        std::stable_sort(out.table_paragraphs.begin(), out.table_paragraphs.end(), by_table_start);
    return out;
}

}  // namespace kelo::text
