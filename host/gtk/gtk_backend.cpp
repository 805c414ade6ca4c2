// The GTK host. Every GTK and WebKit call runs on the main thread, the thread
// of the GTK main loop. Public operations follow one hand-off rule (see
// GtkShellBackend::perform and GtkShellBackend::ask):
//   - on the main thread the work runs at once, inside the call;
//   - from another thread it is posted to the main loop; an operation that
//     answers a value waits for the answer, one that only acts returns as
//     soon as the work is posted;
//   - once the loop no longer takes work, the call fails with the hand-off error.
#include "host/gtk/gtk_backend.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "host/core/core.h"
#include "host/core/documents.h"
#include "host/core/window_bounds.h"
#include "host/gtk/bridge.h"
#include "host/gtk/page_scripts.h"
#include "host/gtk/tray.h"
#include "file_ops/file_frame.h"
#include "host/plugins/plugins.h"
#include "support/log.h"
#include "support/one_shot.h"

// Last: Xlib defines Status, which the shell layer names too.
#include <gdk/gdkx.h>
#undef Status

namespace kelo::host {
namespace {

constexpr const char* kLogModule = "gtk";
constexpr const char* kHandOffRefused = "runtime error: failed to send message to the webview";
constexpr const char* kWindowGone = "window not found";
// Set on a popped-up menu or a file chooser once its destruction is scheduled.
constexpr const char* kClosing = "kelo-closing";
// A script file added to the program's own documents after every other
// script; it also sends the web view's console to standard error. For
// the smoke test and for people probing the running program.
constexpr const char* kTestScriptEnv = "KELO_TEST_PAGE_SCRIPT";

// One answer handed from the main thread to a waiting thread. A task that is
// dropped without running closes the slot through its Guard.
template <class T>
class AnswerSlot : public support::OneShot<T> {
public:
    struct Guard {
        std::shared_ptr<AnswerSlot> slot;
        ~Guard() { slot->close(); }
    };
};

std::optional<std::string> read_file(const std::string& path) {
    auto bytes = file_ops::read_regular_file(path, file_ops::kMaxUntoldBytes);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// Whether this machine's pages draw without hardware acceleration, decided
// once, when the first web view is made. With no GPU the web engine's GL is
// Mesa's software rasterizer, which its GPU painting and compositing threads
// then draw through (a fault inside the rasterizer has ended web processes
// there); without hardware acceleration the web process paints with the CPU,
// with no compositor and no GPU painting threads.
bool pages_draw_in_software() {
    static const bool software = [] {
        const bool without =
            pages_draw_without_gpu("/dev/dri", [](const char* name) { return std::getenv(name) != nullptr; });
        if (without)
            HLOG(Info, kLogModule, "[gtk] no GPU render node in /dev/dri: the pages draw without hardware acceleration");
        return without;
    }();
    return software;
}

// How many documents that left the web views of a context its engine can
// still restore from the back/forward cache, the most. The cache is the web
// context's: it holds this many pages in all, whichever of the context's
// views they left, and drops the one that went into it first. WebKit says
// nothing when it drops one, so the windows' tables keep no more away than
// this between them (one order of away documents for the context), and
// never fewer. The number is WebKit's own for the context's cache model (its
// CacheModel computation): none for the document viewer, and for the
// document browser and the web browser (the default, which the program
// keeps) 2 pages on a machine with 512 MiB of memory or more, 1 from
// 256 MiB, else none, the memory being sysinfo's total as WebKit reads it.
// A view whose settings turn the cache off puts none of its documents there:
// they say they leave for good (`pagehide` not `persisted`). With WebKitGTK
// 2.50 the two documents before come back from the cache and the third step
// back loads its page anew.
std::size_t back_forward_cache_pages(WebKitWebContext* context) {
    if (webkit_web_context_get_cache_model(context) == WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER) return 0;
    struct sysinfo info {};
    // Unknown memory: the most the engine restores, so that none of its
    // documents has ended its work when it comes back.
    if (::sysinfo(&info) != 0) return 2;
    const std::uint64_t mib = static_cast<std::uint64_t>(info.totalram) * info.mem_unit / (1024 * 1024);
    return mib >= 512 ? 2 : mib >= 256 ? 1 : 0;
}

GdkPixbuf* pixbuf_from_png(const std::string& bytes) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GdkPixbuf* pixbuf = nullptr;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        if (pixbuf) g_object_ref(pixbuf);
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return pixbuf;
}

Monitor monitor_of(GdkMonitor* m, int index);

// The display's monitors as the shell describes them (main thread).
std::vector<Monitor> display_monitors() {
    std::vector<Monitor> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    const int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i)
        if (GdkMonitor* m = gdk_display_get_monitor(display, i)) out.push_back(monitor_of(m, i));
    return out;
}

class GtkShellBackend;

class GtkShellWindow : public Window, public std::enable_shared_from_this<GtkShellWindow> {
public:
    // `away` is the order of the documents away on the window's web context.
    GtkShellWindow(GtkShellBackend* backend, std::weak_ptr<ShellCore> core, context::WindowDefinition def,
                   const AwayOrder& away)
        : backend_(backend),
          core_(std::move(core)),
          def_(std::move(def)),
          maximizable_(def_.maximizable),
          documents_(away),
          scripts_(std::make_shared<gtk::PageScripts>(def_.label)) {}

    // Main thread: makes the window and its web view and starts the page load.
    void build(ShellCore& core, WebKitWebContext* web_context);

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

    // The toplevel widget; null once the window is gone (main thread).
    GtkWidget* widget() const { return destroyed_ ? nullptr : window_; }

    // Runs a script in the page. A channel's message (`closed` is its
    // channel's flag, `presence` its document's) keeps its order by always
    // going through the main loop's queue, and goes nowhere once its channel
    // is closed or while its document is not the one shown; there, a
    // channel's last message runs `away` instead (it goes back to the table).
    Status run_script(std::string script, std::shared_ptr<const std::atomic<bool>> closed = nullptr,
                      std::shared_ptr<const DocumentPresence> presence = nullptr,
                      std::function<void()> away = nullptr);

private:
    class Channel;

    template <class F>
    Status perform(F body);
    template <class T, class F>
    Result<T> ask(F body);

    double scale() const { return window_ ? static_cast<double>(gtk_widget_get_scale_factor(window_)) : 1.0; }
    void apply_functions();
    void request_close();
    void destroy_now();
    void deliver(const WindowEvent& event);
    void document_life(const gtk::BridgeMessage& message);
    // The document an entry of the view's history shows; the entry is let go
    // of, and its document, if no other entry shows it, is unreachable.
    void hold_entry(WebKitBackForwardListItem* item, const std::string& document);
    void drop_entry(WebKitBackForwardListItem* item);

    // GTK and WebKit signal handlers.
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
    static gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer self);
    static gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer self);
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
    static void on_realize(GtkWidget*, gpointer self);
    static void on_scale(GObject*, GParamSpec*, gpointer self);
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent load_event, gpointer self);
    static void on_history_changed(WebKitBackForwardList*, WebKitBackForwardListItem* added, gpointer removed,
                                   gpointer self);

    void handle_message(JSCValue* value, WebKitScriptMessageReply* reply);

    GtkShellBackend* backend_;
    std::weak_ptr<ShellCore> core_;
    context::WindowDefinition def_;
    // Main thread only.
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    bool destroyed_ = false;
    bool maximizable_;
    bool always_on_top_ = false;  // GTK keeps no readable flag for it
    // An unminimize was asked of an iconified window and the window manager
    // has not answered yet; until then a focus may present the window.
    bool restoring_ = false;
    std::optional<PhysicalSize> last_size_;
    std::optional<PhysicalPosition> last_position_;
    double last_scale_ = 1.0;
    // Any thread. The page's documents: which one is shown, their channels
    // (every document numbers its own from 1) and the work they started; its
    // documents away count with those of the other windows on its context.
    Documents documents_;
    // The page's scripts across a new web process (main thread only).
    std::shared_ptr<gtk::PageScripts> scripts_;
    // Main thread. The document shown, as its relay says, until it leaves.
    std::string shown_document_;
    // The entries of the view's history (each held) and the document each
    // shows: the entry current when the document first showed itself, and
    // those its own navigations added while it was shown (its history
    // pushes, its frames' navigations). The engine restores a document from
    // the entry it left from, one of these.
    std::map<WebKitBackForwardListItem*, std::string> entries_;

};

