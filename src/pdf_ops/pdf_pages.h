// The page count and the page extraction jobs, and their parts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "support/result.h"

namespace kelo::pdf {

struct PdfDocument;

inline constexpr std::uint32_t MAX_PAGES_PER_READ = 20;

struct ExtractedPages {
    std::string data;  // base64 of the new PDF
    std::uint32_t total_pages = 0;
    std::uint32_t last_page = 0;
};

Result<std::uint32_t> run_pdf_page_count(std::string path);
Result<ExtractedPages> run_pdf_extract_pages(std::string path, std::uint32_t start, std::uint32_t end);

// Cuts the document down to pages start..min(end, count) and writes it.
Result<std::string> copy_pdf_pages(std::unique_ptr<PdfDocument> doc, std::uint32_t start, std::uint32_t end);

namespace detail {
// Width in bytes of a cross-reference stream's offset field: at least 4.
int xref_offset_width(std::uint64_t largest_offset);
}

}  // namespace kelo::pdf
