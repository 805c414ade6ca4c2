#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <atomic>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "file_ops/file_frame.h"
#include "file_ops/write_notes.h"
#include "fixture.h"
#include "tests/core/wait.h"

namespace kelo::test {
namespace {

// The user a start runs as when a case needs permissions to bind (root's
// are not).
constexpr uid_t kNobody = 65534;

class Migration : public StateTest {
protected:
    fs::path legacy() const { return home / ".config" / "ai.velnor.kelo-agent"; }
    void put(const std::string& name, const std::string& text) { write_file(legacy() / name, text); }
    void put_all() {
        put("window-state.json", "{\"width\": 900, \"height\": 700}  \n");
        put("close-notice-state.json", "{\"close_action\":\"quit\"}");
        put("app-auth.json", R"({"token":"legacy-secret-token","user":"u1"})");
        put("app-language.json", R"({"language":"de","explicit":true})");
        put("install-id.json", R"({"install_id":"  id-1 "})");
        put("sessions.json", R"([{"id":"s1","messages":[1]},{"title":"no id"}])");
    }
    std::optional<std::string> get(const std::string& key) { return *state::kv_get(h, key); }
    std::vector<std::string> messages(const log::ScopedCapture& cap) {
        std::vector<std::string> out;
        for (const auto& r : cap.records()) out.push_back(r.message);
        return out;
    }

    // What one start did in a child process: whether it ended by itself
    // within the deadline, how, and its log records as "LEVEL message".
    struct Start {
        bool ended = false;
        int status = 0;
        std::vector<std::string> records;
    };
    // One start's file steps (what a write cut short left goes, then the
    // migration) in a child process, so that a start that blocks or is
    // killed does not take the test with it. `before` runs in the child
    // first (a hook that kills it at a write's step, say); with `as_nobody`
    // the child runs as an unprivileged user, and owns the home. After the
    // start the child waits for the removal of what writes cut short left
    // (or runs `after`), and fails when that does not come.
    Start start_in_child(const std::function<void()>& before = {}, bool as_nobody = false,
                         const std::function<bool()>& after = {}) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe failed";
            return {};
        }
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(fds[0]);
            if (as_nobody) {
                for (const auto& e : fs::recursive_directory_iterator(home))
                    (void)!::lchown(e.path().c_str(), kNobody, kNobody);
                if (::chown(home.c_str(), kNobody, kNobody) != 0 || ::setgid(kNobody) != 0 ||
                    ::setuid(kNobody) != 0)
                    ::_exit(90);
            }
            log::ScopedCapture cap;
            if (before) before();
            state::clear_unfinished_writes(h);
            state::migrate_legacy_json(h);
            const bool waited = after ? after() : file_ops::wait_for_unfinished_writes(std::chrono::seconds(60));
            std::string out;
            for (const auto& r : cap.records()) out += fmt::format("{} {}\n", log::level_name(r.level), r.message);
            (void)!::write(fds[1], out.data(), out.size());
            ::_exit(waited ? 0 : 3);
        }
        ::close(fds[1]);
        Start run;
        run.ended = kelo::testing::wait_until([&] { return ::waitpid(child, &run.status, WNOHANG) == child; },
                                              std::chrono::seconds(60));
        if (!run.ended) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &run.status, 0);
        }
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
        ::close(fds[0]);
        for (std::size_t at = 0; at < out.size();) {
            const auto eol = out.find('\n', at);
            run.records.push_back(out.substr(at, eol - at));
            at = eol + 1;
        }
        return run;
    }
    static bool exited_cleanly(const Start& run) { return run.ended && WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0; }
    static std::size_t count_prefix(const std::vector<std::string>& records, const std::string& prefix) {
        std::size_t n = 0;
        for (const auto& r : records) n += r.rfind(prefix, 0) == 0;
        return n;
    }
    // The names in a folder that a write cut short could leave: its hidden
    // names, and anything else that is not in `expected`.
    static std::vector<std::string> strays(const fs::path& folder, const std::vector<std::string>& expected) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(folder)) {
            const std::string name = e.path().filename().string();
            if (std::find(expected.begin(), expected.end(), name) == expected.end()) out.push_back(name);
        }
        return out;
    }
    // What a folder holds, all the way down without following a link: each
    // name with its kind, and a file's bytes or a link's target.
    static std::map<std::string, std::string> snapshot(const fs::path& folder) {
        std::map<std::string, std::string> out;
        std::error_code ec;
        if (!fs::is_directory(fs::symlink_status(folder, ec))) return out;
        for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
            const auto st = it->symlink_status();
            const std::string name = it->path().lexically_relative(folder).string();
            if (fs::is_symlink(st)) out[name] = "link to " + fs::read_symlink(it->path()).string();
            else if (fs::is_regular_file(st)) out[name] = "file: " + read_file(it->path());
            else if (fs::is_directory(st)) out[name] = "folder";
            else out[name] = "other";
        }
        return out;
    }
    // Leaves what a write killed between its link and its rename leaves: a
    // hidden name beside `file` and its note in the start's notes folder
    // (where it can keep one). Answers the hidden name.
    std::string leave_hidden_name(const fs::path& file) {
        const auto before = snapshot(file.parent_path());
        const pid_t child = ::fork();
        if (child == 0) {
            file_ops::keep_write_notes_in((data_dir() / "unfinished-writes").string());
            file_ops::ScopedWriteStepHook hook([](file_ops::WriteStep step) {
                if (step == file_ops::WriteStep::Rename) ::raise(SIGKILL);
            });
            (void)file_ops::write_whole_file(file.string(), "new text");
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the write was not killed at its rename";
        std::string hidden;
        for (const auto& [name, what] : snapshot(file.parent_path()))
            if (!before.count(name)) hidden = name;
        EXPECT_TRUE(file_ops::is_hidden_name(hidden)) << "the killed write left no hidden name: " << hidden;
        return hidden;
    }
};

