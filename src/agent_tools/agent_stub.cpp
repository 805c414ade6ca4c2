// Placeholders until the agent tool modules land.
#include "agent_tools/agent_commands.h"
#include "support/pending.h"

namespace kelo::agent {
}  // namespace kelo::agent
