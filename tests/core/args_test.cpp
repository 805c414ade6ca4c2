/*
 * Tests how command arguments are converted: the exact texts callers get when a value does not
 * fit, and the unusual values that are accepted. Payloads go through TestApp::call either as JSON
 * or as raw bytes, and the tests read the outcome's done flag, then ok, then value. Each test
 * creates its own TestApp, so no state carries over between them.
 */
#include <gtest/gtest.h>

#include "test_app.h"

using namespace kelo;
using kelo::testing::TestApp;

namespace {
// Returns a string without the quotes and escapes dump() would add, so it can be compared with the
// expected text. Other kinds are dumped, since get<std::string>() would throw on them and hide the
// actual value.
std::string text_of(const Value& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }
}  // namespace

TEST(Arguments, RefusalTexts) {
    TestApp t;
    struct Case {
        const char* command;
        host::Payload payload;
        const char* expected;  // exact rejection text
    };
    // The wording depends on the cause. A number of the right kind but out of range is an "invalid
    // value": 4294967296 is 2^32, one above the largest u32. A wrong kind is an "invalid type",
    // and 1e3 counts as one because it is stored as floating point, although it is whole. A JSON
    // array has no keys, so it reads as a missing key, while bytes get a text of their own.
    const Case cases[] = {
        {"greet", Value::object(), "invalid args `name` for command `greet`: command greet missing required key name"},
        {"greet", Value::array({"Ada"}), "invalid args `name` for command `greet`: command greet missing required key name"},
        {"greet", host::Bytes{1, 2, 3},
         "invalid args `name` for command `greet`: command greet expected a value for key name but the IPC call used a bytes payload"},
        {"mic_native_devices", host::Bytes{1},
         "invalid args `outputSnapshot` for command `mic_native_devices`: command mic_native_devices expected a value for key outputSnapshot but the IPC call used a bytes payload"},
        {"greet", Value{{"name", 5}}, "invalid args `name` for command `greet`: invalid type: integer `5`, expected a string"},
        {"set_main_window_maximizable", Value{{"maximizable", "yes"}},
         "invalid args `maximizable` for command `set_main_window_maximizable`: invalid type: string \"yes\", expected a boolean"},
        {"get_or_create_install_id", Value::object(),
         "invalid args `candidate` for command `get_or_create_install_id`: command get_or_create_install_id missing required key candidate"},
        {"pdf_extract_text", Value{{"path", "x"}, {"start", 4294967296ull}, {"end", 1}},
         "invalid args `start` for command `pdf_extract_text`: invalid value: integer `4294967296`, expected u32"},
        {"pdf_extract_text", Value{{"path", "x"}, {"start", -1}, {"end", 1}},
         "invalid args `start` for command `pdf_extract_text`: invalid value: integer `-1`, expected u32"},
        {"pdf_extract_text", Value{{"path", "x"}, {"start", 1.5}, {"end", 1}},
         "invalid args `start` for command `pdf_extract_text`: invalid type: floating point `1.5`, expected u32"},
        {"read_file_text", Value{{"path", "x"}, {"limit", -1}},
         "invalid args `limit` for command `read_file_text`: invalid value: integer `-1`, expected u64"},
        {"prewarm_file", Value{{"path", "x"}, {"maxBytes", 1e3}},
         "invalid args `maxBytes` for command `prewarm_file`: invalid type: floating point `1000.0`, expected u64"},
        {"pdf_page_count", Value{{"path", 5}}, "invalid args `path` for command `pdf_page_count`: invalid type: integer `5`, expected a string"},
        {"mic_native_start", Value{{"channel", "7"}, {"requestId", 1}, {"muted", false}},
         "invalid args `channel` for command `mic_native_start`: invalid channel value `7`, expected a string in the `__CHANNEL__:ID` format"},
        {"mic_native_start", Value{{"channel", 7}, {"requestId", 1}, {"muted", false}},
         "invalid args `channel` for command `mic_native_start`: invalid channel value `7`, expected a string in the `__CHANNEL__:ID` format"},
    };
    for (const auto& c : cases) {
        auto out = t.call(c.command, c.payload);
        // Stops here if no answer has arrived, because ok and value mean nothing before that.
        ASSERT_TRUE(out->done) << c.command;
        EXPECT_FALSE(out->ok) << c.command;
        EXPECT_EQ(text_of(out->value), c.expected);
    }
}

TEST(Arguments, AcceptedValues) {
    TestApp t;
    // An extra key is ignored; 4294967295 is a valid u32; null means "not given" for optional arguments.
    const std::pair<const char*, Value> cases[] = {
        {"greet", Value{{"name", "Ada"}, {"extra", 1}}},
        {"pdf_extract_text", Value{{"path", "/nonexistent.pdf"}, {"start", 4294967295ull}, {"end", 4294967295ull}}},
        {"read_file_text", Value{{"path", "/nonexistent.txt"}, {"offset", nullptr}, {"limit", nullptr}}},
    };
    for (const auto& [name, payload] : cases) {
        auto out = t.call(name, payload);
        ASSERT_TRUE(out->done);
        // The commands may still fail for their own reasons, such as a file that does not exist.
        // Only an error containing "invalid args" would show that the arguments themselves were
        // refused.
        if (!out->ok) {
            EXPECT_EQ(text_of(out->value).find("invalid args"), std::string::npos) << name << ": " << out->value;
        }
    }
}

TEST(Arguments, CommandsWithoutKeyedArgumentsAcceptBytes) {
    TestApp t;
    // greet refuses bytes because it looks up a key. These commands ask for none, so the same kind
    // of payload passes and each answers null.
    for (const char* name : {"take_pending_apns_click", "bwk_dismiss_all_notifications", "get_apns_token"}) {
        auto out = t.call(name, host::Bytes{0, 1});
        EXPECT_TRUE(out->ok) << name << ": " << out->value;
        EXPECT_TRUE(out->value.is_null());
    }
}
