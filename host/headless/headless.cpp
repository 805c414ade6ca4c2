/*
 * Stands in for a desktop with windows, trays and dialogs kept in memory, so the shell can run
 * without a display. A window holds its state in members and logs many of its commands as text,
 * while the backend lists events, dialogs and opened addresses, and answers dialogs from queues
 * filled beforehand. Work for the main thread goes through one queue, which run_loop,
 * run_until_idle or run_until empties, so a posted effect shows only after one of them has run.
 * The backend's lists share mu_, and tasks run with it released.
 */
#include "host/headless/headless.h"

#include <algorithm>

#include <fmt/format.h>

#include "host/core/window_bounds.h"

namespace kelo::host {

// ---- channels ----

struct HeadlessWindow::Channel : DocumentChannel {
    // Guards messages, which senders and channel_messages may reach from different threads. Both
    // kinds of message go into one list, so their order relative to each other is kept.
    mutable std::mutex mu;
    std::vector<std::variant<Bytes, Value>> messages;
    using DocumentChannel::DocumentChannel;
    // A channel that may no longer send returns its error before anything is stored, so messages
    // holds accepted ones only.
    Status send_bytes(Bytes bytes) override {
        std::lock_guard<std::mutex> lock(mu);
        if (auto st = may_send(); !st) return st;
        messages.emplace_back(std::move(bytes));
        return {};
    }
    Status send_json(const Value& message) override {
        std::lock_guard<std::mutex> lock(mu);
        if (auto st = may_send(); !st) return st;
        messages.emplace_back(message);
        return {};
    }
};

// ---- window ----

HeadlessWindow::HeadlessWindow(HeadlessBackend* backend, std::weak_ptr<ShellCore> core, context::WindowDefinition def)
    : backend_(backend),
      core_(std::move(core)),
      def_(std::move(def)),
      visible_(def_.visible),
      maximizable_(def_.maximizable),
      always_on_top_(def_.always_on_top),
      resizable_(def_.resizable),
      focusable_(def_.focusable),
      size_{def_.width, def_.height},
      documents_(backend->away_) {
    // The document the window starts with is announced here, as load_new_document does for each
    // later one.
    documents_.shown(document_);
}

// Gate of most window calls. A failure set in fail_next_ is used up by the first call that gets
// here, so the call after it succeeds again. A destroyed window answers first and leaves
// fail_next_ as it is.
Status HeadlessWindow::check_fail() {
    if (destroyed_) return err("window not found");
    if (fail_next_) {
        std::string t = std::move(*fail_next_);
        fail_next_.reset();
        return err(t);
    }
    return {};
}

// The task holds the window by shared pointer, so it outlives the wait in the queue, but the core
// only weakly: the event is dropped if the core has gone by then. Needs a window already owned by
// a shared_ptr, so it cannot be called from the constructor.
void HeadlessWindow::post_event(WindowEvent ev) {
    auto self = shared_from_this();
    backend_->post_main([self, ev]() {
        if (auto core = self->core_.lock()) core->deliver_window_event(self, ev);
    });
}

Status HeadlessWindow::show() {
    if (auto st = check_fail(); !st) return st;
    visible_ = true;
    return {};
}
// Hiding also takes the focus away, and show does not give it back.
Status HeadlessWindow::hide() {
    if (auto st = check_fail(); !st) return st;
    visible_ = false;
    focused_ = false;
    return {};
}
Status HeadlessWindow::unminimize() {
    if (auto st = check_fail(); !st) return st;
    minimized_ = false;
    return {};
}
Status HeadlessWindow::set_focus() {
    if (auto st = check_fail(); !st) return st;
    focused_ = true;
    return {};
}
// Only asks for the close: the caller gets success at once, and whether the window goes is decided
// later on the main thread. A forced failure is reported here, before anything is queued.
Status HeadlessWindow::close() {
    if (auto st = check_fail(); !st) return st;
    auto self = shared_from_this();
    backend_->post_main([self]() {
        auto core = self->core_.lock();
        // The window may have been destroyed while this task waited; a close request must not
        // follow that.
        if (!core || self->destroyed_) return;
        // The flag is shared, so a listener that was handed a copy of the event still sets the one
        // read below.
        WindowEvent ev{WindowEventKind::CloseRequested, {}, {}, false, 1.0, std::make_shared<std::atomic<bool>>(false)};
        core->deliver_window_event(self, ev);
        if (!ev.close_prevented->load()) (void)self->destroy();
    });
    return {};
}
// Works in two stages. The window counts as destroyed at once, so later calls fail, while the core
// lets go of it in a queued task. A second call does nothing and succeeds, and a forced failure is
// neither reported nor used up here.
Status HeadlessWindow::destroy() {
    if (destroyed_) return {};
    destroyed_ = true;
    visible_ = false;
    // Its documents are gone with it: their channels close, their work ends.
    documents_.all_gone(true);
    auto self = shared_from_this();
    backend_->post_main([self]() {
        auto core = self->core_.lock();
        if (!core) return;
        // The window is taken from the core before listeners hear of it, and the count is checked
        // last, so a window added by then keeps the program running. With none left, exit is
        // requested without a code of its own.
        core->remove_window(self->label());
        core->deliver_window_event(self, WindowEvent{WindowEventKind::Destroyed, {}, {}, false, 1.0, nullptr});
        if (core->windows().empty()) core->request_exit(std::nullopt);
    });
    return {};
}
Result<bool> HeadlessWindow::is_visible() {
    if (auto st = check_fail(); !st) return std::move(st).take_error();
    return visible_.load();
}
Result<bool> HeadlessWindow::is_minimized() {
    if (auto st = check_fail(); !st) return std::move(st).take_error();
    return minimized_.load();
}
Result<PhysicalSize> HeadlessWindow::inner_size() {
    if (auto st = check_fail(); !st) return std::move(st).take_error();
    // Logical size times scale, with the fraction cut off rather than rounded: a width of 801 at
    // scale 1.25 is 1001.25 and gives 1001.
    return PhysicalSize{static_cast<std::uint32_t>(size_.width * scale_), static_cast<std::uint32_t>(size_.height * scale_)};
}
Result<PhysicalPosition> HeadlessWindow::outer_position() {
    if (auto st = check_fail(); !st) return std::move(st).take_error();
    return position_;
}
Result<double> HeadlessWindow::scale_factor() {
    // Looks only at destroyed_, so a forced failure stays in place for the next call that goes
    // through check_fail.
    if (destroyed_) return err("window not found");
    return scale_;
}
Status HeadlessWindow::set_size(LogicalSize size) {
    // Bounded before it is recorded, so the log shows the size taken, not the one asked for. When
    // the monitors cannot be read, an empty list is used and the call goes on.
    size = bound_window_size(size, backend_->monitors().value_or({}));
    if (auto st = record(fmt::format("set_size {}x{}", size.width, size.height)); !st) return st;
    size_ = size;
    return {};
}
// Unlike set_position_logical, this leaves no entry in the operations log.
Status HeadlessWindow::set_position(PhysicalPosition position) {
    if (auto st = check_fail(); !st) return st;
    position_ = bound_window_position(position);
    return {};
}
Status HeadlessWindow::set_position_logical(LogicalPosition position) {
    position = bound_window_position(position);
    if (auto st = record(fmt::format("set_position_logical {},{}", position.x, position.y)); !st) return st;
    // The cast cuts towards zero on both sides: at scale 1.5, 101 becomes 151 and -101 becomes
    // -151.
    position_ = PhysicalPosition{static_cast<std::int32_t>(position.x * scale_), static_cast<std::int32_t>(position.y * scale_)};
    return {};
}
Status HeadlessWindow::set_maximizable(bool maximizable) {
    if (auto st = check_fail(); !st) return st;
    maximizable_ = maximizable;
    return {};
}
Status HeadlessWindow::set_always_on_top(bool on_top) {
    if (auto st = check_fail(); !st) return st;
    always_on_top_ = on_top;
    return {};
}
// ---- the page's window commands ----

Status HeadlessWindow::record(std::string operation) {
    // A failing call leaves no trace in the log. Callers that change state do it after this has
    // succeeded, or an operation reported as failed would still take effect. The check comes
    // before the lock, which guards the log alone.
    if (auto st = check_fail(); !st) return st;
    std::lock_guard<std::mutex> lock(operations_mu_);
    operations_.push_back(std::move(operation));
    return {};
}
// Returns a copy, so the caller can read it while other threads go on recording.
std::vector<std::string> HeadlessWindow::operations() const {
    std::lock_guard<std::mutex> lock(operations_mu_);
    return operations_;
}
void HeadlessWindow::clear_operations() {
    std::lock_guard<std::mutex> lock(operations_mu_);
    operations_.clear();
}
// A minimized window loses the focus but still counts as visible; unminimize does not bring the
// focus back.
Status HeadlessWindow::minimize() {
    if (auto st = record("minimize"); !st) return st;
    minimized_ = true;
    focused_ = false;
    return {};
}
// Sets the flag only: size_ and position_ stay, so inner_size gives the same answer before and
// after.
Status HeadlessWindow::maximize() {
    if (auto st = record("maximize"); !st) return st;
    maximized_ = true;
    return {};
}
Status HeadlessWindow::unmaximize() {
    if (auto st = record("unmaximize"); !st) return st;
    maximized_ = false;
    return {};
}
Status HeadlessWindow::set_resizable(bool resizable) {
    if (auto st = record(fmt::format("set_resizable {}", resizable)); !st) return st;
    resizable_ = resizable;
    return {};
}
Status HeadlessWindow::set_focusable(bool focusable) {
    if (auto st = record(fmt::format("set_focusable {}", focusable)); !st) return st;
    focusable_ = focusable;
    return {};
}
Status HeadlessWindow::start_dragging() { return record("start_dragging"); }
Result<WindowFlags> HeadlessWindow::flags() {
    if (auto st = check_fail(); !st) return std::move(st).take_error();
    WindowFlags f;
    f.visible = visible_;
    f.minimized = minimized_;
    f.maximized = maximized_;
    f.focused = focused_;
    // Fullscreen, decorated, minimizable and closable are read from def_; the other flags come
    // from the members that the setters change.
    f.fullscreen = def_.fullscreen;
    f.decorated = def_.decorations;
    f.resizable = resizable_;
    f.maximizable = maximizable_;
    f.minimizable = def_.minimizable;
    f.closable = def_.closable;
    f.focusable = focusable_;
    f.always_on_top = always_on_top_;
    return f;
}
// There is no frame around the content, so inner and outer values are the same and each pair
// shares one method, with its failure check.
Result<PhysicalPosition> HeadlessWindow::inner_position() { return outer_position(); }
Result<PhysicalSize> HeadlessWindow::outer_size() { return inner_size(); }
Result<std::string> HeadlessWindow::title() {
    if (auto st = check_fail(); !st) return std::move(st).take_error();
    return def_.title;
}
Result<std::string> HeadlessWindow::theme() {
    if (auto st = check_fail(); !st) return std::move(st).take_error();
    return def_.theme.value_or("light");
}
Result<PhysicalPosition> HeadlessWindow::cursor_position() {
    if (auto st = check_fail(); !st) return std::move(st).take_error();
    return cursor_;
}
Status HeadlessWindow::toggle_devtools() {
    devtools_open_ = !devtools_open_;
    return record(devtools_open_ ? "devtools open" : "devtools closed");
}
Status HeadlessWindow::print() { return record("print"); }
Status HeadlessWindow::popup_menu(std::vector<PageMenuItem> items, std::optional<LogicalPosition> at,
                                  std::function<void(const std::string&)> on_item) {
    const std::string where = at ? fmt::format("{},{}", at->x, at->y) : std::string("pointer");
    if (auto st = record(fmt::format("popup_menu {} items at {}", items.size(), where)); !st) return st;
    // Items and callback are kept only once the call is recorded, and replace those of an earlier
    // menu. Nothing is shown; choose_menu_item plays the user's choice.
    popped_menu_ = std::move(items);
    menu_choice_ = std::move(on_item);
    return {};
}
void HeadlessWindow::choose_menu_item(const std::string& item_id) {
    // The task gets its own copy of the callback, so a menu popped up before it runs does not
    // change which one is called. The id is passed on without being looked up in popped_menu_.
    auto choice = menu_choice_;
    if (!choice) return;
    backend_->post_main([choice, item_id]() { choice(item_id); });
}

Status HeadlessWindow::emit(const std::string& event, const Value& payload) {
    if (auto st = check_event_name(event); !st) return st;  // as the window backend checks it
    // Emitting to a destroyed window succeeds and records nothing, but a bad event name is an
    // error even then, since it is checked first.
    if (destroyed_) return {};
    backend_->record_event(EmittedEvent{def_.label, event, payload});
    return {};
}
// Hands over no maker, where open_channel gives one that builds a Channel, and passes on the error
// when documents_ has no channel to return.
Result<std::shared_ptr<IpcChannel>> HeadlessWindow::channel(const std::string& document, std::uint32_t id) {
    auto ch = documents_.channel(document, id, false, nullptr);
    if (!ch) return std::move(ch).take_error();
    return std::shared_ptr<IpcChannel>(std::move(*ch));
}
Result<std::shared_ptr<void>> HeadlessWindow::tie_to_document(const std::string& document, std::function<void()> end) {
    return documents_.tie(document, std::move(end));
}
std::string HeadlessWindow::document() const {
    std::lock_guard<std::mutex> lock(channels_mu_);
    return document_;
}
// The caller holds channels_mu_. Counting up before use keeps a name from coming back within this
// window, while channel ids start again at 1 for each document, which is why channels_ is keyed by
// document and id together.
std::string HeadlessWindow::new_document() {
    document_ = fmt::format("document-{}", ++document_count_);
    next_channel_ = 1;
    return document_;
}
std::string HeadlessWindow::load_new_document(bool cached) {
    std::string old, now;
    {
        // The lock covers only the change of document_. It is released before documents_ is told,
        // so that whatever runs then can call document() without locking this mutex twice.
        std::lock_guard<std::mutex> lock(channels_mu_);
        old = document_;
        now = new_document();
    }
    // The old document leaves before the new one starts, as pages do.
    documents_.left(old, cached);
    documents_.shown(now);
    return now;
}
// Goes back to an earlier document, as a page cache does. Only one whose state is Away can return;
// for any other the answer is false and nothing changes. The document left behind is handed over
// as cached, so it may be returned to in turn.
bool HeadlessWindow::restore_document(const std::string& document) {
    if (documents_.state(document) != DocumentPresence::State::Away) return false;
    std::string old;
    {
        std::lock_guard<std::mutex> lock(channels_mu_);
        old = document_;
        document_ = document;
        // Ids go on after the highest this document has used: with channels 1 and 2 in the map the
        // next is 3. Starting at 1 again would put a new channel in the place of an old one and
        // lose its messages.
        next_channel_ = 1;
        for (const auto& [key, ch] : channels_)
            if (key.first == document) next_channel_ = std::max(next_channel_, key.second + 1);
    }
    documents_.left(old, true);
    documents_.shown(document);
    return true;
}
// Plays the loss of the page's process: the documents end but the window lives on with a new one.
// All are reported gone before the new one is shown, or it would end along with them.
std::string HeadlessWindow::end_web_process() {
    documents_.all_gone(false);
    std::string now;
    {
        std::lock_guard<std::mutex> lock(channels_mu_);
        now = new_document();
    }
    documents_.shown(now);
    return now;
}
DocumentPresence::State HeadlessWindow::document_state(const std::string& document) const {
    return documents_.state(document);
}
std::uint32_t HeadlessWindow::open_channel() {
    std::lock_guard<std::mutex> lock(channels_mu_);
    // The id is used up even when the channel is refused below; channel_messages then finds no
    // entry and returns an empty list.
    const auto id = next_channel_++;
    auto ch = documents_.channel(document_, id, true, [](std::shared_ptr<const DocumentPresence> presence, std::uint32_t n) {
        return std::make_shared<Channel>(std::move(presence), n);
    });
    // The static cast holds because the maker above builds a Channel and nothing else.
    if (ch) channels_[{document_, id}] = std::static_pointer_cast<Channel>(*ch);
    return id;
}
// Reads the current document's channel unless another is named, so what reached a document since
// left can still be looked at. An unknown channel gives an empty list, just as one without
// messages does.
std::vector<std::variant<Bytes, Value>> HeadlessWindow::channel_messages(std::uint32_t id,
                                                                         std::optional<std::string> document) const {
    std::lock_guard<std::mutex> lock(channels_mu_);
    auto it = channels_.find({document ? *document : document_, id});
    if (it == channels_.end()) return {};
    // Taken after channels_mu_; code that needs both locks must keep this order to avoid a
    // deadlock.
    std::lock_guard<std::mutex> l(it->second->mu);
    return it->second->messages;
}
// Reaches channels of the current document only. The entry stays in the map, so its messages can
// still be read after closing.
void HeadlessWindow::close_channel(std::uint32_t id) {
    std::lock_guard<std::mutex> lock(channels_mu_);
    auto it = channels_.find({document_, id});
    if (it != channels_.end()) it->second->close();
}

// ---- backend ----

HeadlessBackend::HeadlessBackend() : main_id_(std::this_thread::get_id()) {
    Monitor m;
    m.name = "headless-0";
    m.size = {1920, 1080};
    m.work_size = {1920, 1040};
    m.scale_factor = 1.0;
    monitors_.push_back(m);
    primary_ = 0;
}

Result<WindowPtr> HeadlessBackend::create_window(const std::shared_ptr<ShellCore>& core,
                                                 const context::WindowDefinition& definition) {
    // desktop integration: creations from several threads take a label once.
    std::lock_guard<std::mutex> lock(create_mu_);
    if (core->window(definition.label))
        return err(fmt::format("a webview with label `{}` already exists", definition.label));
    // The definition is const, so the bounds are applied to a copy. monitors() takes mu_ while
    // create_mu_ is held, so nothing may take the two in the opposite order.
    context::WindowDefinition bounded = definition;
    bound_window_definition(bounded, monitors().value_or({}));
    auto w = std::make_shared<HeadlessWindow>(this, core, std::move(bounded));
    core->add_window(w);
    return WindowPtr(w);
}

// Queues the task even when called on the main thread, so it never runs inside the caller. Tasks
// run in the order they were posted.
void HeadlessBackend::post_main(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        queue_.push_back(std::move(task));
    }
    cv_.notify_all();
}

