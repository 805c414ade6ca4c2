// The program assembled on the headless host in a scratch home, so that a
// benchmark sends its calls through the real dispatcher as the web user
// interface does.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "host/headless/headless.h"
#include "lib/lib.h"
#include "support/log.h"

namespace kelo::bench {

struct HeadlessApp {
    std::string home;
    std::shared_ptr<host::ShellCore> core;
    host::HeadlessBackend* backend = nullptr;

    HeadlessApp() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kelo-bench-XXXXXX").string();
        home = ::mkdtemp(tmpl.data());
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
        auto b = std::make_unique<host::HeadlessBackend>();
        backend = b.get();
        core = app::assemble(std::move(b), {"kelo_agent_desktop"}, app::StartOptions{false, true});
        core->run_listener = app::on_run_event;
        (void)core->on_ready();
        backend->run_until_idle();
        log::clear_sinks();
    }
    ~HeadlessApp() {
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    }
    std::shared_ptr<host::CallOutcome> call(const std::string& name, Value args) {
        auto out = backend->invoke(core, "main", name, std::move(args));
        backend->run_until([&] { return out->done; }, std::chrono::hours(1));
        return out;
    }
};

}  // namespace kelo::bench