const std::vector<std::string> kLegacyFiles = {"window-state.json", "app-auth.json",   "app-language.json",
                                               "install-id.json",   "sessions.json",   "close-notice-state.json"};

TEST_F(Migration, NoLegacyFolderRunsOnceThenNeverAgain) {
    log::ScopedCapture cap;
    state::migrate_legacy_json(h);
    EXPECT_EQ(messages(cap), (std::vector<std::string>{"[data-store] legacy migration started (stage 0 -> 2)",
                                                       "[data-store] legacy migration completed"}));
    EXPECT_EQ(get("migrated"), "2");
    EXPECT_EQ(sql(device_db(), "SELECT key FROM kv"), std::vector<std::string>{"migrated"});
    cap.sink().clear();
    put_all();
    state::migrate_legacy_json(h);
    EXPECT_TRUE(cap.records().empty());
    EXPECT_FALSE(get("window_state").has_value());
}

TEST_F(Migration, AllSixFiles) {
    put_all();
    log::ScopedCapture cap;
    state::migrate_legacy_json(h);
    EXPECT_EQ(get("window_state"), "{\"width\": 900, \"height\": 700}  \n");
    EXPECT_EQ(get("close_notice"), "{\"close_action\":\"quit\"}");
    EXPECT_EQ(get("language"), R"({"language":"de","explicit":true})");
    EXPECT_EQ(get("install_id"), "  id-1 ");
    EXPECT_EQ(*state::get_stored_token(h), "legacy-secret-token");
    EXPECT_EQ(get("migrated"), "2");
    EXPECT_EQ(sql(pending_db(), "SELECT id, seq, msg_count FROM sessions"), std::vector<std::string>{"s1|0|1"});
    EXPECT_EQ(sql(pending_db(), "SELECT value FROM meta WHERE key='version'"), std::vector<std::string>{"0"});
    for (const char* m : {"[data-store] migrated window-state.json", "[data-store] migrated close-notice-state.json",
                          "[data-store] migrated token, \xE2\x80\xA6(len=19)", "[data-store] migrated language preference",
                          "[data-store] migrated install id",
                          "[data-store] migrated 2 session(s) (1 non-empty) to pending store",
                          "[data-store] legacy migration completed"})
        EXPECT_TRUE(cap.contains(log::Level::Info, m)) << m;
    EXPECT_TRUE(cap.contains(log::Level::Warn, "[data-store] skipped a session without id during save"));
    // The clear-text token is gone from the legacy file; its other members stay.
    EXPECT_EQ(read_file(legacy() / "app-auth.json"), R"({"user":"u1"})");
    for (const auto& m : messages(cap)) EXPECT_EQ(m.find("legacy-secret"), std::string::npos) << m;
}

TEST_F(Migration, StageOneTakesOnlyWindowFiles) {
    put_all();
    ASSERT_TRUE(state::kv_set(h, "migrated", "1").ok());
    state::migrate_legacy_json(h);
    EXPECT_TRUE(get("window_state").has_value());
    EXPECT_TRUE(get("close_notice").has_value());
    for (const char* k : {"language", "install_id", "current_token"}) EXPECT_FALSE(get(k).has_value()) << k;
    EXPECT_FALSE(fs::exists(pending_db()));
    EXPECT_EQ(get("migrated"), "2");
}

