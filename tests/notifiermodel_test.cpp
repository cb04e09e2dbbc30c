// Notifiers against a plain model: senders, waiters and multi-waiters run
// as chunks on exec threads (queue 0 pumped by the test thread), with
// seeded random sends, cancels, sequence reads and spare refnums, waits
// with and without ignore-previous, and time-outs from occurrence
// handlers. The unit section seam stamps every operation in the one order
// in which they ran (a global mutex held through each section, and through
// a multi-wait's last call to its end, so the sections are one sequence);
// the model replays that sequence and must agree with every answer, every
// number, every wake and every unit's state after each section, and no
// waiter stays registered behind a send.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/memory.h"
#include "mgsource/mgerrors.h"
#include "mgsource/occur.h"
#include "qvsource/data/builtintd.h"
#include "qvsource/data/qvvariant.h"
#include "qvsource/data/variantdeque.h"
#include "qvsource/exec/execthreads.h"
#include "qvsource/exec/gencodecallbacks.h"
#include "qvsource/exec/mechfactory.h"
#include "qvsource/exec/mechunit_seam.h"
#include "qvsource/exec/notifierunit.h"
#include "qvsource/exec/synchrec.h"
#include "tests/kernelfixture.h"
#include "tests/notifierslots.h"
#include "tests/testsupport.h"

namespace {

using kfix::ChunkAddr;
using kfix::MainContext;
using kfix::TestDS;
using kfix::WaitFor;

// Registered during static initialisation, so it is in place before the tests run. GoogleTest
// takes ownership of the pointer and deletes it.
const auto* const kEngine = ::testing::AddGlobalTestEnvironment(new kfix::Engine);
const TD* const kI32 = BuiltinTDs[3];
constexpr int kNotifiers = 3;
// Marks "no value". Sent values are (index << 24) | counter with an index of at most 0x7F, so they
// are never negative and cannot collide with it or with kNone + 1.
constexpr int32_t kNone = INT32_MIN;

using namespace notifierslots;

int32_t IntOf(const QvVariant* v) {
    int32_t x = kNone;
    if (v && v->data) memcpy(&x, v->data, sizeof x);
    return x;
}

// ---- what each thread did and saw ----

enum class Kind { Send, Flush, Sequence, Spare, Wait, Multi, Timeout, Remove };

struct Actor;

// One operation. Fields the node's calls write stay apart from those a
// resumed QE writes, so a parked operation is never written by two threads.
struct Op {
    Kind kind = Kind::Send;
    Actor* actor = nullptr;
    int notifier = 0;        // the notifier (Send, Flush, Sequence, Spare, Wait, Remove)
    // After a flush, kNone means nothing was cancelled and kNone + 1 means the answer was not a
    // one-element array.
    int32_t value = kNone;   // sent, or found by a flush
    // The number the wait started from. The call overwrites lastSeenOut in place, and the model
    // needs the input to recompute the answer.
    uint32_t lastSeenIn = 0;
    uint8_t ignore = 0;
    Op* target = nullptr;    // the wait a time-out or a removal is for
    // The calls' answers.
    MgErr err = noErr;
    // From a wait, 1 means the node parked and 0 means it has its answer now.
    uint8_t retry = 0;
    QvVariant* got = nullptr;
    int32_t gotValue = kNone;
    uint32_t lastSeenOut = 0;
    uint32_t number = 0;      // a sequence read
    std::vector<std::pair<int, int32_t>> collected;  // a multi-wait's (notifier, value)
    // A parked wait's resumption.
    bool resumed = false;
    bool removed = false;
    int32_t wakeValue = kNone;
    uint32_t wakeNumber = 0;
    uint32_t wakeRefnum = 0;
};

struct Actor {
    enum Role { Sender, Single, Multiple } role = Sender;
    int index = 0;
    std::unique_ptr<TestDS> ds;
    // One record serves all of this actor's waits in turn. It is initialised again before each
    // one.
    RelaunchData r = {};
    // Index + 1, so it differs for each actor. Registrations on a notifier are found and removed
    // by this key.
    uint32_t key = 0;
    uint32_t seed = 1;
    // Also the low part of a sender's values, so it must stay below 1 << 24.
    int budget = 0;  // operations left
    uint32_t lastSeen = 0;
    bool waiting = false;
    Occurrence occ = 0;
    OccurHdlr handler = 0;
    // A deque because stamps, time-outs and the model keep Op pointers: appending at the back
    // leaves existing elements where they are, which a vector would not.
    std::deque<Op> ops;
    std::atomic<bool> done{false};
    // Runs of this actor's chunk now in progress. A waiter gives up its count before a call that
    // may park, because the wake can start the chunk on another thread before that call returns.
    std::atomic<int> inside{0};
    int timeouts = 0;  // waits this actor saw end by a time-out
    void* variants = nullptr;
    UHandle scratch = nullptr;
    UHandle refnumsOut = nullptr;

