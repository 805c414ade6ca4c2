// The headless backend: windows are records, the main thread is whoever runs
// the queue, and a test web view sends calls and records replies and events.
#pragma once

#include <atomic>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#include "host/core/core.h"
#include "host/core/documents.h"

namespace kelo::host {

struct EmittedEvent {
    std::string label;  // the window whose web view received it
    std::string event;
    Value payload;
};

struct CallOutcome {
    bool done = false;
    bool ok = false;
    Value value;
};

class HeadlessBackend;

class HeadlessWindow : public Window, public std::enable_shared_from_this<HeadlessWindow> {
public:
    HeadlessWindow(HeadlessBackend* backend, std::weak_ptr<ShellCore> core, context::WindowDefinition def);

    std::string label() const override { return def_.label; }
    Status show() override;
    Status hide() override;
    Status unminimize() override;
    Status set_focus() override;
    Status close() override;
    Status destroy() override;
    Result<bool> is_visible() override;
    Result<bool> is_minimized() override;
    Result<PhysicalSize> inner_size() override;
    Result<PhysicalPosition> outer_position() override;
    Result<double> scale_factor() override;
    Status set_size(LogicalSize size) override;
    Status set_position(PhysicalPosition position) override;
    Status set_position_logical(LogicalPosition position) override;
    Status set_maximizable(bool maximizable) override;
    Status set_always_on_top(bool on_top) override;
    // the page's window commands
    Status minimize() override;
    Status maximize() override;
    Status unmaximize() override;
    Status set_resizable(bool resizable) override;
    Status set_focusable(bool focusable) override;
    Status start_dragging() override;
    Result<WindowFlags> flags() override;
    Result<PhysicalPosition> inner_position() override;
    Result<PhysicalSize> outer_size() override;
    Result<std::string> title() override;
    Result<std::string> theme() override;
    Result<PhysicalPosition> cursor_position() override;
    Status toggle_devtools() override;
    Status print() override;
    Status popup_menu(std::vector<PageMenuItem> items, std::optional<LogicalPosition> at,
                      std::function<void(const std::string& item_id)> on_item) override;
    Status emit(const std::string& event, const Value& payload) override;
    Result<std::shared_ptr<IpcChannel>> channel(const std::string& document, std::uint32_t id) override;
    Result<std::shared_ptr<void>> tie_to_document(const std::string& document, std::function<void()> end) override;

    // Inspection and simulation for tests.
    const context::WindowDefinition& definition() const { return def_; }
    bool visible() const { return visible_; }
    bool minimized() const { return minimized_; }
    bool focused() const { return focused_; }
    bool maximizable() const { return maximizable_; }
    bool destroyed() const { return destroyed_; }
    LogicalSize logical_size() const { return size_; }
    PhysicalPosition position() const { return position_; }
    void set_scale(double s) { scale_ = s; }
    void set_minimized(bool m) { minimized_ = m; }
    void fail_next(std::string text) { fail_next_ = std::move(text); }
    // The page's window commands as they reached the window, one text each
    // ("set_size 500x400", "minimize", ...).
    std::vector<std::string> operations() const;
    void clear_operations();
    void set_cursor(PhysicalPosition p) { cursor_ = p; }
    // The menu last popped up, and a choice of one of its items.
    const std::vector<PageMenuItem>& popped_menu() const { return popped_menu_; }
    void choose_menu_item(const std::string& item_id);
    // The web view's document, whose id the calls from it carry: the first
    // one's is empty, so calls that name no document come from it.
    std::string document() const;
    // The web view loads a new document (a reload, a navigation), which
    // numbers its channels from 1 again. The one shown before leaves: into
    // the back/forward cache (`cached`), from which restore_document may
    // bring it back, or for good. Answers the new document's id.
    std::string load_new_document(bool cached = false);
    // The back/forward cache shows `document` again (the one shown leaves
    // into the cache); false when the window no longer keeps it.
    bool restore_document(const std::string& document);
    // The web process ends: every document is gone, and the reloaded page
    // is a new document. Answers its id.
    std::string end_web_process();
    // How many documents away the back/forward cache holds at most, in all
    // the backend's windows, which share it as the GTK windows share their
    // web context's (here a test sets it; until then
    // Documents::kAwayKeptDefault): past it the one away longest is gone,
    // in whichever window, as one the engine can no longer restore.
    void set_away_kept(std::size_t documents) { documents_.set_away_kept(documents); }
    std::size_t away_kept() const { return documents_.away_kept(); }
    // Where a document stands: shown, away (in the cache) or gone.
    DocumentPresence::State document_state(const std::string& document) const;
    // Opens a channel in the web view's document; its messages are recorded.
    std::uint32_t open_channel();
    // The messages of a channel of the web view's document, or of `document`.
    std::vector<std::variant<Bytes, Value>> channel_messages(std::uint32_t id,
                                                             std::optional<std::string> document = std::nullopt) const;
    void close_channel(std::uint32_t id);

private:
    Status check_fail();
    void post_event(WindowEvent ev);
    HeadlessBackend* backend_;
    std::weak_ptr<ShellCore> core_;
    context::WindowDefinition def_;
    // Shown, minimised and focused are set by a task on any thread (a
    // notification's refocus passes) while a test reads them.
    std::atomic<bool> visible_;
    std::atomic<bool> minimized_ = false;
    std::atomic<bool> focused_ = false;
    bool maximizable_;
    bool destroyed_ = false;
    bool always_on_top_;
    bool maximized_ = false;
    bool resizable_;
    bool focusable_;
    bool devtools_open_ = false;
    PhysicalPosition cursor_;
    std::vector<PageMenuItem> popped_menu_;
    std::function<void(const std::string&)> menu_choice_;
    mutable std::mutex operations_mu_;
    std::vector<std::string> operations_;
    Status record(std::string operation);
    double scale_ = 1.0;
    LogicalSize size_;
    PhysicalPosition position_;
    std::optional<std::string> fail_next_;
    struct Channel;
    std::string new_document();  // under channels_mu_
    mutable std::mutex channels_mu_;
    // Every channel opened, by document id and number, with what it got.
    std::map<std::pair<std::string, std::uint32_t>, std::shared_ptr<Channel>> channels_;
    std::string document_;
    std::uint32_t document_count_ = 1;
    std::uint32_t next_channel_ = 1;
    Documents documents_;
};

class HeadlessBackend : public Backend {
public:
    HeadlessBackend();

