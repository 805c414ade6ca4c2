// The file and search commands through the real dispatcher, as the web user
// interface calls them.
#include <gtest/gtest.h>

#include "support/log.h"
#include "tests/core/test_app.h"
#include "tests/file_ops/fs_fixture.h"

namespace kelo::testing {
namespace {

// Each test gets a new fixture object, so the app and the temporary folder of one test are not
// shared with the next.
class Commands : public TempDirTest {
protected:
    TestApp app;
    std::shared_ptr<host::CallOutcome> call(const std::string& name, Value args) { return app.call(name, std::move(args)); }
};

TEST_F(Commands, ArgumentsAreReadInOrderAndRejectedBeforeAnyWork) {
    const std::string file = at("f.txt");
    struct Case {
        const char* command;
        Value args;
        std::string rejection;
    };
    // The expected texts name the argument by its key and the command. In the third case both
    // arguments have the wrong type and the text names path, which shows that reading stops at the
    // first bad one. The string "yes" is not converted to a boolean, nor is -1 wrapped to a large
    // unsigned number.
    const Case cases[] = {
        {"write_file", {{"content", "x"}}, "invalid args `path` for command `write_file`: command write_file missing required key path"},
        {"write_file", {{"path", file}}, "invalid args `content` for command `write_file`: command write_file missing required key content"},
        {"write_file", {{"path", 7}, {"content", 1}}, "invalid args `path` for command `write_file`: invalid type: integer `7`, expected a string"},
        {"edit_file", {{"path", file}, {"oldString", "a"}, {"newString", "b"}, {"replaceAll", "yes"}},
         "invalid args `replaceAll` for command `edit_file`: invalid type: string \"yes\", expected a boolean"},
        {"edit_file", {{"path", file}, {"newString", "b"}}, "invalid args `oldString` for command `edit_file`: command edit_file missing required key oldString"},
        {"prewarm_file", {{"path", file}, {"maxBytes", -1}}, "invalid args `maxBytes` for command `prewarm_file`: invalid value: integer `-1`, expected u64"},
        {"agent_glob", {{"path", dir.string()}}, "invalid args `pattern` for command `agent_glob`: command agent_glob missing required key pattern"},
        {"log_attachment_diagnostics", {{"path", file}}, "invalid args `context` for command `log_attachment_diagnostics`: command log_attachment_diagnostics missing required key context"},
    };
    // Started after the table is built and before the first call, so what it holds comes from the
    // calls.
    log::ScopedCapture capture;
    for (const auto& c : cases) {
        auto out = call(c.command, c.args);
        // Stops the test when a call has no answer yet, since the checks below would read an
        // outcome that is not filled in.
        ASSERT_TRUE(out->done) << c.command;
        EXPECT_FALSE(out->ok) << c.command;
        EXPECT_EQ(out->value, Value(c.rejection)) << c.command;
    }
    // Several cases carry this path, write_file among them, so its absence shows that the
    // rejection came before the write.
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(capture.records().empty());  // a rejected call writes no record
}

TEST_F(Commands, ResultsAreEncodedByKind) {
    // Neither folder exists yet; write_file has to make both.
    const std::string file = at("nested/dir/notes.txt");
    auto out = call("write_file", {{"path", file}, {"content", "alpha beta alpha"}});
    ASSERT_TRUE(out->ok) << out->value;
    EXPECT_EQ(out->value.dump(), "null");

    // An optional argument sent as null reads as absent.
    out = call("edit_file", {{"path", file}, {"oldString", "alpha"}, {"newString", "omega"}, {"replaceAll", nullptr}});
    ASSERT_TRUE(out->ok) << out->value;
    EXPECT_EQ(out->value, Value("OK"));
    // The text held "alpha" twice and the last one is still there: with replaceAll absent, one
    // match is replaced.
    EXPECT_EQ(get(file), "omega beta alpha");

    out = call("prewarm_file", {{"path", file}, {"maxBytes", 1000}});
    ASSERT_TRUE(out->ok) << out->value;
    // The number of bytes in "omega beta alpha", 5 + 1 + 4 + 1 + 5 = 16, well under the limit of
    // 1000.
    EXPECT_EQ(out->value.dump(), "16");

    out = call("agent_glob", {{"pattern", "*.none"}, {"path", dir.string()}});
    ASSERT_TRUE(out->ok) << out->value;
    EXPECT_EQ(out->value.dump(), "\"\"");  // the empty text, not null

    out = call("agent_list_dir", {{"path", at("nested/dir")}});
    ASSERT_TRUE(out->ok) << out->value;
    // The size is right-aligned in twelve columns, so "16" has ten spaces of padding besides the
    // one after "file".
    EXPECT_EQ(out->value, Value("file           16  notes.txt"));

    out = call("edit_file", {{"path", file}, {"oldString", "gamma"}, {"newString", "x"}});
    EXPECT_FALSE(out->ok);
    // A failing command puts its text in the same value field that holds a result; ok tells the
    // two apart.
    EXPECT_EQ(out->value, Value("old_string not found in file"));
}

// A JSON "\u0000" must not cut a path short and reach the file named by its start.
TEST_F(Commands, PathsWithANulAreRefused) {
    put(at("a"), "original");
    fs::create_directory(at("d"));
    // The NUL is added as a string of length one because a literal "\0b" would be read as a C
    // string and add nothing. A file "a" does exist, so a path cut at the NUL would reach it.
    const std::string cut = at("a") + std::string(1, '\0') + "b";
    const std::string cut_dir = at("d") + std::string(1, '\0') + "b";
    const std::string nul = "file name contained an unexpected NUL byte";
    struct Case {
        const char* command;
        Value args;
        std::string rejection;
    };
    // agent_list_dir is the one command here that puts the path, NUL included, before the reason.
    const Case cases[] = {
        {"write_file", {{"path", cut}, {"content", "x"}}, nul},
        {"edit_file", {{"path", cut}, {"oldString", "original"}, {"newString", "x"}}, nul},
        {"file_size", {{"path", cut}}, nul},
        {"read_file_base64", {{"path", cut}}, nul},
        {"detect_local_path_kind", {{"path", cut}}, nul},
        {"prewarm_file", {{"path", cut}, {"maxBytes", 100}}, nul},
        {"agent_glob", {{"pattern", "*"}, {"path", cut_dir}}, nul},
        {"agent_list_dir", {{"path", cut_dir}}, cut_dir + ": " + nul},
    };
    for (const auto& c : cases) {
        auto out = call(c.command, c.args);
        EXPECT_FALSE(out->ok) << c.command;
        EXPECT_EQ(out->value, Value(c.rejection)) << c.command;
    }
    EXPECT_EQ(get(at("a")), "original");
    // Just "a" and "d", made above, so no call left a new entry behind.
    EXPECT_EQ(entry_count(dir.string()), 2u);
}

// A path far longer than any the system takes is quoted, not echoed whole;
// the first of its bytes still say what it was.
TEST_F(Commands, HugePathsAreQuotedInFailureTexts) {
    const std::string huge = dir.string() + "/" + std::string(1000000, 'p');
    // The count in the mark is that of the whole path, not of the part left out.
    const std::string cut = fmt::format("\u2026 (cut, {} bytes in all)", huge.size());
    const std::pair<const char*, Value> cases[] = {
        {"agent_list_dir", {{"path", huge}}},
        {"agent_open", {{"target", huge}}},
        {"pdf_page_count", {{"path", huge}}},
        {"pdf_extract_text", {{"path", huge}, {"start", 1}, {"end", 1}}},
        {"pdf_extract_pages", {{"path", huge}, {"start", 1}, {"end", 1}}},
    };
    for (const auto& [command, args] : cases) {
        auto out = call(command, args);
        ASSERT_FALSE(out->ok) << command;
        const std::string& text = out->value.get_ref<const std::string&>();
        // Leaves about 900 bytes beyond the 4096 quoted ones for the mark and the command's own
        // words.
        EXPECT_LT(text.size(), 5000u) << command;
        // The quoted start and the mark must be adjacent, so they are searched for as one string.
        // The message on failure shows 200 bytes to keep the log readable.
        EXPECT_NE(text.find(huge.substr(0, 4096) + cut), std::string::npos) << command << ": " << text.substr(0, 200);
    }
}

TEST_F(Commands, CallsStartedTogetherAreAnsweredEachWithItsOwn) {
    std::vector<std::shared_ptr<host::CallOutcome>> outs;
    for (int i = 0; i < 8; ++i) {
        fs::create_directories(at("d" + std::to_string(i)));
        // Folder i holds one file named after i and i bytes long, from an empty one in d0 to seven
        // bytes in d7, so an answer that went to the wrong call differs in both size and name.
        put(at("d" + std::to_string(i) + "/only" + std::to_string(i)), std::string(i, 'x'));
    }
    for (int i = 0; i < 8; ++i)
        outs.push_back(app.backend->invoke(app.core, "main", "agent_list_dir", Value{{"path", at("d" + std::to_string(i))}}));
    // The calls were all started before this loop runs the backend, and they may finish in any
    // order. It ends when the last is done or after 30 seconds.
    app.backend->run_until([&] {
        for (auto& o : outs)
            if (!o->done) return false;
        return true;
    }, std::chrono::seconds(30));
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(outs[i]->ok);
        // Compared by position, so outcome i must describe folder i: for 3 the line ends in "3
        // only3".
        EXPECT_EQ(outs[i]->value, Value(fmt::format("file {:>12}  only{}", i, i)));
    }
}

}  // namespace
}  // namespace kelo::testing
