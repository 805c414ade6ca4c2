// The command dispatcher: the one entry point for the program's own commands.
#pragma once

#include <string_view>

#include "host/shell.h"

namespace kelo::app {

enum class Mode { Sync, Async };

struct CommandInfo {
    std::string_view name;
    Mode mode;
    // The arguments in reading order, "key: type" (u32, u64, bool, string,
    // channel), "key?: type" when optional; "" when there are none.
    std::string_view args;
};

// Handled (true) when the name is one of the program's commands: the call is
// then always answered. Not handled (false): the call is left unanswered.
// Called on the main thread only.
bool dispatch_command(host::CommandCall& call);

// The command table entry for a name, or nullptr (exact, byte for byte).
const CommandInfo* find_command(std::string_view name);

// Every command, in table order.
std::size_t command_count();
const CommandInfo& command_at(std::size_t i);

}  // namespace kelo::app
