// kelo-invoke as a person or a script uses it: help, the command list,
// arguments from a file, and several calls from standard input in one process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "context/permissions.h"
#include "host/plugins/command_args.h"
#include "lib/dispatch.h"
#include "support/json.h"
#include "support/utf8.h"
#include "tests/plugins/loopback_server.h"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using kelo::Value;

// The code of a run that did not end within its limit.
constexpr int kTimedOut = -2;

struct Outcome {
    int code = -1;
    std::string out, err;
    long peak_kb = 0;  // the child's own peak resident size
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

class InvokeTool : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "kelo-invoke-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // With a limit, a child that has not ended by then is killed, and the
    // outcome's code is kTimedOut.
    Outcome run(std::vector<std::string> args, const std::string& input = "",
                std::optional<std::chrono::seconds> limit = std::nullopt) {
        write_file(dir_ / "in", input);
        std::vector<std::string> argv{KELO_INVOKE_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string item = *e;
            if (item.rfind("HOME=", 0) == 0 || item.rfind("XDG_", 0) == 0) continue;
            env.push_back(item);
        }
        env.push_back("HOME=" + (dir_ / "home").string());
        std::vector<char*> cenv;
        for (auto& e : env) cenv.push_back(e.data());
        cenv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, (dir_ / "in").c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
        pid_t pid = -1;
        Outcome r;
        const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, cargv.data(), cenv.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) return r;
        bool timed_out = false;
        if (limit) {
            const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
            pollfd end{ended, POLLIN, 0};
            if (ended >= 0 && ::poll(&end, 1, static_cast<int>(limit->count() * 1000)) == 0) {
                timed_out = true;
                ::kill(pid, SIGKILL);
            }
            if (ended >= 0) ::close(ended);
        }
        int status = 0;
        rusage usage{};
        ::wait4(pid, &status, 0, &usage);
        r.code = timed_out ? kTimedOut : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = read_file(dir_ / "out");
        r.err = read_file(dir_ / "err");
        r.peak_kb = usage.ru_maxrss;
        return r;
    }

    fs::path dir_;
};

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

TEST_F(InvokeTool, HelpAndTheCommandListFromTheDispatchersTable) {
    for (const char* flag : {"--help", "-h"}) {
        auto help = run({flag});
        EXPECT_EQ(help.code, 0) << flag;
        EXPECT_EQ(help.out.rfind("usage: kelo-invoke NAME [JSON | @FILE]\n", 0), 0u) << help.out;
        EXPECT_NE(help.out.find("--list"), std::string::npos);
    }
    auto bare = run({});
    EXPECT_EQ(bare.code, 2);
    EXPECT_EQ(bare.err.rfind("usage: ", 0), 0u);
    EXPECT_EQ(run({"--bogus"}).code, 2);

    auto list = run({"--list"});
    ASSERT_EQ(list.code, 0) << list.err;
    const auto rows = lines(list.out);
    // The program's own commands, then every plug-in and shell command that
    // the permission tables admit.
    const auto permissions = kelo::context::build_permission_authority();
    ASSERT_EQ(rows.size(), kelo::app::command_count() + permissions.allow_table.size());
    for (std::size_t i = 0; i < kelo::app::command_count(); ++i) {
        const auto& c = kelo::app::command_at(i);
        std::istringstream row(rows[i]);
        std::string name, mode;
        row >> name >> mode;
        std::string args;
        std::getline(row >> std::ws, args);
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(mode, c.mode == kelo::app::Mode::Sync ? "sync" : "async") << name;
        EXPECT_EQ(args, c.args) << name;
    }
    // Each plug-in row: its name, "plugin", its arguments from the plug-ins'
    // table and the windows that may call it.
    auto plugin = permissions.allow_table.begin();
    for (std::size_t i = kelo::app::command_count(); i < rows.size(); ++i, ++plugin) {
        const std::string& name = plugin->first;
        ASSERT_EQ(rows[i].substr(0, rows[i].find(' ')), name);
        const auto args = kelo::host::plugins::command_args(name);
        ASSERT_TRUE(args) << name;
        const std::string expected = fmt::format("{:<34} plugin {}{}windows: ", name, *args, args->empty() ? "" : "; ");
        EXPECT_EQ(rows[i].substr(0, expected.size()), expected);
    }
    EXPECT_EQ(rows.front(), "greet                              sync  name: string");
    for (const char* row : {
             "plugin:app|version                 plugin windows: main, notification, pet",
             "plugin:fs|read_file                plugin path: string; windows: main, notification",
             "plugin:window|set_size             plugin label?: string, width: number, height: number; windows: main, "
             "notification",
             "plugin:event|unlisten              plugin event: string, eventId: u32; windows: main, notification, pet",
         })
        EXPECT_NE(list.out.find(std::string("\n") + row + "\n"), std::string::npos) << row;
    EXPECT_NE(list.out.find("\nread_file_text                     async path: string, offset?: u64, limit?: u64\n"),
              std::string::npos);
}