TEST_F(Migration, UnrecognisedStageRunsEverything) {
    put_all();
    ASSERT_TRUE(state::kv_set(h, "migrated", " 2").ok());
    log::ScopedCapture cap;
    state::migrate_legacy_json(h);
    EXPECT_TRUE(cap.contains(log::Level::Info, "[data-store] legacy migration started (stage  2 -> 2)"));
    EXPECT_TRUE(get("install_id").has_value());
}

TEST_F(Migration, ShapesThatAreSkipped) {
    put("window-state.json", "not json");
    put("close-notice-state.json", "42");
    put("app-auth.json", R"({"token":""})");
    put("app-language.json", "\xEF\xBB\xBF{\"language\":\"de\"}");
    put("install-id.json", R"({"install_id":5})");
    put("sessions.json", "[]");
    log::ScopedCapture cap;
    state::migrate_legacy_json(h);
    EXPECT_FALSE(get("window_state").has_value());
    EXPECT_EQ(get("close_notice"), "42");
    EXPECT_FALSE(get("current_token").has_value());
    EXPECT_FALSE(get("language").has_value());
    EXPECT_FALSE(get("install_id").has_value());
    EXPECT_TRUE(cap.contains(log::Level::Info, "[data-store] legacy sessions.json empty, nothing to migrate"));
    EXPECT_FALSE(fs::exists(pending_db()));
    EXPECT_EQ(read_file(legacy() / "app-auth.json"), R"({"token":""})");
}

TEST_F(Migration, SessionsFileVariants) {
    struct Case {
        std::string text;
        std::string record;  // expected Info or Warn record prefix
        bool store;
    };
    const std::vector<Case> cases = {
        {"{}", "[data-store] legacy sessions.json empty, nothing to migrate", false},
        {"{oops", "[data-store] legacy sessions.json unreadable, skipped: ", false},
        {R"({"state":5,"version":4})", "[data-store] migrated 0 session(s) (0 non-empty) to pending store", true},
    };
    for (const auto& c : cases) {
        fs::remove_all(data_dir());
        put("sessions.json", c.text);
        log::ScopedCapture cap;
        state::migrate_legacy_json(h);
        bool seen = false;
        for (const auto& m : messages(cap)) seen = seen || m.rfind(c.record, 0) == 0;
        EXPECT_TRUE(seen) << c.text;
        EXPECT_EQ(fs::exists(pending_db()), c.store) << c.text;
        EXPECT_EQ(get("migrated"), "2");
    }
    EXPECT_EQ(sql(pending_db(), "SELECT key, value FROM meta ORDER BY key"),
              (std::vector<std::string>{"activeSessionId|", "autoAccept|false", "version|4"}));
}

// A run after an unrecorded one only fills what is missing.
TEST_F(Migration, RerunKeepsNewerValues) {
    put_all();
    ASSERT_TRUE(state::kv_set(h, "language", R"({"language":"ja","explicit":true})").ok());
    ASSERT_TRUE(state::set_stored_token(h, "newer-token").ok());
    ASSERT_EQ(save(R"({"state":{"sessions":[{"id":"kept","messages":[1]}]},"version":8})"), "");
    state::migrate_legacy_json(h);
    EXPECT_EQ(get("language"), R"({"language":"ja","explicit":true})");
    EXPECT_EQ(*state::get_stored_token(h), "newer-token");
    EXPECT_EQ(sql(pending_db(), "SELECT id FROM sessions"), std::vector<std::string>{"kept"});
    EXPECT_EQ(get("install_id"), "  id-1 ");  // was absent
    // The store holds another token: the legacy file keeps its own.
    EXPECT_EQ(read_file(legacy() / "app-auth.json"), R"({"token":"legacy-secret-token","user":"u1"})");
}