bool HeadlessBackend::is_main_thread() const { return std::this_thread::get_id() == main_id_; }

Result<std::vector<Monitor>> HeadlessBackend::monitors() {
    std::lock_guard<std::mutex> lock(mu_);
    if (monitor_error_) return err(*monitor_error_);
    return monitors_;
}

Result<std::optional<Monitor>> HeadlessBackend::primary_monitor() {
    std::lock_guard<std::mutex> lock(mu_);
    if (monitor_error_) return err(*monitor_error_);
    // An index past the end counts as having no primary monitor, which is a valid empty answer and
    // not an error: with one monitor, index 1 gives none.
    if (!primary_ || *primary_ >= monitors_.size()) return std::optional<Monitor>{};
    return std::optional<Monitor>(monitors_[*primary_]);
}

void HeadlessBackend::set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary) {
    std::lock_guard<std::mutex> lock(mu_);
    monitors_ = std::move(monitors);
    primary_ = primary;
    // Setting monitors also ends a forced monitor error, so the next query succeeds.
    monitor_error_.reset();
}

Status HeadlessBackend::create_tray(const std::shared_ptr<ShellCore>&, TrayDefinition tray) {
    std::lock_guard<std::mutex> lock(mu_);
    if (tray_error_) return err(*tray_error_);
    trays_.push_back(std::move(tray));
    return {};
}

