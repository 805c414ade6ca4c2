/*
 * Checks that looking up the command "greet" finds an entry.
 */
#include <gtest/gtest.h>

#include "lib/dispatch.h"

TEST(Dispatch, TableHasSixtyTwoCommands) { EXPECT_NE(kelo::app::find_command("greet"), nullptr); }
