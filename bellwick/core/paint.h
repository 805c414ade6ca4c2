// Card drawing as a list of paint commands, the text measures the layout
// needs, and the card geometry that drawing and hit testing share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bellwick/core/records.h"

namespace bellwick {

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

struct Point {
    int32_t x = 0, y = 0;
    bool operator==(const Point& o) const { return x == o.x && y == o.y; }
};

// Half-open: left and top inside, right and bottom outside.
struct Rect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const Rect& o) const {
        return left == o.left && top == o.top && right == o.right && bottom == o.bottom;
    }
};

constexpr Rgb kColorKey{255, 0, 255};

enum class FontRole { Title, FileName, Badge, Button, Close };

struct FontSpec {
    int32_t height_px = 0;  // character height in pixels
    int32_t weight = 400;
};
FontSpec font_spec(FontRole role, int32_t dpi);
constexpr const char* kFontFamily = "Segoe UI";
// Static texts need no destructor: the UI thread may still be drawing
// when the host's exit destroys static objects.
constexpr char16_t kButtonLabel[] = u"Add to Chat";

// What measuring needs of the platform.
class TextMeasure {
public:
    virtual ~TextMeasure() = default;
    virtual int32_t text_width(const FontSpec& font, const std::u16string& text) = 0;
    virtual int32_t font_height(const FontSpec& font) = 0;
};

struct PaintCommand {
    enum class Op { FillRect, RoundRect, Text, Polyline };
    Op op = Op::FillRect;
    Rect rect;
    Rgb fill;
    Rgb border;
    int32_t radius = 0;  // corner ellipse of 2 x radius
    std::u16string text;
    FontRole font = FontRole::Title;
    FontSpec font_spec;
    Rgb color;
    bool center = false;    // else left-aligned with an end ellipsis
    std::vector<Point> points;
    int32_t pen_width = 0;
};
using PaintList = std::vector<PaintCommand>;

// One line per command, for tests and debugging.
std::string describe(const PaintCommand& command);

Rgb tint_color(Rgb c, double a);
Rgb mix_color(Rgb a, Rgb b, double x);
Rgb doc_type_color(const std::string& doc_type);
std::u16string doc_type_label(const std::string& doc_type);

// UTF-16 for drawing; bytes that are not valid UTF-8 become one unit each
// (their byte value).
std::u16string utf8_to_wide(const std::string& text);
std::string wide_to_utf8(const std::u16string& text);

void fill_round_rect(PaintList& out, Rect rect, Rgb fill, Rgb border, int32_t radius);

// Geometry in card pixels.
Rect close_box_rect(const NotificationCard& card);
Rect button_rect(const NotificationCard& card);
Rect row_rect(const NotificationCard& card, int row);
Rect checkbox_rect(const NotificationCard& card, const Rect& row);
Rect file_name_rect(const NotificationCard& card, const Rect& row, int file_index);

void measure_card_text(NotificationCard& card, TextMeasure& measure);
void paint_card(const NotificationCard& card, PaintList& out);

}  // namespace bellwick