Status HeadlessBackend::set_tray_menu(const std::string& tray_id, Menu menu) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& t : trays_) {
        if (t.id == tray_id) {
            t.menu = std::move(menu);
            return {};
        }
    }
    return err(fmt::format("tray icon `{}` not found", tray_id));
}

Status HeadlessBackend::remove_tray(const std::string& tray_id) {
    std::lock_guard<std::mutex> lock(mu_);
    // Removing an id that is not there succeeds, whereas set_tray_menu reports it as an error.
    trays_.erase(std::remove_if(trays_.begin(), trays_.end(), [&](const TrayDefinition& t) { return t.id == tray_id; }),
                 trays_.end());
    return {};
}

std::vector<TrayDefinition> HeadlessBackend::trays() const {
    std::lock_guard<std::mutex> lock(mu_);
    return trays_;
}

void HeadlessBackend::click_tray_item(const std::shared_ptr<ShellCore>& core, const std::string& tray_id,
                                      const std::string& item) {
    std::function<void(const ShellHandle&, const std::string&)> listener;
    {
        // The listener is copied under the lock and called later without it, so it can itself
        // change the trays. It stays empty when the tray is unknown or has none; the core is told
        // of the item in either case.
        std::lock_guard<std::mutex> lock(mu_);
        for (auto& t : trays_)
            if (t.id == tray_id) listener = t.on_menu_event;
    }
    post_main([core, listener, item]() {
        core->deliver_menu_event(item);
        if (listener) listener(ShellHandle(core), item);
    });
}

