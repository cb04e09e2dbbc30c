// Notifiers as compiled code reaches them: slots 655-665 through the bound
// callback table, on the test thread with no run queues (a record is
// settled and its QE, null here, not run). The entries' edge cases in one
// table, sends in the gap between an entry's start and its unit section
// (the access seam), and the notification numbers across the wrap.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/memory.h"
#include "mgsource/mgerrors.h"
#include "qvsource/data/builtintd.h"
#include "qvsource/data/qvvariant.h"
#include "qvsource/exec/gencodecallbacks.h"
#include "qvsource/exec/mechfactory.h"
#include "qvsource/exec/mechunit_seam.h"
#include "qvsource/exec/notifierunit.h"
#include "qvsource/exec/synchrec.h"
// GCC 12 at -O3 sees reads past the small vectors inside tdbuild's Make.
#pragma GCC diagnostic ignored "-Wstringop-overread"
#include "tests/tdbuild.h"
#include "tests/testsupport.h"

namespace {

const TD* const kI32 = BuiltinTDs[3];
const TD* const kString = BuiltinTDs[15];

template <typename F>
F Slot(int32_t slot) {
    return reinterpret_cast<F>(const_cast<void*>(gGenCodeCallbacks[slot]));
}
using ObtainFn = MgErr (*)(LStrHandle, const QvVariant*, uint32_t, uint8_t*, uint32_t*);
using ReleaseFn = MgErr (*)(uint32_t, uint32_t, UHandle*, LStrHandle*);
using StatusFn = MgErr (*)(uint32_t, LStrHandle*, int32_t*, UHandle*);
using SendFn = MgErr (*)(uint32_t, const QvVariant*);
using SequenceFn = MgErr (*)(uint32_t, uint32_t*);
using WaitFn = MgErr (*)(uint32_t, QvVariant**, uint32_t, RelaunchData*, uint32_t, uint32_t*, uint8_t*);
using FlushFn = MgErr (*)(uint32_t, UHandle*);
using CancelFn = MgErr (*)(RelaunchData*);
using CancelByRefnumFn = MgErr (*)(uint32_t, uint32_t);
using MultiFn = MgErr (*)(uint32_t, void**, int32_t, int32_t, int32_t*, uint32_t, UHandle*, RelaunchData*, uint32_t,
                          uint32_t*, UHandle*, UHandle*, uint8_t*);
using ExtractFn = MgErr (*)(const TD* const*, int32_t, UHandle*, int32_t, void*);
using QueueObtainFn = MgErr (*)(LStrHandle, const QvVariant*, uint32_t, uint8_t*, uint32_t*, int32_t);

QvVariant IntValue(int32_t v) {
    QvVariant q;
    EXPECT_EQ(q.SetData(&v, kI32, false), noErr);
    return q;
}

int32_t IntOf(const QvVariant* v) {
    int32_t x = -1;
    if (v && v->data) memcpy(&x, v->data, sizeof x);
    return x;
}

std::vector<int32_t> TakeArray(UHandle* h) {
    std::vector<int32_t> out;
    if (!*h) return out;
    const int32_t* p = reinterpret_cast<const int32_t*>(**h);
    out.assign(p + 1, p + 1 + p[0]);
    DSDisposeHandle(*h);
    *h = nullptr;
    return out;
}

// One waiting node: its record, last-seen number and what it received.
struct Waiter {
    RelaunchData r = {};
    uint32_t key;
    uint32_t lastSeen = 0;
    QvVariant* value = nullptr;
    uint8_t retry = 7;

