// Occurrences as their users see them: firing and arming, groups and wake
// routines, time-outs and timed firings on the time-out thread, and the
// interrupt-safe buffer filled from another thread and from a real signal
// handler while a third thread drains it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mgsource/occur.h"
#include "mgsource/threads.h"
#include "mgsource/timedate.h"
#include "tests/testsupport.h"

namespace {

uint32_t Arg(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

void CountRun(uint32_t arg) { reinterpret_cast<std::atomic<int>*>(static_cast<uintptr_t>(arg))->fetch_add(1); }
void SignalEvent(uint32_t arg) { ThEventSignal(reinterpret_cast<ThEvent*>(static_cast<uintptr_t>(arg))); }

// An engine thread running a closure.
struct Task {
    std::function<void()> fn;
    ThThreadRec* rec = nullptr;
    explicit Task(std::function<void()> f) : fn(std::move(f)) {
        EXPECT_EQ(ThThreadCreate(&rec, Run, Arg(this)), noErr);
    }
    ~Task() { Join(); }
    void Join() {
        if (!rec) return;
        EXPECT_EQ(WaitForSingleObject(rec->handle, 30000), WAIT_OBJECT_0);
        ThThreadDestroy(rec);
        rec = nullptr;
    }
    static uint32_t Run(uint32_t arg) {
        reinterpret_cast<Task*>(static_cast<uintptr_t>(arg))->fn();
        return 0;
    }
};

struct Event {
    ThEvent* e = nullptr;
    Event() { EXPECT_EQ(ThEventCreate(&e, "test", 0), noErr); }
    ~Event() { ThEventDestroy(e); }
    bool Wait(int32_t ms = 30000) { return ThEventWaitTimeout(e, ms) != 0; }
};

struct Captured {
    Captured() { testing::internal::CaptureStdout(); }
    std::string Take() { return testing::internal::GetCapturedStdout(); }
};

class Occurrences : public testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(OccurInit(), noErr); }
    void TearDown() override { OccurShutdown(); }
    static int32_t Self() { return ThThreadIndex(nullptr); }
};

// ---- firing and arming ----

TEST_F(Occurrences, ArmedHandlerRunsOncePerServiceAndEarlierFiringsAreRemembered) {
    std::atomic<int> runs{0};
    Occurrence occ = AllocOccur();
    OccurHdlr h = AllocOccurHdlr(occ, CountRun, Arg(&runs));
    ASSERT_NE(occ, 0u);
    ASSERT_NE(h, 0u);

    // Two firings before the service run the routine once, on the service.
    ASSERT_EQ(OnOccurrence(h, 0), noErr);
    EXPECT_EQ(Occur(occ), noErr);
    EXPECT_EQ(Occur(occ), noErr);
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(OccurHdlrsPending(Self()));
    EXPECT_EQ(OccurServiceCurThread(), noErr);
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(OccurHdlrsPending(Self()));

    // A firing while disarmed runs the routine inside the next arming.
    EXPECT_EQ(Occur(occ), noErr);
    Captured out;
    EXPECT_EQ(OnOccurrence(h, 0), noErr);
    EXPECT_NE(out.Take().find("Handler called Immediately in OnOccurrence"), std::string::npos);
    EXPECT_EQ(runs, 2);
    EXPECT_FALSE(OccurHdlrsPending(Self()));

    // Ignoring earlier firings waits for the next one.
    EXPECT_EQ(Occur(occ), noErr);
    EXPECT_EQ(OnOccurrence(h, 1), noErr);
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(Occur(occ), noErr);
    OccurServiceCurThread();
    EXPECT_EQ(runs, 3);

    // A cancelled handler misses the firing and has seen it afterwards.
    EXPECT_EQ(OnOccurrence(h, 0), noErr);
    EXPECT_EQ(CancelOnOccur(h), noErr);
    EXPECT_EQ(Occur(occ), noErr);
    OccurServiceCurThread();
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(CancelOnOccur(h), noErr);
    EXPECT_EQ(OnOccurrence(h, 0), noErr);
    EXPECT_EQ(runs, 3);

    EXPECT_EQ(DeallocOccurHdlr(h), noErr);
    EXPECT_EQ(DeallocOccur(occ), noErr);
}

TEST_F(Occurrences, FireCountStartsAtTwoAndSkipsTwoWhenItWraps) {
    Occurrence occ = AllocOccur();
    OccurRec* r = OccurRecOf(occ);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->fireCount, 2u);
    struct Case {
        uint32_t before, after;
    };
    for (Case c : {Case{2, 3}, Case{0xFFFFFFFFu, 0}, Case{1, 3}}) {
        r->fireCount = c.before;
        EXPECT_EQ(Occur(occ), noErr);
        EXPECT_EQ(r->fireCount, c.after) << c.before;
    }
    // A fresh handler (seen count 2) still notices a firing after the wrap.
    std::atomic<int> runs{0};
    OccurHdlr h = AllocOccurHdlr(occ, CountRun, Arg(&runs));
    Captured out;
    EXPECT_EQ(OnOccurrence(h, 0), noErr);
    out.Take();
    EXPECT_EQ(runs, 1);
    DeallocOccurHdlr(h);
    DeallocOccur(occ);
}

