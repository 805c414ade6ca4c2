/*
 * Turns a range of PDF pages into tidy UTF-8 text, with the extraction left to a separate worker
 * process. The bytes read from the path go to an extractor that returns the text of the whole
 * document page by page; the range is then cut out, tidied and made valid UTF-8. The default
 * extractor hands the document over through a file descriptor and decodes a length-prefixed
 * answer. Ordinary refusals come back as an error Result, while a worker that crashes, times out
 * or answers badly raises an exception, which extract_pdf_text turns into one fixed message.
 */
#include "pdf_ops/pdf_text.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "pdf_ops/pdf_file.h"
#include "pdf_ops/subprocess.h"
#include "support/utf8.h"

#include "support/fd_io.h"
#include "support/quote.h"

namespace kelo::pdf {
namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of s without its trailing white space (read from the end).
std::size_t trimmed_end(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        unsigned char last = static_cast<unsigned char>(s[end - 1]);
        if (last < 0x80) {
            if (!is_white_space(last)) break;
            --end;
            continue;
        }
        // The start of the sequence that ends here.
        std::size_t begin = end - 1;
        while (begin > 0 && end - begin < 4 && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) --begin;
        // The gathered bytes are trimmed only if they decode as one whole white space character:
        // C2 A0, for example, goes in one step as U+00A0. Anything else ends the trimming and is
        // kept.
        std::size_t len = 0;
        char32_t c = utf8::decode_one(s.substr(begin, end - begin), &len);
        if (len != end - begin || !is_white_space(c)) break;
        end = begin;
    }
    return end;
}

std::size_t leading_space(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t len = 0;
        char32_t c = utf8::decode_one(s.substr(i), &len);
        if (!is_white_space(c)) break;
        i += len;
    }
    return i;
}

bool get_u32(std::string_view in, std::size_t& at, std::uint32_t& v) {
    // With `at` past the end the subtraction wraps to a huge value, so it is the second test that
    // refuses that case.
    if (in.size() - at < 4 || at > in.size()) return false;
    v = 0;
    // Least significant byte first: 02 01 00 00 gives 258.
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{static_cast<unsigned char>(in[at + i])} << (8 * i);
    at += 4;
    return true;
}

// The worker's answer: 'P', a count, then each page's length and bytes; or
// 'E', a length and the error's description.
bool decode_answer(std::string_view in, Result<std::vector<std::string>>& out) {
    if (in.empty()) return false;
    std::size_t at = 1;
    std::uint32_t n = 0;
    if (!get_u32(in, at, n)) return false;
    if (in[0] == 'E') {
        if (in.size() - at != n) return false;
        out = err(std::string(in.substr(at)));
        return true;
    }
    if (in[0] != 'P') return false;
    std::vector<std::string> pages;
    for (std::uint32_t k = 0; k < n; ++k) {
        std::uint32_t len = 0;
        if (!get_u32(in, at, len) || in.size() - at < len) return false;
        pages.emplace_back(in.substr(at, len));
        at += len;
    }
    // Leftover bytes make the answer malformed. One page "Hi" takes 1 + 4 + 4 + 2 = 11 bytes, so
    // `at` must be 11 here. `out` is assigned only once the whole answer has been accepted.
    if (at != in.size()) return false;
    out = std::move(pages);
    return true;
}

}  // namespace

// Trims the end of each line, keeps one blank line of each run, then trims both ends of the whole:
// "a \n\n\n\nb\n" becomes "a\n\nb".
std::string tidy_pdf_page_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    int blank_run = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line = nl == std::string_view::npos ? text.substr(pos) : text.substr(pos, nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        line = line.substr(0, trimmed_end(line));  // takes a CR before the LF as well
        if (line.empty()) {
            if (++blank_run > 1) continue;
        } else {
            blank_run = 0;
        }
        out.append(line);
        out.push_back('\n');
    }
    std::string_view all(out);
    std::size_t lead = leading_space(all);
    all.remove_prefix(lead);
    all = all.substr(0, trimmed_end(all));
    return std::string(all);
}

