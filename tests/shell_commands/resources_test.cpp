// Page-made images, menus and tray icons: kept per web view, reachable only
// from it, and gone with it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "host/plugins/png.h"
#include "tests/core/test_app.h"

namespace kelo {
namespace {

// Runs the page commands for images, menus, tray icons and resource ids against a headless
// backend, as calls from the web views `main` and `pet`. Each test builds its own Shell, which
// adds the `pet` window so that two callers can be compared. `from` carries one call to its
// outcome, and `ok` also expects success and hands back the answer. The resource id in one answer
// is the argument of the next call, so the order of calls within a test matters. Effects are read
// from the headless window, its channel messages and the backend's tray list.
struct Shell : testing::TestApp {
    Shell() {
        context::WindowDefinition pet;
        pet.label = "pet";
        EXPECT_TRUE(handle().create_window(pet).ok());
    }
    // The call is answered while the backend's loop runs, so the wait pumps that loop until `done`
    // is set or ten seconds pass. Running out of time raises no failure here; the caller sees it
    // in the outcome it gets back.
    std::shared_ptr<host::CallOutcome> from(const std::string& label, const std::string& name, Value args) {
        auto out = backend->invoke(core, label, name, std::move(args));
        backend->run_until([&] { return out->done; }, std::chrono::seconds(10));
        return out;
    }
    // A failed call is reported with its command name, but the test goes on and gets the error
    // value as the answer. ASSERT macros cannot stand here, since they return without a value from
    // a function that must return one.
    Value ok(const std::string& label, const std::string& name, Value args) {
        auto out = from(label, name, std::move(args));
        EXPECT_TRUE(out->ok) << name << ": " << out->value;
        return out->value;
    }
    std::shared_ptr<host::HeadlessWindow> window(const std::string& label) { return backend->headless_window(core, label); }
};

// Four bytes for each pixel, red, green, blue and alpha: opaque red, then blue at alpha 128. The
// same 8 bytes fill a 2 x 1 or a 1 x 2 image, which a later test uses to tell two files apart.
const std::vector<std::uint8_t> kTwoPixels = {255, 0, 0, 255, 0, 0, 255, 128};

// An image is made in three ways, from raw pixels, from PNG bytes and from a path, and each is
// read back through its resource id. The pixels or the size must match what went in.
TEST(Resources, ImagesFromBytesAndFilesRoundTrip) {
    Shell shell;
    const Value rid = shell.ok("main", "plugin:image|new", Value{{"rgba", kTwoPixels}, {"width", 2}, {"height", 1}});
    EXPECT_EQ(shell.ok("main", "plugin:image|size", Value{{"rid", rid}}), (Value{{"width", 2}, {"height", 1}}));
    EXPECT_EQ(shell.ok("main", "plugin:image|rgba", Value{{"rid", rid}}), Value(kTwoPixels));
    // 1 x 1 pixels at 4 bytes each need 4 bytes and 3 are given, so the call is refused with both
    // numbers in its text.
    auto short_data = shell.from("main", "plugin:image|new", Value{{"rgba", {1, 2, 3}}, {"width", 1}, {"height", 1}});
    EXPECT_EQ(short_data->value, "the image data holds 3 bytes; 1 x 1 pixels need 4");

    // PNG keeps pixels without loss, so after encoding and decoding the very same 8 bytes are
    // expected, the half-transparent alpha of 128 included.
    const std::string png = host::png::encode(host::png::Image{2, 1, kTwoPixels});
    // The encoded string is copied into a vector of bytes because the command takes numbers; a
    // string would go over as text.
    const Value decoded = shell.ok("main", "plugin:image|from_bytes", Value{{"bytes", std::vector<std::uint8_t>(png.begin(), png.end())}});
    EXPECT_EQ(shell.ok("main", "plugin:image|rgba", Value{{"rid", decoded}}), Value(kTwoPixels));
    // Three bytes are fewer than the 8 of a PNG signature, so the input fails as a format and not
    // as a damaged picture.
    auto not_png = shell.from("main", "plugin:image|from_bytes", Value{{"bytes", {1, 2, 3}}});
    EXPECT_EQ(not_png->value, "the image is not a PNG");

    // Files: where the page's file access reaches (the Downloads folder), nowhere else.
    const std::string downloads = shell.home + "/Downloads";
    std::filesystem::create_directories(downloads);
    std::ofstream(downloads + "/icon.png", std::ios::binary) << png;
    // The file outside Downloads is the same valid PNG as the one inside. A refusal can therefore
    // come from its place alone, not from its contents.
    std::ofstream(shell.home + "/secret.png", std::ios::binary) << png;
    const Value from_file = shell.ok("main", "plugin:image|from_path", Value{{"path", downloads + "/icon.png"}});
    EXPECT_EQ(shell.ok("main", "plugin:image|size", Value{{"rid", from_file}}), (Value{{"width", 2}, {"height", 1}}));
    // The path begins with the Downloads folder but `..` leads back out of it to the home folder.
    // Comparing the beginning of the text would accept it, so the path has to be judged by where
    // it ends up.
    auto outside = shell.from("main", "plugin:image|from_path", Value{{"path", downloads + "/../secret.png"}});
    EXPECT_FALSE(outside->ok);
    // The message quotes the path as the page sent it, with `..` still in it, and so does not tell
    // the page the resolved one.
    EXPECT_EQ(outside->value, "forbidden path: " + downloads + "/../secret.png");
    // The companion window has no file-system grant: it reads no file at all.
    auto from_pet = shell.from("pet", "plugin:image|from_path", Value{{"path", downloads + "/icon.png"}});
    EXPECT_FALSE(from_pet->ok);
    EXPECT_EQ(from_pet->value, "forbidden path: " + downloads + "/icon.png");
    // A file past the bound is refused as such, not decoded from its first part
    // (a sparse file: no disk is spent on it).
    std::ofstream(downloads + "/huge.png", std::ios::binary) << png;
    // 65 x 2^20 is 68157440 bytes, one MiB above the limit of 67108864 (64 x 2^20). Growing the
    // file leaves the valid PNG at its start, so a reader that stopped at the limit would still
    // decode an image and the test would notice.
    std::filesystem::resize_file(downloads + "/huge.png", 65u << 20);
    auto huge = shell.from("main", "plugin:image|from_path", Value{{"path", downloads + "/huge.png"}});
    EXPECT_FALSE(huge->ok);
    EXPECT_EQ(huge->value, downloads + "/huge.png: the image file is larger than 67108864 bytes");
}

// Another thread keeps exchanging Downloads/img with a link to a file outside
// the folder: a call reads the image inside or is refused, and never opens
// the outside one.
TEST(Resources, ImageFilesAreNeverReadThroughALinkSwappedIn) {
    Shell shell;
    const std::string downloads = shell.home + "/Downloads";
    std::filesystem::create_directories(downloads);
    // The two files differ in shape, 2 x 1 inside and 1 x 2 outside, so the size of a made image
    // is enough to tell which file was read.
    const std::string inside = host::png::encode(host::png::Image{2, 1, kTwoPixels});
    const std::string secret = host::png::encode(host::png::Image{1, 2, kTwoPixels});
    std::ofstream(downloads + "/img", std::ios::binary) << inside;
    std::ofstream(shell.home + "/secret.png", std::ios::binary) << secret;
    std::filesystem::create_symlink(shell.home + "/secret.png", downloads + "/img.link");

    // Written by the test's thread and read by the swapper at the same time, hence atomic.
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        // RENAME_EXCHANGE swaps the two names in one step, so `img` exists at every moment, either
        // as the real file or as the link. The thread uses `downloads` and `stop` by reference and
        // must be joined before they go out of scope.
        const std::string a = downloads + "/img", b = downloads + "/img.link";
        while (!stop) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    });
    const Value outside_size{{"width", 1}, {"height", 2}};
    int read_inside = 0, read_outside = 0;
    // `pet` has no file grant, so its calls are expected to add nothing to either count; it takes
    // part so that the exchange cannot open a way for it either.
    for (const char* label : {"main", "pet"}) {
        for (int i = 0; i < 1500; ++i) {
            auto out = shell.from(label, "plugin:image|from_path", Value{{"path", downloads + "/img"}});
            // A refusal is a proper answer when the call meets the link, so it is skipped and not
            // counted as a failure.
            if (!out->ok) continue;
            const Value size = shell.ok(label, "plugin:image|size", Value{{"rid", out->value}});
            (size == outside_size ? read_outside : read_inside)++;
            // Up to 3000 images could be made in these loops; closing each one keeps them from
            // piling up in the web view.
            shell.ok(label, "plugin:resources|close", Value{{"rid", out->value}});
        }
    }
    // The thread is stopped and joined before the counts are judged. No ASSERT may stand between
    // its start and this point: an early return would destroy a joinable std::thread, which ends
    // the whole program.
    stop = true;
    swapper.join();
    EXPECT_EQ(read_outside, 0);
    EXPECT_GT(read_inside, 0);  // the loop did not just refuse every call
}

