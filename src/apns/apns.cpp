// The push-notification token. Nothing in this program stores one, so the
// slot stays empty.
#include <mutex>
#include <optional>
#include <string>

#include "desktop/desktop.h"

namespace kelo::desktop {

struct PushTokenSlot {
    std::mutex mu;
    std::optional<std::string> token;
};
PushTokenSlot PushToken;

Result<Value> get_apns_token() {
    std::optional<std::string> copy;
    {
        std::lock_guard<std::mutex> lock(PushToken.mu);
        copy = PushToken.token;
    }
    return copy ? Value(*copy) : Value(nullptr);
}

}  // namespace kelo::desktop
