// List labels of the numbered and bulleted paragraphs of a Word 97-2003
// document's main text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text_extract/legacy_doc/paragraph_formatting.h"
#include "text_extract/legacy_doc/render.h"
#include "text_extract/legacy_doc/text_pieces.h"

namespace kelo::text {

struct DocListLevel {
    std::int32_t start = 0;
    std::uint8_t nfc = 0;
    std::u16string number_text;
    std::vector<std::size_t> placeholders;  // 0-based indexes into number_text
    bool no_restart = false;
    std::uint8_t restart_limit = 0;
};

// One LVL at `offset`, with its size in bytes; none when it does not fit.
std::optional<std::pair<DocListLevel, std::uint64_t>> parse_doc_list_level(std::string_view bytes,
                                                                           std::uint64_t offset);

// `fib` holds the stream's leading bytes at least up to the end of its
// fc/lcb pairs (or the whole stream); the list references come from the
// paragraph formatting. The paragraphs are those that `paragraph_ends` end
// and those that a break (a section mark, a page, column or line break) ends
// where the paragraph formatting has a paragraph end just past it.
ParagraphLabels read_doc_paragraph_lists(std::string_view fib, std::string_view table, std::uint64_t fc_lcb_offset,
                                         std::uint64_t fc_lcb_count, const DocParagraphFormatting& formatting,
                                         const std::vector<ParagraphEnd>& paragraph_ends,
                                         const std::vector<BreakMark>& breaks, std::uint64_t ccp_text);
// The same, with the paragraph formatting read from the pages of a whole
// WordDocument stream.
ParagraphLabels read_doc_paragraph_lists(std::string_view word_document, std::string_view table,
                                         std::uint64_t fc_lcb_offset, std::uint64_t fc_lcb_count,
                                         const std::vector<ParagraphEnd>& paragraph_ends,
                                         const std::vector<BreakMark>& breaks, std::uint64_t ccp_text);

}  // namespace kelo::text
