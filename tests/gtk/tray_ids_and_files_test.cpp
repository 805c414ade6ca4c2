// A page's tray icons as a tray host on the desktop reads them, over a
// private session bus: icons whose ids differ only in letters the bus does
// not take each get an item of their own, and the icons' files in the
// runtime folder go with the run that wrote them.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#if KELO_HAVE_GTK
#include "host/gtk/tray.h"
#endif
#include "tests/core/temp_dir.h"
#include "tests/gtk/harness.h"
#include "tests/gtk/program.h"
#include "tests/gtk/tray_host.h"

namespace kelo::gtktest {
namespace {

using std::chrono::seconds;

#if KELO_HAVE_GTK
// Icons with ids that become one another when everything but ASCII letters
// and digits is made '_' (the last two are 通知 and 提醒); then one taken away
// and at once one made whose id differs from it only so. Each has a menu of
// one entry, whose choices the page reports. (The labels have no '_', which
// the exported menu would write as "__".)
constexpr const char* kIdsScript = R"JS((function () {
  var K = window.__KELO__;
  if (!K || K.windowLabel !== 'main') return;
  function report(what, value) { console.log('KELO-TRAYIDS ' + what + ' ' + JSON.stringify(value)); }
  function rid(v) { return Array.isArray(v) ? v[0] : v; }
  window.addEventListener('load', async function () {
    try {
      var ch = new K.Channel(function (choice) { report('choice', choice); });
      var labels = { 'd-x': 'one', 'd_x': 'two', '\u901a\u77e5': 'three', '\u63d0\u9192': 'four', 'e-x': 'gone', 'e_x': 'five' };
      async function menuOf(id) {
        var item = rid(await K.menu.new({ kind: 'MenuItem', options: { id: 'entry ' + id, text: 'Entry ' + labels[id] } }));
        return rid(await K.menu.new({ kind: 'Menu', options: { items: [item] }, handler: ch }));
      }
      async function icon(id, menu) { await K.tray.new({ options: { id: id, tooltip: 'tip ' + id, menu: menu } }); }
      var ids = ['d-x', 'd_x', '\u901a\u77e5', '\u63d0\u9192'];
      for (var id of ids) await icon(id, await menuOf(id));
      var gone = await menuOf('e-x'), next = await menuOf('e_x');
      await icon('e-x', gone);
      // Both calls go out before the first is answered.
      var removed = K.tray.remove_by_id({ id: 'e-x' });
      await icon('e_x', next);
      await removed;
      var known = [];
      for (var id of ids.concat(['e-x', 'e_x'])) known.push((await K.tray.get_by_id({ id: id })) !== null);
      report('ready', known);
    } catch (e) { report('error', String(e)); }
  });
})();
)JS";

// The page shows an icon with a picture of its own and a menu whose "Quit"
// ends the program the way its own quit does.
constexpr const char* kFilesScript = R"JS((function () {
  var K = window.__KELO__;
  if (!K || K.windowLabel !== 'main') return;
  function report(what, value) { console.log('KELO-TRAYFILES ' + what + ' ' + JSON.stringify(value)); }
  function rid(v) { return Array.isArray(v) ? v[0] : v; }
  window.addEventListener('load', async function () {
    try {
      var px = [];
      for (var i = 0; i < 16 * 16; i++) px.push(40, 160, 40, 255);
      var image = rid(await K.image.new({ rgba: px, width: 16, height: 16 }));
      var ch = new K.Channel(function (choice) {
        if (choice === 'quit') K.invoke('pet_quit', {}).catch(function (e) { report('error', String(e)); });
      });
      var item = rid(await K.menu.new({ kind: 'MenuItem', options: { id: 'quit', text: 'Quit' } }));
      var menu = rid(await K.menu.new({ kind: 'Menu', options: { items: [item] }, handler: ch }));
      await K.tray.new({ options: { id: 'files', tooltip: 'with a file', icon: image, menu: menu } });
      report('ready', true);
    } catch (e) { report('error', String(e)); }
  });
})();
)JS";

