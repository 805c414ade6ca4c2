// A page whose web process ends is reloaded; the events sent to it meanwhile
// wait and reach the reloaded page, in order and once each, within a bound,
// and the ended page's channels are closed with it. Here in this process, with the web engine's
// own termination call, and with the real program, whose web process is
// killed right before a second launch hands over a deep link. A document's
// channels reach that document alone, however it leaves and comes back (a
// reload, a navigation, the back/forward cache, the web process's end), and
// an old document's tray menu reaches nothing of the new one; the main
// window and the companion share one back/forward cache. Also: where the
// pages draw without the GPU.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/gtk/harness.h"

#if KELO_HAVE_GTK
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "host/core/core.h"
#include "host/gtk/gtk_backend.h"
#include "tests/gtk/shell_loop.h"
#include "support/log.h"
#endif

// Last: it brings Xlib, which defines Status, a name the shell layer has too.
#include "tests/gtk/program.h"
#include "tests/gtk/tray_host.h"
#undef Status

namespace kelo::gtktest {
namespace {

using std::chrono::seconds;

#if KELO_HAVE_GTK
using namespace kelo::host;

// What the shell keeps for a reloading page at most, in scripts.
constexpr int kKeptAtMost = 10000;

// A shell in this process with one window "main" on the program's own page,
// the page script `page_script` and a command "loaded" that the page calls
// on each load with the load's number. On the first load `on_first_load`
// runs on the main thread; "report" stores its arguments and closes the
// window, which ends the run.
struct ReloadRun {
    std::optional<Value> report;
    int loads = 0;
};

std::shared_ptr<ReloadRun> run_shell(const std::string& page_script,
                                     std::function<void(const std::shared_ptr<ShellCore>&)> on_first_load,
                                     CommandHandler extra = nullptr) {
    auto run = std::make_shared<ReloadRun>();
    context::AppContext ctx = context::create_app_context(context::embedded_assets());
    context::WindowDefinition main;
    main.label = "main";
    main.title = "Kelo reload test";
    main.width = 400;
    main.height = 300;
    ctx.windows = {main};
    ctx.global_scripts = {page_script};
    AppBuilder builder;
    builder.invoke_handler([run, on_first_load, extra](CommandCall& call) {
        if (call.name == "loaded") {
            const int load = ++run->loads;
            call.reply->resolve(load);
            if (load == 1) {
                auto core = call.core;
                core->backend().post_main([core, on_first_load]() { on_first_load(core); });
            }
            return true;
        }
        if (call.name == "report") {
            run->report = std::get<Value>(call.payload);
            call.reply->resolve(nullptr);
            for (auto& w : call.core->windows()) (void)w->destroy();
            return true;
        }
        return extra ? extra(call) : false;
    });
    static char arg0[] = "test_gtk";
    static char* argv[] = {arg0, nullptr};
    auto built = builder.build(std::move(ctx), make_gtk_backend(1, argv), {"test_gtk"});
    EXPECT_TRUE(built) << (built ? "" : built.error());
    if (!built) return run;
    // The loop's guard is against a hung run only: the page reports as soon
    // as it has its events.
    EXPECT_EQ(run_shell_loop(*built), 0);
    // A run that the guard ended leaves its window: it goes now, so that no
    // later signal of its web view reaches this run's shell once that is gone.
    while (GtkWidget* left = first_web_view() ? gtk_widget_get_toplevel(GTK_WIDGET(first_web_view())) : nullptr)
        gtk_widget_destroy(left);
    return run;
}

// The page: calls "loaded" once loaded, collects the "reload-test" events
// and, once the event `until` has come, reports them with the number of its
// load.
std::string collecting_page(const std::string& until) {
    return R"JS((function () {
      var K = window.__KELO__, got = [], done;
      var all = new Promise(function (resolve) { done = resolve; });
      K.listen('reload-test', function (e) {
        got.push(e.payload);
        if (e.payload === )JS" +
           until + R"JS() done();
      });
      window.addEventListener('load', function () {
        Promise.all([K.invoke('loaded', {}), all]).then(function (v) { K.invoke('report', { load: v[0], got: got }); });
      });
    })();)JS";
}

// The in-process tests need the X server that the GTK host tests start for
// this program (it sets DISPLAY).
#define REQUIRE_DISPLAY()                                                  \
    do {                                                                   \
        const char* display = std::getenv("DISPLAY");                      \
        if (!display || !*display) GTEST_SKIP() << "no X server for GTK"; \
    } while (0)

// The calling document's channel that a call names in "channel", the call
// answered: null (the call refused) when it names none.
std::shared_ptr<IpcChannel> bind_channel(CommandCall& call) {
    auto id = parse_channel_reference(std::get<Value>(call.payload).value("channel", std::string()));
    auto w = call.core->window(call.window_label);
    auto ch = id && w ? w->channel(call.document, *id) : Result<std::shared_ptr<IpcChannel>>(err("no channel"));
    if (!ch) {
        call.reply->reject(ch.error());
        return nullptr;
    }
    call.reply->resolve(nullptr);
    return *ch;
}

// Asks the page of "main" to leave its document: "reload" or "navigate".
void ask_page_to_leave(const std::shared_ptr<ShellCore>& core, const char* how) {
    auto w = core->window("main");
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->emit("leave-now", Value(how)));
}

bool logged(const log::ScopedCapture& cap, const std::string& part) {
    for (const auto& r : cap.records())
        if (r.message.find(part) != std::string::npos) return true;
    return false;
}
#endif

}  // namespace

#if KELO_HAVE_GTK
// The web process is ended right after an event went to the page and before
// more come, from the main thread and from another one: the reloaded page
// gets them all, in order, once each. The page had not answered the event
// sent just before the end (whether or not it ran it), so it goes to the
// reloaded page too, first.
TEST(GtkReload, EventsSentAcrossTheEndOfTheWebProcessReachTheReloadedPage) {
    REQUIRE_DISPLAY();
    log::ScopedCapture cap;
    auto run = run_shell(collecting_page("'last'"), [](const std::shared_ptr<ShellCore>& core) {
        auto w = core->window("main");
        WebKitWebView* view = first_web_view();
        ASSERT_TRUE(w && view);
        EXPECT_TRUE(w->emit("reload-test", Value("before")));
        webkit_web_view_terminate_web_process(view);
        for (const char* e : {"m1", "m2", "m3"}) EXPECT_TRUE(w->emit("reload-test", Value(e)));
        std::thread([w]() {
            for (const char* e : {"t1", "t2", "t3", "last"}) EXPECT_TRUE(w->emit("reload-test", Value(e)));
        }).join();
    });
    ASSERT_TRUE(run->report.has_value()) << "the reloaded page reported nothing";
    EXPECT_EQ((*run->report)["load"], 2);
    Value got = (*run->report)["got"];
    ASSERT_TRUE(got.is_array()) << got.dump();
    EXPECT_EQ(got, (Value::array({"before", "m1", "m2", "m3", "t1", "t2", "t3", "last"})));
    EXPECT_TRUE(logged(cap, "[gtk] the web process of window `main` ended (terminated); reloading"));
}

