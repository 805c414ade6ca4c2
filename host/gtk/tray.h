// The GTK host's tray icons: one indicator of libayatana-appindicator each,
// its menu and icon file, the watch on the desktop's tray host, and the look
// at each indicator that finds the ones the library lost. Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/core/core.h"

namespace kelo::host::gtk {

class TrayIcons;
struct TrayEntry;

// Writes a tray's icon picture into the runtime folder for the indicator
// (see tray.cpp); `dir` and `name` are left as they are when it cannot.
void write_tray_icon(const std::string& identifier, const TrayDefinition& tray, const TrayEntry* shown,
                     std::string* dir, std::string* name);
// Takes away the icon file that write_tray_icon made as `dir` and `name`
// (nothing when `dir` is empty).
void remove_tray_icon(const std::string& dir, const std::string& name);

// The indicator keeps a reference to the menu it shows and lets go of it when
// it takes another menu or is finalised; `menu` is a reference of our own, so
// the menu can be destroyed once the indicator no longer shows it.
struct TrayEntry {
    TrayDefinition def;
    // The indicator's id (see indicator_id), which names its paths on the bus.
    std::string bus_id;
    // None while an indicator of the same indicator id let go of before is
    // still on the bus: this one is made once that one is gone.
    AppIndicator* indicator = nullptr;
    // The number of the indicator shown, which no other indicator made in
    // this run has (see TrayIcons::indicators_made_); 0 while none is.
    std::uint64_t made = 0;
    GtkWidget* menu = nullptr;
    // The icon as the indicator takes it: a name, looked up in `icon_dir`
    // when that is set.
    std::string icon_dir;
    std::string icon_name;
};

// An indicator let go of, or its menu's server: it may outlive our reference
// for a while (the indicator library holds references of its own, as while
// it is still setting itself up on the bus), and with it its object there.
// Known by the indicator's id, since that is what its paths are made of.
struct LeavingTray {
    TrayIcons* trays;
    std::string bus_id;
    GObject* object;
    std::uint64_t made = 0;  // an indicator's number (TrayEntry::made), 0 for a menu's server
    bool gone = false;
};

// A look at an indicator once kTrayLostAfter has passed: one shown for the
// tray `tray_id`, or one let go of (empty `tray_id`). It names the indicator
// by its number only, and reaches it only through what holds it: the tray's
// entry while that still shows this very indicator, or the watch of one let
// go of while that says it is there. So a look never reaches an indicator
// that is gone, nor another one made for the same tray since (an icon hidden
// and shown again at once gets a new entry and a new indicator).
struct TrayCheck {
    std::chrono::steady_clock::time_point due;
    std::string tray_id;
    std::uint64_t made = 0;  // the indicator's number
};

class TrayIcons {
public:
    // Tasks go to the main loop through `backend`.
    explicit TrayIcons(Backend& backend) : backend_(backend) {}
    // No watcher callback or look reaches the icons once they are gone.
    ~TrayIcons();
    TrayIcons(const TrayIcons&) = delete;
    TrayIcons& operator=(const TrayIcons&) = delete;

    // Shows an icon, or changes the one of that id shown already.
    void create_tray(const std::shared_ptr<ShellCore>& core, TrayDefinition tray);
    void drop_tray(const std::string& id);
    Status set_tray_menu(const std::string& tray_id, Menu menu);
    bool has_tray(const std::string& tray_id) const { return trays_.count(tray_id) > 0; }
    // Whether it is there and a tray host shows it.
    bool tray_shown(const std::string& tray_id) const { return has_tray(tray_id) && tray_host_present_; }
    // At the start of the main loop, and at its end (the program ends without
    // running the backend's destructor): the icon files of earlier runs, and
    // those of the icons still shown.
    void remove_stale_tray_icons(const std::string& identifier);
    void remove_tray_icon_files();

private:
    void rebuild_tray_menu(TrayEntry& entry);
    void show_tray(TrayEntry& entry);
    void update_tray(TrayEntry& entry, TrayDefinition tray, std::string icon_dir, std::string icon_name);
    void let_go(const std::string& bus_id, AppIndicator* indicator, std::uint64_t made, bool lost);
    LeavingTray* watch_leaving(const std::string& bus_id, GObject* object, std::uint64_t made);
    static void dispose_of(LeavingTray& leaving);
    void check_tray_later(const std::string& tray_id, std::uint64_t made);
    void arm_tray_checks();
    static gboolean run_tray_checks(gpointer self);
    bool never_connected(const TrayCheck& check);
    static void tray_object_gone(gpointer leaving, GObject* where);
    void tray_left(const std::string& bus_id);
    void forget_leaving_trays();
    bool bus_id_taken(const std::string& bus_id) const;

    Backend& backend_;
    std::weak_ptr<ShellCore> core_;
    std::map<std::string, TrayEntry> trays_;
    std::vector<LeavingTray*> leaving_trays_;
    std::vector<TrayCheck> tray_checks_;
    guint tray_check_source_ = 0;
    // Numbers the indicators made, of every tray, from 1.
    std::uint64_t indicators_made_ = 0;
    // desktop integration: whether a StatusNotifier watcher (the desktop's
    // tray host) owns its name on the session bus, and since when.
    void watch_tray_host();
    guint tray_host_watch_ = 0;
    bool tray_host_present_ = false;
    std::chrono::steady_clock::time_point tray_host_since_;
};

// Destroys a menu no longer shown and drops our reference to it.
void release_menu(GtkWidget* menu);

}  // namespace kelo::host::gtk
