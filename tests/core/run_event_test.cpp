/*
 * Checks what the core answers to run events given to it directly, and what an exit asked through
 * the app handle does once the backend's loop has run. The outcome hangs on desktop::QuittingFlag,
 * which outlives each TestApp, so a test that sets it puts it back to false for the tests after
 * it.
 */
#include <gtest/gtest.h>

#include "desktop/desktop.h"
#include "test_app.h"

using namespace kelo;
using kelo::testing::TestApp;

// Exit requests: held back unless a quit path set the flag or it is a restart.
TEST(RunEvents, ExitRequestTable) {
    struct Case {
        std::optional<std::int32_t> code;
        bool quitting;
        bool goes_ahead;
    };
    // With the flag unset, 2147483647 is the one code that goes ahead; 0, 5 and no code are held
    // back.
    const Case cases[] = {
        {std::nullopt, false, false}, {0, false, false},      {5, false, false},   {2147483647, false, true},
        {std::nullopt, true, true},   {0, true, true},        {5, true, true},     {2147483647, true, true},
    };
    for (const auto& c : cases) {
        TestApp t;
        desktop::QuittingFlag.store(c.quitting);
        host::RunEvent ev{host::RunEventKind::ExitRequested, c.code, std::make_shared<std::atomic<bool>>(false)};
        const bool prevented = t.core->deliver_run_event(ev);
        // A request without a code is printed as -1.
        EXPECT_EQ(!prevented, c.goes_ahead) << (c.code ? *c.code : -1) << " quitting=" << c.quitting;
        desktop::QuittingFlag.store(false);
    }
}

TEST(RunEvents, OtherEventsAreIgnored) {
    TestApp t;
    for (auto kind : {host::RunEventKind::Ready, host::RunEventKind::Exit, host::RunEventKind::Other}) {
        host::RunEvent ev{kind, 0, std::make_shared<std::atomic<bool>>(false)};
        EXPECT_FALSE(t.core->deliver_run_event(ev));
    }
    EXPECT_TRUE(t.backend->headless_window(t.core, "main")->visible());
}

TEST(RunEvents, ProcessExitFromThePageIsHeldBackUntilAQuitPath) {
    TestApp t;
    // The exit request goes through the loop; without the flag the program stays.
    t.handle().exit(0);
    // exit(0) only asks; the request is decided while the loop runs, so the exit code is read
    // after it.
    t.backend->run_until_idle();
    EXPECT_FALSE(t.backend->exit_code().has_value());
    desktop::QuittingFlag.store(true);
    t.handle().exit(0);
    t.backend->run_until_idle();
    EXPECT_EQ(t.backend->exit_code(), 0);
    desktop::QuittingFlag.store(false);
}
