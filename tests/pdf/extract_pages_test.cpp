/*
 * Checks page-range extraction from PDF fixtures, along with the Base64 coder and the offset width
 * that extraction builds on. Most tests go through extract(), which runs the command, decodes its
 * Base64 result and parses those bytes again, so the assertions look at a reloaded file and not at
 * the writer's own state. Page order and content are then read with enumerate_pages() or
 * texts_of(). The DamagedTree tests mostly call copy_pdf_pages() directly; it takes ownership of
 * the parsed document, so whatever is needed from the source has to be read before that call.
 */
#include <gtest/gtest.h>

#include "pdf_ops/pdf_document.h"

#include <qpdf/Buffer.hh>

#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <vector>

#include "pdf_ops/pdf_pages.h"
#include "pdf_ops/pdf_text.h"
#include "support/base64.h"
#include "pdf_test_util.h"

namespace kelo::pdf {
namespace {

using testing::fixture;

// The command's result carries the PDF in padded standard Base64.
std::string base64_decode(const std::string& in) { return support::base64_decode(in).value(); }

// The new PDF of a range, reloaded.
struct Extracted {
    // The decoded file. The document below is parsed from a separate copy of this string.
    std::string bytes;
    // Null when the command or the second parse failed, so each test must assert it before use.
    std::unique_ptr<PdfDocument> doc;
    // As the command reports them, both in the page numbers of the source: for 2-4 of a five-page
    // file, total is 5 and last is 4.
    std::uint32_t total = 0, last = 0;
};

// It returns a value, so it can't use the ASSERT macros, which need a void function. A failure is
// recorded with EXPECT and shows up to the caller as a null doc.
Extracted extract(const std::string& name, std::uint32_t start, std::uint32_t end) {
    Extracted e;
    auto r = run_pdf_extract_pages(fixture(name), start, end);
    EXPECT_TRUE(r.ok()) << name << " " << start << "-" << end << ": " << (r.ok() ? "" : r.error());
    if (!r.ok()) return e;
    // Padding makes the length a multiple of four; a missing "=" would show here before the
    // decoder runs.
    EXPECT_EQ(r->data.size() % 4, 0u);
    e.bytes = base64_decode(r->data);
    e.total = r->total_pages;
    e.last = r->last_page;
    Parsed p = parse_pdf_bytes(std::make_shared<const std::string>(e.bytes));
    EXPECT_TRUE(p.doc) << p.failure.reason;
    e.doc = std::move(p.doc);
    return e;
}

// The tidied text of each page, in page order. A failed extraction is recorded and yields an empty
// vector, so callers check the size before they index.
std::vector<std::string> texts_of(const std::string& bytes) {
    auto pages = extract_pages_here(bytes);
    EXPECT_TRUE(pages.ok());
    std::vector<std::string> out;
    if (pages.ok())
        for (auto& t : *pages) out.push_back(tidy_pdf_page_text(t));
    return out;
}

// Inputs of zero to six bytes pass twice through each remainder modulo three, hence through no,
// one and two padding characters. The last case gives its length because it holds a NUL, and its
// result uses "/", which tells the standard alphabet from the URL-safe one.
TEST(Base64, Rfc4648Vectors) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(support::base64_encode(in), out);
}

// Lengths around the encoder's steps (twelve bytes) and its blocks (48 KiB),
// appended after text already there: the decoder gives back every byte.
TEST(Base64, LongInputsRoundTripAcrossStepsAndBlocks) {
    // 49152 is one block of 48 KiB and 98304 is two. 98317 is two blocks plus 13 bytes, which
    // leaves one full step and a single byte for the padded tail.
    for (const std::size_t n : {11u, 12u, 13u, 25u, 49151u, 49152u, 49153u, 49154u, 98304u, 98317u, 1000001u}) {
        SCOPED_TRACE(n);
        std::string bytes(n, '\0');
        // A xorshift generator with a fixed seed: every run sees the same bytes. The seed must not
        // be zero, because shifts and xors of zero stay zero.
        std::uint32_t x = 2463534242u;
        for (auto& c : bytes) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            c = static_cast<char>(x);
        }
        std::string text = "pre";
        support::base64_append(text, bytes);
        // Every started group of three bytes takes four characters. For n = 13, (13 + 2) / 3 is 5
        // groups, so 20 characters, and 23 with the prefix.
        ASSERT_EQ(text.size(), 3 + (n + 2) / 3 * 4);
        EXPECT_EQ(text.substr(0, 3), "pre");
        // The prefix has to go first: its letters are valid Base64 and would shift every group
        // that follows.
        auto back = support::base64_decode(std::string_view(text).substr(3));
        ASSERT_TRUE(back) << back.error();
        // Comparing inside EXPECT_TRUE keeps a failure from printing both strings, which can be a
        // million bytes long.
        EXPECT_TRUE(*back == bytes);
    }
}

