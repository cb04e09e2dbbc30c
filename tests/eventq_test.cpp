// The event queue as its posters and its one taker see it: coalescing
// equality, the levels of the posting modes and the rules that decide what
// may be taken, the start-up gate, growth, flushes and cancelled callbacks,
// and posting from several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "mgsource/eventq.h"
#include "mgsource/mainloop.h"
#include "mgsource/memory.h"
#include "mgsource/mgstart.h"
#include "tests/testsupport.h"

namespace {

// Runs WInit once before any test, as gtest does with a global environment. A fatal failure in
// here makes gtest skip the tests, so none of them runs without the window layer.
class Windows : public testing::Environment {
  public:
    void SetUp() override { ASSERT_EQ(WInit(), noErr); }
};
// Registration has to happen before RUN_ALL_TESTS; a namespace-scope initialiser does that without
// a main of its own. gtest takes ownership of the object, so it must not be deleted here.
const auto* const kWindows = testing::AddGlobalTestEnvironment(new Windows);

// The record starts zeroed, so two events built with the same arguments agree in all data words,
// and a coalescing test differs only where it says so.
WEventRec Ev(int32_t code, int32_t window = kWDefaultWindow, uint32_t d0 = 0) {
    WEventRec e = {};
    e.code = code;
    e.window = window;
    e.data[0] = d0;
    return e;
}

// Builds a fresh record for each call because WPostEvent may write to the one it gets, as it does
// for window 0. Note the order: unique comes last here but second in WPostEvent.
MgErr Post(int32_t code, int32_t mode = kWPostAnyDepth, int32_t window = kWDefaultWindow, uint32_t d0 = 0,
           int32_t unique = 0) {
    WEventRec e = Ev(code, window, d0);
    return WPostEvent(&e, unique, mode);
}

// Codes of the entries taken now, in order.
std::vector<int32_t> TakeAll() {
    // Stops at the first take that yields nothing, which need not mean an empty queue: entries
    // whose level or the start-up gate holds them back stay queued.
    std::vector<int32_t> codes;
    WEventRec e;
    while (WEventQTake(&e)) codes.push_back(e.code);
    return codes;
}

// Before start-up is done only codes 38 and -143 are taken; MgStartupDone
// sets the flag and MgStopApp clears it again.
void SetStarted(bool on) {
    if (on && !MgStartDone()) MgStartupDone(noErr);
    if (!on && MgStartDone()) MgStopApp();
    // A fatal assertion leaves only this helper, not the test that called it. When SetUp is the
    // caller, gtest still skips the test body.
    ASSERT_EQ(MgStartDone() != 0, on);
}

// Each test gets a new queue of the initial capacity with start-up marked done. Tracking depth,
// native dialogs and the queue are global state, so TearDown unwinds all three; it runs even when
// an ASSERT ended the test early.
class EventQ : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(WEventQInit(1), noErr);
        SetStarted(true);
    }
    void TearDown() override {
        WEndTrack();
        while (WNativeDialogCount() > 0) WNativeDialogRestore();
        WEventQInit(0);
    }
    // The tracking depth can only be restored, as a nested loop's pop does.
    static void SetTrackDepth(int32_t t) {
        // The loop depth is read and handed back unchanged, so the restore alters the tracking
        // depth alone.
        int32_t depth = WLoopDepth();
        WPushPopLoopState(0, &depth, &t, 0);
    }
};

TEST_F(EventQ, EqualityByCode) {
    struct Row {
        int32_t code;
        int word;  // data word that differs, -1: the window differs
        bool equal;
    } rows[] = {
        {30, 0, true},      {30, 7, true},     {30, -1, false},  {-145, 4, false}, {-145, 0, false},
        {-145, 5, true},    {-145, 7, true},   {1000, 7, false}, {-1000, 7, false}, {-1000, 0, false},
        {-1000, -1, false}, {-19, 3, true},    {0, 2, true},
    };
    for (const Row& r : rows) {
        // Both records start identical and then differ in one place, so each row tests a single
        // word or the window. For code -145, words 0 and 4 count while 5 and 7 do not; for code 30
        // only the window counts.
        WEventRec a = Ev(r.code);
        for (int i = 0; i < 8; ++i) a.data[i] = 100 + i;
        WEventRec b = a;
        if (r.word < 0)
            b.window = 12345;
        else
            b.data[r.word] ^= 1;
        EXPECT_EQ(WEventEqual(&a, &b) != 0, r.equal) << "code " << r.code << " word " << r.word;
        // Equality must not depend on which of the two events is already queued, so both orders
        // are checked.
        EXPECT_EQ(WEventEqual(&b, &a) != 0, r.equal) << "code " << r.code << " word " << r.word;
    }
    WEventRec a = Ev(30), b = Ev(31);
    EXPECT_FALSE(WEventEqual(&a, &b));
}

