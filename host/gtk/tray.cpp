// The GTK host's tray icons (see tray.h and the host's README).
#include "host/gtk/tray.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "file_ops/file_frame.h"
#include "host/plugins/plugins.h"
#include "support/log.h"

namespace kelo::host::gtk {
namespace {

constexpr const char* kLogModule = "gtk";

// The indicator library can lose an icon on a busy machine. An indicator
// starts two lookups on the session bus at once: its own connection, and a
// watch on the tray host's name. When the watch answers first, it asks for
// the host's proxy on the connection it does not have yet (the GLib critical
// "g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION (connection)' failed"),
// so the item never registers with the host, and the reference it took for
// that answer is never dropped: the indicator is never finalised and its
// paths on the bus stay taken. An icon that is not connected to a tray host
// present this long after it was made, or an indicator let go of that is not
// finalised this long after, is taken to be lost so: it is disposed of
// (which takes its paths off the bus) and, when it is still wanted, made
// again. A healthy indicator is connected, or gone, in well under a second.
constexpr std::chrono::seconds kTrayLostAfter{10};

// The id an indicator gets for a tray id. The indicator library makes the
// item's paths on the bus from its id, with every byte that is not an ASCII
// letter or digit turned into '_', so "d-x" and "d_x", or two ids of as many
// CJK letters, would share one path, and the second icon would never reach
// the bus. The id here has only such letters, digits and '_': the tray id so
// mapped (cut short, which keeps the icon's file name short too), then a hash
// of the whole tray id. The hash is FNV-1a, fixed and without a seed, so a
// tray id gets the same indicator id on every run (tray hosts keep what they
// know of an item by its id).
std::string indicator_id(const std::string& tray_id) {
    constexpr std::size_t kKeptLength = 64;
    std::string id;
    for (std::size_t i = 0; i < tray_id.size() && i < kKeptLength; ++i)
        id.push_back(g_ascii_isalnum(tray_id[i]) ? tray_id[i] : '_');
    std::uint32_t hash = 2166136261u;
    for (const char c : tray_id) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    return fmt::format("{}_{:08x}", id, hash);
}

}  // namespace

void release_menu(GtkWidget* menu) {
    if (!menu) return;
    gtk_widget_destroy(menu);
    g_object_unref(menu);
}


struct TrayItemRef {
    TrayIcons* trays;
    std::string tray_id;
    std::string item_id;
};

TrayIcons::~TrayIcons() {
    if (tray_host_watch_) g_bus_unwatch_name(tray_host_watch_);
    if (tray_check_source_) g_source_remove(tray_check_source_);
    forget_leaving_trays();
}

void TrayIcons::rebuild_tray_menu(TrayEntry& entry) {
    GtkWidget* menu = GTK_WIDGET(g_object_ref_sink(gtk_menu_new()));
    for (const auto& item : entry.def.menu.items) {
        GtkWidget* mi = gtk_menu_item_new_with_label(item.label.c_str());
        auto* ref = new TrayItemRef{this, entry.def.id, item.id};
        g_signal_connect_data(
            mi, "activate",
            G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
                auto* r = static_cast<TrayItemRef*>(p);
                auto core = r->trays->core_.lock();
                if (!core) return;
                std::function<void(const ShellHandle&, const std::string&)> listener;
                if (auto it = r->trays->trays_.find(r->tray_id); it != r->trays->trays_.end())
                    listener = it->second.def.on_menu_event;
                const std::string item_id = r->item_id;  // the menu may be rebuilt by the listeners
                core->deliver_menu_event(item_id);
                if (listener) listener(ShellHandle(core), item_id);
            }),
            ref, +[](gpointer p, GClosure*) { delete static_cast<TrayItemRef*>(p); }, GConnectFlags(0));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
    }
    gtk_widget_show_all(menu);
    app_indicator_set_menu(entry.indicator, GTK_MENU(menu));
    release_menu(entry.menu);
    entry.menu = menu;
}

