#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "file_ops/file_frame.h"
#include "file_ops/write_notes.h"
#include "host/plugins/plugins.h"
#include "test_app.h"
#include "tests/core/wait.h"

using namespace kelo;
using kelo::testing::TestApp;

TEST(Setup, MajorVersionOfRuntimeTexts) {
    const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
        {"120.0.2210.91", 120u},
        {" 120.0.2210.91 beta", 120u},
        {"\xe2\x80\x83" "121.1", 121u},  // an em space in front
        {"1a0.5", 1u},
        {"109", 109u},
        {"abc.1", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {".5", std::nullopt},
        {"4294967295.1", 4294967295u},
        {"4294967296.1", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(app::parse_major_version(text), expected) << text;
}

TEST(Setup, MinimumMajorFromTheEnvironment) {
    const std::pair<std::optional<std::string>, std::uint32_t> cases[] = {
        {std::nullopt, 111}, {"0", 0},    {"+130", 130},      {"130", 130},        {" 130", 111},
        {"130 ", 111},       {"-5", 111}, {"", 111},          {"+", 111},          {"4294967295", 4294967295u},
        {"4294967296", 111}, {"1e3", 111}, {"\xff" "1", 111},
    };
    for (const auto& [env, expected] : cases) EXPECT_EQ(app::webview2_min_major(env), expected) << env.value_or("<unset>");
}

TEST(Setup, CentringOnThePrimaryMonitor) {
    host::Monitor m;
    m.size = {1920, 1080};
    m.scale_factor = 1.25;
    EXPECT_EQ(app::centre_on_monitor(382, 552, m), (host::PhysicalPosition{721, 195}));
    m.position = {-1920, 100};
    m.scale_factor = 1.0;
    EXPECT_EQ(app::centre_on_monitor(1000, 500, m), (host::PhysicalPosition{-1920 + 460, 100 + 290}));
    // Sizes that overflow 32 bits saturate instead of wrapping.
    m.position = {0, 0};
    auto huge = app::centre_on_monitor(1e300, 1e300, m);
    EXPECT_LT(huge.x, 0);
    EXPECT_LT(huge.y, 0);
    auto nan = app::centre_on_monitor(std::nan(""), 100, m);
    EXPECT_EQ(nan.x, 960);
}

TEST(Setup, PreferredLanguageFromTheEnvironment) {
    using Env = std::map<std::string, std::string>;
    const std::pair<Env, std::string> cases[] = {
        {{{"LANGUAGE", "zh_TW:en"}, {"LANG", "de_DE.UTF-8"}}, "zh_TW"},
        {{{"LANGUAGE", ":fr"}}, "fr"},
        {{{"LC_ALL", "ja_JP.UTF-8@latin"}}, "ja_JP"},
        {{{"LC_MESSAGES", "ko_KR"}, {"LANG", "en_US"}}, "ko_KR"},
        {{{"LANG", "es_ES.UTF-8"}}, "es_ES"},
        {{}, ""},
    };
    for (const auto& c : cases) {
        const Env& env = c.first;
        const std::string& expected = c.second;
        auto lookup = [&env](const std::string& n) -> std::optional<std::string> {
            auto it = env.find(n);
            return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
        EXPECT_EQ(app::preferred_ui_language(lookup), expected);
    }
}

TEST(Setup, NormalStartShowsAndCentresTheMainWindowAndBuildsTheTray) {
    log::clear_sinks();
    TestApp t;
    auto main = t.backend->headless_window(t.core, "main");
    ASSERT_TRUE(main);
    EXPECT_TRUE(main->visible());
    // 382 x 552 on the headless 1920 x 1080 monitor at scale 1.
    EXPECT_EQ(main->position(), (host::PhysicalPosition{769, 264}));
    auto trays = t.backend->trays();
    ASSERT_EQ(trays.size(), 1u);
    EXPECT_EQ(trays[0].id, "kelo-main-tray");
    EXPECT_EQ(trays[0].tooltip, "Kelo");
    ASSERT_EQ(trays[0].menu.items.size(), 2u);
    EXPECT_EQ(trays[0].menu.items[0].id, "show-main-window");
    EXPECT_EQ(trays[0].menu.items[1].id, "quit");
}

TEST(Setup, AutostartKeepsTheWindowHidden) {
    for (const auto& [flag, hidden] : std::vector<std::pair<std::string, bool>>{
             {"--autostart", true}, {"--AUTOSTART", false}, {"--autostart=1", false}}) {
        TestApp t({"kelo_agent_desktop", "--other", flag});
        EXPECT_EQ(!t.backend->headless_window(t.core, "main")->visible(), hidden) << flag;
    }
}

namespace {

// Waits for the start's own refresh of the entry to end, so that it cannot
// meet what a test does to the entry afterwards.
void wait_for_the_starts_refresh(const host::ShellHandle& h) {
    const auto done = app::autostart_refresh_done(h);
    ASSERT_TRUE(done.valid());
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the start's refresh never ended";
}

}  // namespace

// Holds the first time a hook runs off the test's thread (the entry's
// operation) until it is let go, or for a minute if it never is. It goes
// only once the entry's operations have ended, so that no thread is still in
// it.
template <class Hook>
struct Held {
    explicit Held(host::ShellHandle h) : handle(std::move(h)) {}
    ~Held() {
        release();
        EXPECT_TRUE(host::plugins::autostart_wait_idle(handle, std::chrono::seconds(60)))
            << "the entry's operations did not end";
    }
    void release() {
        if (!let_go.exchange(true)) go.set_value();
    }
    host::ShellHandle handle;
    std::promise<void> reached, go;
    std::shared_future<void> released = go.get_future().share();
    std::atomic<bool> held{false}, timed_out{false}, let_go{false};
    std::thread::id test_thread = std::this_thread::get_id();
    Hook hook{[this] {
        if (std::this_thread::get_id() == test_thread || held.exchange(true)) return;
        reached.set_value();
        if (released.wait_for(std::chrono::seconds(60)) != std::future_status::ready) timed_out = true;
    }};
};
// The first write of an existing file (the entry's).
using HeldWrite = Held<file_ops::ScopedWriteHook>;
// The first look at what is at the entry's name.
using HeldLook = Held<host::plugins::ScopedAutostartLookHook>;

// The entry lives in the user's folders, which may not answer (a home on a
// network mount): neither a start's refresh nor the page's enable waits for
// it on the main thread. Each goes on while the entry's write is held, and
// the entry is written once it is let go.
TEST(Setup, StartAtLoginEntryIsWrittenOffTheMainThread) {
    for (const bool at_start : {true, false}) {
        SCOPED_TRACE(at_start ? "a start's refresh" : "the page's enable");
        TestApp t;
        wait_for_the_starts_refresh(t.handle());
        const std::string entry = host::plugins::autostart_entry_path(t.handle());
        EXPECT_FALSE(std::filesystem::exists(entry));
        ASSERT_TRUE(host::plugins::autostart_enable(t.handle()).ok());
        { std::ofstream(entry, std::ios::trunc) << "stale"; }
        const auto text = [&] {
            std::ifstream in(entry);
            return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        };
        Status started;
        std::shared_ptr<host::CallOutcome> answer;
        {
            HeldWrite write(t.handle());
            if (at_start) {
                started = app::setup_app(t.handle());
            } else {
                answer = t.backend->invoke(t.core, "main", "plugin:autostart|enable", Value::object());
                t.backend->run_until_idle();
            }
            EXPECT_FALSE(write.timed_out) << "the main thread waited for the entry's write";
            EXPECT_EQ(write.reached.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready)
                << "the entry was never written";
            EXPECT_EQ(text(), "stale");
            if (answer) {
                EXPECT_FALSE(answer->done) << "answered before the entry was written";
            }
            write.release();
            if (answer) {
                EXPECT_TRUE(t.backend->run_until([&] { return answer->done; }, std::chrono::seconds(60)));
                EXPECT_TRUE(answer->ok) << answer->value.dump();
            }
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (text().find("--autostart") == std::string::npos && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(started.ok()) << started.error();
        EXPECT_NE(text().find("--autostart"), std::string::npos) << text();
        EXPECT_NE(text().find("[Desktop Entry]"), std::string::npos);
    }
}

namespace {

// While it lives, no byte can be written to a file by this process: each
// write fails with EFBIG, as one on a full file system fails with ENOSPC.
struct NoRoomForFiles {
    struct rlimit old {};
    void (*previous)(int) = SIG_DFL;
    NoRoomForFiles() {
        EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
        previous = ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit none = old;
        none.rlim_cur = 0;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
    }
    ~NoRoomForFiles() {
        ::setrlimit(RLIMIT_FSIZE, &old);
        ::signal(SIGXFSZ, previous);
    }
};

std::string text_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct stat status_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) names.push_back(e.path().filename());
    return names;
}

}  // namespace

// The entry's operations take effect one at a time, in the order they were
// asked, and each call answers once its own has: while the first is held at
// its write (a start's refresh of an old entry, or the page's enable), the
// page's calls fired after it wait for it, and then take effect in their
// order. A switch turned off while the start rewrote the entry, or turned on
// and off at once, ends off; is_enabled answers what the calls before it left.
TEST(StartAtLogin, OperationsTakeEffectOneAtATimeInTheOrderAsked) {
    struct Case {
        const char* name;
        bool start_first;                   // a start's refresh is held, else the first call
        std::vector<std::string> calls;     // the page's, fired without waiting
        std::vector<Value> answers;         // theirs, in that order
        bool entry_after;
    };
    const Case cases[] = {
        {"a start's refresh, then disable", true, {"disable", "is_enabled"}, {nullptr, false}, false},
        {"a start's refresh, then disable and enable", true, {"disable", "enable", "is_enabled"},
         {nullptr, nullptr, true}, true},
        {"enable, then disable", false, {"enable", "disable", "is_enabled"}, {nullptr, nullptr, false}, false},
    };
    struct Answer {
        std::string command;
        bool ok;
        Value value;
        bool start_ended;  // the start's refresh had ended when it came
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestApp t({"kelo_agent_desktop"}, /*run_setup=*/!c.start_first);
        const auto h = t.handle();
        if (!c.start_first) wait_for_the_starts_refresh(h);
        const std::string entry = host::plugins::autostart_entry_path(h);
        std::filesystem::create_directories(std::filesystem::path(entry).parent_path());
        std::ofstream(entry) << "[Desktop Entry]\nExec=/old/kelo\n";

        std::mutex mu;
        std::vector<Answer> answers;
        const auto answered = [&] {
            std::lock_guard<std::mutex> lock(mu);
            return answers.size();
        };
        const auto ask = [&](const std::string& command) {
            auto reply = std::make_shared<host::Reply>([&, command](bool ok, Value value) {
                const auto done = app::autostart_refresh_done(h);
                const bool ended = done.valid() && done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
                std::lock_guard<std::mutex> lock(mu);
                answers.push_back(Answer{command, ok, std::move(value), ended});
            });
            t.core->handle_ipc(t.core->invoke_key(), host::CommandCall{"main", host::kOwnOrigin,
                                                                        "plugin:autostart|" + command, Value::object(),
                                                                        reply, t.core});
        };
        const auto wait_until = [](const std::function<bool()>& done) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!done() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return done();
        };

        log::ScopedCapture cap;
        {
            HeldWrite write(h);
            std::size_t fired = 0;
            if (c.start_first) {
                const Status started = t.core->on_ready();
                ASSERT_TRUE(started.ok()) << started.error();
                t.backend->run_until_idle();
            } else {
                ask(c.calls[fired++]);
            }
            ASSERT_EQ(write.reached.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready)
                << "the first operation never wrote the entry";
            const std::size_t later = c.calls.size() - fired;
            while (fired < c.calls.size()) ask(c.calls[fired++]);
            // Each later call has answered, or waits its turn behind the held one.
            EXPECT_TRUE(wait_until([&] { return answered() + host::plugins::autostart_pending(h) >= later; }));
            EXPECT_EQ(answered(), 0u) << "a call answered before the operation asked before it had ended";
            write.release();
            EXPECT_TRUE(wait_until([&] { return answered() == c.calls.size(); })) << "a call never answered";
            EXPECT_FALSE(write.timed_out);
        }
        ASSERT_EQ(answers.size(), c.calls.size());
        for (std::size_t i = 0; i < answers.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(answers[i].command, c.calls[i]);
            EXPECT_TRUE(answers[i].ok) << answers[i].value.dump();
            EXPECT_EQ(answers[i].value, c.answers[i]);
            if (c.start_first) {
                EXPECT_TRUE(answers[i].start_ended);
            }
        }
        for (const auto& r : cap.records())
            EXPECT_FALSE(r.level == log::Level::Warn && r.message.rfind("failed to refresh autostart entry", 0) == 0)
                << r.message;
        EXPECT_EQ(host::plugins::autostart_is_enabled(h).value(), c.entry_after);
        if (c.entry_after) {
            const std::string text = text_of(entry);
            EXPECT_NE(text.find("\" \"--autostart\"\n"), std::string::npos) << text;
            EXPECT_EQ(text.find("/old/kelo"), std::string::npos) << text;
        }
    }
}

// The entry is written whole before it takes the old one's place: a write
// that fails (here for want of room) leaves the old entry as it was and is
// told, by the call or at a start by a warning; a start whose entry holds
// what it would write writes nothing, with or without room.
TEST(StartAtLogin, AFailedWriteLeavesTheOldEntryAndIsTold) {
    enum class Old { None, Stale, Current };
    struct Case {
        const char* name;
        Old old;
        bool at_start;  // through a start's refresh, else through enable
        bool fails;
    };
    const Case cases[] = {
        {"enable without an entry", Old::None, false, true},
        {"enable over an old entry", Old::Stale, false, true},
        {"a start over an old entry", Old::Stale, true, true},
        {"a start over the current entry", Old::Current, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestApp t;
        const auto h = t.handle();
        wait_for_the_starts_refresh(h);
        const std::string entry = host::plugins::autostart_entry_path(h);
        const std::string folder = std::filesystem::path(entry).parent_path();
        ASSERT_TRUE(host::plugins::autostart_enable(h).ok());
        const std::string current = text_of(entry);
        if (c.old == Old::None) std::filesystem::remove(entry);
        if (c.old == Old::Stale) std::ofstream(entry, std::ios::trunc) << "[Desktop Entry]\nExec=/old/kelo\n";
        const std::string before = c.old == Old::None ? "" : text_of(entry);
        struct stat old_status {};
        if (c.old != Old::None) old_status = status_of(entry);

        log::ScopedCapture cap;
        Status done;
        {
            NoRoomForFiles no_room;
            if (c.at_start) {
                app::refresh_autostart_entry(h);
            } else {
                done = host::plugins::autostart_enable(h);
            }
        }
        const std::string refusal = "cannot write " + entry + ": File too large (os error 27)";
        if (c.at_start) {
            EXPECT_TRUE(done.ok()) << done.error();
            EXPECT_EQ(cap.contains(log::Level::Warn, "failed to refresh autostart entry: " + refusal), c.fails);
        } else {
            EXPECT_FALSE(done.ok());
            if (!done.ok()) {
                EXPECT_EQ(done.error(), refusal);
            }
        }
        EXPECT_EQ(host::plugins::autostart_is_enabled(h).value(), c.old != Old::None);
        if (c.old == Old::None) {
            EXPECT_TRUE(names_in(folder).empty());
            continue;
        }
        EXPECT_EQ(names_in(folder), std::vector<std::string>{std::filesystem::path(entry).filename()});
        EXPECT_EQ(text_of(entry), before);
        const struct stat now = status_of(entry);
        EXPECT_EQ(now.st_ino, old_status.st_ino);
        EXPECT_EQ(now.st_mtim.tv_sec, old_status.st_mtim.tv_sec);
        EXPECT_EQ(now.st_mtim.tv_nsec, old_status.st_mtim.tv_nsec);
        if (c.old == Old::Current) {
            EXPECT_EQ(before, current);
        }
    }
}

// An entry that is a link (a dotfile manager keeps it so) stays one through
// an enable and a start: the file it leads to is written, with its own mode.
// Disable takes the link away and leaves that file.
TEST(StartAtLogin, ALinkedEntryStaysALink) {
    TestApp t;
    const auto h = t.handle();
    wait_for_the_starts_refresh(h);
    const std::string entry = host::plugins::autostart_entry_path(h);
    // The plain entry first: written as a file, and taken away.
    ASSERT_TRUE(host::plugins::autostart_enable(h).ok());
    EXPECT_TRUE(S_ISREG(status_of(entry).st_mode));
    const std::string text = text_of(entry);
    EXPECT_NE(text.find("\nExec=\""), std::string::npos) << text;
    EXPECT_NE(text.find("\" \"--autostart\"\n"), std::string::npos) << text;
    ASSERT_TRUE(host::plugins::autostart_disable(h).ok());
    EXPECT_FALSE(host::plugins::autostart_is_enabled(h).value());

    const std::string target = t.home + "/dotfiles/Kelo.desktop";
    std::filesystem::create_directories(t.home + "/dotfiles");
    std::ofstream(target) << "[Desktop Entry]\nExec=/old/kelo\n";
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    std::filesystem::create_symlink("../../dotfiles/Kelo.desktop", entry);
    for (const bool at_start : {false, true}) {
        SCOPED_TRACE(at_start ? "a start" : "enable");
        if (at_start) {
            std::ofstream(target, std::ios::trunc) << "stale";
            app::refresh_autostart_entry(h);
        } else {
            ASSERT_TRUE(host::plugins::autostart_enable(h).ok());
        }
        ASSERT_TRUE(S_ISLNK(status_of(entry).st_mode));
        EXPECT_EQ(std::filesystem::read_symlink(entry), "../../dotfiles/Kelo.desktop");
        EXPECT_EQ(text_of(target), text);
        EXPECT_EQ(status_of(target).st_mode & 07777, 0640u);
        EXPECT_EQ(names_in(t.home + "/dotfiles"), std::vector<std::string>{"Kelo.desktop"});
    }
    ASSERT_TRUE(host::plugins::autostart_disable(h).ok());
    EXPECT_FALSE(std::filesystem::exists(entry) || std::filesystem::is_symlink(entry));
    EXPECT_EQ(text_of(target), text);
}

// An entry that is a pipe is neither waited on (when it is read to see
// whether it holds the text already) nor replaced: with nobody reading it
// the write fails at once, as it is no regular file.
TEST(StartAtLogin, AnEntryThatIsAPipeIsNotWaitedOn) {
    TestApp t;
    const auto h = t.handle();
    wait_for_the_starts_refresh(h);
    const std::string entry = host::plugins::autostart_entry_path(h);
    std::filesystem::create_directories(std::filesystem::path(entry).parent_path());
    ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0);
    auto enabled = std::async(std::launch::async, [h] { return host::plugins::autostart_enable(h); });
    if (enabled.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        // Let a read that waits for a writer end, then fail.
        const int writer = ::open(entry.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
        FAIL() << "enable still waits on the pipe after 60 s";
    }
    const Status done = enabled.get();
    EXPECT_FALSE(done.ok());
    if (!done.ok()) {
        EXPECT_EQ(done.error(), "cannot write " + entry + ": " + file_ops::kNotRegularTarget);
    }
    EXPECT_TRUE(S_ISFIFO(status_of(entry).st_mode));
}

// Only a regular file at the entry's name (or one a link there leads to) is
// an entry that a desktop starts. Anything else is the user's, often put
// there to keep the entry from being made (a link to /dev/null): it is not
// enabled, a start leaves it alone without a word, enable fails and writes
// nothing into it (a pipe's reader gets no byte), and disable leaves it too.
TEST(StartAtLogin, SomethingButARegularFileAtTheNameIsNoEntryAndStaysAsItIs) {
    enum class Kind { LinkToDevNull, Pipe, PipeWithReader, Folder };
    struct Case {
        const char* name;
        Kind kind;
    };
    const Case cases[] = {
        {"a link to /dev/null", Kind::LinkToDevNull},
        {"a pipe", Kind::Pipe},
        {"a pipe with a reader", Kind::PipeWithReader},
        {"a folder", Kind::Folder},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Kind kind = c.kind;
        TestApp t;
        const auto h = t.handle();
        wait_for_the_starts_refresh(h);
        const std::string entry = host::plugins::autostart_entry_path(h);
        std::filesystem::create_directories(std::filesystem::path(entry).parent_path());
        file_ops::UniqueFd reader;
        switch (kind) {
            case Kind::LinkToDevNull: std::filesystem::create_symlink("/dev/null", entry); break;
            case Kind::Pipe: ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0); break;
            case Kind::PipeWithReader:
                ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0);
                reader = file_ops::UniqueFd(::open(entry.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
                ASSERT_TRUE(reader);
                break;
            case Kind::Folder: std::filesystem::create_directory(entry); break;
        }
        const struct stat before = status_of(entry);
        const auto stays = [&](const char* after) {
            const struct stat now = status_of(entry);
            EXPECT_EQ(now.st_mode, before.st_mode) << after;
            EXPECT_EQ(now.st_ino, before.st_ino) << after;
            if (kind == Kind::LinkToDevNull) {
                std::error_code ec;
                EXPECT_EQ(std::filesystem::read_symlink(entry, ec), "/dev/null") << after;
            }
            EXPECT_EQ(names_in(std::filesystem::path(entry).parent_path()),
                      std::vector<std::string>{std::filesystem::path(entry).filename()})
                << after;
        };

        EXPECT_FALSE(host::plugins::autostart_is_enabled(h).value());
        {
            log::ScopedCapture cap;
            app::refresh_autostart_entry(h);
            for (const auto& r : cap.records()) EXPECT_NE(r.level, log::Level::Warn) << r.message;
        }
        stays("a start");
        const Status enabled = host::plugins::autostart_enable(h);
        EXPECT_FALSE(enabled.ok()) << "enable answered success with no entry written";
        if (!enabled.ok()) {
            EXPECT_EQ(enabled.error(), "cannot write " + entry + ": " + file_ops::kNotRegularTarget);
        }
        stays("enable");
        if (reader) {
            // Nothing to read: the end of the enable's open (0), or none yet (-1).
            char byte = 0;
            EXPECT_LE(::read(reader.get(), &byte, 1), 0) << "the pipe was written";
        }
        EXPECT_TRUE(host::plugins::autostart_disable(h).ok());
        stays("disable");
        EXPECT_FALSE(host::plugins::autostart_is_enabled(h).value());
    }
}

// The start's check of the entry and the write it decides are one operation:
// a disable asked while the check is held waits for the whole refresh, and
// the entry is gone once both have ended.
TEST(StartAtLogin, ADisableAskedWhileTheStartLooksAtTheEntryIsNotUndone) {
    TestApp t({"kelo_agent_desktop"}, /*run_setup=*/false);
    const auto h = t.handle();
    const std::string entry = host::plugins::autostart_entry_path(h);
    ASSERT_TRUE(host::plugins::autostart_enable(h).ok());
    std::shared_ptr<host::CallOutcome> answer;
    {
        HeldLook look(h);
        const Status started = t.core->on_ready();
        ASSERT_TRUE(started.ok()) << started.error();
        ASSERT_EQ(look.reached.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready)
            << "the start never looked at the entry";
        answer = t.backend->invoke(t.core, "main", "plugin:autostart|disable", Value::object());
        t.backend->run_until_idle();
        look.release();
        wait_for_the_starts_refresh(h);
        EXPECT_TRUE(t.backend->run_until([&] { return answer->done; }, std::chrono::seconds(60)))
            << "disable never answered";
        EXPECT_FALSE(look.timed_out);
    }
    EXPECT_TRUE(answer->ok) << answer->value.dump();
    struct stat st {};
    EXPECT_NE(::lstat(entry.c_str(), &st), 0) << "the start's refresh wrote the entry again after the disable";
}

namespace {

// The page's disable, asked and held at its look at the entry.
std::shared_ptr<host::CallOutcome> disable_held_at_its_look(TestApp& t, HeldLook& look) {
    auto answer = t.backend->invoke(t.core, "main", "plugin:autostart|disable", Value::object());
    t.backend->run_until_idle();
    EXPECT_EQ(look.reached.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "disable never looked at the entry";
    return answer;
}

}  // namespace

// At the end, the entry's operations asked before it (a switch turned off
// just before Quit) get the end's moment: the end waits for a held disable,
// and the entry is gone when it is over. One that never ends (a folder that
// does not answer) holds the end no longer than its bound.
TEST(StartAtLogin, TheEndWaitsForTheEntrysOperationsWithinItsBound) {
    for (const bool let_go : {true, false}) {
        SCOPED_TRACE(let_go ? "a disable let go while the end waits" : "a disable that never ends");
        TestApp t;
        const auto h = t.handle();
        wait_for_the_starts_refresh(h);
        const std::string entry = host::plugins::autostart_entry_path(h);
        ASSERT_TRUE(host::plugins::autostart_enable(h).ok());
        std::shared_ptr<host::CallOutcome> answer;
        {
            HeldLook look(h);
            answer = disable_held_at_its_look(t, look);
            struct Ended {
                bool all;
                bool entry_there;
            };
            std::promise<Ended> ended;
            std::atomic<pid_t> ender{0};
            std::atomic<bool> over{false};
            std::thread ending([&] {
                ender = ::gettid();
                const bool all =
                    app::wait_for_the_ends_work(h, let_go ? std::chrono::milliseconds(60000) : std::chrono::milliseconds(50));
                ended.set_value(Ended{all, std::filesystem::exists(entry)});
                over = true;
            });
            if (let_go) {
                EXPECT_TRUE(kelo::testing::wait_until([&] { return ender != 0; }, std::chrono::seconds(60)));
                EXPECT_TRUE(kelo::testing::wait_until_asleep(ender, [&] { return over.load(); }));
                look.release();
            }
            auto end = ended.get_future();
            const bool in_time = end.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
            look.release();
            ending.join();
            ASSERT_TRUE(in_time) << "the end waited past its bound";
            const Ended e = end.get();
            if (let_go) {
                EXPECT_TRUE(e.all) << "the end did not wait for the disable asked before it";
                EXPECT_FALSE(e.entry_there) << "the program ended with the entry still there";
            } else {
                EXPECT_FALSE(e.all) << "the end answered that a held disable had ended";
                EXPECT_TRUE(e.entry_there);
            }
        }
        EXPECT_TRUE(t.backend->run_until([&] { return answer->done; }, std::chrono::seconds(60)));
        EXPECT_TRUE(answer->ok) << answer->value.dump();
        EXPECT_FALSE(std::filesystem::exists(entry));
    }
}

// A restart puts the new program in this process's place before the end of
// run: there too the entry's operations asked before it get the end's moment.
// With a disable held throughout, the restart waits its whole bound for it.
TEST(StartAtLogin, ARestartWaitsForTheEntrysOperationsAskedBeforeIt) {
    TestApp t;
    const auto h = t.handle();
    wait_for_the_starts_refresh(h);
    ASSERT_TRUE(host::plugins::autostart_enable(h).ok());
    std::shared_ptr<host::CallOutcome> answer;
    {
        HeldLook look(h);
        answer = disable_held_at_its_look(t, look);
        h.restart();
        t.backend->run_until_idle();
        const auto began = std::chrono::steady_clock::now();
        t.core->deliver_run_event(host::RunEvent{host::RunEventKind::Exit, host::kRestartExitCode, nullptr});
        EXPECT_GE(std::chrono::steady_clock::now() - began, file_ops::kUnfinishedWritesExitWait)
            << "the restart did not wait for the disable asked before it";
    }
    EXPECT_TRUE(t.backend->run_until([&] { return answer->done; }, std::chrono::seconds(60)));
    EXPECT_TRUE(answer->ok) << answer->value.dump();
}

TEST(Setup, TrayFailureEndsTheSetup) {
    TestApp t({"kelo_agent_desktop"}, /*run_setup=*/false);
    t.backend->fail_tray("no tray here");
    auto st = t.core->on_ready();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "Failed to setup app: error encountered during setup hook: no tray here");
}

TEST(Setup, StartRecordsReachTheLogFile) {
    TestApp t;
    const std::string path = t.home + "/.local/share/ai.velnor.kelo-agent/logs/kelo-agent.log";
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("][kelo_agent_desktop_lib][INFO] app started, version "), std::string::npos) << text;
    EXPECT_NE(text.find("[kelo_agent_desktop_lib::language][INFO] [language] initialized: "), std::string::npos);
}
