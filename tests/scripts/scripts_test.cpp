// The README's two commands work alone on a fresh machine: both install the
// missing packages before anything else.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/core/temp_dir.h"

namespace {
namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_script(const fs::path& p, const std::string& body) {
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
}

// Whether process `pid` runs: a zombie that init has not reaped yet does not.
bool runs(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(") ");
    return close != std::string::npos && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

TEST(Scripts, BothCommandsInstallWhatIsMissingFirst) {
    const kelo::testing::TempDir scratch("kelo-scripts-");
    const fs::path dir = scratch.path();
    fs::create_directories(dir / "bin");
    // A machine where no package is installed yet; the package tool only
    // records what it is asked and fails, so nothing else runs.
    const fs::path calls = dir / "calls";
    write_script(dir / "bin" / "dpkg-query", "exit 1");
    write_script(dir / "bin" / "apt-get", "echo \"apt-get $*\" | cut -c1-40 >> '" + calls.string() + "'; exit 1");
    write_script(dir / "bin" / "sudo", "\"$@\"");
    for (const char* tool : {"cmake", "ctest", "xvfb-run"})
        write_script(dir / "bin" / tool, "echo '" + std::string(tool) + "' >> '" + calls.string() + "'; exit 0");
    for (const char* script : {"scripts/test", "scripts/run"}) {
        fs::remove(calls);
        const std::string cmd = "PATH='" + (dir / "bin").string() + ":/usr/bin:/bin' KELO_BUILD_DIR='" +
                                (dir / "build").string() + "' bash '" KELO_SOURCE_DIR "/" + script +
                                "' >/dev/null 2>&1";
        const int status = std::system(cmd.c_str());
        EXPECT_NE(WEXITSTATUS(status), 0) << script;
        EXPECT_EQ(read_file(calls), "apt-get update\n") << script;
    }
}

// A user who is not root and has no sudo is told which packages are missing
// and how to install them, and nothing is run for them.
TEST(Scripts, BootstrapWithoutRootOrSudoNamesWhatToInstall) {
    const kelo::testing::TempDir scratch("kelo-scripts-nosudo-");
    const fs::path dir = scratch.path(), bin = dir / "bin", calls = dir / "calls";
    fs::create_directories(bin);
    // Only these tools are on the path: no sudo.
    write_script(bin / "dpkg-query", "case \"$3\" in valgrind|x11-apps) exit 1;; esac; echo 'install ok installed'");
    write_script(bin / "id", "echo 1000");
    write_script(bin / "apt-get", "echo \"apt-get $*\" >> '" + calls.string() + "'; exit 1");
    fs::create_symlink("/usr/bin/grep", bin / "grep");
    const std::string cmd = "PATH='" + bin.string() + "' /bin/bash '" KELO_SOURCE_DIR "/scripts/bootstrap' >'" +
                            (dir / "out").string() + "' 2>&1";
    const int status = std::system(cmd.c_str());
    const std::string out = read_file(dir / "out");
    EXPECT_NE(WEXITSTATUS(status), 0) << out;
    EXPECT_NE(out.find("missing: valgrind x11-apps\n"), std::string::npos) << out;
    EXPECT_NE(out.find("apt-get update && apt-get install -y --no-install-recommends valgrind x11-apps\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("not found"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(calls)) << read_file(calls);
}

// The tools that .ci/run, the scripts, the tests and the README call, beyond
// Debian's essential ones, come from the packages the bootstrap installs (or
// what those depend on): a tool that is here only because this machine's
// image has it is missing on a fresh machine. They are looked up where the
// system's packages put them, as a fresh machine's path finds them.
// `mimetype` is xdg-open's, outside a known desktop (the opener's test).
TEST(Scripts, EveryToolCalledComesFromThePackagesTheBootstrapInstalls) {
    const kelo::testing::TempDir scratch("kelo-scripts-tools-");
    const std::string out = scratch / "out";
    const std::string script = R"SH(
list=$(sed -n '/^PACKAGES=(/,/^)/p' "$1" | sed '1d;$d;s/#.*//')
deps=" $(dpkg-query -W -f='${Depends},${Pre-Depends},' $list 2>/dev/null | tr ',|' '\n\n' |
  sed 's/(.*//; s/:any//; s/ //g' | tr '\n' ' ') "
for tool in cmake ninja python3 valgrind pulseaudio pactl xvfb-run Xvfb xauth dbus-daemon clang-14 clang++-14 \
    xdotool openbox espeak-ng sox qpdf pdftotext minisign openssl xdg-open mimetype xwd Xephyr xrandr; do
  path=$(PATH=/usr/sbin:/usr/bin:/sbin:/bin command -v "$tool") || { echo "$tool: not installed"; continue; }
  pkg=$(dpkg -S "$path" 2>/dev/null | head -n 1 | cut -d: -f1)
  [ -n "$pkg" ] || pkg=$(dpkg -S "$(readlink -f "$path")" 2>/dev/null | head -n 1 | cut -d: -f1)
  [ -n "$pkg" ] || { echo "$tool: $path is in no package"; continue; }
  case " $(echo $list) " in *" $pkg "*) continue;; esac
  case "$deps" in *" $pkg "*) continue;; esac
  [ "$(dpkg-query -W -f='${Essential}' "$pkg")" = yes ] && continue
  echo "$tool: its package $pkg is not in the bootstrap's list"
done
)SH";
    const std::string cmd = "bash -c '" + std::regex_replace(script, std::regex("'"), "'\\''") + "' bootstrap '" +
                            KELO_SOURCE_DIR "/scripts/bootstrap' >'" + out + "' 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(read_file(out), "");
}

