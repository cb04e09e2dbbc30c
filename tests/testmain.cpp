// The one main of every test binary: the platform is set up as for rtcore
// (low region, engine thread with a low stack) and the first managers are
// started, as the engine's start-up does, before the tests run.
#include <gtest/gtest.h>

#include "mgsource/memory.h"
#include "mgsource/threads.h"
#include "platform/entry.h"

namespace {
int RunTests(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MemInit();
    ThInit();
    return RUN_ALL_TESTS();
}
}  // namespace

int main(int argc, char** argv) { return PlatformRun(argc, argv, RunTests); }
