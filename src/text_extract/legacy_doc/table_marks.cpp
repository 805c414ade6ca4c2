#include "text_extract/legacy_doc/table_marks.h"

#include <algorithm>

namespace kelo::text {

std::vector<TableMark> read_doc_table_marks(const std::vector<TableParagraph>& paragraphs,
                                            const std::vector<ParagraphEnd>& ends) {
    std::vector<TableMark> marks;
    if (paragraphs.empty()) return marks;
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
