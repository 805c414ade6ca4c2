// The updater against a loopback manifest, with packages signed by the
// minisign tool.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <set>
#include <thread>

#include <fmt/ranges.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include "host/plugins/http_transfer.h"
#include "host/plugins/plugins.h"
#include "support/base64.h"
#include "tests/core/test_app.h"
#include "tests/core/wait.h"
#include "tests/plugins/plugin_test_util.h"
#include "tests/plugins/loopback_server.h"

namespace kelo {
namespace {

using testing::LoopbackServer;
using testing::TestApp;
namespace fs = std::filesystem;

using testing::read_text;

// Runs the updater's commands against local HTTP servers and real signatures made by an external
// tool, which has to be installed. The fixture creates keys and a package, serves both manifest
// and package from a map of paths, and points the updater at that server with the matching public
// key. A test publishes a version, calls check to get a resource id, and passes that id to the
// download and install commands. Later tests swap in servers that redirect, never finish or hold
// back half a package, to control when a download ends.
void write_text(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Gives the shell's status, 0 for success, and discards the command's output.
int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

class Updater : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_CACHE_HOME", (app.home + "/.cache").c_str(), 1);
        dir = app.home + "/signing";
        fs::create_directories(dir);
        // Two key pairs: the updater is told only the first public key, and "other" serves to make
        // valid signatures it must refuse. -W creates keys without a password, so the tool does
        // not stop to ask for one.
        ASSERT_EQ(run("minisign -G -W -f -p " + dir + "/key.pub -s " + dir + "/key.sec"), 0);
        ASSERT_EQ(run("minisign -G -W -f -p " + dir + "/other.pub -s " + dir + "/other.sec"), 0);
        package = std::string(300000, '\0');
        // A varying pattern instead of zeros, so that lost or misplaced data is likely to show:
        // byte 1 is 7, and byte 37 is 259 % 256 = 3.
        for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>((i * 7) % 256);
        write_text(dir + "/kelo.AppImage", package);

        // Answers from the map at request time, so a test can change a body between two calls
        // without restarting the server. It runs on the server's threads, hence the lock.
        server.server.Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mu);
            auto it = files.find(req.path);
            if (it == files.end()) {
                res.status = 404;
                return;
            }
            res.set_content(it->second, "application/octet-stream");
        });
        server.start();
        // The fixture's server speaks plain HTTP, which the updater refuses unless this switch is
        // on.
        host::plugins::updater_allow_plain_loopback(true);
        // Comes after the start because the endpoint includes the server's address. The key is
        // passed as base64 of the whole public key file, not just its key line.
        host::plugins::updater_configure(app.handle(), {server.url("/keloagent/latest.json")},
                                         support::base64_encode(read_text(dir + "/key.pub")));
        // Lies beneath the XDG_CACHE_HOME set at the start, so downloads land in the test's own
        // home.
        cache = app.home + "/.cache/ai.velnor.kelo-agent/updates";
    }
    // The switch is not part of the fixture, so it would otherwise stay on for later tests.
    void TearDown() override { host::plugins::updater_allow_plain_loopback(false); }

    // Signs the package; "legacy" gives the plain form, otherwise pre-hashed.
    std::string sign(const std::string& key = "key", bool legacy = false) {
        const std::string sig = dir + "/kelo.AppImage.minisig";
        // Signs the file on disk, which holds the same bytes as `package`. The tool writes the
        // signature beside it, replacing an earlier one, so the text is returned at once. The
        // trusted comment given with -t is what a later test alters. EXPECT is used because an
        // ASSERT cannot return from a function with a result.
        EXPECT_EQ(run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + dir + "/" + key + ".sec -m " + dir +
                      "/kelo.AppImage -t 'kelo 9.9.9'"),
                  0);
        return read_text(sig);
    }

    // Replaces an earlier body under the same path; the lock is needed because a request may be
    // reading the map on another thread.
    void serve(const std::string& path, const std::string& body) {
        std::lock_guard<std::mutex> lock(mu);
        files[path] = body;
    }

    // Offers the package under this machine's platform key, with the signature text encoded once
    // more in base64. It also puts the untouched package back, so a test that wants other bytes or
    // another URL has to change them after this call.
    void publish(const std::string& version, const std::string& signature) {
        Value manifest{{"version", version},
                       {"notes", "Faster answers."},
                       {"pub_date", "2026-12-01T10:00:00Z"},
                       {"platforms",
                        {{host::plugins::update_platform_key(),
                          {{"url", server.url("/files/kelo.AppImage")}, {"signature", support::base64_encode(signature)}}}}}};
        serve("/keloagent/latest.json", manifest.dump());
        serve("/files/kelo.AppImage", package);
    }

    std::shared_ptr<host::CallOutcome> call(const std::string& name, Value args = Value::object()) {
        return app.call("plugin:updater|" + name, std::move(args));
    }

    TestApp app;
    LoopbackServer server;
    std::mutex mu;
    std::map<std::string, std::string> files;
    std::string dir, package, cache;
};

