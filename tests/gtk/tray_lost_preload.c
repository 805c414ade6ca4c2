// Loaded into the program by a tray test (LD_PRELOAD). It holds back the
// tray indicator library's first session bus lookup until that indicator's
// watch on the tray host's name has answered: the order of the two answers
// in which the library loses its icon on a busy machine, here every time.
// Every other call goes through as it is.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <gio/gio.h>
#include <string.h>

typedef void (*BusGet)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
typedef guint (*WatchName)(GBusType, const gchar*, GBusNameWatcherFlags, GBusNameAppearedCallback,
                           GBusNameVanishedCallback, gpointer, GDestroyNotify);

static gboolean held_back, done;
static GAsyncReadyCallback held_callback;
static gpointer held_data;
static GBusNameAppearedCallback indicator_appeared;

static gboolean from_indicator_library(gpointer function) {
    Dl_info info;
    return function && dladdr(function, &info) && info.dli_fname && strstr(info.dli_fname, "appindicator") != NULL;
}

static BusGet real_bus_get(void) {
    static BusGet real;
    if (!real) real = (BusGet)dlsym(RTLD_NEXT, "g_bus_get");
    return real;
}

void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
    if (!done && from_indicator_library((gpointer)callback)) {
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
    // Only the first indicator's watch: the one whose lookup is held back.
    if (!indicator_appeared && from_indicator_library((gpointer)on_appeared) &&
        strcmp(name, "org.kde.StatusNotifierWatcher") == 0) {
        indicator_appeared = on_appeared;
        on_appeared = appeared;
    }
    return real(type, name, flags, on_appeared, on_vanished, data, free_data);
}