// What an answer that may outlive the backend reaches it through: the
// backend while it lives, nothing after.
struct BackendGate {
    std::mutex mu;
    GtkShellBackend* backend = nullptr;
};

class GtkShellBackend : public Backend {
public:
    GtkShellBackend() : main_id_(std::this_thread::get_id()), gate_(std::make_shared<BackendGate>()) {
        gate_->backend = this;
    }
    // No watcher callback, queued task or late answer reaches a backend that
    // is gone (main thread).
    ~GtkShellBackend() override {
        {
            std::lock_guard<std::mutex> lock(gate_->mu);
            gate_->backend = nullptr;
        }
        std::lock_guard<std::mutex> lock(mu_);
        accepting_ = false;
        if (drain_source_) g_source_remove(drain_source_);
        drain_source_ = 0;
    }

    const std::shared_ptr<BackendGate>& gate() const { return gate_; }

    const char* name() const override { return "gtk"; }
    Result<WindowPtr> create_window(const std::shared_ptr<ShellCore>& core,
                                    const context::WindowDefinition& definition) override;
    void post_main(std::function<void()> task) override { (void)post(std::move(task)); }
    bool is_main_thread() const override { return std::this_thread::get_id() == main_id_; }
    Result<std::vector<Monitor>> monitors() override;
    Result<std::optional<Monitor>> primary_monitor() override;
    Status create_tray(const std::shared_ptr<ShellCore>& core, TrayDefinition tray) override;
    Status set_tray_menu(const std::string& tray_id, Menu menu) override;
    Status remove_tray(const std::string& tray_id) override;
    Result<std::size_t> message_dialog(const MessageDialog& dialog) override;
    Status open_url(const std::string& url, const std::optional<std::string>& with) override;
    int run_loop(const std::shared_ptr<ShellCore>& core) override;
    Result<std::optional<std::vector<std::string>>> file_dialog(const FileDialog& dialog) override;
    void quit_loop(int code) override;

    // desktop integration
    bool has_tray(const std::string& tray_id) override;
    bool tray_shown(const std::string& tray_id) override;
    Status try_post_main(std::function<void()> task) override {
        if (!post(std::move(task))) return err(kHandOffRefused);
        return {};
    }

    // The hand-off rule for work that only acts: at once on the main thread,
    // else posted; the result then says whether posting worked.
    template <class F>
    Status perform(F work) {
        if (is_main_thread()) return work();
        if (!post([work]() mutable { (void)work(); })) return err(kHandOffRefused);
        return {};
    }

    // The hand-off rule for work that answers: at once on the main thread,
    // else posted and waited for without a time limit.
    template <class T, class F>
    Result<T> ask(F work) {
        if (is_main_thread()) return work();
        auto slot = std::make_shared<AnswerSlot<Result<T>>>();
        {
            auto guard = std::make_shared<typename AnswerSlot<Result<T>>::Guard>();
            guard->slot = slot;
            if (!post([work, guard]() mutable { guard->slot->put(work()); })) return err(kHandOffRefused);
        }
        auto answer = slot->wait();
        if (!answer) return err("receiving on a closed channel");
        return std::move(*answer);
    }

    // Queues a task for the main loop; false once the loop takes no more work.
    bool post(std::function<void()> task);

    std::shared_ptr<ShellCore> core() const { return core_.lock(); }

private:
    static gboolean drain(gpointer self);
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
    WebKitWebContext* web_context(const ShellCore& core);

    std::thread::id main_id_;
    std::shared_ptr<BackendGate> gate_;
    std::mutex mu_;
    std::deque<std::function<void()>> queue_;
    bool accepting_ = true;
    bool drain_scheduled_ = false;
    guint drain_source_ = 0;
    // Main thread only.
    std::optional<int> exit_code_;
    WebKitWebContext* web_context_ = nullptr;
    // The documents away in the windows on web_context_, which share its
    // back/forward cache; its bound is set when the context is made.
    AwayOrder away_;
    std::weak_ptr<ShellCore> core_;
    // Last, so it goes first: nothing of it reaches the backend's queue then.
    gtk::TrayIcons trays_{*this};
};

// ---- channels ----

// One channel of one document. Its messages name the document, and go only
// while the view shows it (also once it is restored from the back/forward
// cache); the page's bridge drops any that another document runs.
class GtkShellWindow::Channel : public DocumentChannel {
public:
    Channel(std::weak_ptr<GtkShellWindow> window, std::string document, std::shared_ptr<const DocumentPresence> presence,
            std::uint32_t id)
        : DocumentChannel(std::move(presence), id), window_(std::move(window)), document_(std::move(document)) {}
    Status send_bytes(Bytes bytes) override { return send(gtk::channel_bytes_script(document_, id(), bytes)); }
    Status send_json(const Value& message) override { return send(gtk::channel_json_script(document_, id(), message)); }
    // The document's state counts when the message comes to run on the main
    // thread, where the document's life changes: away then, it goes back to
    // the table, which sends it again once the document is shown.
    Status send_last_json(const Value& message) override {
        if (closed() || presence()->state() == DocumentPresence::State::Gone) return err("channel closed");
        auto w = window_.lock();
        if (!w) return err("channel closed");
        auto self = std::static_pointer_cast<Channel>(shared_from_this());
        return w->run_script(gtk::channel_json_script(document_, id(), message), closed_flag(), presence(),
                             [self, message]() { (void)self->keep_while_away(message); });
    }

private:
    Status send(std::string script) {
        if (auto st = may_send(); !st) return st;
        auto w = window_.lock();
        if (!w) return err("channel closed");
        return w->run_script(std::move(script), closed_flag(), presence());
    }
    std::weak_ptr<GtkShellWindow> window_;
    std::string document_;
};

// ---- window: the hand-off ----

template <class F>
Status GtkShellWindow::perform(F body) {
    auto self = shared_from_this();
    return backend_->perform([self, body]() -> Status {
        if (self->destroyed_) return err(kWindowGone);
        return body(*self);
    });
}

template <class T, class F>
Result<T> GtkShellWindow::ask(F body) {
    auto self = shared_from_this();
    return backend_->ask<T>([self, body]() -> Result<T> {
        if (self->destroyed_) return err(kWindowGone);
        return body(*self);
    });
}

// ---- window: operations ----

Status GtkShellWindow::show() {
    return perform([](GtkShellWindow& w) -> Status {
        gtk_widget_show(w.window_);
        return {};
    });
}

Status GtkShellWindow::hide() {
    return perform([](GtkShellWindow& w) -> Status {
        gtk_widget_hide(w.window_);
        return {};
    });
}

namespace {

bool iconified(GtkWidget* window) {
    GdkWindow* gdk = gtk_widget_get_window(window);
    return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

}  // namespace

Status GtkShellWindow::unminimize() {
    return perform([](GtkShellWindow& w) -> Status {
        if (iconified(w.window_)) w.restoring_ = true;
        gtk_window_deiconify(GTK_WINDOW(w.window_));
        return {};
    });
}

// Focus never restores: presenting asks the window manager to activate the
// window, which also deiconifies it, so an iconified window is left as it is
// unless an unminimize is on its way.
Status GtkShellWindow::set_focus() {
    return perform([](GtkShellWindow& w) -> Status {
        if (iconified(w.window_) && !w.restoring_) return {};
        gtk_window_present(GTK_WINDOW(w.window_));
        return {};
    });
}

Status GtkShellWindow::close() {
    // Always through the loop, also on the main thread: the close request is
    // delivered after the caller has finished.
    auto self = shared_from_this();
    if (!backend_->post([self]() { self->request_close(); })) return err(kHandOffRefused);
    return {};
}

Status GtkShellWindow::destroy() {
    return perform([](GtkShellWindow& w) -> Status {
        w.destroy_now();
        return {};
    });
}

Result<bool> GtkShellWindow::is_visible() {
    return ask<bool>([](GtkShellWindow& w) -> Result<bool> { return gtk_widget_get_visible(w.window_) != FALSE; });
}

Result<bool> GtkShellWindow::is_minimized() {
    return ask<bool>([](GtkShellWindow& w) -> Result<bool> { return iconified(w.window_); });
}

Result<PhysicalSize> GtkShellWindow::inner_size() {
    return ask<PhysicalSize>([](GtkShellWindow& w) -> Result<PhysicalSize> {
        int width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(w.window_), &width, &height);
        const double s = w.scale();
        return PhysicalSize{static_cast<std::uint32_t>(std::max(0, width) * s),
                            static_cast<std::uint32_t>(std::max(0, height) * s)};
    });
}

