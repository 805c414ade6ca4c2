// The real program on a private X server: what a close request of the main
// window does by the stored choice, the tray bringing the window back, the
// companion window's placement, tray churn, sizes past the screens, and what
// the page is told when the main window is minimised and restored.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/json.h"
#include "tests/gtk/harness.h"
#include "tests/gtk/program.h"
#include "tests/gtk/tray_host.h"

#if KELO_HAVE_GTK
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sqlite3.h>

#include "tests/support/x_errors.h"
#endif

namespace kelo::gtktest {
namespace {

using std::chrono::seconds;

#if KELO_HAVE_GTK
constexpr const char* kPageScript = R"JS((function () {
  var K = window.__KELO__;
  if (!K) return;
  console.log('KELO-DESKTOP loaded ' + K.windowLabel);
  function report(what, value) { console.log('KELO-DESKTOP ' + what + ' ' + JSON.stringify(value)); }
  if (K.windowLabel === 'pet') {
    // Measured once the window is on screen and laid out at its size.
    K.listen('pet:visibility', function (e) {
      if (e.payload !== true) return;
      setTimeout(function () {
        var root = document.documentElement;
        report('pet-view', { fits: root.scrollWidth <= innerWidth && root.scrollHeight <= innerHeight,
                             width: innerWidth, height: innerHeight });
      }, 500);
    });
    if (window.KELO_TEST_PET) window.addEventListener('load', function () { window.KELO_TEST_PET(K, report); });
    return;
  }
  if (!window.KELO_TEST_MAIN) return;
  window.addEventListener('load', function () { window.KELO_TEST_MAIN(K, report); });
})();
)JS";

// The main window's part of the companion test: the answer log keeps line
// breaks, wraps between words and cuts only a token longer than the line;
// then the companion is asked for.
constexpr const char* kDetachScript = R"JS(window.KELO_TEST_MAIN = function (K, report) {
  var words = 'alphabet benchmark crocodile dandelion elephant flamingo grasshopper hummingbird ';
  var long = new Array(400).join('x');
  window.keloPage.call('greet', { name: 'line one\nline two ' + new Array(6).join(words) + long }).then(function () {
    var li = document.getElementById('log').firstChild;
    var node = li.firstChild, text = node.data, split = [], re = /[a-z]+/g, m, tops = {};
    while ((m = re.exec(text))) {
      if (m[0].length > 20) continue;
      var r = document.createRange();
      r.setStart(node, m.index);
      r.setEnd(node, m.index + m[0].length);
      // A word that starts a line also gets an empty box at the end of the line before.
      var boxes = Array.prototype.filter.call(r.getClientRects(), function (q) { return q.width > 0; });
      if (boxes.length !== 1) split.push(m[0]);
      if (m[0] === 'one' || m[0] === 'two') tops[m[0]] = r.getBoundingClientRect().top;
    }
    report('wrap', { split: split, breaks: tops.two > tops.one, inside: li.scrollWidth <= li.clientWidth });
    return K.invoke('pet_detach', {});
  }).then(function (v) { report('detach', v); }, function (e) { report('detach-error', String(e)); });
};
)JS";

