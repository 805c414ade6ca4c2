// plugin:resources|close and what the image, menu and tray groups share:
// the calling web view's table of resources, addressed by id.
#include <fmt/format.h>

#include "host/plugins/shell_commands.h"
#include "lib/args.h"

namespace kelo::host::commands {

// The id is drawn before the table is entered: next_id and with lock the same non-recursive mutex,
// so drawing it inside the lambda would deadlock.
std::uint32_t add_resource(const CommandCall& call, Resource resource) {
    auto& table = holdings(call.handle());
    const auto id = table.next_id();
    table.with(call.window_label, [&](WebviewHoldings& w) { w.resources.emplace(id, std::move(resource)); });
    return id;
}

Result<std::uint32_t> rid_arg(const CommandCall& call, const char* key) { return app::Args(call).u32(key); }

Result<std::shared_ptr<IpcChannel>> channel_arg(const CommandCall& call, const char* key) {
    auto v = app::Args(call).opt_value(key);
    if (!v) return std::move(v).take_error();
    // A missing argument is not a failure: the caller gets a null channel, which send_choice
    // accepts and ignores.
    if (!*v) return std::shared_ptr<IpcChannel>{};
    return app::Args(call).channel(key);  // the channel must be one of the calling document's
}

void send_choice(const std::shared_ptr<IpcChannel>& channel, const std::string& item_id) {
    if (channel) (void)channel->send_json(Value(item_id));
}

// Returning true means the command was recognised, even if the call was rejected; false leaves it
// to the caller.
bool resource_command(const ShellHandle& h, const std::string& command, CommandCall& call) {
    if (command != "close") return false;
    auto rid = rid_arg(call);
    if (!rid) {
        call.reply->reject(rid.error());
        return true;
    }
    // The resource is moved out and erased under the lock, while the tray removal and the reply
    // wait until the lock is released. A second close of the same id finds nothing and is
    // rejected.
    std::optional<Resource> gone = holdings(h).with(call.window_label, [&](WebviewHoldings& w) {
        std::optional<Resource> out;
        if (auto it = w.resources.find(*rid); it != w.resources.end()) {
            out = std::move(it->second);
            w.resources.erase(it);
        }
        return out;
    });
    if (!gone) {
        call.reply->reject(resource_not_found(*rid, call.window_label));
        return true;
    }
    if (auto* tray = std::get_if<TrayResource>(&*gone)) (void)h.remove_tray(tray->backend_id);
    call.reply->resolve(nullptr);
    return true;
}

}  // namespace kelo::host::commands