// Does not wait for anyone: the dialog is noted and the oldest prepared answer is used, or button
// 0 when none is left. After push_dialog_answer(2), two dialogs in a row get 2 and then 0.
Result<std::size_t> HeadlessBackend::message_dialog(const MessageDialog& dialog) {
    std::lock_guard<std::mutex> lock(mu_);
    dialogs_.push_back(dialog);
    if (dialog_answers_.empty()) return std::size_t{0};
    auto a = dialog_answers_.front();
    dialog_answers_.pop_front();
    return a;
}

void HeadlessBackend::push_dialog_answer(std::size_t button) {
    std::lock_guard<std::mutex> lock(mu_);
    dialog_answers_.push_back(button);
}

std::vector<MessageDialog> HeadlessBackend::dialogs() const {
    std::lock_guard<std::mutex> lock(mu_);
    return dialogs_;
}

Result<std::optional<std::vector<std::string>>> HeadlessBackend::file_dialog(const FileDialog& dialog) {
    std::lock_guard<std::mutex> lock(mu_);
    file_dialogs_.push_back(dialog);
    // Stays empty when no answer was prepared, which the caller cannot tell from a prepared answer
    // without paths.
    std::optional<std::vector<std::string>> answer;
    if (!file_answers_.empty()) {
        answer.swap(file_answers_.front());
        file_answers_.pop_front();
    }
    return answer;
}

