// Run-time menus: the record and its refnum as a VI starts and is
// reserved, its release, the menu path property, running out of memory at
// each allocation, and the menu primitives of compiled code.
#include "qvsource/exec/rtmenu.h"

#include <gtest/gtest.h>

#include <cstring>

#include "mgsource/fileinfo.h"
#include "mgsource/memory.h"
#include "mgsource/pathmgr.h"
#include "qvsource/exec/gencodecallbacks.h"
#include "tests/kernelfixture.h"
#include "tests/testsupport.h"

namespace {

// googletest takes ownership of the registered environment, so nothing here deletes it.
// Registering it from a namespace-scope initializer puts it in place before the tests run.
const auto* const kEngine = ::testing::AddGlobalTestEnvironment(new kfix::Engine);

class Menu : public ::testing::Test {
  protected:
    // The order matters: RTMenuDispose empties the record but leaves it allocated, so it has to
    // run before the record's own pointer is freed.
    void TearDown() override {
        RTMenuDispose(vi);
        if ((*vi)->runTimeMenu) AZDisposePtr((*vi)->runTimeMenu);
        if ((*vi)->runTimeMenuPath) FDisposePath((*vi)->runTimeMenuPath);
        RTMenuExit();
    }
    RTMenuRecord* Rec() { return static_cast<RTMenuRecord*>((*vi)->runTimeMenu); }
    kfix::TestDS d;
    // Must stay declared after d, because members are initialised in declaration order and this
    // one calls d.VI().
    VIHandle vi = d.VI();
};

TEST_F(Menu, ARecordWithALiveRefnumForMenuKinds) {
    // The default menu: no record is made.
    EXPECT_EQ(RTMenuCreate(vi), noErr);
    EXPECT_EQ(Rec(), nullptr);
    (*vi)->menuOptions = 0xABCD0002;
    EXPECT_EQ(RTMenuCreate(vi), noErr);
    ASSERT_NE(Rec(), nullptr);
    uint32_t first = Rec()->refnum;
    EXPECT_TRUE(RTMenuIsRefnum(first));
    EXPECT_NE(Rec()->strings, nullptr);
    EXPECT_NE(Rec()->block, nullptr);
    // The low half, 0x0002, stays while the high half, 0xABCD, is replaced by 3.
    EXPECT_EQ((*vi)->menuOptions, 0x00030002u);
    // Made again (the VI runs again): the old refnum is gone.
    EXPECT_EQ(RTMenuCreate(vi), noErr);
    EXPECT_FALSE(RTMenuIsRefnum(first));
    EXPECT_TRUE(RTMenuIsRefnum(Rec()->refnum));
    // Bit 2 keeps the state bits as they are.
    (*vi)->menuOptions = 0x00050006;
    EXPECT_EQ(RTMenuCreate(vi), noErr);
    // With bit 2 set the high half ends at 0 instead of 3, so 0x00050006 becomes 0x00000006.
    EXPECT_EQ((*vi)->menuOptions, 0x0006u);
    RTMenuDispose(vi);
    // Rec() can still be dereferenced here because disposal clears the fields and keeps the
    // record.
    EXPECT_EQ(Rec()->strings, nullptr);
    EXPECT_EQ(Rec()->block, nullptr);
    EXPECT_EQ(Rec()->refnum, 0u);
    // Back to the default menu: the record's contents go.
    (*vi)->menuOptions = 8;
    EXPECT_EQ(RTMenuCreate(vi), noErr);
    uint32_t live = Rec()->refnum;
    (*vi)->menuOptions = 0;
    EXPECT_EQ(RTMenuCreate(vi), noErr);
    EXPECT_FALSE(RTMenuIsRefnum(live));
    EXPECT_FALSE(RTMenuIsRefnum(0));
    ReportRecorder reports;
    EXPECT_EQ(RTMenuCreate(nullptr), mgArgErr);
    EXPECT_TRUE(reports.Saw("RTMenuCreate: no VI"));
}

TEST_F(Menu, EachFailedAllocationLeavesNothingHalfMade) {
    (*vi)->menuOptions = 1;
    // Each pass lets one more allocation succeed, until the create gets all it needs. If it needed
    // three, passes 0 to 2 would fail and pass 3 would break out.
    for (int succeed = 0;; ++succeed) {
        SCOPED_TRACE(succeed);
        MgErr err;
        {
            NoMemory limit(succeed);
            err = RTMenuCreate(vi);
        }
        if (err == noErr) break;
        EXPECT_EQ(err, mFullErr);
        EXPECT_EQ((*vi)->menuOptions, 1u);
        // Whether a record exists depends on which allocation failed, so both outcomes are
        // accepted, but an existing one must be empty.
        if (RTMenuRecord* r = Rec()) {
            EXPECT_EQ(r->strings, nullptr);
            EXPECT_EQ(r->block, nullptr);
            EXPECT_EQ(r->refnum, 0u);
        }
        // Bounds the loop should the create keep failing however much it is allowed.
        ASSERT_LT(succeed, 20);
    }
    EXPECT_TRUE(RTMenuIsRefnum(Rec()->refnum));
}

TEST_F(Menu, TheMenuPathProperty) {
    // The second name is split into two literals because "a" is a hex digit and would be read as
    // part of the \x06 escape.
    Path rel = FMakePath(nullptr, 1, "\x05menus", "\x06" "a.rtm", nullptr);
    ASSERT_NE(rel, nullptr);
    EXPECT_EQ(RTMenuSetPath(vi, rel), noErr);
    EXPECT_EQ((*vi)->menuOptions & kMenuKindMask, kMenuKindPath);
    ASSERT_NE((*vi)->runTimeMenuPath, nullptr);
    EXPECT_TRUE(FIsAnAbsPath((*vi)->runTimeMenuPath));
    EXPECT_FALSE(FIsAnAbsPath(rel));  // the caller's path is left as it was
    Path app = FEmptyPath(nullptr);
    ASSERT_EQ(FAppPath(app), noErr);
    // A relative path is placed under the application's path, so the depths add up: 2 names under
    // a path of depth 3 give 5.
    EXPECT_EQ(FDepth((*vi)->runTimeMenuPath), FDepth(rel) + FDepth(app));
    FDisposePath(app);
    Path abs = FMakePath(nullptr, 0, "\x02" "C:", "\x06" "b.rtm", nullptr);
    EXPECT_EQ(RTMenuSetPath(vi, abs), noErr);
    EXPECT_EQ(FPathCmp((*vi)->runTimeMenuPath, abs), 0);
    Path none = FNotAPath(nullptr);
    EXPECT_EQ(RTMenuSetPath(vi, none), noErr);
    EXPECT_EQ((*vi)->menuOptions & kMenuKindMask, 0u);
    EXPECT_EQ((*vi)->runTimeMenuPath, nullptr);
    // The VI holds its own copies, so the caller still disposes all three paths.
    for (Path p : {rel, abs, none}) FDisposePath(p);
}

TEST(MenuPrimitives, ReportThatMenusAreNotAvailable) {
    uint8_t cluster[9] = {};
    EXPECT_EQ(RTMenuPrimError(cluster, 1234, nullptr), noErr);
    int32_t code;
    // The code starts at offset 1, right after the status byte, so it is unaligned and is copied
    // out.
    memcpy(&code, cluster + 1, 4);
    EXPECT_EQ(cluster[0], 1);
    EXPECT_EQ(code, 88);
    auto slot = [](int n) { return reinterpret_cast<int32_t (*)(void)>(gGenCodeCallbacks[n]); };
    // 606 is left out because it answers 0, not 9.
    for (int n : {600, 601, 602, 603, 604, 605, 607}) EXPECT_EQ(slot(n)(), 9) << n;
    EXPECT_EQ(slot(606)(), 0);
    EXPECT_EQ(gGenCodeCallbacks[599], reinterpret_cast<const void*>(RTMenuPrimError));
}

}  // namespace
