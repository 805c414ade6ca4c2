// The page's log records ("plugin:log|log"): written into the program's log
// at their level under the target "webview", which marks them as the page's.
// The web view's log target passes only the program's own records, so a
// page record is never sent back to the page.
#include <fmt/format.h>

#include "host/plugins/plugin_args.h"
#include "host/plugins/plugins.h"
#include "support/log.h"

namespace kelo::host::plugins {

bool page_log_command(const ShellHandle&, const std::string& command, CommandCall& call) {
    if (command != "log") return false;
    const Value& args = json_args(call);
    // The page numbers its levels 1 (trace) to 5 (error).
    static constexpr log::Level kLevels[] = {log::Level::Trace, log::Level::Debug, log::Level::Info, log::Level::Warn,
                                             log::Level::Error};
    auto level = integer_arg<std::uint32_t>(call, "level", {1, 5, "a level from 1 (trace) to 5 (error)"});
    if (!level) {
        call.reply->reject(level.error());
        return true;
    }
    auto message = required_string(args, call.name, "message");
    if (!message) {
        call.reply->reject(message.error());
        return true;
    }
    const log::Level at = kLevels[*level - 1];
    // The log keeps the page's line breaks inside this one record.
    if (log::enabled(at)) log::write(at, kPageLogTarget, __FILE__, __LINE__, *message);
    call.reply->resolve(nullptr);
    return true;
}

}  // namespace kelo::host::plugins