    explicit Waiter(uint32_t k, uint32_t passOn = 1) : key(k) { InitRelaunchData(&r, nullptr, key, 0, passOn); }
    ~Waiter() {
        Drop();
        if (r.value) DisposeQvVariant(r.value);
        DisposeRelaunchData(&r);
    }
    void Drop() {
        if (value) DisposeQvVariant(value);
        value = nullptr;
    }
    MgErr Wait(uint32_t refnum, uint32_t ignorePrevious = 0) {
        Drop();
        InitRelaunchData(&r, nullptr, key, refnum, r.passOn);
        return Slot<WaitFn>(660)(refnum, &value, key, &r, ignorePrevious, &lastSeen, &retry);
    }
    // What the wait idiom does after a wake: the record's number when newer.
    int32_t Woken() {
        if (NotificationNewer(r.sequence, lastSeen)) lastSeen = r.sequence;
        int32_t x = IntOf(r.value);
        if (r.value) DisposeQvVariant(r.value);
        r.value = nullptr;
        return x;
    }
};

class NotifierTest : public ::testing::Test {
  protected:
    void SetUp() override {
        InitQvVariants();
        ASSERT_EQ(MechFactoryInit(), noErr);
        type_ = IntValue(0);
    }
    void TearDown() override {
        MechSetAccessHook(nullptr);
        NotifierFactoryDismantle(0);
        QueueFactoryDismantle(0);
        type_.Clear();
        ExitQvVariants();
    }
    uint32_t Obtain(const std::string& name = "") {
        LStrHandle h = name.empty() ? nullptr : NewTestLStr(name);
        uint32_t refnum = 0;
        EXPECT_EQ(Slot<ObtainFn>(655)(h, &type_, 1, nullptr, &refnum), noErr);
        if (h) DSDisposeHandle(reinterpret_cast<UHandle>(h));
        return refnum;
    }
    MgErr Send(uint32_t refnum, int32_t v) {
        QvVariant q = IntValue(v);
        return Slot<SendFn>(658)(refnum, &q);
    }
    uint32_t Sequence(uint32_t refnum) {
        uint32_t s = 0;
        EXPECT_EQ(Slot<SequenceFn>(659)(refnum, &s), noErr);
        return s;
    }
    int32_t Waiting(uint32_t refnum) {
        int32_t n = -1;
        UHandle a = nullptr;
        EXPECT_EQ(Slot<StatusFn>(657)(refnum, nullptr, &n, &a), noErr);
        if (a) DSDisposeHandle(a);
        return n;
    }
    std::vector<int32_t> Stored(uint32_t refnum) {
        UHandle a = nullptr;
        EXPECT_EQ(Slot<StatusFn>(657)(refnum, nullptr, nullptr, &a), noErr);
        return TakeArray(&a);
    }
    QvVariant type_;
};

// ---- the entries' cases ----

TEST_F(NotifierTest, EntriesAnswerAsTheTableSays) {
    uint32_t n = Obtain("n");
    uint32_t dead = Obtain();
    ASSERT_EQ(Slot<ReleaseFn>(656)(dead, 0, nullptr, nullptr), noErr);
    // Both kinds' jars issue the same cookie values; a queue refnum that no
    // live notifier refnum equals.
    uint32_t q0 = 0, q = 0;
    ASSERT_EQ(Slot<QueueObtainFn>(666)(nullptr, &type_, 1, nullptr, &q0, -1), noErr);
    ASSERT_EQ(Slot<QueueObtainFn>(666)(nullptr, &type_, 1, nullptr, &q, -1), noErr);
    ASSERT_NE(q, n);

    // Never sent: the name, nobody waiting, no array, last put 0.
    LStrHandle name = nullptr;
    int32_t waiting = -1;
    UHandle array = nullptr;
    ASSERT_EQ(Slot<StatusFn>(657)(n, &name, &waiting, &array), noErr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>((*name)->str), (*name)->cnt), "n");
    EXPECT_EQ(waiting, 0);
    EXPECT_EQ(array, nullptr);
    DSDisposeHandle(reinterpret_cast<UHandle>(name));
    EXPECT_EQ(Sequence(n), 0u);

    // Failing sends use their number up.
    QvVariant text;
    LStrHandle x = NewTestLStr("x");
    ASSERT_EQ(text.SetData(&x, kString, false), noErr);
    DSDisposeHandle(reinterpret_cast<UHandle>(x));
    struct Case {
        const char* what;
        uint32_t refnum;
        const QvVariant* value;
        MgErr want;
    };
    QvVariant one = IntValue(1);
    ASSERT_EQ(Send(n, 5), noErr);
    const Case sends[] = {
        {"refnum 0", 0, &one, mgArgErr},
        {"released refnum", dead, &one, mgArgErr},
        {"queue refnum", q, &one, mgArgErr},
        {"string into an integer notifier", n, &text, mechTypeMismatch},
        {"no value", n, nullptr, mgArgErr},
    };
    for (const Case& c : sends) {
        uint32_t before = NotificationCounter();
        EXPECT_EQ(Slot<SendFn>(658)(c.refnum, c.value), c.want) << c.what;
        EXPECT_EQ(NotificationCounter(), before + 1) << c.what;
    }
    EXPECT_EQ(Stored(n), std::vector<int32_t>{5});

