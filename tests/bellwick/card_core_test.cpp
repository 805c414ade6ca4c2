// The card core on a recording platform: sizes, stacking, animation,
// drawing, hit testing, actions and timers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "bellwick/core/work_area.h"
#include "tests/bellwick/fake_platform.h"

namespace bellwick {
namespace {

using test::Harness;
using test::request_of;

constexpr const char* kDismiss = R"({"action":"dismiss"})";

// Hands over all four settings and pumps the platform before returning, so callers can read
// manager.config or show a card right afterwards.
void configure(Harness& h, KitConfig c) {
    h.manager.init_kit(c.width, c.gap, c.max_cards, c.duration_s);
    h.platform->pump(h.manager);
}

// One animation tick `ms` after the last one.
void tick(Harness& h, NotificationCard& card, uint64_t ms) {
    // The clock moves first, because the handler gets no time argument. Calling it directly for
    // one card leaves the other cards and the auto-dismiss timer untouched, which lets a test look
    // at a single frame.
    h.platform->now += ms;
    on_card_timer(h.manager, card, kAnimationTimer);
}

// 400 ms outlasts the animations used here, 300 ms for entering and 250 ms for moving or leaving,
// yet stays below the shortest auto-dismiss time of one second.
void settle(Harness& h) { h.platform->advance(h.manager, 400); }

// Halves round away from zero: 250.5 gives 251 and -2.5 gives -3. The two huge values fail in
// different ways: 3e9 does not fit an int32_t even before scaling and gives 0, while 2e9 fits but
// grows to 3e9 at 144 DPI and gives -1.
TEST(BellwickRecords, DipToPixels) {
    const struct {
        double dip;
        int32_t dpi;
        int32_t px;
    } cases[] = {
        {16, 96, 16},    {16, 120, 20},  {16, 144, 24},  {250.5, 96, 251},
        {-2.5, 96, -3},  {0.49, 96, 0},  {1, 144, 2},    {34, 144, 51},
        {std::nan(""), 96, 0},           {std::numeric_limits<double>::infinity(), 96, 0},
        {3e9, 96, 0},    {2e9, 144, -1},
    };
    for (const auto& c : cases) EXPECT_EQ(dip_to_px(c.dip, c.dpi), c.px) << c.dip << " at " << c.dpi;
}

// Values below the minimum are raised to it: width 240, gap 0, one card, one second. The third row
// shows that larger values such as a width of 5000 pass unchanged.
TEST(BellwickRecords, ConfigurationBounds) {
    const struct {
        KitConfig in, out;
    } cases[] = {
        {{100, -5, 0, 0.2}, {240, 0, 1, 1}},
        {{240, 0, 1, 1}, {240, 0, 1, 1}},
        {{5000, 40, 9, 30}, {5000, 40, 9, 30}},
        {{239.9, -0.1, -7, 0.999}, {240, 0, 1, 1}},
    };
    for (const auto& c : cases) {
        Harness h;
        EXPECT_EQ(h.manager.config.width, 360);  // the defaults before any settings
        configure(h, c.in);
        EXPECT_EQ(h.manager.config.width, c.out.width);
        EXPECT_EQ(h.manager.config.gap, c.out.gap);
        EXPECT_EQ(h.manager.config.max_cards, c.out.max_cards);
        EXPECT_EQ(h.manager.config.duration_s, c.out.duration_s);
    }
}

TEST(BellwickRecords, ConstructedCard) {
    FileNotificationPayload p;
    ASSERT_TRUE(parse_show_request(request_of(3, R"(,"subtitle":"S")"), p));
    NotificationCard card(p, false, 360);
    // The constructor empties the payload's files and subtitle, so a caller must not read them
    // from it afterwards.
    EXPECT_TRUE(p.files.empty());
    EXPECT_TRUE(p.subtitle.empty());
    EXPECT_EQ(card.selected, std::vector<bool>(3, true));
    EXPECT_EQ(card.subtitle, "S");
    EXPECT_EQ(card.dpi, 96);
    // No window belongs to the card yet; the constructor only fills in the layout at 96 DPI.
    EXPECT_EQ(card.hwnd, 0u);
    EXPECT_EQ(card.scroll_offset, 0);
    EXPECT_EQ(card.width_px, 360);
    // This is 28 more than the 192 of a three-file card without a subtitle.
    EXPECT_EQ(card.height_px, 220);
    EXPECT_EQ(card.button_width, 132);
    EXPECT_EQ(card.badge_height, 18);
}

// At 96 DPI a card is 90 px plus 34 for each visible row, with at most five rows: one file gives
// 124, five or seven give 260. A width in the request may go below the 240 that bounds the
// configured one. At 120 DPI the height is 156 and not 124 * 1.25 = 155, because the row is
// rounded on its own from 42.5 to 43.
TEST(BellwickStack, CardSizes) {
    const struct {
        int files;
        int32_t dpi;
        std::string extra;
        int32_t width, height, row;
    } cases[] = {
        {1, 96, "", 360, 124, 34},
        {7, 96, "", 360, 260, 34},
        {5, 96, "", 360, 260, 34},
        {1, 144, "", 540, 186, 51},
        {1, 96, R"(,"width":100)", 100, 124, 34},
        {1, 96, R"(,"width":250.5)", 251, 124, 34},
        {1, 120, R"(,"width":200)", 250, 156, 43},
    };
    for (const auto& c : cases) {
        Harness h;
        // Set before show, since the card takes its DPI and pixel sizes when it is shown.
        h.platform->dpi = c.dpi;
        NotificationCard* card = h.show(request_of(c.files, c.extra));
        ASSERT_NE(card, nullptr);
        EXPECT_EQ(card->dpi, c.dpi);
        EXPECT_EQ(card->width_px, c.width) << c.files << " " << c.dpi << c.extra;
        EXPECT_EQ(card->height_px, c.height) << c.files << " " << c.dpi << c.extra;
        EXPECT_EQ(card->row_height, c.row);
        const test::FakeWindow& w = h.platform->window_of(*card);
        EXPECT_EQ(w.width, c.width);
        EXPECT_EQ(w.height, c.height);
    }
}

TEST(BellwickStack, DefaultsWithoutSettings) {
    Harness h;
    NotificationCard* card = h.show(request_of(1));
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->width_px, 360);
    EXPECT_EQ(h.platform->window_of(*card).period(kAutoDismissTimer), 5000u);
    for (int i = 0; i < 3; ++i) h.show(request_of(1));
    EXPECT_EQ(h.manager.cards.size(), 3u);
    settle(h);
    // The second card starts below the 16 px margin, one card of 124 and the gap of 10, so at 150;
    // x is 1920 - 16 - 360 = 1544.
    EXPECT_EQ(h.platform->window_of(*h.manager.cards[1]).position, (Point{1544, 150}));
}

// Cards stack downwards from the top right of the work area, oldest on top. With the area's top at
// 50 the first card is at 66, and the later ones follow at 200 and 368, since each height depends
// on its file count.
TEST(BellwickStack, PositionsAndMakeRoom) {
    Harness h;
    configure(h, {360, 10, 3, 10});
    h.platform->area = {100, 50, 1380, 850};
    NotificationCard* a = h.show(request_of(1));
    NotificationCard* b = h.show(request_of(2));
    NotificationCard* c = h.show(request_of(7));
    settle(h);
    const int32_t x = 1380 - 16 - 360;
    EXPECT_EQ(h.platform->window_of(*a).position, (Point{x, 66}));
    EXPECT_EQ(h.platform->window_of(*b).position, (Point{x, 66 + 124 + 10}));
    EXPECT_EQ(h.platform->window_of(*c).position, (Point{x, 66 + 124 + 10 + 158 + 10}));

    // No valid file: nothing is dismissed.
    EXPECT_EQ(h.show(R"({"files":[{"id":"1"}]})"), c);
    EXPECT_FALSE(a->dismissing);

    NotificationCard* d = h.show(request_of(1));
    // A fourth card exceeds the limit of three, so the oldest has to go. It leaves cards at once,
    // which moves the others up, but stays in windowed until its fade ends.
    EXPECT_TRUE(a->dismissing);
    EXPECT_EQ(h.manager.cards, (std::vector<NotificationCard*>{b, c, d}));
    // The new card is placed as if the oldest were already gone: 66 + 158 + 10 + 260 + 10 = 504.
    EXPECT_EQ(d->target_y, 66 + 158 + 10 + 260 + 10);
    EXPECT_EQ(b->target_y, 66);
    EXPECT_EQ(b->anim_kind, kAnimMove);
    settle(h);
    EXPECT_EQ(h.platform->window_of(*b).position, (Point{x, 66}));
    EXPECT_EQ(h.manager.windowed.size(), 3u);  // the oldest faded out and was freed
    EXPECT_EQ(h.platform->destroyed.size(), 1u);
}

// The column's area from the monitors, the screen and a published work area.
TEST(BellwickStack, WorkAreaOfThePrimaryMonitor) {
    const MonitorArea left{{0, 0, 1920, 1080}, false}, right{{1920, 0, 3200, 720}, false};
    // The same two rectangles flagged as primary, so a row can choose which monitor counts without
    // changing the geometry.
    const MonitorArea left_primary{left.rect, true}, right_primary{right.rect, true};
    // The primary monitor is taken, or else the first one on the screen, and cut to the screen. A
    // published area then narrows it: the right monitor with an area starting at y 40 gives {1920,
    // 40, 3200, 720}. If the two do not overlap, the published area is ignored. On a screen shrunk
    // to 1600 the right monitor starts outside at 1920, so the left one is used and cut to 1600.
    const struct {
        const char* name;
        std::vector<MonitorArea> monitors;
        int32_t width, height;
        std::optional<Rect> published;
        Rect area;
    } cases[] = {
        {"no monitors: the screen", {}, 1280, 800, std::nullopt, {0, 0, 1280, 800}},
        {"no monitors, a panel", {}, 1280, 800, Rect{0, 0, 1280, 770}, {0, 0, 1280, 770}},
        {"one monitor, a manager's area from before a shrink",
         {{{0, 0, 1280, 960}, false}}, 1280, 960, Rect{0, 0, 1600, 1000}, {0, 0, 1280, 960}},
        {"no primary: the first", {left, right}, 3200, 1080, std::nullopt, left.rect},
        {"the primary, listed second", {left, right_primary}, 3200, 1080, std::nullopt, right.rect},
        {"the primary within the screen-wide area", {left, right_primary}, 3200, 1080, Rect{0, 40, 3200, 1080},
         {1920, 40, 3200, 720}},
        {"an area missing the primary: the monitor", {left_primary, right}, 3200, 1080, Rect{1920, 0, 3200, 1080},
         left.rect},
        {"an empty area: the monitor", {left_primary, right}, 3200, 1080, Rect{0, 0, 0, 0}, left.rect},
        {"the primary off the shrunk screen: the first on it", {left, right_primary}, 1600, 1200, std::nullopt,
         {0, 0, 1600, 1080}},
        {"the primary partly off the screen: cut to it", {left, right_primary}, 2560, 1080, std::nullopt,
         {1920, 0, 2560, 720}},
        {"no monitor on the screen: the screen", {right_primary}, 1600, 1200, std::nullopt, {0, 0, 1600, 1200}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cards_work_area(c.monitors, c.width, c.height, c.published), c.area) << c.name;
}

TEST(BellwickStack, LoweredLimitActsAtTheNextShow) {
    Harness h;
    for (int i = 0; i < 3; ++i) h.show(request_of(1));
    configure(h, {360, 10, 1, 5});
    // New settings alone dismiss nothing; the limit is applied when the next card needs room.
    EXPECT_EQ(h.manager.cards.size(), 3u);
    // Copied because the next show takes these cards out of the list. The pointers can still be
    // read below, as a dismissed card lives until its fade ends and no time passes here.
    const std::vector<NotificationCard*> before = h.manager.cards;
    NotificationCard* fresh = h.show(request_of(1));
    for (NotificationCard* c : before) EXPECT_TRUE(c->dismissing);
    EXPECT_EQ(h.manager.cards, std::vector<NotificationCard*>{fresh});
}

TEST(BellwickStack, DismissAllAndFailedWindow) {
    Harness h;
    // The call returns a nonzero value even with no card on the screen.
    EXPECT_NE(h.manager.dismiss_all_notifications(), 0);
    h.platform->pump(h.manager);
    for (int i = 0; i < 3; ++i) h.show(request_of(1));
    h.platform->fail_create = true;
    configure(h, {360, 10, 2, 5});
    // Room is made before the window is created: with three cards and a limit of two, the two
    // oldest are dismissed, and then the new card fails. That leaves one card in the list.
    EXPECT_EQ(h.show(request_of(1)), h.manager.cards.back());
    // The card without a window is gone; the two dismissed for room stay so.
    EXPECT_EQ(h.manager.cards.size(), 1u);
    // The remaining card and the two still fading out.
    EXPECT_EQ(h.manager.windowed.size(), 3u);
    h.manager.dismiss_all_notifications();
    h.platform->pump(h.manager);
    EXPECT_TRUE(h.manager.cards.empty());
    settle(h);
    EXPECT_TRUE(h.manager.windowed.empty());
    EXPECT_TRUE(h.platform->windows.empty());
    EXPECT_TRUE(h.actions.empty());  // dismissals by the manager report nothing
}

TEST(BellwickAnimation, EnterExitFrames) {
    Harness h;
    NotificationCard* card = h.show(request_of(1));
    test::FakeWindow& w = h.platform->window_of(*card);
    const int32_t x = 1920 - 16 - 360;
    // A card enters from 20 px to the right of its place, fully transparent.
    EXPECT_EQ(w.position, (Point{x + 20, 16}));
    EXPECT_EQ(w.opacity, 0);
    EXPECT_TRUE(w.shown);
    EXPECT_EQ(card->anim_kind, kAnimEnter);
    EXPECT_EQ(w.period(kAnimationTimer), 16u);

    // Half of the 300 ms enter time gives 1 - 0.5^3 = 0.875. The remaining offset is 20 * 0.125 =
    // 2.5, rounded to 3, and the opacity is 255 * 0.875 = 223.
    tick(h, *card, 150);  // e = 0.875
    EXPECT_EQ(w.position, (Point{x + 3, 16}));
    EXPECT_EQ(w.opacity, 223);
    tick(h, *card, 400);  // late ticks skip to the end
    EXPECT_EQ(w.position, (Point{x, 16}));
    EXPECT_EQ(w.opacity, 255);
    EXPECT_EQ(card->anim_kind, kAnimNone);
    EXPECT_EQ(w.timers.count(kAnimationTimer), 0u);

    dismiss_card(h.manager, *card);
    EXPECT_EQ(card->anim_kind, kAnimExit);
    EXPECT_EQ(w.timers.count(kAutoDismissTimer), 0u);
    // Leaving runs the curve the other way over 250 ms: halfway, 0.5^3 = 0.125 of the 20 px is
    // covered and 0.125 of the opacity is lost, which gives the same frame as above.
    tick(h, *card, 125);  // e = 0.125
    EXPECT_EQ(w.position, (Point{x + 3, 16}));
    EXPECT_EQ(w.opacity, 223);
    // The last frame destroys the window and frees the card, so w and card must not be used after
    // it; only the platform and the manager are checked.
    tick(h, *card, 125);
    EXPECT_TRUE(h.platform->windows.empty());
    EXPECT_TRUE(h.manager.windowed.empty());
}

TEST(BellwickAnimation, DismissDuringEnterStartsFromWhereItIs) {
    Harness h;
    NotificationCard* card = h.show(request_of(1));
    test::FakeWindow& w = h.platform->window_of(*card);
    tick(h, *card, 100);
    // A copy, because w refers to the live window and changes with later ticks.
    const Point at = w.position;
    ASSERT_NE(at.x, card->target_x);
    dismiss_card(h.manager, *card);
    dismiss_card(h.manager, *card);  // a second dismissal changes nothing
    EXPECT_EQ(card->from_x, at.x);
    // One millisecond of 250 moves the card by far less than a pixel, so it must still be where
    // the enter animation left it.
    tick(h, *card, 1);
    EXPECT_EQ(w.opacity, 255);  // the exit ramp starts opaque
    EXPECT_EQ(w.position, at);
}

TEST(BellwickAnimation, MovesRestartAndSkipTheirOwnPlace) {
    Harness h;
    NotificationCard* a = h.show(request_of(1));
    NotificationCard* b = h.show(request_of(1));
    NotificationCard* c = h.show(request_of(1));
    settle(h);
    test::FakeWindow& wc = h.platform->window_of(*c);
    const Point home = wc.position;

    move_card(h.manager, *c, home.x, home.y, true);
    EXPECT_EQ(c->anim_kind, kAnimNone);  // already there

    // Removing the top card moves c up by 134, from 284 to 150. Halfway it is at 217.
    dismiss_card(h.manager, *a);
    ASSERT_EQ(c->anim_kind, kAnimMove);
    tick(h, *c, 125);  // halfway: e = 0.5
    const int32_t shift = 124 + 10;
    EXPECT_EQ(wc.position.y, home.y - shift / 2);
    const Point mid = wc.position;
    const uint64_t restarted = h.platform->now;
    // The second dismissal changes the target during the move. The animation starts again from 217
    // with a full 250 ms, so the card neither jumps back nor arrives early.
    dismiss_card(h.manager, *b);
    EXPECT_EQ(c->from_y, mid.y);
    EXPECT_EQ(c->anim_start, restarted);
    EXPECT_EQ(c->anim_duration, 250);
    EXPECT_EQ(c->target_y, 16);
    tick(h, *c, 250);
    EXPECT_EQ(wc.position.y, 16);
}

TEST(BellwickAnimation, EnteringCardTakesANewTarget) {
    Harness h;
    NotificationCard* a = h.show(request_of(1));
    NotificationCard* b = h.show(request_of(1));
    // The enter animation goes on with only its target replaced, 16 instead of 150. Turning it
    // into a move would lose the fade-in.
    dismiss_card(h.manager, *a);  // b is still entering
    EXPECT_EQ(b->anim_kind, kAnimEnter);
    EXPECT_EQ(b->target_y, 16);
    tick(h, *b, 300);
    EXPECT_EQ(h.platform->window_of(*b).position.y, 16);
}

TEST(BellwickTimers, AutoDismissAndRearm) {
    Harness h;
    configure(h, {360, 10, 3, 7});
    // Seven files, because the wheel restarts the countdown only on a card that can scroll.
    NotificationCard* card = h.show(request_of(7));
    test::FakeWindow& w = h.platform->window_of(*card);
    EXPECT_EQ(w.period(kAutoDismissTimer), 7000u);

    h.platform->advance(h.manager, 6000);
    const Rect row0 = row_rect(*card, 0);
    const Rect box = checkbox_rect(*card, row0);
    on_card_button_up(h.manager, *card, {box.left + 2, box.top + 2});
    EXPECT_EQ(w.timers[kAutoDismissTimer].armed_at, h.platform->now);  // countdown restarted
    EXPECT_EQ(w.period(kAutoDismissTimer), 7000u);
    // 12 seconds after it was shown the card is still there, as the click at 6 seconds began a new
    // 7-second countdown.
    h.platform->advance(h.manager, 6000);
    EXPECT_FALSE(card->dismissing);

    const Rect name = file_name_rect(*card, row0, 0);
    on_card_button_up(h.manager, *card, {name.left + 1, name.top + 1});
    EXPECT_EQ(w.period(kAutoDismissTimer), 10000u);  // a reveal gives 10 s

    h.platform->advance(h.manager, 1000);
    on_card_wheel(h.manager, *card, -120);
    EXPECT_EQ(w.timers[kAutoDismissTimer].armed_at, h.platform->now);
    // The wheel sets the normal period again, even though 9 of the 10 seconds after the reveal
    // were left.
    EXPECT_EQ(w.period(kAutoDismissTimer), 7000u);

    h.platform->advance(h.manager, 7000);
    EXPECT_TRUE(card->dismissing);
    // Only the reveal was reported; running out of time sends no dismiss action.
    EXPECT_EQ(h.actions, std::vector<std::string>{R"({"action":"reveal","path":"/docs/f1.pdf"})"});
}

TEST(BellwickTimers, StickyCardsHaveNone) {
    Harness h;
    NotificationCard* card = h.show(request_of(7), true);
    test::FakeWindow& w = h.platform->window_of(*card);
    EXPECT_EQ(w.timers.count(kAutoDismissTimer), 0u);
    const Rect row0 = row_rect(*card, 0);
    // The checkbox, the file name and the wheel each re-arm the timer of a normal card. On a
    // sticky card none of them may create one.
    on_card_button_up(h.manager, *card, {checkbox_rect(*card, row0).left + 1, checkbox_rect(*card, row0).top + 1});
    on_card_button_up(h.manager, *card, {file_name_rect(*card, row0, 0).left + 1, row0.top + 17});
    on_card_wheel(h.manager, *card, -120);
    EXPECT_EQ(w.timers.count(kAutoDismissTimer), 0u);
    h.platform->advance(h.manager, 60000);
    EXPECT_FALSE(card->dismissing);
}

TEST(BellwickInput, Wheel) {
    Harness h;
    NotificationCard* five = h.show(request_of(5));
    test::FakeWindow& w5 = h.platform->window_of(*five);
    h.platform->now += 100;
    on_card_wheel(h.manager, *five, -120);
    // Five files fill the five visible rows, so there is nothing to scroll: no redraw and no new
    // countdown.
    EXPECT_EQ(five->scroll_offset, 0);
    EXPECT_EQ(w5.invalidated, 0);
    EXPECT_EQ(w5.timers[kAutoDismissTimer].armed_at + 100, h.platform->now);  // not re-armed

    NotificationCard* seven = h.show(request_of(7));
    test::FakeWindow& w7 = h.platform->window_of(*seven);
    // Only the sign counts: -1 and -960 each ask for one row. The offset stays between 0 and 2,
    // the seven files less the five visible rows. A step stopped at either end still redraws the
    // card and restarts the countdown.
    const int deltas[] = {-120, -1, -960, 120, 1, 1};
    const int offsets[] = {1, 2, 2, 1, 0, 0};
    for (int i = 0; i < 6; ++i) {
        h.platform->now += 10;
        on_card_wheel(h.manager, *seven, deltas[i]);
        EXPECT_EQ(seven->scroll_offset, offsets[i]) << i;
        EXPECT_EQ(w7.timers[kAutoDismissTimer].armed_at, h.platform->now) << i;
        EXPECT_EQ(w7.invalidated, i + 1);
    }
}

// Points inside each part of a three-file card at 96 DPI.
struct Click {
    const char* what;
    Point at;
};

TEST(BellwickInput, ClickTable) {
    // The third row's checkbox is at 57 + 2 * 34 = 125, and 148 lies below the last row but above
    // the button.
    const Point close{22, 18}, button{300, 170}, box0{20, 57}, name0{100, 57}, icon0{45, 57}, badge0{335, 57},
        title{150, 18}, box2{20, 125}, below_rows{100, 148};
    const struct {
        const char* what;
        Point at;
        std::vector<std::string> actions;
        bool dismissing;
        std::vector<bool> selected;
        std::vector<std::string> revealed;
    } cases[] = {
        {"close box", close, {kDismiss}, true, {true, true, true}, {}},
        {"button",
         button,
         {R"({"action":"add-to-chat","files":[{"id":"id1","fileName":"f1.pdf","filePath":"/docs/f1.pdf"},)"
          R"({"id":"id2","fileName":"f2.pdf","filePath":"/docs/f2.pdf"},)"
          R"({"id":"id3","fileName":"f3.pdf","filePath":"/docs/f3.pdf"}]})"},
         true,
         {true, true, true},
         {}},
        {"first checkbox", box0, {}, false, {false, true, true}, {}},
        {"third checkbox", box2, {}, false, {true, true, false}, {}},
        {"first name", name0, {R"({"action":"reveal","path":"/docs/f1.pdf"})"}, false, {true, true, true},
         {"/docs/f1.pdf"}},
        {"icon", icon0, {}, false, {true, true, true}, {}},
        {"badge", badge0, {}, false, {true, true, true}, {}},
        {"title", title, {}, false, {true, true, true}, {}},
        {"below the rows", below_rows, {}, false, {true, true, true}, {}},
    };
    for (const auto& c : cases) {
        // A new harness for each row, since a click may change the selection, dismiss the card or
        // add to the recorded actions.
        Harness h;
        NotificationCard* card = h.show(request_of(3));
        // The fixed click points fit only this layout, 90 + 3 * 34 px high, so the test stops here
        // if the size changes.
        ASSERT_EQ(card->height_px, 192);
        on_card_button_up(h.manager, *card, c.at);
        EXPECT_EQ(h.actions, c.actions) << c.what;
        EXPECT_EQ(card->dismissing, c.dismissing) << c.what;
        EXPECT_EQ(card->selected, c.selected) << c.what;
        EXPECT_EQ(h.platform->revealed, c.revealed) << c.what;
    }
}

TEST(BellwickInput, ButtonNeedsACheckedFile) {
    Harness h;
    NotificationCard* card = h.show(request_of(3));
    const Rect b = button_rect(*card);
    const Point inside{(b.left + b.right) / 2, (b.top + b.bottom) / 2};
    // With nothing checked the button is inactive: the pointer stays an arrow, and the click
    // neither reports nor dismisses.
    card->selected = {false, false, false};
    update_cursor(h.manager, *card, inside);
    EXPECT_EQ(h.platform->window_of(*card).cursor, PointerShape::Arrow);
    on_card_button_up(h.manager, *card, inside);
    EXPECT_TRUE(h.actions.empty());
    EXPECT_FALSE(card->dismissing);

    // Only the checked files are sent, in the order of the list.
    card->selected = {true, false, true};
    on_card_button_up(h.manager, *card, inside);
    ASSERT_EQ(h.actions.size(), 1u);
    EXPECT_EQ(h.actions[0], R"({"action":"add-to-chat","files":[{"id":"id1","fileName":"f1.pdf","filePath":"/docs/f1.pdf"},)"
                            R"({"id":"id3","fileName":"f3.pdf","filePath":"/docs/f3.pdf"}]})");
    EXPECT_TRUE(card->dismissing);
    // While fading out the card ignores clicks and the wheel; the cursor
    // still follows the pointer.
    on_card_button_up(h.manager, *card, {22, 18});
    on_card_wheel(h.manager, *card, -120);
    EXPECT_EQ(h.actions.size(), 1u);
    update_cursor(h.manager, *card, {22, 18});
    EXPECT_EQ(h.platform->window_of(*card).cursor, PointerShape::Hand);
}

TEST(BellwickInput, ScrolledRowsActOnTheirOwnFile) {
    Harness h;
    NotificationCard* card = h.show(request_of(7));
    on_card_wheel(h.manager, *card, -120);
    on_card_wheel(h.manager, *card, -120);
    // After two steps the visible row 4 shows the file with index 4 + 2 = 6, and row 0 shows index
    // 2, which is f3.pdf. Clicks have to add the scroll offset to act on the right file.
    const Rect row4 = row_rect(*card, 4);
    on_card_button_up(h.manager, *card, {checkbox_rect(*card, row4).left + 1, row4.top + 17});
    EXPECT_FALSE(card->selected[6]);
    on_card_button_up(h.manager, *card, {file_name_rect(*card, row_rect(*card, 0), 2).left + 1, 57});
    EXPECT_EQ(h.platform->revealed, std::vector<std::string>{"/docs/f3.pdf"});
}

TEST(BellwickInput, RevealSkipsAPathWithAQuotationMark) {
    Harness h;
    NotificationCard* card =
        h.show(R"({"files":[{"id":"1","fileName":"a","filePath":"/x/say \"hi\".txt"}]})");
    on_card_button_up(h.manager, *card, {100, 57});
    // The platform is not asked to reveal such a path, but the action is still reported, with the
    // quotation marks escaped.
    EXPECT_TRUE(h.platform->revealed.empty());
    EXPECT_EQ(h.actions, std::vector<std::string>{R"({"action":"reveal","path":"/x/say \"hi\".txt"})"});
}

