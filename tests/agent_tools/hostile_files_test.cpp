// Every command that takes a path, pointed at what is no ordinary file: a
// FIFO without a peer, one that a peer holds open and never writes to, and
// the endless devices. None may wait on it or read it without end.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "file_ops/clock.h"
#include "file_ops/file_frame.h"
#include "support/opener.h"
#include "tests/core/test_app.h"
#include "tests/file_ops/fs_fixture.h"

namespace kelo::testing {
namespace {

// Opens nothing: agent_open only has to come back.
class NullOpener : public support::Opener {
public:
    Status open(const support::OpenRequest&) override { return {}; }
    Status show_items(const std::string&) override { return {}; }
    Status show_in_file_manager(const std::string&) override { return {}; }
};

// prewarm_file's waits for an empty file take no time here.
class InstantClock : public file_ops::Clock {
public:
    file_ops::FileTime now() override { return 0; }
    void sleep(std::chrono::milliseconds) override {}
};

class HostileFiles : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        support::set_opener(std::make_shared<NullOpener>());
    }
    void TearDown() override {
        support::set_opener(nullptr);
        TempDirTest::TearDown();
    }

    // Runs the call and gives up on it after `bound`; nullptr when it did not answer.
    std::shared_ptr<host::CallOutcome> call_within(const std::string& name, Value args, std::chrono::seconds bound) {
        auto out = app.backend->invoke(app.core, "main", name, std::move(args));
        app.backend->run_until([&] { return out->done; }, bound);
        return out->done ? out : nullptr;
    }

    TestApp app;
};

TEST_F(HostileFiles, EveryPathCommandAnswersAtOnceOnPipesAndDevices) {
    InstantClock instant;
    file_ops::ScopedClock installed(instant);
    const std::string lonely = at("lonely-fifo");
    const std::string held = at("held-fifo");
    ASSERT_EQ(::mkfifo(lonely.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(held.c_str(), 0600), 0);
    // The peer: both ends open, nothing ever written.
    file_ops::UniqueFd peer(::open(held.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(peer);

    const auto commands = [](const std::string& p) {
        return std::vector<std::pair<std::string, Value>>{
            {"read_file_text", {{"path", p}}},
            {"write_file", {{"path", p}, {"content", "x"}}},
            {"edit_file", {{"path", p}, {"oldString", ""}, {"newString", "x"}}},
            {"file_size", {{"path", p}}},
            {"read_file_base64", {{"path", p}}},
            {"detect_local_path_kind", {{"path", p}}},
            {"prewarm_file", {{"path", p}, {"maxBytes", 1 << 20}}},
            {"log_attachment_diagnostics", {{"path", p}, {"context", "test"}}},
            {"agent_list_dir", {{"path", p}}},
            {"agent_glob", {{"pattern", "*"}, {"path", p}}},
            {"agent_grep", {{"pattern", "x"}, {"path", p}}},
            {"agent_open", {{"target", p}}},
            {"run_command", {{"command", "true"}, {"cwd", p}}},
            {"live_upload_material",
             {{"path", p}, {"url", "https://upload.invalid/m"}, {"grant", "g"}, {"name", "n"}, {"sessionId", "s"}}},
            {"pdf_page_count", {{"path", p}}},
            {"pdf_extract_text", {{"path", p}, {"start", 1}, {"end", 1}}},
            {"pdf_extract_pages", {{"path", p}, {"start", 1}, {"end", 1}}},
        };
    };
    for (const std::string& path : {lonely, held, std::string("/dev/zero"), std::string("/dev/urandom")}) {
        for (const auto& [name, args] : commands(path)) {
            const auto started = std::chrono::steady_clock::now();
            // Far longer than any answer takes, even under a sanitizer on a
            // busy machine; a call that waits on the file never answers at all.
            auto out = call_within(name, args, std::chrono::seconds(10));
            ASSERT_NE(out, nullptr) << name << " on " << path << " did not answer";
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << name << " on " << path;
        }
    }
    // The FIFOs are still FIFOs: nothing was put in their place.
    struct stat st {};
    ASSERT_EQ(::lstat(lonely.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(HostileFiles, PipesAndDevicesGetClearTexts) {
    const std::string lonely = at("lonely-fifo");
    ASSERT_EQ(::mkfifo(lonely.c_str(), 0600), 0);
    const std::string not_regular = "not a regular file: devices, pipes and sockets cannot be read as text";
    struct Case {
        const char* command;
        Value args;
        std::string text;
    };
    const Case cases[] = {
        // A write in place to a FIFO that nobody reads fails at once.
        {"write_file", {{"path", lonely}, {"content", "x"}}, "No such device or address (os error 6)"},
        {"edit_file", {{"path", lonely}, {"oldString", ""}, {"newString", "x"}}, not_regular},
        {"edit_file", {{"path", "/dev/zero"}, {"oldString", ""}, {"newString", "x"}}, not_regular},
        {"read_file_base64", {{"path", lonely}},
         "not a regular file: only a regular file's bytes are read; devices, pipes and sockets are not"},
        {"live_upload_material",
         {{"path", lonely}, {"url", "https://upload.invalid/m"}, {"grant", "g"}, {"name", "n"}, {"sessionId", "s"}},
         "open failed: not a regular file: only a regular file's content is uploaded; devices, pipes and sockets "
         "are not"},
    };
    for (const auto& c : cases) {
        auto out = call_within(c.command, c.args, std::chrono::seconds(10));
        ASSERT_NE(out, nullptr) << c.command;
        EXPECT_FALSE(out->ok) << c.command;
        EXPECT_EQ(out->value, Value(c.text)) << c.command;
    }
}

// /proc/self/pagemap says it is a regular file of 0 bytes and gives 8 bytes
// for every page of the address space: hundreds of gigabytes.
TEST_F(HostileFiles, EndlessRegularFilesAreReadOnlyUpToTheCommandsBound) {
    struct rusage before {};
    ::getrusage(RUSAGE_SELF, &before);
    struct Case {
        const char* command;
        Value args;
        std::string text;
    };
    const std::string pagemap = "/proc/self/pagemap";
    const Case cases[] = {
        {"read_file_base64", {{"path", pagemap}}, "file is too large: more than 100 MB cannot be read as base64"},
        {"edit_file", {{"path", pagemap}, {"oldString", "a"}, {"newString", "b"}},
         "File is too large to edit (100 MB). Change it with local commands via Bash instead."},
        {"read_file_text", {{"path", pagemap}},
         "File is too large to read as text (100 MB). Inspect or split it with local commands via Bash instead."},
    };
    for (const auto& c : cases) {
        auto out = call_within(c.command, c.args, std::chrono::seconds(60));
        ASSERT_NE(out, nullptr) << c.command;
        EXPECT_FALSE(out->ok) << c.command;
        EXPECT_EQ(out->value, Value(c.text)) << c.command;
    }
    struct rusage after {};
    ::getrusage(RUSAGE_SELF, &after);
    // ru_maxrss is in KiB. Each read keeps about 100 MiB; 1 GiB leaves room for
    // a sanitizer's quarantine and is still far below a read without a bound.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 1024L * 1024);
}

}  // namespace
}  // namespace kelo::testing
