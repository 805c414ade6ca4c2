// The GTK host in this process on a private X server: each test builds a
// shell with its own page script and command handler, runs the main loop
// until the last window is gone, and then looks at what was recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <unistd.h>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tests/gtk/harness.h"

#if KELO_HAVE_GTK
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "host/core/core.h"
#include "host/gtk/bridge.h"
#include "host/gtk/gtk_backend.h"
#include "tests/gtk/shell_loop.h"
#include "host/plugins/plugins.h"
#include "lib/lib.h"
#include "support/log.h"
#include "support/opener.h"
#include "tests/plugins/loopback_server.h"
#include "tests/plugins/plugin_test_util.h"


// Last: Xlib defines Status, which the shell layer names too.
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#undef Status
#endif

namespace kelo::gtktest {
namespace {

#if KELO_HAVE_GTK
using namespace kelo::host;

// Every GLib warning or critical this process logs fails the test it comes
// in (or the program, when it comes between tests); it is still printed.
GLogWriterOutput fail_on_complaints(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
    // The level is a set of bits that can carry flags beside the severity, so it is masked and not
    // compared.
    if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) {
        std::string domain, message;
        for (gsize i = 0; i < n; ++i) {
            const auto* value = static_cast<const char*>(fields[i].value);
            if (!value) continue;
            // A negative length marks a null-terminated value. With any other length the value is
            // that many bytes and need not end in a null, so the length has to go to the string
            // constructor.
            const std::string text = fields[i].length < 0 ? std::string(value) : std::string(value, fields[i].length);
            if (std::string_view(fields[i].key) == "GLIB_DOMAIN") domain = text;
            if (std::string_view(fields[i].key) == "MESSAGE") message = text;
        }
        // The fields are put together in the form GLib prints, so that glib_complaint can judge
        // this process's records by the same rule as a line read from a child. Domain "Gtk" with a
        // critical becomes "Gtk-CRITICAL **: " and the message.
        const std::string line = domain + ((level & G_LOG_LEVEL_CRITICAL) ? "-CRITICAL **: " : "-WARNING **: ") + message;
        // ADD_FAILURE records the failure and goes on. The fatal kind would return without a
        // value, which this function cannot do, and the record would then miss the default writer
        // below.
        if (glib_complaint(line)) ADD_FAILURE() << line;
    }
    return g_log_writer_default(level, fields, n, nullptr);
}

// One X server for the whole test program: GTK keeps its display open.
class DisplayEnvironment : public ::testing::Environment {
public:
    // Runs once before the first test. The log writer may be set once per process, and the
    // variables must be in place before the first shell starts GTK, which reads its display and
    // settings from them. Both are reasons why this is not done in each test.
    void SetUp() override {
        g_log_set_writer_func(fail_on_complaints, nullptr, nullptr);
        std::string why;
        auto started = VirtualDisplay::start(&why);
        // VirtualDisplay can be moved into a new object but not assigned, so the optional builds
        // its value in place.
        if (started) display_.emplace(std::move(*started));
        // The lack of an X server is no failure here. The reason is kept, display_ stays empty,
        // and the tests that start with REQUIRE_DISPLAY skip themselves with that reason.
        if (!display_) {
            why_ = why;
            return;
        }
        ::setenv("DISPLAY", display_->name().c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
        ::setenv("NO_AT_BRIDGE", "1", 1);
        // No settings daemon or virtual file system over the session bus: the
        // file chooser would otherwise tie the run to a bus that ends with the display.
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        ::setenv("GIO_USE_VFS", "local", 1);
        // The shell's own folders (web view data, tray icons) in a home of this run's.
        home_ = std::make_unique<TempDir>();
        ::setenv("HOME", home_->path().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home_->path() + "/config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home_->path() + "/data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (home_->path() + "/cache").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", home_->path().c_str(), 1);
    }
    void TearDown() override {
        // The display stays open: this GTK cannot close its default display
        // cleanly (its clipboards and settings still reach for it), and the
        // process ends right after the X server does, with no more reads.
        if (GdkDisplay* d = gdk_display_get_default()) gdk_display_flush(d);
        // Ends Xvfb while the program is still in its orderly shutdown; the home folder that the
        // variables above point to goes after it.
        display_.reset();
        home_.reset();
    }
    // Both parts are needed: instance_ is null until the static initialiser further down has run,
    // and display_ is empty when no server could be started.
    static bool available() { return instance_ && instance_->display_.has_value(); }
    static std::string why() { return instance_ ? instance_->why_ : "no environment"; }
    static DisplayEnvironment* instance_;

private:
    std::optional<VirtualDisplay> display_;
    std::unique_ptr<TempDir> home_;
    std::string why_;
};
// Registered while the statics are initialised, which is before the tests run, so no main function
// has to do it. GoogleTest takes ownership of the object and deletes it; this pointer is for
// looking it up and must not be deleted.
DisplayEnvironment* DisplayEnvironment::instance_ =
    static_cast<DisplayEnvironment*>(::testing::AddGlobalTestEnvironment(new DisplayEnvironment));

// What a page reported through the "report" command, and the window events seen.
struct Record {
    // Empty means that no report came, which is different from a page that reported null.
    std::optional<Value> report;
    // Entries have the form label:kind, such as "main:destroyed", in the order in which the events
    // came.
    std::vector<std::string> window_events;
};

// The core is null when the shell could not be built, so a test checks it before the run. The
// record is shared with the handlers that make_shell installs, and they can write to it for as
// long as the core keeps them.
struct Shell {
    std::shared_ptr<ShellCore> core;
    std::shared_ptr<Record> record = std::make_shared<Record>();
};

// Gives the second half of a window_events entry. Kinds without a name of their own share "other",
// so a new kind shows up in an exact comparison instead of being dropped.
const char* kind_name(WindowEventKind k) {
    switch (k) {
        case WindowEventKind::Resized: return "resized";
        case WindowEventKind::Moved: return "moved";
        case WindowEventKind::CloseRequested: return "close-requested";
        case WindowEventKind::Focused: return "focused";
        case WindowEventKind::Destroyed: return "destroyed";
        default: return "other";
    }
}

// A shell with one window "main" (the embedded page) and the given page
// script; "report" records its arguments and closes every window.
// With program_scripts the context keeps the program's own global scripts
// and the page script runs after them.
Shell make_shell(const std::string& page_script, CommandHandler extra, SetupHook setup = nullptr,
                 std::function<void(const WindowPtr&, const WindowEvent&)> on_event = nullptr,
                 std::vector<Plugin> plugins = {}, bool program_scripts = false) {
    // Puts together one window of 400 x 300, the page script, the plug-ins and the handlers, and
    // builds the shell without running it. Tests can therefore still add listeners or timers
    // before they call run. The size matters to the tests that compare reported sizes with 400 and
    // 300.
    Shell shell;
    auto record = shell.record;
    context::AppContext ctx = context::create_app_context(context::embedded_assets());
    context::WindowDefinition main;
    main.label = "main";
    main.title = "Kelo test";
    main.width = 400;
    main.height = 300;
    ctx.windows = {main};
    // Without the program's scripts the page script is the sole entry of the list. With them it is
    // the last, so it can look at and use what they added.
    if (!program_scripts) ctx.global_scripts.clear();
    ctx.global_scripts.push_back(page_script);
    AppBuilder builder;
    for (auto& p : plugins) builder.plugin(std::move(p));
    // Returning true says that the call was taken, even when its reply is to be given later.
    // Returning false hands it back to the shell, which is how an unknown command gets its "not
    // found" answer. A null extra takes nothing.
    builder.invoke_handler([record, extra](CommandCall& call) {
        if (call.name == "report") {
            // std::get throws when the payload holds bytes, so a page has to report with a JSON
            // argument.
            record->report = std::get<Value>(call.payload);
            call.reply->resolve(nullptr);
            // The windows go after the reply has been given. With the last of them gone the loop
            // ends, which is why the "report" command is the last act of a page script.
            for (auto& w : call.core->windows()) (void)w->destroy();
            return true;
        }
        return extra ? extra(call) : false;
    });
    if (setup) builder.setup(setup);
    builder.on_window_event([record, on_event](const ShellHandle&, const WindowPtr& w, const WindowEvent& ev) {
        // Resizes, moves and focus changes stay out of the record, so that a test can compare the
        // rest with an exact list such as {"main:destroyed"}. They still reach on_event, which
        // sees each event whatever its kind.
        if (ev.kind != WindowEventKind::Resized && ev.kind != WindowEventKind::Moved &&
            ev.kind != WindowEventKind::Focused)
            record->window_events.push_back(w->label() + ":" + kind_name(ev.kind));
        if (on_event) on_event(w, ev);
    });
    // Static, so that the pointers handed to the backend stay valid after this function has
    // returned. The list ends in a null like the one main receives.
    static char arg0[] = "test_gtk";
    static char* argv[] = {arg0, nullptr};
    auto built = builder.build(std::move(ctx), make_gtk_backend(1, argv), {"test_gtk"});
    // A failed build leaves core null, and run_to_report or the test's own check turns that into a
    // failure.
    if (built) shell.core = *built;
    return shell;
}

// Runs the loop until the shell asks to exit; a guard ends a hung run.
int run(Shell& shell) { return run_shell_loop(shell.core); }

// Runs a shell whose page ends with "report" and gives what it reported;
// null (after a failure) when the shell was not built or nothing came.
Value run_to_report(Shell& shell) {
    // EXPECT is used with a return by hand, because the ASSERT macros return without a value and
    // cannot stand in a function that gives one back.
    EXPECT_TRUE(shell.core);
    if (!shell.core) return Value();
    EXPECT_EQ(run(shell), 0);
    EXPECT_TRUE(shell.record->report.has_value()) << "the page reported nothing";
    return shell.record->report.value_or(Value());
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in and has to
// leave the test body itself. It comes first in a test, before a shell is built that would need
// the display.
#define REQUIRE_DISPLAY() \
    if (!DisplayEnvironment::available()) GTEST_SKIP() << "no X server: " << DisplayEnvironment::why()

TEST(GtkHost, ChannelDeliversBinaryMessagesIntactAndInOrder) {
    REQUIRE_DISPLAY();
    constexpr int kCount = 400;
    // Each message carries its number n in its first four bytes, lowest byte first, and (n * 7 +
    // i) & 255 in each later byte i. Message 300 starts with 44, 1, 0, 0, and its byte 4 is 2104 &
    // 255 = 56. The page compares n with its own count, so a lost or swapped message clears
    // ordered. The JSON message is sent last and makes the page report; if it overtook any binary
    // one, seen would stay below 400.
    auto shell = make_shell(R"JS(
      var seen = 0, intact = true, ordered = true, started = 0, json = null;
      var ch = new window.__KELO__.Channel(function (m) {
        if (!(m instanceof ArrayBuffer)) {
          json = m;
          window.__KELO__.invoke('report', { seen: seen, intact: intact, ordered: ordered,
                                             ms: Date.now() - started, json: json });
          return;
        }
        var b = new Uint8Array(m);
        if (b.length !== 1024) intact = false;
        var n = b[0] | (b[1] << 8) | (b[2] << 16) | (b[3] << 24);
        if (n !== seen) ordered = false;
        for (var i = 4; i < b.length; i++) if (b[i] !== ((n * 7 + i) & 255)) { intact = false; break; }
        seen++;
      });
      window.addEventListener('DOMContentLoaded', function () {
        started = Date.now();
        window.__KELO__.invoke('stream', { channel: ch, count: )JS" + std::to_string(kCount) + R"JS( });
      });
    )JS",
                            [](CommandCall& call) {
                                if (call.name != "stream") return false;
                                const Value args = std::get<Value>(call.payload);
                                // The page's Channel object arrives as a text reference. An absent
                                // argument becomes an empty string, and whatever cannot be read as
                                // a reference leads to the "no channel" answer.
                                auto id = parse_channel_reference(args.value("channel", std::string()));
                                auto w = call.core->window(call.window_label);
                                // A channel is looked up by the document that made the call as
                                // well as by its id. Both branches have to be of one type, so the
                                // error is wrapped in the same Result that channel() returns.
                                auto ch = id && w ? w->channel(call.document, *id) : Result<std::shared_ptr<IpcChannel>>(err("no channel"));
                                if (!ch) {
                                    call.reply->reject(ch.error());
                                    return true;
                                }
                                const int count = args.value("count", 0);
                                // Sent and answered from another thread, as capture does.
                                std::thread([channel = *ch, count, reply = call.reply]() {
                                    for (int n = 0; n < count; ++n) {
                                        Bytes b(1024);
                                        // The shift picks one byte of n at a time. Layout and
                                        // formula must stay the same as in the page script above,
                                        // which works the expected bytes out again.
                                        for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>((n >> (8 * i)) & 255);
                                        for (int i = 4; i < 1024; ++i) b[i] = static_cast<std::uint8_t>((n * 7 + i) & 255);
                                        (void)channel->send_bytes(std::move(b));
                                    }
                                    (void)channel->send_json(Value{{"type", "error"}, {"code", "native_test"}});
                                    // Given after the last message has been handed to the channel.
                                    // The page does not wait for this answer; it reports when the
                                    // JSON message arrives.
                                    reply->resolve(nullptr);
                                }).detach();
                                return true;
                            });
    const Value r = run_to_report(shell);
    // Null means that run_to_report has already noted a failure, and the lookups below would have
    // nothing to read.
    ASSERT_FALSE(r.is_null());
    EXPECT_EQ(r["seen"], kCount);
    EXPECT_EQ(r["intact"], true);
    EXPECT_EQ(r["ordered"], true);
    EXPECT_EQ(r["json"], (Value{{"type", "error"}, {"code", "native_test"}}));
    std::cout << "[ info ] " << kCount << " messages of 1024 bytes in " << r["ms"] << " ms\n";
}

// Runs an async function body in the bridge's private world of the first web
// view and answers the reply with its result, read as JSON text.
void post_in_bridge_world(const std::string& body, const std::shared_ptr<Reply>& reply) {
    // The handler that takes the bridge's messages is out of reach of page scripts, so the test
    // has to enter the bridge's script world by name to post a message of its own making. The
    // answer comes back through the main loop, after this function has returned.
    WebKitWebView* view = first_web_view();
    if (!view) {
        reply->reject("no web view");
        return;
    }
    // The body runs as an async function, so the value it returns after its await is what the
    // callback gets. The length of -1 says that the text is null-terminated. The reply travels as
    // a shared_ptr on the heap, since a C callback has room for a single pointer.
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, gtk::kBridgeWorld, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer p) {
            // Takes the heap object over at once, so that it is freed on each way out of the
            // callback.
            std::unique_ptr<std::shared_ptr<Reply>> reply(static_cast<std::shared_ptr<Reply>*>(p));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            // A null value means that the script threw or could not run, and error then holds the
            // reason. Both it and the value are owned by this callback and released here.
            if (!value) {
                (*reply)->reject(std::string("script failed: ") + (error ? error->message : "?"));
                if (error) g_error_free(error);
                return;
            }
            gchar* text = jsc_value_to_string(value);
            // The parser is told not to throw: an exception must not pass through the C code that
            // called this function. Text that is no JSON gives a discarded value, reported as "not
            // JSON".
            auto parsed = Value::parse(text ? text : "", nullptr, false);
            g_free(text);
            g_object_unref(value);
            (*reply)->resolve(parsed.is_discarded() ? Value("not JSON") : parsed);
        },
        new std::shared_ptr<Reply>(reply));
}

TEST(GtkHost, BridgeRefusesForeignCallsAndServesTheScheme) {
    REQUIRE_DISPLAY();
    // Six requests go out together. settle turns each outcome into {ok} or {err}, so that one
    // refusal does not make Promise.all drop the other answers. The first call goes without it,
    // because the bridge answers a wrong key with an ordinary value that says ok: false, and the
    // test command passes that on as its result.
    auto shell = make_shell(R"JS(
      window.addEventListener('DOMContentLoaded', function () {
        var K = window.__KELO__, out = {};
        function settle(p) { return p.then(function (v) { return { ok: v }; }, function (e) { return { err: String(e && e.message || e) }; }); }
        // The handler lives in the bridge's own world only; a message with a
        // wrong key is posted there by the test itself.
        var inPage = typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kelo);
        Promise.all([
          K.invoke('wrong_key_in_bridge_world', {}),
          settle(K.invoke('plugin:fs|remove', { path: '/etc/passwd' })),
          settle(K.invoke('echo_bytes', new Uint8Array([1, 2, 3, 250]))),
          settle(K.invoke('unknown_thing')),
          fetch('kelo://localhost/some/route?x=1#y').then(function (r) { return r.text().then(function (t) { return { status: r.status, page: t.indexOf('<title>Kelo</title>') >= 0 }; }); })
            .catch(function (e) { return { err: String(e) }; }),
          settle(K.invoke('from_thread', {}))
        ]).then(function (all) {
          K.invoke('report', { wrongKey: all[0], acl: all[1], bytes: all[2], unknown: all[3], fetch: all[4],
                               thread: all[5], label: K.windowLabel, handlerInPage: inPage });
        });
      });
    )JS",
                            [](CommandCall& call) {
                                if (call.name == "echo_bytes") {
                                    // Null when the payload did not arrive as bytes; the answer is
                                    // then an empty array and the comparison below fails. The page
                                    // sends 250 among its bytes to show that values above 127 come
                                    // through unchanged.
                                    const auto* b = std::get_if<Bytes>(&call.payload);
                                    Value v = Value::array();
                                    if (b)
                                        for (auto x : *b) v.push_back(x);
                                    call.reply->resolve(Value{{"bytes", v}, {"origin", call.origin}});
                                    return true;
                                }
                                if (call.name == "wrong_key_in_bridge_world") {
                                    // The reply is handed on and stays open until the script in
                                    // the other world has ended.
                                    post_in_bridge_world(
                                        "return await window.webkit.messageHandlers.kelo.postMessage(JSON.stringify("
                                        "{ key: '00000000000000000000000000000000', name: 'greet', args: { name: 'x' } }));",
                                        call.reply);
                                    return true;
                                }
                                if (call.name == "from_thread") {
                                    // The thread holds its own share of the reply, so the reply
                                    // outlives the call object. The test expects that an answer
                                    // given off the main thread reaches the page like any other.
                                    std::thread([reply = call.reply]() { reply->resolve("answered off the main thread"); }).detach();
                                    return true;
                                }
                                return false;
                            });
    const Value r = run_to_report(shell);
    ASSERT_FALSE(r.is_null());
    // The key check answers in the message's own envelope, so this is the text that the script in
    // the bridge's world received, parsed.
    EXPECT_EQ(r["wrongKey"], (Value{{"ok", false}, {"value", "Invalid invoke key"}}));
    EXPECT_EQ(r["handlerInPage"], "undefined");
    // The refusal names the ACL, while the unknown command further down gets "not found": the two
    // cases stay apart in what the page sees.
    EXPECT_EQ(r["acl"]["err"], "Command plugin:fs|remove not allowed by ACL");
    EXPECT_EQ(r["bytes"]["ok"], (Value{{"bytes", {1, 2, 3, 250}}, {"origin", "kelo://localhost"}}));
    EXPECT_EQ(r["unknown"]["err"], "Command unknown_thing not found");
    // The route names no file, yet the scheme answers 200 with the program's page, and the query
    // and fragment do not get in the way.
    EXPECT_EQ(r["fetch"], (Value{{"status", 200}, {"page", true}}));
    EXPECT_EQ(r["thread"]["ok"], "answered off the main thread");
    EXPECT_EQ(r["label"], "main");
    // destroy() does not ask first, so no close-requested event stands before this one.
    EXPECT_EQ(shell.record->window_events, (std::vector<std::string>{"main:destroyed"}));
}