// On a machine without a desktop: scripts/run builds the program and
// kelo-invoke (which the README goes on to use), and says which display the
// virtual X server has.
TEST(Scripts, RunBuildsTheToolAndNamesTheVirtualDisplay) {
    const kelo::testing::TempDir scratch("kelo-scripts-run-");
    const fs::path dir = scratch.path();
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "build");
    const fs::path calls = dir / "calls";
    write_script(dir / "bin" / "dpkg-query", "echo 'install ok installed'");
    write_script(dir / "bin" / "cmake", "echo \"cmake $*\" >> '" + calls.string() + "'");
    // Picks display :42 as xvfb-run -a would pick a free one.
    write_script(dir / "bin" / "xvfb-run",
                 "while [ \"${1#-}\" != \"$1\" ]; do shift; done\nDISPLAY=:42 XAUTHORITY=/tmp/auth \"$@\"");
    write_script(dir / "build" / "kelo_agent_desktop", "echo \"program $* on $DISPLAY\" >> '" + calls.string() + "'");
    const fs::path err = dir / "err";
    const std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY PATH='" + (dir / "bin").string() +
                            ":/usr/bin:/bin' KELO_BUILD_DIR='" + (dir / "build").string() + "' bash '" KELO_SOURCE_DIR
                            "/scripts/run' --flag >/dev/null 2>'" + err.string() + "'";
    const int status = std::system(cmd.c_str());
    EXPECT_EQ(WEXITSTATUS(status), 0) << read_file(err);
    const std::string seen = read_file(calls);
    const auto build = seen.find("cmake --build ");
    ASSERT_NE(build, std::string::npos) << seen;
    const std::string build_line = seen.substr(build, seen.find('\n', build) - build);
    for (const char* target : {" kelo_agent_desktop", " kelo-invoke"})
        EXPECT_NE(build_line.find(target), std::string::npos) << build_line;
    EXPECT_NE(seen.find("program --flag on :42\n"), std::string::npos) << seen;
    EXPECT_NE(read_file(err).find("DISPLAY=:42 XAUTHORITY=/tmp/auth"), std::string::npos) << read_file(err);
}