TEST_F(Occurrences, RebindingMovesTheHandlerAndResetsWhatItHasSeen) {
    std::atomic<int> runs{0};
    Occurrence a = AllocOccur(), b = AllocOccur();
    OccurHdlr h = AllocOccurHdlr(a, CountRun, Arg(&runs));
    Occur(a);
    ASSERT_EQ(BindOccurHdlr(h, b, CountRun, Arg(&runs)), noErr);
    EXPECT_EQ(OnOccurrence(h, 0), noErr);  // b was never fired
    EXPECT_EQ(runs, 0);
    Occur(a);
    EXPECT_FALSE(OccurHdlrsPending(Self()));
    Occur(b);
    OccurServiceCurThread();
    EXPECT_EQ(runs, 1);
    // Back on a, which has fired: the rebind forgot what was seen.
    ASSERT_EQ(BindOccurHdlr(h, a, CountRun, Arg(&runs)), noErr);
    Captured out;
    EXPECT_EQ(OnOccurrence(h, 0), noErr);
    out.Take();
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(BindOccurHdlr(0, a, CountRun, 0), mgArgErr);
    DeallocOccurHdlr(h);
    DeallocOccur(a);
    DeallocOccur(b);
}

TEST_F(Occurrences, DestroyedOccurrenceWakesItsWaitersAsTimedOut) {
    std::atomic<int> runs{0};
    Occurrence occ = AllocOccur();
    OccurHdlr h = AllocOccurHdlr(occ, CountRun, Arg(&runs));
    OccurHdlr silent = AllocOccurHdlr(occ, nullptr, 0);
    ASSERT_EQ(OnOccurrence(h, 0), noErr);
    ASSERT_EQ(OnOccurrence(silent, 0), noErr);
    EXPECT_EQ(DeallocOccur(occ), noErr);
    EXPECT_EQ(OccurRecOf(occ), nullptr);
    OccurServiceCurThread();
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(HandlerTimedOut(h));
    // Arming on the dead occurrence calls the routine at once (not a null one).
    EXPECT_EQ(OnOccurrence(h, 0), occStale);
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(OnOccurrenceWithTimeout(h, 0, 10), occStale);
    EXPECT_EQ(runs, 3);
    EXPECT_TRUE(HandlerTimedOut(h));
    EXPECT_EQ(OnOccurrence(silent, 0), occStale);
    EXPECT_EQ(DeallocOccurHdlr(h), noErr);
    EXPECT_EQ(DeallocOccurHdlr(silent), noErr);
}

TEST_F(Occurrences, StaleAndNullCookiesAreRefused) {
    Occurrence dead = AllocOccur();
    OccurHdlr deadH = AllocOccurHdlr(0, CountRun, 0);
    DeallocOccur(dead);
    DeallocOccurHdlr(deadH);
    EXPECT_EQ(Occur(0), mgArgErr);
    EXPECT_EQ(Occur(dead), mgArgErr);
    EXPECT_EQ(DeallocOccur(dead), mgArgErr);
    EXPECT_EQ(OccurAtTime(dead, MilliSecs() + 10), mgArgErr);
    EXPECT_EQ(CancelOccurAtTime(dead), mgArgErr);
    EXPECT_EQ(DeallocOccurHdlr(deadH), mgArgErr);
    EXPECT_EQ(OnOccurrence(deadH, 0), mgArgErr);
    EXPECT_EQ(CancelOnOccur(deadH), mgArgErr);
    EXPECT_EQ(OccurHdlrTimeout(0), mgArgErr);
    EXPECT_EQ(OccurHdlrTimeout(deadH), mgArgErr);
    EXPECT_FALSE(HandlerTimedOut(deadH));
    EXPECT_EQ(InterruptSafeOccur(0), mgArgErr);
    EXPECT_EQ(OccurLinkThreads(kOccurGroups, 0), mgArgErr);
    EXPECT_EQ(OccurLinkThreads(0, -1), mgArgErr);
    EXPECT_EQ(OccurSetWakeProc(kOccurGroups, SignalEvent, 0), mgArgErr);
    EXPECT_EQ(OccurServiceGroup(-1), mgArgErr);
    EXPECT_FALSE(OccurHdlrsPending(kOccurGroups));
}

// A disposal from another thread returns only once the handler's running
// routine has returned (its argument may be a waiting node's record); a
// routine that disposes of its own handler is not kept waiting.
struct Running {
    std::atomic<bool> entered{false}, disposing{false}, ended{false};
    OccurHdlr self = 0;
    MgErr selfDisposal = -1;
};