// Frames inside the program's own page: a data: document and a sandboxed
// srcdoc one each look for the message handler, post to it when they find
// it, forge the bridge's call envelopes to the top document and forge
// answers to its pending calls. No call of theirs reaches a command, and the
// top document's own calls, one held open meanwhile, keep their answers.
TEST(GtkHost, FramesCannotReachTheCommands) {
    REQUIRE_DISPLAY();
    auto calls = std::make_shared<std::vector<std::string>>();  // main thread only
    // A pointer to a pointer, because the handler has to put the reply here after the lambda has
    // been made, and a lambda's copied captures cannot be changed.
    auto held = std::make_shared<std::shared_ptr<Reply>>();
    // The page starts "hold" first, so that one real call is pending while the frames send forged
    // answers for ids 1 to 20. It knows a frame's report by comparing the event's source with each
    // contentWindow. It goes on when both have reported or 10 seconds have passed, then waits 300
    // ms more so that late messages can still do their worst before "release" gives the held call
    // its answer.
    auto shell = make_shell(R"JS(
      window.addEventListener('DOMContentLoaded', function () {
        var K = window.__KELO__;
        var frameScript = '(' + function () {
          var out = { webkit: typeof window.webkit };
          var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kelo;
          out.handler = typeof h;
          var direct = h ? h.postMessage(JSON.stringify({ key: 'guess', name: 'frame_probe', args: {} }))
                            .then(function (a) { return 'answered ' + a; }, function (e) { return 'failed ' + e; })
                         : Promise.resolve('no handler');
          for (var id = 1; id <= 20; id++) {
            var call = { id: 1000 + id, text: JSON.stringify({ name: 'frame_probe', args: { id: id } }) };
            call.__kelo_bridge__ = 'call';
            parent.postMessage(call, '*');
            top.postMessage(call, 'kelo://localhost');
            var forged = { id: id, text: JSON.stringify({ ok: true, value: 'forged' }) };
            forged.__kelo_bridge__ = 'answer';
            parent.postMessage(forged, '*');
          }
          try { out.parentBridge = typeof parent.__KELO__; } catch (e) { out.parentBridge = 'blocked'; }
          direct.then(function (d) { out.direct = d; parent.postMessage({ frameReport: out }, '*'); });
        } + ')();';
        var html = '<script>' + frameScript + '<\/script>';
        var reports = {};
        var frames = {};
        var reported = new Promise(function (done) {
          window.addEventListener('message', function (e) {
            if (!e.data || !e.data.frameReport) return;
            Object.keys(frames).forEach(function (n) { if (frames[n].contentWindow === e.source) reports[n] = e.data.frameReport; });
            if (Object.keys(reports).length === 2) done();
          });
        });
        var first = K.invoke('hold', {});
        var data = document.createElement('iframe');
        data.src = 'data:text/html,' + encodeURIComponent(html);
        frames.data = data;
        var sandboxed = document.createElement('iframe');
        sandboxed.setAttribute('sandbox', 'allow-scripts');
        sandboxed.srcdoc = html;
        frames.sandboxed = sandboxed;
        document.body.appendChild(data);
        document.body.appendChild(sandboxed);
        var timeout = new Promise(function (done) { setTimeout(done, 10000); });
        Promise.race([reported, timeout])
          .then(function () { return new Promise(function (done) { setTimeout(done, 300); }); })
          .then(function () { return K.invoke('release', {}); })
          .then(function (released) {
            return first.then(function (v) { return v; }, function (e) { return 'failed ' + e; })
              .then(function (held) {
                K.invoke('report', { frames: reports, held: held, released: released });
              });
          });
      });
    )JS",
                            [calls, held](CommandCall& call) {
                                // Each name is noted before anything is decided, so the count
                                // below also covers calls that this handler does not take.
                                calls->push_back(call.name);
                                // True without an answer: the call counts as taken and its promise
                                // stays open in the page until "release" comes.
                                if (call.name == "hold") {
                                    *held = call.reply;
                                    return true;
                                }
                                if (call.name == "release") {
                                    // Empty when "hold" has not arrived, and the page then reads
                                    // released as false. Resolving does not clear the pointer, so
                                    // the cast still gives true after the line above it.
                                    if (*held) (*held)->resolve("the real answer");
                                    call.reply->resolve(static_cast<bool>(*held));
                                    return true;
                                }
                                // Answered with a text of its own, so that a call that got through
                                // would show twice: in the list of calls and in the frame's own
                                // report.
                                if (call.name == "frame_probe") {
                                    call.reply->resolve("reached");
                                    return true;
                                }
                                return false;
                            });
    const Value r = run_to_report(shell);
    ASSERT_FALSE(r.is_null());
    // The stand-in page's own calls come too; none of the frames'.
    EXPECT_EQ(std::count(calls->begin(), calls->end(), "frame_probe"), 0) << fmt::format("{}", fmt::join(*calls, ", "));
    EXPECT_EQ(std::count(calls->begin(), calls->end(), "hold"), 1);
    // A forged answer that had been accepted would have settled the promise first, and the value
    // here would be "forged".
    EXPECT_EQ(r["held"], "the real answer");
    EXPECT_EQ(r["released"], true);
    for (const char* frame : {"data", "sandboxed"}) {
        // When the page went on because of its time limit, a frame's report may be absent; the
        // check stops the test before the lookup and prints what did come.
        ASSERT_TRUE(r["frames"].contains(frame)) << r.dump();
        const Value& f = r["frames"][frame];
        EXPECT_EQ(f["handler"], "undefined") << frame;
        EXPECT_EQ(f["direct"], "no handler") << frame;
        // Both frames have an opaque origin, one through its data: address and the other through a
        // sandbox without allow-same-origin. Reading a property of the parent then throws, and the
        // frame script reports "blocked".
        EXPECT_EQ(f["parentBridge"], "blocked") << frame;
    }
}

