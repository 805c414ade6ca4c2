/*
 * Loads a PDF into memory in guarded steps: path check, open, size check, read, then a second size
 * check. The first step that fails fills `failure` and returns, so a caller tests that before
 * using `bytes`. System errors travel as errno values, other refusals as text.
 */
#include "pdf_ops/pdf_file.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "file_ops/file_frame.h"
#include "support/fd_io.h"

namespace kelo::pdf {

PdfRead read_pdf_file(const std::string& path) {
    PdfRead out;
    if (auto st = file_ops::check_path(path); !st) {
        out.failure = PdfReadFailure{0, st.error(), true};
        return out;
    }
    file_ops::RegularOpen fd = file_ops::open_regular(path);
    if (fd.os_error != 0 || fd.not_regular) {
        out.failure = fd.not_regular ? PdfReadFailure{0, file_ops::kNotRegular} : PdfReadFailure{fd.os_error, {}};
        return out;
    }
    struct stat st {};
    if (::fstat(fd.fd.get(), &st) != 0) {
        out.failure = PdfReadFailure{errno, {}};
        return out;
    }
    const auto too_large = [&](std::uint64_t size) {
        return PdfReadFailure{
            0, fmt::format("the file is too large ({} MB; PDF files over {} MB cannot be read)", size >> 20,
                           kMaxPdfBytes >> 20)};
    };
    if (static_cast<std::uint64_t>(st.st_size) > kMaxPdfBytes) {
        out.failure = too_large(static_cast<std::uint64_t>(st.st_size));
        return out;
    }
    out.bytes.reserve(static_cast<std::size_t>(st.st_size));
    // Allows one byte beyond the maximum, so a file that grew after fstat is caught by the size
    // check below.
    if (!fdio::read_all(fd.fd.get(), out.bytes, static_cast<std::size_t>(kMaxPdfBytes + 1))) {
        // A zero errno becomes EIO, because os_error 0 means that the text explains the failure.
        out.failure = PdfReadFailure{errno != 0 ? errno : EIO, {}};
        out.bytes.clear();
        return out;
    }
    if (out.bytes.size() > kMaxPdfBytes) {
        out.failure = too_large(out.bytes.size());
        out.bytes.clear();
    }
    return out;
}

}  // namespace kelo::pdf
