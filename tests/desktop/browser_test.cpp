/*
 * Checks default-browser detection at two levels: find_prog_id on raw text, then the
 * detect_default_browser command end to end. For the command, a shell script installed as reg.exe
 * in a SystemRoot replays prepared output and exit codes and appends its arguments to a calls
 * file. That lets a case check the JSON answer, the queries that ran and their order, and the log
 * records together. A last small test covers the get_apns_token command.
 */
#include "browser/browser.h"
#include "tests/desktop/desktop_fixture.h"
#include "tests/desktop/system_programs.h"

using namespace kelo;
using kelo::testing::DesktopApp;
using kelo::testing::SystemRoot;

namespace {

// Answers the UserChoice query from userchoice.out / userchoice.rc and the
// fallback from fallback.out / fallback.rc; writes each call's arguments to calls.
const char* kReg = R"(printf '%s|' "$@" >> "$STUB_DIR/calls"; echo >> "$STUB_DIR/calls"
case "$2" in
  *UserChoice) name=userchoice ;;
  *) name=fallback ;;
esac
[ -f "$STUB_DIR/$name.out" ] && cat "$STUB_DIR/$name.out"
echo "noise" >&2
exit $(cat "$STUB_DIR/$name.rc" 2>/dev/null || echo 1)
)";

// The stub prints a bar after each argument, the last one included, which is why the expected
// lines end in a bar.
const std::string kUserChoiceCall =
    "query|HKCU\\Software\\Microsoft\\Windows\\Shell\\Associations\\UrlAssociations\\https\\UserChoice|/v|ProgId|";
const std::string kFallbackCall = "query|HKCR\\https\\shell\\open\\command|/ve|";

// Wraps one value line in blank lines and a key line, with CRLF endings. The key line holds no
// ProgId, so the parser has to pass over it and must not leave the carriage return on the value.
std::string reg_output(const std::string& value_line) {
    return "\r\nHKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\Shell\\Associations\\UrlAssociations\\https\\UserChoice"
           "\r\n" +
           value_line + "\r\n\r\n";
}

}  // namespace

