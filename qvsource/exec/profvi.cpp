// VI profiling (see profvi.h).
//
// Locks: a data space's statistics are merged and read under its counted
// mutex (+64); the profStats word (+188) is published with a release once
// whole and freed only under gProfileMutex, which ProfSwitchQE's callers
// (the kernel, with the context's profiling flag set) keep from running
// then: a context clears its flag after its last timer write. Timers are
// written only by the thread that runs their QE.
//
// The call-record chain and the +192 list are laid out by compiled code:
// they are walked only inside the data space, and no further than the
// nodes counted when the timer block was made.
#include "qvsource/exec/profvi.h"

#include <cstdio>
#include <cstring>

#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "mgsource/threads.h"
#include "mgsource/timedate.h"
#include "qvsource/exec/dsprocs.h"
#include "qvsource/exec/exec.h"
#include "qvsource/exec/kernel.h"
#include "qvsource/exec/profvi_seam.h"
#include "qvsource/loader/dsstats.h"
#include "qvsource/loader/loaderhooks.h"

namespace {

constexpr char kSrc[] = "profvi";
constexpr int32_t kQETimerExtra = 3;  // clump count + 3 QE timers
// Bounds the stack array in ProfAllocStats; callees past this number get no timer of their own.
constexpr int32_t kMaxSubVIs = 4096;
// Turns ticks into milliseconds: 25,000 ticks are 2.5 ms.
constexpr double kTicksPerMs = 10000.0;  // 100 ns ticks

int32_t gSwitch = 0;
int32_t gMemoryStats = 0;
// Set when profiling is switched on; gEndTime is set when a snapshot is built. Both go into the
// header that ProfFillSnapshot writes.
uint32_t gStartTime = 0;
uint32_t gEndTime = 0;

void DefaultClock(uint32_t out[2]) { ThGetCPUTime(out); }
// Stands in until ProfSetSubVIs gives a real routine. With it, ProfAllocStats finds no callees and
// makes no subVI timers.
int32_t NoSubVIs(VIHandle, VIHandle*, int32_t) { return 0; }
ProfClockProc gClock = DefaultClock;
ProfSubVIsProc gSubVIs = NoSubVIs;

// The clock gives the high word first: {1, 5} is 4,294,967,301. The words start at 0, so a clock
// that writes nothing yields 0.
uint64_t Now() {
    uint32_t t[2] = {0, 0};
    gClock(t);
    return static_cast<uint64_t>(t[0]) << 32 | t[1];
}

void Report(int32_t line, const char* text) {
    DevAssertSite site(kSrc, line, kEmptyCtx, 0);
    DevAssert(&site, "%s", text);
}

// The acquire pairs with the release store in ProfAllocStats, so a reader that sees the pointer
// also sees what was filled in before it.
ProfStats* StatsOf(const VIDataSpace* ds) {
    return ds ? static_cast<ProfStats*>(__atomic_load_n(&ds->profStats, __ATOMIC_ACQUIRE)) : nullptr;
}

// Null means that the QE is not timed: no statistics, no timer block, or an index past the timers
// made. Callers take it as nothing to do.
ProfQETimer* TimerOf(const QElement* qe) {
    ProfStats* s = qe ? StatsOf(qe->dataSpace) : nullptr;
    if (!s || !s->timerBlock || qe->index >= static_cast<uint32_t>(s->qeTimers)) return nullptr;
    return reinterpret_cast<ProfQETimer*>(s->timerBlock) + qe->index;
}

// Uses the context the QE is bound to, or the current one when it is bound to none.
bool ContextProfiles(const QElement* qe) {
    ExecContext* c = qe && qe->boundContext ? qe->boundContext : GetCurrentEC();
    return c && __atomic_load_n(&c->profiling, __ATOMIC_RELAXED);
}

int16_t KindOf(const VIDataSpace* ds) { return ds->vi && *ds->vi ? (*ds->vi)->kind : 0; }

// A record compiled code laid out: whole inside the data space.
template <class T>
T* Inside(VIDataSpace* ds, const void* p) {
    int64_t bytes = DSHandleBytes(ds);
    const uint8_t* base = reinterpret_cast<const uint8_t*>(ds);
    const uint8_t* q = static_cast<const uint8_t*>(p);
    // A record may start no earlier than the end of the header and must end within the data space.
    // Null is refused too, which is how the walks below find the end of a chain.
    if (!q || q < base + kDataSpaceHeaderSize || q - base + int64_t{sizeof(T)} > bytes) return nullptr;
    return reinterpret_cast<T*>(const_cast<uint8_t*>(q));
}

// The call-record chain: the parameter table, then its records; at most
// limit nodes. Calls f(node) for each.
template <class F>
int32_t WalkCallChain(VIDataSpace* ds, int32_t limit, F f) {
    // The parameter table is read as the first node, so the real call records begin at node 1. The
    // next link is read after f has run, so f must leave it alone.
    ProfCallRecord* node = Inside<ProfCallRecord>(ds, ds->paramTable);
    int32_t n = 0;
    while (node && n < limit) {
        f(node, n);
        ++n;
        node = Inside<ProfCallRecord>(ds, node->next);
    }
    return n;
}
// No more records than this fit side by side into the data space, so a chain that runs in a circle
// still ends.
int32_t NodeLimit(VIDataSpace* ds) { return static_cast<int32_t>(DSHandleBytes(ds) / sizeof(ProfCallRecord)); }

template <class F>
void WalkTimedAccesses(VIDataSpace* ds, F f) {
    // The same limit as for the call chain, here in units of timed accesses; again next is read
    // after f.
    int32_t limit = static_cast<int32_t>(DSHandleBytes(ds) / sizeof(ProfTimedAccess));
    ProfTimedAccess* r = Inside<ProfTimedAccess>(ds, ds->timedAccesses);
    for (int32_t n = 0; r && n < limit; ++n) {
        f(r);
        r = Inside<ProfTimedAccess>(ds, r->next);
    }
}

template <class F>
void ForEachDataSpace(F f) {
    // Visits the whole chain of every loaded VI, so clones are included.
    for (VIHandle vi = LoadedVIListHead(); vi && *vi; vi = (*vi)->nextLoaded)
        for (DSHandle d = (*vi)->dataSpace; d && *d; d = (*d)->chain) f(*d);
}

void AddTo(ProfTimes& p, int32_t i, uint64_t v) { ProfSet(p, i, ProfGet(p, i) + v); }

uint32_t Weighted(uint32_t a, uint32_t na, uint32_t b, uint32_t nb) {
    // The products are made in 64 bits and the result is rounded down: 10 over 3 runs and 20 over
    // 1 run give 50 / 4 = 12. With no runs at all the result is 0 instead of a division by zero.
    uint64_t runs = uint64_t{na} + nb;
    return runs ? static_cast<uint32_t>((uint64_t{a} * na + uint64_t{b} * nb) / runs) : 0;
}

}  // namespace

