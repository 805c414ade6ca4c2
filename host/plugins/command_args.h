// The arguments of the plug-in and shell commands that pages call as
// "plugin:<plugin>|<command>", as the commands' own code reads them. The
// plug-ins dispatch by name and keep no description of what they read; this
// table is that description, for people and tools (kelo-invoke --list).
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace kelo::host::plugins {

// One command and its arguments, written as the program's own command table
// writes them: "path: string, options?: {recursive?: bool}", "" for none.
// A "?" marks an argument the command may go without; "a | b" either form.
// Types: string, bool, number, u32, u64, i32, bytes (a list of numbers
// 0..255), channel (a channel reference of the calling page), any, and
// {...} for an object with those members.
struct CommandArgs {
    std::string_view name;
    std::string_view args;
};

// Every command the permission tables can grant, in name order.
std::span<const CommandArgs> command_arg_table();

// The arguments of one command; none for a name the table does not hold.
std::optional<std::string_view> command_args(std::string_view name);

}  // namespace kelo::host::plugins
