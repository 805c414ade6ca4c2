/*
 * Plays the desktop's side of the tray protocol on a private bus, so that a test can see which
 * items register and drive them. start() spawns one thread that owns the connection and runs its
 * main loop; the watcher's handlers run there and record registrations in State under its mutex.
 * Callers look up an item's sender and path in that record, then make blocking calls over the same
 * connection to read its properties and menu or to click an entry. The waiting methods repeat such
 * reads until they match or time runs out. Without GTK, stubs take the place of all this.
 */
#include "tests/gtk/tray_host.h"

#include "tests/core/wait.h"
#include "tests/desktop/main_loop.h"
#include "tests/desktop/session_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#if KELO_HAVE_GTK
#include <gio/gio.h>
#endif

extern char** environ;

namespace kelo::gtktest {

#if KELO_HAVE_GTK
namespace {

// GDBus checks incoming calls against this description before it hands them on, so the handler in
// start() can unpack its one string argument without checking its type.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

}  // namespace

// Shared by the bus thread and the callers. `mu` guards the flags, `items` and `registrations`.
// `context` and `loop` are set before the thread starts, and `connection` before `ready`, so they
// are read without the lock once start() has returned.
struct TrayHost::State {
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    bool failed = false;
    struct Registered {
        std::string sender;  // the item's bus name
        std::string path;    // its object path
    };
    std::vector<Registered> items;  // in the order they (last) registered
    std::map<std::string, int> registrations;  // by object path, every one counted
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GDBusConnection* connection = nullptr;
    std::thread thread;
};

std::unique_ptr<TrayHost> TrayHost::start(std::string* why) {
    std::unique_ptr<TrayHost> host(new TrayHost());
    // On failure the host goes away with `state_` still null, which the destructor allows for.
    host->bus_ = testing::SessionBus::start(why);
    if (!host->bus_) return nullptr;
    const std::string line = host->bus_->address();
    host->address_ = line;

    auto state = std::make_shared<State>();
    host->state_ = state;
    state->context = g_main_context_new();
    state->loop = g_main_loop_new(state->context, FALSE);
    const std::string address = line;
    // The lambda holds its own reference to the state, so the raw pointer given to the handlers
    // stays valid for as long as the loop runs.
    state->thread = std::thread([state, address] {
        // GDBus calls an object's handlers on the context that was the thread's default when the
        // object was registered. Pushed later, the handlers would wait on a context that this loop
        // does not run.
        g_main_context_push_thread_default(state->context);
        GError* error = nullptr;
        state->connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        GDBusNodeInfo* info = state->connection ? g_dbus_node_info_new_for_xml(kWatcherXml, &error) : nullptr;
        if (info) {
            static const GDBusInterfaceVTable vtable = {
                +[](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                    GVariant* params, GDBusMethodInvocation* invocation, gpointer p) {
                    auto* s = static_cast<State*>(p);
                    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
                        const gchar* service = nullptr;
                        g_variant_get(params, "(&s)", &service);
                        // An argument that starts with '/' is the object path; anything else, such
                        // as a bus name, means the default path. "/Silent" is kept as it is,
                        // "org.example.App" becomes "/StatusNotifierItem". The bus name is taken
                        // from the message's sender in both cases.
                        const std::string path = service && service[0] == '/' ? service : "/StatusNotifierItem";
                        std::lock_guard<std::mutex> lock(s->mu);
                        // A repeated registration moves the item to the end instead of listing it
                        // twice: A, B, A leaves B, A. Both steps happen under one lock, so no
                        // waiter sees the list without the item.
                        std::erase_if(s->items, [&](const State::Registered& r) { return r.sender == sender && r.path == path; });
                        s->items.push_back({sender, path});
                        // Counted by path alone, so registrations from different senders under one
                        // path add up.
                        ++s->registrations[path];
                        s->cv.notify_all();
                    }
                    // Every method gets an empty reply, RegisterStatusNotifierHost too, though
                    // nothing is recorded for it.
                    g_dbus_method_invocation_return_value(invocation, nullptr);
                },
                +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                    gpointer p) -> GVariant* {
                    auto* s = static_cast<State*>(p);
                    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
                    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
                    // Only RegisteredStatusNotifierItems is left here. Each entry joins bus name
                    // and path: ":1.5" and "/Silent" give ":1.5/Silent".
                    std::lock_guard<std::mutex> lock(s->mu);
                    GVariantBuilder b;
                    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
                    for (const auto& r : s->items) g_variant_builder_add(&b, "s", (r.sender + r.path).c_str());
                    return g_variant_builder_end(&b);
                },
                nullptr,
                {}};
            // The object is exported before the name is requested, so whoever finds the name on
            // the bus also finds the object behind it.
            g_dbus_connection_register_object(state->connection, "/StatusNotifierWatcher", info->interfaces[0], &vtable,
                                              state.get(), nullptr, &error);
            g_dbus_node_info_unref(info);
            GVariant* reply = g_dbus_connection_call_sync(
                state->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
            if (reply) g_variant_unref(reply);
        }
        {
            std::lock_guard<std::mutex> lock(state->mu);
            // The steps above share `error`, so a failure in one of them shows up here; `ready` is
            // set either way, or start() would wait forever.
            state->failed = error != nullptr || !state->connection;
            state->ready = true;
            state->cv.notify_all();
        }
        if (error) g_error_free(error);
        // The loop runs after a failure as well, so the destructor ends the thread the same way in
        // both cases. Calls that came in before this point are handled now.
        g_main_loop_run(state->loop);
        if (state->connection) g_object_unref(state->connection);
        g_main_context_pop_thread_default(state->context);
    });
    std::unique_lock<std::mutex> lock(state->mu);
    state->cv.wait(lock, [&] { return state->ready; });
    // On this return the lock, declared after `host`, is released first; only then does the host's
    // destructor run and join the thread.
    if (state->failed) {
        *why = "the tray host could not take its name on the bus";
        return nullptr;
    }
    return host;
}