TEST(GtkHost, BridgeObjectKeepsItsOwnMembersAndTakesTheGlobalScriptsCalls) {
    REQUIRE_DISPLAY();
    // Runs after the program's global scripts: lists what they added, then
    // tries to replace, redefine and delete each of the bridge's own members.
    auto shell = make_shell(R"JS(
      (function () {
        var K = window.__KELO__;
        var original = {};
        var own = ['invoke', 'listen', 'Channel', 'windowLabel', '__emit', '__channel'];
        own.forEach(function (n) { original[n] = K[n]; });
        var added = Object.keys(K).filter(function (n) { return own.indexOf(n) < 0; }).sort();
        var attempts = [];
        own.forEach(function (n) {
          var fake = function () { return Promise.resolve('fake'); };
          try { K[n] = fake; } catch (e) { attempts.push(n + ': assign threw'); }
          try { Object.defineProperty(K, n, { value: fake }); attempts.push(n + ': redefined'); }
          catch (e) { attempts.push(n + ': redefine refused'); }
          try { delete K[n]; } catch (e) { attempts.push(n + ': delete threw'); }
        });
        try { window.__KELO__ = {}; } catch (e) {}
        try { K.Channel.prototype.toJSON = function () { return 'x'; }; } catch (e) {}
        var kept = own.filter(function (n) { return K[n] === original[n]; });
        K.extra = 1;
        window.addEventListener('DOMContentLoaded', function () {
          var api = {};
          ['core', 'app', 'event', 'window', 'autostart', 'deepLink', 'dialog', 'fs', 'log', 'opener', 'os',
           'process', 'updater'].forEach(function (n) {
            api[n] = K[n] && typeof K[n] === 'object' ? Object.keys(K[n]).length : typeof K[n];
          });
          var enabled = K.autostart ? K.autostart.isEnabled() : Promise.reject('no start-at-login calls');
          enabled.then(function (v) { return { ok: v }; }, function (e) { return { err: String(e) }; })
            .then(function (enabled) {
              window.__KELO__.invoke('report', {
                added: added, api: api, kept: kept, attempts: attempts, enabled: enabled,
                same: window.__KELO__ === K, extensible: Object.isExtensible(K), extra: K.extra,
                channel: JSON.stringify(new K.Channel(null)).indexOf('__CHANNEL__:') === 1,
                fetch: typeof window.__KELO_PAGE_FETCH__
              });
            });
        });
      })();
    )JS",
                            nullptr, nullptr, nullptr, {plugins::autostart({"--autostart"})}, true);
    // The script tests the object while it is still alone with it, before DOMContentLoaded, and
    // gathers the results. The report is sent later, through window.__KELO__, so its arrival
    // already shows that the bridge still works after all the attempts.
    const Value r = run_to_report(shell);
    ASSERT_FALSE(r.is_null());
    // An exact and sorted list: a global script that adds or drops a member of the bridge object
    // needs a change here.
    EXPECT_EQ(r["added"], (Value{"app", "autostart", "core", "deepLink", "dialog", "event", "fs", "image", "log", "menu",
                                 "opener", "os", "path", "process", "resources", "tray", "updater", "webview", "window"}));
    // The page gives the number of keys for an object and the name of the type for anything else.
    // An API that is not there therefore arrives as the text "undefined" and fails the number
    // check.
    for (const auto& [name, count] : r["api"].items()) EXPECT_TRUE(count.is_number() && count > 0) << name << ": " << count;
    // An exact count, so a call added to or taken from the window API shows up here.
    EXPECT_EQ(r["api"]["window"], 40);
    // Compared by identity with the members saved at the start, so a replacement that looks alike
    // would not count as kept.
    EXPECT_EQ(r["kept"], (Value{"invoke", "listen", "Channel", "windowLabel", "__emit", "__channel"}));
    // One entry is expected for each member. In a script without strict mode an assignment to a
    // read-only property and a delete of a fixed one fail without an exception and leave no entry.
    // Object.defineProperty throws and leaves "redefine refused"; an entry "redefined" would lack
    // that word and fail.
    for (const auto& a : r["attempts"]) EXPECT_NE(a.get<std::string>().find("refused"), std::string::npos) << a;
    EXPECT_EQ(r["enabled"], (Value{{"ok", false}}));
    EXPECT_EQ(r["same"], true);
    EXPECT_EQ(r["extensible"], true);
    EXPECT_EQ(r["extra"], 1);
    // The text of a channel in JSON begins with a quote, so the marker is found at index 1. The
    // script had also tried to give the Channel prototype a toJSON that returns 'x'; with that in
    // force the marker would not be found.
    EXPECT_EQ(r["channel"], true);
    EXPECT_EQ(r["fetch"], "function");
}

// The program's own pages read Blobs: as text, through FileReader, a blob:
// URL, a Response and a worker, and as a FormData body that the fetch
// bridge sends to a loopback server; module scripts of the scheme still load.
TEST(GtkHost, BlobsAreReadableOnTheProgramsOwnPages) {
    REQUIRE_DISPLAY();
    testing::LoopbackServer server;
    auto received = std::make_shared<std::string>();
    // Runs on the server's side while the page waits for its answer, so the string is complete by
    // the time the report comes and the test reads it.
    server.server.Post("/upload", [received](const httplib::Request& req, httplib::Response& res) {
        const auto file = req.get_file_value("file");
        *received = fmt::format("{}|{}|{}|{}", req.get_file_value("note").content, file.filename, file.content_type,
                                file.content);
        // The page's origin is not the server's, and without this header an engine does not let a
        // page read such an answer.
        res.set_header("Access-Control-Allow-Origin", "*");
        // A search from the end limited to position 0 is a test for a prefix. The boundary itself
        // is left open, since it differs from request to request.
        res.set_content(req.get_header_value("Content-Type").rfind("multipart/form-data; boundary=", 0) == 0
                            ? "multipart"
                            : "not multipart",
                        "text/plain");
    });
    server.start();
    // Each way of reading a Blob is wrapped in settle, so a failure shows under its own name and
    // the others still report. UPLOAD_URL is declared at the very end, after the function that
    // uses it; that works because the function reads it when DOMContentLoaded fires, after the
    // whole script has run.
    auto shell = make_shell(R"JS(
      (function () {
        var K = window.__KELO__;
        function settle(run) {
          return Promise.resolve().then(run).then(function (v) { return { ok: v }; },
            function (e) { return { err: String(e && e.name ? e.name + ': ' + e.message : e) }; });
        }
        window.addEventListener('DOMContentLoaded', function () {
          var blob = new Blob(['abc'], { type: 'text/plain' });
          Promise.all([
            settle(function () { return blob.text(); }),
            settle(function () {
              return new Promise(function (ok, fail) {
                var reader = new FileReader();
                reader.onload = function () { ok(reader.result); };
                reader.onerror = function () { fail(reader.error); };
                reader.readAsText(blob);
              });
            }),
            settle(function () { return fetch(URL.createObjectURL(blob)).then(function (r) { return r.text(); }); }),
            settle(function () { return new Response(blob).blob().then(function (b) { return b.text(); }); }),
            settle(function () {
              return new Promise(function (ok, fail) {
                var source = new Blob(['postMessage("from the worker")'], { type: 'text/javascript' });
                var worker = new Worker(URL.createObjectURL(source));
                worker.onmessage = function (e) { ok(e.data); worker.terminate(); };
                worker.onerror = function (e) { fail(e.message || 'the worker failed'); };
              });
            }),
            // Module scripts of the program's own origin still load (a CORS request on the scheme).
            settle(function () { return import('kelo://localhost/app.js').then(function () { return 'loaded'; }); }),
            settle(function () {
              var form = new FormData();
              form.append('note', 'hello');
              form.append('file', new Blob(['file body'], { type: 'text/plain' }), 'a.txt');
              return fetch(UPLOAD_URL, { method: 'POST', body: form }).then(function (r) { return r.text(); });
            })
          ]).then(function (all) {
            K.invoke('report', { text: all[0], reader: all[1], blobUrl: all[2], response: all[3], worker: all[4],
                                 module: all[5], form: all[6] });
          });
        });
      })();
    )JS" + fmt::format("var UPLOAD_URL = '{}';", server.url("/upload")),
                            nullptr, nullptr, nullptr, {plugins::cors_fetch()}, true);
    const Value r = run_to_report(shell);
    ASSERT_FALSE(r.is_null());
    EXPECT_EQ(r["text"], (Value{{"ok", "abc"}}));
    EXPECT_EQ(r["reader"], (Value{{"ok", "abc"}}));
    EXPECT_EQ(r["blobUrl"], (Value{{"ok", "abc"}}));
    EXPECT_EQ(r["response"], (Value{{"ok", "abc"}}));
    EXPECT_EQ(r["worker"], (Value{{"ok", "from the worker"}}));
    EXPECT_EQ(r["module"], (Value{{"ok", "loaded"}}));
    EXPECT_EQ(r["form"], (Value{{"ok", "multipart"}}));
    // The order is note, file name, content type, content. It is checked apart from the answer
    // "multipart", which speaks for the header and not for the parts.
    EXPECT_EQ(*received, "hello|a.txt|text/plain|file body");
}

