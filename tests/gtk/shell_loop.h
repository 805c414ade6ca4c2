// Running a GTK shell in a test: its main loop, with the shell's ready step
// first and a guard that ends a hung run with a failure; its web views.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "host/core/core.h"

namespace kelo::gtktest {

// The loop's exit code once the shell asks to exit; 97 when the ready step
// failed, 98 when the guard ended a hung run.
inline int run_shell_loop(const std::shared_ptr<host::ShellCore>& core) {
    core->backend().post_main([core]() {
        if (auto st = core->on_ready(); !st) {
            ADD_FAILURE() << st.error();
            core->backend().quit_loop(97);
        }
    });
    static guint guard = 0;
    guard = g_timeout_add_seconds(
        120,
        +[](gpointer p) -> gboolean {
            ADD_FAILURE() << "the main loop did not end";
            static_cast<host::ShellCore*>(p)->backend().quit_loop(98);
            guard = 0;
            return G_SOURCE_REMOVE;
        },
        core.get());
    const int code = core->backend().run_loop(core);
    if (guard) g_source_remove(guard);
    guard = 0;
    return code;
}

// The web view of the first window that has one (main thread).
inline WebKitWebView* first_web_view() {
    WebKitWebView* found = nullptr;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l && !found; l = l->next) {
        GtkWidget* child = GTK_IS_BIN(l->data) ? gtk_bin_get_child(GTK_BIN(l->data)) : nullptr;
        if (child && WEBKIT_IS_WEB_VIEW(child)) found = WEBKIT_WEB_VIEW(child);
    }
    g_list_free(tops);
    return found;
}

}  // namespace kelo::gtktest
