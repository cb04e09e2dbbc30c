// Notifier waits as generated code makes them: chunks on the exec threads of
// three rows (queue 0 pumped by the test thread) that park their QEs on 660
// and 661 while plain threads send, some waits ended early by time-outs
// (663). No QE runs twice at once or resumes unsettled, each waiter's
// numbers strictly increase, and every waiter ends holding the last send.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "mgsource/memory.h"
#include "mgsource/mgerrors.h"
#include "mgsource/occur.h"
#include "qvsource/data/builtintd.h"
#include "qvsource/data/qvvariant.h"
#include "qvsource/exec/execthreads.h"
#include "qvsource/exec/gencodecallbacks.h"
#include "qvsource/exec/mechfactory.h"
#include "qvsource/exec/notifierunit.h"
#include "qvsource/exec/synchrec.h"
#include "tests/kernelfixture.h"
#include "tests/testsupport.h"

namespace {

using kfix::ChunkAddr;
using kfix::MainContext;
using kfix::TestDS;
using kfix::WaitFor;

// The initialiser is what registers the environment, before main runs; gtest takes ownership of
// the object, so nothing here deletes it.
const auto* const kEngine = ::testing::AddGlobalTestEnvironment(new kfix::Engine);
const TD* const kI32 = BuiltinTDs[3];
// Cannot clash with an ordinary send: those are (s << 20) | i with s up to 3 and i below 5000, so
// they are never negative.
constexpr int32_t kLast = -1;  // the final send to every notifier
constexpr int kNotifiers = 3;

// Nothing checks that F fits the slot, so the alias and the number must be kept paired at each
// call.
template <typename F>
F Slot(int32_t slot) {
    return reinterpret_cast<F>(const_cast<void*>(gGenCodeCallbacks[slot]));
}
using RecordFn = int32_t (*)(RelaunchData*);
using InitFn = int32_t (*)(RelaunchData*, QElement*, uint32_t, uint32_t, uint32_t);
using ObtainFn = MgErr (*)(LStrHandle, const QvVariant*, uint32_t, uint8_t*, uint32_t*);
using ReleaseFn = MgErr (*)(uint32_t, uint32_t, UHandle*, LStrHandle*);
using SendFn = MgErr (*)(uint32_t, const QvVariant*);
using WaitFn = MgErr (*)(uint32_t, QvVariant**, uint32_t, RelaunchData*, uint32_t, uint32_t*, uint8_t*);
using MultiFn = MgErr (*)(uint32_t, void**, int32_t, int32_t, int32_t*, uint32_t, UHandle*, RelaunchData*, uint32_t,
                          uint32_t*, UHandle*, UHandle*, uint8_t*);
using CancelFn = MgErr (*)(RelaunchData*);
using CancelByRefnumFn = MgErr (*)(uint32_t, uint32_t);
using DisposeFn = MgErr (*)(QvVariant*);

// Returns -2 for a missing variant or one without data, a number no sender uses.
int32_t IntOf(const QvVariant* v) {
    int32_t x = -2;
    if (v && v->data) memcpy(&x, v->data, sizeof x);
    return x;
}

std::atomic<int> gOverlaps{0};
std::atomic<int> gUnsettled{0};
std::atomic<int> gParks{0};
std::atomic<int> gTimeouts{0};
std::atomic<int> gBackwards{0};  // a number not newer than the last one seen

struct Waiter {
    std::unique_ptr<TestDS> ds;
    RelaunchData r = {};
    uint32_t refnums[kNotifiers] = {};
    bool multi = false;
    uint32_t key = 0;
    // Slot 660 gets the address of this word and writes the new number into it, so callers save
    // the old one first.
    uint32_t lastSeen = 0;
    // Tells a chunk entered after a park, which must go through Resume, from a first entry or one
    // rescheduled after 20 rounds.
    bool waiting = false;
    Occurrence occ = 0;
    OccurHdlr handler = 0;
    uint32_t seed = 1;
    // Number of threads inside this waiter's chunk; an entry that finds it above zero counts as an
    // overlap.
    std::atomic<int> inside{0};
    std::atomic<bool> done{false};
    int32_t lastValue[kNotifiers] = {0, 0, 0};  // the last value received from each
    bool ended[kNotifiers] = {};
    // The multi-wait's words.
    void* variants = nullptr;
    UHandle scratch = nullptr;
    UHandle refnumsOut = nullptr;
};

// Reads back the pointer that the test body stores at offset 0x200 of the data space; both places
// must use the same offset.
Waiter* WaiterOf(VIDataSpace* ds) {
    Waiter* w;
    memcpy(&w, reinterpret_cast<uint8_t*>(ds) + 0x200, sizeof w);
    return w;
}

// The argument is the record's address squeezed into 32 bits, so this relies on addresses that
// fit.
void TimeoutRoutine(uint32_t arg) { Slot<CancelFn>(663)(reinterpret_cast<RelaunchData*>(static_cast<uintptr_t>(arg))); }

void ArmTimeout(Waiter* w) {
    if (!w->occ) return;
    w->handler = AllocOccurHdlr(w->occ, TimeoutRoutine, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&w->r)));
    // Pseudo-random delay of 0, 1 or 2. Seed 1 becomes 1103527590, whose upper half is 16838, and
    // 16838 % 3 gives 2.
    w->seed = w->seed * 1103515245u + 12345u;
    OnOccurrenceWithTimeout(w->handler, 0, static_cast<int32_t>((w->seed >> 16) % 3));
}