// An id is looked up among the caller's own resources. `pet` gets the same not-found text from
// three command groups for an id that exists in `main`.
TEST(Resources, IdsOfOneWebViewAreUnusableFromAnother) {
    Shell shell;
    const Value rid = shell.ok("main", "plugin:image|new", Value{{"rgba", kTwoPixels}, {"width", 2}, {"height", 1}});
    const std::string foreign = "resource id " + rid.dump() + " not found in web view `pet`";
    // The id names an image, so `plugin:menu|items` is wrong in kind as well. The answer is still
    // not found, which tells `pet` nothing about what the id stands for elsewhere.
    for (const char* name : {"plugin:resources|close", "plugin:image|size", "plugin:menu|items"}) {
        auto out = shell.from("pet", name, Value{{"rid", rid}});
        EXPECT_FALSE(out->ok) << name;
        EXPECT_EQ(out->value, foreign) << name;
    }
    // The owner's close succeeds, which shows that the earlier close from `pet` removed nothing.
    // After it the id is dead for the owner too.
    EXPECT_TRUE(shell.from("main", "plugin:resources|close", Value{{"rid", rid}})->ok);
    EXPECT_FALSE(shell.from("main", "plugin:image|size", Value{{"rid", rid}})->ok);
}

// Follows one menu through its life: items are made first, put into the menu by id, changed,
// shown, and a choice comes back over the channel given as handler.
TEST(Resources, MenusAreBuiltPoppedUpAndReportTheChoice) {
    Shell shell;
    auto main = shell.window("main");
    const auto channel = main->open_channel();
    // A page hands a channel over as text, this prefix followed by the channel's number.
    const std::string handler = "__CHANNEL__:" + std::to_string(channel);
    // Menu commands answer with an array whose first element is the resource id, so `open[0]` is
    // what later calls take. The `id` in the options is the page's own name for the item.
    const Value open = shell.ok("main", "plugin:menu|new", Value{{"kind", "MenuItem"}, {"options", {{"id", "open"}, {"text", "Open"}}}});
    const Value mute = shell.ok("main", "plugin:menu|new",
                                Value{{"kind", "Check"}, {"options", {{"id", "mute"}, {"text", "Mute"}, {"checked", true}}}});
    const Value sep = shell.ok("main", "plugin:menu|new", Value{{"kind", "Predefined"}, {"options", {{"item", "Separator"}}}});
    const Value menu = shell.ok("main", "plugin:menu|new",
                                Value{{"kind", "Menu"}, {"options", {{"items", {open[0]}}}}, {"handler", handler}});
    // The separator is appended before the check item although it was made after it. The listing
    // below must therefore follow the order of appending and not the order of the ids.
    shell.ok("main", "plugin:menu|append", Value{{"rid", menu[0]}, {"items", {sep[0], mute[0]}}});
    EXPECT_EQ(shell.ok("main", "plugin:menu|items", Value{{"rid", menu[0]}}),
              (Value{{open[0], "MenuItem"}, {sep[0], "Predefined"}, {mute[0], "Check"}}));
    // The look-up goes by the page's text id within this menu and answers the resource id together
    // with the kind.
    EXPECT_EQ(shell.ok("main", "plugin:menu|get", Value{{"rid", menu[0]}, {"id", "mute"}}), (Value{mute[0], "Check"}));
    EXPECT_EQ(shell.ok("main", "plugin:menu|is_checked", Value{{"rid", mute[0]}}), true);
    // The text changes after the item went into the menu. The popup below must show the new text,
    // so the menu may not keep the old one.
    shell.ok("main", "plugin:menu|set_text", Value{{"rid", open[0]}, {"text", "Open…"}});
    // A plain item has no check mark, so the question is refused instead of being answered with
    // false.
    EXPECT_FALSE(shell.from("main", "plugin:menu|is_checked", Value{{"rid", open[0]}})->ok);
    // Holding itself would make the menu endless to walk. The popup below still has 3 items, so
    // the refused append left nothing behind.
    auto cycle = shell.from("main", "plugin:menu|append", Value{{"rid", menu[0]}, {"items", {menu[0]}}});
    EXPECT_EQ(cycle->value, "a menu cannot hold itself");

    shell.ok("main", "plugin:menu|popup", Value{{"rid", menu[0]}, {"at", {{"x", 10}, {"y", 20}}}});
    EXPECT_EQ(main->operations(), std::vector<std::string>{"popup_menu 3 items at 10,20"});
    const auto& shown = main->popped_menu();
    // Stops the test on a wrong count, since the lines below index the items directly.
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0].text, "Open…");
    EXPECT_TRUE(shown[1].separator);
    EXPECT_EQ(shown[2].checked, std::optional<bool>(true));
    // The choice is made by the page's id for the item, and that id is also the message the
    // channel gets. The loop has to run before the message can be looked for.
    main->choose_menu_item("mute");
    shell.backend->run_until_idle();
    EXPECT_EQ(main->channel_messages(channel), (std::vector<std::variant<host::Bytes, Value>>{Value("mute")}));
    // Over a window that is not there: nothing pops up.
    auto nowhere = shell.from("main", "plugin:menu|popup", Value{{"rid", menu[0]}, {"window", "nowhere"}});
    EXPECT_EQ(nowhere->value, "window `nowhere` not found");
}

