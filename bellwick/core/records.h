// The card library's shared records: settings, show request, card, and the
// conversion from device-independent pixels.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bellwick/core/json_reader.h"

namespace bellwick {

struct KitConfig {
    double width = 360;
    double gap = 10;
    int64_t max_cards = 3;
    double duration_s = 5;
};

// The bounds a new configuration gets: "less than" tests only, no upper bound.
KitConfig clamp_config(KitConfig config);

struct ShowRequest {
    std::string json;
    bool sticky = false;
};

// Timers of a card window.
constexpr int kAutoDismissTimer = 42;
constexpr int kAnimationTimer = 43;
constexpr uint32_t kAnimationPeriodMs = 16;
constexpr uint32_t kRevealDismissMs = 10000;

// Design metrics in DIP.
namespace dip {
constexpr double kCardWidth = 360;
constexpr double kCardHeight = 220;
constexpr double kRowHeight = 34;
constexpr double kHeaderHeight = 36;
constexpr double kFooterHeight = 44;
constexpr double kListTopGap = 4;
constexpr double kListBottomGap = 6;
constexpr double kContentMargin = 12;
constexpr double kButtonWidth = 132;
constexpr double kBadgeHeight = 18;
constexpr double kSlide = 20;
constexpr double kStackMargin = 16;
constexpr int kMaxVisibleRows = 5;
}  // namespace dip

// The auto-dismiss timer's period: max(seconds, 1) x 1000 ms, truncated,
// at most the platform's 0x7FFFFFFF.
uint32_t auto_dismiss_ms(double seconds);

// A window of the platform layer; 0 is no window.
using WindowId = uint64_t;

enum AnimKind : int32_t { kAnimNone = 0, kAnimEnter = 1, kAnimExit = 2, kAnimMove = 3 };

struct NotificationCard {
    // Takes over the request's files and subtitle; every file starts checked.
    NotificationCard(FileNotificationPayload& request, bool sticky, double width_dip);

    std::vector<FileEntry> files;
    std::string subtitle;
    bool has_subtitle = false;
    std::vector<bool> selected;
    bool sticky = false;
    double width_dip = 0;
    int32_t dpi = 96;
    WindowId hwnd = 0;
    int32_t width_px = 0;
    int32_t height_px = 0;
    int32_t row_height = 0;
    int32_t header_height = 0;
    int32_t footer_height = 0;
    int32_t list_top_gap = 0;
    int32_t list_bottom_gap = 0;
    int32_t content_margin = 0;
    int32_t scroll_offset = 0;
    bool dismissing = false;
    bool shown = false;
    int32_t button_width = 0;
    int32_t badge_height = 0;
    std::vector<int32_t> badge_widths;
    int32_t anim_kind = kAnimNone;
    uint64_t anim_start = 0;
    int32_t anim_duration = 0;
    int32_t target_x = 0, target_y = 0;
    int32_t from_x = 0, from_y = 0;

    // The rows on screen: the number of files, at most 5 and at least 1.
    int visible_rows() const;
};

// MulDiv(lround(value), dpi, 96): halves away from zero, 0 for a value
// outside the signed 32-bit range, -1 when the product overflows.
int32_t dip_to_px(double value, int32_t dpi);

}  // namespace bellwick