TrayHost::~TrayHost() {
    if (state_) {
        kelo::testing::quit_loop_on_its_context(state_->loop, state_->context);
        // The thread uses the loop and the context up to its end, so they are released only after
        // the join. `bus_` goes later still, as a member, when the connection has already been
        // dropped.
        if (state_->thread.joinable()) state_->thread.join();
        g_main_loop_unref(state_->loop);
        g_main_context_unref(state_->context);
    }
}

bool TrayHost::wait_for_item(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(state_->mu);
    // Returns at once if an item is already there, and false once the limit has passed.
    return state_->cv.wait_for(lock, limit, [this] { return !state_->items.empty(); });
}

std::vector<std::string> TrayHost::paths() {
    std::lock_guard<std::mutex> lock(state_->mu);
    std::vector<std::string> out;
    // Two senders that use the same path make it appear twice.
    for (const auto& r : state_->items) out.push_back(r.path);
    return out;
}

int TrayHost::registrations(const std::string& path) {
    std::lock_guard<std::mutex> lock(state_->mu);
    // Looked up with find(), since operator[] would add an entry for a path that never registered.
    const auto it = state_->registrations.find(path);
    return it == state_->registrations.end() ? 0 : it->second;
}

namespace {
// The id of the menu entry with this label in a dbusmenu layout (ia{sv}av).
std::optional<gint32> find_entry(GVariant* node, const std::string& label) {
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    // The '@' formats hand out new references to the properties and the children, both of which
    // are released at the end.
    g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
    std::optional<gint32> found;
    const gchar* text = nullptr;
    // `text` points into `props`, so it must not be used after that is released. The node itself
    // is tested before its children: the first match depth first wins.
    if (g_variant_lookup(props, "label", "&s", &text) && label == text) found = id;
    GVariantIter iter;
    g_variant_iter_init(&iter, children);
    GVariant* child = nullptr;
    // `found` is tested first: otherwise the iterator would hand out one more child after a match,
    // and nothing would release it.
    while (!found && g_variant_iter_next(&iter, "v", &child)) {
        found = find_entry(child, label);
        g_variant_unref(child);
    }
    g_variant_unref(props);
    g_variant_unref(children);
    return found;
}


// One call to the item's process; none with the reason (which takes the error).
GVariant* call(GDBusConnection* connection, const std::string& sender, const std::string& path, const char* iface,
               const char* method, GVariant* args, const GVariantType* reply, const std::string& what,
               std::string* why) {
    GError* error = nullptr;
    // Blocks for up to 5 s. The call takes over the floating `args`, so callers pass a fresh
    // variant and do not release it; the reply, though, is theirs to release. A reply of another
    // type than `reply` counts as an error, and null accepts any type.
    GVariant* out = g_dbus_connection_call_sync(connection, sender.c_str(), path.c_str(), iface, method, args, reply,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!out) {
        *why = what + (error ? std::string(": ") + error->message : std::string());
        if (error) g_error_free(error);
    }
    return out;
}

// The item's menu layout (u(ia{sv}av)) and the menu's object path.
GVariant* menu_layout(GDBusConnection* connection, const std::string& sender, const std::string& path,
                      std::string* menu_path, std::string* why) {
    GVariant* menu = call(connection, sender, path, "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"),
                          "the item has no menu", why);
    if (!menu) return nullptr;
    GVariant* inner = nullptr;
    g_variant_get(menu, "(v)", &inner);
    *menu_path = g_variant_is_of_type(inner, G_VARIANT_TYPE_OBJECT_PATH) ? g_variant_get_string(inner, nullptr) : "";
    g_variant_unref(inner);
    g_variant_unref(menu);
    // A Menu property of another type than object path was turned into the empty string above, so
    // it ends here as well.
    if (menu_path->empty()) {
        *why = "the item's menu is no object path";
        return nullptr;
    }
    // Asks for everything below the root entry (0), at any depth (-1), with all properties (the
    // empty list).
    return call(connection, sender, *menu_path, "com.canonical.dbusmenu", "GetLayout",
                g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), G_VARIANT_TYPE("(u(ia{sv}av))"),
                "the menu has no layout", why);
}

