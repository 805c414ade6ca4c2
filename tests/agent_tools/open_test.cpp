/*
 * Installs an opener that only records requests, calls agent_open, and compares both the text that
 * comes back and the exact list of requests the opener got. The fixture fills a scratch folder
 * with awkward names and makes it the current directory, then undoes both changes afterwards. One
 * table covers how the target and the optional program choose the request; the other tests cover
 * the folder fallback, failures and the call through the command dispatcher. The current directory
 * belongs to the whole process, so these tests cannot share a process with threads that rely on
 * it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "../core/test_app.h"
#include "agent_tools/agent_commands.h"
#include "support/opener.h"

namespace kelo::agent {
namespace {

using support::OpenRequest;

// Records what would have been handed to the desktop.
class RecordingOpener : public support::Opener {
public:
    Status open(const OpenRequest& r) override {
        std::lock_guard<std::mutex> lock(mu);
        std::string form = r.form == OpenRequest::Form::Application ? "application"
                           : r.form == OpenRequest::Form::Folder    ? "folder"
                                                                    : "default";
        // The request is recorded before the failure check, so a refused one still appears in the
        // list. The bar is added whenever a program is present, even an empty one: an empty target
        // with an empty program gives "application:|".
        calls.push_back(form + ":" + r.target + (r.program ? "|" + *r.program : ""));
        if (fail_open) return err("Permission denied (os error 13)");
        return {};
    }
    Status show_items(const std::string& path) override {
        std::lock_guard<std::mutex> lock(mu);
        calls.push_back("show_items:" + path);
        return {};
    }
    Status show_in_file_manager(const std::string& path) override {
        std::lock_guard<std::mutex> lock(mu);
        calls.push_back("file_manager:" + path);
        // Fails this request alone; open has its own switch, so a test can let the folder fallback
        // succeed or fail.
        if (no_file_manager) return err("no session bus");
        return {};
    }
    std::mutex mu;
    std::vector<std::string> calls;
    bool fail_open = false;
    bool no_file_manager = false;
};

// Runs in the scratch folder, where relative targets resolve.
struct AgentOpen : ::testing::Test {
    std::shared_ptr<RecordingOpener> fake = std::make_shared<RecordingOpener>();
    testing::TempDir scratch;
    std::string dir = scratch.path();
    // Read while the fixture is built, before SetUp changes the directory.
    std::filesystem::path before = std::filesystem::current_path();
    void SetUp() override {
        support::set_opener(fake);
        for (const char* name : {"/notes.txt", "/-notes.txt", "/--help", "/notes:v2.txt"})
            std::ofstream(dir + name) << "x";
        std::filesystem::create_directory(dir + "/folder");
        std::filesystem::create_directory(dir + "/-folder");
        std::filesystem::create_directory_symlink(dir + "/folder", dir + "/link-to-folder");
        // The link itself exists but its target is never created, so a check that follows links
        // finds nothing.
        std::filesystem::create_symlink(dir + "/gone", dir + "/dangling");
        std::filesystem::current_path(dir);
    }
    void TearDown() override {
        // Leaves the scratch folder before the member scratch is destroyed, which happens only
        // after TearDown.
        std::filesystem::current_path(before);
        support::set_opener(nullptr);
    }
};

TEST_F(AgentOpen, ChoosesTheRequestByTargetAndProgram) {
    const std::string missing = "No such file or directory (os error 2)";
    struct Case {
        std::string target;
        std::optional<std::string> application;
        std::string answer;
        std::vector<std::string> calls;
    };
    // The explicit lengths keep the NUL byte inside the strings: the 15 characters of "Failed to
    // open " and the 3 of the target make 18. In the link row the file manager gets the resolved
    // folder while the answer keeps the name of the link.
    const std::vector<Case> cases = {
        {"https://example.com/a b", std::nullopt, "Opened https://example.com/a b", {"default:https://example.com/a b"}},
        {"http://", std::nullopt, "Opened http://", {"default:http://"}},
        {"mailto:", std::nullopt, "Opened mailto:", {"default:mailto:"}},
        {"file:///nowhere", std::nullopt, "Opened file:///nowhere", {"default:file:///nowhere"}},
        // Not one of the exact prefixes: a path, which must exist.
        {"https:/", std::nullopt, "Failed to open https:/: " + missing, {}},
        {"HTTPS://example.com", std::nullopt, "Failed to open HTTPS://example.com: " + missing, {}},
        {" https://example.com", std::nullopt, "Failed to open  https://example.com: " + missing, {}},
        {"", std::nullopt, "Failed to open : " + missing, {}},
        {dir + "/dangling", std::nullopt, "Failed to open " + dir + "/dangling: " + missing, {}},
        {std::string("a\0b", 3), std::nullopt,
         std::string("Failed to open a\0b", 18) + ": file name contained an unexpected NUL byte", {}},
        {dir + "/notes.txt", std::nullopt, "Opened " + dir + "/notes.txt", {"default:" + dir + "/notes.txt"}},
        {dir + "/folder", std::nullopt, "Opened " + dir + "/folder", {"file_manager:" + dir + "/folder"}},
        {dir + "/link-to-folder", std::nullopt, "Opened " + dir + "/link-to-folder", {"file_manager:" + dir + "/folder"}},
        // A relative path goes with "./" before it, so the opener takes no
        // name for an option or a URL; the answer names it as passed.
        {"notes.txt", std::nullopt, "Opened notes.txt", {"default:./notes.txt"}},
        {"-notes.txt", std::nullopt, "Opened -notes.txt", {"default:./-notes.txt"}},
        {"--help", std::nullopt, "Opened --help", {"default:./--help"}},
        {"notes:v2.txt", std::nullopt, "Opened notes:v2.txt", {"default:./notes:v2.txt"}},
        {"-folder", std::nullopt, "Opened -folder", {"file_manager:" + dir + "/-folder"}},
        // A named program gets the target as passed, without any check.
        {dir + "/missing file.txt", std::string("gedit"), "Opened " + dir + "/missing file.txt",
         {"application:" + dir + "/missing file.txt|gedit"}},
        {"", std::string(""), "Opened ", {"application:|"}},
        {dir + "/folder", std::string("nautilus"), "Opened " + dir + "/folder", {"application:" + dir + "/folder|nautilus"}},
    };
    for (const auto& c : cases) {
        fake->calls.clear();
        auto r = agent_open(c.target, c.application);
        // Success and error share one expected string, since "Opened" and "Failed to open" already
        // tell them apart.
        EXPECT_EQ(r.ok() ? r->get<std::string>() : r.error(), c.answer);
        EXPECT_EQ(fake->calls, c.calls) << c.target;
    }
}

TEST_F(AgentOpen, AFolderFallsBackToTheFolderRequest) {
    fake->no_file_manager = true;
    for (const std::string name : {"folder", "-folder"}) {
        fake->calls.clear();
        auto r = agent_open(name, std::nullopt);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(*r, "Opened " + name);  // the target as passed, not its canonical path
        // The file manager is asked first, with the absolute path; its failure leads to the second
        // request, which carries the relative path behind "./".
        EXPECT_EQ(fake->calls, (std::vector<std::string>{"file_manager:" + dir + "/" + name, "folder:./" + name}));
    }
}

TEST_F(AgentOpen, AFailedRequestSaysWhy) {
    fake->fail_open = true;
    // A folder goes to the file manager first, so its request fails as a whole only with both
    // switches set. The target "x" needs no file, because a named program skips the existence
    // check.
    fake->no_file_manager = true;
    for (const auto& [target, app] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"https://example.com", std::nullopt}, {dir + "/folder", std::nullopt}, {"x", std::string("prog")}}) {
        auto r = agent_open(target, app);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "Failed to open " + target + ": Permission denied (os error 13)");
    }
}

TEST_F(AgentOpen, ThroughTheDispatcher) {
    testing::TestApp app;
    // A null application counts as none given, hence the "default" form in the recorded call.
    auto out = app.call("agent_open", Value{{"target", "https://example.com"}, {"application", nullptr}});
    ASSERT_TRUE(out->ok);
    EXPECT_EQ(out->value, "Opened https://example.com");
    // Without a target the arguments are rejected before the opener is reached, so the list still
    // holds just the first call.
    auto bad = app.call("agent_open", Value{{"application", "x"}});
    EXPECT_EQ(bad->value, "invalid args `target` for command `agent_open`: command agent_open missing required key target");
    EXPECT_EQ(fake->calls, std::vector<std::string>{"default:https://example.com"});
}

}  // namespace
}  // namespace kelo::agent
