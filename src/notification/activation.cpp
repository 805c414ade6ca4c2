// Bringing the main window forward from any thread, and the two ways of
// telling the main window's page that something happened.
#include "desktop/desktop.h"
#include "support/log.h"
#include "support/one_shot.h"

namespace kelo::desktop {
namespace {

constexpr const char* kModule = "notification";

// One result from the activation task to its caller. The task owns the
// sending end; when the task is dropped unrun, the end closes the channel.
using ResultChannel = support::OneShot<Status>;

struct Sender {
    std::shared_ptr<ResultChannel> channel;
    ~Sender() {
        if (channel) channel->close();
    }
};

Status activate_here(const ShellHandle& h) {
    const bool found = h.window("main") != nullptr;
    KLOG(Info, kModule, "[window-activation] running on main thread: main_window_found={}", found ? "true" : "false");
    // The close is posted, so the companion goes after the main window is forward.
    close_companion_window(h);
    auto main = h.window("main");
    if (!main) return err("main window not found");
    if (auto st = main->show(); !st) return st;
    if (auto st = main->set_focus(); !st) return st;
    KLOG(Info, kModule, "[window-activation] main-thread activation task completed");
    return {};
}

void run_main_window_activation(std::shared_ptr<Sender> sender, const ShellHandle& h) {
    sender->channel->put(activate_here(h));
}

}  // namespace

Status activate_main_window_on_main_thread(const ShellHandle& h) {
    KLOG(Info, kModule, "[window-activation] scheduling main window activation on main thread");
    auto channel = std::make_shared<ResultChannel>();
    auto sender = std::make_shared<Sender>();
    sender->channel = channel;
    ShellHandle task_handle = h;
    auto posted = h.run_on_main_thread([sender, task_handle]() mutable {
        run_main_window_activation(std::move(sender), task_handle);
        task_handle = ShellHandle();
    });
    sender.reset();
    if (!posted) return posted;
    auto result = channel->wait();
    if (!result) return err("receiving on a closed channel");
    if (!*result) return std::move(*result);
    KLOG(Info, kModule, "[window-activation] main window activation completed");
    return {};
}

Status emit_to_main_window(const ShellHandle& h, const std::string& event) { return h.emit_to("main", event, nullptr); }

Status emit_bool_to_main_window(const ShellHandle& h, const std::string& event, bool value) {
    return h.emit_to("main", event, Value(value));
}

}  // namespace kelo::desktop
