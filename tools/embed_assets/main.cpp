// embed_assets: turns the web user interface's folder into the embedded asset
// table, and the application icon into the default window icon.
//
//   embed_assets [--quality N] <folder> <table-out>
//   embed_assets --icon <png-in> <rgba-out> <png-out>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tools/embed_assets/builder.h"

namespace {

// Returns the exit status, so that callers can report and leave with one return statement.
int fail(const std::string& text) {
    std::fprintf(stderr, "embed_assets: %s\n", text.c_str());
    return 1;
}

// Writes only when the content changed, so that an unchanged table relinks nothing.
bool write_if_changed(const std::string& path, const std::string& bytes) {
    {
        // The inner block closes the old file before the rename below replaces it.
        std::ifstream in(path, std::ios::binary);
        if (in) {
            std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (old == bytes) return true;
        }
    }
    // The temporary file sits beside the target, so the rename stays within one file system.
    const std::string tmp = path + ".tmp";
    {
        // The block ends before the rename, which closes the stream and flushes its buffer first.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) return false;
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // Tested before the table mode, whose argument check would reject these four arguments.
    if (args.size() == 4 && args[0] == "--icon") {
        std::ifstream in(args[1], std::ios::binary);
        if (!in) return fail("cannot read " + args[1]);
        std::string png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto img = kelo::embed::decode_png(png);
        if (!img) return fail(args[1] + ": " + img.error());
        const auto icon = kelo::embed::resize(*img, 32, 32);
        // The raw pixels go out first; if that fails, the PNG is not written.
        if (!write_if_changed(args[2], icon.pixels) || !write_if_changed(args[3], kelo::embed::encode_png(icon)))
            return fail("cannot write the icon");
        return 0;
    }
    kelo::embed::BuildOptions options;
    // The option is recognised at the front alone. Removing it and its value leaves the two
    // positional arguments that the count check below expects.
    if (args.size() >= 2 && args[0] == "--quality") {
        options.quality = std::atoi(args[1].c_str());
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() != 2) return fail("usage: embed_assets [--quality N] <folder> <table-out> | --icon <png> <rgba-out> <png-out>");
    auto files = kelo::embed::walk_folder(args[0]);
    if (!files) return fail(files.error());
    auto table = kelo::embed::build_asset_table(*files, options);
    if (!table) return fail(table.error());
    // The output is first touched here, so an error while walking or building leaves an existing
    // table as it was.
    if (!write_if_changed(args[1], *table)) return fail("cannot write " + args[1]);
    return 0;
}