// The fetch bridge writes a FormData body's field names and file names as the
// engine's own encoder does: a lone CR or LF in a name is a CRLF, then CR, LF
// and '"' are escaped. The same form goes out through both and the server
// compares what it received.
TEST(GtkHost, FormDataNamesGoOutAsTheEngineWritesThem) {
    REQUIRE_DISPLAY();
    testing::LoopbackServer server;
    // Keyed by path, so the forms sent through the two ways are kept apart and can be compared.
    auto received = std::make_shared<std::map<std::string, std::vector<std::string>>>();
    for (const char* path : {"/bridge", "/engine"}) {
        server.server.Post(path, [received, path](const httplib::Request& req, httplib::Response& res) {
            auto& seen = (*received)[path];
            // The parts come in the order of the server's container, which need not be the order
            // in which they were sent, hence the sorting before the comparisons.
            for (const auto& [key, part] : req.files) seen.push_back(part.name + "|" + part.filename + "|" + part.content);
            res.set_header("Access-Control-Allow-Origin", "*");
            res.set_content("ok", "text/plain");
        });
    }
    server.start();
    // form() builds a new but equal form for each way. window.fetch goes through the bridge, and
    // __KELO_PAGE_FETCH__ is the engine's own. A failed request becomes a text and not a
    // rejection, so the report comes in either case.
    auto shell = make_shell(R"JS(
      window.addEventListener('DOMContentLoaded', function () {
        function form() {
          var f = new FormData();
          f.append('na"me\nx', 'lf');
          f.append('a\rb', 'cr');
          f.append('c\r\nd', 'crlf');
          f.append('e\n\rf', 'lf cr');
          f.append('plain', 'v');
          f.append('fi\nle', new Blob(['z'], { type: 'text/plain' }), 'x"y.txt');
          return f;
        }
        function send(through, url) {
          return through(url, { method: 'POST', body: form() }).then(function (r) { return r.text(); },
            function (e) { return 'failed: ' + e; });
        }
        Promise.all([send(window.fetch, BASE + '/bridge'), send(window.__KELO_PAGE_FETCH__, BASE + '/engine')])
          .then(function (all) { window.__KELO__.invoke('report', { bridge: all[0], engine: all[1] }); });
      });
    )JS" + fmt::format("var BASE = '{}';", server.url("")),
                            nullptr, nullptr, nullptr, {plugins::cors_fetch()}, true);
    const Value r = run_to_report(shell);
    ASSERT_FALSE(r.is_null());
    EXPECT_EQ(r["bridge"], "ok");
    EXPECT_EQ(r["engine"], "ok");
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    const auto bridge = sorted((*received)["/bridge"]);
    // "c\r\nd" is already one line break and gives a single %0D%0A. In "e\n\rf" the LF and the CR
    // each stand alone, so each becomes a CRLF and the name holds %0D%0A twice. Names without such
    // characters go out unchanged.
    const std::vector<std::string> want = sorted({"na%22me%0D%0Ax||lf", "a%0D%0Ab||cr", "c%0D%0Ad||crlf",
                                                  "e%0D%0A%0D%0Af||lf cr", "plain||v", "fi%0D%0Ale|x%22y.txt|z"});
    EXPECT_EQ(bridge, want);
    // The list above pins the exact text; this line ties it to what the engine itself sends, so a
    // change in the engine's encoding shows up too.
    EXPECT_EQ(bridge, sorted((*received)["/engine"]));
}

// The shell script's calls hand their argument object to the commands as
// they read it: resources.close({rid}), and a menu made of the [rid, id]
// pairs that menu.new answers.
TEST(GtkHost, ShellScriptCallsPassTheArgumentsTheCommandsRead) {
    REQUIRE_DISPLAY();
    // Calls that are meant to fail go through settle and arrive as {err}. Any other failure ends
    // the try block and sets out.error, and the report is still sent, so the test sees how far the
    // page came.
    auto shell = make_shell(R"JS(
      window.addEventListener('DOMContentLoaded', async function () {
        var K = window.__KELO__, out = {};
        function settle(p) { return p.then(function (v) { return { ok: v }; }, function (e) { return { err: String(e) }; }); }
        try {
          var image = await K.image.new({ rgba: [1, 2, 3, 4], width: 1, height: 1 });
          out.image = image;
          out.close = await settle(K.resources.close({ rid: image }));
          out.closed = await settle(K.image.size({ rid: image }));
          var item = await K.menu.new({ kind: 'MenuItem', options: { id: 'a', text: 'A' } });
          var menu = await K.menu.new({ kind: 'Menu', options: { items: [item] } });
          out.item = item;
          out.items = await K.menu.items({ rid: menu[0] });
          out.unreadable = await settle(K.menu.new({ kind: 'Menu', options: { items: [{ text: 'B' }] } }));
        } catch (e) {
          out.error = String(e);
        }
        K.invoke('report', out);
      });
    )JS",
                            nullptr, nullptr, nullptr, {}, true);
    const Value r = run_to_report(shell);
    ASSERT_FALSE(r.is_null());
    EXPECT_FALSE(r.contains("error")) << r.dump();
    EXPECT_EQ(r["close"], (Value{{"ok", nullptr}}));
    // Asking for the size of the closed image has to fail with the id that was closed. That shows
    // that close read the rid it was handed and did not just return without an error.
    EXPECT_EQ(r["closed"], (Value{{"err", fmt::format("resource id {} not found in web view `main`", r["image"].dump())}}));
    // The menu was made from the [rid, id] pair as it came back. Its list must hold one item with
    // that same rid and its kind.
    EXPECT_EQ(r["items"], (Value{{r["item"][0], "MenuItem"}}));
    // An item given as a description, and not as an id pair, is refused with a text that names the
    // argument.
    EXPECT_EQ(r["unreadable"],
              (Value{{"err", "invalid args `items` for command `plugin:menu|new`: expected resource ids"}}));
}

TEST(GtkHost, TheHostsOwnRecordsStayOutOfThePagesLogChannel) {
    REQUIRE_DISPLAY();
    log::ScopedCapture cap;
    // The setup hook posts two tasks for the main loop. The first one throws, and the second
    // closes the windows and so ends the run; that it gets its turn shows that a failed task does
    // not take the loop down with it.
    auto shell = make_shell("", nullptr, [](const ShellHandle& h) -> Status {
        // A main-thread task that fails: the host logs it at Error.
        h.core()->backend().post_main([]() { throw std::runtime_error("boom"); });
        h.core()->backend().post_main([h]() {
            for (auto& w : h.windows()) (void)w->destroy();
        });
        return {};
    });
    ASSERT_TRUE(shell.core);
    EXPECT_EQ(run(shell), 0);
    std::optional<log::Record> failed;
    // Other parts of the shell may log while it runs, so the record is looked for by its text and
    // not by its place.
    for (const auto& r : cap.records())
        if (r.message == "[gtk] a main-thread task failed: boom") failed = r;
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->level, log::Level::Error);
    EXPECT_EQ(failed->target, "kelo_host::gtk");
    // The same level gives opposite results for the two targets, so it is the target that keeps
    // the host's records out of the channel, and not the severity.
    EXPECT_FALSE(app::is_own_error_record(failed->level, failed->target));
    EXPECT_TRUE(app::is_own_error_record(log::Level::Error, log::module_target("data_store")));
}

