// The paragraph formatting of a Word 97-2003 document, read in one walk of
// its formatting pages: where each paragraph of the pages ends, the list
// reference of each paragraph in a list and the table place of each paragraph
// that ends a table's row or a nested table's cell or row.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "text_extract/cfb/segmented_bytes.h"
#include "text_extract/legacy_doc/text_pieces.h"

namespace kelo::text {

// A paragraph that names a list: stream bytes [fc_start, fc_end).
struct ParagraphListRun {
    std::uint32_t fc_start = 0;
    std::uint32_t fc_end = 0;
    std::int16_t ilfo = 0;
    std::uint8_t ilvl = 0;
};

// A paragraph whose mark ends a table's row or a nested table's cell or row:
// stream bytes [fc_first, fc_lim).
struct TableParagraph {
    std::uint32_t fc_first = 0, fc_lim = 0;
    TableMarkKind kind = TableMarkKind::RowEnd;
};

struct DocParagraphFormatting {
    std::vector<std::uint32_t> ends;               // where each paragraph of the pages ends, sorted
    std::vector<ParagraphListRun> list_runs;       // stably sorted by fc_start
    std::vector<TableParagraph> table_paragraphs;  // stably sorted by fc_first
};

// The paragraph formatting from the pages that `plc_bte_papx` names in
// `word_document`; the table paragraphs only with `tables`. `data_stream`
// gives the Data stream, which holds the properties of a paragraph too large
// for its page; it is asked for once, only for the table paragraphs and only
// when a paragraph keeps properties there. A block of the Data stream is read
// once however many paragraphs name it, and the blocks read add up to at most
// a few times the stream's size: a file whose blocks overlap (no writer makes
// one) has the properties of its blocks past that bound read as none.
DocParagraphFormatting read_doc_paragraph_formatting(const SegmentedBytes& word_document,
                                                     std::string_view plc_bte_papx, bool tables,
                                                     const std::function<std::string_view()>& data_stream);

}  // namespace kelo::text
