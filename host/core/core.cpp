/*
 * Runs the desktop shell: it builds the core, carries calls from web views to their handlers, and
 * passes window, menu and run events to listeners. AppBuilder collects the hooks and copies them
 * into a ShellCore, which run_app then drives through the backend's event loop. A call enters at
 * handle_ipc, passes the key, origin and permission checks, and is answered through a Reply that
 * delivers at most one answer. ShellHandle is the front that plugins and hooks use to reach the
 * core and its backend.
 */
#include "host/core/core.h"

#include "host/plugins/shell_commands.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include "support/quote.h"

namespace kelo::host {

// ---- Reply ----

Reply::~Reply() {
    // A command that drops its reply unanswered still gets a rejection sent, so the caller is not
    // left waiting. After release() the sink is empty and nothing is sent.
    if (!answered_.load() && sink_) sink_(false, Value("the command ended without answering"));
}

// The first answer wins and later ones are dropped without error. The sink is taken out under the
// lock but called after it is freed, so a sink that comes back to this reply cannot deadlock.
void Reply::answer(bool ok, Value value) {
    Sink sink;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (answered_.exchange(true)) return;
        sink = std::move(sink_);
        sink_ = nullptr;
    }
    if (sink) sink(ok, std::move(value));
}

void Reply::resolve(Value value) { answer(true, std::move(value)); }
void Reply::reject(std::string text) { answer(false, Value(std::move(text))); }
void Reply::reject_value(Value value) { answer(false, std::move(value)); }

// Hands the sink to the caller, who then has the duty to answer. The reply is not marked as
// answered, but resolve, reject and the destructor find no sink and do nothing.
Reply::Sink Reply::release() {
    std::lock_guard<std::mutex> lock(mu_);
    Sink sink = std::move(sink_);
    sink_ = nullptr;
    return sink;
}

ShellHandle CommandCall::handle() const { return ShellHandle(core); }

std::string command_not_found(const std::string& name) { return fmt::format("Command {} not found", quote::bounded(name)); }

namespace {
// "invalid args for command {}: {}", without the JSON library's "[json.exception...] " tag.
std::string unreadable_args(const std::string& name, std::string_view why) {
    // "[json.exception.type_error.302] type must be string" becomes "type must be string". Text
    // without the closing bracket and space is kept whole.
    if (why.rfind("[json.exception.", 0) == 0) {
        const auto end = why.find("] ");
        if (end != std::string_view::npos) why.remove_prefix(end + 2);
    }
    return fmt::format("invalid args for command {}: {}", quote::bounded(name), why);
}
}  // namespace

// Accepts the prefix followed by decimal digits only; the bare prefix, a sign or a space gives
// nullopt. Leading zeros pass, so 007 reads as 7.
std::optional<std::uint32_t> parse_channel_reference(const std::string& text) {
    const std::string prefix = kChannelPrefix;
    if (text.compare(0, prefix.size(), prefix) != 0 || text.size() == prefix.size()) return std::nullopt;
    std::uint64_t n = 0;
    for (std::size_t i = prefix.size(); i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after every digit, so the 64-bit sum can never wrap: 4294967295 is accepted,
        // 4294967296 is refused.
        if (n > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(n);
}

// ---- ShellCore ----

namespace {
// Sixteen random bytes become 32 lowercase hex digits, high half first: 0xAF gives "af". Without
// random bytes the program ends at once, as a predictable key would defeat check_invoke_key.
std::string random_key() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        std::fprintf(stderr, "cannot draw the invoke key from the system's random source\n");
        std::_Exit(101);
    }
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}
}  // namespace

ShellCore::ShellCore(context::AppContext ctx, std::unique_ptr<Backend> backend)
    : ctx_(std::move(ctx)), backend_(std::move(backend)), invoke_key_(random_key()) {}

bool ShellCore::check_invoke_key(const std::string& key) const {
    // CRYPTO_memcmp takes one length for both buffers, so the sizes must match first. Its running
    // time does not depend on where the keys differ.
    if (key.size() != invoke_key_.size()) return false;
    return CRYPTO_memcmp(key.data(), invoke_key_.data(), key.size()) == 0;
}