// The width is the number of bytes the offset needs, but at least 4, even for 0. 0xFFFFFFFF is the
// last value that fits 4; 2^32 takes 5, 2^40 takes 6 and the largest 64-bit value takes 8.
TEST(XrefStream, OffsetFieldGrowsWithTheFile) {
    EXPECT_EQ(detail::xref_offset_width(0), 4);
    EXPECT_EQ(detail::xref_offset_width(0xFFFFFFFFULL), 4);
    EXPECT_EQ(detail::xref_offset_width(0x100000000ULL), 5);
    EXPECT_EQ(detail::xref_offset_width(0x10000000000ULL), 6);
    EXPECT_EQ(detail::xref_offset_width(~0ULL), 8);
}

// Besides the limits, the table fixes which error wins. A document without pages is reported even
// for the range 0-0, and a descending range such as 9-3 is called invalid although page 9 is also
// past the end.
TEST(ExtractPages, RangeTable) {
    struct Case {
        const char* file;
        std::uint32_t start, end;
        // Compared as a whole, so the wording and the path in a message are part of what is
        // tested.
        std::string error;  // empty: success
        std::uint32_t total = 0, last = 0;
    };
    // The end is cut to the page count before the span is measured: 90-200 of 100 pages becomes
    // 90-100, 11 pages, and passes, while 70-200 becomes 70-100 and fails with 31. The end
    // 4294967295 is the largest 32-bit value, so adding one to it before the cut would wrap to 0.
    const Case cases[] = {
        {"five_pages.pdf", 3, 99, "", 5, 5},
        {"five_pages.pdf", 5, 9, "", 5, 5},
        {"five_pages.pdf", 1, 4294967295u, "", 5, 5},
        {"five_pages.pdf", 7, 9, "page range 7-9 is past the end: the PDF has 5 pages"},
        {"five_pages.pdf", 0, 0, "invalid page range 0-0: pages are 1-based and the range must not be descending"},
        {"five_pages.pdf", 0, 5, "invalid page range 0-5: pages are 1-based and the range must not be descending"},
        {"five_pages.pdf", 5, 3, "invalid page range 5-3: pages are 1-based and the range must not be descending"},
        {"five_pages.pdf", 9, 3, "invalid page range 9-3: pages are 1-based and the range must not be descending"},
        {"hundred_pages.pdf", 1, 20, "", 100, 20},
        {"hundred_pages.pdf", 1, 21, "page range 1-21 spans 21 pages; at most 20 pages per Read"},
        {"hundred_pages.pdf", 90, 200, "", 100, 100},
        {"hundred_pages.pdf", 70, 200, "page range 70-100 spans 31 pages; at most 20 pages per Read"},
        {"no_pages.pdf", 0, 0, "PDF has no pages"},
        {"no_page_tree.pdf", 1, 1, "PDF has no pages"},
        {"user_password.pdf", 1, 1,
         "PDF is password-protected: " + fixture("user_password.pdf") + ". Ask the user for an unprotected copy."},
        {"not_a_pdf.pdf", 1, 1, "cannot parse PDF " + fixture("not_a_pdf.pdf") + ": couldn't parse input"},
    };
    for (const auto& c : cases) {
        auto r = run_pdf_extract_pages(fixture(c.file), c.start, c.end);
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.start) + "-" + std::to_string(c.end));
        if (!c.error.empty()) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.error);
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->total_pages, c.total);
        EXPECT_EQ(r->last_page, c.last);
        Parsed p = parse_pdf_bytes(std::make_shared<const std::string>(base64_decode(r->data)));
        ASSERT_TRUE(p.doc);
        // The reloaded file is counted against the cut range: 3-99 of five pages ends at 5 and
        // must hold 5 - 3 + 1 = 3 pages.
        EXPECT_EQ(count_pdf_pages(*p.doc), c.last - c.start + 1);
    }
}