TEST_F(EventQ, UniquePostsCoalesce) {
    // The address is never called: the test only posts and compares, so any distinct value serves.
    auto cb = reinterpret_cast<WCallbackProc>(0x1234);
    EXPECT_EQ(WPostCallback(cb, 1, kWPostRootOnly, 1, 2, 3, 4), noErr);
    EXPECT_EQ(WPostCallback(cb, 1, kWPostRootOnly, 1, 2, 3, 4), noErr);
    EXPECT_EQ(WEventQLength(), 1);
    // With unique 0 the same callback is queued again, although an equal entry is present.
    EXPECT_EQ(WPostCallback(cb, 0, kWPostRootOnly, 1, 2, 3, 4), noErr);
    EXPECT_EQ(WEventQLength(), 2);
    EXPECT_EQ(WPostCallback(cb, 1, kWPostRootOnly, 1, 2, 3, 5), noErr);
    EXPECT_EQ(WEventQLength(), 3);

    // Deferred requests coalesce only when all eight words match.
    WEventRec r = Ev(kEvDeferredRequest, kWDefaultWindow, 7);
    r.data[7] = 1;
    EXPECT_EQ(WPostEvent(&r, 1, kWPostRootOnly), noErr);
    // The result is a zero-based position: three callbacks are ahead, so the request is at 3.
    EXPECT_EQ(WEventQFind(&r), 3);
    r.data[7] = 2;
    EXPECT_EQ(WEventQFind(&r), -1);
    EXPECT_EQ(WPostEvent(&r, 1, kWPostRootOnly), noErr);
    // Of the two equal posts with word 7 set to 2 only the first adds an entry, which takes the
    // length from 4 to 5.
    EXPECT_EQ(WPostEvent(&r, 1, kWPostRootOnly), noErr);
    EXPECT_EQ(WEventQLength(), 5);
}

TEST_F(EventQ, WindowWordsAndBadArguments) {
    ReportRecorder rec;
    WEventRec e = Ev(30, 0);
    EXPECT_EQ(WPostEvent(&e, 0, kWPostAnyDepth), noErr);
    EXPECT_EQ(e.window, kWDefaultWindow) << "window 0 is the default window";
    EXPECT_EQ(rec.Reports(), 0);

    WEventRec cur = Ev(31, kWCurrentWindow);
    EXPECT_EQ(WPostEvent(&cur, 0, kWPostAnyDepth), noErr);
    EXPECT_EQ(rec.Reports(), 1) << "events for the current window are reported";
    WEventRec bad = Ev(32);
    EXPECT_EQ(WPostEvent(&bad, 0, 7), noErr);
    EXPECT_EQ(rec.Reports(), 2) << "a bad mode is reported";
    EXPECT_EQ(WEventQLength(), 3) << "both are still queued";

    // The default window replaces -2 when an event is taken.
    WEventRec out;
    ASSERT_TRUE(WEventQTake(&out));
    EXPECT_EQ(out.code, 30);
    EXPECT_EQ(out.window, WindowWord(WDefaultWindow()));
    EXPECT_EQ(TakeAll(), (std::vector<int32_t>{31, 32}));

    EXPECT_EQ(WPostEvent(nullptr, 0, 0), mgArgErr);
    EXPECT_FALSE(WEventQTake(nullptr));
    // From here on there is no queue, and each call must cope: posting fails with mFullErr, the
    // find gives -1, and counts, takes and flushes come back empty. TearDown makes the same call
    // again.
    WEventQInit(0);
    EXPECT_EQ(Post(30), mFullErr) << "no queue";
    EXPECT_EQ(WEventQFind(&e), -1);
    EXPECT_EQ(WEventQCount(), 0);
    EXPECT_FALSE(WEventQTake(&out));
    EXPECT_EQ(WEventQFlushCode(30), 0);
}

