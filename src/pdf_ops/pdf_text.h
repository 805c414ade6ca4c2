// The text of a range of PDF pages.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace kelo::pdf {

struct PdfTextResult {
    std::vector<std::string> page_texts;
    std::uint32_t total_pages = 0;
    std::uint32_t last_page = 0;
};

// The text of every page of a document in memory, in page order, up to the
// first page it cannot read. An error is the extractor's description; a
// failure by throwing is caught by the caller.
using PageTextExtractor = std::function<Result<std::vector<std::string>>(std::string_view bytes)>;

inline constexpr const char* kTextCrashed = "PDF text extraction crashed on this file (malformed or unsupported PDF)";

// Thrown by the worker-backed extractor when the worker ended abnormally.
struct WorkerCrashed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct WorkerLimits {
    std::chrono::milliseconds time{120000};
    // Address space of the worker: base plus a multiple of the document's
    // size, never more than the ceiling.
    std::uint64_t memory_base = 1ULL << 30;
    std::uint64_t memory_per_byte = 16;
    std::uint64_t memory_ceiling = 3ULL << 30;
};

// The worker executable: $KELO_PDF_WORKER, else "kelo-pdf-worker" next to
// the running executable.
std::string pdf_worker_path();

// Runs the extraction in a short-lived worker process. Throws WorkerCrashed
// when the worker dies, runs past its time or answers nonsense.
Result<std::vector<std::string>> extract_pages_in_worker(std::string_view bytes, const WorkerLimits& limits = {});

Result<PdfTextResult> extract_pdf_text(std::string_view bytes, std::uint32_t start, std::uint32_t end,
                                       const PageTextExtractor& extractor);
Result<PdfTextResult> run_pdf_extract_text(std::string path, std::uint32_t start, std::uint32_t end,
                                           const PageTextExtractor& extractor);
Result<PdfTextResult> run_pdf_extract_text(std::string path, std::uint32_t start, std::uint32_t end);

std::string tidy_pdf_page_text(std::string_view text);

// The worker's side: reads a document on standard input, writes the page
// texts (or an error) on standard output. Returns the exit code.
int pdf_worker_main(int argc, char** argv);

// The extraction the worker runs, in this process (no isolation).
Result<std::vector<std::string>> extract_pages_here(std::string_view bytes);

}  // namespace kelo::pdf
