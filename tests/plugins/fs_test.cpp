// The file-system plug-in through the real command door on the headless host:
// the Downloads folder and nothing outside it, links included.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "host/plugins/plugins.h"
#include "support/base64.h"
#include "tests/core/test_app.h"
#include "tests/plugins/plugin_test_util.h"

namespace kelo {
namespace {

using testing::TestApp;
namespace stdfs = std::filesystem;

using testing::read_text;

// Drives the file-system commands end to end and checks both their answers and what is left on
// disk. Each test starts from a fresh headless app whose home holds a Downloads folder and a
// private folder beside it, joined by one link that leaves Downloads and one that stays inside.
// Requests go through the call helper, or straight to the backend where a test needs another
// window or its own time limit. The answers are compared as exact texts or JSON, so the wording of
// a refusal is part of what is fixed here. One test goes below the commands and runs the path
// check and the open as separate steps.
class FsPlugin : public ::testing::Test {
protected:
    void SetUp() override {
        downloads = app.home + "/Downloads";
        outside = app.home + "/private";
        // The folders must exist before the files below are written: an ofstream makes no folders
        // and would fail without a word.
        stdfs::create_directories(downloads + "/sub");
        stdfs::create_directories(outside);
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // it, so the text is on disk before a command reads it.
        std::ofstream(downloads + "/sub/notes.txt") << "inside";
        std::ofstream(outside + "/secret.txt") << "secret";
        stdfs::create_directory_symlink(outside, downloads + "/out");
        stdfs::create_directory_symlink(downloads + "/sub", downloads + "/alias");
    }
    // Takes the bare command name and adds the plug-in prefix: "mkdir" is sent as
    // "plugin:fs|mkdir". The tests read ok and value from the outcome straight after it returns.
    std::shared_ptr<host::CallOutcome> call(const std::string& name, Value args) {
        return app.call("plugin:fs|" + name, std::move(args));
    }
    TestApp app;
    std::string downloads, outside;
};

TEST_F(FsPlugin, ReadsOnlyWhatLiesInTheDownloadsFolder) {
    struct Case {
        const char* what;
        std::string path;
        std::optional<std::string> text;  // none: refused
    };
    // The dot-dot path resolves to private/secret.txt, a file that exists, so only the scope check
    // can refuse it. "Downloads-old" begins with the text "Downloads", so a plain prefix
    // comparison would let it through; the file doesn't exist, yet the expected answer is still
    // the scope refusal.
    const std::vector<Case> cases = {
        {"inside", downloads + "/sub/notes.txt", "inside"},
        {"a link that stays inside", downloads + "/alias/notes.txt", "inside"},
        {"dot-dot out", downloads + "/sub/../../private/secret.txt", std::nullopt},
        {"a link pointing out", downloads + "/out/secret.txt", std::nullopt},
        {"beside the folder", app.home + "/Downloads-old/x.txt", std::nullopt},
        {"relative", "Downloads/sub/notes.txt", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto out = call("read_text_file", Value{{"path", c.path}});
        if (c.text) {
            EXPECT_TRUE(out->ok) << out->value;
            EXPECT_EQ(out->value, *c.text);
        } else {
            EXPECT_FALSE(out->ok);
            // The refusal repeats the path as the caller wrote it, not its resolved form.
            EXPECT_EQ(out->value, "forbidden path: " + c.path);
        }
    }
    // read_file answers with base64 text, unlike read_text_file, so the bytes are decoded before
    // they are compared.
    auto bytes = call("read_file", Value{{"path", downloads + "/sub/notes.txt"}});
    ASSERT_TRUE(bytes->ok);
    EXPECT_EQ(*support::base64_decode(bytes->value.get<std::string>()), "inside");
    // The same file was just read successfully, so this refusal depends on the calling window
    // "pet" and not on the path.
    auto pet = app.backend->invoke(app.core, "pet", "plugin:fs|read_file", Value{{"path", downloads + "/sub/notes.txt"}});
    app.backend->run_until([&] { return pet->done; }, std::chrono::seconds(5));
    EXPECT_EQ(pet->value, "Command plugin:fs|read_file not allowed by ACL");
}

TEST_F(FsPlugin, ALinkSwappedInAfterTheCheckIsNotFollowed) {
    // The result holds an open root and a path relative to it. The open below uses this pair and
    // not the absolute path, so it starts from the folder that was checked.
    auto scoped = host::plugins::resolve_in_downloads(app.handle(), downloads + "/sub/notes.txt");
    ASSERT_TRUE(scoped.ok()) << scoped.error();
    EXPECT_EQ(scoped->relative, "sub/notes.txt");
    // Between the check and the open the folder becomes a link to a folder with the same file name.
    std::ofstream(outside + "/notes.txt") << "secret";
    // Renaming keeps the real folder and frees its name for the link. If links were followed,
    // "sub/notes.txt" would now reach private/notes.txt, which holds "secret".
    stdfs::rename(downloads + "/sub", downloads + "/sub.real");
    stdfs::create_directory_symlink(outside, downloads + "/sub");
    const int fd = host::plugins::open_beneath(scoped->root->get(), scoped->relative, O_RDONLY, 0);
    EXPECT_LT(fd, 0);
    // ELOOP shows that the open stopped at the link. A missing file can't explain the failure,
    // because the link's target has a notes.txt. errno is read before any later system call can
    // change it.
    EXPECT_EQ(errno, ELOOP);
    // EXPECT doesn't end the test, so a descriptor that was opened against expectation still has
    // to be closed.
    if (fd >= 0) ::close(fd);
    // Through the command the canonical form now lies outside: refused as well.
    auto out = call("read_text_file", Value{{"path", downloads + "/sub/notes.txt"}});
    EXPECT_FALSE(out->ok);
}

TEST_F(FsPlugin, WritesMakesFoldersAndLists) {
    const std::string file = downloads + "/new/deep/a.bin";
    auto flat = call("mkdir", Value{{"path", downloads + "/new/deep"}});
    EXPECT_FALSE(flat->ok);  // the parent is missing and the call is not recursive
    auto made = call("mkdir", Value{{"path", downloads + "/new/deep"}, {"options", {{"recursive", true}}}});
    ASSERT_TRUE(made->ok) << made->value;
    // write_file takes an array of byte values, while write below takes text.
    auto written = call("write_file", Value{{"path", file}, {"data", Value::array({1, 2, 3})}});
    ASSERT_TRUE(written->ok) << written->value;
    auto appended = call("write", Value{{"path", file}, {"data", "xy"}, {"options", {{"append", true}}}});
    ASSERT_TRUE(appended->ok) << appended->value;
    // Three bytes and then two appended. The escape \x03 ends before "x", which is no hex digit,
    // so the literal is five bytes long.
    EXPECT_EQ(read_text(file), std::string("\x01\x02\x03xy"));
    // createNew must fail on an existing file and leave it alone: had the single byte 9 replaced
    // the content, the size of 5 expected further down would not hold.
    auto again = call("write_file", Value{{"path", file}, {"data", Value::array({9})}, {"options", {{"createNew", true}}}});
    EXPECT_FALSE(again->ok);
    EXPECT_EQ(again->value, file + ": File exists (os error 17)");
    auto through_link = call("write", Value{{"path", downloads + "/out/planted.txt"}, {"data", "x"}});
    EXPECT_FALSE(through_link->ok);
    // A refusal alone isn't enough; the file must not have been made through the link either.
    EXPECT_FALSE(stdfs::exists(outside + "/planted.txt"));

    auto exists = call("exists", Value{{"path", file}});
    EXPECT_EQ(exists->value, true);
    auto missing = call("exists", Value{{"path", downloads + "/nothing"}});
    EXPECT_EQ(missing->value, false);
    // open answers with a description of the file. The whole object is compared, so an extra or
    // missing key fails too.
    auto opened = call("open", Value{{"path", file}, {"options", {{"read", true}}}});
    EXPECT_EQ(opened->value, (Value{{"isFile", true}, {"isDirectory", false}, {"size", 5}}));

    auto listed = call("read_dir", Value{{"path", downloads}});
    ASSERT_TRUE(listed->ok) << listed->value;
    // Keyed by name because the order of a directory listing isn't fixed.
    std::map<std::string, Value> by_name;
    for (const auto& e : listed->value) by_name[e["name"].get<std::string>()] = e;
    // "deep" isn't counted: the listing covers one level only.
    EXPECT_EQ(by_name.size(), 4u);  // sub, out, alias, new
    EXPECT_EQ(by_name["out"]["isSymlink"], true);
    // The entry describes the link itself, so it isn't a directory although its target is one.
    EXPECT_EQ(by_name["out"]["isDirectory"], false);
    EXPECT_EQ(by_name["sub"]["isDirectory"], true);
}

// A pipe in the folder is refused at once, whether or not a reader waits on
// it; a write never blocks a worker for good, and the reader gets nothing.
TEST_F(FsPlugin, WritesToAPipeAreRefusedAtOnce) {
    const std::string pipe = downloads + "/pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const std::string refusal = pipe + ": " + file_ops::kNotRegular;
    // Both states matter because a plain open of a pipe for writing blocks while there is no
    // reader and succeeds once there is one.
    for (const bool reader_waits : {false, true}) {
        SCOPED_TRACE(reader_waits ? "a reader waits" : "no reader");
        // O_NONBLOCK lets the reading end open at once with no writer present; without it the test
        // itself would block here.
        file_ops::UniqueFd reader(reader_waits ? ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK) : -1);
        const std::pair<std::string, Value> writes[] = {
            {"write", Value{{"path", pipe}, {"data", "x"}}},
            {"write_file", Value{{"path", pipe}, {"data", Value::array({1})}}},
            {"open", Value{{"path", pipe}, {"options", {{"write", true}}}}},
        };
        for (const auto& [name, args] : writes) {
            // Invoked directly so that the wait has its own limit and a hang is reported with the
            // command's name.
            auto out = app.backend->invoke(app.core, "main", "plugin:fs|" + name, args);
            // A bound against a hang only.
            ASSERT_TRUE(app.backend->run_until([&] { return out->done; }, std::chrono::seconds(10))) << name << " hangs";
            EXPECT_FALSE(out->ok) << name;
            EXPECT_EQ(out->value, refusal) << name;
        }
        if (reader_waits) {
            char c;
            // A read gives 0 when no writer is there and -1 when one is but has sent nothing; 1
            // would mean that a byte got through.
            EXPECT_LE(::read(reader.get(), &c, 1), 0);
        }
    }
    // Reading a pipe is refused with the same text as writing to it.
    auto read = call("read_file", Value{{"path", pipe}});
    EXPECT_EQ(read->value, refusal);
}

// A name that ends in "/" or "/." is a folder's: every write, open and
// create of it is refused with the open's own reason and makes nothing; a
// folder's name still makes a folder.
TEST_F(FsPlugin, ANameEndingInASlashIsAFoldersName) {
    const std::string notes = downloads + "/sub/notes.txt";
    const Value create_and_write = Value{{"write", true}, {"create", true}};
    struct Case {
        const char* command;
        std::string path;
        Value args;
        const char* refusal;  // nullptr: done
    };
    // The expected reason depends on whether the call may create. "f.txt/" gives error 21 when it
    // may and 2 when it may not. "f.txt/." needs f.txt to be a folder already, so it gives 2 while
    // the name is missing and 20 where a file has it, as with notes.txt.
    const std::vector<Case> cases = {
        {"write", downloads + "/f.txt/", Value{{"data", "x"}}, "Is a directory (os error 21)"},
        {"write_file", downloads + "/f.txt/", Value{{"data", Value::array({1})}}, "Is a directory (os error 21)"},
        {"write", downloads + "/f.txt//", Value{{"data", "x"}}, "Is a directory (os error 21)"},
        {"write", downloads + "/f.txt/.", Value{{"data", "x"}}, "No such file or directory (os error 2)"},
        {"write_file", downloads + "/f.txt/./", Value{{"data", Value::array({1})}},
         "No such file or directory (os error 2)"},
        {"open", downloads + "/f.txt/", Value{{"options", create_and_write}}, "Is a directory (os error 21)"},
        {"open", downloads + "/f.txt/", Value{{"options", {{"write", true}, {"createNew", true}}}},
         "Is a directory (os error 21)"},
        {"open", downloads + "/f.txt/", Value{{"options", {{"write", true}}}}, "No such file or directory (os error 2)"},
        // An existing file's name with a slash names no file.
        {"write", notes + "/", Value{{"data", "x"}}, "Is a directory (os error 21)"},
        {"write", notes + "/.", Value{{"data", "x"}}, "Not a directory (os error 20)"},
        {"open", notes + "/", Value{{"options", {{"write", true}, {"truncate", true}}}}, "Not a directory (os error 20)"},
        {"open", notes + "/", Value{{"options", {{"read", true}}}}, "Not a directory (os error 20)"},
        {"read_text_file", notes + "/", Value::object(), "Not a directory (os error 20)"},
        // A folder's name, with or without its slash.
        {"write", downloads + "/sub/", Value{{"data", "x"}}, "Is a directory (os error 21)"},
        {"open", downloads + "/sub/.", Value{{"options", {{"read", true}}}}, nullptr},
        {"mkdir", downloads + "/made/", Value::object(), nullptr},
        {"mkdir", downloads + "/made/deeper/./", Value{{"options", {{"recursive", true}}}}, nullptr},
        // The control: a plain name is a file's.
        {"write", downloads + "/g.txt", Value{{"data", "x"}}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.path);
        Value args = c.args;
        // The path is added here so that each row states it once and the expected message can be
        // built from the same text, trailing slashes included.
        args["path"] = c.path;
        auto out = call(c.command, args);
        if (c.refusal) {
            EXPECT_FALSE(out->ok);
            EXPECT_EQ(out->value, c.path + ": " + c.refusal);
        } else {
            EXPECT_TRUE(out->ok) << out->value;
        }
    }
    EXPECT_FALSE(stdfs::exists(downloads + "/f.txt"));
    // The rows above tried to write to this file and to truncate it under its slashed name; its
    // content must have survived.
    EXPECT_EQ(read_text(notes), "inside");
    EXPECT_TRUE(stdfs::is_directory(downloads + "/sub"));
    EXPECT_TRUE(stdfs::is_directory(downloads + "/made/deeper"));
    EXPECT_EQ(read_text(downloads + "/g.txt"), "x");
}

// The mode option keeps the permission bits only: no set-user-id,
// set-group-id or sticky bit reaches a file or folder.
TEST_F(FsPlugin, ModesKeepOnlyThePermissionBits) {
    // The umask would clear bits of its own: under 022 a requested 0777 arrives as 0755. Zero
    // makes the result depend on the command alone. It is process-wide, so the old value is put
    // back at the end.
    const mode_t saved = ::umask(0);
    struct Case {
        const char* command;
        std::string path;
        Value extra;
    };
    const std::vector<Case> cases = {
        {"write_file", downloads + "/a.bin", Value{{"data", Value::array({1})}}},
        {"write", downloads + "/b.txt", Value{{"data", "x"}}},
        {"open", downloads + "/c.txt", Value::object()},
        {"mkdir", downloads + "/d", Value::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        Value args = c.extra;
        args["path"] = c.path;
        // 07777 asks for the permission bits 0777 plus the three special bits. All the commands
        // get the same options; open needs create and write to make its file.
        args["options"] = Value{{"mode", 07777u}, {"create", true}, {"write", true}};
        auto out = call(c.command, args);
        ASSERT_TRUE(out->ok) << out->value;
        struct stat st {};
        ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
        // Masking with 07777 and not 0777 keeps the special bits in the comparison, so one that
        // slipped through is seen.
        EXPECT_EQ(st.st_mode & 07777, 0777u) << std::oct << (st.st_mode & 07777);
    }
    ::umask(saved);
}

TEST_F(FsPlugin, ReadsTextLineByLine) {
    // Covers a plain line end, a CR LF pair, an empty line and a last line without an end. The CR
    // must be dropped, and the empty line and the unfinished one must both be delivered.
    std::ofstream(downloads + "/lines.txt") << "one\ntwo\r\n\nthree";
    auto rid = call("read_text_file_lines", Value{{"path", downloads + "/lines.txt"}});
    ASSERT_TRUE(rid->ok) << rid->value;
    std::vector<std::string> lines;
    for (;;) {
        auto next = call("read_text_file_lines_next", Value{{"rid", rid->value}});
        ASSERT_TRUE(next->ok) << next->value;
        // The answer with done set ends the loop before its line is read.
        if (next->value["done"].get<bool>()) break;
        lines.push_back(next->value["line"].get<std::string>());
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "three"}));
    // Reaching the end releases the resource id, so one more call with it fails instead of
    // answering done again.
    auto gone = call("read_text_file_lines_next", Value{{"rid", rid->value}});
    EXPECT_FALSE(gone->ok);
}

TEST_F(FsPlugin, WatchReportsChangesUntilUnwatched) {
    auto window = app.backend->headless_window(app.core, "main");
    const std::uint32_t channel = window->open_channel();
    // The page's side of a channel is passed as the text "__CHANNEL__:" followed by its number;
    // the events then appear among that window's channel messages.
    auto rid = call("watch", Value{{"paths", Value::array({downloads + "/sub"})},
                                   {"onEvent", fmt::format("__CHANNEL__:{}", channel)}});
    ASSERT_TRUE(rid->ok) << rid->value;
    // Searches every message so far and removes none, so extra events and their order don't
    // matter.
    auto seen = [&](const std::string& type, const std::string& path) {
        for (const auto& m : window->channel_messages(channel)) {
            const Value& v = std::get<Value>(m);
            if (v["type"] == type && v["paths"][0] == path) return true;
        }
        return false;
    };
    auto wait_for = [&](const std::string& type, const std::string& path) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!seen(type, path) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Looks once more after the deadline, so an event that arrived during the last sleep still
        // counts.
        return seen(type, path);
    };
    std::ofstream(downloads + "/sub/fresh.txt") << "x";
    EXPECT_TRUE(wait_for("create", downloads + "/sub/fresh.txt"));
    EXPECT_TRUE(wait_for("modify", downloads + "/sub/fresh.txt"));
    stdfs::remove(downloads + "/sub/fresh.txt");
    EXPECT_TRUE(wait_for("remove", downloads + "/sub/fresh.txt"));

    auto stopped = call("unwatch", Value{{"rid", rid->value}});
    EXPECT_TRUE(stopped->ok);
    auto again = call("unwatch", Value{{"rid", rid->value}});
    EXPECT_FALSE(again->ok);
    EXPECT_EQ(again->value, "no watch with the resource id " + rid->value.dump());
    // Counted after the watch has stopped, so the comparison below concerns late.txt alone.
    const std::size_t before = window->channel_messages(channel).size();
    std::ofstream(downloads + "/sub/late.txt") << "x";
    // An absent event can't be waited for, so a fixed pause gives a stray one time to arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(window->channel_messages(channel).size(), before);

    // The link lies in Downloads but its target doesn't, so watching it is refused. No onEvent is
    // given, and the path refusal is still the answer.
    auto outside_watch = call("watch", Value{{"paths", Value::array({downloads + "/out"})}});
    EXPECT_FALSE(outside_watch->ok);
    EXPECT_EQ(outside_watch->value, "forbidden path: " + downloads + "/out");
}

}  // namespace
}  // namespace kelo
