// Document text extraction: the shared result type, limits and the readers'
// entry points. Each reader lives in its own files; this header is where the
// rest of the program and the readers meet.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelo::text {

// Either the extracted text or a sentence for the agent saying why there is none.
struct TextExtractResult {
    enum class Kind { Text, Sentence };
    Kind kind = Kind::Text;
    std::string value;

    static TextExtractResult text(std::string t) { return {Kind::Text, std::move(t)}; }
    static TextExtractResult sentence(std::string s) { return {Kind::Sentence, std::move(s)}; }
    bool is_text() const { return kind == Kind::Text; }
};

inline constexpr std::size_t MAX_EXTRACTED_TEXT_BYTES = 8388608;
inline constexpr std::string_view TRUNCATION_NOTE =
    "\n[... text truncated: the document is too large to extract in full ...]";

// The job of read_file_text: picks the reader from the leading bytes.
TextExtractResult extract_document_text(const std::string& path, std::string bytes);

// Plain text in a detected encoding, or a refusal sentence.
TextExtractResult decode_text_bytes(const std::string& path, std::string_view bytes);

// Always a text (possibly empty).
std::string extract_rtf_text(std::string_view bytes);

// The sentence for a file that yields no text, chosen by its extension.
std::string describe_unsupported_file(const std::string& path);

// A document reader's text cut to MAX_EXTRACTED_TEXT_BYTES on a character
// boundary, with TRUNCATION_NOTE appended when it was cut.
std::string bound_extracted_text(std::string text);

// Office Open XML: none when the archive holds no Office document.
std::optional<TextExtractResult> extract_ooxml_text(std::string_view bytes);

// Legacy Office documents in a compound file.
TextExtractResult extract_compound_file_text(const std::string& path, std::string_view bytes);

}  // namespace kelo::text
