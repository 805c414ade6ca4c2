// The tray host that the tray tests wait on: when the item a test waits for
// never comes, its message tells an item that never registered from one that
// registered but could not be read, and says why the read failed.
#include <gtest/gtest.h>

#include <string>

#include "tests/gtk/harness.h"
#include "tests/gtk/tray_host.h"

#if KELO_HAVE_GTK
#include <gio/gio.h>
#endif

namespace kelo::gtktest {

#if KELO_HAVE_GTK
TEST(TrayHostMessages, AnItemWaitedForInVainIsToldAsNeverRegisteredOrUnreadable) {
    using std::chrono::seconds;
    std::string why;
    auto host = TrayHost::start(&why);
    if (!host) GTEST_SKIP() << "no session bus: " << why;

    EXPECT_EQ(host->wait_for_title("tip", seconds(1), &why), "");
    EXPECT_EQ(why, "no item titled \"tip\" within 1 s: no item ever registered with the tray host");
    EXPECT_FALSE(host->wait_for_state("/Missing", "tip", {}, seconds(1), &why));
    EXPECT_EQ(why, "not in that state within 1 s: its last read failed: no item ever registered under /Missing; it "
                   "never read back");

    // An item that registers and then answers nothing about itself.
    GError* error = nullptr;
    GDBusConnection* item = g_dbus_connection_new_for_address_sync(
        host->address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_TRUE(item) << (error ? error->message : "");
    GVariant* done = g_dbus_connection_call_sync(item, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                                 "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem",
                                                 g_variant_new("(s)", "/Silent"), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                 30000, nullptr, &error);
    ASSERT_TRUE(done) << (error ? error->message : "");
    g_variant_unref(done);

    EXPECT_EQ(host->wait_for_title("tip", seconds(1), &why), "");
    EXPECT_TRUE(has(why, "no item titled \"tip\" within 1 s: 1 of the 1 items registered could not be read (it may "
                         "be one of them):\n  /Silent: its read failed: the item does not answer: "))
        << why;
    // The reason is the bus's own.
    EXPECT_TRUE(has(why, "org.freedesktop.DBus.Error.UnknownMethod")) << why;
    EXPECT_FALSE(host->wait_for_state("/Silent", "tip", {}, seconds(1), &why));
    EXPECT_TRUE(has(why, "not in that state within 1 s: its last read failed: the item does not answer: ")) << why;
    EXPECT_TRUE(has(why, "; it never read back")) << why;
    g_object_unref(item);
    if (error) g_error_free(error);
}
#else
TEST(TrayHostMessages, NeedsTheGtkHost) { GTEST_SKIP() << "built without the GTK host"; }
#endif

}  // namespace kelo::gtktest
