// Rendering of one range of a Word 97-2003 document's characters as text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "text_extract/legacy_doc/text_pieces.h"

namespace kelo::text {

// Paragraph start position (character position) to list label.
using ParagraphLabels = std::unordered_map<std::uint64_t, std::string>;

std::string render_doc_text(const DocTextRange& range, const ParagraphLabels& labels);

// "[equation]", "[embedded object]" or none.
std::optional<std::string_view> field_instruction_placeholder(std::u16string_view instruction);


}  // namespace kelo::text