// Tray icons made, changed and taken away over and over from both windows,
// while the main window also switches the program's language (which rebuilds
// the program's own tray menu); then each window asks for the program's name.
constexpr const char* kTrayChurnScript = R"JS(window.KELO_TRAY_ROUNDS = async function (K, who, rounds, between) {
  function rid(v) { return Array.isArray(v) ? v[0] : v; }
  var errors = [];
  function note(e) { errors.push(String(e)); }
  var px = [];
  for (var i = 0; i < 16 * 16; i++) px.push(200, 40, 40, 255);
  var image = rid(await K.image.new({ rgba: px, width: 16, height: 16 }));
  var updates = 0;
  for (var r = 0; r < rounds; r++) {
    var id = who + '-' + r;
    try {
      var item = rid(await K.menu.new({ kind: 'MenuItem', options: { id: 'item' + r, text: 'Item ' + r } }));
      var menu = rid(await K.menu.new({ kind: 'Menu', options: { items: [item] } }));
      var tray = rid(await K.tray.new({ options: { id: id, tooltip: 'first ' + r, menu: menu } }));
      await K.tray.set_tooltip({ rid: tray, tooltip: 'tooltip ' + r });
      await K.tray.set_title({ rid: tray, title: 'title ' + r });
      await K.tray.set_icon({ rid: tray, icon: image });
      await K.tray.set_menu({ rid: tray, menu: null });
      await K.tray.set_menu({ rid: tray, menu: menu });
      if (r % 2 === 0) await K.tray.remove_by_id({ id: id });
      updates += r % 2 === 0 ? 7 : 6;
    } catch (e) { note(e); }
    if (between) await between(r).catch(note);
  }
  return { errors: errors, updates: updates, name: await K.app.getName() };
};
window.KELO_TEST_MAIN = function (K, report) {
  var languages = ['de', 'en', 'ja', 'fr'];
  K.invoke('pet_detach', {}).catch(function (e) { report('detach-error', String(e)); });
  window.KELO_TRAY_ROUNDS(K, 'main', 20, function (r) {
    return K.invoke('set_app_language', { language: languages[r % languages.length] });
  }).then(function (v) { report('tray-main', v); }, function (e) { report('tray-main-error', String(e)); });
};
window.KELO_TEST_PET = function (K, report) {
  window.KELO_TRAY_ROUNDS(K, 'pet', 20, null).then(function (v) { report('tray-pet', v); },
                                                   function (e) { report('tray-pet-error', String(e)); });
};
)JS";

// The main window asks for sizes no screen can show, then for its name and
// its size; afterwards ten commands a second apart.
constexpr const char* kHugeSizeScript = R"JS(window.KELO_TEST_MAIN = async function (K, report) {
  function pause(ms) { return new Promise(function (done) { setTimeout(done, ms); }); }
  var rows = [];
  for (var asked of [40000, 1e12, 2147483647]) {
    await K.window.set_size({ width: asked, height: asked });
    var start = Date.now();
    var name = await K.app.getName();
    var nameMs = Date.now() - start;
    // The window system answers a resize a moment later.
    var size;
    for (var i = 0; i < 30; i++) {
      start = Date.now();
      size = await K.window.inner_size();
      if (size.width === 1280 && size.height === 800) break;
      await pause(100);
    }
    rows.push({ asked: asked, name: name, size: size, nameMs: nameMs, sizeMs: Date.now() - start });
  }
  var waits = [];
  for (var n = 0; n < 10; n++) {
    await pause(1000);
    var t = Date.now();
    await K.window.is_visible();
    waits.push(Date.now() - t);
  }
  report('huge', { rows: rows, waits: waits });
};
)JS";

// The main window reports its inner size whenever it changes; once a
// minimise and a restore have been reported to it, it minimises itself.
constexpr const char* kMinimiseScript = R"JS(window.KELO_TEST_MAIN = function (K, report) {
  function size() { report('inner', [innerWidth, innerHeight]); }
  size();
  window.addEventListener('resize', size);
  var last = null, asked = false;
  K.listen('app:main-window-visibility', function (e) {
    if (!asked && last === false && e.payload === true) {
      asked = true;
      K.window.minimize().then(function () { report('minimize', null); },
                               function (e) { report('minimize-error', String(e)); });
    }
    last = e.payload;
  });
};
)JS";

// What a test's pages run: the test's own part (which may set KELO_TEST_MAIN
// and KELO_TEST_PET), then kPageScript.
std::string page(const char* part = "") { return std::string(part) + kPageScript; }

// Whether the window manager keeps the window iconified (WM_STATE IconicState).
bool iconic(Display* dpy, ::Window w) {
    kelo::test::VanishedWindowsTolerated tolerate(dpy);
    const auto state = property(dpy, w, "WM_STATE");
    return !state.empty() && state[0] == IconicState;
}

std::optional<XWindow> wait_for_window(Display* dpy, pid_t pid, const std::function<bool(const XWindow&)>& pred,
                                       seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& w : program_windows(dpy, pid))
            if (pred(w)) return w;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
}

// What a window manager sends when the user closes a window.
void request_close(Display* dpy, ::Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, w, False, NoEventMask, &ev);
    XFlush(dpy);
}

// The window the window manager has made active; 0 for none.
::Window active_window(Display* dpy) {
    const auto active = property(dpy, DefaultRootWindow(dpy), "_NET_ACTIVE_WINDOW");
    return active.empty() ? 0 : static_cast<::Window>(active[0]);
}