    // Bad refnums at the other entries: 1; refnum 0 still clears the flags.
    for (uint32_t bad : {0u, dead, q}) {
        SCOPED_TRACE(bad);
        Waiter w(1);
        w.r.destroyed = 1;
        w.r.noDelivery = 1;
        uint8_t retry = 7;
        EXPECT_EQ(Slot<WaitFn>(660)(bad, &w.value, 1, &w.r, 0, &w.lastSeen, &retry), mgArgErr);
        EXPECT_EQ(retry, 0);
        EXPECT_EQ(w.r.destroyed, 0u);
        EXPECT_EQ(w.r.noDelivery, 0u);
        uint32_t s = 9;
        EXPECT_EQ(Slot<SequenceFn>(659)(bad, &s), mgArgErr);
        UHandle a = nullptr;
        EXPECT_EQ(Slot<FlushFn>(662)(bad, &a), mgArgErr);
        EXPECT_EQ(Slot<StatusFn>(657)(bad, nullptr, nullptr, nullptr), mgArgErr);
        EXPECT_EQ(Slot<CancelByRefnumFn>(664)(bad, 1), mgArgErr);
        EXPECT_EQ(Slot<ReleaseFn>(656)(bad, 0, nullptr, nullptr), mgArgErr);
    }
    Waiter noSeen(2);
    EXPECT_EQ(Slot<WaitFn>(660)(n, &noSeen.value, 2, &noSeen.r, 0, nullptr, &noSeen.retry), mgArgErr);

    // Cancel: the notification as a one-element array, then nothing stored;
    // a node with an older last-seen number waits.
    UHandle cancelled = nullptr;
    ASSERT_EQ(Slot<FlushFn>(662)(n, &cancelled), noErr);
    EXPECT_EQ(TakeArray(&cancelled), std::vector<int32_t>{5});
    ASSERT_EQ(Slot<FlushFn>(662)(n, &cancelled), noErr);
    EXPECT_EQ(cancelled, nullptr);
    Waiter w(3);
    ASSERT_EQ(w.Wait(n), noErr);
    EXPECT_EQ(w.retry, 1);
    EXPECT_EQ(w.lastSeen, Sequence(n));
    EXPECT_EQ(Waiting(n), 1);
    // 664 by refnum and key settles it as removed.
    EXPECT_EQ(Slot<CancelByRefnumFn>(664)(n, 3), noErr);
    EXPECT_EQ(w.r.state, kRelaunchSettled);
    EXPECT_EQ(w.r.noDelivery, 1u);
    EXPECT_EQ(Waiting(n), 0);

    // 663 of a record whose refnum died meanwhile: 1, and the record is
    // settled all the same.
    uint32_t gone = Obtain();
    Waiter g(4);
    ASSERT_EQ(g.Wait(gone, 1), noErr);
    ASSERT_EQ(g.retry, 1);
    ASSERT_EQ(Slot<ReleaseFn>(656)(gone, 0, nullptr, nullptr), noErr);
    EXPECT_EQ(g.r.state, kRelaunchSettled);  // destroyed with the unit
    EXPECT_EQ(g.r.destroyed, 1u);
    InitRelaunchData(&g.r, nullptr, 4, gone, 1);
    EXPECT_EQ(Slot<CancelFn>(663)(&g.r), mgArgErr);
    EXPECT_EQ(g.r.state, kRelaunchSettled);
    EXPECT_EQ(g.r.noDelivery, 1u);

    ASSERT_EQ(Slot<ReleaseFn>(656)(n, 0, nullptr, nullptr), noErr);
    text.Clear();
    one.Clear();
}

TEST_F(NotifierTest, WithoutTheFactoryEveryEntryFails) {
    NotifierFactoryDismantle(0);
    uint32_t refnum = 7;
    EXPECT_EQ(Slot<ObtainFn>(655)(nullptr, &type_, 1, nullptr, &refnum), mgNotAFolder);
    EXPECT_EQ(Slot<ReleaseFn>(656)(1, 0, nullptr, nullptr), mgArgErr);
    EXPECT_EQ(Slot<StatusFn>(657)(1, nullptr, nullptr, nullptr), mgArgErr);
    uint32_t before = NotificationCounter();
    EXPECT_EQ(Send(1, 1), mgArgErr);
    EXPECT_EQ(NotificationCounter(), before);
    uint32_t s = 0;
    EXPECT_EQ(Slot<SequenceFn>(659)(1, &s), mgArgErr);
    Waiter w(1);
    EXPECT_EQ(w.Wait(1), mgArgErr);
    EXPECT_EQ(Slot<FlushFn>(662)(1, nullptr), mgArgErr);
    EXPECT_EQ(Slot<CancelFn>(663)(&w.r), mgArgErr);
    EXPECT_EQ(Slot<CancelByRefnumFn>(664)(1, 1), mgArgErr);
}

