// Card drawing as recorded paint commands.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/bellwick/fake_platform.h"

namespace bellwick {
namespace {

using test::Harness;
using test::request_of;

// Describes each command in paint order, so comparing with a golden list checks the order of
// drawing as well as the shapes.
std::vector<std::string> painted(const NotificationCard& card) {
    PaintList list;
    paint_card(card, list);
    std::vector<std::string> out;
    for (const PaintCommand& c : list) out.push_back(describe(c));
    return out;
}

TEST(BellwickPaint, OneCardGolden) {
    Harness h;
    NotificationCard* card = h.show(
        R"({"files":[{"id":"1","fileName":"Lecture notes.pdf","filePath":"/d/a.pdf","docType":"pdf"},)"
        R"({"id":"2","fileName":"Essay","filePath":"/d/b.docx","docType":"word"}]})");
    // An unchecked box is white with a grey border and has no tick, so the list below holds one
    // line command for two rows.
    card->selected[1] = false;
    // Horizontal positions follow from the fake's text measure of half the font height per unit.
    // "PDF" at 10 px is 15 wide, and 12 of padding makes a badge of 27, from 321 to 348; the name
    // stops 8 before it, at 313. "Word" is 20 wide, so its badge starts at 316 and the name stops
    // at 308.
    const std::vector<std::string> golden = {
        "fill (0,0,360,158) #ff00ff",
        "round (0,0,360,158) r12 #ffffff/#ebebeb",
        "text close (12,8,32,28) #8c8c8c center \"\xC3\x97\"",
        "text title (40,0,348,36) #1a1a1a left \"2 new documents detected\"",
        "round (12,49,28,65) r4 #007aff/#007aff",
        "line w2 #ffffff 16,57 19,61 25,53",
        "round (36,48,54,66) r4 #fde9e9/#ef4444",
        "text name (62,47,313,67) #282828 left \"Lecture notes.pdf\"",
        "round (321,48,348,65) r4 #fde9e9/#fde9e9",
        "text badge (321,48,348,65) #ef4444 center \"PDF\"",
        "round (12,83,28,99) r4 #ffffff/#cbd5e1",
        "round (36,82,54,100) r4 #e7f0fe/#3b82f6",
        "text name (62,81,308,101) #282828 left \"Essay\"",
        "round (316,82,348,99) r4 #e7f0fe/#e7f0fe",
        "text badge (316,82,348,99) #3b82f6 center \"Word\"",
        "round (258,124,348,148) r6 #7c3aed/#7c3aed",
        "text button (258,124,348,148) #ffffff center \"Add to Chat\"",
    };
    EXPECT_EQ(painted(*card), golden);
}

// Without a subtitle the title comes from the file count, with its own wording for one file. A
// subtitle replaces it even when empty, and JSON escapes in it are decoded before drawing.
TEST(BellwickPaint, TitleVariants) {
    const struct {
        std::string request;
        std::string title;
    } cases[] = {
        {request_of(1), "New document detected"},
        {request_of(2), "2 new documents detected"},
        {request_of(12), "12 new documents detected"},
        {request_of(2, R"(,"subtitle":"")"), ""},
        {request_of(1, R"(,"subtitle":"From \"Downloads\"")"), "From \"Downloads\""},
    };
    for (const auto& c : cases) {
        Harness h;
        PaintList list;
        paint_card(*h.show(c.request), list);
        // The title is the fourth command, after the card's fill, its rounded background and the
        // close sign.
        EXPECT_EQ(wide_to_utf8(list[3].text), c.title) << c.request;
    }
}

// Selection is indexed by file and not by visible row. With an offset of 2, the five rows show
// files 2 to 6 counted from zero, so unchecking index 3 clears the second visible box, the one
// beside f4.pdf.
TEST(BellwickPaint, ScrolledRowsShowTheirOwnFiles) {
    Harness h;
    NotificationCard* card = h.show(request_of(7));
    card->scroll_offset = 2;
    card->selected[3] = false;
    PaintList list;
    paint_card(*card, list);
    std::vector<std::string> names;
    std::vector<bool> checked;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const PaintCommand& c = list[i];
        if (c.op == PaintCommand::Op::Text && c.font == FontRole::FileName) names.push_back(wide_to_utf8(c.text));
        // A checkbox is the first rounded shape of its row, at the margin.
        if (c.op == PaintCommand::Op::RoundRect && c.rect.left == card->content_margin && c.rect.top > 40)
            checked.push_back(c.fill == (Rgb{0, 122, 255}));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"f3.pdf", "f4.pdf", "f5.pdf", "f6.pdf", "f7.pdf"}));
    EXPECT_EQ(checked, (std::vector<bool>{true, false, true, true, true}));
}