// Levels as the queue sees them from outside the main loop (depth 0).
TEST_F(EventQ, LevelRules) {
    // An open native dialog with no tracking gives the same results as tracking depth 1: root-only
    // entries still pass, not-tracking entries wait. Any-depth entries pass even at tracking 5
    // with a dialog open.
    struct Row {
        int32_t mode;
        int32_t track;
        bool dialog;
        bool taken;
    } rows[] = {
        {kWPostAnyDepth, 0, false, true},      {kWPostAnyDepth, 5, true, true},
        {kWPostRootOnly, 0, false, true},      {kWPostRootOnly, 1, false, true},
        {kWPostRootOnly, 2, false, false},     {kWPostRootOnly, 0, true, true},
        {kWPostNotTracking, 0, false, true},   {kWPostNotTracking, 1, false, false},
        {kWPostNotTracking, 0, true, false},   {kWPostOuterLoop, 0, false, true},  // level 1, not depth - 1
        {kWPostOuterLoop, 1, false, true},     {kWPostOuterLoop, 2, false, false},
    };
    for (const Row& r : rows) {
        ASSERT_EQ(Post(30, r.mode), noErr);
        SetTrackDepth(r.track);
        if (r.dialog) WNativeDialogSetup();
        WEventRec out;
        EXPECT_EQ(WEventQTake(&out) != 0, r.taken) << "mode " << r.mode << " track " << r.track << " dialog "
                                                  << r.dialog;
        WEndTrack();
        if (r.dialog) WNativeDialogRestore();
        // A row that expects a refusal leaves its entry queued. Rebuilding the queue keeps that
        // entry from being taken by the next row.
        WEventQInit(0);
        ASSERT_EQ(WEventQInit(1), noErr);
    }
}

TEST_F(EventQ, TakeSkipsEntriesThatMustWait) {
    ASSERT_EQ(Post(1, kWPostRootOnly), noErr);
    ASSERT_EQ(Post(2, kWPostNotTracking), noErr);
    ASSERT_EQ(Post(3, kWPostAnyDepth), noErr);
    ASSERT_EQ(Post(4, kWPostRootOnly), noErr);
    SetTrackDepth(2);  // nesting 2: level 1 waits; tracking holds back level 65535
    // The count is not the number of takeable entries. Entry 2 has level 65535 and starts the
    // count, giving 4 - 1 = 3, yet only entry 3 can be taken while tracking.
    EXPECT_EQ(WEventQCount(), 3) << "from the first entry of level >= 2 on";
    EXPECT_EQ(TakeAll(), std::vector<int32_t>{3});
    WEndTrack();
    EXPECT_EQ(WEventQCount(), 3);
    EXPECT_EQ(TakeAll(), (std::vector<int32_t>{1, 2, 4})) << "posting order";
    EXPECT_EQ(WEventQCount(), 0);
}

