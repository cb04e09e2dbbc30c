// The queue entries as generated code reaches them: through the bound
// callback table, from chunks on the exec threads of three rows (queue 0
// pumped by the test thread), parking their QEs while they wait and
// resuming when the engine settles their records.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mgsource/memory.h"
#include "mgsource/mgerrors.h"
#include "mgsource/occur.h"
#include "qvsource/data/builtintd.h"
#include "qvsource/data/qvvariant.h"
#include "qvsource/exec/codeblock.h"
#include "qvsource/exec/dshdrhndl.h"
#include "qvsource/exec/execthreads.h"
#include "qvsource/exec/gencodecallbacks.h"
#include "qvsource/exec/mechfactory.h"
#include "qvsource/exec/synchrec.h"
#include "tests/codegen/codeblock_writer.h"
#include "tests/codegen/fixtures.h"
#include "tests/codegen/idioms.h"
#include "tests/kernelfixture.h"
#include "tests/testsupport.h"

namespace {

using kfix::ChunkAddr;
using kfix::MainContext;
using kfix::TestDS;
using kfix::WaitFor;

const auto* const kEngine = ::testing::AddGlobalTestEnvironment(new kfix::Engine);
const TD* const kI32 = BuiltinTDs[3];

// The slots, called as compiled code calls them: through the table.
template <typename F>
F Slot(int32_t slot) {
    return reinterpret_cast<F>(const_cast<void*>(gGenCodeCallbacks[slot]));
}
using RecordFn = int32_t (*)(RelaunchData*);
using InitFn = int32_t (*)(RelaunchData*, QElement*, uint32_t, uint32_t, uint32_t);
using ObtainFn = MgErr (*)(LStrHandle, const QvVariant*, uint32_t, uint8_t*, uint32_t*, int32_t);
using ReleaseFn = MgErr (*)(uint32_t, uint32_t, UHandle*, LStrHandle*);
using StatusFn = MgErr (*)(uint32_t, LStrHandle*, int32_t*, int32_t*, int32_t*, UHandle*, uint32_t);
using PutFn = MgErr (*)(uint32_t, const QvVariant*, uint32_t, RelaunchData*, uint8_t*);
using TakeFn = MgErr (*)(uint32_t, QvVariant**, uint32_t, RelaunchData*, uint8_t*);
using DisposeFn = MgErr (*)(QvVariant*);

int32_t IntOf(const QvVariant* v) {
    int32_t x = -1;
    if (v && v->data) memcpy(&x, v->data, sizeof x);
    return x;
}

std::atomic<int> gOverlaps{0};   // a QE run twice at once
std::atomic<int> gUnsettled{0};  // a QE resumed with its record still waiting
std::atomic<int> gParks{0};
std::atomic<int> gStale{0};     // a time-out routine that ran for a wait already over
std::atomic<int> gTimeouts{0};  // waits that ended by their time-out

struct Party;
// What a time-out routine gets: its party and the wait it was armed for.
struct Ticket {
    Party* party;
    uint32_t generation;
};

// One producer or consumer, a top-level QE of its own data space.
struct Party {
    std::unique_ptr<TestDS> ds;
    RelaunchData r = {};
    QvVariant element;
    uint32_t refnum = 0;
    uint32_t key = 0;
    bool producer = false;
    bool front = false;
    int32_t id = 0, next = 0, count = 0;
    bool waiting = false;
    // A consumer with time-outs: a handler per wait whose routine cancels
    // the wait (674), armed before the take.
    int32_t timeout = -1;
    Occurrence occ = 0;
    OccurHdlr handler = 0;
    std::atomic<uint32_t> generation{0};
    uint32_t seed = 1;
    Ticket ticket = {};
    std::atomic<int> inside{0};
    std::atomic<bool> done{false};
    std::vector<int32_t> got;
};

Party* PartyOf(VIDataSpace* ds) {
    Party* p;
    memcpy(&p, reinterpret_cast<uint8_t*>(ds) + 0x200, sizeof p);
    return p;
}

// What a resumed node reads from its record: 652, the fields, 653, 654.
struct Settled {
    QvVariant* value;
    uint32_t destroyed;
};
Settled Resume(Party* p) {
    Slot<RecordFn>(652)(&p->r);
    Settled s = {p->r.value, p->r.destroyed};
    gParks++;
    if (p->r.state != kRelaunchSettled) gUnsettled++;
    Slot<RecordFn>(653)(&p->r);
    Slot<RecordFn>(654)(&p->r);
    p->waiting = false;
    return s;
}

using CancelFn = MgErr (*)(RelaunchData*);

void TimeoutRoutine(uint32_t arg) {
    Ticket* t = reinterpret_cast<Ticket*>(static_cast<uintptr_t>(arg));
    if (t->generation != t->party->generation.load()) gStale++;
    Slot<CancelFn>(674)(&t->party->r);
}

// The wait's time-out ends before anything else is read: its disposal
// waits for a routine already running.
void EndTimeout(Party* p) {
    if (!p->handler) return;
    DeallocOccurHdlr(p->handler);
    p->handler = 0;
}

void ArmTimeout(Party* p, Ticket* t) {
    if (p->timeout < 0) return;
    t->party = p;
    t->generation = p->generation.fetch_add(1) + 1;
    p->handler = AllocOccurHdlr(p->occ, TimeoutRoutine, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(t)));
    p->seed = p->seed * 1103515245u + 12345u;
    OnOccurrenceWithTimeout(p->handler, 0, static_cast<int32_t>((p->seed >> 16) % 3));
}

