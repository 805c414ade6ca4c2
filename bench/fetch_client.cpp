// The bridge side of bench_fetch: a download through the fetch bridge on the
// headless host, read the way the page script reads it. Prints the bytes and
// the download's own time (request to last byte): "<bytes> <seconds>".
// It is a program of its own, so what is measured is the shell and not the
// benchmark's loopback server.
//
//   bench_fetch_client <url>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/headless/headless.h"
#include "lib/lib.h"
#include "support/log.h"

namespace {

using Clock = std::chrono::steady_clock;

// The bridge side: what the page script does, on the headless host.
int client(const std::string& url) {
    using namespace kelo;
    auto backend = std::make_unique<host::HeadlessBackend>();
    auto* headless = backend.get();
    auto core = app::assemble(std::move(backend), {"bench_fetch"}, app::StartOptions{false, true});
    log::set_min_level(log::Level::Warn);
    // The main window's document makes the requests, which go with it.
    context::WindowDefinition main_window;
    main_window.label = "main";
    if (auto made = host::ShellHandle(core).create_window(main_window); !made) {
        std::fprintf(stderr, "no main window: %s\n", made.error().c_str());
        std::_Exit(1);
    }
    auto call = [&](const std::string& name, Value args) {
        auto out = headless->invoke(core, "main", "plugin:cors-fetch|" + name, std::move(args));
        headless->run_until([&] { return out->done; }, std::chrono::minutes(5));
        if (!out->ok) {
            std::fprintf(stderr, "%s failed: %s\n", name.c_str(), out->value.dump().c_str());
            std::_Exit(1);
        }
        return std::move(out->value);
    };
    const auto t0 = Clock::now();
    const Value rid = call("fetch", Value{{"clientConfig", Value{{"method", "GET"}, {"url", url}}}});
    call("fetch_send", Value{{"rid", rid}});
    std::size_t bytes = 0;
    for (;;) {
        Value part = call("fetch_read_body", Value{{"rid", rid}});
        const auto& text = part["data"].get_ref<const std::string&>();
        std::size_t padding = 0;
        while (padding < text.size() && padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
        bytes += text.size() / 4 * 3 - padding;
        if (part["done"].get<bool>()) break;
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("%zu %.6f\n", bytes, secs);
    std::fflush(stdout);
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_fetch_client <url>\n");
        return 2;
    }
    return client(argv[1]);
}
