// Reading the arguments of plug-in commands.
#pragma once

#include <optional>
#include <string>

#include <fmt/format.h>

#include "host/core/core.h"
#include "host/shell.h"
#include "lib/args.h"
#include "support/json.h"
#include "support/json_integer.h"
#include "support/result.h"

namespace kelo::host::plugins {

// The call's JSON arguments (an empty object for a byte payload).
inline const Value& json_args(const CommandCall& call) {
    static const Value kEmpty = Value::object();
    const Value* v = std::get_if<Value>(&call.payload);
    return v && v->is_object() ? *v : kEmpty;
}

inline std::optional<std::string> string_member(const Value& obj, const char* name) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(name);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

inline std::string missing_field(const std::string& command, const char* field) {
    return fmt::format("invalid args for command {}: missing field `{}`", command, field);
}

// A text member the command cannot go without.
inline Result<std::string> required_string(const Value& args, const std::string& command, const char* field) {
    auto v = string_member(args, field);
    if (!v) return err(missing_field(command, field));
    return *v;
}

// "invalid args `{key}` for command `{name}`: {detail}", the shell's text
// for an argument of the wrong kind.
inline std::string invalid_arg(const CommandCall& call, const char* key, const std::string& detail) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, call.name, detail);
}

// The integers that plug-ins and shell commands take from a page are read
// here: the value under the argument `key` (or a member of it) as a T within
// the range, with the texts of the program's own command arguments (json::
// read_integer; a required u32 or u64 at the top level may as well be read
// with app::Args, which gives the same texts). A fraction, a text, a value
// beyond the type or below zero for an unsigned one is refused; nothing is
// wrapped or cut.
template <class T>
Result<T> integer_value(const CommandCall& call, const char* key, const Value& v,
                        const json::IntegerRange<T>& range = {}) {
    auto n = json::read_integer<T>(v, range);
    if (!n) return err(invalid_arg(call, key, n.error()));
    return *n;
}

// An integer argument the command may go without: none when it is absent or
// null, as the shell's other optional arguments read.
template <class T>
Result<std::optional<T>> opt_integer_arg(const CommandCall& call, const char* key,
                                         const json::IntegerRange<T>& range = {}) {
    auto v = app::Args(call).opt_value(key);
    if (!v) return std::move(v).take_error();
    if (!*v) return std::optional<T>{};
    auto n = integer_value<T>(call, key, **v, range);
    if (!n) return std::move(n).take_error();
    return std::optional<T>(*n);
}

// An integer argument the command cannot go without; absent or null is the
// plug-ins' "missing field" text.
template <class T>
Result<T> integer_arg(const CommandCall& call, const char* key, const json::IntegerRange<T>& range = {}) {
    auto n = opt_integer_arg<T>(call, key, range);
    if (!n) return std::move(n).take_error();
    if (!*n) return err(missing_field(call.name, key));
    return **n;
}

// An integer member of an object argument (`options.mode`): none when absent
// or null; a refusal names the argument and the member.
template <class T>
Result<std::optional<T>> opt_integer_member(const CommandCall& call, const char* key, const Value& object,
                                            const char* member, const json::IntegerRange<T>& range = {}) {
    if (!object.is_object()) return std::optional<T>{};
    const auto it = object.find(member);
    if (it == object.end() || it->is_null()) return std::optional<T>{};
    auto n = json::read_integer<T>(*it, range);
    if (!n) return err(invalid_arg(call, key, fmt::format("{} for field `{}`", n.error(), member)));
    return std::optional<T>(*n);
}

// The resource id a plug-in command names in `rid`.
inline Result<std::uint64_t> rid_arg(const CommandCall& call) { return integer_arg<std::uint64_t>(call, "rid"); }

// The channel that the calling web view passed in `onEvent`, if any.
inline std::shared_ptr<IpcChannel> event_channel(const ShellHandle& h, const CommandCall& call, const Value& args) {
    auto ref = string_member(args, "onEvent");
    if (!ref) return nullptr;
    auto id = parse_channel_reference(*ref);
    auto window = id ? h.window(call.window_label) : nullptr;
    if (!window) return nullptr;
    auto channel = window->channel(*id);
    return channel ? *channel : nullptr;
}

// A list of numbers 0..255 as bytes.
inline Result<std::string> byte_array(const Value& v, const char* what) {
    if (!v.is_array()) return err(fmt::format("`{}` is not a list of bytes", what));
    std::string out;
    out.reserve(v.size());
    for (const auto& b : v) {
        auto byte = json::read_integer<std::uint8_t>(b);
        if (!byte) return err(fmt::format("`{}` is not a list of bytes", what));
        out.push_back(static_cast<char>(*byte));
    }
    return out;
}

}  // namespace kelo::host::plugins