std::set<std::string> png_files(const std::string& folder) {
    std::set<std::string> out;
    for (const auto& f : std::filesystem::directory_iterator(folder))
        if (f.path().extension() == ".png") out.insert(f.path().filename().string());
    return out;
}

std::string text_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An empty runtime folder of the test's own (mode 0700, a fresh name, so
// that tests run at once in other processes never share one),
// XDG_RUNTIME_DIR while the object lives.
class ScopedRuntimeFolder {
public:
    ScopedRuntimeFolder() {
        if (const char* before = std::getenv("XDG_RUNTIME_DIR")) saved_ = before;
        ::setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
    }
    ~ScopedRuntimeFolder() {
        if (saved_) ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1); else ::unsetenv("XDG_RUNTIME_DIR");
    }

private:
    kelo::testing::TempDir dir_{"tray-icon-runtime-"};

public:
    const std::string path = dir_.path();

private:
    std::optional<std::string> saved_;
};
#endif

}  // namespace

#if KELO_HAVE_GTK
// Every icon reads back under a path of its own, with its own tooltip and
// menu, and a click of its menu reaches the page; the page still knows each
// by its own id. The program prints no GLib warning, "an object is already
// exported" on the bus among them.
TEST(TrayIds, IconsWhoseIdsTheBusWouldMergeEachGetAnItem) {
    std::string why;
    auto display = VirtualDisplay::start(&why);
    if (!display) GTEST_SKIP() << "no X server: " << why;
    auto host = TrayHost::start(&why);
    if (!host) GTEST_SKIP() << "no session bus: " << why;
    Program p(display->name(), kIdsScript);
    ASSERT_TRUE(p.ready());
    p.set_env("DBUS_SESSION_BUS_ADDRESS", host->address());
    Child& program = p.start();
    std::string line;
    ASSERT_TRUE(program.wait_for_line([](const std::string& l) { return has(l, "KELO-TRAYIDS ready"); }, seconds(90),
                                      &line))
        << p.output();
    EXPECT_TRUE(has(line, "[true,true,true,true,false,true]")) << line;

    struct Icon {
        std::string id, label;
    };
    const Icon icons[] = {
        {"d-x", "Entry one"}, {"d_x", "Entry two"}, {"通知", "Entry three"}, {"提醒", "Entry four"}, {"e_x", "Entry five"},
    };
    std::set<std::string> paths;
    for (const auto& icon : icons) {
        SCOPED_TRACE(icon.id);
        const std::string path = host->wait_for_title("tip " + icon.id, seconds(60), &why);
        if (path.empty()) {
            ADD_FAILURE() << why;
            continue;
        }
        EXPECT_TRUE(paths.insert(path).second) << path << " is another icon's too";
        if (!host->wait_for_state(path, "tip " + icon.id, {icon.label}, seconds(60), &why)) {
            ADD_FAILURE() << path << ": " << why;
            continue;
        }
        ASSERT_TRUE(host->click(icon.label, &why, path)) << why;
        const std::string choice = "KELO-TRAYIDS choice \"entry " + icon.id + "\"";
        EXPECT_TRUE(program.wait_for_line([&](const std::string& l) { return has(l, choice); }, seconds(30)))
            << p.output();
    }
    EXPECT_FALSE(program.wait_exit(seconds(1)).has_value());
    for (const auto& l : program.lines()) {
        EXPECT_FALSE(has(l, "KELO-TRAYIDS error")) << l;
        EXPECT_FALSE(has(l, "already exported")) << l;
        EXPECT_FALSE(glib_complaint(l)) << l;
    }
}