TEST(ExtractPages, KeepsExactlyTheRangeInOrder) {
    Extracted e = extract("five_pages.pdf", 2, 4);
    ASSERT_TRUE(e.doc);
    auto texts = texts_of(e.bytes);
    ASSERT_EQ(texts.size(), 3u);
    // rfind with position 0 can match only at the start, so this is a prefix test. Index 0 must be
    // source page 2, since the range began there.
    for (int k = 0; k < 3; ++k) EXPECT_EQ(texts[k].rfind("Page " + std::to_string(k + 2) + " of five", 0), 0u);

    // Twenty pages is the largest span allowed, here taken up to the last page of the file.
    Extracted h = extract("hundred_pages.pdf", 81, 100);
    ASSERT_TRUE(h.doc);
    auto ht = texts_of(h.bytes);
    ASSERT_EQ(ht.size(), 20u);
    EXPECT_EQ(ht.front(), "Page 81");
    EXPECT_EQ(ht.back(), "Page 100");
}

// Checks the numbering from the cross-reference table, which qpdf keeps ordered by object number:
// the numbers must run 1, 2, 3 and so on. The nested tree shows that pages are numbered in reading
// order even when they hang from different nodes.
TEST(ExtractPages, ObjectsNumberedWithoutGapsPagesInPageOrder) {
    for (const char* name : {"nested_tree.pdf", "five_pages.pdf", "xref_stream.pdf"}) {
        SCOPED_TRACE(name);
        Extracted e = extract(name, 2, 4);
        ASSERT_TRUE(e.doc);
        QPDF& q = *e.doc->qpdf;
        auto table = q.getXRefTable();
        int expected = 1;
        for (const auto& [og, entry] : table) {
            // With no gaps, the highest object number equals the size of the table. In a file with
            // a cross-reference stream the loop stops at that last object. A gap further down
            // can't hide behind this, as it would already have failed the count.
            if (e.doc->xref_stream && entry.getType() == 1 && og.getObj() == static_cast<int>(table.size())) break;
            EXPECT_EQ(og.getObj(), expected++);
            EXPECT_EQ(entry.getType(), 1);  // no object streams
        }
        auto pages = enumerate_pages(q);
        ASSERT_EQ(pages.size(), 3u);
        // Strictly rising numbers also rule out the same page object being listed twice.
        for (std::size_t i = 1; i < pages.size(); ++i) EXPECT_LT(pages[i - 1].getObjectID(), pages[i].getObjectID());
    }
}

TEST(ExtractPages, VersionAndBinaryMarkKept) {
    Extracted e = extract("hundred_pages.pdf", 1, 1);
    ASSERT_TRUE(e.doc);
    // The version and the four high bytes of the comment line must open the file at offset 0.
    EXPECT_EQ(e.bytes.rfind("%PDF-1.4\n%\xe2\xe3\xcf\xd3\n", 0), 0u);
    // No newline follows the end marker, so the last five bytes are the marker itself.
    EXPECT_EQ(e.bytes.substr(e.bytes.size() - 5), "%%EOF");
}

