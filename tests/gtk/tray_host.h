// A private session bus with a StatusNotifier watcher on it: the tray host a
// desktop would have. It records the tray items that register and clicks
// their menu items through the menu each item exports.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelo::testing {
class SessionBus;
}

namespace kelo::gtktest {

class TrayHost {
public:
    // None when no session bus can be started here.
    static std::unique_ptr<TrayHost> start(std::string* why);
    ~TrayHost();
    // For the child's DBUS_SESSION_BUS_ADDRESS.
    const std::string& address() const { return address_; }
    // Waits until an item has registered.
    bool wait_for_item(std::chrono::seconds limit);
    // The object paths of the items registered so far (gone or not), in the
    // order they last registered.
    std::vector<std::string> paths();
    // How many times an item registered under this object path.
    int registrations(const std::string& path);
    // The path of the item that reads back with this title; empty when none
    // does by the time limit, with `why` telling an item that never
    // registered from one whose read failed (and why), item by item.
    std::string wait_for_title(const std::string& title, std::chrono::seconds limit, std::string* why);
    // Clicks the menu entry with this label of the item last registered (or
    // of the item registered under `path`); false with the reason.
    bool click(const std::string& label, std::string* why, const std::string& path = "");

    // An item as a tray host reads it over the bus.
    struct Item {
        std::string id;
        std::string title;
        std::string status;
        std::string icon_name;
        std::string icon_theme_path;
        std::vector<std::string> menu;  // the labels of its menu's entries, depth first
    };
    // Reads the item registered under this object path, its properties and
    // its menu's layout; none with the reason when it is not registered or
    // does not answer.
    std::optional<Item> read(const std::string& path, std::string* why);
    // The item under `path` once it is active and reads back with this title
    // and menu; none by the time limit, with the last reading in `why`, or
    // why the last read failed.
    std::optional<Item> wait_for_state(const std::string& path, const std::string& title,
                                       const std::vector<std::string>& menu, std::chrono::seconds limit,
                                       std::string* why);

    struct State;

private:
    TrayHost() = default;
    std::unique_ptr<testing::SessionBus> bus_;
    std::string address_;
    std::shared_ptr<State> state_;
};

}  // namespace kelo::gtktest
