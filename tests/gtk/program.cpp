/*
 * Runs the desktop program as a child process in a throwaway home and inspects its windows over a
 * separate X connection. A Program collects folders and environment first, so store() and
 * set_env() take effect only when called before start(), which builds the child from argv() and
 * env_. The window functions share no state with it: they take a Display and a process id, gather
 * candidate windows, and filter them by _NET_WM_PID and by what each caller wants. The fixture at
 * the end owns the X server and connection such calls need.
 */
#include "tests/gtk/program.h"

#if KELO_HAVE_GTK
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include "tests/support/x_errors.h"

namespace kelo::gtktest {

// Failures do not throw here: they end up in ready_, which a test checks before it starts the
// program. With an empty temporary path the folders would be /home and /run, so ready_ is then
// false whatever mkdir answered.
Program::Program(const std::string& display, const std::string& page_script) {
    home_ = tmp_.path() + "/home";
    runtime_ = tmp_.path() + "/run";
    const std::string script = tmp_.path() + "/page.js";
    const bool home_made = ::mkdir(home_.c_str(), 0700) == 0;
    const bool runtime_made = ::mkdir(runtime_.c_str(), 0700) == 0;
    const bool script_written = write_file(script, page_script);
    ready_ = !tmp_.path().empty() && home_made && runtime_made && script_written;
    // The cleaned environment is assigned first, as it replaces the whole map; the entries after
    // it override what it may carry.
    env_ = clean_environment();
    env_["DISPLAY"] = display;
    env_["HOME"] = home_;
    env_["XDG_RUNTIME_DIR"] = runtime_;
    env_["KELO_TEST_PAGE_SCRIPT"] = script;
}

// Creates the folder, file and table as needed, so it works before the program has ever run.
// Storing a key twice keeps the later value.
bool Program::store(const std::string& key, const std::string& value) {
    std::filesystem::create_directories(home_ + "/.kelo-agent");
    sqlite3* db = nullptr;
    if (sqlite3_open((home_ + "/.kelo-agent/device.db").c_str(), &db) != SQLITE_OK) return false;
    bool ok = sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT NOT NULL)", nullptr,
                           nullptr, nullptr) == SQLITE_OK;
    // Stays null when the table or the prepare fails; sqlite3_finalize accepts null, so one
    // cleanup path serves both outcomes.
    sqlite3_stmt* st = nullptr;
    ok = ok && sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO kv (key, value) VALUES (?1, ?2)", -1, &st, nullptr) ==
                   SQLITE_OK;
    if (ok) {
        sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, value.c_str(), -1, SQLITE_TRANSIENT);
        ok = sqlite3_step(st) == SQLITE_DONE;
    }
    // The statement goes before the connection, since sqlite3_close refuses to close one that
    // still has statements.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return ok;
}

std::vector<std::string> Program::argv(const std::vector<std::string>& extra_args) const {
    std::vector<std::string> out;
    // CI's valgrind step runs the program under valgrind too, each error
    // marked in its output (memory_error); KELO_TEST_PROGRAM_VALGRIND names
    // the suppressions.
    const char* suppressions = std::getenv("KELO_TEST_PROGRAM_VALGRIND");
    // An empty variable counts as unset, and where valgrind is not found the program runs
    // directly.
    if (auto valgrind = suppressions && *suppressions ? find_program("valgrind") : std::nullopt)
        out = {*valgrind, "--num-callers=30", "--errors-for-leak-kinds=none",
               std::string("--suppressions=") + suppressions,
               std::string("--error-markers=") + kValgrindErrorMarker + "," + kValgrindErrorMarker + "-END"};
    // Valgrind takes options before the program's path as its own and passes on those after it, so
    // the order matters.
    out.push_back(KELO_DESKTOP_PATH);
    out.insert(out.end(), extra_args.begin(), extra_args.end());
    return out;
}

// Another call replaces child_, which leaves references from earlier start() or child() calls
// dangling.
Child& Program::start(const std::vector<std::string>& extra_args) {
    child_ = std::make_unique<Child>(argv(extra_args), env_);
    return *child_;
}

Child Program::launch_again(const std::vector<std::string>& extra_args) const { return Child(argv(extra_args), env_); }

std::string Program::output() const {
    std::string all;
    if (child_)
        for (const auto& l : child_->lines()) all += l + "\n";
    return all;
}

std::vector<unsigned long> property(Display* dpy, ::Window w, const char* name) {
    std::vector<unsigned long> out;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    // Reads at most 1024 items; longer properties are cut without notice. Xlib returns format 32
    // items as an array of unsigned long, 8 bytes each on 64-bit Linux, hence the cast.
    if (XGetWindowProperty(dpy, w, XInternAtom(dpy, name, False), 0, 1024, False, AnyPropertyType, &type, &format,
                           &count, &after, &data) == Success &&
        data && format == 32)
        out.assign(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + count);
    if (data) XFree(data);
    return out;
}