TEST(GtkHost, WindowOperationsFromAnotherThreadAndPreventableClose) {
    REQUIRE_DISPLAY();
    // Atomic because exchange reads and clears it in one step: the first close request finds true
    // and is prevented, and the second finds false and goes through.
    auto prevent_next = std::make_shared<std::atomic<bool>>(true);
    auto seen = std::make_shared<Value>(Value::object());  // written by the worker only
    auto pong = std::make_shared<Value>();                 // written on the main thread
    auto shell = make_shell(
        R"JS(
      window.__KELO__.listen('kelo-test:ping', function (e) { window.__KELO__.invoke('pong', e.payload); });
    )JS",
        [pong](CommandCall& call) {
            if (call.name != "pong") return false;
            *pong = std::get<Value>(call.payload);
            call.reply->resolve(nullptr);
            return true;
        },
        [seen](const ShellHandle& h) -> Status {
            auto w = h.window("main");
            if (!w) return err("no main window");
            // The hook returns at once and leaves the work to a thread, so that the main loop can
            // start and answer the thread's queries. The values in seen need no lock: the thread
            // writes them before the close that ends the run, and the test reads them afterwards.
            std::thread([h, w, seen]() {
                // Each call below runs off the main thread: queries wait for
                // the main thread's answer, actions are posted in order.
                Value& s = *seen;
                s["main_thread"] = h.is_main_thread();
                // The fallback for a failed query is the value that the test does not expect:
                // false here and after show, true after hide. An error can therefore not pass for
                // a right answer.
                s["visible_before"] = w->is_visible().value_or(false);
                (void)w->hide();
                s["visible_hidden"] = w->is_visible().value_or(true);
                (void)w->show();
                s["visible_shown"] = w->is_visible().value_or(false);
                auto scale = w->scale_factor();
                // Failed queries leave -1, null or 0 here and below, which differ from the
                // expected values.
                s["scale"] = scale ? *scale : -1.0;
                auto size = w->inner_size();
                s["size"] = size ? Value{size->width, size->height} : Value();
                auto monitors = h.monitors();
                s["monitors"] = monitors ? monitors->size() : 0;
                if (monitors && !monitors->empty())
                    s["work"] = Value{(*monitors)[0].work_size.width, (*monitors)[0].work_size.height};
                auto primary = h.primary_monitor();
                s["primary"] = primary && primary->has_value();
                (void)w->emit("kelo-test:ping", Value{{"n", 1}});
                s["bad_event"] = w->emit("bad name!", nullptr).ok();
                // The literal is split because a hex escape takes in all hex digits that follow,
                // and the "b" would become part of it. A bullet is no letter or digit, so the name
                // is refused, while the Japanese letters two lines down count as alphanumeric.
                auto bullet = w->emit("a\xe2\x80\xa2" "b", nullptr);  // a•b
                s["bullet_event"] = bullet.ok() ? "sent" : bullet.error();
                s["script_event"] = w->emit("kelo-test:\xe6\x97\xa5\xe6\x9c\xac", nullptr).ok();  // 日本
                // The first close is prevented, the second goes ahead.
                (void)w->close();
                (void)w->close();
            }).detach();
            return {};
        },
        [prevent_next](const WindowPtr&, const WindowEvent& ev) {
            if (ev.kind == WindowEventKind::CloseRequested && prevent_next->exchange(false)) ev.prevent_close();
        });
    ASSERT_TRUE(shell.core);
    EXPECT_EQ(run(shell), 0);
    const Value& s = *seen;
    EXPECT_EQ(s["main_thread"], false);
    EXPECT_EQ(s["visible_before"], true);
    EXPECT_EQ(s["visible_hidden"], false);
    EXPECT_EQ(s["visible_shown"], true);
    EXPECT_EQ(s["scale"], 1.0);
    // The size that make_shell gave the window, unchanged by hiding and showing it.
    EXPECT_EQ(s["size"], (Value{400, 300}));
    EXPECT_EQ(s["monitors"], 1);
    // The whole screen that VirtualDisplay::start asks of Xvfb; nothing on this display reserves a
    // part of it.
    EXPECT_EQ(s["work"], (Value{1280, 800}));
    EXPECT_EQ(s["primary"], true);
    EXPECT_EQ(s["bad_event"], false);
    // The refusal repeats the name as it was given, in its original bytes.
    EXPECT_EQ(s["bullet_event"], "only alphanumeric, '-', '/', ':', '_' permitted for event names: a\xe2\x80\xa2" "b");
    EXPECT_EQ(s["script_event"], true);
    // Both close calls are announced to the listener, and the prevented one leaves no destroyed
    // event.
    EXPECT_EQ(shell.record->window_events,
              (std::vector<std::string>{"main:close-requested", "main:close-requested", "main:destroyed"}));
    // The ping may or may not have reached the page before the window went;
    // when it did, its payload came back whole.
    if (!pong->is_null()) {
        EXPECT_EQ(*pong, (Value{{"n", 1}}));
    }
}

// What a window manager does to a window it minimises (hidden, iconic,
// unmapped) or restores (mapped, normal, no longer hidden), on a connection
// of the caller's.
void set_iconified_as_a_window_manager(Display* d, ::Window w, bool iconified) {
    const Atom net_state = XInternAtom(d, "_NET_WM_STATE", False);
    const Atom hidden = XInternAtom(d, "_NET_WM_STATE_HIDDEN", False);
    const Atom wm_state = XInternAtom(d, "WM_STATE", False);
    // The property holds two numbers, the state and the icon window, and 0 stands for no icon
    // window. Xlib takes items of format 32 as an array of long, also where long has 64 bits, so a
    // 32-bit type would be read wrongly here.
    const long state[2] = {iconified ? IconicState : NormalState, 0};
    XChangeProperty(d, w, wm_state, wm_state, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(state), 2);
    if (iconified) {
        // Replaces the whole list of states with this one entry, and the restore deletes the whole
        // property. That suits a window without other states; a maximised one would lose that
        // mark.
        XChangeProperty(d, w, net_state, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&hidden),
                        1);
        XUnmapWindow(d, w);
    } else {
        XMapWindow(d, w);
        XDeleteProperty(d, w, net_state);
    }
    // Xlib keeps requests in a buffer, and the callers wait on a condition variable next and not
    // on the connection, so the requests have to be pushed out now.
    XFlush(d);
}

// This process's top-level window once it is on screen; 0 if none is by the
// time limit.
::Window wait_for_own_window(Display* d, std::chrono::seconds limit) {
    const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
    ::Window found = 0;
    wait_until(
        [&] {
            ::Window root, parent, *children = nullptr;
            unsigned n = 0;
            // Looks at the direct children of the root window. Top-level windows are found there
            // as long as no window manager puts them inside frames of its own, and the test that
            // uses this runs without one.
            if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return false;
            for (unsigned i = 0; i < n && !found; ++i) {
                XWindowAttributes attrs{};
                if (!XGetWindowAttributes(d, children[i], &attrs) || attrs.map_state != IsViewable) continue;
                Atom type;
                int format;
                unsigned long count, after;
                unsigned char* data = nullptr;
                // The property asked for is the owner's process id. Windows without it come back
                // with a count of 0 and are passed over. Items of format 32 arrive as an array of
                // long, which is why the value is read as unsigned long and not as a 32-bit
                // number.
                if (XGetWindowProperty(d, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                                       &after, &data) == Success &&
                    data && count == 1 && *reinterpret_cast<unsigned long*>(data) == static_cast<unsigned long>(getpid()))
                    found = children[i];
                if (data) XFree(data);
            }
            // The list of children is allocated anew by each query, so each round has to free its
            // own.
            if (children) XFree(children);
            return found != 0;
        },
        limit, std::chrono::milliseconds(50));
    return found;
}

// A minimise reaches the window-event listener as a resize to 0 x 0 while
// the window reads as minimised, and the restore as one resize back to the
// window's size; no focus is involved. The test plays the window manager.
TEST(GtkHost, MinimiseAndRestoreReachTheListenerAsResizes) {
    REQUIRE_DISPLAY();
    // Shared by the listener on the main thread, which adds entries, and the worker, which waits
    // for them. The mutex guards both members below the condition variable.
    struct Seen {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<std::string> resizes;  // "WxH minimised|shown"
        std::string missed;
        bool wait_for(const std::string& resize) {
            std::unique_lock<std::mutex> lock(mu);
            // The condition looks at the newest entry and is checked before the first wait, so a
            // resize that came before this call is not lost. The limit of 60 seconds guards
            // against a hang and is no expected duration.
            return cv.wait_for(lock, std::chrono::seconds(60),
                               [&] { return !resizes.empty() && resizes.back() == resize; });
        }
    };
    auto seen = std::make_shared<Seen>();
    auto shell = make_shell(
        "", nullptr,
        [seen](const ShellHandle& h) -> Status {
            auto w = h.window("main");
            if (!w) return err("no main window");
            std::thread([w, seen]() {
                std::string missed;
                // A connection of the thread's own, opened from the DISPLAY variable that SetUp
                // has set. GTK's connection stays with the main thread.
                Display* d = XOpenDisplay(nullptr);
                const ::Window xid = d ? wait_for_own_window(d, std::chrono::seconds(60)) : 0;
                if (!d)
                    missed = "no connection to the X server";
                else if (!xid)
                    missed = "the window did not come on screen";
                // missed keeps the first thing that went wrong, and the later steps are skipped.
                // The window is destroyed in each case, since the main loop would otherwise go on
                // until its guard ends it.
                if (missed.empty()) {
                    set_iconified_as_a_window_manager(d, xid, true);
                    if (!seen->wait_for("0x0 minimised")) missed = "no resize for the minimise";
                }
                if (missed.empty()) {
                    set_iconified_as_a_window_manager(d, xid, false);
                    if (!seen->wait_for("400x300 shown")) missed = "no resize for the restore";
                }
                if (d) XCloseDisplay(d);
                {
                    // Written before the window is destroyed, and so before the run can end and
                    // the test look at it.
                    std::lock_guard<std::mutex> lock(seen->mu);
                    seen->missed = missed;
                }
                (void)w->destroy();
            }).detach();
            return {};
        },
        [seen](const WindowPtr& w, const WindowEvent& ev) {
            if (ev.kind != WindowEventKind::Resized) return;
            // On the main thread, as the listener asks.
            const bool minimised = w->is_minimized().value_or(false);
            std::lock_guard<std::mutex> lock(seen->mu);
            seen->resizes.push_back(fmt::format("{}x{} {}", ev.size.width, ev.size.height, minimised ? "minimised" : "shown"));
            seen->cv.notify_all();
        });
    ASSERT_TRUE(shell.core);
    EXPECT_EQ(run(shell), 0);
    std::lock_guard<std::mutex> lock(seen->mu);
    EXPECT_EQ(seen->missed, "");
    // Whatever the window reported of its size while it came up, then the
    // minimise and the restore, once each.
    const auto minimise = std::find(seen->resizes.begin(), seen->resizes.end(), "0x0 minimised");
    EXPECT_TRUE(std::all_of(seen->resizes.begin(), minimise, [](const std::string& r) { return r == "400x300 shown"; }))
        << fmt::format("{}", seen->resizes);
    EXPECT_EQ(std::vector<std::string>(minimise, seen->resizes.end()),
              (std::vector<std::string>{"0x0 minimised", "400x300 shown"}))
        << fmt::format("{}", seen->resizes);
}

// Answers every message dialog that appears with the next response of the list.
struct DialogAnswers {
    // Used up from the front: next is the index of the response for the next dialog, and it moves
    // on with each dialog answered.
    std::vector<gint> responses;
    std::size_t next = 0;
    std::vector<std::vector<std::string>> labels;  // the buttons of each dialog seen
};

// Runs from a timer on the main loop, where GTK may be used. It answers at most one dialog in each
// round and then leaves the walk. p must stay valid until the source is removed.
gboolean answer_dialogs(gpointer p) {
    auto* a = static_cast<DialogAnswers*>(p);
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next) {
        if (!GTK_IS_MESSAGE_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
        // With no response left the dialog stays open.
        if (a->next >= a->responses.size()) break;
        GtkDialog* d = GTK_DIALOG(l->data);
        std::vector<std::string> labels;
        // The shell's dialogs number their buttons from 0, so the first number without a widget
        // marks the end of the list.
        for (gint i = 0;; ++i) {
            GtkWidget* b = gtk_dialog_get_widget_for_response(d, i);
            if (!b) break;
            labels.emplace_back(gtk_button_get_label(GTK_BUTTON(b)));
        }
        a->labels.push_back(labels);
        // The response goes in as if the button with that number had been pressed, or, for the
        // delete event, as if the window had been closed.
        gtk_dialog_response(d, a->responses[a->next++]);
        break;
    }
    // Frees the list alone; the windows in it are not owned by the caller.
    g_list_free(tops);
    return G_SOURCE_CONTINUE;
}

