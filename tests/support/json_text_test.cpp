// The compact text of a value is the value's own serialiser's text, byte for
// byte: every byte and character at every place relative to the vector
// steps, in strings and in keys, text that is not UTF-8, every kind of
// number and value; and a long text is made in one buffer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "support/json_text.h"

using namespace kelo;

namespace {

std::string dumped(const Value& v) { return v.dump(-1, ' ', false, Value::error_handler_t::replace); }

}  // namespace

TEST(JsonText, StringsAndKeysAsTheSerialiserWritesThem) {
    std::vector<std::pair<std::string, std::string>> pieces = {
        {"quote", "\""},
        {"backslash", "\\"},
        {"slash", "/"},
        {"DEL", "\x7f"},
        {"two-byte character", "\xc3\xa9"},
        {"three-byte character", "\xe2\x80\x94"},
        {"four-byte character", "\xf0\x9f\x98\x80"},
        {"replacement character", "\xef\xbf\xbd"},
        {"lone continuation byte", "\x80"},
        {"overlong slash", "\xc0\xaf"},
        {"overlong three-byte", "\xe0\x80\xaf"},
        {"surrogate in UTF-8", "\xed\xa0\x80"},
        {"past U+10FFFF", "\xf4\x90\x80\x80"},
        {"cut three-byte character", "\xe2\x80"},
        {"cut four-byte character then ASCII", "\xf0\x9f\x98z"},
        {"byte FF", "\xff"},
        {"escape, bad byte, escape", "\n\xff\t"},
    };
    for (int c = 0; c < 0x20; ++c) pieces.push_back({"control " + std::to_string(c), std::string(1, static_cast<char>(c))});
    for (const auto& [what, piece] : pieces) {
        for (std::size_t before = 0; before <= 33; ++before) {
            for (std::size_t after : {0u, 1u, 17u}) {
                const std::string s = std::string(before, 'a') + piece + std::string(after, 'b');
                const Value as_string(s);
                EXPECT_EQ(json::compact_text(as_string), dumped(as_string)) << what << ", " << before << " before";
                Value as_key = Value::object();
                as_key[s] = piece;
                as_key["z"] = Value::array({s, 1});
                EXPECT_EQ(json::compact_text(as_key), dumped(as_key)) << what << ", " << before << " before";
            }
        }
    }
}

TEST(JsonText, EveryKindOfValueAsTheSerialiserWritesIt) {
    const std::vector<std::uint8_t> bytes = {1, 2, 255};
    const Value cases[] = {
        Value(nullptr),
        Value(true),
        Value(false),
        Value(0),
        Value(-1),
        Value(std::numeric_limits<std::int64_t>::min()),
        Value(std::numeric_limits<std::int64_t>::max()),
        Value(std::numeric_limits<std::uint64_t>::max()),
        Value(0.0),
        Value(-0.0),
        Value(1.0),
        Value(0.1),
        Value(1e300),
        Value(-2.5e-308),
        Value(std::numeric_limits<double>::quiet_NaN()),
        Value(std::numeric_limits<double>::infinity()),
        Value(""),
        Value::array(),
        Value::object(),
        Value::array({Value::array(), Value::object(), Value::array({Value::array({1})})}),
        Value::binary(bytes),
        Value::binary(bytes, 7),
        Value(Value::value_t::discarded),
        Value::parse(R"({"b":1,"a":[true,null,{"x":"y","\u00e9":-3.25}],"":{}})"),
    };
    for (const auto& v : cases) EXPECT_EQ(json::compact_text(v), dumped(v)) << dumped(v);
    // Several pieces the serialiser writes, in their order among the rest.
    Value mixed = Value::array();
    for (int i = 0; i < 50; ++i) {
        mixed.push_back(i + 0.5);
        mixed.push_back(std::string(i, 'x') + "\xff");
        mixed.push_back(i);
        Value o = Value::object();
        o[std::string("k\xfe") + std::to_string(i)] = i * 1e-3;
        o["plain"] = "\"q\"";
        mixed.push_back(std::move(o));
    }
    EXPECT_EQ(json::compact_text(mixed), dumped(mixed));
}

// A long answer is written into one buffer of its exact size: no regrowth
// with its copies, no spare half of a doubled buffer.
TEST(JsonText, ALongTextIsMadeInOneBufferOfItsSize) {
    Value answer = Value::object();
    answer["data"] = std::string(3 << 20, 'A');
    answer["quoted"] = std::string(1 << 20, '"');
    const std::string text = json::compact_text(answer);
    EXPECT_EQ(text, dumped(answer));
    EXPECT_EQ(text.capacity(), text.size());
}
