// The document body walker: one WordprocessingML or DrawingML part to text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"
#include "text_extract/ooxml/numbering.h"

namespace kelo::text {

// The text of the part, or the malformed-XML sentence ("unterminated math
// element" when the part ends inside an equation).
Result<std::string> walk_document_body(std::string_view xml_text, ListNumberingContext* numbering);

std::optional<char32_t> map_symbol_char(std::uint32_t code, bool symbol_font);
bool is_symbol_font_name(std::string_view name);

}  // namespace kelo::text
