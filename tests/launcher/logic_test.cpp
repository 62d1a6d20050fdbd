#include "launcher/launcher_logic.h"

#include <gtest/gtest.h>

TEST(LauncherLogic, Placeholder) {
    EXPECT_EQ(launcher::clamp_port(0), 1);
}