Result<PhysicalPosition> GtkShellWindow::outer_position() {
    return ask<PhysicalPosition>([](GtkShellWindow& w) -> Result<PhysicalPosition> {
        int x = 0, y = 0;
        gtk_window_get_position(GTK_WINDOW(w.window_), &x, &y);
        const double s = w.scale();
        return PhysicalPosition{static_cast<std::int32_t>(x * s), static_cast<std::int32_t>(y * s)};
    });
}

Result<double> GtkShellWindow::scale_factor() {
    return ask<double>([](GtkShellWindow& w) -> Result<double> { return w.scale(); });
}

Status GtkShellWindow::set_size(LogicalSize size) {
    return perform([size](GtkShellWindow& w) -> Status {
        const LogicalSize bounded = bound_window_size(size, display_monitors());
        const int width = std::max(1, static_cast<int>(bounded.width));
        const int height = std::max(1, static_cast<int>(bounded.height));
        gtk_window_set_default_size(GTK_WINDOW(w.window_), width, height);
        gtk_window_resize(GTK_WINDOW(w.window_), width, height);
        return {};
    });
}

Status GtkShellWindow::set_position(PhysicalPosition position) {
    return perform([position](GtkShellWindow& w) -> Status {
        const double s = w.scale();
        const PhysicalPosition p = bound_window_position(position);
        gtk_window_move(GTK_WINDOW(w.window_), static_cast<int>(p.x / s), static_cast<int>(p.y / s));
        return {};
    });
}

Status GtkShellWindow::set_position_logical(LogicalPosition position) {
    return perform([position](GtkShellWindow& w) -> Status {
        const LogicalPosition p = bound_window_position(position);
        gtk_window_move(GTK_WINDOW(w.window_), static_cast<int>(p.x), static_cast<int>(p.y));
        return {};
    });
}

Status GtkShellWindow::set_maximizable(bool maximizable) {
    return perform([maximizable](GtkShellWindow& w) -> Status {
        w.maximizable_ = maximizable;
        w.apply_functions();
        return {};
    });
}

Status GtkShellWindow::set_always_on_top(bool on_top) {
    return perform([on_top](GtkShellWindow& w) -> Status {
        gtk_window_set_keep_above(GTK_WINDOW(w.window_), on_top);
        w.always_on_top_ = on_top;
        return {};
    });
}

// ---- window: the page's window commands ----

Status GtkShellWindow::minimize() {
    return perform([](GtkShellWindow& w) -> Status {
        w.restoring_ = false;
        gtk_window_iconify(GTK_WINDOW(w.window_));
        return {};
    });
}

Status GtkShellWindow::maximize() {
    return perform([](GtkShellWindow& w) -> Status {
        gtk_window_maximize(GTK_WINDOW(w.window_));
        return {};
    });
}

Status GtkShellWindow::unmaximize() {
    return perform([](GtkShellWindow& w) -> Status {
        gtk_window_unmaximize(GTK_WINDOW(w.window_));
        return {};
    });
}

Status GtkShellWindow::set_resizable(bool resizable) {
    return perform([resizable](GtkShellWindow& w) -> Status {
        w.def_.resizable = resizable;
        gtk_window_set_resizable(GTK_WINDOW(w.window_), resizable);
        w.apply_functions();
        return {};
    });
}

Status GtkShellWindow::set_focusable(bool focusable) {
    return perform([focusable](GtkShellWindow& w) -> Status {
        w.def_.focusable = focusable;
        gtk_window_set_accept_focus(GTK_WINDOW(w.window_), focusable);
        return {};
    });
}

namespace {
GdkDevice* pointer_device(GtkWidget* widget) {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
    return seat ? gdk_seat_get_pointer(seat) : nullptr;
}
}  // namespace

// Where no window manager moves windows for us (a bare X server), the
// window follows the pointer itself while the primary button is held.
struct PointerFollow {
    std::weak_ptr<GtkShellWindow> window;
    GdkDevice* pointer;
    int pointer_x, pointer_y, window_x, window_y;
};

gboolean follow_pointer(gpointer p) {
    auto* f = static_cast<PointerFollow*>(p);
    auto w = f->window.lock();
    GtkWidget* widget = w ? w->widget() : nullptr;
    if (!widget) return G_SOURCE_REMOVE;
    GdkModifierType mask{};
    int x = 0, y = 0;
    gdk_window_get_device_position(gdk_screen_get_root_window(gtk_widget_get_screen(widget)), f->pointer, &x, &y, &mask);
    if (!(mask & GDK_BUTTON1_MASK)) return G_SOURCE_REMOVE;
    gtk_window_move(GTK_WINDOW(widget), f->window_x + x - f->pointer_x, f->window_y + y - f->pointer_y);
    return G_SOURCE_CONTINUE;
}

bool window_manager_moves(GtkWidget* widget) {
    GdkDisplay* display = gtk_widget_get_display(widget);
    if (!GDK_IS_X11_DISPLAY(display)) return true;  // other display servers always move windows themselves
    return gdk_x11_screen_supports_net_wm_hint(gtk_widget_get_screen(widget),
                                               gdk_atom_intern_static_string("_NET_WM_MOVERESIZE"));
}

Status GtkShellWindow::start_dragging() {
    return perform([](GtkShellWindow& w) -> Status {
        GdkDevice* pointer = pointer_device(w.window_);
        if (!pointer) return err("no pointer to drag the window with");
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        if (window_manager_moves(w.window_)) {
            // The window manager moves the window until the button is released.
            gtk_window_begin_move_drag(GTK_WINDOW(w.window_), GDK_BUTTON_PRIMARY, x, y, gtk_get_current_event_time());
            return {};
        }
        auto* follow = new PointerFollow{w.weak_from_this(), pointer, x, y, 0, 0};
        gtk_window_get_position(GTK_WINDOW(w.window_), &follow->window_x, &follow->window_y);
        g_timeout_add_full(G_PRIORITY_DEFAULT, 15, follow_pointer, follow,
                           +[](gpointer p) { delete static_cast<PointerFollow*>(p); });
        return {};
    });
}

Result<WindowFlags> GtkShellWindow::flags() {
    return ask<WindowFlags>([](GtkShellWindow& w) -> Result<WindowFlags> {
        GtkWindow* win = GTK_WINDOW(w.window_);
        GdkWindow* gdk = gtk_widget_get_window(w.window_);
        const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
        WindowFlags f;
        f.visible = gtk_widget_get_visible(w.window_) != FALSE;
        f.minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        f.maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
        f.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        f.focused = gtk_window_is_active(win) != FALSE;
        f.decorated = gtk_window_get_decorated(win) != FALSE;
        f.resizable = gtk_window_get_resizable(win) != FALSE;
        f.maximizable = w.maximizable_ && f.resizable;
        f.minimizable = w.def_.minimizable;
        f.closable = gtk_window_get_deletable(win) != FALSE;
        f.focusable = gtk_window_get_accept_focus(win) != FALSE;
        f.always_on_top = w.always_on_top_;
        f.enabled = gtk_widget_is_sensitive(w.window_) != FALSE;
        return f;
    });
}

Result<PhysicalPosition> GtkShellWindow::inner_position() {
    return ask<PhysicalPosition>([](GtkShellWindow& w) -> Result<PhysicalPosition> {
        GdkWindow* gdk = gtk_widget_get_window(w.window_);
        int x = 0, y = 0;
        if (gdk) gdk_window_get_origin(gdk, &x, &y);
        const double s = w.scale();
        return PhysicalPosition{static_cast<std::int32_t>(x * s), static_cast<std::int32_t>(y * s)};
    });
}

