// The desktop shell layer: one interface over two backends (headless, GTK).
//
// A ShellHandle is a cheap, cloneable reference to the running application,
// usable from any thread. Window operations called off the main thread are
// posted to the main thread and waited for.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace kelo::context {
struct AppContext;
struct WindowDefinition;
struct CallAccess;
}  // namespace kelo::context

namespace kelo::host {

class ShellCore;
class Window;

struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PhysicalSize&) const = default;
};
struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const PhysicalPosition&) const = default;
};
struct LogicalSize {
    double width = 0;
    double height = 0;
};
struct LogicalPosition {
    double x = 0;
    double y = 0;
};

struct Monitor {
    std::string name;
    PhysicalPosition position;  // whole monitor
    PhysicalSize size;
    PhysicalPosition work_position;  // work area
    PhysicalSize work_size;
    double scale_factor = 1.0;
};

// ---- events ----

enum class WindowEventKind { Resized, Moved, CloseRequested, Focused, Destroyed, ScaleFactorChanged, ThemeChanged, DragDrop };

struct WindowEvent {
    WindowEventKind kind;
    PhysicalSize size;          // Resized
    PhysicalPosition position;  // Moved
    bool focused = false;       // Focused
    double scale_factor = 1.0;  // ScaleFactorChanged
    // CloseRequested: set to true by prevent_close().
    std::shared_ptr<std::atomic<bool>> close_prevented;
    void prevent_close() const {
        if (close_prevented) close_prevented->store(true);
    }
};

enum class RunEventKind { Ready, ExitRequested, Exit, Other };

struct RunEvent {
    RunEventKind kind;
    std::optional<std::int32_t> code;  // ExitRequested
    std::shared_ptr<std::atomic<bool>> exit_prevented;
    void prevent_exit() const {
        if (exit_prevented) exit_prevented->store(true);
    }
};

inline constexpr std::int32_t kRestartExitCode = 2147483647;

// ---- IPC ----

using Bytes = std::vector<std::uint8_t>;

// A command's argument payload: a JSON value or a raw byte body.
using Payload = std::variant<Value, Bytes>;

// The answer of one call. Exactly one of resolve/reject takes effect; the
// first wins, later ones are ignored. Safe to call from any thread.
class Reply {
public:
    using Sink = std::function<void(bool ok, Value value)>;
    explicit Reply(Sink sink) : sink_(std::move(sink)) {}
    ~Reply();
    void resolve(Value value);
    void reject(std::string text);
    void reject_value(Value value);
    bool answered() const { return answered_.load(); }
    // Releases without answering (the shell then answers "Command {} not found").
    Sink release();

private:
    void answer(bool ok, Value value);
    std::mutex mu_;
    Sink sink_;
    std::atomic<bool> answered_{false};
};

class ShellHandle;

struct CommandCall {
    std::string window_label;  // the calling web view's window
    std::string origin;        // origin of the calling document
    std::string name;
    Payload payload;
    std::shared_ptr<Reply> reply;
    std::shared_ptr<ShellCore> core;  // the application
    // "plugin:" calls: the grants the permission check selected for the call.
    std::shared_ptr<const context::CallAccess> access = nullptr;
    // The calling document's id, which its bridge script made at its start
    // and sends with every call: the page's channels are known by it and
    // their numbers. Empty for a call that names no document.
    std::string document{};
    ShellHandle handle() const;
};

// A streaming channel of a web view (microphone audio and its error
// messages), made by one document of it: its messages reach that document
// only, never another one of the web view, which numbers its channels from 1
// as well.
class IpcChannel {
public:
    virtual ~IpcChannel() = default;
    virtual std::uint32_t id() const = 0;
    virtual Status send_bytes(Bytes bytes) = 0;
    virtual Status send_json(const Value& message) = 0;
    // The channel's last message (a capture's end): as send_json, except
    // that a document not shown now but that may be again (the back/forward
    // cache holds it) gets it once it is back. Nothing else sent meanwhile
    // is kept.
    virtual Status send_last_json(const Value& message) { return send_json(message); }
    // Whether a message sent now would reach the page: false once the
    // channel is closed or while its document is not the one shown. A user
    // that holds a channel without sending (a muted capture) asks this.
    virtual bool reaches_page() const { return true; }
};

inline constexpr const char* kChannelPrefix = "__CHANNEL__:";

// The deepest nesting of arrays and objects a call's arguments may have,
// far above what any command takes; deeper input is refused where it is read.
inline constexpr std::size_t kMaxArgumentDepth = 512;

// ---- tray, dialogs ----

struct MenuItem {
    std::string id;
    std::string label;
};
struct Menu {
    std::vector<MenuItem> items;
};

