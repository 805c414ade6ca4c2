/*
 * Checks the ZIP reader and the Office package layer on top of it, mostly with archives from
 * make_zip that are then damaged byte by byte. Opening a package finds faults in the directory and
 * end record, while faults in a single entry show up when read_office_part reads it. The later
 * tests cover part names, the read budget that a package carries from one read to the next,
 * numbered parts and relationships.
 */
#include <gtest/gtest.h>

#include "text_extract/ooxml/package.h"
#include "text_extract/zip/zip_reader.h"
#include "zip_builder.h"

using namespace kelo::text;
using kelo::test::make_zip;
using kelo::test::ZipFile;

namespace {

// Turns the outcome into one string, so a package that opens by mistake shows up as a mismatch in
// the comparison.
std::string open_error(const std::string& bytes) {
    auto p = open_office_package(bytes);
    return p ? std::string("(opened)") : p.error();
}

// Overwrites four bytes in place, low byte first, so the positions of later fields do not move.
void patch32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void patch16(std::string& s, std::size_t at, std::uint32_t v) {
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}

}  // namespace

TEST(ZipArchive, CorruptArchivesGiveExactTexts) {
    const std::string good = make_zip({{"a.xml", "<a/>"}});
    // make_zip writes no archive comment, so the end record is exactly the last 22 bytes.
    const std::size_t eocd = good.size() - 22;
    // The directory has a single entry: 46 fixed bytes and the 5 of "a.xml".
    const std::size_t cd = eocd - (46 + 5);
    struct Case {
        const char* what;
        std::string bytes;
        std::string want;
    };
    std::vector<Case> cases;
    // Twenty bytes are fewer than an end record needs, so none can be found.
    cases.push_back({"truncated", good.substr(0, 20), "invalid Zip archive: Could not find EOCD"});
    {
        std::string b = good;
        // Bytes 4 and 5 of the end record hold the disk number.
        patch16(b, eocd + 4, 1);
        cases.push_back({"multi-disk", b, "invalid Zip archive: Multi-disk ZIP files are not supported"});
    }
    {
        std::string b = good;
        // Bytes 16 to 19 hold the directory's start. Moved to the end record itself, they leave no
        // room for the 51 bytes of the directory.
        patch32(b, eocd + 16, static_cast<std::uint32_t>(eocd));
        cases.push_back({"cd offset", b, "invalid Zip archive: Invalid central directory size or offset"});
    }
    {
        std::string b = good;
        // Both entry counts claim 65,535 entries, far more than 51 bytes can hold.
        patch16(b, eocd + 8, 0xFFFF);
        patch16(b, eocd + 10, 0xFFFF);
        cases.push_back({"entry count", b, "invalid Zip archive: Invalid central directory size or offset"});
    }
    {
        std::string b = good;
        b[cd] = 'X';
        cases.push_back({"cd signature", b, "invalid Zip archive: Invalid Central Directory header"});
    }
    {
        std::string b = good;
        // Announces a comment of 500 bytes although the file ends right after this field.
        patch16(b, eocd + 20, 500);
        cases.push_back({"comment", b, "invalid Zip archive: EOCD comment exceeds file boundary"});
    }
    {
        std::string b = good;
        // Bytes 42 to 45 of the directory entry hold the position of its local header, which must
        // lie before the directory.
        patch32(b, cd + 42, static_cast<std::uint32_t>(cd));
        cases.push_back(
            {"local after cd", b, "invalid Zip archive: A local file entry can't start after the central directory"});
    }
    for (const auto& c : cases) {
        EXPECT_EQ(open_error(c.bytes), "The Office file appears to be corrupted: " + c.want) << c.what;
    }
    // An archive without entries is valid and opens.
    EXPECT_EQ(open_error(make_zip({})), "(opened)");
}

