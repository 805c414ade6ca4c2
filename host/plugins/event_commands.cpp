// plugin:event|...: a page's events. `emit` reaches every web view (each
// page's own listeners pick what they want), `emit_to` only the named one.
// `listen` and `unlisten` keep the page's listener ids per web view, and
// tell the plug-ins that follow them (Plugin::on_listener).
#include <fmt/format.h>

#include "host/plugins/shell_commands.h"
#include "lib/args.h"

namespace kelo::host::commands {

namespace {

// The target of emit_to: a label, or {"kind": "Any"} / {"label": ...}.
Result<std::optional<std::string>> target_label(const CommandCall& call) {
    auto v = app::Args(call).opt_value("target");
    if (!v) return std::move(v).take_error();
    // A null pointer here fails both tests below, so it ends in the same error as a target of the
    // wrong shape.
    const Value* t = *v;
    if (t && t->is_string()) return std::optional<std::string>(t->get<std::string>());
    if (t && t->is_object()) {
        // A string label wins over the kind: {"kind": "Any", "label": "main"} yields "main". A
        // label of another type is passed over and the kind decides.
        if (auto label = t->find("label"); label != t->end() && label->is_string())
            return std::optional<std::string>(label->get<std::string>());
        // An empty optional inside a successful result stands for every web view; a bad target is
        // an error instead.
        if (auto kind = t->find("kind"); kind != t->end() && *kind == "Any") return std::optional<std::string>{};
    }
    return err(fmt::format("invalid args `target` for command `{}`: expected a web view label or {{\"kind\": \"Any\"}}",
                           call.name));
}

// The name must pass check_event_name before it is handed to any emit.
Result<std::string> event_name(const app::Args& args) {
    auto event = args.string("event");
    if (!event) return std::move(event).take_error();
    if (auto st = check_event_name(*event); !st) return std::move(st).take_error();
    return event;
}

// The payload may be left out: a null pointer, like a failed read, becomes JSON null and does not
// fail the emit.
Value payload_of(const app::Args& args) {
    auto v = args.opt_value("payload");
    return v && *v ? **v : Value(nullptr);
}

Result<Value> emit(const CommandCall& call) {
    app::Args args(call);
    auto event = event_name(args);
    if (!event) return std::move(event).take_error();
    if (auto st = call.handle().emit_all(*event, payload_of(args)); !st) return std::move(st).take_error();
    return Value(nullptr);
}

Result<Value> emit_to(const CommandCall& call) {
    app::Args args(call);
    auto target = target_label(call);
    if (!target) return std::move(target).take_error();
    auto event = event_name(args);
    if (!event) return std::move(event).take_error();
    const auto h = call.handle();
    Status st;
    // Errors have returned by now, so this tests the inner optional: empty means no single view
    // was named.
    if (!*target) {
        st = h.emit_all(*event, payload_of(args));
    } else {
        auto w = h.window(**target);
        if (!w) return err(fmt::format("webview `{}` not found", **target));
        st = w->emit(*event, payload_of(args));
    }
    if (!st) return std::move(st).take_error();
    return Value(nullptr);
}

// The plug-ins hear of a listener put in place or taken away.
void tell_plugins(const CommandCall& call, const std::string& event, std::uint32_t id, bool added) {
    const auto h = call.handle();
    for (const auto& p : call.core->plugins)
        if (p.on_listener) p.on_listener(h, call, event, id, added);
}

void listen(CommandCall& call) {
    auto id = add_listener(call, "event");
    const bool added = id.ok();
    // The number is copied out first because answer takes the result by move. The 0 of a failed
    // call never reaches a plug-in.
    const std::uint32_t number = added ? id->get<std::uint32_t>() : 0;
    answer(call, std::move(id));
    // The page is answered before the plug-ins hear of the listener. value() is unchecked here and
    // counts on add_listener having accepted the same argument.
    if (added) tell_plugins(call, app::Args(call).string("event").value(), number, true);
}

void unlisten(CommandCall& call) {
    auto dropped = drop_listener(call, "event", "eventId");
    const bool removed = dropped.ok();
    answer(call, std::move(dropped));
    // A failed removal has been answered with its error, and no plug-in is told of it.
    if (!removed) return;
    app::Args args(call);
    tell_plugins(call, args.string("event").value(), args.u32("eventId").value(), false);
}

}  // namespace

// True means the command was one of these four and got its answer, even if that was an error;
// false leaves the call unanswered. The emits return a result to be answered here, while listen
// and unlisten answer for themselves because they have work to do afterwards.
bool event_command(const ShellHandle&, const std::string& command, CommandCall& call) {
    if (command == "emit") answer(call, emit(call));
    else if (command == "emit_to") answer(call, emit_to(call));
    else if (command == "listen") listen(call);
    else if (command == "unlisten") unlisten(call);
    else return false;
    return true;
}

}  // namespace kelo::host::commands
