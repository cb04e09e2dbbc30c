// Windows, timers and the main loop, driven as the engine drives them: the
// test thread is the root thread, and it pumps the loop until what it waits
// for arrives (generous limits, no timing assertions).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "mgsource/eventq.h"
#include "mgsource/mainloop.h"
#include "mgsource/memory.h"
#include "mgsource/mgstart.h"
#include "mgsource/occur.h"
#include "mgsource/threads.h"
#include "mgsource/timedate.h"
#include "tests/testsupport.h"

namespace {

// Exercises event posting, dispatch, timers, loop depth, quitting and shutdown against the running
// managers. A global environment starts the managers once, and the fixture then gives each of its
// tests two windows whose handler appends to one shared list. Posted events and expired timers
// reach a handler only while the test thread runs passes, so a test posts or starts something,
// pumps, and then compares the list. Events sent or dispatched directly arrive without a pass.
// Tests that quit the loop or shut a manager down run in a child process, because that state would
// spoil the tests after them.
class Managers : public testing::Environment {
  public:
    // A fatal failure here makes GoogleTest skip the tests, so none runs against managers that did
    // not start.
    void SetUp() override {
        ASSERT_EQ(StartEventManagers(), noErr);
        ASSERT_TRUE(MgStartDone());
    }
};
// Registered during static initialization, before the tests are run. GoogleTest takes ownership of
// the object and deletes it, so it must not be deleted here.
const auto* const kManagers = testing::AddGlobalTestEnvironment(new Managers);

// Holds copies of the event's fields, so an entry stays valid after the handler returns and its
// record is gone.
struct Got {
    int32_t code;
    int32_t window;
    uint32_t d0;
};

// Every event a test window receives, in order.
std::vector<Got> gGot;
// Latches: one delivery off the root thread sets it, and it stays set until the next SetUp.
bool gOffRoot = false;
int32_t Record(WEventRec* e, uint32_t) {
    if (!ThIsRootThread()) gOffRoot = true;
    gGot.push_back({e->code, e->window, e->data[0]});
    return 0;
}

// Runs a single pass. The result is 0 in normal running and 1 once WQuit has been called.
int32_t Pass() { return WMainLoop(0, 1); }

// Pumps the loop until pred holds; false after about 30 s.
template <class P>
bool PumpUntil(P pred) {
    uint32_t start = MilliSecs();
    while (!pred()) {
        // The sum can wrap around the 32-bit tick count, where a plain greater-than would give the
        // wrong answer. The predicate is tested first, so a condition that already holds costs no
        // pass.
        if (MillisecCmp(MilliSecs(), start + 30000) > 0) return false;
        WSleep(1);
        Pass();
    }
    return true;
}

// What a window record holds of the zones: its AZ header and data.
constexpr int32_t kWindowBytes = static_cast<int32_t>(sizeof(AZHandleHeader) + sizeof(WWindowRec));

// Gives the values of the timer events one window received, in order of arrival. The value travels
// in data[0]; events with other codes or for other windows are left out.
std::vector<uint32_t> TimerValues(WindowHandle w) {
    std::vector<uint32_t> v;
    for (const Got& g : gGot)
        if (g.code == kEvTimer && g.window == WindowWord(w)) v.push_back(g.d0);
    return v;
}

class MainLoop : public testing::Test {
  protected:
    // The list is emptied before the windows exist, so whatever it holds later belongs to this
    // test.
    void SetUp() override {
        gGot.clear();
        gOffRoot = false;
        w1 = WCreate(0, nullptr, Record, nullptr, 0, 0, 0);
        w2 = WCreate(0, nullptr, Record, nullptr, 0, 0, 0);
        ASSERT_TRUE(w1 && w2);
    }
    void TearDown() override {
        // Timers go before their windows, so long ones such as the 100000 ms timers cannot leak
        // into the next test.
        WKillAllTimers(w1);
        WKillAllTimers(w2);
        // Destroying only queues the disposal; the record is freed when a pass takes that event.
        // The loop below therefore pumps until the queue is empty, or the memory totals of later
        // tests would be off.
        WDestroy(w1);
        WDestroy(w2);
        while (WEventQCount() > 0) Pass();
        // The default window is shared by the tests. A handler left on it would go on receiving
        // events, and Record would add them to another test's list.
        WSetEventHandler(WDefaultRef(), nullptr);
    }
    WindowHandle w1 = nullptr, w2 = nullptr;
};

// ---- windows and dispatch ----

TEST_F(MainLoop, DestroyedWindowGetsNothingAndIsFreedByItsDisposeEvent) {
    WEventRec e = {};
    e.code = 5;
    e.window = WindowWord(w1);
    // Queued before the window is destroyed, so the pass below meets an event whose target no
    // longer has a handler.
    ASSERT_EQ(WPostEvent(&e, 0, kWPostRootOnly), noErr);
    ASSERT_EQ(WStartTimer(w1, 100000, 41), 1);
    // Taken once the event is queued and the timer is running, so the later difference is not
    // blurred by what those two allocated.
    int32_t held = MemAllocatedTotal();
    WDestroy(w1);
    // The record can still be read here because no pass has run since the destroy.
    EXPECT_EQ((*w1)->handler, nullptr);
    EXPECT_EQ((*w1)->destroyed, 1);
    WDestroy(w1);  // a second destroy queues nothing more
    Pass();
    EXPECT_TRUE(gGot.empty());
    EXPECT_EQ(WKillTimer(w1, 41), 0) << "disposing the record kills its timers";
    EXPECT_EQ(MemAllocatedTotal(), held - kWindowBytes) << "the record is freed";
    // The record is freed by now, so TearDown must not be handed the old handle.
    w1 = nullptr;
}

TEST_F(MainLoop, SendEventRules) {
    ReportRecorder rec;
    static std::atomic<int> calls{0};
    // The counter is static because a lambda that converts to a plain function pointer cannot
    // capture locals. It is reset here since a static keeps its value when the test is repeated.
    calls = 0;
    WEventRec cb = {};
    cb.code = kEvCallback;
    cb.window = kWDefaultWindow;
    // The unary plus turns the lambda into a function pointer, whose address travels in a single
    // 32-bit data word. That keeps the address whole only where pointers are 32 bits wide.
    cb.data[0] = static_cast<uint32_t>(
        reinterpret_cast<uintptr_t>(+[](uint32_t a, uint32_t b, uint32_t c, uint32_t d) { calls += a + b + c + d; }));
    cb.data[1] = 1, cb.data[2] = 2, cb.data[3] = 3, cb.data[4] = 4;
    // Sending calls the function at once, with no pass: data[1] to data[4] become its arguments,
    // and 1 + 2 + 3 + 4 gives the 10 checked next.
    EXPECT_EQ(WSendEvent(&cb), 0);
    EXPECT_EQ(calls.load(), 10);

    WEventRec e52 = {};
    e52.code = 52;
    e52.window = WindowWord(w1);
    WSendEvent(&e52);
    EXPECT_TRUE(rec.Saw("WSetup not called for deferred events"));
    // The message is seen but not counted as a report, so the recorder keeps the two apart.
    EXPECT_EQ(rec.Reports(), 0);

    WEventRec e6 = {};
    e6.code = -6;
    e6.window = WindowWord(w1);
    e6.data[3] = 1;
    WSendEvent(&e6);
    ASSERT_EQ(gGot.size(), 2u) << "both are delivered";
    EXPECT_EQ(gGot[0].code, 52);
    EXPECT_EQ(gGot[1].code, -6);

    // The current window never exists on the board: reported, default used.
    WSetEventHandler(WDefaultRef(), Record);
    WEventRec cur = {};
    cur.code = 9;
    cur.window = kWCurrentWindow;
    WSendEvent(&cur);
    EXPECT_EQ(rec.Reports(), 1);
    EXPECT_TRUE(rec.Saw("#26"));
    ASSERT_EQ(gGot.size(), 3u);
    // The handler sees the default window's own word, not the kWCurrentWindow constant that was
    // sent.
    EXPECT_EQ(gGot[2].window, WindowWord(WDefaultWindow()));
    EXPECT_EQ(WGetStyle(WDefaultRef()), kWStyleBuiltIn);
}

TEST_F(MainLoop, CodeTwoGoesToTheTargetOfCodeOne) {
    WEventRec e = {};
    e.code = 1;
    e.window = WindowWord(w1);
    // Code 1 makes w1 the remembered target. The code 2 event below is addressed to w2 but still
    // goes to w1, and using the target up clears it, so the second code 2 reaches w2.
    WDispatchEvent(&e);
    e.code = 2;
    e.window = WindowWord(w2);
    WDispatchEvent(&e);
    // Set again so that the second delivery does not depend on whether dispatch changed the field.
    e.window = WindowWord(w2);
    WDispatchEvent(&e);  // the record was cleared
    ASSERT_EQ(gGot.size(), 3u);
    EXPECT_EQ(gGot[1].window, WindowWord(w1));
    EXPECT_EQ(gGot[2].window, WindowWord(w2));
}

// ---- timers ----

TEST_F(MainLoop, SameValueKeepsTheTimerOrMovesItToTheNewWindow) {
    EXPECT_EQ(WStartTimer(w1, 100000, 5), 1);
    EXPECT_EQ(WStartTimer(w1, 10, 5), 0) << "already running: left as it was";
    // The value moves to w2 with the new 10 ms delay, and the 100000 ms timer of w1 is gone. That
    // is why w2 gets the value 5 and w1 gets nothing.
    EXPECT_EQ(WStartTimer(w2, 10, 5), 1) << "another window: replaced";
    ASSERT_TRUE(PumpUntil([&] { return !TimerValues(w2).empty(); }));
    EXPECT_EQ(TimerValues(w2), std::vector<uint32_t>{5});
    EXPECT_TRUE(TimerValues(w1).empty());
    EXPECT_FALSE(gOffRoot) << "timer events arrive on the main loop";
    EXPECT_EQ(WKillTimer(w2, 5), 0) << "expired";
    // The value alone names a timer, so killing it through any window works.
    ASSERT_EQ(WStartTimer(w2, 100000, 6), 1);
    EXPECT_EQ(WKillTimer(w1, 6), 1);
    EXPECT_EQ(WKillTimer(w2, 6), 0);
}

// The due times are 10 ms apart when the timers start within 10 ms of each
// other; a round that took longer to start them (a loaded machine) is
// repeated.
TEST_F(MainLoop, TimersExpireInDueOrder) {
    // Has no end condition: it leaves through the break after a round that started in time, or
    // through a failed assertion after 30 s.
    for (uint32_t deadline = MilliSecs() + 30000;;) {
        gGot.clear();
        uint32_t start = MilliSecs();
        // The longest delay is started first, so the order of starting differs from the order of
        // expiry and cannot pass for it.
        ASSERT_EQ(WStartTimer(w1, 50, 1), 1);
        ASSERT_EQ(WStartTimer(w1, 10, 2), 1);
        ASSERT_EQ(WStartTimer(w1, 30, 3), 1);
        ASSERT_EQ(WStartTimer(w2, 20, 4), 1);
        ASSERT_EQ(WStartTimer(w2, 20, 5), 1);  // same delay: after the older one
        // All five starts must fit in less than 9 ms. Different delays are at least 10 ms apart,
        // so a later start within that span cannot overtake the next due time: 20 ms started 8 ms
        // late is due at 28, still before 30.
        bool inTime = MillisecCmp(MilliSecs(), start + 9) < 0;
        // Waits for all five even when the round was too slow, so that the next round can start
        // the same values again and get 1.
        ASSERT_TRUE(PumpUntil([&] { return TimerValues(w1).size() == 3 && TimerValues(w2).size() == 2; }));
        if (inTime) break;
        ASSERT_LT(MillisecCmp(MilliSecs(), deadline), 0) << "the timers never started close together";
    }
    EXPECT_EQ(TimerValues(w1), (std::vector<uint32_t>{2, 3, 1}));
    EXPECT_EQ(TimerValues(w2), (std::vector<uint32_t>{4, 5}));
    std::vector<uint32_t> all;
    for (const Got& g : gGot) all.push_back(g.d0);
    // Due at about 10, 20, 20, 30 and 50 ms, which gives 2, 4, 5, 3, 1; the tie at 20 keeps the
    // starting order.
    EXPECT_EQ(all, (std::vector<uint32_t>{2, 4, 5, 3, 1}));
}

TEST_F(MainLoop, NegativeValuesExpireWithoutEvents) {
    ReportRecorder rec;
    ASSERT_EQ(WStartTimer(w1, 5, -2), 1);
    ASSERT_EQ(WStartTimer(w1, 5, -3), 1);
    // Serves as a marker: it is due well after the two negative ones, so when its event arrives
    // they have had their turn.
    ASSERT_EQ(WStartTimer(w1, 40, 7), 1);
    ASSERT_TRUE(PumpUntil([&] { return !TimerValues(w1).empty(); }));
    EXPECT_EQ(TimerValues(w1), std::vector<uint32_t>{7}) << "value -2 posts nothing";
    EXPECT_EQ(WKillTimer(w1, -2), 0) << "but it did expire";
    EXPECT_EQ(rec.Reports(), 1) << "value -3 is reported";
}

TEST_F(MainLoop, KillByWindowRemovesOneTimer) {
    ASSERT_EQ(WStartTimer(w1, 100000, 11), 1);
    ASSERT_EQ(WStartTimer(w1, 100000, 12), 1);
    ASSERT_EQ(WStartTimer(w1, 100000, 13), 1);
    ASSERT_EQ(WStartTimer(w2, 100000, 14), 1);
    // The value -1 matches any timer of the window, but one call removes just one.
    EXPECT_EQ(WKillTimer(w1, -1), 1);
    // Which one went is left open: the kill of the missing timer returns 0 and the other two
    // return 1, so the sum is 2 either way.
    int left = WKillTimer(w1, 11) + WKillTimer(w1, 12) + WKillTimer(w1, 13);
    EXPECT_EQ(left, 2);
    ASSERT_EQ(WStartTimer(w1, 100000, 11), 1);
    ASSERT_EQ(WStartTimer(w1, 100000, 12), 1);
    WKillAllTimers(w1);
    EXPECT_EQ(WKillTimer(w1, -1), 0);
    EXPECT_EQ(WKillTimer(w2, 14), 1) << "other windows keep theirs";
    // Growth by 4 past a few multiples of 4, then all expire.
    for (int i = 0; i < 13; ++i) ASSERT_EQ(WStartTimer(w2, i % 5, 100 + i), 1);
    // The 13 timers outgrow room for 4, 8 and 12. Their values 100 to 112 all differ, so none
    // replaces another and 13 events must come.
    ASSERT_TRUE(PumpUntil([&] { return TimerValues(w2).size() == 13; }));
}

TEST_F(MainLoop, TimersFromAnotherThread) {
    std::thread t([] {
        // Off the root thread only default-window timers pass without a report.
        WStartTimer(WDefaultRef(), 100000, 21);
        WStartTimer(WDefaultRef(), 5, 22);
        WKillTimer(WDefaultRef(), 21);
    });
    // No pass runs between the join and setting the handler, so the event of timer 22 cannot be
    // dispatched before there is a handler to record it.
    t.join();
    WSetEventHandler(WDefaultRef(), Record);
    ASSERT_TRUE(PumpUntil([&] { return !TimerValues(WDefaultWindow()).empty(); }));
    // Timer 21 was killed on the thread that started it, so 22 stands alone.
    EXPECT_EQ(TimerValues(WDefaultWindow()), std::vector<uint32_t>{22});
    // The handler stays with the main group: later timers still arrive.
    ASSERT_EQ(WStartTimer(w1, 5, 23), 1);
    ASSERT_TRUE(PumpUntil([&] { return !TimerValues(w1).empty(); }));
}

// ---- the loop ----

TEST_F(MainLoop, OnePassDispatchesWhatWasTakeableWhenItBegan) {
    // Static because the handler below must be a plain function pointer and cannot capture w2.
    static WindowHandle sW2;
    sW2 = w2;
    // Posts a new event while the pass that called it is still running. If a pass also took events
    // added during it, both would arrive at once and the size check after the first pass would
    // fail.
    WSetEventHandler(w1, [](WEventRec* e, uint32_t u) -> int32_t {
        Record(e, u);
        WEventRec f = {};
        f.code = 8;
        f.window = WindowWord(sW2);
        WPostEvent(&f, 0, kWPostRootOnly);
        return 0;
    });
    WEventRec e = {};
    e.code = 7;
    e.window = WindowWord(w1);
    ASSERT_EQ(WPostEvent(&e, 0, kWPostRootOnly), noErr);
    int32_t passes = WMainLoopPassCount();
    EXPECT_EQ(Pass(), 0);
    EXPECT_EQ(WMainLoopPassCount(), passes + 1);
    ASSERT_EQ(gGot.size(), 1u);
    EXPECT_TRUE(WWorkPending()) << "the posted event waits";
    EXPECT_EQ(Pass(), 0);
    ASSERT_EQ(gGot.size(), 2u);
    EXPECT_EQ(gGot[1].code, 8);
    EXPECT_FALSE(WWorkPending());
}

// Mode 1 waits until the loop is back at depth 1; mode 3 posted at depth 3
// has level 2. Each level posts the next one deeper, runs a pass for it and
// then one more pass at its own depth.
std::vector<int32_t> gDelivered;  // code * 10 + depth
// With levels 2 at depth 1, the innermost call runs at depth 3 and posts 61 and 62. The extra pass
// of levels 1 is again at depth 3 and may take neither; the extra pass of levels 2 is at depth 2
// and takes 62. Event 61 waits for a pass at depth 1.
void Nested(uint32_t levels, uint32_t, uint32_t, uint32_t) {
    if (levels == 0) {
        WEventRec e = {};
        e.code = 61;
        e.window = kWDefaultWindow;
        WPostEvent(&e, 0, kWPostRootOnly);
        e.code = 62;
        WPostEvent(&e, 0, kWPostOuterLoop);
        return;
    }
    WPostCallback(Nested, 0, kWPostAnyDepth, levels - 1, 0, 0, 0);
    Pass();
    Pass();
}

TEST_F(MainLoop, LevelsAgainstTheLoopDepth) {
    gDelivered.clear();
    WSetEventHandler(WDefaultRef(), [](WEventRec* e, uint32_t) -> int32_t {
        // Packs code and depth into one number: 62 delivered at depth 2 is recorded as 622, and 61
        // at depth 1 as 611.
        if (e->code == 61 || e->code == 62) gDelivered.push_back(e->code * 10 + WLoopDepth());
        return 0;
    });
    ASSERT_EQ(WPostCallback(Nested, 0, kWPostAnyDepth, 2, 0, 0, 0), noErr);
    Pass();  // Nested(2) at depth 1, Nested(1) at depth 2, Nested(0) at depth 3
    EXPECT_EQ(gDelivered, std::vector<int32_t>{622}) << "62 at depth 2; 61 waits";
    Pass();
    EXPECT_EQ(gDelivered, (std::vector<int32_t>{622, 611}));
    EXPECT_EQ(WLoopDepth(), 0);
}

// Mode 3 from other threads while the main thread is between passes
// (depth 0), in the root pass (depth 1) and in nested passes (depth 2 and
// 3): every event is delivered, none is stranded on a level that no pass
// takes.
std::atomic<int> gOuterDelivered{0};
std::atomic<bool> gPosting{false};
// Started with 2 from a root pass, it runs passes at depth 2, and the callback taken there runs
// passes at depth 3. The call with 0 ends the recursion.
void NestedPasses(uint32_t levels, uint32_t, uint32_t, uint32_t) {
    if (levels == 0) return;
    WPostCallback(NestedPasses, 0, kWPostAnyDepth, levels - 1, 0, 0, 0);
    for (int i = 0; i < 3; ++i) Pass();
}

TEST_F(MainLoop, OuterLoopPostsFromOtherThreadsAreAllDelivered) {
    constexpr int kThreads = 3, kEach = 300;
    gOuterDelivered = 0;
    WSetEventHandler(WDefaultRef(), [](WEventRec* e, uint32_t) -> int32_t {
        if (e->code == 63) ++gOuterDelivered;
        return 0;
    });
    std::atomic<int> failures{0};
    std::vector<std::thread> posters;
    // Set before any thread starts; otherwise the pumping loop below could see false and stop at
    // once.
    gPosting = true;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([&failures] {
            for (int i = 0; i < kEach; ++i) {
                WEventRec e = {};
                e.code = 63;
                e.window = kWDefaultWindow;
                if (WPostEvent(&e, 0, kWPostOuterLoop) != noErr) ++failures;
                if (i % 16 == 0) std::this_thread::yield();
            }
        });
    // Joining happens on a thread of its own, so the main thread is free to keep running passes
    // while the others post.
    std::thread joiner([&] {
        for (auto& p : posters) p.join();
        gPosting = false;
    });
    for (int round = 0; gPosting; ++round) {
        // Odd rounds nest and even rounds stay in the root pass, so posts land at each of the
        // depths.
        if (round % 2) WPostCallback(NestedPasses, 0, kWPostAnyDepth, 2, 0, 0, 0);
        Pass();
    }
    joiner.join();
    EXPECT_EQ(failures.load(), 0);
    // Posting has ended, but events may still be queued, so pump until all 3 * 300 = 900 have
    // arrived.
    ASSERT_TRUE(PumpUntil([] { return gOuterDelivered == kThreads * kEach; }))
        << gOuterDelivered.load() << " of " << kThreads * kEach << " delivered, " << WEventQLength() << " queued";
    EXPECT_EQ(WLoopDepth(), 0);
}

std::atomic<int> gRequests{0};
std::atomic<int> gRequestsOffRoot{0};
std::atomic<int> gCallbacks{0};

TEST_F(MainLoop, DeferredRequestsRunOnceOnTheMainThread) {
    gRequests = 0;
    gRequestsOffRoot = 0;
    gCallbacks = 0;
    WSetEventHandler(WDefaultRef(), [](WEventRec* e, uint32_t) -> int32_t {
        // Matches sub-code and payload, so other deferred requests for the default window are not
        // counted.
        if (e->code == kEvDeferredRequest && e->data[0] == 9 && e->data[1] == 77) {
            ++gRequests;
            if (!ThIsRootThread()) ++gRequestsOffRoot;
        }
        return 0;
    });
    std::thread poster([] {
        for (int i = 0; i < 3; ++i) {
            WEventRec r = {};
            r.code = kEvDeferredRequest;
            r.window = kWDefaultWindow;
            r.data[0] = 9;  // sub-code
            r.data[1] = 77;
            // The three requests are identical and no pass runs before the join, so they are all
            // posted before the first can be taken. They must collapse into one delivery.
            WPostEvent(&r, 1, kWPostRootOnly);
        }
        WPostCallback([](uint32_t, uint32_t, uint32_t, uint32_t) {
            if (ThIsRootThread()) ++gCallbacks;
        }, 0, kWPostRootOnly, 0, 0, 0, 0);
    });
    poster.join();
    ASSERT_TRUE(PumpUntil([] { return gRequests > 0 && gCallbacks > 0; }));
    // The wait ends at the first delivery; the extra passes give a duplicate the chance to show
    // up.
    for (int i = 0; i < 5; ++i) Pass();
    EXPECT_EQ(gRequests.load(), 1);
    EXPECT_EQ(gRequestsOffRoot.load(), 0);
    EXPECT_EQ(gCallbacks.load(), 1);
}

TEST_F(MainLoop, OutOfMemoryIsReportedAfterTheEvent) {
    ReportRecorder rec;
    WSetEventHandler(w1, [](WEventRec*, uint32_t) -> int32_t {
        // Only notes the shortage. The loop reports it once the handler has returned, and clears
        // the note.
        MemNoteFull(1000, 0);
        return 0;
    });
    WEventRec e = {};
    e.code = 3;
    e.window = WindowWord(w1);
    ASSERT_EQ(WPostEvent(&e, 0, kWPostRootOnly), noErr);
    Pass();
    EXPECT_FALSE(MemGetFull(nullptr)) << "reported and cleared";
    EXPECT_TRUE(rec.Saw("Not enough memory to complete this operation."));
}

TEST_F(MainLoop, LoopStateAndSmallCalls) {
    EXPECT_TRUE(WIsAtRootLevel());
    // Start at -1 so that the zeros checked below must have been written by the call.
    int32_t depth = -1, track = -1;
    // First argument 1 saves the loop state into the two variables, and 0 puts it back from them.
    // Changing track to 2 in between therefore sets the tracking depth.
    WPushPopLoopState(1, &depth, &track, 0);
    EXPECT_EQ(depth, 0);
    EXPECT_EQ(track, 0);
    track = 2;
    WPushPopLoopState(0, &depth, &track, 0);
    EXPECT_EQ(WTrackDepth(), 2);
    EXPECT_FALSE(WIsAtRootLevel());
    EXPECT_TRUE(WEventAvail()) << "tracking counts as available work";
    WEndTrack();
    EXPECT_TRUE(WIsAtRootLevel());
    EXPECT_FALSE(WEventAvail());
    EXPECT_EQ(WPostWakeEvent(), noErr);
    EXPECT_EQ(WPostWakeEvent(), noErr);
    EXPECT_EQ(WEventQCount(), 1) << "wake events coalesce";
    EXPECT_TRUE(WEventAvail());
    // Takes the queued wake event, after which no root wake event is left on record.
    Pass();
    EXPECT_EQ(WGetRootWakeEvent(), nullptr);

    uint8_t text[32];
    EXPECT_EQ(WGetOSName(text), text);
    // The text is length-prefixed: text[0] is the count and the characters start at text + 1, with
    // no reliance on a closing zero.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text + 1), text[0]), "PharLap");
    EXPECT_EQ(WGetOSVersion(text), text);
    uint8_t major = 0, minor = 0;
    MgGetOSVersion(&major, &minor);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text + 1), text[0]),
              std::to_string(major) + "." + std::to_string(minor));
    EXPECT_EQ(WGetOSName(nullptr), nullptr);
    EXPECT_EQ(WGetOSVersion(nullptr), nullptr);
}

