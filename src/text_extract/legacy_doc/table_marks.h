// Where the paragraph formatting of a Word 97-2003 document ends the rows of
// its tables, and the cells and rows of the tables nested in their cells.
#pragma once

#include <vector>

#include "text_extract/legacy_doc/paragraph_formatting.h"
#include "text_extract/legacy_doc/text_pieces.h"

namespace kelo::text {

// The table marks among `paragraph_ends`, in their order: each mark that
// lies in one of `table_paragraphs` (sorted by fc_first, as the paragraph
// formatting gives them) takes its kind; none when no mark ends a row.
std::vector<TableMark> read_doc_table_marks(const std::vector<TableParagraph>& table_paragraphs,
                                            const std::vector<ParagraphEnd>& paragraph_ends);

}  // namespace kelo::text
