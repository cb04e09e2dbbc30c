// The device tick thread: it lowers both countdown words to 0 and no further,
// calls the tick routine at its priority, refuses a second start, and reads
// its interval from "CDIntervalTicks" (below 1: the default). The thread
// runs once per process, so one test walks its whole life.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "mgsource/devtick.h"
#include "mgsource/occur.h"
#include "mgsource/threads.h"
#include "mgsource/timedate.h"
#include "tests/testsupport.h"

namespace {

uint32_t Arg(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

std::atomic<int> gTicks{0};
std::atomic<int> gTickPriority{0};

void OnTick() {
    gTickPriority = GetThreadPriority(ThCurrentThread()->handle);
    gTicks.fetch_add(1);
}

uint32_t Load(uint32_t* w) { return __atomic_load_n(w, __ATOMIC_RELAXED); }

// Waits (generously) until the tick routine has run n more times.
bool AwaitTicks(int n) {
    int target = gTicks + n;
    uint32_t deadline = MilliSecs() + 30000;
    while (gTicks < target)
        if (MillisecCmp(MilliSecs(), deadline) > 0) return false;
        else Sleep(1);
    return true;
}

class DevTick : public BoardFolderTest {};

TEST_F(DevTick, ThreadLifecycle) {
    ASSERT_EQ(OccurInit(), noErr);
    OccurIsrBuffer* buf = OccurGetIsrBuffer();
    ASSERT_NE(buf, nullptr);
    uint32_t* countdown = DevTickCountdownWord();
    uint32_t second = 2;
    __atomic_store_n(countdown, 3u, __ATOMIC_RELAXED);
    EXPECT_EQ(DevSetTickCounter(&second), &second);
    EXPECT_EQ(buf->header[3], Arg(&second));
    EXPECT_EQ(DevSetTickProc(OnTick), noErr);
    PutPrefs("CDIntervalTicks=5\n");

    ASSERT_EQ(DevStartTickThread(), noErr);
    EXPECT_EQ(DevTickIntervalMs(), 5);
    EXPECT_EQ(buf->header[1], Arg(countdown));
    ASSERT_TRUE(AwaitTicks(4));
    EXPECT_EQ(Load(countdown), 0u);
    EXPECT_EQ(Load(&second), 0u);
    ASSERT_TRUE(AwaitTicks(3));  // a word at 0 stays 0
    EXPECT_EQ(Load(countdown), 0u);
    EXPECT_EQ(Load(&second), 0u);
    EXPECT_EQ(gTickPriority, ThPriorityOf(3));  // "HardWaitTimeCritical" defaults to 1

    {
        ReportRecorder rec;
        EXPECT_EQ(DevStartTickThread(), noErr);
        EXPECT_EQ(rec.Reports(), 1);
    }

    EXPECT_EQ(DevStopTickThread(), noErr);
    int ticks = gTicks;
    __atomic_store_n(countdown, 3u, __ATOMIC_RELAXED);
    Sleep(30);
    EXPECT_EQ(gTicks, ticks);  // the thread has ended
    EXPECT_EQ(Load(countdown), 3u);
    EXPECT_EQ(DevStopTickThread(), noErr);

    // Each later start reads the interval again; its thread ends at once.
    // An interval below 1 ms would make the thread spin at its raised
    // priority: it gives the default.
    struct Case {
        const char* text;
        int32_t interval;
    };
    for (Case c : {Case{nullptr, 55}, Case{"-3", 55}, Case{"20", 20}, Case{"0", 55}, Case{"1", 1}}) {
        PutPrefs(c.text ? "CDIntervalTicks=" + std::string(c.text) + "\n" : "");
        EXPECT_EQ(DevStartTickThread(), noErr);
        EXPECT_EQ(DevTickIntervalMs(), c.interval) << (c.text ? c.text : "(unset)");
        EXPECT_EQ(DevStopTickThread(), noErr);
    }
    EXPECT_EQ(gTicks, ticks);

    DevSetTickProc(nullptr);
    DevSetTickCounter(nullptr);
    OccurShutdown();
}

}  // namespace
