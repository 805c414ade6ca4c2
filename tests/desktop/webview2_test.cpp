/*
 * Checks the flow that offers to update an outdated WebView2 runtime, and the setup check that
 * decides whether to start it. The flow prompts, downloads an installer with curl, checks its size
 * and signature, starts it and asks the program to exit; when a step fails it shows a notice and
 * opens the download page. A shell script installed as curl.exe plays the download tool and is
 * steered by STUB_ variables. Flow runs the real function on its own thread while the test's
 * thread drives the backend. The installer check and the runtime query are process-wide hooks that
 * have to be set back to null after use.
 */
#include <sys/stat.h>

#include <thread>

#include "tests/core/wait.h"
#include "tests/desktop/desktop_fixture.h"
#include "tests/desktop/system_programs.h"
#include "desktop/windows_programs.h"
#include "webview2/webview2.h"

using namespace kelo;
using kelo::testing::DesktopApp;
using kelo::testing::ScopedEnv;
using kelo::testing::SystemRoot;

namespace {

// Writes its arguments, one a line, then an installer of STUB_SIZE bytes (a
// script that leaves a mark when it runs) to the file after "--output", and
// exits with STUB_EXIT.
const char* kCurl = R"(printf '%s\n' "$0" "$@" > "$STUB_DIR/curl.args"
out=""; prev=""
for a in "$@"; do [ "$prev" = "--output" ] && out="$a"; prev="$a"; done
if [ -n "$STUB_SIZE" ]; then
  printf '#!/bin/sh\ntouch "%s"\nexit 0\n' "$STUB_DIR/installer.ran" > "$out"
  have=$(wc -c < "$out")
  head -c $((STUB_SIZE - have)) /dev/zero | tr '\0' '#' >> "$out"
fi
exit ${STUB_EXIT:-0}
)";

// Installs a check with a fixed verdict and notes each path it is asked about. The hook holds a
// pointer to this object, so the object must stay in place until the flow has ended. checked is
// filled on the flow's thread and may be read once Flow::run has joined it.
struct InstallerCheck {
    std::vector<std::string> checked;
    explicit InstallerCheck(bool pass) {
        desktop::set_webview2_installer_check([this, pass](const std::string& path) -> Status {
            checked.push_back(path);
            if (pass) return {};
            return err("not signed by the vendor");
        });
    }
    ~InstallerCheck() { desktop::set_webview2_installer_check(nullptr); }
};

// The members depend on their order: tmp is made from scratch, and TMPDIR is set from tmp. The
// spaces in the folder name show that paths reach the tool in one piece. The minimum is unset so
// that a value in the tester's own environment cannot change the results.
struct Flow {
    DesktopApp app;
    kelo::testing::TempDir scratch;
    std::string tmp = scratch / "temp dir with spaces";
    ScopedEnv tmpdir{"TMPDIR", tmp};
    ScopedEnv min{"KELO_WEBVIEW2_MIN_MAJOR", std::nullopt};

    // TMPDIR already names this folder, and the flow creates its own folder inside it, so it must
    // exist before run.
    Flow() { std::filesystem::create_directories(tmp); }
    // Runs the flow on a thread of its own until it asks the program to exit.
    void run(const std::string& version = "109.0.1518.78") {
        std::thread flow(desktop::run_webview2_bootstrapper, app.handle(), version);
        // Must not be an ASSERT: returning early would destroy a thread that was not joined, which
        // ends the whole test program.
        EXPECT_TRUE(app.backend->run_until([&] { return app.backend->exit_code().has_value(); },
                                           std::chrono::seconds(20)));
        // Joined before the checks, so that the callers read logs, dialogs and files the flow no
        // longer changes.
        flow.join();
        EXPECT_EQ(app.backend->exit_code(), 0);
        EXPECT_TRUE(desktop::QuittingFlag.load());
    }
    // Collects the messages of Error level only, and checks that each came from the webview2
    // target.
    std::vector<std::string> errors(const log::ScopedCapture& capture) const {
        std::vector<std::string> out;
        for (const auto& r : capture.records())
            if (r.level == log::Level::Error) {
                EXPECT_EQ(r.target, "kelo_agent_desktop_lib::webview2");
                out.push_back(r.message);
            }
        return out;
    }
};

