#include <gtest/gtest.h>

#include "shell/console.h"

namespace kelo::shell {
namespace {

TEST(ConsoleOutput, DecodesByTheOemCodePage) {
    struct Case {
        std::uint32_t code_page;
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        // Valid UTF-8 is taken as it is, whatever the code page; a BOM stays.
        {936, "\xEF\xBB\xBFok \xE2\x82\xAC", "\xEF\xBB\xBFok \xE2\x82\xAC"},
        {936, "\xC4\xE3\xBA\xC3", "\xE4\xBD\xA0\xE5\xA5\xBD"},            // GBK
        {866, "\x8F\xE0\xA8\xA2\xA5\xE2", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},  // IBM866
        {1252, "caf\xE9", "caf\xC3\xA9"},
        {28591, "caf\xE9", "caf\xC3\xA9"},
        // No decoder of their own: UTF-8 with one U+FFFD per maximal invalid sequence.
        {437, "a\xE9z", "a\xEF\xBF\xBDz"},
        {850, "\xE2\x82 \xFF", "\xEF\xBF\xBD \xEF\xBF\xBD"},
        {65537, "\xC4\xE3", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        // The replacement encoding turns any input into one U+FFFD.
        {50225, "\x80\x81\x82", "\xEF\xBF\xBD"},
        // UTF-16 pages decode without looking for a byte order mark.
        {1200, std::string("\xFF\xFE" "A\x00", 4), "\xEF\xBB\xBF" "A"},
        {1200, std::string("h\0i\0\xFF", 5), "hi\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_console_output(c.bytes, c.code_page), c.text) << c.code_page;
}

TEST(ConsoleOutput, OemCodePageIsInjectable) {
    EXPECT_EQ(oem_code_page(), 65001u);
    set_oem_code_page(936);
    EXPECT_EQ(decode_console_output("\xC4\xE3"), "\xE4\xBD\xA0");
    set_oem_code_page(std::nullopt);
    EXPECT_EQ(decode_console_output("\xC4\xE3"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(ConsoleOutput, TheCodePageTableHasNoRowForTheDosPages) {
    for (std::uint32_t cp : {437u, 720u, 737u, 775u, 850u, 852u, 855u, 857u, 858u, 860u, 865u, 869u})
        EXPECT_FALSE(oem_encoding(cp).has_value()) << cp;
    EXPECT_EQ(oem_encoding(54936), text::encoding::Encoding::Gb18030);
    EXPECT_EQ(oem_encoding(38598), text::encoding::Encoding::Iso8859_8I);
}

}  // namespace
}  // namespace kelo::shell