// Each archive here opens without an error, because its directory is still readable; the fault
// appears when the part is read. Faults in the headers are reported as a corrupted file, and
// faults in the data name the part.
TEST(ZipArchive, EntryOpenAndReadFaults) {
    const std::string xml = "<w:document>hello</w:document>";
    struct Case {
        const char* what;
        std::string bytes;
        std::string want;
    };
    std::vector<Case> cases;
    // The last value sets the encryption bit in the flags. The data itself stays readable, so the
    // flag alone causes the refusal.
    cases.push_back({"encrypted", make_zip({{"word/document.xml", xml, true, 1}}),
                     "The Office file appears to be corrupted: unsupported Zip archive: Password required to decrypt file"});
    {
        std::string b = make_zip({{"word/document.xml", xml, false}});
        b[0] = 'X';
        cases.push_back({"local header", b,
                         "The Office file appears to be corrupted: invalid Zip archive: Invalid local file header"});
    }
    {
        std::string b = make_zip({{"word/document.xml", xml, false}});
        // The method is at byte 8 of the local header and at byte 10 of the directory entry. Both
        // are changed so that the two headers agree.
        patch16(b, 8, 12);  // local method
        // Steps back over the 22-byte end record and the directory entry, whose name
        // "word/document.xml" has 17 bytes.
        const std::size_t cd = b.size() - 22 - (46 + 17);
        patch16(b, cd + 10, 12);
        cases.push_back({"method", b,
                         "The Office file appears to be corrupted: unsupported Zip archive: Compression method not supported"});
    }
    {
        std::string b = make_zip({{"word/document.xml", xml, false}});
        // The stored data starts at 30 + 17, so this turns the "d" of "<w:d" into "D". The length
        // stays the same, and only the checksum can tell.
        b[30 + 17 + 3] ^= 0x20;  // one data byte
        cases.push_back({"crc", b, "Failed to read word/document.xml from the Office file: Invalid checksum"});
    }
    {
        std::string b = make_zip({{"word/document.xml", std::string(2000, 'x'), true}});
        // In deflate the low three bits of the first byte describe the first block, and all ones
        // is a reserved block type, so decoding fails at once.
        for (std::size_t i = 30 + 17; i < 30 + 17 + 8; ++i) b[i] = static_cast<char>(0xFF);
        cases.push_back({"deflate", b, "Failed to read word/document.xml from the Office file: corrupt deflate stream"});
    }
    for (const auto& c : cases) {
        auto p = open_office_package(c.bytes);
        ASSERT_TRUE(p) << c.what << ": " << p.error();
        PartRead r = read_office_part(*p, "word/document.xml");
        EXPECT_TRUE(r.failed()) << c.what;
        EXPECT_EQ(r.text(), c.want) << c.what;
        // A failed read takes nothing from the package budget.
        EXPECT_EQ(p->remaining_budget, OFFICE_PACKAGE_BUDGET) << c.what;
    }
}

TEST(OfficePackage, NamesNormaliseAndLaterEntriesWin) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Backslashes become slashes, all leading slashes go and ASCII letters are lowered, while
    // other letters such as "Ä" keep their case.
    for (const Case& c : {Case{"\\Word\\Document.XML", "word/document.xml"}, Case{"//xl/Workbook.xml", "xl/workbook.xml"},
                          Case{"///docProps/app.xml", "docprops/app.xml"}, Case{"/", ""}, Case{"", ""},
                          Case{"Ä/B.xml", "Ä/b.xml"}}) {
        EXPECT_EQ(normalize_part_name(c.in), c.out) << c.in;
    }
    // The first two names are equal once normalised, and x.xml appears twice as it is. The literal
    // in bom.xml is split because "abc" would otherwise be read as more hex digits, and nul.xml
    // gives its length because the text would end at the zero byte.
    auto bytes = make_zip({{"word/document.xml", "first"}, {"Word/Document.xml", "second"}, {"x.xml", "1"},
                           {"x.xml", "2"},
                           {"bom.xml", "\xEF\xBB\xBF" "abc"}, {"nul.xml", std::string("a\0b", 3)}});
    auto p = open_office_package(bytes);
    ASSERT_TRUE(p);
    EXPECT_TRUE(has_office_part(*p, "/WORD/document.xml"));
    EXPECT_EQ(read_office_part(*p, "word/document.xml").text(), "second");
    EXPECT_EQ(read_office_part(*p, "x.xml").text(), "2");
    // A missing part is absent, which callers can tell apart from a part that failed to read.
    EXPECT_TRUE(read_office_part(*p, "missing.xml").absent());
    // Parts that are not plain UTF-8 go through the text decoding.
    EXPECT_EQ(read_office_part(*p, "bom.xml").text(), "abc");
    PartRead nul = read_office_part(*p, "nul.xml");
    EXPECT_TRUE(nul.failed());
    EXPECT_EQ(nul.value.rfind("Binary file (.xml), not a text file.", 0), 0u);
}

TEST(OfficePackage, BudgetCapsEachPartAndThePackage) {
    // The limit is inclusive: a part of exactly this size is read, and one byte more is refused.
    const std::string big(OFFICE_PART_LIMIT, 'a');
    auto bytes = make_zip({{"exact.xml", big}, {"over.xml", big + "a"}, {"empty.xml", ""}, {"small.xml", "abc"}});
    auto p = open_office_package(bytes);
    ASSERT_TRUE(p);
    PartRead over = read_office_part(*p, "over.xml");
    EXPECT_EQ(over.text(), std::string(kTooLargeSentence));
    // The refused part is not charged; the accepted one below is charged its full size.
    EXPECT_EQ(p->remaining_budget, OFFICE_PACKAGE_BUDGET);
    EXPECT_EQ(read_office_part(*p, "exact.xml").text().size(), big.size());
    EXPECT_EQ(p->remaining_budget, OFFICE_PACKAGE_BUDGET - OFFICE_PART_LIMIT);
    // With 2 bytes left, the 3-byte part is refused with the same sentence as a part over its own
    // limit.
    p->remaining_budget = 2;
    EXPECT_EQ(read_office_part(*p, "small.xml").text(), std::string(kTooLargeSentence));
    p->remaining_budget = 0;
    PartRead empty = read_office_part(*p, "empty.xml");
    // An empty part costs nothing, so it is still read as text when the budget is zero.
    EXPECT_EQ(empty.kind, PartRead::Kind::Text);
    EXPECT_EQ(empty.text(), "");
    p->remaining_budget = 10;
    EXPECT_EQ(read_office_part(*p, "small.xml").text(), "abc");
    EXPECT_EQ(read_office_part(*p, "small.xml").text(), "abc");
    // Reading the same part twice is charged twice: 10 - 3 - 3 = 4.
    EXPECT_EQ(p->remaining_budget, 4u);
}

