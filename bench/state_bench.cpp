// Sessions save, load and a one-session delta through the store layer, beside
// raw SQLite running the same statements on pre-built rows in the same program.
//   ./build/bench_state --benchmark_filter=200   (200 sessions of 50 KB)
//   ./build/bench_state --benchmark_filter=2000  (2,000 sessions of 100 KB)
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>

#include "data_store/state.h"
#include "data_store/store.h"
#include "host/headless/headless.h"
#include "support/log.h"

namespace {

using namespace kelo;
namespace fs = std::filesystem;

// Test data built before any timing: the same sessions once as a single JSON text for the store
// and once as separate rows for raw SQLite.
struct Corpus {
    std::string snapshot;                 // the full save's argument
    std::vector<std::pair<std::string, std::string>> rows;  // id, compact data
    // A delta that upserts the first session, deletes nothing and lists the full order of ids.
    std::string one_delta;
};

// Sessions as the web user interface sends them: members in its own order,
// not sorted, so a save has to reorder them.
Corpus make_corpus(int n, std::size_t bytes) {
    using ordered = nlohmann::ordered_json;
    Corpus c;
    ordered sessions = ordered::array();
    for (int i = 0; i < n; ++i) {
        // The filler needs no JSON escapes, so the snapshot is only a little larger than n times
        // bytes: about 10 MB for 200 sessions of 50 KB and 205 MB for 2,000 of 100 KB.
        ordered message = {{"text", std::string(bytes, 'x')}, {"role", "user"}, {"ts", 1734000000000 + i}};
        ordered s = {{"id", "session-" + std::to_string(i)},
                     {"title", "t"},
                     {"messages", ordered::array({message})},
                     {"createdAt", 1734000000000 + i}};
        // Parsing into the plain json type sorts the members by key, and dump writes them
        // compactly. Doing it here keeps that work out of the raw SQLite times. It must come
        // before s is moved away below.
        c.rows.emplace_back(s["id"], nlohmann::json::parse(s.dump()).dump());
        sessions.push_back(std::move(s));
    }
    ordered order = ordered::array();
    for (int i = 0; i < n; ++i) order.push_back("session-" + std::to_string(i));
    // Copies the first session, so this has to stay ahead of the snapshot, which moves the whole
    // array out.
    c.one_delta = ordered{{"upserts", ordered::array({sessions[0]})},
                          {"deletedIds", ordered::array()},
                          {"order", order},
                          {"meta", {{"activeSessionId", "session-0"}, {"autoAccept", false}, {"version", 2}}}}
                      .dump();
    c.snapshot = ordered{{"version", 1}, {"state", {{"sessions", std::move(sessions)}, {"activeSessionId", "session-0"}}}}
                     .dump();
    return c;
}

// A temporary home directory for one benchmark run, with a headless shell core whose HOME points
// at it.
struct Home {
    fs::path dir;
    std::shared_ptr<host::ShellCore> core;
    host::ShellHandle h;
    Home() {
        // mkdtemp overwrites the six X characters in place, so the template must be a writable
        // string.
        std::string tmpl = (fs::temp_directory_path() / "kelo-bench-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        core = std::make_shared<host::ShellCore>(context::AppContext{}, std::make_unique<host::HeadlessBackend>());
        core->set_env_override({{"HOME", dir.string()}});
        h = host::ShellHandle(core);
        // Raises the log threshold so that lower-level messages do not add to the measured work.
        kelo::log::set_min_level(kelo::log::Level::Error);
    }
    // The body runs before the members are destroyed, so the core still exists while the directory
    // is removed.
    ~Home() { fs::remove_all(dir); }
};

// Each corpus is built on first use and then shared by all benchmarks. With only the 200 size
// selected, the large one is never made. Any size other than 200 gets the large corpus.
const Corpus& corpus(int n) {
    static Corpus small = make_corpus(200, 50 * 1024);
    if (n == 200) return small;
    static Corpus large = make_corpus(2000, 100 * 1024);
    return large;
}

// ---- ours ----

void BM_Ours_Save(benchmark::State& st) {
    const auto& c = corpus(static_cast<int>(st.range(0)));
    // One home serves all iterations, so the first save meets an empty directory and later ones
    // meet the sessions already saved.
    Home home;
    for (auto _ : st)
        if (!state::save_sessions_job(home.h, c.snapshot)) st.SkipWithError("save failed");
    // Counts the snapshot's bytes, as the raw save does, so the two throughputs share one basis.
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * c.snapshot.size()));
}

void BM_Ours_Load(benchmark::State& st) {
    const auto& c = corpus(static_cast<int>(st.range(0)));
    Home home;
    (void)state::save_sessions_job(home.h, c.snapshot);
    for (auto _ : st) {
        auto r = state::read_sessions_snapshot(home.h);
        // Keeps the compiler from dropping a result that nothing else reads.
        benchmark::DoNotOptimize(r);
    }
}

