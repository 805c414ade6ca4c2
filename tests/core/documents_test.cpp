// A document's work ends with it, on the headless host through the real
// command door: a capture stops as soon as its document is not the one the
// window shows, and what a document that is gone started (its channels, its
// folder watches, a file it reads line by line) ends and lets go of its
// threads and descriptors. A document the back/forward cache may show again
// keeps its work, and hears its channels again once it is back, with the
// end of a capture that ended meanwhile; only such documents count against
// the bound of documents kept, as many as the web engine can restore,
// counted across the windows that share its cache.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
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
    // waits for its first chunks (a muted one sends none: for its stream).
    bool capture(std::uint32_t channel, bool muted = false) {
        ok("mic_native_start", Value{{"channel", fmt::format("__CHANNEL__:{}", channel)},
                                     {"requestId", next_request++},
                                     {"muted", muted}});
        if (muted) return wait_until([&] { return audio->streams_alive() == 1; }, 30s);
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
             for (std::size_t i = 0; i < p.main->away_kept(); ++i) p.main->load_new_document(true);
         },
         restore, false, true, After::Restored},
        {"into the cache, pushed out by one more cached after it",
         [](Page& p, const std::string&) {
             for (std::size_t i = 0; i <= p.main->away_kept(); ++i) p.main->load_new_document(true);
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

// A capture whose document is not shown ends, muted or not (muted it sends
// nothing that could fail: it asks its channel), and lets go of the device.
// Its end, the error message, waits for a document in the back/forward cache
// and reaches it once it is shown again, after what it heard before it left
// and with nothing sent while it was away; a document that is gone, or the
// one shown after it, hears nothing of it.
TEST(DocumentWork, ACapturesEndWaitsForItsDocumentInTheCacheAndReachesNoneThatIsGone) {
    const Value end = Value{{"code", "native_channel_closed"}, {"type", "error"}};
    struct Case {
        const char* name;
        bool muted;
        bool cached;  // into the back/forward cache, and back; or gone
    };
    const Case cases[] = {
        {"muted, into the cache and back", true, true},
        {"recording, into the cache and back", false, true},
        {"muted, gone", true, false},
        {"recording, gone", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Page page;
        log::ScopedCapture logs;
        const std::string first = page.main->document();
        ASSERT_EQ(page.main->open_channel(), 1u);
        ASSERT_TRUE(page.capture(1, c.muted)) << "the capture did not start";

        const std::string next = page.main->load_new_document(c.cached);
        // What it heard until it left: a send to it fails from then on.
        const Messages before = page.main->channel_messages(1, first);
        ASSERT_TRUE(page.capture_stopped_for_its_page(logs)) << "the capture of a document not shown still records";
        EXPECT_EQ(page.main->channel_messages(1, first), before) << "the document away heard its capture";
        ASSERT_EQ(page.main->open_channel(), 1u);
        if (c.cached) {
            ASSERT_TRUE(page.main->restore_document(first));
            Messages expected = before;
            expected.emplace_back(end);
            EXPECT_EQ(page.main->channel_messages(1, first), expected)
                << "the restored document did not hear its capture's end, or heard more";
            // Shown again later, it hears it no more.
            page.main->load_new_document(true);
            ASSERT_TRUE(page.main->restore_document(first));
            EXPECT_EQ(page.main->channel_messages(1, first), expected);
        } else {
            EXPECT_EQ(page.main->document_state(first), State::Gone);
            EXPECT_EQ(page.main->channel_messages(1, first), before) << "the gone document heard its capture's end";
        }
        EXPECT_EQ(page.main->channel_messages(1, next), Messages{}) << "the next document heard the old capture";
    }
}

// A channel of the table alone, which takes what may be sent to its page.
struct TableChannel : host::DocumentChannel {
    using DocumentChannel::DocumentChannel;
    Status send_bytes(host::Bytes) override { return may_send(); }
    Status send_json(const Value& message) override {
        std::lock_guard<std::mutex> lock(mu);
        auto st = may_send();
        if (st) got.push_back(message);
        return st;
    }
    std::vector<Value> messages() {
        std::lock_guard<std::mutex> lock(mu);
        return got;
    }
    std::mutex mu;
    std::vector<Value> got;
};

std::shared_ptr<TableChannel> bind(host::Documents& docs, const std::string& document, std::uint32_t id) {
    auto ch = docs.channel(document, id, true, [](std::shared_ptr<const DocumentPresence> presence, std::uint32_t n) {
        return std::make_shared<TableChannel>(std::move(presence), n);
    });
    EXPECT_TRUE(ch) << ch.error();
    return ch ? std::static_pointer_cast<TableChannel>(*ch) : nullptr;
}

// The table alone: what a document's channel says while it is away and once
// it is gone, and that a late call from a gone document takes nothing in.
TEST(DocumentWork, AChannelRefusesWhileItsDocumentIsAwayAndForGoodOnceItIsGone) {
    host::Documents docs;
    docs.shown("a");
    auto a = bind(docs, "a", 1);
    ASSERT_TRUE(a);
    int ended = 0;
    auto tie = docs.tie("a", [&] { ++ended; });
    ASSERT_TRUE(tie);

    docs.shown("b");  // a new document started; "a" said nothing
    EXPECT_EQ(docs.state("a"), State::Away);
    EXPECT_EQ(a->send_json(Value(1)).error(), "the channel's document is not shown");
    EXPECT_FALSE(a->reaches_page());
    docs.shown("a");  // restored
    EXPECT_TRUE(a->send_json(Value(1)));
    EXPECT_EQ(docs.state("b"), State::Away);

    docs.left("a", false);
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(a->send_json(Value(1)).error(), "channel closed");
    // A document never comes back from the end: neither shown again nor by
    // a late call of it, which finds no channel and can tie no work.
    docs.shown("a");
    docs.heard("a");
    EXPECT_EQ(docs.state("a"), State::Gone);
    EXPECT_EQ(docs.state("b"), State::Away);
    EXPECT_EQ(a->send_json(Value(1)).error(), "channel closed");
    EXPECT_EQ(docs.channel("a", 2, true, [](auto, auto) { return nullptr; }).error(), "channel 2 not found");
    const auto late = docs.tie("a", [] {});
    EXPECT_EQ(late ? std::string("tied") : late.error(), "the calling document is gone");
    EXPECT_EQ(ended, 1);

    // A lookup or a tie for a document that went meanwhile takes nothing in.
    EXPECT_EQ(docs.channel("c", 1, true, [](auto, auto) { return nullptr; }).error(), "channel 1 not found");
    EXPECT_EQ(docs.tie("c", [] {}).error(), "the calling document is gone");
    EXPECT_EQ(docs.state("c"), State::Gone);

    // The gone remembered are the last ones: the oldest is forgotten first.
    for (std::size_t i = 0; i < host::Documents::kGoneRemembered; ++i) {
        const std::string id = "gone-" + std::to_string(i);
        docs.heard(id);
        docs.left(id, false);
    }
    docs.heard("a");
    EXPECT_EQ(docs.state("a"), State::Shown);
    docs.heard("gone-0");
    EXPECT_EQ(docs.state("gone-0"), State::Gone);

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

// Documents leave one after another into the back/forward cache: the table
// keeps as many away as it is told (what the web view can restore), and the
// older ones end their work. A restore pushes none out; a lower bound ends
// the documents past it at once.
TEST(DocumentWork, TheTableKeepsAsManyDocumentsAwayAsTheViewCanRestore) {
    EXPECT_EQ(host::Documents().away_kept(), host::Documents::kAwayKeptDefault);
    constexpr int kDocuments = 6;
    const auto doc = [](int i) { return "doc-" + std::to_string(i); };
    for (const std::size_t kept : {0, 1, 2, 3}) {
        SCOPED_TRACE("kept " + std::to_string(kept));
        host::Documents docs;
        docs.set_away_kept(kept);
        std::vector<int> ends(kDocuments, 0);
        std::vector<std::shared_ptr<void>> ties;
        for (int i = 0; i < kDocuments; ++i) {
            if (i > 0) docs.left(doc(i - 1), true);
            docs.shown(doc(i));
            auto tie = docs.tie(doc(i), [&ends, i] { ++ends[i]; });
            ASSERT_TRUE(tie);
            ties.push_back(*tie);
        }
        const auto expect_kept = [&](const std::vector<int>& away) {
            for (int i = 0; i < kDocuments; ++i) {
                const bool is_away = std::find(away.begin(), away.end(), i) != away.end();
                if (docs.state(doc(i)) == State::Shown) continue;
                EXPECT_EQ(docs.state(doc(i)), is_away ? State::Away : State::Gone) << doc(i);
                EXPECT_EQ(ends[i], is_away ? 0 : 1) << doc(i);
            }
        };
        std::vector<int> away;
        for (int i = kDocuments - 1 - static_cast<int>(kept); i < kDocuments - 1; ++i) away.push_back(i);
        expect_kept(away);
        if (kept > 0) {
            // Back to the one before: the one shown goes away in its stead.
            docs.left(doc(kDocuments - 1), true);
            docs.shown(doc(kDocuments - 2));
            EXPECT_EQ(docs.state(doc(kDocuments - 2)), State::Shown);
            away.back() = kDocuments - 1;
            expect_kept(away);
        }
        docs.set_away_kept(0);
        expect_kept({});
    }
}

// The main window's table and the companion's on one web context join one
// order: its bound counts the documents away in both, and past it the one
// away longest goes, in whichever window, its tie's end run once; a
// document within the bound keeps its work. A table that goes takes its
// documents out of the order. Steps: "m" the main window navigates (its
// document shown until then goes into the cache), "c" the companion does,
// "x" the companion's window goes, "1" the bound becomes one.
TEST(DocumentWork, TheTablesOnOneContextKeepAwayAsManyDocumentsBetweenThemAsItsCacheHolds) {
    struct Case {
        const char* steps;
        std::set<std::string> gone;  // of the documents that left or went, the rest away
    };
    const Case cases[] = {
        {"mcc", {"main-0"}},
        {"mc", {}},
        {"cmc", {"pet-0"}},
        {"mccm", {"main-0", "pet-0"}},
        {"mcxm", {"pet-0", "pet-1"}},
        {"mc1", {"main-0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.steps);
        host::AwayOrder order;  // the default bound: 2
        struct Window {
            Window(std::string label, const host::AwayOrder& order) : name(std::move(label)) { docs.emplace(order); }
            std::string name;
            std::optional<host::Documents> docs;
            int next = 0;
        };
        Window main("main", order), pet("pet", order);
        std::map<std::string, int> ends;
        std::vector<std::shared_ptr<void>> ties;
        std::vector<std::string> left;  // every document that is not shown now
        const auto start = [&](Window& w) {
            const std::string doc = w.name + "-" + std::to_string(w.next++);
            w.docs->shown(doc);
            auto tie = w.docs->tie(doc, [&ends, doc] { ++ends[doc]; });
            ASSERT_TRUE(tie) << doc;
            ties.push_back(*tie);
        };
        const auto navigate = [&](Window& w) {
            const std::string shown = w.name + "-" + std::to_string(w.next - 1);
            w.docs->left(shown, true);
            left.push_back(shown);
            start(w);
        };
        start(main);
        start(pet);
        for (const char* step = c.steps; *step; ++step) {
            switch (*step) {
                case 'm': navigate(main); break;
                case 'c': navigate(pet); break;
                case 'x':
                    left.push_back("pet-" + std::to_string(pet.next - 1));
                    pet.docs.reset();
                    break;
                case '1': order.set_kept(1); break;
            }
        }
        for (const std::string& doc : left) {
            const bool gone = c.gone.count(doc) > 0;
            Window& w = doc.rfind("main", 0) == 0 ? main : pet;
            if (w.docs) {
                EXPECT_EQ(w.docs->state(doc), gone ? State::Gone : State::Away) << doc;
            }
            EXPECT_EQ(ends[doc], gone ? 1 : 0) << doc << (gone ? " is gone, and its work did not end once"
                                                                : " is kept, and its work ended");
        }
        EXPECT_EQ(main.docs->state("main-" + std::to_string(main.next - 1)), State::Shown);
    }
}

// Both windows step at once. Each has navigated once (main-0 and pet-0 away,
// main-1 and pet-1 shown; the bound is 2) and now leaves its document for
// the one before, which the engine restores, or for a new one; the messages
// of the two windows come in any order, each window's leaving before its
// next document shows itself. The engine takes the page it restores out of
// its cache before the one that leaves goes in, so a restored document never
// ends, whatever the order; past the bound the one away longest still ends.
// Steps: "l" the main window's document leaves into the cache, "r" the main
// window restores main-0, "n" a new main document shows itself (main-2); "L",
// "R" and "N" the same of the companion.
TEST(DocumentWork, ADocumentTheEngineRestoresKeepsItsWorkWhicheverWindowSpeaksFirst) {
    struct Case {
        const char* steps;
        std::set<std::string> gone;
    };
    const Case cases[] = {
        {"lrLR", {}}, {"lLrR", {}}, {"lLRr", {}}, {"LlrR", {}}, {"LlRr", {}}, {"LRlr", {}},
        // Controls: a new document pushes the one away longest out, even
        // while the other window's document is still to show itself.
        {"lLnR", {"main-0"}},
        {"lLRn", {"main-0"}},
        {"lLnN", {"main-0", "pet-0"}},
        {"LlNr", {"pet-0"}},
    };
    const std::string docs[] = {"main-0", "main-1", "main-2", "pet-0", "pet-1", "pet-2"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.steps);
        host::AwayOrder order;  // the default bound: 2
        host::Documents main(order), pet(order);
        std::map<std::string, int> ends;
        std::vector<std::shared_ptr<void>> ties;
        const auto start = [&](host::Documents& table, const std::string& doc) {
            table.shown(doc);
            auto tie = table.tie(doc, [&ends, doc] { ++ends[doc]; });
            ASSERT_TRUE(tie) << doc;
            ties.push_back(*tie);
        };
        start(main, "main-0");
        start(pet, "pet-0");
        main.left("main-0", true);
        start(main, "main-1");
        pet.left("pet-0", true);
        start(pet, "pet-1");
        for (const char* step = c.steps; *step; ++step) {
            switch (*step) {
                case 'l': main.left("main-1", true); break;
                case 'r': main.shown("main-0"); break;
                case 'n': start(main, "main-2"); break;
                case 'L': pet.left("pet-1", true); break;
                case 'R': pet.shown("pet-0"); break;
                case 'N': start(pet, "pet-2"); break;
            }
        }
        for (const std::string& doc : docs) {
            host::Documents& table = doc.rfind("main", 0) == 0 ? main : pet;
            const bool gone = c.gone.count(doc) > 0;
            if (gone) {
                EXPECT_EQ(table.state(doc), State::Gone) << doc;
            }
            EXPECT_EQ(ends[doc], gone ? 1 : 0) << doc << (gone ? " is past the bound, and its work did not end once"
                                                               : " may still be restored, and its work ended");
        }
    }
}

// The headless host: the main window's document watches the folder and goes
// into the cache, then the companion window navigates. The windows share one
// cache of two: after one navigation the main window's document comes back
// and hears its watch; after two it is gone, its watch ends (no inotify
// instance of it is left) and it cannot be restored.
TEST(DocumentWork, TheHostsWindowsCountTheirDocumentsAwayTogether) {
    struct Case {
        int companion_navigations;
        bool kept;
    };
    for (const Case c : {Case{1, true}, Case{2, false}}) {
        SCOPED_TRACE(std::to_string(c.companion_navigations) + " navigations of the companion");
        const int inotify_before = inotify_instances();
        Page page;
        context::WindowDefinition companion;
        companion.label = "pet";
        ASSERT_TRUE(page.handle().create_window(companion));
        auto pet = page.backend->headless_window(page.core, "pet");
        ASSERT_TRUE(pet);
        const std::string first = page.main->document();
        ASSERT_EQ(page.main->open_channel(), 1u);
        const Value watch = page.ok("plugin:fs|watch", Value{{"paths", page.downloads}, {"onEvent", "__CHANNEL__:1"}});
        ASSERT_EQ(inotify_instances(), inotify_before + 1);

        page.main->load_new_document(true);
        for (int i = 0; i < c.companion_navigations; ++i) pet->load_new_document(true);
        if (c.kept) {
            EXPECT_EQ(page.main->document_state(first), State::Away);
            EXPECT_EQ(inotify_instances(), inotify_before + 1);
            ASSERT_TRUE(page.main->restore_document(first));
            const std::string file = page.downloads + "/after";
            std::ofstream(file) << "x";
            EXPECT_TRUE(wait_until([&] { return reports_file(page.main->channel_messages(1, first), file); }, 30s))
                << "the document back from the cache hears nothing of its watch";
            page.ok("plugin:fs|unwatch", Value{{"rid", watch}});
        } else {
            EXPECT_TRUE(wait_until([&] { return inotify_instances() == inotify_before; }, 30s))
                << "the watch of a document the cache no longer holds still holds "
                << inotify_instances() - inotify_before << " inotify instances";
            EXPECT_EQ(page.main->document_state(first), State::Gone);
            EXPECT_FALSE(page.main->restore_document(first));
            EXPECT_EQ(page.fail("plugin:fs|unwatch", Value{{"rid", watch}}),
                      "no watch with the resource id " + watch.dump());
        }
    }
}

// Two windows on one order navigate at once, each on a thread of its own,
// their documents tied to work: neither waits for the other for good, and
// in the end the documents away in both are within the bound, and each that
// went had its work ended once, on whichever thread found it gone.
TEST(DocumentWork, TwoWindowsOnOneOrderNavigateAtOnce) {
    constexpr int kNavigations = 2000;
    host::AwayOrder order;
    host::Documents tables[2] = {host::Documents(order), host::Documents(order)};
    std::unique_ptr<std::atomic<int>[]> ends[2] = {std::make_unique<std::atomic<int>[]>(kNavigations + 1),
                                                   std::make_unique<std::atomic<int>[]>(kNavigations + 1)};
    const auto doc = [](int i) { return "doc-" + std::to_string(i); };
    std::vector<std::shared_ptr<void>> ties[2];
    const auto run = [&](int w) {
        host::Documents& docs = tables[w];
        for (int i = 0; i <= kNavigations; ++i) {
            if (i > 0) docs.left(doc(i - 1), true);
            docs.shown(doc(i));
            docs.heard(doc(i));
            auto tie = docs.tie(doc(i), [&ends, w, i] { ++ends[w][i]; });
            ASSERT_TRUE(tie);
            ties[w].push_back(*tie);
        }
    };
    std::thread other(run, 1);
    run(0);
    other.join();
    std::size_t away = 0;
    for (int w = 0; w < 2; ++w) {
        for (int i = 0; i < kNavigations; ++i) {
            const State state = tables[w].state(doc(i));
            away += state == State::Away ? 1 : 0;
            EXPECT_EQ(ends[w][i].load(), state == State::Gone ? 1 : 0) << "window " << w << ", " << doc(i);
        }
        EXPECT_EQ(tables[w].state(doc(kNavigations)), State::Shown);
    }
    EXPECT_EQ(away, order.kept()) << "documents away in both windows";
}

// A channel's last message while its document is away waits in the table,
// one a channel (the latest), and goes once the document is shown again,
// once; what else is sent meanwhile is refused, and a document that goes
// takes what its channels kept with it. Sent from another thread while the
// document comes and goes, every last message reaches it exactly once.
TEST(DocumentWork, AChannelsLastMessageWaitsWhileItsDocumentIsAwayAndGoesWithIt) {
    {
        host::Documents docs;
        docs.shown("a");
        auto one = bind(docs, "a", 1), two = bind(docs, "a", 2);
        ASSERT_TRUE(one && two);
        EXPECT_TRUE(one->send_last_json(Value("shown: at once")));
        EXPECT_EQ(one->messages(), std::vector<Value>{Value("shown: at once")});

        docs.shown("b");
        EXPECT_TRUE(one->send_last_json(Value("an end")));
        EXPECT_EQ(one->send_json(Value("a frame")).error(), "the channel's document is not shown");
        EXPECT_TRUE(one->send_last_json(Value("the latest end")));
        EXPECT_TRUE(two->send_last_json(Value("two's end")));
        EXPECT_EQ(one->messages().size(), 1u);
        EXPECT_TRUE(two->messages().empty());
        docs.shown("a");
        EXPECT_EQ(one->messages(), (std::vector<Value>{Value("shown: at once"), Value("the latest end")}));
        EXPECT_EQ(two->messages(), std::vector<Value>{Value("two's end")});
        docs.shown("b");
        docs.shown("a");
        EXPECT_EQ(one->messages().size(), 2u) << "a kept message went twice";

        docs.shown("b");
        EXPECT_TRUE(one->send_last_json(Value("never")));
        docs.left("a", false);
        docs.shown("a");
        EXPECT_EQ(one->messages().size(), 2u) << "a gone document got its kept message";
        EXPECT_EQ(one->send_last_json(Value("gone")).error(), "channel closed");
    }
    {
        host::Documents docs;
        docs.shown("a");
        constexpr std::uint32_t kChannels = 300;
        std::vector<std::shared_ptr<TableChannel>> channels;
        for (std::uint32_t n = 1; n <= kChannels; ++n) channels.push_back(bind(docs, "a", n));
        std::atomic<bool> sent{false};
        std::thread sender([&] {
            for (std::uint32_t n = 0; n < kChannels; ++n) (void)channels[n]->send_last_json(Value(n));
            sent = true;
        });
        while (!sent) {
            docs.shown("b");
            docs.shown("a");
        }
        sender.join();
        for (std::uint32_t n = 0; n < kChannels; ++n)
            EXPECT_EQ(channels[n]->messages(), std::vector<Value>{Value(n)}) << "channel " << n + 1;
    }
}

}  // namespace
}  // namespace kelo