TEST_F(NotifierTest, SendsWakeEveryWaiterAndANodeNeverSeesOneTwice) {
    uint32_t n = Obtain();
    Waiter fresh(1);
    ASSERT_EQ(Send(n, 10), noErr);
    uint32_t s0 = Sequence(n);
    // Last-seen 0: the stored notification at once.
    ASSERT_EQ(fresh.Wait(n), noErr);
    EXPECT_EQ(fresh.retry, 0);
    EXPECT_EQ(IntOf(fresh.value), 10);
    EXPECT_EQ(fresh.lastSeen, s0);
    // Again with s0 still stored: it waits, and so does a second node.
    Waiter other(2);
    other.lastSeen = s0;
    ASSERT_EQ(fresh.Wait(n), noErr);
    ASSERT_EQ(other.Wait(n), noErr);
    EXPECT_EQ(fresh.retry, 1);
    EXPECT_EQ(other.retry, 1);
    EXPECT_EQ(Waiting(n), 2);
    ASSERT_EQ(Send(n, 11), noErr);
    uint32_t s1 = Sequence(n);
    for (Waiter* w : {&fresh, &other}) {
        EXPECT_EQ(w->r.state, kRelaunchSettled);
        EXPECT_EQ(w->r.sequence, s1);
        EXPECT_EQ(w->Woken(), 11);
        EXPECT_EQ(w->lastSeen, s1);
    }
    EXPECT_EQ(Stored(n), std::vector<int32_t>{11});
    EXPECT_EQ(Waiting(n), 0);

    // A consuming waiter takes a send and leaves the older one stored: a
    // node that saw that one waits, one that saw nothing receives it.
    Waiter consumer(3, 0);
    ASSERT_EQ(consumer.Wait(n, 1), noErr);
    ASSERT_EQ(consumer.retry, 1);
    ASSERT_EQ(Send(n, 12), noErr);
    EXPECT_EQ(consumer.Woken(), 12);
    EXPECT_EQ(Stored(n), std::vector<int32_t>{11});
    EXPECT_NE(Sequence(n), s1);
    Waiter sawS1(4);
    sawS1.lastSeen = s1;
    ASSERT_EQ(sawS1.Wait(n), noErr);
    EXPECT_EQ(sawS1.retry, 1);
    EXPECT_EQ(Slot<CancelFn>(663)(&sawS1.r), noErr);
    Waiter none(5);
    ASSERT_EQ(none.Wait(n), noErr);
    EXPECT_EQ(none.retry, 0);
    EXPECT_EQ(IntOf(none.value), 11);
    EXPECT_EQ(none.lastSeen, s1);
    ASSERT_EQ(Slot<ReleaseFn>(656)(n, 0, nullptr, nullptr), noErr);
}

// ---- sends in the gap ----

// A send run by the access seam: after the wait's entry has started and
// before its unit section, where reading the last put and registering
// used to be two steps.
struct Gap {
    static inline std::function<void()> send;
    static inline bool busy = false;
    static void Hook(MechRec*) {
        if (busy || !send) return;
        busy = true;
        auto f = std::move(send);
        send = nullptr;
        f();
        busy = false;
    }
};

