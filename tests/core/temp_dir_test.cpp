// What a test makes under the temporary folder goes with the test: the
// folder of a TempDir and of a TestApp's home, also when the test stops
// early or took the rights from a folder inside. A program started with a
// TempDir's home_env() writes there, not into the home of the person running
// the tests.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "test_app.h"

namespace fs = std::filesystem;

namespace {

// TMPDIR pointed at a private folder for the life of the object.
struct PrivateTmp {
    kelo::testing::TempDir outer{"kelo-tmpdir-"};
    std::optional<std::string> old;
    PrivateTmp() {
        if (const char* t = std::getenv("TMPDIR")) old = t;
        ::setenv("TMPDIR", outer.path().c_str(), 1);
    }
    ~PrivateTmp() {
        if (old)
            ::setenv("TMPDIR", old->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    bool empty() const { return fs::is_empty(outer.path()); }
};

}  // namespace

TEST(TempDir, EveryWayATestEndsRemovesWhatItMade) {
    PrivateTmp tmp;
    struct Case {
        const char* what;
        void (*run)();
    };
    const Case cases[] = {
        {"a folder with files and a locked folder inside",
         [] {
             kelo::testing::TempDir dir;
             fs::create_directories(dir / "a/b");
             std::ofstream(dir / "a/b/big.bin") << std::string(1 << 20, 'x');
             ::chmod((dir / "a/b").c_str(), 0);
             ::chmod((dir / "a").c_str(), 0500);
         }},
        {"a test that throws midway",
         [] {
             try {
                 kelo::testing::TempDir dir;
                 std::ofstream(dir / "file") << "x";
                 throw std::runtime_error("stopped");
             } catch (const std::runtime_error&) {
             }
         }},
        {"a folder moved to another owner",
         [] {
             kelo::testing::TempDir first;
             kelo::testing::TempDir second = std::move(first);
             std::ofstream(second / "file") << "x";
             kelo::testing::TempDir third;
             third = std::move(second);
         }},
        {"a program whose commands wrote into its home",
         [] {
             kelo::testing::TestApp app;
             auto out = app.call("set_app_setting", kelo::Value{{"key", "tutor_voice"}, {"value", "warm"}});
             EXPECT_TRUE(out->ok) << out->value.dump();
             EXPECT_FALSE(fs::is_empty(app.home));
         }},
        {"a program started through the shell with the folder as its home",
         [] {
             // The home of the person running the tests, as a session sets it.
             kelo::testing::TempDir own;
             for (const auto& [name, sub] : {std::pair{"HOME", ""}, {"XDG_CONFIG_HOME", "/config"},
                                             {"XDG_DATA_HOME", "/data"}, {"XDG_CACHE_HOME", "/cache"},
                                             {"XDG_STATE_HOME", "/state"}, {"XDG_RUNTIME_DIR", ""}})
                 ::setenv(name, (own.path() + sub).c_str(), 1);
             kelo::testing::TempDir dir;
             const std::string cmd = dir.home_env() + " '" KELO_INVOKE_PATH
                                     "' set_app_setting '{\"key\":\"tutor_voice\",\"value\":\"warm\"}' >/dev/null 2>&1";
             EXPECT_EQ(std::system(cmd.c_str()), 0);
             EXPECT_TRUE(fs::exists(dir / ".kelo-agent/device.db"));
             EXPECT_TRUE(fs::is_empty(own.path())) << fs::directory_iterator(own.path())->path();
         }},
    };
    for (const auto& c : cases) {
        c.run();
        EXPECT_TRUE(tmp.empty()) << c.what << ": " << fs::directory_iterator(tmp.outer.path())->path();
    }
}
