// run_command: one command line through the command interpreter under a time
// limit; answers what it printed and how it ended.
#include <fmt/format.h>

#include "agent_tools/agent_commands.h"
#include "shell/child_process.h"
#include "shell/console.h"

namespace kelo::agent {

namespace {
constexpr std::uint64_t kDefaultTimeoutMs = 120000;
}  // namespace

std::string output_cut_line(std::uint64_t left_out) {
    return fmt::format("[... {} bytes of output left out: at most {} bytes of output are kept ...]", left_out,
                       kMaxCommandOutputBytes);
}

Result<Value> run_command(const std::string& command, std::optional<std::string> cwd,
                          std::optional<std::uint64_t> timeout_ms) {
    const std::uint64_t limit = timeout_ms.value_or(kDefaultTimeoutMs);
    // The command travels as one argument after -c, so it needs no quoting here and the shell does
    // all the parsing.
    shell::ChildRequest request{"/bin/sh", {"sh", "-c", command}, std::move(cwd)};
    auto ran = shell::run_child(request, limit, kMaxCommandOutputBytes);
    if (!ran) return std::move(ran).take_error();
    Value out = Value::object();
    // A time-out is an ordinary answer with exit code -1, not an error; errors are left for a
    // failed start or wait.
    if (ran->timed_out) {
        out["output"] = fmt::format("Command timed out after {}ms", limit);
        out["exit_code"] = -1;
        return out;
    }
    std::string text = shell::decode_console_output(ran->out);
    ran->out = std::string();
    // Each stream is decoded on its own, so invalid UTF-8 in one does not change how the other is
    // read. Standard error follows all of standard output, whatever order they were printed in.
    text += shell::decode_console_output(ran->err);
    if (ran->left_out != 0) {
        // Puts the notice on a line of its own.
        if (!text.empty() && text.back() != '\n') text.push_back('\n');
        text += output_cut_line(ran->left_out);
    }
    out["output"] = std::move(text);
    out["exit_code"] = ran->exit_code;
    return out;
}

}  // namespace kelo::agent
