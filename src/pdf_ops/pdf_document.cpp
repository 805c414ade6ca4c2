#include "pdf_ops/pdf_document.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <qpdf/QPDFExc.hh>

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "pdf_ops/pdf_file.h"
#include "support/log.h"
#include "support/quote.h"

namespace kelo::pdf {
namespace {

constexpr char kDefaultMark[] = "\xBB\xAD\xC0\xDE";

bool is_name(QPDFObjectHandle o, const char* name) { return o.isName() && o.getName() == name; }

constexpr std::size_t kHeaderWindow = 1024;

// Whether the "%PDF-" at `at` is followed by digits, a dot and a digit, all
// within kHeaderWindow bytes of `at`.
bool header_has_version(std::string_view bytes, std::size_t at) {
    const std::size_t end = std::min(bytes.size(), at + kHeaderWindow);
    auto digit = [&](std::size_t k) { return k < end && bytes[k] >= '0' && bytes[k] <= '9'; };
    std::size_t i = at + 5;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
    return i < end && bytes[i] == '.' && digit(i + 1);
}

}  // namespace

std::string one_line(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

void read_header(std::string_view bytes, std::string& version, std::string& binary_mark) {
    version.clear();
    binary_mark = kDefaultMark;
    // The header is the one the object library reads: the first "%PDF-" that
    // starts within the first 1024 bytes and has a version of digits, a dot
    // and digits within 1024 bytes of its '%'. The library passes over any
    // other "%PDF-" and counts its offsets from the header it took. Written
    // back, a header it passed over would be passed over again, and the next
    // "%PDF-" with a version, perhaps inside a content stream, taken for the
    // start of the new file.
    std::size_t at = 0;
    for (;; ++at) {
        at = bytes.find("%PDF-", at);
        if (at == std::string_view::npos || at >= kHeaderWindow) return;
        if (header_has_version(bytes, at)) break;
    }
    std::size_t i = at + 5;
    while (i < bytes.size() && ((bytes[i] >= '0' && bytes[i] <= '9') || bytes[i] == '.')) version.push_back(bytes[i++]);
    // The rest of the header line, then its line break.
    while (i < bytes.size() && bytes[i] != '\r' && bytes[i] != '\n') ++i;
    if (i < bytes.size() && bytes[i] == '\r') ++i;
    if (i < bytes.size() && bytes[i] == '\n') ++i;
    if (i >= bytes.size() || bytes[i] != '%') return;
    std::size_t j = i + 1;
    std::string mark;
    while (j < bytes.size() && bytes[j] != '\r' && bytes[j] != '\n') {
        if (static_cast<unsigned char>(bytes[j]) < 0x80) return;
        mark.push_back(bytes[j++]);
    }
    if (!mark.empty()) binary_mark = std::move(mark);
}

Parsed parse_pdf_bytes(std::shared_ptr<const std::string> bytes) {
    Parsed out;
    // Without a header anywhere the bytes are not a PDF; the library would
    // otherwise try to rebuild a document out of any text.
    if (bytes->find("%PDF-") == std::string::npos) {
        out.failure.reason = "couldn't parse input";
        return out;
    }
    auto doc = std::make_unique<PdfDocument>();
    doc->bytes = bytes;
    read_header(*bytes, doc->version, doc->binary_mark);
    try {
        auto q = std::make_unique<QPDF>();
        q->setSuppressWarnings(true);
        q->processMemoryFile("PDF", bytes->data(), bytes->size(), "");
        if (doc->version.empty()) doc->version = q->getPDFVersion();
        QPDFObjectHandle trailer = q->getTrailer();
        doc->xref_stream = trailer.isDictionary() && is_name(trailer.getKey("/Type"), "/XRef");
        doc->qpdf = std::move(q);
        out.doc = std::move(doc);
    } catch (const QPDFExc& e) {
        out.failure.needs_password = e.getErrorCode() == qpdf_e_password;
        out.failure.reason = one_line(e.getMessageDetail());
        if (out.failure.reason.empty()) out.failure.reason = one_line(e.what());
    } catch (const std::exception& e) {
        out.failure.reason = one_line(e.what());
    }
    return out;
}

Result<std::unique_ptr<PdfDocument>> load_pdf(const std::string& path) {
    PdfRead read = read_pdf_file(path);
    if (read.failure) {
        // The object library calls every failed read an "IO error".
        if (read.failure->os_error != 0) return err(fmt::format("cannot parse PDF {}: IO error", quote::path(path)));
        if (read.failure->nul_in_path) return err(read.failure->text);
        return err(fmt::format("cannot parse PDF {}: {}", quote::path(path), read.failure->text));
    }
    auto bytes = std::make_shared<std::string>(std::move(read.bytes));
    Parsed parsed = parse_pdf_bytes(std::move(bytes));
    if (parsed.failure.needs_password) {
        KLOG(Warn, "pdf_ops", "PDF is encrypted and requires a password");
        return err(fmt::format("PDF is password-protected: {}. Ask the user for an unprotected copy.", quote::path(path)));
    }
    if (!parsed.doc) return err(fmt::format("cannot parse PDF {}: {}", quote::path(path), parsed.failure.reason));
    return std::move(parsed.doc);
}

std::vector<QPDFObjectHandle> enumerate_pages(QPDF& qpdf) {
    std::vector<QPDFObjectHandle> pages;
    QPDFObjectHandle trailer = qpdf.getTrailer();
    if (!trailer.isDictionary()) return pages;
    QPDFObjectHandle root = trailer.getKey("/Root");
    if (!root.isDictionary()) return pages;
    QPDFObjectHandle top = root.getKey("/Pages");
    if (!top.isDictionary()) return pages;

    // The catalog is never a page, even where a damaged Kids array names it:
    // taken as one, a range without it would drop the document's root.
    std::set<QPDFObjGen> seen;
    if (root.isIndirect()) seen.insert(root.getObjGen());
    if (top.isIndirect()) seen.insert(top.getObjGen());
    // Depth-first, children in Kids order: a stack of (node's Kids, next index).
    struct Frame {
        QPDFObjectHandle kids;
        int next;
    };
    std::vector<Frame> stack;
    QPDFObjectHandle kids = top.getKey("/Kids");
    if (kids.isArray()) stack.push_back({kids, 0});
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next >= f.kids.getArrayNItems()) {
            stack.pop_back();
            continue;
        }
        QPDFObjectHandle kid = f.kids.getArrayItem(f.next++);
        if (!kid.isIndirect()) continue;
        if (!seen.insert(kid.getObjGen()).second) continue;
        if (!kid.isDictionary()) continue;
        QPDFObjectHandle type = kid.getKey("/Type");
        QPDFObjectHandle sub = kid.getKey("/Kids");
        if (is_name(type, "/Pages") || (!is_name(type, "/Page") && sub.isArray())) {
            if (sub.isArray()) stack.push_back({sub, 0});
            continue;
        }
        pages.push_back(kid);
    }
    return pages;
}

std::uint32_t count_pdf_pages(const PdfDocument& doc) {
    return static_cast<std::uint32_t>(enumerate_pages(*doc.qpdf).size());
}

}  // namespace kelo::pdf
