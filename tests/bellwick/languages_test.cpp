// Every language the program offers can be drawn on this machine. Its own
// texts in each (the tray menu, the notices) are drawn with the system's
// fonts, by the desktop and by the cards, as is what the page shows in that
// language: a machine without a font for Chinese, Japanese or Korean draws
// boxes in their place.
#include <gtest/gtest.h>
#include <pango/pangocairo.h>

#include <string>
#include <vector>

#include "bellwick/core/paint.h"
#include "data_store/state.h"
#include "system_tray/system_tray.h"
#include "update_notification/update_notification.h"

namespace bellwick {
namespace {

using kelo::state::AppLanguage;

// How many characters of `text` no installed font has a glyph for, laid
// out in `font` for `language` (which picks among the fonts for characters
// that several scripts share).
int missing_glyphs(PangoContext* context, const PangoFontDescription* font, const char* language,
                   const std::string& text) {
    pango_context_set_language(context, pango_language_from_string(language));
    PangoLayout* layout = pango_layout_new(context);
    pango_layout_set_font_description(layout, font);
    pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
    const int missing = pango_layout_get_unknown_glyphs_count(layout);
    g_object_unref(layout);
    return missing;
}

TEST(Languages, TheProgramsOwnTextsHaveAGlyphForEveryCharacterInEachOfItsLanguages) {
    PangoFontMap* fonts = pango_cairo_font_map_new();
    PangoContext* context = pango_font_map_create_context(fonts);
    // The cards' font.
    PangoFontDescription* font = pango_font_description_new();
    pango_font_description_set_family(font, kFontFamily);
    pango_font_description_set_absolute_size(font, 16 * PANGO_SCALE);
    for (int i = 0; i <= static_cast<int>(AppLanguage::Es); ++i) {
        const auto language = static_cast<AppLanguage>(i);
        const char* code = kelo::state::language_code(language);
        const auto tray = kelo::desktop::tray_menu_labels(language);
        const auto installing = kelo::desktop::background_install_texts(language);
        const auto& update = kelo::desktop::UpdateAvailableTexts.at(static_cast<std::size_t>(i));
        const std::vector<std::string> texts = {tray.open,       tray.quit,    installing.title,
                                                installing.body, update.title, update.body};
        for (const auto& text : texts)
            EXPECT_EQ(missing_glyphs(context, font, code, text), 0)
                << code << ": no installed font draws all of \"" << text << "\"";
    }
    pango_font_description_free(font);
    g_object_unref(context);
    g_object_unref(fonts);
}

}  // namespace
}  // namespace bellwick
