// The desktop toaster against a notification service of the test's own on a
// private session bus: what it sends, and the responses it hands back.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "desktop/toast.h"
#include "tests/desktop/main_loop.h"
#include "tests/desktop/session_bus.h"

using namespace kelo::desktop::toast;

namespace {

// GDBus checks incoming calls against these argument types before on_call runs, so the Notify
// signature has to agree with the format string that unpacks it there.
constexpr const char* kServerXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

// One Notify call as the service saw it. actions is the flat list from the wire, alternating key
// and label; desktop_entry comes from the hints and stays empty when that hint is absent.
struct Received {
    std::string app_name, icon, summary, body;
    std::vector<std::string> actions;
    std::string desktop_entry;
};

// A notification service: records each Notify and answers with ids from 1.
class Server {
public:
    // Sets the service up on its own thread and returns only once that thread has finished
    // connecting, registering and asking for the name. A test can therefore check ok() straight
    // away and let a client call in.
    explicit Server(const std::string& address) {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        thread_ = std::thread([this, address] {
            // GDBus delivers method calls to the context that was the thread's default when the
            // object was registered, so this push has to come before the registration. Without it
            // on_call would wait on the global default context, which nobody runs here.
            g_main_context_push_thread_default(context_);
            GError* error = nullptr;
            connection_ = g_dbus_connection_new_for_address_sync(
                address.c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
            if (connection_) {
                GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kServerXml, nullptr);
                static const GDBusInterfaceVTable vtable = {&Server::on_call, nullptr, nullptr, {}};
                // The object is registered before the name is requested, so whoever finds the name
                // on the bus also finds the object behind it.
                g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications", info->interfaces[0],
                                                  &vtable, this, nullptr, nullptr);
                // The registration holds its own reference to the interface description, so the
                // parsed node can be dropped here.
                g_dbus_node_info_unref(info);
                GVariant* r = g_dbus_connection_call_sync(
                    connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                    g_variant_new("(su)", "org.freedesktop.Notifications", 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                    nullptr, nullptr);
                if (r) g_variant_unref(r);
            }
            if (error) g_error_free(error);
            {
                std::lock_guard<std::mutex> lock(mu_);
                // Set even when the connection failed; otherwise the constructor would wait for
                // good. The failure shows as a null connection_, which ok() reports.
                ready_ = true;
            }
            cv_.notify_all();
            g_main_loop_run(loop_);
            if (connection_) g_object_unref(connection_);
        });
        std::unique_lock<std::mutex> lock(mu_);
        // The predicate covers the case where the thread was ready before this wait began. Taking
        // mu_ after the thread released it also makes the connection_ written there visible to the
        // test's thread.
        cv_.wait(lock, [this] { return ready_; });
    }
    // The order matters: the loop is asked to end, then the thread is joined, and only then are
    // loop and context released, because the thread uses them until it returns. The thread drops
    // the connection itself after its loop ends.
    ~Server() {
        kelo::testing::quit_loop_on_its_context(loop_, context_);
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    bool ok() const { return connection_ != nullptr; }
    std::vector<Received> received() {
        std::lock_guard<std::mutex> lock(mu_);
        return received_;
    }
    // Broadcasts a signal from the test's thread and returns once it has been written out. A
    // floating args, as g_variant_new returns it, is consumed by the emit, so callers do not unref
    // it.
    void emit(const char* signal, GVariant* args) {
        g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/Notifications",
                                      "org.freedesktop.Notifications", signal, args, nullptr);
        g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    }

private:
    // Runs on the service thread, from its loop. Each branch answers the invocation exactly once,
    // since a call left unanswered would keep the client waiting until its timeout.
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                        GDBusMethodInvocation* invocation, gpointer p) {
        auto* self = static_cast<Server*>(p);
        if (g_strcmp0(method, "GetCapabilities") == 0) {
            const gchar* caps[] = {"actions", "body", nullptr};
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
        } else if (g_strcmp0(method, "GetServerInformation") == 0) {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "test", "kelo", "1", "1.2"));
        } else if (g_strcmp0(method, "Notify") == 0) {
            Received r;
            const gchar *app, *icon, *summary, *body;
            guint32 replaces;
            GVariant* actions = nullptr;
            GVariant* hints = nullptr;
            gint32 timeout;
            // The & formats lend strings that belong to params, so they are copied into r and not
            // freed. The @ formats hand over new references, hence the two unrefs further down.
            g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                          &timeout);
            r.app_name = app;
            r.icon = icon;
            r.summary = summary;
            r.body = body;
            GVariantIter it;
            g_variant_iter_init(&it, actions);
            const gchar* a;
            while (g_variant_iter_next(&it, "&s", &a)) r.actions.push_back(a);
            const gchar* entry = nullptr;
            // The lookup fails if the hint is missing or is not a string, and then the field stays
            // empty.
            if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) r.desktop_entry = entry;
            g_variant_unref(actions);
            g_variant_unref(hints);
            guint32 id;
            {
                std::lock_guard<std::mutex> lock(self->mu_);
                self->received_.push_back(r);
                // The id is the count after the push, so the first Notify gets 1 and the second 2.
                // Taking it under the same lock keeps ids and positions in received_ in step: id n
                // is entry n-1.
                id = static_cast<guint32>(self->received_.size());
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
        } else {
            // A null value sends an empty reply, which fits CloseNotification, the one declared
            // method without a branch of its own.
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    std::thread thread_;
    // Guards ready_ and received_, which the service thread writes and the test's thread reads.
    std::mutex mu_;
    std::condition_variable cv_;
    bool ready_ = false;
    std::vector<Received> received_;
};

}  // namespace

