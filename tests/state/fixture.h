// A headless shell whose HOME and XDG folders point into a fresh temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "data_store/state.h"
#include "data_store/store.h"
#include "host/headless/headless.h"
#include "support/log.h"

namespace kelo::test {

namespace fs = std::filesystem;

inline fs::path make_temp_dir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string that outlives the call.
    std::string tmpl = (fs::temp_directory_path() / "kelo-state-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    if (!p) throw std::runtime_error("mkdtemp failed");
    return fs::path(p);
}

inline std::shared_ptr<host::ShellCore> make_core(const fs::path& home) {
    auto core = std::make_shared<host::ShellCore>(context::AppContext{}, std::make_unique<host::HeadlessBackend>());
    // Tests look for the key folder under home/.local/share, so the XDG names are overridden with
    // no value instead of a path.
    core->set_env_override({{"HOME", home.string()},
                            {"XDG_CONFIG_HOME", std::nullopt},
                            {"XDG_DATA_HOME", std::nullopt}});
    return core;
}

// Runs SQL straight on a database file; returns the rows as "a|b" lines.
inline std::vector<std::string> sql(const fs::path& db_path, const std::string& statement) {
    sqlite3* db = nullptr;
    std::vector<std::string> rows;
    // sqlite3_open creates a missing database, so a wrong path usually shows up as a missing table
    // in the statement below, not as a failure here.
    if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) {
        // SQLite hands out a handle even when opening fails, and it still has to be closed.
        sqlite3_close(db);
        ADD_FAILURE() << "cannot open " << db_path;
        return rows;
    }
    // Waits up to five seconds for a lock held by another connection, such as the shell's own,
    // before giving up.
    sqlite3_busy_timeout(db, 5000);
    char* msg = nullptr;
    // Called once per row. It captures nothing, so it converts to the C function pointer SQLite
    // expects, and the result vector travels through the void pointer. Returning non-zero would
    // stop the query.
    auto cb = [](void* out, int n, char** vals, char**) {
        std::string line;
        for (int i = 0; i < n; ++i) {
            if (i) line += "|";
            line += vals[i] ? vals[i] : "NULL";
        }
        static_cast<std::vector<std::string>*>(out)->push_back(line);
        return 0;
    };
    if (sqlite3_exec(db, statement.c_str(), cb, &rows, &msg) != SQLITE_OK) {
        ADD_FAILURE() << "sql failed: " << (msg ? msg : "") << " in " << statement;
        sqlite3_free(msg);
    }
    sqlite3_close(db);
    return rows;
}

// Creates parent folders as needed and replaces the content of an existing file.
inline void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << text;
}

inline std::string read_file(const fs::path& p) {
    // A file that cannot be opened reads as an empty string, not as a failure.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives each test its own home, core and handle. Suites use it through aliases, which change the
// suite name but not the fixture.
class StateTest : public ::testing::Test {
protected:
    void SetUp() override {
        home = make_temp_dir();
        core = make_core(home);
        h = host::ShellHandle(core);
    }
    void TearDown() override {
        std::error_code ec;
        // Adds the owner's rights on home itself, not on what is inside. A test that locks a
        // subfolder must unlock it, or the removal fails silently, as errors go to ec.
        fs::permissions(home, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(home, ec);
    }
    fs::path data_dir() const { return home / ".kelo-agent"; }
    fs::path device_db() const { return data_dir() / "device.db"; }
    fs::path account_db(const std::string& key) const { return data_dir() / "accounts" / key / "data.db"; }
    fs::path pending_db() const { return account_db("_pending"); }

    // Saves through the blocking job of save_sessions; the error text or "".
    std::string save(const std::string& data) {
        auto r = state::save_sessions(h, data);
        return r ? "" : r.error();
    }
    std::string delta(const std::string& data) {
        auto r = state::save_sessions_delta(h, data);
        return r ? "" : r.error();
    }
    std::string load() {
        auto r = state::load_sessions(h);
        // The prefix keeps an error text apart from loaded data, since both come back as a string.
        if (!r) return "ERR:" + r.error();
        return r->get<std::string>();
    }

    fs::path home;
    std::shared_ptr<host::ShellCore> core;
    host::ShellHandle h;
};

}  // namespace kelo::test