// scripts/test runs the tests with a home, XDG folders and a temporary folder
// of their own, and removes them however the run ends: the caller's own stay
// as they were. A run that left the program's files in that home fails.
TEST(Scripts, TheTestsRunInAHomeOfTheirOwn) {
    const kelo::testing::TempDir scratch("kelo-scripts-home-");
    const fs::path dir = scratch.path();
    const fs::path home = dir / "home", runtime = dir / "run", tmp = dir / "tmp", seen = dir / "seen";
    const fs::path child = dir / "child";  // the pid of a test program's own child
    // A stand-in ctest whose test program starts a child and waits for it;
    // once both run, the run is sent `signal`.
    const auto stop_with_a_test_program = [&](const char* signal) {
        return "sh -c 'sleep 300 & echo $! > \"$0\"; wait' '" + child.string() + "' & until [ -s '" +
               child.string() + "' ]; do sleep 0.01; done; kill -" + signal + " $PPID; wait";
    };
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "build");
    write_script(dir / "bin" / "dpkg-query", "echo 'install ok installed'");
    write_script(dir / "bin" / "cmake", "exit 0");
    const std::string record = "echo \"$HOME|$XDG_CONFIG_HOME|$XDG_DATA_HOME|$XDG_CACHE_HOME|$XDG_RUNTIME_DIR|$TMPDIR|"
                               "$PULSE_SERVER|$*\" > '" + seen.string() + "'; ";
    struct Case {
        const char* what;
        std::string ctest;  // what the stand-in ctest does after recording its surroundings
        bool passes;
        const char* says;  // in the output
    };
    const Case cases[] = {
        {"a clean run", "exit 0", true, ""},
        {"a test that starts the program in the run's home",
         "mkdir -p \"$HOME/.kelo-agent\" \"$XDG_DATA_HOME/ai.velnor.kelo-agent/logs\"; : > \"$HOME/.kelo-agent/device.db\"",
         false, ".kelo-agent"},
        {"a test that leaves its socket in the runtime folder", ": > \"$XDG_RUNTIME_DIR/ai.velnor.kelo-agent.sock\"",
         false, "ai.velnor.kelo-agent.sock"},
        {"a failing test", "mkdir \"$TMPDIR/kelo-test-1\"; : > \"$TMPDIR/kelo-test-1/f\"; : > \"$HOME/.cache-x\"; exit 8",
         false, ""},
        {"a test killed midway", "mkdir \"$TMPDIR/kelo-test-2\"; kill -KILL $$", false, ""},
        {"the run stopped by a signal", "mkdir \"$TMPDIR/kelo-test-3\"; kill -TERM $PPID; exec sleep 30", false, ""},
        // A test program that ctest started, and what it started in turn:
        // the signal to the run ends them too, before their folder goes.
        {"a run with a test program stopped by TERM", stop_with_a_test_program("TERM"), false, ""},
        {"a run with a test program stopped by HUP", stop_with_a_test_program("HUP"), false, ""},
    };
    for (const auto& c : cases) {
        for (const auto& d : {home, runtime, tmp}) {
            fs::remove_all(d);
            fs::create_directories(d);
        }
        fs::remove(seen);
        fs::remove(child);
        write_script(dir / "bin" / "ctest", record + c.ctest);
        // The caller's own home and folders, as a desktop session sets them.
        const std::string cmd = "HOME='" + home.string() + "' XDG_CONFIG_HOME='" + (home / ".config").string() +
                                "' XDG_DATA_HOME='" + (home / ".local/share").string() + "' XDG_RUNTIME_DIR='" +
                                runtime.string() + "' TMPDIR='" + tmp.string() + "' PULSE_SERVER=unix:/pulse PATH='" +
                                (dir / "bin").string() + ":/usr/bin:/bin' KELO_BUILD_DIR='" + (dir / "build").string() +
                                "' bash '" KELO_SOURCE_DIR "/scripts/test' -R Pdf >'" + (dir / "out").string() +
                                "' 2>&1";
        const int status = std::system(cmd.c_str());
        const std::string out = read_file(dir / "out");
        EXPECT_EQ(WIFEXITED(status) && WEXITSTATUS(status) == 0, c.passes) << c.what << "\n" << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << c.what << "\n" << out;
        if (fs::exists(child)) {
            const pid_t pid = std::stoi(read_file(child));
            EXPECT_FALSE(runs(pid)) << c.what << ": the test program's child " << pid << " still runs";
            ::kill(pid, SIGKILL);
        }
        for (const auto& d : {home, runtime, tmp})
            EXPECT_TRUE(fs::is_empty(d)) << c.what << ": " << fs::directory_iterator(d)->path();

        // What the tests saw: folders of their own, gone now; the sound server
        // and the arguments passed on.
        std::string line = read_file(seen);
        ASSERT_FALSE(line.empty()) << c.what << "\n" << out;
        line.pop_back();
        std::vector<std::string> fields;
        for (std::size_t at = 0;;) {
            const auto bar = line.find('|', at);
            fields.push_back(line.substr(at, bar - at));
            if (bar == std::string::npos) break;
            at = bar + 1;
        }
        ASSERT_EQ(fields.size(), 8u) << line;
        for (std::size_t i = 0; i < 6; ++i) {
            EXPECT_EQ(fields[i].rfind('/', 0), 0u) << c.what << ": " << line;
            EXPECT_NE(fields[i].rfind(home.string(), 0), 0u) << c.what << ": " << line;
            EXPECT_NE(fields[i].rfind(runtime.string(), 0), 0u) << c.what << ": " << line;
            EXPECT_FALSE(fs::exists(fields[i])) << c.what << ": " << line;
        }
        EXPECT_EQ(fields[6], "unix:/pulse") << c.what;
        EXPECT_NE(fields[7].find("--no-tests=error"), std::string::npos) << fields[7];
        EXPECT_EQ(fields[7].substr(fields[7].size() - 7), " -R Pdf") << fields[7];
    }
}

