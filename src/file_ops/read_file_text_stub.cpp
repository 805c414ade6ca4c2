// Placeholder until text reading lands.
#include "agent_tools/agent_commands.h"
#include "support/pending.h"

namespace kelo::agent {
Result<Value> read_file_text(const std::string&, std::optional<std::uint64_t>, std::optional<std::uint64_t>) {
    return not_yet("read_file_text");
}
}  // namespace kelo::agent
