/*
 * Creates card windows, stacks them down the right side of the work area and runs their enter,
 * move and exit animations from a timer. manager.windowed owns the cards, while manager.cards
 * lists those holding a place in the stack; a dismissed card leaves cards at once but lives in
 * windowed until its exit animation ends and destroy_card frees it. start_animation records kind
 * and start time, and on each animation tick animate_step derives position and opacity from the
 * elapsed time. After a card is listed or removed, layout_cards gives the others their new
 * targets.
 */
#include "bellwick/core/card_stack.h"

#include <algorithm>
#include <cmath>

namespace bellwick {
namespace {

// Clamped before narrowing, so a value outside 0 to 255 cannot wrap; 0.5 gives 128.
uint8_t opacity(double e) { return static_cast<uint8_t>(std::clamp<long>(std::lround(e * 255), 0, 255)); }

int32_t ease_offset(double e, int32_t distance) { return static_cast<int32_t>(std::lround(e * distance)); }


}  // namespace

std::vector<Rect> round_rect_region(int32_t width, int32_t height, int32_t radius) {
    std::vector<Rect> spans;
    if (width <= 0 || height <= 0) return spans;
    // The radius is held to half the shorter side, so that opposite corners cannot overlap.
    const double r = std::clamp<double>(radius, 0, std::min(width + 1, height + 1) / 2.0);
    const int32_t full_h = height + 1;
    for (int32_t y = 0; y < height; ++y) {
        double dy = 0;
        if (y < r) dy = r - (y + 0.5);
        else if (y >= full_h - r) dy = (y + 0.5) - (full_h - r);
        // dy is the distance from the row's middle to the corner's centre line, and the circle
        // equation gives the inset. With radius 12, row 0 has dy 11.5 and inset 9, row 3 has dy
        // 8.5 and inset 4, and row 11 has inset 0.
        const auto inset = static_cast<int32_t>(std::lround(r - std::sqrt(std::max(0.0, r * r - dy * dy))));
        const Rect span{inset, y, std::min(width, width + 1 - inset), y + 1};
        if (span.right <= span.left) continue;
        // Rows with equal edges grow the previous span, so the straight sides become one rectangle
        // instead of one per row.
        if (!spans.empty() && spans.back().left == span.left && spans.back().right == span.right &&
            spans.back().bottom == y)
            spans.back().bottom = y + 1;
        else
            spans.push_back(span);
    }
    return spans;
}

bool create_card_window(NotificationManager& m, std::unique_ptr<NotificationCard>& owned) {
    Platform& p = m.platform();
    NotificationCard& card = *owned;
    card.dpi = p.system_dpi();
    card.width_px = dip_to_px(card.width_dip, card.dpi);
    card.row_height = dip_to_px(dip::kRowHeight, card.dpi);
    card.header_height = dip_to_px(dip::kHeaderHeight, card.dpi);
    card.footer_height = dip_to_px(dip::kFooterHeight, card.dpi);
    card.list_top_gap = dip_to_px(dip::kListTopGap, card.dpi);
    card.list_bottom_gap = dip_to_px(dip::kListBottomGap, card.dpi);
    card.content_margin = dip_to_px(dip::kContentMargin, card.dpi);
    card.height_px = card.visible_rows() * card.row_height + card.list_bottom_gap + card.list_top_gap +
                     card.footer_height + card.header_height;
    measure_card_text(card, p);

    const WindowId window = p.create_window(card, card.width_px, card.height_px);
    // Ownership has not moved yet, so the caller still holds the card when window creation fails.
    if (window == 0) return false;
    card.hwnd = window;
    // Moving the pointer leaves the card at the same address, so the reference card stays valid
    // below.
    m.windowed.push_back(std::move(owned));

    p.set_window_region(window, round_rect_region(card.width_px, card.height_px, dip_to_px(12, card.dpi)));
    add_card(m, card);
    // The card is not shown yet, so move_card places it directly and stores target_x and target_y,
    // which the next steps read.
    layout_cards(m, true);
    // Transparency and the slide offset are set before showing, so the window first appears in the
    // state where the enter animation begins.
    p.set_opacity(window, 0);
    p.set_window_pos(window, card.target_x + dip_to_px(dip::kSlide, card.dpi), card.target_y, card.width_px,
                     card.height_px);
    p.show_window(window);
    card.shown = true;
    start_animation(m, card, kAnimEnter, 300);
    if (!card.sticky && !card.dismissing) p.set_timer(window, kAutoDismissTimer, auto_dismiss_ms(m.config.duration_s));
    return true;
}

void move_card(NotificationManager& m, NotificationCard& card, int32_t x, int32_t y, bool animate) {
    card.target_x = x;
    card.target_y = y;
    // The target is stored even when this returns: an entering card reads it on every step and so
    // lands in the new place, while an exiting card ignores it.
    if (card.hwnd == 0 || card.anim_kind == kAnimEnter || card.anim_kind == kAnimExit) return;
    Platform& p = m.platform();
    if (animate && card.shown) {
        // The start point is the window's present position, so a move that interrupts another
        // continues without a jump.
        const Point at = p.window_pos(card.hwnd);
        if (at.x == x && at.y == y) return;
        card.from_x = at.x;
        card.from_y = at.y;
        start_animation(m, card, kAnimMove, 250);
        return;
    }
    p.set_window_pos(card.hwnd, x, y, card.width_px, card.height_px);
}

void dismiss_card(NotificationManager& m, NotificationCard& card) {
    if (card.hwnd == 0 || card.dismissing) return;
    Platform& p = m.platform();
    // Set before anything else, so a repeated call returns at the top. The card is removed before
    // the layout, which lets the others close the gap while it slides out.
    card.dismissing = true;
    p.kill_timer(card.hwnd, kAutoDismissTimer);
    remove_card(m, card);
    layout_cards(m, true);
    const Point at = p.window_pos(card.hwnd);
    card.from_x = at.x;
    card.from_y = at.y;
    start_animation(m, card, kAnimExit, 250);
}

// New cards go to the end, the bottom of the stack, which keeps the oldest at the front.
void add_card(NotificationManager& m, NotificationCard& card) { m.cards.push_back(&card); }

void remove_card(NotificationManager& m, NotificationCard& card) {
    const auto it = std::find(m.cards.begin(), m.cards.end(), &card);
    // A card that is not listed is ignored; destroy_card relies on this after dismiss_card has
    // removed it.
    if (it != m.cards.end()) m.cards.erase(it);
}

void layout_cards(NotificationManager& m, bool animate) {
    Platform& p = m.platform();
    const Rect area = p.work_area();
    const int32_t dpi = p.system_dpi();
    const int32_t margin = dip_to_px(dip::kStackMargin, dpi);
    const int32_t gap = dip_to_px(m.config.gap, dpi);
    int32_t y = area.top + margin;
    for (NotificationCard* card : m.cards) {
        if (card->hwnd == 0) continue;
        // Right edges line up even when widths differ. With a gap of 10 px, a card below one 100
        // px high starts 110 px lower.
        move_card(m, *card, area.right - margin - card->width_px, y, animate);
        y += card->height_px + gap;
    }
}

void start_animation(NotificationManager& m, NotificationCard& card, int32_t kind, int32_t duration_ms) {
    Platform& p = m.platform();
    // Overwriting the kind replaces any animation in progress, as all kinds share one timer id.
    card.anim_kind = kind;
    card.anim_start = p.tick_ms();
    card.anim_duration = duration_ms;
    p.set_timer(card.hwnd, kAnimationTimer, kAnimationPeriodMs);
}

void animate_step(NotificationManager& m, NotificationCard& card) {
    Platform& p = m.platform();
    const double elapsed = static_cast<double>(p.tick_ms() - card.anim_start);
    // A late tick is capped at the end state, and a zero duration jumps straight to it.
    const double t = card.anim_duration > 0 ? std::min(1.0, elapsed / card.anim_duration) : 1.0;
    const int32_t s = dip_to_px(dip::kSlide, card.dpi);
    switch (card.anim_kind) {
        case kAnimEnter: {
            // Fast start, slow finish: at t = 0.5 e is 0.875, leaving an eighth of the slide.
            const double e = 1 - std::pow(1 - t, 3);
            p.set_window_pos(card.hwnd, card.target_x + ease_offset(1 - e, s), card.target_y, card.width_px,
                             card.height_px);
            p.set_opacity(card.hwnd, opacity(e));
            break;
        }
        case kAnimExit: {
            // Slow start, fast finish: at t = 0.5 e is 0.125 and opacity is 223.
            const double e = t * t * t;
            p.set_window_pos(card.hwnd, card.from_x + ease_offset(e, s), card.from_y, card.width_px, card.height_px);
            p.set_opacity(card.hwnd, opacity(1 - e));
            break;
        }
        case kAnimMove: {
            // Slow at both ends: t = 0.25 gives 0.0625 and t = 0.75 gives 0.9375.
            const double e = t < 0.5 ? 4 * t * t * t : 1 - std::pow(2 - 2 * t, 3) / 2;
            p.set_window_pos(card.hwnd, card.from_x + ease_offset(e, card.target_x - card.from_x),
                             card.from_y + ease_offset(e, card.target_y - card.from_y), card.width_px,
                             card.height_px);
            break;
        }
        default: break;
    }
    if (t >= 1) {
        const int32_t finished = card.anim_kind;
        card.anim_kind = kAnimNone;
        p.kill_timer(card.hwnd, kAnimationTimer);
        // This frees the card, so nothing may touch it afterwards; the kind is copied and reset
        // beforehand.
        if (finished == kAnimExit) destroy_card(m, card);
    }
}

void on_card_timer(NotificationManager& m, NotificationCard& card, int id) {
    if (id == kAutoDismissTimer) dismiss_card(m, card);
    else if (id == kAnimationTimer) animate_step(m, card);
}

void destroy_card(NotificationManager& m, NotificationCard& card) {
    Platform& p = m.platform();
    if (card.hwnd != 0) {
        p.kill_timer(card.hwnd, kAutoDismissTimer);
        p.kill_timer(card.hwnd, kAnimationTimer);
        p.destroy_window(card.hwnd);
    }
    remove_card(m, card);
    card.hwnd = 0;
    layout_cards(m, true);
    const auto it = std::find_if(m.windowed.begin(), m.windowed.end(),
                                 [&card](const std::unique_ptr<NotificationCard>& c) { return c.get() == &card; });
    // Erasing the owner frees the card and leaves the caller's reference dangling, so it comes
    // last.
    if (it != m.windowed.end()) m.windowed.erase(it);
}

}  // namespace bellwick
