// The piece table of a Word 97-2003 document: the document's characters in
// character-position order with the character formatting applied. The
// characters are decoded from the stream on demand, a block at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "support/result.h"
#include "text_extract/cfb/segmented_bytes.h"
#include "text_extract/legacy_doc/word_structures.h"

namespace kelo::text {

inline constexpr char16_t kRemovedChar = 0xFFFF;

// Character positions come from 32-bit piece bounds, so they fit 32 bits.
struct ParagraphEnd {
    std::uint32_t cp = 0;
    std::uint32_t fc = 0;
};

// A kept break character (0x0B line break, 0x0C page break or section mark,
// 0x0E column break) and the stream position just past it. It ends a
// paragraph where the paragraph formatting has a paragraph end there;
// elsewhere it is a break inside a paragraph.
struct BreakMark {
    std::uint32_t cp = 0;
    std::uint32_t fc = 0;
    std::uint32_t fc_next = 0;
};

// What the paragraph formatting makes of a mark in a table: a cell mark
// (0x07) that ends its row, or a paragraph mark (0x0D) that ends a cell or a
// row of a table nested in a cell.
enum class TableMarkKind : std::uint8_t { RowEnd, NestedCellEnd, NestedRowEnd };

struct TableMark {
    std::uint32_t cp = 0;
    TableMarkKind kind = TableMarkKind::RowEnd;
};

// One piece: `count` characters from character position `cp`, stored from
// byte `start` of the stream, one byte each when `compressed`, else two.
struct DocTextPiece {
    std::uint64_t cp = 0;
    std::uint64_t count = 0;
    std::uint64_t start = 0;
    bool compressed = false;
};

struct DocText {
    std::vector<DocTextPiece> pieces;  // in character-position order, without gaps
    std::uint64_t length = 0;          // characters in all pieces
    std::vector<ParagraphEnd> paragraph_ends;
    std::vector<BreakMark> breaks;
    bool cell_marks = false;  // some kept 0x07 (a table's cell or row end)
    SegmentedBytes stream;  // borrowed: the WordDocument stream
    CharRunTable runs;
    // In character-position order; empty when the paragraph formatting ends
    // no table row (then a cell mark right after another ends the row).
    std::vector<TableMark> table_marks;
};

// Characters [begin, end) of a document's text, with its table marks, or,
// when `text` is null, characters already decoded (a missing vertical
// position counts as 0) and the table marks at their indexes.
struct DocTextRange {
    const DocText* text = nullptr;
    std::uint64_t begin = 0, end = 0;
    std::span<const char16_t> chars;
    std::span<const std::uint8_t> vertical_positions;
    std::span<const TableMark> table_marks;

    DocTextRange() = default;
    DocTextRange(std::span<const char16_t> c, std::span<const std::uint8_t> v, std::span<const TableMark> t = {})
        : chars(c), vertical_positions(v), table_marks(t) {}
    std::uint64_t size() const { return text ? end - begin : chars.size(); }
};

Result<DocText> read_doc_text_pieces(const SegmentedBytes& word_document, std::string_view clx, CharRunTable runs);

// Decodes characters [cp, cp + n) of the text (inside it): the character
// (0xFFFF when removed) and its vertical position.
void decode_doc_chars(const DocText& text, std::uint64_t cp, std::size_t n, char16_t* chars,
                      std::uint8_t* vertical_positions);

char16_t map_doc_symbol_char(const CharRunTable& runs, std::uint16_t font, std::uint16_t code);

DocTextRange next_subdocument_range(std::uint64_t& position, const DocText& text, std::uint64_t count);

}  // namespace kelo::text
