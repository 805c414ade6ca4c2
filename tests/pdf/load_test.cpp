/*
 * Checks how load_pdf turns a path into a parsed document or a single error sentence, and what can
 * be read from the document afterwards. Fixture files go through load_pdf; failures are compared
 * by their whole text, or by prefix where the reason comes from the library. Documents that load
 * are handed to count_pdf_pages, and run_pdf_page_count repeats the count from the path alone, so
 * the two ways must agree. read_header is tried on plain byte strings, with no file involved.
 */
#include <gtest/gtest.h>

#include "pdf_ops/pdf_document.h"
#include "pdf_ops/pdf_pages.h"
#include "pdf_test_util.h"
#include "support/log.h"

namespace kelo::pdf {
namespace {

using testing::fixture;

TEST(LoadPdf, FailureTexts) {
    struct Case {
        std::string path;
        std::string text;
    };
    // A missing file and a directory both end as "IO error", while a file that opens but is no PDF
    // ends as a parse error. A needed password has a sentence of its own, without the "cannot
    // parse PDF" prefix.
    const Case cases[] = {
        {"", "cannot parse PDF : IO error"},
        {fixture("does_not_exist.pdf"), "cannot parse PDF " + fixture("does_not_exist.pdf") + ": IO error"},
        {std::string(KELO_FIXTURES_DIR) + "/pdf", "cannot parse PDF " + std::string(KELO_FIXTURES_DIR) + "/pdf: IO error"},
        {fixture("not_a_pdf.pdf"), "cannot parse PDF " + fixture("not_a_pdf.pdf") + ": couldn't parse input"},
        {fixture("empty.pdf"), "cannot parse PDF " + fixture("empty.pdf") + ": couldn't parse input"},
        {fixture("user_password.pdf"),
         "PDF is password-protected: " + fixture("user_password.pdf") + ". Ask the user for an unprotected copy."},
    };
    for (const auto& c : cases) {
        auto doc = load_pdf(c.path);
        ASSERT_FALSE(doc.ok()) << c.path;
        EXPECT_EQ(doc.error(), c.text);
    }
}

TEST(LoadPdf, DamagedFileGivesTheLibrarysOneLineReason) {
    const std::string path = fixture("truncated.pdf");
    auto doc = load_pdf(path);
    ASSERT_FALSE(doc.ok());
    const std::string prefix = "cannot parse PDF " + path + ": ";
    // rfind with position 0 can match only at the very start, so this is a starts-with test;
    // anything else gives npos.
    ASSERT_EQ(doc.error().rfind(prefix, 0), 0u) << doc.error();
    EXPECT_GT(doc.error().size(), prefix.size());
    EXPECT_EQ(doc.error().find('\n'), std::string::npos);
}

TEST(LoadPdf, PathIsUsedAsReceived) {
    // A relative path with a doubled slash stays exactly as it came.
    const std::string odd = std::string(KELO_FIXTURES_DIR) + "//pdf/user_password.pdf";
    // The refusal repeats the path, so joining the two slashes into one would show up in the
    // comparison.
    auto doc = load_pdf(odd);
    ASSERT_FALSE(doc.ok());
    EXPECT_EQ(doc.error(), "PDF is password-protected: " + odd + ". Ask the user for an unprotected copy.");
}

TEST(LoadPdf, NeedingAPasswordLogsTheWarning) {
    // The capture has to exist before the load, or the warning would be logged unseen.
    log::ScopedCapture capture;
    auto doc = load_pdf(fixture("user_password.pdf"));
    EXPECT_FALSE(doc.ok());
    EXPECT_TRUE(capture.contains(log::Level::Warn, "PDF is encrypted and requires a password"));
}

TEST(LoadPdf, PageCounts) {
    // A document with no pages, or with no page tree at all, still loads and counts 0. The cyclic
    // tree must come to an end with its 2 pages counted.
    const std::pair<const char*, std::uint32_t> cases[] = {
        {"five_pages.pdf", 5},  {"hundred_pages.pdf", 100}, {"nested_tree.pdf", 7},
        {"xref_stream.pdf", 5}, {"owner_only.pdf", 5},      {"no_pages.pdf", 0},
        {"no_page_tree.pdf", 0}, {"cyclic_tree.pdf", 2},
    };
    for (const auto& [name, count] : cases) {
        auto doc = load_pdf(fixture(name));
        ASSERT_TRUE(doc.ok()) << name << ": " << doc.error();
        EXPECT_EQ(count_pdf_pages(**doc), count) << name;
        auto job = run_pdf_page_count(fixture(name));
        ASSERT_TRUE(job.ok()) << name;
        EXPECT_EQ(*job, count) << name;
    }
}

TEST(LoadPdf, HeaderVersionAndBinaryMark) {
    auto doc = load_pdf(fixture("hundred_pages.pdf"));
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ((*doc)->version, "1.4");
    EXPECT_EQ((*doc)->binary_mark, "\xe2\xe3\xcf\xd3");
    EXPECT_FALSE((*doc)->xref_stream);

    auto xs = load_pdf(fixture("xref_stream.pdf"));
    ASSERT_TRUE(xs.ok());
    EXPECT_TRUE((*xs)->xref_stream);

    struct Case {
        std::string bytes, version, mark;
    };
    // The mark BB AD C0 DE is the expected result wherever the header offers no usable one, even
    // when no version was found. The last two rows test the limit: after 1023 spaces the header
    // starts at offset 1023, the last of the first 1024 bytes, and counts; after 1024 spaces it
    // starts one byte too late and the version stays empty.
    const Case cases[] = {
        {"%PDF-1.5\n%\x80\x81\x82\n", "1.5", "\x80\x81\x82"},
        {"%PDF-1.6\r\n%\xe2\xe3\r\n", "1.6", "\xe2\xe3"},
        {"%PDF-1.3\n%abc\n", "1.3", "\xBB\xAD\xC0\xDE"},  // a mark with a byte below 0x80 is not taken
        {"%PDF-2.0\n1 0 obj\n", "2.0", "\xBB\xAD\xC0\xDE"},
        {"%PDF-1.7\n%\n", "1.7", "\xBB\xAD\xC0\xDE"},
        // The header is the first "%PDF-" with a version of digits, dot, digits
        // that starts within the first 1024 bytes; others are junk, passed over.
        {"junk %PDF-888888 x\n%\x80\n%PDF-1.7\n%\xe2\xe3\n", "1.7", "\xe2\xe3"},
        {"%PDF-1\n%PDF-1.\n%PDF-.5\n%PDF-2.0\n%\x90\n", "2.0", "\x90"},
        {"%PDF-abc\n%\x80\n", "", "\xBB\xAD\xC0\xDE"},
        {std::string(1023, ' ') + "%PDF-1.4\n%\x80\n", "1.4", "\x80"},
        {std::string(1024, ' ') + "%PDF-1.4\n%\x80\n", "", "\xBB\xAD\xC0\xDE"},
    };
    for (const auto& c : cases) {
        std::string version, mark;
        read_header(c.bytes, version, mark);
        // c refers into the array, so subtracting the array's start gives the row's index.
        SCOPED_TRACE("case " + std::to_string(&c - cases));
        EXPECT_EQ(version, c.version);
        EXPECT_EQ(mark, c.mark);
    }
}

}  // namespace
}  // namespace kelo::pdf