// The store is filled untimed. Each iteration then applies the same delta, whose session is
// already stored, so the number of sessions stays the same.
void BM_Ours_OneSessionDelta(benchmark::State& st) {
    const auto& c = corpus(static_cast<int>(st.range(0)));
    Home home;
    (void)state::save_sessions_job(home.h, c.snapshot);
    for (auto _ : st)
        if (!state::apply_sessions_delta(home.h, c.one_delta)) st.SkipWithError("delta failed");
}

// ---- raw SQLite, same statements, rows already serialised ----

sqlite3* raw_open(const fs::path& p) {
    sqlite3* db = nullptr;
    sqlite3_open(p.c_str(), &db);
    sqlite3_busy_timeout(db, 5000);
    // The tables are created only if absent, so opening an existing file again leaves its rows
    // alone.
    sqlite3_exec(db, "PRAGMA journal_mode='WAL';"
                     "CREATE TABLE IF NOT EXISTS sessions (id TEXT PRIMARY KEY, seq INTEGER NOT NULL, msg_count INTEGER NOT NULL,"
                     " data TEXT NOT NULL, updated_at INTEGER NOT NULL);"
                     "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);",
                 nullptr, nullptr, nullptr);
    return db;
}

// Replaces all sessions and writes the meta values in one transaction. Without it each insert
// would commit on its own, and the time would mostly measure commits.
void raw_save(sqlite3* db, const Corpus& c) {
    sqlite3_exec(db, "BEGIN IMMEDIATE; DELETE FROM sessions;", nullptr, nullptr, nullptr);
    std::int64_t i = 0;
    for (const auto& [id, data] : c.rows) {
        sqlite3_stmt* st = nullptr;
        // The statement is prepared and finalized for each row, so that cost is part of the raw
        // time.
        sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO sessions (id, seq, msg_count, data, updated_at) VALUES (?1, ?2, ?3, ?4, ?5)", -1, &st, nullptr);
        // SQLITE_STATIC tells SQLite not to copy the text. That holds because the corpus outlives
        // the statement.
        sqlite3_bind_text(st, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
        // The row's position becomes seq, which the load sorts by to restore the order.
        sqlite3_bind_int64(st, 2, i++);
        sqlite3_bind_int64(st, 3, 1);
        sqlite3_bind_text(st, 4, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
        sqlite3_bind_int64(st, 5, 1);
        sqlite3_step(st);
        sqlite3_finalize(st);
    }
    for (const char* kv : {"INSERT OR REPLACE INTO meta VALUES ('activeSessionId','session-0')",
                           "INSERT OR REPLACE INTO meta VALUES ('autoAccept','false')",
                           "INSERT OR REPLACE INTO meta VALUES ('version','1')"})
        sqlite3_exec(db, kv, nullptr, nullptr, nullptr);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

void BM_Raw_Save(benchmark::State& st) {
    const auto& c = corpus(static_cast<int>(st.range(0)));
    Home home;
    for (auto _ : st) {
        // Opening and closing are timed too. Closing the last connection also checkpoints the
        // write-ahead log into the database file.
        sqlite3* db = raw_open(home.dir / "raw.db");
        raw_save(db, c);
        sqlite3_close(db);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * c.snapshot.size()));
}

void BM_Raw_Load(benchmark::State& st) {
    const auto& c = corpus(static_cast<int>(st.range(0)));
    Home home;
    {
        // Fills the file once, untimed, and closes it, so the timed loads start from a finished
        // database.
        sqlite3* db = raw_open(home.dir / "raw.db");
        raw_save(db, c);
        sqlite3_close(db);
    }
    for (auto _ : st) {
        sqlite3* db = raw_open(home.dir / "raw.db");
        sqlite3_stmt* q = nullptr;
        sqlite3_prepare_v2(db, "SELECT id, data FROM sessions ORDER BY seq", -1, &q, nullptr);
        // Assembles the snapshot text by hand. Each row already holds compact JSON and is pasted
        // in without parsing, with commas between rows only.
        std::string out = "{\"state\":{\"activeSessionId\":\"session-0\",\"autoAccept\":false,\"sessions\":[";
        bool first = true;
        while (sqlite3_step(q) == SQLITE_ROW) {
            if (!first) out += ',';
            first = false;
            // The column's memory is valid only until the next step, so the text is copied at
            // once.
            out.append(reinterpret_cast<const char*>(sqlite3_column_text(q, 1)), sqlite3_column_bytes(q, 1));
        }
        out += "]},\"version\":1}";
        sqlite3_finalize(q);
        sqlite3_close(db);
        benchmark::DoNotOptimize(out);
    }
}

}  // namespace

// Every benchmark runs a fixed five iterations, three times over, and reports only aggregates such
// as mean and median. The argument is the number of sessions and picks the corpus.
BENCHMARK(BM_Raw_Save)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_Ours_Save)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_Raw_Load)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_Ours_Load)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_Ours_OneSessionDelta)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK_MAIN();
