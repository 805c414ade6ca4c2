// Loading a PDF into memory with the PDF object library, and its pages.
#pragma once

#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4
#endif

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace kelo::pdf {

// A parsed document held wholly in memory. The object library reads objects
// from `bytes` on demand, so the buffer lives as long as the document.
struct PdfDocument {
    std::shared_ptr<const std::string> bytes;
    std::unique_ptr<QPDF> qpdf;
    std::string version;      // as the header gives it, e.g. "1.7"
    std::string binary_mark;  // every byte 0x80 or above
    bool xref_stream = false;  // the file's cross-reference is a stream
};

// Parses bytes already in memory. `description` names them in the library's
// messages. Failure texts are the library's one-line reasons.
struct ParseFailure {
    std::string reason;
    bool needs_password = false;
};
struct Parsed {
    std::unique_ptr<PdfDocument> doc;
    ParseFailure failure;
};
Parsed parse_pdf_bytes(std::shared_ptr<const std::string> bytes);

// Reads the file whole and parses it. Fails with "cannot parse PDF {}: {}" or
// "PDF is password-protected: {}. Ask the user for an unprotected copy.".
Result<std::unique_ptr<PdfDocument>> load_pdf(const std::string& path);

// The page objects in document order, found by walking the page tree from
// the catalog. Each object is listed once; reference cycles end the walk.
std::vector<QPDFObjectHandle> enumerate_pages(QPDF& qpdf);

std::uint32_t count_pdf_pages(const PdfDocument& doc);

// Header version and binary mark of a file's bytes, from the header the
// object library reads; an empty version where it finds none.
void read_header(std::string_view bytes, std::string& version, std::string& binary_mark);

// One line: line breaks replaced by spaces.
std::string one_line(std::string text);

}  // namespace kelo::pdf
