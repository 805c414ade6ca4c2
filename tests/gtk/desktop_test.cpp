// The real program on a private X server: what a close request of the main
// window does by the stored choice, the tray bringing the window back, and
// the companion window's placement.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "tests/gtk/harness.h"
#include "tests/gtk/tray_host.h"

#if KELO_HAVE_GTK
#include <X11/Xatom.h>
#include <X11/Xlib.h>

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
  if (K.windowLabel === 'pet') {
    // Late, so that the test sees the window hidden first.
    setTimeout(function () {
      K.invoke('pet_window_ready', {}).then(function (v) { console.log('KELO-DESKTOP ready ' + JSON.stringify(v)); },
                                            function (e) { console.log('KELO-DESKTOP ready-error ' + e); });
    }, 3000);
  }
})();
)JS";

bool has(const std::string& line, const std::string& part) { return line.find(part) != std::string::npos; }

struct XWindow {
    ::Window id = 0;
    bool viewable = false;
    int x = 0, y = 0;
    unsigned width = 0, height = 0;
};

// The program's top-level windows that take a close request.
std::vector<XWindow> program_windows(Display* dpy, pid_t pid) {
    std::vector<XWindow> out;
    kelo::test::VanishedWindowsTolerated tolerate(dpy);
    const ::Window root = DefaultRootWindow(dpy);
    const Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", False);
    const Atom delete_atom = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
    ::Window root_ret, parent;
    ::Window* children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy, root, &root_ret, &parent, &children, &n)) return out;
    for (unsigned i = 0; i < n; ++i) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        bool ours = false;
        if (XGetWindowProperty(dpy, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                               &data) == Success &&
            data && count == 1)
            ours = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
        if (data) XFree(data);
        if (!ours) continue;
        Atom* protocols = nullptr;
        int np = 0;
        bool closable = false;
        if (XGetWMProtocols(dpy, children[i], &protocols, &np)) {
            for (int k = 0; k < np; ++k) closable = closable || protocols[k] == delete_atom;
            XFree(protocols);
        }
        if (!closable) continue;
        XWindowAttributes attrs{};
        if (!XGetWindowAttributes(dpy, children[i], &attrs)) continue;
        XWindow w;
        w.id = children[i];
        w.viewable = attrs.map_state == IsViewable;
        ::Window child;
        XTranslateCoordinates(dpy, children[i], root, 0, 0, &w.x, &w.y, &child);
        w.width = static_cast<unsigned>(attrs.width);
        w.height = static_cast<unsigned>(attrs.height);
        out.push_back(w);
    }
    if (children) XFree(children);
    return out;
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

// One run of the program with a home of its own.
class Program {
public:
    explicit Program(const std::string& display) {
        home_ = tmp_.path() + "/home";
        const std::string runtime = tmp_.path() + "/run";
        ::mkdir(home_.c_str(), 0700);
        ::mkdir(runtime.c_str(), 0700);
        const std::string script = tmp_.path() + "/desktop.js";
        write_file(script, kPageScript);
        env_ = clean_environment();
        env_["DISPLAY"] = display;
        env_["HOME"] = home_;
        env_["XDG_RUNTIME_DIR"] = runtime;
        env_["KELO_TEST_PAGE_SCRIPT"] = script;
    }
    // Writes a device-store value before the start.
    bool store(const std::string& key, const std::string& value) {
        std::filesystem::create_directories(home_ + "/.kelo-agent");
        sqlite3* db = nullptr;
        if (sqlite3_open((home_ + "/.kelo-agent/device.db").c_str(), &db) != SQLITE_OK) return false;
        bool ok = sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT NOT NULL)", nullptr,
                               nullptr, nullptr) == SQLITE_OK;
        sqlite3_stmt* st = nullptr;
        ok = ok && sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO kv (key, value) VALUES (?1, ?2)", -1, &st, nullptr) == SQLITE_OK;
        if (ok) {
            sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 2, value.c_str(), -1, SQLITE_TRANSIENT);
            ok = sqlite3_step(st) == SQLITE_DONE;
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
        return ok;
    }
    void set_env(const std::string& k, const std::string& v) { env_[k] = v; }
    Child& start(std::vector<std::string> extra_args = {}) {
        std::vector<std::string> argv = {KELO_DESKTOP_PATH};
        for (auto& a : extra_args) argv.push_back(a);
        child_ = std::make_unique<Child>(argv, env_);
        return *child_;
    }
    std::string output() const {
        std::string all;
        if (child_)
            for (const auto& l : child_->lines()) all += l + "\n";
        return all;
    }

private:
    TempDir tmp_;
    std::string home_;
    std::map<std::string, std::string> env_;
    std::unique_ptr<Child> child_;
};

// Each test has its own X server; the program's windows are found by the
// _NET_WM_PID that GTK sets on them.
class Desktop : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        auto started = VirtualDisplay::start(&why);
        if (started) display_.emplace(std::move(*started));
        if (!display_) GTEST_SKIP() << "no X server: " << why;
        dpy_ = XOpenDisplay(display_->name().c_str());
        ASSERT_NE(dpy_, nullptr);
    }
    void TearDown() override {
        if (dpy_) XCloseDisplay(dpy_);
    }
    std::optional<VirtualDisplay> display_;
    Display* dpy_ = nullptr;
};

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
        Program p(display_->name());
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
    {
        Program p(display_->name());
        ASSERT_TRUE(p.store("close_notice", R"({"close_action":"quit"})"));
        Child& c = p.start();
        ASSERT_TRUE(wait_listening(c)) << p.output();
        auto main = wait_for_window(dpy_, c.pid(), [](const XWindow& w) { return w.viewable; }, seconds(30));
        ASSERT_TRUE(main);
        request_close(dpy_, main->id);
        EXPECT_EQ(c.wait_exit(seconds(30)), std::optional<int>(0)) << p.output();
    }
}

TEST_F(Desktop, HiddenToTheTrayAndBroughtBackFromItsMenu) {
    std::string why;
    auto tray = TrayHost::start(&why);
    if (!tray) GTEST_SKIP() << "no session bus: " << why;
    Program p(display_->name());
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
    Program p(display_->name());
    ASSERT_TRUE(p.store("pet_position", R"({"x":100,"y":200})"));
    Child& c = p.start({"--autostart"});
    EXPECT_TRUE(c.wait_for_line([](const std::string& l) { return has(l, "launched via autostart, staying hidden in tray"); },
                                seconds(60)))
        << p.output();
    ASSERT_TRUE(c.wait_for_line(
        [](const std::string& l) { return has(l, "[pet] desktop companion window created hidden at (100, 200)"); }, seconds(60)))
        << p.output();
    ASSERT_TRUE(wait_loaded(c, "pet")) << p.output();
    // Neither window is on screen until the companion page reports ready.
    for (const auto& w : program_windows(dpy_, c.pid())) EXPECT_FALSE(w.viewable) << w.id;
    ASSERT_TRUE(c.wait_for_line([](const std::string& l) { return has(l, "KELO-DESKTOP ready true"); }, seconds(30)))
        << p.output();
    auto pet = wait_for_window(dpy_, c.pid(), [](const XWindow& w) { return w.viewable; }, seconds(30));
    ASSERT_TRUE(pet) << p.output();
    EXPECT_EQ(pet->x, 100);
    EXPECT_EQ(pet->y, 200);
    EXPECT_EQ(pet->width, 320u);
    EXPECT_EQ(pet->height, 240u);
}
#else
TEST(Desktop, NeedsTheGtkHost) { GTEST_SKIP() << "built without the GTK host"; }
#endif

}  // namespace kelo::gtktest
