// The archive cache held by a running VI (RTSetArchiveCache): the hold is
// taken once while the VI runs, given back when it turns the cache off, and
// given back by its clean-up when it stops.
#include <gtest/gtest.h>

#include "qvsource/exec/cleantbl.h"
#include "qvsource/exec/exec.h"
#include "qvsource/loader/archive.h"
#include "qvsource/loader/archive_seam.h"
#include "qvsource/loader/loaderhooks_seam.h"
#include "tests/kernelfixture.h"

namespace {

const auto* const kEngine = ::testing::AddGlobalTestEnvironment(new kfix::Engine);

int32_t Holds() {
    int32_t holds = -1;
    ArchiveCacheState(&holds, nullptr);
    return holds;
}

TEST(ArchiveCache, ARunningVIHoldsItUntilItStops) {
    kfix::TestDS t;
    LoaderHooksSetLoadedVIs(t.VI());
    t->runActive = 1;
    ExecContext* c = GetCurrentEC();
    ASSERT_NE(c, nullptr);
    c->currentQE = t.Top();
    EXPECT_EQ(RTSetArchiveCache(1), 1);
    EXPECT_EQ(Holds(), 1);
    EXPECT_EQ(RTSetArchiveCache(1), 0);  // registered once, held once
    EXPECT_EQ(Holds(), 1);
    EXPECT_EQ(RTSetArchiveCache(0), 1);
    EXPECT_EQ(Holds(), 0);
    EXPECT_EQ(RTSetArchiveCache(0), 0);
    EXPECT_EQ(Holds(), 0);
    EXPECT_EQ(RTSetArchiveCache(1), 1);
    EXPECT_EQ(Holds(), 1);
    RunCleanupProcs(t.H());  // the VI stops
    EXPECT_EQ(Holds(), 0);
    c->currentQE = nullptr;
    LoaderHooksSetLoadedVIs(nullptr);
    RunCleanupProcs(nullptr);
    CleanUpArchive();
}

}  // namespace
