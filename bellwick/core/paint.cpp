/*
 * Turns a card into a flat list of drawing commands and supplies the rectangles they use.
 * measure_card_text first stores pixel widths for the button and the badges in the card; the
 * geometry functions derive rectangles from these, the card's metrics and its dpi; paint_card then
 * appends commands from back to front and has keep_inside cut them to the card. Small distances go
 * through `d` and follow the dpi, while heights such as row_height are read from the card as they
 * stand. File indices and screen rows differ by scroll_offset, so the two must not be mixed up.
 */
#include "bellwick/core/paint.h"

#include "bellwick/core/utf8.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace bellwick {
namespace {

constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kBorder{235, 235, 235};
constexpr Rgb kCloseGlyph{140, 140, 140};
constexpr Rgb kTitle{26, 26, 26};
constexpr Rgb kFileName{40, 40, 40};
constexpr Rgb kChecked{0, 122, 255};
constexpr Rgb kUncheckedBorder{203, 213, 225};
constexpr Rgb kButton{124, 58, 237};
constexpr Rgb kGrey{107, 114, 128};

// Each distance is rounded on its own, so a sum of calls can differ from one call on the sum: at
// 120 dpi, 2 and 2 give 3 + 3 = 6, but 4 gives 5.
int32_t d(const NotificationCard& c, double v) { return dip_to_px(v, c.dpi); }

// Rounds to nearest. The cast does not clamp, so `v` must lie in 0 to 255, which blend weights
// from 0 to 1 ensure.
uint8_t channel(double v) { return static_cast<uint8_t>(std::lround(v)); }

// Covers files scrolled out of view as well, since the button's colour depends on the whole
// selection; false for a card without files.
bool any_checked(const NotificationCard& card) {
    for (bool b : card.selected)
        if (b) return true;
    return false;
}

// The font is resolved to pixels here, so a list built before a dpi change keeps the old sizes.
PaintCommand text_command(const NotificationCard& card, Rect rect, std::u16string text, FontRole font, Rgb color,
                          bool center) {
    PaintCommand c;
    c.font_spec = font_spec(font, card.dpi);
    c.op = PaintCommand::Op::Text;
    c.rect = rect;
    c.text = std::move(text);
    c.font = font;
    c.color = color;
    c.center = center;
    return c;
}

// The flag decides, not the text: with has_subtitle set, even an empty subtitle replaces the
// counted title.
std::u16string card_title(const NotificationCard& card) {
    if (card.has_subtitle) return utf8_to_wide(card.subtitle);
    if (card.files.size() == 1) return u"New document detected";
    return utf8_to_wide(std::to_string(card.files.size()) + " new documents detected");
}

// `g` is an index into the files, not a screen row. Until measure_card_text has run there are no
// widths and the answer is 0, which leaves the badge its padding alone.
int32_t badge_width(const NotificationCard& card, int g) {
    return g >= 0 && static_cast<std::size_t>(g) < card.badge_widths.size() ? card.badge_widths[g] : 0;
}

// Length of the valid UTF-8 sequence at s[i], 0 when there is none.
std::size_t utf8_sequence(const std::string& s, std::size_t i, uint32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t n;
    uint32_t min;
    // Lead bytes C0, C1 and F5 upwards are refused, as they could only begin overlong forms or
    // values past 0x10FFFF. `min` is the smallest value that needs `n` bytes.
    if (b0 >= 0xC2 && b0 <= 0xDF) n = 2, cp = b0 & 0x1F, min = 0x80;
    else if (b0 >= 0xE0 && b0 <= 0xEF) n = 3, cp = b0 & 0x0F, min = 0x800;
    else if (b0 >= 0xF0 && b0 <= 0xF4) n = 4, cp = b0 & 0x07, min = 0x10000;
    else return 0;
    // `i` is below the size, so the subtraction cannot wrap; a sequence cut off by the end of the
    // text is invalid.
    if (s.size() - i < n) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Catches what the lead byte does not reveal: E0 80 80 decodes to 0, below its minimum of
    // 0x800, and ED A0 80 decodes to the surrogate 0xD800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

// Whatever a card too narrow for its parts would put past its edges is cut
// to the card; a shape left empty, or a check mark not wholly inside, is
// dropped.
void keep_inside(PaintList& list, const Rect& card) {
    const auto inside = [&](Point p) {
        return p.x >= card.left && p.x < card.right && p.y >= card.top && p.y < card.bottom;
    };
    PaintList kept;
    kept.reserve(list.size());
    for (PaintCommand& c : list) {
        // A check mark has its shape in `points` and an empty `rect`, so the rectangle test below
        // would drop it every time.
        if (c.op == PaintCommand::Op::Polyline) {
            if (std::all_of(c.points.begin(), c.points.end(), inside)) kept.push_back(std::move(c));
            continue;
        }
        c.rect = {std::max(c.rect.left, card.left), std::max(c.rect.top, card.top), std::min(c.rect.right, card.right),
                  std::min(c.rect.bottom, card.bottom)};
        if (c.rect.right > c.rect.left && c.rect.bottom > c.rect.top) kept.push_back(std::move(c));
    }
    list = std::move(kept);
}

}  // namespace

// Sizes follow the dpi, weights do not. A title at 144 dpi is 13 x 1.5 = 19.5, rounded to 20 px.
FontSpec font_spec(FontRole role, int32_t dpi) {
    switch (role) {
        case FontRole::Title: return {dip_to_px(13, dpi), 600};
        case FontRole::FileName: return {dip_to_px(12, dpi), 400};
        case FontRole::Badge: return {dip_to_px(10, dpi), 600};
        case FontRole::Button: return {dip_to_px(12, dpi), 500};
        case FontRole::Close: return {dip_to_px(16, dpi), 600};
    }
    return {};
}

// Lays `c` over white with `a` as its share: (239,68,68) at 0.12 becomes (253,233,233).
Rgb tint_color(Rgb c, double a) {
    return {channel(c.r * a + (1 - a) * 255), channel(c.g * a + (1 - a) * 255), channel(c.b * a + (1 - a) * 255)};
}

// `x` is the share of the first colour: white over (216,196,250) at 0.75 gives (245,240,254).
Rgb mix_color(Rgb a, Rgb b, double x) {
    return {channel(b.r * (1 - x) + a.r * x), channel(b.g * (1 - x) + a.g * x), channel(b.b * (1 - x) + a.b * x)};
}

namespace {
struct Badge {
    const char* type;
    const char16_t* label;
    Rgb color;
};
constexpr Badge kBadges[] = {
    {"pdf", u"PDF", {239, 68, 68}},     {"word", u"Word", {59, 130, 246}},
    {"ppt", u"PPT", {249, 115, 22}},    {"excel", u"Excel", {34, 197, 94}},
    {"csv", u"CSV", {34, 197, 94}},     {"markdown", u"Markdown", kGrey},
    {"text", u"Text", kGrey},
};
// The match is exact and case-sensitive. The result points into the static table, so it stays
// valid and must not be freed.
const Badge* find_badge(const std::string& doc_type) {
    for (const Badge& b : kBadges)
        if (doc_type == b.type) return &b;
    return nullptr;
}
}  // namespace

Rgb doc_type_color(const std::string& doc_type) {
    const Badge* b = find_badge(doc_type);
    return b ? b->color : kGrey;
}

// An unknown type is shown under its own text; an empty type therefore has an empty label.
std::u16string doc_type_label(const std::string& doc_type) {
    const Badge* b = find_badge(doc_type);
    return b ? std::u16string(b->label) : utf8_to_wide(doc_type);
}

std::u16string utf8_to_wide(const std::string& text) {
    std::u16string out;
    // Enough for both outcomes: no UTF-8 sequence yields more units than it has bytes, and the
    // fallback yields one per byte.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        const std::size_t n = utf8_sequence(text, i, cp);
        if (n == 0) {
            // One bad sequence discards everything decoded so far and widens the whole text
            // bytewise: C3 A9 FF becomes three units, although C3 A9 alone is valid.
            out.clear();
            for (unsigned char b : text) out.push_back(static_cast<char16_t>(b));
            return out;
        }
        i += n;
        if (cp >= 0x10000) {
            // Code points above 0xFFFF need a surrogate pair: 0x1F600 leaves 0xF600, whose upper
            // and lower ten bits give D83D and DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string wide_to_utf8(const std::u16string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        uint32_t cp = text[i];
        // Only a high half directly followed by a low half is joined, and the extra step then
        // skips the low half. A half on its own becomes U+FFFD, because UTF-8 cannot encode
        // surrogates.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        append_utf8(out, cp);
    }
    return out;
}

void fill_round_rect(PaintList& out, Rect rect, Rgb fill, Rgb border, int32_t radius) {
    PaintCommand c;
    c.op = PaintCommand::Op::RoundRect;
    c.rect = rect;
    c.fill = fill;
    c.border = border;
    c.radius = radius;
    out.push_back(std::move(c));
}

// Centred in the header's height: at 96 dpi with a 36 px header and a 12 px margin this is
// (12,8,32,28).
Rect close_box_rect(const NotificationCard& card) {
    const int32_t side = d(card, 20);
    const int32_t left = card.content_margin;
    const int32_t top = (card.header_height - side) / 2;
    return {left, top, left + side, top + side};
}

// Centred in the footer and aligned to the right margin. At 96 dpi a 360 x 220 card with a 132 px
// button gives (216,186,348,210).
Rect button_rect(const NotificationCard& card) {
    const int32_t f = card.footer_height, P = card.content_margin;
    const int32_t top = card.height_px - f + (f - d(card, 24)) / 2;
    // On a narrow card the button shrinks to the margins and its label is cut.
    const int32_t left = std::max(P, card.width_px - P - card.button_width);
    return {left, top, std::max(left, card.width_px - P), top + d(card, 24)};
}

// `row` counts from the first row on screen, so scrolling does not move the rectangle. With the 96
// dpi metrics, row 2 starts at 2 x 34 + 4 + 36 = 108.
Rect row_rect(const NotificationCard& card, int row) {
    const int32_t top = row * card.row_height + card.list_top_gap + card.header_height;
    return {0, top, card.width_px, top + card.row_height};
}

Rect checkbox_rect(const NotificationCard& card, const Rect& row) {
    const int32_t side = d(card, 16);
    const int32_t top = row.top + (card.row_height - side) / 2;
    return {card.content_margin, top, card.content_margin + side, top + side};
}

namespace {

// The room right of a row's icon that the file name and the badge share:
// the badge is as wide as its label needs, but at most half of the room,
// so a narrow card still leaves the name its part; returns the badge's left.
int32_t badge_left(const NotificationCard& card, const Rect& row, int g, int32_t name_left) {
    // With the 96 dpi metrics, a 360 px card has its right end at 348 and names from 62, so half
    // is (348 - 62 - 8) / 2 = 139. A label 30 px wide needs 42, which puts the badge's left at
    // 306.
    const int32_t right = row.right - card.content_margin;
    const int32_t half = std::max(0, (right - name_left - d(card, 8)) / 2);
    return right - std::min(d(card, 12) + badge_width(card, g), half);
}

// paint_card places the icon with the same 24 and 18, so a change here must be made there too.
int32_t name_left(const NotificationCard& card) {
    return card.content_margin + d(card, 24) + d(card, 18) + d(card, 8);
}

}  // namespace

// Ends 8 DIP before the badge. Without room the right edge is held at the left one, and
// keep_inside drops the empty rectangle.
Rect file_name_rect(const NotificationCard& card, const Rect& row, int g) {
    const int32_t left = name_left(card);
    const int32_t top = row.top + (card.row_height - d(card, 20)) / 2;
    const int32_t right = badge_left(card, row, g, left) - d(card, 8);
    return {left, top, std::max(left, right), top + d(card, 20)};
}

// Results are pixels for the card's current dpi, so this must run again after a dpi change and
// before the geometry is used. badge_widths is rebuilt with one entry per file, in file order, as
// badge_width expects.
void measure_card_text(NotificationCard& card, TextMeasure& measure) {
    card.button_width = d(card, 24) + measure.text_width(font_spec(FontRole::Button, card.dpi), kButtonLabel);
    const FontSpec badge = font_spec(FontRole::Badge, card.dpi);
    card.badge_height = d(card, 4) + measure.font_height(badge);
    card.badge_widths.clear();
    card.badge_widths.reserve(card.files.size());
    for (const FileEntry& f : card.files) {
        const std::u16string label = doc_type_label(f.docType);
        // Bare label width; badge_left adds the 12 DIP of padding.
        card.badge_widths.push_back(label.empty() ? 0 : measure.text_width(badge, label));
    }
}

// Later commands lie over earlier ones, so the order of the steps matters: background, card,
// header, rows, button.
void paint_card(const NotificationCard& card, PaintList& out) {
    const int32_t W = card.width_px, H = card.height_px, R = card.row_height, P = card.content_margin;
    // Fills the full rectangle with the key colour first; the rounded card then covers all but the
    // corners.
    PaintCommand key;
    key.op = PaintCommand::Op::FillRect;
    key.rect = {0, 0, W, H};
    key.fill = kColorKey;
    out.push_back(key);
    fill_round_rect(out, {0, 0, W, H}, kWhite, kBorder, d(card, 12));

    out.push_back(text_command(card, close_box_rect(card), u"\u00d7", FontRole::Close, kCloseGlyph, true));
    out.push_back(text_command(card, {P + d(card, 20) + d(card, 8), 0, W - P, card.header_height}, card_title(card),
                               FontRole::Title, kTitle, false));

    for (int i = 0; i < card.visible_rows(); ++i) {
        // With seven files and an offset of 2, rows 0 to 4 show files 2 to 6. The check below is
        // needed even unscrolled, as visible_rows gives 1 for a card without files.
        const int g = i + card.scroll_offset;
        if (g < 0 || static_cast<std::size_t>(g) >= card.files.size()) continue;
        const FileEntry& file = card.files[static_cast<std::size_t>(g)];
        const Rect row = row_rect(card, i);
        const Rect box = checkbox_rect(card, row);
        if (card.selected[static_cast<std::size_t>(g)]) {
            fill_round_rect(out, box, kChecked, kChecked, d(card, 4));
            PaintCommand mark;
            mark.op = PaintCommand::Op::Polyline;
            mark.color = kWhite;
            mark.pen_width = d(card, 2);
            // For the box (12,49,28,65) at 96 dpi the stroke runs (16,57), (19,61), (25,53).
            mark.points = {{box.left + d(card, 4), box.top + d(card, 8)},
                           {box.left + d(card, 7), box.bottom - d(card, 4)},
                           {box.right - d(card, 3), box.top + d(card, 4)}};
            out.push_back(std::move(mark));
        } else {
            fill_round_rect(out, box, kWhite, kUncheckedBorder, d(card, 4));
        }
        // No shell icons here: every file gets its tinted tile.
        const Rgb c = doc_type_color(file.docType);
        const int32_t icon = d(card, 18);
        const int32_t icon_left = P + d(card, 24), icon_top = row.top + (R - icon) / 2;
        fill_round_rect(out, {icon_left, icon_top, icon_left + icon, icon_top + icon}, tint_color(c, 0.12), c,
                        d(card, 4));
        out.push_back(text_command(card, file_name_rect(card, row, g), utf8_to_wide(file.fileName), FontRole::FileName,
                                   kFileName, false));
        const int32_t badge_top = row.top + (R - card.badge_height) / 2;
        const int32_t left = badge_left(card, row, g, name_left(card));
        const Rect badge{left, badge_top, std::max(left, W - P), badge_top + card.badge_height};
        fill_round_rect(out, badge, tint_color(c, 0.12), tint_color(c, 0.12), d(card, 4));
        out.push_back(text_command(card, badge, doc_type_label(file.docType), FontRole::Badge, c, true));
    }

    // Without a checked file the button is still drawn, only paler: fill and label are both
    // blended towards white.
    const bool active = any_checked(card);
    const Rgb fill = active ? kButton : tint_color(kButton, 0.3);
    const Rgb text = active ? kWhite : mix_color(kWhite, fill, 0.75);
    fill_round_rect(out, button_rect(card), fill, fill, d(card, 6));
    out.push_back(text_command(card, button_rect(card), kButtonLabel, FontRole::Button, text, true));
    // Has to come last, since it covers just what is already in the list, including commands the
    // caller had put there before.
    keep_inside(out, {0, 0, W, H});
}

// Gives lines such as "fill (0,0,360,220) #ff00ff" or "line w2 #ffffff 16,57 19,61 25,53".
std::string describe(const PaintCommand& c) {
    char buf[160];
    auto rgb = [](Rgb v) {
        char s[16];
        std::snprintf(s, sizeof s, "#%02x%02x%02x", v.r, v.g, v.b);
        return std::string(s);
    };
    const auto rect = [&](Rect r) {
        std::snprintf(buf, sizeof buf, "(%d,%d,%d,%d)", r.left, r.top, r.right, r.bottom);
        return std::string(buf);
    };
    // Indexed by the FontRole value, so the names must keep the order of that enum.
    static const char* const kFonts[] = {"title", "name", "badge", "button", "close"};
    switch (c.op) {
        case PaintCommand::Op::FillRect: return "fill " + rect(c.rect) + " " + rgb(c.fill);
        case PaintCommand::Op::RoundRect:
            return "round " + rect(c.rect) + " r" + std::to_string(c.radius) + " " + rgb(c.fill) + "/" + rgb(c.border);
        case PaintCommand::Op::Text:
            return std::string("text ") + kFonts[static_cast<int>(c.font)] + " " + rect(c.rect) + " " + rgb(c.color) +
                   (c.center ? " center " : " left ") + "\"" + wide_to_utf8(c.text) + "\"";
        case PaintCommand::Op::Polyline: {
            std::string s = "line w" + std::to_string(c.pen_width) + " " + rgb(c.color);
            for (const Point& p : c.points) s += " " + std::to_string(p.x) + "," + std::to_string(p.y);
            return s;
        }
    }
    return {};
}

}  // namespace bellwick
