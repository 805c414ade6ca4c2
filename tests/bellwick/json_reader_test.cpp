/*
 * Runs JSON texts through json_parse_document and parse_show_request and checks what is accepted,
 * how values decode and which file entries survive. Most tests loop over a table and build a fresh
 * result for each row, so one row cannot leak into the next, and they print the text of a failing
 * row. The plain JSON rules come first; the request tests build on them, since a text with broken
 * JSON is refused as a request too.
 */
#include <gtest/gtest.h>

#include <string>

#include "bellwick/core/json_reader.h"

namespace bellwick {
namespace {

struct Grammar {
    const char* text;
    bool ok;
};

TEST(BellwickJson, DocumentGrammar) {
    const Grammar cases[] = {
        {"{}", true},
        {" \t\n\v\f\r{ \"a\" \v: \f1 ,\n \"b\" : [ ] } \r\n", true},
        {"[1, 2]", true},
        {"-0", true},
        {"0.5", true},
        {"1E+3", true},
        {"2e-2", true},
        {"01", false},
        {"1.", false},
        {".5", false},
        {"+1", false},
        {"-", false},
        {"1e", false},
        {"true", true},
        {"false", true},
        {"null", true},
        {"True", false},
        {"NULL", false},
        {"truex", false},
        {"{} x", false},
        {"{},", false},
        {"", false},
        {"   ", false},
        {"[1,]", false},
        {"{\"a\":1,}", false},
        {"{\"a\" 1}", false},
        {"{1:2}", false},
        {"\"\\x\"", false},
        {"\"a\tb\"", false},
        {"\"a\nb\"", false},
        {"\"\\ud83d\"", false},
        {"\"\\ud83dx\"", false},
        {"\"\\ud83d\\u0041\"", false},
        {"\"\\u12\"", false},
        {"\"\\u12g4\"", false},
        {"\"abc", false},
        {"\"\\", false},
    };
    for (const Grammar& c : cases) {
        JsonReader r{c.text};
        JsonValue v;
        EXPECT_EQ(json_parse_document(r, v), c.ok) << c.text;
    }
}

TEST(BellwickJson, StringAndNumberValues) {
    const struct {
        const char* text;
        // A std::string, so that an expected value can hold a NUL. The surrogate pair row works
        // out as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is F0 9F 98 80 in UTF-8.
        std::string bytes;
    } strings[] = {
        {R"("\u00e9")", "\xC3\xA9"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {R"("\/\"\\\b\f\n\r\t")", "/\"\\\b\f\n\r\t"},
        {R"("\u0000z")", std::string("\0z", 2)},
        {R"("\udc00")", "\xED\xB0\x80"},  // a lone low surrogate is kept as it is
        {"\"\xFF\xFE\"", "\xFF\xFE"},     // bytes are not checked for UTF-8
    };
    for (const auto& c : strings) {
        JsonReader r{c.text};
        JsonValue v;
        // Kind and text are worth reading only after a successful parse, so a refusal ends the
        // test here.
        ASSERT_TRUE(json_parse_document(r, v)) << c.text;
        EXPECT_EQ(v.kind, JsonValue::String);
        EXPECT_EQ(v.text, c.bytes) << c.text;
    }
    const struct {
        const char* text;
        double value;
    } numbers[] = {{"-0", -0.0}, {"0.5", 0.5}, {"1E+3", 1000}, {"2e-2", 0.02}, {"250.5", 250.5}};
    for (const auto& c : numbers) {
        JsonReader r{c.text};
        JsonValue v;
        ASSERT_TRUE(json_parse_document(r, v)) << c.text;
        // Compared without a tolerance: "2e-2" must give the same double as the literal 0.02.
        // Since -0.0 == 0.0, the "-0" row pins the value, not the sign.
        EXPECT_EQ(v.number, c.value) << c.text;
    }
}

TEST(BellwickJson, LastDuplicateMemberWins) {
    // The two members also differ in type, so a lookup that stopped at the first would meet a
    // number instead of "two".
    JsonReader r{R"({"a":1,"a":"two"})"};
    JsonValue v;
    ASSERT_TRUE(json_parse_document(r, v));
    EXPECT_EQ(json_string_member(v, "a"), "two");
    EXPECT_EQ(json_find_member(v, "b"), nullptr);
}

TEST(BellwickJson, NestingIsBounded) {
    // nested(3) is "[[[]]]": well formed at any depth, so only the bound can refuse it.
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    JsonValue v;
    // The bound is inclusive: kMaxJsonDepth arrays pass, one more fails.
    const std::string deepest = nested(kMaxJsonDepth);
    JsonReader ok{deepest};
    EXPECT_TRUE(json_parse_document(ok, v));
    const std::string deep = nested(kMaxJsonDepth + 1);
    JsonReader too_deep{deep};
    EXPECT_FALSE(json_parse_document(too_deep, v));
    // Far deeper than any stack would take without the bound.
    const std::string huge = nested(1000000);
    JsonReader bomb{huge};
    EXPECT_FALSE(json_parse_document(bomb, v));
    FileNotificationPayload p;
    // The file entry is a good one, so the refusal comes from the nesting alone, though it sits in
    // a member that has nothing to do with the files.
    const std::string request = R"({"files":[{"id":"1","fileName":"a","filePath":"/a"}],"x":)" + deep + "}";
    EXPECT_FALSE(parse_show_request(request, p));
}

// The arguments are pasted in as raw JSON, so a caller supplies the quotes itself: "\"1\"" makes
// the id a string, "1" makes it a number.
std::string file(const std::string& id, const std::string& name, const std::string& path) {
    return R"({"id":)" + id + R"(,"fileName":)" + name + R"(,"filePath":)" + path + "}";
}

// A request needs an object with a "files" array that yields at least one usable entry. Entries of
// the wrong type, or with an empty id, name or path, are skipped one by one: of files 1, 2 and 3,
// where 2 has no path, 1 and 3 remain in order. A second "files" member replaces the first rather
// than adding to it.
TEST(BellwickRequest, ValidFilesAndRefusals) {
    const std::string good = file("\"1\"", "\"a.pdf\"", "\"/a.pdf\"");
    const struct {
        std::string text;
        std::vector<std::string> ids;  // empty: refused
    } cases[] = {
        {R"({"files":[]})", {}},
        {R"({"other":[]})", {}},
        {R"({"files":{}})", {}},
        {"[" + good + "]", {}},
        {R"({"files":[)" + good + "]} x", {}},
        {R"({"files":[)" + file("1", "\"a\"", "\"/a\"") + "]}", {}},
        {R"({"files":[)" + file("\"\"", "\"a\"", "\"/a\"") + "]}", {}},
        {R"({"files":[)" + file("\"1\"", "\"\"", "\"/a\"") + "]}", {}},
        {R"({"files":[7, "x", )" + good + "]}", {"1"}},
        {R"({"files":[)" + file("\"1\"", "\"a\"", "\"/a\"") + "," + file("\"2\"", "\"b\"", "\"\"") + "," +
             file("\"3\"", "\"c\"", "\"/c\"") + "]}",
         {"1", "3"}},
        {R"({"files":[)" + file("\"1\"", "\"a\"", "\"/a\"") + R"(],"files":[)" + file("\"2\"", "\"b\"", "\"/b\"") +
             "]}",
         {"2"}},
        // A NUL inside a path refuses the whole request, even beside good files.
        {R"({"files":[)" + good + "," + file("\"2\"", "\"b\"", R"("/b\u0000.pdf")") + "]}", {}},
        // A NUL in a name is only text.
        {R"({"files":[)" + file("\"1\"", R"("a\u0000b")", "\"/a\"") + "]}", {"1"}},
    };
    for (const auto& c : cases) {
        FileNotificationPayload p;
        const bool ok = parse_show_request(c.text, p);
        EXPECT_EQ(ok, !c.ids.empty()) << c.text;
        std::vector<std::string> ids;
        for (const FileEntry& f : p.files) ids.push_back(f.id);
        // The entries are compared only for an accepted request; what a refused one leaves in the
        // payload is not part of the contract tested here.
        if (ok) {
            EXPECT_EQ(ids, c.ids) << c.text;
        }
    }
}

TEST(BellwickRequest, OptionalMembers) {
    FileNotificationPayload p;
    // The unknown member "more" does no harm. Success also means at least one file, which the
    // files[0] reads below rely on.
    ASSERT_TRUE(parse_show_request(
        R"({"files":[{"id":"1","fileName":"a","filePath":"/a","docType":"word","extension":"docx","more":1}]})", p));
    EXPECT_EQ(p.files[0].docType, "word");
    EXPECT_EQ(p.files[0].extension, "docx");
    EXPECT_FALSE(p.has_subtitle);
    EXPECT_FALSE(p.has_width);

    const std::string files = R"("files":[{"id":"1","fileName":"a","filePath":"/a"}])";
    const struct {
        std::string members;
        // The flag tells an empty subtitle, which counts as given, from one that is absent or not
        // a string.
        bool has_subtitle;
        std::string subtitle;
        // A width counts when it is a number above 0 and at most 10000: 10000 and 1e-300 are kept,
        // 10000.5 and 1e400 (too large for a double) are not. A width that does not count leaves
        // the flag false and the value 0, and the request still succeeds.
        bool has_width;
        double width;
    } cases[] = {
        {R"("subtitle":"")", true, "", false, 0},
        {R"("subtitle":"Two","subtitle":"Three")", true, "Three", false, 0},
        {R"("subtitle":5)", false, "", false, 0},
        {R"("width":250.5)", false, "", true, 250.5},
        {R"("width":100)", false, "", true, 100},
        {R"("width":300,"width":200)", false, "", true, 200},
        {R"("width":0)", false, "", false, 0},
        {R"("width":-10)", false, "", false, 0},
        {R"("width":"300")", false, "", false, 0},
        {R"("width":1e400)", false, "", false, 0},
        {R"("width":10000)", false, "", true, 10000},
        {R"("width":10000.5)", false, "", false, 0},
        {R"("width":1e-300)", false, "", true, 1e-300},
    };
    for (const auto& c : cases) {
        FileNotificationPayload q;
        const std::string text = "{" + files + "," + c.members + "}";
        ASSERT_TRUE(parse_show_request(text, q)) << text;
        EXPECT_EQ(q.has_subtitle, c.has_subtitle) << text;
        EXPECT_EQ(q.subtitle, c.subtitle) << text;
        EXPECT_EQ(q.has_width, c.has_width) << text;
        EXPECT_EQ(q.width, c.width) << text;
    }
}

TEST(BellwickRequest, SelectionIsNotLimitedTo64Files) {
    std::string text = R"({"files":[)";
    // The ids run from "0" to "199" while name and path stay the same, so this also shows that
    // entries sharing a path are not merged.
    for (int i = 0; i < 200; ++i)
        text += (i ? "," : "") + file("\"" + std::to_string(i) + "\"", "\"n\"", "\"/p\"");
    FileNotificationPayload p;
    ASSERT_TRUE(parse_show_request(text + "]}", p));
    EXPECT_EQ(p.files.size(), 200u);
}

}  // namespace
}  // namespace bellwick