void ProfSetClock(ProfClockProc clock) { gClock = clock ? clock : DefaultClock; }
void ProfSetSubVIs(ProfSubVIsProc proc) { gSubVIs = proc ? proc : NoSubVIs; }

extern "C" Bool32 ProfilingOn() { return __atomic_load_n(&gSwitch, __ATOMIC_RELAXED); }
extern "C" void ProfSetMemoryStats(Bool32 on) { __atomic_store_n(&gMemoryStats, on ? 1 : 0, __ATOMIC_RELAXED); }

// ---- timers ----

extern "C" void ProfTimerStop(HiLo64* timer, HiLo64* out) {
    uint64_t now = Now();
    if (timer) {
        // timer points at two adjacent values, a start and a sum. With start 100, sum 40 and the
        // clock at 130, the sum becomes 70. The start is not moved, so it must be set anew before
        // the next stop or the same span counts again.
        HiLo64* start = timer;
        HiLo64* acc = timer + 1;
        HlSet(*acc, HlGet(*acc) + (now - HlGet(*start)));
    }
    // Also done without a timer, which lets a caller fetch just the time.
    if (out) HlSet(*out, now);
}

extern "C" void ProfSwitchQE(QElement* out, QElement* in) {
    ProfQETimer* o = TimerOf(out);
    ProfQETimer* i = TimerOf(in);
    // Saves the clock reading when neither QE is timed.
    if (!o && !i) return;
    // One reading ends the first timer and starts the second, so no time is lost or counted twice
    // between them.
    uint64_t now = Now();
    if (o) HlSet(o->code, HlGet(o->code) + (now - HlGet(o->codeStart)));
    if (i) HlSet(i->codeStart, now);
}

extern "C" Bool32 ProfXferBegin(QElement* qe, ProfXferSave* save) {
    ProfQETimer* t = ContextProfiles(qe) ? TimerOf(qe) : nullptr;
    if (!t) return 0;
    uint64_t now = Now();
    // Closes the QE's code time so that the transfer is not charged as code. With codeStart 100, a
    // begin at 150 and an end at 170, code gains 50, the transfer gains 20 and code runs on from
    // 170.
    HlSet(t->code, HlGet(t->code) + (now - HlGet(t->codeStart)));
    // With a save record the start is kept there and the QE's own xferStart stays untouched. The
    // matching ProfXferEnd must be given the same choice.
    if (save)
        HlSet(save->start, now);
    else
        HlSet(t->xferStart, now);
    // 1 tells the caller that a transfer is being timed.
    return 1;
}

extern "C" void ProfXferEnd(QElement* qe, ProfXferSave* save) {
    ProfQETimer* t = ContextProfiles(qe) ? TimerOf(qe) : nullptr;
    if (!t) return;
    uint64_t now = Now();
    if (save) {
        HlSet(save->accumulated, HlGet(save->accumulated) + (now - HlGet(save->start)));
        // Only the save form counts its transfers; the QE's own timer just sums their time.
        ++save->count;
    } else {
        HlSet(t->xfer, HlGet(t->xfer) + (now - HlGet(t->xferStart)));
    }
    // Code time runs again from the same reading that ended the transfer.
    HlSet(t->codeStart, now);
}

// ---- merging ----

extern "C" void ProfMergeTimes(const ProfTimes* s, ProfTimes* d, Bool32 memory, Bool32 add) {
    // A source without runs adds nothing, so its zero minimum can't spoil the target's.
    if (!s || !d || s->nRuns == 0) return;
    // The first source is copied whole. Merged into zeroed times instead, its minimum would lose
    // against 0.
    if (d->nRuns == 0) {
        *d = *s;
        return;
    }
    // These entries are plain sums. The shortest and longest run lie outside the range and are
    // compared below.
    for (int32_t i = kProfVICode; i <= kProfTreeTotal; ++i) AddTo(*d, i, ProfGet(*s, i));
    uint64_t mn = ProfGet(*s, kMinVITotRun), mx = ProfGet(*s, kMaxVITotRun);
    if (mn < ProfGet(*d, kMinVITotRun)) ProfSet(*d, kMinVITotRun, mn);
    if (mx > ProfGet(*d, kMaxVITotRun)) ProfSet(*d, kMaxVITotRun, mx);
    if (memory) {
        // Adding suits separate parts of one thing, such as the controls of a global VI. Otherwise
        // both sides are runs of the same thing, so averages are weighted and the extremes
        // compared.
        if (add) {
            d->memAvg += s->memAvg;
            d->memMin += s->memMin;
            d->memMax += s->memMax;
            d->handlesAvg += s->handlesAvg;
            d->handlesMin += s->handlesMin;
            d->handlesMax += s->handlesMax;
        } else {
            // 64 bits: a megabyte over thousands of runs passes 32.
            d->memAvg = Weighted(s->memAvg, s->nRuns, d->memAvg, d->nRuns);
            d->handlesAvg = Weighted(s->handlesAvg, s->nRuns, d->handlesAvg, d->nRuns);
            if (s->memMin < d->memMin) d->memMin = s->memMin;
            if (s->memMax > d->memMax) d->memMax = s->memMax;
            if (s->handlesMin < d->handlesMin) d->handlesMin = s->handlesMin;
            if (s->handlesMax > d->handlesMax) d->handlesMax = s->handlesMax;
        }
    }
    // Comes last because the weighted averages need the old count. A target with 3 runs averaging
    // 10 and a source with 1 run of 20 give 12, and the count then becomes 4.
    d->nRuns += s->nRuns;
}