    // A linear congruential step whose low eight bits are dropped, since with a power-of-two
    // modulus the low bits repeat quickly. It takes no lock: just the running chunk of the actor
    // draws from it.
    uint32_t Next(uint32_t bound) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % bound;
    }
};

// Filled before any actor is scheduled and not changed while they run, so the chunks read it
// without a lock.
uint32_t gRefnums[kNotifiers];
std::atomic<int> gOverlaps{0};
std::atomic<int> gUnsettled{0};
std::atomic<int> gNested{0};
std::atomic<int> gStray{0};

// ---- the stamps ----

struct Stamp {
    // Just the pointer is recorded, because the operation's answers are written after its section
    // ends. The model reads them through it once the run is over.
    Op* op;
    int call;  // a multi-wait's call index, else -1
    MechRec* unit;
    // The unit at the section's end.
    bool has;
    int32_t value;
    uint32_t storedSeq;
    uint32_t lastPut;
    int32_t waiters;
};

std::mutex gOrder;  // held through every section: one sequence of them
std::vector<Stamp> gStamps;
// The hook receives just the unit and the phase, so the calling thread leaves its current
// operation here for the stamp to pick up.
thread_local Op* tOp = nullptr;
thread_local int tCall = -1;
thread_local bool tKeep = false;     // hold the order past this section's end
thread_local bool tHolding = false;

// Takes gOrder at a section's start; at its end it copies the unit's state into a stamp and lets
// go. Since the copy is made before the unlock, no other stamped section can change the unit
// between the two, and the order of gStamps is the order of the sections.
void SectionHook(MechRec* unit, int32_t phase) {
    if (phase == kMechSectionBegin) {
        if (tHolding) {
            // This thread still owns gOrder from a held section. std::mutex is not recursive, so
            // locking again here could hang; the case is counted and the test expects none.
            gNested++;
            return;
        }
        gOrder.lock();
        return;
    }
    // Relies on the unit being a notifier's. The run enters sections through the notifier slots
    // alone while the hook is installed.
    auto* u = static_cast<NotifierUnit*>(unit);
    Stamp s{tOp, tCall, unit, false, kNone, 0, u->lastPut, u->readers->WaiterCount()};
    if (u->store->Size() > 0) {
        s.has = true;
        s.value = IntOf(&u->store->Front());
        s.storedSeq = u->storedSeq;
    }
    // The stamp is kept even without an operation, so the model reports it as well.
    if (!tOp) gStray++;
    gStamps.push_back(s);
    // Set for a multi-wait's last call. The lock stays held until EndHold, so no section of
    // another thread is stamped between this one and the call's decision to park or not.
    if (tKeep) {
        tHolding = true;
        return;
    }
    gOrder.unlock();
}

// Works also when the call failed before it entered a section: tKeep is cleared, tHolding was
// never set, and there is nothing to unlock.
void EndHold() {
    tKeep = false;
    if (tHolding) {
        tHolding = false;
        gOrder.unlock();
    }
}

Op& NewOp(Actor* a, Kind kind) {
    a->ops.emplace_back();
    Op& op = a->ops.back();
    op.kind = kind;
    op.actor = a;
    return op;
}

// ---- time-outs ----

std::mutex gTimeoutsMutex;
// Time-outs get their own list because their handlers may run while the actor's chunk is appending
// to its ops. The mutex covers the append; the element itself stays put and is filled in by one
// handler.
std::deque<Op> gTimeouts;

// Cancels the wait through its record (663), racing with sends and with the wait call itself. The
// argument is the wait's Op address in 32 bits, which presumes addresses that fit. The notifier is
// not noted here: the model takes it from the stamped unit.
void TimeoutRoutine(uint32_t arg) {
    Op* wait = reinterpret_cast<Op*>(static_cast<uintptr_t>(arg));
    Op* op;
    {
        std::lock_guard<std::mutex> lock(gTimeoutsMutex);
        gTimeouts.emplace_back();
        op = &gTimeouts.back();
    }
    op->kind = Kind::Timeout;
    op->actor = wait->actor;
    op->target = wait;
    tOp = op;
    op->err = Slot<CancelFn>(663)(&wait->actor->r);
    tOp = nullptr;
}

// Draws of 0 to 3 out of ten arm a time-out, so about 40% of the waits of an actor with an
// occurrence get one, with a delay of 0 to 3. Call it after the record is initialised and before
// the wait call: it may fire at once, and a later initialisation would wipe out what it settled.
void ArmTimeout(Actor* a, Op& op) {
    if (!a->occ || a->Next(10) >= 4) return;
    a->handler = AllocOccurHdlr(a->occ, TimeoutRoutine, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&op)));
    OnOccurrenceWithTimeout(a->handler, 0, static_cast<int32_t>(a->Next(4)));
}

// A zero handler means none is armed, so the call does nothing for waits without a time-out.
void EndTimeout(Actor* a) {
    if (!a->handler) return;
    DeallocOccurHdlr(a->handler);
    a->handler = 0;
}