TEST_F(Updater, CheckFindsTheNewerVersion) {
    publish("9.9.9", sign());
    auto found = call("check");
    ASSERT_TRUE(found->ok) << found->value;
    EXPECT_EQ(found->value["version"], "9.9.9");
    // The program's own version, which the rows of the next test are chosen around.
    EXPECT_EQ(found->value["currentVersion"], "0.3.4");
    EXPECT_EQ(found->value["body"], "Faster answers.");
    EXPECT_EQ(found->value["date"], "2026-12-01T10:00:00Z");
    // Later calls use this id to say which update they mean.
    EXPECT_TRUE(found->value["rid"].is_number_unsigned());
}

TEST_F(Updater, NoUpdateOrAClearFailure) {
    struct Case {
        std::string manifest;
        std::optional<std::string> error;  // none: no update
    };
    // The address and signature are mere fillers, as no row goes on to a download.
    const auto with_version = [&](const std::string& v) {
        return Value{{"version", v},
                     {"platforms", {{host::plugins::update_platform_key(), {{"url", "x"}, {"signature", "eA=="}}}}}}
            .dump();
    };
    // The first four rows are not newer than 0.3.4: equal, older, a pre-release of the same
    // version, and the same version with build data, which does not count in the ordering. "[1,
    // 2]" parses but is no object and gets the same text as broken JSON. The last row is newer, so
    // that the missing platform is what stops it.
    const std::vector<Case> cases = {
        {with_version("0.3.4"), std::nullopt},
        {with_version("0.3.3"), std::nullopt},
        {with_version("0.3.4-rc.1"), std::nullopt},
        {with_version("0.3.4+build.7"), std::nullopt},
        {"{not json", "the update manifest is not valid JSON"},
        {"[1, 2]", "the update manifest is not valid JSON"},
        {Value{{"notes", "x"}}.dump(), "the update manifest has no version"},
        {with_version("soon"), "the update manifest's version soon is not a semantic version"},
        {Value{{"version", "1.0.0"}, {"platforms", {{"windows-x86_64", {{"url", "x"}, {"signature", "eA=="}}}}}}.dump(),
         "the update manifest has no entry for " + host::plugins::update_platform_key()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.manifest);
        serve("/keloagent/latest.json", c.manifest);
        auto out = call("check");
        if (c.error) {
            EXPECT_FALSE(out->ok);
            EXPECT_EQ(out->value, *c.error);
        } else {
            EXPECT_TRUE(out->ok) << out->value;
            // A successful null is how check says that there is no update.
            EXPECT_TRUE(out->value.is_null()) << out->value;
        }
    }
    {
        // With the entry gone, the fixture's handler answers 404.
        std::lock_guard<std::mutex> lock(mu);
        files.erase("/keloagent/latest.json");
    }
    auto missing = call("check");
    EXPECT_FALSE(missing->ok);
    EXPECT_EQ(missing->value, "the update server answered 404 Not Found");
}

