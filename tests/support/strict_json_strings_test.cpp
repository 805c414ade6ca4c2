// Strings read by the fast reader, which steps over plain text a word at a
// time: every character, escape and fault at every place relative to a word
// reads as the reference reader reads it, value or error.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "support/strict_json.h"

using namespace kelo;

namespace {

std::string shown(const Result<nlohmann::json>& r) { return r ? "value " + r->dump() : "error " + r.error(); }

}  // namespace

TEST(StrictJsonStrings, EveryPieceAtEveryPlaceReadsAsTheReferenceReader) {
    const std::pair<const char*, std::string> pieces[] = {
        {"quote escape", "\\\""},
        {"backslash escape", "\\\\"},
        {"two backslashes then the end", "\\\\\\\\"},
        {"line feed escape", "\\n"},
        {"tab escape", "\\t"},
        {"u escape", "\\u00e9"},
        {"surrogate pair escape", "\\ud83d\\ude00"},
        {"two-byte character", "\xc3\xa9"},
        {"three-byte character", "\xe2\x80\x94"},
        {"four-byte character", "\xf0\x9f\x98\x80"},
        {"replacement character", "\xef\xbf\xbd"},
        {"DEL", "\x7f"},
        {"lone continuation byte", "\x80"},
        {"overlong slash", "\xc0\xaf"},
        {"overlong three-byte", "\xe0\x80\xaf"},
        {"surrogate in UTF-8", "\xed\xa0\x80"},
        {"past U+10FFFF", "\xf4\x90\x80\x80"},
        {"cut three-byte character", "\xe2\x80"},
        {"byte FF", "\xff"},
        {"control character", "\x01"},
        {"raw line feed", "\n"},
        {"bad escape", "\\x"},
        {"lone high surrogate escape", "\\ud800"},
    };
    for (const auto& [what, piece] : pieces) {
        for (std::size_t before = 0; before <= 17; ++before) {
            for (std::size_t after : {0u, 1u, 9u}) {
                const std::string body = std::string(before, 'a') + piece + std::string(after, 'b');
                // As a member value followed by another member, and as a
                // string that ends the text without its closing quote.
                for (const std::string& text :
                     {"{\"k\":\"" + body + "\",\"z\":\"" + piece + "\"}", "[\"" + body + "\"]", "[\"" + body}) {
                    EXPECT_EQ(shown(json::parse_strict(text)), shown(json::parse_strict_reference(text)))
                        << what << ", " << before << " bytes before, " << after << " after";
                }
            }
        }
    }
}

// A long string with escapes throughout reads whole, and its end is found
// past escaped quotes and runs of backslashes.
TEST(StrictJsonStrings, LongStringsWithEscapesReadWhole) {
    std::string json_text = "{\"content\":\"";
    std::string want;
    for (int i = 0; i < 20000; ++i) {
        json_text += "say \\\"hi\\\"\\\\\\\\ caf\xc3\xa9\\t\\u2014\\n";
        want += "say \"hi\"\\\\ caf\xc3\xa9\t\xe2\x80\x94\n";
    }
    json_text += "\\\\\",\"after\":\"\\\\\"}";
    want += "\\";
    auto fast = json::parse_strict_ordered(json_text);
    ASSERT_TRUE(fast.ok()) << fast.error().substr(0, 300);
    EXPECT_EQ((*fast)["content"].get<std::string>(), want);
    EXPECT_EQ((*fast)["after"], "\\");
    EXPECT_EQ(fast->size(), 2u);
}
