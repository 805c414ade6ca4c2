/*
 * Opens the bytes as an office package and chooses the docx, pptx or xlsx road by which main part
 * is present, tested in that order. Errors come back as a sentence in the result, while a readable
 * package with none of those parts gives nullopt. Text from each road passes through the same
 * normalizing step.
 */
#include "text_extract/ooxml/roads.h"
#include "text_extract/ooxml/text_helpers.h"
#include "text_extract/text_assembly.h"
#include "text_extract/text_extract.h"

namespace kelo::text {

std::optional<TextExtractResult> extract_ooxml_text(std::string_view bytes) {
    auto package = open_office_package(bytes);
    if (!package) return TextExtractResult::sentence(package.error());
    Result<std::string> text = err("");
    if (has_office_part(*package, "word/document.xml")) {
        text = extract_docx_text(*package);
    } else if (has_office_part(*package, "ppt/presentation.xml")) {
        text = extract_pptx_text(*package);
    } else if (has_office_part(*package, "xl/workbook.xml")) {
        text = extract_xlsx_text(*package, bytes);
    } else {
        return std::nullopt;
    }
    if (!text) return TextExtractResult::sentence(text.error());
    std::string out = std::move(text).value();
    normalize_extracted_text_in_place(out);
    return TextExtractResult::text(std::move(out));
}

}  // namespace kelo::text
