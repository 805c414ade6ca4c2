// A page's tray icon changed in quick bursts, read back the way a tray host
// on the desktop reads it: over a private session bus, through the item's
// properties and its exported menu.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "system_tray/system_tray.h"
#include "tests/core/wait.h"
#include "tests/gtk/harness.h"
#include "tests/gtk/program.h"
#include "tests/gtk/tray_host.h"

namespace kelo::gtktest {
namespace {

using std::chrono::seconds;

#if KELO_HAVE_GTK
// The main window makes one tray icon with a menu; each click of its
// "Next burst" entry runs the next burst of changes without a pause between
// them, then says so.
constexpr const char* kScript = R"JS((function () {
  var K = window.__KELO__;
  if (!K || K.windowLabel !== 'main') return;
  function report(what, value) { console.log('KELO-TRAY ' + what + ' ' + JSON.stringify(value)); }
  function rid(v) { return Array.isArray(v) ? v[0] : v; }
  window.addEventListener('load', async function () {
    try {
      var px = [];
      for (var i = 0; i < 16 * 16; i++) px.push(200, 40, 40, 255);
      var image = rid(await K.image.new({ rgba: px, width: 16, height: 16 }));
      var tray, done = 0, busy = false;
      var ch = new K.Channel(function (choice) {
        report('choice', choice);
        if (choice !== 'next' || busy) return;
        busy = true;
        bursts[done]().then(function () { report('burst', ++done); },
                            function (e) { report('error', String(e)); }).then(function () { busy = false; });
      });
      async function menuOf(labels) {
        var items = [];
        for (var l of labels) {
          var id = l === 'Next burst' ? 'next' : l;
          items.push(rid(await K.menu.new({ kind: 'MenuItem', options: { id: id, text: l } })));
        }
        return rid(await K.menu.new({ kind: 'Menu', options: { items: items }, handler: ch }));
      }
      async function tooltips(n) {
        for (var k = 0; k < 4; k++) await K.tray.set_tooltip({ rid: tray, tooltip: 'tooltip ' + n + '.' + k });
      }
      var bursts = [
        function () { return tooltips(1); },
        function () { return tooltips(2); },
        function () { return tooltips(3); },
        function () { return tooltips(4); },
        async function () {
          await K.tray.set_icon({ rid: tray, icon: image });
          await K.tray.set_title({ rid: tray, title: 'a title' });
          await K.tray.set_menu({ rid: tray, menu: await menuOf(['Next burst', 'Third']) });
          await K.tray.set_tooltip({ rid: tray, tooltip: 'tooltip 5' });
        },
        async function () {
          for (var k = 0; k < 2; k++) {
            await K.tray.set_visible({ rid: tray, visible: false });
            await K.tray.set_visible({ rid: tray, visible: true });
          }
          await K.tray.set_tooltip({ rid: tray, tooltip: 'tooltip 6' });
        }
      ];
      tray = rid(await K.tray.new({ options: { id: 'keep', tooltip: 'first', menu: await menuOf(['Next burst', 'Other']) } }));
      report('ready', true);
    } catch (e) { report('error', String(e)); }
  });
})();
)JS";

// The main window makes a tray icon, hides it at once and shows it again.
constexpr const char* kHiddenAtOnceScript = R"JS((function () {
  var K = window.__KELO__;
  if (!K || K.windowLabel !== 'main') return;
  function report(what, value) { console.log('KELO-TRAY ' + what + ' ' + JSON.stringify(value)); }
  function rid(v) { return Array.isArray(v) ? v[0] : v; }
  window.addEventListener('load', async function () {
    try {
      var ch = new K.Channel(function (choice) { report('choice', choice); });
      var item = rid(await K.menu.new({ kind: 'MenuItem', options: { id: 'again', text: 'Again' } }));
      var menu = rid(await K.menu.new({ kind: 'Menu', options: { items: [item] }, handler: ch }));
      var tray = rid(await K.tray.new({ options: { id: 'soon', tooltip: 'hidden at once', menu: menu } }));
      await K.tray.set_visible({ rid: tray, visible: false });
      await K.tray.set_visible({ rid: tray, visible: true });
      report('ready', true);
    } catch (e) { report('error', String(e)); }
  });
})();
)JS";