// ---- statistics ----

extern "C" MgErr ProfAllocQETimers(VIDataSpace* ds, Bool32 allocate) {
    ProfStats* s = StatsOf(ds);
    if (!s) return mgArgErr;
    if (s->timerBlock) DSDisposePtr(s->timerBlock);
    s->timerBlock = nullptr;
    s->qeTimers = s->nodeTimers = 0;
    int32_t limit = NodeLimit(ds);
    if (!allocate) {
        // The call records point into the block just freed, so their pointers are cleared with it.
        WalkCallChain(ds, limit, [](ProfCallRecord* n, int32_t) { n->times = nullptr; });
        return noErr;
    }
    // A negative clump count is taken as 0. With 5 clumps there are 8 QE timers.
    int32_t qes = (ds->clumpCount > 0 ? ds->clumpCount : 0) + kQETimerExtra;
    // Counts the nodes with a callback that does nothing, so the block can be made in one piece:
    // the QE timers first, then one ProfTimes for each node.
    int32_t nodes = WalkCallChain(ds, limit, [](ProfCallRecord*, int32_t) {});
    int64_t bytes = int64_t{qes} * sizeof(ProfQETimer) + int64_t{nodes} * sizeof(ProfTimes);
    // The size was summed in 64 bits, so too large a block is refused here and not cut off by the
    // cast below.
    if (bytes > INT32_MAX) return mFullErr;
    uint8_t* block = reinterpret_cast<uint8_t*>(DSNewPClr(static_cast<int32_t>(bytes)));
    if (!block) return mFullErr;
    ProfTimes* first = reinterpret_cast<ProfTimes*>(block + qes * sizeof(ProfQETimer));
    // Node i gets the i-th ProfTimes. The parameter table, node 0, gets one too, which keeps the
    // numbering the same in ExitHeld.
    WalkCallChain(ds, nodes, [first](ProfCallRecord* n, int32_t i) { n->times = first + i; });
    s->qeTimers = qes;
    s->nodeTimers = nodes;
    s->timerBlock = block;
    return noErr;
}

extern "C" void ProfDisposeDSStats(VIDataSpace* ds) {
    ProfStats* s = StatsOf(ds);
    if (!s) return;
    // Readers are cut off first and the call records' pointers cleared next; the memory they led
    // to is freed after that.
    __atomic_store_n(&ds->profStats, static_cast<void*>(nullptr), __ATOMIC_RELEASE);
    WalkCallChain(ds, s->nodeTimers, [](ProfCallRecord* n, int32_t) { n->times = nullptr; });
    if (s->subs) DSDisposePtr(s->subs);
    if (s->refs) DSDisposePtr(s->refs);
    if (s->timerBlock) DSDisposePtr(s->timerBlock);
    DSDisposePtr(s);
}

extern "C" MgErr ProfAllocStats(VIDataSpace* ds) {
    // Having nothing to do is success: no data space, statistics already there, or a VI that is
    // not a standard one.
    if (!ds || StatsOf(ds) || KindOf(ds) != kProfStandardVI) return noErr;
    VIHandle subs[kMaxSubVIs];
    int32_t n = 0;
    int32_t found = gSubVIs(ds->vi, subs, kMaxSubVIs);
    // Keeps only standard VIs and closes the gaps in place. This works because n never runs ahead
    // of i. The number found may exceed the array, hence the second bound.
    for (int32_t i = 0; i < found && i < kMaxSubVIs; ++i)
        if (subs[i] && *subs[i] && (*subs[i])->kind == kProfStandardVI) subs[n++] = subs[i];
    ProfStats* s = reinterpret_cast<ProfStats*>(DSNewPClr(sizeof(ProfStats)));
    if (!s) return mFullErr;
    if (n > 0) {
        s->subs = reinterpret_cast<ProfSubTimer*>(DSNewPClr(static_cast<int32_t>(n * sizeof(ProfSubTimer))));
        if (!s->subs) {
            DSDisposePtr(s);
            return mFullErr;
        }
        for (int32_t i = 0; i < n; ++i) s->subs[i].who = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(subs[i]));
        s->subCount = n;
    }
    // The block is made before the statistics are published.
    ds->profStats = s;
    // ProfAllocQETimers looks the statistics up through the data space, so the word must be set by
    // now. If it fails, the word is cleared and everything made here is freed.
    MgErr err = ProfAllocQETimers(ds, 1);
    if (err != noErr) {
        ds->profStats = nullptr;
        if (s->subs) DSDisposePtr(s->subs);
        DSDisposePtr(s);
        return err;
    }
    // Access totals lie in the data space and not in the statistics, so they have to be zeroed
    // separately for a new profile.
    WalkTimedAccesses(ds, [](ProfTimedAccess* r) { HlSet(r->total, 0); });
    __atomic_store_n(&ds->profStats, static_cast<void*>(s), __ATOMIC_RELEASE);
    return noErr;
}

extern "C" MgErr ProfEnsureStats(VIDataSpace* ds) { return ProfilingOn() ? ProfAllocStats(ds) : noErr; }