void HeadlessBackend::push_file_dialog_answer(std::optional<std::vector<std::string>> paths) {
    std::lock_guard<std::mutex> lock(mu_);
    file_answers_.push_back(std::move(paths));
}

std::vector<Backend::FileDialog> HeadlessBackend::file_dialogs() const {
    std::lock_guard<std::mutex> lock(mu_);
    return file_dialogs_;
}

Status HeadlessBackend::open_url(const std::string& url, const std::optional<std::string>& with) {
    std::lock_guard<std::mutex> lock(mu_);
    opened_.emplace_back(url, with);
    return {};
}

std::vector<std::pair<std::string, std::optional<std::string>>> HeadlessBackend::opened() const {
    std::lock_guard<std::mutex> lock(mu_);
    return opened_;
}

// Blocks until there is an exit code and the queue is empty. Work queued before or after quit_loop
// still runs: with two tasks waiting and quit_loop(3) called, both run and then 3 is returned.
int HeadlessBackend::run_loop(const std::shared_ptr<ShellCore>&) {
    claim_main_thread();
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait(lock, [this] { return !queue_.empty() || exit_code_.has_value(); });
            if (queue_.empty() && exit_code_) return *exit_code_;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        // Runs without mu_, since a task may post another or quit, and both take that lock.
        task();
        std::lock_guard<std::mutex> lock(mu_);
        if (exit_code_ && queue_.empty()) return *exit_code_;
    }
}

