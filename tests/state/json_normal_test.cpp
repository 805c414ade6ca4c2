/*
 * Holds json::append_normal and json::outline to what json::parse_strict does. Text the tree
 * reader accepts must normalise to the bytes its tree dumps, and text it refuses must be refused
 * by both of the others. The remaining cases pin the nesting limit of 128, how far an outline
 * breaks a document up, and which numbers it gives as integers.
 */
#include <gtest/gtest.h>

#include "support/json_normal.h"
#include "support/strict_json.h"

namespace kelo::test {
namespace {

// Here n is the depth: nested(2) is "[[]]", with the innermost array empty.
std::string nested(std::size_t n) { return std::string(n, '[') + std::string(n, ']'); }

// The normal form is what the value-tree reader and writer give.
TEST(JsonNormal, MatchesTreeReaderThenWriter) {
    const std::vector<std::string> cases = {
        R"({"title":"t","id":"a","messages":[]})",
        " {\n\t\"b\" : [ 1 , { \"z\" : null , \"y\" : true } ] ,\r\"a\" : false } ",
        R"({"a":1,"b":2,"a":3})",                         // the later of equal keys, at the first one's place
        R"({"\u0061":1,"a":2,"\u0062":[{"d":0,"c":0}]})",  // keys compared decoded
        R"({"é":1,"z":2,"~":3,"\u007f":4})",              // byte order, not code-point-aware collation
        R"(["\u00e9\/\"\\\b\f\n\r\t\u0001\u001F\u007f\ud83d\ude00", "é😀"])",
        R"([0,-0,-0.0,1.0,1e5,1E-2,0.1,-12.5e+3,123456789012345678901234567890])",
        R"([9223372036854775807,9223372036854775808,18446744073709551615,18446744073709551616])",
        R"([-9223372036854775808,-9223372036854775809])",
        R"("\u0000")", "{}", "[]", "[{}]", "true", "null", "\"\"",
        R"({"":{"":{"":[]}}})",
        nested(128),
    };
    for (const auto& text : cases) {
        auto tree = json::parse_strict(text);
        // Must stop the test on failure, since the tree is dereferenced below.
        ASSERT_TRUE(tree.ok()) << text;
        // Starts non-empty to show that the normal form is added after what the string already
        // holds.
        std::string out = "[";
        EXPECT_TRUE(json::append_normal(text, out)) << text;
        EXPECT_EQ(out, "[" + tree->dump()) << text;
    }
}

TEST(JsonNormal, RefusesWhatTheTreeReaderRefuses) {
    // The last case passes its length, so the NUL is part of the text; without it the string would
    // end at "2", which is valid.
    const std::vector<std::string> cases = {
        "", " ", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "{1:2}", "[1 2]", "01", "1.", ".5", "-", "+1", "1e", "tru",
        "nul", "[\"a\"", "\"\\x\"", "\"\\u12\"", "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"",
        std::string("\"a\x01\""), "\"\t\"", "\xEF\xBB\xBF{}", "\"\xC3\"", "\"\xC0\xAF\"", "\"\xED\xA0\x80\"",
        "\"\xF4\x90\x80\x80\"", "\"\xFF\"", "{} {}", "[] x", "1e400", "-1e400", nested(129),
        std::string("2\0", 2),
    };
    for (const auto& text : cases) {
        EXPECT_FALSE(json::parse_strict(text).ok()) << text;
        // A refusal must leave the output as it was, even when the fault comes after a complete
        // value, as in "{} {}".
        std::string out = "kept";
        EXPECT_FALSE(json::append_normal(text, out)) << text;
        EXPECT_EQ(out, "kept") << text;
        json::Outline o;
        EXPECT_FALSE(json::outline(text, 3, o)) << text;
    }
}

TEST(JsonNormal, DepthCountsFromTheEnclosingDocument) {
    std::string out;
    // The third argument is the number of levels already around the value: 3 + 125 = 128 is
    // accepted, 3 + 126 = 129 is not.
    EXPECT_TRUE(json::append_normal(nested(125), out, 3));
    EXPECT_FALSE(json::append_normal(nested(126), out, 3));
    // Values nested deeper than the outline's levels are still held to the limit.
    json::Outline o;
    EXPECT_TRUE(json::outline(nested(128), 4, o));
    EXPECT_FALSE(json::outline(nested(129), 4, o));
}

TEST(JsonOutline, BreaksUpOnlyTheUpperLevels) {
    const std::string text =
        R"( {"state":{"sessions":[ {"id":"x","id":"a\nb","messages":[1,[2,3],{"k":4}],"deep":{"q":"r"}} , 5 ]},)"
        R"("version":7, "state2":"s"} )";
    json::Outline root;
    // The four levels are the root, "state", "sessions" and each session, so a session's own
    // members can be looked up but the arrays and objects among them are not broken up.
    ASSERT_TRUE(json::outline(text, 4, root));
    EXPECT_EQ(root.kind, json::Outline::Kind::Object);
    EXPECT_EQ(root.count, 3u);
    const auto* sessions = root.member("state")->member("sessions");
    ASSERT_NE(sessions, nullptr);
    ASSERT_EQ(sessions->elements.size(), 2u);
    const auto& first = sessions->elements[0];
    // The text is the source's own bytes without the white space around the value: both "id"
    // members and the escape stay as written.
    EXPECT_EQ(first.text, R"({"id":"x","id":"a\nb","messages":[1,[2,3],{"k":4}],"deep":{"q":"r"}})");
    EXPECT_EQ(first.member("id")->str, "a\nb");  // the last of equal keys, decoded
    EXPECT_EQ(first.member("messages")->count, 3u);
    EXPECT_TRUE(first.member("messages")->elements.empty());  // below the levels: counted, kept as text
    EXPECT_EQ(first.member("deep")->text, R"({"q":"r"})");
    EXPECT_EQ(sessions->elements[1].kind, json::Outline::Kind::Number);
    EXPECT_EQ(root.member("nothing"), nullptr);
    EXPECT_EQ(root.member("version")->as_i64(), 7);
}

TEST(JsonOutline, IntegerValues) {
    // A fraction or exponent gives no integer even when the value is whole, as with 1.0 and 1e2;
    // nor does a number one past INT64_MAX.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"5", 5}, {"-0", 0}, {"-9223372036854775808", INT64_MIN}, {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt}, {"1.0", std::nullopt}, {"1e2", std::nullopt},
        {"\"5\"", std::nullopt}, {"true", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        json::Outline o;
        // Each row is valid JSON, so an empty answer comes from as_i64 and not from a failed read.
        ASSERT_TRUE(json::outline(text, 1, o)) << text;
        EXPECT_EQ(o.as_i64(), want) << text;
    }
}

}  // namespace
}  // namespace kelo::test