extern "C" MgErr SetProfiling(Bool32 on) {
    // Switching off frees nothing, since contexts may still be writing their timers.
    // ProfPurgeStats frees the statistics later.
    if (!on) {
        __atomic_store_n(&gSwitch, 0, __ATOMIC_RELEASE);
        return noErr;
    }
    gStartTime = TimeInSecs();
    MgErr err = noErr;
    ForEachDataSpace([&err](VIDataSpace* ds) {
        // After the first error the remaining data spaces are passed over.
        if (err == noErr) err = ProfAllocStats(ds);
    });
    if (err != noErr) {
        // All or nothing: one failure drops the statistics of every data space and leaves
        // profiling off.
        ForEachDataSpace([](VIDataSpace* ds) { ProfDisposeDSStats(ds); });
        __atomic_store_n(&gSwitch, 0, __ATOMIC_RELEASE);
        return err;
    }
    // Set only once every loaded data space has been given its statistics. Data spaces that come
    // later get theirs through ProfEnsureStats.
    __atomic_store_n(&gSwitch, 1, __ATOMIC_RELEASE);
    return noErr;
}

extern "C" void ProfPurgeStats(void) {
    // A context can go on timing for a while after the switch is off, so both must be quiet before
    // memory is freed.
    if (ProfilingOn() || !NoContextProfiling()) return;
    // The main thread's nesting form: a request may run while it holds it.
    LockProfileMutex(1);
    ForEachDataSpace([](VIDataSpace* ds) { ProfDisposeDSStats(ds); });
    LockProfileMutex(0);
}

extern "C" void ProfUnlinkUpdate(VIHandle vi, VIHandle subVI) {
    if (!ProfilingOn() || !vi || !*vi || (*vi)->kind != kProfStandardVI) return;
    for (DSHandle d = (*vi)->dataSpace; d && *d; d = (*d)->chain) {
        ProfStats* s = StatsOf(*d);
        if (!s) {
            char name[256];
            VIReportName(vi, name, sizeof name);
            uint8_t p[256];
            size_t n = strlen(name);
            // The name is turned into a length byte followed by the text, the form that this "%p"
            // prints. It fits, as name holds at most 255 characters and a closing zero.
            p[0] = static_cast<uint8_t>(n);
            memcpy(p + 1, name, n);
            DBPrintf("ProfUnlinkUpdate: callerVI=0x%lx (\"%p\") has no profStats!", reinterpret_cast<unsigned long>(vi),
                     p);
            continue;
        }
        // The entry is blanked and not removed, so the others keep their places; FillStandard
        // matches a clone's timers to the first data space's by index.
        for (int32_t i = 0; i < s->subCount; ++i)
            if (s->subs[i].who == static_cast<uint32_t>(reinterpret_cast<uintptr_t>(subVI))) s->subs[i] = {};
    }
}

// ---- the end of a run ----

