// The real program on a private X server: the embedded page loads from the
// program's scheme, commands answer through the real bridge, a second launch
// hands over its arguments, and a quit path ends the process with 0.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "tests/gtk/harness.h"
#include "tests/gtk/program.h"

namespace kelo::gtktest {
namespace {

using std::chrono::seconds;

#if KELO_HAVE_GTK
// The page script of the test: reports through the console, which the
// program sends to standard output while a test page script is set.
constexpr const char* kPageScript = R"JS((function () {
  function out(tag, v) { console.log('KELO-SMOKE ' + tag + ' ' + JSON.stringify(v)); }
  var K = window.__KELO__;
  out('bridge', typeof K);
  out('members', Object.keys(K).sort());
  K.listen('deep-link://new-url', function (e) {
    out('event', e.payload);
    K.invoke('pet_quit', {}).then(function (v) { out('quit', v); }, function (e) { out('quit-error', e); });
  });
  K.invoke('greet', { name: 'smoke' }).then(function (v) { out('greet', v); }, function (e) { out('greet-error', e); });
  K.invoke('get_titlebar_metrics', {}).then(function (v) { out('metrics', v); }, function (e) { out('metrics-error', e); });
  K.invoke('file_size', {}).then(function (v) { out('async', v); }, function (e) { out('async-error', e); });
  K.invoke('no_such_command', {}).then(function (v) { out('unknown', v); }, function (e) { out('unknown-error', e); });
  window.addEventListener('load', function () {
    requestAnimationFrame(function () { requestAnimationFrame(function () { out('painted', location.href); }); });
  });
})();
)JS";

#endif

TEST(ProgramSmoke, PageCommandsSecondLaunchAndQuit) {
#if !KELO_HAVE_GTK
    GTEST_SKIP() << "built without the GTK host";
#else
    std::string why;
    auto display = VirtualDisplay::start(&why);
    if (!display) GTEST_SKIP() << "no X server: " << why;

    Program p(display->name(), kPageScript);
    ASSERT_TRUE(p.ready());
    Child& first = p.start();
    ASSERT_TRUE(first.started());

    std::string line;
    ASSERT_TRUE(first.wait_for_line([](const std::string& l) { return has(l, "KELO-SMOKE greet"); }, seconds(90), &line))
        << p.output();
    EXPECT_TRUE(has(line, "\"Hello, smoke! You've been greeted from the native side of Kelo.\"")) << line;
    ASSERT_TRUE(first.wait_for_line([](const std::string& l) { return has(l, "KELO-SMOKE metrics"); }, seconds(30), &line));
    EXPECT_TRUE(has(line, "{\"trafficLightsRight\":76}")) << line;
    // An asynchronous command: its arguments are read in its task, off the main thread.
    ASSERT_TRUE(first.wait_for_line([](const std::string& l) { return has(l, "KELO-SMOKE async"); }, seconds(30), &line));
    EXPECT_TRUE(has(line, "async-error \"invalid args `path` for command `file_size`")) << line;
    ASSERT_TRUE(first.wait_for_line([](const std::string& l) { return has(l, "KELO-SMOKE unknown"); }, seconds(30), &line));
    EXPECT_TRUE(has(line, "unknown-error \"Command no_such_command not found\"")) << line;
    EXPECT_TRUE(first.wait_for_line([](const std::string& l) { return has(l, "KELO-SMOKE bridge \"object\""); }, seconds(5)));
    // The global scripts of the shell and its plug-ins all added their calls.
    ASSERT_TRUE(first.wait_for_line([](const std::string& l) { return has(l, "KELO-SMOKE members"); }, seconds(5), &line));
    EXPECT_TRUE(has(line, R"(["Channel","__channel","__emit","app","autostart","core","deepLink","dialog","event","fs",)"
                          R"("image","invoke","listen","log","menu","opener","os","path","process","resources","tray",)"
                          R"("updater","webview","window","windowLabel"])"))
        << line;

    ASSERT_TRUE(first.wait_for_line([](const std::string& l) { return has(l, "KELO-SMOKE painted"); }, seconds(60), &line))
        << p.output();
    EXPECT_TRUE(has(line, "kelo://localhost/index.html")) << line;
    for (const auto& l : first.lines()) EXPECT_FALSE(has(l, "CONSOLE JS ERROR")) << l;
    // The stand-in page starts without a failed call and shows the program's name and version
    // (its answers may come after the first frames).
    for (const char* shown : {R"([kelo-page] {"kind":"ok","title":"plugin:app|name","value":"Kelo"})",
                              R"([kelo-page] {"kind":"ok","title":"plugin:app|version","value":"0.3.4"})"})
        EXPECT_TRUE(first.wait_for_line([shown](const std::string& l) { return has(l, shown); }, seconds(30)))
            << shown << "\n" << p.output();
    for (const auto& l : first.lines()) EXPECT_FALSE(has(l, R"([kelo-page] {"kind":"failed")")) << l;
    // What the program shows, for a person to look at.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string png = std::string(KELO_BUILD_DIR) + "/gtk-smoke.png";
    EXPECT_TRUE(screenshot(display->name(), png, &why)) << why;

    // A second launch hands its deep link to the first and ends with 0.
    Child second = p.launch_again({"velnor://smoke/open"});
    ASSERT_TRUE(second.started());
    EXPECT_EQ(second.wait_exit(seconds(60)), std::optional<int>(0));
    ASSERT_TRUE(first.wait_for_line([](const std::string& l) { return has(l, "KELO-SMOKE event"); }, seconds(30), &line))
        << p.output();
    EXPECT_TRUE(has(line, "[\"velnor://smoke/open\"]")) << line;
    EXPECT_TRUE(first.wait_for_line(
        [](const std::string& l) { return has(l, "[single-instance] second launch blocked, argv: ") && has(l, "velnor://smoke/open"); },
        seconds(5)));

    // The page's quit path ends the program cleanly.
    EXPECT_EQ(first.wait_exit(seconds(60)), std::optional<int>(0)) << p.output();
#endif
}

}  // namespace
}  // namespace kelo::gtktest
