// Placeholders until the agent tool modules land.
#include "agent_tools/agent_commands.h"
#include "support/pending.h"

namespace kelo::agent {
Result<Value> agent_grep(const std::string&, const std::string&, std::optional<std::string>, std::optional<bool>) {
    return not_yet("agent_grep");
}
}  // namespace kelo::agent