TEST(GtkHost, MessageDialogsWithOwnButtonsAndTheOpener) {
    REQUIRE_DISPLAY();
    TempDir tmp;
    auto answers = std::make_shared<DialogAnswers>();
    // Three dialogs are shown. They are answered with the second button, by closing the window,
    // and with the first button, which gives "1", "1" and "0" in the list below.
    answers->responses = {1, GTK_RESPONSE_DELETE_EVENT, 0};
    auto got = std::make_shared<std::vector<std::string>>();  // written by the worker until it ends the run
    const std::string marker = tmp.path() + "/opened with spaces";
    auto shell = make_shell("", nullptr, [got, marker](const ShellHandle& h) -> Status {
        // The setup hook runs on the main thread, and a call from there is expected to be refused.
        // The thread below makes the calls that are answered.
        got->push_back(h.message_dialog(MessageDialog{"t", "m", {"x"}, false}).ok() ? "main: answered" : "main: refused");
        std::thread([h, got, marker]() {
            const MessageDialog d{"Update", "A new version is ready.", {"Install now", "Later"}, true};
            for (int i = 0; i < 3; ++i) {
                auto r = h.message_dialog(d);
                got->push_back(r ? std::to_string(*r) : "error: " + r.error());
            }
            // The "browser" is touch, which creates a file named after its argument. The path
            // holds spaces: had it been split, files with other names would appear and the marker
            // would not.
            auto st = h.open_url(marker, std::string("touch"));
            got->push_back(st ? "opened" : "open failed: " + st.error());
            for (auto& w : h.windows()) (void)w->destroy();
        }).detach();
        return {};
    });
    ASSERT_TRUE(shell.core);
    // The callback gets a plain pointer. answers lives to the end of the test, and the source is
    // removed right after the run, so the pointer stays valid for each call.
    const guint poll = g_timeout_add(50, answer_dialogs, answers.get());
    EXPECT_EQ(run(shell), 0);
    g_source_remove(poll);
    // Closing a dialog without a button counts as its last button.
    EXPECT_EQ(*got, (std::vector<std::string>{"main: refused", "1", "1", "0", "opened"}));
    ASSERT_EQ(answers->labels.size(), 3u);
    EXPECT_EQ(answers->labels[0], (std::vector<std::string>{"Install now", "Later"}));
    // The opened program may still be at work when the run ends, so the test looks for up to 100
    // times 20 ms, which is two seconds.
    for (int i = 0; i < 100 && ::access(marker.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(::access(marker.c_str(), F_OK), 0) << "the opener got the URL as one argument";
}

// Activates the tray menu item with this label, as a click would.
bool click_menu_item(const std::string& label) {
    // A GtkMenu sits in a top-level window of its own, also while it is not shown, so the menu can
    // be found by walking the top-level windows. The result is false while no menu has the item,
    // and the caller can simply try again.
    bool done = false;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l && !done; l = l->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
        if (!child || !GTK_IS_MENU(child)) continue;
        GList* items = gtk_container_get_children(GTK_CONTAINER(child));
        for (GList* i = items; i; i = i->next) {
            if (GTK_IS_MENU_ITEM(i->data) && label == gtk_menu_item_get_label(GTK_MENU_ITEM(i->data))) {
                // The listeners run inside this call and may replace the whole menu, as the "show"
                // item in the test does. After it neither the item nor its menu is read again; the
                // lists are freed and the walk ends.
                gtk_menu_item_activate(GTK_MENU_ITEM(i->data));
                done = true;
                break;
            }
        }
        g_list_free(items);
    }
    g_list_free(tops);
    return done;
}

TEST(GtkHost, TrayMenuItemsReachTheirListeners) {
    REQUIRE_DISPLAY();
    auto clicks = std::make_shared<std::vector<std::string>>();
    auto shell = make_shell("", nullptr, [clicks](const ShellHandle& h) -> Status {
        TrayDefinition tray;
        tray.id = "test-tray";
        tray.tooltip = "Kelo";
        tray.menu = Menu{{{"show", "Show Kelo"}, {"quit", "Quit"}}};
        tray.on_menu_event = [clicks](const ShellHandle& hh, const std::string& id) {
            clicks->push_back("tray:" + id);
            if (id == "show") {
                // A new menu, as a language change makes it.
                (void)hh.set_tray_menu("test-tray", Menu{{{"show", "Kelo anzeigen"}, {"quit", "Beenden"}}});
            } else if (id == "quit") {
                for (auto& w : hh.windows()) (void)w->destroy();
            }
        };
        if (auto st = h.create_tray(tray); !st) return st;
        // The command has to fail for an id that no tray has. If it succeeds, the hook returns an
        // error.
        if (h.set_tray_menu("no-such-tray", Menu{}).ok()) return err("an unknown tray took a menu");
        return {};
    });
    ASSERT_TRUE(shell.core);
    // Added after the build, since make_shell has no argument for it. It hears the clicks of all
    // menus, and the expected list shows it being called before the tray's own listener.
    shell.core->menu_listeners.push_back([clicks](const ShellHandle&, const std::string& id) { clicks->push_back("app:" + id); });
    // Clicks in order: "Show Kelo", then the renamed "Beenden".
    static std::vector<std::string> labels;
    labels = {"Show Kelo", "Beenden"};
    const guint poll = g_timeout_add(
        50,
        +[](gpointer) -> gboolean {
            // A label is taken off after its click has worked and is tried again every 50 ms until
            // then. "Beenden" exists once the first click has brought in the new menu, so the
            // second click also shows that the new menu works.
            if (!labels.empty() && click_menu_item(labels.front())) labels.erase(labels.begin());
            return G_SOURCE_CONTINUE;
        },
        nullptr);
    EXPECT_EQ(run(shell), 0);
    g_source_remove(poll);
    EXPECT_EQ(*clicks, (std::vector<std::string>{"app:show", "tray:show", "app:quit", "tray:quit"}));
}

TEST(GtkBridge, UriPartsAndMessages) {
    struct Case {
        const char* uri;
        const char* origin;
        const char* path;
        bool own;
    };
    // Origins are expected in lower case, without user name but with the port. Paths are expected
    // decoded, with query and fragment cut off, and "/" stands for an empty one. The last row has
    // the own host as a mere beginning of its name and must not count as the program's own.
    const Case cases[] = {
        {"kelo://localhost/index.html", "kelo://localhost", "/index.html", true},
        {"kelo://localhost", "kelo://localhost", "/", true},
        {"KELO://LocalHost/a%20b.js?x=1#f", "kelo://localhost", "/a b.js", true},
        {"kelo://evil.example/index.html", "kelo://evil.example", "/index.html", false},
        {"https://user@example.com:8443/x", "https://example.com:8443", "/x", false},
        {"about:blank", "null", "/about:blank", false},
        {"kelo://localhost.evil/x", "kelo://localhost.evil", "/x", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(gtk::origin_of(c.uri), c.origin) << c.uri;
        EXPECT_EQ(gtk::path_of(c.uri), c.path) << c.uri;
        EXPECT_EQ(gtk::is_own_uri(c.uri), c.own) << c.uri;
    }
    // The scheme is compared without regard to case, and web and mail addresses are let through
    // while files and scripts are not.
    EXPECT_TRUE(gtk::opener_may_open("HTTPS://example.com"));
    EXPECT_TRUE(gtk::opener_may_open("mailto:a@b.c"));
    EXPECT_FALSE(gtk::opener_may_open("file:///etc/passwd"));
    EXPECT_FALSE(gtk::opener_may_open("javascript:alert(1)"));

    auto m = gtk::parse_bridge_message(R"({"key":"k","name":"n","bytes":"AQID"})");
    ASSERT_TRUE(m);
    // "AQID" is the Base64 form of the bytes 1, 2, 3, and the payload becomes Bytes and not a JSON
    // value.
    EXPECT_EQ(std::get<Bytes>(m->payload), (Bytes{1, 2, 3}));
    auto v = gtk::parse_bridge_message(R"({"key":"k","name":"n"})");
    ASSERT_TRUE(v);
    // A call without arguments arrives as an empty object and not as null, and one without a
    // document id has an empty text there.
    EXPECT_EQ(std::get<Value>(v->payload), Value::object());
    EXPECT_EQ(v->document, "");
    // The calling document's id, as its bridge sends it with every call.
    auto d = gtk::parse_bridge_message(R"({"name":"n","args":{},"document":"0f3a","key":"k"})");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->document, "0f3a");
    auto bad = gtk::parse_bridge_message(R"({"name":"n","document":7,"key":"k"})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "the bridge message's document id is not text");
    // The first of these lacks its key, the second is JSON but no object, and the third is no JSON
    // at all. None of them gives a message.
    EXPECT_FALSE(gtk::parse_bridge_message(R"({"name":"n"})"));
    EXPECT_FALSE(gtk::parse_bridge_message("[1]"));
    EXPECT_FALSE(gtk::parse_bridge_message("not json"));

    // Nesting: up to 512 levels with the message itself; deeper is refused
    // with a clear text, however deep, before the key is looked at.
    for (const auto& [depth, ok] : std::vector<std::pair<std::size_t, bool>>{
             {100, true}, {511, true}, {512, false}, {1000, false}, {10000, false}, {100000, false}}) {
        const std::string text = R"({"key":"k","name":"n","args":{"a":)" + std::string(depth - 1, '[') +
                                 std::string(depth - 1, ']') + "}}";
        auto deep = gtk::parse_bridge_message(text);
        EXPECT_EQ(deep.ok(), ok) << depth;
        if (!deep) {
            EXPECT_EQ(deep.error(), "the bridge message is nested deeper than 512 levels") << depth;
        }
    }

    // The key and label enter the scripts as JSON strings, never as code;
    // only the relay touches the message handler.
    const std::string script = gtk::bridge_script("x'\";alert(1)//");
    // The quote inside the label must come out escaped, so that it cannot end the string literal.
    // An apostrophe needs no escape between double quotes.
    EXPECT_NE(script.find("var LABEL = \"x'\\\";alert(1)//\";"), std::string::npos);
    const std::string relay = gtk::relay_script("k'\"ey");
    EXPECT_NE(relay.find("JSON.stringify(\"k'\\\"ey\")"), std::string::npos);
    // Searched for in the bridge script, which runs in the page's own world.
    EXPECT_EQ(script.find("messageHandlers"), std::string::npos);
    EXPECT_EQ(gtk::emit_script("a:b", Value("</script>")),
              "window.__KELO__&&window.__KELO__.__emit(\"a:b\",\"</script>\");");
    // A channel's message names its document as a JSON string, never as code.
    EXPECT_EQ(gtk::channel_json_script("d\"');", 3, Value("m")),
              "window.__KELO__&&window.__KELO__.__channel(\"d\\\"');\",3,'j',\"m\");");
}

// The opener's link script and the dialog plug-in's file chooser in a real page.
TEST(GtkHost, NewWindowLinksGoToTheOpener) {
    REQUIRE_DISPLAY();
    // Stands in for the system's opener and notes the addresses, so no browser or mail program is
    // started by the test.
    auto recorder = std::make_shared<testing::RecordingOpener>();
    support::set_opener(recorder);
    // Five links are clicked by script. The first opens a new window, and the second gets the same
    // effect from the Ctrl key. The third stays in its window, the fourth has a scheme that is not
    // handed over, and the fifth is held with Alt. The report waits 300 ms, which gives the
    // opener's calls time to arrive before the windows go.
    auto shell = make_shell(R"JS(
      window.addEventListener('DOMContentLoaded', function () {
        function click(href, target, init) {
          var a = document.createElement('a');
          a.href = href;
          if (target) a.target = target;
          a.textContent = href;
          document.body.appendChild(a);
          var ev = new MouseEvent('click', Object.assign({ bubbles: true, cancelable: true, button: 0 }, init || {}));
          a.dispatchEvent(ev);
          return ev.defaultPrevented;
        }
        var prevented = [
          click('https://kelo.example/help', '_blank'),
          click('mailto:help@kelo.example', null, { ctrlKey: true }),
          click('https://kelo.example/same-window', null),
          click('ftp://kelo.example/file', '_blank'),
          click('https://kelo.example/alt', '_blank', { altKey: true })
        ];
        setTimeout(function () { window.__KELO__.invoke('report', { prevented: prevented }); }, 300);
      });
    )JS",
                            nullptr, nullptr, nullptr, {plugins::opener()}, true);
    ASSERT_TRUE(shell.core);
    EXPECT_EQ(run(shell), 0);
    // Put back before the next check, because a failed ASSERT leaves the test at once and later
    // tests would otherwise go on using the recorder.
    support::set_opener(nullptr);
    ASSERT_TRUE(shell.record->report.has_value());
    // The page reads defaultPrevented: where the script took the link over, the page itself must
    // not follow it as well.
    EXPECT_EQ((*shell.record->report)["prevented"], (Value{true, true, false, false, false}));
    EXPECT_EQ(recorder->opened(), (std::vector<std::string>{"https://kelo.example/help", "mailto:help@kelo.example"}));
}

gboolean answer_file_chooser(gpointer p) {
    // Points to the title string in the test's own frame, which stays valid because the timer is
    // removed before that string goes.
    auto* seen = static_cast<std::string*>(p);
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next) {
        if (!GTK_IS_FILE_CHOOSER_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
        *seen = gtk_window_get_title(GTK_WINDOW(l->data));
        // Any file that exists will do, since the dialog only gives back its path. If the dialog
        // is still open at the next tick, the file is set and the answer given again.
        gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(l->data), "/etc/hostname");
        gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_ACCEPT);
        break;
    }
    g_list_free(tops);
    return G_SOURCE_CONTINUE;
}