// Clearing the handler makes a second call harmless, and waiters without an occurrence pass
// straight through.
void EndTimeout(Waiter* w) {
    if (!w->handler) return;
    DeallocOccurHdlr(w->handler);
    w->handler = 0;
}

int IndexOf(Waiter* w, uint32_t refnum) {
    for (int i = 0; i < kNotifiers; ++i)
        if (w->refnums[i] == refnum) return i;
    return -1;
}

// A notification with its number: numbers strictly increase per waiter.
void Received(Waiter* w, uint32_t refnum, int32_t value, uint32_t number) {
    if (!NotificationNewer(number, w->lastSeen)) gBackwards++;
    w->lastSeen = number;
    int i = IndexOf(w, refnum);
    if (i < 0) return;
    w->lastValue[i] = value;
    if (value == kLast) w->ended[i] = true;
}

// A multi-waiter may skip an older final send for a newer one; the last
// notifier's is the newest of all, and it must hold that.
bool AllEnded(Waiter* w) { return w->ended[w->multi ? kNotifiers - 1 : 0]; }

// The flag is set while the chunk is still running, so a reader of done must also wait for the
// data space to stop executing.
uint32_t Finish(Waiter* w) {
    w->done = true;
    w->inside--;
    return 0;
}

// The wait idiom after a wake: the record read under its mutex, the number
// taken when newer.
void Resume(Waiter* w) {
    // Ended before the record is finished with, because the time-out routine holds the record's
    // address.
    EndTimeout(w);
    Slot<RecordFn>(652)(&w->r);
    gParks++;
    if (w->r.state != kRelaunchSettled) gUnsettled++;
    // Taking the pointer and nulling the field moves the value to this function, which disposes it
    // through 677 once its number is checked.
    QvVariant* value = w->r.value;
    w->r.value = nullptr;
    uint32_t refnum = w->r.refnum;
    uint32_t number = w->r.sequence;
    bool timedOut = w->r.noDelivery && !w->r.destroyed;
    Slot<RecordFn>(653)(&w->r);
    Slot<RecordFn>(654)(&w->r);
    w->waiting = false;
    // A multi-wait was made at all three notifiers but one wake ends it, so the wait under this
    // key is cancelled at each.
    if (w->multi)
        for (uint32_t n : w->refnums) Slot<CancelByRefnumFn>(664)(n, w->key);
    if (value) {
        Received(w, refnum, IntOf(value), number);
        Slot<DisposeFn>(677)(value);
    } else if (timedOut) {
        gTimeouts++;
    }
}