// The microphone script on a fresh clone says to build first, before it
// starts a sound server.
TEST(Scripts, MicrophoneTestsWithoutABuildSayToBuildFirst) {
    const kelo::testing::TempDir scratch("kelo-scripts-mic-");
    const fs::path dir = scratch.path(), bin = dir / "bin", calls = dir / "calls";
    fs::create_directories(bin);
    for (const char* tool : {"pulseaudio", "cmake", "ctest"})
        write_script(bin / tool, "echo '" + std::string(tool) + "' >> '" + calls.string() + "'");
    const std::string cmd = "PATH='" + bin.string() + ":/usr/bin:/bin' KELO_BUILD_DIR='" + (dir / "build").string() +
                            "' bash '" KELO_SOURCE_DIR "/scripts/test-mic-pulse' >'" + (dir / "out").string() +
                            "' 2>&1";
    const int status = std::system(cmd.c_str());
    const std::string out = read_file(dir / "out");
    EXPECT_NE(WEXITSTATUS(status), 0) << out;
    EXPECT_NE(out.find("build first with scripts/test"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(calls)) << read_file(calls);
}

// CI on a copy of its scripts, with stand-ins for the build, the test runs,
// valgrind, the sound server and one fuzz target: the valgrind step runs the
// GTK tests of the build folder the main stage built (KELO_BUILD_DIR), and
// however the run ends it leaves nothing in the temporary folder, neither its
// logs nor what a fuzz target left there, which fails the run.
TEST(Scripts, CILeavesNothingInTheTemporaryFolder) {
    const kelo::testing::TempDir scratch("kelo-scripts-ci-");
    const fs::path dir = scratch.path(), tree = dir / "tree", bin = dir / "bin", tmp = dir / "tmp";
    const fs::path calls = dir / "calls";
    fs::create_directories(tree / ".ci");
    fs::create_directories(tree / "fuzz/corpus/alpha");
    fs::copy_file(KELO_SOURCE_DIR "/.ci/run", tree / ".ci/run");
    fs::copy(KELO_SOURCE_DIR "/scripts", tree / "scripts");
    std::ofstream(tree / "fuzz/corpus/alpha/one") << "x";
    fs::create_directories(bin);
    write_script(bin / "dpkg-query", "echo 'install ok installed'");
    write_script(bin / "cmake", "exit 0");
    write_script(bin / "pulseaudio", "exec sleep 600");
    write_script(bin / "pactl", "exit 0");
    // The report of the tests the valgrind step names in its filter, all passed.
    write_script(bin / "valgrind",
                 "echo \"valgrind $*\" >> '" + calls.string() + "'\n"
                 "for a; do case \"$a\" in --gtest_output=xml:*) out=${a#--gtest_output=xml:};;"
                 " --gtest_filter=*) filter=${a#--gtest_filter=};; esac; done\n"
                 "{ echo '<testsuites>'; IFS=:; for t in $filter; do "
                 "echo \"<testcase classname=\\\"${t%%.*}\\\" name=\\\"${t#*.}\\\" status=\\\"run\\\"/>\"; done; "
                 "echo '</testsuites>'; } > \"$out\"");
    struct Case {
        const char* what;
        const char* ctest;   // the stand-in ctest
        const char* target;  // the fuzz target
        bool passes;
        const char* says;
    };
    const Case cases[] = {
        {"a clean run", "echo '100% tests passed, 0 tests failed out of 3'", "exit 0", true, "ci: 6 passed, 0 failed"},
        {"a fuzz target that leaves a file", "echo '100% tests passed, 0 tests failed out of 3'",
         ": > \"$TMPDIR/kelo-fuzz-home-1\"; exit 0", false, "fuzz: fuzz_alpha left files in its temporary folder: kelo-fuzz-home-1"},
        {"a failing test run", "echo 'one failed'; exit 8", "exit 0", false, ""},
    };
    for (const auto& c : cases) {
        fs::remove_all(tmp);
        fs::remove(calls);
        for (const char* d : {"mybuild", "build", "build-asan", "build-fuzz"}) fs::create_directories(tree / d);
        write_script(bin / "ctest", c.ctest);
        write_script(tree / "build-fuzz/fuzz_alpha", c.target);
        fs::create_directories(tmp);
        const std::string cmd = "TMPDIR='" + tmp.string() + "' KELO_BUILD_DIR=mybuild PATH='" + bin.string() +
                                ":/usr/bin:/bin' bash '" + (tree / ".ci/run").string() + "' >'" +
                                (dir / "out").string() + "' 2>&1";
        const int status = std::system(cmd.c_str());
        const std::string out = read_file(dir / "out");
        EXPECT_EQ(WIFEXITED(status) && WEXITSTATUS(status) == 0, c.passes) << c.what << "\n" << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << c.what << "\n" << out;
        EXPECT_TRUE(fs::is_empty(tmp)) << c.what << ": " << fs::directory_iterator(tmp)->path() << "\n" << out;
        if (c.passes) {
            EXPECT_NE(read_file(calls).find(" mybuild/test_gtk --gtest_filter="), std::string::npos)
                << read_file(calls);
            EXPECT_FALSE(fs::exists(tree / "mybuild"));
            EXPECT_TRUE(fs::exists(tree / "build")) << "a folder the run did not build stays";
        }
    }
}

// CI's fuzz stage: every target starts from its own kept seeds, and a target
// that finds a fault, or has no seeds, fails the stage, as does a build with
// no target at all.
TEST(Scripts, FuzzStartsEachTargetFromItsSeedsAndFailsOnAFault) {
    const kelo::testing::TempDir scratch("kelo-scripts-fuzz-");
    const fs::path dir = scratch.path();
    const fs::path build = dir / "build", seeds = dir / "seeds", calls = dir / "calls";
    fs::create_directories(build);
    // A target records its arguments and ends with the code it was made with.
    auto target = [&](const std::string& name, int code) {
        write_script(build / ("fuzz_" + name), "echo \"" + name + " $*\" >> '" + calls.string() +
                                                   "'; echo 'crash on input'; exit " + std::to_string(code));
    };
    auto seed = [&](const std::string& name) {
        fs::create_directories(seeds / name);
        std::ofstream(seeds / name / "one") << "x";
    };
    auto run = [&]() {
        fs::remove(calls);
        // The folder kept for a failing target goes with the test's own.
        const std::string cmd = "TMPDIR='" + dir.string() + "' KELO_FUZZ_SECONDS=3 KELO_FUZZ_CORPUS='" +
                                seeds.string() + "' bash '" KELO_SOURCE_DIR
                                "/scripts/fuzz' '" + build.string() + "' >'" + (dir / "out").string() + "' 2>&1";
        return WEXITSTATUS(std::system(cmd.c_str()));
    };
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, int>> targets;  // name, exit code
        std::vector<std::string> seeded;
        int code;
        std::vector<std::string> ran;
    };
    const Case cases[] = {
        {"clean", {{"alpha", 0}, {"beta", 0}}, {"alpha", "beta"}, 0, {"alpha", "beta"}},
        {"a fault", {{"alpha", 1}, {"beta", 0}}, {"alpha", "beta"}, 1, {"alpha"}},
        {"no targets", {}, {"alpha"}, 1, {}},
        {"no seeds", {{"alpha", 0}, {"beta", 0}}, {"alpha"}, 1, {"alpha"}},
    };
    for (const auto& c : cases) {
        fs::remove_all(build);
        fs::remove_all(seeds);
        fs::create_directories(build);
        for (const auto& [name, code] : c.targets) target(name, code);
        for (const auto& name : c.seeded) seed(name);
        EXPECT_EQ(run(), c.code) << c.what << "\n" << read_file(dir / "out");
        std::istringstream lines(read_file(calls));
        std::vector<std::string> ran;
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string name, arg, last;
            words >> name;
            bool timed = false;
            while (words >> arg) {
                timed = timed || arg == "-max_total_time=3";
                last = arg;
            }
            EXPECT_TRUE(timed) << c.what << ": " << line;
            // The scratch corpus first, the kept seeds last (read only).
            EXPECT_EQ(last, (seeds / name).string()) << c.what;
            ran.push_back(name);
        }
        EXPECT_EQ(ran, c.ran) << c.what;
    }
    EXPECT_NE(read_file(dir / "out").find("beta has no seed corpus"), std::string::npos) << read_file(dir / "out");
}