// The legacy token leaves its file only when the store holds that very token
// sealed; otherwise the file stays byte for byte as it was.
TEST_F(Migration, LegacyTokenIsRemovedOnlyOnceItIsStoredSealed) {
    const std::string legacy_text = "{\"user\":\"u1\",\n  \"token\": \"legacy-secret-token\"}";
    enum class Stored { None, SealedSame, SealedOther, ClearSame, ClearOther, Unsealable };
    struct Case {
        const char* name;
        Stored stored;
        bool removed;
        std::optional<std::string> token_after;  // what get_stored_token answers afterwards
    };
    const Case cases[] = {
        {"none", Stored::None, true, "legacy-secret-token"},
        {"sealed, the same", Stored::SealedSame, true, "legacy-secret-token"},
        {"sealed, another", Stored::SealedOther, false, "newer-token"},
        {"clear, the same", Stored::ClearSame, false, "legacy-secret-token"},
        {"clear, another", Stored::ClearOther, false, "newer-token"},
        {"cannot be unsealed", Stored::Unsealable, false, std::nullopt},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(state::kv_delete(h, "current_token").ok());
        ASSERT_TRUE(state::kv_delete(h, "migrated").ok());
        put("app-auth.json", legacy_text);
        switch (c.stored) {
            case Stored::None: break;
            case Stored::SealedSame: ASSERT_TRUE(state::set_stored_token(h, "legacy-secret-token").ok()); break;
            case Stored::SealedOther: ASSERT_TRUE(state::set_stored_token(h, "newer-token").ok()); break;
            case Stored::ClearSame: ASSERT_TRUE(state::kv_set(h, "current_token", "legacy-secret-token").ok()); break;
            case Stored::ClearOther: ASSERT_TRUE(state::kv_set(h, "current_token", "newer-token").ok()); break;
            case Stored::Unsealable: {
                ASSERT_TRUE(state::set_stored_token(h, "legacy-secret-token").ok());
                std::string sealed = *get("current_token");
                sealed[sealed.size() - 3] = sealed[sealed.size() - 3] == 'A' ? 'B' : 'A';
                ASSERT_TRUE(state::kv_set(h, "current_token", sealed).ok());
                break;
            }
        }
        const auto before = get("current_token");
        state::migrate_legacy_json(h);
        if (c.stored != Stored::None) {
            EXPECT_EQ(get("current_token"), before) << c.name << ": the stored token is kept";
        }
        EXPECT_EQ(read_file(legacy() / "app-auth.json"), c.removed ? R"({"user":"u1"})" : legacy_text) << c.name;
        const auto answer = *state::get_stored_token(h);
        if (c.token_after) {
            EXPECT_EQ(answer, *c.token_after) << c.name;
        } else {
            EXPECT_EQ(answer, nullptr) << c.name;
        }
    }
}

// A legacy file that is not a regular file, or cannot be read whole within
// the bound, is passed over without blocking: one Warn record names it and
// why, every other file is still migrated, the flag is written, and nothing
// of the legacy folder changes.
TEST_F(Migration, FilesThatCannotBeReadArePassedOverWithoutBlocking) {
    struct Case {
        std::string name;
        std::string file;
        std::function<void(const fs::path&)> make;  // puts the file in its place
        std::string why;
        bool as_nobody = false;  // the permission must bind the start
        // What the case's file is afterwards (its kind, bytes), or "" when it is as made.
        std::function<std::string(const fs::path&)> unchanged = {};
    };
    const auto fifo = [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << std::strerror(errno); };
    const auto is_fifo = [](const fs::path& p) {
        return fs::is_fifo(fs::symlink_status(p)) ? std::string() : std::string("no longer a FIFO");
    };
    const auto link_to = [](const char* target) {
        return [target](const fs::path& p) { fs::create_symlink(target, p); };
    };
    const auto still_link_to = [](const char* target) {
        return [target](const fs::path& p) {
            return fs::is_symlink(fs::symlink_status(p)) && fs::read_symlink(p) == target ? std::string()
                                                                                            : std::string("link changed");
        };
    };
    const std::string kFifo = "not a regular file but a FIFO";
    std::vector<Case> cases;
    for (const auto& file : kLegacyFiles) cases.push_back({"a FIFO as " + file, file, fifo, kFifo, false, is_fifo});
    cases.push_back({"a link to /dev/zero", "sessions.json", link_to("/dev/zero"),
                     "not a regular file but a character device", false, still_link_to("/dev/zero")});
    cases.push_back({"a link to /dev/urandom", "sessions.json", link_to("/dev/urandom"),
                     "not a regular file but a character device", false, still_link_to("/dev/urandom")});
    cases.push_back({"a folder", "sessions.json",
                     [](const fs::path& p) { fs::create_directories(p / "inside"); }, "Is a directory (os error 21)",
                     false, [](const fs::path& p) {
                         return fs::is_directory(p / "inside") ? std::string() : std::string("folder changed");
                     }});
    cases.push_back({"a socket", "app-auth.json",
                     [](const fs::path& p) {
                         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                         sockaddr_un addr{};
                         addr.sun_family = AF_UNIX;
                         std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
                         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << p;
                         ::close(fd);
                     },
                     "No such device or address (os error 6)", false, [](const fs::path& p) {
                         return fs::is_socket(fs::symlink_status(p)) ? std::string() : std::string("no longer a socket");
                     }});
    const std::string secret = R"({"token":"unreadable-token"})";
    cases.push_back({"a file the start may not read", "app-auth.json",
                     [&](const fs::path& p) {
                         write_file(p, secret);
                         fs::permissions(p, fs::perms::none);
                     },
                     "Permission denied (os error 13)", ::geteuid() == 0, [&](const fs::path& p) {
                         fs::permissions(p, fs::perms::owner_read);
                         return read_file(p) == secret ? std::string() : std::string("bytes changed");
                     }});
    // Sparse: the bound is told by the size, before a byte is read.
    const std::uint64_t bound = std::uint64_t{512} << 20;
    cases.push_back({"a file over the bound", "sessions.json",
                     [&](const fs::path& p) {
                         write_file(p, "[");
                         fs::resize_file(p, bound + 1);
                     },
                     fmt::format("it holds {} bytes, more than the {} a legacy file may hold", bound + 1, bound), false,
                     [&](const fs::path& p) {
                         return fs::file_size(p) == bound + 1 ? std::string() : std::string("size changed");
                     }});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(home, ec);
        fs::create_directories(home);
        put_all();
        fs::remove(legacy() / c.file);
        c.make(legacy() / c.file);
        const Start run = start_in_child({}, c.as_nobody);
        ASSERT_TRUE(run.ended) << "the start did not end within 60 s: it blocked on " << c.name;
        EXPECT_TRUE(exited_cleanly(run)) << "status " << run.status;
        const std::string warn = fmt::format("WARN [data-store] legacy {} cannot be read, passed over: {}", c.file, c.why);
        EXPECT_EQ(count_prefix(run.records, warn), 1u) << ::testing::PrintToString(run.records);
        EXPECT_EQ(count_prefix(run.records, "WARN [data-store] legacy "), 1u) << ::testing::PrintToString(run.records);
        // The other five files each give their "migrated" record.
        EXPECT_EQ(count_prefix(run.records, "INFO [data-store] migrated "), 5u) << ::testing::PrintToString(run.records);
        EXPECT_EQ(run.records.back(), "INFO [data-store] legacy migration completed");
        EXPECT_EQ(get("migrated"), "2");
        EXPECT_EQ(c.unchanged(legacy() / c.file), "");
        EXPECT_EQ(strays(legacy(), kLegacyFiles), std::vector<std::string>{});
    }
}