// The page makes its channel anew on every load, and the new document's
// channel has the number the old one's had, as numbers start at 1 in each
// document. Whether the web process ended (and the host reloaded the page),
// the page reloaded itself or it went to another page of the origin: a
// message sent to the old channel just before (which the old document may
// not have run), one sent right after (which the web process may run in the
// new document already) and one sent once the new document has bound its
// own channel reach no channel of the new document, and the new channel is
// bound anew and gets only its own message. Once the new document is
// there, a send to the old document's channel fails: it is gone (its
// channel closed, as the page said on its way out), or (after a navigation)
// in the back/forward cache, not shown. The channels of documents that
// ended with their web process are closed at once.
TEST(GtkReload, TheOldPagesChannelsReachNoChannelOfTheReloadedPage) {
    REQUIRE_DISPLAY();
    struct Case {
        const char* name;
        void (*reload)(const std::shared_ptr<ShellCore>& core);
        bool closed_at_once;  // the old document's channels close with the end itself
        const char* refused;  // what a send to the old channel answers once reloaded
    };
    const Case cases[] = {
        {"the web process ended",
         [](const std::shared_ptr<ShellCore>&) {
             WebKitWebView* view = first_web_view();
             ASSERT_TRUE(view);
             webkit_web_view_terminate_web_process(view);
         },
         true, "channel closed"},
        {"the page reloaded itself", [](const std::shared_ptr<ShellCore>& core) { ask_page_to_leave(core, "reload"); },
         false, "channel closed"},
        {"the page went to another page of the origin",
         [](const std::shared_ptr<ShellCore>& core) { ask_page_to_leave(core, "navigate"); }, false,
         "the channel's document is not shown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct Bound {
            std::vector<std::shared_ptr<IpcChannel>> channels;  // one per load
            std::optional<Status> right_after, once_reloaded;
        };
        auto bound = std::make_shared<Bound>();
        auto run = run_shell(
            R"JS((function () {
      var K = window.__KELO__, got = [];
      var ch = new K.Channel(function (m) { got.push(m); });
      K.listen('reload-test', function (e) {
        if (e.payload === 'last') K.invoke('report', { got: got, channel: JSON.stringify(ch) });
      });
      K.listen('leave-now', function (e) {
        if (e.payload === 'reload') location.reload();
        else location.href = '/second';
      });
      window.addEventListener('load', function () {
        K.invoke('bind', { channel: ch }).then(function () { return K.invoke('loaded', {}); });
      });
    })();)JS",
            [bound, reload = c.reload](const std::shared_ptr<ShellCore>& core) {
                ASSERT_EQ(bound->channels.size(), 1u);
                auto old = bound->channels[0];
                EXPECT_TRUE(old->send_json(Value("sent before the reload")));
                core->backend().post_main([bound, old, core, reload]() {
                    reload(core);
                    bound->right_after = old->send_json(Value("sent right after the reload"));
                });
            },
            [bound](CommandCall& call) {
                if (call.name != "bind") return false;
                auto ch = bind_channel(call);
                if (!ch) return true;
                bound->channels.push_back(ch);
                if (bound->channels.size() == 2) {
                    // A message for the old channel once the new document has
                    // bound its own, the new document's own message, then the
                    // event that ends the run, in this order through the main loop.
                    bound->once_reloaded = bound->channels[0]->send_json(Value("sent once reloaded"));
                    EXPECT_TRUE(ch->send_json(Value("the reloaded page's own")));
                    call.core->backend().post_main([w = call.core->window(call.window_label)]() {
                        if (w) (void)w->emit("reload-test", Value("last"));
                    });
                }
                return true;
            });
        ASSERT_TRUE(run->report.has_value()) << "the reloaded page reported nothing";
        EXPECT_EQ((*run->report)["channel"], "\"__CHANNEL__:1\"") << "the reloaded page's channel has another id";
        EXPECT_EQ((*run->report)["got"], (Value::array({"the reloaded page's own"})));
        ASSERT_EQ(bound->channels.size(), 2u);
        EXPECT_NE(bound->channels[0], bound->channels[1]) << "the reloaded page's channel is the old page's";
        ASSERT_TRUE(bound->once_reloaded.has_value());
        ASSERT_FALSE(*bound->once_reloaded) << "a message for the old page's channel was taken once reloaded";
        EXPECT_EQ(bound->once_reloaded->error(), c.refused);
        if (c.closed_at_once) {
            ASSERT_TRUE(bound->right_after.has_value());
            EXPECT_FALSE(*bound->right_after) << "a message for the ended page's channel was taken after the end";
        }
    }
}

// A page that reloads itself again and again, each document binding a
// channel that a resource would keep: each reloaded document is gone as it
// said on its way out (not only not shown), and its channels are closed;
// only the last document's stay open.
TEST(GtkReload, APageThatReloadsAgainAndAgainKeepsOnlyItsLastDocumentsChannels) {
    REQUIRE_DISPLAY();
    constexpr std::size_t kDocuments = 17;
    struct Bound {
        std::vector<std::shared_ptr<IpcChannel>> channels;  // one per document
        std::vector<std::string> sent;                      // what a send to each answers ("" when it goes)
    };
    auto bound = std::make_shared<Bound>();
    run_shell(
        R"JS((function () {
      var K = window.__KELO__;
      var ch = new K.Channel(function () {});
      K.listen('leave-now', function () { location.reload(); });
      window.addEventListener('load', function () { K.invoke('bind', { channel: ch }); });
    })();)JS",
        [](const std::shared_ptr<ShellCore>&) {},
        [bound](CommandCall& call) {
            if (call.name != "bind") return false;
            auto ch = bind_channel(call);
            if (!ch) return true;
            bound->channels.push_back(ch);
            if (bound->channels.size() < kDocuments) {
                ask_page_to_leave(call.core, "reload");
                return true;
            }
            for (const auto& c : bound->channels) {
                const Status st = c->send_json(Value("still there?"));
                bound->sent.push_back(st ? std::string() : st.error());
            }
            for (auto& open : call.core->windows()) (void)open->destroy();
            return true;
        });
    ASSERT_EQ(bound->sent.size(), kDocuments) << "the page did not reload " << kDocuments - 1 << " times";
    std::vector<std::string> expected(kDocuments, "channel closed");
    expected.back() = "";
    EXPECT_EQ(bound->sent, expected) << "the channels open are not the last document's alone";
}

// What waits for a page that does not come back is bounded: past the bound
// the oldest scripts go, the cut is logged, and the reloaded page gets the
// newest ones in order.
TEST(GtkReload, WhatWaitsForAReloadingPageIsBoundedAndTheCutLogged) {
    REQUIRE_DISPLAY();
    constexpr int kSent = kKeptAtMost + 25;
    log::ScopedCapture cap;
    auto run = run_shell(R"JS((function () {
      var K = window.__KELO__, count = 0, first = null, previous = -1, ordered = true;
      K.listen('reload-test', function (e) {
        if (first === null) first = e.payload;
        if (e.payload !== previous + 1 && previous !== -1) ordered = false;
        previous = e.payload;
        count++;
        if (e.payload === )JS" + std::to_string(kSent - 1) + R"JS()
          K.invoke('report', { count: count, first: first, last: previous, ordered: ordered });
      });
      window.addEventListener('load', function () { K.invoke('loaded', {}); });
    })();)JS",
                         [](const std::shared_ptr<ShellCore>& core) {
                             auto w = core->window("main");
                             WebKitWebView* view = first_web_view();
                             ASSERT_TRUE(w && view);
                             webkit_web_view_terminate_web_process(view);
                             for (int i = 0; i < kSent; ++i) (void)w->emit("reload-test", Value(i));
                         });
    ASSERT_TRUE(run->report.has_value()) << "the reloaded page reported nothing";
    const Value& r = *run->report;
    EXPECT_EQ(r["count"], kKeptAtMost) << r.dump();
    EXPECT_EQ(r["first"], kSent - kKeptAtMost) << r.dump();
    EXPECT_EQ(r["last"], kSent - 1) << r.dump();
    EXPECT_EQ(r["ordered"], true) << r.dump();
    EXPECT_TRUE(logged(cap, "wait for its page to reload; the oldest are dropped"));
    EXPECT_TRUE(logged(cap, "[gtk] window `main`: 25 scripts for its page were dropped while it reloaded"));
}