TEST_F(NotifierTest, ASendInTheGapIsNeitherLostNorSeenTwice) {
    uint32_t n = Obtain();
    MechSetAccessHook(Gap::Hook);
    auto sendInGap = [&](int32_t v) { Gap::send = [this, n, v] { EXPECT_EQ(Send(n, v), noErr); }; };

    ASSERT_EQ(Send(n, 1), noErr);
    uint32_t s0 = Sequence(n);
    // Last-seen s0 with s0 stored: s1 arrives in the gap and is received.
    Waiter a(1);
    a.lastSeen = s0;
    sendInGap(2);
    ASSERT_EQ(a.Wait(n), noErr);
    EXPECT_EQ(a.retry, 0);
    EXPECT_EQ(IntOf(a.value), 2);
    uint32_t s1 = Sequence(n);
    EXPECT_EQ(a.lastSeen, s1);

    // An older last-seen: s2 in the gap is received, then the node parks.
    Waiter b(2);
    b.lastSeen = s0;
    sendInGap(3);
    ASSERT_EQ(b.Wait(n), noErr);
    EXPECT_EQ(b.retry, 0);
    EXPECT_EQ(IntOf(b.value), 3);
    uint32_t s2 = Sequence(n);
    EXPECT_EQ(b.lastSeen, s2);
    ASSERT_EQ(b.Wait(n), noErr);
    EXPECT_EQ(b.retry, 1);
    EXPECT_EQ(b.lastSeen, s2);
    EXPECT_EQ(Slot<CancelFn>(663)(&b.r), noErr);

    // Ignore-previous: the send in the gap counts as previous; the node
    // parks until the next send.
    Waiter c(3);
    sendInGap(4);
    ASSERT_EQ(c.Wait(n, 1), noErr);
    EXPECT_EQ(c.retry, 1);
    EXPECT_EQ(c.r.state, kRelaunchWaiting);
    ASSERT_EQ(Send(n, 5), noErr);
    EXPECT_EQ(c.r.state, kRelaunchSettled);
    EXPECT_EQ(c.Woken(), 5);
    EXPECT_EQ(c.lastSeen, Sequence(n));

    // A consumer woken in the gap leaves the older notification stored; a
    // node that saw that one parks.
    Waiter consumer(4, 0);
    ASSERT_EQ(consumer.Wait(n, 1), noErr);
    uint32_t stored = Sequence(n);
    Waiter d(5);
    d.lastSeen = stored;
    sendInGap(6);
    ASSERT_EQ(d.Wait(n), noErr);
    EXPECT_EQ(consumer.Woken(), 6);
    EXPECT_EQ(d.retry, 1);
    EXPECT_EQ(Stored(n), std::vector<int32_t>{5});
    EXPECT_EQ(Slot<CancelFn>(663)(&d.r), noErr);
    MechSetAccessHook(nullptr);
    ASSERT_EQ(Slot<ReleaseFn>(656)(n, 0, nullptr, nullptr), noErr);
}

// ---- numbers across the wrap ----

TEST_F(NotifierTest, NumbersSkipZeroAndStayNewerAcrossTheWrap) {
    uint32_t n = Obtain();
    SetNotificationCounter(0xFFFFFFFDu);
    std::vector<uint32_t> got;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(Send(n, i), noErr);
        got.push_back(Sequence(n));
    }
    EXPECT_EQ(got, (std::vector<uint32_t>{0xFFFFFFFEu, 0xFFFFFFFFu, 1u}));
    Waiter past(1);
    past.lastSeen = 0xFFFFFFFFu;
    ASSERT_EQ(past.Wait(n), noErr);
    EXPECT_EQ(past.retry, 0);
    EXPECT_EQ(past.lastSeen, 1u);
    Waiter current(2);
    current.lastSeen = 1;
    ASSERT_EQ(current.Wait(n), noErr);
    EXPECT_EQ(current.retry, 1);
    EXPECT_EQ(Slot<CancelFn>(663)(&current.r), noErr);
    // Last-seen 0 receives even a number half the range away.
    SetNotificationCounter(0x80000004u);
    ASSERT_EQ(Send(n, 9), noErr);
    ASSERT_EQ(Sequence(n), 0x80000005u);
    Waiter fresh(3);
    ASSERT_EQ(fresh.Wait(n), noErr);
    EXPECT_EQ(fresh.retry, 0);
    EXPECT_EQ(IntOf(fresh.value), 9);

    // Eight threads drawing across a wrap: all distinct, never 0.
    constexpr int kThreads = 8;
    constexpr int kDraws = 100000;
    SetNotificationCounter(0u - kThreads * kDraws / 2);
    std::vector<std::vector<uint32_t>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&drawn, t] {
            for (int i = 0; i < kDraws; ++i) drawn[t].push_back(NextNotificationNumber());
        });
    for (auto& th : threads) th.join();
    std::vector<uint32_t> all;
    for (auto& d : drawn) all.insert(all.end(), d.begin(), d.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    EXPECT_EQ(std::count(all.begin(), all.end(), 0u), 0);
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kDraws));
    ASSERT_EQ(Slot<ReleaseFn>(656)(n, 0, nullptr, nullptr), noErr);
}

