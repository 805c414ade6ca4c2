/*
 * Limits window sizes and positions to finite numbers within a fixed range and the monitors'
 * extent. `largest_window_size` turns the monitor list into one logical maximum, which the size
 * and definition functions apply through the small helpers above them; positions use only the
 * fixed coordinate range. Nothing is kept between calls, so each result follows the monitor list
 * passed in.
 */
#include "host/core/window_bounds.h"

#include <algorithm>
#include <cmath>

#include "context/app_context.h"

namespace kelo::host {

namespace {

double bound_length(double v, double most) {
    // Written as a negation because comparisons with NaN are false: `v <= 0` would let NaN through
    // to std::min.
    if (!(v > 0)) return 0;  // negative, zero and NaN
    return std::min(v, most);
}

double bound_coordinate(double v) {
    // std::clamp would hand NaN back unchanged. Infinities need no test, as they clamp to the
    // nearer limit.
    if (std::isnan(v)) return 0;
    return std::clamp(v, -kMaxWindowCoordinate, kMaxWindowCoordinate);
}

void bound_optional(std::optional<double>& v, double most) {
    if (v) *v = bound_length(*v, most);
}

}  // namespace

LogicalSize largest_window_size(const std::vector<Monitor>& monitors) {
    double width = 0, height = 0;
    for (const auto& m : monitors) {
        // Physical pixels over scale give logical ones: 3840 at scale 2 counts as 1920. A scale of
        // 0 or less is read as 1, which avoids dividing by zero.
        const double s = m.scale_factor > 0 ? m.scale_factor : 1.0;
        // The two maxima are independent and may come from different monitors: 1920x1080 beside
        // 1080x1920 allows 1920x1920.
        width = std::max(width, m.size.width / s);
        height = std::max(height, m.size.height / s);
    }
    // A display that tells no monitor, or one of no area, leaves only the fixed maximum.
    if (width < 1) width = kMaxWindowLength;
    if (height < 1) height = kMaxWindowLength;
    return LogicalSize{std::min(width, kMaxWindowLength), std::min(height, kMaxWindowLength)};
}

LogicalSize bound_window_size(LogicalSize size, const std::vector<Monitor>& monitors) {
    const LogicalSize most = largest_window_size(monitors);
    return LogicalSize{bound_length(size.width, most.width), bound_length(size.height, most.height)};
}

LogicalPosition bound_window_position(LogicalPosition position) {
    return LogicalPosition{bound_coordinate(position.x), bound_coordinate(position.y)};
}

PhysicalPosition bound_window_position(PhysicalPosition position) {
    constexpr auto most = static_cast<std::int32_t>(kMaxWindowCoordinate);
    return PhysicalPosition{std::clamp(position.x, -most, most), std::clamp(position.y, -most, most)};
}

void bound_window_definition(context::WindowDefinition& def, const std::vector<Monitor>& monitors) {
    const LogicalSize most = largest_window_size(monitors);
    def.width = bound_length(def.width, most.width);
    def.height = bound_length(def.height, most.height);
    bound_optional(def.min_width, most.width);
    bound_optional(def.min_height, most.height);
    bound_optional(def.max_width, most.width);
    bound_optional(def.max_height, most.height);
    // An absent coordinate stays absent rather than becoming 0, so the window's builder can still
    // tell that no place was given.
    if (def.x) def.x = bound_coordinate(*def.x);
    if (def.y) def.y = bound_coordinate(*def.y);
}

}  // namespace kelo::host
