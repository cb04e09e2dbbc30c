// A data space's activation and debugging (see dsdebug.h).
#include "qvsource/exec/dsdebug.h"

#include <algorithm>
#include <vector>

#include "mgsource/diag.h"
#include "mgsource/threads.h"
#include "qvsource/data/dataops.h"
#include "qvsource/exec/dsexec.h"
#include "qvsource/exec/dsprocs.h"
#include "qvsource/exec/exec.h"
#include "qvsource/exec/exequeue.h"
#include "qvsource/exec/kernel.h"
#include "qvsource/exec/kernelhooks.h"
#include "qvsource/exec/pausedqe.h"
#include "qvsource/exec/profhooks.h"
#include "qvsource/exec/runstate.h"
#include "qvsource/host/panelhooks.h"
#include "qvsource/loader/linksup.h"
#include "qvsource/loader/loaderhooks.h"
#include "qvsource/loader/qvmain.h"

namespace {

constexpr char kKernelSrc[] = "kernel";
constexpr int32_t kNodeCheckModeLine = 1499;

// Bits of the VI's flag words that keep a first data space debugged.
constexpr uint32_t kVIKeepsDebugging = 1u << 18;
constexpr uint32_t kVI2KeepsDebugging = 1u << 16;
constexpr uint32_t kEStateEntryWaiting = kEStateRunningFromEntry;

// Node flag bits of the pause conditions.
constexpr uint8_t kNodePauseOnce = 0x04;
constexpr uint8_t kNodePauseMode1 = 0x08;
constexpr uint8_t kNodePauseMode01 = 0x10;
constexpr uint8_t kNodeProbePause = 0x20;
// The masks pick the node flag bits that count as a reason to pause in NodeCheck. Mode 0 takes
// kNodePauseMode01 and bit 0x40; mode 1 takes 0x04, 0x08, 0x10 and 0x20, which add up to 0x3C.
constexpr uint8_t kReasonMode0 = 0x50;
constexpr uint8_t kReasonMode1 = 0x3C;
constexpr uint8_t kReasonNodeOfRecord = 0x54;

// The summary bytes' bits.
constexpr uint8_t kSummaryCallOptions = 0x02;  // summary debug byte
constexpr uint8_t kSummaryNodeChecks = 0x01;   // summary flag byte
constexpr uint8_t kSummaryCallerPauses = 0x02;
// The panel options' bit that asks for an update at subVI entry.
constexpr uint8_t kPanelUpdateAtEntry = 0x04;
constexpr uint8_t kNodeOptionPauseFirst = 0x10;

// Caller chains longer than this are taken as damaged.
constexpr int32_t kMaxChain = 4096;
// A list walk longer than this is taken as a loop.
constexpr int64_t kMaxWalk = 1 << 16;

// Requests carry pointers as 32-bit words, so an address must fit in 32 bits. The handlers below
// compare such words with live records instead of following them.
template <typename T>
uint32_t Word(T* p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}
template <typename T>
T* Ptr(uint32_t w) {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(w));
}

Instrument* VIOf(const VIDataSpace* ds) { return ds && ds->vi ? *ds->vi : nullptr; }

VIDataSpace* FirstDS(VIHandle vi) {
    return vi && *vi && (*vi)->dataSpace ? *(*vi)->dataSpace : nullptr;
}

// The subVI data spaces of a kind-2 data space, in call order: what its
// data-space links placed in its slots (a reentrant subVI's clone for that
// slot), then the first data space of each subVI in the VI's list that no
// slot reached (a VI linked by none, or a data space whose slots the
// linker does not write). The linker's tables are read on the main thread
// alone, where they change; elsewhere the VI's list is all there is.
std::vector<VIDataSpace*> SubVIDataSpaces(VIDataSpace* ds) {
    std::vector<VIDataSpace*> out;
    if (ThIsRootThread()) LinkCalleeDataSpaces(ds, &out);
    // VIOf's result is used unchecked: ds must have a VI, which DSActivate has tested before it
    // calls here.
    UHandle subs = VIOf(ds)->subVIs;
    if (!subs || !*subs) return out;
    int32_t count = *reinterpret_cast<const int32_t*>(*subs);
    const VIHandle* list = reinterpret_cast<const VIHandle*>(*subs + 4);
    for (int32_t i = 0; i < count; ++i) {
        VIDataSpace* sd = FirstDS(list[i]);
        // The comparison is by VI, not by data space, so a clone already found through a link
        // keeps the same VI's first data space out of the result.
        if (sd && std::none_of(out.begin(), out.end(), [&](VIDataSpace* d) { return d->vi == list[i]; }))
            out.push_back(sd);
    }
    return out;
}