namespace {

// Whether the window's _NET_WM_PID is pid.
bool owned_by(Display* dpy, ::Window w, pid_t pid) {
    const Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    bool ours = false;
    if (XGetWindowProperty(dpy, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
            Success &&
        data && count == 1)
        ours = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
    if (data) XFree(data);
    return ours;
}

// The window with its place on the root window and its size.
XWindow placed(Display* dpy, ::Window w, const XWindowAttributes& attrs) {
    XWindow out;
    out.id = w;
    out.viewable = attrs.map_state == IsViewable;
    ::Window child;
    // The attributes give a position relative to the parent, which may be a window manager's
    // frame. Translating the window's own origin gives root coordinates: at (5, 20) inside a
    // borderless frame at (100, 100) it yields (105, 120).
    XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), 0, 0, &out.x, &out.y, &child);
    out.width = static_cast<unsigned>(attrs.width);
    out.height = static_cast<unsigned>(attrs.height);
    return out;
}

std::vector<::Window> root_children(Display* dpy) {
    ::Window root_ret, parent;
    ::Window* children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root_ret, &parent, &children, &n)) return {};
    std::vector<::Window> out(children, children + n);
    if (children) XFree(children);
    return out;
}

}  // namespace

std::vector<XWindow> mapped_windows(Display* dpy, pid_t pid, bool popups) {
    std::vector<XWindow> out;
    // A window can be destroyed between the listing and its queries, and Xlib's default error
    // handler would end the test process on the resulting BadWindow.
    kelo::test::VanishedWindowsTolerated tolerate(dpy);
    for (const ::Window w : root_children(dpy)) {
        XWindowAttributes attrs{};
        if (!XGetWindowAttributes(dpy, w, &attrs)) continue;
        if (attrs.map_state != IsViewable || attrs.c_class != InputOutput) continue;
        // Keeps a window only when its override-redirect flag equals popups, so one call never
        // mixes menus with ordinary top-level windows.
        if ((attrs.override_redirect != False) != popups) continue;
        if (!owned_by(dpy, w, pid)) continue;
        out.push_back(placed(dpy, w, attrs));
    }
    return out;
}

std::optional<XWindow> wait_for_main_window(Display* dpy, pid_t pid, std::chrono::seconds limit) {
    std::optional<XWindow> main;
    wait_until(
        [&] {
            // Each try lists the windows anew; if several are 382 wide, the last one listed wins.
            for (const auto& w : mapped_windows(dpy, pid, false))
                if (w.width == 382) main = w;
            return main.has_value();
        },
        limit);
    return main;
}

void let_page_go_on(Display* dpy, const XWindow& main, int step) {
    // The y is the one main held when it was looked up, so a window moved since then returns to
    // that height. Step 3 gives x = 53.
    XMoveWindow(dpy, main.id, 50 + step, main.y);
    // Without the flush the request could sit in Xlib's buffer while the page waits for the move.
    XFlush(dpy);
}

std::vector<XWindow> program_windows(Display* dpy, pid_t pid) {
    std::vector<XWindow> out;
    kelo::test::VanishedWindowsTolerated tolerate(dpy);
    const Atom delete_atom = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
    std::vector<::Window> candidates;
    for (auto w : property(dpy, DefaultRootWindow(dpy), "_NET_CLIENT_LIST")) candidates.push_back(static_cast<::Window>(w));
    if (candidates.empty()) candidates = root_children(dpy);
    for (const ::Window w : candidates) {
        if (!owned_by(dpy, w, pid)) continue;
        Atom* protocols = nullptr;
        int np = 0;
        bool closable = false;
        // Answers zero when the window has no WM_PROTOCOLS, which leaves closable false and drops
        // the window.
        if (XGetWMProtocols(dpy, w, &protocols, &np)) {
            for (int k = 0; k < np; ++k) closable = closable || protocols[k] == delete_atom;
            XFree(protocols);
        }
        if (!closable) continue;
        XWindowAttributes attrs{};
        if (!XGetWindowAttributes(dpy, w, &attrs)) continue;
        out.push_back(placed(dpy, w, attrs));
    }
    return out;
}

void PrivateXServer::SetUp() {
    std::string why;
    auto started = VirtualDisplay::start(&why);
    if (started) display_.emplace(std::move(*started));
    // The skip returns at once with dpy_ still null; TearDown runs even then, hence its check.
    if (!display_) GTEST_SKIP() << "no X server: " << why;
    dpy_ = XOpenDisplay(display_->name().c_str());
    ASSERT_NE(dpy_, nullptr);
}

void PrivateXServer::TearDown() {
    // Closed while display_ still holds the server, as members are destroyed only after TearDown.
    if (dpy_) XCloseDisplay(dpy_);
}

}  // namespace kelo::gtktest
#endif