Result<PhysicalSize> GtkShellWindow::outer_size() {
    return ask<PhysicalSize>([](GtkShellWindow& w) -> Result<PhysicalSize> {
        GdkWindow* gdk = gtk_widget_get_window(w.window_);
        GdkRectangle frame{};
        if (gdk)
            gdk_window_get_frame_extents(gdk, &frame);
        else
            gtk_window_get_size(GTK_WINDOW(w.window_), &frame.width, &frame.height);
        const double s = w.scale();
        return PhysicalSize{static_cast<std::uint32_t>(std::max(0, frame.width) * s),
                            static_cast<std::uint32_t>(std::max(0, frame.height) * s)};
    });
}

Result<std::string> GtkShellWindow::title() {
    return ask<std::string>([](GtkShellWindow& w) -> Result<std::string> {
        const char* t = gtk_window_get_title(GTK_WINDOW(w.window_));
        return std::string(t ? t : "");
    });
}

Result<std::string> GtkShellWindow::theme() {
    return ask<std::string>([](GtkShellWindow& w) -> Result<std::string> {
        GtkSettings* settings = gtk_widget_get_settings(w.window_);
        gboolean prefer_dark = FALSE;
        gchar* name = nullptr;
        g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
        const std::string theme_name = name ? name : "";
        g_free(name);
        const bool dark = prefer_dark || theme_name.find("dark") != std::string::npos ||
                          theme_name.find("Dark") != std::string::npos;
        return std::string(dark ? "dark" : "light");
    });
}

Result<PhysicalPosition> GtkShellWindow::cursor_position() {
    return ask<PhysicalPosition>([](GtkShellWindow& w) -> Result<PhysicalPosition> {
        GdkDevice* pointer = pointer_device(w.window_);
        if (!pointer) return err("no pointer on this display");
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        const double s = w.scale();
        return PhysicalPosition{static_cast<std::int32_t>(x * s), static_cast<std::int32_t>(y * s)};
    });
}

Status GtkShellWindow::toggle_devtools() {
    return perform([](GtkShellWindow& w) -> Status {
        if (!w.view_) return err(kWindowGone);
        webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(w.view_), TRUE);
        WebKitWebInspector* inspector = webkit_web_view_get_inspector(w.view_);
        if (webkit_web_inspector_get_web_view(inspector))
            webkit_web_inspector_close(inspector);
        else
            webkit_web_inspector_show(inspector);
        return {};
    });
}

Status GtkShellWindow::print() {
    // The dialog runs its own loop: posted, so the page has its answer first.
    auto self = shared_from_this();
    if (!backend_->post([self]() {
            if (self->destroyed_ || !self->view_) return;
            WebKitPrintOperation* op = webkit_print_operation_new(self->view_);
            webkit_print_operation_run_dialog(op, GTK_WINDOW(self->window_));
            g_object_unref(op);
        }))
        return err(kHandOffRefused);
    return {};
}

namespace {
// A page's popup menu goes when it is first closed, once the item's
// activation has run. The reference the idle task holds keeps the menu alive
// until then, also when its window is destroyed first (which detaches and
// drops it); a later close (destroying an open menu closes it too) schedules
// nothing more.
void release_page_menu(GtkWidget* menu) {
    if (g_object_get_data(G_OBJECT(menu), kClosing)) return;
    g_object_set_data(G_OBJECT(menu), kClosing, GINT_TO_POINTER(1));
    g_idle_add(+[](gpointer p) -> gboolean {
        gtk::release_menu(GTK_WIDGET(p));
        return G_SOURCE_REMOVE;
    }, g_object_ref(menu));
}

// Closes the page menus shown over a window, when it is being hidden or
// destroyed (left open, a menu would stay on screen, keeping its grab for a
// window that is no longer there) and before another page menu is shown.
void close_menus_over(GtkWidget* window) {
    GList* menus = g_list_copy(gtk_menu_get_for_attach_widget(window));
    for (GList* l = menus; l; l = l->next) {
        GtkWidget* menu = GTK_WIDGET(l->data);
        gtk_menu_shell_deactivate(GTK_MENU_SHELL(menu));  // an open menu pops down; nothing for a closed one
        release_page_menu(menu);
    }
    g_list_free(menus);
}

struct MenuChoice {
    std::function<void(const std::string&)> on_item;
    std::string item_id;
};

void fill_menu(GtkWidget* menu, const std::vector<PageMenuItem>& items,
               const std::shared_ptr<std::function<void(const std::string&)>>& on_item) {
    for (const auto& item : items) {
        GtkWidget* mi = nullptr;
        if (item.separator) {
            mi = gtk_separator_menu_item_new();
        } else if (item.checked) {
            mi = gtk_check_menu_item_new_with_label(item.text.c_str());
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(mi), *item.checked);
        } else {
            mi = gtk_menu_item_new_with_label(item.text.c_str());
        }
        gtk_widget_set_sensitive(mi, item.enabled);
        if (!item.items.empty()) {
            GtkWidget* sub = gtk_menu_new();
            fill_menu(sub, item.items, on_item);
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(mi), sub);
        } else if (!item.separator) {
            g_signal_connect_data(
                mi, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
                    auto* c = static_cast<MenuChoice*>(p);
                    if (c->on_item) c->on_item(c->item_id);
                }),
                new MenuChoice{*on_item, item.id}, +[](gpointer p, GClosure*) { delete static_cast<MenuChoice*>(p); },
                GConnectFlags(0));
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
    }
}
}  // namespace

Status GtkShellWindow::popup_menu(std::vector<PageMenuItem> items, std::optional<LogicalPosition> at,
                                  std::function<void(const std::string& item_id)> on_item) {
    return perform([items, at, on_item](GtkShellWindow& w) -> Status {
        GdkWindow* gdk = gtk_widget_get_window(w.window_);
        if (!gdk || !gtk_widget_get_visible(w.window_)) return err("the window is not shown");
        // One page menu at a time. The new menu takes the grab, and one still
        // open would stay on screen with no click outside to close it.
        if (auto core = w.core_.lock())
            for (const auto& open : core->windows())
                if (auto* other = dynamic_cast<GtkShellWindow*>(open.get()); other && other->widget())
                    close_menus_over(other->widget());
        GtkWidget* menu = gtk_menu_new();
        fill_menu(menu, items, std::make_shared<std::function<void(const std::string&)>>(on_item));
        gtk_menu_attach_to_widget(GTK_MENU(menu), w.window_, nullptr);
        g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* m, gpointer) { release_page_menu(GTK_WIDGET(m)); }),
                         nullptr);
        gtk_widget_show_all(menu);
        GdkRectangle rect{0, 0, 1, 1};
        GdkDevice* pointer = pointer_device(w.window_);
        if (at) {
            rect.x = static_cast<int>(at->x);
            rect.y = static_cast<int>(at->y);
        } else if (pointer) {
            gdk_window_get_device_position(gdk, pointer, &rect.x, &rect.y, nullptr);
        }
        // A page's call brings no input event. The menu gets one that names
        // only the pointer: it grabs with the pointer, at the current time,
        // as GTK does when it has no event, but without warning about it.
        GdkEvent* trigger = nullptr;
        if (pointer) {
            trigger = gdk_event_new(GDK_NOTHING);
            gdk_event_set_device(trigger, pointer);
        }
        gtk_menu_popup_at_rect(GTK_MENU(menu), gdk, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, trigger);
        if (trigger) gdk_event_free(trigger);
        return {};
    });
}

Status GtkShellWindow::emit(const std::string& event, const Value& payload) {
    if (auto st = check_event_name(event); !st) return st;
    return run_script(gtk::emit_script(event, payload));
}

Status GtkShellWindow::run_script(std::string script, std::shared_ptr<const std::atomic<bool>> closed,
                                  std::shared_ptr<const DocumentPresence> presence, std::function<void()> away) {
    auto self = shared_from_this();
    auto body = [self, closed, presence, away = std::move(away),
                 script = std::make_shared<const std::string>(std::move(script))]() -> Status {
        // A web view that is gone receives nothing; that is no failure. Nor
        // does a page whose channel was closed since the message was sent,
        // or whose document is no longer the one shown.
        if (self->destroyed_ || !self->view_ || (closed && closed->load())) return {};
        if (presence && presence->state() != DocumentPresence::State::Shown) {
            if (away && presence->state() == DocumentPresence::State::Away) away();
            return {};
        }
        self->scripts_->run(script, closed != nullptr);
        return {};
    };
    if (!closed) return backend_->perform(body);
    if (!backend_->post([body]() { (void)body(); })) return err(kHandOffRefused);
    return {};
}

