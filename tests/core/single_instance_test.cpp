// The single-instance guard's folder: a shared temporary folder is used only
// when it is a private folder of this user.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "context/app_context.h"
#include "host/headless/headless.h"
#include "host/plugins/plugins.h"
#include "support/log.h"
#include "test_app.h"

using namespace kelo;
namespace fs = std::filesystem;

namespace {

mode_t mode_of(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

struct Folder {
    kelo::testing::TempDir owner;
    std::string root = owner.path();
};

}  // namespace

TEST(SingleInstanceFolder, OnlyAPrivateFolderOfThisUserIsTaken) {
    Folder f;
    const std::string good = f.root + "/good";
    ASSERT_EQ(::mkdir(good.c_str(), 0700), 0);
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;  // nothing: the folder is missing
        std::string refusal;                           // "" when taken; else the end of the text
    };
    const Case cases[] = {
        {"missing", nullptr, ""},
        {"private", [](const std::string& p) { ::mkdir(p.c_str(), 0700); }, ""},
        {"open to the group",
         [](const std::string& p) { ::mkdir(p.c_str(), 0700); ::chmod(p.c_str(), 0750); },
         " is open to other users (mode 0750)"},
        {"open to all, sticky",
         [](const std::string& p) { ::mkdir(p.c_str(), 0700); ::chmod(p.c_str(), 01777); },
         " is open to other users (mode 1777)"},
        {"a link to a private folder", [&good](const std::string& p) { (void)::symlink(good.c_str(), p.c_str()); },
         " is a symbolic link"},
        {"a dangling link", [&f](const std::string& p) { (void)::symlink((f.root + "/nowhere").c_str(), p.c_str()); },
         " is a symbolic link"},
        {"a file", [](const std::string& p) { std::ofstream(p) << "x"; }, " is not a folder"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string path = f.root + "/case" + std::to_string(n++);
        if (c.make) c.make(path);
        auto r = host::plugins::private_folder(path);
        if (c.refusal.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << r.error();
            EXPECT_EQ(*r, path);
            EXPECT_EQ(mode_of(path), 0700) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), path + c.refusal) << c.name;
        }
    }
    if (::getuid() == 0) {
        // Made first by another user.
        const std::string theirs = f.root + "/theirs";
        ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        auto r = host::plugins::private_folder(theirs);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), theirs + " belongs to user 65534, not to user 0");
    }
}

TEST(SingleInstanceFolder, WithoutAPrivateFolderTheProgramRunsWithoutTheGuard) {
    Folder f;
    const std::string open = f.root + "/open";
    ASSERT_EQ(::mkdir(open.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    const std::string own = f.root + "/own";
    for (const auto& [folder, guarded] : std::vector<std::pair<std::string, bool>>{{open, false}, {own, true}}) {
        log::ScopedCapture cap;
        host::AppBuilder builder;
        builder.plugin(host::plugins::single_instance([](const host::ShellHandle&, const std::vector<std::string>&,
                                                         const std::string&) {},
                                                      [folder = folder] { return host::plugins::private_folder(folder); }));
        auto core = builder.build(context::create_app_context(context::embedded_assets()),
                                  std::make_unique<host::HeadlessBackend>(), {"kelo_agent_desktop"});
        ASSERT_TRUE(core) << core.error();
        const std::string lock = folder + "/" + (*core)->context().identifier + ".lock";
        EXPECT_EQ(fs::exists(lock), guarded) << folder;
        const std::string warning =
            "[single-instance] no private folder for the instance lock, running without the single-instance guard: " +
            open + " is open to other users (mode 0777)";
        EXPECT_EQ(cap.contains(log::Level::Warn, warning), !guarded) << folder;
        // Nothing was made in the folder that was refused.
        if (!guarded) {
            EXPECT_TRUE(fs::is_empty(folder));
        }
    }
}