// The quit flag is permanent, so these run in a child process.
TEST(MainLoopQuit, EveryLoopReturnsOneAndOnlyTheExitEventIsDelivered) {
    // Each failed check sets its own bit in the exit status, so a status of 10 would mean that the
    // checks for 2 and 8 failed. Leaving through _Exit skips static destructors and exit handlers
    // in the child.
    EXPECT_EXIT(
        {
            static int calls = 0;
            static int32_t lastCode = 0;
            WindowHandle w = WCreate(0, nullptr, [](WEventRec* e, uint32_t) -> int32_t {
                ++calls;
                lastCode = e->code;
                return 0;
            }, nullptr, 0, 0, 0);
            WQuit();
            int bad = 0;
            if (WMainLoop(1, 1) != 1) bad |= 1;
            if (WMainLoop(0, 1) != 1) bad |= 2;
            if (WMainLoop(0, 0) != 1) bad |= 4;
            WEventRec e = {};
            e.code = kEvTimer;
            e.window = WindowWord(w);
            if (WSendEvent(&e) != 0 || calls != 0) bad |= 8;
            e.code = kEvExit;
            e.window = WindowWord(w);
            WSendEvent(&e);
            if (calls != 1 || lastCode != kEvExit) bad |= 16;
            std::_Exit(bad);
        },
        testing::ExitedWithCode(0), "");
}

