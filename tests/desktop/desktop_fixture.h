// A program on the headless host with the desktop integration's
// process-wide state back at its start values, and a recording toast facility.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "data_store/state.h"
#include "desktop/desktop.h"
#include "desktop/toast_fake.h"
#include "pet_window/pet_window.h"
#include "system_tray/system_tray.h"
#include "tests/core/test_app.h"

namespace kelo::testing {

// Puts the process-wide desktop state back to its start values, so that one test's flags,
// companion link or saved position cannot leak into the next. PetLink.mu and
// LastCompanionPosition.mu are taken in separate scopes, so the two locks are not held together
// here.
inline void reset_desktop_state() {
    desktop::QuittingFlag.store(false);
    desktop::UpdateInstallingFlag.store(false);
    desktop::CompanionWantedFlag.store(false);
    desktop::CompanionReadyFlag.store(false);
    desktop::BackgroundInstallNoticeShown.store(false);
    desktop::MainWindowVisibilityState.store(0);
    {
        std::lock_guard<std::mutex> lock(desktop::PetLink.mu);
        desktop::PetLink.state = desktop::PetLinkState{};
    }
    {
        std::lock_guard<std::mutex> lock(desktop::LastCompanionPosition.mu);
        desktop::LastCompanionPosition.pending.reset();
    }
    desktop::LastCompanionPosition.last_save_ms.store(0);
    desktop::set_wall_clock(nullptr);
    state::set_current_language(state::AppLanguage::En);
}

// The desktop state is reset three times around a test: before TestApp is built, again once it is
// built in case its start-up changed a flag, and in the destructor. The destructor body runs while
// toasts and the TestApp base still exist.
struct DesktopApp : TestApp {
    desktop::toast::ScopedRecordingToaster toasts;

    explicit DesktopApp(std::vector<std::string> args = {"kelo_agent_desktop"}) : TestApp(prepare(std::move(args))) {
        reset_desktop_state();
    }
    ~DesktopApp() { reset_desktop_state(); }

    std::shared_ptr<host::HeadlessWindow> window(const std::string& label) {
        return backend->headless_window(core, label);
    }
    void set(const std::string& key, const std::string& value) { ASSERT_TRUE(state::kv_set(handle(), key, value).ok()); }
    // A failed read and a key without a value both come back as nullopt, so a test cannot tell
    // them apart through this helper.
    std::optional<std::string> stored(const std::string& key) {
        auto v = state::kv_get(handle(), key);
        return v ? *v : std::nullopt;
    }
    // Makes every later store operation fail: the database path is a folder.
    void break_store() {
        // The old file has to go first, because create_directories cannot make a folder where a
        // regular file stands. The -wal and -shm files beside it belong to the same SQLite
        // database and are removed with it; a file that does not exist is no error for remove.
        const std::string db = home + "/.kelo-agent/device.db";
        std::filesystem::remove(db);
        std::filesystem::remove(db + "-wal");
        std::filesystem::remove(db + "-shm");
        std::filesystem::create_directories(db);
    }
    // Runs the main thread until the companion window exists (it is created on the blocking pool).
    bool wait_for_pet() {
        return backend->run_until([this] { return core->window("pet") != nullptr; }, std::chrono::seconds(10));
    }
    // A companion window as the creation makes it, at once.
    void make_pet() { ASSERT_TRUE(handle().create_window(desktop::companion_window_definition({100, 100})).ok()); }
    std::vector<std::string> event_names(const std::string& label = "main") {
        std::vector<std::string> out;
        for (const auto& e : backend->events())
            if (e.label == label) out.push_back(e.event);
        return out;
    }
    std::vector<host::EmittedEvent> events_named(const std::string& name) {
        std::vector<host::EmittedEvent> out;
        for (const auto& e : backend->events())
            if (e.event == name) out.push_back(e);
        return out;
    }

private:
    // Called while the base's constructor argument is being evaluated, which is how the reset gets
    // in ahead of TestApp. It is static because no part of the object exists yet at that point.
    static std::vector<std::string> prepare(std::vector<std::string> args) {
        reset_desktop_state();
        return args;
    }
};

// Counts exact matches of level and whole message; a record that merely contains the text does not
// count.
inline std::size_t count_records(const log::ScopedCapture& capture, log::Level level, const std::string& message) {
    std::size_t n = 0;
    for (const auto& r : capture.records())
        if (r.level == level && r.message == message) ++n;
    return n;
}

}  // namespace kelo::testing