// ---- waits on several notifiers ----

// One node's wait over an array of notifiers: the calls of generated code,
// with an action the test runs between two of them.
struct MultiWait {
    RelaunchData r = {};
    uint32_t lastSeen = 0;
    void* variants = nullptr;
    int32_t collected = 0;
    UHandle array = nullptr;
    UHandle refnums = nullptr;
    UHandle scratch = nullptr;
    std::vector<MgErr> results;
    uint8_t retry = 7;

    MultiWait() { InitRelaunchData(&r, nullptr, 77, 0, 1); }
    ~MultiWait() {
        if (array) DSDisposeHandle(array);
        if (refnums) DSDisposeHandle(refnums);
        if (r.value) DisposeQvVariant(r.value);
        DisposeRelaunchData(&r);
    }
    void Run(const std::vector<uint32_t>& notifiers, int32_t between = -1, const std::function<void()>& act = {}) {
        int32_t n = static_cast<int32_t>(notifiers.size());
        InitRelaunchData(&r, nullptr, 77, notifiers[0], 1);
        collected = 0;
        results.clear();
        for (int32_t i = 0; i < n; ++i) {
            if (i == between) act();
            results.push_back(Slot<MultiFn>(661)(notifiers[static_cast<size_t>(i)], &variants, n, i, &collected, 77,
                                                 &array, &r, 0, &lastSeen, &refnums, &scratch, &retry));
        }
    }
    std::vector<int32_t> Values() { return TakeArray(&array); }
    std::vector<int32_t> Refnums() {
        std::vector<int32_t> out;
        if (!refnums) return out;
        const int32_t* p = reinterpret_cast<const int32_t*>(*refnums);
        out.assign(p + 1, p + 1 + p[0]);
        return out;
    }
};

TEST_F(NotifierTest, AMultiWaitCollectsWhatIsNewAndListsWhatFailed) {
    uint32_t a = Obtain(), b = Obtain(), c = Obtain();
    ASSERT_EQ(Send(b, 20), noErr);
    uint32_t sb = Sequence(b);
    {
        // The second has a new notification: it alone is collected.
        MultiWait w;
        w.Run({a, b, c});
        EXPECT_EQ(w.results, (std::vector<MgErr>{noErr, noErr, noErr}));
        EXPECT_EQ(w.retry, 0);
        EXPECT_EQ(w.collected, 1);
        EXPECT_EQ(w.Values(), std::vector<int32_t>{20});
        EXPECT_EQ(w.Refnums(), std::vector<int32_t>{static_cast<int32_t>(b)});
        EXPECT_EQ(w.lastSeen, sb);
        EXPECT_EQ(w.variants, nullptr);
        EXPECT_EQ(w.scratch, nullptr);
        EXPECT_EQ(w.r.state, kRelaunchSettled);
        // Its registrations on the others are the node's to cancel.
        EXPECT_EQ(Waiting(a), 1);
        EXPECT_EQ(Slot<CancelByRefnumFn>(664)(a, 77), noErr);
        EXPECT_EQ(Slot<CancelByRefnumFn>(664)(c, 77), noErr);

        // Again: nothing newer anywhere, so it parks; a send wakes it.
        w.Run({a, b, c});
        EXPECT_EQ(w.retry, 1);
        EXPECT_EQ(w.collected, 0);
        EXPECT_EQ(w.r.state, kRelaunchWaiting);
        ASSERT_EQ(Send(c, 30), noErr);
        EXPECT_EQ(w.r.state, kRelaunchSettled);
        EXPECT_EQ(w.r.refnum, c);
        EXPECT_EQ(IntOf(w.r.value), 30);
        for (uint32_t u : {a, b}) EXPECT_EQ(Slot<CancelByRefnumFn>(664)(u, 77), noErr);
    }
    {
        // A released first refnum: its step answers 1 and refnums out lists
        // the failures instead.
        uint32_t dead = Obtain();
        ASSERT_EQ(Slot<ReleaseFn>(656)(dead, 0, nullptr, nullptr), noErr);
        MultiWait w;
        w.Run({dead, b, c});
        EXPECT_EQ(w.results, (std::vector<MgErr>{mgArgErr, noErr, noErr}));
        EXPECT_EQ(w.Values(), (std::vector<int32_t>{20, 30}));
        EXPECT_EQ(w.Refnums(), std::vector<int32_t>{static_cast<int32_t>(dead)});
        EXPECT_EQ(w.retry, 0);
        // All dead: nothing to wait for, retry 0.
        w.Run({dead, dead, 0});
        EXPECT_EQ(w.results, (std::vector<MgErr>{mgArgErr, mgArgErr, mgArgErr}));
        EXPECT_EQ(w.retry, 0);
        EXPECT_EQ(w.Refnums(), (std::vector<int32_t>{static_cast<int32_t>(dead), static_cast<int32_t>(dead), 0}));
        EXPECT_EQ(w.array, nullptr);
    }
    for (uint32_t u : {a, b, c}) ASSERT_EQ(Slot<ReleaseFn>(656)(u, 0, nullptr, nullptr), noErr);
}

