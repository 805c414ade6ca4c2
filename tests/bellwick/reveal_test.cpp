// Showing a file in the file manager: the commands and their fallback.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "bellwick/x11/reveal.h"
#include "tests/gtk/harness.h"

namespace bellwick::x11 {
namespace {

TEST(BellwickReveal, FileUriEncodesEverythingButPathCharacters) {
    // Letters, digits and / - _ . ~ stay; other bytes become % and two uppercase hex digits. The
    // comma matters most: dbus-send splits an array argument at commas, so a bare one would cut
    // the URI in two.
    EXPECT_EQ(file_uri("/tmp/a b,c\"d%e'f;g.pdf"), "file:///tmp/a%20b%2Cc%22d%25e%27f%3Bg.pdf");
    // Encoding goes byte by byte, so the two UTF-8 bytes of one letter give two escapes.
    EXPECT_EQ(file_uri("/d/\xC3\xA9t\xC3\xA9/x-y_z~1.txt"), "file:///d/%C3%A9t%C3%A9/x-y_z~1.txt");
    const std::string cwd = std::filesystem::current_path().string();
    EXPECT_EQ(file_uri("rel/../f.txt"), file_uri(cwd + "/f.txt"));
    // A ".." after a link goes up from where the link points.
    kelo::gtktest::TempDir dir;
    // With an empty path the directories below would be created at the root of the file system.
    ASSERT_FALSE(dir.path().empty());
    std::filesystem::create_directories(dir.path() + "/other/sub");
    // link/.. is therefore "other", where f.pdf lies; dropping "link/.." as text would name a file
    // that does not exist.
    std::filesystem::create_directory_symlink(dir.path() + "/other/sub", dir.path() + "/link");
    std::ofstream(dir.path() + "/other/f.pdf") << "x";
    // The temporary directory may itself lie behind a link, so the expected path is resolved too.
    const std::string real = std::filesystem::canonical(dir.path()).string();
    EXPECT_EQ(file_uri(dir.path() + "/link/../f.pdf"), file_uri(real + "/other/f.pdf"));
    EXPECT_EQ(reveal_commands(dir.path() + "/link/../f.pdf")[1].back(), real + "/other");
}

TEST(BellwickReveal, CommandsNameTheFileThenItsFolder) {
    const auto commands = reveal_commands("/home/u/My Docs/notes, v2.pdf");
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].front(), "dbus-send");
    // The URI is the last argument but one, before an empty string argument. The folder command
    // takes its path unencoded, space included, as a single argument.
    EXPECT_EQ(commands[0][commands[0].size() - 2], "array:string:file:///home/u/My%20Docs/notes%2C%20v2.pdf");
    EXPECT_EQ(commands[0].back(), "string:");
    EXPECT_EQ(commands[1], (std::vector<std::string>{"xdg-open", "/home/u/My Docs"}));
}

// Stand-ins on PATH record their arguments; the file manager's stand-in
// fails, so the folder is opened instead.
TEST(BellwickReveal, FallsBackToOpeningTheFolder) {
    kelo::gtktest::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string log = dir.path() + "/calls";
    const auto tool = [&](const std::string& name, int status) {
        const std::string path = dir.path() + "/" + name;
        // Each call adds one line to the log, with "|" after every argument, so the checks can see
        // where arguments begin and end.
        std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\" >> " << log << "; done\necho >> "
                            << log << "\nexit " << status << "\n";
        ::chmod(path.c_str(), 0755);
    };
    tool("dbus-send", 1);
    tool("xdg-open", 0);
    setenv("PATH", (dir.path() + ":/usr/bin:/bin").c_str(), 1);
    reveal_in_file_manager("/srv/a $(touch x)/b;c.pdf");
    std::string calls;
    kelo::testing::wait_until(
        [&] {
            std::ifstream in(log);
            std::stringstream ss;
            ss << in.rdbuf();
            calls = ss.str();
            // Two lines mean both commands have run. On a timeout the checks below fail and print
            // what was logged.
            return std::count(calls.begin(), calls.end(), '\n') >= 2;
        },
        std::chrono::seconds(60));
    const auto first = calls.substr(0, calls.find('\n'));
    EXPECT_NE(first.find("array:string:file:///srv/a%20%24%28touch%20x%29/b%3Bc.pdf|"), std::string::npos) << calls;
    EXPECT_NE(calls.find("\n/srv/a $(touch x)|\n"), std::string::npos) << calls;  // one argument, no shell
    // A shell that expanded $(touch x) would have left this file behind.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "x"));
}

}  // namespace
}  // namespace bellwick::x11
