// The text extraction that the worker process runs.
#include <sys/resource.h>
#include <unistd.h>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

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

// Documents of fewer pages than twice this are read by one thread.
constexpr int kPagesPerThread = 16;
constexpr int kMaxTextThreads = 4;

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
    const int count = doc->pages();
    std::vector<std::string> pages(static_cast<std::size_t>(std::max(count, 0)));
    // Long documents are read by several threads at once, each over its own
    // run of pages with its own copy of the document (one document is not to
    // be used by two threads). The text ends before the first page that cannot
    // be opened, as it would when read in one go.
    const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
    const int shares = std::min({static_cast<int>(hardware), kMaxTextThreads, count / kPagesPerThread});
    std::atomic<int> first_missing{count};
    const auto read_run = [&](poppler::document& d, int begin, int end) {
        for (int i = begin; i < end && i < first_missing.load(); ++i) {
            std::unique_ptr<poppler::page> page(d.create_page(i));
            if (!page) {
                int seen = first_missing.load();
                while (i < seen && !first_missing.compare_exchange_weak(seen, i)) {
                }
                return;
            }
            poppler::byte_array utf8 = page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
            pages[static_cast<std::size_t>(i)].assign(utf8.data(), utf8.size());
        }
    };
    if (shares <= 1) {
        read_run(*doc, 0, count);
    } else {
        const int share = (count + shares - 1) / shares;
        std::vector<std::exception_ptr> failures(static_cast<std::size_t>(shares));
        std::vector<std::thread> helpers;
        const auto read_share = [&](int k) {
            try {
                std::unique_ptr<poppler::document> own(
                    poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
                if (!own || own->is_locked() || own->pages() != count)
                    throw std::runtime_error("the document reads differently a second time");
                read_run(*own, k * share, std::min(count, (k + 1) * share));
            } catch (...) {
                failures[static_cast<std::size_t>(k)] = std::current_exception();
            }
        };
        for (int k = 1; k < shares; ++k) {
            try {
                helpers.emplace_back(read_share, k);
            } catch (const std::system_error&) {
                read_share(k);
            }
        }
        try {
            read_run(*doc, 0, std::min(count, share));
        } catch (...) {
            failures[0] = std::current_exception();
        }
        for (auto& t : helpers) t.join();
        // A share that failed (the copies of the document can need more
        // memory than the worker may have) is no reason to fail what one
        // thread can read: the document is read again in one go, and what
        // fails then is the answer.
        const bool failed =
            std::any_of(failures.begin(), failures.end(), [](const std::exception_ptr& f) { return f != nullptr; });
        if (failed) {
            failures.clear();
            first_missing = count;
            read_run(*doc, 0, count);
        }
    }
    pages.resize(static_cast<std::size_t>(first_missing.load()));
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