// The indicator takes icons by name from a folder: writes the icon into the
// runtime folder and sets `dir` and `name` to it, or leaves them as they are
// when there is none or it cannot be written. The file's name follows its
// content, since the indicator tells the tray host of a new icon only when
// the name changes; the icon an entry shows already (`shown`) is not written
// again. The name is "<identifier>-<indicator id>-<16 hex digits>.png":
// the indicator id has only ASCII letters, digits and '_', whatever the tray
// id holds (see is_tray_icon_file).
void write_tray_icon(const std::string& identifier, const TrayDefinition& tray, const TrayEntry* shown,
                     std::string* dir, std::string* name) {
    if (!tray.icon_png) return;
    auto folder = plugins::runtime_folder();
    if (!folder) return;
    const std::string stem = fmt::format("{}-{}-{:016x}", identifier, indicator_id(tray.id),
                                         static_cast<std::uint64_t>(std::hash<std::string>{}(*tray.icon_png)));
    if (!(shown && shown->icon_dir == *folder && shown->icon_name == stem)) {
        // A file of its own, whole or not at all: a new file (the user's
        // alone, as the tray host is the user's too), renamed over the name
        // once complete, so a full runtime folder leaves no cut icon that the
        // tray host would show under the name of the whole one, and a link
        // found at the name is replaced, never written through.
        const std::string file = *folder + "/" + stem + ".png";
        if (auto written = file_ops::replace_private_file(file, *tray.icon_png); !written) {
            HLOG(Warn, kLogModule, "[gtk] cannot write the tray icon {}: {}", file, written.error());
            return;
        }
    }
    *dir = *folder;
    *name = stem;
}

// Only a regular file is taken away: whatever else is at the name (a link
// put there since) is not the file write_tray_icon made.
void remove_tray_icon(const std::string& dir, const std::string& name) {
    if (dir.empty()) return;
    const std::string file = dir + "/" + name + ".png";
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(file.c_str());
}

// Whether a file name is that of a tray icon file write_tray_icon makes for
// this identifier; nothing else of the runtime folder looks like it.
bool is_tray_icon_file(const std::string& identifier, const std::string& name) {
    const std::string head = identifier + "-", tail = ".png";
    if (name.size() < head.size() + tail.size() || name.compare(0, head.size(), head) != 0 || !name.ends_with(tail))
        return false;
    const std::string middle = name.substr(head.size(), name.size() - head.size() - tail.size());
    // The indicator id ends in '_' and 8 hex digits, then come '-' and 16 more.
    if (middle.size() < 9 + 1 + 16) return false;
    const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    const std::size_t content = middle.size() - 16, bus_hash = content - 1 - 8;
    return std::all_of(middle.begin() + content, middle.end(), hex) && middle[content - 1] == '-' &&
           std::all_of(middle.begin() + bus_hash, middle.begin() + content - 1, hex) && middle[bus_hash - 1] == '_' &&
           std::all_of(middle.begin(), middle.begin() + bus_hash,
                       [](char c) { return g_ascii_isalnum(c) || c == '_'; });
}

bool same_items(const Menu& a, const Menu& b) {
    return std::equal(a.items.begin(), a.items.end(), b.items.begin(), b.items.end(),
                      [](const MenuItem& x, const MenuItem& y) { return x.id == y.id && x.label == y.label; });
}

void TrayIcons::create_tray(const std::shared_ptr<ShellCore>& core, TrayDefinition tray) {
    core_ = core;
    std::string icon_dir, icon_name = "application-x-executable";
    const auto it = trays_.find(tray.id);
    write_tray_icon(core->context().identifier, tray, it == trays_.end() ? nullptr : &it->second, &icon_dir,
                    &icon_name);
    if (it != trays_.end()) {
        update_tray(it->second, tray, icon_dir, icon_name);
    } else {
        TrayEntry& entry = trays_[tray.id];
        entry.def = tray;
        entry.bus_id = indicator_id(tray.id);
        entry.icon_dir = icon_dir;
        entry.icon_name = icon_name;
        if (!bus_id_taken(entry.bus_id)) show_tray(entry);
    }
    watch_tray_host();
}

