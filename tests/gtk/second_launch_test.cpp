// The real program on a private X server, started a second time: a deep link
// reaches the page only when it is a URL, in the form a URL parser gives it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/gtk/harness.h"
#include "tests/gtk/program.h"

namespace kelo::gtktest {
namespace {

using std::chrono::seconds;

#if KELO_HAVE_GTK
// Reports each deep link.
constexpr const char* kPageScript = R"JS((function () {
  var K = window.__KELO__;
  if (!K || K.windowLabel !== 'main') return;
  function out(tag, v) { console.log('KELO-LAUNCH ' + tag + ' ' + JSON.stringify(v)); }
  K.listen('deep-link://new-url', function (e) { out('link', e.payload); });
  window.addEventListener('load', function () { out('loaded', location.href); });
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

#endif

}  // namespace kelo::gtktest