uint32_t Finish(Party* p) {
    p->done = true;
    p->inside--;
    return 0;
}

extern "C" uint32_t ConsumerChunk(QElement* qe, int32_t, int32_t, VIDataSpace* ds) {
    Party* p = PartyOf(ds);
    if (p->inside.fetch_add(1) != 0) gOverlaps++;
    if (p->waiting) {
        EndTimeout(p);
        Settled s = Resume(p);
        if (s.value) {
            p->got.push_back(IntOf(s.value));
            Slot<DisposeFn>(677)(s.value);
        } else if (s.destroyed) {
            return Finish(p);
        } else {
            gTimeouts++;
        }
    }
    for (int i = 0; i < 20; ++i) {
        Slot<InitFn>(651)(&p->r, qe, p->key, p->refnum, 0);
        ArmTimeout(p, &p->ticket);
        QvVariant* out = nullptr;
        uint8_t retry = 0x5A;
        p->waiting = true;
        p->inside--;
        // After a parking answer nothing of the node is touched: a wake may
        // already run it on another thread.
        MgErr err = Slot<TakeFn>(671)(p->refnum, &out, p->key, &p->r, &retry);
        if (err == noErr && retry == 1) return 0;
        p->inside++;
        p->waiting = false;
        EndTimeout(p);
        Slot<RecordFn>(654)(&p->r);
        if (err != noErr) return Finish(p);
        p->got.push_back(IntOf(out));
        Slot<DisposeFn>(677)(out);
    }
    p->inside--;
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ChunkAddr(ConsumerChunk)));
}

extern "C" uint32_t ProducerChunk(QElement* qe, int32_t, int32_t, VIDataSpace* ds) {
    Party* p = PartyOf(ds);
    if (p->inside.fetch_add(1) != 0) gOverlaps++;
    if (p->waiting && Resume(p).destroyed) return Finish(p);
    for (int i = 0; i < 20; ++i) {
        if (p->next >= p->count) return Finish(p);
        int32_t v = (p->id << 20) | p->next;
        if (p->element.SetData(&v, kI32, false) != noErr) return Finish(p);
        Slot<InitFn>(651)(&p->r, qe, p->key, p->refnum, 0);
        uint8_t retry = 0x5A;
        p->waiting = true;
        p->inside--;
        MgErr err = Slot<PutFn>(p->front ? 670 : 669)(p->refnum, &p->element, p->key, &p->r, &retry);
        if (err == noErr && retry == 1) return 0;
        p->inside++;
        p->waiting = false;
        Slot<RecordFn>(654)(&p->r);
        if (err != noErr) return Finish(p);
        p->next++;
    }
    p->inside--;
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ChunkAddr(ProducerChunk)));
}

class QueueOnExecThreads : public ::testing::Test {
  protected:
    void SetUp() override {
        // Occurrences before the exec threads, which give their groups
        // wake routines when they start.
        static const bool occurrences = OccurInit() == noErr;
        ASSERT_TRUE(occurrences);
        InitQvVariants();
        ASSERT_EQ(MechFactoryInit(), noErr);
        for (int32_t system : {1, 2}) ASSERT_EQ(StartRowThreads(GetQueueRow(1, system)), noErr);
    }
    void TearDown() override {
        NotifierFactoryDismantle(0);
        QueueFactoryDismantle(0);
        ExitQvVariants();
    }
};

