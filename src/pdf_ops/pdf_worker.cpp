// The text extraction that the worker process runs.
#include <sys/resource.h>
#include <unistd.h>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <new>

#include <fmt/format.h>

#include "pdf_ops/pdf_document.h"
#include "pdf_ops/pdf_text.h"

#if defined(__SANITIZE_ADDRESS__)
#define KELO_PDF_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELO_PDF_ASAN 1
#endif
#endif

#include "support/fd_io.h"

namespace kelo::pdf {
namespace {

void quiet(const std::string&, void*) {}

void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void limit(int resource, unsigned long long value) {
    rlimit r{};
    r.rlim_cur = value;
    r.rlim_max = value;
    ::setrlimit(resource, &r);
}

}  // namespace

// Why a document the text extractor refuses cannot be read: the object
// library's description when it refuses it as well.
Error describe_refusal(std::string_view bytes, const char* fallback) {
    Parsed parsed = parse_pdf_bytes(std::make_shared<const std::string>(bytes));
    if (!parsed.doc) return err(fmt::format("PDF error: {}", parsed.failure.reason));
    return err(fmt::format("PDF error: {}", fallback));
}

Result<std::vector<std::string>> extract_pages_here(std::string_view bytes) {
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return err("PDF error: document too large");
    poppler::set_debug_error_function(quiet, nullptr);
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    if (!doc) return describe_refusal(bytes, "the document cannot be opened");
    if (doc->is_locked()) return describe_refusal(bytes, "PDF is encrypted and requires a password");
    std::vector<std::string> pages;
    const int count = doc->pages();
    for (int i = 0; i < count; ++i) {
        std::unique_ptr<poppler::page> page(doc->create_page(i));
        if (!page) break;
        poppler::byte_array utf8 = page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
        pages.emplace_back(utf8.data(), utf8.size());
    }
    return pages;
}

int pdf_worker_main(int argc, char** argv) {
    if (argc < 2 || std::string_view(argv[1]) != "text") {
        fmt::print(stderr, "usage: kelo-pdf-worker text [MEMORY_BYTES [CPU_SECONDS]] < document.pdf\n");
        return 64;
    }
#ifndef KELO_PDF_ASAN
    // The sanitizer's shadow memory needs far more address space than any limit.
    if (argc > 2) limit(RLIMIT_AS, std::strtoull(argv[2], nullptr, 10));
#endif
    if (argc > 3) limit(RLIMIT_CPU, std::strtoull(argv[3], nullptr, 10));
    limit(RLIMIT_CORE, 0);
    try {
        std::string bytes;
        if (!fdio::read_all(0, bytes)) return 65;
        auto result = extract_pages_here(bytes);
        std::string out;
        if (!result) {
            out.push_back('E');
            put_u32(out, static_cast<std::uint32_t>(result.error().size()));
            out += result.error();
        } else {
            out.push_back('P');
            put_u32(out, static_cast<std::uint32_t>(result->size()));
            for (const auto& page : *result) {
                put_u32(out, static_cast<std::uint32_t>(page.size()));
                out += page;
            }
        }
        return fdio::write_all(1, out) ? 0 : 66;
    } catch (const std::bad_alloc&) {
        return 70;  // out of memory: an abnormal end
    } catch (...) {
        return 71;
    }
}

}  // namespace kelo::pdf
