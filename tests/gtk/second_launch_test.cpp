// The real program on a private X server, started a second time: a deep link
// reaches the page only when it is a URL, in the form a URL parser gives it,
// and once only when the page listens for it late, and a launch with as many
// bytes of arguments as the system lets a program have is logged and brings
// the main window back.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tests/gtk/harness.h"
#include "tests/gtk/program.h"
#include "tests/gtk/tray_host.h"

namespace kelo::gtktest {
namespace {

using std::chrono::seconds;

#if KELO_HAVE_GTK
// Reports each deep link; "velnor://hide" sends the main window to the tray.
constexpr const char* kPageScript = R"JS((function () {
  var K = window.__KELO__;
  if (!K || K.windowLabel !== 'main') return;
  function out(tag, v) { console.log('KELO-LAUNCH ' + tag + ' ' + JSON.stringify(v)); }
  K.listen('deep-link://new-url', function (e) {
    out('link', e.payload);
    if (e.payload[0] === 'velnor://hide')
      K.invoke('hide_main_window_to_tray', { remember: false }).then(function () { out('hidden', true); },
                                                                  function (e) { out('hide-error', String(e)); });
  });
  window.addEventListener('load', function () { out('loaded', location.href); });
})();
)JS";

// A page slow to listen for the links: the stand-in page's listener for them
// (its others go on at once) waits until the test lets it go on (step 1),
// and once a link came the page reloads at step 2. The reloaded page listens
// at once and says when its listener is in place.
constexpr const char* kSlowPageScript = R"JS((function () {
  var K = window.__KELO__;
  if (!K || K.windowLabel !== 'main') return;
  function out(tag, v) { console.log('KELO-SLOW ' + tag + ' ' + JSON.stringify(v)); }
  var reloaded = sessionStorage.getItem('kelo-slow') === 'reloaded';
  var listen = K.event.listen;
  K.event.listen = function (event, handler) {
    if (event !== 'deep-link://new-url') return listen(event, handler);
    if (reloaded)
      return listen(event, handler).then(function (stop) { out('listening', true); return stop; });
    out('held', true);
    return goAhead(1).then(function () {
      return listen(event, handler);
    }).then(function (stop) {
      goAhead(2).then(function () {
        sessionStorage.setItem('kelo-slow', 'reloaded');
        location.reload();
      }, function (e) { out('error', String(e)); });
      return stop;
    }, function (e) { out('error', String(e)); throw e; });
  };
})();
)JS";

auto line_with(const std::string& part) {
    return [part](const std::string& l) { return has(l, part); };
}

// Waits until `count` lines of the child hold `part`; the last of them goes
// to *found.
bool wait_for_lines(Child& c, const std::string& part, std::size_t count, std::string* found = nullptr) {
    return c.wait_for_line(
        [&](const std::string& l) {
            if (&l != &c.lines().back()) return false;
            std::size_t seen = 0;
            for (const auto& each : c.lines()) {
                if (!has(each, part) || ++seen < count) continue;
                if (found) *found = each;
                return true;
            }
            return false;
        },
        seconds(60));
}

constexpr const char* kLaunchLogged = "[single-instance] second launch blocked, argv: ";

// Starts a second launch with these arguments and waits for it to end with 0
// and for the first to log it as its `nth` second launch.
void launch_again(const Program& p, Child& first, const std::vector<std::string>& args, std::size_t nth,
                  std::string* logged = nullptr) {
    Child second = p.launch_again(args);
    ASSERT_TRUE(second.started());
    EXPECT_EQ(second.wait_exit(seconds(60)), std::optional<int>(0));
    ASSERT_TRUE(wait_for_lines(first, kLaunchLogged, nth, logged)) << "launch " << nth << " was not logged";
}

bool main_window_shown(Display* dpy, pid_t pid) {
    for (const auto& w : mapped_windows(dpy, pid, false))
        if (w.width == 382 && w.viewable) return true;
    return false;
}

class SecondLaunch : public PrivateXServer {};
#endif

}  // namespace

