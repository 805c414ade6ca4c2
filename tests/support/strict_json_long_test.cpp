// A long string that fails: the error names the same fault at the same place
// as the reference reader's, and quotes only the head of the string.
#include <gtest/gtest.h>

#include <string>

#include "support/strict_json.h"

using namespace kelo;

namespace {
// The text before "; last read: '", and what follows the quote.
std::pair<std::string, std::string> parts(const std::string& e) {
    const auto at = e.find("; last read: '");
    auto tail = e.rfind("'; expected ");
    if (tail == std::string::npos) tail = e.rfind("' at line ");
    if (at == std::string::npos || tail == std::string::npos) return {e, ""};
    return {e.substr(0, at), e.substr(tail)};
}
}  // namespace

TEST(StrictJsonLongStrings, SameFaultAndPlaceAsTheReferenceReader) {
    const std::string body(100000, 'a');
    const std::string cases[] = {
        "[\"" + body + "\x01\"]",
        "{\"k\":\n\n \"" + body + "\xff\"}",
        "[\"" + body + "\\q\"]",
        "[\"" + body + "\\ud800x\"]",
        "[\"" + body,
        "{\"" + body + "\x1f\":1}",
        "[1,\n\"\u00e9" + body + "\\u00e9\x02 and more after it\"]",
    };
    for (const auto& text : cases) {
        auto fast = json::parse_strict(text);
        auto reference = json::parse_strict_reference(text);
        ASSERT_FALSE(fast.ok());
        ASSERT_FALSE(reference.ok());
        EXPECT_TRUE(parts(fast.error()) == parts(reference.error()))
            << fast.error().substr(0, 300) << "\n" << reference.error().substr(0, 300);
        EXPECT_LT(fast.error().size(), 700u) << fast.error().substr(0, 200);
        EXPECT_NE(fast.error().find("\u2026 (cut, "), std::string::npos) << fast.error().substr(0, 200);
    }
}