TEST(OfficePackage, NumberedParts) {
    std::vector<ZipFile> files;
    for (const char* n : {"word/header1.xml", "word/header10.xml", "word/header2.xml", "word/header.xml",
                          "word/headera.xml", "word/header-1.xml", "word/header1.xml.rels", "word/headers/header3.xml",
                          "word/header007.xml", "word/header+3.xml", "word/header100000000000000000000.xml",
                          "Word/Header4.XML"}) {
        files.push_back({n, "x"});
    }
    const std::string bytes = make_zip(files);
    auto p = open_office_package(bytes);
    ASSERT_TRUE(p);
    // The parts are sorted by number, so 10 follows 7, and the names come back normalised. "+3"
    // and "007" count as 3 and 7. Names with no number, a negative one, one too large to hold,
    // another ending or a further folder are left out.
    EXPECT_EQ(collect_numbered_parts(*p, "word/header"),
              (std::vector<std::string>{"word/header1.xml", "word/header2.xml", "word/header+3.xml",
                                        "word/header4.xml", "word/header007.xml", "word/header10.xml"}));
    EXPECT_TRUE(collect_numbered_parts(*p, "word/footer").empty());
}

TEST(OfficePackage, RelationshipTargets) {
    struct Case {
        const char* source;
        const char* target;
        const char* want;
    };
    // Targets are resolved from the folder of the source part. Going up past the root stops there,
    // so three steps up from ppt/slides still give a.xml. A leading slash starts from the root,
    // but just one is removed, so "//x.xml" keeps the other. Letter case is kept.
    for (const Case& c : {Case{"ppt/slides/slide1.xml", "../slideLayouts/slideLayout2.xml", "ppt/slideLayouts/slideLayout2.xml"},
                          Case{"ppt/slides/slide1.xml", "../../../a.xml", "a.xml"},
                          Case{"ppt/slides/slide1.xml", "./notes//x.xml", "ppt/slides/notes/x.xml"},
                          Case{"ppt/slides/slide1.xml", "/ppt/slides/slide2.xml", "ppt/slides/slide2.xml"},
                          Case{"word/document.xml", "media/image1.png", "word/media/image1.png"},
                          Case{"word/document.xml", "//x.xml", "/x.xml"}, Case{"word/document.xml", "", "word"},
                          Case{"word/document.xml", "/", ""}, Case{"document.xml", "a/b.xml", "a/b.xml"}}) {
        EXPECT_EQ(resolve_relationship_target(c.source, c.target), c.want) << c.target;
    }
    // r1 appears twice and the later target wins, even though its element has a prefix. r2 is left
    // out as external, r3 stays because "external" in small letters does not match, and r4 has no
    // target. That leaves two entries.
    const std::string rels =
        "<?xml version=\"1.0\"?><Relationships xmlns=\"x\">"
        "<Relationship Id=\"r1\" Target=\"slides/slide1.xml\"/>"
        "<Relationship Id=\"r2\" Target=\"http://x\" TargetMode=\"External\"/>"
        "<Relationship Id=\"r3\" Target=\"a.xml\" TargetMode=\"external\"/>"
        "<Relationship Id=\"r4\"/>"
        "<p:Relationship Id=\"r1\" Target=\"slides/slide9.xml\"/>"
        "</Relationships>";
    const std::string bytes = make_zip({{"ppt/_rels/presentation.xml.rels", rels}});
    auto p = open_office_package(bytes);
    ASSERT_TRUE(p);
    auto map = read_part_relationships(*p, "ppt/presentation.xml");
    ASSERT_TRUE(map) << map.error();
    EXPECT_EQ(map->size(), 2u);
    EXPECT_EQ(map->at("r1"), "ppt/slides/slide9.xml");
    EXPECT_EQ(map->at("r3"), "ppt/a.xml");
    // A part without a relationships file gives an empty map and no error.
    auto none = read_part_relationships(*p, "word/document.xml");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    // For a part at the root, the relationships file is in _rels at the root, and the leading
    // slash of "/x.xml" makes no difference.
    const std::string bad_bytes = make_zip({{"_rels/x.xml.rels", "<Relationships><a></b></Relationships>"}});
    auto bad = open_office_package(bad_bytes);
    auto r = read_part_relationships(*bad, "/x.xml");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("The Office file contains malformed XML: ", 0), 0u) << r.error();
}