TEST_F(Updater, OnlyHttpsOutsideTheLoopbackSwitch) {
    // Undoes what SetUp switched on; the published update is otherwise good, so the plain address
    // alone decides.
    host::plugins::updater_allow_plain_loopback(false);
    publish("9.9.9", sign());
    auto out = call("check");
    EXPECT_FALSE(out->ok);
    EXPECT_EQ(out->value, "the updater only uses HTTPS: " + server.url("/keloagent/latest.json"));
}

TEST_F(Updater, AnHttpsEndpointIsNeverLedToPlainHttp) {
    host::plugins::updater_allow_plain_loopback(false);
    ASSERT_TRUE(testing::make_test_certificate(dir));
    // A second server with its own certificate, whose only answer is a redirect to the fixture's
    // plain one.
    LoopbackServer tls(dir + "/cert.pem", dir + "/key.pem");
    tls.server.Get("/keloagent/latest.json", [this](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(server.url("/keloagent/latest.json"), 302);
    });
    tls.start();
    // Gives the transfer code the certificate made for this test, so the HTTPS connection itself
    // can succeed and the redirect is reached.
    host::plugins::http::set_test_network({dir + "/cert.pem", {}});
    // Atomic because the logger runs on a server thread while the test reads the count.
    std::atomic<int> plain_requests{0};
    server.server.set_logger([&](const httplib::Request&, const httplib::Response&) { ++plain_requests; });
    // The plain server has a good update to offer, so following the redirect would end in a
    // success and not in some other error.
    publish("9.9.9", sign());
    // Replaces the endpoint from SetUp, which was the plain server.
    host::plugins::updater_configure(app.handle(), {tls.url("/keloagent/latest.json")},
                                     support::base64_encode(read_text(dir + "/key.pub")));

    auto out = call("check");
    // Reset right after the call, before any check, as the setting lies outside the fixture.
    host::plugins::http::set_test_network({});
    EXPECT_FALSE(out->ok);
    // The address in the text is the redirect's target, not the configured endpoint.
    EXPECT_EQ(out->value, "the updater only uses HTTPS: " + server.url("/keloagent/latest.json"));
    // The target was refused before it was contacted, not after an answer came back.
    EXPECT_EQ(plain_requests, 0);
}

TEST_F(Updater, AVerifiedPackageStaysAndInstallSaysItCannot) {
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "plain signature" : "pre-hashed signature");
        publish("9.9.9", sign("key", legacy));
        auto found = call("check");
        ASSERT_TRUE(found->ok) << found->value;
        const Value rid = found->value["rid"];

        // The id is valid, but check alone does not make an update installable.
        auto early = call("install", Value{{"rid", rid}});
        EXPECT_EQ(early->value, "the update has not been downloaded");

        const std::uint32_t channel = app.backend->headless_window(app.core, "main")->open_channel();
        // The page names its channel as text, "__CHANNEL__:" and the number. The combined command
        // fails only in its second step: the text below already speaks of the verified package.
        auto out = call("download_and_install", Value{{"rid", rid}, {"onEvent", fmt::format("__CHANNEL__:{}", channel)}});
        EXPECT_FALSE(out->ok);
        const std::string kept = cache + "/kelo.AppImage";
        EXPECT_EQ(out->value, "installing updates is not supported on this platform; the verified update is at " + kept);
        EXPECT_TRUE(read_text(kept) == package);
        // The temporary name must be gone once the package has its final one.
        EXPECT_FALSE(fs::exists(kept + ".part"));
        // A failed install keeps the package, so asking again gives the same answer instead of
        // "has not been downloaded".
        auto again = call("install", Value{{"rid", rid}});
        EXPECT_EQ(again->value, out->value);

        auto messages = app.backend->headless_window(app.core, "main")->channel_messages(channel);
        // At least "Started", one "Progress" and "Finished"; how many pieces the data comes in is
        // not fixed, so only the sum of their lengths, 300000, is compared.
        ASSERT_GE(messages.size(), 3u);
        EXPECT_EQ(std::get<Value>(messages.front())["event"], "Started");
        EXPECT_EQ(std::get<Value>(messages.front())["data"]["contentLength"], package.size());
        EXPECT_EQ(std::get<Value>(messages.back())["event"], "Finished");
        std::uint64_t total = 0;
        for (const auto& m : messages)
            if (std::get<Value>(m)["event"] == "Progress") total += std::get<Value>(m)["data"]["chunkLength"].get<std::uint64_t>();
        EXPECT_EQ(total, package.size());
        // Otherwise the second round could find the file of the first and pass without keeping its
        // own.
        fs::remove(kept);
    }
}