// The plug-ins' table of arguments and the permission tables name the same
// commands, so that neither can gain or lose one alone.
TEST(PluginCommandArgs, NameExactlyTheCommandsThePermissionTablesGrant) {
    const auto permissions = kelo::context::build_permission_authority();
    for (const auto& [name, grants] : permissions.allow_table)
        EXPECT_TRUE(kelo::host::plugins::command_args(name)) << name << " has no entry in host/plugins/command_args.cpp";
    for (const auto& entry : kelo::host::plugins::command_arg_table()) {
        const std::string name(entry.name);
        EXPECT_TRUE(permissions.allow_table.count(name)) << name << " is granted by no permission table";
        EXPECT_EQ(kelo::host::plugins::command_args(name), entry.args) << name;
    }
    EXPECT_FALSE(kelo::host::plugins::command_args("plugin:fs|read"));
    EXPECT_FALSE(kelo::host::plugins::command_args(""));
}

TEST_F(InvokeTool, ArgumentsFromAFileBeyondTheCommandLineLimit) {
    // 300 KiB: more than one command-line argument may hold.
    const std::string name(300 * 1024, 'n');
    write_file(dir_ / "big.json", Value{{"name", name}}.dump());
    auto big = run({"greet", "@big.json"});
    ASSERT_EQ(big.code, 0) << big.err.substr(0, 300);
    EXPECT_EQ(big.out, Value("Hello, " + name + "! You've been greeted from the native side of Kelo.").dump() + "\n");

    struct Case {
        const char* arg;
        int code;
        const char* err;
    };
    write_file(dir_ / "bad.json", "{\"name\":");
    const Case cases[] = {
        {"@missing.json", 2, "kelo-invoke: cannot read missing.json: No such file or directory\n"},
        {"@bad.json", 2, "kelo-invoke: the arguments are not JSON: {\"name\":\n"},
        {"{x", 2, "kelo-invoke: the arguments are not JSON: {x\n"},
        {"{\"name\":1}", 1, "invalid args `name` for command `greet`: invalid type: integer `1`, expected a string\n"},
    };
    for (const auto& c : cases) {
        auto r = run({"greet", c.arg});
        EXPECT_EQ(r.code, c.code) << c.arg;
        EXPECT_EQ(r.err, c.err) << c.arg;
        EXPECT_EQ(r.out, "") << c.arg;
    }
}

TEST_F(InvokeTool, DeepArgumentsAreRefusedNeverACrash) {
    for (std::size_t depth : {100u, 1000u, 10000u, 100000u}) {
        write_file(dir_ / "deep.json", "{\"name\":" + std::string(depth, '[') + std::string(depth, ']') + "}");
        auto r = run({"greet", "@deep.json"});
        EXPECT_EQ(r.code, 1) << depth;
        if (depth < 512) {
            EXPECT_EQ(r.err, "invalid args `name` for command `greet`: invalid type: sequence, expected a string\n");
        } else {
            EXPECT_EQ(r.err, "kelo-invoke: the arguments are nested deeper than 512 levels\n") << depth;
        }
    }
}