// The main window makes a tray icon of its own id only, and hides and shows
// it again at once, as a page that sets its visibility on start does.
constexpr const char* kReusedIdScript = R"JS((function () {
  var K = window.__KELO__;
  if (!K || K.windowLabel !== 'main') return;
  function report(what, value) { console.log('KELO-TRAY ' + what + ' ' + JSON.stringify(value)); }
  function rid(v) { return Array.isArray(v) ? v[0] : v; }
  window.addEventListener('load', async function () {
    try {
      var tray = rid(await K.tray.new({ options: { id: 'reuse' } }));
      await K.tray.set_visible({ rid: tray, visible: false });
      await K.tray.set_visible({ rid: tray, visible: true });
      report('ready', true);
    } catch (e) { report('error', String(e)); }
  });
})();
)JS";

std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
#endif

}  // namespace

#if KELO_HAVE_GTK
// An X server and a tray host on a private session bus for each test.
class TrayUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        auto display = VirtualDisplay::start(&why);
        if (!display) GTEST_SKIP() << "no X server: " << why;
        display_.emplace(std::move(*display));
        host_ = TrayHost::start(&why);
        if (!host_) GTEST_SKIP() << "no session bus: " << why;
    }
    // Whether the page said it is ready (its icons are made) in time.
    static bool page_ready(Child& program) {
        return program.wait_for_line([](const std::string& l) { return has(l, "KELO-TRAY ready"); }, seconds(90));
    }
    // The program is still running and raised no page error, no GLib
    // warning ("An object is already exported" among them) and, when it runs
    // under valgrind, no memory error.
    static void expect_running_cleanly(Child& program, const Program& p) {
        EXPECT_FALSE(program.wait_exit(seconds(1)).has_value()) << p.output();
        bool memory_errors = false;
        for (const auto& l : program.lines()) {
            EXPECT_FALSE(has(l, "KELO-TRAY error")) << l;
            EXPECT_FALSE(glib_complaint(l)) << l;
            memory_errors = memory_errors || memory_error(l);
        }
        EXPECT_FALSE(memory_errors) << "valgrind found memory errors in the program:\n" << p.output();
    }
    std::optional<VirtualDisplay> display_;
    std::unique_ptr<TrayHost> host_;
};

// After every burst the icon is still registered, its menu reads back with
// its entries (and takes a click) and it shows the tooltip set last; the
// icon file the host loads is the one set last, and the program raises no
// GLib warning (as when the icon's path on the bus is still taken).
TEST_F(TrayUpdate, ABurstOfChangesLeavesTheIconRegisteredWithItsMenu) {
    Program p(display_->name(), kScript);
    ASSERT_TRUE(p.ready());
    p.set_env("DBUS_SESSION_BUS_ADDRESS", host_->address());
    std::string why;
    Child& program = p.start();
    ASSERT_TRUE(page_ready(program))
        << p.output();

    const std::string path = host_->wait_for_title("first", seconds(60), &why);
    ASSERT_FALSE(path.empty()) << why << "\n" << p.output();
    const std::vector<std::string> first_menu = {"Next burst", "Other"}, second_menu = {"Next burst", "Third"};
    auto item = host_->wait_for_state(path, "first", first_menu, seconds(60), &why);
    ASSERT_TRUE(item) << why << "\n" << p.output();
    const std::string first_file = item->icon_theme_path + "/" + item->icon_name + ".png";
    const std::string first_icon = file_bytes(first_file);
    EXPECT_FALSE(first_icon.empty()) << first_file;

    struct Burst {
        const char* what;
        std::string title;
        std::vector<std::string> menu;
    };
    const Burst bursts[] = {
        {"four tooltips", "tooltip 1.3", first_menu},
        {"four tooltips", "tooltip 2.3", first_menu},
        {"four tooltips", "tooltip 3.3", first_menu},
        {"four tooltips", "tooltip 4.3", first_menu},
        {"icon, title, menu and tooltip", "tooltip 5", second_menu},
        {"hidden and shown again twice, a tooltip", "tooltip 6", second_menu},
    };
    int n = 0;
    for (const auto& burst : bursts) {
        ++n;
        SCOPED_TRACE(std::to_string(n) + ": " + burst.what);
        ASSERT_TRUE(host_->click("Next burst", &why, path)) << why << "\n" << p.output();
        const std::string done = "KELO-TRAY burst " + std::to_string(n);
        ASSERT_TRUE(program.wait_for_line([&](const std::string& l) { return has(l, done); }, seconds(30))) << p.output();
        item = host_->wait_for_state(path, burst.title, burst.menu, seconds(60), &why);
        ASSERT_TRUE(item) << why << "\n" << p.output();
        if (n >= 5) {
            // A host keeps icons by name: a new icon comes under a new one.
            const std::string file = item->icon_theme_path + "/" + item->icon_name + ".png";
            EXPECT_NE(file, first_file);
            const std::string icon = file_bytes(file);
            EXPECT_FALSE(icon.empty()) << file;
            EXPECT_NE(icon, first_icon) << "the icon read back is still the first one";
            EXPECT_FALSE(std::filesystem::exists(first_file)) << "the icon before is left behind";
        }
    }
    // The icon shown again still hands its menu's choices to the page.
    ASSERT_TRUE(host_->click("Third", &why, path)) << why;
    EXPECT_TRUE(program.wait_for_line([](const std::string& l) { return has(l, R"(KELO-TRAY choice "Third")"); },
                                      seconds(30)))
        << p.output();
    expect_running_cleanly(program, p);
}