void HeadlessBackend::quit_loop(int code) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        // The first code wins; later calls do not change it.
        if (!exit_code_) exit_code_ = code;
    }
    cv_.notify_all();
}

std::optional<int> HeadlessBackend::exit_code() const {
    std::lock_guard<std::mutex> lock(mu_);
    return exit_code_;
}

// Runs tasks on the calling thread, including those that the tasks themselves post, and returns
// how many ran. It takes no notice of an exit code. A task that posts itself again each time would
// keep it from returning.
std::size_t HeadlessBackend::run_until_idle() {
    std::size_t n = 0;
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (queue_.empty()) return n;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task();
        ++n;
    }
}

// desktop integration
bool HeadlessBackend::has_tray(const std::string& tray_id) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& t : trays_)
        if (t.id == tray_id) return true;
    return false;
}

bool HeadlessBackend::tray_shown(const std::string& tray_id) {
    // A hidden tray still exists: has_tray goes on answering true while this answers false.
    if (tray_hidden_.load()) return false;
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& t : trays_)
        if (t.id == tray_id) return true;
    return false;
}

Status HeadlessBackend::try_post_main(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Only other threads are refused; the main thread can post all the while. The lock is
        // released before post_main, which takes it itself.
        if (refuse_posts_ && !is_main_thread()) return err(*refuse_posts_);
    }
    post_main(std::move(task));
    return {};
}

