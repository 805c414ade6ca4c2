#include <gtest/gtest.h>

#include "text_extract/text_assembly.h"
#include "text_extract/text_extract.h"

using namespace kelo::text;

namespace {

// The Office and compound-file readers are other modules; these tests tell
// which reader a file reached by the answers that only that reader gives.
TEST(ExtractDocumentText, RoutingByLeadingBytes) {
    const std::string zip_sig("PK\x03\x04", 4);
    const std::string cfb_sig("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
    const TextExtractResult plain_three = extract_document_text("a.docx", "PK\x03");
    EXPECT_TRUE(plain_three.is_text());
    EXPECT_EQ(plain_three.value, "PK\x03");
    EXPECT_EQ(extract_document_text("a.txt", "").value, "");
    EXPECT_EQ(extract_document_text("a.txt", "abcd").value, "abcd");

    // Exactly the ZIP signature: the Office reader answers (never plain text).
    const TextExtractResult zip = extract_document_text("a.txt", zip_sig);
    EXPECT_NE(zip.value, zip_sig);

    // A compound file goes to its reader whatever its name.
    const TextExtractResult cfb = extract_document_text("notes.txt", cfb_sig + std::string(504, '\0'));
    EXPECT_NE(cfb.value, describe_unsupported_file("notes.txt"));

    // RTF: exact, case-sensitive signature at the very start.
    EXPECT_EQ(extract_document_text("a.doc", "{\\rtf").value, "");
    EXPECT_EQ(extract_document_text("a.doc", "{\\rtf1 Hi}").value, "Hi");
    EXPECT_EQ(extract_document_text("a.rtf", "{\\RTF1 Hi}").value, "{\\RTF1 Hi}");
    EXPECT_EQ(extract_document_text("a.rtf", "\xEF\xBB\xBF{\\rtf1 Hi}").value, "{\\rtf1 Hi}");
    EXPECT_EQ(extract_document_text("a.rtf", "\n{\\rtf1 Hi}").value, "\n{\\rtf1 Hi}");
}

TEST(ExtractDocumentText, PlainTextIsNeverCut) {
    std::string big(MAX_EXTRACTED_TEXT_BYTES + 1000, 'a');
    const TextExtractResult r = extract_document_text("big.txt", big);
    ASSERT_TRUE(r.is_text());
    EXPECT_EQ(r.value.size(), big.size());
}

TEST(ExtractDocumentText, RtfTextIsBounded) {
    std::string rtf = "{\\rtf1 ";
    rtf += std::string(MAX_EXTRACTED_TEXT_BYTES + 10, 'b');
    rtf += "}";
    const TextExtractResult r = extract_document_text("big.rtf", rtf);
    ASSERT_TRUE(r.is_text());
    EXPECT_EQ(r.value, std::string(MAX_EXTRACTED_TEXT_BYTES, 'b') + std::string(TRUNCATION_NOTE));
}

TEST(BoundExtractedText, CutsOnCharacterBoundaries) {
    const std::size_t max = MAX_EXTRACTED_TEXT_BYTES;
    EXPECT_EQ(bound_extracted_text(std::string(max, 'x')).size(), max);

    // Bytes max-1 and max form one two-byte character.
    std::string two(max - 1, 'x');
    two += "\xC3\xA9";
    ASSERT_EQ(two.size(), max + 1);
    const std::string cut = bound_extracted_text(two);
    EXPECT_EQ(cut.size(), 8388678u);
    EXPECT_EQ(cut, std::string(max - 1, 'x') + std::string(TRUNCATION_NOTE));

    // A four-byte character straddling the limit.
    std::string four(max - 2, 'x');
    four += "\xF0\x9F\x98\x80";
    EXPECT_EQ(bound_extracted_text(four), std::string(max - 2, 'x') + std::string(TRUNCATION_NOTE));

    // A character ending exactly at the limit stays.
    std::string exact(max - 3, 'x');
    exact += "\xE2\x82\xAC" "yy";
    EXPECT_EQ(bound_extracted_text(exact), std::string(max - 3, 'x') + "\xE2\x82\xAC" + std::string(TRUNCATION_NOTE));
}

}  // namespace