TEST(GtkHost, DialogOpenShowsTheFileChooser) {
    REQUIRE_DISPLAY();
    auto shell = make_shell(R"JS(
      window.addEventListener('DOMContentLoaded', function () {
        window.__KELO__.dialog.open({ title: 'Pick a file' }).then(
          function (path) { window.__KELO__.invoke('report', { path: path }); },
          function (e) { window.__KELO__.invoke('report', { error: String(e) }); });
      });
    )JS",
                            nullptr, nullptr, nullptr, {plugins::dialog()}, true);
    ASSERT_TRUE(shell.core);
    std::string title;
    // The page's call stays open until the dialog is answered, so without this timer the run would
    // not get to its report.
    const guint poll = g_timeout_add(100, answer_file_chooser, &title);
    EXPECT_EQ(run(shell), 0);
    g_source_remove(poll);
    ASSERT_TRUE(shell.record->report.has_value());
    EXPECT_EQ(*shell.record->report, (Value{{"path", "/etc/hostname"}}));
    EXPECT_EQ(title, "Pick a file");
}

// A step of a drag that the page says has happened; waited for with a limit.
class DragStep {
public:
    // The flag stays set. A thread that begins to wait after the step has happened therefore
    // returns at once, and one object serves for one step of one drag.
    void reached() {
        std::lock_guard<std::mutex> lock(mu_);
        reached_ = true;
        cv_.notify_all();
    }
    bool wait(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mu_);
        // The condition is checked again after each wake-up, so a wake-up without a cause is not
        // taken for the step. False means that the limit passed.
        return cv_.wait_for(lock, limit, [this] { return reached_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool reached_ = false;
};

// Presses the primary button at (x, y) and, once the shell has begun to move
// the window, drags by (dx, dy) in small steps, as a person's hand would, on
// a connection of its own. The button is let go once the window has followed
// the pointer. Empty when all went so, else what did not happen.
std::string drag_pointer(int x, int y, int dx, int dy, DragStep& begun, DragStep& followed) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return "no connection to the X server";
    // The -1 means the screen that the pointer is on. The last argument of these calls is a delay
    // in milliseconds, and CurrentTime is 0, so the events take effect without delay.
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XFlush(d);
    std::string missed;
    // The press goes to the page, which asks the shell to move the window; a
    // motion before that would be lost to the drag.
    if (!begun.wait(std::chrono::seconds(60))) {
        missed = "the page did not begin the drag within 60 s of the press";
    } else {
        for (int i = 1; i <= 10; ++i) {
            // The multiplication comes before the division, so that whole numbers lose as little
            // as possible and the tenth step lands exactly on the target. For a drag of 150 by 80
            // each step is 15 by 8 pixels, and the ten steps take about 300 ms.
            XTestFakeMotionEvent(d, -1, x + dx * i / 10, y + dy * i / 10, CurrentTime);
            XFlush(d);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        // The button stays down until then, because letting it go ends the drag and a window that
        // is still catching up would stop short.
        if (!followed.wait(std::chrono::seconds(60))) missed = "the page did not say the window followed the pointer";
    }
    // Reached on the failed paths as well. A button left down would stay pressed on the server for
    // the tests that follow.
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XFlush(d);
    XCloseDisplay(d);
    return missed;
}

// Activates the item of a shown page menu with this label; false while none is shown.
bool choose_popped_item(const std::string& label) {
    bool done = false;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l && !done; l = l->next) {
        // Not each top-level window is a GtkBin, and the cast would log a critical for one that is
        // not, which fails the test.
        GtkWidget* child = GTK_IS_BIN(l->data) ? gtk_bin_get_child(GTK_BIN(l->data)) : nullptr;
        if (!child || !GTK_IS_MENU(child) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
        if (!gtk_menu_get_attach_widget(GTK_MENU(child))) continue;  // tray menus have none
        GList* items = gtk_container_get_children(GTK_CONTAINER(child));
        for (GList* i = items; i && !done; i = i->next) {
            // Separators are menu items too, but they have no text to compare.
            if (!GTK_IS_MENU_ITEM(i->data) || GTK_IS_SEPARATOR_MENU_ITEM(i->data)) continue;
            const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(i->data));
            if (text && label == text) {
                gtk_menu_item_activate(GTK_MENU_ITEM(i->data));
                // Activating an item by hand does not close the menu as a real click does, so it
                // is closed here.
                gtk_menu_shell_deactivate(GTK_MENU_SHELL(child));
                done = true;
            }
        }
        g_list_free(items);
    }
    g_list_free(tops);
    return done;
}

// The shell's own commands from real pages in two windows: the program's
// identity, the window sized, moved and dragged on request, an event from
// one page reaching the other's listener, and a page-made menu popped up.
TEST(GtkHost, PagesUseTheShellsOwnCommands) {
    REQUIRE_DISPLAY();
    // The threads are kept and joined after the run, so none of them is still at work when the
    // test ends.
    auto drags = std::make_shared<std::vector<std::thread>>();
    auto begun = std::make_shared<DragStep>(), followed = std::make_shared<DragStep>();
    // The page works through one chain of promises, and each step waits until the window has
    // really taken the size or place asked for. until gives its last value when the time is up and
    // does not reject, so a step that did not come true shows up in the comparisons below. The two
    // pages find each other by asking and announcing, as either may load first.
    auto shell = make_shell(
        R"JS(
      (function () {
        var K = window.__KELO__;
        function until(check, ms) {
          return new Promise(function (done) {
            var end = Date.now() + ms;
            (function again() {
              check().then(function (v) { if (v || Date.now() > end) done(v); else setTimeout(again, 50); });
            })();
          });
        }
        if (K.windowLabel === 'pet') {
          // Says when it listens, and again when asked: the pages load in either order.
          var listening = K.event.listen('study:hello', function (e) {
            K.event.emitTo('main', 'study:ack', { heard: e.payload, by: K.windowLabel });
          }).then(function () { return K.event.emitTo('main', 'study:pet-listening', null); });
          K.listen('study:are-you-listening', function () {
            listening.then(function () { K.event.emitTo('main', 'study:pet-listening', null); });
          });
          return;
        }
        var out = {};
        var petListening = new Promise(function (ok) { K.listen('study:pet-listening', ok); });
        var acked = new Promise(function (ok) { K.listen('study:ack', function (e) { ok(e.payload); }); });
        var dragTo = null;
        window.addEventListener('mousedown', function () {
          K.window.start_dragging()
            // Answered after the shell has taken hold of the window.
            .then(function () { return K.window.outer_position(); })
            .then(function () { return K.invoke('drag_begun', {}); })
            // The button stays down until the window has followed the pointer.
            .then(function () {
              return until(function () {
                return K.window.outer_position().then(function (p) {
                  return dragTo !== null && p.x === dragTo.x && p.y === dragTo.y;
                });
              }, 30000);
            })
            .catch(function (e) { out.dragError = String(e); })
            .then(function () { return K.invoke('drag_followed', {}); });
        });
        window.addEventListener('DOMContentLoaded', function () {
          Promise.all([K.app.getName(), K.app.getVersion(), K.app.getIdentifier()]).then(function (who) {
            out.who = who;
            return K.window.set_size({ width: 500, height: 420 });
          }).then(function () {
            return until(function () {
              return K.window.inner_size().then(function (s) { out.size = s; return s.width === 500 && s.height === 420; });
            }, 20000);
          }).then(function () { return K.window.set_position({ x: 120, y: 90 }); })
          .then(function () {
            return until(function () {
              return K.window.outer_position().then(function (p) { out.moved = p; return p.x === 120 && p.y === 90; });
            }, 20000);
          }).then(function () { return K.window.set_size({ width: 'wide', height: 1 }).catch(function (e) { out.refused = e; }); })
          .then(function () {
            K.event.emitTo('pet', 'study:are-you-listening', null);
            return petListening;
          })
          .then(function () { return K.event.emit('study:hello', { from: 'main' }); })
          .then(function () { return acked; })
          .then(function (ack) {
            out.ack = ack;
            return Promise.all([K.menu.new({ kind: 'MenuItem', options: { id: 'wave', text: 'Wave' } }),
                                K.menu.new({ kind: 'Predefined', options: { item: 'Separator' } }),
                                K.menu.new({ kind: 'Check', options: { id: 'mute', text: 'Mute', checked: true } })]);
          }).then(function (items) {
            return new Promise(function (chosen) {
              var ch = new K.Channel(chosen);
              K.menu.new({ kind: 'Menu', options: { items: items.map(function (i) { return i[0]; }) }, handler: ch })
                .then(function (menu) { return K.menu.popup({ rid: menu[0], at: { x: 30, y: 30 } }); })
                .catch(function (e) { chosen('popup failed: ' + e); });
            });
          }).then(function (choice) {
            out.choice = choice;
            return K.window.outer_position();
          }).then(function (before) {
            out.beforeDrag = before;
            dragTo = { x: before.x + 150, y: before.y + 80 };
            return K.invoke('drag_me', { x: before.x, y: before.y, dx: 150, dy: 80 });
          }).then(function () {
            return until(function () {
              return K.window.outer_position().then(function (p) {
                out.afterDrag = p;
                return p.x === out.beforeDrag.x + 150 && p.y === out.beforeDrag.y + 80;
              });
            }, 20000);
          }).then(function () {
            return K.invoke('snapshot', {});
          }).then(function () { K.invoke('report', out); },
                  function (e) { out.error = String(e); K.invoke('report', out); });
        });
      })();
    )JS",
        [drags, begun, followed](CommandCall& call) {
            if (call.name == "drag_me") {
                const Value at = std::get<Value>(call.payload);
                // The press goes 60 pixels right and down of the window's corner, which is inside
                // the window of 500 by 420. With the window at 120, 90 it lands at 180, 150.
                const int x = at["x"].get<int>() + 60, y = at["y"].get<int>() + 60;
                const int dx = at["dx"].get<int>(), dy = at["dy"].get<int>();
                // Answered once the button is up again.
                drags->emplace_back([x, y, dx, dy, begun, followed, reply = call.reply]() {
                    const std::string missed = drag_pointer(x, y, dx, dy, *begun, *followed);
                    if (missed.empty())
                        reply->resolve(nullptr);
                    else
                        reply->reject(missed);
                });
                return true;
            }
            // The page reports the two steps as commands, and these wake the drag thread. It waits
            // for the first before it moves the pointer and for the second before it lets the
            // button go.
            if (call.name == "drag_begun" || call.name == "drag_followed") {
                (call.name == "drag_begun" ? begun : followed)->reached();
                call.reply->resolve(nullptr);
                return true;
            }
            if (call.name == "snapshot") {
                std::string why;
                const char* display = std::getenv("DISPLAY");
                const std::string png = std::string(KELO_BUILD_DIR) + "/gtk-shell-commands.png";
                // Resolved in either case, with the path or with the reason, so a picture that
                // could not be taken does not fail the test.
                call.reply->resolve(screenshot(display ? display : "", png, &why) ? Value(png) : Value(why));
                return true;
            }
            return false;
        },
        [](const ShellHandle& h) -> Status {
            context::WindowDefinition pet;
            pet.label = "pet";
            pet.title = "Kelo";
            pet.width = 320;
            pet.height = 240;
            // At 700 the second window lies to the right of the first, which covers 120 to 620
            // when the button is pressed, so the press reaches the right page.
            pet.x = 700;
            pet.y = 60;
            pet.decorations = false;
            auto w = h.create_window(pet);
            // Passes the reason on as the hook's own failure.
            if (!w) return std::move(w).take_error();
            return {};
        },
        nullptr, {}, true);
    ASSERT_TRUE(shell.core);
    auto menu_shot = std::make_shared<std::string>();
    const guint poll = g_timeout_add(
        100,
        +[](gpointer p) -> gboolean {
            auto* shot = static_cast<std::string*>(p);
            GList* tops = gtk_window_list_toplevels();
            bool shown = false;
            for (GList* l = tops; l; l = l->next)
                if (GTK_IS_BIN(l->data) && GTK_IS_MENU(gtk_bin_get_child(GTK_BIN(l->data))) &&
                    gtk_widget_get_visible(GTK_WIDGET(l->data)) &&
                    gtk_menu_get_attach_widget(GTK_MENU(gtk_bin_get_child(GTK_BIN(l->data)))))
                    shown = true;
            g_list_free(tops);
            // Counts the rounds in which a menu has been on screen without a break. The menu thus
            // has about half a second to be drawn before the picture in round 5, and the item is
            // chosen from round 6 on.
            static int rounds = 0;
            if (!shown) {
                rounds = 0;
                return G_SOURCE_CONTINUE;
            }
            if (++rounds == 5) {
                // The menu as it shows, for a person to look at; chosen a round later.
                std::string why;
                *shot = std::string(KELO_BUILD_DIR) + "/gtk-page-menu.png";
                if (!screenshot(std::getenv("DISPLAY"), *shot, &why)) *shot = "no screenshot: " + why;
            }
            if (rounds > 5) choose_popped_item("Mute");
            return G_SOURCE_CONTINUE;
        },
        menu_shot.get());
    EXPECT_EQ(run(shell), 0);
    g_source_remove(poll);
    // The reply to "drag_me" is the last thing each thread does, so by now there is little left to
    // wait for.
    for (auto& t : *drags) t.join();
    ASSERT_TRUE(shell.record->report.has_value());
    const Value& r = *shell.record->report;
    EXPECT_FALSE(r.contains("error")) << r.dump();
    // Exact values, so this line has to follow when the program's version or identity changes.
    EXPECT_EQ(r["who"], (Value{"Kelo", "0.3.4", "ai.velnor.kelo-agent"}));
    EXPECT_EQ(r["size"], (Value{{"width", 500}, {"height", 420}}));
    EXPECT_EQ(r["moved"], (Value{{"x", 120}, {"y", 90}}));
    // The size was given as a text. The command has to refuse it with a message that names the
    // argument, and the page goes on with the next step.
    EXPECT_EQ(r["refused"], "invalid args `width` for command `plugin:window|set_size`: invalid type: string \"wide\", expected f64");
    // Shows both directions at once: the payload went from the first page to the second, and the
    // second page's answer came back with its own label.
    EXPECT_EQ(r["ack"], (Value{{"heard", {{"from", "main"}}}, {"by", "pet"}}));
    // The popped-up menu hands the id of the chosen item, not its text, to the channel given as
    // its handler.
    EXPECT_EQ(r["choice"], "mute");
    EXPECT_FALSE(r.contains("dragError")) << r["dragError"];
    // The window followed the pointer while the button was held.
    ASSERT_TRUE(r.contains("afterDrag")) << r.dump();
    // The distance is measured from the place read just before the drag, and it has to be exactly
    // what the pointer travelled.
    EXPECT_EQ(r["afterDrag"]["x"].get<int>() - r["beforeDrag"]["x"].get<int>(), 150) << r.dump();
    EXPECT_EQ(r["afterDrag"]["y"].get<int>() - r["beforeDrag"]["y"].get<int>(), 80) << r.dump();
    std::cout << "[ info ] screenshots: " << *menu_shot << " and " << KELO_BUILD_DIR << "/gtk-shell-commands.png\n";
}

