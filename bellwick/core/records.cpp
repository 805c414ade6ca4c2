/*
 * Holds the rules that bring settings, times and lengths into range, and builds a card from a show
 * request. A new card carries its metrics at 96 dpi, computed by dip_to_px, which is also the
 * conversion drawing uses for other densities.
 */
#include "bellwick/core/records.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace bellwick {

KitConfig clamp_config(KitConfig c) {
    if (c.max_cards < 1) c.max_cards = 1;
    if (c.duration_s < 1) c.duration_s = 1;
    if (c.gap < 0) c.gap = 0;
    if (c.width < 240) c.width = 240;
    return c;
}

// `files` is declared before `selected`, so files.size() already counts the files taken over.
// width_dip keeps the requested width, while width_px starts from the design width.
NotificationCard::NotificationCard(FileNotificationPayload& request, bool sticky_flag, double width)
    : files(std::move(request.files)),
      subtitle(std::move(request.subtitle)),
      has_subtitle(request.has_subtitle),
      selected(files.size(), true),
      sticky(sticky_flag),
      width_dip(width),
      width_px(dip_to_px(dip::kCardWidth, 96)),
      height_px(dip_to_px(dip::kCardHeight, 96)),
      row_height(dip_to_px(dip::kRowHeight, 96)),
      header_height(dip_to_px(dip::kHeaderHeight, 96)),
      footer_height(dip_to_px(dip::kFooterHeight, 96)),
      list_top_gap(dip_to_px(dip::kListTopGap, 96)),
      list_bottom_gap(dip_to_px(dip::kListBottomGap, 96)),
      content_margin(dip_to_px(dip::kContentMargin, 96)),
      button_width(dip_to_px(dip::kButtonWidth, 96)),
      badge_height(dip_to_px(dip::kBadgeHeight, 96)) {
    // A moved-from container has an unspecified content; clearing makes the request reliably
    // empty.
    request.files.clear();
    request.subtitle.clear();
}

int NotificationCard::visible_rows() const {
    // No files give 1, three give 3, nine give 5.
    return static_cast<int>(std::clamp<std::size_t>(files.size(), 1, dip::kMaxVisibleRows));
}

uint32_t auto_dismiss_ms(double seconds) {
    double ms = seconds * 1000;
    if (!(ms >= 1000)) ms = 1000;  // NaN too
    // Capped before the cast, because converting an out-of-range double to an integer is
    // undefined.
    return ms >= 2147483647.0 ? 2147483647u : static_cast<uint32_t>(ms);
}

int32_t dip_to_px(double value, int32_t dpi) {
    constexpr double lo = std::numeric_limits<int32_t>::min();
    constexpr double hi = std::numeric_limits<int32_t>::max();
    // The value is rounded before scaling: 10.4 at 144 dpi becomes 10 and then 15, not 16.
    const double r = std::round(value);
    const int64_t v = (std::isfinite(r) && r >= lo && r <= hi) ? static_cast<int64_t>(r) : 0;
    // Rounded to nearest, halves away from zero, as the platform's MulDiv.
    const int64_t num = v * dpi;
    // Division truncates towards zero, so negative products are negated first to round like
    // positive ones.
    const int64_t q = num >= 0 ? (num + 48) / 96 : -((-num + 48) / 96);
    if (q < std::numeric_limits<int32_t>::min() || q > std::numeric_limits<int32_t>::max()) return -1;
    return static_cast<int32_t>(q);
}

}  // namespace bellwick
