// Loaded into the program by a tray test (LD_PRELOAD). It holds back one
// indicator's session bus lookup in the tray indicator library until that
// indicator's watch on the tray host's name has answered: the order of the
// two answers in which the library loses its icon on a busy machine, here
// every time. The indicator is the first one made, or the Nth with
// KELO_TEST_LOSE_INDICATOR=N. Every other call goes through as it is.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <gio/gio.h>
#include <stdlib.h>
#include <string.h>

typedef void (*BusGet)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
typedef guint (*WatchName)(GBusType, const gchar*, GBusNameWatcherFlags, GBusNameAppearedCallback,
                           GBusNameVanishedCallback, gpointer, GDestroyNotify);

static gboolean held_back, done;
static int lookups, watches;
static GAsyncReadyCallback held_callback;
static gpointer held_data;
static GBusNameAppearedCallback indicator_appeared;

static gboolean from_indicator_library(gpointer function) {
    Dl_info info;
    return function && dladdr(function, &info) && info.dli_fname && strstr(info.dli_fname, "appindicator") != NULL;
}

// Which of the library's indicators loses its icon (from 1).
static int lost_one(void) {
    const char* n = g_getenv("KELO_TEST_LOSE_INDICATOR");
    return n && *n ? atoi(n) : 1;
}

static BusGet real_bus_get(void) {
    static BusGet real;
    if (!real) real = (BusGet)dlsym(RTLD_NEXT, "g_bus_get");
    return real;
}

void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
    if (!done && from_indicator_library((gpointer)callback) && ++lookups == lost_one()) {
        done = TRUE;
        held_back = TRUE;
        held_callback = callback;
        held_data = data;
        return;
    }
    real_bus_get()(type, cancellable, callback, data);
}

static void appeared(GDBusConnection* connection, const gchar* name, const gchar* owner, gpointer data) {
    indicator_appeared(connection, name, owner, data);
    if (held_back) {
        held_back = FALSE;
        real_bus_get()(G_BUS_TYPE_SESSION, NULL, held_callback, held_data);
    }
}

guint g_bus_watch_name(GBusType type, const gchar* name, GBusNameWatcherFlags flags, GBusNameAppearedCallback on_appeared,
                       GBusNameVanishedCallback on_vanished, gpointer data, GDestroyNotify free_data) {
    static WatchName real;
    if (!real) real = (WatchName)dlsym(RTLD_NEXT, "g_bus_watch_name");
    // Only the watch of the indicator whose lookup is held back (each
    // indicator starts its watch, then its lookup).
    if (!indicator_appeared && from_indicator_library((gpointer)on_appeared) &&
        strcmp(name, "org.kde.StatusNotifierWatcher") == 0 && ++watches == lost_one()) {
        indicator_appeared = on_appeared;
        on_appeared = appeared;
    }
    return real(type, name, flags, on_appeared, on_vanished, data, free_data);
}
