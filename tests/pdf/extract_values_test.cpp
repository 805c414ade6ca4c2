// The values of an extract: every object it keeps reads back as the source
// had it, whether the object is direct or indirect and whatever its kind.
#include <gtest/gtest.h>

#include "pdf_ops/pdf_document.h"

#include <qpdf/Buffer.hh>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pdf_ops/pdf_pages.h"
#include "support/base64.h"
#include "pdf_test_util.h"

namespace kelo::pdf {
namespace {

using testing::fixture;

// The bytes as stored in the file, with filters still applied.
std::string raw_data(QPDFObjectHandle stream) {
    auto b = stream.getRawStreamData();
    return std::string(reinterpret_cast<const char*>(b->getBuffer()), b->getSize());
}

// The bytes after the general-purpose filters such as Flate are undone. qpdf throws for a stream
// it can't decode at this level, so this is kept for streams the cut itself compressed.
std::string decoded_data(QPDFObjectHandle stream) {
    auto b = stream.getStreamData(qpdf_dl_generalized);
    return std::string(reinterpret_cast<const char*>(b->getBuffer()), b->getSize());
}

// Only a reference can match. The set holds object numbers of the source, so it must be asked
// about source objects; the copy numbers its objects anew.
bool refers_to(QPDFObjectHandle o, const std::set<QPDFObjGen>& set) {
    return o.isIndirect() && set.count(o.getObjGen()) != 0;
}

// Walks a source object and its copy in an extract side by side, following
// references in both, and lists where they differ. What the cut changes on
// purpose is left out: the references to removed pages (from an array the
// first one to each such page, from a dictionary every entry), the Count of
// page-tree nodes when pages went, the Length of streams, the Filter of a
// stream the cut compressed (its decoded data must equal the source's data).
class SameValues {
public:
    explicit SameValues(std::set<QPDFObjGen> removed_pages) : removed_(std::move(removed_pages)) {}

    // The entry point: everything else is reached from the trailer by following references. The
    // keys left out describe the layout of a file or of its cross-reference stream, which the new
    // file has its own values for.
    void trailers(QPDFObjectHandle source, QPDFObjectHandle copy) {
        dictionaries(source, copy, "trailer",
                     {"/Size", "/Prev", "/XRefStm", "/Encrypt", "/Type", "/W", "/Index", "/Filter", "/DecodeParms",
                      "/Length"});
    }

    // Each entry starts with the path to the spot, built up on the way down, such as
    // "trailer/Root/Pages/Kids[0]".
    std::vector<std::string> differences;
    // Lets the test notice a walk that ended early, which would otherwise pass with no
    // differences.
    int compared = 0;  // objects and values compared

private:
    void differ(const std::string& where, const std::string& what) { differences.push_back(where + ": " + what); }