TEST_F(Updater, RefusesAndDeletesWhatDoesNotVerify) {
    const std::string good = sign();
    std::string tampered_comment = good;
    // Changes only the trusted comment, with a text of the same length; the signature of the
    // package itself stays valid.
    tampered_comment.replace(tampered_comment.find("kelo 9.9.9"), 10, "kelo 9.9.8");
    std::string tampered_package = package;
    // Flips the lowest bit of one byte, 88 to 89, leaving the size as it was.
    tampered_package[1000] ^= 1;
    struct Case {
        const char* what;
        std::string signature;
        std::string served;
        std::string error;
    };
    // Signing with the other key overwrites the signature file, but `good` was read into memory
    // before and is not affected.
    const std::vector<Case> cases = {
        {"tampered package", good, tampered_package, "the update was refused: the signature does not match the file"},
        {"wrong key", sign("other"), package, "the update was refused: the signature was made with another key"},
        {"trusted comment changed", tampered_comment, package,
         "the update was refused: the trusted comment of the signature was changed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        publish("9.9.9", c.signature);
        // Has to follow publish, which has just put the good package under this path.
        serve("/files/kelo.AppImage", c.served);
        auto found = call("check");
        ASSERT_TRUE(found->ok) << found->value;
        auto out = call("download", Value{{"rid", found->value["rid"]}});
        EXPECT_FALSE(out->ok);
        EXPECT_EQ(out->value, c.error);
        EXPECT_FALSE(fs::exists(cache + "/kelo.AppImage"));
        EXPECT_FALSE(fs::exists(cache + "/kelo.AppImage.part"));
        // The id is still known after the refusal, but the update counts as not downloaded, so
        // refused data cannot be installed by a second call.
        auto install = call("install", Value{{"rid", found->value["rid"]}});
        EXPECT_EQ(install->value, "the update has not been downloaded");
    }
    // The refusals were logged at Error, yet only the program's own Error
    // records reach the page: the marker's event, and nothing of the updater.
    KLOG(Error, "", "marker after the refusals");
    app.backend->run_until(
        [&] {
            for (const auto& ev : app.backend->events())
                if (ev.event == "log://log") return true;
            return false;
        },
        std::chrono::seconds(5));
    // The marker has arrived; this leaves time for a stray updater record to follow before the
    // lines are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    app.backend->run_until_idle();
    std::vector<std::string> page_lines;
    for (const auto& ev : app.backend->events())
        if (ev.event == "log://log") page_lines.push_back(ev.payload["message"].get<std::string>());
    ASSERT_EQ(page_lines.size(), 1u) << fmt::format("{}", fmt::join(page_lines, "\n"));
    EXPECT_NE(page_lines[0].find("marker after the refusals"), std::string::npos) << page_lines[0];
}

TEST_F(Updater, ADownloadGoesWithItsDocumentAndOnWhileTheCacheHoldsIt) {
    std::atomic<bool> stopped{false};
    LoopbackServer endless;
    endless.server.Get("/kelo.AppImage", [&](const httplib::Request&, httplib::Response& res) {
        // The provider never signals an end, so the response lasts until the connection closes.
        // The last callback runs when the server gives the response up, and that is how the test
        // learns that the client has gone.
        res.set_chunked_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& sink) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the client holds all of it
            const std::string block(16 * 1024, 'u');
            return sink.write(block.data(), block.size());
        }, [&](bool) { stopped = true; });
    });
    endless.start();
    publish("9.9.9", sign());
    // Keeps the published version and signature and changes only where the package is fetched
    // from. The signature does not matter here, since no download completes.
    Value manifest = Value::parse(files["/keloagent/latest.json"]);
    manifest["platforms"][host::plugins::update_platform_key()]["url"] = endless.url("/kelo.AppImage");
    serve("/keloagent/latest.json", manifest.dump());
    auto found = call("check");
    ASSERT_TRUE(found->ok) << found->value;

    auto main = app.backend->headless_window(app.core, "main");
    // The identity is kept because the window's current document changes below, while the channel
    // belongs to this one.
    const std::string document = main->document();
    const std::uint32_t channel = main->open_channel();
    // Asks by document, so the count stays available while another document is shown.
    auto heard = [&] { return main->channel_messages(channel, document).size(); };
    // Started without waiting for an answer, as this download would not give one until its
    // document is gone.
    auto out = app.backend->invoke(app.core, "main", "plugin:updater|download",
                                   Value{{"rid", found->value["rid"]}, {"onEvent", fmt::format("__CHANNEL__:{}", channel)}});
    // Returns the condition itself, so a timeout reads as false.
    auto wait_heard = [&](std::size_t n) {
        app.backend->run_until([&] { return heard() >= n; }, std::chrono::seconds(30));
        return heard() >= n;
    };
    ASSERT_TRUE(wait_heard(3)) << out->value;

    // In the cache the download goes on unheard; back, its document hears it again.
    main->load_new_document(true);
    // Counted after the old document went into the cache, so what it hears next must come after
    // its return.
    const std::size_t before = heard();
    ASSERT_TRUE(main->restore_document(document));
    EXPECT_TRUE(wait_heard(before + 3));
    // Neither the client nor the server has ended the transfer during the stay in the cache.
    EXPECT_FALSE(out->done);
    EXPECT_FALSE(stopped.load());

    // Gone, it ends: the server sees the connection close and no part is left.
    main->load_new_document(false);
    // This flag is set by a server thread, so it is awaited on its own; the command's answer needs
    // the main loop and is awaited next.
    EXPECT_TRUE(testing::wait_until([&] { return stopped.load(); }, std::chrono::seconds(30)))
        << "the download goes on for a document that is gone";
    app.backend->run_until([&] { return out->done; }, std::chrono::seconds(30));
    ASSERT_TRUE(out->done);
    EXPECT_FALSE(out->ok);
    EXPECT_FALSE(fs::exists(cache + "/kelo.AppImage.part"));
    EXPECT_FALSE(fs::exists(cache + "/kelo.AppImage"));
}

