// The desktop opener itself: programs started without a shell, and the file
// manager asked over a private session bus that the test starts.
#include <gtest/gtest.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "../core/scoped_env.h"
#include "../core/test_app.h"
#include "../core/wait.h"
#include "agent_tools/agent_commands.h"
#include "support/opener.h"

namespace kelo::support {
namespace {

using namespace std::chrono_literals;

// The file's text once its last line is written, or nothing by `limit`.
std::string read_when_written(const std::string& path, std::chrono::milliseconds limit = 3s) {
    std::string text;
    const bool written = testing::wait_until(
        [&] {
            std::ifstream in(path);
            text.assign(std::istreambuf_iterator<char>(in), {});
            return !text.empty() && text.back() == '\n';
        },
        limit, 10ms);
    return written ? text : std::string();
}

// The process's working folder for the life of an object.
struct InFolder {
    std::filesystem::path before = std::filesystem::current_path();
    explicit InFolder(const std::string& dir) { std::filesystem::current_path(dir); }
    ~InFolder() { std::filesystem::current_path(before); }
};

// Scripts that write their arguments, one a line, to a file; one of them on
// PATH as xdg-open.
struct Programs {
    testing::TempDir scratch;
    std::string dir = scratch.path();
    std::string log = dir + "/args";
    std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    Programs() {
        for (const std::string name : {"xdg-open", "viewer"}) {
            const std::string p = dir + "/" + name;
            std::ofstream(p) << "#!/bin/sh\nfor a in \"$@\"; do printf '" << name << ":%s\\n' \"$a\"; done >> " << log
                             << "\n";
            ::chmod(p.c_str(), 0755);
        }
        ::setenv("PATH", (dir + ":" + old_path).c_str(), 1);
    }
    ~Programs() { ::setenv("PATH", old_path.c_str(), 1); }
};

TEST(DesktopOpener, StartsProgramsWithTheTargetAsOneArgument) {
    Programs programs;
    struct Case {
        OpenRequest request;
        std::string recorded;
    };
    const Case cases[] = {
        {{OpenRequest::Form::Default, "https://example.com/?q=a b;$(x)", std::nullopt},
         "xdg-open:https://example.com/?q=a b;$(x)\n"},
        {{OpenRequest::Form::Folder, "/tmp", std::nullopt}, "xdg-open:/tmp\n"},
        {{OpenRequest::Form::Application, "a file; rm -rf x", programs.dir + "/viewer"}, "viewer:a file; rm -rf x\n"},
        // A name that begins with "-" is no option: "./" goes before it.
        {{OpenRequest::Form::Default, "-notes.txt", std::nullopt}, "xdg-open:./-notes.txt\n"},
        {{OpenRequest::Form::Folder, "-folder", std::nullopt}, "xdg-open:./-folder\n"},
        {{OpenRequest::Form::Application, "--help", programs.dir + "/viewer"}, "viewer:./--help\n"},
    };
    for (const auto& c : cases) {
        std::remove(programs.log.c_str());
        ASSERT_TRUE(opener().open(c.request).ok());
        EXPECT_EQ(read_when_written(programs.log), c.recorded);
    }
    auto missing = opener().open({OpenRequest::Form::Application, "x", std::string(programs.dir + "/nope")});
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    auto nul = opener().open({OpenRequest::Form::Default, std::string("a\0b", 3), std::nullopt});
    EXPECT_EQ(nul.error(), "nul byte found in provided data");
}

// agent_open down to the program started: whatever the name, the opener's
// first argument is no option and names the file or folder itself.
TEST(DesktopOpener, AgentOpenHandsTheOpenerTheFileAndNoOption) {
    Programs programs;
    const testing::TempDir scratch;
    const std::string dir = scratch.path();
    for (const char* name : {"/notes.txt", "/-notes.txt", "/--help"}) std::ofstream(dir + name) << "x";
    std::filesystem::create_directory(dir + "/-folder");
    // No file manager, so the folder goes to the opener too.
    const testing::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir + "/no-bus");
    const testing::ScopedEnv runtime("XDG_RUNTIME_DIR", dir);
    const InFolder in_dir(dir);
    for (const std::string target : {"notes.txt", "-notes.txt", "--help", "-folder"}) {
        SCOPED_TRACE(target);
        std::remove(programs.log.c_str());
        auto r = agent::agent_open(target, std::nullopt);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(*r, "Opened " + target);
        std::string first = read_when_written(programs.log);
        ASSERT_TRUE(first.starts_with("xdg-open:")) << first;
        first = first.substr(9, first.find('\n') - 9);
        EXPECT_NE(first[0], '-') << first;
        EXPECT_TRUE(std::filesystem::equivalent(first, dir + "/" + target)) << first;
    }
}

// A file manager on the bus that records what it was asked to show.
class FakeFileManager {
public:
    explicit FakeFileManager(const std::string& address) {
        thread_ = std::thread([this, address] { serve(address); });
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, 10s, [this] { return ready_; });
    }
    ~FakeFileManager() {
        stop_ = true;
        if (ctx_ != nullptr) g_main_context_wakeup(ctx_);
        thread_.join();
    }
    std::vector<std::string> shown() {
        std::lock_guard<std::mutex> lock(mu_);
        return shown_;
    }
    bool ready() const { return ready_; }

private:
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer self_ptr) {
        auto* self = static_cast<FakeFileManager*>(self_ptr);
        if (std::string(method) == "ShowItems") {
            gchar** uris = nullptr;
            const gchar* startup = nullptr;
            g_variant_get(params, "(^as&s)", &uris, &startup);
            std::lock_guard<std::mutex> lock(self->mu_);
            for (gchar** u = uris; u != nullptr && *u != nullptr; ++u) self->shown_.push_back(*u);
            g_strfreev(uris);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    void serve(const std::string& address) {
        ctx_ = g_main_context_new();
        g_main_context_push_thread_default(ctx_);
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
            "<arg type='as' name='uris' direction='in'/><arg type='s' name='startupId' direction='in'/>"
            "</method></interface></node>",
            nullptr);
        if (bus != nullptr && info != nullptr) {
            static const GDBusInterfaceVTable vtable = {&FakeFileManager::on_call, nullptr, nullptr, {}};
            g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable,
                                              this, nullptr, nullptr);
            GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", "org.freedesktop.FileManager1", 0u),
                                                      nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (r != nullptr) g_variant_unref(r);
            {
                std::lock_guard<std::mutex> lock(mu_);
                ready_ = r != nullptr;
            }
        }
        cv_.notify_all();
        while (!stop_) g_main_context_iteration(ctx_, TRUE);
        if (bus != nullptr) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        if (info != nullptr) g_dbus_node_info_unref(info);
        g_main_context_pop_thread_default(ctx_);
        g_main_context_unref(ctx_);
    }

    std::thread thread_;
    GMainContext* ctx_ = nullptr;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    bool ready_ = false;
    std::vector<std::string> shown_;
};