    const char* name() const override { return "headless"; }
    Result<WindowPtr> create_window(const std::shared_ptr<ShellCore>& core,
                                    const context::WindowDefinition& definition) override;
    void post_main(std::function<void()> task) override;
    bool is_main_thread() const override;
    Result<std::vector<Monitor>> monitors() override;
    Result<std::optional<Monitor>> primary_monitor() override;
    Status create_tray(const std::shared_ptr<ShellCore>& core, TrayDefinition tray) override;
    Status set_tray_menu(const std::string& tray_id, Menu menu) override;
    Status remove_tray(const std::string& tray_id) override;
    Result<std::size_t> message_dialog(const MessageDialog& dialog) override;
    Status open_url(const std::string& url, const std::optional<std::string>& with) override;
    int run_loop(const std::shared_ptr<ShellCore>& core) override;
    void quit_loop(int code) override;

    // desktop integration
    bool has_tray(const std::string& tray_id) override;
    bool tray_shown(const std::string& tray_id) override;
    Status try_post_main(std::function<void()> task) override;
    // A created tray icon that no tray host shows.
    void hide_tray_icons(bool hidden) { tray_hidden_ = hidden; }
    // Posts from other threads are refused with the text, as by a loop that has ended.
    void refuse_posts(std::optional<std::string> text);

    // ---- for tests and kelo-invoke ----

    // Makes the calling thread the main thread.
    void claim_main_thread() { main_id_ = std::this_thread::get_id(); }
    // Runs queued main-thread tasks until none is left; returns how many ran.
    std::size_t run_until_idle();
    // Runs main-thread tasks until pred holds or the time is up.
    bool run_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout);
    std::optional<int> exit_code() const;

    // Sends a call from a window's web view, as the bridge script does.
    std::shared_ptr<CallOutcome> invoke(const std::shared_ptr<ShellCore>& core, const std::string& label,
                                        const std::string& name, Payload payload,
                                        const std::string& origin = kOwnOrigin,
                                        std::optional<std::string> key = std::nullopt);

    std::vector<EmittedEvent> events() const;
    void clear_events();
    void record_event(EmittedEvent ev);

    void set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary);
    void fail_monitors(std::string text) { monitor_error_ = std::move(text); }

    std::vector<TrayDefinition> trays() const;
    void fail_tray(std::string text) { tray_error_ = std::move(text); }
    void click_tray_item(const std::shared_ptr<ShellCore>& core, const std::string& tray_id, const std::string& item);

    void push_dialog_answer(std::size_t button);
    std::vector<MessageDialog> dialogs() const;
    std::vector<std::pair<std::string, std::optional<std::string>>> opened() const;

    // plug-in dialogs: answers are taken in order; without one the dialog counts as cancelled.
    Result<std::optional<std::vector<std::string>>> file_dialog(const FileDialog& dialog) override;
    void push_file_dialog_answer(std::optional<std::vector<std::string>> paths);
    std::vector<FileDialog> file_dialogs() const;

    std::shared_ptr<HeadlessWindow> headless_window(const std::shared_ptr<ShellCore>& core, const std::string& label);

    // Simulated window-system events, delivered on the main thread.
    void simulate_resize(const std::shared_ptr<ShellCore>& core, const std::string& label, PhysicalSize size);
    void simulate_move(const std::shared_ptr<ShellCore>& core, const std::string& label, PhysicalPosition pos);
    void simulate_focus(const std::shared_ptr<ShellCore>& core, const std::string& label, bool focused);
    // Returns whether the close went ahead.
    bool simulate_close_request(const std::shared_ptr<ShellCore>& core, const std::string& label);

private:
    friend class HeadlessWindow;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::thread::id main_id_;
    std::optional<int> exit_code_;
    std::vector<EmittedEvent> events_;
    std::vector<Monitor> monitors_;
    std::optional<std::size_t> primary_;
    std::optional<std::string> monitor_error_;
    std::vector<TrayDefinition> trays_;
    std::optional<std::string> tray_error_;
    std::deque<std::size_t> dialog_answers_;
    std::vector<MessageDialog> dialogs_;
    std::vector<std::pair<std::string, std::optional<std::string>>> opened_;
    // desktop integration
    std::atomic<bool> tray_hidden_{false};
    std::optional<std::string> refuse_posts_;
    std::mutex create_mu_;
    // plug-in dialogs
    std::deque<std::optional<std::vector<std::string>>> file_answers_;
    std::vector<FileDialog> file_dialogs_;
    // The documents away in all the windows, as one web context's cache.
    AwayOrder away_;
};

// A shell on the headless backend, built from a context and a builder; the
// calling thread becomes its main thread.
struct HeadlessApp {
    std::shared_ptr<ShellCore> core;
    HeadlessBackend* backend = nullptr;
    ShellHandle handle() const { return ShellHandle(core); }
};

}  // namespace kelo::host