// Posts and takes in random order against a plain model of the rules:
// takes from the front, the middle and the end, and the queue's growth.
TEST_F(EventQ, MatchesAModelOfTheRules) {
    struct Entry {
        int32_t level;
        int32_t code;
    };
    std::vector<Entry> model;
    // A fixed seed repeats the same sequence on each run, so the op number in a failure message
    // leads back to the same state.
    uint32_t seed = 12345;
    auto rnd = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        // Uses the upper bits because the low bits of a generator with a power-of-two modulus
        // repeat after short periods.
        return (seed >> 16) % n;
    };
    // Outside the main loop (depth 0) mode 3 gives level 1, the lowest any
    // pass takes.
    const int32_t levels[4] = {32767, 1, 65535, 1};
    int32_t code = 1;
    for (int op = 0; op < 20000; ++op) {
        // Slightly more posts than takes, and takes that may find nothing, let the backlog build
        // up; at 200 entries only takes follow. Since 200 exceeds the initial capacity of 64,
        // growth gets exercised.
        if (rnd(100) < 52 && model.size() < 200) {
            int32_t mode = static_cast<int32_t>(rnd(4));
            ASSERT_EQ(Post(code, mode), noErr);
            model.push_back({levels[mode], code++});
            continue;
        }
        int32_t track = static_cast<int32_t>(rnd(3));
        SetTrackDepth(track);
        // Codes start at 1, so -1 can stand for nothing to take.
        int32_t expected = -1;
        size_t at = 0;
        for (; at < model.size(); ++at) {
            const Entry& e = model[at];
            // Bit 0x8000 is set in level 65535 but not in 32767 or 1. At track 1, levels 1 and
            // 32767 pass; at track 2 only 32767 does; at track 0 all pass.
            if (track <= e.level && !((e.level & 0x8000) && track)) {
                expected = e.code;
                break;
            }
        }
        // Unlike the take rule, this ignores the tracking bit: with a single entry of level 65535
        // and track 1 the count is 1 although the take gets nothing.
        int32_t counted = 0;
        for (size_t i = 0; i < model.size(); ++i)
            if (model[i].level >= track) {
                counted = static_cast<int32_t>(model.size() - i);
                break;
            }
        ASSERT_EQ(WEventQCount(), counted) << "op " << op;
        WEventRec out;
        Bool32 took = WEventQTake(&out);
        ASSERT_EQ(took != 0, expected >= 0) << "op " << op;
        if (took) {
            ASSERT_EQ(out.code, expected) << "op " << op;
            // The entry goes from where it was found, not from the front, so those skipped keep
            // their order.
            model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
        }
        ASSERT_EQ(WEventQLength(), static_cast<int32_t>(model.size()));
        WEndTrack();
    }
    EXPECT_GT(WEventQCapacity(), 64);
}

TEST_F(EventQ, StartUpGate) {
    SetStarted(false);
    ASSERT_EQ(Post(kEvTimer), noErr);
    ASSERT_EQ(Post(kEvInitialise), noErr);
    ASSERT_EQ(Post(5), noErr);
    ASSERT_EQ(Post(kEvEarly), noErr);
    // Posting order is timer, initialise, 5, early. The count starts at the second entry and
    // includes code 5, which still has to wait.
    EXPECT_EQ(WEventQCount(), 3) << "from the initialise event on";
    EXPECT_EQ(TakeAll(), (std::vector<int32_t>{kEvInitialise, kEvEarly}));
    // Count and length part here: the two entries left are queued, but neither may be taken until
    // start-up is done.
    EXPECT_EQ(WEventQCount(), 0);
    EXPECT_EQ(WEventQLength(), 2);
    SetStarted(true);
    EXPECT_EQ(WEventQCount(), 2);
    EXPECT_EQ(TakeAll(), (std::vector<int32_t>{kEvTimer, 5}));
}

TEST_F(EventQ, GrowsBySixteen) {
    EXPECT_EQ(WEventQCapacity(), 64);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(Post(100 + i), noErr);
    EXPECT_EQ(WEventQCapacity(), 64);
    // The 65th entry is the first that does not fit, so capacity goes from 64 to 80; the 81st
    // takes it to 96.
    ASSERT_EQ(Post(164), noErr);
    EXPECT_EQ(WEventQCapacity(), 80);
    for (int i = 65; i < 80; ++i) ASSERT_EQ(Post(100 + i), noErr);
    EXPECT_EQ(WEventQCapacity(), 80);
    ASSERT_EQ(Post(180), noErr);
    EXPECT_EQ(WEventQCapacity(), 96);

    // A growth that fails leaves the queue as it was.
    for (int i = 81; i < 96; ++i) ASSERT_EQ(Post(100 + i), noErr);
    // Only reallocation fails; allocating and freeing still work.
    static const MemAllocator failing = {malloc, [](void*, size_t) -> void* { return nullptr; }, free};
    MemSetAllocator(&failing);
    // All 96 slots are in use, so this post needs a growth. The failing allocator is in force for
    // this call alone, and the results are checked after it has been replaced.
    MgErr err = Post(999);
    MemSetAllocator(nullptr);
    MemClearFull();
    EXPECT_EQ(err, mFullErr);
    EXPECT_EQ(WEventQCapacity(), 96);
    std::vector<int32_t> codes = TakeAll();
    ASSERT_EQ(codes.size(), 96u);
    for (int i = 0; i < 96; ++i) EXPECT_EQ(codes[i], 100 + i);
}