    void values(QPDFObjectHandle a, QPDFObjectHandle b, const std::string& where) {
        ++compared;
        // An indirect object is compared in full only at its first meeting. Later meetings just
        // check that the copy leads to the same partner, so shared objects stay shared and loops
        // such as /Parent end. A reference that resolves to null is not paired.
        if (a.isIndirect() && !a.isNull()) {
            const QPDFObjGen og = a.getObjGen();
            auto it = paired_.find(og);
            if (it != paired_.end()) {
                if (!b.isIndirect() || !(it->second == b.getObjGen()))
                    differ(where, "the object " + og.unparse(' ') + " is not the one met before");
                return;
            }
            // Recorded before the descent, or a loop back to this object would recurse without
            // end. A direct copy is stored as the empty id, which accepts it once but reports the
            // next meeting, where sharing was lost.
            paired_[og] = b.isIndirect() ? b.getObjGen() : QPDFObjGen();
        }
        // The code tells integers from reals, so a 1 that came back as 1.0 is a difference. Past
        // this point both sides are of one kind and a single test on the source picks the branch
        // for both.
        if (a.getTypeCode() != b.getTypeCode()) {
            differ(where, "kind differs: " + a.unparseResolved() + " against " + b.unparseResolved());
            return;
        }
        if (a.isStream()) {
            // The source decides how to compare. A stream with a filter must keep its stored bytes
            // and its /Filter; one without may have been compressed, so the copy is decoded first
            // and the two filter keys are ignored.
            const bool had_filter = a.getDict().hasKey("/Filter");
            std::set<std::string> skip{"/Length"};
            if (!had_filter) skip.insert({"/Filter", "/DecodeParms"});
            dictionaries(a.getDict(), b.getDict(), where, skip);
            const std::string copied = had_filter ? raw_data(b) : decoded_data(b);
            if (raw_data(a) != copied) differ(where, "stream data differs");
        } else if (a.isDictionary()) {
            std::set<std::string> skip;
            // With nothing removed, the counts have no reason to change and are compared like any
            // other value.
            if (!removed_.empty() && a.getKey("/Type").isNameAndEquals("/Pages")) skip.insert("/Count");
            dictionaries(a, b, where, skip);
        } else if (a.isArray()) {
            // Kept for this one array. With page p removed, [p /Fit p] is expected as [/Fit p]:
            // the first reference is skipped, the second takes its place in the comparison.
            std::set<QPDFObjGen> dropped;
            // Position in the copy; it falls behind the source index by one for each skipped
            // reference.
            int j = 0;
            const int n = a.getArrayNItems(), m = b.getArrayNItems();
            for (int i = 0; i < n; ++i) {
                QPDFObjectHandle item = a.getArrayItem(i);
                if (refers_to(item, removed_) && dropped.insert(item.getObjGen()).second) continue;
                // Checked before the access, since the copy may have run out of items.
                if (j >= m) {
                    differ(where, "array is shorter than " + a.unparse());
                    return;
                }
                values(item, b.getArrayItem(j), where + "[" + std::to_string(j) + "]");
                ++j;
            }
            if (j != m) differ(where, "array has more than " + a.unparse() + ": " + b.unparse());
        } else if (a.unparseResolved() != b.unparseResolved()) {
            // The resolved text gives the value even when one side is a reference; plain unparse
            // would give the object number there, which differs between the files.
            differ(where, a.unparseResolved() + " became " + b.unparseResolved());
        }
    }

    void dictionaries(QPDFObjectHandle a, QPDFObjectHandle b, const std::string& where,
                      const std::set<std::string>& skip) {
        // Keys that must survive: those not skipped whose value is not a direct reference to a
        // removed page. Arrays that mention such a page keep their key and are cut in values().
        // qpdf's getKeys leaves out entries that are null, so null and absent count as equal.
        std::set<std::string> expected;
        for (const auto& key : a.getKeys())
            if (skip.count(key) == 0 && !refers_to(a.getKey(key), removed_)) expected.insert(key);
        std::set<std::string> got;
        for (const auto& key : b.getKeys())
            if (skip.count(key) == 0) got.insert(key);
        // A mismatch doesn't end the comparison; the keys both sides have are still followed, so
        // one run lists more than the first difference.
        if (expected != got) differ(where, "keys differ: " + a.unparse() + " against " + b.unparse());
        for (const auto& key : expected)
            if (got.count(key) != 0) values(a.getKey(key), b.getKey(key), where + key);
    }

