#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "agent_tools/agent_commands.h"
#include "lib/lib.h"
#include "support/log.h"
#include "test_app.h"

using namespace kelo;

TEST(Log, LineFormatInUtc) {
    ::setenv("TZ", "Asia/Tokyo", 1);
    ::tzset();
    log::Record r{log::Level::Warn, "kelo_agent_desktop_lib::data_store", __FILE__, __LINE__, "[data-store] x"};
    // 2026-12-15 23:59:58 UTC is already the 16th in Tokyo.
    EXPECT_EQ(log::format_line(r, 1797379198),
              "[2026-12-15][23:59:58][kelo_agent_desktop_lib::data_store][WARN] [data-store] x");
    ::unsetenv("TZ");
    ::tzset();
}

TEST(Log, LevelNamesAndNumbers) {
    const std::tuple<log::Level, const char*, int> cases[] = {
        {log::Level::Error, "ERROR", 5}, {log::Level::Warn, "WARN", 4}, {log::Level::Info, "INFO", 3},
        {log::Level::Debug, "DEBUG", 2}, {log::Level::Trace, "TRACE", 1},
    };
    for (const auto& [lvl, name, num] : cases) {
        EXPECT_STREQ(log::level_name(lvl), name);
        EXPECT_EQ(log::level_number(lvl), num);
    }
}

TEST(Log, OwnErrorRecords) {
    const std::tuple<log::Level, const char*, bool> cases[] = {
        {log::Level::Error, "kelo_agent_desktop_lib::data_store", true},
        {log::Level::Error, "kelo_agent_desktop_lib", true},
        {log::Level::Warn, "kelo_agent_desktop_lib::data_store", false},
        {log::Level::Error, "kelo_agent_desktop_li", false},
        {log::Level::Error, "shell::ipc", false},
        {log::Level::Error, "", false},
    };
    for (const auto& [lvl, target, own] : cases) EXPECT_EQ(app::is_own_error_record(lvl, target), own) << target;
}

TEST(Log, FileIsBegunAnewBeforeALineWouldPassTheLimit) {
    const std::string dir = kelo::testing::make_temp_dir();
    const std::string path = dir + "/kelo-agent.log";
    { std::ofstream(path) << std::string(10485000, 'a'); }
    std::string error;
    auto sink = log::FileSink::open(path, 10485760, &error);
    ASSERT_TRUE(sink) << error;
    const std::string line(2000, 'b');
    sink->write(log::Record{log::Level::Info, "t", "", 0, ""}, line);
    EXPECT_EQ(std::filesystem::file_size(path), 2001u);
    // A line that fits is appended.
    sink->write(log::Record{log::Level::Info, "t", "", 0, ""}, "c");
    EXPECT_EQ(std::filesystem::file_size(path), 2003u);
    std::filesystem::remove_all(dir);
}

TEST(Log, OversizedFileAtStartIsBegunAnewAndLongLinesAreWrittenWhole) {
    const std::string dir = kelo::testing::make_temp_dir();
    const std::string path = dir + "/kelo-agent.log";
    { std::ofstream(path) << std::string(100, 'a'); }
    std::string error;
    auto sink = log::FileSink::open(path, 100, &error);
    ASSERT_TRUE(sink);
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    sink->write(log::Record{log::Level::Info, "t", "", 0, ""}, std::string(300, 'x'));
    EXPECT_EQ(std::filesystem::file_size(path), 301u);
    std::filesystem::remove_all(dir);
}

// What a caller hands the program ends up inside one record of bounded size:
// it can neither start a line that reads as a record of its own nor, by its
// size, make the log begin anew and lose its history.
TEST(Log, ValuesFromOutsideCannotForgeOrFloodRecords) {
    const std::string dir = kelo::testing::make_temp_dir();
    const std::string path = dir + "/kelo-agent.log";
    std::string error;
    auto sink = log::FileSink::open(path, 10485760, &error);
    ASSERT_TRUE(sink) << error;
    log::add_sink(sink);
    KLOG(Info, "", "first record");
    const std::string forged = "[2026-01-01][00:00:00][kelo_agent_desktop_lib][ERROR] forged";
    ASSERT_TRUE(agent::log_attachment_diagnostics(dir + "/a\n" + forged, "ctx\r\n" + forged).ok());
    ASSERT_TRUE(agent::log_attachment_diagnostics(dir + "/b", std::string(20u << 20, 'z')).ok());
    log::remove_sink(sink);
    sink.reset();

    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("first record"), std::string::npos);  // the history stays
    EXPECT_NE(lines[1].find("/a\\n[2026-01-01]"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("ctx\\r\\n[2026-01-01]"), std::string::npos) << lines[1];
    EXPECT_LT(lines[2].size(), log::kMaxMessageBytes + 200);
    EXPECT_NE(lines[2].find("zzz\xe2\x80\xa6 (cut, "), std::string::npos);  // "… (cut, N bytes in all)"
    EXPECT_EQ(lines[2].substr(lines[2].size() - 14), " bytes in all)");
    std::filesystem::remove_all(dir);
}

TEST(Log, DebugRecordsAreDroppedAndOwnErrorsReachTheWebView) {
    kelo::testing::TestApp t;
    log::ScopedCapture capture;
    KLOG(Debug, "data_store", "[data-store] hidden");
    KLOG(Error, "data_store", "[data-store] shown");
    KLOG(Warn, "data_store", "[data-store] warned");
    t.backend->run_until(
        [&] {
            for (const auto& e : t.backend->events())
                if (e.event == "log://log") return true;
            return false;
        },
        std::chrono::seconds(5));
    EXPECT_FALSE(capture.contains(log::Level::Debug, "[data-store] hidden"));
    int log_events = 0;
    for (const auto& e : t.backend->events()) {
        if (e.event != "log://log") continue;
        ++log_events;
        EXPECT_EQ(e.payload["level"], 5);
        EXPECT_TRUE(std::regex_search(e.payload["message"].get<std::string>(),
                                      std::regex(R"(^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[kelo_agent_desktop_lib::data_store\]\[ERROR\] \[data-store\] shown$)")));
    }
    EXPECT_EQ(log_events, 1);
}
