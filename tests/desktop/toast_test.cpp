/*
 * Checks the notice facility's contract mostly against the recording toaster, which lets a test
 * play the user by answering a notice by its index. A show yields a handle, the handle waits for
 * the first response, and releasing it is counted by the toaster. The last two tests turn to the
 * process-wide facility and to the real desktop toaster with no bus to reach.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "desktop/toast.h"
#include "desktop/toast_fake.h"

using namespace kelo::desktop::toast;

// The texts of action and reply are quoted with quotes and newlines escaped, and a close for
// another reason carries its number, here 7.
TEST(Toast, ResponsesHaveTheirTextForms) {
    const std::pair<Response, const char*> cases[] = {
        {Response::activated(), "Default"},
        {Response::action("update-now"), "Action(\"update-now\")"},
        {Response::reply("say \"hi\"\n"), "Reply(\"say \\\"hi\\\"\\n\")"},
        {Response::closed(CloseReason::Expired), "Closed(Expired)"},
        {Response::closed(CloseReason::Dismissed), "Closed(Dismissed)"},
        {Response::closed(CloseReason::CloseAction), "Closed(CloseAction)"},
        {Response::closed(CloseReason::Other, 7), "Closed(Other(7))"},
    };
    for (const auto& [response, text] : cases) EXPECT_EQ(response.describe(), text);
}

TEST(Toast, TheFirstResponseWinsAndReachesAWaitingThread) {
    RecordingToaster toaster;
    auto shown = toaster.show(Notice{"t", "b", "app", std::nullopt, {{"later", "Later"}}});
    ASSERT_TRUE(shown.ok());
    NoticeHandle handle = std::move(*shown);
    // Starts as an error, so the ok() check after the join proves that the waiting thread stored a
    // response. got is read only after the join, which is what makes sharing it without a lock
    // correct.
    kelo::Result<Response> got = kelo::err("not yet");
    std::thread waiter([&] { got = handle.wait_first_response(); });
    ASSERT_TRUE(toaster.respond(0, Response::action("later")));
    // A later response is still accepted by the call but does not replace the first one, as the
    // checks below show.
    ASSERT_TRUE(toaster.respond(0, Response::closed(CloseReason::Dismissed)));
    waiter.join();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, Response::action("later"));
    // A second wait sees the same first response.
    EXPECT_EQ(*handle.wait_first_response(), Response::action("later"));
    ASSERT_EQ(toaster.shown().size(), 1u);
    EXPECT_EQ(toaster.shown()[0].actions[0].label, "Later");
}

TEST(Toast, EndedSourcesAndEmptyHandlesFailTheWait) {
    RecordingToaster toaster;
    auto shown = toaster.show(Notice{});
    ASSERT_TRUE(shown.ok());
    ASSERT_TRUE(toaster.end(0));
    // A response after the end is dropped.
    toaster.respond(0, Response::activated());
    // The source ended before anything was answered, so the wait fails with a text instead of
    // blocking.
    auto r = shown->wait_first_response();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "failed to get notification response: receiving on a closed channel");
    // A handle that was never tied to a notice fails in the same manner, with its own fixed text.
    NoticeHandle empty;
    EXPECT_EQ(empty.wait_first_response().error(), kNoResponse);
}

TEST(Toast, HandlesReleaseOnceWhetherMovedOrDropped) {
    RecordingToaster toaster;
    {
        auto a = toaster.show(Notice{});
        auto b = toaster.show(Notice{});
        NoticeHandle moved = std::move(*a);
        NoticeHandle other = std::move(*b);
        // moved held the first notice and takes over the second, so the count becomes 1. The
        // explicit release makes it 2, and repeating it changes nothing.
        moved = std::move(other);  // releases the first notice
        EXPECT_EQ(toaster.released(), 1u);
        moved.release();
        moved.release();
        EXPECT_EQ(toaster.released(), 2u);
    }
    // At the end of the block the handles were either moved from or already released, so their
    // destructors add nothing.
    EXPECT_EQ(toaster.released(), 2u);
    toaster.fail_next_show("no service");
    auto refused = toaster.show(Notice{});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "no service");
    // Still the two from the block above: a refused show is not recorded.
    EXPECT_EQ(toaster.shown().size(), 2u);
}

TEST(Toast, TheProcessFacilityCanBeReplaced) {
    {
        ScopedRecordingToaster fake;
        EXPECT_EQ(&toaster(), &*fake);
    }
    // Once the scope ends the recorder is no longer the process's toaster; the failed cast shows
    // this without naming the type that took its place.
    EXPECT_EQ(dynamic_cast<RecordingToaster*>(&toaster()), nullptr);
}

TEST(Toast, TheDesktopServiceFailsWithATextWithoutABus) {
    // A session bus that is not there: the show fails and nothing waits forever.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kelo-test-bus", 1);
    auto desktop = make_desktop_toaster();
    auto r = desktop->show(Notice{"Kelo", "body", "ai.velnor.kelo-agent", std::nullopt, {}});
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.error().empty());
}