Result<std::shared_ptr<IpcChannel>> GtkShellWindow::channel(const std::string& document, std::uint32_t id) {
    // Channels are made by the page; the first reference to one binds it here.
    auto ch = documents_.channel(document, id, true,
                                 [this, &document](std::shared_ptr<const DocumentPresence> presence, std::uint32_t n) {
                                     return std::make_shared<Channel>(weak_from_this(), document, std::move(presence), n);
                                 });
    if (!ch) return std::move(ch).take_error();
    return std::shared_ptr<IpcChannel>(std::move(*ch));
}

Result<std::shared_ptr<void>> GtkShellWindow::tie_to_document(const std::string& document, std::function<void()> end) {
    return documents_.tie(document, std::move(end));
}

// ---- window: the page's documents ----

// What the relay says of its document: it is shown (it started, or the
// back/forward cache restored it), or it left, into the cache or for good.
void GtkShellWindow::document_life(const gtk::BridgeMessage& message) {
    const std::string& document = message.document;
    if (*message.life == gtk::DocumentLife::Shown) {
        // A new document's entry is the current one by now: the engine adds
        // it as the document commits, before its scripts run. A document
        // restored keeps its entries.
        const bool restored = documents_.state(document) == DocumentPresence::State::Away;
        documents_.shown(document);
        shown_document_ = document;
        if (!restored && view_) {
            if (auto* current = webkit_back_forward_list_get_current_item(webkit_web_view_get_back_forward_list(view_)))
                hold_entry(current, document);
        }
        return;
    }
    if (document == shown_document_) shown_document_.clear();
    documents_.left(document, *message.life == gtk::DocumentLife::Cached);
}

void GtkShellWindow::hold_entry(WebKitBackForwardListItem* item, const std::string& document) {
    auto [it, added] = entries_.try_emplace(item, document);
    if (added) g_object_ref(item);
    else it->second = document;
}

void GtkShellWindow::drop_entry(WebKitBackForwardListItem* item) {
    auto it = entries_.find(item);
    if (it == entries_.end()) return;
    const std::string document = std::move(it->second);
    entries_.erase(it);
    g_object_unref(item);
    for (const auto& [other, shows] : entries_)
        if (shows == document) return;
    documents_.unreachable(document);
}

// ---- window: main-thread work ----

void GtkShellWindow::deliver(const WindowEvent& event) {
    auto core = core_.lock();
    if (!core) return;
    core->deliver_window_event(shared_from_this(), event);
}

void GtkShellWindow::request_close() {
    if (destroyed_) return;
    WindowEvent ev{WindowEventKind::CloseRequested, {}, {}, false, 1.0, std::make_shared<std::atomic<bool>>(false)};
    deliver(ev);
    if (!ev.close_prevented->load()) destroy_now();
}

void GtkShellWindow::destroy_now() {
    if (destroyed_ || !window_) return;
    // The "destroy" handler does the rest.
    gtk_widget_destroy(window_);
}

void GtkShellWindow::apply_functions() {
    GdkWindow* gdk = window_ ? gtk_widget_get_window(window_) : nullptr;
    if (!gdk) return;
    int functions = GDK_FUNC_MOVE | GDK_FUNC_RESIZE;
    if (!def_.resizable) functions &= ~GDK_FUNC_RESIZE;
    if (maximizable_ && def_.resizable) functions |= GDK_FUNC_MAXIMIZE;
    if (def_.minimizable) functions |= GDK_FUNC_MINIMIZE;
    if (def_.closable) functions |= GDK_FUNC_CLOSE;
    gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(functions));
}

void GtkShellWindow::build(ShellCore& core, WebKitWebContext* web_context) {
    GtkWindow* win = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    window_ = GTK_WIDGET(win);
    gtk_window_set_title(win, def_.title.c_str());
    gtk_window_set_default_size(win, std::max(1, static_cast<int>(def_.width)), std::max(1, static_cast<int>(def_.height)));
    if (def_.min_width || def_.min_height) {
        GdkGeometry geometry{};
        geometry.min_width = def_.min_width ? static_cast<int>(*def_.min_width) : -1;
        geometry.min_height = def_.min_height ? static_cast<int>(*def_.min_height) : -1;
        gtk_window_set_geometry_hints(win, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    if (def_.resizable) {
        gtk_window_set_resizable(win, TRUE);
    } else {
        // A window that GTK makes non-resizable takes its web view's natural
        // size; pinning the size with hints keeps the one defined.
        GdkGeometry fixed{};
        fixed.min_width = fixed.max_width = std::max(1, static_cast<int>(def_.width));
        fixed.min_height = fixed.max_height = std::max(1, static_cast<int>(def_.height));
        gtk_window_set_geometry_hints(win, nullptr, &fixed, static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    }
    gtk_window_set_decorated(win, def_.decorations);
    gtk_window_set_deletable(win, def_.closable);
    gtk_window_set_keep_above(win, def_.always_on_top);
    gtk_window_set_skip_taskbar_hint(win, def_.skip_taskbar);
    gtk_window_set_skip_pager_hint(win, def_.skip_taskbar);
    gtk_window_set_focus_on_map(win, def_.focus);
    gtk_window_set_accept_focus(win, def_.focusable);
    if (def_.visible_on_all_workspaces) gtk_window_stick(win);
    if (def_.x && def_.y)
        gtk_window_move(win, static_cast<int>(*def_.x), static_cast<int>(*def_.y));
    else if (def_.center)
        gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    if (def_.transparent) {
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_)))
            gtk_widget_set_visual(window_, visual);
        gtk_widget_set_app_paintable(window_, TRUE);
    }
    if (const auto& icon = core.context().default_window_icon_png) {
        if (GdkPixbuf* pixbuf = pixbuf_from_png(*icon)) {
            gtk_window_set_icon(win, pixbuf);
            g_object_unref(pixbuf);
        }
    }

    // The page's scripts: the bridge first, then the context's global
    // scripts and the plug-ins' page scripts, all in the program's own
    // documents only. The message handler and the relay that holds the key
    // live in a script world of their own, in the top frame only: no frame's
    // script, whatever its origin, can reach them.
    content_ = webkit_user_content_manager_new();
    static const gchar* const kOwnDocuments[] = {"kelo://localhost/*", nullptr};
    auto add_script = [this](const std::string& source, const char* world) {
        WebKitUserScript* script =
            world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                                     kOwnDocuments, nullptr)
                  : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kOwnDocuments, nullptr);
        webkit_user_content_manager_add_script(content_, script);
        webkit_user_script_unref(script);
    };
    add_script(gtk::relay_script(core.invoke_key()), gtk::kBridgeWorld);
    add_script(gtk::bridge_script(def_.label), nullptr);
    for (const auto& s : core.context().global_scripts) add_script(s, nullptr);
    for (const auto& p : core.plugins)
        if (!p.page_script.empty()) add_script(p.page_script, nullptr);
    bool write_console = false;
    if (const char* test_script = std::getenv(kTestScriptEnv); test_script && *test_script) {
        if (auto source = read_file(test_script)) {
            add_script(*source, nullptr);
            write_console = true;
        } else {
            HLOG(Warn, kLogModule, "[gtk] cannot read the page test script {}", test_script);
        }
    }
    g_signal_connect(content_, (std::string("script-message-with-reply-received::") + gtk::kHandlerName).c_str(),
                     G_CALLBACK(on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, gtk::kHandlerName,
                                                                           gtk::kBridgeWorld);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                         content_, nullptr));
    scripts_->set_view(view_);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, write_console);
    if (pages_draw_in_software())
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    if (def_.transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view_, &clear);
    }
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(webkit_web_view_get_back_forward_list(view_), "changed", G_CALLBACK(on_history_changed), this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));

    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    // Destroying a shown window hides it first, while it is still realized,
    // so its menus close on both ways out.
    g_signal_connect(window_, "hide", G_CALLBACK(+[](GtkWidget* widget, gpointer) { close_menus_over(widget); }), nullptr);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
    g_signal_connect(window_, "realize", G_CALLBACK(on_realize), this);
    g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(on_scale), this);
    last_scale_ = scale();

    std::string url = def_.url;
    if (!gtk::is_own_uri(url)) {
        while (!url.empty() && url[0] == '/') url.erase(url.begin());
        url = std::string(kOwnOrigin) + "/" + url;
    }
    webkit_web_view_load_uri(view_, url.c_str());
    if (def_.visible) gtk_widget_show(window_);
}

