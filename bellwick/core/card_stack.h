// Card windows: creation, the stack at the top right of the work area,
// dismissal, the enter/exit/move animations and the two timers.
#pragma once

#include <memory>
#include <vector>

#include "bellwick/core/manager.h"
#include "bellwick/core/paint.h"
#include "bellwick/core/records.h"

namespace bellwick {

// Sizes the card for the system DPI, creates and shows its window and lists
// it. On success the card moves into `manager.windowed`; on failure it stays
// with the caller and nothing is shown.
bool create_card_window(NotificationManager& manager, std::unique_ptr<NotificationCard>& card);
void dismiss_card(NotificationManager& manager, NotificationCard& card);
void move_card(NotificationManager& manager, NotificationCard& card, int32_t x, int32_t y, bool animate);
void add_card(NotificationManager& manager, NotificationCard& card);
void remove_card(NotificationManager& manager, NotificationCard& card);
void layout_cards(NotificationManager& manager, bool animate);
void start_animation(NotificationManager& manager, NotificationCard& card, int32_t kind, int32_t duration_ms);
void animate_step(NotificationManager& manager, NotificationCard& card);
// A timer of the card's window fired.
void on_card_timer(NotificationManager& manager, NotificationCard& card, int id);
// Destroys the card's window and frees the card.
void destroy_card(NotificationManager& manager, NotificationCard& card);

// The card's rounded window region, (0, 0) to (width + 1, height + 1) with
// a corner ellipse of 2 x radius, as row spans clipped to the window.
std::vector<Rect> round_rect_region(int32_t width, int32_t height, int32_t radius);

}  // namespace bellwick
