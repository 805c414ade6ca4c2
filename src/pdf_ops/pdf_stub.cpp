// Placeholders until the PDF module lands.
#include "pdf_ops/pdf_ops.h"
#include "support/pending.h"

namespace kelo::pdf {
// The three commands leave their parameters unnamed and unused; each returns what not_yet gives
// for its own name, without opening the file.
Result<Value> pdf_extract_text(const std::string&, std::uint32_t, std::uint32_t) { return not_yet("pdf_extract_text"); }
Result<Value> pdf_extract_pages(const std::string&, std::uint32_t, std::uint32_t) { return not_yet("pdf_extract_pages"); }
Result<Value> pdf_page_count(const std::string&) { return not_yet("pdf_page_count"); }
}  // namespace kelo::pdf
