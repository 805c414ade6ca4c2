// kelo-invoke: commands through the real dispatcher on the headless host,
// without a window. One call from the command line, or many from standard
// input in one process, so that calls that build on each other can be tried.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "context/permissions.h"
#include "file_ops/file_frame.h"
#include "file_ops/write_notes.h"
#include "host/headless/headless.h"
#include "host/plugins/command_args.h"
#include "lib/dispatch.h"
#include "lib/lib.h"
#include "support/json_text.h"
#include "support/log.h"
#include "support/quote.h"
#include "support/strict_json.h"

namespace kelo::app {

namespace {

constexpr const char* kUsage =
    "usage: kelo-invoke NAME [JSON | @FILE]\n"
    "       kelo-invoke -\n"
    "       kelo-invoke --list | --help\n"
    "\n"
    "Runs the program's commands through its real dispatcher, without a window.\n"
    "\n"
    "  NAME [JSON]   one call; JSON is the argument object (default {}).\n"
    "  NAME @FILE    the argument object is read from FILE (for arguments over\n"
    "                the 128 KiB one command-line argument can hold).\n"
    "  -             one call per line of standard input, \"NAME [JSON | @FILE]\",\n"
    "                in one process; each answer on its own line of standard\n"
    "                output, rejections on standard error as \"LINE: text\".\n"
    "                Blank lines and lines beginning with \"#\" are skipped.\n"
    "  --list        every command: the program's own with their mode and\n"
    "                arguments, then the plug-in and shell commands\n"
    "                (\"plugin:GROUP|NAME\") with their arguments and the\n"
    "                windows that may call them.\n"
    "\n"
    "The value of a call goes to standard output; its rejection, the events it\n"
    "emitted and the messages of the channel \"__CHANNEL__:1\" (open in the main\n"
    "window) go to standard error. Exit status: 0 answered, 1 rejected, 2 usage.\n";

std::string compact(const Value& v) { return v.dump(-1, ' ', false, Value::error_handler_t::replace); }

// A value from outside as standard error shows it: compact JSON whose
// characters that could drive the terminal are JSON escapes (compact writes
// the bytes of a string that are no UTF-8 as U+FFFD, so it is UTF-8 too).
std::string shown(const Value& v) { return log::escape_json(compact(v)); }

// An arguments file whole: a regular file to the size it tells, in one
// buffer of that size, and what any file gives beyond that (a pipe, /proc, a
// file that keeps growing) up to the file readers' bound.
Result<std::string> read_argument_file(const std::string& path) {
    const auto failed = [&path](const std::string& why) { return err(fmt::format("cannot read {}: {}", path, why)); };
    file_ops::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return failed(std::strerror(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return failed(std::strerror(errno));
    auto bytes = file_ops::read_told_size(fd.get(), st, file_ops::kMaxUntoldBytes);
    if (!bytes) return failed(bytes.error());
    if (file_ops::ran_past_told(*bytes, st))
        return failed(fmt::format("it gives more than {} MB beyond the size it tells", file_ops::kMaxUntoldBytes >> 20));
    return bytes;
}

// The argument object of a call, from its JSON text or "@FILE". On failure
// *code is 2 for text that is no JSON or a file that cannot be read, 1 for
// JSON the dispatcher refuses (nested too deep).
Result<Value> read_arguments(std::string_view given, int* code) {
    std::string_view text = given;
    Result<std::string> file = std::string();
    if (!given.empty() && given[0] == '@') {
        file = read_argument_file(std::string(given.substr(1)));
        if (!file) {
            *code = 2;
            return std::move(file).take_error();
        }
        text = *file;
    }
    auto parsed = json::parse_strict_ordered(text, json::StrictOptions{host::kMaxArgumentDepth, false});
    if (parsed) return std::move(*parsed);
    if (parsed.error() == json::kTooDeep) {
        *code = 1;
        return err(fmt::format("the arguments are nested deeper than {} levels", host::kMaxArgumentDepth));
    }
    *code = 2;
    return err(fmt::format("the arguments are not JSON: {}", quote::bounded(text)));
}

// The program on the headless host, ready for calls.
class Session {
public:
    explicit Session(char* program) {
        auto backend = std::make_unique<host::HeadlessBackend>();
        headless_ = backend.get();
        core_ = assemble(std::move(backend), {program}, StartOptions{false, true});
        core_->run_listener = on_run_event;
        if (auto st = core_->on_ready(); !st) {
            std::fprintf(stderr, "%s\n", log::escape_bytes(st.error()).c_str());
            std::fflush(stderr);
            std::_Exit(101);
        }
        core_->deliver_run_event(host::RunEvent{host::RunEventKind::Ready, std::nullopt, nullptr});
        headless_->run_until_idle();
        headless_->clear_events();
        if (auto w = headless_->headless_window(core_, "main")) channel_ = w->open_channel();
    }

    host::ShellHandle handle() const { return host::ShellHandle(core_); }

    // Runs one call to its answer; reports on stderr with the prefix.
    std::shared_ptr<host::CallOutcome> call(const std::string& name, Value args, const std::string& prefix) {
        auto outcome = headless_->invoke(core_, "main", name, std::move(args));
        headless_->run_until([&] { return outcome->done; }, std::chrono::hours(24));
        // Let events posted by the command's last steps arrive.
        headless_->run_until_idle();
        for (const auto& ev : headless_->events())
            std::fprintf(stderr, "%sevent %s %s %s\n", prefix.c_str(), log::escape_bytes(ev.label).c_str(),
                         log::escape_bytes(ev.event).c_str(), shown(ev.payload).c_str());
        headless_->clear_events();
        report_channel(prefix);
        return outcome;
    }

private:
    void report_channel(const std::string& prefix) {
        auto w = headless_->headless_window(core_, "main");
        if (!w || channel_ == 0) return;
        const auto messages = w->channel_messages(channel_);
        std::size_t binary = 0, bytes = 0;
        for (std::size_t i = seen_; i < messages.size(); ++i) {
            if (const auto* b = std::get_if<host::Bytes>(&messages[i])) {
                ++binary;
                bytes += b->size();
            } else {
                std::fprintf(stderr, "%schannel %u json %s\n", prefix.c_str(), channel_,
                             shown(std::get<Value>(messages[i])).c_str());
            }
        }
        if (binary)
            std::fprintf(stderr, "%schannel %u: %zu binary messages, %zu bytes\n", prefix.c_str(), channel_, binary,
                         bytes);
        seen_ = messages.size();
    }

    host::HeadlessBackend* headless_ = nullptr;
    std::shared_ptr<host::ShellCore> core_;
    std::uint32_t channel_ = 0;
    std::size_t seen_ = 0;
};

// A rejection as standard error shows it: a text escaped as the log escapes
// it and its bytes that are no UTF-8 as "\xhh", any other value as JSON (see
// shown).
std::string rejection_text(const Value& v) {
    return v.is_string() ? log::escape_bytes(v.get<std::string>()) : shown(v);
}

// One line on the stream, whole: texts from outside may hold NUL bytes.
void put_line(std::FILE* to, const std::string& prefix, const std::string& text) {
    ::flockfile(to);  // one line, even beside the log's records on stderr
    std::fwrite(prefix.data(), 1, prefix.size(), to);
    std::fwrite(text.data(), 1, text.size(), to);
    std::fputc('\n', to);
    ::funlockfile(to);
}

// A message on standard error: its text, which may come from outside (an
// argument, a path, a file, a server's reply), escaped as the log escapes it
// and its bytes that are no UTF-8 as "\xhh", so that standard error is UTF-8
// and no control character reaches the terminal.
void put_message(const std::string& prefix, const std::string& text) {
    put_line(stderr, prefix, log::escape_bytes(text));
}

void put_row(const std::string& line) { put_line(stdout, "", line.substr(0, line.find_last_not_of(' ') + 1)); }

// The program's commands from the dispatcher's table, then every "plugin:"
// command the permission tables admit, with its arguments from the plug-ins'
// table and the windows its grants name.
void list_commands() {
    for (std::size_t i = 0; i < command_count(); ++i) {
        const CommandInfo& c = command_at(i);
        put_row(fmt::format("{:<34} {:<5} {}", c.name, c.mode == Mode::Sync ? "sync" : "async", c.args));
    }
    const auto permissions = context::build_permission_authority();
    for (const auto& [name, grants] : permissions.allow_table) {
        std::vector<std::string> windows;
        for (const auto& grant : grants)
            for (const auto& pattern : grant.window_patterns)
                if (std::find(windows.begin(), windows.end(), pattern.text()) == windows.end())
                    windows.push_back(pattern.text());
        const std::string_view args = host::plugins::command_args(name).value_or("");
        put_row(fmt::format("{:<34} {:<5} {}{}windows: {}", name, "plugin", args, args.empty() ? "" : "; ",
                            fmt::join(windows, ", ")));
    }
}

// "NAME [ARGS]" lines from standard input; 0 when every call was answered.
// *program_handle keeps the program for the end.
int run_lines(char* program, host::ShellHandle* program_handle) {
    Session session(program);
    *program_handle = session.handle();
    int code = 0;
    std::string line;
    for (std::size_t number = 1; std::getline(std::cin, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto begin = line.find_first_not_of(" \t");
        if (begin == std::string::npos || line[begin] == '#') continue;
        if (line.find('\0') != std::string::npos) {
            put_line(stderr, fmt::format("{}: ", number), fmt::format("line {} holds a NUL byte", number));
            code = 1;
            std::fflush(stderr);
            continue;
        }
        const auto name_end = line.find_first_of(" \t", begin);
        const std::string name = line.substr(begin, name_end == std::string::npos ? std::string::npos : name_end - begin);
        std::string rest;
        if (name_end != std::string::npos) {
            const auto from = line.find_first_not_of(" \t", name_end);
            const auto to = line.find_last_not_of(" \t");
            if (from != std::string::npos) rest = line.substr(from, to - from + 1);
        }
        const std::string prefix = fmt::format("{}: ", number);
        int problem = 0;
        auto args = rest.empty() ? Result<Value>(Value::object()) : read_arguments(rest, &problem);
        if (!args) {
            put_message(prefix, args.error());
            code = 1;
        } else {
            auto outcome = session.call(name, std::move(*args), prefix);
            if (outcome->ok) {
                put_line(stdout, "", json::compact_text(outcome->value));
            } else {
                put_line(stderr, prefix, rejection_text(outcome->value));
                code = 1;
            }
        }
        std::fflush(stdout);
        std::fflush(stderr);
    }
    return code;
}

int run_one(char* program, const std::string& name, const char* given, host::ShellHandle* program_handle) {
    Value args = Value::object();
    if (given) {
        int problem = 0;
        auto parsed = read_arguments(given, &problem);
        if (!parsed) {
            put_message("kelo-invoke: ", parsed.error());
            return problem;
        }
        args = std::move(*parsed);
    }
    Session session(program);
    *program_handle = session.handle();
    auto outcome = session.call(name, std::move(args), "");
    if (outcome->ok) {
        put_line(stdout, "", json::compact_text(outcome->value));
        return 0;
    }
    put_line(stderr, "", rejection_text(outcome->value));
    return 1;
}

}  // namespace

int invoke_main(int argc, char** argv) {
    int code = 2;
    host::ShellHandle program;
    const std::string first = argc >= 2 ? argv[1] : "";
    if (argc == 2 && (first == "--help" || first == "-h")) {
        std::fputs(kUsage, stdout);
        code = 0;
    } else if (argc == 2 && first == "--list") {
        list_commands();
        code = 0;
    } else if (argc == 2 && first == "-") {
        code = run_lines(argv[0], &program);
    } else if ((argc == 2 || argc == 3) && !first.empty() && first[0] != '-') {
        code = run_one(argv[0], first, argc == 3 ? argv[2] : nullptr, &program);
    } else {
        std::fputs(kUsage, stderr);
    }
    // A short call's start removes what writes cut short left too, and
    // refreshes the start-at-login entry, unless a folder of theirs does not
    // answer.
    (void)wait_for_the_ends_work(program, file_ops::kUnfinishedWritesExitWait);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

}  // namespace kelo::app