// Serves the package in two halves: a download's second half only once the
// test lets that download go on. Downloads are numbered from 1 as their
// requests come.
class HeldPackageServer {
public:
    explicit HeldPackageServer(const std::string& package) : package_(package) {
        server_.server.Get("/kelo.AppImage", [this](const httplib::Request&, httplib::Response& res) {
            int n = 0;
            {
                // Requests arrive on different threads, and the lock gives each its own number.
                std::lock_guard<std::mutex> lock(mu_);
                n = ++requests_;
            }
            // The provider is called again with a growing offset until the full size is sent. The
            // number is captured by value, so a response keeps it for its whole life.
            res.set_content_provider(package_.size(), "application/octet-stream",
                                     [this, n](size_t offset, size_t length, httplib::DataSink& sink) {
                                         const std::size_t half = package_.size() / 2;
                                         // Only the second half waits, and only for its own
                                         // number. After 60 seconds it is sent regardless, so a
                                         // test that failed early does not hang for good.
                                         if (offset >= half) {
                                             std::unique_lock<std::mutex> lock(mu_);
                                             cv_.wait_for(lock, std::chrono::seconds(60),
                                                          [&] { return going_on_.count(n) > 0; });
                                         }
                                         // No write crosses the middle, or bytes of the held half
                                         // would slip out early. With 300000 bytes the middle is
                                         // 150000: at offset 149000 and a length of 16384 only
                                         // 1000 bytes are sent.
                                         const std::size_t end = offset < half ? half : package_.size();
                                         return sink.write(package_.data() + offset, std::min(length, end - offset));
                                     });
        });
        server_.start();
    }
    ~HeldPackageServer() {
        // Eight is well above the two downloads made per server; a test with more than eight would
        // need a higher bound here.
        for (int n = 1; n <= 8; ++n) go_on(n);  // no server thread waits past the test
    }
    std::string url() const { return server_.url("/kelo.AppImage"); }
    void go_on(int download) {
        std::lock_guard<std::mutex> lock(mu_);
        // The number is remembered, so permission given before a download reaches its second half
        // is not lost.
        going_on_.insert(download);
        cv_.notify_all();
    }

private:
    std::string package_;
    std::mutex mu_;
    std::condition_variable cv_;
    int requests_ = 0;
    std::set<int> going_on_;
    testing::LoopbackServer server_;  // last: its threads end before what they use goes
};