// What a pager sends to restore a minimised window without activating it.
void unhide(Display* dpy, ::Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy, "_NET_WM_STATE", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 0;  // remove
    ev.xclient.data.l[1] = static_cast<long>(XInternAtom(dpy, "_NET_WM_STATE_HIDDEN", False));
    ev.xclient.data.l[3] = 2;  // from a pager
    XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XFlush(dpy);
}

// A plain window of the test's own that takes the focus from the window
// manager; destroyed at the end.
class FocusHolder {
public:
    explicit FocusHolder(Display* dpy) : dpy_(dpy) {
        id_ = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 1000, 40, 200, 200, 0, 0, 0xFFFFFF);
        XStoreName(dpy, id_, "focus holder");
        XWMHints hints{};
        hints.flags = InputHint;
        hints.input = True;
        XSetWMHints(dpy, id_, &hints);
        XMapWindow(dpy, id_);
        XFlush(dpy);
    }
    ~FocusHolder() {
        XDestroyWindow(dpy_, id_);
        XFlush(dpy_);
    }
    ::Window id() const { return id_; }
    // Asks the window manager to activate the window until it has.
    bool take_focus(seconds limit) {
        return wait_until(
            [&] {
                if (active_window(dpy_) == id_) return true;
                XEvent ev{};
                ev.xclient.type = ClientMessage;
                ev.xclient.window = id_;
                ev.xclient.message_type = XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False);
                ev.xclient.format = 32;
                ev.xclient.data.l[0] = 2;  // from the user
                XSendEvent(dpy_, DefaultRootWindow(dpy_), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
                XFlush(dpy_);
                return false;
            },
            limit, std::chrono::milliseconds(200));
    }

private:
    Display* dpy_;
    ::Window id_ = 0;
};

// The values of "app:main-window-visibility" the page has been sent, in order.
std::vector<bool> visibility(const Child& c) {
    std::vector<bool> out;
    for (const auto& l : c.lines()) {
        if (!has(l, R"([kelo-page] {"kind":"event","title":"app:main-window-visibility")")) continue;
        if (has(l, R"("value":true})")) out.push_back(true);
        if (has(l, R"("value":false})")) out.push_back(false);
    }
    return out;
}

// Waits until the page has been sent n visibility values.
bool wait_for_visibility(Child& c, std::size_t n) {
    return c.wait_for_line([&](const std::string& l) { return &l == &c.lines().back() && visibility(c).size() >= n; },
                           seconds(60));
}

// Makes the device store keep a list of every value written to `key` from
// now on, by the program too.
bool record_writes(const std::string& store, const std::string& key) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(store.c_str(), &db) == SQLITE_OK;
    char* sql = sqlite3_mprintf(
        "CREATE TABLE test_writes (n INTEGER PRIMARY KEY, value TEXT);"
        "CREATE TRIGGER test_inserted AFTER INSERT ON kv WHEN new.key = %Q"
        " BEGIN INSERT INTO test_writes (value) VALUES (new.value); END;"
        "CREATE TRIGGER test_updated AFTER UPDATE ON kv WHEN new.key = %Q"
        " BEGIN INSERT INTO test_writes (value) VALUES (new.value); END;",
        key.c_str(), key.c_str());
    ok = ok && sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_free(sql);
    sqlite3_close(db);
    return ok;
}