TEST_F(NotifierTest, AWakeDuringAMultiWaitIsFoldedInNotScheduled) {
    uint32_t a = Obtain(), b = Obtain(), c = Obtain();
    {
        // A send to the first between calls 1 and 2: the record settles
        // but the node, still running, collects it at its last call.
        MultiWait w;
        w.Run({a, b, c}, 1, [&] { ASSERT_EQ(Send(a, 5), noErr); });
        EXPECT_EQ(w.retry, 0);
        EXPECT_EQ(w.collected, 1);
        EXPECT_EQ(w.Values(), std::vector<int32_t>{5});
        EXPECT_EQ(w.Refnums(), std::vector<int32_t>{static_cast<int32_t>(a)});
        EXPECT_EQ(w.lastSeen, Sequence(a));
        EXPECT_EQ(w.r.value, nullptr);
        EXPECT_EQ(w.r.state, kRelaunchSettled);
        EXPECT_EQ(Slot<CancelByRefnumFn>(664)(b, 77), noErr);
    }
    {
        // The first destroyed meanwhile with nothing collected: the node
        // parks once and resumes to see it (destroyed, its refnum).
        MultiWait w;
        w.lastSeen = Sequence(a);
        w.Run({a, b, c}, 1, [&] { ASSERT_EQ(Slot<ReleaseFn>(656)(a, 0, nullptr, nullptr), noErr); });
        EXPECT_EQ(w.retry, 1);
        EXPECT_EQ(w.collected, 0);
        EXPECT_EQ(w.r.state, kRelaunchSettled);
        EXPECT_EQ(w.r.destroyed, 1u);
        EXPECT_EQ(w.r.refnum, a);
        EXPECT_EQ(Waiting(b), 0);  // settled before those calls: not registered
    }
    {
        // A time-out before call 0: nothing registers, the last call
        // answers retry 0 and the record keeps its time-out.
        MultiWait w;
        InitRelaunchData(&w.r, nullptr, 77, b, 1);
        ASSERT_EQ(Slot<CancelFn>(663)(&w.r), noErr);
        int32_t collected = 0;
        for (int32_t i = 0; i < 2; ++i)
            EXPECT_EQ(Slot<MultiFn>(661)(i ? c : b, &w.variants, 2, i, &collected, 77, &w.array, &w.r, 0,
                                         &w.lastSeen, &w.refnums, &w.scratch, &w.retry),
                      noErr);
        EXPECT_EQ(w.retry, 0);
        EXPECT_EQ(w.r.state, kRelaunchSettled);
        EXPECT_EQ(w.r.noDelivery, 1u);
        EXPECT_EQ(Waiting(b) + Waiting(c), 0);
    }
    for (uint32_t u : {b, c}) ASSERT_EQ(Slot<ReleaseFn>(656)(u, 0, nullptr, nullptr), noErr);
}