// Two documents, in two windows, download one update at the same time: A's
// first, then B's while A's goes on. A's document goes (a reload, its web
// process ends) while B downloads, or both finish, in either order. Each
// download that finishes answers success and keeps the verified package;
// the end of one never takes the other's away, and nothing else is left in
// the folder.
TEST_F(Updater, TwoDownloadsOfOneUpdateEachKeepThePackage) {
    context::WindowDefinition second;
    second.label = "notification";  // a window that may call the updater
    ASSERT_TRUE(app.handle().create_window(second).ok());
    using Window = host::HeadlessWindow;
    struct Case {
        const char* what;
        // An empty function marks the rows where nothing happens to A's document.
        std::function<void(Window&)> a_goes;  // none: A finishes too
        bool b_first = false;                 // where both finish
    };
    const std::vector<Case> cases = {
        {"A's document reloads while B downloads", [](Window& w) { w.load_new_document(false); }},
        {"A's web process ends while B downloads", [](Window& w) { w.end_web_process(); }},
        {"both finish, A first", nullptr},
        {"both finish, B first", nullptr, true},
    };
    const std::string kept = cache + "/kelo.AppImage";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row ends by listing this folder, so it must not start with the package of the row
        // before.
        fs::remove_all(cache);
        // A new server per row starts its numbering over: A's download is 1 and B's is 2.
        HeldPackageServer held(package);
        publish("9.9.9", sign());
        Value manifest = Value::parse(files["/keloagent/latest.json"]);
        manifest["platforms"][host::plugins::update_platform_key()]["url"] = held.url();
        serve("/keloagent/latest.json", manifest.dump());

        struct Download {
            std::shared_ptr<Window> window;
            Value rid;
            std::uint32_t channel = 0;
            std::shared_ptr<host::CallOutcome> out;
            // Adds up the progress this download's own channel has reported, so the two downloads
            // are measured apart.
            std::uint64_t heard_bytes() const {
                std::uint64_t total = 0;
                for (const auto& m : window->channel_messages(channel))
                    if (std::get<Value>(m)["event"] == "Progress")
                        total += std::get<Value>(m)["data"]["chunkLength"].get<std::uint64_t>();
                return total;
            }
        };
        // Checks for the update in the given window, so each download has its own resource id,
        // then starts it and returns once half of the package has been reported. The server holds
        // the rest, so the download is then known to be under way and unable to finish. A download
        // that has already been answered also ends the wait, so a failure is reported at once.
        auto start = [&](const std::string& label) {
            Download d;
            d.window = app.backend->headless_window(app.core, label);
            auto found = app.backend->invoke(app.core, label, "plugin:updater|check", Value::object());
            app.backend->run_until([&] { return found->done; }, std::chrono::seconds(30));
            EXPECT_TRUE(found->ok) << found->value;
            d.rid = found->value["rid"];
            d.channel = d.window->open_channel();
            d.out = app.backend->invoke(app.core, label, "plugin:updater|download",
                                        Value{{"rid", d.rid}, {"onEvent", fmt::format("__CHANNEL__:{}", d.channel)}});
            // Its first half is in before anything else happens.
            app.backend->run_until([&] { return d.heard_bytes() >= package.size() / 2 || d.out->done; },
                                   std::chrono::seconds(30));
            EXPECT_GE(d.heard_bytes(), package.size() / 2) << label << "'s download did not begin: " << d.out->value;
            return d;
        };
        auto answered = [&](const Download& d) {
            app.backend->run_until([&] { return d.out->done; }, std::chrono::seconds(30));
            return d.out->done;
        };
        // An ASSERT in here leaves only this lambda, not the test. Success is an answer of null.
        auto succeeded = [&](const Download& d, const char* who) {
            ASSERT_TRUE(answered(d)) << who << "'s download was never answered";
            EXPECT_TRUE(d.out->ok) << who << ": " << d.out->value;
            EXPECT_TRUE(d.out->value.is_null()) << who << ": " << d.out->value;
        };

        // The order matters: start returns only after A's first half has come, so A's request is
        // number 1 before B's is made.
        Download a = start("notification");
        Download b = start("main");
        // The cases below mean something only if both downloads are still running.
        ASSERT_FALSE(a.out->done || b.out->done);
        if (c.a_goes) {
            c.a_goes(*a.window);
            ASSERT_TRUE(answered(a)) << "A's download goes on for a document that is gone";
            EXPECT_FALSE(a.out->ok);
            // Releases B alone, after A has been answered, so whatever A's end cleans up has to
            // leave B's partial data intact.
            held.go_on(2);
            succeeded(b, "B");
        } else {
            held.go_on(c.b_first ? 2 : 1);
            succeeded(c.b_first ? b : a, c.b_first ? "B" : "A");
            // The first to finish has its package in place while the other is still held at half.
            EXPECT_TRUE(read_text(kept) == package);
            // The second now finishes over a package that is already there.
            held.go_on(c.b_first ? 1 : 2);
            succeeded(c.b_first ? a : b, c.b_first ? "A" : "B");
        }
        EXPECT_TRUE(read_text(kept) == package) << "the package kept is not the one verified";
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(cache)) left.push_back(entry.path().filename().string());
        // Nothing but the package: no temporary file of either download remains.
        EXPECT_EQ(left, std::vector<std::string>{"kelo.AppImage"});
        // B's id is used because B finishes in each of the rows, whereas A does not.
        auto install = call("install", Value{{"rid", b.rid}});
        EXPECT_EQ(install->value, "installing updates is not supported on this platform; the verified update is at " + kept);
    }
}

