// The shell's own command groups as the program's pages call them, on the
// headless host: answers, refusals and what reached the window.
#include <gtest/gtest.h>

#include <cmath>

#include "host/core/window_bounds.h"
#include "tests/core/test_app.h"

namespace kelo {
namespace {

using host::HeadlessWindow;

// Calls the app, window, webview and event commands as the pages `main` and `pet` would, and
// compares the answers, the refusal texts and the operations the headless windows recorded. A
// table covers single calls; the tests after it cover event names, bounds on sizes and positions,
// centring, delivery of events and ownership of listeners. Shell adds a `pet` window whose title,
// size and fixed frame the table reads back. `from` runs the loop until a call is done, so that
// effects can be examined right after it returns.
struct Shell : testing::TestApp {
    Shell() {
        context::WindowDefinition pet;
        pet.label = "pet";
        pet.title = "Kelo";
        pet.width = 320;
        pet.height = 240;
        pet.resizable = false;
        auto created = handle().create_window(pet);
        EXPECT_TRUE(created.ok());
        backend->run_until_idle();
    }
    // Gives up after ten seconds without reporting a failure. Such an outcome comes back with
    // `done` still false, which is why several tests assert `done` before they look at the answer.
    std::shared_ptr<host::CallOutcome> from(const std::string& label, const std::string& name, Value args) {
        auto out = backend->invoke(core, label, name, std::move(args));
        backend->run_until([&] { return out->done; }, std::chrono::seconds(10));
        return out;
    }
    std::shared_ptr<HeadlessWindow> window(const std::string& label) { return backend->headless_window(core, label); }
};

// One call and what it must do. `args` is JSON text, and `ok` decides how `answer` is read: as
// JSON that must equal the value, or as plain text that the failure must contain.
struct Row {
    const char* caller;
    const char* name;
    const char* args;
    bool ok;
    const char* answer;     // JSON of the value, or a part of the failure text
    const char* operation;  // what the window "on" recorded, "" for nothing
    // Names the window whose record is compared with `operation`. The other window must then have
    // recorded nothing.
    const char* on = "main";
};

// The rows share one Shell and run in order, so some depend on those before: the title bar's
// toggle does nothing because the row shortly above made the window not resizable, and
// `is_visible` answers false because `hide` came first. Add or move rows with that in mind.
TEST(ShellCommands, TableOfAnswersRefusalsAndWindowOperations) {
    // Fractions are cut toward zero on the way to the window: a height of 400.7 arrives as 400 and
    // an x of -20.5 as -20, where rounding down would give -21.
    const Row rows[] = {
        {"main", "plugin:app|name", "{}", true, R"("Kelo")", ""},
        {"pet", "plugin:app|version", "{}", true, R"("0.3.4")", ""},
        {"pet", "plugin:app|identifier", "{}", true, R"("ai.velnor.kelo-agent")", ""},
        {"main", "plugin:app|shell_version", "{}", true, R"("1.0.0")", ""},
        {"main", "plugin:app|bundle_type", "{}", true, "null", ""},
        {"main", "plugin:window|set_size", R"({"width": 500, "height": 400.7})", true, "null", "set_size 500x400"},
        {"main", "plugin:window|set_position", R"({"x": -20.5, "y": 30})", true, "null", "set_position_logical -20,30"},
        // Sizes past the largest monitor (1920 x 1080 here) take its size, and
        // positions stay within 16384 of the origin; they never wrap.
        {"main", "plugin:window|set_position", R"({"x": 1e300, "y": -1e300})", true, "null",
         "set_position_logical 16384,-16384"},
        {"main", "plugin:window|set_position", R"({"x": 16384, "y": -16384})", true, "null",
         "set_position_logical 16384,-16384"},
        {"main", "plugin:window|set_position", R"({"x": 16385, "y": -16385})", true, "null",
         "set_position_logical 16384,-16384"},
        {"main", "plugin:window|set_size", R"({"width": 1e19, "height": 1})", true, "null", "set_size 1920x1"},
        {"main", "plugin:window|set_size", R"({"width": 40000, "height": 40000})", true, "null", "set_size 1920x1080"},
        {"main", "plugin:window|set_size", R"({"width": 2147483647, "height": 1e12})", true, "null",
         "set_size 1920x1080"},
        {"main", "plugin:window|set_size", R"({"width": 1920, "height": 1081})", true, "null", "set_size 1920x1080"},
        {"main", "plugin:window|set_size", R"({"width": 1919, "height": 1080})", true, "null", "set_size 1919x1080"},
        {"main", "plugin:window|set_size", R"({"width": -1, "height": 10})", false,
         "invalid args `width` for command `plugin:window|set_size`: invalid value: -1.0, expected a size of 0 or more",
         ""},
        {"main", "plugin:window|set_size", R"({"width": "500", "height": 10})", false,
         "invalid args `width` for command `plugin:window|set_size`: invalid type: string \"500\", expected f64", ""},
        {"main", "plugin:window|set_position", R"({"x": 1})", false, "missing required key y", ""},
        {"main", "plugin:window|minimize", "{}", true, "null", "minimize"},
        {"main", "plugin:window|toggle_maximize", "{}", true, "null", "maximize"},
        {"main", "plugin:window|set_resizable", R"({"value": false})", true, "null", "set_resizable false"},
        // Not resizable now: the title bar's toggle does nothing.
        {"main", "plugin:window|internal_toggle_maximize", "{}", true, "null", ""},
        {"main", "plugin:window|set_focusable", R"({"value": true})", true, "null", "set_focusable true"},
        {"pet", "plugin:window|start_dragging", "{}", true, "null", "start_dragging", "pet"},
        {"pet", "plugin:window|is_resizable", "{}", true, "false", "", "pet"},
        {"pet", "plugin:window|inner_size", "{}", true, R"({"width":320,"height":240})", "", "pet"},
        {"pet", "plugin:window|title", "{}", true, R"("Kelo")", "", "pet"},
        {"pet", "plugin:window|theme", "{}", true, R"("light")", "", "pet"},
        // Another window by its label; a missing one fails and nothing happens.
        {"main", "plugin:window|hide", R"({"label": "pet"})", true, "null", "", "pet"},
        {"main", "plugin:window|minimize", R"({"label": "nowhere"})", false, "window `nowhere` not found", ""},
        {"pet", "plugin:window|is_visible", R"({"label": "pet"})", true, "false", "", "pet"},
        {"main", "plugin:window|get_all_windows", "{}", true, R"(["main","pet"])", ""},
        {"main", "plugin:window|monitor_from_point", R"({"x": 5000, "y": 5})", true, "null", ""},
        {"main", "plugin:window|monitor_from_point", R"({"x": 10, "y": 5})", true,
         R"({"name":"headless-0","position":{"x":0,"y":0},"size":{"width":1920,"height":1080},)"
         R"("workArea":{"position":{"x":0,"y":0},"size":{"width":1920,"height":1040}},"scaleFactor":1.0})",
         ""},
        {"main", "plugin:window|no_such_thing", "{}", false, "Command plugin:window|no_such_thing not allowed by ACL", ""},
        // The companion window's grants hold no size change.
        {"pet", "plugin:window|set_size", R"({"width": 1, "height": 1})", false,
         "Command plugin:window|set_size not allowed by ACL", ""},
        {"main", "plugin:webview|get_all_webviews", "{}", true,
         R"([{"label":"main","windowLabel":"main"},{"label":"pet","windowLabel":"pet"}])", ""},
        {"main", "plugin:webview|webview_size", R"({"label": "pet"})", true, R"({"width":320,"height":240})", ""},
        {"main", "plugin:webview|print", "{}", true, "null", "print"},
        {"pet", "plugin:webview|internal_toggle_devtools", "{}", true, "null", "devtools open", "pet"},
        {"main", "plugin:webview|webview_position", R"({"label": "gone"})", false, "window `gone` not found", ""},
        {"main", "plugin:event|emit", R"({"event": "bad name!"})", false,
         "only alphanumeric, '-', '/', ':', '_' permitted for event names: bad name!", ""},
        {"main", "plugin:event|emit_to", R"({"target": "nowhere", "event": "x"})", false, "webview `nowhere` not found",
         ""},
        {"main", "plugin:event|unlisten", R"({"event": "x", "eventId": 999})", false,
         "listener 999 for `x` not found in web view `main`", ""},
    };
    // Built once, outside the loop, so that the state a row leaves behind is there for the next
    // row.
    Shell shell;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.caller) + " " + row.name + " " + row.args);
        // Both records are emptied before each call, so what is found afterwards comes from this
        // row alone.
        for (const char* label : {"main", "pet"}) shell.window(label)->clear_operations();
        auto out = shell.from(row.caller, row.name, Value::parse(row.args));
        // A call that ran out of time has no answer to compare, so the test stops here.
        ASSERT_TRUE(out->done);
        EXPECT_EQ(out->ok, row.ok) << out->value;
        // A success must match as a whole. For a refusal the stated part is enough, and its value
        // is read as a string, which is the form failures come in.
        if (row.ok)
            EXPECT_EQ(out->value, Value::parse(row.answer));
        else
            EXPECT_NE(out->value.get<std::string>().find(row.answer), std::string::npos) << out->value;
        const auto ops = shell.window(row.on)->operations();
        // An empty string in the table means that no operation may be recorded. `ops.front()` in
        // the message is evaluated only when the expectation fails, so it is not reached with an
        // empty list.
        if (*row.operation)
            EXPECT_EQ(ops, std::vector<std::string>{row.operation});
        else
            EXPECT_TRUE(ops.empty()) << ops.front();
        // Catches a command that acts on the wrong window, or on both. The label is wrapped in
        // std::string because comparing two `const char*` would compare addresses and not text.
        const auto other = shell.window(std::string(row.on) == "main" ? "pet" : "main")->operations();
        EXPECT_TRUE(other.empty()) << other.front();
    }
    // A query or a refusal created no window.
    EXPECT_EQ(shell.core->windows().size(), 2u);
}