TEST(ExtractPages, UnfilteredStreamsCompressedFilteredOnesUntouched) {
    auto src = load_pdf(fixture("five_pages.pdf"));
    ASSERT_TRUE(src.ok());
    auto src_pages = enumerate_pages(*(*src)->qpdf);
    // Gives the stored bytes before any filter is undone, which is what must stay the same for a
    // stream that was already filtered.
    auto raw = [](QPDFObjectHandle stream) {
        auto b = stream.getRawStreamData();
        return std::string(reinterpret_cast<const char*>(b->getBuffer()), b->getSize());
    };
    // The range below starts at page 1, so index 1 means the same page in the source and in the
    // extract.
    const std::string filtered_before = raw(src_pages[1].getKey("/Contents"));

    Extracted e = extract("five_pages.pdf", 1, 2);
    ASSERT_TRUE(e.doc);
    auto pages = enumerate_pages(*e.doc->qpdf);
    ASSERT_EQ(pages.size(), 2u);
    QPDFObjectHandle first = pages[0].getKey("/Contents");
    EXPECT_TRUE(first.getDict().getKey("/Filter").isNameAndEquals("/FlateDecode"));
    // /Length has to be the size after compression; the old size would send a reader past the end
    // of the data.
    EXPECT_EQ(first.getDict().getKey("/Length").getIntValue(), static_cast<long long>(raw(first).size()));
    // The compressed data must be at least 20 bytes shorter than the source's: 100 bytes would
    // have to come down to 80 or fewer.
    EXPECT_LT(raw(first).size() + 19, raw(src_pages[0].getKey("/Contents")).size());
    EXPECT_EQ(raw(pages[1].getKey("/Contents")), filtered_before);
}

// Cuts one page out of a tree several levels deep. Inherited attributes must stay on the ancestor
// that holds them, and every /Count up to the root must match the pages that are left.
TEST(ExtractPages, NestedTreeKeepsInheritedAttributesAndFixesCounts) {
    Extracted e = extract("nested_tree.pdf", 6, 6);
    ASSERT_TRUE(e.doc);
    QPDF& q = *e.doc->qpdf;
    auto pages = enumerate_pages(q);
    ASSERT_EQ(pages.size(), 1u);
    QPDFObjectHandle page = pages[0];
    // The page has neither key itself; copying the inherited values down would be a change to the
    // page dictionary.
    EXPECT_FALSE(page.hasKey("/MediaBox"));
    EXPECT_FALSE(page.hasKey("/Rotate"));
    // Ancestors of the kept page: its own node, the node that carries the
    // rotation, the root; each now counts 1.
    QPDFObjectHandle leaf = page.getKey("/Parent");
    QPDFObjectHandle mid = leaf.getKey("/Parent");
    QPDFObjectHandle root = mid.getKey("/Parent");
    EXPECT_EQ(leaf.getKey("/Count").getIntValue(), 1);
    EXPECT_EQ(mid.getKey("/Count").getIntValue(), 1);
    EXPECT_EQ(mid.getKey("/Rotate").getIntValue(), 90);
    EXPECT_EQ(mid.getKey("/MediaBox").unparse(), "[ 0 0 500 500 ]");
    EXPECT_EQ(root.getKey("/Count").getIntValue(), 1);
    // Three steps up from the page must end at the very object the catalog names, so the parent
    // links and the catalog agree.
    EXPECT_TRUE(root.isSameObjectAs(q.getRoot().getKey("/Pages")));
    // Nodes whose pages all went stay, empty.
    int emptied = 0;
    for (auto node : {root.getKey("/Kids").getArrayItem(0), mid.getKey("/Kids").getArrayItem(0)}) {
        EXPECT_EQ(node.getKey("/Count").getIntValue(), 0);
        EXPECT_EQ(node.getKey("/Kids").getArrayNItems(), 0);
        ++emptied;
    }
    EXPECT_EQ(emptied, 2);
    // The outline item still points at the kept page.
    QPDFObjectHandle dest = q.getRoot().getKey("/Outlines").getKey("/First").getKey("/Dest");
    ASSERT_EQ(dest.getArrayNItems(), 2);
    EXPECT_TRUE(dest.getArrayItem(0).isSameObjectAs(page));
    auto texts = texts_of(e.bytes);
    ASSERT_EQ(texts.size(), 1u);
    // The newline in the prefix ends the number, so a page 60 would not match.
    EXPECT_EQ(texts[0].rfind("Nested page 6\n", 0), 0u);
}