// The first line that starts with ProgId after leading whitespace wins, and its last word is the
// result. The match is a case-sensitive prefix: in the row with A, B and C, the first line starts
// with x and is skipped, while ProgIdentity matches and yields B before C is reached. A value with
// spaces keeps only its final word, and multi-byte Unicode spaces separate words too.
TEST(DefaultBrowser, TheProgIdLineAndItsLastWord) {
    struct Case {
        std::string output;
        std::optional<std::string> prog_id;
    };
    const std::vector<Case> cases = {
        {reg_output("    ProgId    REG_SZ    ChromeHTML"), "ChromeHTML"},
        {"    ProgId    REG_SZ    MSEdgeHTM\r\n", "MSEdgeHTM"},
        {"ProgId REG_SZ Firefox URL 308046B0AF4A39CB", "308046B0AF4A39CB"},
        {"\t\xC2\xA0\xE3\x80\x80ProgId\xE2\x80\x83REG_SZ\xE2\x80\x83Opera\xC2\x85", "Opera"},
        {"    progid    REG_SZ    ChromeHTML\n", std::nullopt},
        {"x ProgId REG_SZ A\n  ProgIdentity REG_SZ B\n  ProgId REG_SZ C\n", "B"},
        {"ERROR: nothing\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(desktop::find_prog_id(c.output), c.prog_id) << c.output;
}

TEST(DefaultBrowser, AnswersFromTheTwoQueries) {
    struct Case {
        const char* name;
        // An absent output file makes the stub print nothing, and an absent rc file makes it exit
        // with 1.
        std::optional<std::string> user_choice, user_choice_rc;
        std::optional<std::string> fallback, fallback_rc;
        std::string json;
        std::vector<std::string> calls;
        std::string info;  // the Info line's two values
    };
    // The fallback runs only when the first query gives no ProgId, and it decides is_ie alone:
    // prog_id stays null even when iexplore is found, in either letter case. In the quoted row the
    // debug form turns a"b\c into a\"b\\c, and the record then doubles each of those three
    // backslashes.
    const std::vector<Case> cases = {
        {"chrome", reg_output("    ProgId    REG_SZ    ChromeHTML"), "0", std::nullopt, std::nullopt,
         R"({"is_ie":false,"prog_id":"ChromeHTML"})", {kUserChoiceCall}, "prog_id=Some(\"ChromeHTML\") is_ie=false"},
        {"ie any case", reg_output("    ProgId    REG_SZ    ie.HTTPS"), "0", std::nullopt, std::nullopt,
         R"({"is_ie":true,"prog_id":"ie.HTTPS"})", {kUserChoiceCall}, "prog_id=Some(\"ie.HTTPS\") is_ie=true"},
        // The debug form's backslashes, as a record writes them: doubled.
        {"quoted", reg_output("    ProgId    REG_SZ    a\"b\\c"), "0", std::nullopt, std::nullopt,
         R"({"is_ie":false,"prog_id":"a\"b\\c"})", {kUserChoiceCall}, "prog_id=Some(\"a\\\\\"b\\\\\\\\c\") is_ie=false"},
        {"fallback names iexplore", reg_output("ERROR"), "1",
         "(Default)    REG_SZ    \"C:\\Program Files\\Internet Explorer\\IEXPLORE.EXE\" %1", "0",
         R"({"is_ie":true,"prog_id":null})", {kUserChoiceCall, kFallbackCall}, "prog_id=None is_ie=true"},
        {"no ProgId line", "nothing here\r\n", "0", "firefox.exe -osint -url %1", "0",
         R"({"is_ie":false,"prog_id":null})", {kUserChoiceCall, kFallbackCall}, "prog_id=None is_ie=false"},
        {"neither", std::nullopt, "1", "iexplore", "2", R"({"is_ie":false,"prog_id":null})",
         {kUserChoiceCall, kFallbackCall}, "prog_id=None is_ie=false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SystemRoot root;
        root.install("reg.exe", kReg);
        if (c.user_choice) root.write("userchoice.out", *c.user_choice);
        if (c.user_choice_rc) root.write("userchoice.rc", *c.user_choice_rc);
        if (c.fallback) root.write("fallback.out", *c.fallback);
        if (c.fallback_rc) root.write("fallback.rc", *c.fallback_rc);
        DesktopApp t;
        log::ScopedCapture capture;
        auto r = t.call("detect_default_browser");
        ASSERT_TRUE(r->ok) << r->value;
        EXPECT_EQ(r->value.dump(), c.json);
        EXPECT_EQ(root.lines("calls"), c.calls);
        std::vector<std::string> lines;
        for (const auto& rec : capture.records()) {
            EXPECT_EQ(rec.target, "kelo_agent_desktop_lib::browser");
            lines.push_back(std::string(rec.level == log::Level::Warn ? "W " : "I ") + rec.message);
        }
        // Only the last row warns. Its fallback text contains iexplore, but the exit code 2 means
        // that text is not used. The lists are compared whole, so an extra or reordered record
        // fails the case.
        std::vector<std::string> expected;
        if (std::string(c.name) == "neither") expected.push_back("W [browser] unable to determine default browser, assuming non-IE");
        expected.push_back("I [browser] default https handler " + c.info);
        EXPECT_EQ(lines, expected);
    }
}

// A program that cannot be started is treated like a failed query: the fallback is still tried,
// hence two warnings, and the command resolves with the same answer as when both queries fail.
TEST(DefaultBrowser, AMissingRegExeIsWarnedAboutForEachQuery) {
    SystemRoot root;  // no reg.exe in it
    DesktopApp t;
    log::ScopedCapture capture;
    auto r = t.call("detect_default_browser");
    ASSERT_TRUE(r->ok);
    EXPECT_EQ(r->value.dump(), R"({"is_ie":false,"prog_id":null})");
    EXPECT_EQ(kelo::testing::count_records(capture, log::Level::Warn,
                                           "[browser] failed to run reg.exe: No such file or directory (os error 2)"),
              2u);
    EXPECT_TRUE(capture.contains(log::Level::Warn, "[browser] unable to determine default browser, assuming non-IE"));
}

// The command succeeds with a JSON null instead of rejecting, so callers get a result and not an
// error.
TEST(PushToken, TheTokenIsAlwaysNull) {
    DesktopApp t;
    auto r = t.call("get_apns_token");
    ASSERT_TRUE(r->ok);
    EXPECT_TRUE(r->value.is_null());
}
