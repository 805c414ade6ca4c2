// Options and optional arguments that pages pass to plug-in commands
// (booleans, texts, the `options` object itself, lists): each is read as its
// kind. One of the wrong kind is refused with the shell's text, naming the
// member, before anything is opened, made, written or shown; where a wrong
// kind once fell back to the default, `append: "true"` turned into a
// truncating write. Absent or null means the default.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "host/plugins/plugin_args.h"
#include "host/plugins/plugins.h"
#include "lib/args.h"
#include "support/opener.h"
#include "tests/core/test_app.h"
#include "tests/plugins/plugin_test_util.h"

namespace kelo {
namespace {

using testing::read_text;
using testing::TestApp;
namespace stdfs = std::filesystem;

// Sends plug-in commands values of the wrong kind and compares the full refusal text, which this
// helper builds from the command, the offending argument and the reader's detail. After the
// refusals a test looks for side effects where they would show: folder contents, resource ids,
// dialogs, trays, open requests or the recording opener. Most tests then send null or well-typed
// values through the same command, which shows that the check could have seen an effect. The last
// test needs no app and compares two argument readers directly.
std::string refused(const std::string& command, const char* key, const std::string& detail) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

class PluginOptions : public ::testing::Test {
protected:
    // Only works out the paths. A test that touches files has to call reset_downloads first, since
    // nothing here creates the folder.
    void SetUp() override {
        downloads = app.home + "/Downloads";
        file = downloads + "/keep.txt";
    }
    // The Downloads folder holding only `file`, with kKept in it.
    void reset_downloads() {
        // Removing a folder that is not there is no error, so this also works on the first call.
        stdfs::remove_all(downloads);
        stdfs::create_directories(downloads);
        // Binary mode keeps the bytes exact, and the temporary stream is closed before any command
        // opens the file.
        std::ofstream(file, std::ios::binary) << kKept;
    }
    // Everything beneath Downloads: each path with its bytes ("/" for a folder).
    std::map<std::string, std::string> snapshot() const {
        // A sorted map makes two snapshots comparable, as directory iteration has no fixed order.
        std::map<std::string, std::string> out;
        for (const auto& e : stdfs::recursive_directory_iterator(downloads))
            out[e.path().string()] = e.is_directory() ? "/" : read_text(e.path().string());
        return out;
    }
    // Eight bytes, longer than the five of "more\n", so an overwrite without truncation leaves a
    // visible tail.
    static constexpr const char* kKept = "keep me\n";
    TestApp app;
    std::string downloads, file;
};

TEST_F(PluginOptions, FileOptionsOfTheWrongKindLeaveTheFolderAsItWas) {
    const std::string kept = kKept;
    // A row with a `detail` expects a refusal and its `after` is ignored; a row with an empty
    // `detail` expects success. `path` is relative to Downloads and, for mkdir, names the folder
    // to make, while `after` still describes keep.txt.
    struct Case {
        const char* command;
        // No value leaves the key out of the call, whereas Value(nullptr) sends `options: null`.
        // The two are separate rows because both have to mean the defaults.
        std::optional<Value> options;  // none: no `options` at all
        std::string detail;            // the refusal after "invalid args `options` ...: "; "" when it succeeds
        std::string after = {};        // what the file holds after a call that succeeds
        const char* path = "keep.txt";
    };
    // The results in `after` follow from the bytes. With `truncate: false`, "more\n" covers the
    // five bytes "keep " and the rest stays, giving "more\nme\n"; with append it follows the whole
    // old text; by default the old text is gone. Rows that mix a good option with a bad one show
    // that the good one is not acted on first.
    const std::vector<Case> cases = {
        // The old readers took each of these as the default and overwrote the file.
        {"write", Value{{"append", "true"}}, "invalid type: string \"true\", expected a boolean for field `append`"},
        {"write", Value{{"createNew", 1}}, "invalid type: integer `1`, expected a boolean for field `createNew`"},
        {"write", Value{{"truncate", "no"}}, "invalid type: string \"no\", expected a boolean for field `truncate`"},
        {"write_file", Value{{"append", 1}}, "invalid type: integer `1`, expected a boolean for field `append`"},
        {"write", Value("append"), "invalid type: string \"append\", expected a map"},
        {"write", Value{{"create", Value::array()}}, "invalid type: sequence, expected a boolean for field `create`"},
        {"write_file", Value::array({true}), "invalid type: sequence, expected a map"},
        {"write", Value{{"append", true}, {"truncate", Value::object()}},
         "invalid type: map, expected a boolean for field `truncate`"},
        {"open", Value{{"write", true}, {"truncate", "yes"}},
         "invalid type: string \"yes\", expected a boolean for field `truncate`"},
        {"open", Value{{"write", "true"}, {"create", true}}, "invalid type: string \"true\", expected a boolean for field `write`"},
        {"open", Value{{"read", 0}}, "invalid type: integer `0`, expected a boolean for field `read`"},
        {"mkdir", Value{{"recursive", "yes"}}, "invalid type: string \"yes\", expected a boolean for field `recursive`", "",
         "new/deeper"},
        {"mkdir", Value(1), "invalid type: integer `1`, expected a map", "", "new"},
        {"write", Value{{"create", "yes"}}, "invalid type: string \"yes\", expected a boolean for field `create`", "",
         "fresh.txt"},
        // Well-typed, null and absent options as before.
        {"write", Value{{"append", true}}, "", kept + "more\n"},
        {"write_file", Value{{"append", true}}, "", kept + "more\n"},
        {"write", Value(nullptr), "", "more\n"},
        {"write", std::nullopt, "", "more\n"},
        {"write",
         Value{{"append", nullptr}, {"create", nullptr}, {"createNew", nullptr}, {"truncate", nullptr}, {"mode", nullptr}},
         "", "more\n"},
        {"write", Value{{"truncate", false}}, "", "more\nme\n"},
        {"open", Value{{"write", true}, {"truncate", true}}, "", ""},
        {"open", Value{{"read", nullptr}, {"write", nullptr}}, "", kept},
        {"mkdir", Value{{"recursive", true}}, "", kept, "new/deeper"},
        {"mkdir", Value(nullptr), "", kept, "new"},
    };
    for (const auto& c : cases) {
        const std::string command = std::string("plugin:fs|") + c.command;
        // Names the row in a failure message, telling an absent `options` from a null one.
        SCOPED_TRACE(command + " " + (c.options ? c.options->dump() : "(no options)"));
        reset_downloads();
        // Taken after the reset and before the call, so a difference later can only come from the
        // command.
        const auto before = snapshot();
        const std::string path = downloads + "/" + c.path;
        Value args{{"path", path}};
        if (c.options) args["options"] = *c.options;
        if (std::string(c.command) == "write") args["data"] = "more\n";
        // write_file gets its data as a list of byte values, write as text; both spell "more\n",
        // so the rows can share their expected contents.
        if (std::string(c.command) == "write_file") args["data"] = Value::array({'m', 'o', 'r', 'e', '\n'});
        auto out = app.call(command, args);
        if (!c.detail.empty()) {
            EXPECT_FALSE(out->ok);
            EXPECT_EQ(out->value, refused(command, "options", c.detail));
            // Compares the whole tree and not just keep.txt, which also catches a new file such as
            // fresh.txt or a folder such as new/deeper.
            EXPECT_EQ(snapshot(), before) << "the folder changed despite the refusal";
            continue;
        }
        EXPECT_TRUE(out->ok) << out->value;
        // For mkdir this checks that making a folder left the file beside it alone.
        EXPECT_EQ(read_text(file), c.after);
        if (std::string(c.command) == "mkdir") {
            EXPECT_TRUE(stdfs::is_directory(path));
        }
        if (std::string(c.command) == "open") {
            // The size is the one after opening: 0 when `truncate` emptied the file, 8 for "keep
            // me\n" with null options.
            EXPECT_EQ(out->value["size"], c.after.size());
        }
    }

    // createNew: true still refuses a file that is there.
    reset_downloads();
    // The option is well typed here, so the refusal comes from the file system and carries the
    // path and the system's error instead of "invalid args".
    auto fresh = app.call("plugin:fs|write", Value{{"path", file}, {"data", "more\n"}, {"options", {{"createNew", true}}}});
    EXPECT_FALSE(fresh->ok);
    EXPECT_EQ(fresh->value, file + ": File exists (os error 17)");
    EXPECT_EQ(read_text(file), kept);
}

TEST_F(PluginOptions, WatchOptionsAndItsChannelAreReadByKind) {
    // The last watch in this test is really made, so the folder has to exist.
    reset_downloads();
    const std::string watch = "plugin:fs|watch";
    auto recursive = app.call(watch, Value{{"paths", {downloads}}, {"options", {{"recursive", "yes"}}}});
    EXPECT_FALSE(recursive->ok);
    EXPECT_EQ(recursive->value,
              refused(watch, "options", "invalid type: string \"yes\", expected a boolean for field `recursive`"));
    // Here the argument itself has the wrong kind, so the text names `onEvent` as the key and has
    // no "for field" part, unlike a wrong member inside `options`.
    auto channel = app.call(watch, Value{{"paths", {downloads}}, {"onEvent", 5}});
    EXPECT_FALSE(channel->ok);
    EXPECT_EQ(channel->value, refused(watch, "onEvent", "invalid type: integer `5`, expected a string"));
    auto options = app.call(watch, Value{{"paths", {downloads}}, {"options", "recursive"}});
    EXPECT_EQ(options->value, refused(watch, "options", "invalid type: string \"recursive\", expected a map"));
    // Neither refusal took a resource id: the first watch made has the first one.
    auto made = app.call(watch, Value{{"paths", {downloads}}, {"options", {{"recursive", nullptr}}}, {"onEvent", nullptr}});
    ASSERT_TRUE(made->ok) << made->value;
    EXPECT_EQ(made->value, 1);
    // Ends the watch through the id it was given, which also shows that the id answers to a live
    // resource.
    EXPECT_TRUE(app.call("plugin:fs|unwatch", Value{{"rid", made->value}})->ok);
}

TEST_F(PluginOptions, DialogOptionsOfTheWrongKindShowNoDialog) {
    using Mode = host::Backend::FileDialog::Mode;
    struct Case {
        const char* command;
        Value options;
        std::string detail;
    };
    // Nested mistakes are located by path: the second filter's name is `filters[1].name`. A wrong
    // element within an extensions list is reported under the list, `filters[0].extensions`,
    // without its own index. The save row with two filters has a good first one, so the reader
    // must go past it to find the fault.
    const Case cases[] = {
        {"open", Value{{"directory", "yes"}}, "invalid type: string \"yes\", expected a boolean for field `directory`"},
        {"open", Value{{"multiple", 1}}, "invalid type: integer `1`, expected a boolean for field `multiple`"},
        {"open", Value{{"title", 5}}, "invalid type: integer `5`, expected a string for field `title`"},
        {"save", Value{{"defaultPath", false}}, "invalid type: boolean `false`, expected a string for field `defaultPath`"},
        {"save", Value("x"), "invalid type: string \"x\", expected a map"},
        {"open", Value{{"filters", "png"}}, "invalid type: string \"png\", expected a sequence for field `filters`"},
        {"open", Value{{"filters", {"png"}}}, "invalid type: string \"png\", expected a map for field `filters[0]`"},
        {"save", Value{{"filters", Value::array({{{"extensions", {"txt"}}}, {{"name", 1}, {"extensions", {"png"}}}})}},
         "invalid type: integer `1`, expected a string for field `filters[1].name`"},
        {"open", Value{{"filters", Value::array({{{"extensions", "png"}}})}},
         "invalid type: string \"png\", expected a sequence for field `filters[0].extensions`"},
        {"open", Value{{"filters", Value::array({{{"extensions", {"png", 1}}}})}},
         "invalid type: integer `1`, expected a string for field `filters[0].extensions`"},
    };
    for (const auto& c : cases) {
        const std::string command = std::string("plugin:dialog|") + c.command;
        SCOPED_TRACE(command + " " + c.options.dump());
        auto out = app.call(command, Value{{"options", c.options}});
        EXPECT_FALSE(out->ok);
        EXPECT_EQ(out->value, refused(command, "options", c.detail));
    }
    // Checked once after the loop, since the backend keeps a record of shown dialogs and one from
    // any row would still be there.
    EXPECT_TRUE(app.backend->file_dialogs().empty());

    // Null members are the defaults.
    app.backend->push_file_dialog_answer(std::vector<std::string>{"/a/1.txt"});
    // The answer queued above is a list of one path, yet the command returns plain text, because a
    // null `multiple` reads as false.
    auto defaults = app.call("plugin:dialog|open", Value{{"options",
                                                          {{"title", nullptr},
                                                           {"defaultPath", nullptr},
                                                           {"directory", nullptr},
                                                           {"multiple", nullptr},
                                                           {"filters", nullptr}}}});
    ASSERT_TRUE(defaults->ok) << defaults->value;
    EXPECT_EQ(defaults->value, "/a/1.txt");
    const auto shown = app.backend->file_dialogs();
    // Exactly one dialog in the record, the one with null members; this also proves that the empty
    // record above was not due to a backend that records nothing.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].mode, Mode::Open);
    EXPECT_EQ(shown[0].title, "Kelo");
    EXPECT_FALSE(shown[0].default_path);
    EXPECT_FALSE(shown[0].multiple);
    EXPECT_TRUE(shown[0].filters.empty());
}

// message and confirm, which no window is granted, called on the plug-in itself.
TEST_F(PluginOptions, MessageTextsOfTheWrongKindShowNoDialog) {
    // The test holds its own plug-in object and hands it calls directly, so the window permissions
    // that would stop these commands are not consulted.
    auto plugin = host::plugins::dialog();
    // Stands in for the command door: it builds the call as if from "main", gives it a reply that
    // fills `outcome`, and runs the main loop until the reply has landed. The outcome is shared,
    // so a reply that comes after the wait has timed out still writes to live memory.
    auto direct = [&](const std::string& command, Value args) {
        auto outcome = std::make_shared<host::CallOutcome>();
        // The answer, from whichever thread gives it, is taken on the main loop.
        auto* backend = app.backend;
        auto reply = std::make_shared<host::Reply>([outcome, backend](bool ok, Value v) {
            // The lambda is mutable so that the value can be moved on into the outcome rather than
            // copied.
            backend->post_main([outcome, ok, v = std::move(v)]() mutable {
                outcome->ok = ok;
                outcome->value = std::move(v);
                outcome->done = true;
            });
        });
        host::CommandCall call{"main", host::kOwnOrigin, "plugin:dialog|" + command, std::move(args), reply, app.core};
        // The return value is checked apart from the answer, which arrives through the reply and
        // may come later.
        EXPECT_TRUE(plugin.command(app.handle(), command, call));
        app.backend->run_until([&] { return outcome->done; }, std::chrono::seconds(60));
        return outcome;
    };
    struct Case {
        const char* command;
        const char* key;
        Value given;
    };
    const Case cases[] = {
        {"message", "title", Value(5)},
        {"message", "kind", Value(true)},
        {"confirm", "okLabel", Value::array()},
        {"confirm", "cancelLabel", Value(0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.key);
        // The message text is valid in each row, so only the second member can cause the refusal.
        auto out = direct(c.command, Value{{"message", "m"}, {c.key, c.given}});
        EXPECT_FALSE(out->ok);
        // The middle of the text is derived from the value given: Value(5) becomes "integer `5`",
        // so the line reads "invalid type: integer `5`, expected a string".
        EXPECT_EQ(out->value, refused(std::string("plugin:dialog|") + c.command, c.key,
                                      "invalid type: " + json::describe_unexpected(c.given) + ", expected a string"));
    }
    EXPECT_TRUE(app.backend->dialogs().empty());
    // The answer is the position of the button counted from 0: 1 is "Cancel" in the list checked
    // below, which makes confirm return false.
    app.backend->push_dialog_answer(1);
    // okLabel is left out and cancelLabel is null; both end up with their default label.
    auto defaults = direct("confirm", Value{{"message", "m"}, {"title", nullptr}, {"cancelLabel", nullptr}});
    EXPECT_EQ(defaults->value, false);
    const auto shown = app.backend->dialogs();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Kelo");
    EXPECT_EQ(shown[0].buttons, (std::vector<std::string>{"OK", "Cancel"}));
}

// Menus and tray icons a page makes: refused options make nothing.
TEST_F(PluginOptions, MenuAndTrayOptionsOfTheWrongKindMakeNothing) {
    const std::string menu = "plugin:menu|new", tray = "plugin:tray|new";
    // Made first to learn the current resource id, against which the id after the refusals is
    // measured.
    auto first = app.call(menu, Value{{"kind", "MenuItem"}});
    ASSERT_TRUE(first->ok) << first->value;
    // The count is taken beforehand and compared later, so the test does not depend on how many
    // trays the app starts with.
    const auto trays = app.backend->trays().size();
    struct Case {
        // A reference to one of the two command names above, which outlive the table.
        const std::string& command;
        Value args;
        std::string detail;
    };
    // The rows cover the member kinds of menus and trays and, for both commands, an `options` that
    // is no map at all. The detail names the member, while the key in the refusal stays `options`
    // throughout.
    const Case cases[] = {
        {menu, Value{{"kind", "MenuItem"}, {"options", {{"text", 5}}}},
         "invalid type: integer `5`, expected a string for field `text`"},
        {menu, Value{{"kind", "MenuItem"}, {"options", {{"id", 5}}}}, "invalid type: integer `5`, expected a string for field `id`"},
        {menu, Value{{"kind", "MenuItem"}, {"options", {{"enabled", "no"}}}},
         "invalid type: string \"no\", expected a boolean for field `enabled`"},
        {menu, Value{{"kind", "Check"}, {"options", {{"checked", 1}}}},
         "invalid type: integer `1`, expected a boolean for field `checked`"},
        {menu, Value{{"kind", "MenuItem"}, {"options", {{"accelerator", true}}}},
         "invalid type: boolean `true`, expected a string for field `accelerator`"},
        {menu, Value{{"kind", "Predefined"}, {"options", {{"item", 1}}}},
         "invalid type: integer `1`, expected a string for field `item`"},
        {menu, Value{{"kind", "Menu"}, {"options", "items"}}, "invalid type: string \"items\", expected a map"},
        {tray, Value{{"options", {{"tooltip", 5}}}}, "invalid type: integer `5`, expected a string for field `tooltip`"},
        {tray, Value{{"options", {{"title", false}}}}, "invalid type: boolean `false`, expected a string for field `title`"},
        {tray, Value{{"options", {{"menuOnLeftClick", "no"}}}},
         "invalid type: string \"no\", expected a boolean for field `menuOnLeftClick`"},
        {tray, Value{{"options", {{"id", 1}}}}, "invalid type: integer `1`, expected a string for field `id`"},
        {tray, Value{{"options", 1}}, "invalid type: integer `1`, expected a map"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        auto out = app.call(c.command, c.args);
        EXPECT_FALSE(out->ok);
        EXPECT_EQ(out->value, refused(c.command, "options", c.detail));
    }
    EXPECT_EQ(app.backend->trays().size(), trays);
    // No refused call took a resource id.
    auto next = app.call(menu, Value{{"kind", "Check"}, {"options", {{"text", nullptr}, {"checked", nullptr}}}});
    ASSERT_TRUE(next->ok) << next->value;
    // Twelve refused calls lie between the two menus, yet the ids are neighbours: if the first was
    // 4, this one has to be 5. An id taken before the options were read would leave a gap.
    EXPECT_EQ(next->value[0], first->value[0].get<std::uint32_t>() + 1);
    // Null members give an unchecked item with an empty text, read back through the new id.
    EXPECT_EQ(app.call("plugin:menu|is_checked", Value{{"rid", next->value[0]}})->value, false);
    EXPECT_EQ(app.call("plugin:menu|text", Value{{"rid", next->value[0]}})->value, "");
}

TEST_F(PluginOptions, FetchTextsOfTheWrongKindOpenNoRequest) {
    const std::string fetch = "plugin:cors-fetch|fetch";
    const std::pair<const char*, Value> cases[] = {
        {"method", Value(5)},
        {"redirect", Value(true)},
        {"credentials", Value(0)},  // once "same-origin", with the cookies
    };
    for (const auto& [member, given] : cases) {
        SCOPED_TRACE(member);
        // The URL is well formed and the same in each row, leaving the one wrong member as the
        // cause.
        Value config{{"url", "http://127.0.0.1:9/"}, {member, given}};
        auto out = app.call(fetch, Value{{"clientConfig", config}});
        EXPECT_FALSE(out->ok);
        // The key is the outer argument, `clientConfig`; the wrong member appears only as the
        // field in the detail.
        EXPECT_EQ(out->value, refused(fetch, "clientConfig",
                                      fmt::format("invalid type: {}, expected a string for field `{}`",
                                                  json::describe_unexpected(given), member)));
    }
    EXPECT_EQ(host::plugins::cors_fetch_open_requests(app.handle()), 0u);
    auto made = app.call(fetch, Value{{"clientConfig",
                                       {{"url", "http://127.0.0.1:9/"},
                                        {"method", nullptr},
                                        {"redirect", nullptr},
                                        {"credentials", nullptr}}}});
    ASSERT_TRUE(made->ok) << made->value;
    // With null members the same counter rises to one, so the zero above really meant that no
    // request was opened.
    EXPECT_EQ(host::plugins::cors_fetch_open_requests(app.handle()), 1u);
    // The accepted request is still open and has to be cancelled by the test.
    EXPECT_TRUE(app.call("plugin:cors-fetch|fetch_cancel", Value{{"rid", made->value}})->ok);
}

TEST_F(PluginOptions, RevealPathsOfTheWrongKindShowNothing) {
    auto recorder = std::make_shared<testing::RecordingOpener>();
    // This fixture does not install a recorder itself, so the test does it here and undoes it in
    // its last line. Between the two only EXPECT checks are used: a failing ASSERT would return
    // early and leave the recorder installed for later tests.
    support::set_opener(recorder);
    const std::string item = app.home + "/report.pdf";
    // The item exists, so a refusal below cannot be about a missing file.
    std::ofstream(item) << "x";
    const std::string reveal = "plugin:opener|reveal_item_in_dir";
    // The command takes a list under `paths` or a single text under `path`, and each is refused
    // under its own key. In the mixed list the valid first item must not be shown either.
    const std::pair<Value, std::string> cases[] = {
        {Value{{"paths", item}}, refused(reveal, "paths", "invalid type: string \"" + item + "\", expected a sequence")},
        // A text beside a number: the number was once dropped and the rest shown.
        {Value{{"paths", {item, 1}}}, refused(reveal, "paths", "invalid type: integer `1`, expected a string")},
        {Value{{"path", 5}}, refused(reveal, "path", "invalid type: integer `5`, expected a string")},
    };
    for (const auto& [args, text] : cases) {
        SCOPED_TRACE(args.dump());
        auto out = app.call(reveal, args);
        EXPECT_FALSE(out->ok);
        EXPECT_EQ(out->value, text);
    }
    EXPECT_TRUE(recorder->shown().empty());
    // A null `paths` counts as absent, so the single `path` is used.
    auto one = app.call(reveal, Value{{"paths", nullptr}, {"path", item}});
    EXPECT_TRUE(one->ok) << one->value;
    EXPECT_EQ(recorder->shown(), std::vector<std::string>{item});
    support::set_opener(nullptr);
}

TEST_F(PluginOptions, UpdaterChannelOfTheWrongKindIsRefused) {
    const std::string download = "plugin:updater|download";
    // No check has run in this test, so id 1 names no update. The refusal still speaks of
    // `onEvent`, which shows that the channel is read before the id is looked up.
    auto out = app.call(download, Value{{"rid", 1}, {"onEvent", 5}});
    EXPECT_FALSE(out->ok);
    EXPECT_EQ(out->value, refused(download, "onEvent", "invalid type: integer `5`, expected a string"));
    // A null channel passes the reader, and the call gets as far as the unknown id.
    auto null = app.call(download, Value{{"rid", 1}, {"onEvent", nullptr}});
    EXPECT_EQ(null->value, "no update with the resource id 1");
}

// The plug-ins' reader gives the program's own commands' texts for booleans
// and texts: the same value under the same key is taken or refused alike.
TEST(PluginOptionReader, ReadsAsTheProgramsCommandsRead) {
    // JSON source texts, parsed below: true is a boolean while "\"true\"" is a string, and "1.5"
    // covers a number that is no integer.
    const char* const values[] = {"true", "false", "\"true\"", "\"\"", "\"x\"", "0", "1", "1.5", "null", "[]", "{}"};
    for (const char* text : values) {
        SCOPED_TRACE(text);
        host::CommandCall call;
        call.name = "some_command";
        call.payload = Value{{"v", Value::parse(text)}};
        const app::Args args(call);
        // No expected results are written down: the two readers only have to agree, on the value
        // or on the refusal text. A change to one reader alone fails here. Unsigned integers are
        // compared in the same way as booleans and texts.
        testing::expect_same_reading(host::plugins::opt_arg<bool>(call, "v"), args.opt_bool("v"));
        testing::expect_same_reading(host::plugins::opt_arg<std::string>(call, "v"), args.opt_string("v"));
        testing::expect_same_reading(host::plugins::opt_arg<std::uint64_t>(call, "v"), args.opt_u64("v"));
    }
}

}  // namespace
}  // namespace kelo