// Event names hold letters and digits of every script and "-", "/", ":", "_";
// any other character, and bytes that are no well-formed UTF-8, make the
// name illegal: the page gets the shell's text and nothing is sent.
TEST(ShellCommands, EventNamesAreLettersAndDigitsOfAnyScript) {
    using namespace std::string_literals;
    // Some literals are split, as in "\xa2" "b", because a hex escape takes in every hex digit
    // that follows and `b` is one. The `s` suffix on "a\0b" keeps all three characters; as a plain
    // C string it would end at the zero and be the legal name `a`.
    const std::pair<std::string, bool> names[] = {
        {"kelo-test:a/b_C9", true},
        {"caf\xc3\xa9", true},             // é
        {"\xe6\x97\xa5\xe6\x9c\xac", true},     // 日本
        {"n\xd9\xa3", true},               // Arabic-Indic digit three
        {"\xce\xa9:\xd0\x96", true},         // Ω, Ж
        {"a\xe2\x80\xa2" "b", false},       // a•b
        {"party\xf0\x9f\x8e\x89", false},    // an emoji
        {"a\xe2\x80\xa8" "b", false},       // U+2028
        {"a\xe2\x80\xae" "b", false},       // U+202E, a bidirectional override
        {"a\xef\xbf\xbd", false},           // U+FFFD itself
        {"\xc2\xbd", false},                // ½ is no digit
        {"a\xff" "b", false},               // no UTF-8
        {"\xe6\x97", false},                // 日 cut short
        {"\xed\xa0\x80", false},            // a surrogate
        {"a\xc0\xaf" "b", false},            // "/" in an overlong form
        {"a b", false},
        {"a\x1b" "b", false},
        {"a\0b"s, false},
        {"a.b", false},
    };
    Shell shell;
    for (const auto& [name, ok] : names) {
        SCOPED_TRACE(name);
        // The refused name is repeated byte for byte at the end of the text, even where it is not
        // well-formed UTF-8.
        const std::string illegal = "only alphanumeric, '-', '/', ':', '_' permitted for event names: " + name;
        auto checked = host::check_event_name(name);
        EXPECT_EQ(checked.ok(), ok);
        // The error is read only when there is one. If the outcome was the wrong way round, the
        // expectation above has already reported it.
        if (!ok && !checked.ok()) {
            EXPECT_EQ(checked.error(), illegal);
        }
        // Empties the backend's record, so that the count below covers this name and no earlier
        // event.
        shell.backend->clear_events();
        auto out = shell.from("main", "plugin:event|emit", Value{{"event", name}, {"payload", 1}});
        ASSERT_TRUE(out->done);
        EXPECT_EQ(out->ok, ok) << out->value;
        if (!ok) {
            EXPECT_EQ(out->value, Value(illegal));
        }
        // Delivery happens on the loop, so the events are counted after it has gone idle. For an
        // illegal name this also gives a wrongly sent event the time to show up.
        shell.backend->run_until_idle();
        const auto events = shell.backend->events();
        // Two web views exist, `main` and `pet`, so one accepted emit is recorded twice.
        EXPECT_EQ(events.size(), ok ? 2u : 0u);  // every web view, or none
        for (const auto& e : events) EXPECT_EQ(e.event, name);
        // A listener for an illegal name is refused the same way.
        auto listen = shell.from("main", "plugin:event|listen", Value{{"event", name}});
        EXPECT_EQ(listen->ok, ok) << listen->value;
    }
}