const std::string kFailed = "[webview2] bootstrapper flow failed: ";

}  // namespace

TEST(WebView2Flow, ThePromptNamesTheMinimumAndTheInstalledVersion) {
    const std::string second =
        "Click \"Update Now\" to download and run the official Microsoft installer (about 2 MB). Kelo will close "
        "during the update \u2014 please reopen it once the installation finishes.";
    // A plain number or one with a plus sign sets the minimum. A leading space or a negative
    // number is not accepted, and the default of 111 applies.
    for (const auto& [env, min] : std::vector<std::pair<std::optional<std::string>, std::string>>{
             {std::nullopt, "111"}, {"120", "120"}, {"+130", "130"}, {" 130", "111"}, {"-5", "111"}}) {
        SCOPED_TRACE(min);
        Flow f;
        // Declared after f, so it overrides the unset value from Flow and is undone before it.
        ScopedEnv var{"KELO_WEBVIEW2_MIN_MAJOR", env};
        // Answers are button indexes: 1 picks "Exit", so the flow stops after the prompt.
        f.app.backend->push_dialog_answer(1);
        f.run();
        auto dialogs = f.app.backend->dialogs();
        ASSERT_EQ(dialogs.size(), 1u);
        EXPECT_EQ(dialogs[0].title, "WebView2 Update Required");
        EXPECT_EQ(dialogs[0].message, "Kelo requires Microsoft Edge WebView2 Runtime version " + min +
                                          " or later to display correctly, but version 109.0.1518.78 is currently "
                                          "installed.\n\n" + second);
        EXPECT_EQ(dialogs[0].buttons, (std::vector<std::string>{"Update Now", "Exit"}));
        EXPECT_TRUE(dialogs[0].warning);
    }
    // Every language fills in both placeholders and keeps its two paragraphs.
    for (std::size_t lang = 0; lang < desktop::WebView2PromptTexts.size(); ++lang) {
        // The same index is used for both text tables, so they must list the languages in the same
        // order, and the second must be at least as long.
        const auto text = desktop::webview2_prompt_message(lang, 111, "109.0.1518.78");
        EXPECT_NE(text.find("111"), std::string::npos) << lang;
        EXPECT_NE(text.find("109.0.1518.78"), std::string::npos) << lang;
        EXPECT_EQ(text.find('{'), std::string::npos) << lang;
        EXPECT_NE(std::string(desktop::WebView2DownloadFailedTexts[lang].message).find("\n\n"), std::string::npos);
    }
}

TEST(WebView2Flow, DecliningEndsTheProgramWithoutADownload) {
    SystemRoot root;
    // The tool is installed although it must not run: a missing curl.args then means that it was
    // not called, not that it was not found.
    root.install("curl.exe", kCurl);
    Flow f;
    f.app.backend->push_dialog_answer(1);
    log::ScopedCapture capture;
    f.run();
    EXPECT_FALSE(root.exists("curl.args"));
    EXPECT_EQ(f.app.backend->dialogs().size(), 1u);
    EXPECT_TRUE(f.app.backend->opened().empty());
    EXPECT_TRUE(f.errors(capture).empty());
}

