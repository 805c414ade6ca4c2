// plugin:image|...: images a page makes from RGBA bytes, from PNG bytes or
// from a PNG file within the page's file scope, kept in its resource table.
#include <fmt/format.h>

#include "context/permissions.h"
#include "host/plugins/plugins.h"
#include "host/plugins/png.h"
#include "host/plugins/shell_commands.h"
#include "lib/args.h"
#include "support/json_integer.h"

namespace kelo::host::commands {

namespace {

// A sequence of byte values under key.
Result<std::vector<std::uint8_t>> byte_list(const CommandCall& call, const char* key) {
    // Each element must read as an integer that fits a uint8_t; the converter answers nullopt for
    // one that does not, such as 256 or -1.
    return list_arg<std::uint8_t>(call, key, "bytes", [](const Value& b) -> std::optional<std::uint8_t> {
        auto byte = json::read_integer<std::uint8_t>(b);
        return byte ? std::optional<std::uint8_t>(*byte) : std::nullopt;
    });
}

Value image_ids(std::uint32_t rid) { return Value(rid); }

// Decodes before it touches the resource table, so bytes that do not decode leave no resource
// behind. Width and height come from the decoded PNG, not from the page.
Result<Value> add_png(const CommandCall& call, const std::uint8_t* data, std::size_t size) {
    auto image = png::decode(data, size);
    if (!image) return std::move(image).take_error();
    return image_ids(add_resource(call, ImageResource{image->width, image->height, std::move(image->rgba)}));
}

Result<Value> new_image(const CommandCall& call) {
    app::Args args(call);
    auto width = args.u32("width");
    if (!width) return std::move(width).take_error();
    auto height = args.u32("height");
    if (!height) return std::move(height).take_error();
    auto rgba = byte_list(call, "rgba");
    if (!rgba) return std::move(rgba).take_error();
    // The pixel count is compared in 64 bits, since 65536 x 65536 would wrap to 0 in 32 bits and
    // match an empty list. Dividing the size by 4 drops a remainder, so that is tested apart: 2 x
    // 3 needs 24 bytes, and 25 / 4 is also 6, but 25 % 4 is 1 and the call is refused.
    if (std::uint64_t(*width) * *height != rgba->size() / 4 || rgba->size() % 4 != 0)
        return err(fmt::format("the image data holds {} bytes; {} x {} pixels need {}", rgba->size(), *width, *height,
                               std::uint64_t(*width) * *height * 4));
    return image_ids(add_resource(call, ImageResource{*width, *height, std::move(*rgba)}));
}

Result<Value> from_bytes(const CommandCall& call) {
    // A raw payload is taken whole as the PNG, with no arguments read; otherwise the bytes come
    // from the list under `bytes`.
    if (const auto* raw = std::get_if<Bytes>(&call.payload)) return add_png(call, raw->data(), raw->size());
    auto bytes = byte_list(call, "bytes");
    if (!bytes) return std::move(bytes).take_error();
    return add_png(call, bytes->data(), bytes->size());
}

// Files are read as the calling window's own file reads would be: within its
// file-system grant's scope (a window without one reads nothing), opened
// beneath the Downloads folder without following a link.
Result<Value> from_path(const ShellHandle& h, const CommandCall& call) {
    auto path = app::Args(call).string("path");
    if (!path) return std::move(path).take_error();
    const auto& permissions = h.context().permissions;
    const char* const read_file = "plugin:fs|read_file";
    // The question is put for the file-read command, not for the image command that was called, so
    // a grant for images alone does not open files. The access it answers is what the scope check
    // below works with.
    auto access = permissions.check_plugin_access(
        context::AccessRequest{read_file, call.window_label, call.window_label, context::CallOrigin::own()});
    if (!access) return err(fmt::format("forbidden path: {}", *path));
    auto env = [&h](const std::string& n) { return h.env(n); };
    auto st = permissions.check_call_scope(read_file, Value{{"path", *path}}, *access,
                                           [&env](const std::string& folder) -> std::optional<std::string> {
                                               // DOWNLOAD is the one folder name resolved here; any
                                               // other name in a scope gets no path.
                                               if (folder == "DOWNLOAD") return context::download_folder(env);
                                               return std::nullopt;
                                           });
    if (!st) return std::move(st).take_error();
    // Passing the scope check is not enough: the path must also resolve beneath Downloads, and
    // what is read is the resolved file, not the page's text.
    auto scoped = plugins::resolve_in_downloads(h, *path);
    if (!scoped) return std::move(scoped).take_error();
    constexpr std::size_t kMaxImageFileBytes = 64u << 20;
    auto bytes = plugins::read_scoped_file(*scoped, kMaxImageFileBytes);
    if (!bytes) return std::move(bytes).take_error();
    // The limit is 67,108,864 bytes. A file of exactly that size passes; a larger result is
    // refused before it reaches the decoder.
    if (bytes->size() > kMaxImageFileBytes)
        return err(fmt::format("{}: the image file is larger than {} bytes", *path, kMaxImageFileBytes));
    return add_png(call, reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
}

}  // namespace

// Encodes the stored pixels anew on each call. Any failure to get at the image becomes nullopt, so
// a caller cannot tell the reason.
std::optional<std::string> image_png(const CommandCall& call, std::uint32_t rid) {
    auto png = with_resource<ImageResource>(call, rid, [](ImageResource& i) {
        return png::encode(png::Image{i.width, i.height, i.rgba});
    });
    if (!png) return std::nullopt;
    return *png;
}

// False means the command is not one of these and has not been answered. A known command that
// fails still returns true, because its error has already been sent as the reply.
bool image_command(const ShellHandle& h, const std::string& command, CommandCall& call) {
    if (command == "new") answer(call, new_image(call));
    else if (command == "from_bytes") answer(call, from_bytes(call));
    else if (command == "from_path") answer(call, from_path(h, call));
    else if (command == "rgba" || command == "size") {
        auto rid = rid_arg(call);
        if (!rid) {
            call.reply->reject(rid.error());
            return true;
        }
        answer(call, with_resource<ImageResource>(call, *rid, [&](ImageResource& i) {
                   if (command == "size") return Value{{"width", i.width}, {"height", i.height}};
                   return Value(i.rgba);
               }));
    } else return false;
    return true;
}

}  // namespace kelo::host::commands