// The rendering choice: without a render node the user may open, the pages
// draw without hardware acceleration, unless one of WebKit's own rendering
// variables is set, whatever its value.
TEST(GtkRendering, PagesDrawWithoutTheGpuWhereNoRenderNodeIsThere) {
    TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    const std::string none = tmp.path() + "/missing";
    const std::string cards = tmp.path() + "/cards";
    const std::string gpu = tmp.path() + "/gpu";
    std::filesystem::create_directories(cards);
    std::filesystem::create_directories(gpu);
    ASSERT_TRUE(write_file(cards + "/card0", ""));
    ASSERT_TRUE(write_file(gpu + "/card0", ""));
    ASSERT_TRUE(write_file(gpu + "/renderD128", ""));
    struct Case {
        std::string dir;
        std::set<std::string> env;
        bool without_gpu;
    };
    const std::vector<Case> cases = {
        {none, {}, true},
        {cards, {}, true},
        {gpu, {}, false},
        {none, {"WEBKIT_DISABLE_COMPOSITING_MODE"}, false},
        {none, {"WEBKIT_FORCE_COMPOSITING_MODE"}, false},
        {none, {"WEBKIT_SKIA_ENABLE_CPU_RENDERING"}, false},
        {none, {"WEBKIT_DISABLE_DMABUF_RENDERER"}, true},
    };
    for (const auto& c : cases) {
        const bool got =
            pages_draw_without_gpu(c.dir, [&c](const char* name) { return c.env.count(name) > 0; });
        EXPECT_EQ(got, c.without_gpu) << c.dir << " with " << c.env.size() << " variables "
                                      << (c.env.empty() ? "" : *c.env.begin());
    }
}

namespace {

// The web processes among the descendants of `pid`.
std::vector<pid_t> web_processes_of(pid_t pid) {
    std::map<pid_t, pid_t> parent;
    std::map<pid_t, std::string> name;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        if (entry.empty() || entry.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(it->path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 > line.size()) continue;
        const pid_t p = static_cast<pid_t>(std::stol(entry));
        name[p] = line.substr(open + 1, close - open - 1);
        parent[p] = static_cast<pid_t>(std::strtol(line.c_str() + close + 4, nullptr, 10));
    }
    std::vector<pid_t> out;
    for (const auto& [p, n] : name) {
        if (n.rfind("WebKitWebProces", 0) != 0) continue;
        for (pid_t up = parent[p]; up > 1; up = parent.count(up) ? parent[up] : 0)
            if (up == pid) {
                out.push_back(p);
                break;
            }
    }
    return out;
}

constexpr const char* kDeepLinkPage = R"JS((function () {
  var K = window.__KELO__;
  if (!K || K.windowLabel !== 'main') return;
  function out(tag, v) { console.log('KELO-RELOAD ' + tag + ' ' + JSON.stringify(v)); }
  K.listen('deep-link://new-url', function (e) {
    out('event', e.payload);
    if (e.payload[0] === 'velnor://reload/last') K.invoke('pet_quit', {});
  });
  window.addEventListener('load', function () { out('loaded', location.href); });
})();
)JS";

}  // namespace

// The real program: its web process is killed and a second launch hands over
// a deep link straight away, three times; the reloaded page gets each link.
TEST(GtkReload, ADeepLinkHandedOverRightAfterTheWebProcessIsKilledArrives) {
    std::string why;
    auto display = VirtualDisplay::start(&why);
    if (!display) GTEST_SKIP() << "no X server: " << why;
    Program p(display->name(), kDeepLinkPage);
    ASSERT_TRUE(p.ready());
    Child& first = p.start();
    ASSERT_TRUE(first.started());
    auto is = [](const std::string& part) { return [part](const std::string& l) { return has(l, part); }; };
    ASSERT_TRUE(first.wait_for_line(is("KELO-RELOAD loaded"), seconds(90))) << p.output();
    int round = 0;
    for (const std::string link : {"velnor://reload/1", "velnor://reload/2", "velnor://reload/last"}) {
        const auto web = web_processes_of(first.pid());
        ASSERT_FALSE(web.empty()) << "no web process under " << first.pid();
        for (pid_t w : web) ::kill(w, SIGKILL);
        Child second = p.launch_again({link});
        ASSERT_TRUE(second.started());
        EXPECT_EQ(second.wait_exit(seconds(60)), std::optional<int>(0));
        ASSERT_TRUE(first.wait_for_line(is("KELO-RELOAD event [\"" + link + "\"]"), seconds(60))) << p.output();
        // The page that got it is the reloaded one: the host said the web
        // process ended before it reloaded the page.
        ++round;
        int ended = 0;
        for (const auto& l : first.lines()) ended += has(l, "[gtk] the web process of window `main` ended") ? 1 : 0;
        EXPECT_GE(ended, round) << p.output();
    }
    EXPECT_EQ(first.wait_exit(seconds(60)), std::optional<int>(0)) << p.output();
    for (const auto& l : first.lines()) EXPECT_FALSE(glib_complaint(l)) << l;
}

namespace {

// A page script for the documents of "main": each draws a tag, `out` says
// what it does as "<marker> <tag> <what> <JSON>" on the console, and
// `page()` tells the program's first page ("home") from the other ("away").
// `body` goes inside, after these.
std::string tagged_page(const std::string& marker, const char* body) {
    return "(function () {\n"
           "  var K = window.__KELO__;\n"
           "  if (!K || K.windowLabel !== 'main') return;\n"
           "  var tag = Math.random().toString(36).slice(2, 10);\n"
           "  function out(what, v) { console.log('" +
           marker + " ' + tag + ' ' + what + ' ' + JSON.stringify(v)); }\n"
                    "  function page() { return location.pathname === '/away' ? 'away' : 'home'; }\n" +
           body + "})();\n";
}

// Each document of "main" draws a tag of its own, watches the Downloads
// folder through its channel (number 1 in every document) and says so; each
// file made there that its watch reports is counted by name, and some names
// make the document leave: "reload-*" reloads it, "away-*" goes from "/" to
// "/away" and "back-*" from "/away" back in the history ("home" is the
// program's own first page, "away" the other one). A document restored
// from the back/forward cache calls a command and says what it answered.
constexpr const char* kDocumentsPage = R"JS(
  var made = {}, restores = 0;
  var watch = new K.Channel(function (m) {
    if (!m || m.type !== 'create') return;
    var name = m.paths[0].split('/').pop();
    made[name] = (made[name] || 0) + 1;
    out('made', name + ' ' + made[name]);
    var step = name.split('-')[0], home = page() === 'home';
    if (step === 'reload' && home) location.reload();
    else if (step === 'away' && home) location.href = '/away';
    else if (step === 'back' && !home) history.back();
  });
  window.addEventListener('pageshow', function (e) {
    if (!e.persisted) return;
    var n = ++restores;
    K.app.getName().then(function (name) { out('restored', { page: page(), restores: n, name: name }); },
                         function (e) { out('error', String(e)); });
  });
  window.addEventListener('load', function () {
    K.path.resolve_directory({ directory: 'DOWNLOAD' })
      .then(function (dir) { return K.invoke('plugin:fs|watch', { paths: dir, onEvent: watch }); })
      .then(function () { out('watching', { page: page(), channel: String(watch) }); },
            function (e) { out('error', String(e)); });
  });
)JS";

// The tag of the document that printed `line` ("KELO-DOCS <tag> ...").
std::string tag_of(const std::string& line, const std::string& marker) {
    const auto at = line.find(marker);
    if (at == std::string::npos) return "";
    const auto start = at + marker.size();
    return line.substr(start, line.find(' ', start) - start);
}

// Waits for a document not among `known` to watch the folder on `page`
// through its channel 1; its tag, or empty.
std::string wait_for_new_document(Child& c, const std::string& marker, const std::string& page,
                                  const std::set<std::string>& known) {
    const std::string watching = R"( watching {"page":")" + page + R"(","channel":"__CHANNEL__:1"})";
    std::string line;
    if (!c.wait_for_line(
            [&](const std::string& l) { return has(l, watching) && !known.count(tag_of(l, marker)); },
            seconds(90), &line))
        return "";
    return tag_of(line, marker);
}