// The flag is raised by a post whose level no queued entry has yet. The second root-only post
// shares level 1 with the first and leaves it clear; the any-depth post brings in a new level and
// sets it.
TEST_F(EventQ, WorkPendingOnANewLevel) {
    WClearWorkPending();
    ASSERT_EQ(Post(1, kWPostRootOnly), noErr);
    EXPECT_TRUE(WWorkPending());
    WClearWorkPending();
    ASSERT_EQ(Post(2, kWPostRootOnly), noErr);
    EXPECT_FALSE(WWorkPending()) << "an earlier entry has level 1";
    ASSERT_EQ(Post(3, kWPostAnyDepth), noErr);
    EXPECT_TRUE(WWorkPending());
}

const int32_t kW = 0x5000;  // a window word; flushes never look behind it

TEST_F(EventQ, FlushWindowAndCode) {
    ASSERT_EQ(Post(30, kWPostAnyDepth, kW), noErr);
    ASSERT_EQ(Post(31, kWPostAnyDepth, kW + 4), noErr);
    ASSERT_EQ(Post(32, kWPostAnyDepth, kW), noErr);
    ASSERT_EQ(Post(30, kWPostAnyDepth, kW + 4), noErr);
    EXPECT_EQ(WEventQFlushWindow(kW), 2);
    EXPECT_EQ(WEventQFlushCode(30), 1) << "the flushed entry of code 30 is code 0 now";
    EXPECT_EQ(WEventQLength(), 4) << "neutralised entries stay queued";
    WEventRec e;
    // A neutralised entry comes out as code 0 for the dispose window, in its old place, so the
    // order of the others is unchanged.
    int32_t dispose = WindowWord(WDisposeWindow());
    std::vector<std::pair<int32_t, int32_t>> got;
    while (WEventQTake(&e)) got.emplace_back(e.code, e.window);
    EXPECT_EQ(got, (std::vector<std::pair<int32_t, int32_t>>{{0, dispose}, {31, kW + 4}, {0, dispose}, {0, dispose}}));
}

// Predicates run with the mutex released; they may post, and take gets
// nothing meanwhile.
std::atomic<int> gCalls{0};
std::atomic<int> gTakenInside{0};
// The posted events carry the window that the predicate matches. If the flush went on to visit
// them, each would match and post twenty more, so the test depends on the flush stopping at the
// entries it began with.
Bool32 PostingPredicate(WEventRec* copy, uint32_t key) {
    ++gCalls;
    for (int i = 0; i < 20; ++i) Post(77, kWPostAnyDepth, static_cast<int32_t>(key));  // forces growth too
    WEventRec e;
    if (WEventQTake(&e)) ++gTakenInside;
    return copy->window == static_cast<int32_t>(key);
}
Bool32 NestingPredicate(WEventRec* copy, uint32_t key) {
    (void)key;
    // Starts a second flush while the outer one is still running its predicate. Returning 0
    // throughout means that any neutralised entry is the inner flush's work.
    if (copy->code == 1) WEventQFlushCode(2);
    return 0;
}

