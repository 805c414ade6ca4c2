// A card under the user's hand: hit testing, cursor, clicks, the wheel and
// the three actions reported through the callback.
#pragma once

#include <string>
#include <string_view>

#include "bellwick/core/manager.h"
#include "bellwick/core/paint.h"

namespace bellwick {

std::string json_escape(std::string_view bytes);
std::string dismiss_action();
std::string add_to_chat_action(const NotificationCard& card);
std::string reveal_action(const std::string& path);

bool point_in_rect(const Rect& rect, Point point);
int row_at_point(const NotificationCard& card, Point point);
bool any_file_checked(const NotificationCard& card);
void rearm_auto_dismiss(NotificationManager& manager, NotificationCard& card, double seconds);
void send_add_to_chat(NotificationManager& manager, NotificationCard& card);
void reveal_file(NotificationManager& manager, NotificationCard& card, int file_index);
void on_card_click(NotificationManager& manager, NotificationCard& card, Point point);
void update_cursor(NotificationManager& manager, NotificationCard& card, Point point);

// Window input: the left button released, one wheel message (its delta
// positive away from the user), the pointer moved.
void on_card_button_up(NotificationManager& manager, NotificationCard& card, Point point);
void on_card_wheel(NotificationManager& manager, NotificationCard& card, int delta);

}  // namespace bellwick