// ---- the chunks ----

Actor* ActorOf(VIDataSpace* ds) {
    Actor* a;
    memcpy(&a, reinterpret_cast<uint8_t*>(ds) + 0x200, sizeof a);
    return a;
}

// Returns 0, as a parking chunk does, so that the QE is not continued. A chunk that wants to go on
// returns its own address instead.
uint32_t Finish(Actor* a) {
    a->done = true;
    a->inside--;
    return 0;
}

// A waiter with time-outs goes on past its budget until one has ended a
// wait, so that the run shows them whatever the timing.
bool Spent(const Actor* a) { return a->budget <= 0 && (!a->occ || a->timeouts > 0); }

// Sections entered during the call are stamped with op. Clearing tOp afterwards makes a section
// outside any operation show up as stray.
template <typename F>
void Stamped(Op& op, F call) {
    tOp = &op;
    call();
    tOp = nullptr;
}

// A sender's operations: mostly sends, some cancels (662), sequence reads
// and a spare refnum obtained by name and released.
void SenderStep(Actor* a) {
    uint32_t pick = a->Next(100);
    int k = static_cast<int>(a->Next(kNotifiers));
    uint32_t refnum = gRefnums[k];
    if (pick < 80) {
        Op& op = NewOp(a, Kind::Send);
        op.notifier = k;
        // Distinct for each send of the run, so a wrong delivery cannot pass for the right one.
        // Sender 2 with 6000 operations left sends (2 << 24) | 6000 = 33560432.
        op.value = (a->index << 24) | a->budget;
        QvVariant v;
        v.SetData(&op.value, kI32, false);
        Stamped(op, [&] { op.err = Slot<SendFn>(658)(refnum, &v); });
        v.Clear();
    } else if (pick < 88) {
        Op& op = NewOp(a, Kind::Flush);
        op.notifier = k;
        UHandle h = nullptr;
        Stamped(op, [&] { op.err = Slot<FlushFn>(662)(refnum, &h); });
        if (h) {
            const int32_t* w = reinterpret_cast<const int32_t*>(*h);
            // The array holds its length first and then the elements. Any length but 1 becomes
            // kNone + 1, which the model never expects. With no array the value stays kNone,
            // matching an empty notifier.
            op.value = w[0] == 1 ? w[1] : kNone + 1;
            DSDisposeHandle(h);
        }
    } else if (pick < 94) {
        Op& op = NewOp(a, Kind::Sequence);
        op.notifier = k;
        Stamped(op, [&] { op.err = Slot<SequenceFn>(659)(refnum, &op.number); });
    } else {
        Op& op = NewOp(a, Kind::Spare);
        op.notifier = k;
        std::string name = "model" + std::to_string(k);
        LStrHandle h = NewTestLStr(name);
        uint32_t spare = 0;
        QvVariant type;
        int32_t zero = 0;
        type.SetData(&zero, kI32, false);
        // Sections of both calls carry this one Op. The model expects them to leave the notifier's
        // value, numbers and waiters unchanged.
        Stamped(op, [&] {
            op.err = Slot<ObtainFn>(655)(h, &type, 0, nullptr, &spare);
            if (op.err == noErr) op.err = Slot<ReleaseFn>(656)(spare, 0, nullptr, nullptr);
        });
        type.Clear();
        DSDisposeHandle(reinterpret_cast<UHandle>(h));
    }
}

extern "C" uint32_t SenderChunk(QElement*, int32_t, int32_t, VIDataSpace* ds) {
    Actor* a = ActorOf(ds);
    // fetch_add returns the count before this run, so anything but 0 means the same QE is
    // executing twice at once.
    if (a->inside.fetch_add(1) != 0) gOverlaps++;
    for (int i = 0; i < 10; ++i) {
        if (a->budget <= 0) return Finish(a);
        // The budget is lowered after the step because the step builds its value from it.
        SenderStep(a);
        --a->budget;
    }
    a->inside--;
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ChunkAddr(SenderChunk)));
}

// A multi-wait can be registered on several notifiers, while a send or a time-out takes it off
// one. The rest must go before the record is reused, or a later send could still find the finished
// wait there. Appending to the actor's ops leaves the reference to multi valid.
void Removals(Actor* a, Op& multi) {
    for (int k = 0; k < kNotifiers; ++k) {
        Op& op = NewOp(a, Kind::Remove);
        op.notifier = k;
        op.target = &multi;
        Stamped(op, [&] { op.err = Slot<CancelByRefnumFn>(664)(gRefnums[k], a->key); });
    }
}

