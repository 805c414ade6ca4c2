// libFuzzer target for the sessions delta on a seeded store: a failure leaves
// the store unchanged; a success leaves seq values 0..n-1.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "data_store/store.h"
#include "host/headless/headless.h"
#include "support/log.h"

namespace {

using namespace kelo;

struct Env {
    std::filesystem::path home;
    std::shared_ptr<host::ShellCore> core;
    host::ShellHandle h;
    // HOME is overridden on the core before the handle is made, so the store opened through it
    // lands in the fresh temporary directory and not in the user's own profile. mkdtemp replaces
    // the X characters in place, hence the writable string.
    Env() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kelo-fuzz-home-XXXXXX").string();
        home = ::mkdtemp(tmpl.data());
        core = std::make_shared<host::ShellCore>(context::AppContext{}, std::make_unique<host::HeadlessBackend>());
        core->set_env_override({{"HOME", home.string()}});
        h = host::ShellHandle(core);
        kelo::log::set_min_level(kelo::log::Level::Error);
    }
    // The profile goes when the run ends (libFuzzer exits normally at its
    // time limit); after a crash it stays, with the store that showed it.
    ~Env() {
        // Handle and core are let go before the directory they work in is deleted. The error_code
        // overload keeps a failed removal from throwing out of the destructor.
        h = host::ShellHandle();
        core.reset();
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    }
};

// Built on the first input and kept for the whole run, so all inputs share one profile directory.
Env& env() {
    static Env e;
    return e;
}

// Turns each row into one string with a bar after every column, so two states compare as plain
// vectors: id a, seq 0, msg_count 1 begins "a|0|1|". An SQL NULL is written as the word NULL.
std::vector<std::string> dump(const std::filesystem::path& db_path, const char* statement) {
    sqlite3* db = nullptr;
    std::vector<std::string> rows;
    sqlite3_open(db_path.c_str(), &db);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, statement, -1, &st, nullptr);
    while (st && sqlite3_step(st) == SQLITE_ROW) {
        std::string line;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            const auto* t = sqlite3_column_text(st, i);
            line += t ? reinterpret_cast<const char*>(t) : "NULL";
            line += '|';
        }
        rows.push_back(line);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& e = env();
    {
        // Every input starts by replacing all sessions with the same three, so a result does not
        // depend on earlier inputs. The inner scope drops this store object before the file is
        // read and the delta applied.
        auto db = state::open_account_store(e.h, "_pending");
        if (!db) std::abort();
        const auto seed = nlohmann::json::parse(
            R"({"state":{"sessions":[{"id":"a","messages":[1]},{"id":"b","messages":[1]},{"id":"c"}],
                "activeSessionId":"a","autoAccept":true},"version":1})");
        if (!state::replace_all_sessions(*db, seed)) std::abort();
    }
    const auto path = e.home / ".kelo-agent" / "accounts" / "_pending" / "data.db";
    const char* all = "SELECT id, seq, msg_count, data, updated_at FROM sessions ORDER BY id";
    // The snapshot includes updated_at, so a refused delta may not even touch a timestamp.
    const auto rows_before = dump(path, all);
    const auto meta_before = dump(path, "SELECT key, value FROM meta ORDER BY key");
    auto r = state::apply_sessions_delta(e.h, std::string(reinterpret_cast<const char*>(data), size));
    if (!r) {
        if (dump(path, all) != rows_before) std::abort();
        if (dump(path, "SELECT key, value FROM meta ORDER BY key") != meta_before) std::abort();
    } else {
        // Ordered by seq, the rows must read "0|", "1|", "2|" and so on; a gap or a duplicate
        // shifts a row away from its index. An empty table passes.
        auto seqs = dump(path, "SELECT seq FROM sessions ORDER BY seq");
        for (std::size_t i = 0; i < seqs.size(); ++i)
            if (seqs[i] != std::to_string(i) + "|") std::abort();
    }
    return 0;
}
