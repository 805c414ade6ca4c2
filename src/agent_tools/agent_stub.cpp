// Placeholders until the agent tool modules land.
#include "agent_tools/agent_commands.h"
#include "support/pending.h"

namespace kelo::agent {
Result<Value> agent_grep(const std::string&, const std::string&, std::optional<std::string>, std::optional<bool>) {
    return not_yet("agent_grep");
}
Result<Value> agent_open(const std::string&, std::optional<std::string>) { return not_yet("agent_open"); }
Result<Value> run_command(const std::string&, std::optional<std::string>, std::optional<std::uint64_t>) {
    return not_yet("run_command");
}
Result<Value> read_log_tail(const ShellHandle&, std::optional<std::uint64_t>) { return not_yet("read_log_tail"); }
Result<Value> live_upload_material(const ShellHandle&, const std::string&, const std::string&, const std::string&,
                                   const std::string&, const std::string&) {
    return not_yet("live_upload_material");
}
}  // namespace kelo::agent