TEST_F(EventQ, FlushWithPredicateThatPostsOrNests) {
    // Codes 10 to 69 avoid both 0 and 77, which are counted below. The 30 odd positions get kW and
    // match; the first predicate call takes 60 entries to 80, past the capacity of 64.
    for (int i = 0; i < 60; ++i) ASSERT_EQ(Post(10 + i, kWPostAnyDepth, i % 2 ? kW : kW + 4), noErr);
    gCalls = 0;
    gTakenInside = 0;
    EXPECT_EQ(WEventQFlush(PostingPredicate, kW), 30);
    EXPECT_EQ(gCalls.load(), 60) << "only the entries queued when the flush began";
    EXPECT_EQ(gTakenInside.load(), 0);
    EXPECT_EQ(WEventQLength(), 60 + 60 * 20);
    WEventRec e;
    int zeros = 0, posted = 0;
    while (WEventQTake(&e)) {
        zeros += e.code == 0;
        posted += e.code == 77 && e.window == kW;
    }
    EXPECT_EQ(zeros, 30);
    EXPECT_EQ(posted, 1200) << "events posted during the flush are not flushed";

    ReportRecorder rec;
    ASSERT_EQ(Post(1), noErr);
    ASSERT_EQ(Post(2), noErr);
    EXPECT_EQ(WEventQFlush(NestingPredicate, 0), 0);
    EXPECT_EQ(rec.Reports(), 1) << "a nested flush is reported";
    EXPECT_EQ(TakeAll(), (std::vector<int32_t>{1, 0})) << "and still runs";
}

// The two routines are empty because the callbacks are never dispatched; only their addresses are
// compared.
void Routine(uint32_t, uint32_t, uint32_t, uint32_t) {}
void Other(uint32_t, uint32_t, uint32_t, uint32_t) {}

TEST_F(EventQ, CancelCallbackMatchesRoutineAndAllArguments) {
    ASSERT_EQ(WPostCallback(Routine, 0, kWPostRootOnly, 1, 2, 3, 4), noErr);
    ASSERT_EQ(WPostCallback(Routine, 0, kWPostRootOnly, 1, 2, 3, 5), noErr);
    ASSERT_EQ(WPostCallback(Other, 0, kWPostRootOnly, 1, 2, 3, 4), noErr);
    ASSERT_EQ(WPostCallback(Routine, 0, kWPostRootOnly, 1, 2, 3, 4), noErr);
    // Same routine and arguments as the cancelled entries, with the routine in word 0 and the
    // arguments in words 1 to 4, but for window kW. It must survive the cancel.
    WEventRec onOther = Ev(kEvCallback, kW, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(Routine)));
    onOther.data[1] = 1, onOther.data[2] = 2, onOther.data[3] = 3, onOther.data[4] = 4;
    ASSERT_EQ(WPostEvent(&onOther, 0, kWPostRootOnly), noErr);
    EXPECT_EQ(WCancelCallback(Routine, 1, 2, 3, 4), 2);
    WEventRec e;
    std::vector<uint32_t> left;
    while (WEventQTake(&e))
        if (e.code == kEvCallback) left.push_back(e.data[4] + (e.data[0] == reinterpret_cast<uintptr_t>(Other) ? 100 : 0));
    EXPECT_EQ(left, (std::vector<uint32_t>{5, 104, 4}));
}

TEST_F(EventQ, ManyPostersOneTaker) {
    constexpr int kThreads = 4, kEach = 2000;
    std::vector<std::thread> posters;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([t, &failures] {
            // The code tells the poster and word 0 holds its running number, which lets the taker
            // check the order per thread; the order between threads is left open.
            for (int i = 0; i < kEach; ++i)
                if (Post(1 + t, kWPostAnyDepth, kWDefaultWindow, static_cast<uint32_t>(i)) != noErr) ++failures;
        });
    std::vector<int> next(kThreads, 0);
    int taken = 0;
    bool ordered = true;
    while (taken < kThreads * kEach) {
        WEventRec e;
        if (!WEventQTake(&e)) {
            std::this_thread::yield();
            // A failed post means the total of 8000 can never be reached, so the loop has to give
            // up instead of spinning.
            if (failures) break;
            continue;
        }
        int t = e.code - 1;
        // The range test comes first and short-circuits, so a stray code cannot index outside
        // next.
        ordered &= t >= 0 && t < kThreads && static_cast<int>(e.data[0]) == next[t];
        if (t >= 0 && t < kThreads) ++next[t];
        ++taken;
    }
    // The threads hold a reference to failures and must be joined before it goes out of scope;
    // destroying a joinable std::thread would also terminate the program.
    for (auto& p : posters) p.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(taken, kThreads * kEach);
    EXPECT_TRUE(ordered) << "each poster's events come out in its order";
    EXPECT_EQ(WEventQLength(), 0);
}

}  // namespace