void collect_labels(GVariant* node, std::vector<std::string>& out) {
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
    const gchar* text = nullptr;
    // Entries without a label, such as separators, are left out, while their children are still
    // visited. Open, a separator and More holding Quit give Open, More, Quit.
    if (g_variant_lookup(props, "label", "&s", &text)) out.emplace_back(text);
    GVariantIter iter;
    g_variant_iter_init(&iter, children);
    GVariant* child = nullptr;
    while (g_variant_iter_next(&iter, "v", &child)) {
        collect_labels(child, out);
        g_variant_unref(child);
    }
    g_variant_unref(props);
    g_variant_unref(children);
}
}  // namespace

bool TrayHost::click(const std::string& label, std::string* why, const std::string& path) {
    std::string sender, item_path;
    {
        // The lock covers the lookup only. The bus calls below can block for seconds, and the
        // handlers on the bus thread need the same mutex.
        std::lock_guard<std::mutex> lock(state_->mu);
        // There is no break, so the last match stays; as the list is in order of registration,
        // that is the item registered last.
        for (const auto& r : state_->items)
            if (path.empty() || r.path == path) sender = r.sender, item_path = r.path;
    }
    if (sender.empty()) {
        *why = "no such item registered";
        return false;
    }
    std::string menu_path;
    // The layout is fetched anew for each click, so the entry's id comes from the menu as it is
    // now.
    GVariant* layout = menu_layout(state_->connection, sender, item_path, &menu_path, why);
    if (!layout) return false;
    guint32 revision = 0;
    GVariant* root = nullptr;
    g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
    const auto id = find_entry(root, label);
    g_variant_unref(root);
    g_variant_unref(layout);
    if (!id) {
        *why = "no menu entry labelled " + label;
        return false;
    }
    // True means that the item's process answered the event, not that what the entry does is
    // finished. A process that exits before it answers gives false, with the bus's error in `why`.
    GVariant* done = call(state_->connection, sender, menu_path, "com.canonical.dbusmenu", "Event",
                          g_variant_new("(isvu)", *id, "clicked", g_variant_new_int32(0), 0u), nullptr,
                          "the click was refused", why);
    if (!done) return false;
    g_variant_unref(done);
    return true;
}

std::optional<TrayHost::Item> TrayHost::read(const std::string& path, std::string* why) {
    std::string sender;
    {
        std::lock_guard<std::mutex> lock(state_->mu);
        // The path has to match exactly; unlike in click(), an empty one does not stand for any
        // item. The last match wins here too.
        for (const auto& r : state_->items)
            if (r.path == path) sender = r.sender;
    }
    if (sender.empty()) {
        *why = "no item ever registered under " + path;
        return std::nullopt;
    }
    GVariant* all = call(state_->connection, sender, path, "org.freedesktop.DBus.Properties", "GetAll",
                         g_variant_new("(s)", "org.kde.StatusNotifierItem"), G_VARIANT_TYPE("(a{sv})"),
                         "the item does not answer", why);
    if (!all) return std::nullopt;
    GVariant* props = nullptr;
    g_variant_get(all, "(@a{sv})", &props);
    Item item;
    // A property that is missing or is no string leaves its field empty and does not make the read
    // fail.
    const std::pair<const char*, std::string*> strings[] = {{"Id", &item.id},
                                                            {"Title", &item.title},
                                                            {"Status", &item.status},
                                                            {"IconName", &item.icon_name},
                                                            {"IconThemePath", &item.icon_theme_path}};
    for (const auto& [name, field] : strings) {
        const gchar* text = nullptr;
        if (g_variant_lookup(props, name, "&s", &text)) *field = text;
    }
    g_variant_unref(props);
    g_variant_unref(all);
    std::string menu_path;
    // The menu comes from separate calls after the properties, so the two may show different
    // moments of a changing item. If the menu cannot be read, the whole read fails.
    GVariant* layout = menu_layout(state_->connection, sender, path, &menu_path, why);
    if (!layout) return std::nullopt;
    guint32 revision = 0;
    GVariant* root = nullptr;
    g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
    collect_labels(root, item.menu);
    g_variant_unref(root);
    g_variant_unref(layout);
    return item;
}