// The indicator library loses the program's own icon, the first one made:
// its watch on the tray host answers before its bus connection is there (the
// library loaded beside the program orders them so). The icon is made again,
// reads back with its title and menu, and its menu still reaches the
// program; the page's icon, made after it, is not touched.
TEST_F(TrayUpdate, AnIconTheIndicatorLibraryLostIsMadeAgain) {
    Program p(display_->name(), kScript);
    ASSERT_TRUE(p.ready());
    p.set_env("DBUS_SESSION_BUS_ADDRESS", host_->address());
    std::string why;
    p.set_env("LD_PRELOAD", KELO_TRAY_LOST_PRELOAD);
    Child& program = p.start();
    const auto made_again = [](const std::string& l) { return has(l, "did not reach the tray host; making it again"); };
    ASSERT_TRUE(program.wait_for_line(made_again, seconds(90))) << p.output();

    const std::string own = host_->wait_for_title("Kelo", seconds(60), &why);
    ASSERT_FALSE(own.empty()) << why << "\n" << p.output();
    ASSERT_TRUE(host_->wait_for_state(own, "Kelo", {"Open Kelo", "Quit"}, seconds(60), &why)) << why << "\n"
                                                                                            << p.output();
    ASSERT_TRUE(host_->click("Open Kelo", &why, own)) << why;
    EXPECT_TRUE(program.wait_for_line(
        [](const std::string& l) { return has(l, R"("title":"app:main-window-restored","value":null)"); }, seconds(30)))
        << p.output();

    ASSERT_TRUE(page_ready(program))
        << p.output();
    const std::string page_icon = host_->wait_for_title("first", seconds(60), &why);
    ASSERT_FALSE(page_icon.empty()) << why << "\n" << p.output();
    EXPECT_TRUE(host_->wait_for_state(page_icon, "first", {"Next burst", "Other"}, seconds(60), &why)) << why;

    expect_running_cleanly(program, p);
    // The own icon is made again once. On a busy machine the library can
    // lose the page's icon too, which is then made again the same way; that
    // is the program at work, not a fault of this test's case.
    int remade = 0;
    for (const auto& l : program.lines()) remade += made_again(l) && has(l, std::string("`") + desktop::kTrayId + "`") ? 1 : 0;
    EXPECT_EQ(remade, 1) << p.output();
}