#if KELO_HAVE_GTK
TEST_F(SecondLaunch, ADeepLinkReachesThePageOnlyAsAParsedURL) {
    Program p(display_->name(), kPageScript);
    ASSERT_TRUE(p.ready());
    ASSERT_TRUE(p.store("desktop_pet_enabled", "0"));
    Child& first = p.start();
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(first.wait_for_line(line_with("KELO-LAUNCH loaded"), seconds(90))) << p.output();

    // None of these is a URL; each is logged, and none reaches the page.
    std::size_t n = 0;
    for (const char* not_url : {"velnor://h st/x", "velnor://h:65536/", "velnor://[bad", "velnor://a\\b/x"})
        launch_again(p, first, {not_url}, ++n);
    // Each launch is logged after its link went to the page, and the page
    // gets its links in that order: the first link it reports comes after
    // the four that are no URLs.
    launch_again(p, first, {"velnor://a/b/../c"}, ++n);
    launch_again(p, first, {"velnor://open?id=42"}, ++n);
    std::string line;
    ASSERT_TRUE(wait_for_lines(first, "KELO-LAUNCH link", 1, &line)) << p.output();
    EXPECT_TRUE(has(line, R"(KELO-LAUNCH link ["velnor://a/c"])")) << line;
    ASSERT_TRUE(wait_for_lines(first, "KELO-LAUNCH link", 2, &line)) << p.output();
    EXPECT_TRUE(has(line, R"(KELO-LAUNCH link ["velnor://open?id=42"])")) << line;
    int links = 0, launches = 0;
    for (const auto& l : first.lines()) {
        links += has(l, "KELO-LAUNCH link") ? 1 : 0;
        launches += has(l, kLaunchLogged) ? 1 : 0;
        EXPECT_FALSE(glib_complaint(l)) << l;
    }
    EXPECT_EQ(links, 2) << p.output();
    EXPECT_EQ(launches, 6);
}

// A link handed over before the page listens for the links reaches it once
// it does, and only once: not again to the page reloaded, which hears a
// later link at once.
TEST_F(SecondLaunch, ALinkHandedOverBeforeThePageListensReachesItOnce) {
    Program p(display_->name(), std::string(kPageStepsScript) + kSlowPageScript);
    ASSERT_TRUE(p.ready());
    ASSERT_TRUE(p.store("desktop_pet_enabled", "0"));
    Child& first = p.start();
    ASSERT_TRUE(first.started());
    const std::optional<XWindow> main = wait_for_main_window(dpy_, first.pid(), seconds(90));
    ASSERT_TRUE(main) << p.output();
    ASSERT_TRUE(first.wait_for_line(line_with("KELO-SLOW held"), seconds(90))) << p.output();

    const std::string shown = R"([kelo-page] {"kind":"event","title":"deep-link://new-url","value":)";
    launch_again(p, first, {"velnor://early"}, 1);
    let_page_go_on(dpy_, *main, 1);
    ASSERT_TRUE(wait_for_lines(first, shown, 1)) << "the page's listener never got the link\n" << p.output();
    let_page_go_on(dpy_, *main, 2);
    ASSERT_TRUE(first.wait_for_line(line_with("KELO-SLOW listening true"), seconds(90))) << p.output();
    launch_again(p, first, {"velnor://late"}, 2);
    ASSERT_TRUE(wait_for_lines(first, shown, 2)) << "the reloaded page never got the later link\n" << p.output();

    std::vector<std::string> got;
    bool memory_errors = false;
    for (const auto& l : first.lines()) {
        if (has(l, shown)) got.push_back(l.substr(l.find(shown) + shown.size()));
        EXPECT_FALSE(glib_complaint(l)) << l;
        EXPECT_FALSE(has(l, "KELO-SLOW error")) << l;
        memory_errors = memory_errors || memory_error(l);
    }
    EXPECT_FALSE(memory_errors) << "valgrind found memory errors in the program:\n" << p.output();
    EXPECT_EQ(got, (std::vector<std::string>{R"(["velnor://early"]})", R"(["velnor://late"]})"})) << p.output();
}

TEST_F(SecondLaunch, TheLargestArgumentsASystemAllowsAreLoggedAndBringTheWindowBack) {
    // A tray host, so that the page can send the window to the tray.
    std::string why;
    auto tray = TrayHost::start(&why);
    if (!tray) GTEST_SKIP() << "no session bus: " << why;
    Program p(display_->name(), kPageScript);
    ASSERT_TRUE(p.ready());
    p.set_env("DBUS_SESSION_BUS_ADDRESS", tray->address());
    ASSERT_TRUE(p.store("desktop_pet_enabled", "0"));
    Child& first = p.start();
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(first.wait_for_line(line_with("KELO-LAUNCH loaded"), seconds(90))) << p.output();
    ASSERT_TRUE(tray->wait_for_item(seconds(30))) << p.output();
    ASSERT_TRUE(wait_until([&] { return main_window_shown(dpy_, first.pid()); }, seconds(60))) << p.output();

    // 6 and 12 arguments of 131,071 bytes each (a string may have 131,072
    // with its NUL); 12 of them take more than 1.5 MiB, within ARG_MAX.
    std::size_t n = 0, hidden = 0;
    for (int count : {6, 12}) {
        launch_again(p, first, {"velnor://hide"}, ++n);
        ASSERT_TRUE(wait_for_lines(first, "KELO-LAUNCH hidden true", ++hidden)) << p.output();
        ASSERT_TRUE(wait_until([&] { return !main_window_shown(dpy_, first.pid()); }, seconds(60)));

        std::vector<std::string> args;
        for (int i = 0; i < count; ++i) args.push_back(std::string(131071, static_cast<char>('a' + i)));
        std::string line;
        launch_again(p, first, args, ++n, &line);
        // The record is cut at the log's bound for a message, and says how
        // long it was: the list of the program's path and every argument.
        const auto from = line.find(kLaunchLogged);
        ASSERT_NE(from, std::string::npos);
        const auto path_at = from + std::string(kLaunchLogged).size() + 2;  // after ["
        const std::string path = line.substr(path_at, line.find('"', path_at) - path_at);
        std::size_t whole = std::string(kLaunchLogged).size() + 2 + path.size() + 2;  // ["path"]
        for (const auto& a : args) whole += 4 + a.size();                            // , "a"
        EXPECT_TRUE(has(line, "\u2026 (cut, " + std::to_string(whole) + " bytes in all)"))
            << count << " arguments: " << line.substr(line.size() - std::min<std::size_t>(line.size(), 200));
        EXPECT_TRUE(wait_until([&] { return main_window_shown(dpy_, first.pid()); }, seconds(60)))
            << count << " arguments";
    }
    for (const auto& l : first.lines()) EXPECT_FALSE(glib_complaint(l)) << l.substr(0, 300);
}
#endif

}  // namespace kelo::gtktest