// A menu a page builds and pops up over its window.
struct PageMenuItem {
    std::string id;
    std::string text;
    bool enabled = true;
    std::optional<bool> checked;  // a check item when set
    bool separator = false;
    std::vector<PageMenuItem> items;  // a submenu when not empty
};
struct TrayDefinition {
    std::string id;
    std::string tooltip;
    std::optional<std::string> icon_png;  // encoded icon bytes
    Menu menu;
    bool menu_on_left_click = true;
    std::function<void(const ShellHandle&, const std::string& item_id)> on_menu_event;
};

struct MessageDialog {
    std::string title;
    std::string message;
    std::vector<std::string> buttons;  // labels, first is the default
    bool warning = false;
};

// ---- windows ----

// What a window's state queries answer in one go.
struct WindowFlags {
    bool visible = false;
    bool minimized = false;
    bool maximized = false;
    bool focused = false;
    bool fullscreen = false;
    bool decorated = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool focusable = true;
    bool always_on_top = false;
    bool enabled = true;
};

class Window {
public:
    virtual ~Window() = default;
    virtual std::string label() const = 0;
    virtual Status show() = 0;
    virtual Status hide() = 0;
    virtual Status unminimize() = 0;
    virtual Status set_focus() = 0;
    virtual Status close() = 0;    // as the user closing: emits CloseRequested
    virtual Status destroy() = 0;  // closes without asking
    virtual Result<bool> is_visible() = 0;
    virtual Result<bool> is_minimized() = 0;
    virtual Result<PhysicalSize> inner_size() = 0;
    virtual Result<PhysicalPosition> outer_position() = 0;
    virtual Result<double> scale_factor() = 0;
    virtual Status set_size(LogicalSize size) = 0;
    virtual Status set_position(PhysicalPosition position) = 0;
    virtual Status set_position_logical(LogicalPosition position) = 0;
    virtual Status set_maximizable(bool maximizable) = 0;
    virtual Status set_always_on_top(bool on_top) = 0;
    // the page's window commands
    virtual Status minimize() = 0;
    virtual Status maximize() = 0;
    virtual Status unmaximize() = 0;
    virtual Status set_resizable(bool resizable) = 0;
    virtual Status set_focusable(bool focusable) = 0;
    // Moves the window with the pointer until its button is released.
    virtual Status start_dragging() = 0;
    virtual Result<WindowFlags> flags() = 0;
    virtual Result<PhysicalPosition> inner_position() = 0;
    virtual Result<PhysicalSize> outer_size() = 0;
    virtual Result<std::string> title() = 0;
    virtual Result<std::string> theme() = 0;  // "light" or "dark"
    // The pointer on the screen, physical pixels.
    virtual Result<PhysicalPosition> cursor_position() = 0;
    virtual Status toggle_devtools() = 0;
    // The print dialog for the page; always posted, like close.
    virtual Status print() = 0;
    // Pops a menu up at a point of the window (logical pixels), or at the
    // pointer; on_item gets the id of the item chosen, on the main thread.
    virtual Status popup_menu(std::vector<PageMenuItem> items, std::optional<LogicalPosition> at,
                              std::function<void(const std::string& item_id)> on_item) = 0;
    // Emits an event to this window's web view.
    virtual Status emit(const std::string& event, const Value& payload) = 0;
    // Looks up a streaming channel that a document of this window's web view
    // opened: `document` is its id (CommandCall::document), `id` the channel's
    // number in that document.
    virtual Result<std::shared_ptr<IpcChannel>> channel(const std::string& document, std::uint32_t id) = 0;
    // Ties work that a document of this window's web view started (a folder
    // watch, say) to the document: `end` runs once the document is gone (it
    // left for good, its web process ended, the back/forward cache let it go,
    // or the window is gone), unless the answered tie is dropped first, as
    // the work ends on its own. Fails when the document is gone already.
    virtual Result<std::shared_ptr<void>> tie_to_document(const std::string& document, std::function<void()> end) = 0;
};

using WindowPtr = std::shared_ptr<Window>;

// Event names: every character a letter or a digit of any script, "-", "/",
// ":" or "_", in well-formed UTF-8. Any other gives "only alphanumeric, '-',
// '/', ':', '_' permitted for event names: " and the name. The page's event
// commands and both backends' emit check names with it.
Status check_event_name(const std::string& name);

// ---- plug-ins ----

struct Plugin {
    std::string name;
    std::string page_script;  // added to every page of the program's origin
    // Called while the shell is built, in registration order. A failure fails the build.
    std::function<Status(const ShellHandle&, const Value& config)> init;
    // Handles "plugin:<name>|<command>" after the permission check; returns
    // false when it has no such command.
    std::function<bool(const ShellHandle&, const std::string& command, CommandCall& call)> command;
    // Sees every run event before the program's listener.
    std::function<void(const ShellHandle&, const RunEvent&)> on_run_event;
    // Sees each listener of a page's events, by its id, once
    // "plugin:event|listen" has put it in place (`added`) and once
    // "plugin:event|unlisten" has taken it away; on the thread of the call.
    std::function<void(const ShellHandle&, const CommandCall& call, const std::string& event, std::uint32_t id,
                       bool added)>
        on_listener;
};