namespace {

// Asked for 0, it finds the first blank slot, which ExitHeld uses to place a new key.
ProfSubTimer* FindTimer(ProfSubTimer* t, int32_t n, uint32_t who) {
    for (int32_t i = 0; i < n; ++i)
        if (t[i].who == who) return &t[i];
    return nullptr;
}

// Whether an address a caller's node record holds is one of the caller's
// node timers.
bool IsNodeTimer(const VIDataSpace* caller, const void* p) {
    ProfStats* s = StatsOf(caller);
    if (!s || !s->timerBlock || !p) return false;
    // The node times start right after the QE timers in the same block. An address counts only
    // when it hits the start of one of them, not its middle.
    const uint8_t* first = s->timerBlock + s->qeTimers * sizeof(ProfQETimer);
    const uint8_t* q = static_cast<const uint8_t*>(p);
    if (q < first) return false;
    uint32_t off = static_cast<uint32_t>(q - first);
    return off % sizeof(ProfTimes) == 0 && off / sizeof(ProfTimes) < static_cast<uint32_t>(s->nodeTimers);
}

// The caller holds the data space's counted mutex. One run is gathered into T, its timers are
// cleared, and T is merged into the totals and into the caller's call record.
void ExitHeld(VIDataSpace* ds) {
    ProfStats* s = StatsOf(ds);
    if (QElement* entry = &ds->rights.calleeQE; s && TimerOf(entry)) {
        ProfQETimer* t = TimerOf(entry);
        // The entry QE is still running, so its open span is added to its code time before the
        // timers are collected.
        ProfTimerStop(&t->codeStart, nullptr);
    }
    if (!s) {
        DBPrintf("!!! Called ProfileVIExit on DS with no profStats");
        return;
    }
    ProfTimes T = {};
    // The timers start again now, not at 0: the entry QE is switched out
    // once more after its run ends.
    uint64_t now = Now();
    // Goes on from the callee QE until there are no more QEs or no more timers, and clears each
    // timer as it is added.
    for (uint32_t i = kCalleeQEIndex; QElement* qe = DSGetQE(ds, i); ++i) {
        ProfQETimer* t = TimerOf(qe);
        if (!t) break;
        AddTo(T, kProfVICode, HlGet(t->code));
        AddTo(T, kProfLocal, HlGet(t->xfer));
        *t = {};
        HlSet(t->codeStart, now);
        HlSet(t->xferStart, now);
    }
    AddTo(T, kProfDCODisp, HlGet(s->dcoDisp));
    AddTo(T, kProfDraw, HlGet(s->draw));
    AddTo(T, kProfTrack, HlGet(s->track));
    // These three belong to the data space and not to a QE; they are cleared so that the next run
    // starts from 0.
    HlSet(s->dcoDisp, 0);
    HlSet(s->draw, 0);
    HlSet(s->track, 0);
    uint64_t total = 0;
    // The VI's own time is the sum of code, dco display, drawing, tracking and local access. SubVI
    // time stays apart until the tree total.
    for (int32_t i = kProfVICode; i <= kProfLocal; ++i) total += ProfGet(T, i);
    ProfSet(T, kProfVITotal, total);
    // T stands for a single run, so its total is the shortest and the longest at once.
    ProfSet(T, kMinVITotRun, total);
    ProfSet(T, kMaxVITotRun, total);
    T.nRuns = 1;
    bool memory = __atomic_load_n(&gMemoryStats, __ATOMIC_RELAXED) != 0;
    if (memory) {
        int32_t handles = 0, bytes = 0;
        int64_t dsBytes = DSHandleBytes(ds);
        // Without a type list only the data space's own size is counted, with 0 handles.
        if (ds->typeDesc && *ds->typeDesc && dsBytes > 0)
            CalcDSStats(reinterpret_cast<const uint8_t*>(ds), static_cast<int32_t>(dsBytes), *ds->typeDesc, 0,
                        &handles, &bytes);
        T.memAvg = T.memMin = T.memMax = static_cast<uint32_t>(dsBytes + bytes);
        T.handlesAvg = T.handlesMin = T.handlesMax = static_cast<uint32_t>(handles);
    }
    // The call records (the parameter table, node 0, is not one).
    int32_t missing = -1;
    WalkCallChain(ds, s->nodeTimers, [&](ProfCallRecord* r, int32_t i) {
        if (i == 0 || !r->times) return;
        ProfSubTimer* timer = nullptr;
        // A call by reference has no fixed callee and is timed under its key in refs; a call with
        // a callee is timed under that VI in subs.
        if (!r->callee && r->byReference) {
            // -1 means not counted yet, so refs grows at most once in a run. With 2 slots and 3
            // records whose keys are new, it grows to 5. Two records with the same new key are
            // both counted, which leaves a blank slot.
            if (missing < 0) {
                // Room for every key not yet timed, once.
                missing = 0;
                WalkCallChain(ds, s->nodeTimers, [&](ProfCallRecord* q, int32_t j) {
                    if (j && !q->callee && q->byReference && !FindTimer(s->refs, s->refCount, q->key)) ++missing;
                });
                if (missing > 0) {
                    int32_t n = s->refCount + missing;
                    auto* grown = reinterpret_cast<ProfSubTimer*>(DSNewPClr(static_cast<int32_t>(n * sizeof(ProfSubTimer))));
                    // When memory runs out the old array stays, and a key without a slot is left
                    // out of this run's subVI time.
                    if (grown) {
                        if (s->refs) {
                            memcpy(grown, s->refs, s->refCount * sizeof(ProfSubTimer));
                            DSDisposePtr(s->refs);
                        }
                        s->refs = grown;
                        s->refCount = n;
                    }
                }
            }
            timer = FindTimer(s->refs, s->refCount, r->key);
            // A key met for the first time takes a blank slot, whose key is 0.
            if (!timer && (timer = FindTimer(s->refs, s->refCount, 0))) timer->who = r->key;
        } else if (r->callee) {
            timer = FindTimer(s->subs, s->subCount, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(r->callee)));
        }
        if (timer) {
            ProfMergeTimes(r->times, &timer->times, memory, 0);
            // The callee's whole tree time counts as subVI time here, so what it called is
            // included.
            AddTo(T, kProfSubVI, ProfGet(*r->times, kProfTreeTotal));
        }
        *r->times = {};
    });
    WalkTimedAccesses(ds, [&T](ProfTimedAccess* r) {
        uint64_t run = HlGet(r->run);
        AddTo(T, kProfSubVI, run);
        // The run's time moves into the lasting total, which the snapshot reads, and starts again
        // at 0.
        HlSet(r->total, HlGet(r->total) + run);
        HlSet(r->run, 0);
    });
    ProfSet(T, kProfTreeTotal, ProfGet(T, kProfSubVI) + ProfGet(T, kProfVITotal));
    ProfMergeTimes(&T, &s->totals, memory, 0);
    // The caller's call record sees the subVI's tree time.
    QElement* owner = __atomic_load_n(&ds->rights.owner, __ATOMIC_ACQUIRE);
    // A top-level run has no caller to tell. Otherwise the owner QE's node record begins with a
    // pointer to times, which is written to only when it is one of the caller's node timers. The
    // caller's own exit then finds the time in r->times.
    if (owner && owner != &ds->topQE && owner->dataSpace && owner->nodeRecord) {
        ProfTimes* at = *static_cast<ProfTimes**>(owner->nodeRecord);
        if (at && IsNodeTimer(owner->dataSpace, at)) ProfMergeTimes(&T, at, memory, 0);
    }
}

}  // namespace

extern "C" void ProfileVIExitHeld(VIDataSpace* ds) {
    if (ds) ExitHeld(ds);
}

extern "C" void ProfileVIExit(VIDataSpace* ds) {
    if (!ds) return;
    ThMutexLock(ds->rights.rights);
    ExitHeld(ds);
    ThMutexUnlock(ds->rights.rights);
}

extern "C" void UpdateXferTimeStats(const void* data, int32_t size, const TD* type, int32_t flag, uint8_t* block) {
    (void)flag;
    // Memory figures alone are kept here, so without memory statistics there is nothing to do.
    if (!block || !__atomic_load_n(&gMemoryStats, __ATOMIC_RELAXED)) return;
    int32_t handles = 0, bytes = 0;
    if (data && type) CalcDSStats(static_cast<const uint8_t*>(data), size, type, 0, &handles, &bytes);
    uint32_t b = static_cast<uint32_t>(bytes + size), h = static_cast<uint32_t>(handles);
    uint32_t runs;
    // The block has its run count at byte 24 and six words at byte 32: average, least and most
    // bytes, then the same for handles. The count is read but not raised here.
    memcpy(&runs, block + 24, 4);
    uint32_t w[6];
    memcpy(w, block + 32, sizeof w);
    // The new value weighs as one run: an average of 100 over 3 runs and a new 140 give 440 / 4 =
    // 110.
    w[0] = Weighted(w[0], runs, b, 1);
    w[3] = Weighted(w[3], runs, h, 1);
    // On the first run the stored minimum is not a measured value, so it is replaced whatever it
    // holds.
    if (runs == 0 || b < w[1]) w[1] = b;
    if (b > w[2]) w[2] = b;
    if (runs == 0 || h < w[4]) w[4] = h;
    if (h > w[5]) w[5] = h;
    memcpy(block + 32, w, sizeof w);
}

