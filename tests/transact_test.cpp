// The transaction component: its buffer and its hooks that do nothing.
#include "qvsource/exec/transact.h"

#include <gtest/gtest.h>

#include "tests/testsupport.h"

namespace {

TEST(Transact, BufferAndHooks) {
    // The memory start-up made the buffer already (AZPreAlloc).
    TransactBufferAlloc(0);
    {
        CountedMemory mem;
        TransactBufferAlloc(1);
        EXPECT_EQ(mem.Live(), 1);
        TransactBufferAlloc(1);  // held already
        EXPECT_EQ(mem.Live(), 1);
        TransactBufferAlloc(0);
        EXPECT_EQ(mem.Live(), 0);
        TransactBufferAlloc(0);
    }
    ReportRecorder rec;
    {
        NoMemory none;
        TransactBufferAlloc(1);
    }
    EXPECT_TRUE(rec.Saw("\"transact\""));
    TransactBufferAlloc(0);
    EXPECT_EQ(TransactInit(), noErr);
    EXPECT_EQ(TransactNewVIHook(), noErr);
    EXPECT_EQ(TransactVIDisposeHook(), noErr);
    TransactCloseAllHook();
}

}  // namespace