// An acquire load, because GetCallerDS and the subVI hooks read the owner without holding the
// rights mutex.
QElement* OwnerOf(VIDataSpace* ds) { return __atomic_load_n(&ds->rights.owner, __ATOMIC_ACQUIRE); }

// Whether a caller QE stands for the data space's own top-level run.
bool AtTopLevel(VIDataSpace* ds, QElement* owner) {
    // The last case is a data space that is not busy but has an active run: it counts as top level
    // even though an owner is still recorded.
    return !owner || owner == &ds->topQE || !owner->dataSpace || (!ds->busy && ds->runActive);
}

MgErr Post(int32_t sub, uint32_t a1, uint32_t a2 = 0, uint32_t a3 = 0, uint32_t a4 = 0, uint32_t a5 = 0,
           int32_t unique = 0) {
    return PostDeferredRequest(kWDefaultWindow, sub, a1, a2, a3, a4, a5, unique, kWPostAnyDepth);
}

// The flag byte of the caller's node that calls the data space (0 without
// a node table) and the flag byte of the data space's node 1.
uint8_t CallingNodeFlags(QElement* caller) {
    NodeRecord* n = caller ? NodeOf(caller) : nullptr;
    uint8_t* e = n ? DSNode(caller->dataSpace, n->nodeIndex) : nullptr;
    return e ? e[kNodeFlagByte] : 0;
}

// Either side can ask: the calling node with a step or breakpoint flag, or node 1 of the called
// data space with a step flag. A breakpoint flag on node 1 alone does not.
bool AsksForEntryNotice(VIDataSpace* ds, uint8_t callingFlags) {
    uint8_t* n1 = DSNode(ds, 1);
    return (callingFlags & (kNodeStep | kNodeBreakpoint)) || (n1 && (n1[kNodeFlagByte] & kNodeStep));
}

void PostSubVIEntered(VIDataSpace* ds, QElement* caller) {
    NodeRecord* n = caller ? NodeOf(caller) : nullptr;
    ProfStopQETimerIfProfiling(&ds->rights.calleeQE);
    Post(kRequestSubVIEntered, Word(ds->vi), Word(ds), Word(caller ? caller->dataSpace : nullptr),
         static_cast<uint32_t>(n ? n->nodeIndex : 0));
}

// ---- live records, for the requests that a library may post ----

VIHandle LoadedVI(uint32_t word) {
    // The word is compared with the handles in the loaded list and not dereferenced, so a word for
    // a VI that has since gone gives null. The step limit ends the walk if the list loops.
    int64_t steps = 0;
    for (VIHandle vi = LoadedVIListHead(); vi && *vi && steps < kMaxWalk; vi = (*vi)->nextLoaded, ++steps)
        if (Word(vi) == word) return vi;
    return nullptr;
}

VIDataSpace* LiveDS(uint32_t word) {
    // One step count serves both loops, so the limit covers VIs and their chained data spaces
    // together.
    int64_t steps = 0;
    for (VIHandle vi = LoadedVIListHead(); vi && *vi && steps < kMaxWalk; vi = (*vi)->nextLoaded, ++steps) {
        for (DSHandle h = (*vi)->dataSpace; h && *h && steps < kMaxWalk; h = (*h)->chain, ++steps)
            if (Word(*h) == word) return *h;
    }
    return nullptr;
}

// Main-thread requests posted after the rights mutex is released.
struct Pending {
    // There is room for 3 requests and Add does not check it, so its callers must keep within
    // that; NodeCheck adds at most one per call.
    int32_t sub[3];
    uint32_t a[3][4];
    int32_t n = 0;
    void Add(int32_t s, uint32_t a1, uint32_t a2 = 0, uint32_t a3 = 0, uint32_t a4 = 0) {
        sub[n] = s;
        a[n][0] = a1, a[n][1] = a2, a[n][2] = a3, a[n][3] = a4;
        ++n;
    }
    void PostAll() {
        for (int32_t i = 0; i < n; ++i) Post(sub[i], a[i][0], a[i][1], a[i][2], a[i][3]);
    }
};

}  // namespace