    const std::set<QPDFObjGen> removed_;
    // Source object to its partner in the copy, kept for the whole walk.
    std::map<QPDFObjGen, QPDFObjGen> paired_;
};

// Bookmark titles in outline order, depth first; the bytes as stored.
std::vector<std::string> outline_titles(QPDF& q) {
    std::vector<std::string> titles;
    // Indirect items are visited once, so a /Next or /First that points back can't keep the loop
    // going.
    std::set<QPDFObjGen> met;
    std::vector<QPDFObjectHandle> todo{q.getRoot().getKey("/Outlines").getKey("/First")};
    while (!todo.empty()) {
        QPDFObjectHandle item = todo.back();
        todo.pop_back();
        if (!item.isDictionary() || (item.isIndirect() && !met.insert(item.getObjGen()).second)) continue;
        // The placeholder holds the item's position, so a lost title shows as a difference and not
        // as a shorter list.
        titles.push_back(item.getKey("/Title").isString() ? item.getKey("/Title").getStringValue() : "(no title)");
        // The stack hands back the last item first, so /First goes in after /Next to come out
        // before it. An item A with a child A1 and a sibling B gives A, A1, B.
        todo.push_back(item.getKey("/Next"));
        todo.push_back(item.getKey("/First"));
    }
    return titles;
}

// Null after a recorded failure; the caller has to assert the result.
std::unique_ptr<PdfDocument> reload(const std::string& bytes) {
    Parsed p = parse_pdf_bytes(std::make_shared<const std::string>(bytes));
    EXPECT_TRUE(p.doc) << p.failure.reason;
    return std::move(p.doc);
}

// Page numbers are 1-based and the end is included.
struct Case {
    const char* file;
    std::uint32_t start, end;
};

// The fixtures whose navigation lives in indirect objects (written as pdfTeX
// writes it, and again by qpdf into object streams), and the other fixtures
// whole, which must come back just as complete.
const Case kCases[] = {
    {"indirect_values.pdf", 1, 3},
    {"indirect_values.pdf", 2, 2},
    {"indirect_values.pdf", 3, 3},
    {"indirect_values_xref_stream.pdf", 1, 3},
    {"indirect_values_xref_stream.pdf", 1, 1},
    {"five_pages.pdf", 1, 5},
    {"nested_tree.pdf", 1, 7},
    {"nested_tree.pdf", 6, 6},
    {"xref_stream.pdf", 1, 5},
    {"owner_only.pdf", 1, 5},
};

// Loads the source separately from the command, which opens the file by its path, and compares the
// two from the trailer down.
TEST(ExtractValues, EveryKeptObjectReadsBackAsTheSourceHadIt) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.start) + "-" + std::to_string(c.end));
        auto source = load_pdf(fixture(c.file));
        ASSERT_TRUE(source.ok()) << source.error();
        QPDF& sq = *(*source)->qpdf;
        std::set<QPDFObjGen> removed;
        auto pages = enumerate_pages(sq);
        // Pages are numbered from 1 and stored from 0. For the range 2-2 of three pages the set
        // gets the objects of pages 1 and 3.
        for (std::size_t p = 1; p <= pages.size(); ++p)
            if (p < c.start || p > c.end) removed.insert(pages[p - 1].getObjGen());

        auto r = run_pdf_extract_pages(fixture(c.file), c.start, c.end);
        ASSERT_TRUE(r.ok()) << r.error();
        const std::string bytes = support::base64_decode(r->data).value();
        auto copy = reload(bytes);
        ASSERT_TRUE(copy);
        QPDF& cq = *copy->qpdf;

        SameValues same(removed);
        same.trailers(sq.getTrailer(), cq.getTrailer());
        // An empty list of differences means something only if the walk got well into the
        // document.
        EXPECT_GT(same.compared, 20);
        for (const auto& d : same.differences) ADD_FAILURE() << d;

        // Reads both outlines on their own, so the order and number of bookmarks are checked
        // without relying on the pairing above.
        EXPECT_EQ(outline_titles(cq), outline_titles(sq));

        testing::TempFile out(bytes);
        std::string report;
        EXPECT_TRUE(testing::qpdf_check_passes(out.path(), &report)) << report;
    }
}

