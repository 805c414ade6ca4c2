// The three Office Open XML roads and the workbook fallback reader.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"
#include "text_extract/ooxml/numbering.h"
#include "text_extract/ooxml/package.h"

namespace kelo::text {

Result<std::string> extract_docx_text(OfficePackage& package);
Result<std::string> extract_pptx_text(OfficePackage& package);
Result<std::string> extract_xlsx_text(OfficePackage& package, std::string_view bytes);
Result<std::string> extract_xlsx_text_fallback(OfficePackage& package);

// Failure: the sentence of a part that cannot be read.
Status read_numbering_definitions(OfficePackage& package, ListNumberingContext& context);
Status read_style_numbering(OfficePackage& package, ListNumberingContext& context);

// The texts of xl/sharedStrings.xml (empty when absent).
Result<std::vector<std::string>> read_shared_strings(OfficePackage& package);

std::optional<std::uint32_t> column_index_from_ref(const std::optional<std::string>& ref);

}  // namespace kelo::text