TEST(MainLoopQuit, QuitFromAHandlerEndsTheRunningLoop) {
    // The callback is queued before the loop starts, so the quit comes from inside a running pass.
    // The loop must then return 1 by itself.
    EXPECT_EXIT(
        {
            WPostCallback([](uint32_t, uint32_t, uint32_t, uint32_t) { WQuit(); }, 0, kWPostRootOnly, 0, 0, 0, 0);
            std::_Exit(WMainLoop(1, 1) == 1 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(WindowShutdown, FreesEveryWindowAndDrainsTheQueue) {
    // The baseline is taken before the three windows are made. Shutdown frees those and also the
    // two built-in windows and the timer list, so the total must end below the baseline by exactly
    // these older blocks.
    EXPECT_EXIT(
        {
            int32_t held = MemAllocatedTotal();
            for (int i = 0; i < 3; ++i) WCreate(0, nullptr, nullptr, nullptr, 0, 0, 0);
            WEventRec e = {};
            e.code = 5;
            e.window = kWDefaultWindow;
            WPostEvent(&e, 0, kWPostNotTracking);
            WShutdown();
            int bad = 0;
            if (WDefaultWindow() || WDisposeWindow()) bad |= 1;
            if (WEventQLength() != 0) bad |= 2;
            // The two built-in windows and the timer list (room for 4) too.
            int32_t timerList = static_cast<int32_t>(sizeof(AZHandleHeader)) + 4 + 4 * 12;
            if (MemAllocatedTotal() != held - 2 * kWindowBytes - timerList) bad |= 4;
            std::_Exit(bad);
        },
        testing::ExitedWithCode(0), "");
}

TEST(TimerShutdown, FreesTheTimersAndAllowsANewStart) {
    // After the shutdown, starting, killing and checking timers must all return 0. After the new
    // init only value 3 may arrive: value 1 went with the old list, and value 2 was refused.
    EXPECT_EXIT(
        {
            WindowHandle w = WCreate(0, nullptr, Record, nullptr, 0, 0, 0);
            WStartTimer(w, 100000, 1);
            WTimerShutdown();
            int bad = 0;
            if (WStartTimer(w, 5, 2) != 0 || WKillTimer(w, 1) != 0 || WCheckTimers() != 0) bad |= 1;
            WTimerShutdown();  // twice is harmless
            if (WTimerInit() != noErr) bad |= 2;
            if (WStartTimer(w, 5, 3) != 1) bad |= 4;
            if (!PumpUntil([&] { return TimerValues(w) == std::vector<uint32_t>{3}; })) bad |= 8;
            std::_Exit(bad);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