TEST(GtkHost, ThePagesFetchPassesItsCredentialsModeAndSaysWhenItWasRedirected) {
    REQUIRE_DISPLAY();
    kelo::testing::LoopbackServer server;
    // Sends back the text of the parameter c as the cookie header, so the page decides name, value
    // and lifetime of each cookie.
    server.server.Get("/set", [](const httplib::Request& req, httplib::Response& res) {
        res.headers.emplace("Set-Cookie", req.get_param_value("c"));
    });
    // Gives back the Cookie header as the body, and that is how the page learns what the bridge
    // has sent. Without cookies the body is empty.
    server.server.Get("/cookies", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.get_header_value("Cookie"), "text/plain");
    });
    server.server.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/cookies", 302); });
    server.start();
    // The bridge keeps its cookie store in a folder of the test's own.
    TempDir data;
    const char* saved = std::getenv("XDG_DATA_HOME");
    // Copied before the variable is set, because the pointer from getenv may no longer be valid
    // afterwards.
    const std::string saved_data = saved ? saved : "";
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);

    // The order of the requests matters. The cookie from the request with "omit" is looked for
    // first, while the store should still be empty; then a second one is set in the default mode,
    // and after that it is read with and without credentials.
    auto shell = make_shell("var BASE = '" + server.url("") + R"JS(';
      window.addEventListener('DOMContentLoaded', async function () {
        var out = {};
        async function cookies(init) { return (await fetch(BASE + '/cookies', init)).text(); }
        try {
          await fetch(BASE + '/set?c=' + encodeURIComponent('omitted=o; Max-Age=600'), { credentials: 'omit' });
          out.afterOmit = await cookies({});
          await fetch(BASE + '/set?c=' + encodeURIComponent('sid=s1; Max-Age=600'));
          out.sent = await cookies({ credentials: 'include' });
          out.omitSends = await cookies({ credentials: 'omit' });
          var moved = await fetch(BASE + '/moved');
          out.moved = { redirected: moved.redirected, url: moved.url };
          out.directRedirected = (await fetch(BASE + '/cookies')).redirected;
        } catch (e) { out.err = String(e); }
        window.__KELO__.invoke('report', out);
      });
    )JS",
                            nullptr, nullptr, nullptr, {plugins::cors_fetch()}, true);
    const Value r = run_to_report(shell);
    // Put back before the first check that can leave the test, so that later tests find the folder
    // from SetUp again. If the variable was not set, it is removed and not left as an empty text.
    if (saved) ::setenv("XDG_DATA_HOME", saved_data.c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
    ASSERT_FALSE(r.is_null());
    EXPECT_FALSE(r.contains("err")) << r;
    // With "omit" a cookie in the answer is not kept, so the next request has none to send.
    EXPECT_EQ(r["afterOmit"], "");
    EXPECT_EQ(r["sent"], "sid=s1");
    // The cookie is in the store by now, as the line above shows, so the empty result comes from
    // the mode and not from an empty store.
    EXPECT_EQ(r["omitSends"], "");
    // The address is that of the last request and not the one the page asked for. The direct
    // request below shows that the mark is not set without a redirect.
    EXPECT_EQ(r["moved"], (Value{{"redirected", true}, {"url", server.url("/cookies")}}));
    EXPECT_EQ(r["directRedirected"], false);
}

#else
// Leaves one skipped test in a build without GTK, so that the result says why nothing ran.
TEST(GtkHost, NeedsTheGtkHost) { GTEST_SKIP() << "built without the GTK host"; }
#endif

}  // namespace
}  // namespace kelo::gtktest

