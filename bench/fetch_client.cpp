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
#include <filesystem>
#include <string>

#include "bench/agent_tools/headless_app.h"
#include "support/log.h"

namespace {

using Clock = std::chrono::steady_clock;

// The bridge side: what the page script does, from the main window's
// document on the headless host (a fetch request belongs to the document
// that sent it).
int client(const std::string& url) {
    using namespace kelo;
    bench::HeadlessApp app;
    log::set_min_level(log::Level::Warn);
    auto call = [&](const std::string& name, Value args) {
        auto out = app.call("plugin:cors-fetch|" + name, std::move(args));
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
    // The scratch home goes; the rest of the program's end is not waited for.
    std::error_code ec;
    std::filesystem::remove_all(app.home, ec);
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