// Starts the program with the tray host's session bus and a Downloads
// folder, which it answers; empty when the run could not be made ready.
std::string start_with_downloads(Program& p, const TrayHost& tray) {
    if (!p.ready()) return "";
    p.set_env("DBUS_SESSION_BUS_ADDRESS", tray.address());
    const std::string downloads = p.home() + "/Downloads";
    if (!std::filesystem::create_directory(downloads) || !p.start().started()) return "";
    return downloads;
}

// Kills the web processes of the program (the host reloads its page).
void kill_web_processes(pid_t program) {
    for (pid_t w : web_processes_of(program)) ::kill(w, SIGKILL);
}

// The program is still running and printed no GLib complaint, no page
// error and, under valgrind, no memory error.
void expect_running_cleanly(Child& c, const Program& p, const std::string& page_error) {
    EXPECT_FALSE(c.wait_exit(seconds(1)).has_value()) << p.output();
    bool memory_errors = false;
    for (const auto& l : c.lines()) {
        EXPECT_FALSE(glib_complaint(l)) << l;
        EXPECT_FALSE(has(l, page_error)) << l;
        memory_errors = memory_errors || memory_error(l);
    }
    EXPECT_FALSE(memory_errors) << "valgrind found memory errors in the program:\n" << p.output();
}

}  // namespace

// The real program: its page's document leaves and a document comes back, by
// each way there is. The new document numbers its channel 1 as the old one
// did, and the old document's watch keeps running, yet every document's
// watch reports each file once, to that document only: nothing of the old
// document's channel reaches the new one. A document restored from the
// back/forward cache (three times away and back) is the old one itself,
// whose calls answer and whose watch reports again.
TEST(GtkDocuments, EachDocumentsChannelsReachItAloneHoweverItLeavesAndComesBack) {
    std::string why;
    auto display = VirtualDisplay::start(&why);
    if (!display) GTEST_SKIP() << "no X server: " << why;
    // Without a session bus the tray indicator library raises criticals of its own.
    auto tray = TrayHost::start(&why);
    if (!tray) GTEST_SKIP() << "no session bus: " << why;
    enum class Way { Reload, Navigation, CacheRestore, WebProcessEnd };
    struct Case {
        const char* name;
        Way way;
        int rounds;
    };
    const Case cases[] = {
        {"a reload", Way::Reload, 1},
        {"a navigation to another page of the origin", Way::Navigation, 1},
        {"away and back from the back/forward cache", Way::CacheRestore, 3},
        {"the end of the web process", Way::WebProcessEnd, 1},
    };
    const std::string marker = "KELO-DOCS ";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Program p(display->name(), tagged_page("KELO-DOCS", kDocumentsPage));
        const std::string downloads = start_with_downloads(p, *tray);
        ASSERT_FALSE(downloads.empty());
        Child& program = p.child();
        std::set<std::string> known;
        // Makes a file and waits until the document `tag` reports it.
        const auto made = [&](const std::string& name, const std::string& tag) {
            EXPECT_TRUE(write_file(downloads + "/" + name, name));
            const std::string line = marker + tag + R"( made ")" + name + R"( 1")";
            return program.wait_for_line([&](const std::string& l) { return has(l, line); }, seconds(60));
        };
        std::string shown = wait_for_new_document(program, marker, "home", known);
        ASSERT_FALSE(shown.empty()) << "the first document never watched the folder\n" << p.output();
        known.insert(shown);
        ASSERT_TRUE(made("first", shown)) << p.output();
        for (int round = 1; round <= c.rounds; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            const std::string n = std::to_string(round);
            switch (c.way) {
                case Way::Reload:
                    EXPECT_TRUE(write_file(downloads + "/reload-" + n, ""));
                    shown = wait_for_new_document(program, marker, "home", known);
                    break;
                case Way::Navigation:
                    EXPECT_TRUE(write_file(downloads + "/away-" + n, ""));
                    shown = wait_for_new_document(program, marker, "away", known);
                    break;
                case Way::WebProcessEnd:
                    kill_web_processes(program.pid());
                    shown = wait_for_new_document(program, marker, "home", known);
                    break;
                case Way::CacheRestore: {
                    EXPECT_TRUE(write_file(downloads + "/away-" + n, ""));
                    const std::string away = wait_for_new_document(program, marker, "away", known);
                    ASSERT_FALSE(away.empty()) << "no document came on /away\n" << p.output();
                    known.insert(away);
                    ASSERT_TRUE(made("while-away-" + n, away)) << p.output();
                    EXPECT_TRUE(write_file(downloads + "/back-" + n, ""));
                    // The old document itself: WebKit restores it (pageshow
                    // with persisted true), and its call answers.
                    const std::string restored = marker + shown + R"( restored {"page":"home","restores":)" + n + R"(,"name":")";
                    ASSERT_TRUE(program.wait_for_line([&](const std::string& l) { return has(l, restored); },
                                                      seconds(60)))
                        << "the first document was not restored from the back/forward cache, or its call did not "
                           "answer\n"
                        << p.output();
                    break;
                }
            }
            ASSERT_FALSE(shown.empty()) << "no new document watched the folder\n" << p.output();
            known.insert(shown);
            ASSERT_TRUE(made("check-" + n, shown)) << "the document shown got nothing of its watch\n" << p.output();
        }
        if (c.way == Way::CacheRestore) {
            EXPECT_EQ(known.size(), 1u + c.rounds) << p.output();
        }
        // No document got a file twice: no other document's message reached
        // its channel. A file made last, once the document shown reported
        // it, comes after what the old documents' watches sent before.
        ASSERT_TRUE(made("last", shown)) << p.output();
        for (const auto& l : program.lines())
            EXPECT_FALSE(has(l, marker) && has(l, R"( made ")") && !has(l, R"( 1")")) << l;
        expect_running_cleanly(program, p, marker + "error");
        if (HasFatalFailure()) return;
    }
}

// The first document makes a tray icon whose menu's handler is a channel
// (number 1); its "Reload" item reloads the document. The documents after it
// watch the Downloads folder through their channel 1 and make a tray icon of
// their own, whose handler is their channel 2.
constexpr const char* kOldMenuPage = R"JS(
  function rid(v) { return Array.isArray(v) ? v[0] : v; }
  async function trayWith(id, items, handler) {
    var ids = [];
    for (var i of items) ids.push(rid(await K.menu.new({ kind: 'MenuItem', options: { id: i[0], text: i[1] } })));
    var menu = rid(await K.menu.new({ kind: 'Menu', options: { items: ids }, handler: handler }));
    await K.tray.new({ options: { id: id, tooltip: id + ' tray', menu: menu } });
  }
  var first = !sessionStorage.getItem('kelo-old-menu');
  sessionStorage.setItem('kelo-old-menu', tag);
  window.addEventListener('load', async function () {
    try {
      if (first) {
        var handler = new K.Channel(function (choice) {
          out('choice', choice);
          if (choice === 'reload') location.reload();
        });
        await trayWith('old', [['old-item', 'Old item'], ['reload', 'Reload']], handler);
        out('ready', { first: true, handler: String(handler) });
        return;
      }
      var watch = new K.Channel(function (m) { out('watch', m); });
      var dir = await K.path.resolve_directory({ directory: 'DOWNLOAD' });
      await K.invoke('plugin:fs|watch', { paths: dir, onEvent: watch });
      var own = new K.Channel(function (choice) { out('choice', choice); });
      await trayWith('new', [['new-item', 'New item']], own);
      out('ready', { first: false, watch: String(watch) });
    } catch (e) { out('error', String(e)); }
  });
)JS";

