/*
 * Tests which window labels may call which plug-in commands, and which paths and URLs those calls
 * may name. The tests work from the inside out: the access decision and its grant counts, the
 * scopes collected from those grants, label patterns, targets checked against a real folder tree,
 * and last the route through the headless host. A scope check needs the grants of an admitted
 * access, so the scope tests ask check() first and hand its result on. The authority is built once
 * and shared, while each folder test gets its own temporary tree.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "context/app_context.h"
#include "host/core/core.h"
#include "host/headless/headless.h"

namespace kelo::context {
namespace {

// Built at the first call and then shared by the tests of this process. It is const, so one test
// cannot change the tables another one reads.
const PermissionAuthority& authority() {
    static const PermissionAuthority a = build_permission_authority();
    return a;
}

// Uses one label for both label fields and the program's own origin, so a refusal seen through
// this helper comes from the label or the command name, not from the origin.
Result<CallAccess> check(const std::string& label, const std::string& name) {
    return authority().check_plugin_access(AccessRequest{name, label, label, CallOrigin::own()});
}

TEST(Permissions, AccessTable) {
    struct Case {
        const char* label;
        std::string name;
        bool admitted;
        // Grants that apply to this label, not the length of the key's whole list: is_maximized
        // gives main 3 and pet 1. Refused rows hold 0, and so do admitted commands that need no
        // grant.
        std::size_t grants;
    };
    // Labels and command names must match exactly: a changed capital, a trailing space or an extra
    // letter is enough for refusal. What makes a name subject to the table is the "plugin:"
    // prefix, so "plugin:" alone is refused while "plugin_window|set_size" passes even for an
    // unknown label.
    const Case cases[] = {
        {"main", "plugin:window|set_size", true, 1},
        {"pet", "plugin:window|set_size", false, 0},
        {"pet", "plugin:fs|read_file", false, 0},
        {"main", "plugin:fs|read_file", true, 1},
        {"main", "plugin:opener|open_url", true, 2},
        {"pet", "plugin:opener|open_url", false, 0},
        {"main", "plugin:window|is_maximized", true, 3},
        {"pet", "plugin:window|is_maximized", true, 1},
        {"notification", "plugin:fs|read_file", true, 1},
        {"notification", "plugin:opener|open_url", true, 2},
        {"Main", "plugin:window|show", false, 0},
        {"main ", "plugin:window|show", false, 0},
        {"mainx", "plugin:window|show", false, 0},
        {"pet2", "plugin:log|log", false, 0},
        {"", "plugin:log|log", false, 0},
        {"*", "plugin:log|log", false, 0},
        {"main", "plugin:window|create", false, 0},
        {"main", "plugin:fs|remove", false, 0},
        {"pet", "plugin:fs|remove", false, 0},
        {"main", "plugin:fs|scope-app-index", true, 1},
        {"main", "plugin:Window|set_size", false, 0},
        {"main", "plugin:window|set_size ", false, 0},
        {"main", "plugin:", false, 0},
        {"main", "plugin:window", false, 0},
        // The program's own commands are never refused here.
        {"main", "greet", true, 0},
        {"stranger", "greet", true, 0},
        {"stranger", "plugin_window|set_size", true, 0},
        // The channel-data fetch needs no grant.
        {"stranger", kChannelFetchCommand, true, 0},
        {"pet", kChannelFetchCommand, true, 0},
    };
    for (const auto& c : cases) {
        auto r = check(c.label, c.name);
        ASSERT_EQ(r.ok(), c.admitted) << c.label << " " << c.name;
        if (r) {
            EXPECT_EQ(r->grants.size(), c.grants) << c.label << " " << c.name;
        } else {
            // The text repeats the name as it was sent, trailing space included, and does not
            // mention the label.
            EXPECT_EQ(r.error(), "Command " + c.name + " not allowed by ACL");
        }
    }
    // The two-argument form agrees.
    EXPECT_TRUE(authority().check_plugin_access("main", "plugin:window|set_size").ok());
    // This form takes the label first and the command second, the reverse of AccessRequest. Both
    // are strings, so a swap would still compile.
    EXPECT_EQ(authority().check_plugin_access("pet", "plugin:window|set_size").error(),
              "Command plugin:window|set_size not allowed by ACL");
}

TEST(Permissions, EveryKeyPerWindowLabel) {
    const auto& a = authority();
    std::size_t grants = 0;
    for (const auto& [key, list] : a.allow_table) grants += list.size();
    // Exact totals, so adding or dropping a permission shows up here. A deliberate change to the
    // table has to update these two numbers and the per-label counts at the end of the test.
    EXPECT_EQ(a.allow_table.size(), 143u);
    EXPECT_EQ(grants, 274u);
    EXPECT_TRUE(a.deny_table.empty());
    EXPECT_FALSE(a.check_own_commands);

    const std::set<std::string> not_for_pet = {"autostart", "cors-fetch", "dialog", "fs", "opener", "process", "updater"};
    std::map<std::string, std::size_t> admitted;
    for (const auto& [key, list] : a.allow_table) {
        // Cuts the plug-in name out of the key; 7 is the length of "plugin:". In
        // "plugin:fs|read_file" the bar is at index 9, so 9 - 7 = 2 characters are taken, giving
        // "fs".
        const std::string plugin = key.substr(7, key.find('|') - 7);
        for (const char* label : {"main", "notification", "pet", "companion", "MAIN"}) {
            auto r = check(label, key);
            // A label that is refused throughout never gets an entry; reading it at the end
            // creates one with the value 0.
            if (r) ++admitted[label];
            if (std::string(label) == "pet") {
                // The rule for pet, written independently of its grants: no key of the listed
                // plug-ins, no webview print, and a window key only when its list holds at least
                // two grants. set_size has a single grant, which goes to main, so pet is refused;
                // is_maximized has more, and pet is admitted.
                const bool expect = !not_for_pet.count(plugin) && key != "plugin:webview|print" &&
                                    (plugin != "window" || list.size() >= 2);
                EXPECT_EQ(r.ok(), expect) << key;
            }
            // A page of remote origin gets nothing, even inside the main window.
            auto remote = a.check_plugin_access(AccessRequest{key, label, label, CallOrigin::remote("https://velnor.ai/")});
            EXPECT_FALSE(remote.ok()) << key;
        }
        // Several grants under one key are identical, except open_url's scope.
        for (const auto& g : list) {
            EXPECT_TRUE(g.origin.local);
            EXPECT_TRUE(g.webview_patterns.empty());
            // Compares addresses to find the last element, so the loop must bind by reference;
            // with a copy the comparison would never be true.
            EXPECT_EQ(g.scope_id.has_value(), key == "plugin:opener|open_url" && &g == &list.back());
        }
    }
    // Equal to the table size, so these two labels are admitted to every key. pet is refused 143 -
    // 97 = 46 of them.
    EXPECT_EQ(admitted["main"], 143u);
    EXPECT_EQ(admitted["notification"], 143u);
    EXPECT_EQ(admitted["pet"], 97u);
    EXPECT_EQ(admitted["companion"], 0u);
    EXPECT_EQ(admitted["MAIN"], 0u);
}

TEST(Permissions, CollectedScopes) {
    const auto& a = authority();
    auto fs = check("main", "plugin:fs|read_file");
    ASSERT_TRUE(fs.ok());
    // The plug-in name is passed without its "plugin:" prefix. The result keeps two sources apart:
    // entries tied to the command's grants, empty here, and entries that hold for the whole
    // plug-in.
    CallScope s = a.collect_call_scope(*fs, "fs");
    EXPECT_TRUE(s.command.allow.empty());
    EXPECT_TRUE(s.command.deny.empty());
    EXPECT_EQ(Value(s.plugin_wide.allow), Value::parse(R"([{"path":"$DOWNLOAD"},{"path":"$DOWNLOAD/**"}])"));

    auto open = check("main", "plugin:opener|open_url");
    ASSERT_TRUE(open.ok());
    s = a.collect_call_scope(*open, "opener");
    // These two entries come with the one open_url grant that has a scope_id; the web, mail and
    // phone entries below belong to the plug-in as a whole.
    EXPECT_EQ(Value(s.command.allow),
              Value::parse(R"([{"url":"x-apple.systempreferences:*"},{"url":"ms-settings:*"}])"));
    EXPECT_EQ(Value(s.plugin_wide.allow),
              Value::parse(R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])"));

    // A plug-in without a scope of its own gets two empty lists.
    auto win = check("pet", "plugin:window|is_maximized");
    ASSERT_TRUE(win.ok());
    s = a.collect_call_scope(*win, "window");
    EXPECT_TRUE(s.command.allow.empty() && s.plugin_wide.allow.empty() && s.plugin_wide.deny.empty());
}

TEST(Permissions, LabelGlobs) {
    struct Case {
        const char* pattern;
        const char* label;
        bool matches;
    };
    // A pattern must cover the whole label, case included. A star takes zero or more characters,
    // so "pet-*" accepts "pet-" but not "pet"; a question mark takes exactly one. "\\*" in source
    // is a backslash and a star, which matches only a literal star.
    const Case cases[] = {
        {"main", "main", true},   {"main", "Main", false}, {"main", "main2", false}, {"main", "", false},
        {"pet-*", "pet-1", true}, {"pet-*", "pet-", true}, {"pet-*", "pet", false},  {"p?t", "pet", true},
        {"p?t", "pt", false},     {"\\*", "*", true},      {"\\*", "x", false},      {"*", "", true},
        {"a*b*c", "axxbyyc", true}, {"a*b*c", "axxbyy", false},
    };
    for (const auto& c : cases) {
        auto p = GlobPattern::compile(c.pattern);
        ASSERT_TRUE(p.ok()) << c.pattern;
        EXPECT_EQ(p->matches(c.label), c.matches) << c.pattern << " / " << c.label;
    }
    // A backslash with nothing after it to escape is a compile error, not a literal backslash.
    EXPECT_FALSE(GlobPattern::compile("trailing\\").ok());
}

// A private home with a Downloads folder, a link out of it and a file elsewhere.
class ScopeFolders : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kelo-scope-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, hence the writable buffer. root_ is set
        // only after success: googletest runs TearDown even when SetUp fails, and an empty root_
        // then removes nothing.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        home_ = root_ + "/home";
        downloads_ = home_ + "/Downloads";
        std::filesystem::create_directories(downloads_ + "/sub");
        std::filesystem::create_directories(root_ + "/elsewhere");
        // The temporary stream is destroyed at the end of the statement, so the file is written
        // and closed before a test looks at it.
        std::ofstream(downloads_ + "/a.txt") << "a";
        std::ofstream(root_ + "/elsewhere/secret.txt") << "s";
        // Target first, link second. The link's path lies inside Downloads but resolves outside
        // it.
        std::filesystem::create_directory_symlink(root_ + "/elsewhere", downloads_ + "/link-out");
        // Shares the leading characters of Downloads, so a plain string prefix comparison would
        // wrongly accept it.
        std::filesystem::create_directories(home_ + "/DownloadsEvil");
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    FolderResolver folders() const {
        // Receives the variable name without its dollar sign. The lambda holds this, so the
        // resolver must not outlive the fixture.
        return [this](const std::string& v) -> std::optional<std::string> {
            if (v == "DOWNLOAD") return downloads_;
            return std::nullopt;
        };
    }
    // Runs both stages in order: access by label and name, then the arguments against the scope.
    // Either can fail, which is why many callers compare the error text and not just the status.
    Status scope(const std::string& label, const std::string& name, const Value& args) const {
        auto access = check(label, name);
        if (!access) return std::move(access).take_error();
        return authority().check_call_scope(name, args, *access, folders());
    }

    std::string root_, home_, downloads_;
};

TEST_F(ScopeFolders, FileSystemPaths) {
    struct Case {
        std::string path;
        bool admitted;
    };
    // Paths are judged by where they lead: "sub/../a.txt" stays inside, "sub/../../x" leaves. The
    // target need not exist, as "sub/new/deeper.txt" shows. Relative paths are refused, and
    // $DOWNLOAD is expanded in patterns, not in arguments.
    const Case cases[] = {
        {downloads_, true},
        {downloads_ + "/", true},
        {downloads_ + "/a.txt", true},
        {downloads_ + "/sub/new/deeper.txt", true},
        {downloads_ + "/sub/../a.txt", true},
        {downloads_ + "/../.bashrc", false},
        {downloads_ + "/sub/../../x", false},
        {downloads_ + "/link-out/secret.txt", false},
        {downloads_ + "/link-out", false},
        {home_ + "/DownloadsEvil/x", false},
        {home_, false},
        {"/etc/passwd", false},
        {"a.txt", false},
        {"", false},
        {"$DOWNLOAD/a.txt", false},
    };
    for (const auto& c : cases) {
        auto st = scope("main", "plugin:fs|read_file", Value{{"path", c.path}});
        EXPECT_EQ(st.ok(), c.admitted) << c.path;
        if (!st.ok()) {
            EXPECT_EQ(st.error(), "forbidden path: " + c.path);
        }
    }
    // Every path-bearing command is held to the scope, watch for each path.
    EXPECT_FALSE(scope("main", "plugin:fs|mkdir", Value{{"path", "/tmp/x"}}).ok());
    EXPECT_TRUE(scope("main", "plugin:fs|watch", Value{{"paths", Value::array({downloads_, downloads_ + "/sub"})}}).ok());
    // One path outside refuses the whole call, and the error names that path, not the first in the
    // list.
    EXPECT_EQ(scope("main", "plugin:fs|watch", Value{{"paths", Value::array({downloads_, "/etc"})}}).error(),
              "forbidden path: /etc");
    // An empty list names nothing forbidden, yet it is refused.
    EXPECT_FALSE(scope("main", "plugin:fs|watch", Value{{"paths", Value::array()}}).ok());
    // A call without a path cannot be checked and is refused.
    EXPECT_EQ(scope("main", "plugin:fs|read_file", Value::object()).error(),
              "invalid args `path` for command `plugin:fs|read_file`: the scope needs a text here");
    EXPECT_FALSE(scope("main", "plugin:fs|write", Value(nullptr)).ok());
    // Commands without a path target pass.
    EXPECT_TRUE(scope("main", "plugin:fs|unwatch", Value{{"rid", 3}}).ok());
    EXPECT_TRUE(scope("main", "plugin:window|set_size", Value::object()).ok());
    // An unknown folder variable matches nothing.
    EXPECT_FALSE(path_pattern_matches("$DOCUMENT/**", downloads_ + "/a.txt", folders()));
}

TEST_F(ScopeFolders, OpenerTargets) {
    struct Case {
        const char* url;
        bool admitted;
    };
    // The scheme is compared without regard to case, but matching starts at the first character,
    // so a leading space is refused. "ms-settings" fails because its pattern includes the colon.
    const Case cases[] = {
        {"ms-settings:display", true},
        {"x-apple.systempreferences:com.apple.preference.security", true},
        {"https://velnor.ai/help", true},
        {"HTTPS://velnor.ai/", true},
        {"http://localhost:1420/", true},
        {"mailto:help@velnor.ai", true},
        {"tel:+4412345", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {" https://velnor.ai/", false},
        {"ms-settings", false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto st = scope("main", "plugin:opener|open_url", Value{{"url", c.url}});
        EXPECT_EQ(st.ok(), c.admitted) << c.url;
        if (!st.ok()) {
            EXPECT_EQ(st.error(), std::string("Not allowed to open url ") + c.url);
        }
    }
    // Without the scoped grant only the plug-in-wide scope applies.
    auto access = check("main", "plugin:opener|open_url");
    ASSERT_TRUE(access.ok());
    // Drops the last grant, the one with the scope_id as EveryKeyPerWindowLabel verifies. Only
    // this local result changes, not the shared authority.
    access->grants.pop_back();
    EXPECT_FALSE(authority().check_call_scope("plugin:opener|open_url", Value{{"url", "ms-settings:display"}}, *access,
                                              folders()).ok());
    EXPECT_TRUE(authority().check_call_scope("plugin:opener|open_url", Value{{"url", "https://x.y/"}}, *access,
                                             folders()).ok());
    // The opener's scopes hold no path entries: no path opens.
    EXPECT_EQ(scope("main", "plugin:opener|open_path", Value{{"path", downloads_ + "/a.txt"}}).error(),
              "Not allowed to open path " + downloads_ + "/a.txt");
}

TEST_F(ScopeFolders, DownloadFolderFromUserDirs) {
    std::map<std::string, std::string> env = {{"HOME", home_}};
    // Looks values up in a map instead of the process environment. env is captured by reference,
    // so the erase further down is seen by the last call.
    auto get = [&env](const std::string& n) -> std::optional<std::string> {
        auto it = env.find(n);
        return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    EXPECT_EQ(download_folder(get), downloads_);
    std::filesystem::create_directories(home_ + "/.config");
    std::ofstream(home_ + "/.config/user-dirs.dirs") << "# xdg\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
    // The file's entry now wins over the plain Downloads folder, with $HOME expanded. Fetched was
    // never created, so the folder need not exist.
    EXPECT_EQ(download_folder(get), home_ + "/Fetched");
    env.erase("HOME");
    EXPECT_EQ(download_folder(get), std::nullopt);
}

// Through the headless host: refused calls never reach the plug-in; admitted
// ones arrive with their grants.
TEST_F(ScopeFolders, ThroughTheHeadlessHost) {
    auto backend = std::make_unique<host::HeadlessBackend>();
    // build() takes ownership of the backend below, so a raw pointer is kept to drive it
    // afterwards.
    host::HeadlessBackend* b = backend.get();
    b->claim_main_thread();
    auto reached = std::make_shared<std::vector<std::pair<std::string, std::size_t>>>();
    host::AppBuilder builder;
    for (const char* name : {"window", "fs"}) {
        host::Plugin p;
        p.name = name;
        p.command = [reached](const host::ShellHandle&, const std::string& command, host::CommandCall& call) {
            // 99 stands for a call that arrived without access data, so it cannot be mistaken for
            // a real count such as 3.
            reached->push_back({command, call.access ? call.access->grants.size() : 99});
            call.reply->resolve("reached");
            return true;
        };
        builder.plugin(p);
    }
    // The override that follows points HOME at the fixture's home, so $DOWNLOAD resolves to
    // downloads_ in the fs calls below.
    auto core = builder.build(create_app_context(AssetTable{}), std::move(backend), {});
    ASSERT_TRUE(core.ok());
    (*core)->set_env_override({{"HOME", home_}, {"XDG_CONFIG_HOME", std::nullopt}});

    // Invokes and then drains the host's work, so the returned outcome is complete before a test
    // reads it.
    auto call = [&](const std::string& label, const std::string& name, Value args) {
        auto out = b->invoke(*core, label, name, std::move(args));
        b->run_until_idle();
        EXPECT_TRUE(out->done);
        return out;
    };
    auto refused = call("pet", "plugin:window|set_size", Value{{"width", 10}, {"height", 10}});
    EXPECT_FALSE(refused->ok);
    EXPECT_EQ(refused->value, "Command plugin:window|set_size not allowed by ACL");
    EXPECT_TRUE(reached->empty());

    auto admitted = call("main", "plugin:window|is_maximized", Value::object());
    EXPECT_TRUE(admitted->ok);
    ASSERT_EQ(reached->size(), 1u);
    // The handler sees the bare command name, without plug-in prefix, and the same 3 grants as in
    // AccessTable.
    EXPECT_EQ(reached->back(), (std::pair<std::string, std::size_t>{"is_maximized", 3}));

    // main has access to read_file, so this call passes the first stage and fails on its path,
    // which leads to the home folder. The count staying at 1 shows that the handler did not run.
    auto outside = call("main", "plugin:fs|read_file", Value{{"path", downloads_ + "/../x"}});
    EXPECT_FALSE(outside->ok);
    EXPECT_EQ(outside->value, "forbidden path: " + downloads_ + "/../x");
    EXPECT_EQ(reached->size(), 1u);

    auto inside = call("main", "plugin:fs|read_file", Value{{"path", downloads_ + "/a.txt"}});
    EXPECT_TRUE(inside->ok);
    EXPECT_EQ(reached->size(), 2u);
}

}  // namespace
}  // namespace kelo::context