extern "C" uint32_t SingleChunk(QElement* qe, int32_t, int32_t, VIDataSpace* ds) {
    Waiter* w = WaiterOf(ds);
    if (w->inside.fetch_add(1) != 0) gOverlaps++;
    if (w->waiting) Resume(w);
    for (int i = 0; i < 20; ++i) {
        if (AllEnded(w)) return Finish(w);
        Slot<InitFn>(651)(&w->r, qe, w->key, w->refnums[0], 1);
        ArmTimeout(w);
        QvVariant* out = nullptr;
        // Neither 0 nor 1, so a 1 found afterwards was written by the call.
        uint8_t retry = 0x5A;
        uint32_t before = w->lastSeen;
        // Both changes must precede the call. Once the QE is parked, another thread can wake it
        // and enter this chunk before the call returns here; it must find waiting set and inside
        // at zero.
        w->waiting = true;
        w->inside--;
        // After a parking answer nothing of the node is touched.
        MgErr err = Slot<WaitFn>(660)(w->refnums[0], &out, w->key, &w->r, 0, &w->lastSeen, &retry);
        if (err == noErr && retry == 1) return 0;
        // The wait was answered at once, so this thread still owns the waiter and takes back what
        // it gave up before the call.
        w->inside++;
        w->waiting = false;
        EndTimeout(w);
        Slot<RecordFn>(654)(&w->r);
        // Ending here leaves AllEnded false, as tested at the top of the round, so the test body
        // reports the failure.
        if (err != noErr) return Finish(w);
        uint32_t number = w->lastSeen;
        // The call has already stored the new number, so the old one is put back for Received to
        // compare. With 7 before and 9 after, lastSeen returns to 7, 9 passes as newer, and
        // Received stores 9.
        w->lastSeen = before;
        Received(w, w->refnums[0], IntOf(out), number);
        Slot<DisposeFn>(677)(out);
    }
    w->inside--;
    // Returning the chunk's own address, not 0, asks for it to run again, which gives other QEs a
    // turn after 20 rounds. As waiting is false, that entry skips Resume.
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ChunkAddr(SingleChunk)));
}

extern "C" uint32_t MultiChunk(QElement* qe, int32_t, int32_t, VIDataSpace* ds) {
    Waiter* w = WaiterOf(ds);
    if (w->inside.fetch_add(1) != 0) gOverlaps++;
    if (w->waiting) Resume(w);
    for (int round = 0; round < 20; ++round) {
        if (AllEnded(w)) return Finish(w);
        Slot<InitFn>(651)(&w->r, qe, w->key, w->refnums[0], 1);
        int32_t collected = 0;
        UHandle array = nullptr;
        uint8_t retry = 0x5A;
        uint32_t before = w->lastSeen;
        // The calls update this local, so w->lastSeen stays untouched if the last call parks and
        // Resume compares against the right number.
        uint32_t seen = w->lastSeen;
        for (int32_t i = 0; i < kNotifiers; ++i) {
            // The three calls build one wait and only the last can park, so the waiter is given up
            // just before it and not earlier.
            if (i == kNotifiers - 1) {
                w->waiting = true;
                w->inside--;
            }
            MgErr err = Slot<MultiFn>(661)(w->refnums[i], &w->variants, kNotifiers, i, &collected, w->key, &array,
                                      &w->r, 0, &seen, &w->refnumsOut, &w->scratch, &retry);
            (void)err;
        }
        if (retry == 1) return 0;
        w->inside++;
        w->waiting = false;
        for (uint32_t n : w->refnums) Slot<CancelByRefnumFn>(664)(n, w->key);
        Slot<RecordFn>(654)(&w->r);
        // Nothing was collected, so there is no array to read; the next round waits again.
        if (collected == 0) continue;
        // The values in the order of refnums out; the newest number for
        // the last of them.
        const int32_t* values = reinterpret_cast<const int32_t*>(*array);
        const int32_t* from = reinterpret_cast<const int32_t*>(*w->refnumsOut);
        w->lastSeen = before;
        // Both arrays start with their count. Values {2, 17, -1} with refnums {2, n[0], n[2]} set
        // lastValue[0] to 17 and lastValue[2] to -1, and mark notifier 2 as ended.
        for (int32_t k = 0; k < values[0]; ++k) {
            int idx = IndexOf(w, static_cast<uint32_t>(from[1 + k]));
            if (idx >= 0) {
                w->lastValue[idx] = values[1 + k];
                if (values[1 + k] == kLast) w->ended[idx] = true;
            }
        }
        // One number covers the whole batch, so it is checked once here and not through Received
        // for each value.
        if (!NotificationNewer(seen, before)) gBackwards++;
        w->lastSeen = seen;
        // The values array is new in each round, while refnumsOut stays in the waiter and is
        // disposed by the test body.
        DSDisposeHandle(array);
    }
    w->inside--;
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ChunkAddr(MultiChunk)));
}

class NotifierOnExecThreads : public ::testing::Test {
  protected:
    void SetUp() override {
        // A function-local static, so the initialisation runs once per process however often SetUp
        // is called.
        static const bool occurrences = OccurInit() == noErr;
        ASSERT_TRUE(occurrences);
        InitQvVariants();
        ASSERT_EQ(MechFactoryInit(), noErr);
        // Only rows 1 and 2 get threads; row 0 moves only when the test body calls KernelRun.
        for (int32_t system : {1, 2}) ASSERT_EQ(StartRowThreads(GetQueueRow(1, system)), noErr);
    }
    void TearDown() override {
        NotifierFactoryDismantle(0);
        QueueFactoryDismantle(0);
        ExitQvVariants();
    }
};

