// The extraction entry: picks the reader from the file's leading bytes and
// bounds the size of a document reader's text.
#include <utility>

#include "text_extract/text_assembly.h"
#include "text_extract/text_extract.h"

namespace kelo::text {

std::string bound_extracted_text(std::string text) {
    if (text.size() <= MAX_EXTRACTED_TEXT_BYTES) return text;
    std::size_t cut = MAX_EXTRACTED_TEXT_BYTES;
    // Back over continuation bytes (at most three) to a character boundary.
    for (int k = 0; k < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++k) --cut;
    text.resize(cut);
    text.append(TRUNCATION_NOTE);
    return text;
}

namespace {
TextExtractResult bounded(TextExtractResult r) {
    if (r.is_text()) r.value = bound_extracted_text(std::move(r.value));
    return r;
}
}  // namespace

TextExtractResult extract_document_text(const std::string& path, std::string bytes) {
    const std::string_view b(bytes);
    if (b.size() < 4) return decode_text_bytes(path, b);
    if (b.substr(0, 4) == std::string_view("PK\x03\x04", 4)) {
        std::optional<TextExtractResult> office = extract_ooxml_text(b);
        if (!office) return TextExtractResult::sentence(describe_unsupported_file(path));
        return bounded(std::move(*office));
    }
    if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8)) {
        return bounded(extract_compound_file_text(path, b));
    }
    if (b.size() >= 5 && b.substr(0, 5) == "{\\rtf") return bounded(TextExtractResult::text(extract_rtf_text(b)));
    return decode_text_bytes(path, b);
}

}  // namespace kelo::text