// The wait idiom after a wake: the record read under its mutex, the
// number taken when newer.
void Resume(Actor* a) {
    EndTimeout(a);
    // The last Op is the parked wait, since a waiter appends nothing between parking and resuming.
    Op& op = a->ops.back();
    Slot<RecordFn>(652)(&a->r);
    if (a->r.state != kRelaunchSettled) gUnsettled++;
    // The value moves from the record to this chunk, which disposes of it below. A null value
    // means a time-out or removal ended the wait.
    QvVariant* value = a->r.value;
    a->r.value = nullptr;
    op.resumed = true;
    op.removed = value == nullptr;
    a->timeouts += op.removed;
    op.wakeValue = IntOf(value);
    op.wakeNumber = a->r.sequence;
    op.wakeRefnum = a->r.refnum;
    Slot<RecordFn>(653)(&a->r);
    Slot<RecordFn>(654)(&a->r);
    a->waiting = false;
    // Starts from what the parking call answered and moves on to the wake's number if that is
    // newer: parked with 40 and woken by 43, the next wait starts from 43.
    a->lastSeen = op.lastSeenOut;
    if (value) {
        if (NotificationNewer(op.wakeNumber, a->lastSeen)) a->lastSeen = op.wakeNumber;
        Slot<DisposeFn>(677)(value);
    }
    // A single wait needs no removal, because the send or time-out that ended it also took it off
    // its one notifier.
    if (a->role == Actor::Multiple) Removals(a, op);
}

extern "C" uint32_t SingleChunk(QElement* qe, int32_t, int32_t, VIDataSpace* ds) {
    Actor* a = ActorOf(ds);
    if (a->inside.fetch_add(1) != 0) gOverlaps++;
    // A woken QE enters at the top of the same chunk; the flag tells a resumption from an ordinary
    // next run.
    if (a->waiting) Resume(a);
    for (int i = 0; i < 10; ++i) {
        if (Spent(a)) return Finish(a);
        --a->budget;
        int k = static_cast<int>(a->Next(kNotifiers));
        Op& op = NewOp(a, Kind::Wait);
        op.notifier = k;
        op.ignore = a->Next(4) == 0;
        // The out field is loaded first because the call reads the last-seen number through the
        // same pointer it answers through.
        op.lastSeenIn = op.lastSeenOut = a->lastSeen;
        Slot<InitFn>(651)(&a->r, qe, a->key, gRefnums[k], 1);
        ArmTimeout(a, op);
        // Both are set before the call because the wake may run this chunk on another thread
        // before the call returns. Set later, that run would skip Resume and be counted as an
        // overlap.
        a->waiting = true;
        a->inside--;
        // After a parking answer nothing of the node or the operation is
        // touched: the wake may run it on another thread already.
        tOp = &op;
        MgErr err = Slot<WaitFn>(660)(gRefnums[k], &op.got, a->key, &a->r, op.ignore, &op.lastSeenOut, &op.retry);
        tOp = nullptr;
        // The answer is in a local, and op.retry is merely read: a resumed run writes the wake
        // fields of this Op, not retry.
        if (err == noErr && op.retry == 1) return 0;
        // The node did not park, so no wake will run it and this thread takes the actor back.
        a->inside++;
        a->waiting = false;
        op.err = err;
        EndTimeout(a);
        Slot<RecordFn>(654)(&a->r);
        op.gotValue = IntOf(op.got);
        if (op.got) Slot<DisposeFn>(677)(op.got);
        op.got = nullptr;
        a->lastSeen = op.lastSeenOut;
    }
    a->inside--;
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ChunkAddr(SingleChunk)));
}

extern "C" uint32_t MultiChunk(QElement* qe, int32_t, int32_t, VIDataSpace* ds) {
    Actor* a = ActorOf(ds);
    if (a->inside.fetch_add(1) != 0) gOverlaps++;
    if (a->waiting) Resume(a);
    for (int round = 0; round < 10; ++round) {
        if (Spent(a)) return Finish(a);
        --a->budget;
        Op& op = NewOp(a, Kind::Multi);
        op.ignore = a->Next(5) == 0;
        op.lastSeenIn = op.lastSeenOut = a->lastSeen;
        Slot<InitFn>(651)(&a->r, qe, a->key, gRefnums[0], 1);
        ArmTimeout(a, op);
        int32_t collected = 0;
        UHandle array = nullptr;
        MgErr err = noErr;
        for (int32_t i = 0; i < kNotifiers; ++i) {
            bool last = i == kNotifiers - 1;
            // The last call alone decides whether to park, so the actor is given up just before
            // it, and the order is kept through its end.
            if (last) {
                a->waiting = true;
                a->inside--;
                tKeep = true;
            }
            tOp = &op;
            tCall = i;
            MgErr e = Slot<MultiFn>(661)(gRefnums[i], &a->variants, kNotifiers, i, &collected, a->key, &array, &a->r,
                                         op.ignore, &op.lastSeenOut, &a->refnumsOut, &a->scratch, &op.retry);
            tOp = nullptr;
            tCall = -1;
            if (last) {
                // Read before the order is released: the wake that may run
                // this QE elsewhere needs it.
                bool park = e == noErr && op.retry == 1;
                EndHold();
                if (park) return 0;
            }
            // A failing call does not stop the loop. The last call must still be made, as it
            // closes the gathering and answers whether to park.
            if (e != noErr) err = e;
        }
        a->inside++;
        a->waiting = false;
        op.err = err;
        EndTimeout(a);
        Removals(a, op);
        Slot<RecordFn>(654)(&a->r);
        // Nothing collected and no park: a time-out settled the record
        // while the calls gathered.
        if (collected == 0 && a->r.noDelivery) a->timeouts++;
        if (collected > 0) {
            // Both arrays hold a length and then the elements, value k belonging to refnum k. A
            // refnum of no known notifier becomes index -1, which the model's list never contains.
            const int32_t* values = reinterpret_cast<const int32_t*>(*array);
            const int32_t* from = reinterpret_cast<const int32_t*>(*a->refnumsOut);
            for (int32_t k = 0; k < values[0]; ++k) {
                int idx = -1;
                for (int n = 0; n < kNotifiers; ++n)
                    if (gRefnums[n] == static_cast<uint32_t>(from[1 + k])) idx = n;
                op.collected.emplace_back(idx, values[1 + k]);
            }
            DSDisposeHandle(array);
        }
        a->lastSeen = op.lastSeenOut;
    }
    a->inside--;
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ChunkAddr(MultiChunk)));
}

