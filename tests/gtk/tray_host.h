// A private session bus with a StatusNotifier watcher on it: the tray host a
// desktop would have. It records the tray items that register and clicks
// their menu items through the menu each item exports.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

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
    // Clicks the item's menu entry with this label; false with the reason.
    bool click(const std::string& label, std::string* why);

    struct State;

private:
    TrayHost() = default;
    std::unique_ptr<testing::SessionBus> bus_;
    std::string address_;
    std::shared_ptr<State> state_;
};

}  // namespace kelo::gtktest