TEST_F(InvokeTool, SeveralCallsFromStandardInputInOneProcess) {
    write_file(dir_ / "lang.json", R"({"language":"de","persist":true})");
    const char input[] =
        "set_app_language @lang.json\n"
        "\n"
        "get_app_language\n"
        "greet {\"name\": \"Ada\"}\r\n"
        "greet {\"name\": 1}\n"
        "no_such_command {}\n"
        "greet {oops\n"
        "  set_app_setting   {\"key\":\"tutor_voice\",\"value\":\"warm\"}  \n"
        "# greet {\"name\": 2}\n"
        "  \t\n"
        "   # no_such_command\n"
        "get_app_settings\n"
        "no\0such {}\n"
        "greet {\"name\": \"a\0b\"}\n"
        "greet {\"name\": \"Bo\"}\n"
        " # a comment \0 with a NUL byte\n";
    auto r = run({"-"}, std::string(input, sizeof input - 1));
    EXPECT_EQ(r.code, 1);
    // One line of output per answered call, in order; state carries over.
    const auto out = lines(r.out);
    ASSERT_EQ(out.size(), 6u) << r.out << r.err;
    EXPECT_EQ(out[1], "\"de\"");
    EXPECT_EQ(out[2], "\"Hello, Ada! You've been greeted from the native side of Kelo.\"");
    EXPECT_EQ(out[3], "null");
    EXPECT_NE(out[4].find("\"tutor_voice\":\"warm\""), std::string::npos) << out[4];
    EXPECT_EQ(out[5], "\"Hello, Bo! You've been greeted from the native side of Kelo.\"");
    // Rejections carry the number of their line.
    std::vector<std::string> rejections;
    for (const auto& l : lines(r.err))
        if (l.find("event ") == std::string::npos) rejections.push_back(l);
    EXPECT_EQ(rejections,
              (std::vector<std::string>{
                  "5: invalid args `name` for command `greet`: invalid type: integer `1`, expected a string",
                  "6: Command no_such_command not found", "7: the arguments are not JSON: {oops",
                  // Comment and blank lines are skipped but counted, whatever they
                  // hold; any other line with a NUL byte is refused as such,
                  // wherever the byte is.
                  "13: line 13 holds a NUL byte", "14: line 14 holds a NUL byte"}));
    for (const char c : r.err) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 && c != '\n') << int(c);

    auto clean = run({"-"}, "greet {\"name\":\"a\"}\ngreet {\"name\":\"b\"}\n");
    EXPECT_EQ(clean.code, 0) << clean.err;
    EXPECT_EQ(lines(clean.out).size(), 2u);
}

// A pipe at the log file's name stops no call: the open of the log waits on
// nothing, the call answers, and standard error says once that the file is
// not written.
TEST_F(InvokeTool, APipeAtTheLogFilesNameHoldsUpNoCall) {
    const fs::path logs = dir_ / "home" / ".local" / "share" / "ai.velnor.kelo-agent" / "logs";
    fs::create_directories(logs);
    const fs::path log_file = logs / "kelo-agent.log";
    ASSERT_EQ(::mkfifo(log_file.c_str(), 0600), 0);
    auto r = run({"-"}, "plugin:os|platform\nplugin:os|platform\n", std::chrono::seconds(60));
    ASSERT_NE(r.code, kTimedOut) << "a call waited on the pipe";
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(lines(r.out), (std::vector<std::string>{"\"linux\"", "\"linux\""})) << r.err;
    const std::string said = "the log file " + log_file.string() + " is not written: it is not a regular file";
    const auto err_lines = lines(r.err);
    EXPECT_EQ(std::count(err_lines.begin(), err_lines.end(), said), 1) << r.err;
    EXPECT_TRUE(fs::is_fifo(log_file));
}

