// The PDF commands. Asynchronous: called on a worker thread; each runs its
// work as one job on the blocking pool.
#pragma once

#include <cstdint>
#include <string>

#include "support/json.h"
#include "support/result.h"

namespace kelo::pdf {

Result<Value> pdf_extract_text(const std::string& path, std::uint32_t start, std::uint32_t end);
Result<Value> pdf_extract_pages(const std::string& path, std::uint32_t start, std::uint32_t end);
Result<Value> pdf_page_count(const std::string& path);

}  // namespace kelo::pdf
