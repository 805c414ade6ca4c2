#include "pdf_ops/pdf_pages.h"
#include "pdf_ops/pdf_document.h"

#include <qpdf/Buffer.hh>
#include <qpdf/QPDFExc.hh>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "support/base64.h"
#include "support/quote.h"

namespace kelo::pdf {
namespace {

bool is_name(QPDFObjectHandle o, const char* name) { return o.isName() && o.getName() == name; }

// Objects reachable from the trailer, with the references to the pages being
// removed taken out on the way (from an array its first reference to each such
// page, from a dictionary every entry that refers to one). A removed page is
// not entered, so what only it reached is not reachable any more. Stream
// lengths are written anew, so a stream's Length is not followed.
class Pruner {
public:
    Pruner(const std::set<QPDFObjGen>& removed) : removed_(removed) {}

    void run(QPDFObjectHandle trailer) {
        visit_direct(trailer, /*is_trailer=*/true);
        while (!pending_.empty()) {
            QPDFObjectHandle o = pending_.back();
            pending_.pop_back();
            if (o.isStream()) {
                visit_direct(o.getDict(), false, /*stream_dict=*/true);
            } else {
                visit_direct(o, false);
            }
        }
    }

    std::vector<QPDFObjectHandle> reached;

private:
    bool refers_to_removed(QPDFObjectHandle o) const {
        return o.isIndirect() && removed_.count(o.getObjGen()) != 0;
    }

    void reach(QPDFObjectHandle o) {
        if (!o.isIndirect()) return;
        QPDFObjGen og = o.getObjGen();
        if (removed_.count(og) != 0) return;
        if (!seen_.insert(og).second) return;
        // A reference to an object that does not exist is left dangling.
        if (o.isNull()) return;
        reached.push_back(o);
        pending_.push_back(o);
    }

    void visit_direct(QPDFObjectHandle o, bool is_trailer, bool stream_dict = false) {
        if (o.isArray()) {
            std::set<QPDFObjGen> dropped;
            int n = o.getArrayNItems();
            for (int i = 0; i < n;) {
                QPDFObjectHandle item = o.getArrayItem(i);
                if (refers_to_removed(item) && dropped.insert(item.getObjGen()).second) {
                    o.eraseItem(i);
                    --n;
                    continue;
                }
                follow(item);
                ++i;
            }
        } else if (o.isDictionary()) {
            for (const std::string& key : o.getKeys()) {
                if (stream_dict && key == "/Length") continue;
                if (is_trailer && key == "/Encrypt") continue;
                QPDFObjectHandle value = o.getKey(key);
                if (refers_to_removed(value)) {
                    o.removeKey(key);
                    continue;
                }
                follow(value);
            }
        }
    }

    void follow(QPDFObjectHandle o) {
        if (o.isIndirect())
            reach(o);
        else if (o.isArray() || o.isDictionary())
            visit_direct(o, false);
    }

