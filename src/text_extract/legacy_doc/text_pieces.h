// The piece table of a Word 97-2003 document: the document's characters in
// character-position order with the character formatting applied.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "support/result.h"
#include "text_extract/legacy_doc/word_structures.h"

namespace kelo::text {

inline constexpr char16_t kRemovedChar = 0xFFFF;

struct ParagraphEnd {
    std::uint64_t cp = 0;
    std::uint32_t fc = 0;
};

struct DocText {
    std::vector<char16_t> chars;                 // 0xFFFF: removed
    std::vector<std::uint8_t> vertical_positions;  // one per char
    std::vector<ParagraphEnd> paragraph_ends;
};

struct DocTextRange {
    std::span<const char16_t> chars;
    std::span<const std::uint8_t> vertical_positions;
};

Result<DocText> read_doc_text_pieces(std::string_view word_document, std::string_view clx,
                                     const CharRunTable& runs);

char16_t map_doc_symbol_char(const CharRunTable& runs, std::uint16_t font, std::uint16_t code);

DocTextRange next_subdocument_range(std::uint64_t& position, const DocText& text, std::uint64_t count);

}  // namespace kelo::text