// The bookmark's target, page 6, lies outside 1-3. Its destination goes from two items to one: the
// page reference is taken out and /Fit moves to index 0.
TEST(ExtractPages, OutlineLosesOnlyTheReferenceToARemovedPage) {
    Extracted e = extract("nested_tree.pdf", 1, 3);
    ASSERT_TRUE(e.doc);
    QPDFObjectHandle dest = e.doc->qpdf->getRoot().getKey("/Outlines").getKey("/First").getKey("/Dest");
    ASSERT_EQ(dest.getArrayNItems(), 1);
    EXPECT_TRUE(dest.getArrayItem(0).isNameAndEquals("/Fit"));
    // Content of removed pages is gone: 1 catalog, 1 font, 2 outline objects,
    // 5 page-tree nodes, 3 pages with 3 contents.
    EXPECT_EQ(e.doc->qpdf->getXRefTable().size(), 15u);
}

// A range that covers all seven pages gets no shortcut: the contents are still compressed and the
// pages still numbered in order.
TEST(ExtractPages, WholeDocumentIsStillRewritten) {
    Extracted e = extract("nested_tree.pdf", 1, 7);
    ASSERT_TRUE(e.doc);
    EXPECT_EQ(count_pdf_pages(*e.doc), 7u);
    auto pages = enumerate_pages(*e.doc->qpdf);
    for (std::size_t i = 0; i < pages.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(pages[i].getKey("/Contents").getDict().getKey("/Filter").isNameAndEquals("/FlateDecode"));
        if (i > 0) {
            EXPECT_LT(pages[i - 1].getObjectID(), pages[i].getObjectID());
        }
    }
}

// /Prev and /XRefStm are byte offsets into the old file and would lead a reader astray in the new
// one. /Filter and /DecodeParms can come from a cross-reference stream, whose dictionary doubles
// as the trailer.
TEST(ExtractPages, TrailerDropsEntriesOfTheOldFile) {
    for (const char* name : {"xref_stream.pdf", "owner_only.pdf", "five_pages.pdf"}) {
        SCOPED_TRACE(name);
        Extracted e = extract(name, 1, 2);
        ASSERT_TRUE(e.doc);
        QPDFObjectHandle trailer = e.doc->qpdf->getTrailer();
        for (const char* key : {"/Prev", "/XRefStm", "/Encrypt", "/Filter", "/DecodeParms"})
            EXPECT_FALSE(trailer.hasKey(key)) << key;
        EXPECT_TRUE(trailer.hasKey("/ID"));
        EXPECT_FALSE(e.doc->qpdf->isEncrypted());
        // Searched in the raw bytes, so an object stream would be found even if no table entry
        // pointed into it.
        EXPECT_EQ(e.bytes.find("/ObjStm"), std::string::npos);
    }
    Extracted xs = extract("xref_stream.pdf", 1, 2);
    ASSERT_TRUE(xs.doc);
    EXPECT_TRUE(xs.doc->xref_stream);
    // The widths in bytes of the three fields of an entry: type, offset, generation. 4 is the
    // smallest width xref_offset_width() gives, enough for a file this small.
    EXPECT_TRUE(xs.doc->qpdf->getTrailer().getKey("/W").unparse() == "[ 1 4 2 ]");
    EXPECT_EQ(texts_of(extract("owner_only.pdf", 2, 2).bytes).at(0).rfind("Page 2 of five", 0), 0u);
}

// The tree loops back on itself, so the walk over it must stop by itself; the cut must still find
// page 2 and write a file that counts one page.
TEST(ExtractPages, CyclicPageTreeEnds) {
    Extracted e = extract("cyclic_tree.pdf", 2, 2);
    ASSERT_TRUE(e.doc);
    EXPECT_EQ(count_pdf_pages(*e.doc), 1u);
}