// ---- the model ----

class Model {
  public:
    explicit Model(std::map<MechRec*, int> units) : units_(std::move(units)) {}

    void Apply(const Stamp& s) {
        auto unit = units_.find(s.unit);
        if (!s.op || unit == units_.end()) {
            Fail("a section of no operation or of another unit");
            return;
        }
        int k = unit->second;
        Op& op = *s.op;
        switch (op.kind) {
            // A send does not answer its number, so the model takes it from the stamp and checks
            // that it is newer than the last.
            case Kind::Send: Send(k, op, s.lastPut); break;
            case Kind::Flush: Flush(k, op); break;
            case Kind::Sequence: Check(op.number == n_[k].lastPut, "sequence read"); break;
            case Kind::Spare: Check(op.err == noErr, "spare refnum"); break;
            case Kind::Wait: Wait(k, op); break;
            case Kind::Multi: MultiCall(k, op, s.call); break;
            case Kind::Timeout: Timeout(k, op); break;
            case Kind::Remove: Remove(k, op); break;
        }
        // The unit as the section left it.
        const N& n = n_[k];
        Check(s.has == n.has, "stored or not");
        if (s.has && n.has) {
            Check(s.value == n.value, "stored value");
            Check(s.storedSeq == n.seq, "stored number");
        }
        Check(s.lastPut == n.lastPut, "last put");
        // Compares how many are registered, which catches a waiter left behind by a send or a
        // removal.
        Check(s.waiters == static_cast<int32_t>(n.set.size()), "waiters registered");
        ++applied_;
    }

    // Every parked wait resumed as the model settled it.
    void Finish(const std::vector<std::unique_ptr<Actor>>& actors) {
        for (auto& a : actors)
            for (Op& op : a->ops) {
                // Waits that did not park were already checked section by section.
                if ((op.kind != Kind::Wait && op.kind != Kind::Multi) || op.retry != 1) continue;
                auto it = settled_.find(&op);
                if (it == settled_.end()) {
                    Fail("a parked wait the model never settled");
                    continue;
                }
                const Settle& st = it->second;
                Check(op.resumed, "parked wait resumed");
                Check(op.removed == st.removed, "woken or removed");
                if (!st.removed) {
                    Check(op.wakeValue == st.value, "woken value");
                    Check(op.wakeNumber == st.seq, "woken number");
                    Check(op.wakeRefnum == gRefnums[st.notifier], "woken by");
                }
            }
    }

    int Applied() const { return applied_; }
    int Failures() const { return failures_; }
    const std::string& First() const { return first_; }

  private:
    struct N {
        bool has = false;
        int32_t value = kNone;
        uint32_t seq = 0;
        uint32_t lastPut = 0;
        std::vector<std::pair<uint32_t, Op*>> set;  // arrival order
    };
    // How a wait ended: by a send, with its value, number and notifier, or removed, with no value.
    struct Settle {
        bool removed = false;
        int32_t value = kNone;
        uint32_t seq = 0;
        int notifier = -1;
    };
    // One record per actor, reused by its waits.
    struct Rec {
        Op* op = nullptr;
        uint32_t state = kRelaunchWaiting;
        Settle settle;
        // The multi-wait's gathering.
        bool registered = false;
        // The newest number collected so far; 0 means none, as 0 is never given to a notification.
        uint32_t highest = 0;
        std::vector<std::pair<int, int32_t>> collected;
    };

