// Ending a test server's GLib loop that runs on a thread of its own.
#pragma once

#include <glib.h>

namespace kelo::testing {

// Asks `loop`, which runs (or is about to run) on `context`, to end. The ask
// is a source of that context, so it is taken once the loop runs even when
// the thread has not yet reached g_main_loop_run: a g_main_loop_quit made
// before then would be lost, and the join after it would wait for good.
inline void quit_loop_on_its_context(GMainLoop* loop, GMainContext* context) {
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        +[](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
        },
        g_main_loop_ref(loop), reinterpret_cast<GDestroyNotify>(g_main_loop_unref));
    g_source_attach(source, context);
    g_source_unref(source);
}

}  // namespace kelo::testing