// ---- window: signals ----

gboolean GtkShellWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkShellWindow*>(self)->request_close();
    return TRUE;  // the window goes only through destroy_now
}

void GtkShellWindow::on_destroy(GtkWidget* widget, gpointer p) {
    auto* w = static_cast<GtkShellWindow*>(p);
    if (w->destroyed_) return;
    auto self = w->shared_from_this();
    w->destroyed_ = true;
    w->documents_.all_gone(true);  // no document is taken in again
    if (w->content_) {
        g_signal_handlers_disconnect_by_data(w->content_, w);
        webkit_user_content_manager_unregister_script_message_handler_in_world(w->content_, gtk::kHandlerName,
                                                                               gtk::kBridgeWorld);
        g_object_unref(w->content_);
        w->content_ = nullptr;
    }
    // No later signal of the widgets reaches this object, which may be gone
    // before they are: the web view can outlive its window (the inspector
    // or a pending load holds it).
    if (w->view_) {
        g_signal_handlers_disconnect_by_data(webkit_web_view_get_back_forward_list(w->view_), w);
        g_signal_handlers_disconnect_by_data(w->view_, w);
    }
    for (auto& [item, document] : w->entries_) g_object_unref(item);
    w->entries_.clear();
    g_signal_handlers_disconnect_by_data(widget, w);
    w->window_ = nullptr;
    w->view_ = nullptr;
    w->scripts_->set_view(nullptr);
    auto core = w->core_.lock();
    if (!core) return;
    core->remove_window(w->def_.label);
    core->deliver_window_event(self, WindowEvent{WindowEventKind::Destroyed, {}, {}, false, 1.0, nullptr});
    if (core->windows().empty()) core->request_exit(std::nullopt);
}

gboolean GtkShellWindow::on_configure(GtkWidget*, GdkEventConfigure*, gpointer p) {
    auto* w = static_cast<GtkShellWindow*>(p);
    if (w->destroyed_) return FALSE;
    const double s = w->scale();
    int width = 0, height = 0, x = 0, y = 0;
    gtk_window_get_size(GTK_WINDOW(w->window_), &width, &height);
    gtk_window_get_position(GTK_WINDOW(w->window_), &x, &y);
    const PhysicalSize size{static_cast<std::uint32_t>(std::max(0, width) * s),
                            static_cast<std::uint32_t>(std::max(0, height) * s)};
    const PhysicalPosition position{static_cast<std::int32_t>(x * s), static_cast<std::int32_t>(y * s)};
    if (!w->last_size_ || *w->last_size_ != size) {
        w->last_size_ = size;
        w->deliver(WindowEvent{WindowEventKind::Resized, size, {}, false, s, nullptr});
    }
    if (!w->last_position_ || *w->last_position_ != position) {
        w->last_position_ = position;
        w->deliver(WindowEvent{WindowEventKind::Moved, {}, position, false, s, nullptr});
    }
    return FALSE;
}

gboolean GtkShellWindow::on_focus_in(GtkWidget*, GdkEventFocus*, gpointer p) {
    auto* w = static_cast<GtkShellWindow*>(p);
    if (!w->destroyed_) w->deliver(WindowEvent{WindowEventKind::Focused, {}, {}, true, 1.0, nullptr});
    return FALSE;
}

gboolean GtkShellWindow::on_focus_out(GtkWidget*, GdkEventFocus*, gpointer p) {
    auto* w = static_cast<GtkShellWindow*>(p);
    if (!w->destroyed_) w->deliver(WindowEvent{WindowEventKind::Focused, {}, {}, false, 1.0, nullptr});
    return FALSE;
}

gboolean GtkShellWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer p) {
    if (!(event->changed_mask & GDK_WINDOW_STATE_ICONIFIED)) return FALSE;
    auto* w = static_cast<GtkShellWindow*>(p);
    // The window manager answered: the window was restored or minimised again.
    w->restoring_ = false;
    if (w->destroyed_) return FALSE;
    // A minimise reaches the listeners as a resize to 0 x 0 and a restore as
    // a resize back to the window's size, whichever window has the focus.
    // The configure events that follow a restore repeat that size and stay
    // quiet.
    const double s = w->scale();
    PhysicalSize size{0, 0};
    if (!(event->new_window_state & GDK_WINDOW_STATE_ICONIFIED)) {
        int width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(w->window_), &width, &height);
        size = PhysicalSize{static_cast<std::uint32_t>(std::max(0, width) * s),
                            static_cast<std::uint32_t>(std::max(0, height) * s)};
    }
    w->last_size_ = size;
    w->deliver(WindowEvent{WindowEventKind::Resized, size, {}, false, s, nullptr});
    return FALSE;
}

void GtkShellWindow::on_realize(GtkWidget*, gpointer p) { static_cast<GtkShellWindow*>(p)->apply_functions(); }

void GtkShellWindow::on_scale(GObject*, GParamSpec*, gpointer p) {
    auto* w = static_cast<GtkShellWindow*>(p);
    if (w->destroyed_) return;
    const double s = w->scale();
    if (s == w->last_scale_) return;
    w->last_scale_ = s;
    w->deliver(WindowEvent{WindowEventKind::ScaleFactorChanged, {}, {}, false, s, nullptr});
}

gboolean GtkShellWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer p) {
    try {
        static_cast<GtkShellWindow*>(p)->handle_message(value, reply);
    } catch (const std::exception& e) {
        HLOG(Error, kLogModule, "[gtk] a command call failed in the bridge: {}", e.what());
    }
    return TRUE;
}

void GtkShellWindow::handle_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    // The answer may come from any thread; it is handed to the page on the
    // main thread, where the references taken here are released.
    JSCContext* js = jsc_value_get_context(value);
    g_object_ref(js);
    webkit_script_message_reply_ref(reply);
    // An answer that comes after the backend is gone (a transfer ending as
    // the program closes) has no page left to reach; its references are let
    // go with the process.
    auto sink = [gate = backend_->gate(), js, reply](bool ok, Value v) {
        auto give = [js, reply, text = gtk::encode_answer(ok, v)]() {
            JSCValue* answer = jsc_value_new_string(js, text.c_str());
            webkit_script_message_reply_return_value(reply, answer);
            g_object_unref(answer);
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        };
        std::unique_lock<std::mutex> lock(gate->mu);
        if (!gate->backend) return;
        if (!gate->backend->is_main_thread()) {
            (void)gate->backend->post(give);
            return;
        }
        // The backend goes only on this thread, so it outlives the call.
        lock.unlock();
        give();
    };
    auto answer = std::make_shared<Reply>(sink);

    auto core = core_.lock();
    if (!core || destroyed_) {
        answer->reject("the web view is gone");
        return;
    }
    if (!jsc_value_is_string(value)) {
        answer->reject("the bridge message is not text");
        return;
    }
    gchar* raw = jsc_value_to_string(value);
    std::string text = raw ? raw : "";
    g_free(raw);
    auto msg = gtk::parse_bridge_message(text);
    if (!msg) {
        answer->reject(msg.error());
        return;
    }
    if (msg->life) {
        // The relay's word on its document's life: with the key, like a call.
        if (!core->check_invoke_key(msg->key)) {
            answer->reject("Invalid invoke key");
            return;
        }
        document_life(*msg);
        answer->resolve(nullptr);
        return;
    }
    // Only the relay in the top frame can post here, so the web view's
    // address is the sending document's.
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    CommandCall call{def_.label, gtk::origin_of(uri ? uri : ""), msg->name, std::move(msg->payload), answer, core};
    call.document = std::move(msg->document);
    documents_.heard(call.document);
    core->handle_ipc(msg->key, std::move(call));
}