// The fixture holds what the comparison above relies on: titles, labels and
// names in indirect objects of every kind, which a cut to one page keeps.
TEST(ExtractValues, NavigationOfOnePageExtractIsWhole) {
    for (const char* file : {"indirect_values.pdf", "indirect_values_xref_stream.pdf"}) {
        SCOPED_TRACE(file);
        auto r = run_pdf_extract_pages(fixture(file), 2, 2);
        ASSERT_TRUE(r.ok()) << r.error();
        auto copy = reload(support::base64_decode(r->data).value());
        ASSERT_TRUE(copy);
        QPDF& q = *copy->qpdf;
        QPDFObjectHandle root = q.getRoot();

        // The second and third titles contain NUL bytes, so their lengths, 12 and 16, are given.
        // The second is UTF-16 with its byte order mark; its literal is split before "d", which is
        // a hex digit and would otherwise be read as part of the escape.
        const std::vector<std::string> titles{"Chapter 1: (parens) and \\backslash",
                                              std::string("\xFE\xFF\x00\xC4\x00n\x00" "d\x00 \x03\xA9", 12),
                                              std::string("Bin\0ary \xFF\x80 title", 16)};
        EXPECT_EQ(outline_titles(q), titles);
        EXPECT_EQ(root.getKey("/Outlines").getKey("/Count").getIntValue(), 3);

        // The array alternates a zero-based page index and its label, so items 2 and 3 are the
        // second pair: from index 2 on, prefix "App-" starting at 7. It is kept as it was,
        // although the extract has a single page.
        QPDFObjectHandle nums = root.getKey("/PageLabels").getKey("/Nums");
        ASSERT_EQ(nums.getArrayNItems(), 4);
        EXPECT_EQ(nums.getArrayItem(2).getIntValue(), 2);
        QPDFObjectHandle third = nums.getArrayItem(3);
        EXPECT_EQ(third.getKey("/St").getIntValue(), 7);
        EXPECT_EQ(third.getKey("/P").getUTF8Value(), "App-");

        QPDFObjectHandle leaf = root.getKey("/Names").getKey("/Dests").getKey("/Kids").getArrayItem(0);
        // The limits are the first and last name of the leaf. They must still fit the names below,
        // which stay even where their page went.
        QPDFObjectHandle limits = leaf.getKey("/Limits");
        ASSERT_EQ(limits.getArrayNItems(), 2);
        EXPECT_EQ(limits.getArrayItem(0).getStringValue(), "chapter.1");
        EXPECT_EQ(limits.getArrayItem(1).getStringValue(), "chapter.3");
        // Names and values alternate: name i is at 2 * i and its destination at 2 * i + 1, so item
        // 3 belongs to "chapter.2" and item 1 to "chapter.1".
        QPDFObjectHandle names = leaf.getKey("/Names");
        ASSERT_EQ(names.getArrayNItems(), 6);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(names.getArrayItem(2 * i).getStringValue(), "chapter." + std::to_string(i + 1));
        // The kept page's destination keeps its page; the others lose theirs.
        QPDFObjectHandle page = enumerate_pages(q).at(0);
        EXPECT_TRUE(names.getArrayItem(3).getKey("/D").getArrayItem(0).isSameObjectAs(page));
        EXPECT_EQ(names.getArrayItem(3).getKey("/D").getArrayItem(2).getIntValue(), 700);
        EXPECT_EQ(names.getArrayItem(1).unparseResolved(), "[ /Fit ]");

        // The second bookmark points at the kept page, so all five items must still be there,
        // including the null at the end, which counts as an item of the array.
        QPDFObjectHandle xyz = root.getKey("/Outlines").getKey("/First").getKey("/Next").getKey("/Dest");
        ASSERT_EQ(xyz.getArrayNItems(), 5);
        EXPECT_TRUE(xyz.getArrayItem(0).isSameObjectAs(page));
        // A real is read as its text here, so "72.50" would fail. The next value, -0.25, is exact
        // in binary and can be compared as a number.
        EXPECT_EQ(xyz.getArrayItem(2).getRealValue(), "72.5");
        EXPECT_EQ(xyz.getArrayItem(3).getNumericValue(), -0.25);
        EXPECT_TRUE(xyz.getArrayItem(4).isNull());

        EXPECT_TRUE(root.getKey("/PageMode").isNameAndEquals("/UseOutlines"));
        QPDFObjectHandle prefs = root.getKey("/ViewerPreferences");
        // The kinds are checked first, so the two reads below are made on real booleans.
        ASSERT_TRUE(prefs.getKey("/DisplayDocTitle").isBool() && prefs.getKey("/HideToolbar").isBool());
        EXPECT_TRUE(prefs.getKey("/DisplayDocTitle").getBoolValue());
        EXPECT_FALSE(prefs.getKey("/HideToolbar").getBoolValue());
        QPDFObjectHandle info = q.getTrailer().getKey("/Info");
        EXPECT_EQ(info.getKey("/Title").getStringValue(), "Indirect values");
        EXPECT_TRUE(info.getKey("/Trapped").isNameAndEquals("/False"));
        // The space, the parenthesis, the slash and the byte 0xE9 have to be written as "#"
        // escapes in a name; this compares the name after the reader has undone them.
        EXPECT_TRUE(info.getKey("/Kind").isNameAndEquals("/Indirect name(/\xE9"));
        // 2^32, one more than 32 unsigned bits can hold, so a passage through a 32-bit integer
        // would change it.
        EXPECT_EQ(info.getKey("/Big").getIntValue(), 4294967296LL);
    }
}

}  // namespace
}  // namespace kelo::pdf
