// OS information through the real command door on the headless host.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <map>

#include "host/plugins/plugins.h"
#include "tests/core/test_app.h"

namespace kelo {
namespace {

using testing::TestApp;

// Compares the OS commands with what the machine's own uname call reports and checks how a locale
// tag is derived from environment variables. The first test goes through the app with overridden
// variables, while the second calls the tag function directly with a lookup of its own, so neither
// depends on the locale of the machine.
TEST(OsPlugin, AnswersFromUnameAndTheLocale) {
    TestApp app;
    utsname u{};
    ASSERT_EQ(::uname(&u), 0);
    // An unset LC_ALL and an empty LC_MESSAGES are both passed over, so LANG decides; its encoding
    // and modifier are dropped and "de_AT" becomes "de-AT".
    app.core->set_env_override({{"LC_ALL", std::nullopt}, {"LC_MESSAGES", ""}, {"LANG", "de_AT.UTF-8@euro"}});
    const std::pair<const char*, Value> answers[] = {
        {"platform", "linux"}, {"os_type", "linux"}, {"family", "unix"},       {"exe_extension", ""},
        {"version", u.release}, {"locale", "de-AT"}, {"arch", std::string(u.machine) == "amd64" ? "x86_64" : u.machine},
    };
    for (const auto& [command, expected] : answers) {
        auto out = app.backend->invoke(app.core, "pet", std::string("plugin:os|") + command, Value::object());
        app.backend->run_until([&] { return out->done; }, std::chrono::seconds(5));
        EXPECT_TRUE(out->ok) << command;
        EXPECT_EQ(out->value, expected) << command;
    }
}

TEST(OsPlugin, LocaleTags) {
    // LC_ALL and LC_MESSAGES each win over LANG. "C" and "POSIX" name no language and give no tag,
    // as does an empty environment.
    const std::pair<std::map<std::string, std::string>, std::optional<std::string>> cases[] = {
        {{{"LC_ALL", "fr_FR.UTF-8"}, {"LANG", "de_DE"}}, "fr-FR"},
        {{{"LC_MESSAGES", "ja_JP.eucJP"}, {"LANG", "de_DE"}}, "ja-JP"},
        {{{"LANG", "C.UTF-8"}}, std::nullopt},
        {{{"LANG", "POSIX"}}, std::nullopt},
        {{}, std::nullopt},
        {{{"LANG", "en"}}, "en"},
    };
    for (const auto& c : cases) {
        const auto& env = c.first;
        auto got = host::plugins::locale_tag([&env](const std::string& n) -> std::optional<std::string> {
            auto it = env.find(n);
            return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
        });
        EXPECT_EQ(got, c.second);
    }
}

}  // namespace
}  // namespace kelo