void HeadlessBackend::refuse_posts(std::optional<std::string> text) {
    std::lock_guard<std::mutex> lock(mu_);
    refuse_posts_ = std::move(text);
}

// Runs the queue and tests pred on the calling thread, without mu_, until pred holds or time is
// up. Even with a timeout of zero the queue is run and pred tested at least once.
bool HeadlessBackend::run_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        run_until_idle();
        if (pred()) return true;
        std::unique_lock<std::mutex> lock(mu_);
        // Another thread may have posted between the run above and this lock; that work goes
        // first, before any waiting.
        if (!queue_.empty()) continue;
        // Waits at most 5 ms at a time, because pred may depend on something another thread
        // changes without posting. With a 12 ms timeout the waits are about 5, 5 and 2 ms.
        if (cv_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5)),
                           [this] { return !queue_.empty(); }))
            continue;
        if (std::chrono::steady_clock::now() >= deadline) {
            // run_until_idle locks mu_ itself, so it must be free. This last round counts work
            // that came in just before the deadline.
            lock.unlock();
            run_until_idle();
            return pred();
        }
    }
}

// Makes a call as a page would and returns its outcome before it is known: done turns true only in
// a task, so the caller must run the queue first, even for a call handled right away. The reply
// holds a plain pointer to this backend and must not be used after it.
std::shared_ptr<CallOutcome> HeadlessBackend::invoke(const std::shared_ptr<ShellCore>& core, const std::string& label,
                                                     const std::string& name, Payload payload,
                                                     const std::string& origin, std::optional<std::string> key) {
    auto outcome = std::make_shared<CallOutcome>();
    auto done = std::make_shared<std::mutex>();
    auto reply = std::make_shared<Reply>([this, outcome, done](bool ok, Value value) {
        std::lock_guard<std::mutex> lock(*done);
        // Record on the main thread so readers need no lock.
        post_main([outcome, ok, value = std::move(value)]() mutable {
            outcome->ok = ok;
            outcome->value = std::move(value);
            outcome->done = true;
        });
    });
    CommandCall call{label, origin, name, std::move(payload), reply, core};
    // The document is taken now, so a call that waits in the queue still belongs to the page that
    // made it, even if another has loaded since.
    if (auto w = headless_window(core, label)) call.document = w->document();
    const std::string k = key ? *key : core->invoke_key();
    auto run = [core, k, call = std::move(call)]() mutable { core->handle_ipc(k, std::move(call)); };
    // On the main thread the command is handled before invoke returns; from other threads it waits
    // its turn in the queue.
    if (is_main_thread())
        run();
    else
        post_main(std::move(run));
    return outcome;
}