void SlowRoutine(uint32_t arg) {
    Running* r = reinterpret_cast<Running*>(static_cast<uintptr_t>(arg));
    r->entered = true;
    for (int i = 0; i < 30000 && !r->disposing; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the disposal would return meanwhile if it did not wait
    r->ended = true;
}

void DisposeSelf(uint32_t arg) {
    Running* r = reinterpret_cast<Running*>(static_cast<uintptr_t>(arg));
    r->selfDisposal = DeallocOccurHdlr(r->self);
}

TEST_F(Occurrences, DisposalWaitsForTheRunningRoutineExceptOnItsOwnThread) {
    Running run;
    Occurrence occ = AllocOccur();
    OccurHdlr h = AllocOccurHdlr(occ, SlowRoutine, Arg(&run));
    ASSERT_EQ(OnOccurrence(h, 0), noErr);
    ASSERT_EQ(Occur(occ), noErr);
    bool endedFirst = false;
    Task disposer([&] {
        while (!run.entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        run.disposing = true;
        EXPECT_EQ(DeallocOccurHdlr(h), noErr);
        endedFirst = run.ended;
    });
    EXPECT_EQ(OccurServiceCurThread(), noErr);
    disposer.Join();
    EXPECT_TRUE(endedFirst);

    Running own;
    own.self = AllocOccurHdlr(occ, DisposeSelf, Arg(&own));
    ASSERT_EQ(OnOccurrence(own.self, 0), noErr);
    ASSERT_EQ(Occur(occ), noErr);
    EXPECT_EQ(OccurServiceCurThread(), noErr);
    EXPECT_EQ(own.selfDisposal, noErr);
    EXPECT_EQ(DeallocOccurHdlr(own.self), mgArgErr);
    DeallocOccur(occ);
}

TEST_F(Occurrences, DisposingAQueuedHandlerTakesItOffItsGroup) {
    std::atomic<int> runs{0};
    Occurrence occ = AllocOccur();
    OccurHdlr h = AllocOccurHdlr(occ, CountRun, Arg(&runs));
    OccurHdlr other = AllocOccurHdlr(occ, CountRun, Arg(&runs));
    OnOccurrence(h, 0);
    OnOccurrence(other, 0);
    Occur(occ);
    EXPECT_EQ(DeallocOccurHdlr(h), noErr);
    OccurServiceCurThread();
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(OccurHdlrsPending(Self()));
    DeallocOccurHdlr(other);
    DeallocOccur(occ);
}

// A handler queued on an engine thread's group keeps that group when it is
// rebound, so that disposing it takes it off the list it is really on: a
// new handler that takes the freed block must not run when the group is
// serviced (under ASan the old link is a use after free).
TEST_F(Occurrences, RebindingAQueuedHandlerKeepsItsGroupAndDisposingItUnlinksIt) {
    std::atomic<int> runs{0}, intruder{0};
    Occurrence occ = AllocOccur();
    OccurHdlr h = AllocOccurHdlr(occ, CountRun, Arg(&runs));
    int32_t slot = -1;
    {
        Task t([&] {
            slot = Self();
            EXPECT_EQ(OnOccurrence(h, 0), noErr);
        });
    }
    ASSERT_GT(slot, 0);
    ASSERT_NE(slot, Self());
    EXPECT_EQ(Occur(occ), noErr);
    ASSERT_TRUE(OccurHdlrsPending(slot));

    // Rebound while queued: still queued on the thread's group, and run there
    // with the routine it has now.
    EXPECT_EQ(BindOccurHdlr(h, occ, CountRun, Arg(&runs)), noErr);
    EXPECT_TRUE(OccurHdlrsPending(slot));
    EXPECT_FALSE(OccurHdlrsPending(Self()));
    EXPECT_EQ(OccurServiceGroup(slot), noErr);
    EXPECT_EQ(runs, 1);

    // Queued again, rebound, then disposed.
    {
        Task t([&] { EXPECT_EQ(OnOccurrence(h, 0), noErr); });
    }
    EXPECT_EQ(Occur(occ), noErr);
    EXPECT_EQ(BindOccurHdlr(h, occ, CountRun, Arg(&runs)), noErr);
    EXPECT_EQ(DeallocOccurHdlr(h), noErr);
    EXPECT_FALSE(OccurHdlrsPending(slot));
    std::vector<OccurHdlr> fresh;
    for (int i = 0; i < 8; ++i) fresh.push_back(AllocOccurHdlr(occ, CountRun, Arg(&intruder)));
    EXPECT_EQ(OccurServiceGroup(slot), noErr);
    EXPECT_EQ(intruder, 0) << "a handler that was never armed ran";
    EXPECT_EQ(runs, 1);
    for (OccurHdlr f : fresh) DeallocOccurHdlr(f);
    DeallocOccur(occ);
}

// Random arming, firing, rebinding, servicing and disposing over a few
// groups, against a plain model of each handler's state and of what each
// group's service must run.
TEST_F(Occurrences, MatchesAModelOfHandlersAndGroups) {
    constexpr int kOccs = 3, kHandlers = 6, kGroups = 3;
    constexpr int32_t kGroupSlot[kGroups] = {1990, 1991, 1992};  // slots no live thread uses here
    struct Model {
        OccurHdlr cookie = 0;
        int occ = -1;  // bound occurrence, -1 unbound
        bool armed = false, queued = false;
        int32_t group = 0;  // the slot whose queue it is or will be queued on
        uint32_t seen = 2;
        int runs = 0;
    };
    struct Ctx {
        std::atomic<int> runs{0};
    };
    std::vector<Occurrence> occs(kOccs);
    std::vector<uint32_t> fired(kOccs, 2);
    for (auto& o : occs) o = AllocOccur();
    std::vector<Model> model(kHandlers);
    std::vector<Ctx> ctx(kHandlers);
    uint32_t seed = 4242;
    auto rnd = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    int self = Self();
    int current = 0;  // the group (index) this thread arms on
    ASSERT_EQ(OccurLinkThreads(self, kGroupSlot[0]), noErr);
    // What differs from the model, or empty.
    auto differs = [&]() -> std::string {
        for (int i = 0; i < kHandlers; ++i)
            if (ctx[i].runs.load() != model[i].runs)
                return "handler " + std::to_string(i) + " ran " + std::to_string(ctx[i].runs.load()) + " times, not " +
                       std::to_string(model[i].runs);
        for (int g = 0; g < kGroups; ++g) {
            bool pending = false;
            for (auto& m : model) pending |= m.cookie && m.queued && m.group == kGroupSlot[g];
            if ((OccurHdlrsPending(kGroupSlot[g]) != 0) != pending) return "group " + std::to_string(g) + " pending";
        }
        return "";
    };
    std::string failure;
    auto ok = [&failure](MgErr err, const char* call) {
        if (err != noErr && failure.empty()) failure = std::string(call) + " answered " + std::to_string(err);
    };
    Captured quiet;  // "Handler called Immediately" lines
    for (int op = 0; op < 20000 && failure.empty(); ++op) {
        int i = static_cast<int>(rnd(kHandlers));
        Model& m = model[i];
        uint32_t kind = rnd(7);
        switch (kind) {
            case 0:  // allocate or dispose
                if (!m.cookie) {
                    int o = static_cast<int>(rnd(kOccs + 1)) - 1;
                    m = Model{};
                    m.runs = ctx[i].runs.load();
                    m.cookie = AllocOccurHdlr(o >= 0 ? occs[o] : 0, CountRun, Arg(&ctx[i].runs));
                    if (!m.cookie) failure = "AllocOccurHdlr failed";
                    m.occ = o;
                } else {
                    ok(DeallocOccurHdlr(m.cookie), "DeallocOccurHdlr");
                    m.cookie = 0;
                }
                break;
            case 1: {  // bind
                if (!m.cookie) break;
                int o = static_cast<int>(rnd(kOccs));
                ok(BindOccurHdlr(m.cookie, occs[o], CountRun, Arg(&ctx[i].runs)), "BindOccurHdlr");
                if (!m.queued) m.group = 0;  // a queued one keeps its group
                if (m.occ != o) m.seen = 2;
                m.occ = o;
                break;
            }
            case 2: {  // arm
                if (!m.cookie || m.occ < 0) break;
                Bool32 ignore = rnd(2);
                ok(OnOccurrence(m.cookie, ignore), "OnOccurrence");
                if (m.queued) break;
                m.group = kGroupSlot[current];
                if (ignore) m.seen = fired[m.occ];
                if (m.seen != fired[m.occ]) {
                    m.seen = fired[m.occ];
                    m.armed = false;
                    ++m.runs;
                } else {
                    m.armed = true;
                }
                break;
            }
            case 3: {  // fire
                int o = static_cast<int>(rnd(kOccs));
                ok(Occur(occs[o]), "Occur");
                if (++fired[o] == 2) fired[o] = 3;
                for (auto& h : model)
                    if (h.cookie && h.occ == o && h.armed && !h.queued) {
                        h.armed = false;
                        h.queued = true;
                    }
                break;
            }
            case 4: {  // service
                int g = static_cast<int>(rnd(kGroups));
                ok(OccurServiceGroup(kGroupSlot[g]), "OccurServiceGroup");
                for (auto& h : model)
                    if (h.cookie && h.queued && h.group == kGroupSlot[g]) {
                        h.queued = false;
                        h.armed = false;
                        if (h.occ >= 0) h.seen = fired[h.occ];
                        ++h.runs;
                    }
                break;
            }
            case 5:  // cancel
                if (!m.cookie) break;
                ok(CancelOnOccur(m.cookie), "CancelOnOccur");
                if (m.occ >= 0) {
                    m.seen = fired[m.occ];
                    m.armed = false;
                }
                break;
            case 6:  // arm on another group from here on
                current = static_cast<int>(rnd(kGroups));
                ok(OccurLinkThreads(self, kGroupSlot[current]), "OccurLinkThreads");
                break;
        }
        if (failure.empty()) failure = differs();
        if (!failure.empty()) failure = "op " + std::to_string(op) + ": " + failure;
    }
    quiet.Take();
    EXPECT_EQ(failure, "");
    for (auto& m : model)
        if (m.cookie) DeallocOccurHdlr(m.cookie);
    for (auto o : occs) DeallocOccur(o);
}

// ---- groups ----

TEST_F(Occurrences, LinkedThreadIsServicedWithItsTargetGroupAndWakesIt) {
    constexpr int32_t kTarget = 2000;  // a slot no live thread uses here
    std::atomic<int> wakes{0}, runs{0};
    ASSERT_EQ(OccurSetWakeProc(kTarget, CountRun, Arg(&wakes)), noErr);
    Occurrence occ = AllocOccur();
    OccurHdlr h = AllocOccurHdlr(occ, CountRun, Arg(&runs));
    int32_t slot = -1;
    {
        Task t([&] {
            slot = Self();
            EXPECT_EQ(OccurLinkThreads(slot, kTarget), noErr);
            EXPECT_EQ(OnOccurrence(h, 0), noErr);
        });
    }
    ASSERT_GE(slot, 0);
    EXPECT_EQ(Occur(occ), noErr);
    EXPECT_EQ(wakes, 1);
    EXPECT_TRUE(OccurHdlrsPending(kTarget));
    EXPECT_TRUE(OccurHdlrsPending(slot));
    EXPECT_FALSE(OccurHdlrsPending(Self()));
    OccurServiceCurThread();
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(OccurServiceGroup(kTarget), noErr);
    EXPECT_EQ(runs, 1);
    DeallocOccurHdlr(h);
    DeallocOccur(occ);
}

TEST_F(Occurrences, WakeRoutineLetsAWaitingThreadRunItsHandler) {
    Event armed, wake;
    std::atomic<int> ranOn{-2};
    Occurrence occ = AllocOccur();
    OccurHdlr h = AllocOccurHdlr(occ, [](uint32_t arg) {
        reinterpret_cast<std::atomic<int>*>(static_cast<uintptr_t>(arg))->store(ThThreadIndex(nullptr));
    }, Arg(&ranOn));
    int32_t waiterSlot = -1;
    Task waiter([&] {
        waiterSlot = Self();
        OccurSetWakeProc(waiterSlot, SignalEvent, Arg(wake.e));
        OnOccurrence(h, 0);
        ThEventSignal(armed.e);
        EXPECT_TRUE(wake.Wait());
        OccurServiceCurThread();
        OccurSetWakeProc(waiterSlot, nullptr, 0);
    });
    ASSERT_TRUE(armed.Wait());
    EXPECT_EQ(Occur(occ), noErr);
    waiter.Join();
    EXPECT_EQ(ranOn, waiterSlot);
    DeallocOccurHdlr(h);
    DeallocOccur(occ);
}

// ---- time-outs and timed firings ----

// Handlers armed on this thread's group wake `wake`; each run records the
// time it ran at.
struct TimedFixture {
    Event wake;
    std::atomic<uint32_t> ranAt{0};
    std::atomic<int> runs{0};
    static void Record(uint32_t arg) {
        auto* f = reinterpret_cast<TimedFixture*>(static_cast<uintptr_t>(arg));
        f->ranAt = MilliSecs();
        f->runs.fetch_add(1);
    }
    TimedFixture() { OccurSetWakeProc(ThThreadIndex(nullptr), SignalEvent, Arg(wake.e)); }
    ~TimedFixture() { OccurSetWakeProc(ThThreadIndex(nullptr), nullptr, 0); }
    // Waits for the next wake-up and services the group.
    bool AwaitRun() {
        bool woke = wake.Wait();
        OccurServiceCurThread();
        return woke;
    }
};

TEST_F(Occurrences, HandlerTimesOutOnTheTimeoutThreadNotBefore) {
    TimedFixture f;
    Occurrence occ = AllocOccur();
    OccurHdlr h = AllocOccurHdlr(occ, TimedFixture::Record, Arg(&f));
    for (int32_t ms : {0, 40}) {
        uint32_t due = MilliSecs() + static_cast<uint32_t>(ms);
        ASSERT_EQ(OnOccurrenceWithTimeout(h, 0, ms), noErr);
        ASSERT_TRUE(f.AwaitRun()) << ms;
        EXPECT_EQ(f.runs, 1);
        EXPECT_GE(MillisecCmp(f.ranAt, due), 0) << ms;
        EXPECT_TRUE(HandlerTimedOut(h));
        f.runs = 0;
    }
    // A firing first: not timed out, and the time-out is gone with it (a
    // second arm with a time-out finds the link free).
    ReportRecorder rec;
    ASSERT_EQ(OnOccurrenceWithTimeout(h, 0, 60000), noErr);
    Occur(occ);
    ASSERT_TRUE(f.AwaitRun());
    EXPECT_FALSE(HandlerTimedOut(h));
    ASSERT_EQ(OnOccurrenceWithTimeout(h, 0, 60000), noErr);
    EXPECT_EQ(CancelOnOccur(h), noErr);
    ASSERT_EQ(OnOccurrenceWithTimeout(h, 0, 60000), noErr);
    EXPECT_EQ(rec.Reports(), 0);
    // Arming again while the time-out is pending is a caller error.
    EXPECT_EQ(OnOccurrenceWithTimeout(h, 0, 60000), noErr);
    EXPECT_EQ(rec.Reports(), 1);
    // OccurHdlrTimeout acts as if the time had passed.
    f.runs = 0;
    EXPECT_EQ(OccurHdlrTimeout(h), noErr);
    OccurServiceCurThread();
    EXPECT_EQ(f.runs, 1);
    EXPECT_TRUE(HandlerTimedOut(h));
    DeallocOccurHdlr(h);
    DeallocOccur(occ);
}

TEST_F(Occurrences, OccurAtTimeFiresOnceAtTheLastTimeGiven) {
    TimedFixture f;
    Occurrence occ = AllocOccur();
    OccurHdlr h = AllocOccurHdlr(occ, TimedFixture::Record, Arg(&f));
    OccurRec* r = OccurRecOf(occ);
    ASSERT_EQ(OnOccurrence(h, 0), noErr);
    uint32_t far = MilliSecs() + 1000000;
    ASSERT_EQ(OccurAtTime(occ, far + 100000), noErr);
    ASSERT_EQ(OccurAtTime(occ, far), noErr);
    EXPECT_EQ(r->timed.time, far);
    uint32_t at = MilliSecs() + 40;
    ASSERT_EQ(OccurAtTime(occ, at), noErr);
    ASSERT_TRUE(f.AwaitRun());
    EXPECT_GE(MillisecCmp(f.ranAt, at), 0);
    EXPECT_EQ(r->fireCount, 3u);
    EXPECT_EQ(r->timed.time, 0u);  // the earlier times went with the last

    // A time already passed fires on the calling thread.
    ASSERT_EQ(OccurAtTime(occ, MilliSecs() - 5), noErr);
    EXPECT_EQ(r->fireCount, 4u);
    DeallocOccurHdlr(h);
    DeallocOccur(occ);
}

TEST_F(Occurrences, TimedListKeepsNewestFirstAmongEqualTimesAndCancelRemoves) {
    uint32_t far = MilliSecs() + 1000000;
    Occurrence a = AllocOccur(), b = AllocOccur(), c = AllocOccur();
    OccurRec *ra = OccurRecOf(a), *rb = OccurRecOf(b), *rc = OccurRecOf(c);
    OccurAtTime(a, far);
    OccurAtTime(b, far);
    OccurAtTime(c, far - 1);
    EXPECT_EQ(rc->timed.next, &rb->timed);
    EXPECT_EQ(rb->timed.next, &ra->timed);
    EXPECT_EQ(ra->timed.next, nullptr);
    // Moving the middle entry within its neighbours keeps the order.
    OccurAtTime(b, far - 1);
    EXPECT_EQ(rc->timed.next, &rb->timed);
    EXPECT_EQ(CancelOccurAtTime(b), noErr);
    EXPECT_EQ(rb->timed.time, 0u);
    EXPECT_EQ(rc->timed.next, &ra->timed);

    // A cancelled firing stays cancelled: the later one fires, the earlier
    // one (had it stayed) would have fired first. A round whose cancel came
    // only after b's time (a loaded machine) shows nothing and is repeated.
    TimedFixture f;
    OccurHdlr h = AllocOccurHdlr(c, TimedFixture::Record, Arg(&f));
    uint32_t bFired = rb->fireCount, cFired = rc->fireCount;
    for (uint32_t deadline = MilliSecs() + 30000;;) {
        OnOccurrence(h, 0);
        uint32_t at = MilliSecs() + 20;
        OccurAtTime(b, at);
        OccurAtTime(c, at + 40);
        EXPECT_EQ(CancelOccurAtTime(b), noErr);
        bool inTime = MillisecCmp(MilliSecs(), at) < 0;
        ASSERT_TRUE(f.AwaitRun());
        if (inTime) break;
        ASSERT_LT(MillisecCmp(MilliSecs(), deadline), 0) << "no cancel came before its time";
        bFired = rb->fireCount;
        cFired = rc->fireCount;
    }
    EXPECT_EQ(rc->fireCount, cFired + 1);
    EXPECT_EQ(rb->fireCount, bFired);
    DeallocOccurHdlr(h);
    DeallocOccur(a);  // still scheduled: leaves the timed list
    DeallocOccur(b);
    DeallocOccur(c);
}

// ---- interrupt-safe firing ----

TEST_F(Occurrences, InterruptSafeBufferJoinsRepeatsAndAnswers70WhenFull) {
    OccurIsrBuffer* buf = OccurGetIsrBuffer();
    ASSERT_NE(buf, nullptr);
    uint32_t countdown = 5;
    buf->header[1] = Arg(&countdown);
    std::vector<Occurrence> occs(kOccurIsrEntries + 1);
    for (auto& o : occs) o = AllocOccur();

    EXPECT_EQ(InterruptSafeOccur(occs[0]), noErr);
    EXPECT_EQ(InterruptSafeOccur(occs[0]), noErr);
    EXPECT_EQ(buf->entries[1].flags, 0u);
    EXPECT_TRUE(OccurHdlrsPending(Self()));
    OccurServiceCurThread();
    EXPECT_EQ(OccurRecOf(occs[0])->fireCount, 3u);
    EXPECT_FALSE(OccurHdlrsPending(Self()));

    for (int32_t i = 0; i < kOccurIsrEntries; ++i) {
        ASSERT_EQ(InterruptSafeOccur(occs[i]), noErr) << i;
        EXPECT_EQ(countdown, i < kOccurIsrNearFull ? 5u : 0u) << i;
    }
    EXPECT_EQ(InterruptSafeOccur(occs[kOccurIsrEntries]), occBufferFull);
    OccurServiceCurThread();
    for (int32_t i = 0; i < kOccurIsrEntries; ++i) ASSERT_EQ(OccurRecOf(occs[i])->fireCount, i ? 3u : 4u) << i;
    EXPECT_EQ(OccurRecOf(occs[kOccurIsrEntries])->fireCount, 2u);
    EXPECT_FALSE(OccurHdlrsPending(Self()));
    buf->header[1] = 0;
    for (auto o : occs) DeallocOccur(o);
}

// An interrupt that has claimed an entry but not yet stored its occurrence
// leaves the entry in use with occurrence 0: a drain must keep it for later
// and still serve every published entry behind it, also across a gap.
TEST_F(Occurrences, DrainKeepsUnpublishedEntriesAndServesEveryPublishedOne) {
    OccurIsrBuffer* buf = OccurGetIsrBuffer();
    ASSERT_NE(buf, nullptr);
    Occurrence a = AllocOccur(), b = AllocOccur(), c = AllocOccur();
    ASSERT_EQ(InterruptSafeOccur(a), noErr);
    ASSERT_EQ(InterruptSafeOccur(b), noErr);
    ASSERT_EQ(InterruptSafeOccur(c), noErr);
    ASSERT_EQ(buf->entries[1].occurrence, b);
    __atomic_store_n(&buf->entries[1].occurrence, 0u, __ATOMIC_RELEASE);  // b's store not done yet
    OccurServiceCurThread();
    EXPECT_EQ(OccurRecOf(a)->fireCount, 3u);
    EXPECT_EQ(OccurRecOf(b)->fireCount, 2u);
    EXPECT_EQ(OccurRecOf(c)->fireCount, 3u);
    EXPECT_EQ(buf->entries[0].flags, 0u);
    EXPECT_EQ(buf->entries[1].flags, kIsrInUse);
    EXPECT_TRUE(OccurHdlrsPending(Self()));
    __atomic_store_n(&buf->entries[1].occurrence, b, __ATOMIC_RELEASE);  // published now
    OccurServiceCurThread();
    EXPECT_EQ(OccurRecOf(b)->fireCount, 3u);
    EXPECT_EQ(buf->entries[1].flags, 0u);
    EXPECT_FALSE(OccurHdlrsPending(Self()));
    for (Occurrence o : {a, b, c}) DeallocOccur(o);
}

// Many distinct occurrences fired through `fire` on this thread while an
// engine thread drains the main thread's group. Every accepted firing must
// run its handler exactly once; refusals (70) are retried and counted.
struct IsrRace {
    static constexpr int kCount = 3000;
    std::vector<Occurrence> occs;
    std::vector<OccurHdlr> hdlrs;
    std::vector<std::atomic<int>> runs;
    std::atomic<int> total{0};
    int refused = 0;

    struct Ctx {
        IsrRace* race;
        int index;
    };
    std::vector<Ctx> ctx;

    static void Ran(uint32_t arg) {
        auto* c = reinterpret_cast<Ctx*>(static_cast<uintptr_t>(arg));
        c->race->runs[c->index].fetch_add(1);
        c->race->total.fetch_add(1);
    }

    IsrRace() : occs(kCount), hdlrs(kCount), runs(kCount), ctx(kCount) {
        for (int i = 0; i < kCount; ++i) {
            ctx[i] = {this, i};
            occs[i] = AllocOccur();
            hdlrs[i] = AllocOccurHdlr(occs[i], Ran, Arg(&ctx[i]));
            EXPECT_EQ(OnOccurrence(hdlrs[i], 0), noErr);
        }
    }
    ~IsrRace() {
        for (int i = 0; i < kCount; ++i) {
            DeallocOccurHdlr(hdlrs[i]);
            DeallocOccur(occs[i]);
        }
    }

    // pauseMs: long enough for `fire` to fill the buffer.
    void Run(const std::function<MgErr(Occurrence)>& fire, DWORD pauseMs) {
        int32_t group = ThThreadIndex(nullptr);
        Task drainer([&] {
            uint32_t deadline = MilliSecs() + 30000;
            for (int pass = 1; total < kCount && MillisecCmp(MilliSecs(), deadline) < 0; ++pass) {
                OccurServiceGroup(group);
                if (pass % 3 == 0) Sleep(pauseMs);
            }
        });
        for (int i = 0; i < kCount; ++i) {
            MgErr err;
            while ((err = fire(occs[i])) == occBufferFull) {
                ++refused;
                Sleep(0);
            }
            ASSERT_EQ(err, noErr);
        }
        drainer.Join();
        EXPECT_EQ(total, kCount);
        for (int i = 0; i < kCount; ++i) ASSERT_EQ(runs[i], 1) << i;
        testing::Test::RecordProperty("refused", refused);
    }
};

TEST_F(Occurrences, InterruptSafeFiresFromAnotherThreadAreNeitherLostNorRepeated) {
    IsrRace race;
    race.Run(InterruptSafeOccur, 15);
}

std::atomic<Occurrence> gSignalOcc{0};
std::atomic<MgErr> gSignalResult{0};
static_assert(std::atomic<Occurrence>::is_always_lock_free && std::atomic<MgErr>::is_always_lock_free);

void OnSignal(int) { gSignalResult.store(InterruptSafeOccur(gSignalOcc.load())); }

TEST_F(Occurrences, InterruptSafeFiresFromASignalHandlerAreNeitherLostNorRepeated) {
    auto previous = std::signal(SIGUSR1, OnSignal);
    ASSERT_NE(previous, SIG_ERR);
    IsrRace race;
    race.Run([](Occurrence occ) {
        gSignalOcc = occ;
        std::raise(SIGUSR1);  // delivered on this thread before raise returns
        return gSignalResult.load();
    }, 50);
    std::signal(SIGUSR1, previous);
}

// ---- concurrency and shutdown ----

// Every kind of caller at once, each with its own locks in play; the test is
// that it ends (no deadlock between the three locks) and stays consistent.
// They run for 300 ms at least, and until each has made its passes and some
// routine has run.
TEST_F(Occurrences, ConcurrentCallersDoNotDeadlock) {
    constexpr uint32_t kRunMs = 300;
    constexpr int kPasses = 200;
    std::atomic<int> runs{0};
    Occurrence shared = AllocOccur();
    std::atomic<bool> stop{false};
    std::atomic<int> passes[4] = {};
    auto running = [&stop](std::atomic<int>& mine) {
        ++mine;
        return !stop;
    };
    std::vector<std::unique_ptr<Task>> tasks;
    // A waiter re-arms only after its routine ran: arming an armed handler
    // with a time-out is a caller error.
    struct Waiter {
        std::atomic<bool> ready{true};
        std::atomic<int>* runs;
        static void Ran(uint32_t arg) {
            auto* w = reinterpret_cast<Waiter*>(static_cast<uintptr_t>(arg));
            w->runs->fetch_add(1);
            w->ready = true;
        }
    };
    for (int k = 0; k < 2; ++k) {
        tasks.push_back(std::make_unique<Task>([&, k] {  // waiters with time-outs
            Waiter w;
            w.runs = &runs;
            OccurHdlr h = AllocOccurHdlr(shared, Waiter::Ran, Arg(&w));
            while (running(passes[k])) {
                if (w.ready.exchange(false)) OnOccurrenceWithTimeout(h, 1, 1);
                OccurServiceCurThread();
            }
            DeallocOccurHdlr(h);
        }));
    }
    tasks.push_back(std::make_unique<Task>([&] {  // timed firings
        Occurrence mine = AllocOccur();
        for (uint32_t i = 0; running(passes[2]); ++i) {
            OccurAtTime(i % 2 ? mine : shared, MilliSecs() + i % 3);
            if (i % 5 == 0) CancelOccurAtTime(mine);
        }
        DeallocOccur(mine);
    }));
    tasks.push_back(std::make_unique<Task>([&] {  // churn and direct firings
        while (running(passes[3])) {
            Occurrence o = AllocOccur();
            OccurHdlr h = AllocOccurHdlr(o, CountRun, Arg(&runs));
            OnOccurrenceWithTimeout(h, 1, 2);
            OccurAtTime(o, MilliSecs() + 1);
            Occur(shared);
            InterruptSafeOccur(shared);
            DeallocOccur(o);
            OccurServiceCurThread();
            DeallocOccurHdlr(h);
        }
    }));
    uint32_t start = MilliSecs(), deadline = start + 30000;
    auto enough = [&] {
        for (auto& p : passes)
            if (p < kPasses) return false;
        return runs > 0 && MillisecCmp(MilliSecs(), start + kRunMs) >= 0;
    };
    while (!enough() && MillisecCmp(MilliSecs(), deadline) < 0) Sleep(1);
    stop = true;
    for (auto& t : tasks) t->Join();
    for (auto& p : passes) EXPECT_GE(p, kPasses);
    EXPECT_GT(runs, 0);
    OccurServiceCurThread();
    EXPECT_EQ(DeallocOccur(shared), noErr);
}

// Wake routines are called outside "OccMutex"; still, once OccurSetWakeProc
// has replaced a routine, the old one must not be called any more (its
// argument may be gone).
TEST_F(Occurrences, ReplacedWakeRoutineIsNotCalledAfterwards) {
    struct Probe {
        std::atomic<bool> live{false};
        std::atomic<int> calls{0}, late{0};
        static void Wake(uint32_t arg) {
            auto* p = reinterpret_cast<Probe*>(static_cast<uintptr_t>(arg));
            p->calls.fetch_add(1);
            if (!p->live) p->late.fetch_add(1);
        }
    } probe;
    Occurrence occ = AllocOccur();
    OccurHdlr h = AllocOccurHdlr(occ, nullptr, 0);
    std::atomic<int32_t> firerSlot{-1};
    std::atomic<bool> stop{false};
    Task firer([&] {
        firerSlot = Self();
        while (!stop) {
            OnOccurrence(h, 1);
            Occur(occ);
            OccurServiceCurThread();
        }
    });
    while (firerSlot < 0) Sleep(0);
    // For 200 ms at least, and until the racing thread has called the
    // routine often.
    constexpr int kCalls = 1000;
    uint32_t start = MilliSecs(), deadline = start + 30000;
    while ((probe.calls < kCalls || MillisecCmp(MilliSecs(), start + 200) < 0) &&
           MillisecCmp(MilliSecs(), deadline) < 0) {
        probe.live = true;
        OccurSetWakeProc(firerSlot, Probe::Wake, Arg(&probe));
        OccurSetWakeProc(firerSlot, nullptr, 0);
        probe.live = false;
    }
    stop = true;
    firer.Join();
    EXPECT_GE(probe.calls, kCalls);
    EXPECT_EQ(probe.late, 0);
    DeallocOccurHdlr(h);
    DeallocOccur(occ);
}

TEST_F(Occurrences, ShutdownReportsAndDisposesLeftovers) {
    Occurrence a = AllocOccur();
    AllocOccur();
    OccurHdlr h = AllocOccurHdlr(a, CountRun, 0);
    OnOccurrence(h, 0);
    OccurAtTime(a, MilliSecs() + 100000);
    Captured out;
    OccurShutdown();
    std::string text = out.Take();
    EXPECT_NE(text.find("EndOccurrences: 2 leftover occurrences"), std::string::npos) << text;
    EXPECT_NE(text.find("EndOccurrences: 1 leftover occurrence handlers"), std::string::npos) << text;
    EXPECT_EQ(OccurGetIsrBuffer(), nullptr);
    EXPECT_EQ(AllocOccur(), 0u);
    EXPECT_EQ(InterruptSafeOccur(a), occBufferFull);
    ASSERT_EQ(OccurInit(), noErr);
    EXPECT_EQ(Occur(a), mgArgErr);
}

}  // namespace
