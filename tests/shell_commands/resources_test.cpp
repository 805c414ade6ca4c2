// Page-made images, menus and tray icons: kept per web view, reachable only
// from it, and gone with it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host/plugins/png.h"
#include "tests/core/test_app.h"

namespace kelo {
namespace {

struct Shell : testing::TestApp {
    Shell() {
        context::WindowDefinition pet;
        pet.label = "pet";
        EXPECT_TRUE(handle().create_window(pet).ok());
    }
    std::shared_ptr<host::CallOutcome> from(const std::string& label, const std::string& name, Value args) {
        auto out = backend->invoke(core, label, name, std::move(args));
        backend->run_until([&] { return out->done; }, std::chrono::seconds(10));
        return out;
    }
    Value ok(const std::string& label, const std::string& name, Value args) {
        auto out = from(label, name, std::move(args));
        EXPECT_TRUE(out->ok) << name << ": " << out->value;
        return out->value;
    }
    std::shared_ptr<host::HeadlessWindow> window(const std::string& label) { return backend->headless_window(core, label); }
};

const std::vector<std::uint8_t> kTwoPixels = {255, 0, 0, 255, 0, 0, 255, 128};

TEST(Resources, ImagesFromBytesAndFilesRoundTrip) {
    Shell shell;
    const Value rid = shell.ok("main", "plugin:image|new", Value{{"rgba", kTwoPixels}, {"width", 2}, {"height", 1}});
    EXPECT_EQ(shell.ok("main", "plugin:image|size", Value{{"rid", rid}}), (Value{{"width", 2}, {"height", 1}}));
    EXPECT_EQ(shell.ok("main", "plugin:image|rgba", Value{{"rid", rid}}), Value(kTwoPixels));
    auto short_data = shell.from("main", "plugin:image|new", Value{{"rgba", {1, 2, 3}}, {"width", 1}, {"height", 1}});
    EXPECT_EQ(short_data->value, "the image data holds 3 bytes; 1 x 1 pixels need 4");

    const std::string png = host::png::encode(host::png::Image{2, 1, kTwoPixels});
    const Value decoded = shell.ok("main", "plugin:image|from_bytes", Value{{"bytes", std::vector<std::uint8_t>(png.begin(), png.end())}});
    EXPECT_EQ(shell.ok("main", "plugin:image|rgba", Value{{"rid", decoded}}), Value(kTwoPixels));
    auto not_png = shell.from("main", "plugin:image|from_bytes", Value{{"bytes", {1, 2, 3}}});
    EXPECT_EQ(not_png->value, "the image is not a PNG");

    // Files: where the page's file access reaches (the Downloads folder), nowhere else.
    const std::string downloads = shell.home + "/Downloads";
    std::filesystem::create_directories(downloads);
    std::ofstream(downloads + "/icon.png", std::ios::binary) << png;
    std::ofstream(shell.home + "/secret.png", std::ios::binary) << png;
    const Value from_file = shell.ok("pet", "plugin:image|from_path", Value{{"path", downloads + "/icon.png"}});
    EXPECT_EQ(shell.ok("pet", "plugin:image|size", Value{{"rid", from_file}}), (Value{{"width", 2}, {"height", 1}}));
    auto outside = shell.from("pet", "plugin:image|from_path", Value{{"path", downloads + "/../secret.png"}});
    EXPECT_FALSE(outside->ok);
    EXPECT_EQ(outside->value, "forbidden path: " + downloads + "/../secret.png");
}

TEST(Resources, IdsOfOneWebViewAreUnusableFromAnother) {
    Shell shell;
    const Value rid = shell.ok("main", "plugin:image|new", Value{{"rgba", kTwoPixels}, {"width", 2}, {"height", 1}});
    const std::string foreign = "resource id " + rid.dump() + " not found in web view `pet`";
    for (const char* name : {"plugin:resources|close", "plugin:image|size"}) {
        auto out = shell.from("pet", name, Value{{"rid", rid}});
        EXPECT_FALSE(out->ok) << name;
        EXPECT_EQ(out->value, foreign) << name;
    }
    EXPECT_TRUE(shell.from("main", "plugin:resources|close", Value{{"rid", rid}})->ok);
    EXPECT_FALSE(shell.from("main", "plugin:image|size", Value{{"rid", rid}})->ok);
}

}  // namespace
}  // namespace kelo
