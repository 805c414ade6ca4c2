// Update notices: a desktop notice that a new version is ready, and one
// listener per notice for the user's first response to it.
#pragma once

#include <array>
#include <string>

#include "desktop/desktop.h"
#include "desktop/toast.h"

namespace kelo::desktop {

struct UpdateAvailableText {
    const char* title;
    const char* body;  // holds "{version}"
};
// One row per AppLanguage, in its order.
extern const std::array<UpdateAvailableText, 9> UpdateAvailableTexts;

// The notice for the current language; the version is escaped for the
// notice's markup.
toast::Notice update_notice(const std::string& app_id, const std::string& version);

// The listener's body: waits for the notice's first response and acts on it.
void wait_for_update_notification_action(toast::NoticeHandle notice, ShellHandle h);

// The listener thread's name, cut to what the kernel keeps (15 bytes).
inline constexpr const char* kUpdateListenerThreadName = "kelo-update-notification";

}  // namespace kelo::desktop