// Producers and consumers spread over three rows share one queue of each
// capacity kind, some consumers with short time-outs racing the
// deliveries; every element arrives once, each back-enqueueing producer's
// in its order, no QE runs twice at once or resumes unsettled, no time-out
// outlives its wait, and the final release ends every consumer still
// waiting.
TEST_F(QueueOnExecThreads, ProducersAndConsumersMeetThroughParkedWaits) {
    ReportRecorder rec;
    constexpr int kProducers = 8, kConsumers = 6, kEach = 20000;
    gTimeouts = 0;
    gStale = 0;
    for (int32_t capacity : {-1, 0, 1, 16}) {
        SCOPED_TRACE("capacity " + std::to_string(capacity));
        gOverlaps = 0;
        gUnsettled = 0;
        gParks = 0;
        QvVariant type;
        int32_t zero = 0;
        ASSERT_EQ(type.SetData(&zero, kI32, false), noErr);
        uint32_t q = 0;
        ASSERT_EQ(Slot<ObtainFn>(666)(nullptr, &type, 0x101, nullptr, &q, capacity), noErr);
        std::vector<std::unique_ptr<Party>> parties;
        for (int i = 0; i < kProducers + kConsumers; ++i) {
            auto p = std::make_unique<Party>();
            bool producer = i < kProducers;
            p->ds = std::make_unique<TestDS>(0, false, 1, static_cast<uint8_t>(i % 3));
            Party* raw = p.get();
            memcpy(reinterpret_cast<uint8_t*>(p->ds->D()) + 0x200, &raw, sizeof raw);
            p->producer = producer;
            p->front = producer && i % 4 == 3;
            p->id = i;
            p->key = static_cast<uint32_t>(i) + 1;
            p->count = producer ? kEach : 0;
            if (!producer && i % 2 == 1 && i % 3 != 0) {  // not on queue 0, which the test thread runs
                p->timeout = 1;
                p->seed = static_cast<uint32_t>(i);
                p->occ = AllocOccur();
            }
            p->refnum = q;
            p->ds->Top()->resume = ChunkAddr(producer ? ProducerChunk : ConsumerChunk);
            parties.push_back(std::move(p));
        }
        for (auto& p : parties) ScheduleQE(p->ds->Top());
        auto received = [&] {
            size_t n = 0;
            for (auto& p : parties)
                if (!p->producer) n += p->got.size();
            return n;
        };
        auto producersDone = [&] {
            for (auto& p : parties)
                if (p->producer && !p->done) return false;
            return true;
        };
        // Queue 0 runs on the test thread.
        ASSERT_TRUE(WaitFor(
            [&] {
                KernelRun(MainContext(), 0);
                if (!producersDone()) return false;
                int32_t count = -1;
                Slot<StatusFn>(668)(q, nullptr, nullptr, nullptr, &count, nullptr, 0);
                return count == 0;
            },
            120.0));
        int32_t readers = -1, writers = -1, count = -1;
        ASSERT_EQ(Slot<StatusFn>(668)(q, nullptr, &readers, &writers, &count, nullptr, 0), noErr);
        EXPECT_EQ(writers, 0);
        EXPECT_EQ(count, 0);
        // The release ends the consumers still parked.
        ASSERT_EQ(Slot<ReleaseFn>(667)(q, 0, nullptr, nullptr), noErr);
        ASSERT_TRUE(WaitFor([&] {
            KernelRun(MainContext(), 0);
            for (auto& p : parties)
                if (!p->done) return false;
            return true;
        }));
        for (auto& p : parties) WaitDSNotExecuting(p->ds->D());
        EXPECT_EQ(received(), static_cast<size_t>(kProducers * kEach));
        std::vector<int> seen(kProducers * kEach, 0);
        for (auto& p : parties) {
            if (p->producer) continue;
            std::vector<int32_t> last(kProducers, -1);
            for (int32_t v : p->got) {
                int32_t who = v >> 20, seq = v & 0xFFFFF;
                ASSERT_LT(who, kProducers);
                seen[static_cast<size_t>(who * kEach + seq)]++;
                if (!parties[static_cast<size_t>(who)]->front) {
                    EXPECT_GT(seq, last[static_cast<size_t>(who)]);
                }
                last[static_cast<size_t>(who)] = seq;
            }
        }
        for (int n : seen) ASSERT_EQ(n, 1);
        EXPECT_EQ(gOverlaps.load(), 0);
        EXPECT_EQ(gUnsettled.load(), 0);
        EXPECT_GT(gParks.load(), 0);
        EXPECT_EQ(Slot<StatusFn>(668)(q, nullptr, nullptr, nullptr, nullptr, nullptr, 0), mgArgErr);
        for (auto& p : parties) {
            p->element.Clear();
            if (p->occ) DeallocOccur(p->occ);
        }
        EXPECT_EQ(gStale.load(), 0);
        type.Clear();
    }
    EXPECT_GT(gTimeouts.load(), 0);
    int deleted = 0;
    for (const std::string& line : rec.Lines()) deleted += line.find("queue/notifier unit deleted") != std::string::npos;
    EXPECT_EQ(deleted, 4);  // once per queue
}

