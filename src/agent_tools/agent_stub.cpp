// Placeholders until the agent tool modules land.
#include "agent_tools/agent_commands.h"
#include "support/pending.h"

namespace kelo::agent {
Result<Value> write_file(const std::string&, const std::string&) { return not_yet("write_file"); }
Result<Value> edit_file(const std::string&, const std::string&, const std::string&, std::optional<bool>) {
    return not_yet("edit_file");
}
Result<Value> file_size(const std::string&) { return not_yet("file_size"); }
Result<Value> read_file_base64(const std::string&) { return not_yet("read_file_base64"); }
Result<Value> detect_local_path_kind(const std::string&) { return not_yet("detect_local_path_kind"); }
Result<Value> prewarm_file(const std::string&, std::uint64_t) { return not_yet("prewarm_file"); }
Result<Value> log_attachment_diagnostics(const std::string&, const std::string&) {
    return not_yet("log_attachment_diagnostics");
}
Result<Value> agent_list_dir(const std::string&) { return not_yet("agent_list_dir"); }
Result<Value> agent_glob(const std::string&, const std::string&) { return not_yet("agent_glob"); }
Result<Value> agent_grep(const std::string&, const std::string&, std::optional<std::string>, std::optional<bool>) {
    return not_yet("agent_grep");
}
}  // namespace kelo::agent
