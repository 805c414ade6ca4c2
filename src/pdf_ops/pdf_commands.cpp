// The PDF commands: each runs its whole work as one blocking job.
#include "pdf_ops/pdf_ops.h"
#include "pdf_ops/pdf_pages.h"
#include "pdf_ops/pdf_text.h"
#include "runtime/runtime.h"

namespace kelo::pdf {

// Answers a positional array: the list of page texts, the total page count, the last page. The job
// captures its own copy of the path, so it does not depend on the caller's string.
Result<Value> pdf_extract_text(const std::string& path, std::uint32_t start, std::uint32_t end) {
    auto r = rt::run_blocking_result([path, start, end]() { return run_pdf_extract_text(path, start, end); });
    if (!r) return std::move(r).take_error();
    Value texts = Value::array();
    for (auto& t : r->page_texts) texts.push_back(std::move(t));
    return Value::array({std::move(texts), r->total_pages, r->last_page});
}

// Same positions as in pdf_extract_text, with the extracted data in place of the texts.
Result<Value> pdf_extract_pages(const std::string& path, std::uint32_t start, std::uint32_t end) {
    auto r = rt::run_blocking_result([path, start, end]() { return run_pdf_extract_pages(path, start, end); });
    if (!r) return std::move(r).take_error();
    return Value::array({std::move(r->data), r->total_pages, r->last_page});
}

// Answers a bare number, not an array.
Result<Value> pdf_page_count(const std::string& path) {
    auto r = rt::run_blocking_result([path]() { return run_pdf_page_count(path); });
    if (!r) return std::move(r).take_error();
    return Value(*r);
}

}  // namespace kelo::pdf