TEST(BellwickInput, Cursor) {
    Harness h;
    NotificationCard* card = h.show(request_of(1));
    // The hand appears over the parts that react to a click: the close box, checkbox, file name
    // and button. On this one-file card the button is higher up than in the three-file one, at y
    // 98.
    const struct {
        Point at;
        PointerShape shape;
    } cases[] = {
        {{22, 18}, PointerShape::Hand},  {{20, 57}, PointerShape::Hand},  {{100, 57}, PointerShape::Hand},
        {{45, 57}, PointerShape::Arrow}, {{335, 57}, PointerShape::Arrow}, {{150, 18}, PointerShape::Arrow},
        {{300, 98}, PointerShape::Hand}, {{5, 5}, PointerShape::Arrow},
    };
    for (const auto& c : cases) {
        update_cursor(h.manager, *card, c.at);
        EXPECT_EQ(h.platform->window_of(*card).cursor, c.shape) << c.at.x << "," << c.at.y;
    }
}

TEST(BellwickActions, Escaping) {
    // Quotation marks, backslashes and control bytes below 0x20 are escaped, with short forms
    // where JSON has them. The slash, 0x7F and bytes from 0x80 up pass unchanged, even 0xFF, which
    // is not valid UTF-8. The explicit lengths are needed to pass a NUL byte at all.
    const struct {
        std::string in, out;
    } cases[] = {
        {"say \"hi\"", R"(say \"hi\")"},
        {"a\tb", R"(a\tb)"},
        {std::string("\x01\x1f", 2), R"(\u0001\u001f)"},
        {"\b\f\n\r", R"(\b\f\n\r)"},
        {"C:\\Users\\a", R"(C:\\Users\\a)"},
        {"\xC3\xA9/\x7F\xFF", "\xC3\xA9/\x7F\xFF"},
        {std::string("\0", 1), R"(\u0000)"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_escape(c.in), c.out);
    EXPECT_EQ(dismiss_action().size(), 20u);
    EXPECT_EQ(reveal_action("C:\\a \"b\""), R"({"action":"reveal","path":"C:\\a \"b\""})");

    Harness h;
    NotificationCard* card = h.show(
        R"({"files":[{"id":"i\"d","fileName":"n\tm\u0001\u00e9","filePath":"C:\\d\\f"}]})");
    EXPECT_EQ(add_to_chat_action(*card),
              "{\"action\":\"add-to-chat\",\"files\":[{\"id\":\"i\\\"d\",\"fileName\":\"n\\tm\\u0001\xC3\xA9\","
              "\"filePath\":\"C:\\\\d\\\\f\"}]}");
}

}  // namespace
}  // namespace bellwick
