/*
 * Chooses the rectangle cards may use: the first primary monitor, else the first one on screen,
 * else the screen, narrowed by the published area where they overlap.
 */
#include "bellwick/core/work_area.h"

#include <algorithm>

namespace bellwick {
namespace {

Rect intersect(const Rect& a, const Rect& b) {
    return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
            std::min(a.bottom, b.bottom)};
}

bool empty(const Rect& r) { return r.right <= r.left || r.bottom <= r.top; }

}  // namespace

Rect cards_work_area(const std::vector<MonitorArea>& monitors, int32_t screen_width, int32_t screen_height,
                     const std::optional<Rect>& published) {
    const Rect screen{0, 0, screen_width, screen_height};
    std::optional<Rect> first, primary;
    for (const MonitorArea& m : monitors) {
        const Rect on_screen = intersect(m.rect, screen);
        // Skipped so that a monitor wholly off screen cannot be chosen, even a primary one.
        if (empty(on_screen)) continue;
        if (!first) first = on_screen;
        if (m.primary && !primary) primary = on_screen;
    }
    const Rect monitor = primary ? *primary : first ? *first : screen;
    if (!published || empty(*published)) return monitor;
    // A published (0,30,3840,1080) on a 1920 x 1080 monitor at the origin gives (0,30,1920,1080).
    const Rect area = intersect(*published, monitor);
    return empty(area) ? monitor : area;
}

}  // namespace bellwick
