/*
 * Builds small presentation archives in memory and checks the text that extraction gives for them.
 * slide and rels produce the XML parts; run zips them, extracts the text and flattens the outcome
 * into one string that a test can compare. The tests cover slide order, slide numbers and
 * malformed parts.
 */
#include <gtest/gtest.h>

#include "text_extract/text_extract.h"
#include "zip_builder.h"

using namespace kelo::text;
using kelo::test::make_zip;
using kelo::test::ZipFile;

namespace {

std::string slide(const std::string& text) { return "<p:sld><a:p><a:r><a:t>" + text + "</a:t></a:r></a:p></p:sld>"; }

// Adds an external relationship with the id ext after the given items, so a slide list can point
// outside the package.
std::string rels(const std::vector<std::pair<std::string, std::string>>& items) {
    std::string out = "<Relationships>";
    for (const auto& [id, target] : items) out += "<Relationship Id=\"" + id + "\" Target=\"" + target + "\"/>";
    out += "<Relationship Id=\"ext\" Target=\"http://x\" TargetMode=\"External\"/>";
    return out + "</Relationships>";
}

// Gives "(none)" when extraction has no result, and puts "SENTENCE: " before a value that is not
// document text, so a message cannot pass for slide text.
std::string run(std::vector<ZipFile> files) {
    const std::string bytes = make_zip(files);
    auto r = extract_ooxml_text(bytes);
    if (!r) return "(none)";
    return (r->is_text() ? "" : "SENTENCE: ") + r->value;
}

}  // namespace

TEST(Presentations, SlideOrderAndNumbering) {
    // The entry with a plain id and the external one take no slide number. The missing part and
    // the blank slide give no text but use up numbers 3 and 4, so the repeated r3 comes out as
    // Slide 5.
    const std::string list =
        "<p:presentation><p:sldIdLst><p:sldId id=\"256\" r:id=\"r3\"/><p:sldId id=\"r2\"/><p:sldId r:id=\"ext\"/>"
        "<p:sldId r:id=\"r2\"/><p:sldId r:id=\"gone\"/><p:sldId r:id=\"r9\"/><p:sldId r:id=\"r3\"/>"
        "</p:sldIdLst></p:presentation>";
    EXPECT_EQ(run({{"ppt/presentation.xml", list},
                   {"ppt/_rels/presentation.xml.rels",
                    rels({{"r2", "slides/slide2.xml"}, {"r3", "slides/slide3.xml"}, {"r9", "slides/slide9.xml"},
                          {"gone", "slides/missing.xml"}})},
                   {"ppt/slides/slide2.xml", slide("two")},
                   {"ppt/slides/slide3.xml", slide("three")},
                   {"ppt/slides/slide9.xml", slide("  ")},
                   {"ppt/slides/slide4.xml", slide("unlisted")}}),
              "--- Slide 1 ---\nthree\n\n--- Slide 2 ---\ntwo\n\n--- Slide 5 ---\nthree");
    // Without a resolvable slide list the numbered slide parts are read in numeric order.
    EXPECT_EQ(run({{"ppt/presentation.xml", "<p:presentation/>"},
                   {"ppt/slides/slide10.xml", slide("ten")},
                   {"ppt/slides/slide2.xml", slide("two")},
                   {"ppt/slides/slide1.xml", slide("one")}}),
              "--- Slide 1 ---\none\n\n--- Slide 2 ---\ntwo\n\n--- Slide 3 ---\nten");
    // No slides at all gives empty text, which is not the same as "(none)".
    EXPECT_EQ(run({{"ppt/presentation.xml", "<p:presentation/>"}}), "");
}

TEST(Presentations, MalformedPartsFailTheExtraction) {
    const std::string prefix = "SENTENCE: The Office file contains malformed XML: ";
    // rfind from position 0 returns 0 only if the result starts with the prefix. The readable
    // first slide does not save the extraction.
    EXPECT_EQ(run({{"ppt/presentation.xml", "<p:presentation/>"},
                   {"ppt/slides/slide1.xml", slide("fine")},
                   {"ppt/slides/slide2.xml", "<p:sld></a:p>"}})
                  .rfind(prefix, 0),
              0u);
    // A broken presentation part is an error; the numbered slides are not read in its place.
    EXPECT_EQ(run({{"ppt/presentation.xml", "<p:presentation></x>"}, {"ppt/slides/slide1.xml", slide("s")}})
                  .rfind(prefix, 0),
              0u);
    EXPECT_EQ(run({{"ppt/presentation.xml", "<p:presentation/>"},
                   {"ppt/_rels/presentation.xml.rels", "<Relationships><a></b>"}})
                  .rfind(prefix, 0),
              0u);
}