// The button's background and label are the last two commands, so both are read from the end of
// the list. One checked file out of two is enough for the full colours.
TEST(BellwickPaint, ButtonLooksDisabledWithoutACheckedFile) {
    Harness h;
    NotificationCard* card = h.show(request_of(2));
    card->selected = {false, false};
    PaintList off;
    paint_card(*card, off);
    EXPECT_EQ(off[off.size() - 2].fill, (Rgb{216, 196, 250}));
    EXPECT_EQ(off.back().color, (Rgb{245, 240, 254}));
    card->selected[1] = true;
    PaintList on;
    paint_card(*card, on);
    EXPECT_EQ(on[on.size() - 2].fill, (Rgb{124, 58, 237}));
    EXPECT_EQ(on.back().color, (Rgb{255, 255, 255}));
}

// Types match by exact case: "PDF" is not a known type, so it gets the grey of unknown types and
// its own text as the label.
TEST(BellwickPaint, Badges) {
    const struct {
        const char* type;
        std::u16string label;
        Rgb color;
    } cases[] = {
        {"pdf", u"PDF", {239, 68, 68}},      {"word", u"Word", {59, 130, 246}},
        {"ppt", u"PPT", {249, 115, 22}},     {"excel", u"Excel", {34, 197, 94}},
        {"csv", u"CSV", {34, 197, 94}},      {"markdown", u"Markdown", {107, 114, 128}},
        {"text", u"Text", {107, 114, 128}},  {"PDF", u"PDF", {107, 114, 128}},
        {"", u"", {107, 114, 128}},          {"notes", u"notes", {107, 114, 128}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(doc_type_label(c.type), c.label) << c.type;
        EXPECT_EQ(doc_type_color(c.type), c.color) << c.type;
    }
    Harness h;
    NotificationCard* card = h.show(R"({"files":[{"id":"1","fileName":"a","filePath":"/a"}]})");
    PaintList list;
    paint_card(*card, list);
    // The list ends with badge shape, badge label, button shape and button label, so the badge
    // shape is fourth from the end.
    const PaintCommand& badge = list[list.size() - 4];
    EXPECT_EQ(badge.rect.right - badge.rect.left, 12);  // an empty label gives an empty badge 12 DIP wide
    // The tint puts 12 percent of the colour over white. In the golden list, 239, 68, 68 becomes
    // 253, 233, 233, since 68 * 0.12 + 255 * 0.88 = 232.56.
    EXPECT_EQ(badge.fill, tint_color({107, 114, 128}, 0.12));
    // The last argument weighs the first colour: 255 * 0.75 + 216 * 0.25 = 245.25, giving 245. The
    // result is the label colour of the disabled button.
    EXPECT_EQ(mix_color({255, 255, 255}, {216, 196, 250}, 0.75), (Rgb{245, 240, 254}));
}

TEST(BellwickPaint, LongNamesStopBeforeTheBadge) {
    Harness h;
    NotificationCard* card = h.show(R"({"files":[{"id":"1","fileName":")" + std::string(300, 'x') +
                                    R"(","filePath":"/a","docType":"markdown"}]})");
    PaintList list;
    paint_card(*card, list);
    // Files start checked, so the tick takes a place in the list and the name is at index 7, with
    // the badge shape next.
    const PaintCommand& name = list[7];
    const PaintCommand& badge = list[8];
    ASSERT_EQ(name.font, FontRole::FileName);
    EXPECT_FALSE(name.center);  // left-aligned with an end ellipsis
    EXPECT_EQ(badge.rect.left - name.rect.right, 8);
}

