// The backend-independent part of the shell: registration, managed state,
// window registry, IPC routing and the run-event path.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "context/app_context.h"
#include "host/shell.h"

namespace kelo::host {

using CommandHandler = std::function<bool(CommandCall& call)>;
using WindowListener = std::function<void(const ShellHandle&, const WindowPtr& window, const WindowEvent& event)>;
using MenuListener = std::function<void(const ShellHandle&, const std::string& item_id)>;
using SetupHook = std::function<Status(const ShellHandle&)>;
using RunListener = std::function<void(const ShellHandle&, const RunEvent&)>;

// The origin of the program's own documents.
inline constexpr const char* kOwnOrigin = "kelo://localhost";

class ShellCore : public std::enable_shared_from_this<ShellCore> {
public:
    ShellCore(context::AppContext ctx, std::unique_ptr<Backend> backend);

    const context::AppContext& context() const { return ctx_; }
    Backend& backend() { return *backend_; }
    ShellHandle handle() { return ShellHandle(shared_from_this()); }

    // The per-launch invoke key (128 random bits, hex). Never logged.
    const std::string& invoke_key() const { return invoke_key_; }
    bool check_invoke_key(const std::string& key) const;

    // One IPC call from a web view. Checks key and origin, routes "plugin:" names
    // through the permission tables, everything else to the command handler.
    void handle_ipc(const std::string& key, CommandCall call);

    // Window registry.
    void add_window(const WindowPtr& window);
    void remove_window(const std::string& label);
    WindowPtr window(const std::string& label) const;
    std::vector<WindowPtr> windows() const;

    // Called by the backend on the main thread.
    void deliver_window_event(const WindowPtr& window, const WindowEvent& event);
    void deliver_menu_event(const std::string& item_id);
    // Returns true when the exit was prevented.
    bool deliver_run_event(const RunEvent& event);

    // Posts an exit request (code absent: the last window closed).
    void request_exit(std::optional<std::int32_t> code);
    bool restart_requested() const { return restart_.load(); }
    void mark_restart() { restart_.store(true); }

    // Ready: create configured windows, run setup. Returns the fatal text on failure.
    Result<void> on_ready();

    // Managed state.
    template <class T>
    bool manage(T value) {
        std::lock_guard<std::mutex> lock(state_mu_);
        auto key = std::type_index(typeid(T));
        if (states_.count(key)) return false;
        states_[key] = std::make_shared<T>(std::move(value));
        return true;
    }
    template <class T>
    T* state() const {
        std::lock_guard<std::mutex> lock(state_mu_);
        auto it = states_.find(std::type_index(typeid(T)));
        return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
    }

    // Environment and arguments (the process's unless overridden, for tests).
    std::optional<std::string> env(const std::string& name) const;
    void set_env_override(std::map<std::string, std::optional<std::string>> env) { env_override_ = std::move(env); }
    std::vector<std::string> args() const { return args_; }
    void set_args(std::vector<std::string> args) { args_ = std::move(args); }

    // Registration (before the build).
    std::vector<Plugin> plugins;
    CommandHandler command_handler;
    std::vector<MenuListener> menu_listeners;
    SetupHook setup_hook;
    std::vector<WindowListener> window_listeners;
    RunListener run_listener;
    std::function<void(const ShellHandle&, const TrayDefinition&)> tray_registered;

private:
    context::AppContext ctx_;
    std::unique_ptr<Backend> backend_;
    std::string invoke_key_;
    mutable std::mutex windows_mu_;
    std::vector<WindowPtr> windows_;
    mutable std::mutex state_mu_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
    std::map<std::string, std::optional<std::string>> env_override_;
    std::vector<std::string> args_;
    std::atomic<bool> restart_{false};
};

// The shell under construction.
class AppBuilder {
public:
    AppBuilder& plugin(Plugin plugin);
    template <class T>
    AppBuilder& manage(T value) {
        auto holder = std::make_shared<T>(std::move(value));
        pending_states_.push_back([holder](ShellCore& core) { core.manage<T>(std::move(*holder)); });
        return *this;
    }
    AppBuilder& invoke_handler(CommandHandler handler);
    AppBuilder& on_menu_event(MenuListener listener);
    AppBuilder& setup(SetupHook hook);
    AppBuilder& on_window_event(WindowListener listener);

    // Builds the shell: initialises every plug-in in registration order.
    Result<std::shared_ptr<ShellCore>> build(context::AppContext ctx, std::unique_ptr<Backend> backend,
                                             std::vector<std::string> args);

private:
    std::vector<Plugin> plugins_;
    std::vector<std::function<void(ShellCore&)>> pending_states_;
    CommandHandler handler_;
    std::vector<MenuListener> menu_listeners_;
    SetupHook setup_;
    std::vector<WindowListener> window_listeners_;
};

// Runs the event loop with the run listener; returns the exit code. A failed
// ready step writes "Failed to setup app: ..." to standard error and gives 101.
int run_app(const std::shared_ptr<ShellCore>& core, RunListener listener);

// The reply of a call whose name the handler did not recognise.
std::string command_not_found(const std::string& name);

// Channel references: "__CHANNEL__:<n>".
std::optional<std::uint32_t> parse_channel_reference(const std::string& text);

}  // namespace kelo::host

namespace kelo::host {
template <class T>
bool ShellHandle::manage(T value) const {
    return core_->manage<T>(std::move(value));
}
template <class T>
T* ShellHandle::state() const {
    return core_->state<T>();
}
}  // namespace kelo::host