    // Keeps the text of the first failure, since one wrong step can throw off the ones after it,
    // and counts them all. The number is the index of the stamp being applied.
    void Fail(const std::string& what) {
        if (failures_++ == 0) first_ = what + " at section " + std::to_string(applied_);
    }
    void Check(bool ok, const char* what) {
        if (!ok) Fail(what);
    }

    // A new Op for the actor starts a fresh record, as initialising the real one does. The first
    // to arrive may be a time-out that ran before the wait's own section, so the record is made
    // for whichever comes first.
    Rec& RecFor(Op* op) {
        Rec& r = recs_[op->actor];
        if (r.op != op) r = Rec{op, kRelaunchWaiting, {}, false, 0, {}};
        return r;
    }
    // The first settlement wins and later ones are ignored. A waiting record is woken and its
    // outcome stored for Finish; a gathering one belongs to a node still running, so the outcome
    // is held for its last call.
    void SettleRec(Rec& r, const Settle& st) {
        if (r.state == kRelaunchWaiting) {
            r.state = kRelaunchSettled;
            r.settle = st;
            settled_[r.op] = st;
        } else if (r.state == kRelaunchGathering) {
            r.state = kRelaunchGatherSettled;
            r.settle = st;
        }
    }
    bool Registered(N& n, uint32_t key) {
        for (auto& e : n.set)
            if (e.first == key) return true;
        return false;
    }
    void Unregister(N& n, uint32_t key) {
        for (auto it = n.set.begin(); it != n.set.end(); ++it)
            if (it->first == key) {
                n.set.erase(it);
                return;
            }
    }

    void Send(int k, Op& op, uint32_t s) {
        N& n = n_[k];
        Check(op.err == noErr, "send answer");
        Check(s != 0 && NotificationNewer(s, n.lastPut), "numbers grow in the order applied");
        // Every waiter previews: all are woken, none stays.
        for (auto& e : n.set) SettleRec(RecFor(e.second), Settle{false, op.value, s, k});
        n.set.clear();
        n.has = true;
        n.value = op.value;
        n.seq = s;
        n.lastPut = s;
    }
    void Flush(int k, Op& op) {
        N& n = n_[k];
        Check(op.err == noErr, "cancel answer");
        Check(op.value == (n.has ? n.value : kNone), "cancelled notification");
        // The value is gone but seq and lastPut stay. A cancel does not turn the numbering back.
        n.has = false;
    }
    // One wait's section on one notifier: delivered (true) or registered.
    bool TakeOrRegister(int k, Op& op, Rec& r, int32_t* value, uint32_t* seq, uint32_t* lastSeen) {
        N& n = n_[k];
        uint32_t seen = op.lastSeenIn;
        // With 12 stored and 9 last seen, the wait takes 12. Had 12 been cancelled, or previous
        // ones ignored, it would register and still answer 12 as last seen, so that it waits for
        // something newer.
        if (!op.ignore && n.has && NotificationNewer(n.seq, seen)) {
            *value = n.value;
            *seq = n.seq;
            *lastSeen = n.seq;
            return true;
        }
        // A record already settled by a time-out is not registered, since nothing would take it
        // off again. A key is registered once per notifier.
        if (r.state == kRelaunchWaiting || r.state == kRelaunchGathering) {
            if (!Registered(n, op.actor->key)) n.set.emplace_back(op.actor->key, &op);
        }
        *lastSeen = NotificationNewer(n.lastPut, seen) ? n.lastPut : seen;
        return false;
    }
    void Wait(int k, Op& op) {
        Rec& r = RecFor(&op);
        int32_t value = kNone;
        uint32_t seq = 0, lastSeen = 0;
        bool took = TakeOrRegister(k, op, r, &value, &seq, &lastSeen);
        // A wait whose time-out came first took nothing and still answers 1: the node parks and
        // resumes to find itself removed.
        Check(op.retry == (took ? 0 : 1), "wait: took or parked");
        Check(op.lastSeenOut == lastSeen, "wait: last-seen");
        if (took) {
            Check(op.err == noErr, "wait answer");
            Check(op.gotValue == value, "wait: the value taken");
        }
    }
    void MultiCall(int k, Op& op, int call) {
        Check(call == k, "a multi-wait call on its own notifier");
        Rec& r = RecFor(&op);
        // From call 0 on, a send or time-out no longer wakes the node but is kept for the last
        // call. A time-out that came even earlier is carried over in the same way.
        if (call == 0) {
            if (r.state == kRelaunchWaiting) r.state = kRelaunchGathering;
            else if (r.state == kRelaunchSettled) r.state = kRelaunchGatherSettled;
        }
        int32_t value = kNone;
        uint32_t seq = 0, ignored = 0;
        if (TakeOrRegister(k, op, r, &value, &seq, &ignored)) {
            r.collected.emplace_back(k, value);
            r.highest = NotificationNewer(seq, r.highest) ? seq : r.highest;
        } else {
            r.registered = true;
        }
        if (call != kNotifiers - 1) return;
        // The last call's end, still inside the stamped order.
        uint8_t park = 0;
        if (r.state == kRelaunchGathering) {
            // Parking needs at least one registration and nothing collected; otherwise the node
            // goes on with what it has.
            if (r.registered && r.collected.empty()) {
                r.state = kRelaunchWaiting;
                park = 1;
            } else {
                r.state = kRelaunchSettled;
            }
        } else if (r.state == kRelaunchGatherSettled) {
            r.state = kRelaunchSettled;
            if (!r.settle.removed) {
                r.collected.emplace_back(r.settle.notifier, r.settle.value);
                r.highest = NotificationNewer(r.settle.seq, r.highest) ? r.settle.seq : r.highest;
            }
        }
        uint32_t lastSeen = op.lastSeenIn;
        if (r.highest && NotificationNewer(r.highest, lastSeen)) lastSeen = r.highest;
        Check(op.retry == park, "multi-wait: parked or not");
        // For a parked multi-wait the rest is judged by its wake, in Finish.
        if (park) return;
        Check(op.err == noErr, "multi-wait answer");
        Check(op.collected == r.collected, "multi-wait: what was collected");
        Check(op.lastSeenOut == lastSeen, "multi-wait: last-seen");
    }
    // Settles the record even if the wait was not registered yet, which is the time-out that ran
    // before the wait's section. Registrations of a multi-wait on other notifiers stay for
    // Removals.
    void Timeout(int k, Op& op) {
        Rec& r = RecFor(op.target);
        Unregister(n_[k], op.actor->key);
        SettleRec(r, Settle{true, kNone, 0, k});
    }
    // Settles just a wait that was still registered. In this run it follows a finished multi-wait
    // whose record is settled already, so its effect is to drop the registration.
    void Remove(int k, Op& op) {
        N& n = n_[k];
        bool was = Registered(n, op.actor->key);
        Unregister(n, op.actor->key);
        Check(op.err == noErr, "removal answer");
        Rec& r = recs_[op.actor];
        if (was && r.op == op.target) SettleRec(r, Settle{true, kNone, 0, k});
    }