Result<PdfTextResult> extract_pdf_text(std::string_view bytes, std::uint32_t start, std::uint32_t end,
                                       const PageTextExtractor& extractor) {
    // `start` is unsigned, so 0 wraps to the largest value and is refused whatever `end` is. 3-2
    // fails because 2 >= 2, while 3-3 passes.
    if (start - 1 >= end)
        return err(fmt::format(
            "invalid page range {}-{}: pages are 1-based and the range must not be descending", start, end));
    std::vector<std::string> pages;
    try {
        auto got = extractor(bytes);
        if (!got) return err(fmt::format("cannot extract text: {}", got.error()));
        pages = std::move(got).value();
    } catch (...) {
        // WorkerCrashed and any other exception stop here, so a failed worker reaches the caller
        // as an error Result like the rest.
        return err(kTextCrashed);
    }
    const auto total = static_cast<std::uint32_t>(pages.size());
    if (total == 0) return err("PDF has no pages");
    if (start > total)
        return err(fmt::format("page range {}-{} is past the end: the PDF has {} pages", start, end, total));
    PdfTextResult out;
    out.total_pages = total;
    // An `end` past the document is cut back rather than refused: 3-50 of 10 pages yields pages 3
    // to 10, eight texts.
    out.last_page = std::min(end, total);
    out.page_texts.reserve(out.last_page - start + 1);
    for (std::uint32_t p = start; p <= out.last_page; ++p)
        {
        std::string text = tidy_pdf_page_text(pages[p - 1]);
        if (!utf8::is_valid(text)) text = utf8::to_valid_lossy(text);
        out.page_texts.push_back(std::move(text));
    }
    return out;
}

Result<PdfTextResult> run_pdf_extract_text(std::string path, std::uint32_t start, std::uint32_t end,
                                           const PageTextExtractor& extractor) {
    PdfRead read = read_pdf_file(path);
    if (read.failure) {
        // A refused path is reported with its own text alone; the other failures are prefixed with
        // the quoted path.
        if (read.failure->nul_in_path) return err(read.failure->text);
        const std::string why = read.failure->os_error != 0
                                    ? std::system_category().message(read.failure->os_error)
                                    : read.failure->text;
        return err(fmt::format("cannot read {}: {}", quote::path(path), why));
    }
    const std::string& bytes = read.bytes;
    return extract_pdf_text(bytes, start, end, extractor);
}

Result<PdfTextResult> run_pdf_extract_text(std::string path, std::uint32_t start, std::uint32_t end) {
    return run_pdf_extract_text(std::move(path), start, end,
                                [](std::string_view bytes) { return extract_pages_in_worker(bytes); });
}

std::string pdf_worker_path() {
    // An empty variable counts as unset, and the worker beside the running executable is used.
    if (const char* env = std::getenv("KELO_PDF_WORKER"); env != nullptr && *env != '\0') return env;
    return executable_dir() + "/kelo-pdf-worker";
}

Result<std::vector<std::string>> extract_pages_in_worker(std::string_view bytes, const WorkerLimits& limits) {
    // The document goes to the worker as an anonymous in-memory file.
    int fd = ::memfd_create("kelo-pdf-input", MFD_CLOEXEC);
    if (fd < 0) return err(fmt::format("cannot pass the document to the PDF worker: {}", std::system_category().message(errno)));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // Writing leaves the offset at the end of the file; without the rewind, a plain read from this
    // descriptor would find no data.
    if (!fdio::write_all(fd, bytes) || ::lseek(fd, 0, SEEK_SET) != 0)
        return err(fmt::format("cannot pass the document to the PDF worker: {}", std::system_category().message(errno)));

    // The allowance grows with the size of the document until memory_ceiling caps it.
    const std::uint64_t memory =
        std::min(limits.memory_ceiling, limits.memory_base + limits.memory_per_byte * std::uint64_t{bytes.size()});
    // The cast drops fractions of a second, so the added one keeps this figure above limits.time:
    // 1500 ms gives 2. run_child gets the exact time as its own limit.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limits.time).count() + 1;
    auto run = run_child({pdf_worker_path(), "text", std::to_string(memory), std::to_string(seconds)}, fd, limits.time);
    if (!run) return err(fmt::format("the PDF text worker could not run: {}", run.error()));
    // From here on a bad ending is thrown, not returned, which keeps it apart from an error the
    // worker itself describes in an 'E' answer. The closer still releases the descriptor.
    if (run->timed_out) throw WorkerCrashed("the PDF text worker ran out of time");
    if (!run->exited || run->exit_code != 0) throw WorkerCrashed("the PDF text worker ended abnormally");
    Result<std::vector<std::string>> out = std::vector<std::string>{};
    if (!decode_answer(run->output, out)) throw WorkerCrashed("the PDF text worker gave a malformed answer");
    return out;
}

}  // namespace kelo::pdf