// A private session bus for the test's lifetime.
struct SessionBus {
    std::string address;
    pid_t pid = 0;
    std::string old_address = std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
    SessionBus() {
        FILE* p = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null", "r");
        if (p == nullptr) return;
        char line[512];
        if (std::fgets(line, sizeof line, p) != nullptr) address = std::string(line, std::strcspn(line, "\n"));
        if (std::fgets(line, sizeof line, p) != nullptr) pid = static_cast<pid_t>(std::atoi(line));
        ::pclose(p);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }
    ~SessionBus() {
        if (pid > 0) ::kill(pid, SIGTERM);
        if (old_address.empty())
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        else
            ::setenv("DBUS_SESSION_BUS_ADDRESS", old_address.c_str(), 1);
    }
};

TEST(DesktopOpener, AsksTheFileManagerOnTheSessionBus) {
    Programs programs;
    SessionBus bus;
    ASSERT_FALSE(bus.address.empty()) << "dbus-daemon did not start";
    const testing::TempDir scratch;
    const std::string& dir = scratch.path();
    std::ofstream(dir + "/a b.txt") << "x";
    {
        FakeFileManager fm(bus.address);
        ASSERT_TRUE(fm.ready());
        EXPECT_TRUE(opener().show_items(dir + "/a b.txt").ok());
        EXPECT_TRUE(opener().show_in_file_manager(dir).ok());
        EXPECT_EQ(fm.shown(), (std::vector<std::string>{"file://" + dir + "/a%20b.txt", "file://" + dir}));
    }
    // No file manager on the bus: show_in_file_manager fails for its caller to
    // choose, show_items opens the folder that holds the item.
    auto none = opener().show_in_file_manager(dir);
    EXPECT_FALSE(none.ok());
    EXPECT_TRUE(opener().show_items(dir + "/a b.txt").ok());
    EXPECT_EQ(read_when_written(programs.log), "xdg-open:" + dir + "\n");
}

