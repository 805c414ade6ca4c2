/*
 * Turns the JSON payload of a command call into typed values, or into an error that names the key
 * and the command. The typed readers get a pointer into the payload from find, check the kind of
 * the value and then copy it out, or move it where the call is owned. Required and optional
 * readers differ in what they ask of find: an optional one treats an absent key and null alike.
 * The channel reader goes further and resolves its text through the calling window to a live
 * object.
 */
#include "lib/args.h"

#include "host/core/core.h"
#include "support/json_integer.h"
#include "support/quote.h"

#include <fmt/format.h>

namespace kelo::app {

// Wraps every rejection of a value in one form: a missing "name" for "greet" reads "invalid args
// `name` for command `greet`: command greet missing required key name".
Error Args::invalid(const char* key, const std::string& detail) const {
    return err(fmt::format("invalid args `{}` for command `{}`: {}", key, call_.name, detail));
}

Error Args::state_not_managed(const char* field) const {
    return err(fmt::format(
        "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
        field, call_.name));
}

// The pointer returned aims into call_'s payload, so it is good only while the call lives and that
// value stays unchanged.
Result<const Value*> Args::find(const char* key, bool optional) const {
    // Must come before the std::get below, which throws when the payload holds bytes. It rejects
    // optional keys too.
    if (std::holds_alternative<host::Bytes>(call_.payload))
        return invalid(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                        call_.name, key));
    const Value& payload = std::get<Value>(call_.payload);
    const Value* found = nullptr;
    // A payload that is no object counts as one without the key: an error for a required key,
    // nullptr for an optional one.
    if (payload.is_object()) {
        auto it = payload.find(key);
        if (it != payload.end()) found = &*it;
    }
    if (found == nullptr && !optional)
        return invalid(key, fmt::format("command {} missing required key {}", call_.name, key));
    // Null becomes "absent" for optional keys only. A required key holding null keeps its pointer,
    // so the reader reports a wrong type rather than a missing key.
    if (found != nullptr && optional && found->is_null()) found = nullptr;
    return found;
}

Result<std::string> Args::string(const char* key) const {
    auto v = find(key, false);
    if (!v) return std::move(v).take_error();
    if (!(*v)->is_string()) return invalid(key, fmt::format("invalid type: {}, expected a string", describe_unexpected(**v)));
    return (*v)->get<std::string>();
}

// The kind is checked before anything moves, so a rejected call leaves the payload as it was.
Result<std::string> Args::take_string(const char* key) {
    auto v = find(key, false);
    if (!v) return std::move(v).take_error();
    if (!(*v)->is_string()) return invalid(key, fmt::format("invalid type: {}, expected a string", describe_unexpected(**v)));
    // owned_ is set only by the constructor taking a non-const call; a reader made from a const
    // call copies here, as string() does.
    if (owned_ == nullptr) return (*v)->get<std::string>();
    // The value lies in owned_'s payload, which this reader may change.
    return std::move(const_cast<Value*>(*v)->get_ref<std::string&>());
}

Result<std::optional<std::string>> Args::opt_string(const char* key) const {
    auto v = find(key, true);
    if (!v) return std::move(v).take_error();
    // Compares the pointer, not the JSON value: find has already turned null into nullptr, and the
    // dereference below needs this check first.
    if (*v == nullptr) return std::optional<std::string>{};
    if (!(*v)->is_string()) return invalid(key, fmt::format("invalid type: {}, expected a string", describe_unexpected(**v)));
    return std::optional<std::string>((*v)->get<std::string>());
}

Result<bool> Args::boolean(const char* key) const {
    auto v = find(key, false);
    if (!v) return std::move(v).take_error();
    if (!(*v)->is_boolean()) return invalid(key, fmt::format("invalid type: {}, expected a boolean", describe_unexpected(**v)));
    return (*v)->get<bool>();
}

// Keeps three outcomes apart: an error for a wrong kind, an empty optional for absent or null, and
// a value, so that an explicit false isn't taken for a missing flag.
Result<std::optional<bool>> Args::opt_bool(const char* key) const {
    auto v = find(key, true);
    if (!v) return std::move(v).take_error();
    if (*v == nullptr) return std::optional<bool>{};
    if (!(*v)->is_boolean()) return invalid(key, fmt::format("invalid type: {}, expected a boolean", describe_unexpected(**v)));
    return std::optional<bool>((*v)->get<bool>());
}


// Leaves the judgement of the number to read_integer for the target type and puts its message into
// the usual rejection form.
Result<std::uint64_t> Args::u64(const char* key) const {
    auto v = find(key, false);
    if (!v) return std::move(v).take_error();
    auto n = json::read_integer<std::uint64_t>(**v);
    if (!n) return invalid(key, n.error());
    return *n;
}

Result<std::optional<std::uint64_t>> Args::opt_u64(const char* key) const {
    auto v = find(key, true);
    if (!v) return std::move(v).take_error();
    if (*v == nullptr) return std::optional<std::uint64_t>{};
    auto n = json::read_integer<std::uint64_t>(**v);
    if (!n) return invalid(key, n.error());
    return std::optional<std::uint64_t>(*n);
}

Result<std::uint32_t> Args::u32(const char* key) const {
    auto v = find(key, false);
    if (!v) return std::move(v).take_error();
    auto n = json::read_integer<std::uint32_t>(**v);
    if (!n) return invalid(key, n.error());
    return *n;
}

Result<double> Args::number(const char* key) const {
    auto v = find(key, false);
    if (!v) return std::move(v).take_error();
    // Integers count as numbers too, so 3 reads as 3.0; a text such as "3" is rejected.
    if (!(*v)->is_number()) return invalid(key, fmt::format("invalid type: {}, expected f64", describe_unexpected(**v)));
    return (*v)->get<double>();
}

Result<std::optional<double>> Args::opt_number(const char* key) const {
    auto v = find(key, true);
    if (!v) return std::move(v).take_error();
    if (*v == nullptr) return std::optional<double>{};
    if (!(*v)->is_number()) return invalid(key, fmt::format("invalid type: {}, expected f64", describe_unexpected(**v)));
    return std::optional<double>((*v)->get<double>());
}

// Resolves in steps, each with its own error: the text to an id, the window label to a window,
// then the id to a channel of that window.
Result<std::shared_ptr<host::IpcChannel>> Args::channel(const char* key) const {
    auto v = find(key, false);
    if (!v) return std::move(v).take_error();
    std::optional<std::uint32_t> id;
    // A value that isn't a string leaves id empty and so shares the rejection of a malformed
    // reference.
    if ((*v)->is_string()) id = host::parse_channel_reference((*v)->get<std::string>());
    if (!id) {
        // The rejected value is quoted through the bounded helpers, since it comes from the caller
        // and may be long.
        const std::string shown =
            (*v)->is_string() ? quote::bounded((*v)->get_ref<const std::string&>()) : quote::bounded_dump(**v);
        return invalid(key, fmt::format("invalid channel value `{}`, expected a string in the `{}ID` format", shown,
                                        host::kChannelPrefix));
    }
    // A call without a core is reported just like a window that no longer exists.
    auto window = call_.core ? call_.core->window(call_.window_label) : nullptr;
    if (!window) return invalid(key, fmt::format("the calling web view `{}` is gone", call_.window_label));
    // The calling document goes along with the id, so the lookup concerns that document and not
    // the window alone.
    auto ch = window->channel(call_.document, *id);
    if (!ch) return invalid(key, ch.error());
    return *ch;
}

}  // namespace kelo::app
