// Close handling, main-window visibility and the tray menu: what the
// desktop façade (desktop/desktop.h) does not show of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "data_store/state.h"
#include "desktop/desktop.h"

namespace kelo::desktop {

inline constexpr const char* kTrayId = "kelo-main-tray";

// The stored close choice under "close_notice".
enum class CloseChoice { HideToTray, Quit };

// The choice a stored record gives; none when it gives no choice or the
// reading rules refuse it.
std::optional<CloseChoice> parse_close_notice(std::string_view text);
// The compact record {"close_action":"hide-to-tray"|"quit"}.
std::string close_notice_record(CloseChoice choice);
Status save_close_notice(const ShellHandle& h, CloseChoice choice);

// Set at the first close request during an update install; never cleared.
extern std::atomic<bool> BackgroundInstallNoticeShown;
// The last visibility published: 0 none yet, 1 visible, 2 hidden or minimised.
extern std::atomic<std::uint8_t> MainWindowVisibilityState;

struct TrayLabels {
    const char* open;
    const char* quit;
};
TrayLabels tray_menu_labels(state::AppLanguage language);

struct NoticeTexts {
    const char* title;
    const char* body;
};
NoticeTexts background_install_texts(state::AppLanguage language);

}  // namespace kelo::desktop