// The order of checks matters: key, then origin, then permissions for plugin commands, and only
// then a handler. Each refusal answers the reply and returns, so no handler sees a refused call.
void ShellCore::handle_ipc(const std::string& key, CommandCall call) {
    if (!call.core) call.core = shared_from_this();
    if (!check_invoke_key(key)) {
        call.reply->reject("Invalid invoke key");
        return;
    }
    if (call.origin != kOwnOrigin) {
        call.reply->reject(fmt::format("Command {} not allowed from origin {}", quote::bounded(call.name),
                                         quote::bounded(call.origin)));
        return;
    }
    const std::string plugin_prefix = "plugin:";
    if (call.name.compare(0, plugin_prefix.size(), plugin_prefix) == 0) {
        // The web view of a window carries the window's label.
        auto access = ctx_.permissions.check_plugin_access(
            context::AccessRequest{call.name, call.window_label, call.window_label, context::CallOrigin::own()});
        if (!access) {
            call.reply->reject(access.error());
            return;
        }
        static const Value kNoArgs = Value::object();
        // A payload that is not a JSON value is checked against the scope rules as an empty
        // argument object.
        const Value* args = std::get_if<Value>(&call.payload);
        auto scoped = ctx_.permissions.check_call_scope(
            call.name, args ? *args : kNoArgs, *access, [this](const std::string& variable) -> std::optional<std::string> {
                if (variable == "DOWNLOAD")
                    return context::download_folder([this](const std::string& n) { return env(n); });
                return std::nullopt;
            });
        if (!scoped) {
            call.reply->reject(scoped.error());
            return;
        }
        // Access is moved into the call only now because the scope check above still reads it.
        // Handlers find what was granted in call.access.
        call.access = std::make_shared<const context::CallAccess>(std::move(*access));
        // "plugin:fs|read" splits into plugin "fs" and command "read". Without a bar, the length
        // computed from npos is still huge, so substr takes the rest as the plugin name and the
        // command is empty.
        const auto bar = call.name.find('|');
        const std::string plugin_name = call.name.substr(plugin_prefix.size(), bar - plugin_prefix.size());
        const std::string command = bar == std::string::npos ? std::string() : call.name.substr(bar + 1);
        // A command that meets a value of a type it cannot read (a JSON
        // type error, say) rejects the call instead of ending the program.
        const auto reply = call.reply;
        try {
            for (auto& p : plugins) {
                if (p.name == plugin_name && p.command) {
                    if (p.command(handle(), command, call)) return;
                    // Only the first plugin with this name and a command handler is asked. If it
                    // declines by returning false, the built-in commands below get their turn.
                    break;
                }
            }
            if (commands::handle(handle(), plugin_name, command, call)) return;
        } catch (const std::exception& e) {
            // The command may have answered before it threw; that answer stands.
            if (!reply->answered()) reply->reject(unreadable_args(call.name, e.what()));
            return;
        }
        reply->reject(command_not_found(call.name));
        return;
    }
    // Name and reply are copied before the handler gets the call, so the not-found answer does not
    // depend on what the handler leaves in it.
    const std::string name = call.name;
    auto reply = call.reply;
    if (!command_handler || !command_handler(call)) reply->reject(command_not_found(name));
}

void ShellCore::add_window(const WindowPtr& window) {
    std::lock_guard<std::mutex> lock(windows_mu_);
    windows_.push_back(window);
}

// Removes the first window with this label; an unknown label changes nothing.
void ShellCore::remove_window(const std::string& label) {
    std::lock_guard<std::mutex> lock(windows_mu_);
    for (auto it = windows_.begin(); it != windows_.end(); ++it) {
        if ((*it)->label() == label) {
            windows_.erase(it);
            return;
        }
    }
}

WindowPtr ShellCore::window(const std::string& label) const {
    std::lock_guard<std::mutex> lock(windows_mu_);
    for (const auto& w : windows_)
        if (w->label() == label) return w;
    return nullptr;
}

// Returns a copy of the list, so callers can loop over it without the lock while windows come and
// go.
std::vector<WindowPtr> ShellCore::windows() const {
    std::lock_guard<std::mutex> lock(windows_mu_);
    return windows_;
}