TEST(UpdaterVersions, SemanticPrecedence) {
    // The pairs where plain text order would mislead: "beta.2" comes before "beta.11" and 1.2.3
    // before 1.10.0, because numbers compare as numbers. A pre-release is older than its release,
    // a shorter list of identifiers older than a longer one that begins the same, and a numeric
    // identifier older than a word.
    const std::pair<const char*, const char*> older_newer[] = {
        {"0.3.4", "0.3.5"},           {"0.3.9", "0.4.0"},           {"0.9.0", "1.0.0"},
        {"1.0.0-alpha", "1.0.0"},     {"1.0.0-alpha", "1.0.0-alpha.1"}, {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
        {"1.0.0-beta.2", "1.0.0-beta.11"}, {"1.0.0-rc.1", "1.0.0"}, {"1.2.3", "1.10.0"},
    };
    for (const auto& [a, b] : older_newer) {
        auto x = context::SemanticVersion::parse(a), y = context::SemanticVersion::parse(b);
        ASSERT_TRUE(x && y) << a << " " << b;
        // Checked in both directions, so a comparison that is right only for one order of its
        // arguments fails.
        EXPECT_EQ(host::plugins::compare_versions(*x, *y), -1) << a << " < " << b;
        EXPECT_EQ(host::plugins::compare_versions(*y, *x), 1) << b << " > " << a;
    }
    // Versions that differ only in build data rank as equal.
    auto p = context::SemanticVersion::parse("1.0.0+a"), q = context::SemanticVersion::parse("1.0.0+b");
    EXPECT_EQ(host::plugins::compare_versions(*p, *q), 0);
}

}  // namespace
}  // namespace kelo