void TrayIcons::show_tray(TrayEntry& entry) {
    const char* id = entry.bus_id.c_str();
    entry.indicator = entry.icon_dir.empty()
                          ? app_indicator_new(id, entry.icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS)
                          : app_indicator_new_with_path(id, entry.icon_name.c_str(),
                                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                        entry.icon_dir.c_str());
    app_indicator_set_title(entry.indicator, entry.def.tooltip.c_str());
    rebuild_tray_menu(entry);
    app_indicator_set_status(entry.indicator, APP_INDICATOR_STATUS_ACTIVE);
    entry.made = ++indicators_made_;
    check_tray_later(entry.def.id, entry.made);
}

// An icon already shown is changed in place. A new indicator of the same id
// would ask for the same object paths on the bus, which the one before may
// still hold for a while after it is let go.
void TrayIcons::update_tray(TrayEntry& entry, TrayDefinition tray, std::string icon_dir, std::string icon_name) {
    const bool new_menu = !same_items(entry.def.menu, tray.menu);
    const bool new_title = entry.def.tooltip != tray.tooltip;
    std::swap(entry.icon_dir, icon_dir);
    std::swap(entry.icon_name, icon_name);  // now the icon before
    entry.def = std::move(tray);
    if (entry.indicator) {
        if (!entry.icon_dir.empty() && entry.icon_dir != icon_dir)
            app_indicator_set_icon_theme_path(entry.indicator, entry.icon_dir.c_str());
        if (entry.icon_name != icon_name) app_indicator_set_icon_full(entry.indicator, entry.icon_name.c_str(), nullptr);
        if (new_title) app_indicator_set_title(entry.indicator, entry.def.tooltip.c_str());
        if (new_menu) rebuild_tray_menu(entry);
    }
    if (entry.icon_name != icon_name) remove_tray_icon(icon_dir, icon_name);
}

void TrayIcons::drop_tray(const std::string& id) {
    auto old = trays_.find(id);
    if (old == trays_.end()) return;
    TrayEntry entry = std::move(old->second);
    trays_.erase(old);
    if (entry.indicator) let_go(entry.bus_id, entry.indicator, entry.made, false);
    release_menu(entry.menu);
    remove_tray_icon(entry.icon_dir, entry.icon_name);
}

// Hides the indicator numbered `made` and takes over the caller's reference
// to it, the one reference of ours (an entry holds it until here); it and its
// menu's server are watched until they have left the bus.
//
// References: ours is dropped first, before anything is disposed of, so
// whatever still holds the indicator after that is the library's own. An
// indicator we held last is finalised by that unref and nothing more is done
// to it. One the library still holds is disposed of once, while its watch
// says it is there (which also takes the watch off, so no second disposal can
// follow): here when it is lost (see kTrayLostAfter), otherwise by its check
// when it is still there kTrayLostAfter later. Disposal takes its paths off
// the bus whatever references it keeps to itself; its server goes with it.
void TrayIcons::let_go(const std::string& bus_id, AppIndicator* indicator, std::uint64_t made, bool lost) {
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
    GObject* server = nullptr;
    g_object_get(indicator, "dbus-menu-server", &server, nullptr);
    if (server) {
        watch_leaving(bus_id, server, 0);
        g_object_unref(server);
    }
    LeavingTray* leaving = watch_leaving(bus_id, G_OBJECT(indicator), made);
    g_object_unref(indicator);  // records are deleted from the loop only, so `leaving` stays
    if (!lost) {
        check_tray_later("", made);
    } else if (!leaving->gone) {
        dispose_of(*leaving);
    }
}

LeavingTray* TrayIcons::watch_leaving(const std::string& bus_id, GObject* object, std::uint64_t made) {
    auto* leaving = new LeavingTray{this, bus_id, object, made};
    leaving_trays_.push_back(leaving);
    g_object_weak_ref(object, tray_object_gone, leaving);
    return leaving;
}