// An old document's tray menu outlives a reload, and so does its handler's
// channel number: a click of it before the reload reaches its handler, and
// one after it reaches nothing of the new document, whose folder watch has
// channel 1 too. The new document's own menu is clicked right after, through
// the same way, so its choice comes after the old one would have.
TEST(GtkDocuments, AnOldDocumentsTrayMenuReachesNoChannelOfTheNewDocument) {
    std::string why;
    auto display = VirtualDisplay::start(&why);
    if (!display) GTEST_SKIP() << "no X server: " << why;
    auto tray = TrayHost::start(&why);
    if (!tray) GTEST_SKIP() << "no session bus: " << why;
    Program p(display->name(), tagged_page("KELO-MENU", kOldMenuPage));
    ASSERT_FALSE(start_with_downloads(p, *tray).empty());
    Child& program = p.child();
    const std::string marker = "KELO-MENU ";
    std::string line;
    const auto line_with = [&](const std::string& part) {
        return program.wait_for_line([&](const std::string& l) { return has(l, part); }, seconds(90), &line);
    };
    ASSERT_TRUE(line_with(R"( ready {"first":true,"handler":"__CHANNEL__:1"})")) << p.output();
    const std::string old_doc = tag_of(line, marker);
    const std::string old_tray = tray->wait_for_title("old tray", seconds(60), &why);
    ASSERT_FALSE(old_tray.empty()) << why << "\n" << p.output();
    ASSERT_TRUE(tray->wait_for_state(old_tray, "old tray", {"Old item", "Reload"}, seconds(60), &why)) << why;

    ASSERT_TRUE(tray->click("Old item", &why, old_tray)) << why;
    EXPECT_TRUE(line_with(marker + old_doc + R"( choice "old-item")")) << "the click before the reload reached "
                                                                           "nothing\n"
                                                                        << p.output();
    ASSERT_TRUE(tray->click("Reload", &why, old_tray)) << why;
    ASSERT_TRUE(line_with(R"( ready {"first":false,"watch":"__CHANNEL__:1"})")) << p.output();
    const std::string new_doc = tag_of(line, marker);
    EXPECT_NE(new_doc, old_doc);
    const std::string new_tray = tray->wait_for_title("new tray", seconds(60), &why);
    ASSERT_FALSE(new_tray.empty()) << why << "\n" << p.output();
    ASSERT_TRUE(tray->wait_for_state(new_tray, "new tray", {"New item"}, seconds(60), &why)) << why;

    ASSERT_TRUE(tray->click("Old item", &why, old_tray)) << why;
    ASSERT_TRUE(tray->click("New item", &why, new_tray)) << why;
    ASSERT_TRUE(line_with(marker + new_doc + R"( choice "new-item")")) << p.output();
    for (const auto& l : program.lines())
        EXPECT_FALSE(has(l, marker + new_doc) && has(l, "old-item")) << "the old menu's choice reached the new "
                                                                        "document: "
                                                                     << l;
    expect_running_cleanly(program, p, marker + "error");
}
namespace {

// Each document of "main" draws a tag, watches the Downloads folder through
// its channel and once more without one, and says so. Files made there are
// its orders, when they name its tag ("<order>-<tag>", with ".<n>" after it
// so that each file is new): "capture-<tag>" starts a capture from
// the test's sound source (KELO_SOURCE below), "stop-<tag>" stops it,
// "hide-<tag>" hides the window to the tray,
// "reload-<tag>", "away-<tag>", "next-<tag>", "replace-<tag>" and
// "back-<tag>" make it leave by a reload, a navigation to "/away", one to
// "/away?<tag>" (a page of its own in the history, wherever it is),
// location.replace("/away") and history.back(); "pet-<tag>" has the
// companion window navigate (see kCompanionSteps), and "bothback-<tag>"
// and "bothforward-<tag>" have both windows step in their history at once,
// the companion as soon as it hears so; "check-<tag>" is only reported. A capture says when it has
// been heard for each 30 chunks. A document restored from the
// back/forward cache calls a command and says what it answered.
constexpr const char* kWorkPage = R"JS(
  var request = 0, chunks = 0;
  function order(name) {
    name = name.split('.')[0];
    var dash = name.indexOf('-');
    if (dash < 0 || name.slice(dash + 1) !== tag) return;
    var step = name.slice(0, dash);
    if (step === 'capture') {
      request = Date.now(); chunks = 0;
      K.invoke('mic_native_start', { channel: mic, requestId: request, muted: false, preferred: KELO_SOURCE })
        .then(function () { out('capturing', request); }, function (e) { out('error', String(e)); });
    } else if (step === 'stop') {
      K.invoke('mic_native_stop', { requestId: request }).then(function () { out('stopped', request); },
                                                                function (e) { out('error', String(e)); });
    } else if (step === 'hide') {
      K.invoke('hide_main_window_to_tray', { remember: false }).then(function () { out('hidden', true); },
                                                                     function (e) { out('error', String(e)); });
    } else if (step === 'reload') location.reload();
    else if (step === 'away') location.href = '/away';
    else if (step === 'next') location.href = '/away?' + tag;
    else if (step === 'replace') location.replace('/away');
    else if (step === 'back') history.back();
    else if (step === 'pet') {
      K.event.emitTo('pet', 'kelo-work-pet-next', null).catch(function (e) { out('error', String(e)); });
    } else if (step === 'bothback' || step === 'bothforward') {
      var delta = step === 'bothback' ? -1 : 1;
      K.event.emitTo('pet', 'kelo-work-pet-go', delta)
        .then(function () { history.go(delta); }, function (e) { out('error', String(e)); });
    }
  }
  var watch = new K.Channel(function (m) {
    if (!m || m.type !== 'create') return;
    var name = m.paths[0].split('/').pop();
    out('made', name);
    order(name);
  });
  var mic = new K.Channel(function (m) {
    if (m instanceof ArrayBuffer) { if (++chunks % 30 === 0) out('heard', request); }
    else out('capture-message', m);
  });
  window.addEventListener('pageshow', function (e) {
    if (!e.persisted) return;
    K.app.getName().then(function (name) { out('restored', { page: page(), name: name }); },
                         function (e) { out('error', String(e)); });
  });
  window.addEventListener('load', function () {
    K.path.resolve_directory({ directory: 'DOWNLOAD' })
      .then(function (dir) {
        return Promise.all([K.invoke('plugin:fs|watch', { paths: dir, onEvent: watch }),
                            K.invoke('plugin:fs|watch', { paths: dir })]);
      })
      .then(function () { out('watching', { page: page(), channel: String(watch) }); },
            function (e) { out('error', String(e)); });
  });
)JS";

// The companion window, which the main window's documents have the program
// make (hidden): its documents each go to the next page of their own
// ("/away?pet=<n>") when the event "kelo-work-pet-next" reaches them, or
// as far in the history as "kelo-work-pet-go" says, and say "KELO-PET
// shown <n>" once loaded, "KELO-PET restored <n>" back from the cache and
// "KELO-PET left <n> <into the cache>" on their way out.
constexpr const char* kCompanionSteps = R"JS((function () {
  var K = window.__KELO__;
  if (K && K.windowLabel === 'main') {
    K.invoke('pet_prepare', {}).catch(function (e) { console.log('KELO-PET error ' + String(e)); });
    return;
  }
  if (!K || K.windowLabel !== 'pet') return;
  var at = Number((/[?&]pet=(\d+)/.exec(location.search) || [0, 0])[1]);
  K.listen('kelo-work-pet-next', function () { location.href = '/away?pet=' + (at + 1); });
  K.listen('kelo-work-pet-go', function (e) { history.go(e.payload); });
  window.addEventListener('load', function () { console.log('KELO-PET shown ' + at); });
  window.addEventListener('pageshow', function (e) { if (e.persisted) console.log('KELO-PET restored ' + at); });
  window.addEventListener('pagehide', function (e) { console.log('KELO-PET left ' + at + ' ' + e.persisted); });
})();
)JS";