// What kelo-invoke writes on standard error from outside (a command name, an
// argument, a path, a server's reply) is escaped as the log escapes it: no
// control character, line separator or bidirectional control reaches the
// terminal.
TEST_F(InvokeTool, TextFromOutsideReachesStandardErrorEscaped) {
    using namespace std::string_literals;
    kelo::testing::LoopbackServer server;
    server.server.Post("/upload", [](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        res.set_content("bad\x1b[31m\xe2\x80\xa8red\0end"s, "text/plain; charset=utf-8");
    });
    server.start();
    write_file(dir_ / "notes.txt", "some notes");
    const Value upload{{"path", (dir_ / "notes.txt").string()},
                       {"url", server.url("/upload")},
                       {"grant", "g"},
                       {"name", "notes.txt"},
                       {"sessionId", "s"}};
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string err;  // the tool's messages on standard error
    };
    const Case cases[] = {
        {{"no\x1b]0;title\x07such\v\f\xc2\x85\xe2\x80\xa8\xe2\x80\xae\\cmd"}, "",
         "Command no\\u{1b}]0;title\\u{7}such\\u{b}\\u{c}\\u{85}\\u{2028}\\u{202e}\\\\cmd not found\n"},
        {{"greet", "\x1b[2J\xc2\x9b" "1m\f{"}, "",
         "kelo-invoke: the arguments are not JSON: \\u{1b}[2J\\u{9b}1m\\u{c}{\n"},
        {{"greet", "@mis\x1b[2Jsing"}, "", "kelo-invoke: cannot read mis\\u{1b}[2Jsing: No such file or directory\n"},
        {{"live_upload_material", upload.dump()}, "", "500: bad\\u{1b}[31m\\u{2028}red\\u{0}end\n"},
        {{"-"}, "# \x1b[2J\0\ngreet \x1b[2J{\nno\x1b[2Jsuch {}\n"s,
         "2: the arguments are not JSON: \\u{1b}[2J{\n3: Command no\\u{1b}[2Jsuch not found\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        auto r = run(c.args, c.input);
        EXPECT_NE(r.code, 0);
        EXPECT_EQ(r.out, "");
        // The messages alone: not the log's records or the events emitted
        // (the upload's progress), which the byte checks below cover.
        std::string own;
        for (const auto& l : lines(r.err))
            if (l.rfind("[", 0) != 0 && l.rfind("event ", 0) != 0) own += l + "\n";
        EXPECT_EQ(own, c.err);
        for (std::size_t i = 0; i < r.err.size(); ++i) {
            const auto b = static_cast<unsigned char>(r.err[i]);
            EXPECT_FALSE(b < 0x20 && b != '\n') << "control byte " << int(b) << " at " << i;
            EXPECT_FALSE(b == 0xc2 && i + 1 < r.err.size() && (static_cast<unsigned char>(r.err[i + 1]) & 0xe0) == 0x80)
                << "C1 at " << i;
        }
        EXPECT_EQ(r.err.find("\xe2\x80\xa8"), std::string::npos);
        EXPECT_EQ(r.err.find("\xe2\x80\xae"), std::string::npos);
    }
    // An event's payload is shown as JSON that reads the same, with JSON's
    // escapes for what could drive the terminal; other text stays as it is.
    const Value emit{{"event", "shown"}, {"payload", "a\xc2\x9b[2Jb\xe2\x80\xa8" "c\xe2\x80\xae" "d\\e\x1b\xc3\xa9"}};
    auto r = run({"plugin:event|emit", emit.dump()}, "");
    EXPECT_EQ(r.code, 0) << r.err;
    std::string shown;
    for (const auto& l : lines(r.err))
        if (l.rfind("event main shown ", 0) == 0) shown = l;
    EXPECT_EQ(shown, R"(event main shown "a\u009b[2Jb\u2028c\u202ed\\e\u001b)" "\xc3\xa9\"");
}

// Standard error is UTF-8 whatever kelo-invoke is given: a byte that is no
// UTF-8 (the 8-bit CSI 0x9B, OSC 0x9D and NEL 0x85 alone, 0xFF) is written as
// "\xhh", wherever it comes from; well-formed characters stay.
TEST_F(InvokeTool, BytesThatAreNoUtf8ReachStandardErrorEscaped) {
    const std::string bad = "\x9b\x9d\x85\xff";
    const std::string shown = "\\x9b\\x9d\\x85\\xff";
    const std::string kept = "\xc3\xa9\xe9\x80\x9a\xe7\x9f\xa5\xf0\x9f\x98\x80";  // "é通知😀"
    write_file(dir_ / "bad.json", bad + "{");
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string err;  // all of standard error
    };
    const Case cases[] = {
        {{"no" + bad + kept + "cmd"}, "", "Command no" + shown + kept + "cmd not found\n"},
        {{"greet", bad + kept + "{"}, "", "kelo-invoke: the arguments are not JSON: " + shown + kept + "{\n"},
        {{"greet", "@mis" + bad + "sing"}, "",
         "kelo-invoke: cannot read mis" + shown + "sing: No such file or directory\n"},
        {{"greet", "@bad.json"}, "", "kelo-invoke: the arguments are not JSON: " + shown + "{\n"},
        {{"-"}, "no" + bad + "such {}\ngreet " + bad + "{\ngreet @" + bad + "\n",
         "1: Command no" + shown + "such not found\n2: the arguments are not JSON: " + shown +
             "{\n3: cannot read " + shown + ": No such file or directory\n"},
    };
    for (std::size_t row = 0; row < std::size(cases); ++row) {
        const Case& c = cases[row];
        SCOPED_TRACE(::testing::Message() << "row " << row);
        auto r = run(c.args, c.input);
        EXPECT_NE(r.code, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(kelo::utf8::is_valid(r.err));
        for (std::size_t i = 0; i < r.err.size(); ++i) {
            const auto b = static_cast<unsigned char>(r.err[i]);
            EXPECT_FALSE((b < 0x20 && b != '\n') || b == 0x7f) << "control byte " << int(b) << " at " << i;
            EXPECT_FALSE(b == 0xc2 && i + 1 < r.err.size() && (static_cast<unsigned char>(r.err[i + 1]) & 0xe0) == 0x80)
                << "C1 at " << i;
        }
    }
}

