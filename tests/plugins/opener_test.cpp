// The opener plug-in through the real command door on the headless host.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "host/plugins/plugins.h"
#include "support/opener.h"
#include "tests/plugins/plugin_test_util.h"
#include "tests/core/test_app.h"

namespace kelo {
namespace {

using testing::RecordingOpener;
using testing::TestApp;

// Drives the opener commands the way a page does and compares both the answer and what reached the
// desktop. A recorder takes the place of the real opener before a test body runs and is taken out
// again afterwards, because the opener is shared state outside the fixture. Commands go through
// the app, and the recorder then tells whether a URL or file got past the checks. A refusal
// therefore has two halves: the exact error text and an unchanged recorder.
struct OpenerFixture : ::testing::Test {
    void SetUp() override { support::set_opener(recorder); }
    void TearDown() override { support::set_opener(nullptr); }
    std::shared_ptr<RecordingOpener> recorder = std::make_shared<RecordingOpener>();
    TestApp app;
};

TEST_F(OpenerFixture, OpenUrlFollowsTheScopes) {
    struct Case {
        const char* window;
        const char* url;
        const char* error;  // nullptr: opened
    };
    // Two refusals with different texts: the scheme is judged for a window that may call the
    // command, while "pet" and "main-2" fail on the window itself, with a URL that "main" may
    // open. "main-2" also shows that a label merely beginning with "main" gains nothing.
    const Case cases[] = {
        {"main", "https://kelo.example/help?x=1", nullptr},
        {"main", "http://kelo.example/", nullptr},
        {"main", "mailto:help@kelo.example", nullptr},
        {"main", "tel:+4912345", nullptr},
        {"main", "ms-settings:privacy-microphone", nullptr},
        {"main", "x-apple.systempreferences:com.apple.preference", nullptr},
        {"main", "file:///etc/passwd", "Not allowed to open url file:///etc/passwd"},
        {"main", "javascript:alert(1)", "Not allowed to open url javascript:alert(1)"},
        {"main", "ftp://kelo.example/", "Not allowed to open url ftp://kelo.example/"},
        {"pet", "https://kelo.example/", "Command plugin:opener|open_url not allowed by ACL"},
        {"main-2", "https://kelo.example/", "Command plugin:opener|open_url not allowed by ACL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.window) + " " + c.url);
        // One recorder serves the whole table, so without this a later row would also see the URLs
        // of earlier ones.
        recorder->clear();
        auto out = app.backend->invoke(app.core, c.window, "plugin:opener|open_url", Value{{"url", c.url}});
        app.backend->run_until([&] { return out->done; }, std::chrono::seconds(5));
        ASSERT_TRUE(out->done);
        if (c.error) {
            EXPECT_FALSE(out->ok);
            EXPECT_EQ(out->value, c.error);
            EXPECT_TRUE(recorder->opened().empty());
        } else {
            EXPECT_TRUE(out->ok) << out->value;
            EXPECT_EQ(recorder->opened(), std::vector<std::string>{c.url});
        }
    }
}

TEST_F(OpenerFixture, RefusesANamedProgramAndEveryPath) {
    // This address opens without `with`, as the table above shows, so the named program alone
    // causes the refusal.
    auto named = app.call("plugin:opener|open_url", Value{{"url", "https://kelo.example/"}, {"with", "/bin/sh"}});
    EXPECT_FALSE(named->ok);
    EXPECT_EQ(named->value, "opening with a named program is not allowed");
    auto path = app.call("plugin:opener|open_path", Value{{"path", app.home}});
    EXPECT_FALSE(path->ok);
    EXPECT_EQ(path->value, "Not allowed to open path " + app.home);
    EXPECT_TRUE(recorder->opened().empty());
}

TEST_F(OpenerFixture, RevealShowsExistingItems) {
    const std::string file = app.home + "/report.pdf";
    // The temporary stream closes at the end of the statement, so the file exists before the
    // command looks for it.
    std::ofstream(file) << "x";
    auto shown = app.call("plugin:opener|reveal_item_in_dir", Value{{"paths", Value::array({file})}});
    EXPECT_TRUE(shown->ok) << shown->value;
    EXPECT_EQ(recorder->shown(), std::vector<std::string>{file});

    // An empty list gets the same answer as a missing `paths`.
    const std::pair<Value, std::string> refused[] = {
        {Value::array({"relative/file"}), "not an absolute path: relative/file"},
        {Value::array({app.home + "/missing"}), app.home + "/missing: No such file or directory (os error 2)"},
        {Value::array(), "invalid args for command plugin:opener|reveal_item_in_dir: missing field `paths`"},
    };
    for (const auto& [paths, text] : refused) {
        auto out = app.call("plugin:opener|reveal_item_in_dir", Value{{"paths", paths}});
        EXPECT_FALSE(out->ok);
        EXPECT_EQ(out->value, text);
    }
    // Still the one item from the successful call; the refused ones added nothing.
    EXPECT_EQ(recorder->shown().size(), 1u);
}

}  // namespace
}  // namespace kelo