// ---- the snapshot ----

namespace {

// The snapshot owns its records, their sub-records and the names. It is replaced as a whole by the
// next BuildProfileSnapshot.
ProfSnapRecord* gSnap = nullptr;
int32_t gSnapCount = 0;

uint8_t* NameCopy(const char* text) {
    size_t n = strlen(text);
    // The length has to fit into one byte, so longer names are cut. The caller owns the result;
    // null means no memory.
    if (n > 255) n = 255;
    uint8_t* p = reinterpret_cast<uint8_t*>(DSNewPtr(static_cast<int32_t>(n + 1)));
    if (!p) return nullptr;
    p[0] = static_cast<uint8_t>(n);
    memcpy(p + 1, text, n);
    return p;
}
uint8_t* VIName(VIHandle vi) {
    char name[256];
    VIReportName(vi, name, sizeof name);
    return NameCopy(name);
}
int32_t NameBytes(const uint8_t* p) { return p ? 1 + p[0] : 0; }

void FreeSnapshot() {
    for (int32_t i = 0; i < gSnapCount; ++i) {
        ProfSnapRecord& r = gSnap[i];
        if (r.name) DSDisposePtr(r.name);
        // Works on a half-filled snapshot too: the records start zeroed, so what was not made yet
        // is null.
        for (int32_t j = 0; j < r.subCount && r.subs; ++j) {
            if (r.subs[j].name) DSDisposePtr(r.subs[j].name);
            if (r.subs[j].viName) DSDisposePtr(r.subs[j].viName);
        }
        if (r.subs) DSDisposePtr(r.subs);
    }
    if (gSnap) DSDisposePtr(gSnap);
    gSnap = nullptr;
    gSnapCount = 0;
}

MgErr AllocSnapshotData(int32_t count) {
    FreeSnapshot();
    if (count == 0) return noErr;
    gSnap = reinterpret_cast<ProfSnapRecord*>(DSNewPClr(static_cast<int32_t>(count * sizeof(ProfSnapRecord))));
    if (!gSnap) {
        DBPrintf("!!! AllocSnapshotData err %ld", static_cast<long>(mFullErr));
        return mFullErr;
    }
    gSnapCount = count;
    return noErr;
}

ProfSnapSub* NewSubs(ProfSnapRecord& r, int32_t n) {
    if (n <= 0) return nullptr;
    r.subs = reinterpret_cast<ProfSnapSub*>(DSNewPClr(static_cast<int32_t>(n * sizeof(ProfSnapSub))));
    // The count is set only when the memory is there, so loops over subCount don't touch a missing
    // array.
    if (r.subs) r.subCount = n;
    return r.subs;
}

// 60,000 ticks over 3 runs are 2 ms a run.
double AverageMs(const ProfTimes& t) { return t.nRuns ? ProfGet(t, kProfVITotal) / kTicksPerMs / t.nRuns : 0.0; }

bool IsGlobal(VIHandle vi) { return vi && *vi && (*vi)->kind == kProfGlobalVI; }
bool Loaded(VIHandle vi) {
    for (VIHandle v = LoadedVIListHead(); v && *v; v = (*v)->nextLoaded)
        if (v == vi) return true;
    return false;
}
int32_t ControlsOf(VIHandle vi) {
    DSHandle d = (*vi)->dataSpace;
    return d && *d ? (*d)->dcoCount : 0;
}
ProfSnapRecord* RecordOf(VIHandle vi, VIHandle* vis) {
    // Record i of the snapshot belongs to VI i of vis; both arrays are filled in the same order
    // and length.
    for (int32_t i = 0; i < gSnapCount; ++i)
        if (vis[i] == vi) return &gSnap[i];
    return nullptr;
}
bool CountsAccess(const ProfTimedAccess* r, VIHandle owner) {
    (void)owner;
    return IsGlobal(r->vi) && Loaded(r->vi) && r->control >= 0 && r->control < ControlsOf(r->vi);
}

// A standard VI's record and its sub-records from its data spaces.
MgErr FillStandard(ProfSnapRecord& rec, VIHandle vi, VIHandle* vis) {
    bool memory = __atomic_load_n(&gMemoryStats, __ATOMIC_RELAXED) != 0;
    VIDataSpace* first = *(*vi)->dataSpace;
    ThMutexLock(first->rights.rights);
    ProfStats* s = StatsOf(first);
    int32_t refs = 0, accesses = 0;
    // Blank slots are left out here and again when the records are filled, so the numbers agree.
    for (int32_t i = 0; s && i < s->refCount; ++i) refs += s->refs[i].who != 0;
    WalkTimedAccesses(first, [&](ProfTimedAccess* r) { accesses += CountsAccess(r, vi); });
    // The sub-records lie in three groups: subVIs, calls by reference, then accesses to globals.
    // The counts must match the loops below, which fill the array without a bound check.
    int32_t n = (s ? s->subCount : 0) + refs + accesses;
    MgErr err = noErr;
    if (n > 0 && !NewSubs(rec, n)) err = mFullErr;
    if (s && err == noErr) {
        rec.times = s->totals;
        int32_t k = 0;
        // The subVIs come first and keep their index, because the clone loop below merges into
        // rec.subs[i].
        for (int32_t i = 0; i < s->subCount; ++i, ++k) {
            ProfSnapSub& sub = rec.subs[k];
            sub.kind = 0;
            sub.times = s->subs[i].times;
            VIHandle sv = reinterpret_cast<VIHandle>(static_cast<uintptr_t>(s->subs[i].who));
            // A timer blanked by ProfUnlinkUpdate has no VI left and gets an empty name.
            if (!(sub.name = sv ? VIName(sv) : NameCopy(""))) err = mFullErr;
        }
        int32_t number = 0;
        for (int32_t i = 0; i < s->refCount; ++i) {
            if (!s->refs[i].who) continue;
            ProfSnapSub& sub = rec.subs[k++];
            sub.kind = 1;
            sub.key = s->refs[i].who;
            sub.times = s->refs[i].times;
            char name[32];
            // Keys mean nothing to a reader, so these calls are numbered from 1.
            snprintf(name, sizeof name, "Call By Ref.#%ld", static_cast<long>(++number));
            if (!(sub.name = NameCopy(name))) err = mFullErr;
        }
        WalkTimedAccesses(first, [&](ProfTimedAccess* r) {
            if (!CountsAccess(r, vi)) return;
            ProfSnapSub& sub = rec.subs[k++];
            sub.kind = 2;
            sub.key = static_cast<uint32_t>(r->control);
            // The access is put into the form of ordinary times, so that the same merge serves it.
            // Its total stands for the shortest and longest run too.
            ProfTimes t = {};
            uint64_t total = HlGet(r->total);
            ProfSet(t, kProfVICode, total);
            ProfSet(t, kProfVITotal, total);
            ProfSet(t, kProfTreeTotal, total);
            ProfSet(t, kMinVITotRun, total);
            ProfSet(t, kMaxVITotRun, total);
            memcpy(&t.memAvg, r->memory, sizeof r->memory);
            t.nRuns = r->count;
            ProfMergeTimes(&t, &sub.times, memory, 0);
            // The same access also counts for the control inside the global VI's own record, whose
            // sub-records were made before and are indexed by control number.
            if (ProfSnapRecord* g = RecordOf(r->vi, vis); g && g->subs) ProfMergeTimes(&t, &g->subs[r->control].times, memory, 0);
            if (!(sub.viName = VIName(r->vi))) err = mFullErr;
        });
    }
    ThMutexUnlock(first->rights.rights);
    // Clones add to the same record.
    for (DSHandle d = first->chain; err == noErr && d && *d; d = (*d)->chain) {
        // The first data space's mutex has been given up by now, so only one is held at a time.
        ThMutexLock((*d)->rights.rights);
        if (ProfStats* c = StatsOf(*d)) {
            ProfMergeTimes(&c->totals, &rec.times, memory, 0);
            if (s && c->subCount != s->subCount) Report(__LINE__, "BuildProfileSnapshot: clone's subVI timers differ");
            // Stops at the shorter of the two lists, so a clone that differs can't run past the
            // timers or the sub-records.
            for (int32_t i = 0; s && i < c->subCount && i < s->subCount; ++i)
                ProfMergeTimes(&c->subs[i].times, &rec.subs[i].times, memory, 0);
        }
        ThMutexUnlock((*d)->rights.rights);
    }
    return err;
}

}  // namespace