// The fuzz script's scratch folders go when it ends, however it ends: only a
// failing target's log and input stay, in one folder. A target that leaves
// files in its temporary folder fails the run, and they go too.
TEST(Scripts, FuzzLeavesNoScratchFolderBehind) {
    const kelo::testing::TempDir scratch("kelo-scripts-fuzz-");
    const fs::path build = scratch / "build", seeds = scratch / "seeds", tmp = scratch / "tmp";
    struct Case {
        const char* what;
        const char* body;  // the target's script
        std::size_t left;  // folders left in TMPDIR
        bool passes;
        const char* says;
    };
    const Case cases[] = {
        {"clean", "exit 0", 0, true, "all 1 targets ran clean"},
        {"a fault", "echo 'crash on input'; exit 1", 1, false, "fuzz: fuzz_alpha failed"},
        {"the script ended by a signal", "kill -TERM $PPID; exit 0", 0, false, ""},
        {"a target that leaves a file", ": > \"$TMPDIR/kelo-fuzz-home-1\"; exit 0", 0, false,
         "fuzz: fuzz_alpha left files in its temporary folder: kelo-fuzz-home-1"},
    };
    for (const auto& c : cases) {
        for (const auto& d : {build, seeds / "alpha", tmp}) {
            fs::remove_all(d);
            fs::create_directories(d);
        }
        std::ofstream(seeds / "alpha" / "one") << "x";
        write_script(build / "fuzz_alpha", c.body);
        const std::string cmd = "TMPDIR='" + tmp.string() + "' KELO_FUZZ_SECONDS=1 KELO_FUZZ_CORPUS='" +
                                seeds.string() + "' bash '" KELO_SOURCE_DIR "/scripts/fuzz' '" + build.string() +
                                "' >'" + (scratch / "out") + "' 2>&1";
        const int status = std::system(cmd.c_str());
        const std::string out = read_file(scratch / "out");
        EXPECT_EQ(WIFEXITED(status) && WEXITSTATUS(status) == 0, c.passes) << c.what << "\n" << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << c.what << "\n" << out;
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(tmp)) left.push_back(e.path().filename().string());
        EXPECT_EQ(left.size(), c.left) << c.what << ": " << (left.empty() ? "" : left.front());
    }
}

// A fuzz build needs libFuzzer, which only clang has: with another compiler
// the build is refused when it is configured, naming clang, not on the first
// fuzz target.
TEST(Scripts, AFuzzBuildWithGccIsRefusedAtConfigure) {
    if (std::system("command -v g++ >/dev/null 2>&1 && command -v cmake >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no g++ or cmake";
    const kelo::testing::TempDir scratch("kelo-scripts-fuzz-gcc-");
    const std::string out = scratch / "out";
    const std::string cmd = "cmake -S '" KELO_SOURCE_DIR "' -B '" + scratch / "build" +
                            "' -DKELO_FUZZ=ON -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc >'" + out + "' 2>&1";
    const int status = std::system(cmd.c_str());
    EXPECT_NE(WEXITSTATUS(status), 0) << read_file(out);
    const std::string text = read_file(out);
    EXPECT_NE(text.find("KELO_FUZZ needs clang"), std::string::npos) << text;
    EXPECT_EQ(text.find("Configuring done"), std::string::npos) << text;
}

}  // namespace
