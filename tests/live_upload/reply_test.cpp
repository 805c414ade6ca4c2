#include <gtest/gtest.h>

#include "live_upload/upload_reply.h"

namespace kelo::live_upload {
namespace {

TEST(UploadReply, ReadsTheServiceRecord) {
    struct Case {
        std::string body;
        std::string json;  // the answer, or "" when it fails
        std::string error;
    };
    const std::string base = R"("material_id":"m1","sha256":"ab","bytes":12,"mime":"text/plain")";
    const Case cases[] = {
        {"{" + base + R"(,"other":[1,{"x":null}]})",
         R"({"material_id":"m1","sha256":"ab","bytes":12,"mime":"text/plain","dedup":false})", ""},
        {" {" + base + R"(,"pages":3,"dedup":true} )" "\n",
         R"({"material_id":"m1","sha256":"ab","bytes":12,"mime":"text/plain","pages":3,"dedup":true})", ""},
        {"{" + base + R"(,"pages":null})",
         R"({"material_id":"m1","sha256":"ab","bytes":12,"mime":"text/plain","dedup":false})", ""},
        {"{" + base + R"(,"pages":4294967295})",
         R"({"material_id":"m1","sha256":"ab","bytes":12,"mime":"text/plain","pages":4294967295,"dedup":false})", ""},
        // A repeat of an unknown member is ignored with it.
        {"{" + base + R"(,"x":1,"x":2})",
         R"({"material_id":"m1","sha256":"ab","bytes":12,"mime":"text/plain","dedup":false})", ""},
        {R"({"sha256":"ab","bytes":12,"mime":"m"})", "", "missing field `material_id`"},
        {R"({"material_id":"m","sha256":"ab","mime":"m"})", "", "missing field `bytes`"},
        {"{" + base + R"(,"bytes":13})", "", "duplicate field `bytes`"},
        {R"({"material_id":"m1","sha256":"ab","bytes":-1,"mime":"m"})", "",
         "invalid type: integer `-1`, expected u64 for field `bytes`"},
        {R"({"material_id":"m1","sha256":"ab","bytes":1.5,"mime":"m"})", "",
         "invalid type: floating point `1.5`, expected u64 for field `bytes`"},
        {R"({"material_id":null,"sha256":"ab","bytes":1,"mime":"m"})", "",
         "invalid type: null, expected a string for field `material_id`"},
        {"{" + base + R"(,"pages":4294967296})", "", "invalid type: integer `4294967296`, expected u32 for field `pages`"},
        {"{" + base + R"(,"dedup":null})", "", "invalid type: null, expected a boolean for field `dedup`"},
        {"[1]", "", "invalid type: sequence, expected struct UploadResult"},
    };
    for (const auto& c : cases) {
        auto r = read_upload_result(c.body);
        if (c.json.empty()) {
            ASSERT_FALSE(r.ok()) << c.body;
            EXPECT_EQ(r.error(), c.error);
        } else {
            ASSERT_TRUE(r.ok()) << c.body << ": " << r.error();
            EXPECT_EQ(r->to_json().dump(), c.json);
        }
    }
    // Not JSON at all, or something after the object: the reader's own text.
    for (const std::string& bad :
         std::vector<std::string>{"", "<html>", "{" + base + "} x", "{" + base + ",", "4e4444", R"({"bytes":1e999})"})
        EXPECT_FALSE(read_upload_result(bad).ok()) << bad;
    EXPECT_NE(read_upload_result("{} x").error().find("parse error"), std::string::npos);
}

TEST(UploadReply, FailureDetail) {
    const std::string page = "<html>" + std::string(994, 'p');
    std::string wide;  // 300 characters of three bytes each
    for (int i = 0; i < 300; ++i) wide += "\xE2\x82\xAC";
    struct Case {
        std::string body;
        std::string detail;
    };
    const Case cases[] = {
        {R"({"code":"x","message":"y"})", "y (x)"},
        {R"({"message":"y"})", "y"},
        {R"({"code":"","message":"y","extra":1})", "y"},
        {R"({"message":")" + std::string(500, 'm') + "\"}", std::string(500, 'm')},
        // Not an error record: the trimmed body itself, at most 200 characters.
        {R"( {"code":"x","message":""} )", R"({"code":"x","message":""})"},
        {R"({"code":1,"message":"y"})", R"({"code":1,"message":"y"})"},
        {R"({"message":null})", R"({"message":null})"},
        {R"({"message":"y","n":1e999})", R"({"message":"y","n":1e999})"},
        {R"({"message":"a","message":"b"})", R"({"message":"a","message":"b"})"},
        {page, page.substr(0, 200)},
        {" \n\t" + wide + "\xE3\x80\x80", wide.substr(0, 600)},
        {"", "empty response"},
        {" \r\n\t\xC2\xA0\xE3\x80\x80 ", "empty response"},
        {"\xC2\xA0 teapot \xE2\x80\xA8", "teapot"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure_detail(c.body), c.detail) << c.body;
}

TEST(UploadReply, DecodesTheBodyByItsMarkOrCharset) {
    struct Case {
        std::string bytes;
        std::string content_type;
        std::string text;
    };
    const Case cases[] = {
        {"caf\xC3\xA9", "", "caf\xC3\xA9"},
        {"caf\xE9", "text/plain; charset=ISO-8859-1", "caf\xC3\xA9"},
        {"caf\xE9", "text/plain; charset=\"windows-1252\"", "caf\xC3\xA9"},
        {"caf\xE9", "application/json", "caf\xEF\xBF\xBD"},
        {"caf\xE9", "text/plain; charset=no-such", "caf\xEF\xBF\xBD"},
        {"\xEF\xBB\xBF{}", "text/plain; charset=windows-1252", "{}"},
        {std::string("\xFF\xFE{\0}\0", 6), "", "{}"},
        {std::string("\xFE\xFF\0{\0}", 6), "text/plain; charset=utf-8", "{}"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_response_body(c.bytes, c.content_type), c.text) << c.content_type;
}

}  // namespace
}  // namespace kelo::live_upload