// The bound follows the monitors: the widest and the tallest of them (each in
// its own logical pixels), never above 16384, and 16384 alone where no
// monitor is known. Window definitions and the host's own positions are
// bounded the same way.
TEST(ShellCommands, WindowSizesAndPlacesAreBoundedByTheMonitors) {
    // Sizes are in physical pixels and become logical ones when divided by the scale factor.
    // `huge` is larger than the fixed maximum of 16384 in both directions.
    host::Monitor wide, tall, dense, huge;
    wide.size = {2560, 1440};
    tall.size = {1080, 1920};
    dense.size = {3840, 2160};
    dense.scale_factor = 2.0;  // 1920 x 1080 logical
    huge.size = {40000, 30000};
    struct Case {
        const char* what;
        std::vector<host::Monitor> monitors;
        host::LogicalSize asked;
        host::LogicalSize bounded;
    };
    // Width and height are bounded separately, so `wide` and `tall` together allow 2560 x 1920, a
    // size neither of them has. For `dense`, 2160 / 2.0 gives 1080, so an asked height of 2000
    // comes down to 1080; without the scale it would have stayed.
    const Case cases[] = {
        {"one monitor, ordinary size", {wide}, {1200.5, 700}, {1200.5, 700}},
        {"one monitor, past it", {wide}, {40000, 1441}, {2560, 1440}},
        {"widest and tallest of two", {wide, tall}, {1e12, 1e12}, {2560, 1920}},
        {"scaled monitor in logical pixels", {dense}, {4000, 2000}, {1920, 1080}},
        {"monitor past the fixed maximum", {huge}, {40000, 20000}, {16384, 16384}},
        {"no monitor known", {}, {2147483647, 500}, {16384, 500}},
        {"negative and not a number", {wide}, {-5, std::nan("")}, {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Fractions pass through here, as 1200.5 shows. A negative size or one that is not a
        // number becomes 0, whereas the page's `set_size` refuses a negative width with an error.
        const auto got = host::bound_window_size(c.asked, c.monitors);
        EXPECT_EQ(got.width, c.bounded.width);
        EXPECT_EQ(got.height, c.bounded.height);
    }

    Shell shell;
    // The monitors are set before the window is made, because its definition is bounded when the
    // window is created.
    shell.backend->set_monitors({wide, tall}, 0);
    context::WindowDefinition def;
    def.label = "big";
    // With these monitors the limits are 2560 and 1920: a width of 1e9 and a least width of 5e6
    // both become 2560, a greatest height of 1e300 becomes 1920, and the ordinary height of 600
    // stays as it is.
    def.width = 1e9;
    def.height = 600;
    def.min_width = 5e6;
    def.max_height = 1e300;
    // Positions do not depend on the monitors but stay within 16384 of the origin, so -1e12
    // becomes -16384 and 20 is kept.
    def.x = -1e12;
    def.y = 20;
    ASSERT_TRUE(shell.handle().create_window(def).ok());
    // Reads the definition the window was really made with, which holds the bounded values in
    // place of the ones asked for above.
    const auto& made = shell.window("big")->definition();
    EXPECT_EQ(made.width, 2560);
    EXPECT_EQ(made.height, 600);
    EXPECT_EQ(made.min_width, std::optional<double>(2560));
    EXPECT_EQ(made.max_height, std::optional<double>(1920));
    EXPECT_EQ(made.x, std::optional<double>(-16384));
    EXPECT_EQ(made.y, std::optional<double>(20));
    // The smallest 32-bit integer is written as a subtraction because 2147483648 by itself does
    // not fit an int. This call goes straight to the window and not through a page command, and
    // both coordinates are still brought back to the limit.
    ASSERT_TRUE(shell.window("big")->set_position(host::PhysicalPosition{-2147483647 - 1, 70000}).ok());
    EXPECT_EQ(shell.window("big")->position(), (host::PhysicalPosition{-16384, 16384}));
}

// Two monitors stand side by side and the window is put on the second. Centring must use that
// monitor's origin and size, not those of the first.
TEST(ShellCommands, CentreUsesTheMonitorUnderTheWindow) {
    Shell shell;
    host::Monitor left, right;
    left.name = "left";
    left.size = {1920, 1080};
    right.name = "right";
    // The right monitor begins where the left one ends. It covers x from 1920 to 2919 and y from 0
    // to 799, so the position 2000, 100 set below lies on it.
    right.position = {1920, 0};
    right.size = {1000, 800};
    right.scale_factor = 2.0;
    shell.backend->set_monitors({left, right}, 0);
    ASSERT_TRUE(shell.window("main")->set_position(host::PhysicalPosition{2000, 100}).ok());
    auto out = shell.from("main", "plugin:window|center", Value::object());
    ASSERT_TRUE(out->ok) << out->value;
    // 382 x 552 logical at scale 1 from the window; on the right monitor at scale 2.
    const auto p = shell.window("main")->position();
    // Works out to x = 1920 + 618 / 2 = 2229 and y = 248 / 2 = 124. Leaving out the monitor's own
    // origin would give x = 309, which is on the left monitor.
    EXPECT_EQ(p, (host::PhysicalPosition{1920 + (1000 - 382) / 2, (800 - 552) / 2}));
    EXPECT_EQ(shell.from("main", "plugin:window|current_monitor", Value::object())->value["name"], "right");
}

// `emit` goes to both web views, the sender among them, while `emit_to` reaches the named one
// alone.
TEST(ShellCommands, EventsReachEveryWebViewOrOnlyTheTarget) {
    Shell shell;
    auto emit = shell.from("pet", "plugin:event|emit", Value{{"event", "study:ping"}, {"payload", {{"n", 1}}}});
    ASSERT_TRUE(emit->ok) << emit->value;
    auto to = shell.from("main", "plugin:event|emit_to", Value{{"target", "pet"}, {"event", "study:pong"}, {"payload", 2}});
    ASSERT_TRUE(to->ok) << to->value;
    std::vector<std::string> seen;
    // The record may hold events the test did not send, so those whose name does not begin with
    // `study:` are left out; `rfind` from position 0 matches at the very start or not at all.
    for (const auto& e : shell.backend->events())
        if (e.event.rfind("study:", 0) == 0) seen.push_back(e.label + " " + e.event + " " + e.payload.dump());
    // The order is checked too: the windows in the order `main`, `pet`, and the first event before
    // the second.
    EXPECT_EQ(seen, (std::vector<std::string>{R"(main study:ping {"n":1})", R"(pet study:ping {"n":1})", "pet study:pong 2"}));
}

// A listener can be removed only with everything that belongs to it: its web view, its kind, its
// event name and its id. The wrong attempts come first, so that the right one afterwards shows
// they removed nothing.
TEST(ShellCommands, ListenerIdsBelongToTheirWebViewAndGoWithIt) {
    Shell shell;
    auto id = shell.from("pet", "plugin:event|listen", Value{{"event", "study:ping"}});
    ASSERT_TRUE(id->ok) << id->value;
    // A listener of the other kind, made by the app group. It must get a different id, and it is
    // kept to the end of the test on purpose.
    auto app_id = shell.from("pet", "plugin:app|register_listener", Value{{"event", "back"}});
    ASSERT_TRUE(app_id->ok);
    EXPECT_NE(id->value, app_id->value);
    // Another web view cannot remove it, nor can the same id under another kind or name.
    auto foreign = shell.from("main", "plugin:event|unlisten", Value{{"event", "study:ping"}, {"eventId", id->value}});
    EXPECT_FALSE(foreign->ok);
    // The refusal reads like the one for an id that never existed, and names the caller's web
    // view, not the owner's.
    EXPECT_EQ(foreign->value, "listener " + id->value.dump() + " for `study:ping` not found in web view `main`");
    // The id belongs to an event listener but is offered to the app group under the name of a real
    // app listener, so the kind alone is wrong. The next line has the right kind and a wrong name.
    EXPECT_FALSE(shell.from("pet", "plugin:app|remove_listener", Value{{"event", "back"}, {"id", id->value}})->ok);
    EXPECT_FALSE(shell.from("pet", "plugin:event|unlisten", Value{{"event", "other"}, {"eventId", id->value}})->ok);
    EXPECT_TRUE(shell.from("pet", "plugin:event|unlisten", Value{{"event", "study:ping"}, {"eventId", id->value}})->ok);
    // An id works for one removal; the second attempt finds nothing and fails.
    EXPECT_FALSE(shell.from("pet", "plugin:event|unlisten", Value{{"event", "study:ping"}, {"eventId", id->value}})->ok);
    // The app listener goes with its web view: a new "pet" does not inherit it.
    ASSERT_TRUE(shell.window("pet")->destroy().ok());
    // Lets the destruction finish before a window with the same label is made.
    shell.backend->run_until_idle();
    context::WindowDefinition pet;
    pet.label = "pet";
    ASSERT_TRUE(shell.handle().create_window(pet).ok());
    // The app listener was never removed by hand, so this refusal shows that it ended with the old
    // web view and was not passed on by the shared label.
    EXPECT_FALSE(shell.from("pet", "plugin:app|remove_listener", Value{{"event", "back"}, {"id", app_id->value}})->ok);
}

}  // namespace
}  // namespace kelo