TEST(WebView2Flow, TheDownloadToolGetsItsExactArgumentsAndAPrivateFolder) {
    SystemRoot root;
    root.install("curl.exe", kCurl);
    // One byte over the limit, the smallest download the size check lets through.
    ScopedEnv size{"STUB_SIZE", "100001"};
    Flow f;
    InstallerCheck check(true);
    log::ScopedCapture capture;
    // No answer is queued here, and the flow goes on as if "Update Now" had been picked.
    f.run();
    const auto args = root.lines("curl.args");
    // The stub writes its own path first, so the 17 arguments make 18 lines. Index 15 is
    // "--output", 16 the target file and 17 the address.
    ASSERT_EQ(args.size(), 18u);
    const std::string target = args[16];
    const auto folder = std::filesystem::path(target).parent_path();
    EXPECT_EQ(folder.parent_path(), std::filesystem::path(f.tmp));
    // Only the start of the folder's name is fixed, so the rest is not compared.
    EXPECT_EQ(folder.filename().string().rfind("kelo-webview2-", 0), 0u);
    EXPECT_EQ(std::filesystem::path(target).filename(), "MicrosoftEdgeWebview2Setup.exe");
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // Mode 0700 keeps other accounts out of the folder that holds the installer between its
    // download and its start.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // "--location" follows redirects, so "--proto-redir" is needed next to "--proto" to hold the
    // redirected requests to https as well.
    EXPECT_EQ(args, (std::vector<std::string>{root.dir + "/curl.exe", "--fail", "--location", "--proto", "=https",
                                              "--proto-redir", "=https", "--silent", "--show-error", "--retry", "2",
                                              "--connect-timeout", "15", "--max-time", "180", "--output", target,
                                              "https://go.microsoft.com/fwlink/p/?LinkId=2124703"}));
    // The check is asked once, about the very file that curl was told to write.
    EXPECT_EQ(check.checked, std::vector<std::string>{target});
    // The installer was started and not waited for; the program asked to exit.
    EXPECT_TRUE(kelo::testing::wait_until([&] { return root.exists("installer.ran"); }, std::chrono::seconds(60)));
    EXPECT_TRUE(f.errors(capture).empty());
    EXPECT_EQ(f.app.backend->dialogs().size(), 1u);
    EXPECT_TRUE(f.app.backend->opened().empty());
}

