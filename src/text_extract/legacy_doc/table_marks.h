// Where the paragraph formatting of a Word 97-2003 document ends the rows of
// its tables, and the cells and rows of the tables nested in their cells.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "text_extract/cfb/segmented_bytes.h"
#include "text_extract/legacy_doc/text_pieces.h"

namespace kelo::text {

// The table marks among `paragraph_ends`, in their order, from the
// paragraph formatting pages that `plc_bte_papx` names; none when no mark ends
// a row. `data_stream` gives the Data stream, which holds the properties of a
// paragraph too large for its page; it is asked for only then.
std::vector<TableMark> read_doc_table_marks(const SegmentedBytes& word_document, std::string_view plc_bte_papx,
                                            const std::vector<ParagraphEnd>& paragraph_ends,
                                            const std::function<std::string_view()>& data_stream);

}  // namespace kelo::text
