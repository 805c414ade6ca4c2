// Notices through the desktop notification service (libnotify over D-Bus).
// Every libnotify call runs on one thread, "kelo-notices", whose own main
// context is its thread-default context; the service's signals (an action
// invoked, a notice closed) are dispatched there.
#include <libnotify/notify.h>
#include <pthread.h>
#include <unistd.h>

#include <climits>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "desktop/toast.h"

namespace kelo::desktop::toast {
namespace {

// A click on the notice itself invokes the action of this id.
constexpr const char* kDefaultAction = "default";

std::string own_program_name() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "kelo_agent_desktop";
    std::string path(buf, static_cast<std::size_t>(n));
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// One shown notice, owned by the notices thread.
struct Live {
    NotifyNotification* notification = nullptr;
    std::shared_ptr<ResponseSource> source;
    gulong closed_handler = 0;
    bool released = false;
    bool closed = false;
    void drop() {
        if (!notification) return;
        if (closed_handler) g_signal_handler_disconnect(notification, closed_handler);
        closed_handler = 0;
        g_object_unref(notification);
        notification = nullptr;
    }
};

// Drops the record from the notices thread's loop, outside any signal emission.
void drop_later(const std::shared_ptr<Live>& live) {
    GSource* idle = g_idle_source_new();
    g_source_set_callback(
        idle,
        +[](gpointer p) -> gboolean {
            (*static_cast<std::shared_ptr<Live>*>(p))->drop();
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Live>(live), +[](gpointer p) { delete static_cast<std::shared_ptr<Live>*>(p); });
    g_source_attach(idle, g_main_context_get_thread_default());
    g_source_unref(idle);
}

class DesktopToaster : public Toaster {
public:
    Result<NoticeHandle> show(const Notice& notice) override {
        std::promise<Result<NoticeHandle>> promise;
        auto future = promise.get_future();
        post([this, &notice, &promise]() { promise.set_value(show_here(notice)); });
        return future.get();
    }

private:
    // Runs task on the notices thread, starting it the first time.
    void post(std::function<void()> task) {
        std::call_once(started_, [this] {
            context_ = g_main_context_new();
            loop_ = g_main_loop_new(context_, FALSE);
            std::thread([this] {
                pthread_setname_np(pthread_self(), "kelo-notices");
                g_main_context_push_thread_default(context_);
                g_main_loop_run(loop_);
            }).detach();
        });
        auto* boxed = new std::function<void()>(std::move(task));
        g_main_context_invoke_full(
            context_, G_PRIORITY_DEFAULT,
            +[](gpointer p) -> gboolean {
                (*static_cast<std::function<void()>*>(p))();
                return G_SOURCE_REMOVE;
            },
            boxed, +[](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    }

    Result<NoticeHandle> show_here(const Notice& notice) {
        // The session bus connection that libnotify shares would end the
        // process when the bus goes away; notices are not worth that. The
        // reference is kept: the shared connection lives only while held.
        if (!bus_) {
            bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
            if (bus_) g_dbus_connection_set_exit_on_close(bus_, FALSE);
        }
        if (!notify_is_initted() && !notify_init(notice.app_id.empty() ? "kelo" : notice.app_id.c_str()))
            return err("the desktop notification service could not be initialised");
        const std::string icon = notice.icon ? *notice.icon : own_program_name();
        NotifyNotification* n = notify_notification_new(notice.title.c_str(), notice.body.c_str(), icon.c_str());
        if (!notice.app_id.empty()) {
            notify_notification_set_app_name(n, notice.app_id.c_str());
            notify_notification_set_hint(n, "desktop-entry", g_variant_new_string(notice.app_id.c_str()));
        }
        auto live = std::make_shared<Live>();
        live->notification = n;
        live->source = std::make_shared<ResponseSource>();
        // The notification keeps the record alive until it is dropped.
        auto* keep = new std::shared_ptr<Live>(live);
        auto on_action = +[](NotifyNotification*, char* action, gpointer p) {
            auto& l = *static_cast<std::shared_ptr<Live>*>(p);
            const std::string id = action ? action : "";
            l->source->put(id == kDefaultAction ? Response::activated() : Response::action(id));
        };
        auto free_keep = +[](gpointer p) { delete static_cast<std::shared_ptr<Live>*>(p); };
        // Each action holds its own reference to the record.
        notify_notification_add_action(n, kDefaultAction, "Open", on_action, new std::shared_ptr<Live>(live), free_keep);
        for (const auto& a : notice.actions)
            notify_notification_add_action(n, a.id.c_str(), a.label.c_str(), on_action, new std::shared_ptr<Live>(live),
                                           free_keep);
        live->closed_handler = g_signal_connect_data(
            n, "closed", G_CALLBACK(+[](NotifyNotification* self, gpointer p) {
                auto l = *static_cast<std::shared_ptr<Live>*>(p);
                const gint code = notify_notification_get_closed_reason(self);
                CloseReason reason = CloseReason::Other;
                if (code == 1) reason = CloseReason::Expired;
                if (code == 2) reason = CloseReason::Dismissed;
                l->source->put(Response::closed(reason, static_cast<std::uint32_t>(code < 0 ? 0 : code)));
                l->source->close();
                l->closed = true;
                if (l->released) drop_later(l);
            }),
            keep, +[](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<Live>*>(p); }, GConnectFlags(0));

        GError* error = nullptr;
        if (!notify_notification_show(n, &error)) {
            std::string text = error ? error->message : "the desktop notification service refused the notice";
            if (error) g_error_free(error);
            live->drop();
            return err(text);
        }
        auto source = live->source;
        std::weak_ptr<Live> weak = live;
        return NoticeHandle(source, [this, weak]() {
            post([weak]() {
                auto l = weak.lock();
                if (!l) return;
                l->released = true;
                // A notice still on screen keeps its record until it closes,
                // so the service's later signals find it.
                if (l->closed) l->drop();
            });
        });
    }

    std::once_flag started_;
    GDBusConnection* bus_ = nullptr;  // notices thread only
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
};

}  // namespace

std::shared_ptr<Toaster> make_desktop_toaster() { return std::make_shared<DesktopToaster>(); }

}  // namespace kelo::desktop::toast