TEST_F(NotifierTest, AMultiWaitRefusesWhatItCannotUse) {
    uint32_t a = Obtain();
    MultiWait w;
    int32_t collected = 0;
    uint8_t retry = 0;
    auto call = [&](int32_t n, int32_t i, void** variants, int32_t* count, RelaunchData* r, UHandle* scratch) {
        return Slot<MultiFn>(661)(a, variants, n, i, count, 77, &w.array, r, 0, &w.lastSeen, nullptr, scratch,
                                  &retry);
    };
    struct Case {
        const char* what;
        MgErr want;
        std::function<MgErr()> act;
    };
    void* none = nullptr;
    const Case cases[] = {
        {"no scratch slot", mFullErr, [&] { return call(2, 0, &w.variants, &collected, &w.r, nullptr); }},
        {"no variants made at call 0", mFullErr, [&] { return call(2, 1, &none, &collected, &w.r, &w.scratch); }},
        {"no record", mgArgErr, [&] { return call(2, 0, &w.variants, &collected, nullptr, &w.scratch); }},
        {"index past the array", mgArgErr, [&] { return call(2, 2, &w.variants, &collected, &w.r, &w.scratch); }},
        {"no collected count", mgArgErr, [&] { return call(2, 0, &w.variants, nullptr, &w.r, &w.scratch); }},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.act(), c.want) << c.what;
        EXPECT_EQ(w.variants, nullptr) << c.what;
        EXPECT_EQ(w.scratch, nullptr) << c.what;
    }
    // A collected count past what the calls so far could collect.
    ASSERT_EQ(call(2, 0, &w.variants, &collected, &w.r, &w.scratch), noErr);
    collected = 2;
    EXPECT_EQ(call(2, 1, &w.variants, &collected, &w.r, &w.scratch), mgArgErr);
    collected = 0;
    EXPECT_EQ(call(2, 1, &w.variants, &collected, &w.r, &w.scratch), noErr);
    EXPECT_EQ(w.variants, nullptr);
    EXPECT_EQ(Slot<CancelByRefnumFn>(664)(a, 77), noErr);

    // Every failing allocation of the preparation: 2 and nothing left.
    ASSERT_EQ(Send(a, 1), noErr);
    for (int succeed = 0; succeed < 50; ++succeed) {
        SCOPED_TRACE(succeed);
        MultiWait m;
        MgErr err;
        {
            CountedMemory mem(succeed);
            err = Slot<MultiFn>(661)(a, &m.variants, 1, 0, &m.collected, 77, &m.array, &m.r, 0, &m.lastSeen,
                                     &m.refnums, &m.scratch, &m.retry);
            if (m.array) DSDisposeHandle(m.array);
            if (m.refnums) DSDisposeHandle(m.refnums);
            m.array = m.refnums = nullptr;
            // The outputs freed, a failure leaves nothing behind.
            if (err != noErr) {
                EXPECT_EQ(mem.Live(), 0);
            }
        }
        if (err == noErr) break;
        EXPECT_EQ(err, mFullErr);
        EXPECT_EQ(m.variants, nullptr);
        EXPECT_EQ(m.scratch, nullptr);
    }
    ASSERT_EQ(Slot<ReleaseFn>(656)(a, 0, nullptr, nullptr), noErr);
}

TEST_F(NotifierTest, WithoutTheFactoryAMultiWaitAnswersTwo) {
    NotifierFactoryDismantle(0);
    MultiWait w;
    w.Run({1, 2});
    EXPECT_EQ(w.results, (std::vector<MgErr>{mFullErr, mFullErr}));
    EXPECT_EQ(w.scratch, nullptr);
}

// ---- 665 ----

TEST_F(NotifierTest, ExtractSingleElementTakesTheFirstAndFreesTheArray) {
    using namespace tdb;
    const int32_t elemOffset = static_cast<int32_t>(Arr(I32()).size());
    B block = Cat({Arr(I32()), I32()});
    const TD* base = P(block);
    uint32_t n = Obtain();
    ASSERT_EQ(Send(n, 42), noErr);
    UHandle slot = nullptr;
    ASSERT_EQ(Slot<FlushFn>(662)(n, &slot), noErr);
    ASSERT_NE(slot, nullptr);
    int32_t dst = -1;
    EXPECT_EQ(Slot<ExtractFn>(665)(&base, 0, &slot, elemOffset, &dst), noErr);
    EXPECT_EQ(dst, 42);
    EXPECT_EQ(slot, nullptr);
    // An empty slot: nothing; an empty array: disposed, nothing copied.
    dst = -1;
    EXPECT_EQ(Slot<ExtractFn>(665)(&base, 0, &slot, elemOffset, &dst), noErr);
    EXPECT_EQ(dst, -1);
    slot = DSNewHClr(4);
    EXPECT_EQ(Slot<ExtractFn>(665)(&base, 0, &slot, elemOffset, &dst), noErr);
    EXPECT_EQ(dst, -1);
    EXPECT_EQ(slot, nullptr);
    ASSERT_EQ(Slot<ReleaseFn>(656)(n, 0, nullptr, nullptr), noErr);
}

}  // namespace