// Disposes of an object let go of that its watch says is still there, held
// by the library alone; the watch is taken off first and the record marked
// gone, so this is done once per object.
void TrayIcons::dispose_of(LeavingTray& leaving) {
    g_object_weak_unref(leaving.object, tray_object_gone, &leaving);
    leaving.gone = true;
    g_object_run_dispose(leaving.object);
}

void TrayIcons::check_tray_later(const std::string& tray_id, std::uint64_t made) {
    tray_checks_.push_back({std::chrono::steady_clock::now() + kTrayLostAfter, tray_id, made});
    arm_tray_checks();
}

// One timer, for the check due first.
void TrayIcons::arm_tray_checks() {
    if (tray_check_source_) g_source_remove(tray_check_source_);
    tray_check_source_ = 0;
    if (tray_checks_.empty()) return;
    const auto first = std::min_element(tray_checks_.begin(), tray_checks_.end(),
                                        [](const TrayCheck& a, const TrayCheck& b) { return a.due < b.due; })
                           ->due;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(first - std::chrono::steady_clock::now()).count();
    tray_check_source_ = g_timeout_add(static_cast<guint>(std::max<std::int64_t>(wait, 1)), run_tray_checks, this);
}

// Whether the icon shown that a check is for was lost: its tray still shows
// the very indicator the check was made for (our reference holds it) and
// that is not connected. Without a tray host nothing is lost: a host that
// comes later finds an indicator whose bus connection is long there. An icon
// found connected is said to have reached the tray host.
bool TrayIcons::never_connected(const TrayCheck& check) {
    const auto it = trays_.find(check.tray_id);
    if (it == trays_.end() || it->second.made != check.made || !it->second.indicator || !tray_host_present_)
        return false;
    gboolean connected = FALSE;
    g_object_get(it->second.indicator, "connected", &connected, nullptr);
    if (connected) HLOG(Info, kLogModule, "[gtk] tray icon `{}` reached the tray host", check.tray_id);
    return !connected;
}

gboolean TrayIcons::run_tray_checks(gpointer self) {
    auto* trays = static_cast<TrayIcons*>(self);
    trays->tray_check_source_ = 0;  // this one ends here
    const auto now = std::chrono::steady_clock::now();
    std::vector<TrayCheck> due;
    std::erase_if(trays->tray_checks_, [&](const TrayCheck& c) {
        if (c.due > now) return false;
        due.push_back(c);
        return true;
    });
    for (TrayCheck& check : due) {
        if (!check.tray_id.empty() && now - trays->tray_host_since_ < kTrayLostAfter) {
            // A tray host that has just come is still being answered.
            check.due = trays->tray_host_since_ + kTrayLostAfter;
            trays->tray_checks_.push_back(check);
            continue;
        }
        if (check.tray_id.empty()) {
            // One let go of is looked at while its watch says it has not gone.
            auto& leaving = trays->leaving_trays_;
            const auto l = std::find_if(leaving.begin(), leaving.end(), [&](const LeavingTray* l) {
                return l->made == check.made && !l->gone;
            });
            if (l == leaving.end()) continue;
            HLOG(Warn, kLogModule, "[gtk] a tray icon let go of is still on the bus; disposing of it");
            const std::string bus_id = (*l)->bus_id;  // tray_left deletes the record
            dispose_of(**l);
            trays->tray_left(bus_id);
            continue;
        }
        if (!trays->never_connected(check)) continue;
        TrayEntry& entry = trays->trays_.at(check.tray_id);
        HLOG(Warn, kLogModule, "[gtk] tray icon `{}` did not reach the tray host; making it again", check.tray_id);
        AppIndicator* lost = entry.indicator;
        entry.indicator = nullptr;
        trays->let_go(entry.bus_id, lost, std::exchange(entry.made, 0), true);
        if (!trays->bus_id_taken(entry.bus_id)) trays->show_tray(entry);
    }
    trays->arm_tray_checks();
    return G_SOURCE_REMOVE;
}

