#include <gtest/gtest.h>

#include "support/quote.h"

using namespace kelo;

TEST(Quote, CutsAtACharacterBoundaryAndMarksTheCut) {
    struct Case {
        std::string text;
        std::size_t max;
        std::string expected;
    };
    const Case cases[] = {
        {"short", 10, "short"},
        {"exactly10!", 10, "exactly10!"},
        {"abcdefghijk", 10, "abcdefghij\u2026 (cut, 11 bytes in all)"},
        // "é" is two bytes, "€" three, "𝄞" four: a cut inside one keeps none of it.
        {"abcdefghi\u00e9", 10, "abcdefghi\u2026 (cut, 11 bytes in all)"},
        {"abcdefgh\u20ac!", 10, "abcdefgh\u2026 (cut, 12 bytes in all)"},
        {"abcdefg\U0001D11E!", 10, "abcdefg\u2026 (cut, 12 bytes in all)"},
        {"abcdefghij\u00e9", 10, "abcdefghij\u2026 (cut, 12 bytes in all)"},
        // Bytes that are no UTF-8 are cut where they are.
        {std::string("abcdefghi") + std::string(5, '\x80'), 10, std::string("abcdefghi\x80") + "\u2026 (cut, 14 bytes in all)"},
    };
    for (const auto& c : cases) EXPECT_EQ(quote::bounded(c.text, c.max), c.expected) << c.text;
    EXPECT_EQ(quote::bounded_json_string("a\"b"), "\"a\\\"b\"");
    EXPECT_EQ(quote::bounded_json_string(std::string(300, 'x'), 4), "\"xxxx\"\u2026 (cut, 300 bytes in all)");
}

TEST(Quote, DumpsAValueCutAndWithoutRecursion) {
    const Value small = Value::parse(R"({"a":[1,2.5,"x",null,true],"b":{}})");
    EXPECT_EQ(quote::bounded_dump(small), small.dump());
    EXPECT_EQ(quote::bounded_dump(Value::array()), "[]");
    EXPECT_EQ(quote::bounded_dump(Value(std::string(20, 'y')), 8), "\"yyyyyyy\u2026 (cut)");
    EXPECT_EQ(quote::bounded_dump(Value{{std::string(20, 'k'), 1}}, 8), "{\"kkkkkk\u2026 (cut)");
    Value deep = 1;
    for (int i = 0; i < 200000; ++i) {
        Value outer = Value::array();
        outer.push_back(std::move(deep));
        deep = std::move(outer);
    }
    EXPECT_EQ(quote::bounded_dump(deep, 16), std::string(16, '[') + "\u2026 (cut)");
}
