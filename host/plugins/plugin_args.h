// Reading the arguments of plug-in commands.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "host/core/core.h"
#include "host/shell.h"
#include "lib/args.h"
#include "support/json.h"
#include "support/json_describe.h"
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

// ---- the kinds of value a page passes ----
//
// Every argument and option that plug-ins and shell commands take from a page
// is read here, by kind: a T is one of
//   bool                      "invalid type: string \"true\", expected a boolean"
//   std::string               "invalid type: integer `1`, expected a string"
//   an integer type           json::read_integer: "expected u64", "expected i32" ...
//   std::vector<std::string>  "expected a sequence", and "expected a string" for an element
//   Map                       an object as it came: "expected a map"
//   Sequence                  a list as it came: "expected a sequence"
// with the texts of the program's own command arguments (app::Args gives the
// same words for a boolean or a text under the same key). Nothing is taken
// for something else: a text is no boolean, a fraction no integer. An
// optional one that is absent or null is none, and the command's default
// applies.

// An object or a list as the page passed it, for reading its members.
struct Map {
    Value value;
};
struct Sequence {
    Value value;
};

template <class T>
inline constexpr bool is_integer_kind = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// What a reader of T can be told besides the value: the range, for integers.
struct NoRange {};
template <class T, class = void>
struct RangeOf {
    using type = NoRange;
};
template <class T>
struct RangeOf<T, std::enable_if_t<is_integer_kind<T>>> {
    using type = json::IntegerRange<T>;
};
template <class T>
using Range = typename RangeOf<T>::type;

inline std::string wrong_kind(const Value& v, const char* expected) {
    return fmt::format("invalid type: {}, expected {}", json::describe_unexpected(v), expected);
}

// The one reader: v as a T, or the detail of the refusal.
template <class T>
Result<T> read_kind(const Value& v, const Range<T>& range = {}) {
    if constexpr (is_integer_kind<T>) {
        return json::read_integer<T>(v, range);
    } else {
        (void)range;
        if constexpr (std::is_same_v<T, bool>) {
            if (!v.is_boolean()) return err(wrong_kind(v, "a boolean"));
            return v.get<bool>();
        } else if constexpr (std::is_same_v<T, std::string>) {
            if (!v.is_string()) return err(wrong_kind(v, "a string"));
            return v.get<std::string>();
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            if (!v.is_array()) return err(wrong_kind(v, "a sequence"));
            std::vector<std::string> out;
            out.reserve(v.size());
            for (const auto& e : v) {
                if (!e.is_string()) return err(wrong_kind(e, "a string"));
                out.push_back(e.get<std::string>());
            }
            return out;
        } else if constexpr (std::is_same_v<T, Map>) {
            if (!v.is_object()) return err(wrong_kind(v, "a map"));
            return Map{v};
        } else {
            static_assert(std::is_same_v<T, Sequence>, "no reader for this kind");
            if (!v.is_array()) return err(wrong_kind(v, "a sequence"));
            return Sequence{v};
        }
    }
}

// The value v of the argument `key` as a T; a refusal names the argument.
template <class T>
Result<T> value_as(const CommandCall& call, const char* key, const Value& v, const Range<T>& range = {}) {
    auto r = read_kind<T>(v, range);
    if (!r) return err(invalid_arg(call, key, r.error()));
    return r;
}

// An argument the command may go without: none when it is absent or null,
// as the shell's other optional arguments read.
template <class T>
Result<std::optional<T>> opt_arg(const CommandCall& call, const char* key, const Range<T>& range = {}) {
    auto v = app::Args(call).opt_value(key);
    if (!v) return std::move(v).take_error();
    if (!*v) return std::optional<T>{};
    auto r = value_as<T>(call, key, **v, range);
    if (!r) return std::move(r).take_error();
    return std::optional<T>(std::move(*r));
}

// An integer argument the command cannot go without; absent or null is the
// plug-ins' "missing field" text. (A required u32 or u64 at the top level may
// as well be read with app::Args, which gives the same texts.)
template <class T>
Result<T> integer_arg(const CommandCall& call, const char* key, const json::IntegerRange<T>& range = {}) {
    auto n = opt_arg<T>(call, key, range);
    if (!n) return std::move(n).take_error();
    if (!*n) return err(missing_field(call.name, key));
    return **n;
}

// A member of an object argument (`options.append`): none when it is absent
// or null, or when the object is; a refusal names the argument, and the
// member (`field`, by default its name) after the reader's text:
// "invalid args `options` for command `plugin:fs|write`: invalid type: string
// \"true\", expected a boolean for field `append`".
template <class T>
Result<std::optional<T>> opt_member(const CommandCall& call, const char* key, const Value& object, const char* member,
                                    const Range<T>& range = {}, const char* field = nullptr) {
    if (!object.is_object()) return std::optional<T>{};
    const auto it = object.find(member);
    if (it == object.end() || it->is_null()) return std::optional<T>{};
    auto r = read_kind<T>(*it, range);
    if (!r) return err(invalid_arg(call, key, fmt::format("{} for field `{}`", r.error(), field ? field : member)));
    return std::optional<T>(std::move(*r));
}

// An object argument the command may go without (`options`): its members,
// an empty object when it is absent or null; any other kind is refused.
inline Result<Value> options_arg(const CommandCall& call, const char* key = "options") {
    auto o = opt_arg<Map>(call, key);
    if (!o) return std::move(o).take_error();
    return *o ? std::move((*o)->value) : Value::object();
}

// The resource id a plug-in command names in `rid`.
inline Result<std::uint64_t> rid_arg(const CommandCall& call) { return integer_arg<std::uint64_t>(call, "rid"); }

// The channel that the calling document passed in `onEvent`: none when it is
// absent or null, or names no channel of the calling document; a value that
// is no text is refused.
inline Result<std::shared_ptr<IpcChannel>> event_channel(const ShellHandle& h, const CommandCall& call) {
    auto ref = opt_arg<std::string>(call, "onEvent");
    if (!ref) return std::move(ref).take_error();
    if (!*ref) return std::shared_ptr<IpcChannel>{};
    auto id = parse_channel_reference(**ref);
    auto window = id ? h.window(call.window_label) : nullptr;
    if (!window) return std::shared_ptr<IpcChannel>{};
    auto channel = window->channel(call.document, *id);
    return channel ? *channel : std::shared_ptr<IpcChannel>{};
}

// Ties work that the calling document started to its life: `end` runs once
// the document is gone, unless the answered tie is dropped first (the work
// ended on its own). Fails when the document or its web view is gone.
inline Result<std::shared_ptr<void>> tie_to_calling_document(const CommandCall& call, std::function<void()> end) {
    auto window = call.core ? call.core->window(call.window_label) : nullptr;
    if (!window) return err(fmt::format("the calling web view `{}` is gone", call.window_label));
    return window->tie_to_document(call.document, std::move(end));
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
