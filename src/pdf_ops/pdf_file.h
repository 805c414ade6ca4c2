// Reading a PDF file whole. Only regular files are read (a FIFO or a device
// never blocks or streams without end), and none larger than kMaxPdfBytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kelo::pdf {

inline constexpr std::uint64_t kMaxPdfBytes = 1ULL << 30;

struct PdfReadFailure {
    int os_error = 0;          // set when the system refused the open or the read
    std::string text;          // otherwise: why the file cannot be read
    bool nul_in_path = false;  // the path itself was refused (text says so)
};
struct PdfRead {
    std::string bytes;
    std::optional<PdfReadFailure> failure;
};
PdfRead read_pdf_file(const std::string& path);

}  // namespace kelo::pdf