extern "C" {

// ---- activation ----

void DSActivate(VIDataSpace* ds, Bool32 on) {
    // The walk down the call tree uses its own stack. The seen list makes a data space reached by
    // several paths, or through a recursive call, count once per call of DSActivate.
    std::vector<VIDataSpace*> stack{ds}, seen;
    while (!stack.empty()) {
        VIDataSpace* d = stack.back();
        stack.pop_back();
        if (!d || std::find(seen.begin(), seen.end(), d) != seen.end()) continue;
        seen.push_back(d);
        Instrument* v = VIOf(d);
        if (!v || (v->kind != kVIKindPlain && v->kind != kVIKindProxyCaller)) continue;
        if (on) {
            // A step from 0 to 1, or below from 1 to 0, is what calls CallCProc72 and goes on to
            // the subVIs. After two activations the count is 2; the first deactivation stops at 1,
            // and the second reaches 0 and passes on downwards.
            if (++d->activationCount != 1) continue;
        } else {
            // A count already at 0 stays there, so an unmatched deactivation changes nothing and
            // goes no deeper.
            if (d->activationCount <= 0 || --d->activationCount != 0) continue;
        }
        CallCProc72(d);
        if (v->kind == kVIKindProxyCaller) {
            if (d->linkedDS) stack.push_back(*d->linkedDS);
            continue;
        }
        std::vector<VIDataSpace*> subs = SubVIDataSpaces(d);
        // Pushed in reverse, so that the first subVI in call order is the first one popped.
        stack.insert(stack.end(), subs.rbegin(), subs.rend());
    }
}

// ---- debug settings ----

void DSSetDebugging(VIDataSpace* ds, uint32_t mode, int32_t flag) {
    // A nonzero mode always turns debugging on. With mode 0, the flag decides for a data space
    // that is not its VI's first, while the first one ignores the flag and stays debugged for as
    // long as its VI's flags, bindings or live channels require.
    ds->debugAttachment = mode;
    uint8_t on;
    if (mode) {
        on = 1;
    } else if (FirstDS(ds->vi) != ds) {
        on = flag ? 1 : 0;
    } else {
        Instrument* v = VIOf(ds);
        on = v && ((v->flags & kVIKeepsDebugging) || (v->flags2 & kVI2KeepsDebugging) || v->fpBindings ||
                   FPVIHasLiveChannel(ds->vi));
    }
    ds->displayByte = ds->debugByte = on;
    // This must follow the assignment above, since displayByte is one of the inputs of the
    // summary.
    DSUpdateDebugFlags(ds);
}

// The two summary bytes are derived from other fields, so this has to run again whenever one of
// those changes. The node options count only while there is a node table.
void DSUpdateDebugFlags(VIDataSpace* ds) {
    bool nodes = ds->nodeTable && ds->nodeCount > 0;
    ds->summaryDebug = (ds->displayByte || ds->panelOptions || ds->viOption || (nodes && ds->nodeOptions) ||
                        ds->extraDebug)
                           ? 1
                           : 0;
    uint8_t* n1 = DSNode(ds, 1);
    bool checks = ds->displayOptions || ds->deallocate || EngineDebugSwitch() || (n1 && n1[kNodeFlagByte]);
    // Only the node-check bit is replaced. kSummaryCallerPauses shares this byte, and is set by
    // SubVIDebugEnter and cleared by SubVIDebugExit.
    ds->summaryFlags = static_cast<uint8_t>((ds->summaryFlags & ~kSummaryNodeChecks) | (checks ? kSummaryNodeChecks : 0));
}

void MoveDebugAttachment(VIHandle vi, VIDataSpace* oldDS, VIDataSpace* newDS) {
    // The panel record names its data space on the host's side only: no
    // panel is kept on the target.
    if (newDS) DSSetDebugging(newDS, Word(vi), 0);
    // When both are the same data space, switching the old one off would undo the attachment just
    // made.
    if (oldDS && oldDS != newDS) DSSetDebugging(oldDS, 0, 0);
}

void DetachVIDebugging(VIHandle vi) {
    if (!vi || !*vi || !((*vi)->instrState & kVIHostDebugged)) return;
    (*vi)->instrState &= ~kVIHostDebugged;
    VIDataSpace* first = FirstDS(vi);
    if (!first) return;
    RQVSendVIStateChanged(first, 0);
    DSSetNodeFlags(first, -1, kNodeBreakpoint, 0);
    // While the VI is still highlighting, its paused QEs and their table are left alone.
    if ((*vi)->instrState & kVIHighlighting) return;
    ResumePausedQEs(vi, 0);
    // NodeCheck pushes paused QEs under this same mutex, so the queue is emptied and its table
    // disposed of while it is held.
    ThMutexLock(first->rights.rights);
    while (PopPausedQE(first)) {
    }
    DisposePausedTable(first);
    ThMutexUnlock(first->rights.rights);
    RQVSendNoQEPaused(first);
}

void DSSetNodeFlags(VIDataSpace* ds, int32_t first, uint32_t bits, int32_t set) {
    int32_t lo, hi;
    // -1 stands for every node but entry 0: a nodeCount of 5 gives nodes 1 to 4, and a nodeCount
    // of 1 gives an empty range that returns below.
    if (first == -1) {
        lo = 1;
        hi = ds->nodeCount - 1;
    } else {
        lo = hi = first;
    }
    if (lo < 1 || lo > hi || !ds->nodeTable || hi >= ds->nodeCount) return;
    uint8_t b = static_cast<uint8_t>(bits);
    // NodeCheck changes the same flag bytes under this mutex; an unlocked read and write back
    // could lose one of its changes.
    ThMutexLock(ds->rights.rights);
    for (int32_t i = lo; i <= hi; ++i) {
        uint8_t* e = DSNode(ds, i);
        e[kNodeFlagByte] = set ? (e[kNodeFlagByte] | b) : (e[kNodeFlagByte] & ~b);
    }
    ThMutexUnlock(ds->rights.rights);
    // Node 1's flags are the only ones that enter the summary, so a range starting later needs no
    // update. The update runs after the mutex is released.
    if (lo == 1) DSUpdateDebugFlags(ds);
}

void DSSetClumpFlags(VIDataSpace* ds, int32_t n, uint32_t bits) {
    if (n < 0) return;
    int64_t size = DSHandleBytes(ds);
    // A chain cannot have more records than fit in the data space's bytes, so a longer walk means
    // a loop and sets nothing. When the size is unknown, kMaxWalk takes its place.
    int64_t bound = size ? size / static_cast<int64_t>(sizeof(NodeRecord)) + 1 : kMaxWalk;
    NodeRecord* r = static_cast<NodeRecord*>(ds->firstClumpRecord);
    for (int64_t i = 0; r && i < n; ++i) {
        if (i >= bound) return;
        r = r->nextCall;
    }
    // n counts from 0, the first record. The bits are set atomically because SubVIDebugEnter
    // clears a mark in the same word without a lock.
    if (r) __atomic_or_fetch(&r->flags, bits, __ATOMIC_RELAXED);
}

// ---- the caller chain ----

VIDataSpace* GetCallerDS(VIDataSpace* ds, VIHandle* vi) {
    QElement* owner = OwnerOf(ds);
    VIDataSpace* caller = AtTopLevel(ds, owner) ? nullptr : owner->dataSpace;
    if (vi) *vi = caller ? caller->vi : nullptr;
    return caller;
}

DSHandle GetTopLevelDS(VIDataSpace* ds, Bool32 stopAtEntryWaiting) {
    VIDataSpace* cur = ds;
    ThMutexLock(cur->rights.rights);
    // A data space that is not busy is in no call, so there is no chain to follow and the result
    // is null.
    if (!cur->busy) {
        ThMutexUnlock(cur->rights.rights);
        return nullptr;
    }
    for (int32_t steps = 0;; ++steps) {
        QElement* owner = OwnerOf(cur);
        Instrument* v = VIOf(cur);
        bool stop = stopAtEntryWaiting && v && (v->execState & kEStateMask) == kEStateEntryWaiting;
        if (AtTopLevel(cur, owner) || stop || steps >= kMaxChain) {
            // A chain that reaches kMaxChain gives null instead of whichever data space the walk
            // happened to stop at.
            DSHandle h = steps < kMaxChain ? cur->ownHandle : nullptr;
            ThMutexUnlock(cur->rights.rights);
            return h;
        }
        VIDataSpace* next = owner->dataSpace;
        // The mutex of one data space is released before the next one's is taken. Two are
        // therefore not held together, and the walk cannot deadlock with one that locks them in
        // another order.
        ThMutexUnlock(cur->rights.rights);
        cur = next;
        ThMutexLock(cur->rights.rights);
    }
}

void DSBreakpointHook(void) {}

// ---- the hooks of a subVI's call ----

int32_t SubVIDebugEnter(VIDataSpace* ds) {
    QElement* caller = OwnerOf(ds);
    NodeRecord* n = caller ? NodeOf(caller) : nullptr;
    uint32_t f = n ? __atomic_load_n(&n->flags, __ATOMIC_RELAXED) : 0;
    // The high half of the call's flags holds the debug settings for this call; the low half
    // decides whether they are looked at.
    uint32_t u = f >> 16;
    // A missing node record also lands here, since f is then 0. The branches below may therefore
    // use n without a test.
    if ((f & 0xFFFF) == 0) {
        ds->debugByte = 1;
        ds->debugStep = 0;
        ds->highlight = 0;
    } else if ((ds->summaryDebug &= ~kSummaryCallOptions) == 0 && u == 0) {
        ds->debugByte = ds->highlight = ds->debugStep = 0;
        __atomic_and_fetch(&n->flags, ~kNodeDebugMark, __ATOMIC_RELAXED);
    } else {
        // 0x9080 is bits 15, 12 and 7 of u, and one of them is enough to turn debugging on for
        // this call.
        uint8_t debug = (ds->displayByte || (u & 0x9080)) ? 1 : 0;
        // Bit 13 of u becomes step bit 8, bit 15 becomes 1 and bit 6 becomes 2, joined with the
        // panel options: u = 0x8040 with no panel options gives 3. Bit 0x04 is masked out; in the
        // panel options it is kPanelUpdateAtEntry, handled at the end.
        uint8_t step = static_cast<uint8_t>((((u >> 10) & 8) | ((u >> 15) & 1) | ((u >> 5) & 2) | ds->panelOptions) &
                                            ~kNodePauseOnce);
        uint8_t highlight = static_cast<uint8_t>(((u >> 12) & 1) | ds->viOption);
        // Highlighting implies both stepping and a breakpoint, and through the next line debugging
        // as well.
        if (highlight) step |= kNodeStep | kNodeBreakpoint;
        if ((step & kNodeStep) || highlight) debug = 1;
        ds->debugByte = debug;
        ds->debugStep = step;
        ds->highlight = highlight;
        uint8_t calling = CallingNodeFlags(caller);
        uint8_t* n1 = DSNode(ds, 1);
        // The one-time pause is put on node 1, where NodeCheck finds it and clears it again once
        // it has been reported.
        if (n1 && ((ds->nodeOptions & kNodeOptionPauseFirst) || (f & kNodeWaitsForRights)))
            n1[kNodeFlagByte] |= kNodePauseOnce;
        // PostOpenSubVIPanel returns this bit to its caller; it lasts until SubVIDebugExit.
        if (calling & (kNodeStep | kNodeBreakpoint)) ds->summaryFlags |= kSummaryCallerPauses;
        if (AsksForEntryNotice(ds, calling)) PostSubVIEntered(ds, caller);
        __atomic_and_fetch(&n->flags, ~kNodeDebugMark, __ATOMIC_RELAXED);
    }
    ds->dataFreed = 0;
    if (ds->panelOptions & kPanelUpdateAtEntry) FPEnqueueUpdate(ds, 0, 0, kUQSubVIEntry);
    return 0;
}

int32_t SubVIDebugExit(VIDataSpace* ds) {
    ds->summaryFlags &= ~kSummaryCallerPauses;
    // A result of 1 lets the QE go on at once. 0 makes it wait until HandleDebugDisplayRequest
    // schedules it again.
    if (ds->running) return 1;
    QElement* caller = OwnerOf(ds);
    if (ds->callOptions && AsksForEntryNotice(ds, CallingNodeFlags(caller))) PostSubVIEntered(ds, caller);
    bool waits = (ds->displayOptions & 1) || ((ds->displayOptions & 2) && ds->debugAttachment) || ds->deallocate ||
                 EngineDebugSwitch();
    if (!waits) return 1;
    QElement* callee = &ds->rights.calleeQE;
    ProfStopQETimerIfProfiling(callee);
    // Unless the request is queued, nothing would run the QE again.
    return Post(kRequestDebugDisplay, Word(ds), Word(callee)) == noErr ? 0 : 1;
}

// ---- a debugged node ----

int32_t NodeCheck(QElement* qe, int32_t mode, uint32_t a, uint32_t b, int32_t node, int32_t previousNode) {
    if (mode < 0 || mode > 2) {
        DBAssert(kKernelSrc, kNodeCheckModeLine, "NodeCheck: bad mode", kEmptyCtx);
        return 0;
    }
    VIDataSpace* ds = qe->dataSpace;
    uint32_t vi = Word(ds->vi);
    Pending posts;
    bool pauses = false;
    ThMutexLock(ds->rights.rights);
    // Entry 0 is never changed.
    uint8_t* e = DSNode(ds, node);
    // f is a snapshot: the tests below go by the flags as they were on entry, even after the
    // stored byte has been changed.
    uint8_t f = e ? e[kNodeFlagByte] : 0;
    uint8_t* writable = node > 0 ? e : nullptr;
    // Mode 2 marks the previous node as left, a mark mode 0 takes off the node it checks. A pause
    // here depends on the breakpoint flag alone.
    if (mode == 2) {
        if (f & (kNodePauseOnce | kNodePauseMode1 | kNodeProbePause)) {
            if (writable) writable[kNodeFlagByte] &= ~(kNodePauseOnce | kNodeProbePause);
            if (uint8_t* p = previousNode > 0 ? DSNode(ds, previousNode) : nullptr) p[kNodeFlagByte] |= kNodeLeft;
        }
        if (f & kNodeBreakpoint) {
            pauses = true;
            PushPausedQE(ds, qe);
            posts.Add(kRequestStepSuspended, vi);
        }
    } else {
        // The same flag can count in one mode and not in the other: 0x08 gives no reason in mode 0
        // (0x08 & 0x50 is 0) but gives 0x08 in mode 1.
        uint8_t reason = f & (mode == 0 ? kReasonMode0 : kReasonMode1);
        if (mode == 0 && writable) writable[kNodeFlagByte] &= ~kNodeLeft;
        pauses = (f & (kNodeStep | kNodeBreakpoint)) || reason;
        if (f & kNodeBreakpoint) PushPausedQE(ds, qe);
        if ((f & kNodeStep) || reason) {
            const PauseRecord* pr = static_cast<const PauseRecord*>(qe->savedResume);
            // The node reported is the one in the pause record when there is a record and a step
            // flag or a bit of 0x54 is set. With just 0x08 or 0x20 it is the node passed in.
            int32_t at = pr && (f & (kNodeStep | kReasonNodeOfRecord)) ? pr->node : node;
            // A step is reported as 1, and otherwise the bits of 0x54 that were set: f = 0x10
            // gives 0x10.
            uint32_t flag = (f & kNodeStep) ? 1 : (f & kReasonNodeOfRecord);
            posts.Add(kRequestBreakpointHit, vi, reason, static_cast<uint32_t>(at), flag);
            if (writable) writable[kNodeFlagByte] &= ~(kNodePauseOnce | kNodeProbePause);
        } else if (pauses) {
            posts.Add(kRequestStepSuspended, vi);
        }
    }
    // The QE is queued before the mutex is released and before the notices below go out, so
    // whoever acts on a notice finds it already there.
    if (pauses && ds->pausedQueue) ExeQEnqueue(ds->pausedQueue, qe);
    ThMutexUnlock(ds->rights.rights);
    if (posts.n && posts.sub[0] == kRequestStepSuspended) ProfStopQETimerIfProfiling(qe);
    if (pauses) RQVPostPausedAtNode(ds->ownHandle, a, b, qe, f & kNodeBreakpoint, 1);
    posts.PostAll();
    return pauses ? 1 : 0;
}

// ---- requests ----

uint32_t PostOpenSubVIPanel(VIHandle vi, QElement* qe, uint32_t word, Bool32 skip, Bool32* posted) {
    VIDataSpace* ds = qe->dataSpace;
    // Cleared first, so that the early return for a panel already shown reports that nothing was
    // posted.
    if (posted) *posted = 0;
    if (skip && ds->subVIPanelShown) return 0;
    ProfStopQETimerIfProfiling(qe);
    MgErr err = Post(kRequestOpenSubVIPanel, Word(vi), Word(qe), Word(ds), ds->runCounter, word);
    if (posted) *posted = err == noErr;
    return ds->summaryFlags & kSummaryCallerPauses;
}

int32_t PostCloseSubVIPanel(VIHandle vi, QElement* qe) {
    VIDataSpace* ds = qe->dataSpace;
    // 1 means there is nothing to wait for: no panel was shown or opened, or below, the request
    // could not be posted. 0 means that it is queued.
    if (!ds->subVIPanelShown && !ds->panelOpened) return 1;
    ProfStopQETimerIfProfiling(qe);
    return Post(kRequestCloseSubVIPanel, Word(vi), Word(qe), Word(ds), ds->runCounter) == noErr ? 0 : 1;
}

void PostSubVIRunState(VIDataSpace* ds, QElement* caller, int32_t mode) {
    // Set before the update on either path, so that the update sees the new state.
    ds->runningAsSubVI = mode == kSubVIRunStarted ? 1 : 0;
    if (ThIsRootThread()) {
        UpdateSubVIRunState(Word(ds->vi));
        return;
    }
    ProfStopQETimerIfProfiling(caller);
    Post(kRequestSubVIRunState, Word(ds->vi), 0, 0, 0, 0, 1);
}

}  // extern "C"