// ---- the backend a shell runs on ----

class Backend {
public:
    virtual ~Backend() = default;
    virtual const char* name() const = 0;
    virtual Result<WindowPtr> create_window(const std::shared_ptr<ShellCore>& core,
                                            const context::WindowDefinition& definition) = 0;
    virtual void post_main(std::function<void()> task) = 0;
    virtual bool is_main_thread() const = 0;
    virtual Result<std::vector<Monitor>> monitors() = 0;
    virtual Result<std::optional<Monitor>> primary_monitor() = 0;
    virtual Status create_tray(const std::shared_ptr<ShellCore>& core, TrayDefinition tray) = 0;
    virtual Status set_tray_menu(const std::string& tray_id, Menu menu) = 0;
    // Takes the tray icon away; an unknown id is no failure.
    virtual Status remove_tray(const std::string& tray_id) = 0;
    // Blocks the calling thread (never call on the main thread); the index of the pressed button.
    virtual Result<std::size_t> message_dialog(const MessageDialog& dialog) = 0;
    virtual Status open_url(const std::string& url, const std::optional<std::string>& with) = 0;
    // Runs the loop until quit_loop; returns its exit code.
    virtual int run_loop(const std::shared_ptr<ShellCore>& core) = 0;
    virtual void quit_loop(int code) = 0;

    // desktop integration
    virtual bool has_tray(const std::string& tray_id) = 0;
    // Whether the tray icon of that id is on screen: created, and a tray host
    // on the desktop shows it.
    virtual bool tray_shown(const std::string& tray_id) = 0;
    // post_main that reports a refusal (the loop takes no more work) with the
    // shell's text; the refused task is dropped unrun.
    virtual Status try_post_main(std::function<void()> task) {
        post_main(std::move(task));
        return {};
    }

    // plug-in dialogs
    struct FileFilter {
        std::string name;
        std::vector<std::string> extensions;  // without the dot
    };
    struct FileDialog {
        enum class Mode { Open, OpenFolder, Save } mode = Mode::Open;
        std::string title;
        std::optional<std::string> default_path;  // a folder, or a file (its folder and name)
        bool multiple = false;                    // Open and OpenFolder only
        std::vector<FileFilter> filters;
    };
    // Blocks the calling thread (never call on the main thread); the chosen
    // paths, none when the dialog was cancelled.
    virtual Result<std::optional<std::vector<std::string>>> file_dialog(const FileDialog& dialog) {
        return err("file dialogs are not available on this host");
    }
};

// ---- the handle ----

class ShellHandle {
public:
    ShellHandle() = default;
    explicit ShellHandle(std::shared_ptr<ShellCore> core) : core_(std::move(core)) {}

    bool valid() const { return core_ != nullptr; }
    const std::shared_ptr<ShellCore>& core() const { return core_; }

    const context::AppContext& context() const;

    WindowPtr window(const std::string& label) const;
    std::vector<WindowPtr> windows() const;
    Result<WindowPtr> create_window(const context::WindowDefinition& definition) const;

    // To one window's web view, or to every web view.
    Status emit_to(const std::string& label, const std::string& event, const Value& payload) const;
    Status emit_all(const std::string& event, const Value& payload) const;

    // Runs task on the main thread: at once when already there, else posted;
    // fails with the shell's text when the loop takes no more work.
    Status run_on_main_thread(std::function<void()> task) const;
    bool is_main_thread() const;

    // Managed state by type.
    template <class T>
    bool manage(T value) const;  // false when one of that type is already managed
    template <class T>
    T* state() const;

    Result<std::vector<Monitor>> monitors() const;
    Result<std::optional<Monitor>> primary_monitor() const;

    Status create_tray(TrayDefinition tray) const;
    Status set_tray_menu(const std::string& tray_id, Menu menu) const;
    Status remove_tray(const std::string& tray_id) const;
    Result<std::size_t> message_dialog(const MessageDialog& dialog) const;
    Status open_url(const std::string& url, const std::optional<std::string>& with = std::nullopt) const;

    // Asks the loop to exit with the code; the request passes the run-event listeners.
    void exit(std::int32_t code) const;
    // Exit with the restart code; the program is started again when the loop ends.
    void restart() const;

    // The environment as the program sees it (injectable in the headless host).
    std::optional<std::string> env(const std::string& name) const;
    std::vector<std::string> args() const;

    // desktop integration
    bool has_tray(const std::string& tray_id) const;
    bool tray_shown(const std::string& tray_id) const;

private:
    std::shared_ptr<ShellCore> core_;
};

}  // namespace kelo::host