void ShellCore::deliver_window_event(const WindowPtr& window, const WindowEvent& event) {
    auto h = handle();
    // The web view's command state is dropped before the listeners hear that the window is gone.
    if (event.kind == WindowEventKind::Destroyed) commands::forget_webview(h, window->label());
    for (auto& listener : window_listeners) listener(h, window, event);
}

void ShellCore::deliver_menu_event(const std::string& item_id) {
    auto h = handle();
    for (auto& listener : menu_listeners) listener(h, item_id);
}

// Plugins hear the event before the run listener. All of them share one exit_prevented flag,
// created here if the event came without one, and the result tells whether somebody set it.
bool ShellCore::deliver_run_event(const RunEvent& event) {
    RunEvent ev = event;
    if (!ev.exit_prevented) ev.exit_prevented = std::make_shared<std::atomic<bool>>(false);
    auto h = handle();
    for (auto& p : plugins)
        if (p.on_run_event) p.on_run_event(h, ev);
    if (run_listener) run_listener(h, ev);
    return ev.exit_prevented->load();
}

void ShellCore::request_exit(std::optional<std::int32_t> code) {
    auto self = shared_from_this();
    // The decision is made later on the main thread; the captured pointer keeps the core alive
    // until then. If a listener prevents the exit, the loop goes on. With no code given, the loop
    // ends with 0.
    backend_->post_main([self, code]() {
        RunEvent ev{RunEventKind::ExitRequested, code, std::make_shared<std::atomic<bool>>(false)};
        if (!self->deliver_run_event(ev)) self->backend_->quit_loop(code.value_or(0));
    });
}

// Creates the windows marked for creation, then runs the setup hook, so the hook comes after them.
// The first failure stops the rest.
Result<void> ShellCore::on_ready() {
    for (const auto& def : ctx_.windows) {
        if (!def.create) continue;
        auto w = backend_->create_window(shared_from_this(), def);
        if (!w) return err("Failed to setup app: " + w.error());
    }
    if (setup_hook) {
        auto st = setup_hook(handle());
        if (!st) return err("Failed to setup app: error encountered during setup hook: " + st.error());
    }
    return {};
}

// An override wins over the process environment. A variable that is not set gives nullopt, while
// one set to nothing in the process gives an empty string.
std::optional<std::string> ShellCore::env(const std::string& name) const {
    auto it = env_override_.find(name);
    if (it != env_override_.end()) return it->second;
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

// ---- AppBuilder ----

AppBuilder& AppBuilder::plugin(Plugin plugin) {
    plugins_.push_back(std::move(plugin));
    return *this;
}
AppBuilder& AppBuilder::invoke_handler(CommandHandler handler) {
    handler_ = std::move(handler);
    return *this;
}
AppBuilder& AppBuilder::on_menu_event(MenuListener listener) {
    menu_listeners_.push_back(std::move(listener));
    return *this;
}
AppBuilder& AppBuilder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}
AppBuilder& AppBuilder::on_window_event(WindowListener listener) {
    window_listeners_.push_back(std::move(listener));
    return *this;
}

// The lists are copied, so the builder keeps its own. Pending states and all handlers are in place
// before any plugin's init runs, since init receives a handle to the core.
Result<std::shared_ptr<ShellCore>> AppBuilder::build(context::AppContext ctx, std::unique_ptr<Backend> backend,
                                                     std::vector<std::string> args) {
    auto core = std::make_shared<ShellCore>(std::move(ctx), std::move(backend));
    core->set_args(std::move(args));
    core->plugins = plugins_;
    for (auto& s : pending_states_) s(*core);
    core->command_handler = handler_;
    core->menu_listeners = menu_listeners_;
    core->setup_hook = setup_;
    core->window_listeners = window_listeners_;
    auto h = core->handle();
    static const Value kEmpty = Value::object();
    for (auto& p : core->plugins) {
        if (!p.init) continue;
        const Value* cfg = core->context().plugin_config(p.name);
        // Plugins start in the order they were added, and one without configuration gets an empty
        // object. The first failure abandons the build.
        auto st = p.init(h, cfg ? *cfg : kEmpty);
        if (!st) return err(fmt::format("failed to initialize plugin `{}`: {}", p.name, st.error()));
    }
    return core;
}