// Sends two notices, answers them by signal from the service side, and reads each answer through
// its own handle. Both answers are sent before the first wait, so the handles must keep a response
// that arrives early and must sort the signals by notice id. Skipped where no bus can be started.
TEST(DesktopNotices, ShowsThroughTheServiceAndHandsBackTheFirstResponse) {
    std::string why;
    auto bus = kelo::testing::SessionBus::start(&why);
    if (!bus) GTEST_SKIP() << why;
    Server server(bus->address());
    ASSERT_TRUE(server.ok());
    const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // The value is copied because setenv may invalidate the pointer that getenv returned; old
    // serves later only to tell unset from set.
    const std::string saved = old ? old : "";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);

    auto toaster = make_desktop_toaster();
    // No icon is given here, so the program's file name is expected in its place. The notice names
    // one action, yet four strings are expected: the default/Open pair comes first, then
    // later/Later.
    Notice clicked{"Kelo Update Available", "Version 1.2.3 is ready.", "ai.velnor.kelo-agent", std::nullopt,
                   {{"later", "Later"}}};
    auto first = toaster->show(clicked);
    ASSERT_TRUE(first.ok()) << first.error();
    auto second = toaster->show(Notice{"Kelo", "gone", "ai.velnor.kelo-agent", std::string("kelo-icon"), {}});
    ASSERT_TRUE(second.ok()) << second.error();

    auto got = server.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].summary, "Kelo Update Available");
    EXPECT_EQ(got[0].body, "Version 1.2.3 is ready.");
    EXPECT_EQ(got[0].app_name, "ai.velnor.kelo-agent");
    EXPECT_EQ(got[0].desktop_entry, "ai.velnor.kelo-agent");
    EXPECT_EQ(got[0].icon, "test_desktop");  // the running program's file name
    EXPECT_EQ(got[0].actions, (std::vector<std::string>{"default", "Open", "later", "Later"}));
    EXPECT_EQ(got[1].icon, "kelo-icon");

    // A click on the first, then its close: the click is its response.
    server.emit("ActionInvoked", g_variant_new("(us)", 1u, "default"));
    server.emit("NotificationClosed", g_variant_new("(uu)", 1u, 2u));
    // The second goes away unclicked.
    server.emit("NotificationClosed", g_variant_new("(uu)", 2u, 2u));
    auto r1 = first->wait_first_response();
    auto r2 = second->wait_first_response();
    ASSERT_TRUE(r1.ok());
    ASSERT_TRUE(r2.ok());
    EXPECT_EQ(r1->describe(), "Default");
    // The close was sent with reason code 2, which the notification specification defines as
    // dismissed by the user.
    EXPECT_EQ(r2->describe(), "Closed(Dismissed)");
    first->release();
    second->release();

    // The service has kept the first two calls, so this notice gets id 3, the one used in the
    // signal below. A key other than default comes back as an action with that key.
    auto third = toaster->show(clicked);
    ASSERT_TRUE(third.ok());
    server.emit("ActionInvoked", g_variant_new("(us)", 3u, "later"));
    EXPECT_EQ(third->wait_first_response()->describe(), "Action(\"later\")");

    if (old)
        ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
    else
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}