    const std::set<QPDFObjGen>& removed_;
    std::set<QPDFObjGen> seen_;
    std::vector<QPDFObjectHandle> pending_;
};

// Lowers Count on each node from `parent` upwards; ends at a Parent that is
// missing, not a reference or not a dictionary, and at a node met before.
void lower_counts(QPDFObjectHandle parent) {
    std::set<QPDFObjGen> met;
    while (parent.isIndirect() && parent.isDictionary()) {
        if (!met.insert(parent.getObjGen()).second) break;
        QPDFObjectHandle count = parent.getKey("/Count");
        if (count.isInteger()) parent.replaceKey("/Count", QPDFObjectHandle::newInteger(count.getIntValue() - 1));
        parent = parent.getKey("/Parent");
    }
}

// Name objects in the file's syntax. The object library reads a '#' that
// starts no escape as a NUL in the name; that NUL goes back out as the '#' it
// was, since no reader accepts an escaped NUL.
void put_name(std::string& out, const std::string& name) {
    static const char* hex = "0123456789ABCDEF";
    out.push_back('/');
    for (std::size_t i = 1; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c == 0) {
            out.push_back('#');
            continue;
        }
        bool delimiter = c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' ||
                         c == '}' || c == '/' || c == '%' || c == '#';
        if (c < 0x21 || c > 0x7E || delimiter) {
            out.push_back('#');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
}

struct NewId {
    int number;
    int generation;
};

class Writer {
public:
    explicit Writer(const std::map<QPDFObjGen, NewId>& ids) : ids_(ids) {}

    void value(std::string& out, QPDFObjectHandle o, bool top = false) {
        if (!top && o.isIndirect()) {
            auto it = ids_.find(o.getObjGen());
            if (it == ids_.end()) {
                out += "null";
            } else {
                out += fmt::format("{} {} R", it->second.number, it->second.generation);
            }
            return;
        }
        if (o.isArray()) {
            out.push_back('[');
            int n = o.getArrayNItems();
            for (int i = 0; i < n; ++i) {
                if (i > 0) out.push_back(' ');
                value(out, o.getArrayItem(i));
            }
            out.push_back(']');
        } else if (o.isDictionary()) {
            dictionary(out, o, {});
        } else if (o.isName()) {
            put_name(out, o.getName());
        } else if (o.isNull() || o.isStream()) {
            out += "null";
        } else {
            // Strings, numbers and booleans. On the handle of an indirect
            // object (an object's own body) unparse() gives its reference.
            out += o.unparseResolved();
        }
    }

    // A dictionary without the keys in `skip`, then `extra` (already in file syntax).
    void dictionary(std::string& out, QPDFObjectHandle d, const std::set<std::string>& skip,
                    const std::string& extra = {}) {
        out += "<<";
        for (const std::string& key : d.getKeys()) {
            if (skip.count(key) != 0) continue;
            put_name(out, key);
            out.push_back(' ');
            value(out, d.getKey(key));
        }
        out += extra;
        out += ">>";
    }

private:
    const std::map<QPDFObjGen, NewId>& ids_;
};

// The old file's cross-reference and object streams, and its linearization
// parameters, describe the old layout and are not written. Only the real
// things count: streams of those types, and a linearization dictionary that
// is no node of the page tree. A damaged page that merely carries such a
// /Type is still written, so the page count of the new file stays right.
bool skipped_on_write(QPDFObjectHandle o) {
    if (o.isStream()) {
        QPDFObjectHandle type = o.getDict().getKey("/Type");
        return is_name(type, "/XRef") || is_name(type, "/ObjStm");
    }
    if (!o.isDictionary()) return false;
    return is_name(o.getKey("/Type"), "/Linearized") && !o.hasKey("/Parent");
}

std::string stream_data(QPDFObjectHandle stream) {
    auto buf = stream.getRawStreamData();
    return std::string(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
}

// Compressed form when it saves more than 19 bytes.
bool deflate_best(const std::string& in, std::string& out) {
    uLongf size = compressBound(static_cast<uLong>(in.size()));
    out.resize(size);
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(in.data()),
                  static_cast<uLong>(in.size()), 9) != Z_OK)
        return false;
    out.resize(size);
    return out.size() + 19 < in.size();
}

void put_be(std::string& out, std::uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

Result<std::string> save(PdfDocument& doc, std::vector<QPDFObjectHandle>& objects,
                         const std::map<QPDFObjGen, NewId>& ids, int highest) {
    Writer w(ids);
    std::string out;
    out += "%PDF-" + doc.version + "\n%" + doc.binary_mark + "\n";

    struct Slot {
        std::uint64_t offset = 0;
        int generation = 0;
        bool used = false;
    };
    std::vector<Slot> slots(static_cast<std::size_t>(highest) + 2);
    std::vector<QPDFObjectHandle*> by_number(static_cast<std::size_t>(highest) + 1, nullptr);
    for (auto& o : objects) by_number[static_cast<std::size_t>(ids.at(o.getObjGen()).number)] = &o;

    for (int n = 1; n <= highest; ++n) {
        QPDFObjectHandle* o = by_number[static_cast<std::size_t>(n)];
        if (o == nullptr || skipped_on_write(*o)) continue;
        const NewId& id = ids.at(o->getObjGen());
        slots[static_cast<std::size_t>(n)] = {out.size(), id.generation, true};
        out += fmt::format("{} {} obj\n", n, id.generation);
        if (o->isStream()) {
            std::string data = stream_data(*o);
            w.dictionary(out, o->getDict(), {"/Length"}, fmt::format("/Length {}", data.size()));
            out += "\nstream\n";
            out += data;
            out += "\nendstream";
        } else {
            w.value(out, *o, /*top=*/true);
        }
        out += "\nendobj\n";
    }

    QPDFObjectHandle trailer = doc.qpdf->getTrailer();
    std::uint64_t xref_at = out.size();
    if (!doc.xref_stream) {
        if (xref_at > 9999999999ULL) return err("cannot write extracted PDF: file too large for a cross-reference table");
        out += fmt::format("xref\n0 {}\n", highest + 1);
        out += "0000000000 65535 f\r\n";
        for (int n = 1; n <= highest; ++n) {
            const Slot& s = slots[static_cast<std::size_t>(n)];
            if (s.used)
                out += fmt::format("{:010} {:05} n\r\n", s.offset, s.generation);
            else
                out += "0000000000 00000 f\r\n";
        }
        out += "trailer\n";
        w.dictionary(out, trailer, {"/Size", "/Prev", "/XRefStm", "/Encrypt"},
                     fmt::format("/Size {}", highest + 1));
    } else {
        const int xref_number = highest + 1;
        slots[static_cast<std::size_t>(xref_number)] = {xref_at, 0, true};
        const int width = detail::xref_offset_width(xref_at);
        std::string rows;
        rows.reserve(static_cast<std::size_t>(xref_number + 1) * static_cast<std::size_t>(width + 3));
        put_be(rows, 0, 1);
        put_be(rows, 0, width);
        put_be(rows, 65535, 2);
        for (int n = 1; n <= xref_number; ++n) {
            const Slot& s = slots[static_cast<std::size_t>(n)];
            put_be(rows, s.used ? 1 : 0, 1);
            put_be(rows, s.used ? s.offset : 0, width);
            put_be(rows, s.used ? static_cast<std::uint64_t>(s.generation) : 0, 2);
        }
        out += fmt::format("{} 0 obj\n", xref_number);
        w.dictionary(out, trailer,
                     {"/Size", "/Prev", "/XRefStm", "/Encrypt", "/Type", "/Filter", "/DecodeParms", "/W", "/Index",
                      "/Length"},
                     fmt::format("/Type /XRef /Size {} /W [1 {} 2] /Index [0 {}] /Length {}", xref_number + 1, width,
                                 xref_number + 1, rows.size()));
        out += "\nstream\n";
        out += rows;
        out += "\nendstream\nendobj\n";
    }
    out += fmt::format("\nstartxref\n{}\n%%EOF", xref_at);
    return out;
}

Result<std::string> copy_checked(PdfDocument& doc, std::uint32_t start, std::uint32_t end) {
    QPDF& q = *doc.qpdf;
    std::vector<QPDFObjectHandle> pages = enumerate_pages(q);
    const auto total = static_cast<std::uint32_t>(pages.size());
    if (total == 0) return err("PDF has no pages");
    if (start - 1 >= end)
        return err(fmt::format(
            "invalid page range {}-{}: pages are 1-based and the range must not be descending", start, end));
    if (start > total)
        return err(fmt::format("page range {}-{} is past the end: the PDF has {} pages", start, end, total));
    const std::uint32_t last = std::min(total, end);
    const std::uint32_t count = last - start + 1;
    if (count > MAX_PAGES_PER_READ)
        return err(fmt::format("page range {}-{} spans {} pages; at most {} pages per Read", start, last, count,
                               MAX_PAGES_PER_READ));

    // Pages outside the range leave the tree; the numbers were taken before any went.
    std::set<QPDFObjGen> removed;
    std::vector<QPDFObjectHandle> parents;
    for (std::uint32_t p = 1; p <= total; ++p) {
        if (p >= start && p <= last) continue;
        QPDFObjectHandle page = pages[p - 1];
        removed.insert(page.getObjGen());
        parents.push_back(page.getKey("/Parent"));
    }
    Pruner pruner(removed);
    pruner.run(q.getTrailer());
    for (auto& parent : parents) lower_counts(parent);
    std::vector<QPDFObjectHandle> objects = std::move(pruner.reached);

    // Numbers: page objects first take their own identifiers in page order,
    // then every object is numbered 1..N in order of its identifier.
    std::vector<QPDFObjGen> all;
    all.reserve(objects.size());
    for (auto& o : objects) all.push_back(o.getObjGen());
    std::sort(all.begin(), all.end());
    std::map<QPDFObjGen, int> position;
    for (std::size_t i = 0; i < all.size(); ++i) position[all[i]] = static_cast<int>(i) + 1;

    std::map<QPDFObjGen, QPDFObjGen> moved;  // page identifier -> identifier it takes
    std::vector<QPDFObjGen> page_order;
    for (auto& page : enumerate_pages(q))
        if (position.count(page.getObjGen()) != 0) page_order.push_back(page.getObjGen());
    std::vector<QPDFObjGen> page_sorted = page_order;
    std::sort(page_sorted.begin(), page_sorted.end());
    for (std::size_t k = 0; k < page_order.size(); ++k) moved[page_order[k]] = page_sorted[k];

    std::map<QPDFObjGen, NewId> ids;
    for (const auto& og : all) {
        auto m = moved.find(og);
        QPDFObjGen target = m == moved.end() ? og : m->second;
        ids[og] = NewId{position.at(target), target.getGen()};
    }

    // Streams stored without a filter are compressed when that pays.
    for (auto& o : objects) {
        if (!o.isStream()) continue;
        QPDFObjectHandle dict = o.getDict();
        if (dict.hasKey("/Filter")) continue;
        std::string raw = stream_data(o);
        std::string packed;
        if (!deflate_best(raw, packed)) continue;
        o.replaceStreamData(packed, QPDFObjectHandle::newName("/FlateDecode"), QPDFObjectHandle::newNull());
        dict.replaceKey("/Length", QPDFObjectHandle::newInteger(static_cast<long long>(packed.size())));
    }

    auto saved = save(doc, objects, ids, static_cast<int>(all.size()));
    if (!saved) return saved;
    if (saved->empty()) return err("extracted PDF is empty");
    return saved;
}

}  // namespace

namespace detail {
int xref_offset_width(std::uint64_t largest_offset) {
    int width = 4;
    while (width < 8 && (largest_offset >> (8 * width)) != 0) ++width;
    return width;
}
}  // namespace detail

Result<std::string> copy_pdf_pages(std::unique_ptr<PdfDocument> doc, std::uint32_t start, std::uint32_t end) {
    try {
        return copy_checked(*doc, start, end);
    } catch (const std::exception& e) {
        return err(fmt::format("cannot write extracted PDF: {}", one_line(e.what())));
    }
}

Result<std::uint32_t> run_pdf_page_count(std::string path) {
    auto doc = load_pdf(path);
    if (!doc) return std::move(doc).take_error();
    try {
        return count_pdf_pages(**doc);
    } catch (const std::exception& e) {
        return err(fmt::format("cannot parse PDF {}: {}", quote::path(path), one_line(e.what())));
    }
}

Result<ExtractedPages> run_pdf_extract_pages(std::string path, std::uint32_t start, std::uint32_t end) {
    auto doc = load_pdf(path);
    if (!doc) return std::move(doc).take_error();
    std::uint32_t total = 0;
    try {
        total = count_pdf_pages(**doc);
    } catch (const std::exception& e) {
        return err(fmt::format("cannot parse PDF {}: {}", quote::path(path), one_line(e.what())));
    }
    const std::uint32_t last = std::min(total, end);
    auto bytes = copy_pdf_pages(std::move(*doc), start, end);
    if (!bytes) return std::move(bytes).take_error();
    ExtractedPages out;
    out.data = support::base64_encode(*bytes);
    out.total_pages = total;
    out.last_page = last;
    return out;
}

}  // namespace kelo::pdf