// A sine source of the test's own on the test sound server (the one
// .ci/run and scripts/test-mic-pulse start), named after this process.
class SineSource {
public:
    SineSource() : name_("kelo_docs_" + std::to_string(::getpid())) {
        if (!std::getenv("KELO_TEST_PULSE_FIFO")) return;
        std::FILE* out = ::popen(("pactl load-module module-sine-source source_name=" + name_ +
                                  " rate=48000 source_properties=device.description=" + name_ + " 2>/dev/null")
                                     .c_str(),
                                 "r");
        if (!out) return;
        char line[64] = {};
        if (std::fgets(line, sizeof line, out)) index_ = std::atoi(line);
        if (::pclose(out) != 0) index_ = -1;
    }
    ~SineSource() {
        if (index_ >= 0) (void)std::system(("pactl unload-module " + std::to_string(index_) + " 2>/dev/null").c_str());
    }
    bool ok() const { return index_ >= 0; }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    int index_ = -1;
};

// The recording streams that process `pid` holds on the sound server, or -1
// when the server cannot be asked.
int recording_streams_of(pid_t pid) {
    std::FILE* out = ::popen("pactl list source-outputs 2>/dev/null", "r");
    if (!out) return -1;
    const std::string mine = "application.process.id = \"" + std::to_string(pid) + "\"";
    int n = 0;
    char line[4096];
    while (std::fgets(line, sizeof line, out))
        if (std::string(line).find(mine) != std::string::npos) ++n;
    return ::pclose(out) == 0 ? n : -1;
}

// What process `pid` holds: inotify instances, threads and descriptors.
struct Holdings {
    int inotify = 0, threads = 0, descriptors = 0;
};
Holdings holdings_of(pid_t pid) {
    Holdings h;
    std::error_code ec;
    const std::string proc = "/proc/" + std::to_string(pid);
    for (std::filesystem::directory_iterator it(proc + "/task", ec), end; !ec && it != end; it.increment(ec)) ++h.threads;
    for (std::filesystem::directory_iterator it(proc + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
        ++h.descriptors;
        if (std::filesystem::read_symlink(it->path(), ec).string() == "anon_inode:inotify") ++h.inotify;
    }
    return h;
}

// Asks `pred` every second until it holds or `limit` has passed, reading
// the program's output meanwhile.
bool wait_while_running(Child& c, const std::function<bool()>& pred, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        (void)c.wait_for_line([](const std::string&) { return false; }, std::chrono::seconds(1));
    }
    return true;
}

// The steps of a work page's documents: an order to the document shown,
// written as a file into the Downloads folder it watches, and the wait for
// a document not seen before.
struct WorkDocuments {
    WorkDocuments(Child& program, const std::string& downloads, const std::string& marker)
        : program(program), downloads(downloads), marker(marker) {}
    Child& program;
    const std::string& downloads;
    const std::string& marker;
    std::set<std::string> known;
    int orders = 0;

    void order(const std::string& step, const std::string& tag) {
        EXPECT_TRUE(write_file(downloads + "/" + step + "-" + tag + "." + std::to_string(++orders), ""));
    }
    // Waits for a document not seen yet to watch the folder on `page`; its
    // tag, or empty.
    std::string next_document(const std::string& page) {
        const std::string tag = wait_for_new_document(program, marker, page, known);
        known.insert(tag);
        return tag;
    }
    // The program's lines with `part` so far.
    std::size_t count(const std::string& part) const {
        std::size_t n = 0;
        for (const auto& l : program.lines()) n += has(l, part) ? 1 : 0;
        return n;
    }
    // Waits for a line with `part` after the first `from` of them.
    bool another(const std::string& part, std::size_t from) {
        return program.wait_for_line([&](const std::string&) { return count(part) > from; }, seconds(90));
    }
};

}  // namespace

// The real program with the real sound server: a document starts a capture
// and watches a folder (with a channel and without), then leaves, by each
// way there is. Once it is not the document shown, its capture ends and the
// program records nothing more; a document that is gone leaves no watch (no
// inotify instance) behind; one in the back/forward cache keeps its watches
// and, back, hears them again, however often the page after it reloaded.
// A document restored hears that its capture ended. The document shown
// then captures and is heard, and its stop ends the stream (the controls).
TEST(GtkDocuments, ADocumentsWorkEndsWithItAndGoesOnWhileTheCacheHoldsIt) {
    std::string why;
    auto display = VirtualDisplay::start(&why);
    if (!display) GTEST_SKIP() << "no X server: " << why;
    auto tray = TrayHost::start(&why);
    if (!tray) GTEST_SKIP() << "no session bus: " << why;
    SineSource source;
    if (!source.ok()) GTEST_SKIP() << "no test sound server (KELO_TEST_PULSE_FIFO unset); scripts/test-mic-pulse starts one";
    enum class Way { Hidden, Reload, Navigation, Replace, CacheRestore, CacheRestoreAfterReloads, WebProcessEnd };
    struct Case {
        const char* name;
        Way way;
        bool kept;  // the document may come back: its watches go on
    };
    const Case cases[] = {
        {"the window hidden to the tray (no leaving)", Way::Hidden, true},
        {"a reload", Way::Reload, false},
        {"a navigation to another page of the origin", Way::Navigation, true},
        {"location.replace()", Way::Replace, false},
        {"away and back from the back/forward cache", Way::CacheRestore, true},
        {"away, the next page reloaded 20 times, and back", Way::CacheRestoreAfterReloads, true},
        {"the end of the web process", Way::WebProcessEnd, false},
    };
    const std::string marker = "KELO-WORK ";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Program p(display->name(), "var KELO_SOURCE = '" + source.name() + "';\n" + tagged_page("KELO-WORK", kWorkPage));
        const std::string downloads = start_with_downloads(p, *tray);
        ASSERT_FALSE(downloads.empty());
        Child& program = p.child();
        std::string line;
        const auto wait_line = [&](const std::string& part) {
            return program.wait_for_line([&](const std::string& l) { return has(l, part); }, seconds(90), &line);
        };
        WorkDocuments docs(program, downloads, marker);
        const auto count = [&](const std::string& part) { return docs.count(part); };
        const auto another = [&](const std::string& part, std::size_t from) { return docs.another(part, from); };
        // A capture of the document `tag` that is heard (the document may
        // have had one before).
        const auto capture = [&](const std::string& tag) {
            const std::string heard = marker + tag + " heard ";
            const std::size_t before = count(heard);
            docs.order("capture", tag);
            return another(heard, before);
        };
        const auto streams = [&] { return recording_streams_of(program.pid()); };

        const std::string first = docs.next_document("home");
        ASSERT_FALSE(first.empty()) << "the first document never watched the folder\n" << p.output();
        const int alone = holdings_of(program.pid()).inotify;
        ASSERT_TRUE(capture(first)) << "the first document's capture was not heard\n" << p.output();
        ASSERT_EQ(streams(), 1);

        std::string shown;
        if (c.way == Way::Hidden) {
            // The document is still the one shown: its capture goes on.
            const std::string heard = marker + first + " heard ";
            const std::size_t before = count(heard);
            docs.order("hide", first);
            ASSERT_TRUE(wait_line(marker + first + " hidden true")) << p.output();
            EXPECT_TRUE(another(heard, before + 2)) << "the capture stopped when the window was hidden\n" << p.output();
            EXPECT_EQ(streams(), 1);
            EXPECT_EQ(holdings_of(program.pid()).inotify, alone);
            ASSERT_TRUE(capture(first)) << p.output();
            docs.order("stop", first);
            ASSERT_TRUE(wait_line(marker + first + " stopped ")) << p.output();
            EXPECT_TRUE(wait_while_running(program, [&] { return streams() == 0; }, seconds(30)));
            expect_running_cleanly(program, p, marker + "error");
            continue;
        }
        switch (c.way) {
            case Way::Hidden: break;
            case Way::Reload: docs.order("reload", first); shown = docs.next_document("home"); break;
            case Way::Navigation:
            case Way::CacheRestore:
            case Way::CacheRestoreAfterReloads: docs.order("away", first); shown = docs.next_document("away"); break;
            case Way::Replace: docs.order("replace", first); shown = docs.next_document("away"); break;
            case Way::WebProcessEnd:
                kill_web_processes(program.pid());
                shown = docs.next_document("home");
                break;
        }
        ASSERT_FALSE(shown.empty()) << "no new document came\n" << p.output();
        EXPECT_TRUE(wait_while_running(program, [&] { return streams() == 0; }, seconds(30)))
            << "the program still records for a document that is not shown\n" << p.output();
        // Its own watches and the new document's, or the new one's alone.
        EXPECT_TRUE(wait_while_running(
            program, [&] { return holdings_of(program.pid()).inotify == alone + (c.kept ? 2 : 0); }, seconds(30)))
            << "inotify instances: " << holdings_of(program.pid()).inotify << ", with one document " << alone;

        if (c.way == Way::CacheRestoreAfterReloads) {
            for (int i = 0; i < 20; ++i) {
                docs.order("reload", shown);
                shown = docs.next_document("away");
                ASSERT_FALSE(shown.empty()) << "reload " << i << " brought no document\n" << p.output();
            }
        }
        if (c.way == Way::CacheRestore || c.way == Way::CacheRestoreAfterReloads) {
            docs.order("back", shown);
            ASSERT_TRUE(wait_line(marker + first + R"( restored {"page":"home","name":")"))
                << "the first document was not restored, or its call did not answer\n" << p.output();
            // Its capture ended while it was away: back, it hears so, once.
            const std::string ended = marker + first + R"( capture-message {"code":"native_channel_closed","type":"error"})";
            EXPECT_TRUE(wait_line(ended)) << "the restored document never heard that its capture ended\n" << p.output();
            EXPECT_EQ(count(ended), 1u) << p.output();
            shown = first;
            docs.order("check", first);
            EXPECT_TRUE(wait_line(marker + first + " made \"check-" + first + "."))
                << "the restored document hears nothing of its watch\n" << p.output();
        }
        ASSERT_TRUE(capture(shown)) << "the document shown did not get its capture heard\n" << p.output();
        EXPECT_EQ(streams(), 1) << p.output();
        docs.order("stop", shown);
        ASSERT_TRUE(wait_line(marker + shown + " stopped ")) << p.output();
        EXPECT_TRUE(wait_while_running(program, [&] { return streams() == 0; }, seconds(30)));
        expect_running_cleanly(program, p, marker + "error");
        if (HasFatalFailure()) return;
    }
}

