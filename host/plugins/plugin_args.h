// Reading the arguments of plug-in commands.
#pragma once

#include <optional>
#include <string>

#include <fmt/format.h>

#include "host/core/core.h"
#include "host/shell.h"
#include "support/json.h"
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

// The resource id a command names in `rid`.
inline Result<std::uint64_t> rid_arg(const Value& args, const std::string& command) {
    if (!args.is_object() || !args.contains("rid") || !args["rid"].is_number_integer() ||
        args["rid"].get<std::int64_t>() < 0)
        return err(missing_field(command, "rid"));
    return args["rid"].get<std::uint64_t>();
}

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
        if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255)
            return err(fmt::format("`{}` is not a list of bytes", what));
        out.push_back(static_cast<char>(b.get<std::int64_t>()));
    }
    return out;
}

}  // namespace kelo::host::plugins