extern "C" MgErr BuildProfileSnapshot(void) {
    FreeSnapshot();
    gEndTime = TimeInSecs();
    // With profiling off the old snapshot is gone and the new one is empty, which counts as
    // success.
    if (!ProfilingOn()) return noErr;
    int32_t count = 0;
    for (VIHandle vi = LoadedVIListHead(); vi && *vi; vi = (*vi)->nextLoaded) {
        DSHandle d = (*vi)->dataSpace;
        // This test and the one in the filling loop must stay alike, as vis is sized by the count
        // made here.
        if (IsGlobal(vi) || (((*vi)->flags2 & kProfSelected) && d && *d && StatsOf(*d))) ++count;
    }
    VIHandle* vis = count ? reinterpret_cast<VIHandle*>(DSNewPClr(count * 4)) : nullptr;
    if (count && !vis) return mFullErr;
    int32_t n = 0;
    for (VIHandle vi = LoadedVIListHead(); vi && *vi && n < count; vi = (*vi)->nextLoaded) {
        DSHandle d = (*vi)->dataSpace;
        if (IsGlobal(vi) || (((*vi)->flags2 & kProfSelected) && d && *d && StatsOf(*d))) vis[n++] = vi;
    }
    MgErr err = AllocSnapshotData(count);
    // Names and kinds first, and the global VIs' controls, which the
    // standard VIs' accesses add to.
    for (int32_t i = 0; err == noErr && i < gSnapCount; ++i) {
        ProfSnapRecord& r = gSnap[i];
        r.kind = static_cast<uint16_t>((*vis[i])->kind);
        if (!(r.name = VIName(vis[i]))) err = mFullErr;
        if (IsGlobal(vis[i])) {
            int32_t controls = ControlsOf(vis[i]);
            r.flags = 1;
            if (controls > 0 && !NewSubs(r, controls)) err = mFullErr;
            // One sub-record for each control, with its index as the key, so that an access can be
            // placed by control number.
            for (int32_t j = 0; j < r.subCount; ++j) {
                r.subs[j].kind = 2;
                r.subs[j].key = static_cast<uint32_t>(j);
            }
        }
    }
    for (int32_t i = 0; err == noErr && i < gSnapCount; ++i) {
        // A global VI runs nothing itself; its figures come from the accesses of the standard VIs.
        if (IsGlobal(vis[i])) continue;
        if ((*vis[i])->kind != kProfStandardVI) Report(__LINE__, "BuildProfileSnapshot: not a standard VI");
        err = FillStandard(gSnap[i], vis[i], vis);
    }
    bool memory = __atomic_load_n(&gMemoryStats, __ATOMIC_RELAXED) != 0;
    for (int32_t i = 0; err == noErr && i < gSnapCount; ++i) {
        ProfSnapRecord& r = gSnap[i];
        // Waits until every standard VI has been filled in, since each may add to a global's
        // controls. Their memory is summed, because the controls are parts of one VI.
        if (IsGlobal(vis[i]))
            for (int32_t j = 0; j < r.subCount; ++j) ProfMergeTimes(&r.subs[j].times, &r.times, memory, 1);
        r.average = AverageMs(r.times);
        for (int32_t j = 0; j < r.subCount; ++j) r.subs[j].average = AverageMs(r.subs[j].times);
    }
    if (vis) DSDisposePtr(vis);
    // A half-built snapshot is not kept.
    if (err != noErr) {
        FreeSnapshot();
        return err;
    }
    ProfDumpSnapshot(0);
    return noErr;
}