// However narrow a request makes a card, nothing is drawn past its edges; at
// the widths a request is meant to give (100 DIP and more) the button stays
// within the margins, and the name and the badge both keep room off the icon.
TEST(BellwickPaint, NarrowCardsDrawOnlyInsideThemselves) {
    // The first name measures 480 px at 96 DPI, more than the widest card here, and the third file
    // has an empty badge label.
    const std::string files =
        R"({"id":"1","fileName":")" + std::string(80, 'n') + R"(","filePath":"/a","docType":"markdown"},)"
        R"({"id":"2","fileName":"b","filePath":"/b","docType":"pdf"},)"
        R"({"id":"3","fileName":"c","filePath":"/c","docType":""})";
    for (const int dpi : {96, 144}) {
        for (const double width : {100.0, 120.0, 160.0, 240.0, 360.0, 40.0, 10.0, 0.5}) {
            Harness h;
            h.platform->dpi = dpi;
            char extra[64];
            std::snprintf(extra, sizeof extra, R"(,"width":%g})", width);
            NotificationCard* card = h.show(R"({"files":[)" + files + "]" + extra);
            const std::string at = std::to_string(width) + " DIP at " + std::to_string(dpi) + " DPI";
            const int32_t W = card->width_px, H = card->height_px, P = card->content_margin;
            PaintList list;
            paint_card(*card, list);
            for (const PaintCommand& c : list) {
                if (c.op == PaintCommand::Op::Polyline) {
                    // Points are pixels and must lie below the width and height; the right and
                    // bottom of a rectangle are exclusive and may equal them.
                    for (const Point& p : c.points)
                        EXPECT_TRUE(p.x >= 0 && p.x < W && p.y >= 0 && p.y < H) << describe(c) << " at " << at;
                    continue;
                }
                EXPECT_TRUE(c.rect.left >= 0 && c.rect.top >= 0 && c.rect.right <= W && c.rect.bottom <= H &&
                            c.rect.left < c.rect.right && c.rect.top < c.rect.bottom)
                    << describe(c) << " in a " << W << " x " << H << " card at " << at;
            }
            if (width < 100) continue;
            const Rect button = button_rect(*card);
            EXPECT_GE(button.left, P) << at;
            EXPECT_LE(button.right, W - P) << at;
            // At 96 DPI this is the golden layout's 12 + 24 + 18 = 54, the right edge of the icon.
            const int32_t icon_right = P + dip_to_px(24, dpi) + dip_to_px(18, dpi);
            int names = 0, badges = 0;
            for (const PaintCommand& c : list) {
                if (c.op != PaintCommand::Op::Text || (c.font != FontRole::Badge && c.font != FontRole::FileName))
                    continue;
                (c.font == FontRole::Badge ? badges : names) += 1;
                EXPECT_GT(c.rect.left, icon_right) << describe(c) << " at " << at;
            }
            EXPECT_EQ(names, 3) << at;
            EXPECT_EQ(badges, 3) << at;
        }
    }
}

// 144 DPI is one and a half times 96, so the 10 px badge font becomes 15 and the 12 px name font
// 18.
TEST(BellwickPaint, FontsAt144Dpi) {
    const struct {
        FontRole role;
        int32_t px, weight;
    } cases[] = {{FontRole::Title, 20, 600},
                 {FontRole::FileName, 18, 400},
                 {FontRole::Badge, 15, 600},
                 {FontRole::Button, 18, 500},
                 {FontRole::Close, 24, 600}};
    for (const auto& c : cases) {
        EXPECT_EQ(font_spec(c.role, 144).height_px, c.px);
        EXPECT_EQ(font_spec(c.role, 144).weight, c.weight);
    }
}

TEST(BellwickPaint, TextWidening) {
    EXPECT_EQ(utf8_to_wide(""), u"");
    // Seven bytes become four units: one for the letter, one for the two-byte sequence and a
    // surrogate pair for the four-byte one.
    EXPECT_EQ(utf8_to_wide("a\xC3\xA9\xF0\x9F\x98\x80"), u"a\u00e9\U0001F600");
    // Not UTF-8 (a stray byte, an encoded surrogate, an overlong form): one
    // unit per byte.
    EXPECT_EQ(utf8_to_wide("a\xFF"), std::u16string(u"a\u00ff"));
    EXPECT_EQ(utf8_to_wide("\xED\xA0\x80"), std::u16string(u"\u00ed\u00a0\u0080"));
    EXPECT_EQ(utf8_to_wide("\xC0\xAF"), std::u16string(u"\u00c0\u00af"));
    EXPECT_EQ(wide_to_utf8(u"a\u00e9\U0001F600"), "a\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(BellwickPaint, WindowRegion) {
    const std::vector<Rect> spans = round_rect_region(360, 124, 12);
    ASSERT_FALSE(spans.empty());
    EXPECT_GT(spans.front().left, 5);  // the first row is cut at both corners
    EXPECT_EQ(spans.front().top, 0);
    EXPECT_EQ(spans.back().bottom, 124);
    bool full_middle = false;
    for (const Rect& r : spans) {
        EXPECT_GE(r.left, 0);
        EXPECT_LE(r.right, 360);
        // The region reaches one pixel past the window, so the right side
        // is cut one pixel less.
        const int32_t lean = r.left - (360 - r.right);
        // The value is the left inset minus the right inset: a row from 3 to 357 gives 0, and one
        // from 3 to 358 gives 1.
        EXPECT_TRUE(lean == 0 || lean == 1) << r.top;
        // Spans are half-open, so this picks the one holding row 62, halfway down the 124, where
        // the corners no longer cut anything.
        if (r.top <= 62 && r.bottom > 62) full_middle = r.left == 0 && r.right == 360;
    }
    EXPECT_TRUE(full_middle);
    EXPECT_TRUE(round_rect_region(0, 10, 4).empty());
}

}  // namespace
}  // namespace bellwick
