/*
 * Checks how the reply to an upload is read, for success and for failure. A success body must be a
 * JSON record with certain members and is compared after being written out again; a failure body
 * is reduced to a short text for the user. Before that, raw bytes become UTF-8 by their byte order
 * mark or by the charset in the content type, and one test runs that decoding and the failure text
 * together. The last test checks the charset labels against an installed copy of the standard's
 * table.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "live_upload/upload_reply.h"
#include "text_extract/encoding/encoding.h"

namespace kelo::live_upload {
namespace {

TEST(UploadReply, ReadsTheServiceRecord) {
    struct Case {
        std::string body;
        std::string json;  // the answer, or "" when it fails
        std::string error;
    };
    // The four required members without braces, so that a case can add members, repeat one or
    // leave the object open.
    const std::string base = R"("material_id":"m1","sha256":"ab","bytes":12,"mime":"text/plain")";
    // The written answer drops unknown members, leaves out "pages" when it is absent or null, and
    // fills in "dedup" as false when it is absent. Null is accepted for "pages" but not for
    // "dedup". A repeated known member is an error even though a repeated unknown one is not.
    // "pages" ends at the 32-bit limit: 4294967295 passes and 4294967296 fails.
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
    // The object also lacks its required members, but the text after it is reported first, as a
    // syntax error.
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
    // A usable record gives "message (code)", or the message alone when the code is absent or
    // empty, and the message is not shortened: 500 characters come through whole. A wrong type, an
    // empty or repeated message, or a number out of range, even in an unrelated member, makes the
    // whole body the text instead. That text is cut by characters and not by bytes: 200 of the
    // three-byte ones are 600 bytes. Trimming includes Unicode spaces such as the no-break space,
    // and a blank body becomes "empty response".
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
    // A byte order mark wins over the charset and is removed from the text: the UTF-8 mark beats
    // windows-1252, and FE FF beats utf-8. Without a mark, a missing or unknown charset means
    // UTF-8, where the lone byte E9 is invalid and becomes the replacement character EF BF BD. The
    // UTF-16 cases pass a length of 6 because they contain zero bytes.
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

// A failure reply in a legacy encoding reads as its text by any label that
// names the encoding, not only by the encoding's own name.
TEST(UploadReply, TheCharsetIsReadByEveryLabelOfItsEncoding) {
    struct Case {
        std::string content_type;
        std::string bytes;
        std::string detail;
    };
    const std::string cyrillic = "\xCE\xF8\xE8\xE1\xEA\xE0";  // windows-1251
    // No byte here is followed by a valid continuation byte, so each of the six is replaced on its
    // own.
    std::string replaced_six;  // the same bytes read as UTF-8
    for (int i = 0; i < 6; ++i) replaced_six += "\xEF\xBF\xBD";
    // The label is taken from the parameter without quotes or outer blanks and ends at the next
    // semicolon. "cp-1251" differs from a real label by one hyphen and so falls back to UTF-8. The
    // literals around B3 B1 are split because the following "d" is a hex digit and would be read
    // as part of the escape.
    const Case cases[] = {
        {"text/plain; charset=windows-1251", cyrillic, "Ошибка"},
        {"text/plain; charset=cp1251", cyrillic, "Ошибка"},
        {"text/plain; charset=x-cp1251", cyrillic, "Ошибка"},
        {"text/plain;charset=\"CP1251\"", cyrillic, "Ошибка"},
        {"text/plain; charset=latin2", "B\xB3\xB1" "d", "Błąd"},
        {"text/plain; charset= ISO_8859-2:1987 ; format=flowed", "B\xB3\xB1" "d", "Błąd"},
        {"text/plain; charset=windows-31j", "\x83\x47\x83\x89\x81\x5B", "エラー"},
        {"text/plain; charset=ks_c_5601-1987", "\xBF\xC0\xB7\xF9", "오류"},
        {"text/plain; charset=koi8-ru", "\xF0\xCF\xCD\xC9\xCC\xCB\xC1", "Помилка"},
        {"text/plain; charset=big5-hkscs", "\xBF\xF9\xBB\x7E", "錯誤"},
        {"text/plain; charset=csgb2312", "\xB4\xED\xCE\xF3", "错误"},
        {"text/plain; charset=logical", "\xF9\xE2\xE9\xE0\xE4", "שגיאה"},
        {"text/plain; charset=sun_eu_greek", "\xD3\xF6\xDC\xEB\xEC\xE1", "Σφάλμα"},
        {"text/plain; charset=x-mac-roman", "Erreur \x8E", "Erreur é"},
        {"text/plain; charset=ucs-2", std::string("F\0e\0h\0l\0e\0r\0", 12), "Fehler"},
        {"text/plain; charset=unicodefffe", std::string("\0F\0e\0h\0l\0e\0r", 12), "Fehler"},
        {"text/plain; charset=unicode20utf8", "caf\xC3\xA9", "café"},
        // The standard reads these as one replacement character.
        {"text/plain; charset=iso-2022-kr", "\x1B$)C\x0E\x21\x21", "\xEF\xBF\xBD"},
        // No label of the standard (or none decoded here): read as UTF-8.
        {"text/plain; charset=utf-7", "caf\xE9", "caf\xEF\xBF\xBD"},
        {"text/plain; charset=x-user-defined", "caf\xE9", "caf\xEF\xBF\xBD"},
        {"text/plain; charset=cp-1251", cyrillic, replaced_six},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure_detail(decode_response_body(c.bytes, c.content_type)), c.detail) << c.content_type;
}

// Every label of the Encoding Standard names its encoding: checked against
// the standard's own table as Debian's copy of it holds it (libjs-text-
// encoding, among the bootstrap's packages), and against the labels the
// standard gained after that copy was made.
TEST(UploadReply, EveryLabelOfTheStandardNamesItsEncoding) {
    const std::string path = "/usr/share/javascript/text-encoding/encoding.js";
    std::ifstream in(path);
    // A missing table fails the test instead of skipping it, so the package is a requirement for
    // running it.
    ASSERT_TRUE(in) << path << " is missing: install libjs-text-encoding";
    std::stringstream all;
    all << in.rdbuf();
    const std::string js = all.str();
    // If the declaration is not found, the inner search gives npos, and the two searches that
    // start from it give npos as well; the assertions below stop the test before anything is cut.
    const auto start = js.find('[', js.find("var encodings = ["));
    // Takes the first "];" as the end of the table, so none may occur inside it. The cut keeps the
    // bracket and drops the semicolon, and what remains has to parse as JSON.
    const auto end = js.find("];", start);
    ASSERT_NE(start, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    const Value table = Value::parse(js.substr(start, end - start + 1));
    // Starts with ten labels written by hand; those read from the installed table are appended
    // below. Only the table's encodings go into names.
    std::vector<std::pair<std::string, std::string>> labels = {
        {"unicode11utf8", "UTF-8"}, {"unicode20utf8", "UTF-8"},       {"x-unicode20utf8", "UTF-8"},
        {"unicodefffe", "UTF-16BE"}, {"csunicode", "UTF-16LE"},       {"iso-10646-ucs-2", "UTF-16LE"},
        {"ucs-2", "UTF-16LE"},       {"unicode", "UTF-16LE"},         {"unicodefeff", "UTF-16LE"},
        {"replacement", "replacement"},
    };
    std::set<std::string> names;
    for (const auto& heading : table)
        for (const auto& e : heading["encodings"]) {
            names.insert(e["name"].get<std::string>());
            for (const auto& l : e["labels"]) labels.emplace_back(l.get<std::string>(), e["name"].get<std::string>());
        }
    // The exact totals, ten labels by hand and 218 from the table, show that the whole table was
    // read; a short read would otherwise pass with fewer checks.
    EXPECT_EQ(labels.size(), 228u);
    EXPECT_EQ(names.size(), 40u);
    for (const auto& [label, name] : labels) {
        const auto found = text::encoding::encoding_for_label(label);
        // The table lists this encoding, but the lookup does not offer it, so its label must be
        // unknown.
        if (name == "x-user-defined") {
            EXPECT_FALSE(found) << label;
            continue;
        }
        ASSERT_TRUE(found) << label;
        EXPECT_EQ(text::encoding::encoding_name(*found), name) << label;
        // Labels are read without ASCII case and without the white space around them.
        std::string upper = label;
        // The cast matters because toupper is undefined for negative values other than EOF.
        for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        // Tab, space, carriage return, line feed and form feed are stripped; the vertical tab in
        // the list below is not, so that label is refused.
        EXPECT_EQ(text::encoding::encoding_for_label("\t " + upper + "\r\n\f"), found) << label;
    }
    // Nothing else is a label: no other separator, no other white space, no
    // letter that only Unicode case mapping would turn into an ASCII one.
    for (const char* none : {"", " ", "utf_8", "utf-8x", "utf", "windows-1251;", "latin2\v", "\xC4\xB0so-8859-2",
                             "\xC4\xB1so-8859-2", "x-user-defined"})
        EXPECT_FALSE(text::encoding::encoding_for_label(none).has_value()) << none;
}

}  // namespace
}  // namespace kelo::live_upload
