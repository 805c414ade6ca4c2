// plugin:webview|...: every window holds one web view under its own label,
// filling the window; the inspector and the print dialog are the host's.
#include "host/plugins/shell_commands.h"

namespace kelo::host::commands {

bool webview_command(const ShellHandle& h, const std::string& command, CommandCall& call) {
    if (command == "get_all_webviews") {
        Value all = Value::array();
        for (const auto& w : h.windows()) all.push_back(Value{{"label", w->label()}, {"windowLabel", w->label()}});
        answer(call, all);
        return true;
    }
    if (command != "webview_position" && command != "webview_size" && command != "internal_toggle_devtools" &&
        command != "print")
        return false;
    auto w = target_window(call);
    if (!w) {
        call.reply->reject(w.error());
        return true;
    }
    Result<Value> r = Value(nullptr);
    if (command == "webview_position") {
        r = Value{{"x", 0}, {"y", 0}};
    } else if (command == "webview_size") {
        auto size = (*w)->inner_size();
        r = size ? Result<Value>(Value{{"width", size->width}, {"height", size->height}}) : Result<Value>(err(size.error()));
    } else {
        auto st = command == "print" ? (*w)->print() : (*w)->toggle_devtools();
        if (!st) r = std::move(st).take_error();
    }
    answer(call, std::move(r));
    return true;
}

}  // namespace kelo::host::commands