// Files named as the program names its tray icons' files, left in the
// runtime folder before the start, are gone once the program has started;
// other files stay. After a clean quit none of the files the run wrote for
// its icons (the page's, the program's own) is left.
TEST(TrayFiles, TheIconFilesGoWithTheRunThatWroteThem) {
    std::string why;
    auto display = VirtualDisplay::start(&why);
    if (!display) GTEST_SKIP() << "no X server: " << why;
    auto host = TrayHost::start(&why);
    if (!host) GTEST_SKIP() << "no session bus: " << why;
    Program p(display->name(), kFilesScript);
    ASSERT_TRUE(p.ready());
    p.set_env("DBUS_SESSION_BUS_ADDRESS", host->address());
    struct Left {
        const char* name;
        bool stays;
    };
    const Left left[] = {
        {"ai.velnor.kelo-agent-page_main_old_0badc0de-0123456789abcdef.png", false},
        {"ai.velnor.kelo-agent-kelo_main_tray_1234abcd-fedcba9876543210.png", false},
        {"ai.velnor.kelo-agent-_811c9dc5-00000000000000ff.png", false},
        {"notes.png", true},
        {"ai.velnor.kelo-agent-notes.txt", true},
        {"ai.velnor.kelo-agent-page_main_old_0badc0de-0123456789abcdef.png.tmp", true},
        {"other.app-page_main_old_0badc0de-0123456789abcdef.png", true},
        // Another program whose identifier starts with this one's.
        {"ai.velnor.kelo-agent-beta-page_main_old_0badc0de-0123456789abcdef.png", true},
        {"ai.velnor.kelo-agent-page_main_old_0badc0de-0123456789ABCDEF.png", true},
    };
    std::set<std::string> staying_pngs;
    for (const auto& f : left) {
        ASSERT_TRUE(write_file(p.runtime() + "/" + f.name, "left")) << f.name;
        if (f.stays && std::filesystem::path(f.name).extension() == ".png") staying_pngs.insert(f.name);
    }
    // A link named as an icon file of this program, to a file of the user's:
    // not a file the program made, so it stays, and so does what it leads to.
    const std::string users = p.home() + "/users-notes.png";
    const std::string link = p.runtime() + "/ai.velnor.kelo-agent-files_0badc0de-0123456789abcdef.png";
    ASSERT_TRUE(write_file(users, "the user's"));
    std::filesystem::create_symlink(users, link);
    staying_pngs.insert(std::filesystem::path(link).filename().string());
    Child& program = p.start();
    ASSERT_TRUE(program.wait_for_line([](const std::string& l) { return has(l, "KELO-TRAYFILES ready"); }, seconds(90)))
        << p.output();
    const std::string path = host->wait_for_title("with a file", seconds(60), &why);
    ASSERT_FALSE(path.empty()) << why << "\n" << p.output();
    auto item = host->read(path, &why);
    ASSERT_TRUE(item) << why;
    // The page's icon is a file of the runtime folder.
    const std::string icon = item->icon_theme_path + "/" + item->icon_name + ".png";
    EXPECT_EQ(item->icon_theme_path, p.runtime());
    EXPECT_TRUE(std::filesystem::exists(icon)) << icon;
    for (const auto& f : left)
        EXPECT_EQ(std::filesystem::exists(p.runtime() + "/" + f.name), f.stays) << f.name << " after the start";
    EXPECT_TRUE(std::filesystem::is_symlink(link)) << "a link named as an icon file was taken away";
    {
        std::ifstream in(users, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "the user's");
    }

    // The program may be gone from the bus before its answer to the click
    // has gone out (on a busy machine); its exit is what tells.
    if (!host->click("Quit", &why, path)) {
        ASSERT_TRUE(has(why, "DBus.Error.NoReply")) << why;
    }
    EXPECT_EQ(program.wait_exit(seconds(60)), std::optional<int>(0)) << p.output();
    EXPECT_FALSE(std::filesystem::exists(icon)) << icon;
    EXPECT_EQ(png_files(p.runtime()), staying_pngs) << "left after the quit";
    for (const auto& l : program.lines()) {
        EXPECT_FALSE(has(l, "KELO-TRAYFILES error")) << l;
        EXPECT_FALSE(glib_complaint(l)) << l;
    }
}