// Taking the token out of app-auth.json takes only the token member's bytes
// (its key, its value, one comma and the white space beyond it), of every
// member named so, however many; of a link, the file it leads to loses them,
// in its own folder, with its mode, and the link stays. A read-only file of
// the user's own loses them too and stays read-only; one in a folder that
// takes no new file cannot, and says so. A start killed at any step of that
// write leaves the old file whole, and a later start removes what it left,
// so that no hidden name remains; the token is migrated once.
TEST_F(Migration, TokenLeavesOnlyItsOwnBytes) {
    const std::string big = R"({"token":"t","uid":123456789012345678901234567890,"ratio":1.10,"name":"\u00e9"})";
    const std::string big_after = R"({"uid":123456789012345678901234567890,"ratio":1.10,"name":"\u00e9"})";
    // 20,000 copies before the last, which the reader takes.
    std::string many = "{\"user\":\"u1\",";
    for (int i = 0; i < 20000; ++i) many += fmt::format("\"token\":\"old-{}\", ", i);
    many += "\"token\":\"t\"}";
    struct Case {
        const char* name;
        std::string text;
        std::string after;   // the bytes left
        bool linked = false;  // app-auth.json a relative link to dotfiles/kelo/auth.json
        std::optional<file_ops::WriteStep> kill = std::nullopt;  // the first start is killed there
        mode_t mode = 0640;  // the file's mode, which it keeps
        bool folder_locked = false;  // the file's folder takes no new file: the token stays
    };
    const Case cases[] = {
        {"big integers, number forms and escapes", big, big_after},
        {"last of a laid-out object", "{\n  \"uid\": 1,\n  \"token\": \"t\"\n}\n", "{\n  \"uid\": 1\n}\n"},
        {"escaped key between others, nested token kept",
         "{\"a\":[1,{\"token\":\"x\"}], \"\\u0074oken\" : \"t\" , \"b\":\"}\"}",
         "{\"a\":[1,{\"token\":\"x\"}], \"b\":\"}\"}"},
        {"the only member", "\t{ \"token\": \"t\" }\r\n", "\t{  }\r\n"},
        {"repeated: the copies go too", R"({"token":"old","k":{},"token":"t"})", R"({"k":{}})"},
        {"repeated: rows first, between and last",
         "{\"token\":\"a\", \"token\":\"b\",\"k\":1 , \"token\":\"c\" ,\"token\":\"t\"}", "{\"k\":1 }"},
        {"repeated: a row between two others", R"({"u":1,"token":"a","token":"t", "v":2})", R"({"u":1,"v":2})"},
        {"repeated: every member", "{ \"token\":\"a\" ,\n \"token\":\"t\" }", "{  }"},
        {"repeated 20,001 times", many, R"({"user":"u1"})"},
        {"a linked file", big, big_after, true},
        {"a read-only file", big, big_after, false, std::nullopt, 0444},
        {"a linked read-only file", big, big_after, true, std::nullopt, 0440},
        {"a read-only file in a folder that takes no new file", big, big, false, std::nullopt, 0444, true},
        {"a linked file in a folder that takes no new file", big, big, true, std::nullopt, 0440, true},
        {"killed before the write", big, big_after, true, file_ops::WriteStep::Write},
        {"killed before the sync", big, big_after, true, file_ops::WriteStep::Sync},
        {"killed before the rename", big, big_after, true, file_ops::WriteStep::Rename},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(home, ec);
        fs::create_directories(legacy());
        const fs::path dotfiles = home / "dotfiles" / "kelo";
        const fs::path folder = c.linked ? dotfiles : legacy();
        const fs::path target = folder / (c.linked ? "auth.json" : "app-auth.json");
        write_file(target, c.text);
        if (c.linked) fs::create_symlink("../../dotfiles/kelo/auth.json", legacy() / "app-auth.json");
        ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
        if (c.folder_locked) {
            ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
        }
        if (c.kill) {
            const file_ops::WriteStep at = *c.kill;
            const Start killed = start_in_child([at] {
                static file_ops::ScopedWriteStepHook hook([at](file_ops::WriteStep step) {
                    if (step == at) ::raise(SIGKILL);
                });
            });
            ASSERT_TRUE(killed.ended) << "the start to be killed did not end within 60 s";
            ASSERT_TRUE(WIFSIGNALED(killed.status) && WTERMSIG(killed.status) == SIGKILL)
                << "the start was not killed at its step: status " << killed.status;
            EXPECT_EQ(read_file(target), c.text) << "a killed start changed the file";
            // Only a kill after the link leaves a name beside the file.
            const auto left = strays(dotfiles, {"auth.json"});
            EXPECT_EQ(left.size(), at == file_ops::WriteStep::Rename ? 1u : 0u) << ::testing::PrintToString(left);
            for (const auto& name : left) EXPECT_TRUE(file_ops::is_hidden_name(name)) << name;
        }
        // Root writes any file: a start the mode must bind runs as another user.
        const bool as_nobody = ((c.mode & S_IWUSR) == 0 || c.folder_locked) && ::geteuid() == 0;
        const Start first = start_in_child({}, as_nobody);
        ASSERT_TRUE(exited_cleanly(first)) << "status " << first.status;
        const Start second = start_in_child();
        ASSERT_TRUE(exited_cleanly(second)) << "status " << second.status;
        EXPECT_EQ(second.records, std::vector<std::string>{}) << "a second start changed something";
        if (c.folder_locked) {
            ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
        }

        EXPECT_EQ(read_file(target), c.after);
        // (The other user's token key is not root's to use.)
        if (!as_nobody) {
            EXPECT_EQ(*state::get_stored_token(h), "t");
        }
        // Migrated once: by the killed start, or else by the first.
        EXPECT_EQ(count_prefix(first.records, "INFO [data-store] migrated token, "), c.kill ? 0u : 1u)
            << ::testing::PrintToString(first.records);
        EXPECT_EQ(count_prefix(first.records, "WARN [data-store] failed to remove the token from the legacy "
                                              "app-auth.json: Permission denied (os error 13)"),
                  c.folder_locked ? 1u : 0u)
            << ::testing::PrintToString(first.records);
        EXPECT_EQ(count_prefix(first.records, "INFO [file-ops] removed "),
                  c.kill == file_ops::WriteStep::Rename ? 1u : 0u)
            << ::testing::PrintToString(first.records);
        EXPECT_EQ(strays(legacy(), {"app-auth.json"}), std::vector<std::string>{});
        if (c.linked) {
            EXPECT_TRUE(fs::is_symlink(fs::symlink_status(legacy() / "app-auth.json")));
            EXPECT_EQ(fs::read_symlink(legacy() / "app-auth.json"), "../../dotfiles/kelo/auth.json");
            EXPECT_EQ(strays(dotfiles, {"auth.json"}), std::vector<std::string>{});
        }
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(st.st_uid, as_nobody ? kNobody : ::geteuid());
        EXPECT_EQ(st.st_nlink, 1u);
        if (fs::exists(data_dir() / "unfinished-writes")) {
            EXPECT_EQ(strays(data_dir() / "unfinished-writes", {}), std::vector<std::string>{}) << "a note is left";
        }
    }
}