TEST(WebView2Flow, EveryFailureOfTheChainShowsTheNoticeAndOpensTheDownloadPage) {
    // One broken step. size and exit go to the stub, where no size means that it writes no file;
    // verified is the verdict of the installer check.
    struct Case {
        const char* name;
        bool curl;
        std::optional<std::string> size;
        std::optional<std::string> exit;
        bool verified;
        std::string error;
    };
    // Each case gets one step further than the one before it. In "curl fails" a file of full size
    // is there, yet the exit code decides. 100000 bytes are refused while 100001 reach the
    // signature check, so the size must be above the limit, not at it.
    const std::vector<Case> cases = {
        {"no curl", false, "200000", std::nullopt, true, "curl.exe not found"},
        {"curl fails", true, "200000", "22", true, "curl exited with exit code: 22"},
        {"nothing downloaded", true, std::nullopt, "0", true,
         "downloaded file missing: No such file or directory (os error 2)"},
        {"at the threshold", true, "100000", std::nullopt, true, "downloaded file too small: 100000 bytes"},
        {"not verified", true, "100001", std::nullopt, false, "installer verification failed: not signed by the vendor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SystemRoot root;
        if (c.curl) root.install("curl.exe", kCurl);
        ScopedEnv size{"STUB_SIZE", c.size};
        ScopedEnv exit{"STUB_EXIT", c.exit};
        Flow f;
        state::set_current_language(state::AppLanguage::Fr);
        InstallerCheck check(c.verified);
        log::ScopedCapture capture;
        f.run();
        EXPECT_EQ(f.errors(capture), std::vector<std::string>{kFailed + c.error});
        auto dialogs = f.app.backend->dialogs();
        // The first dialog is the prompt, the second the failure notice.
        ASSERT_EQ(dialogs.size(), 2u);
        EXPECT_EQ(dialogs[0].title, "Mise à jour de WebView2 requise");
        EXPECT_EQ(dialogs[1].title, "Échec du téléchargement");
        // Index 6 is the French entry, matching the language set above.
        EXPECT_EQ(dialogs[1].message, desktop::WebView2DownloadFailedTexts[6].message);
        EXPECT_TRUE(dialogs[1].buttons.empty());
        ASSERT_EQ(f.app.backend->opened().size(), 1u);
        EXPECT_EQ(f.app.backend->opened()[0].first,
                  "https://developer.microsoft.com/en-us/microsoft-edge/webview2/#download");
        // Holds even where a full-size installer was downloaded: a failed step before the start
        // means it never runs.
        EXPECT_FALSE(root.exists("installer.ran"));
    }
}

TEST(WebView2Flow, OnThisPlatformNoInstallerPassesTheCheck) {
    SystemRoot root;
    root.install("curl.exe", kCurl);
    // Large enough to pass the size check, so that the flow gets as far as the signature. No
    // InstallerCheck is set up here, so the built-in check answers.
    ScopedEnv size{"STUB_SIZE", "150000"};
    Flow f;
    log::ScopedCapture capture;
    f.run();
    EXPECT_EQ(f.errors(capture),
              std::vector<std::string>{kFailed + "installer verification failed: no publisher signature check on this platform"});
    EXPECT_FALSE(root.exists("installer.ran"));
}

TEST(WebView2Flow, WithoutSystemRootTheToolIsLookedForUnderCWindows) {
    EXPECT_EQ(desktop::system_program_path(std::nullopt, "curl.exe"), "C:\\Windows/System32/curl.exe");
    // A value that is not valid UTF-8 is treated like a missing one.
    EXPECT_EQ(desktop::system_program_path(std::string("\xff"), "reg.exe"), "C:\\Windows/System32/reg.exe");
    EXPECT_EQ(desktop::system_program_path(std::string("/w"), "reg.exe"), "/w/System32/reg.exe");
    EXPECT_EQ(desktop::describe_exit({false, 22}), "exit code: 22");
    // As a signed int this code is -1073741819; it is printed in hex, while 22 above stays
    // decimal.
    EXPECT_EQ(desktop::describe_exit({false, static_cast<int>(0xC0000005u)}), "exit code: 0xc0000005");
}

TEST(WebView2Check, TheSetupStartsTheFlowOnlyBelowTheMinimum) {
    struct Case {
        std::optional<std::string> version;  // none: the query fails
        bool flow;
        std::optional<std::string> warning;
    };
    // Only 109 lies below the default minimum of 111, and a runtime at the minimum itself is
    // accepted. A version that cannot be read or queried logs a warning and skips the check, so it
    // does not hold up the start.
    const std::vector<Case> cases = {
        {"109.0.1518.78", true, std::nullopt},
        {"111.0.1661.41", false, std::nullopt},
        {"beta 120", false, "[webview2] unrecognized version string 'beta 120', skipping check"},
        {std::nullopt, false,
         "[webview2] failed to query runtime version, skipping check: no WebView2 runtime on this platform"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version.value_or("none"));
        SystemRoot root;  // no curl.exe: an accepted prompt fails at once
        ScopedEnv min{"KELO_WEBVIEW2_MIN_MAJOR", std::nullopt};
        // With no query set, the built-in one answers, and on this platform it fails with the text
        // expected in the last case.
        if (c.version)
            desktop::set_webview2_runtime_query([v = *c.version]() -> Result<std::string> { return v; });
        // Built without running the setup, so that on_ready below runs it with the query and the
        // log capture already in place.
        kelo::testing::TestApp t({"kelo_agent_desktop"}, false);
        log::ScopedCapture capture;  // after the app: its start clears the log's sinks
        ASSERT_TRUE(t.core->on_ready().ok());
        // The setup asks for the version during on_ready, so the hook can go at once and does not
        // reach the next case.
        desktop::set_webview2_runtime_query(nullptr);
        // The setup starts the flow's thread itself, so there is none to join here. The test waits
        // for what the thread leaves behind instead: the prompt, the failure notice and one opened
        // page.
        if (c.flow) {
            EXPECT_TRUE(t.backend->run_until([&] { return t.backend->exit_code().has_value(); }, std::chrono::seconds(20)));
            EXPECT_EQ(t.backend->exit_code(), 0);
            // Let the flow's thread finish with this program before it goes.
            ASSERT_TRUE(t.backend->run_until([&] { return t.backend->dialogs().size() == 2 && t.backend->opened().size() == 1; },
                                             std::chrono::seconds(20)));
        } else {
            t.backend->run_until_idle();
            EXPECT_TRUE(t.backend->dialogs().empty());
        }
        std::size_t warnings = 0;
        for (const auto& r : capture.records())
            if (r.level == log::Level::Warn && r.target == "kelo_agent_desktop_lib::webview2") {
                ++warnings;
                EXPECT_EQ(r.message, c.warning.value_or(""));
            }
        EXPECT_EQ(warnings, c.warning ? 1u : 0u);
        // The flow raises this process-wide flag, so it is lowered again for the next case and for
        // later tests.
        desktop::QuittingFlag.store(false);
    }
}