gboolean GtkShellWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer p) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* w = static_cast<GtkShellWindow*>(p);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const std::string uri = webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
    const bool own = gtk::is_own_uri(uri);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        // Own documents, and the local documents frames are made of.
        if (own || uri.rfind("about:", 0) == 0 || uri.rfind("data:", 0) == 0 || uri.rfind("blob:", 0) == 0)
            return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    if (!own && gtk::opener_may_open(uri) &&
        (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || webkit_navigation_action_is_user_gesture(action))) {
        if (auto st = w->backend_->open_url(uri, std::nullopt); !st)
            HLOG(Warn, kLogModule, "[gtk] cannot open a link outside the program: {}", st.error());
    }
    return TRUE;
}

void GtkShellWindow::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                               gpointer p) {
    auto* w = static_cast<GtkShellWindow*>(p);
    HLOG(Error, kLogModule, "[gtk] the web process of window `{}` ended ({}); reloading", w->def_.label,
         reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "terminated");
    w->documents_.all_gone(false);  // their channels close and their work ends
    w->shown_document_.clear();
    w->scripts_->web_process_ended();
    webkit_web_view_reload(view);
}

void GtkShellWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent load_event, gpointer p) {
    auto* w = static_cast<GtkShellWindow*>(p);
    // A new document in the view says so itself, as the one before says
    // whether it left for good or into the back/forward cache (see
    // document_life): the view's load events do not tell the documents apart.
    w->scripts_->load_changed(load_event);
}

// An entry the engine removes from the history (the forward ones a new
// navigation prunes, the oldest past the list's length) can never be gone
// back to, nor can its document be restored. An entry added while a
// document is shown is of that document's own navigations: a new document
// leaves the one before first (its `pagehide`), and is given its entry once
// it shows itself.
void GtkShellWindow::on_history_changed(WebKitBackForwardList*, WebKitBackForwardListItem* added, gpointer removed,
                                        gpointer p) {
    auto* w = static_cast<GtkShellWindow*>(p);
    if (added && !w->shown_document_.empty()) w->hold_entry(added, w->shown_document_);
    for (GList* l = static_cast<GList*>(removed); l; l = l->next)
        w->drop_entry(static_cast<WebKitBackForwardListItem*>(l->data));
}

// ---- backend ----

bool GtkShellBackend::post(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!accepting_) return false;
        queue_.push_back(std::move(task));
        if (!drain_scheduled_) {
            drain_scheduled_ = true;
            drain_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &GtkShellBackend::drain, this, nullptr);
        }
    }
    return true;
}

gboolean GtkShellBackend::drain(gpointer p) {
    auto* self = static_cast<GtkShellBackend*>(p);
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard<std::mutex> lock(self->mu_);
        batch.swap(self->queue_);
        self->drain_scheduled_ = false;
        self->drain_source_ = 0;
    }
    for (auto& task : batch) {
        try {
            task();
        } catch (const std::exception& e) {
            HLOG(Error, kLogModule, "[gtk] a main-thread task failed: {}", e.what());
        } catch (...) {
            HLOG(Error, kLogModule, "[gtk] a main-thread task failed");
        }
    }
    return G_SOURCE_REMOVE;
}

WebKitWebContext* GtkShellBackend::web_context(const ShellCore& core) {
    if (web_context_) return web_context_;
    auto env = [&core](const std::string& n) { return core.env(n); };
    const std::string base = plugins::data_home(env) + "/" + core.context().identifier + "/webview";
    const std::string cache = plugins::data_home(env) + "/" + core.context().identifier + "/webview-cache";
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                                                     "base-cache-directory", cache.c_str(), nullptr);
    web_context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_register_uri_scheme(web_context_, gtk::kScheme, &GtkShellBackend::on_scheme_request, this,
                                           nullptr);
    // Secure and CORS-enabled, and not local: WebKit refuses Blob reads
    // (text(), FileReader, blob: URLs, FormData bodies, workers) to documents
    // of a local scheme. The bridge's origin checks name the origin itself.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, gtk::kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, gtk::kScheme);
    away_.set_kept(back_forward_cache_pages(web_context_));
    return web_context_;
}

void GtkShellBackend::on_scheme_request(WebKitURISchemeRequest* request, gpointer p) {
    auto* self = static_cast<GtkShellBackend*>(p);
    const char* raw = webkit_uri_scheme_request_get_uri(request);
    const std::string uri = raw ? raw : "";
    auto core = self->core();
    std::optional<context::Asset> asset;
    if (core && gtk::is_own_uri(uri)) asset = core->context().assets.serve(gtk::path_of(uri));
    if (!asset) {
        GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", uri.c_str());
        webkit_uri_scheme_request_finish_error(request, e);
        g_error_free(e);
        return;
    }
    GBytes* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
    // Module scripts and fetch() of the program's own documents are CORS
    // requests on this scheme; only the program's own origin may read.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", kOwnOrigin);
    soup_message_headers_append(headers, "Content-Type", asset->mime_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

Result<WindowPtr> GtkShellBackend::create_window(const std::shared_ptr<ShellCore>& core,
                                                 const context::WindowDefinition& definition) {
    return ask<WindowPtr>([this, core, definition]() -> Result<WindowPtr> {
        if (core->window(definition.label))
            return err(fmt::format("a webview with label `{}` already exists", definition.label));
        core_ = core;
        context::WindowDefinition bounded = definition;
        bound_window_definition(bounded, display_monitors());
        WebKitWebContext* context = web_context(*core);
        auto w = std::make_shared<GtkShellWindow>(this, core, std::move(bounded), away_);
        core->add_window(w);
        w->build(*core, context);
        return WindowPtr(w);
    });
}

Monitor monitor_of(GdkMonitor* m, int index) {
    Monitor out;
    const char* model = gdk_monitor_get_model(m);
    out.name = model && *model ? model : fmt::format("monitor-{}", index);
    const double s = gdk_monitor_get_scale_factor(m);
    GdkRectangle g{}, work{};
    gdk_monitor_get_geometry(m, &g);
    gdk_monitor_get_workarea(m, &work);
    auto px = [s](int v) { return static_cast<std::int32_t>(v * s); };
    auto len = [s](int v) { return static_cast<std::uint32_t>(std::max(0, v) * s); };
    out.position = {px(g.x), px(g.y)};
    out.size = {len(g.width), len(g.height)};
    out.work_position = {px(work.x), px(work.y)};
    out.work_size = {len(work.width), len(work.height)};
    out.scale_factor = s;
    return out;
}

Result<std::vector<Monitor>> GtkShellBackend::monitors() {
    return ask<std::vector<Monitor>>([]() -> Result<std::vector<Monitor>> {
        if (!gdk_display_get_default()) return err("no display");
        return display_monitors();
    });
}

Result<std::optional<Monitor>> GtkShellBackend::primary_monitor() {
    return ask<std::optional<Monitor>>([]() -> Result<std::optional<Monitor>> {
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return err("no display");
        // X servers without a configured primary output: the first monitor.
        GdkMonitor* m = gdk_display_get_primary_monitor(display);
        int index = 0;
        if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
        if (!m) return std::optional<Monitor>{};
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
            if (gdk_display_get_monitor(display, i) == m) index = i;
        return std::optional<Monitor>(monitor_of(m, index));
    });
}

Status GtkShellBackend::create_tray(const std::shared_ptr<ShellCore>& core, TrayDefinition tray) {
    return perform([this, core, tray]() -> Status {
        core_ = core;
        trays_.create_tray(core, tray);
        return {};
    });
}

Status GtkShellBackend::remove_tray(const std::string& tray_id) {
    return perform([this, tray_id]() -> Status {
        trays_.drop_tray(tray_id);
        return {};
    });
}

Status GtkShellBackend::set_tray_menu(const std::string& tray_id, Menu menu) {
    return perform([this, tray_id, menu]() -> Status { return trays_.set_tray_menu(tray_id, menu); });
}

bool GtkShellBackend::has_tray(const std::string& tray_id) {
    auto found = ask<bool>([this, tray_id]() -> Result<bool> { return trays_.has_tray(tray_id); });
    return found.ok() && *found;
}

bool GtkShellBackend::tray_shown(const std::string& tray_id) {
    auto shown = ask<bool>([this, tray_id]() -> Result<bool> { return trays_.tray_shown(tray_id); });
    return shown.ok() && *shown;
}

Result<std::size_t> GtkShellBackend::message_dialog(const MessageDialog& dialog) {
    if (is_main_thread()) return err("a message dialog cannot wait for its answer on the main thread");
    using Slot = AnswerSlot<std::size_t>;
    auto slot = std::make_shared<Slot>();
    {
        auto guard = std::make_shared<Slot::Guard>();
        guard->slot = slot;
        const bool posted = post([dialog, guard]() {
            GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL,
                                                  dialog.warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO,
                                                  GTK_BUTTONS_NONE, "%s", dialog.message.c_str());
            gtk_window_set_title(GTK_WINDOW(d), dialog.title.c_str());
            std::vector<std::string> labels = dialog.buttons;
            if (labels.empty()) labels.push_back("OK");
            for (std::size_t i = 0; i < labels.size(); ++i)
                gtk_dialog_add_button(GTK_DIALOG(d), labels[i].c_str(), static_cast<gint>(i));
            gtk_dialog_set_default_response(GTK_DIALOG(d), 0);
            gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
            struct Pending {
                std::shared_ptr<Slot::Guard> guard;
                std::size_t count;
            };
            // Closing the dialog without a button counts as the last button.
            g_signal_connect_data(
                d, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer p) {
                    auto* pending = static_cast<Pending*>(p);
                    const std::size_t index =
                        response >= 0 ? static_cast<std::size_t>(response) : pending->count - 1;
                    pending->guard->slot->put(index);
                    gtk_widget_destroy(GTK_WIDGET(self));
                }),
                new Pending{guard, labels.size()}, +[](gpointer p, GClosure*) { delete static_cast<Pending*>(p); },
                GConnectFlags(0));
            gtk_widget_show_all(d);
            gtk_window_present(GTK_WINDOW(d));
        });
        if (!posted) return err(kHandOffRefused);
    }
    auto answer = slot->wait();
    if (!answer) return err("the dialog was closed without an answer");
    return *answer;
}

