// Placeholder until the Office Open XML readers land.
#include "text_extract/text_extract.h"

namespace kelo::text {
std::optional<TextExtractResult> extract_ooxml_text(std::string_view) {
    return TextExtractResult::sentence("Office Open XML documents cannot be read by this build yet.");
}
}  // namespace kelo::text
