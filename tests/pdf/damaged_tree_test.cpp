// A damaged file whose page dictionary carries /Type /XRef (found by fuzzing):
// the extracted PDF must hold exactly the pages that were counted.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "pdf_ops/pdf_document.h"
#include "pdf_ops/pdf_pages.h"

using namespace kelo::pdf;

TEST(DamagedTree, PageTypedLikeACrossReferenceStreamIsKept) {
    std::ifstream in(std::string(KELO_FIXTURES_DIR) + "/pdf/damaged_page_typed_xref.pdf", std::ios::binary);
    auto bytes = std::make_shared<const std::string>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes->empty());
    Parsed parsed = parse_pdf_bytes(bytes);
    ASSERT_TRUE(parsed.doc);
    const std::uint32_t total = count_pdf_pages(*parsed.doc);
    auto out = copy_pdf_pages(std::move(parsed.doc), 1, 20);
    ASSERT_TRUE(out.ok()) << out.error();
    Parsed again = parse_pdf_bytes(std::make_shared<const std::string>(std::move(out).value()));
    ASSERT_TRUE(again.doc);
    EXPECT_EQ(count_pdf_pages(*again.doc), total);
}
