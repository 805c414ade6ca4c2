// A program assembled on the headless host, with HOME and the XDG folders in a
// fresh temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "host/headless/headless.h"
#include "host/plugins/plugins.h"
#include "lib/lib.h"
#include "support/log.h"
#include "temp_dir.h"

namespace kelo::testing {

struct TestApp {
    // Declared first, so that the folder goes last, after the program that
    // may still write into it.
    TempDir home_dir;
    std::string home = home_dir.path();
    std::shared_ptr<host::ShellCore> core;
    host::HeadlessBackend* backend = nullptr;

    explicit TestApp(std::vector<std::string> args = {"kelo_agent_desktop"}, bool run_setup = true) {
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
        log::clear_sinks();
        auto b = std::make_unique<host::HeadlessBackend>();
        backend = b.get();
        core = app::assemble(std::move(b), std::move(args), app::StartOptions{false, true});
        core->run_listener = app::on_run_event;
        if (run_setup) {
            auto st = core->on_ready();
            EXPECT_TRUE(st.ok()) << st.error();
            backend->run_until_idle();
            backend->clear_events();
        }
    }
    ~TestApp() {
        // What the program queued on its start-at-login entry (the start's
        // refresh, the page's calls) ends with its test: it reads HOME, which
        // the next test sets again, and writes into this test's folder.
        if (core) {
            EXPECT_TRUE(host::plugins::autostart_wait_idle(handle(), std::chrono::seconds(60)))
                << "the start-at-login entry's operations did not end";
        }
        log::clear_sinks();
        core.reset();
    }
    host::ShellHandle handle() const { return host::ShellHandle(core); }

    // Sends a call from the main window and waits for its answer (the wait
    // only catches a call that never answers: a 50 MiB argument under the
    // sanitizers on a busy machine takes tens of seconds).
    std::shared_ptr<host::CallOutcome> call(const std::string& name, host::Payload payload = Value::object()) {
        auto out = backend->invoke(core, "main", name, std::move(payload));
        backend->run_until([&] { return out->done; }, std::chrono::seconds(120));
        return out;
    }
};

}  // namespace kelo::testing