// The library loses the page's icon, which the page hides at once and shows
// again: the indicator let go of is never finalised by the library, so it is
// disposed of, and the icon shown again is made once its paths are free. It
// reads back with its menu, which reaches the page.
TEST_F(TrayUpdate, AnIconLostAndHiddenAtOnceIsShownAgain) {
    Program p(display_->name(), kHiddenAtOnceScript);
    ASSERT_TRUE(p.ready());
    p.set_env("DBUS_SESSION_BUS_ADDRESS", host_->address());
    p.set_env("LD_PRELOAD", KELO_TRAY_LOST_PRELOAD);
    p.set_env("KELO_TEST_LOSE_INDICATOR", "2");  // the program's own icon is the first
    std::string why;
    Child& program = p.start();
    ASSERT_TRUE(page_ready(program))
        << p.output();
    const auto disposed = [](const std::string& l) { return has(l, "a tray icon let go of is still on the bus"); };
    ASSERT_TRUE(program.wait_for_line(disposed, seconds(60))) << p.output();
    const std::string path = host_->wait_for_title("hidden at once", seconds(60), &why);
    ASSERT_FALSE(path.empty()) << why << "\n" << p.output();
    ASSERT_TRUE(host_->wait_for_state(path, "hidden at once", {"Again"}, seconds(60), &why)) << why << "\n"
                                                                                             << p.output();
    ASSERT_TRUE(host_->click("Again", &why, path)) << why;
    EXPECT_TRUE(program.wait_for_line([](const std::string& l) { return has(l, R"(KELO-TRAY choice "again")"); },
                                      seconds(30)))
        << p.output();
    // An icon made again while the lost one still held its paths would
    // raise "An object is already exported". A busy machine can also lose
    // an icon that the library had no hand-off trouble with, which the
    // program then makes again: allowed here, as it is not this case.
    expect_running_cleanly(program, p);
}
// The page's icon hidden and shown again at once: the look at the first
// indicator, 10 s after it was made, is for that indicator only, which is
// gone by then, and not for the one shown after it under the same tray id
// (it once read the freed first one and made the healthy second one again).
// The icon shown again is looked at in turn and found to have reached the
// tray host; nothing raises a GLib complaint, and it registered once for
// each time it was shown, none more after the looks. Under CI's valgrind
// step the program runs under valgrind too, which finds the freed read.
TEST_F(TrayUpdate, AnIconHiddenAndShownAtOnceIsLookedAtAsItselfAndKept) {
    Program p(display_->name(), kReusedIdScript);
    ASSERT_TRUE(p.ready());
    p.set_env("DBUS_SESSION_BUS_ADDRESS", host_->address());
    std::string why;
    Child& program = p.start();
    ASSERT_TRUE(page_ready(program))
        << p.output();
    std::string path;
    ASSERT_TRUE(kelo::testing::wait_until(
        [&] {
            for (const auto& registered : host_->paths())
                if (has(registered, "/NotificationItem/page_main_reuse_")) path = registered;
            return !path.empty();
        },
        seconds(60)))
        << "the icon `page-main-reuse` never registered with the tray host\n" << p.output();
    const auto active = [&] {
        return kelo::testing::wait_until(
            [&] {
                const auto item = host_->read(path, &why);
                if (item && item->status != "Active") why = "its status is " + item->status;
                return item && item->status == "Active";
            },
            seconds(60));
    };
    ASSERT_TRUE(active()) << "the icon shown again is not active on the tray host: " << why << "\n" << p.output();
    const int registered = host_->registrations(path);

    const auto made_again = [](const std::string& l) { return has(l, "tray icon `page-main-reuse` did not reach the tray host"); };
    const auto looked_at = [&](const std::string& l) { return made_again(l) || has(l, "tray icon `page-main-reuse` reached the tray host"); };
    ASSERT_TRUE(program.wait_for_line(looked_at, seconds(60)))
        << "the icon shown again was not looked at 10 s after it was made\n" << p.output();
    // Only an icon the library lost, which it says with its own critical, is
    // made again (the program is slow under valgrind, where the library can
    // lose the page's icon as it does on a busy machine): a made-again icon
    // with no loss to match is one that had registered.
    int losses = 0, remade = 0, page_remade = 0;
    for (const auto& l : program.lines()) {
        losses += has(l, "g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION (connection)' failed") ? 1 : 0;
        remade += has(l, "did not reach the tray host; making it again") ? 1 : 0;
        page_remade += made_again(l) ? 1 : 0;
    }
    EXPECT_LE(remade, losses) << "an icon that had reached the tray host was made again\n" << p.output();
    EXPECT_TRUE(active()) << "the icon is no longer active on the tray host: " << why << "\n" << p.output();
    expect_running_cleanly(program, p);
    // The second indicator registers once, and so does each one made again.
    // The first one registers too when its bus connection comes before it is
    // let go of, and that registration may reach the tray host at any time
    // up to its disposal, before or after the looks: at most one for it.
    EXPECT_TRUE(kelo::testing::wait_until([&] { return host_->registrations(path) >= 1 + page_remade; },
                                          seconds(60)))
        << "the icon registered " << host_->registrations(path) << " times, made again " << page_remade
        << " times";
    const int registrations = host_->registrations(path);
    std::cout << "registrations of " << path << ": " << registered << " before the looks, " << registrations
              << " after; made again " << page_remade << " times\n";
    EXPECT_GE(registered, 1);
    EXPECT_LE(registrations, 2 + page_remade) << "the icon registered more than once for each time it was shown";
}
#else
TEST(TrayUpdate, NeedsTheGtkHost) { GTEST_SKIP() << "built without the GTK host"; }
#endif

}  // namespace kelo::gtktest