TEST_F(NotifierOnExecThreads, SendersAndParkedWaitersMeetWithoutLossOrRepeat) {
    constexpr int kSenders = 4, kSingles = 8, kMultis = 4, kEach = 5000;
    QvVariant type;
    int32_t zero = 0;
    ASSERT_EQ(type.SetData(&zero, kI32, false), noErr);
    uint32_t n[kNotifiers] = {};
    for (uint32_t& r : n) ASSERT_EQ(Slot<ObtainFn>(655)(nullptr, &type, 1, nullptr, &r), noErr);

    std::vector<std::unique_ptr<Waiter>> waiters;
    for (int i = 0; i < kSingles + kMultis; ++i) {
        auto w = std::make_unique<Waiter>();
        // The 12 waiters spread evenly, four to each row.
        w->ds = std::make_unique<TestDS>(0, false, 1, static_cast<uint8_t>(i % 3));
        Waiter* raw = w.get();
        // The waiter is heap-allocated, so this address stays good when the vector grows or the
        // unique_ptr moves.
        memcpy(reinterpret_cast<uint8_t*>(w->ds->D()) + 0x200, &raw, sizeof raw);
        w->multi = i >= kSingles;
        w->key = static_cast<uint32_t>(i) + 1;
        if (w->multi) {
            for (int k = 0; k < kNotifiers; ++k) w->refnums[k] = n[k];
        } else {
            w->refnums[0] = n[i % kNotifiers];
        }
        // Picks waiters 1, 5 and 7.
        if (!w->multi && i % 2 == 1 && i % 3 != 0) {  // time-outs, not on queue 0
            w->occ = AllocOccur();
            w->seed = static_cast<uint32_t>(i);
        }
        w->ds->Top()->resume = ChunkAddr(w->multi ? MultiChunk : SingleChunk);
        waiters.push_back(std::move(w));
    }
    for (auto& w : waiters) ScheduleQE(w->ds->Top());

    std::atomic<int> sendersDone{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s)
        senders.emplace_back([&, s] {
            QvVariant v;
            for (int i = 0; i < kEach; ++i) {
                // Sender in the high bits, count in the low 20: sender 2 at i = 5 sends 2097157.
                int32_t x = (s << 20) | i;
                v.SetData(&x, kI32, false);
                EXPECT_EQ(Slot<SendFn>(658)(n[(s + i) % kNotifiers], &v), noErr);
            }
            v.Clear();
            sendersDone++;
        });
    ASSERT_TRUE(WaitFor(
        [&] {
            // Without this pumping, the waiters on row 0 would not run while the senders work.
            KernelRun(MainContext(), 0);
            return sendersDone.load() == kSenders;
        },
        120.0));
    for (auto& t : senders) t.join();
    QvVariant last;
    int32_t x = kLast;
    ASSERT_EQ(last.SetData(&x, kI32, false), noErr);
    // Sent only after every sender has joined, so -1 is the newest value at each notifier. The
    // order matters too: the last notifier's send must come last, because AllEnded looks only at
    // that one for multi-waiters.
    for (uint32_t r : n) ASSERT_EQ(Slot<SendFn>(658)(r, &last), noErr);
    last.Clear();
    ASSERT_TRUE(WaitFor(
        [&] {
            KernelRun(MainContext(), 0);
            for (auto& w : waiters)
                if (!w->done) return false;
            return true;
        },
        120.0));
    // Waits out chunks that have set done but not yet returned, before their plain fields are read
    // and their data spaces freed.
    for (auto& w : waiters) WaitDSNotExecuting(w->ds->D());
    EXPECT_EQ(gOverlaps.load(), 0);
    EXPECT_EQ(gUnsettled.load(), 0);
    EXPECT_EQ(gBackwards.load(), 0);
    // Shows that at least one wait really parked and was resumed; otherwise the zero counts above
    // would prove little.
    EXPECT_GT(gParks.load(), 0);
    for (auto& w : waiters) {
        EXPECT_TRUE(AllEnded(w.get()));
        EXPECT_EQ(w->variants, nullptr);
        EXPECT_EQ(w->scratch, nullptr);
        if (w->refnumsOut) DSDisposeHandle(w->refnumsOut);
        if (w->occ) DeallocOccur(w->occ);
    }
    for (uint32_t r : n) ASSERT_EQ(Slot<ReleaseFn>(656)(r, 0, nullptr, nullptr), noErr);
    type.Clear();
}

}  // namespace