// A generated VI takes from a queue with the wait idiom: with the queue
// empty it parks until an enqueue from another thread hands it the
// element; with an element there it takes it without parking.
TEST_F(QueueOnExecThreads, AGeneratedVIDequeuesParkingUntilAnElementArrives) {
    ReportRecorder rec;  // obtaining outside a VI is reported
    using namespace codegen;
    constexpr uint32_t kRecord = 0x600;
    Emitter e;
    Label init = e.NewLabel(), top = e.NewLabel();
    e.Bind(init);
    InitEntry(e, top);
    e.Bind(top);
    QueueTake take;
    take.refnum = static_cast<int32_t>(ds::U(0));
    take.record = static_cast<int32_t>(kRecord);
    take.value = static_cast<int32_t>(ds::U(1));
    take.error = static_cast<int32_t>(ds::U(2));
    QueueTakeWait(e, take);
    e.IncMem(Mem::At(Reg::ebp, static_cast<int32_t>(ds::U(3))));
    ReturnZero(e, ChunkReturn::ret);
    Block block = BuildBlock(e, init);
    TestDS d(0, false, 1, 1);
    UHandle code = DSHNewHandle(static_cast<int32_t>(block.size));
    ASSERT_NE(code, nullptr);
    memcpy(*code, block.bytes.data(), block.size);
    BindCodeBlock(code, d.D());

    QvVariant type;
    int32_t v = 0;
    ASSERT_EQ(type.SetData(&v, kI32, false), noErr);
    uint32_t q = 0;
    ASSERT_EQ(Slot<ObtainFn>(666)(nullptr, &type, 1, nullptr, &q, -1), noErr);
    // Byte flags count by their low byte only.
    LStrHandle name = NewTestLStr("flags");
    uint32_t named = 7;
    EXPECT_EQ(Slot<ObtainFn>(666)(name, &type, 0x102, nullptr, &named, -1), mechNameNotFound);
    EXPECT_EQ(named, 0u);
    ASSERT_EQ(Slot<ObtainFn>(666)(name, &type, 0x101, nullptr, &named, -1), noErr);
    DSDisposeHandle(reinterpret_cast<UHandle>(name));
    auto readers = [&] {
        int32_t n = -1;
        Slot<StatusFn>(668)(q, nullptr, &n, nullptr, nullptr, nullptr, 0);
        return n;
    };
    RelaunchData put = {};
    auto enqueue = [&](int32_t value) {
        QvVariant element;
        element.SetData(&value, kI32, false);
        InitRelaunchData(&put, nullptr, 9, q, 0);
        uint8_t retry = 9;
        EXPECT_EQ(Slot<PutFn>(669)(q, &element, 9, &put, &retry), noErr);
        EXPECT_EQ(retry, 0);
        DisposeRelaunchData(&put);
    };
    for (bool parks : {true, false}) {
        SCOPED_TRACE(parks ? "parks" : "takes at once");
        d.Word(ds::U(0)) = q;
        d.Word(ds::U(1)) = d.Word(ds::U(2)) = 0x5A5A5A5A;
        d.Word(ds::U(3)) = 0;
        if (!parks) enqueue(7);
        d.Top()->resume = *code + block.LabelOffset(top);
        ScheduleQE(d.Top());
        if (parks) {
            ASSERT_TRUE(WaitFor([&] { return readers() == 1; }));
            EXPECT_EQ(d.Word(ds::U(3)), 0u);
            enqueue(42);
        }
        ASSERT_TRUE(WaitFor([&] { return __atomic_load_n(&d.Word(ds::U(3)), __ATOMIC_ACQUIRE) == 1; }));
        WaitDSNotExecuting(d.D());
        EXPECT_EQ(d.Word(ds::U(2)), 0u);
        auto* got = reinterpret_cast<QvVariant*>(static_cast<uintptr_t>(d.Word(ds::U(1))));
        EXPECT_EQ(IntOf(got), parks ? 42 : 7);
        DisposeQvVariant(got);
        EXPECT_EQ(readers(), 0);
        EXPECT_EQ(reinterpret_cast<RelaunchData*>(reinterpret_cast<uint8_t*>(d.D()) + kRecord)->mutex, nullptr);
    }
    ASSERT_EQ(Slot<ReleaseFn>(667)(q, 0, nullptr, nullptr), noErr);
    ASSERT_EQ(Slot<ReleaseFn>(667)(named, 0x100, nullptr, nullptr), noErr);
    type.Clear();
    DSHDisposeHandle(code);
}

}  // namespace