// A menu's items come as the page has them: ids, or the [id, ...] pairs
// that `new` and `items` answer. A shape that names no items is refused
// rather than making an empty menu.
TEST(Resources, MenusTakeTheItemsAsThePageSendsThem) {
    Shell shell;
    const Value a = shell.ok("main", "plugin:menu|new", Value{{"kind", "MenuItem"}, {"options", {{"id", "a"}, {"text", "A"}}}});
    const Value b = shell.ok("main", "plugin:menu|new", Value{{"kind", "Check"}, {"options", {{"id", "b"}, {"text", "B"}}}});
    const Value listed = Value{{a[0], "MenuItem"}, {b[0], "Check"}};
    // The three forms are bare ids, the answers of `new` as they came, and the listing that
    // `items` gives.
    for (const Value& items : {Value{a[0], b[0]}, Value{a, b}, listed}) {
        SCOPED_TRACE(items.dump());
        const Value menu = shell.ok("main", "plugin:menu|new", Value{{"kind", "Menu"}, {"options", {{"items", items}}}});
        EXPECT_EQ(shell.ok("main", "plugin:menu|items", Value{{"rid", menu[0]}}), listed);
        // The listing after the append holds just the appended items, so this default menu must
        // start out without any.
        const Value empty = shell.ok("main", "plugin:menu|create_default", Value::object());
        shell.ok("main", "plugin:menu|append", Value{{"rid", empty[0]}, {"items", items}});
        EXPECT_EQ(shell.ok("main", "plugin:menu|items", Value{{"rid", empty[0]}}), listed);
    }
    const std::string refused = "invalid args `items` for command `plugin:menu|new`: expected resource ids";
    struct Case {
        const char* what;
        Value options;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"item descriptions", Value{{"items", {{{"text", "C"}}}}}, refused},
        {"a text", Value{{"items", "a"}}, refused},
        {"an id that is no number", Value{{"items", {"1"}}}, refused},
        {"options that are no object", Value{"items"},
         "invalid args `options` for command `plugin:menu|new`: invalid type: sequence, expected a map"},
    };
    // A menu made just before the refused calls marks where the ids stand. The check at the end
    // counts on ids being handed out one after another: had a refused call made something, it
    // would have taken `before + 1`.
    const auto before = shell.ok("main", "plugin:menu|new", Value{{"kind", "Menu"}})[0].get<std::uint32_t>();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto out = shell.from("main", "plugin:menu|new", Value{{"kind", "Menu"}, {"options", c.options}});
        EXPECT_FALSE(out->ok) << out->value;
        EXPECT_EQ(out->value, c.error);
    }
    // Nothing was made by the refused calls.
    EXPECT_FALSE(shell.from("main", "plugin:menu|items", Value{{"rid", before + 1}})->ok);
}