// The values written so far, in order.
std::vector<std::string> writes(const std::string& store) {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    const bool opened = sqlite3_open(store.c_str(), &db) == SQLITE_OK;
    if (opened) sqlite3_busy_timeout(db, 5000);
    if (opened && sqlite3_prepare_v2(db, "SELECT value FROM test_writes ORDER BY n", -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    } else {
        out.push_back("(the store could not be read)");
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

// Each test has its own X server.
class Desktop : public PrivateXServer {};

bool wait_ready(Child& c) {
    return c.wait_for_line([](const std::string& l) { return has(l, R"([kelo-page] {"kind":"ok","title":"pet_window_ready","value":true})"); },
                           seconds(30));
}

// The colour of one pixel of the screen, as 0xRRGGBB.
unsigned long pixel_at(Display* dpy, int x, int y) {
    XImage* image = XGetImage(dpy, DefaultRootWindow(dpy), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return 0;
    const unsigned long px = XGetPixel(image, 0, 0) & 0xFFFFFF;
    XDestroyImage(image);
    return px;
}

bool wait_loaded(Child& c, const std::string& label) {
    return c.wait_for_line([&](const std::string& l) { return has(l, "KELO-DESKTOP loaded " + label); }, seconds(90));
}

// The stand-in page listens to the program's events before its first calls
// answer: after this line no event is missed.
bool wait_listening(Child& c) {
    return c.wait_for_line([](const std::string& l) { return has(l, R"([kelo-page] {"kind":"ok","title":"get_titlebar_metrics")"); },
                           seconds(90));
}
#endif

}  // namespace

#if KELO_HAVE_GTK
TEST_F(Desktop, ACloseRequestAsksThePageOrQuitsByTheStoredChoice) {
    {
        Program p(display_->name(), page());
        Child& c = p.start();
        ASSERT_TRUE(wait_listening(c)) << p.output();
        auto main = wait_for_window(dpy_, c.pid(), [](const XWindow& w) { return w.viewable; }, seconds(30));
        ASSERT_TRUE(main) << p.output();
        request_close(dpy_, main->id);
        EXPECT_TRUE(c.wait_for_line(
            [](const std::string& l) { return has(l, R"([kelo-page] {"kind":"event","title":"app:close-requested","value":null})"); },
            seconds(30)))
            << p.output();
        EXPECT_FALSE(c.wait_exit(seconds(1)).has_value());
        EXPECT_TRUE(wait_for_window(dpy_, c.pid(), [&](const XWindow& w) { return w.id == main->id && w.viewable; }, seconds(5)));
    }
    // The stored choice quits without asking; members other than
    // "close_action" are skipped whatever they hold.
    for (const char* stored : {R"({"close_action":"quit"})", R"({"x":{"a":1,"a":2},"close_action":"quit"})"}) {
        Program p(display_->name(), page());
        ASSERT_TRUE(p.store("close_notice", stored));
        Child& c = p.start();
        ASSERT_TRUE(wait_listening(c)) << p.output();
        auto main = wait_for_window(dpy_, c.pid(), [](const XWindow& w) { return w.viewable; }, seconds(30));
        ASSERT_TRUE(main);
        request_close(dpy_, main->id);
        EXPECT_EQ(c.wait_exit(seconds(30)), std::optional<int>(0)) << stored << "\n" << p.output();
        EXPECT_EQ(p.output().find("app:close-requested"), std::string::npos) << stored;
    }
}

TEST_F(Desktop, HiddenToTheTrayAndBroughtBackFromItsMenu) {
    std::string why;
    auto tray = TrayHost::start(&why);
    if (!tray) GTEST_SKIP() << "no session bus: " << why;
    Program p(display_->name(), page());
    p.set_env("DBUS_SESSION_BUS_ADDRESS", tray->address());
    ASSERT_TRUE(p.store("close_notice", R"({"close_action":"hide-to-tray"})"));
    ASSERT_TRUE(p.store("desktop_pet_enabled", "0"));
    Child& c = p.start();
    ASSERT_TRUE(wait_listening(c)) << p.output();
    ASSERT_TRUE(tray->wait_for_item(seconds(30))) << p.output();
    auto main = wait_for_window(dpy_, c.pid(), [](const XWindow& w) { return w.viewable; }, seconds(30));
    ASSERT_TRUE(main);
    request_close(dpy_, main->id);
    EXPECT_TRUE(wait_for_window(dpy_, c.pid(), [&](const XWindow& w) { return w.id == main->id && !w.viewable; }, seconds(30)))
        << p.output();
    EXPECT_TRUE(c.wait_for_line(
        [](const std::string& l) { return has(l, R"("title":"app:main-window-visibility","value":false)"); }, seconds(30)))
        << p.output();
    ASSERT_TRUE(tray->click("Open Kelo", &why)) << why;
    EXPECT_TRUE(wait_for_window(dpy_, c.pid(), [&](const XWindow& w) { return w.id == main->id && w.viewable; }, seconds(30)))
        << p.output();
    EXPECT_TRUE(c.wait_for_line(
        [](const std::string& l) { return has(l, R"("title":"app:main-window-restored","value":null)"); }, seconds(30)))
        << p.output();
    EXPECT_FALSE(c.wait_exit(seconds(1)).has_value());
}

TEST_F(Desktop, TheCompanionOpensHiddenAtItsPlace) {
    Program p(display_->name(), page());
    ASSERT_TRUE(p.store("pet_position", R"({"x":100,"y":200})"));
    Child& c = p.start({"--autostart"});
    EXPECT_TRUE(c.wait_for_line([](const std::string& l) { return has(l, "launched via autostart, staying hidden in tray"); },
                                seconds(60)))
        << p.output();
    ASSERT_TRUE(c.wait_for_line(
        [](const std::string& l) { return has(l, "[pet] desktop companion window created hidden at (100, 200)"); }, seconds(60)))
        << p.output();
    ASSERT_TRUE(wait_loaded(c, "pet")) << p.output();
    // The stand-in page reports ready by itself.
    ASSERT_TRUE(wait_ready(c)) << p.output();
    auto pet = wait_for_window(dpy_, c.pid(), [](const XWindow& w) { return w.viewable; }, seconds(30));
    ASSERT_TRUE(pet) << p.output();
    EXPECT_EQ(pet->x, 100);
    EXPECT_EQ(pet->y, 200);
    EXPECT_EQ(pet->width, 320u);
    EXPECT_EQ(pet->height, 240u);
}

// With a window manager, so that minimising means something: a second launch
// activates the main window but leaves it minimised, while a close request's
// restore brings it back and focuses it.
TEST_F(Desktop, ActivationLeavesAMinimisedMainWindowMinimised) {
    std::string why;
    auto wm = WindowManager::start(display_->name(), &why);
    if (!wm) GTEST_SKIP() << "no window manager: " << why;
    Program p(display_->name(), page());
    ASSERT_TRUE(p.store("desktop_pet_enabled", "0"));
    Child& c = p.start();
    ASSERT_TRUE(wait_listening(c)) << p.output();
    auto main = wait_for_window(dpy_, c.pid(), [](const XWindow& w) { return w.viewable; }, seconds(30));
    ASSERT_TRUE(main) << p.output();
    XIconifyWindow(dpy_, main->id, DefaultScreen(dpy_));
    XFlush(dpy_);
    ASSERT_TRUE(wait_until([&] { return iconic(dpy_, main->id); }, seconds(30)));

    Child second = p.launch_again();
    EXPECT_EQ(second.wait_exit(seconds(60)), std::optional<int>(0));
    ASSERT_TRUE(c.wait_for_line([](const std::string& l) { return has(l, "[window-activation] main window activation completed"); },
                                seconds(30)))
        << p.output();
    // A window manager answers a restore within a moment; give it ample time.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_TRUE(iconic(dpy_, main->id));

    request_close(dpy_, main->id);
    EXPECT_TRUE(wait_until([&] { return !iconic(dpy_, main->id); }, seconds(30))) << p.output();
    EXPECT_TRUE(wait_for_window(dpy_, c.pid(), [&](const XWindow& w) { return w.id == main->id && w.viewable; }, seconds(30)));
    EXPECT_TRUE(wait_until(
        [&] {
            const auto active = property(dpy_, DefaultRootWindow(dpy_), "_NET_ACTIVE_WINDOW");
            return !active.empty() && active[0] == main->id;
        },
        seconds(30)));
}

// Under a window manager, with a window of the test's own holding the focus
// all along, the page is told the main window's visibility: false when the
// window manager minimises it and when the page does, true when a pager
// restores it without the focus and when it is mapped again; each change
// once. A minimise writes no size to the store; a restore writes the
// window's own.
TEST_F(Desktop, MinimisingAndRestoringReportTheVisibilityWhereverTheFocusIs) {
    std::string why;
    auto wm = WindowManager::start(display_->name(), &why);
    if (!wm) GTEST_SKIP() << "no window manager: " << why;
    const std::string size = R"({"width":900.0,"height":700.0})";
    Program p(display_->name(), page(kMinimiseScript));
    ASSERT_TRUE(p.store("desktop_pet_enabled", "0"));
    ASSERT_TRUE(p.store("window_state", size));
    ASSERT_TRUE(record_writes(p.device_store(), "window_state"));
    Child& c = p.start();
    ASSERT_TRUE(wait_listening(c)) << p.output();
    // The window has taken the stored size, and the listener has seen it.
    ASSERT_TRUE(c.wait_for_line([](const std::string& l) { return has(l, "KELO-DESKTOP inner [900,700]"); }, seconds(90)))
        << p.output();
    auto main = wait_for_window(dpy_, c.pid(), [](const XWindow& w) { return w.viewable; }, seconds(30));
    ASSERT_TRUE(main) << p.output();
    FocusHolder holder(dpy_);
    ASSERT_TRUE(holder.take_focus(seconds(30))) << "active: " << active_window(dpy_);
    // The first report may come before the page listens.
    const std::vector<bool> before = visibility(c);
    ASSERT_TRUE(before.empty() || before == std::vector<bool>{true}) << p.output();
    // The page minimises the window itself once told of the first restore,
    // so what it has been sent may run ahead of the test.
    const auto expect_visibility = [&](std::vector<bool> added) {
        std::vector<bool> want = before;
        want.insert(want.end(), added.begin(), added.end());
        EXPECT_TRUE(wait_for_visibility(c, want.size())) << p.output();
        std::vector<bool> sent = visibility(c);
        sent.resize(std::min(sent.size(), want.size()));
        EXPECT_EQ(sent, want) << p.output();
    };

    // The window manager minimises the window (what `xdotool windowminimize` asks).
    const auto stored_before = writes(p.device_store());
    XIconifyWindow(dpy_, main->id, DefaultScreen(dpy_));
    XFlush(dpy_);
    ASSERT_TRUE(wait_until([&] { return iconic(dpy_, main->id); }, seconds(30)));
    expect_visibility({false});
    EXPECT_EQ(active_window(dpy_), holder.id());
    EXPECT_EQ(writes(p.device_store()), stored_before) << "written for the minimise";

    // A pager restores it; the focus stays where it is. The page minimises
    // the window again as soon as it hears of the restore, which can be
    // sooner than a look at the window's state, so the restore is seen in
    // what the page was sent.
    unhide(dpy_, main->id);
    expect_visibility({false, true});
    EXPECT_EQ(active_window(dpy_), holder.id());

    // That restore lets the page minimise the window itself.
    const auto stored_restored = writes(p.device_store());
    ASSERT_TRUE(c.wait_for_line([](const std::string& l) { return has(l, "KELO-DESKTOP minimize null"); }, seconds(60)))
        << p.output();
    ASSERT_TRUE(wait_until([&] { return iconic(dpy_, main->id); }, seconds(30)));
    expect_visibility({false, true, false});
    EXPECT_EQ(active_window(dpy_), holder.id());
    EXPECT_EQ(writes(p.device_store()), stored_restored) << "written for the page's minimise";

    // Mapped again (the window manager activates it then).
    XMapWindow(dpy_, main->id);
    XFlush(dpy_);
    ASSERT_TRUE(wait_until([&] { return !iconic(dpy_, main->id); }, seconds(30)));
    expect_visibility({false, true, false, true});

    std::vector<bool> all = before;
    for (bool v : {false, true, false, true}) all.push_back(v);
    EXPECT_EQ(visibility(c), all) << p.output();

    // The only size ever written is the window's own.
    const auto stored = writes(p.device_store());
    for (const auto& v : stored) EXPECT_EQ(v, size) << "window_state written";
    for (const auto& l : c.lines()) {
        EXPECT_FALSE(has(l, "KELO-DESKTOP minimize-error")) << l;
        EXPECT_FALSE(glib_complaint(l)) << l;
    }
}

// pet_detach from the main window shows the companion: the stand-in page in
// it reports ready by itself and paints an opaque view that fits the window.
TEST_F(Desktop, DetachShowsTheCompanionWhoseStandInPageReportsReady) {
    Program p(display_->name(), page(kDetachScript));
    Child& c = p.start();
    std::string line;
    ASSERT_TRUE(c.wait_for_line([](const std::string& l) { return has(l, "KELO-DESKTOP wrap "); }, seconds(90), &line))
        << p.output();
    EXPECT_TRUE(has(line, R"({"split":[],"breaks":true,"inside":true})")) << line;
    ASSERT_TRUE(c.wait_for_line([](const std::string& l) { return has(l, "KELO-DESKTOP detach null"); }, seconds(30)))
        << p.output();
    ASSERT_TRUE(wait_loaded(c, "pet")) << p.output();
    ASSERT_TRUE(wait_ready(c)) << p.output();
    auto pet = wait_for_window(dpy_, c.pid(), [](const XWindow& w) { return w.viewable && w.width == 320; }, seconds(30));
    ASSERT_TRUE(pet) << p.output();
    EXPECT_EQ(pet->height, 240u);
    ASSERT_TRUE(c.wait_for_line([](const std::string& l) { return has(l, "KELO-DESKTOP pet-view "); }, seconds(30), &line))
        << p.output();
    EXPECT_TRUE(has(line, R"({"fits":true,"width":320,"height":240})")) << line;
    // Without a compositor a transparent page shows black; the view's own
    // background is light.
    EXPECT_TRUE(wait_until([&] { return pixel_at(dpy_, pet->x + 2, pet->y + 2) == 0xF4F6FB; }, seconds(20)))
        << std::hex << pixel_at(dpy_, pet->x + 2, pet->y + 2);
    const std::string png = std::string(KELO_BUILD_DIR) + "/gtk-companion.png";
    std::string why;
    EXPECT_TRUE(screenshot(display_->name(), png, &why)) << why;
}
// Every change of a tray icon replaces its menu, and a language change
// rebuilds the program's own tray: no GLib critical in what the program
// prints, and the program still answers afterwards.
TEST_F(Desktop, TrayChurnFromBothWindowsAndLanguageChangesRaiseNoCritical) {
    std::string why;
    // Without a session bus the indicator library itself raises criticals.
    auto tray = TrayHost::start(&why);
    if (!tray) GTEST_SKIP() << "no session bus: " << why;
    Program p(display_->name(), page(kTrayChurnScript));
    p.set_env("DBUS_SESSION_BUS_ADDRESS", tray->address());
    Child& c = p.start();
    std::string main_line, pet_line;
    const auto done = [](const char* who) {
        return [who](const std::string& l) { return has(l, std::string("KELO-DESKTOP tray-") + who); };
    };
    ASSERT_TRUE(c.wait_for_line(done("main"), seconds(240), &main_line)) << p.output();
    ASSERT_TRUE(c.wait_for_line(done("pet"), seconds(240), &pet_line)) << p.output();
    for (const auto& line : {main_line, pet_line}) {
        std::cout << line << "\n";
        EXPECT_TRUE(has(line, R"({"errors":[],"updates":130,"name":"Kelo"})")) << line;
    }
    EXPECT_FALSE(c.wait_exit(seconds(1)).has_value()) << p.output();
    for (const auto& l : c.lines()) EXPECT_FALSE(glib_complaint(l)) << l;
}

// A size past every screen is brought to the screen's (1280 x 800 here):
// the program keeps answering at once and the window reads back that size.
TEST_F(Desktop, APageSizedPastTheScreensKeepsTheProgramAnswering) {
    Program p(display_->name(), page(kHugeSizeScript));
    Child& c = p.start();
    std::string line;
    ASSERT_TRUE(c.wait_for_line([](const std::string& l) { return has(l, "KELO-DESKTOP huge "); }, seconds(180), &line))
        << p.output();
    std::cout << line << "\n";
    const Value report = Value::parse(line.substr(line.find("KELO-DESKTOP huge ") + 18), nullptr, false);
    ASSERT_TRUE(report.is_object()) << line;
    ASSERT_EQ(report["rows"].size(), 3u) << line;
    for (const auto& row : report["rows"]) {
        EXPECT_EQ(row["name"], "Kelo") << row.dump();
        EXPECT_EQ(row["size"], (Value{{"width", 1280}, {"height", 800}})) << row.dump();
    }
    EXPECT_EQ(report["waits"].size(), 10u) << line;
    EXPECT_FALSE(c.wait_exit(seconds(1)).has_value()) << p.output();
}
#else
TEST(Desktop, NeedsTheGtkHost) { GTEST_SKIP() << "built without the GTK host"; }
#endif

}  // namespace kelo::gtktest
