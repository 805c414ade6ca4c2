// A document's work ends with it, on the headless host through the real
// command door: a capture stops as soon as its document is not the one the
// window shows, and what a document that is gone started (its channels, its
// folder watches, a file it reads line by line) ends and lets go of its
// threads and descriptors. A document the back/forward cache may show again
// keeps its work, and hears its channels again once it is back; only such
// documents count against the bound of documents kept.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "host/core/documents.h"
#include "mic/fake_audio_host.h"
#include "tests/core/test_app.h"
#include "tests/core/wait.h"

namespace kelo {
namespace {

using namespace std::chrono_literals;
using host::DocumentPresence;
using testing::TestApp;
using testing::wait_until;
using Messages = std::vector<std::variant<host::Bytes, Value>>;
using State = DocumentPresence::State;

// The inotify instances this process holds.
int inotify_instances() {
    int n = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return -1;
    while (dirent* e = ::readdir(dir)) {
        char target[64] = {};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
        if (len > 0 && std::string(target, static_cast<std::size_t>(len)) == "anon_inode:inotify") ++n;
    }
    ::closedir(dir);
    return n;
}

std::size_t binary_count(const Messages& messages) {
    std::size_t n = 0;
    for (const auto& m : messages) n += std::holds_alternative<host::Bytes>(m) ? 1 : 0;
    return n;
}

bool reports_file(const Messages& messages, const std::string& path) {
    for (const auto& m : messages)
        if (const Value* v = std::get_if<Value>(&m); v && (*v)["type"] == "create" && (*v)["paths"][0] == path)
            return true;
    return false;
}

// The program on the headless host with a fake microphone, and a page whose
// document starts every kind of work there is: a capture (channel 1), a
// folder watch reporting to channel 2, one reporting nowhere, a file read
// line by line and a menu whose choices go to channel 3.
struct Page : TestApp {
    std::shared_ptr<mic::FakeAudioHost> audio = std::make_shared<mic::FakeAudioHost>();
    std::string downloads = home + "/Downloads";
    std::shared_ptr<host::HeadlessWindow> main = backend->headless_window(core, "main");
    std::uint64_t next_request = 1;
    struct Work {
        std::string document;
        Value watch, quiet_watch, reader;
    };

