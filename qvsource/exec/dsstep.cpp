// The data-space step procedure (see dsstep.h): one function per step and
// a driver that picks it by the QE's step byte.
#include "qvsource/exec/dsstep.h"

#include <cstring>

#include "mgsource/diag.h"
#include "mgsource/threads.h"
#include "qvsource/exec/dcocopy.h"
#include "qvsource/exec/dsdebug.h"
#include "qvsource/exec/dsexec.h"
#include "qvsource/exec/dsprocs.h"
#include "qvsource/exec/exec.h"
#include "qvsource/exec/kernel.h"
#include "qvsource/exec/kernelhooks.h"
#include "qvsource/exec/pausedqe.h"
#include "qvsource/exec/profhooks.h"
#include "qvsource/exec/runrequests.h"
#include "qvsource/host/panelhooks.h"

namespace {

constexpr char kSrc[] = "exec";

// QE states the steps set.
constexpr uint8_t kQERunning = 1;
// NodeError stores this when the data space is not a subroutine, together with the address the QE
// resumes at.
constexpr uint8_t kQESkipped = 2;  // a node error outside a subroutine call
constexpr uint8_t kQEWaitsPanelOpen = 3;
constexpr uint8_t kQEWaitsPanelClose = 4;
// NodeError stores this in the subroutine caller's QE, since the subroutine's code itself carries
// on.
constexpr uint8_t kQEChainError = 5;
// ProbeRunEnd stores this in the waiting QE. NodeProbesDone turns it back into kQERunning and
// marks the node.
constexpr uint8_t kQEProbePause = 7;

// The pause kind that leaves no panel mark.
constexpr int32_t kPauseNoPanelMark = 2;
constexpr uint32_t kClumpBreakpointMark = 0x200000;
constexpr uint8_t kNodeProbeAskedPause = 0x20;
constexpr uint8_t kNoticeRefreshAll = 0x04;
constexpr uint32_t kLinkedRunMark = 0xFFFF;
// The connector of a probe VI's pause request.
constexpr int32_t kProbePauseConnector = 2;

// What every step works on.
struct Step {
    VIDataSpace* ds;
    QElement* qe;
    // Null when OwnQE rejects the QE and in TransferOutputDCOs, so the steps test it before use.
    ExecContext* c;
    ThMutex* m;
    uint8_t from;  // the step byte the call came with
};

// Holds the data space's mutex for one scope. The steps close that scope before they enter
// compiled code, post a request or report an error, so none of these runs with the mutex held by
// the step.
class Locked {
  public:
    explicit Locked(const Step& s) : m_(s.m) { ThMutexLock(m_); }
    ~Locked() { ThMutexUnlock(m_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

  private:
    ThMutex* m_;
};

void Report(int32_t line, const char* text) {
    DevAssertSite site(kSrc, line, kEmptyCtx, 0);
    DevAssert(&site, "%s", text);
}

// Accepts the two QEs embedded in the data space and the elements of its clump table. The last
// comparison requires qe to be the start of an element, not merely an address within the table's
// range.
bool OwnQE(VIDataSpace* ds, QElement* qe) {
    if (!qe || qe->dataSpace != ds) return false;
    if (qe == &ds->topQE || qe == &ds->rights.calleeQE) return true;
    if (!ds->clumps || ds->clumpCount <= 0) return false;
    int64_t i = qe - ds->clumps;
    return i >= 0 && i < ds->clumpCount && &ds->clumps[i] == qe;
}

// Enters code with the context's current QE and the data space.
uint32_t Enter(const Step& s, void* code, VIDataSpace* ds) {
    // A context without a current QE falls back to the step's own QE. The data space is a separate
    // argument because LinkedRunStart enters the linked one with a QE of its own.
    QElement* current = s.c && s.c->currentQE ? s.c->currentQE : s.qe;
    return CallChunk(code, current, ds);
}

void* CodeStart(VIDataSpace* ds) { return ds->cprocs ? ds->cprocs->codeStart : nullptr; }

// The dco's index goes in negated, so dco 7 is reported as -7.
void ReportAtDCO(VIDataSpace* ds, int32_t index, MgErr err) { ReportNodeError(ds, -index, err, ds->vi); }

// Leaves the QE at step 16, for which DSStepProc answers kStepDone2 when the QE comes back. The
// report follows once the mutex is released.
void FailTransfer(const Step& s, int32_t index, MgErr err) {
    {
        Locked l(s);
        s.qe->step = 16;
    }
    ReportAtDCO(s.ds, index, err);
}

// Turns a dco pointer from DSListDCO back into its index in the dco table, which CallCProc56,
// CallCProc60 and FailTransfer take.
int32_t IndexOf(VIDataSpace* ds, const DCO* d) {
    return static_cast<int32_t>(d - reinterpret_cast<DCO*>(DSBytes(ds) + ds->dcoOffset));
}

// The pause record of a QE stopped at a node: inside the data space past
// its header when the data space's size is known.
PauseRecord* PauseOf(const Step& s) {
    auto* pr = static_cast<PauseRecord*>(s.qe->savedResume);
    int64_t size = DSHandleBytes(s.ds);
    int64_t at = reinterpret_cast<uint8_t*>(pr) - DSBytes(s.ds);
    // A size of 0 means unknown and leaves only the null test. The end is summed in 64 bits so
    // that it cannot wrap before the comparison. Callers answer null with kStepYield.
    if (!pr || (size && (at < kDataSpaceHeaderSize || at + int64_t{sizeof(PauseRecord)} > size))) {
        Report(__LINE__, "DSStepProc: no pause record");
        return nullptr;
    }
    return pr;
}

// Resume and NodeError return a code address in the same 32-bit value that otherwise holds a kStep
// result.
uint32_t Address(void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// ---- the top-level QE ----

uint32_t RunEnd(const Step& s) {
    {
        // The QE is disarmed and put to rest before the run's end is posted, so the handler of
        // that request does not find it still running.
        Locked l(s);
        s.qe->armed = 0;
        s.qe->state = 0;
    }
    PostTopLevelRunEnd(s.ds->ownHandle);
    return kStepYield;
}

// Ends a run that a call record may be waiting for. The word at byte 44 of the record says whether
// there is a waiter; without a record or with 0 there, this is an ordinary RunEnd.
uint32_t LinkedRunEnd(const Step& s) {
    uint8_t* call = static_cast<uint8_t*>(s.ds->waitingCallRecord);
    int32_t waits = 0;
    if (call) memcpy(&waits, call + 44, 4);
    if (!waits) return RunEnd(s);
    ProfStopQETimerIfProfiling(s.qe);
    {
        Locked l(s);
        // The completion word at byte 40 becomes 2 after a normal end and 4 when the QE was armed.
        // In the armed case both embedded QEs are disarmed too.
        int32_t completion = 2;
        if (s.qe->armed) {
            completion = 4;
            s.ds->topQE.armed = 0;
            s.ds->rights.calleeQE.armed = 0;
            s.ds->rights.calleeQE.state = 0;
        }
        memcpy(call + 40, &completion, 4);
        s.ds->topQE.state = 0;
    }
    // Stops the context's loop if it is running this very QE synchronously. The release store
    // makes the completion word written above visible to a thread that reads the flag with
    // acquire.
    if (s.c && s.c->syncTopQE == s.qe) __atomic_store_n(&s.c->keepRunning, 0, __ATOMIC_RELEASE);
    return kStepYield;
}

// Prepares the dcos for a new run and enters the VI's code. An armed QE, or a VI without code,
// goes straight to RunEnd.
uint32_t RunStart(const Step& s) {
    VIDataSpace* ds = s.ds;
    if (s.qe->armed) return RunEnd(s);
    {
        Locked l(s);
        int32_t n = 0;
        const uint32_t* list = DSList(ds, 5, &n);
        for (int32_t i = 0; i < n; ++i)
            if (DCO* d = DSListDCO(ds, ListEntry(list, i))) DCOPointSlotAtCopy4(ds, d);
        list = DSList(ds, 4, &n);
        // Dcos of list 4 that alias a terminal keep their slot as it is; the others are pointed at
        // copy 4, as all of list 5 were.
        for (int32_t i = 0; i < n; ++i)
            if (DCO* d = DSListDCO(ds, ListEntry(list, i)); d && !(d->terminal & kDCOAliases)) DCOPointSlotAtCopy4(ds, d);
        list = DSList(ds, 3, &n);
        // TransferOutputDCOs later skips the dcos with this mark, so marks left from the previous
        // run must go first.
        for (int32_t i = 0; i < n; ++i)
            if (DCO* d = DSListDCO(ds, ListEntry(list, i))) DCORecord(ds, d)->readThisRun = 0;
        ds->panelLive = 1;
        ds->panelFlags = ds->entryRun = ds->callOptions = 0;
        s.qe->state = kQERunning;
        // Stored before the code is entered: when the QE next reaches DSStepProc, step 5 leads to
        // RunEnd.
        s.qe->step = 5;
        s.qe->homeContext = s.c;
        if (auto* p = static_cast<ParamTable*>(ds->paramTable)) p->runWord = 0;
    }
    void* code = CodeStart(ds);
    return code ? Enter(s, code, ds) : RunEnd(s);
}

// Runs the linked data space's code under this data space's QE, after pointing the QE's own
// parameter entries at the linked one's values.
uint32_t LinkedRunStart(const Step& s) {
    VIDataSpace* ds = s.ds;
    VIDataSpace* linked = ds->linkedDS ? *ds->linkedDS : nullptr;
    if (s.qe->armed || !linked) return LinkedRunEnd(s);
    {
        Locked l(s);
        int32_t mine = 0, theirs = 0, n = 0;
        ParamTable* own = DSParamTable(ds, &mine);
        ParamTable* other = DSParamTable(linked, &theirs);
        const uint32_t* list6 = DSList(linked, 6, &n);
        for (int32_t i = 0; own && other && i < n; ++i) {
            uint32_t k = ListEntry(list6, i);
            // The connector must exist in both tables. Comparing in 64 bits keeps a huge unsigned
            // k from turning negative and passing. Entries without the unaliased-input mark keep
            // their address.
            if (int64_t{k} >= mine || int64_t{k} >= theirs || !(own->entries[k].size & kParamUnaliasedIn)) continue;
            // The new address lies just behind the other entry's value: an entry at address 1000
            // whose size bits are 8 gives 1008.
            own->entries[k].address =
                static_cast<uint8_t*>(other->entries[k].address) + (other->entries[k].size & kParamSizeMask);
        }
        if (own) own->runWord |= kLinkedRunMark;
        s.qe->state = kQERunning;
        s.qe->step = 6;
        s.qe->homeContext = s.c;
    }
    void* code = CodeStart(linked);
    return code ? Enter(s, code, linked) : LinkedRunEnd(s);
}

// Ends a probe VI's run and releases the QE that waits for it, if there is one.
uint32_t ProbeRunEnd(const Step& s) {
    VIDataSpace* ds = s.ds;
    QElement* waiter;
    {
        Locked l(s);
        s.qe->armed = 0;
        s.qe->state = 0;
        // Taking the waiter and clearing the field under one lock means a waiter is counted down
        // once for this run.
        waiter = ds->probeWaiter;
        ds->probeWaiter = nullptr;
    }
    ProfStopQETimerIfProfiling(s.qe);
    if (!waiter) return kStepYield;
    int32_t n = 0;
    ParamTable* p = DSParamTable(ds, &n);
    // A nonzero byte in the pause connector asks the waiter to pause. This is stored before the
    // countdown, because after it the waiter may already be running.
    if (p && n > kProbePauseConnector && p->entries[kProbePauseConnector].address &&
        *static_cast<uint8_t*>(p->entries[kProbePauseConnector].address))
        waiter->state = kQEProbePause;
    PointProbeParams(ds, 0);
    // Several probes can share one waiter. With a count of 3, the first two to finish merely lower
    // it and the third brings it to 0 and schedules the waiter.
    if (__atomic_sub_fetch(&waiter->probeWaitCount, 1, __ATOMIC_ACQ_REL) == 0) ScheduleQE(waiter);
    return kStepYield;
}

// Like RunStart, but the run word is set to the mark, the parameter table becomes the QE's node
// record, and step 24 leads to ProbeRunEnd.
uint32_t ProbeRunStart(const Step& s) {
    VIDataSpace* ds = s.ds;
    if (s.qe->armed) return ProbeRunEnd(s);
    {
        Locked l(s);
        auto* p = static_cast<ParamTable*>(ds->paramTable);
        if (p) p->runWord = kLinkedRunMark;
        s.qe->step = 24;
        s.qe->state = kQERunning;
        s.qe->nodeRecord = p;
        s.qe->homeContext = s.c;
    }
    void* code = CodeStart(ds);
    return code ? Enter(s, code, ds) : ProbeRunEnd(s);
}

// ---- the entry QE ----

// Writes list n's dcos (n 1 and 2); false after a failure, which stops the
// list.
bool WriteList(const Step& s, int32_t n) {
    VIDataSpace* ds = s.ds;
    int32_t count = 0;
    const uint32_t* list = DSList(ds, n, &count);
    for (int32_t i = 0; i < count; ++i) {
        DCO* d = DSListDCO(ds, ListEntry(list, i));
        if (!d) continue;
        int32_t index = IndexOf(ds, d);
        // Without a live panel the dcos of list 2 are not written; their new-for-diagram mark is
        // dropped instead.
        if (n == 2 && !ds->panelLive) {
            DCORecord(ds, d)->newForDiagram = 0;
            continue;
        }
        if (MgErr err = CallCProc56(ds, index, nullptr); err != noErr) {
            FailTransfer(s, index, err);
            return false;
        }
    }
    return true;
}

uint32_t EntryPanelOpen(const Step& s, bool fromStep8);

// Step 8 writes lists 1 and 2 and goes on to the panel's opening; step 20 writes list 1 and is
// finished with kStepDone1.
uint32_t EntryPanelWrites(const Step& s, uint8_t step) {
    VIDataSpace* ds = s.ds;
    if (!ds->callOptions) Report(__LINE__, "DSStepProc: a subVI's panel transfer without its call options");
    WriteList(s, 1);
    if (step == 8) WriteList(s, 2);
    {
        Locked l(s);
        int32_t n = 0;
        const uint32_t* list = DSList(ds, 3, &n);
        for (int32_t i = 0; i < n; ++i)
            if (DCO* d = DSListDCO(ds, ListEntry(list, i))) DCORecord(ds, d)->readThisRun = 0;
    }
    return step == 20 ? kStepDone1 : EntryPanelOpen(s, true);
}

// Decides whether a subVI's entry must first go through the update queue: either SubVIDebugEnter
// asks for it or a dco of list 7 has a value new for the panel. Otherwise the panel writes follow
// at once.
uint32_t EntryEnter(const Step& s) {
    VIDataSpace* ds = s.ds;
    bool waits = SubVIDebugEnter(ds) != 0;
    int32_t n = 0;
    const uint32_t* list = DSList(ds, 7, &n);
    for (int32_t i = 0; !waits && i < n; ++i)
        if (DCO* d = DSListDCO(ds, ListEntry(list, i)); d && DCORecord(ds, d)->newForPanel) waits = true;
    if (!waits) return EntryPanelWrites(s, 8);
    {
        Locked l(s);
        // Step 8 must be in place before the QE is queued, so that it continues with the panel
        // writes.
        s.qe->step = 8;
    }
    // The update queue may run the QE at once: nothing is touched after.
    FPEnqueueUpdate(ds, Address(s.qe), 0, kUQRescheduleQE);
    return kStepYield;
}

// Last step of the entry. With an entry run set, the QE will resume at the header's alternative
// entry, and that address is stored before the finish request is posted.
uint32_t EntryFinish(const Step& s) {
    VIDataSpace* ds = s.ds;
    if (s.qe->armed && !ds->startedWithoutQE) return kStepDone2;
    if (!ds->entryRun) return kStepDone1;
    DSProcHeader* h = DSProcHeaderOf(ds);
    s.qe->resume = h ? DSCodeAt(ds, h->altEntry) : nullptr;
    PostDSFinishRequest(ds);
    return kStepYield;
}

uint32_t EntryPanelOpen(const Step& s, bool fromStep8) {
    VIDataSpace* ds = s.ds;
    if (s.qe->armed && !ds->startedWithoutQE) return kStepDone2;
    // With neither panel flags nor an entry run there is nothing to open or finish.
    if (!ds->panelFlags && !ds->entryRun) return kStepDone1;
    uint8_t old, oldState;
    {
        Locked l(s);
        old = ds->panelFlags;
        oldState = s.qe->state;
        // Only bit 0x02 survives here, while bit 0x08 goes to the request as an argument. Old
        // flags of 0x0A leave 0x02 and pass 1.
        ds->panelFlags = old & 0x02;
        // State and step are set before the request is posted, so a QE that is rescheduled at once
        // already continues at EntryFinish.
        s.qe->state = kQEWaitsPanelOpen;
        s.qe->step = 10;
    }
    Bool32 posted = 0;
    uint32_t r = PostOpenSubVIPanel(ds->vi, s.qe, (old >> 3) & 1, fromStep8, &posted);
    if (posted) {
        ds->panelFlags = static_cast<uint8_t>(r);
        return kStepYield;
    }
    // Nothing will run the QE again: it goes on.
    {
        Locked l(s);
        ds->panelFlags = static_cast<uint8_t>(r);
        s.qe->state = oldState;
    }
    return EntryFinish(s);
}

uint32_t EntryPanelClose(const Step& s) {
    if (s.qe->armed) return kStepDone2;
    VIDataSpace* ds = s.ds;
    uint8_t oldState;
    {
        Locked l(s);
        // Step 12 makes a QE that comes back after the close return kStepDone3, the same result as
        // when nothing is posted.
        s.qe->step = 12;
        // With no panel to close nothing is posted: the QE goes on as it is.
        if (!ds->subVIPanelShown && !ds->panelOpened) return kStepDone3;
        oldState = s.qe->state;
        s.qe->state = kQEWaitsPanelClose;
    }
    // A result of 0 means the QE now waits for the close. Otherwise its former state is put back
    // and it continues immediately.
    if (PostCloseSubVIPanel(ds->vi, s.qe) == 0) return kStepYield;
    Locked l(s);
    s.qe->state = oldState;
    return kStepDone3;
}

// At step 13 a failed transfer yields, and FailTransfer's step 16 decides what the QE does next.
// Step 14 also passes through the debug exit when a notice is left.
uint32_t EntryOutputs(const Step& s, uint8_t step) {
    MgErr err = TransferOutputDCOs(s.ds, s.qe);
    if (step == 13) return err == noErr ? kStepDone4 : kStepYield;
    // TransferOutputDCOs clears the refresh bit, so a notice of just 0x04 counts as none here.
    if (!s.ds->notice) return kStepDone4;
    {
        Locked l(s);
        s.qe->step = 15;
    }
    return SubVIDebugExit(s.ds) ? kStepDone4 : kStepYield;
}

// ---- QEs stopped at a node ----

uint32_t Resume(const Step& s, int32_t offset) {
    Locked l(s);
    void* at = DSCodeAt(s.ds, offset);
    // The pause record is finished with: callers read the offset from it beforehand, and PauseOf
    // would now find null. The address is both stored in the QE and returned.
    s.qe->savedResume = nullptr;
    s.qe->step = 4;
    s.qe->resume = at;
    return Address(at);
}

uint32_t NodePauseResume(const Step& s) {
    PauseRecord* pr = PauseOf(s);
    if (!pr) return kStepYield;
    // An armed QE leaves the node by the record's alternative code offset instead of the normal
    // one.
    return Resume(s, s.qe->armed ? pr->alternative : pr->resume);
}

// Sets the breakpoint mark on the clump record named by an offset from the file's code. Unlike
// PauseOf it does nothing when the size is unknown. The offset must be 4-aligned because the flags
// are changed atomically.
void MarkClumpRecord(const Step& s, const PauseRecord* pr) {
    int64_t size = DSHandleBytes(s.ds);
    int64_t at = pr->clumpRecord;
    if (!size || at < kDataSpaceHeaderSize || at + int64_t{sizeof(NodeRecord)} > size || at % 4) return;
    auto* rec = reinterpret_cast<NodeRecord*>(DSBytes(s.ds) + at);
    __atomic_or_fetch(&rec->flags, kClumpBreakpointMark, __ATOMIC_RELAXED);
}

// Offers the stop to NodeCheck. A nonzero answer keeps the QE waiting; zero lets the code go on at
// once.
uint32_t NodePause(const Step& s) {
    PauseRecord* pr = PauseOf(s);
    if (!pr) return kStepYield;
    if (pr->kind != kPauseNoPanelMark && pr->flagNode != 0) {
        uint8_t* e = DSNode(s.ds, pr->flagNode);
        if (e && (e[kNodeFlagByte] & (kNodeStep | kNodeBreakpoint))) MarkClumpRecord(s, pr);
    }
    {
        Locked l(s);
        if (uint32_t* entry = GetQEPauseRec(s.qe)) {
            entry[1] = pr->pauseWord2;
            entry[2] = pr->pauseWord3;
        }
        // Set before NodeCheck, so a QE that it holds comes back to NodePauseResume.
        s.qe->step = 18;
    }
    if (NodeCheck(s.qe, pr->kind, static_cast<uint32_t>(pr->firstSignal), static_cast<uint32_t>(pr->signalCount),
                  pr->node, pr->argument))
        return kStepYield;
    return Resume(s, pr->resume);
}

// Runs a node's probes before its pause check. If no probes are wanted or RunProbesAtNode returns
// 0, the pause check follows directly.
uint32_t NodeProbes(const Step& s) {
    PauseRecord* pr = PauseOf(s);
    if (!pr) return kStepYield;
    uint8_t* e = DSNode(s.ds, pr->node);
    if (pr->kind && e && e[kNodeProbeByte]) {
        {
            Locked l(s);
            // Set before the probes start, because the last one to finish schedules this QE, which
            // must then arrive at NodeProbesDone.
            s.qe->step = 21;
        }
        if (RunProbesAtNode(pr->firstSignal, pr->signalCount, s.ds->ownHandle, s.qe)) return kStepYield;
    }
    return NodePause(s);
}

uint32_t NodeProbesDone(const Step& s) {
    if (s.qe->armed) return NodePauseResume(s);
    PauseRecord* pr = PauseOf(s);
    if (!pr) return kStepYield;
    {
        Locked l(s);
        // A probe asked for a pause. The request moves from the QE's state to the node's flag byte
        // before NodePause runs, and the QE counts as running again.
        if (s.qe->state == kQEProbePause) {
            s.qe->state = kQERunning;
            if (uint8_t* e = DSNode(s.ds, pr->node)) e[kNodeFlagByte] |= kNodeProbeAskedPause;
        }
    }
    return NodePause(s);
}

uint32_t NodeError(const Step& s) {
    PauseRecord* pr = PauseOf(s);
    if (!pr) return kStepYield;
    // In this step the record's alternative field is an error code, not a code offset. When it is
    // 0 the context's error word is used, or 0 without a context.
    MgErr err = pr->alternative ? pr->alternative : (s.c ? s.c->errorWord : 0);
    void* at = DSCodeAt(s.ds, pr->resume);
    uint32_t result;
    {
        Locked l(s);
        // A subroutine does not yield on an error: its caller's QE is marked and the code
        // continues at the returned address. Otherwise the QE yields with that address as its
        // resume point.
        if (s.ds->subroutine) {
            if (s.c && s.c->subroutineCaller) s.c->subroutineCaller->state = kQEChainError;
            result = Address(at);
        } else {
            s.qe->state = kQESkipped;
            s.qe->resume = at;
            result = kStepYield;
        }
    }
    ReportNodeError(s.ds, pr->kind, err, s.ds->vi);
    return result;
}

}  // namespace

extern "C" {

// Looks the step procedure up in the data space's own table, so the VI decides which one runs. A
// missing data space, table or entry yields.
uint32_t DSStepStub(QElement* qe, int32_t, int32_t, VIDataSpace* ds) {
    CProcStep step = ds && ds->cprocs ? reinterpret_cast<CProcStep>(ds->cprocs->step) : nullptr;
    return step ? step(ds, qe) : kStepYield;
}

// Runs one step for the QE. The steps store the next step byte themselves, so a QE that yields
// continues here later where it left off; subVI entry, for example, goes from 7 through 8 and 10.
uint32_t DSStepProc(VIDataSpace* ds, QElement* qe) {
    if (!ds) return kStepYield;
    // The step byte starts as 1, so a QE that OwnQE rejects is reported below and nothing is read
    // from its step.
    Step s{ds, qe, nullptr, ds->rights.rights, 1};
    if (OwnQE(ds, qe)) {
        s.from = qe->step;
        // A QE bound to a context uses that one even when another is current.
        s.c = qe->boundContext ? qe->boundContext : GetCurrentEC();
    }
    switch (s.from) {
        case 0: return RunStart(s);
        case 2: return LinkedRunStart(s);
        case 5: return RunEnd(s);
        case 6: return LinkedRunEnd(s);
        case 7: return EntryEnter(s);
        case 8:
        case 20: return EntryPanelWrites(s, s.from);
        case 9: return EntryPanelOpen(s, false);
        case 10: return EntryFinish(s);
        case 11: return EntryPanelClose(s);
        case 12: return kStepDone3;
        case 13:
        case 14: return EntryOutputs(s, s.from);
        case 15: return kStepDone4;
        case 16: return kStepDone2;
        case 17: return NodeProbes(s);
        case 18: return NodePauseResume(s);
        case 19: return NodeError(s);
        case 21: return NodeProbesDone(s);
        case 22: return NodePause(s);
        case 23: return ProbeRunStart(s);
        case 24: return ProbeRunEnd(s);
        // Step 4 is what Resume leaves behind for a QE that is back in its code, so it is not
        // expected here. The message depends on the QE's data space pointer alone.
        case 1:
        case 3:
        case 4:
            Report(__LINE__, qe && qe->dataSpace == ds ? "DSStepProc: not a step" : "DSStepProc: a QE of another data space");
            return kStepYield;
        default: return kStepYield;
    }
}

// Refreshes the dcos that are new for the diagram, then transfers the rest of list 3 from their
// slots. The first error stops everything and is returned, with the QE at step 16; qe must
// therefore not be null.
MgErr TransferOutputDCOs(VIDataSpace* ds, QElement* qe) {
    Step s{ds, qe, nullptr, ds->rights.rights, 0};
    if (ds->notice & kNoticeRefreshAll) {
        // Cleared before the loop, so the request is used up even if a dco fails.
        ds->notice &= ~kNoticeRefreshAll;
        for (int32_t i = 0; i < ds->dcoCount; ++i) {
            DCO* d = DSGetDCO(ds, i);
            DCOTransferRecord* r = d ? DCORecord(ds, d) : nullptr;
            if (!r || !d->refreshAtAlt || !r->newForDiagram) continue;
            if (MgErr err = CallCProc60(ds, i, nullptr); err != noErr) {
                FailTransfer(s, i, err);
                return err;
            }
            // Keeps the list 3 pass below from transferring the slot's value for a dco that was
            // just refreshed.
            r->readThisRun = 1;
        }
    } else {
        DSProcHeader* h = DSProcHeaderOf(ds);
        int32_t n = 0;
        const uint32_t* list = DSList(ds, 4, &n);
        // Only the leading entries of list 4 are refreshed: with 10 entries and a header value of
        // 4, the first 4. Without a header the whole list is looked at. Entries lacking the flag
        // are passed over.
        int32_t refreshed = h && h->list4Refreshed < n ? h->list4Refreshed : n;
        for (int32_t i = 0; i < refreshed; ++i) {
            DCO* d = (ListEntry(list, i) & kListEntryFlag) ? DSListDCO(ds, ListEntry(list, i)) : nullptr;
            if (!d || !DCORecord(ds, d)->newForDiagram) continue;
            int32_t index = IndexOf(ds, d);
            if (MgErr err = CallCProc60(ds, index, nullptr); err != noErr) {
                FailTransfer(s, index, err);
                return err;
            }
            DCORecord(ds, d)->readThisRun = 1;
        }
    }
    int32_t n = 0;
    const uint32_t* list = DSList(ds, 3, &n);
    for (int32_t i = 0; i < n; ++i) {
        DCO* d = DSListDCO(ds, ListEntry(list, i));
        if (!d || DCORecord(ds, d)->readThisRun) continue;
        void* value = DCOSlotValue(ds, d);
        if (!value) continue;
        int32_t index = IndexOf(ds, d);
        MgErr err = DCOCopyValue(ds, d, DCOCopyAt(ds, d, 1), value);
        // A flagged entry is written through CallCProc56 regardless. An unflagged one is written
        // just when the data space is not a subroutine and its panel is live; otherwise the value
        // copy is enough.
        if (err == noErr && ((ListEntry(list, i) & kListEntryFlag) || (!ds->subroutine && ds->panelLive)))
            err = CallCProc56(ds, index, nullptr);
        if (err != noErr) {
            FailTransfer(s, index, err);
            return err;
        }
    }
    return noErr;
}

}  // extern "C"