// The real program, a document after another watching the folder (twice
// each), 20 navigations forward: WebKit's back/forward cache keeps the last
// two documents that left, and the program keeps as many, no more: the
// older ones end their watches, however many went before. Back in the
// history (the controls) the two the cache holds come back and hear their
// watches; the third step back loads its page anew, a new document.
TEST(GtkDocuments, DocumentsTheEngineCanNoLongerRestoreEndTheirWork) {
    std::string why;
    auto display = VirtualDisplay::start(&why);
    if (!display) GTEST_SKIP() << "no X server: " << why;
    auto tray = TrayHost::start(&why);
    if (!tray) GTEST_SKIP() << "no session bus: " << why;
    Program p(display->name(), "var KELO_SOURCE = '';\n" + tagged_page("KELO-WORK", kWorkPage));
    const std::string downloads = start_with_downloads(p, *tray);
    ASSERT_FALSE(downloads.empty());
    Child& program = p.child();
    const std::string marker = "KELO-WORK ";
    WorkDocuments docs(program, downloads, marker);
    const auto inotify = [&] { return holdings_of(program.pid()).inotify; };
    std::vector<std::string> documents{docs.next_document("home")};
    ASSERT_FALSE(documents.back().empty()) << "the first document never watched the folder\n" << p.output();
    const int alone = inotify();
    for (int i = 0; i < 20; ++i) {
        docs.order("next", documents.back());
        documents.push_back(docs.next_document("away"));
        ASSERT_FALSE(documents.back().empty()) << "navigation " << i + 1 << " brought no document\n" << p.output();
    }
    // The document shown and the two the cache holds, two watches each.
    int now = 0;
    EXPECT_TRUE(wait_while_running(program, [&] { return (now = inotify()) <= alone + 4; }, seconds(30)))
        << "after 20 navigations the program holds " << now << " inotify instances, with one document " << alone;

    // Back: the two documents before come back from the cache, and hear their
    // watches; the one before them was not kept, and its page loads anew.
    std::string shown = documents.back();
    for (std::size_t back = 1; back <= 2; ++back) {
        SCOPED_TRACE("step back " + std::to_string(back));
        const std::string& before = documents[documents.size() - 1 - back];
        docs.order("back", shown);
        ASSERT_TRUE(program.wait_for_line(
            [&](const std::string& l) { return has(l, marker + before + R"( restored {"page":"away","name":")"); },
            seconds(90)))
            << "the document before was not restored from the cache, or its call did not answer\n" << p.output();
        shown = before;
        docs.order("check", shown);
        EXPECT_TRUE(program.wait_for_line(
            [&](const std::string& l) { return has(l, marker + shown + " made \"check-" + shown + "."); }, seconds(60)))
            << "the restored document hears nothing of its watch\n" << p.output();
    }
    docs.order("back", shown);
    const std::string reloaded = docs.next_document("away");
    EXPECT_FALSE(reloaded.empty()) << "the third step back brought no new document\n" << p.output();
    for (const auto& l : program.lines())
        EXPECT_FALSE(has(l, marker + documents[documents.size() - 4] + " restored ")) << l;
    EXPECT_TRUE(wait_while_running(program, [&] { return (now = inotify()) <= alone + 4; }, seconds(30)))
        << "the program holds " << now << " inotify instances, with one document " << alone;
    expect_running_cleanly(program, p, marker + "error");
}

// The real program, whose main window and companion window share one web
// context, and so one back/forward cache of two pages: the main window's
// document watches the folder and goes to another page, then the companion
// navigates. After one of its navigations the main window's document, still
// in the cache, comes back and hears its watch. After two the cache holds
// the companion's two pages instead: the main window's document ends its
// watches (no inotify instance of it is left) and back in the history its
// page loads anew. Both windows stepping back and forward at once, each
// restoring its document before, over and over: every document restored
// hears its watch. And a document whose history entry a navigation prunes
// (the main window goes back, then to a new page) ends its watches at once,
// though the cache would still hold it.
TEST(GtkDocuments, TheWindowsOnOneContextShareItsBackForwardCache) {
    std::string why;
    auto display = VirtualDisplay::start(&why);
    if (!display) GTEST_SKIP() << "no X server: " << why;
    auto tray = TrayHost::start(&why);
    if (!tray) GTEST_SKIP() << "no session bus: " << why;
    enum class Plan { CompanionNavigates, BothStepAtOnce, ForwardEntryPruned };
    struct Case {
        const char* name;
        Plan plan;
        int companion_navigations;
        bool restored;  // the main window's first document comes back from the cache
    };
    const Case cases[] = {
        {"one navigation of the companion", Plan::CompanionNavigates, 1, true},
        {"two navigations of the companion", Plan::CompanionNavigates, 2, false},
        {"both windows step back and forward at once", Plan::BothStepAtOnce, 1, true},
        {"back, then a new page", Plan::ForwardEntryPruned, 0, true},
    };
    constexpr int kRounds = 6;  // of the steps at once, back and forward
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Program p(display->name(), "var KELO_SOURCE = '';\n" + tagged_page("KELO-WORK", kWorkPage) + kCompanionSteps);
        const std::string downloads = start_with_downloads(p, *tray);
        ASSERT_FALSE(downloads.empty());
        Child& program = p.child();
        const std::string marker = "KELO-WORK ";
        WorkDocuments docs(program, downloads, marker);
        const auto line_with = [&](const std::string& part) {
            return program.wait_for_line([&](const std::string& l) { return has(l, part); }, seconds(90));
        };
        const auto count = [&](const std::string& part) { return docs.count(part); };
        const auto another = [&](const std::string& part, std::size_t from) { return docs.another(part, from); };
        const auto inotify = [&] { return holdings_of(program.pid()).inotify; };
        const auto hears_its_watch = [&](const std::string& tag) {
            docs.order("check", tag);
            return line_with(marker + tag + " made \"check-" + tag + "." + std::to_string(docs.orders) + "\"");
        };
        const std::string first = docs.next_document("home");
        ASSERT_FALSE(first.empty()) << "the first document never watched the folder\n" << p.output();
        ASSERT_TRUE(line_with("KELO-PET shown 0")) << "the companion window never loaded its page\n" << p.output();
        const int alone = inotify();
        docs.order("next", first);
        const std::string second = docs.next_document("away");
        ASSERT_FALSE(second.empty()) << "the navigation brought no document\n" << p.output();
        int now = 0;
        ASSERT_TRUE(wait_while_running(program, [&] { return (now = inotify()) == alone + 2; }, seconds(30)))
            << "with the first document in the cache the program holds " << now << " inotify instances, with one "
            << alone;
        for (int n = 1; n <= c.companion_navigations; ++n) {
            docs.order("pet", second);
            ASSERT_TRUE(line_with("KELO-PET left " + std::to_string(n - 1) + " true"))
                << "the companion's page did not go into the cache\n" << p.output();
            ASSERT_TRUE(line_with("KELO-PET shown " + std::to_string(n))) << p.output();
        }
        const std::string restored_first = marker + first + R"( restored {"page":"home","name":")";
        if (c.plan == Plan::BothStepAtOnce) {
            // Each window waits for its own document before the next step:
            // the main window's restored one, and the companion's.
            std::string shown = second;
            for (int step = 0; step < 2 * kRounds; ++step) {
                const bool back = step % 2 == 0;
                SCOPED_TRACE("step " + std::to_string(step + 1) + (back ? ", back" : ", forward"));
                const std::string& to = back ? first : second;
                const std::string restored =
                    marker + to + R"( restored {"page":")" + (back ? "home" : "away") + R"(","name":")";
                const std::string pet_restored = std::string("KELO-PET restored ") + (back ? "0" : "1");
                const std::size_t before = count(restored), pet_before = count(pet_restored);
                docs.order(back ? "bothback" : "bothforward", shown);
                ASSERT_TRUE(another(restored, before))
                    << "the main window's document was not restored from the cache\n" << p.output();
                ASSERT_TRUE(another(pet_restored, pet_before))
                    << "the companion's document was not restored from the cache\n" << p.output();
                shown = to;
                ASSERT_TRUE(hears_its_watch(shown)) << "the restored document hears nothing of its watch\n"
                                                    << p.output();
            }
            EXPECT_EQ(inotify(), alone + 2) << "both documents of the main window keep their watches";
        } else if (c.plan == Plan::ForwardEntryPruned) {
            docs.order("back", second);
            ASSERT_TRUE(line_with(restored_first)) << "the first document was not restored\n" << p.output();
            docs.order("next", first);
            const std::string third = docs.next_document("away");
            ASSERT_FALSE(third.empty()) << "the navigation brought no document\n" << p.output();
            // The first document, in the cache, and the third; the second
            // can never be gone back to.
            EXPECT_TRUE(wait_while_running(program, [&] { return (now = inotify()) == alone + 2; }, seconds(30)))
                << "with the second document's history entry gone the program holds " << now
                << " inotify instances, with one document " << alone;
            docs.order("back", third);
            ASSERT_TRUE(another(restored_first, 1)) << "the first document was not restored\n" << p.output();
            EXPECT_TRUE(hears_its_watch(first)) << "the restored document hears nothing of its watch\n" << p.output();
        } else if (c.restored) {
            docs.order("back", second);
            ASSERT_TRUE(line_with(restored_first))
                << "the first document was not restored from the cache, or its call did not answer\n" << p.output();
            EXPECT_TRUE(hears_its_watch(first)) << "the restored document hears nothing of its watch\n" << p.output();
        } else {
            EXPECT_TRUE(wait_while_running(program, [&] { return (now = inotify()) == alone; }, seconds(30)))
                << "with the first document out of the cache the program holds " << now
                << " inotify instances, with one document " << alone;
            docs.order("back", second);
            EXPECT_FALSE(docs.next_document("home").empty()) << "going back brought no new document\n" << p.output();
            for (const auto& l : program.lines()) EXPECT_FALSE(has(l, marker + first + " restored ")) << l;
        }
        expect_running_cleanly(program, p, marker + "error");
        for (const auto& l : program.lines()) EXPECT_FALSE(has(l, "KELO-PET error")) << l;
        if (HasFatalFailure()) return;
    }
}