// The file chooser of the plug-in dialogs: modal, kept above, answered when closed.
Result<std::optional<std::vector<std::string>>> GtkShellBackend::file_dialog(const FileDialog& dialog) {
    using Answer = std::optional<std::vector<std::string>>;
    if (is_main_thread()) return err("a file dialog cannot wait for its answer on the main thread");
    using Slot = AnswerSlot<Answer>;
    auto slot = std::make_shared<Slot>();
    {
        auto guard = std::make_shared<Slot::Guard>();
        guard->slot = slot;
        const bool posted = post([dialog, guard]() {
            const bool save = dialog.mode == FileDialog::Mode::Save;
            const GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                                : dialog.mode == FileDialog::Mode::OpenFolder
                                                    ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
            GtkWidget* d = gtk_file_chooser_dialog_new(dialog.title.c_str(), nullptr, action, "_Cancel",
                                                       GTK_RESPONSE_CANCEL, save ? "_Save" : "_Open",
                                                       GTK_RESPONSE_ACCEPT, nullptr);
            GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
            gtk_file_chooser_set_select_multiple(chooser, dialog.multiple && !save);
            if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
            if (dialog.default_path) {
                const std::string& p = *dialog.default_path;
                if (g_file_test(p.c_str(), G_FILE_TEST_IS_DIR)) {
                    gtk_file_chooser_set_current_folder(chooser, p.c_str());
                } else {
                    gchar* dir = g_path_get_dirname(p.c_str());
                    gchar* base = g_path_get_basename(p.c_str());
                    if (g_file_test(dir, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, dir);
                    if (save) gtk_file_chooser_set_current_name(chooser, base);
                    g_free(dir);
                    g_free(base);
                }
            }
            for (const auto& f : dialog.filters) {
                GtkFileFilter* filter = gtk_file_filter_new();
                gtk_file_filter_set_name(filter, f.name.c_str());
                for (const auto& e : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + e).c_str());
                gtk_file_chooser_add_filter(chooser, filter);
            }
            gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
            g_signal_connect_data(
                d, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer p) {
                    // Only the first response answers and schedules the destroy.
                    if (g_object_get_data(G_OBJECT(self), kClosing)) return;
                    g_object_set_data(G_OBJECT(self), kClosing, GINT_TO_POINTER(1));
                    auto* pending = static_cast<std::shared_ptr<Slot::Guard>*>(p);
                    Answer answer;
                    if (response == GTK_RESPONSE_ACCEPT) {
                        std::vector<std::string> paths;
                        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(self));
                        for (GSList* it = files; it; it = it->next) {
                            paths.emplace_back(static_cast<char*>(it->data));
                            g_free(it->data);
                        }
                        g_slist_free(files);
                        answer = std::move(paths);
                    }
                    (*pending)->slot->put(std::move(answer));
                    // The chooser still works on its response after this handler:
                    // destroy it later, holding it alive until then.
                    gtk_widget_hide(GTK_WIDGET(self));
                    g_idle_add(+[](gpointer w) -> gboolean {
                        gtk_widget_destroy(GTK_WIDGET(w));
                        g_object_unref(w);
                        return G_SOURCE_REMOVE;
                    }, g_object_ref(self));
                }),
                new std::shared_ptr<Slot::Guard>(guard),
                +[](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<Slot::Guard>*>(p); }, GConnectFlags(0));
            gtk_widget_show_all(d);
            gtk_window_present(GTK_WINDOW(d));
        });
        if (!posted) return err(kHandOffRefused);
    }
    auto answer = slot->wait();
    if (!answer) return err("the dialog was closed without an answer");
    return std::move(*answer);
}

Status GtkShellBackend::open_url(const std::string& url, const std::optional<std::string>& with) {
    if (url.empty()) return err("nothing to open");
    // No shell in between: the program and the URL are separate arguments.
    std::vector<std::string> args = with ? std::vector<std::string>{*with, url} : std::vector<std::string>{"xdg-open", url};
    std::vector<gchar*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    GError* error = nullptr;
    const gboolean ok = g_spawn_async(nullptr, argv.data(), nullptr,
                                      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL),
                                      nullptr, nullptr, nullptr, &error);
    if (!ok) {
        std::string text = error ? error->message : "cannot start the opener";
        if (error) g_error_free(error);
        return err(text);
    }
    return {};
}

int GtkShellBackend::run_loop(const std::shared_ptr<ShellCore>& core) {
    main_id_ = std::this_thread::get_id();
    core_ = core;
    trays_.remove_stale_tray_icons(core->context().identifier);
    gtk_main();
    // The icons' files go with the run (the program ends without running
    // this backend's destructor).
    trays_.remove_tray_icon_files();
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> lock(mu_);
        accepting_ = false;
        dropped.swap(queue_);
        if (drain_scheduled_) g_source_remove(drain_source_);
        drain_scheduled_ = false;
        drain_source_ = 0;
    }
    dropped.clear();  // wakes every thread still waiting for one of these
    return exit_code_.value_or(0);
}

void GtkShellBackend::quit_loop(int code) {
    (void)perform([this, code]() -> Status {
        if (exit_code_) return {};
        exit_code_ = code;
        gtk_main_quit();
        return {};
    });
}

}  // namespace

bool pages_draw_without_gpu(const std::string& dri_dir, const std::function<bool(const char* name)>& env_set) {
    for (const char* name : {"WEBKIT_DISABLE_COMPOSITING_MODE", "WEBKIT_FORCE_COMPOSITING_MODE",
                             "WEBKIT_SKIA_ENABLE_CPU_RENDERING"})
        if (env_set(name)) return false;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("renderD", 0) == 0 && ::access(it->path().c_str(), R_OK | W_OK) == 0) return false;
    }
    return true;
}

std::unique_ptr<Backend> make_gtk_backend(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) {
        const char* display = std::getenv("DISPLAY");
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        std::fprintf(stderr,
                     "kelo_agent_desktop: cannot open a display (DISPLAY=%s, WAYLAND_DISPLAY=%s).\n"
                     "The program needs an X server or a Wayland compositor. Without a desktop, run it under a "
                     "virtual X server:\n  xvfb-run -a %s\n",
                     display ? display : "unset", wayland ? wayland : "unset", argc > 0 ? argv[0] : "kelo_agent_desktop");
        std::fflush(stderr);
        std::_Exit(101);
    }
    return std::make_unique<GtkShellBackend>();
}

}  // namespace kelo::host
