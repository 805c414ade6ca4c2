// Placeholder until the legacy Office readers land.
#include "text_extract/text_extract.h"

namespace kelo::text {
TextExtractResult extract_compound_file_text(const std::string&, std::string_view) {
    return TextExtractResult::sentence("Legacy Office documents cannot be read by this build yet.");
}
}  // namespace kelo::text
