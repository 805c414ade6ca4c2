// The two text roads of legacy Office documents, over their streams.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "support/result.h"
#include "text_extract/cfb/segmented_bytes.h"
#include "text_extract/text_extract.h"

namespace kelo::text {

// Reads a stream of the document's container by name.
using StreamReader = std::function<Result<std::string>(std::string_view name)>;

// A Word 97-2003 document from its "WordDocument" stream; the table stream
// is asked for by name.
TextExtractResult extract_word_binary_text(std::string_view word_document, const StreamReader& read_stream);
TextExtractResult extract_word_binary_text(const SegmentedBytes& word_document, const StreamReader& read_stream);

// An Excel 97-2003 workbook from its "Workbook" stream.
TextExtractResult extract_xls_workbook_text(std::string_view workbook_stream);

}  // namespace kelo::text