std::vector<EmittedEvent> HeadlessBackend::events() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
}

void HeadlessBackend::clear_events() {
    std::lock_guard<std::mutex> lock(mu_);
    events_.clear();
}

void HeadlessBackend::record_event(EmittedEvent ev) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(ev));
}

// Null when the label is unknown or the window is of another kind, so callers must check.
std::shared_ptr<HeadlessWindow> HeadlessBackend::headless_window(const std::shared_ptr<ShellCore>& core,
                                                                 const std::string& label) {
    return std::dynamic_pointer_cast<HeadlessWindow>(core->window(label));
}

// Delivers the event alone: the window's own size_ is left as it was, and inner_size does not
// follow. An unknown label is ignored.
void HeadlessBackend::simulate_resize(const std::shared_ptr<ShellCore>& core, const std::string& label, PhysicalSize size) {
    auto w = headless_window(core, label);
    if (!w) return;
    post_main([core, w, size]() {
        core->deliver_window_event(w, WindowEvent{WindowEventKind::Resized, size, {}, false, 1.0, nullptr});
    });
}

void HeadlessBackend::simulate_move(const std::shared_ptr<ShellCore>& core, const std::string& label, PhysicalPosition pos) {
    auto w = headless_window(core, label);
    if (!w) return;
    post_main([core, w, pos]() {
        core->deliver_window_event(w, WindowEvent{WindowEventKind::Moved, {}, pos, false, 1.0, nullptr});
    });
}

void HeadlessBackend::simulate_focus(const std::shared_ptr<ShellCore>& core, const std::string& label, bool focused) {
    auto w = headless_window(core, label);
    if (!w) return;
    // As with resize and move, only listeners hear of it; the window's focused_ flag stays the
    // same.
    post_main([core, w, focused]() {
        core->deliver_window_event(w, WindowEvent{WindowEventKind::Focused, {}, {}, focused, 1.0, nullptr});
    });
}

// Unlike HeadlessWindow::close, this asks the listeners at once on the calling thread and ignores
// forced failures. True means the window was destroyed, though its removal from the core still
// waits in the queue; false means a listener prevented it or there is no such window.
bool HeadlessBackend::simulate_close_request(const std::shared_ptr<ShellCore>& core, const std::string& label) {
    auto w = headless_window(core, label);
    if (!w) return false;
    WindowEvent ev{WindowEventKind::CloseRequested, {}, {}, false, 1.0, std::make_shared<std::atomic<bool>>(false)};
    core->deliver_window_event(w, ev);
    if (ev.close_prevented->load()) return false;
    (void)w->destroy();
    return true;
}

}  // namespace kelo::host
