// Outside input that is very deep or very long: every call is answered, and
// the rejection quotes only a bounded part of the input.
#include <gtest/gtest.h>

#include <string>

#include "support/utf8.h"
#include "test_app.h"

using namespace kelo;
using kelo::testing::TestApp;

namespace {

// An array (or object) nested depth levels deep around "x", built without
// recursion.
Value nested(std::size_t depth, bool objects) {
    // Builds from the inside out: depth 2 gives [["x"]] with arrays and {"a":{"a":"x"}} with
    // objects, and depth 0 gives the bare string "x".
    Value v = "x";
    for (std::size_t i = 0; i < depth; ++i) {
        Value outer = objects ? Value::object() : Value::array();
        if (objects)
            outer["a"] = std::move(v);
        else
            outer.push_back(std::move(v));
        // Moving keeps the cost of a step independent of the depth; copying v would walk the
        // levels built so far. The moved-from v is then free to be assigned again.
        v = std::move(outer);
    }
    return v;
}

// A string comes back without the quotes dump() would add, so it compares directly with an
// expected text; another kind of value comes back as its JSON text.
std::string text_of(const Value& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

}  // namespace

// The nested value stands where a command wants a string, a channel or a number, so the refusal
// has to come from reading the arguments, at a depth where recursion could exhaust the stack.
TEST(BoundedInput, DeeplyNestedArgumentsAreAnsweredThroughTheDispatcher) {
    TestApp t;
    // With a channel that is really open, the last case gets past its `channel` argument, and the
    // refusal it meets is about `requestId`.
    const auto channel = t.backend->headless_window(t.core, "main")->open_channel();
    for (std::size_t depth : {1000u, 10000u, 100000u}) {
        for (bool objects : {false, true}) {
            const std::string kind = objects ? "map" : "sequence";
            struct Case {
                const char* command;
                Value args;
                std::string expected;
            };
            // Built afresh for each depth and kind, and not const, because the loop below moves
            // the arguments out.
            Case cases[] = {
                {"greet", Value{{"name", nested(depth, objects)}},
                 "invalid args `name` for command `greet`: invalid type: " + kind + ", expected a string"},
                {"save_sessions", Value{{"data", nested(depth, objects)}},
                 "invalid args `data` for command `save_sessions`: invalid type: " + kind + ", expected a string"},
                {"mic_native_start", Value{{"channel", nested(depth, objects)}}, ""},
                {"mic_native_start",
                 Value{{"channel", fmt::format("__CHANNEL__:{}", channel)}, {"requestId", nested(depth, objects)}},
                 "invalid args `requestId` for command `mic_native_start`: invalid type: " + kind + ", expected u64"},
            };
            for (auto& c : cases) {
                // Moved: a copy of a value this deep would recurse as deep.
                auto out = t.call(c.command, std::move(c.args));
                // Stops the test when no answer came, since the result read below has no meaning
                // before the call is done.
                ASSERT_TRUE(out->done) << c.command << " " << depth;
                EXPECT_FALSE(out->ok);
                const std::string text = text_of(out->value);
                // An empty `expected` marks the channel case. Its text holds part of the value, so
                // it is checked by its start, its cut mark and its length instead of as a whole.
                if (!c.expected.empty()) {
                    EXPECT_EQ(text, c.expected) << depth;
                } else {
                    // The channel quotes the value it could not take, cut.
                    EXPECT_EQ(text.rfind("invalid args `channel` for command `mic_native_start`: invalid channel value `", 0), 0u)
                        << text.substr(0, 300);
                    EXPECT_NE(text.find("\u2026 (cut)"), std::string::npos) << text.substr(0, 300);
                    // At depth 1000 the nested arrays take 2003 bytes as JSON, 1000 brackets on
                    // each side of a quoted x, so a text below 600 cannot hold the whole value.
                    EXPECT_LT(text.size(), 600u);
                }
            }
        }
    }
}

TEST(BoundedInput, RejectionsQuoteABoundedPartOfLongInput) {
    TestApp t;
    ASSERT_TRUE(t.call("set_active_account", Value{{"userId", "student"}})->ok);
    // Ordinary input is quoted whole, as before.
    const std::pair<const char*, Value> ordinary[] = {
        {"set_account_kv", Value{{"key", "kelo.é"}, {"value", "v"}}},
        {"set_app_setting", Value{{"key", "nope"}, {"value", "v"}}},
        {"set_main_window_maximizable", Value{{"maximizable", "yes"}}},
    };
    // Paired by index with `ordinary` above: an entry added to one needs its counterpart at the
    // same place in the other.
    const char* ordinary_texts[] = {
        "account kv key not allowed: kelo.é",
        "setting key not allowed: nope",
        "invalid args `maximizable` for command `set_main_window_maximizable`: invalid type: string \"yes\", expected a boolean",
    };
    for (std::size_t i = 0; i < std::size(ordinary); ++i) {
        auto out = t.call(ordinary[i].first, ordinary[i].second);
        EXPECT_EQ(text_of(out->value), ordinary_texts[i]);
    }

    for (std::size_t size : {std::size_t{1000}, std::size_t{1} << 20, std::size_t{50} << 20}) {
        // Two-byte characters, so that a cut at an odd byte would split one.
        std::string big;
        // One byte for "k" and two for each further character keep the length odd: for size 1000
        // the loop passes 999 and stops at 1001, hence the extra byte.
        big.reserve(size + 1);
        big += "k";
        while (big.size() < size) big += "\u00e9";
        // The raw control byte follows the long text, so the parser has read all of it before it
        // refuses the string.
        const std::string bad_string = "[\"" + big + "\x01\"]";
        struct Case {
            const char* command;
            Value args;
            const char* starts;
        };
        const Case cases[] = {
            {"set_account_kv", Value{{"key", big}, {"value", "v"}}, "account kv key not allowed: k\u00e9\u00e9"},
            {"get_account_kv", Value{{"key", big}}, "account kv key not allowed: k\u00e9"},
            {"set_app_setting", Value{{"key", big}, {"value", "v"}}, "setting key not allowed: k\u00e9"},
            {"save_sessions", Value{{"data", bad_string}},
             "invalid sessions payload: syntax error while parsing value - invalid string: control character U+0001"},
            {"set_main_window_maximizable", Value{{"maximizable", big}},
             "invalid args `maximizable` for command `set_main_window_maximizable`: invalid type: string \"k\u00e9"},
            {"mic_native_start", Value{{"channel", big}},
             "invalid args `channel` for command `mic_native_start`: invalid channel value `k\u00e9"},
        };
        for (const auto& c : cases) {
            auto out = t.call(c.command, c.args);
            ASSERT_TRUE(out->done) << c.command;
            const std::string text = text_of(out->value);
            EXPECT_FALSE(out->ok) << c.command;
            EXPECT_EQ(text.rfind(c.starts, 0), 0u) << c.command << ": " << text.substr(0, 300);
            EXPECT_LT(text.size(), 800u) << c.command;
            // For long strings the mark goes on after "cut" with a comma, unlike the bare "(cut)"
            // expected for nested values.
            EXPECT_NE(text.find("\u2026 (cut, "), std::string::npos) << c.command << ": " << text;
            // The cut never splits a character: what is left is valid UTF-8.
            EXPECT_TRUE(utf8::is_valid(text)) << c.command;
        }
        auto unknown = t.call(std::string("x") + big);
        EXPECT_EQ(text_of(unknown->value).rfind("Command xk\u00e9", 0), 0u);
        EXPECT_LT(text_of(unknown->value).size(), 400u);
        // The added one is the "x" in front: for size 1000, big has 1001 bytes and the whole name
        // 1002.
        EXPECT_NE(text_of(unknown->value).find(fmt::format("(cut, {} bytes in all) not found", big.size() + 1)),
                  std::string::npos);
    }
}
