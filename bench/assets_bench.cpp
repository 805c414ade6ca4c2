// Lookup plus brotli decoding of one embedded asset of 1 MB and of 10 MB.
// `--dump-dir=DIR` also writes the compressed bytes of both assets there
// (asset-1mb.br, asset-10mb.br), for the side-by-side run with `brotli -d`
// in assets_vs_brotli.sh.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "context/assets.h"
#include "tools/embed_assets/builder.h"

namespace {

// Text shaped like a minified script bundle: identifiers, numbers, punctuation.
std::string script_like(std::size_t size, unsigned seed) {
    // The same seed gives the same text on each run of one build, so timings from separate runs
    // are over the same input.
    static const char* words[] = {"function", "return", "const", "let", "this", "props", "state", "useEffect",
                                  "createElement", "undefined", "null", "true", "false", "Promise", "then",
                                  "async", "await", "export", "import", "default", "length", "push", "map"};
    static const char* punct[] = {"(", ")", "{", "}", ";", ",", ".", "=", "=>", "&&", "||", "?", ":", "[", "]"};
    std::mt19937 rng(seed);
    std::string s;
    // The loop passes size by less than one token, and the longest token, "createElement", is 13
    // characters, so the 32 spare bytes rule out a reallocation.
    s.reserve(size + 32);
    while (s.size() < size) {
        switch (rng() % 4) {
            case 0: s += words[rng() % (sizeof words / sizeof *words)]; break;
            case 1: s += std::to_string(rng() % 100000); break;
            case 2: s += "_" + std::string(1, static_cast<char>('a' + rng() % 26)) + std::to_string(rng() % 999); break;
            default: s += punct[rng() % (sizeof punct / sizeof *punct)];
        }
    }
    // The last token may run past the end, so the text is cut to exactly the size asked for.
    s.resize(size);
    return s;
}

struct Fixture {
    kelo::context::AssetTable table;
    Fixture() {
        std::vector<kelo::embed::SourceFile> files = {
            {"/index.html", "<!doctype html>"},
            {"/assets/one-MB000001.js", script_like(1 << 20, 1)},
            {"/assets/ten-MB000010.js", script_like(10 << 20, 2)},
        };
        kelo::embed::BuildOptions options;  // quality 11, as the build embeds
        auto bytes = kelo::embed::build_asset_table(files, options);
        if (!bytes) std::abort();
        table = std::move(*kelo::context::AssetTable::from_bytes(std::move(*bytes)));
    }
};

// Built on the first call and then shared by both benchmarks and the dump, so the slow compression
// happens once.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void lookup(benchmark::State& state, const char* key) {
    // Taken before the loop, so that building the table is not part of the timing.
    const auto& t = fixture().table;
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto a = t.lookup_asset(key);
        if (!a) state.SkipWithError("absent");
        // SkipWithError does not leave the loop body, so an absent asset must not be dereferenced
        // here and counts as 0 bytes.
        bytes = a ? a->size() : 0;
        benchmark::DoNotOptimize(a);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

}  // namespace

// The key must match one in Fixture exactly, or the run is reported as "absent".
BENCHMARK_CAPTURE(lookup, asset_1mb, "/assets/one-MB000001.js")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(lookup, asset_10mb, "/assets/ten-MB000010.js")->Unit(benchmark::kMillisecond);

// Our own option is handled and removed before the benchmark library reads the arguments; the
// benchmarks still run after a dump.
int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        // 11 is the length of "--dump-dir=", so the folder starts at argv[i] + 11.
        if (std::strncmp(argv[i], "--dump-dir=", 11) != 0) continue;
        const std::string dir = argv[i] + 11;
        for (const auto& a : fixture().table.list_assets()) {
            const char* name = a.key == "/assets/one-MB000001.js" ? "asset-1mb.br"
                               : a.key == "/assets/ten-MB000010.js" ? "asset-10mb.br" : nullptr;
            if (!name) continue;
            std::ofstream(dir + "/" + name, std::ios::binary).write(a.compressed.data(),
                                                                   static_cast<std::streamsize>(a.compressed.size()));
        }
        // Closes the gap: with the option at index 1 of 3 arguments, argv[2] moves to 1 and argc
        // becomes 2.
        for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
        --argc;
        break;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
