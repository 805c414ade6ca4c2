// Native dialogs with answers injected on the headless host.
#include <gtest/gtest.h>

#include <future>

#include "host/plugins/plugins.h"
#include "tests/core/test_app.h"

namespace kelo {
namespace {

using testing::TestApp;
using Paths = std::optional<std::vector<std::string>>;

TEST(DialogPlugin, FileChooserAnswersAsTheOptionsAsk) {
    TestApp app;
    struct Case {
        const char* command;
        Value options;
        Paths answer;
        Value expected;
    };
    // The options decide the answer's shape: a list with "multiple", otherwise the single path as
    // a string. A dialog that yields no paths (nullopt) is still a successful call, answered with
    // null.
    const std::vector<Case> cases = {
        {"open", Value::object(), Paths({"/home/a/report.pdf"}), "/home/a/report.pdf"},
        {"open", Value{{"multiple", true}}, Paths({"/a/1.txt", "/a/2.txt"}), Value::array({"/a/1.txt", "/a/2.txt"})},
        {"open", Value{{"directory", true}}, Paths({"/a"}), "/a"},
        {"open", Value::object(), std::nullopt, nullptr},
        {"save", Value{{"defaultPath", "/a/notes.md"}}, Paths({"/a/notes.md"}), "/a/notes.md"},
        {"save", Value::object(), std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.options.dump());
        // Queued before the call, so that the answer is waiting when the dialog opens.
        app.backend->push_file_dialog_answer(c.answer);
        auto out = app.call(std::string("plugin:dialog|") + c.command, Value{{"options", c.options}});
        ASSERT_TRUE(out->ok) << out->value;
        EXPECT_EQ(out->value, c.expected);
    }
    const auto shown = app.backend->file_dialogs();
    // The dialogs are recorded in the order of the calls, so shown[i] belongs to cases[i]; the
    // size is asserted first because fixed indexes follow.
    ASSERT_EQ(shown.size(), cases.size());
    using Mode = host::Backend::FileDialog::Mode;
    EXPECT_EQ(shown[1].multiple, true);
    EXPECT_EQ(shown[2].mode, Mode::OpenFolder);
    EXPECT_EQ(shown[4].mode, Mode::Save);
    EXPECT_EQ(shown[4].default_path, "/a/notes.md");
    // No title was given in this row, so the default one appears.
    EXPECT_EQ(shown[0].title, "Kelo");

    app.backend->push_file_dialog_answer(Paths({"/a/x.png"}));
    auto filtered = app.call("plugin:dialog|open",
                             Value{{"options", {{"title", "Pick a picture"},
                                                {"filters", Value::array({{{"name", "Pictures"}, {"extensions", {"png", "jpg"}}}})}}}});
    EXPECT_TRUE(filtered->ok);
    const auto last = app.backend->file_dialogs().back();
    EXPECT_EQ(last.title, "Pick a picture");
    ASSERT_EQ(last.filters.size(), 1u);
    EXPECT_EQ(last.filters[0].extensions, (std::vector<std::string>{"png", "jpg"}));

    // No answer is queued for this call: it is refused because of its options.
    auto bad = app.call("plugin:dialog|open", Value{{"options", {{"filters", Value::array({{{"name", "x"}}})}}}});
    EXPECT_FALSE(bad->ok);
    EXPECT_EQ(bad->value, "a dialog filter has no list of extensions");
}

TEST(DialogPlugin, MessageAndConfirmAreBuiltButRefusedToWindows) {
    TestApp app;
    // The page's alert and confirm: the permission tables grant them to no window.
    for (const char* window : {"main", "pet"})
        for (const char* command : {"plugin:dialog|message", "plugin:dialog|confirm"}) {
            // Goes through invoke because the calling window matters here. The loop then runs
            // until the answer is in, or for 5 seconds at most.
            auto out = app.backend->invoke(app.core, window, command, Value{{"message", "Sure?"}});
            app.backend->run_until([&] { return out->done; }, std::chrono::seconds(5));
            EXPECT_FALSE(out->ok);
            EXPECT_EQ(out->value, fmt::format("Command {} not allowed by ACL", command));
        }
    // The refusals came before any dialog was opened, which also means that the list checked
    // further down starts empty.
    EXPECT_TRUE(app.backend->dialogs().empty());

    // Called straight through the plug-in, they show the dialog and answer.
    auto plugin = host::plugins::dialog();
    // Calls the plug-in with a hand-made CommandCall and so passes by the permission check tested
    // above, then blocks until the reply comes and returns it as an outcome.
    auto direct = [&](const std::string& command, Value args) {
        // The answer comes from the dialog's own task: handed over through
        // a promise, never read while that task writes it.
        auto answered = std::make_shared<std::promise<host::CallOutcome>>();
        // The reply shares ownership of the promise, so an answer that comes after the wait below
        // has given up still finds it alive. It may come only once, since a second set_value would
        // throw.
        auto reply = std::make_shared<host::Reply>([answered](bool ok, Value v) {
            answered->set_value(host::CallOutcome{true, ok, std::move(v)});
        });
        auto answer = answered->get_future();
        host::CommandCall call{"main", host::kOwnOrigin, "plugin:dialog|" + command, std::move(args), reply, app.core};
        EXPECT_TRUE(plugin.command(app.handle(), command, call));
        auto outcome = std::make_shared<host::CallOutcome>();
        // On a timeout the failure is recorded and the outcome keeps its default state, so the
        // checks after it can still run.
        if (answer.wait_for(std::chrono::seconds(60)) == std::future_status::ready) *outcome = answer.get();
        else ADD_FAILURE() << command << " never answered";
        return outcome;
    };
    // The queued numbers are button positions: with the buttons "OK" and "Cancel", 0 makes confirm
    // answer true and 1 makes it answer false.
    app.backend->push_dialog_answer(0);
    app.backend->push_dialog_answer(1);
    EXPECT_EQ(direct("confirm", Value{{"message", "Delete it?"}})->value, true);
    EXPECT_EQ(direct("confirm", Value{{"message", "Delete it?"}})->value, false);
    // Nothing is queued for this dialog; its single button leaves no choice to report, so the
    // answer is null.
    auto alert = direct("message", Value{{"message", "Saved."}, {"kind", "warning"}});
    EXPECT_TRUE(alert->ok);
    EXPECT_TRUE(alert->value.is_null());
    const auto shown = app.backend->dialogs();
    // Two confirms and one message, in that order, so index 2 is the message with its warning
    // look.
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0].buttons, (std::vector<std::string>{"OK", "Cancel"}));
    EXPECT_EQ(shown[0].title, "Kelo");
    EXPECT_EQ(shown[2].buttons, (std::vector<std::string>{"OK"}));
    EXPECT_TRUE(shown[2].warning);
    // Without a text to show, the call is answered with an argument error that names the full
    // command and the field.
    auto missing = direct("message", Value::object());
    EXPECT_EQ(missing->value, "invalid args for command plugin:dialog|message: missing field `message`");
}

}  // namespace
}  // namespace kelo