    std::map<MechRec*, int> units_;
    N n_[kNotifiers];
    std::map<Actor*, Rec> recs_;
    std::map<Op*, Settle> settled_;
    int applied_ = 0;
    int failures_ = 0;
    std::string first_;
};

// ---- the run ----

class NotifierModel : public ::testing::Test {
  protected:
    void SetUp() override {
        // A static, so that occurrences are initialised once per process however many tests use
        // the fixture.
        static const bool occurrences = OccurInit() == noErr;
        ASSERT_TRUE(occurrences);
        InitQvVariants();
        ASSERT_EQ(MechFactoryInit(), noErr);
        for (int32_t system : {1, 2}) ASSERT_EQ(StartRowThreads(GetQueueRow(1, system)), noErr);
    }
    void TearDown() override {
        // The hook goes first, so that sections entered while the factories are dismantled are not
        // stamped.
        MechSetSectionHook(nullptr);
        NotifierFactoryDismantle(0);
        QueueFactoryDismantle(0);
        ExitQvVariants();
    }
};

// The units behind the refnums, learnt through the seam itself.
std::map<MechRec*, int> LearnUnits() {
    std::map<MechRec*, int> units;
    for (int k = 0; k < kNotifiers; ++k) {
        size_t before = gStamps.size();
        uint32_t s = 0;
        Op probe;
        tOp = &probe;
        EXPECT_EQ(Slot<SequenceFn>(659)(gRefnums[k], &s), noErr);
        tOp = nullptr;
        // A read must add exactly one stamp to identify its unit. Otherwise the notifier stays out
        // of the map and the caller's size check fails.
        if (gStamps.size() == before + 1) units[gStamps.back().unit] = k;
    }
    // These stamps point to probes that no longer exist, so they must not reach the model.
    gStamps.clear();
    return units;
}