TEST(ExtractPages, OutputPassesQpdfCheck) {
    if (!testing::have_qpdf_tool()) GTEST_SKIP() << "qpdf is not installed";
    const std::tuple<const char*, std::uint32_t, std::uint32_t> cases[] = {
        {"five_pages.pdf", 2, 99}, {"nested_tree.pdf", 6, 6}, {"nested_tree.pdf", 1, 7}, {"xref_stream.pdf", 3, 4},
        {"owner_only.pdf", 1, 5},  {"hundred_pages.pdf", 40, 59}, {"junk_before_header.pdf", 1, 2},
    };
    for (const auto& [name, start, end] : cases) {
        SCOPED_TRACE(name);
        Extracted e = extract(name, start, end);
        // The external tool reads from a path, so the temporary file has to live until the check
        // returns.
        testing::TempFile out(e.bytes);
        std::string report;
        EXPECT_TRUE(testing::qpdf_check_passes(out.path(), &report)) << report;
    }
}

// A damaged file whose page dictionary carries /Type /XRef (found by fuzzing):
// the extracted PDF must hold exactly the pages that were counted.

TEST(DamagedTree, PageTypedLikeACrossReferenceStreamIsKept) {
    std::ifstream in(std::string(KELO_FIXTURES_DIR) + "/pdf/damaged_page_typed_xref.pdf", std::ios::binary);
    auto bytes = std::make_shared<const std::string>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A missing fixture reads as an empty string without an exception; this stops the test before
    // the parser is blamed for it.
    ASSERT_FALSE(bytes->empty());
    Parsed parsed = parse_pdf_bytes(bytes);
    ASSERT_TRUE(parsed.doc);
    // Counted before the call below, which takes the document away.
    const std::uint32_t total = count_pdf_pages(*parsed.doc);
    // The range keeps at most 20 pages, so the equality at the end relies on a fixture with no
    // more than that.
    auto out = copy_pdf_pages(std::move(parsed.doc), 1, 20);
    ASSERT_TRUE(out.ok()) << out.error();
    Parsed again = parse_pdf_bytes(std::make_shared<const std::string>(std::move(out).value()));
    ASSERT_TRUE(again.doc);
    EXPECT_EQ(count_pdf_pages(*again.doc), total);
}

// Reduced from an input found by fuzzing: before the real header comes a
// "%PDF-" that readers pass over, and the pages' contents, written as they
// are, show "%PDF-1.4". Written at the top of the new file, the passed-over
// header would leave the next reader to take that text for the header, and
// the new file would lose its pages.
TEST(DamagedTree, HeaderPassedOverByReadersIsNotWrittenBack) {
    auto doc = load_pdf(fixture("junk_before_header.pdf"));
    ASSERT_TRUE(doc.ok()) << doc.error();
    EXPECT_EQ((*doc)->version, "1.7");
    EXPECT_EQ((*doc)->binary_mark, "\xe2\xe3\xcf\xd3");
    EXPECT_EQ(count_pdf_pages(**doc), 2u);
    const std::tuple<std::uint32_t, std::uint32_t, std::vector<std::string>> cases[] = {
        {1, 20, {"Page 1 %PDF-1.4", "Page 2 %PDF-1.4"}},
        {2, 2, {"Page 2 %PDF-1.4"}},
    };
    for (const auto& [start, end, texts] : cases) {
        SCOPED_TRACE(std::to_string(start) + "-" + std::to_string(end));
        Extracted e = extract("junk_before_header.pdf", start, end);
        ASSERT_TRUE(e.doc);
        EXPECT_EQ(e.bytes.rfind("%PDF-1.7\n%\xe2\xe3\xcf\xd3\n", 0), 0u);
        // The contents went out uncompressed, so the new file does hold a
        // second "%PDF-" for a reader to trip over.
        EXPECT_NE(e.bytes.find("%PDF-1.4", 1), std::string::npos);
        // The total counts the source's pages, so it stays 2 for the range 2-2, while the new file
        // holds one page.
        EXPECT_EQ(e.total, 2u);
        EXPECT_EQ(count_pdf_pages(*e.doc), texts.size());
        EXPECT_EQ(texts_of(e.bytes), texts);
    }
}