    Page() {
        auto mic = std::make_shared<mic::FakeDevice>();
        mic->name = "Mic";
        mic->config = {48000, 2, mic::SampleFormat::F32};
        audio->set_devices({mic});
        audio->set_default_input("Mic");
        mic::set_audio_host(audio);
        std::filesystem::create_directories(downloads);
        std::ofstream(downloads + "/lines.txt") << "one\ntwo\nthree\n";
    }
    ~Page() {
        (void)call("mic_native_stop", Value{{"requestId", ~std::uint64_t{0} >> 12}});
        wait_until([&] { return audio->streams_alive() == 0; }, 30s);
        mic::set_audio_host(nullptr);
    }
    Value ok(const std::string& name, Value args) {
        auto out = call(name, std::move(args));
        EXPECT_TRUE(out->done && out->ok) << name << ": " << out->value;
        return out->value;
    }
    std::string fail(const std::string& name, Value args) {
        auto out = call(name, std::move(args));
        EXPECT_TRUE(out->done && !out->ok) << name << " answered " << out->value;
        return out->value.is_string() ? out->value.get<std::string>() : out->value.dump();
    }
    // Starts a capture in the shown document on its channel `channel` and
    // waits for its first chunks.
    bool capture(std::uint32_t channel) {
        ok("mic_native_start", Value{{"channel", fmt::format("__CHANNEL__:{}", channel)},
                                     {"requestId", next_request++},
                                     {"muted", false}});
        return wait_until([&] { return binary_count(main->channel_messages(channel)) >= 3; }, 30s);
    }
    Work start_everything() {
        Work w;
        w.document = main->document();
        EXPECT_EQ(main->open_channel(), 1u);
        EXPECT_EQ(main->open_channel(), 2u);
        EXPECT_EQ(main->open_channel(), 3u);
        EXPECT_TRUE(capture(1)) << "the capture delivered nothing";
        w.watch = ok("plugin:fs|watch", Value{{"paths", downloads}, {"onEvent", "__CHANNEL__:2"}});
        w.quiet_watch = ok("plugin:fs|watch", Value{{"paths", downloads}});
        w.reader = ok("plugin:fs|read_text_file_lines", Value{{"path", downloads + "/lines.txt"}});
        const Value item = ok("plugin:menu|new", Value{{"kind", "MenuItem"}, {"options", {{"id", "pick"}, {"text", "Pick"}}}});
        const Value menu = ok("plugin:menu|new", Value{{"kind", "Menu"},
                                                       {"options", {{"items", {item[0]}}}},
                                                       {"handler", "__CHANNEL__:3"}});
        ok("plugin:menu|popup", Value{{"rid", menu[0]}});
        return w;
    }
    // A menu choice, once the main loop has handed it on.
    void choose() {
        main->choose_menu_item("pick");
        backend->run_until_idle();
    }
    bool capture_stopped_for_its_page(const log::ScopedCapture& logs) {
        return wait_until(
            [&] {
                return audio->streams_alive() == 0 &&
                       logs.contains(log::Level::Warn, "[mic-native] stopped reason=native_channel_closed");
            },
            30s);
    }
};

TEST(DocumentWork, EndsWithItsDocumentHoweverItLeavesAndGoesOnWhileItMayComeBack) {
    enum class After { Same, Restored, New };
    using Step = std::function<void(Page&, const std::string& first)>;
    const Step restore = [](Page& p, const std::string& first) { EXPECT_TRUE(p.main->restore_document(first)); };
    struct Way {
        const char* name;
        Step leave;            // the document that started the work leaves (or not)
        Step back;             // and comes back, once its capture is looked at
        bool capture_goes_on;  // the capture records on
        bool work_goes_on;     // the watches run and the file stays open
        After after;           // the document shown afterwards
    };
    const std::vector<Way> ways = {
        {"the window hidden and minimised",
         [](Page& p, const std::string&) {
             EXPECT_TRUE(p.main->hide());
             EXPECT_TRUE(p.main->minimize());
         },
         nullptr, true, true, After::Same},
        {"left for good (a reload, a navigation, a replace)",
         [](Page& p, const std::string&) { p.main->load_new_document(false); }, nullptr, false, false, After::New},
        {"the web process ended", [](Page& p, const std::string&) { p.main->end_web_process(); }, nullptr, false,
         false, After::New},
        {"into the back/forward cache and back", [](Page& p, const std::string&) { p.main->load_new_document(true); },
         restore, false, true, After::Restored},
        {"into the cache, and the next page reloaded 20 times before going back",
         [](Page& p, const std::string&) {
             p.main->load_new_document(true);
             for (int i = 0; i < 20; ++i) p.main->load_new_document(false);
         },
         restore, false, true, After::Restored},
        {"into the cache, with as many cached after it as are kept",
         [](Page& p, const std::string&) {
             for (std::size_t i = 0; i < host::Documents::kAwayKept; ++i) p.main->load_new_document(true);
         },
         restore, false, true, After::Restored},
        {"into the cache, pushed out by one more cached after it",
         [](Page& p, const std::string&) {
             for (std::size_t i = 0; i <= host::Documents::kAwayKept; ++i) p.main->load_new_document(true);
         },
         [](Page& p, const std::string& first) { EXPECT_FALSE(p.main->restore_document(first)); }, false, false,
         After::New},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        const int inotify_before = inotify_instances();
        Page page;
        log::ScopedCapture logs;
        const Page::Work work = page.start_everything();
        ASSERT_EQ(inotify_instances(), inotify_before + 2);
        page.choose();
        ASSERT_EQ(page.main->channel_messages(3, work.document), Messages{Value("pick")});

        // The capture.
        way.leave(page, work.document);
        if (way.capture_goes_on) {
            const std::size_t seen = binary_count(page.main->channel_messages(1, work.document));
            EXPECT_TRUE(wait_until([&] { return binary_count(page.main->channel_messages(1, work.document)) > seen + 3; },
                                   30s))
                << "the capture stopped";
            EXPECT_EQ(page.audio->streams_alive(), 1);
        } else {
            EXPECT_TRUE(page.capture_stopped_for_its_page(logs)) << "the capture still records";
        }
        if (way.back) way.back(page, work.document);
        const std::string shown = page.main->document();
        EXPECT_EQ(shown == work.document, way.after != After::New);

        // The watches, the open file and the menu's handler.
        const std::string file = page.downloads + "/after-" + std::to_string(&way - ways.data());
        std::ofstream(file) << "x";
        if (way.work_goes_on) {
            EXPECT_EQ(inotify_instances(), inotify_before + 2);
            EXPECT_TRUE(wait_until([&] { return reports_file(page.main->channel_messages(2, work.document), file); }, 30s))
                << "the document shown again hears nothing of its watch";
            EXPECT_EQ(page.ok("plugin:fs|read_text_file_lines_next", Value{{"rid", work.reader}})["line"], "one");
            page.choose();
            EXPECT_EQ(page.main->channel_messages(3, work.document), (Messages{Value("pick"), Value("pick")}));
            page.ok("plugin:fs|unwatch", Value{{"rid", work.watch}});
            page.ok("plugin:fs|unwatch", Value{{"rid", work.quiet_watch}});
        } else {
            EXPECT_TRUE(wait_until([&] { return inotify_instances() == inotify_before; }, 30s))
                << "the gone document's watches still hold " << inotify_instances() - inotify_before
                << " inotify instances";
            EXPECT_EQ(page.fail("plugin:fs|unwatch", Value{{"rid", work.watch}}),
                      "no watch with the resource id " + work.watch.dump());
            EXPECT_EQ(page.fail("plugin:fs|unwatch", Value{{"rid", work.quiet_watch}}),
                      "no watch with the resource id " + work.quiet_watch.dump());
            EXPECT_EQ(page.fail("plugin:fs|read_text_file_lines_next", Value{{"rid", work.reader}}),
                      "no open file with the resource id " + work.reader.dump());
            page.choose();
            EXPECT_EQ(page.main->channel_messages(3, work.document), Messages{Value("pick")});
            EXPECT_EQ(page.main->channel_messages(3), Messages{}) << "the old menu reached the new document";
            EXPECT_EQ(page.main->document_state(work.document), State::Gone);
        }

        // The document shown now captures, and is heard.
        if (!way.capture_goes_on) {
            const std::uint32_t channel = page.main->open_channel();
            EXPECT_TRUE(page.capture(channel)) << "a capture of the document shown now delivered nothing";
        }
    }
}

// The table alone: what a document's channel says while it is away and once
// it is gone, and that a late lookup from a gone document binds nothing.
TEST(DocumentWork, AChannelRefusesWhileItsDocumentIsAwayAndForGoodOnceItIsGone) {
    host::Documents docs;
    struct Channel : host::DocumentChannel {
        using DocumentChannel::DocumentChannel;
        Status send_bytes(host::Bytes) override { return may_send(); }
        Status send_json(const Value&) override { return may_send(); }
    };
    const auto make = [](std::shared_ptr<const DocumentPresence> presence, std::uint32_t id) {
        return std::make_shared<Channel>(std::move(presence), id);
    };
    docs.shown("a");
    auto a = docs.channel("a", 1, true, make);
    ASSERT_TRUE(a);
    int ended = 0;
    auto tie = docs.tie("a", [&] { ++ended; });
    ASSERT_TRUE(tie);

    docs.shown("b");  // a new document started; "a" said nothing
    EXPECT_EQ(docs.state("a"), State::Away);
    EXPECT_EQ((*a)->send_json(Value(1)).error(), "the channel's document is not shown");
    EXPECT_FALSE((*a)->reaches_page());
    docs.shown("a");  // restored
    EXPECT_TRUE((*a)->send_json(Value(1)));
    EXPECT_EQ(docs.state("b"), State::Away);

    docs.left("a", false);
    EXPECT_EQ(ended, 1);
    EXPECT_EQ((*a)->send_json(Value(1)).error(), "channel closed");
    docs.shown("a");  // a document never comes back from the end
    EXPECT_EQ((*a)->send_json(Value(1)).error(), "channel closed");
    EXPECT_EQ(ended, 1);

    // A lookup or a tie for a document that went meanwhile takes nothing in.
    EXPECT_EQ(docs.channel("c", 1, true, make).error(), "channel 1 not found");
    EXPECT_EQ(docs.tie("c", [] {}).error(), "the calling document is gone");
    EXPECT_EQ(docs.state("c"), State::Gone);

    // A tie dropped first is forgotten: its end never runs.
    docs.heard("d");
    EXPECT_EQ(docs.state("d"), State::Shown);
    int dropped = 0;
    auto d = docs.tie("d", [&] { ++dropped; });
    ASSERT_TRUE(d);
    d->reset();
    docs.all_gone(true);
    EXPECT_EQ(dropped, 0);
    EXPECT_EQ(docs.tie("e", [] {}).error(), "the calling document is gone");
}

}  // namespace
}  // namespace kelo
