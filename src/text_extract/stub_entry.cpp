// Placeholders until the extraction entry and the plain-text and RTF readers land.
#include "text_extract/text_extract.h"

namespace kelo::text {
TextExtractResult extract_document_text(const std::string& path, std::string bytes) { return decode_text_bytes(path, bytes); }
TextExtractResult decode_text_bytes(const std::string&, std::string_view bytes) {
    return TextExtractResult::text(std::string(bytes));
}
std::string extract_rtf_text(std::string_view) { return {}; }
std::string describe_unsupported_file(const std::string& path) { return "No text can be extracted from " + path + "."; }
}  // namespace kelo::text