int run_app(const std::shared_ptr<ShellCore>& core, RunListener listener) {
    core->run_listener = std::move(listener);
    // The core owns the backend that holds this task, so a strong pointer in it would form a cycle
    // for as long as it stays queued.
    std::weak_ptr<ShellCore> weak = core;
    core->backend().post_main([weak]() {
        auto c = weak.lock();
        if (!c) return;
        // Windows and setup must succeed before Ready is announced; a failure prints its message
        // and ends the process with 101.
        auto st = c->on_ready();
        if (!st) {
            std::fprintf(stderr, "%s\n", st.error().c_str());
            std::fflush(stderr);
            std::_Exit(101);
        }
        c->deliver_run_event(RunEvent{RunEventKind::Ready, std::nullopt, nullptr});
    });
    const int code = core->backend().run_loop(core);
    core->deliver_run_event(RunEvent{RunEventKind::Exit, code, nullptr});
    // The flag is read after the loop ends and the Exit event is delivered. execv needs a
    // null-terminated array, and its pointers refer to the local args. It returns only on failure,
    // and then the exit code is returned as usual.
    if (core->restart_requested()) {
        auto args = core->args();
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv("/proc/self/exe", argv.data());
    }
    return code;
}

// ---- ShellHandle ----

const context::AppContext& ShellHandle::context() const { return core_->context(); }
WindowPtr ShellHandle::window(const std::string& label) const { return core_->window(label); }
std::vector<WindowPtr> ShellHandle::windows() const { return core_->windows(); }

Result<WindowPtr> ShellHandle::create_window(const context::WindowDefinition& definition) const {
    // Labels are the key for lookup and event delivery, so a label already in use is refused.
    if (core_->window(definition.label))
        return err(fmt::format("a webview with label `{}` already exists", definition.label));
    return core_->backend().create_window(core_, definition);
}

Status ShellHandle::emit_to(const std::string& label, const std::string& event, const Value& payload) const {
    auto w = core_->window(label);
    if (!w) return {};  // no such web view: nothing to deliver
    return w->emit(event, payload);
}

Status ShellHandle::emit_all(const std::string& event, const Value& payload) const {
    // Stops at the first window that fails, so the windows after it do not get the event.
    for (auto& w : core_->windows()) {
        auto st = w->emit(event, payload);
        if (!st) return st;
    }
    return {};
}

// On the main thread the task has finished when this returns. From another thread it is only
// posted, and the status speaks of the posting, not of the task.
Status ShellHandle::run_on_main_thread(std::function<void()> task) const {
    if (core_->backend().is_main_thread()) {
        task();
        return {};
    }
    return core_->backend().try_post_main(std::move(task));
}

bool ShellHandle::is_main_thread() const { return core_->backend().is_main_thread(); }
Result<std::vector<Monitor>> ShellHandle::monitors() const { return core_->backend().monitors(); }
Result<std::optional<Monitor>> ShellHandle::primary_monitor() const { return core_->backend().primary_monitor(); }
Status ShellHandle::create_tray(TrayDefinition tray) const { return core_->backend().create_tray(core_, std::move(tray)); }
Status ShellHandle::set_tray_menu(const std::string& tray_id, Menu menu) const {
    return core_->backend().set_tray_menu(tray_id, std::move(menu));
}
Status ShellHandle::remove_tray(const std::string& tray_id) const { return core_->backend().remove_tray(tray_id); }
Result<std::size_t> ShellHandle::message_dialog(const MessageDialog& dialog) const {
    return core_->backend().message_dialog(dialog);
}
Status ShellHandle::open_url(const std::string& url, const std::optional<std::string>& with) const {
    return core_->backend().open_url(url, with);
}
void ShellHandle::exit(std::int32_t code) const { core_->request_exit(code); }
void ShellHandle::restart() const {
    // Marked before the exit is requested because run_app reads the mark once the loop has ended.
    core_->mark_restart();
    core_->request_exit(kRestartExitCode);
}
std::optional<std::string> ShellHandle::env(const std::string& name) const { return core_->env(name); }
std::vector<std::string> ShellHandle::args() const { return core_->args(); }

// desktop integration
bool ShellHandle::has_tray(const std::string& tray_id) const { return core_->backend().has_tray(tray_id); }
bool ShellHandle::tray_shown(const std::string& tray_id) const { return core_->backend().tray_shown(tray_id); }

}  // namespace kelo::host