TEST_F(NotifierModel, EveryAnswerAndWakeIsTheModelsInTheStampedOrder) {
    constexpr int kSenders = 4, kSingles = 4, kMultis = 2;
    QvVariant type;
    int32_t zero = 0;
    ASSERT_EQ(type.SetData(&zero, kI32, false), noErr);
    for (int k = 0; k < kNotifiers; ++k) {
        LStrHandle name = NewTestLStr("model" + std::to_string(k));
        ASSERT_EQ(Slot<ObtainFn>(655)(name, &type, 1, nullptr, &gRefnums[k]), noErr);
        DSDisposeHandle(reinterpret_cast<UHandle>(name));
    }
    gStamps.reserve(1 << 16);
    MechSetSectionHook(SectionHook);
    std::map<MechRec*, int> units = LearnUnits();
    ASSERT_EQ(units.size(), static_cast<size_t>(kNotifiers));

    std::vector<std::unique_ptr<Actor>> actors;
    // Indices 0 to 3 are senders, 4 to 7 single waiters, 8 and 9 multi-waiters. The even waiters
    // 4, 6 and 8 get an occurrence, so both kinds of wait run with and without time-outs.
    for (int i = 0; i < kSenders + kSingles + kMultis; ++i) {
        auto a = std::make_unique<Actor>();
        a->index = i;
        a->role = i < kSenders ? Actor::Sender : i < kSenders + kSingles ? Actor::Single : Actor::Multiple;
        a->budget = a->role == Actor::Sender ? 6000 : a->role == Actor::Single ? 1200 : 800;
        a->key = static_cast<uint32_t>(i) + 1;
        a->seed = 0x9E3779B9u * static_cast<uint32_t>(i + 1);
        if (a->role != Actor::Sender && i % 2 == 0) a->occ = AllocOccur();
        // Spreads the actors over three queues: 0 is run by KernelRun on this thread, 1 and 2 by
        // the threads started in SetUp.
        a->ds = std::make_unique<TestDS>(0, false, 1, static_cast<uint8_t>(i % 3));
        Actor* raw = a.get();
        memcpy(reinterpret_cast<uint8_t*>(a->ds->D()) + 0x200, &raw, sizeof raw);
        a->ds->Top()->resume =
            ChunkAddr(a->role == Actor::Sender ? SenderChunk : a->role == Actor::Single ? SingleChunk : MultiChunk);
        actors.push_back(std::move(a));
    }
    for (auto& a : actors) ScheduleQE(a->ds->Top());
    auto allDone = [&](bool waitersOnly) {
        for (auto& a : actors)
            if ((!waitersOnly || a->role != Actor::Sender) && !a->done) return false;
        return true;
    };
    // The condition itself pumps queue 0. Without KernelRun in it, the actors placed there would
    // never run.
    ASSERT_TRUE(WaitFor(
        [&] {
            KernelRun(MainContext(), 0);
            for (auto& a : actors)
                if (a->role == Actor::Sender && !a->done) return false;
            return true;
        },
        120.0));
    // Waiters still parked are woken by the closing sends, themselves
    // stamped operations.
    Actor closer;
    closer.index = 0x7F;
    int32_t round = 0;
    // Repeated rounds are needed: a woken waiter may have budget left, or still lack a time-out,
    // and park again.
    ASSERT_TRUE(WaitFor(
        [&] {
            KernelRun(MainContext(), 0);
            if (allDone(true)) return true;
            for (int k = 0; k < kNotifiers; ++k) {
                Op& op = NewOp(&closer, Kind::Send);
                op.notifier = k;
                op.value = (closer.index << 24) | round++;
                QvVariant v;
                v.SetData(&op.value, kI32, false);
                Stamped(op, [&] { op.err = Slot<SendFn>(658)(gRefnums[k], &v); });
                v.Clear();
            }
            return false;
        },
        120.0));
    // A chunk sets done before it has returned, so wait until none is executing before the hook is
    // removed and the Ops are read here.
    for (auto& a : actors) WaitDSNotExecuting(a->ds->D());
    MechSetSectionHook(nullptr);

    EXPECT_EQ(gOverlaps.load(), 0);
    EXPECT_EQ(gUnsettled.load(), 0);
    EXPECT_EQ(gNested.load(), 0);
    EXPECT_EQ(gStray.load(), 0);
    Model model(units);
    for (const Stamp& s : gStamps) model.Apply(s);
    model.Finish(actors);
    EXPECT_EQ(model.Failures(), 0) << model.First();
    // Guards against a run that agrees with the model merely because hardly anything was stamped.
    EXPECT_GT(model.Applied(), 10000);

    // The run reached what it is for: parks, wakes, time-outs, takes.
    int parked = 0, timedOut = 0, took = 0;
    for (auto& a : actors)
        for (Op& op : a->ops) {
            if (op.kind == Kind::Wait || op.kind == Kind::Multi) {
                parked += op.retry == 1;
                timedOut += op.retry == 1 && op.removed;
                // Single waits leave their value in gotValue, multi-waits fill collected, so each
                // kind is counted by its own field.
                took += op.retry == 0 && (op.gotValue != kNone || !op.collected.empty());
            }
        }
    EXPECT_GT(parked, 0);
    EXPECT_GT(timedOut, 0);
    EXPECT_GT(took, 0);
    for (auto& a : actors) {
        // The last call of each multi-wait must have freed its working storage. The refnum array
        // is different: it is kept from wait to wait and freed here.
        EXPECT_EQ(a->variants, nullptr);
        EXPECT_EQ(a->scratch, nullptr);
        if (a->refnumsOut) DSDisposeHandle(a->refnumsOut);
        if (a->occ) DeallocOccur(a->occ);
    }
    for (uint32_t r : gRefnums) ASSERT_EQ(Slot<ReleaseFn>(656)(r, 0, nullptr, nullptr), noErr);
    type.Clear();
}

}  // namespace