TEST(DesktopOpener, WithoutASessionBusNothingIsStarted) {
    const testing::TempDir runtime_dir;
    const testing::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    const testing::ScopedEnv runtime("XDG_RUNTIME_DIR", runtime_dir.path());
    EXPECT_EQ(opener().show_in_file_manager("/tmp").error(), "no session bus");
}

// The system's own opener on a desktop with no environment of its own
// (xdg-open's generic mode, as under a bare window manager): it learns the
// type of a file or folder and starts the program that the user's MIME
// settings name for that type. A machine without a tool that tells a file's
// type (mimetype) opens nothing: xdg-open finds no type and gives up.
TEST(DesktopOpener, TheSystemsOpenerStartsTheProgramTheUsersSettingsNameForAFileAndAFolder) {
    const testing::TempDir scratch;
    const std::string home = scratch.path();
    const std::string log = home + "/opened";
    for (const char* sub : {"/data/applications", "/config", "/docs"}) std::filesystem::create_directories(home + sub);
    for (const std::string name : {"viewer", "browser"}) {
        const std::string p = home + "/" + name;
        std::ofstream(p) << "#!/bin/sh\nprintf '" << name << ":%s\\n' \"$1\" >> " << log << "\n";
        ::chmod(p.c_str(), 0755);
    }
    std::ofstream(home + "/data/applications/kelo-test-viewer.desktop")
        << "[Desktop Entry]\nType=Application\nName=Viewer\nExec=" << home << "/viewer %f\n"
        << "MimeType=text/plain;inode/directory;\n";
    std::ofstream(home + "/config/mimeapps.list")
        << "[Default Applications]\ntext/plain=kelo-test-viewer.desktop\ninode/directory=kelo-test-viewer.desktop\n";
    const std::string notes = home + "/docs/notes.txt";
    std::ofstream(notes) << "notes\n";
    std::ofstream(home + "/docs/-notes.txt") << "notes\n";
    const testing::ScopedEnv env[] = {
        {"HOME", home},
        {"XDG_DATA_HOME", home + "/data"},
        {"XDG_CONFIG_HOME", home + "/config"},
        {"XDG_CURRENT_DESKTOP", "X-Generic"},
        {"DISPLAY", ":0"},
        // Nothing on the bus, and a stand-in for the browsers it falls back on.
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home + "/no-bus"},
        {"BROWSER", home + "/browser"},
    };
    // A relative name that begins with "-" reaches the program as "./" and the name.
    const InFolder in_docs(home + "/docs");
    const std::pair<std::string, std::string> cases[] = {
        {notes, notes}, {home + "/docs", home + "/docs"}, {"-notes.txt", "./-notes.txt"}};
    for (const auto& [target, opened] : cases) {
        SCOPED_TRACE(target);
        std::remove(log.c_str());
        ASSERT_TRUE(opener().open({OpenRequest::Form::Default, target, std::nullopt}).ok());
        EXPECT_EQ(read_when_written(log, 30s), "viewer:" + opened + "\n");
    }
}

}  // namespace
}  // namespace kelo::support
