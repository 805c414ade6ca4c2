// The in-place normalization of the Word reader gives what the copying one gives.
#include <gtest/gtest.h>

#include <string>

#include "text_extract/text_assembly.h"

namespace kelo::text {
namespace {

TEST(NormalizeInPlace, MatchesCopyingForm) {
    const char* cases[] = {
        "",
        "abc",
        "abc\n",
        "  lead and trail  \n\n",
        "a\n\n\n\n\nb",
        "a  \t\r\nb \r\n\n\n\n",
        "\n\n\n",
        "x\xC2\xA0\n\xE3\x80\x80y\xE3\x80\x80",
        "one\n \n\t\n  \ntwo\n",
    };
    for (const char* c : cases) {
        std::string text = c;
        normalize_extracted_text_in_place(text);
        EXPECT_EQ(text, normalize_extracted_text(c)) << c;
    }
}

}  // namespace
}  // namespace kelo::text
