// Bytes -> load -> pages 1-20 -> reload: the new PDF must load and hold
// min(20, total) pages.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "pdf_ops/pdf_document.h"
#include "pdf_ops/pdf_pages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelo::pdf;
    auto bytes = std::make_shared<const std::string>(reinterpret_cast<const char*>(data), size);
    Parsed parsed = parse_pdf_bytes(bytes);
    if (!parsed.doc) return 0;
    std::uint32_t total = 0;
    try {
        // Counting can throw on a document that loaded; without a total there is nothing to
        // compare, so the input is dropped.
        total = count_pdf_pages(*parsed.doc);
    } catch (const std::exception&) {
        return 0;
    }
    // The document is moved away here, which is why the total was read first. With 7 pages the
    // copy must hold 7, with 50 it must hold 20.
    auto out = copy_pdf_pages(std::move(parsed.doc), 1, 20);
    if (!out.ok()) return 0;
    Parsed again = parse_pdf_bytes(std::make_shared<const std::string>(std::move(out).value()));
    if (!again.doc) std::abort();
    const std::uint32_t want = total < 20 ? total : 20;
    if (count_pdf_pages(*again.doc) != want) std::abort();
    return 0;
}
