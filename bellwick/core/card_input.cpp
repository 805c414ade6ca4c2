/*
 * Turns a pointer position or wheel message on a card into a selection toggle, a scroll, a cursor
 * shape or one of three JSON actions sent through the manager's callback. Clicks and cursor
 * updates test the same areas in the same order: close box, button, then the row under the
 * pointer. Rows count from the top of the visible list, so scroll_offset is added before files or
 * selected is indexed. Toggling and scrolling set the auto-dismiss timer again, while the dismiss
 * and add-to-chat actions end in dismiss_card.
 */
#include "bellwick/core/card_input.h"

#include <algorithm>

#include "bellwick/core/card_stack.h"

namespace bellwick {
namespace {


// A sticky card takes no auto-dismiss timer, a zero hwnd has no window to hold one, and a
// dismissing card has already had its timer killed by dismiss_card.
bool can_rearm(const NotificationCard& card) { return !card.sticky && card.hwnd != 0 && !card.dismissing; }

// g indexes files, not visible rows. The sign is tested first because the cast would turn a
// negative value into a huge one.
bool valid_file(const NotificationCard& card, int g) {
    return g >= 0 && static_cast<std::size_t>(g) < card.files.size();
}

}  // namespace

std::string json_escape(std::string_view bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size());
    for (const char ch : bytes) {
        // Without the unsigned cast, bytes from 0x80 up could be negative and fall into the
        // control branch; as it is, UTF-8 passes through unchanged.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 0x08: out += "\\b"; break;
            case 0x0C: out += "\\f"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0D: out += "\\r"; break;
            case 0x09: out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    return out;
}

std::string dismiss_action() { return R"({"action":"dismiss"})"; }

std::string add_to_chat_action(const NotificationCard& card) {
    std::string out = R"({"action":"add-to-chat","files":[)";
    bool first = true;
    for (std::size_t i = 0; i < card.files.size(); ++i) {
        if (!card.selected[i]) continue;
        // The comma depends on what was written, not on i: with only files 1 and 3 selected, the
        // first entry is index 1.
        if (!first) out.push_back(',');
        first = false;
        const FileEntry& f = card.files[i];
        out += R"({"id":")" + json_escape(f.id) + R"(","fileName":")" + json_escape(f.fileName) +
               R"(","filePath":")" + json_escape(f.filePath) + "\"}";
    }
    return out + "]}";
}

std::string reveal_action(const std::string& path) {
    return R"({"action":"reveal","path":")" + json_escape(path) + "\"}";
}

// Left and top edges are inside, right and bottom are not, so a point on an edge shared by two
// rectangles hits just one.
bool point_in_rect(const Rect& r, Point p) { return r.left <= p.x && p.x < r.right && r.top <= p.y && p.y < r.bottom; }

int row_at_point(const NotificationCard& card, Point point) {
    for (int i = 0; i < card.visible_rows(); ++i)
        if (point_in_rect(row_rect(card, i), point)) return i;
    return -1;
}

bool any_file_checked(const NotificationCard& card) {
    return std::find(card.selected.begin(), card.selected.end(), true) != card.selected.end();
}

void rearm_auto_dismiss(NotificationManager& m, NotificationCard& card, double seconds) {
    if (can_rearm(card)) m.platform().set_timer(card.hwnd, kAutoDismissTimer, auto_dismiss_ms(seconds));
}

void send_add_to_chat(NotificationManager& m, NotificationCard& card) {
    if (!any_file_checked(card)) return;
    // The action is built and reported while the card is still whole; dismiss_card then starts its
    // exit.
    m.invoke_action_callback(add_to_chat_action(card));
    dismiss_card(m, card);
}

void reveal_file(NotificationManager& m, NotificationCard& card, int g) {
    if (!valid_file(card, g)) return;
    const std::string& path = card.files[static_cast<std::size_t>(g)].filePath;
    // A path containing a double quote is not passed to the platform, but the action is still
    // reported to the callback.
    if (path.find('"') == std::string::npos) m.platform().reveal(path);
    m.invoke_action_callback(reveal_action(path));
    // can_rearm is asked after the callback, so a card dismissed in the meantime gets no new
    // timer.
    if (can_rearm(card)) m.platform().set_timer(card.hwnd, kAutoDismissTimer, kRevealDismissMs);
}

void on_card_click(NotificationManager& m, NotificationCard& card, Point point) {
    if (point_in_rect(close_box_rect(card), point)) {
        m.invoke_action_callback(dismiss_action());
        dismiss_card(m, card);
        return;
    }
    if (any_file_checked(card) && point_in_rect(button_rect(card), point)) {
        send_add_to_chat(m, card);
        return;
    }
    const int i = row_at_point(card, point);
    const int g = i + card.scroll_offset;
    // With scroll_offset 2, row 1 is file 3. A miss gives i = -1 and g = 1, which is a valid file,
    // so i needs its own test.
    if (i < 0 || !valid_file(card, g)) return;
    const Rect row = row_rect(card, i);
    if (point_in_rect(checkbox_rect(card, row), point)) {
        card.selected[static_cast<std::size_t>(g)] = !card.selected[static_cast<std::size_t>(g)];
        rearm_auto_dismiss(m, card, m.config.duration_s);
        m.platform().invalidate(card.hwnd);
    } else if (point_in_rect(file_name_rect(card, row, g), point)) {
        reveal_file(m, card, g);
    }
}

void update_cursor(NotificationManager& m, NotificationCard& card, Point point) {
    bool hand = point_in_rect(close_box_rect(card), point) ||
                (any_file_checked(card) && point_in_rect(button_rect(card), point));
    const int i = row_at_point(card, point);
    if (!hand && i >= 0 && valid_file(card, i + card.scroll_offset)) {
        const Rect row = row_rect(card, i);
        hand = point_in_rect(checkbox_rect(card, row), point) ||
               point_in_rect(file_name_rect(card, row, i + card.scroll_offset), point);
    }
    m.platform().set_cursor(card.hwnd, hand ? PointerShape::Hand : PointerShape::Arrow);
}

void on_card_button_up(NotificationManager& m, NotificationCard& card, Point point) {
    // A release during the exit animation is dropped, so a second click cannot report the action
    // again.
    if (!card.dismissing) on_card_click(m, card, point);
}

void on_card_wheel(NotificationManager& m, NotificationCard& card, int delta) {
    if (card.dismissing) return;
    // The largest offset puts the last file in the bottom row: 5 files in 3 visible rows allow
    // offsets 0 to 2. One message moves one row, whatever the size of delta.
    const int max = static_cast<int>(card.files.size()) - card.visible_rows();
    if (max <= 0) return;
    const int step = delta < 0 ? 1 : -1;
    card.scroll_offset = std::clamp(card.scroll_offset + step, 0, max);
    rearm_auto_dismiss(m, card, m.config.duration_s);
    m.platform().invalidate(card.hwnd);
}

}  // namespace bellwick