ProfSnapRecord* ProfSnapshotRecords(int32_t* count) {
    // The records stay the snapshot's and are freed when the next one is built.
    if (count) *count = gSnapCount;
    return gSnap;
}

extern "C" void ProfSnapshotSizes(int32_t* records, int32_t* subs, int32_t* names) {
    int64_t r = int64_t{gSnapCount} * sizeof(ProfSnapRecord), s = 0, n = 0;
    for (int32_t i = 0; i < gSnapCount; ++i) {
        const ProfSnapRecord& rec = gSnap[i];
        s += int64_t{rec.subCount} * sizeof(ProfSnapSub);
        n += NameBytes(rec.name);
        for (int32_t j = 0; j < rec.subCount; ++j) {
            const ProfSnapSub& sub = rec.subs[j];
            // A control is named by its VI, but within a global VI's own record that name would
            // repeat, so it counts nothing. ProfFillSnapshot writes names by the same rule, and
            // the two must change together.
            if (sub.kind == 2)
                n += rec.kind != kProfGlobalVI ? NameBytes(sub.viName) : 0;
            else
                n += NameBytes(sub.name);
        }
    }
    if (records) *records = static_cast<int32_t>(r);
    if (subs) *subs = static_cast<int32_t>(s);
    if (names) *names = static_cast<int32_t>(n);
}

extern "C" MgErr ProfFillSnapshot(uint8_t* buffer, int32_t length) {
    int32_t r = 0, s = 0, n = 0;
    ProfSnapshotSizes(&r, &s, &n);
    // Checked once for all parts and in 64 bits; the copying below relies on it.
    if (!buffer || int64_t{length} < int64_t{kProfSnapHeader} + r + s + n) return mgArgErr;
    uint32_t head[5] = {static_cast<uint32_t>(r), static_cast<uint32_t>(s), static_cast<uint32_t>(n), gStartTime,
                        gEndTime};
    memcpy(buffer, head, sizeof head);
    uint8_t* p = buffer + kProfSnapHeader;
    // Records are copied as they lie in memory, pointers included. A reader must go by the counts
    // and the order of the parts, as those pointers lead into this process.
    if (r) memcpy(p, gSnap, static_cast<size_t>(r));
    p += r;
    for (int32_t i = 0; i < gSnapCount; ++i) {
        // The sub-records follow one another in record order without gaps.
        size_t bytes = gSnap[i].subCount * sizeof(ProfSnapSub);
        if (bytes) memcpy(p, gSnap[i].subs, bytes);
        p += bytes;
    }
    auto put = [&p](const uint8_t* name) {
        if (!name) return;
        // Length byte and text: a name of 5 characters takes 6 bytes. A missing name takes none,
        // as NameBytes counts it.
        memcpy(p, name, 1u + name[0]);
        p += 1 + name[0];
    };
    for (int32_t i = 0; i < gSnapCount; ++i) {
        const ProfSnapRecord& rec = gSnap[i];
        // A record's name is followed by those of its sub-records, before the next record's name.
        put(rec.name);
        for (int32_t j = 0; j < rec.subCount; ++j) {
            const ProfSnapSub& sub = rec.subs[j];
            if (sub.kind == 2) {
                if (rec.kind != kProfGlobalVI) put(sub.viName);
            } else {
                put(sub.name);
            }
        }
    }
    return noErr;
}

extern "C" void ProfDumpSnapshot(Bool32 verbose) {
    // Indexed by the same numbers as ProfGet, so the order must follow that of the time entries.
    static const char* const kNames[kProfTimeCount] = {"kProfVICode",    "kProfDCODisp", "kProfDraw",
                                                       "kProfTrack",     "kProfLocal",   "kProfVITotal",
                                                       "kProfSubVI",     "kProfTreeTotal", "kMinVITotRun",
                                                       "kMaxVITotRun"};
    auto times = [](const ProfTimes& t, double average) {
        for (int32_t k = 0; k < kProfTimeCount; ++k) DBPrintf("  %s %.4f", kNames[k], ProfGet(t, k) / kTicksPerMs);
        DBPrintf("  nRuns %ld", static_cast<long>(t.nRuns));
        DBPrintf("  average %.4f", average);
    };
    DBPrintf("------------Snapshot data---------");
    for (int32_t i = 0; i < gSnapCount; ++i) {
        const ProfSnapRecord& r = gSnap[i];
        const char* kind = r.kind == kProfStandardVI ? "StandardVI" : r.kind == kProfGlobalVI ? "GlobalVI" : "UnknownTypeVI";
        // A length byte of 0, printed in place of a missing name.
        static const uint8_t kEmpty[1] = {0};
        DBPrintf("[%ld] %p (%s)", static_cast<long>(i), r.name ? r.name : kEmpty, kind);
        // The short form, which BuildProfileSnapshot asks for, prints one line for each record.
        if (!verbose) continue;
        times(r.times, r.average);
        DBPrintf("......subTimes");
        for (int32_t j = 0; j < r.subCount; ++j) {
            const ProfSnapSub& sub = r.subs[j];
            if (sub.kind == 2)
                DBPrintf("  [%ld] CTRL (idx %ld)", static_cast<long>(j), static_cast<long>(sub.key));
            else
                DBPrintf("  [%ld] %p (idx %ld)", static_cast<long>(j), sub.name ? sub.name : kEmpty,
                         static_cast<long>(sub.key));
            times(sub.times, sub.average);
        }
        DBPrintf("...end subTimes of %p", r.name ? r.name : kEmpty);
    }
    DBPrintf("---------end Snapshot data---------");
}