// A small PDF of two pages, with the catalog's entries as given.
std::shared_ptr<const std::string> two_page_pdf(const std::string& catalog, const std::string& kids) {
    auto page = [](int n, int content) {
        return std::to_string(n) + " 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " +
               std::to_string(content) + " 0 R >>\nendobj\n";
    };
    // There is no cross-reference table and no startxref, so the reader has to find the objects by
    // scanning. Objects 3 and 4 are the pages, 5 and 6 their empty contents. /Count stays 2
    // whatever the kids are, so a test can add a kid that is not a page.
    return std::make_shared<const std::string>(
        "%PDF-1.4\n1 0 obj\n<< " + catalog + " >>\nendobj\n2 0 obj\n<< /Type /Pages /Kids [" + kids +
        "] /Count 2 >>\nendobj\n" + page(3, 5) + page(4, 6) +
        "5 0 obj\n<< /Length 0 >>\nstream\n\nendstream\nendobj\n"
        "6 0 obj\n<< /Length 0 >>\nstream\n\nendstream\nendobj\n"
        "trailer\n<< /Size 7 /Root 1 0 R >>\n%%EOF\n");
}

// Pages first..first of `bytes`, reloaded.
std::unique_ptr<PdfDocument> copy_one_page(const std::shared_ptr<const std::string>& bytes, std::uint32_t first) {
    // Parsed anew on each call, because the copy consumes the document; the same bytes can
    // therefore serve several pages.
    Parsed doc = parse_pdf_bytes(bytes);
    EXPECT_TRUE(doc.doc) << doc.failure.reason;
    if (!doc.doc) return nullptr;
    auto out = copy_pdf_pages(std::move(doc.doc), first, first);
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error());
    if (!out.ok()) return nullptr;
    Parsed again = parse_pdf_bytes(std::make_shared<const std::string>(std::move(out).value()));
    EXPECT_TRUE(again.doc) << again.failure.reason;
    // The move is needed: a member of a local object is not moved implicitly on return, and a
    // unique_ptr can't be copied.
    return std::move(again.doc);
}

// Damaged files found by fuzzing: each kept the catalog out of the new file,
// which then had no pages at all.
TEST(DamagedTree, CatalogNamedAmongTheKidsIsNoPage) {
    // The catalog, object 1, sits between the two pages, so page 1 is object 3 and page 2 is
    // object 4. The loop below cuts out the page on either side of it.
    auto bytes = two_page_pdf("/Type /Catalog /Pages 2 0 R", "3 0 R 1 0 R 4 0 R");
    Parsed parsed = parse_pdf_bytes(bytes);
    ASSERT_TRUE(parsed.doc) << parsed.failure.reason;
    EXPECT_EQ(count_pdf_pages(*parsed.doc), 2u);
    for (std::uint32_t first : {1u, 2u}) {
        auto doc = copy_one_page(bytes, first);
        ASSERT_TRUE(doc);
        EXPECT_TRUE(doc->qpdf->getTrailer().getKey("/Root").isDictionary());
        EXPECT_EQ(count_pdf_pages(*doc), 1u) << "page " << first;
    }
}

// A '#' that starts no escape is kept as the reader took it; written as an
// escaped NUL it would make the next reader drop the dictionary's entries.
TEST(DamagedTree, NamesWithBrokenEscapesAreWrittenBackAsRead) {
    // In "/##Odd" the first "#" has no hex digits after it and starts no escape. "#20" and "#23"
    // are proper escapes, for a space and for "#" itself, and must survive next to the broken one.
    auto bytes = two_page_pdf("/##Odd (x) /A#20B (y) /C#23D (z) /Type /Catalog /Pages 2 0 R", "3 0 R 4 0 R");
    Parsed parsed = parse_pdf_bytes(bytes);
    ASSERT_TRUE(parsed.doc) << parsed.failure.reason;
    // The expected keys come from the reader's own view of the source, so the test asks for the
    // same reading twice and not for a particular spelling.
    const std::set<std::string> keys = parsed.doc->qpdf->getRoot().getKeys();
    auto doc = copy_one_page(bytes, 2);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->qpdf->getRoot().getKeys(), keys);
    EXPECT_EQ(count_pdf_pages(*doc), 1u);
}

}  // namespace
}  // namespace kelo::pdf