// An icon goes into the runtime folder whole or not at all: with no room for
// a byte (the limit on a file's size at 0, as a full folder) the write fails,
// no file is left, and the tray keeps the icon it was given by name; with
// room, the file holds every byte of the picture.
TEST(TrayFiles, AnIconIsWrittenWholeOrNotAtAll) {
    const ScopedRuntimeFolder folder;
    const std::string& runtime = folder.path;
    host::TrayDefinition tray;
    tray.id = "files";
    tray.icon_png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, 'p');
    {
        struct rlimit old {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
        void (*previous)(int) = ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit none = old;
        none.rlim_cur = 0;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
        std::string dir, name = "application-x-executable";
        host::gtk::write_tray_icon("ai.velnor.kelo-agent", tray, nullptr, &dir, &name);
        ::setrlimit(RLIMIT_FSIZE, &old);
        ::signal(SIGXFSZ, previous);
        EXPECT_EQ(dir, "");
        EXPECT_EQ(name, "application-x-executable");
        EXPECT_TRUE(std::filesystem::is_empty(runtime)) << "a file was left of an icon that could not be written";
    }
    std::string dir, name = "application-x-executable";
    host::gtk::write_tray_icon("ai.velnor.kelo-agent", tray, nullptr, &dir, &name);
    EXPECT_EQ(dir, runtime);
    EXPECT_EQ(text_of(dir + "/" + name + ".png"), *tray.icon_png);
}

// A link at an icon file's name, to a user's file, is never written or
// taken away through: one there before the icon is written is replaced by
// the icon's own file (the user's file keeps its text and mode; a link to
// no file makes none), and one put there after is not the file the icon
// was written to, so taking the icon away leaves it.
TEST(TrayFiles, ALinkAtAnIconsNameIsNeverWrittenNorTakenAwayThrough) {
    const ScopedRuntimeFolder folder;
    host::TrayDefinition tray;
    tray.id = "files";
    tray.icon_png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(300, 'p');
    // The icon's name, from a write into the empty folder.
    std::string dir, name;
    host::gtk::write_tray_icon("ai.velnor.kelo-agent", tray, nullptr, &dir, &name);
    ASSERT_EQ(dir, folder.path);
    host::gtk::remove_tray_icon(dir, name);
    ASSERT_TRUE(std::filesystem::is_empty(folder.path));
    const std::string icon = dir + "/" + name + ".png";
    const kelo::testing::TempDir home;
    const std::string users = home / "notes.txt", nowhere = home / "nowhere.png";
    struct Case {
        const char* what;
        const std::string* target;
        bool before;  // else put there after the icon was written
    };
    const Case cases[] = {
        {"a link to a user's file, there before", &users, true},
        {"a link to no file, there before", &nowhere, true},
        {"a link to a user's file, put there after", &users, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::ofstream(users) << "the user's";
        }
        ASSERT_EQ(::chmod(users.c_str(), 0640), 0);
        if (c.before) {
            ASSERT_EQ(::symlink(c.target->c_str(), icon.c_str()), 0);
        }
        std::string written_dir, written_name;
        host::gtk::write_tray_icon("ai.velnor.kelo-agent", tray, nullptr, &written_dir, &written_name);
        ASSERT_EQ(written_dir + "/" + written_name + ".png", icon);
        EXPECT_FALSE(std::filesystem::is_symlink(icon));
        EXPECT_EQ(text_of(icon), *tray.icon_png);
        if (!c.before) {
            const std::string put = home / "link";
            ASSERT_EQ(::symlink(c.target->c_str(), put.c_str()), 0);
            ASSERT_EQ(::rename(put.c_str(), icon.c_str()), 0);
        }
        host::gtk::remove_tray_icon(written_dir, written_name);
        EXPECT_EQ(std::filesystem::is_symlink(icon), !c.before) << "what is at the icon's name after it is taken away";
        EXPECT_EQ(text_of(users), "the user's");
        struct stat st {};
        ASSERT_EQ(::stat(users.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_FALSE(std::filesystem::exists(nowhere)) << "a file was made where a link led";
        std::filesystem::remove(icon);
    }
}
#else
TEST(TrayIds, NeedsTheGtkHost) { GTEST_SKIP() << "built without the GTK host"; }
#endif

}  // namespace kelo::gtktest