// Each case puts the number 5 where a string belongs. The answer must be a refusal naming the
// argument and the field inside it, and the shell must keep running.
TEST(Resources, OptionsOfAWrongTypeAreRefusedNotFatal) {
    Shell shell;
    const std::string wrong = "invalid type: integer `5`, expected a string for field ";
    struct Case {
        const char* command;
        Value args;
        std::string error;
    };
    const Case cases[] = {
        {"plugin:menu|new", Value{{"kind", "MenuItem"}, {"options", {{"text", 5}}}},
         "invalid args `options` for command `plugin:menu|new`: " + wrong + "`text`"},
        {"plugin:menu|new", Value{{"kind", "MenuItem"}, {"options", {{"id", 5}}}},
         "invalid args `options` for command `plugin:menu|new`: " + wrong + "`id`"},
        {"plugin:tray|new", Value{{"options", {{"tooltip", 5}}}},
         "invalid args `options` for command `plugin:tray|new`: " + wrong + "`tooltip`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto out = shell.from("main", c.command, c.args);
        EXPECT_FALSE(out->ok) << out->value;
        EXPECT_EQ(out->value, c.error);
    }
    // The shell answers on after them.
    EXPECT_TRUE(shell.from("main", "plugin:app|version", Value::object())->ok);
}

// A menu's handler is a channel of the document that made the menu. The
// menu outlives a new document of the web view (a reload), which numbers its
// channels from 1 again: a choice before it reaches the handler, and one
// after it reaches nothing, neither the old document, which is gone, nor
// the new document's channel of the same number. Both ways a choice comes:
// a popped up menu and a tray icon's menu.
TEST(Resources, AChoiceGoesToTheDocumentThatMadeTheHandler) {
    using Messages = std::vector<std::variant<host::Bytes, Value>>;
    // `choose` is a plain function pointer, so the lambdas below capture nothing and get the shell
    // and the item as parameters.
    struct Case {
        const char* name;
        void (*choose)(Shell& shell, const std::string& item);
    };
    // The backend knows a page's tray icon by a longer id: `page-`, the web view's label, then the
    // page's own id, so `t` from `main` becomes `page-main-t`.
    const Case cases[] = {
        {"a popped up menu", [](Shell& shell, const std::string& item) { shell.window("main")->choose_menu_item(item); }},
        {"a tray icon's menu",
         [](Shell& shell, const std::string& item) { shell.backend->click_tray_item(shell.core, "page-main-t", item); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Shell for each case starts the channel numbers afresh and leaves no messages of
        // the case before.
        Shell shell;
        auto main = shell.window("main");
        const std::string old_document = main->document();
        // The handler below is written with the fixed number 1, so the test cannot go on if the
        // channel got another one.
        ASSERT_EQ(main->open_channel(), 1u);
        const Value item = shell.ok("main", "plugin:menu|new", Value{{"kind", "MenuItem"}, {"options", {{"id", "old-item"}, {"text", "Old"}}}});
        const Value menu = shell.ok("main", "plugin:menu|new",
                                    Value{{"kind", "Menu"}, {"options", {{"items", {item[0]}}}}, {"handler", "__CHANNEL__:1"}});
        shell.ok("main", "plugin:menu|popup", Value{{"rid", menu[0]}});
        // Both ways of choosing are set up in both cases, on the same menu; the case decides which
        // of them is used.
        shell.ok("main", "plugin:tray|new", Value{{"options", {{"id", "t"}, {"menu", menu[0]}}}});
        c.choose(shell, "old-item");
        shell.backend->run_until_idle();
        EXPECT_EQ(main->channel_messages(1), Messages{Value("old-item")});

        main->load_new_document();
        ASSERT_NE(main->document(), old_document);
        // The new document must get number 1 again. Without this clash of numbers the empty list
        // expected below would prove nothing.
        ASSERT_EQ(main->open_channel(), 1u);
        c.choose(shell, "old-item");
        shell.backend->run_until_idle();
        EXPECT_EQ(main->channel_messages(1), Messages{}) << "the old document's choice reached the new document";
        // The old document's record holds the one message from before the reload, so the second
        // choice was dropped and not added to it late.
        EXPECT_EQ(main->channel_messages(1, old_document), Messages{Value("old-item")});
    }
}

// Follows a tray icon made by `pet` from its making through a click, a new tooltip, hiding and
// showing, to its end when the window is destroyed.
TEST(Resources, PageTrayIconsStandBesideTheProgramsAndGoWithTheWebView) {
    Shell shell;
    auto pet = shell.window("pet");
    const auto channel = pet->open_channel();
    const Value item = shell.ok("pet", "plugin:menu|new", Value{{"kind", "MenuItem"}, {"options", {{"id", "wave"}, {"text", "Wave"}}}});
    const Value menu = shell.ok("pet", "plugin:menu|new",
                                Value{{"kind", "Menu"}, {"options", {{"items", {item[0]}}}},
                                      {"handler", "__CHANNEL__:" + std::to_string(channel)}});
    // The program may have icons of its own, so later counts are compared with this number and not
    // with a fixed one.
    const auto before = shell.backend->trays().size();
    // The page picks the id `main`. It gets that id back, while the backend's id carries the
    // `page-pet-` prefix and so cannot clash with a program icon of the same name.
    const Value tray = shell.ok("pet", "plugin:tray|new", Value{{"options", {{"id", "main"}, {"menu", menu[0]}, {"tooltip", "Pet"}}}});
    EXPECT_EQ(tray[1], "main");
    // A copy of the list at this moment; the checks after each later change ask the backend again.
    auto trays = shell.backend->trays();
    ASSERT_EQ(trays.size(), before + 1);
    EXPECT_EQ(trays.back().id, "page-pet-main");  // never the program's own icon
    EXPECT_EQ(trays.back().tooltip, "Pet");
    ASSERT_EQ(trays.back().menu.items.size(), 1u);
    EXPECT_EQ(trays.back().menu.items[0].label, "Wave");
    shell.backend->click_tray_item(shell.core, "page-pet-main", "wave");
    shell.backend->run_until_idle();
    EXPECT_EQ(pet->channel_messages(channel), (std::vector<std::variant<host::Bytes, Value>>{Value("wave")}));
    EXPECT_EQ(shell.ok("pet", "plugin:tray|get_by_id", Value{{"id", "main"}}), tray[0]);
    // The same id asked from another web view answers null: the look-up covers the caller's own
    // icons, and finding none is an answer, not a failure.
    EXPECT_EQ(shell.ok("main", "plugin:tray|get_by_id", Value{{"id", "main"}}), Value(nullptr));
    shell.ok("pet", "plugin:tray|set_tooltip", Value{{"rid", tray[0]}, {"tooltip", "Sleeping"}});
    EXPECT_EQ(shell.backend->trays().back().tooltip, "Sleeping");
    // Hiding takes the icon off the backend's list but keeps the resource, so the same resource id
    // can bring it back two lines below.
    shell.ok("pet", "plugin:tray|set_visible", Value{{"rid", tray[0]}, {"visible", false}});
    EXPECT_EQ(shell.backend->trays().size(), before);
    shell.ok("pet", "plugin:tray|set_visible", Value{{"rid", tray[0]}, {"visible", true}});
    EXPECT_EQ(shell.backend->trays().size(), before + 1);

    // The icon is showing when the window goes, so the count can fall back to `before` only if the
    // destruction removed the icon as well.
    ASSERT_TRUE(pet->destroy().ok());
    shell.backend->run_until_idle();
    EXPECT_EQ(shell.backend->trays().size(), before);
}

// Resource ids are u32: an id given as 2^32 + n once wrapped to n and so
// named another resource, and a fraction or a text in `options` was dropped
// without a word. Now each is refused with the shell's text and changes
// nothing.
TEST(Resources, ResourceIdsAreU32AndNeverWrap) {
    Shell shell;
    // Image commands answer with the bare id, unlike those for menus and trays, so `image` is used
    // below without an index.
    const Value image = shell.ok("main", "plugin:image|new", Value{{"rgba", kTwoPixels}, {"width", 2}, {"height", 1}});
    const Value item = shell.ok("main", "plugin:menu|new", Value{{"kind", "MenuItem"}, {"options", {{"id", "a"}}}});
    const Value menu = shell.ok("main", "plugin:menu|new", Value{{"kind", "Menu"}, {"options", {{"items", {item[0]}}}}});
    const Value tray = shell.ok("main", "plugin:tray|new", Value{{"options", {{"id", "t"}}}});
    // Adds 2^32 in 64 bits, which leaves the low 32 bits as they were. Id 3 becomes 4294967299,
    // and cut down to 32 bits that would be 3 again, a resource that exists.
    const auto wrapped = [](const Value& rid) { return Value((std::uint64_t{1} << 32) + rid.get<std::uint64_t>()); };
    // The text quotes the number as it was sent, not a shortened one.
    const std::string u32_beyond = "invalid value: integer `" + wrapped(image).dump() + "`, expected u32";
    struct Case {
        const char* command;
        Value args;
        std::string error;
    };
    // A bad id given directly is reported under its own argument name. One inside `options` is
    // reported under `options`, with the field named at the end of the text.
    const Case cases[] = {
        {"plugin:tray|set_icon", Value{{"rid", tray[0]}, {"icon", wrapped(image)}},
         "invalid args `icon` for command `plugin:tray|set_icon`: " + u32_beyond},
        {"plugin:tray|set_menu", Value{{"rid", tray[0]}, {"menu", "1"}},
         "invalid args `menu` for command `plugin:tray|set_menu`: invalid type: string \"1\", expected u32"},
        {"plugin:tray|new", Value{{"options", {{"id", "u"}, {"menu", 1.5}}}},
         "invalid args `options` for command `plugin:tray|new`: invalid type: floating point `1.5`, expected u32 for "
         "field `menu`"},
        {"plugin:tray|new", Value{{"options", {{"id", "v"}, {"icon", wrapped(image)}}}},
         "invalid args `options` for command `plugin:tray|new`: " + u32_beyond + " for field `icon`"},
        {"plugin:menu|new", Value{{"kind", "Icon"}, {"options", {{"id", "w"}, {"icon", -1}}}},
         "invalid args `options` for command `plugin:menu|new`: invalid value: integer `-1`, expected u32 for field "
         "`icon`"},
        {"plugin:menu|set_icon", Value{{"rid", item[0]}, {"icon", wrapped(image)}},
         "invalid args `icon` for command `plugin:menu|set_icon`: " + u32_beyond},
        {"plugin:menu|remove", Value{{"rid", menu[0]}, {"item", wrapped(item[0])}},
         "invalid args `item` for command `plugin:menu|remove`: expected a resource id"},
    };
    const auto trays = shell.backend->trays().size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto out = shell.from("main", c.command, c.args);
        EXPECT_FALSE(out->ok) << out->value;
        EXPECT_EQ(out->value, c.error);
    }
    EXPECT_EQ(shell.backend->trays().size(), trays);
    // The refused remove carried the item's id plus 2^32. The item is still in the menu, so the
    // number was not cut down to the item's real id.
    EXPECT_EQ(shell.ok("main", "plugin:menu|items", Value{{"rid", menu[0]}}), (Value{{item[0], "MenuItem"}}));
    EXPECT_EQ(shell.ok("main", "plugin:tray|get_by_id", Value{{"id", "u"}}), Value(nullptr));
    // The ids themselves, and null where an id may be left out, are taken.
    shell.ok("main", "plugin:tray|set_icon", Value{{"rid", tray[0]}, {"icon", image}});
    // Null is accepted for the icon, as is leaving the argument out in the menu call below;
    // neither counts as a wrong type.
    shell.ok("main", "plugin:tray|set_icon", Value{{"rid", tray[0]}, {"icon", nullptr}});
    shell.ok("main", "plugin:menu|set_icon", Value{{"rid", item[0]}, {"icon", image}});
    shell.ok("main", "plugin:menu|set_icon", Value{{"rid", item[0]}});
    shell.ok("main", "plugin:tray|new", Value{{"options", {{"id", "x"}, {"menu", menu[0]}, {"icon", nullptr}}}});
    // The counterpart of the refused remove: the true id works and is given back as the answer.
    EXPECT_EQ(shell.ok("main", "plugin:menu|remove", Value{{"rid", menu[0]}, {"item", item[0]}}), item[0]);
}

}  // namespace
}  // namespace kelo