// Sixty reloads, each document watching the folder: what the program holds
// after the last is within a few of what it held after the first, and the
// last document's watch reports (the control).
TEST(GtkDocuments, APageThatReloadsAgainAndAgainHoldsWhatItsLastDocumentMade) {
    std::string why;
    auto display = VirtualDisplay::start(&why);
    if (!display) GTEST_SKIP() << "no X server: " << why;
    auto tray = TrayHost::start(&why);
    if (!tray) GTEST_SKIP() << "no session bus: " << why;
    Program p(display->name(), "var KELO_SOURCE = '';\n" + tagged_page("KELO-WORK", kWorkPage));
    const std::string downloads = start_with_downloads(p, *tray);
    ASSERT_FALSE(downloads.empty());
    Child& program = p.child();
    const std::string marker = "KELO-WORK ";
    std::set<std::string> known;
    std::string shown = wait_for_new_document(program, marker, "home", known);
    ASSERT_FALSE(shown.empty()) << p.output();
    known.insert(shown);
    // What the first document leaves behind settles once its successor runs.
    EXPECT_TRUE(write_file(downloads + "/reload-" + shown, ""));
    shown = wait_for_new_document(program, marker, "home", known);
    ASSERT_FALSE(shown.empty()) << p.output();
    known.insert(shown);
    const Holdings first = holdings_of(program.pid());
    for (int i = 0; i < 60; ++i) {
        EXPECT_TRUE(write_file(downloads + "/reload-" + shown, ""));
        shown = wait_for_new_document(program, marker, "home", known);
        ASSERT_FALSE(shown.empty()) << "reload " << i << " brought no document\n" << p.output();
        known.insert(shown);
    }
    Holdings last;
    const auto within = [&] {
        last = holdings_of(program.pid());
        return last.inotify <= first.inotify + 3 && last.threads <= first.threads + 10 &&
               last.descriptors <= first.descriptors + 20;
    };
    EXPECT_TRUE(wait_while_running(program, within, seconds(30)))
        << "after the first: " << first.inotify << " inotify instances, " << first.threads << " threads, "
        << first.descriptors << " descriptors; after the last: " << last.inotify << ", " << last.threads << ", "
        << last.descriptors;
    EXPECT_TRUE(write_file(downloads + "/check-" + shown, ""));
    EXPECT_TRUE(program.wait_for_line([&](const std::string& l) { return has(l, marker + shown + " made \"check-"); },
                                      seconds(60)))
        << p.output();
    expect_running_cleanly(program, p, marker + "error");
}
#else
TEST(GtkReload, NeedsTheGtkHost) { GTEST_SKIP() << "built without the GTK host"; }
#endif

}  // namespace kelo::gtktest