// Called inside the object's disposal: the indicator waiting for it is made
// from the loop, once the object is through.
void TrayIcons::tray_object_gone(gpointer p, GObject*) {
    auto* leaving = static_cast<LeavingTray*>(p);
    leaving->gone = true;
    TrayIcons* trays = leaving->trays;
    trays->backend_.post_main([trays, bus_id = leaving->bus_id] { trays->tray_left(bus_id); });
}

// Makes the indicator that waited for the last one of its indicator id (its
// paths on the bus) to leave.
void TrayIcons::tray_left(const std::string& bus_id) {
    std::erase_if(leaving_trays_, [](LeavingTray* l) {
        const bool gone = l->gone;
        if (gone) delete l;
        return gone;
    });
    if (bus_id_taken(bus_id)) return;
    for (auto& [id, entry] : trays_) {
        if (entry.bus_id == bus_id && !entry.indicator) {
            show_tray(entry);
            return;
        }
    }
}

// Whether an indicator (or its menu's server) of this indicator id, let go
// of, is still on the bus.
bool TrayIcons::bus_id_taken(const std::string& bus_id) const {
    return std::any_of(leaving_trays_.begin(), leaving_trays_.end(),
                       [&](const LeavingTray* l) { return l->bus_id == bus_id && !l->gone; });
}

void TrayIcons::forget_leaving_trays() {
    for (LeavingTray* l : leaving_trays_) {
        if (!l->gone) g_object_weak_unref(l->object, tray_object_gone, l);
        delete l;
    }
    leaving_trays_.clear();
}

Status TrayIcons::set_tray_menu(const std::string& tray_id, Menu menu) {
    auto it = trays_.find(tray_id);
    if (it == trays_.end()) return err(fmt::format("tray icon `{}` not found", tray_id));
    it->second.def.menu = menu;
    if (it->second.indicator) rebuild_tray_menu(it->second);
    return {};
}

// desktop integration
void TrayIcons::watch_tray_host() {
    if (tray_host_watch_) return;
    tray_host_watch_ = g_bus_watch_name(
        G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer p) {
            auto* trays = static_cast<TrayIcons*>(p);
            if (!trays->tray_host_present_) trays->tray_host_since_ = std::chrono::steady_clock::now();
            trays->tray_host_present_ = true;
        },
        +[](GDBusConnection*, const gchar*, gpointer p) { static_cast<TrayIcons*>(p)->tray_host_present_ = false; },
        this, nullptr);
}

// Removes the tray icon files that earlier runs left in the runtime folder
// (a run that was killed never got to remove them). None of them belongs to
// another running process of ours: the program runs once per runtime folder,
// and by the time its loop starts, the single-instance guard (whose lock is
// in this same folder) has handed a later launch's arguments over and ended
// it. The files of icons this run shows already are kept.
void TrayIcons::remove_stale_tray_icons(const std::string& identifier) {
    auto folder = plugins::runtime_folder();
    if (!folder) return;
    std::error_code ec;
    std::vector<std::filesystem::path> stale;
    for (std::filesystem::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::filesystem::directory_entry& file = *it;
        const std::string name = file.path().filename().string();
        std::error_code type_ec;
        // Only a file of its own kind: a link named so is not one this
        // program made, whatever it leads to.
        if (!is_tray_icon_file(identifier, name) ||
            file.symlink_status(type_ec).type() != std::filesystem::file_type::regular)
            continue;
        const bool shown = std::any_of(trays_.begin(), trays_.end(), [&](const auto& t) {
            return t.second.icon_dir == *folder && t.second.icon_name + ".png" == name;
        });
        if (!shown) stale.push_back(file.path());
    }
    for (const auto& path : stale) std::filesystem::remove(path, ec);
}

void TrayIcons::remove_tray_icon_files() {
    for (const auto& [id, entry] : trays_) remove_tray_icon(entry.icon_dir, entry.icon_name);
}

}  // namespace kelo::host::gtk