std::string TrayHost::wait_for_title(const std::string& title, std::chrono::seconds limit, std::string* why) {
    std::string found;
    // What the last pass read of each item registered by then.
    std::string readings;
    std::size_t registered = 0, unreadable = 0;
    // One read makes up to three calls of 5 s each, so a single pass over silent items can take
    // longer than `limit`.
    const bool read = kelo::testing::wait_until(
        [&] {
            // Started afresh on each pass, so the message tells how things stood at the last one
            // and not every failure on the way.
            readings.clear();
            registered = unreadable = 0;
            // paths() returns a copy, so its lock is free again before read() takes it.
            for (const auto& path : paths()) {
                ++registered;
                std::string unread;
                auto item = this->read(path, &unread);
                readings += "\n  " + path + ": ";
                if (!item) {
                    ++unreadable;
                    readings += "its read failed: " + unread;
                    continue;
                }
                readings += "title \"" + item->title + "\"";
                // The pass goes on after a match, so of two items with the same title the one
                // registered last is returned.
                if (item->title == title) found = path;
            }
            return !found.empty();
        },
        limit, std::chrono::milliseconds(50));
    if (!read) {
        *why = "no item titled \"" + title + "\" within " + std::to_string(limit.count()) + " s: ";
        if (registered == 0)
            *why += "no item ever registered with the tray host";
        else if (unreadable == 0)
            *why += "it never registered; the items registered read back with other titles:" + readings;
        else
            *why += std::to_string(unreadable) + " of the " + std::to_string(registered) +
                    " items registered could not be read (it may be one of them):" + readings;
    }
    return read ? found : std::string();
}

std::optional<TrayHost::Item> TrayHost::wait_for_state(const std::string& path, const std::string& title,
                                                       const std::vector<std::string>& menu,
                                                       std::chrono::seconds limit, std::string* why) {
    std::optional<Item> item;
    // The last reading, and the reason the last read failed, if it did.
    std::string reading, unread;
    const bool read = kelo::testing::wait_until(
        [&] {
            // Cleared on each pass, while `reading` is kept: at the end `unread` tells whether the
            // last read failed, and `reading` still holds the last one that worked.
            unread.clear();
            item = this->read(path, &unread);
            if (!item) return false;
            reading = "title \"" + item->title + "\", status " + item->status + ", menu:";
            for (const auto& l : item->menu) reading += " [" + l + "]";
            // The menu must match label for label and in order, submenu entries included, so an
            // extra entry keeps the wait going.
            return item->title == title && item->menu == menu && item->status == "Active";
        },
        limit, std::chrono::milliseconds(50));
    if (!read) {
        *why = "not in that state within " + std::to_string(limit.count()) + " s: ";
        if (unread.empty())
            *why += "it reads back with " + reading;
        else
            *why += "its last read failed: " + unread +
                    (reading.empty() ? std::string("; it never read back") : "; it read back before with " + reading);
    }
    return read ? item : std::nullopt;
}

#else

// The header only declares State; without GTK there is nothing to keep in it.
struct TrayHost::State {};
std::unique_ptr<TrayHost> TrayHost::start(std::string* why) {
    *why = "built without the GTK host";
    return nullptr;
}
// Defined here and not in the header, because destroying `bus_` needs the full SessionBus type,
// which the header only declares.
TrayHost::~TrayHost() = default;
// Answers at once instead of sitting out the limit, since no item can ever register.
bool TrayHost::wait_for_item(std::chrono::seconds) { return false; }
std::vector<std::string> TrayHost::paths() { return {}; }
int TrayHost::registrations(const std::string&) { return 0; }
std::string TrayHost::wait_for_title(const std::string&, std::chrono::seconds, std::string* why) {
    *why = "built without the GTK host";
    return {};
}
std::optional<TrayHost::Item> TrayHost::wait_for_state(const std::string&, const std::string&,
                                                       const std::vector<std::string>&, std::chrono::seconds,
                                                       std::string* why) {
    *why = "built without the GTK host";
    return std::nullopt;
}
bool TrayHost::click(const std::string&, std::string*, const std::string&) { return false; }
std::optional<TrayHost::Item> TrayHost::read(const std::string&, std::string* why) {
    *why = "built without the GTK host";
    return std::nullopt;
}

#endif

}  // namespace kelo::gtktest