TEST_F(InvokeTool, FetchCookiesLastAcrossProcesses) {
    kelo::testing::LoopbackServer server;
    server.server.Get("/login", [](const httplib::Request&, httplib::Response& res) {
        res.headers.emplace("Set-Cookie", "sid=signed-in; Max-Age=3600; Path=/; HttpOnly");
        res.headers.emplace("Set-Cookie", "tab=this-run");
    });
    server.server.Get("/me", [](const httplib::Request& req, httplib::Response& res) {
        res.set_header("X-Cookie", req.get_header_value("Cookie"));
    });
    server.start();
    const auto fetch = [&](int rid, const std::string& path) {
        return fmt::format("plugin:cors-fetch|fetch {}\nplugin:cors-fetch|fetch_send {{\"rid\":{}}}\n"
                           "plugin:cors-fetch|fetch_read_body {{\"rid\":{}}}\n",
                           Value{{"clientConfig", {{"url", server.url(path)}, {"credentials", "include"}}}}.dump(), rid,
                           rid);
    };
    // The X-Cookie header of each answered head, in order.
    const auto sent = [](const std::string& out) {
        std::vector<std::string> cookies;
        for (const auto& line : lines(out)) {
            const Value v = Value::parse(line, nullptr, false);
            if (!v.is_object() || !v.contains("headers")) continue;
            std::string cookie = "(none)";
            for (const auto& h : v["headers"])
                if (h[0] == "X-Cookie") cookie = h[1].get<std::string>();
            cookies.push_back(cookie);
        }
        return cookies;
    };

    auto first = run({"-"}, fetch(1, "/login") + fetch(2, "/me"));
    ASSERT_EQ(first.code, 0) << first.err;
    const auto first_sent = sent(first.out);
    ASSERT_EQ(first_sent.size(), 2u) << first.out;
    EXPECT_TRUE(first_sent[1] == "sid=signed-in; tab=this-run" || first_sent[1] == "tab=this-run; sid=signed-in")
        << first_sent[1];

    // A new process: the kept cookie, not the one of the first run alone.
    auto second = run({"-"}, fetch(1, "/me"));
    ASSERT_EQ(second.code, 0) << second.err;
    EXPECT_EQ(sent(second.out), std::vector<std::string>{"sid=signed-in"}) << second.out;

    const fs::path store = dir_ / "home/.local/share/ai.velnor.kelo-agent/fetch-cookies";
    struct stat st {};
    ASSERT_EQ(::stat(store.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    for (const auto& text : {first.err, second.err}) EXPECT_EQ(text.find("signed-in"), std::string::npos) << text;
}

// The lines of standard error that begin with a line number: the tool's own
// answers and the events each call emitted, not the log's records.
std::vector<std::string> numbered(const std::string& err) {
    std::vector<std::string> out;
    for (const auto& l : lines(err))
        if (!l.empty() && l[0] >= '1' && l[0] <= '9' && l.find(": ") != std::string::npos) out.push_back(l);
    return out;
}

// The process plug-in's exit code as a page sends it: an i32, or refused. A
// held-back exit reaches the page as "app:close-requested"; the restart code,
// and only it, goes ahead without one.
TEST_F(InvokeTool, ProcessExitCodesAreI32) {
    const char input[] =
        "plugin:process|exit {\"code\":6442450943}\n"
        "plugin:process|exit {\"code\":1.5}\n"
        "plugin:process|exit {\"code\":\"x\"}\n"
        "plugin:process|exit {}\n"
        "plugin:process|exit {\"code\":7}\n"
        "plugin:process|exit {\"code\":2147483647}\n"
        "plugin:process|restart {}\n";
    auto r = run({"-"}, input);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(lines(r.out), (std::vector<std::string>{"null", "null", "null", "null"})) << r.err;
    const std::string refused = "invalid args `code` for command `plugin:process|exit`: ";
    EXPECT_EQ(numbered(r.err), (std::vector<std::string>{
                                   "1: " + refused + "invalid value: integer `6442450943`, expected i32",
                                   "2: " + refused + "invalid type: floating point `1.5`, expected i32",
                                   "3: " + refused + "invalid type: string \"x\", expected i32",
                                   "4: event main app:close-requested null",
                                   "5: event main app:close-requested null",
                               }));
}

// An upload's failure reply in a legacy charset, and a file name with a NUL,
// through the tool to a loopback server.
TEST_F(InvokeTool, UploadRepliesByCharsetLabelAndNamesWithANul) {
    using namespace std::string_literals;
    kelo::testing::LoopbackServer server;
    std::atomic<int> received{0};
    server.server.Post("/upload", [&](const httplib::Request&, httplib::Response& res) {
        ++received;
        res.status = 500;
        res.set_content("\xCE\xF8\xE8\xE1\xEA\xE0", "text/plain; charset=cp1251");
    });
    server.start();
    write_file(dir_ / "notes.txt", "some notes");
    Value upload{{"path", (dir_ / "notes.txt").string()},
                 {"url", server.url("/upload")},
                 {"grant", "g"},
                 {"name", "notes.txt"},
                 {"sessionId", "s"}};
    // The tool's answer alone: not the log's records or the progress events.
    auto answer = [](const std::string& err) {
        std::string own;
        for (const auto& l : lines(err))
            if (l.rfind("[", 0) != 0 && l.rfind("event ", 0) != 0) own += l + "\n";
        return own;
    };
    auto cp1251 = run({"live_upload_material", upload.dump()});
    EXPECT_EQ(cp1251.code, 1);
    EXPECT_EQ(answer(cp1251.err), "500: Ошибка\n") << cp1251.err;
    EXPECT_EQ(received.load(), 1);

    upload["name"] = "evil\0.exe"s;
    auto nul = run({"live_upload_material", upload.dump()});
    EXPECT_EQ(nul.code, 1);
    EXPECT_EQ(answer(nul.err), "request failed: nul byte found in the name at position: 4\n") << nul.err;
    EXPECT_EQ(nul.err.find("event "), std::string::npos);  // no progress either
    EXPECT_EQ(received.load(), 1);  // nothing more arrived
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELO_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KELO_UNDER_ASAN 1
#endif

// Memory figures mean nothing under the address sanitizer.
#ifndef KELO_UNDER_ASAN
TEST_F(InvokeTool, ABadFiftyMegabyteArgumentKeepsTheTextAndMemoryBounded) {
    // A session list whose one string holds 50 MB and then a control character.
    const std::size_t size = 50u << 20;
    const std::string data = "[\"" + std::string(size, 'a') + "\x01\"]";
    write_file(dir_ / "bad.json", Value{{"data", data}}.dump());
    auto bad = run({"save_sessions", "@bad.json"});
    EXPECT_EQ(bad.code, 1);
    EXPECT_LT(bad.err.size(), 800u) << bad.err.substr(0, 800);
    EXPECT_NE(bad.err.find(fmt::format("\u2026 (cut, {} bytes in all)' at line 1 column {}\n", size + 2, size + 3)),
              std::string::npos)
        << bad.err;
    // The tool itself holds the file, the parsed arguments and the command's
    // copy; the error path adds little beyond them.
    EXPECT_LT(bad.peak_kb, static_cast<long>(8 * size / 1024)) << bad.peak_kb << " KB";
}
#endif

}  // namespace