// The notes folder is the program's own: a start opens it without following
// a link, and takes from it only the notes of ended writes, each once the
// hidden name it tells of is dealt with. A link or a file in its place gets
// one Warn record and keeps no note, and nothing in it or behind it goes;
// names that are not a note's stay. A start looks at the folders the notes
// name off its own path: one that does not answer holds neither the start
// nor its end, and a later start removes what it left. A user's file of a
// hidden name's shape, which no note tells of, always stays.
TEST_F(Migration, NotesFolderStates) {
    enum class Kind { Folder, RelativeLink, AbsoluteLink, File, Stalled };
    struct Case {
        const char* name;
        Kind kind;
    };
    const Case cases[] = {
        {"the folder, with names that are not notes", Kind::Folder},
        {"a relative link to a folder of user files", Kind::RelativeLink},
        {"an absolute link to a folder of user files", Kind::AbsoluteLink},
        {"a file in its place", Kind::File},
        {"a folder a note names that does not answer", Kind::Stalled},
    };
    const std::string users_hidden = ".kelo-0123456789abcdef.tmp";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(home, ec);
        fs::create_directories(data_dir());
        const fs::path notes = data_dir() / "unfinished-writes";
        const fs::path docs = home / "Documents";
        const fs::path work = home / "work";
        write_file(docs / "thesis.txt", "chapter one");
        write_file(docs / "notes.md", "# notes");
        write_file(work / "file.txt", "old text");
        write_file(work / users_hidden, "the user's own");
        const bool linked = c.kind == Kind::RelativeLink || c.kind == Kind::AbsoluteLink;
        const bool refused = linked || c.kind == Kind::File;
        std::vector<std::string> left;  // the hidden names that stay
        std::string removed;            // the one a start removes
        if (refused) {
            // A real note of an ended write among the user's files: a link
            // to them must not lead a start to it.
            left.push_back(leave_hidden_name(work / "file.txt"));
            for (const auto& [name, what] : snapshot(notes)) fs::rename(notes / name, docs / name);
            fs::remove(notes);
            if (c.kind == Kind::RelativeLink) fs::create_symlink("../Documents", notes);
            if (c.kind == Kind::AbsoluteLink) fs::create_symlink(docs, notes);
            if (c.kind == Kind::File) write_file(notes, "the user's own");
            // A write that is cut short now keeps no note there.
            left.push_back(leave_hidden_name(work / "file.txt"));
        } else {
            removed = leave_hidden_name(work / "file.txt");
            ASSERT_EQ(snapshot(notes).size(), 1u);
            EXPECT_EQ(snapshot(notes).begin()->first, removed.substr(1) + ".note");
            write_file(notes / "README", "not a note");
            write_file(notes / (removed.substr(1) + ".note.old"), "not a note either");
            write_file(notes / "kelo-0123456789abcdeg.tmp.note", "no hex digits");
            write_file(notes / "kelo-0123456789abcdef.tmp", "a hidden name's shape");
            write_file(notes / "kelo-00000000000000ff.tmp.note" / "inside", "a folder of a note's name");
            fs::create_symlink("../../Documents/thesis.txt", notes / "kelo-00000000000000fe.tmp.note");
        }
        if (c.kind == Kind::Folder) {
            // Notes no write makes, which go as they are: one whose folder
            // holds a NUL (cut there, it would name the user's own file of a
            // hidden name's shape) and one whose folder is too long to open.
            struct stat users {};
            ASSERT_EQ(::stat((work / users_hidden).c_str(), &users), 0);
            write_file(notes / (users_hidden.substr(1) + ".note"),
                       fmt::format("{} {} {}\n{}", users.st_dev, users.st_ino, users_hidden,
                                   fs::canonical(work).string() + std::string(1, '\0') + "/other"));
            write_file(notes / "kelo-00000000000000aa.tmp.note",
                       "1 2 .kelo-00000000000000aa.tmp\n/" + std::string(5000, 'a'));
        }
        const auto docs_before = snapshot(docs);
        const auto notes_before = refused ? snapshot(notes) : std::map<std::string, std::string>{};
        const auto notes_kept = [&] {
            auto kept = snapshot(notes);
            if (!refused)
                for (const auto& name :
                     {removed.substr(1), users_hidden.substr(1), std::string("kelo-00000000000000aa.tmp")})
                    kept.erase(name + ".note");
            return kept;
        }();

        std::vector<Start> starts;
        if (c.kind == Kind::Stalled) {
            // The folder's look-up never ends: the start goes on, and so
            // does its end. The process that waits on it tells its id and
            // is ended here, as the mount's end would end its wait; it comes
            // to this test to be reaped.
            ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
            static fs::path told;
            told = home / "stalled.pid";
            const Start stalled = start_in_child(
                [] {
                    static file_ops::ScopedNotedFolderHook hook([](const std::string&) {
                        const std::string pid = std::to_string(::getpid());
                        const int fd = ::open((told.string() + ".new").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                        (void)!::write(fd, pid.data(), pid.size());
                        ::close(fd);
                        ::rename((told.string() + ".new").c_str(), told.c_str());
                        for (;;) ::pause();
                    });
                },
                false,
                [] {
                    return kelo::testing::wait_until([] { return fs::exists(told); }, std::chrono::seconds(60)) &&
                           !file_ops::wait_for_unfinished_writes(std::chrono::milliseconds(0));
                });
            ASSERT_TRUE(stalled.ended) << "a start whose note names a folder that does not answer did not end";
            EXPECT_TRUE(exited_cleanly(stalled)) << "the stalled look-up was not reached: status " << stalled.status;
            EXPECT_EQ(count_prefix(stalled.records, "INFO [file-ops] removed "), 0u);
            EXPECT_EQ(snapshot(notes).count(removed.substr(1) + ".note"), 1u) << "the note went with its name";
            EXPECT_TRUE(fs::exists(work / removed)) << "the hidden name went while its folder did not answer";
            ASSERT_TRUE(fs::exists(told)) << "the look-up of the note's folder was never reached";
            const pid_t waiting = std::stoi(read_file(told));
            fs::remove(told);
            ASSERT_EQ(::kill(waiting, SIGKILL), 0);
            int status = 0;
            ASSERT_EQ(::waitpid(waiting, &status, 0), waiting);
            ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
        }
        starts.push_back(start_in_child());
        starts.push_back(start_in_child());
        for (const auto& run : starts) ASSERT_TRUE(exited_cleanly(run)) << "status " << run.status;
        const auto& first = starts[0].records;
        EXPECT_EQ(count_prefix(first, "WARN [file-ops] "), refused ? 1u : 0u) << ::testing::PrintToString(first);
        if (refused) {
            const std::string warn =
                fmt::format("WARN [file-ops] {} is {}, not the folder of the notes of unfinished writes: no note is "
                            "kept there, and nothing in it is removed",
                            notes.string(), linked ? "a symbolic link" : "not a folder");
            EXPECT_EQ(count_prefix(first, warn), 1u) << ::testing::PrintToString(first);
            EXPECT_EQ(snapshot(notes), notes_before);
            EXPECT_EQ(fs::symlink_status(notes).type(), linked ? fs::file_type::symlink : fs::file_type::regular);
            if (!linked) {
                EXPECT_EQ(read_file(notes), "the user's own");
            }
        } else {
            const std::string info = fmt::format("INFO [file-ops] removed {}, left by a write that was cut short",
                                                 (fs::canonical(work) / removed).string());
            EXPECT_EQ(count_prefix(first, "INFO [file-ops] "), 1u) << ::testing::PrintToString(first);
            EXPECT_EQ(count_prefix(first, info), 1u) << ::testing::PrintToString(first);
            EXPECT_EQ(snapshot(notes), notes_kept);
        }
        EXPECT_EQ(count_prefix(starts[1].records, "INFO [file-ops] removed "), 0u);
        EXPECT_EQ(snapshot(docs), docs_before);
        std::map<std::string, std::string> work_after = {{"file.txt", "file: old text"},
                                                         {users_hidden, "file: the user's own"}};
        for (const auto& name : left) work_after[name] = "file: new text";
        EXPECT_EQ(snapshot(work), work_after);
    }
}

TEST_F(Migration, UnreadableFlagSkipsRun) {
    put_all();
    ASSERT_TRUE(state::kv_set(h, "migrated", "x").ok());
    sql(device_db(), "UPDATE kv SET value = x'00' WHERE key = 'migrated'");
    log::ScopedCapture cap;
    state::migrate_legacy_json(h);
    EXPECT_TRUE(cap.contains(log::Level::Error,
                             "[data-store] cannot read migration flag, skip migration this launch: Invalid column type "
                             "Blob at index: 0, name: value"));
    EXPECT_FALSE(get("window_state").has_value());
}

}  // namespace
}  // namespace kelo::test