// ---- the handlers ----

void HandleSubVIEnterNotify(uint32_t dataSpace, uint32_t callingDS, uint32_t node) {
    VIDataSpace* ds = LiveDS(dataSpace);
    VIDataSpace* caller = callingDS ? LiveDS(callingDS) : nullptr;
    // Either data space may have gone since the request was posted. A calling word of 0 means no
    // caller and is passed on, while a nonzero one that matches nothing drops the notice.
    if (!ds || (callingDS && !caller)) return;
    RQVSendSubVIEntered(caller, ds, static_cast<int32_t>(node));
}

void HandleDebugDisplayRequest(uint32_t dataSpace, uint32_t qeWord) {
    VIDataSpace* ds = LiveDS(dataSpace);
    if (!ds) return;
    QElement* qe = nullptr;
    // The QE word is matched against the data space's own QEs too, and a request naming none of
    // them is dropped.
    for (uint32_t i = kTopLevelQEIndex; QElement* q = DSGetQE(ds, i); ++i)
        if (Word(q) == qeWord) qe = q;
    if (!qe) return;
    // The same conditions under which SubVIDebugExit chose to wait, read again now because they
    // may have changed since.
    if ((ds->displayOptions & 1) || ((ds->displayOptions & 2) && ds->debugAttachment)) {
        for (int32_t i = 0; i < ds->dcoCount; ++i)
            if (DCO* d = DSGetDCO(ds, i); d && DCORecord(ds, d)->newForDiagram) CallCProc60(ds, i, nullptr);
    }
    if (ds->deallocate || EngineDebugSwitch()) {
        int64_t size = DSHandleBytes(ds);
        if (ds->typeDesc && *ds->typeDesc && size > 0) {
            DeallocData(*ds->typeDesc, ds, DSBytes(ds) + size, 0);
            // Records that the data is gone; SubVIDebugEnter clears this at the next call.
            ds->dataFreed = 1;
        }
    }
    // SubVIDebugExit left this QE waiting, so it is scheduled even when neither block above had
    // anything to do.
    ScheduleQE(qe);
}

void HandleBreakpointHitRequest(uint32_t vi, uint32_t reason, uint32_t node, uint32_t flag) {
    VIHandle v = LoadedVI(vi);
    VIDataSpace* first = v ? FirstDS(v) : nullptr;
    // The request names the VI, not a data space, so a hit in a clone is reported with the VI's
    // first data space too.
    if (first) RQVSendBreakpointHit(first, reason, static_cast<int32_t>(node), flag);
}

void HandleStepSuspendedRequest(uint32_t vi) {
    if (VIHandle v = LoadedVI(vi); v && FirstDS(v)) RQVSendStepSuspended(v);
}
