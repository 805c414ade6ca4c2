// The table and the icon that the build links into the program image.
#include "context/app_context.h"
#include "context/assets.h"

extern "C" {
extern const char kelo_assets_table[];
extern const char kelo_assets_table_end[];
extern const char kelo_window_icon_rgba[];
extern const char kelo_window_icon_rgba_end[];
extern const char kelo_window_icon_png[];
extern const char kelo_window_icon_png_end[];
}

namespace kelo::context {

AssetTable embedded_assets() {
    const std::string_view bytes(kelo_assets_table, static_cast<std::size_t>(kelo_assets_table_end - kelo_assets_table));
    auto table = AssetTable::from_static(bytes);
    // The build wrote the table; a damaged one serves nothing rather than garbage.
    return table ? std::move(*table) : AssetTable{};
}

WindowIcon embedded_window_icon() {
    const std::string_view rgba(kelo_window_icon_rgba,
                                static_cast<std::size_t>(kelo_window_icon_rgba_end - kelo_window_icon_rgba));
    if (rgba.size() != 32 * 32 * 4) return WindowIcon{};
    return WindowIcon{32, 32, rgba};
}

std::string_view embedded_window_icon_png() {
    return std::string_view(kelo_window_icon_png,
                            static_cast<std::size_t>(kelo_window_icon_png_end - kelo_window_icon_png));
}

}  // namespace kelo::context
