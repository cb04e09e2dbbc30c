// The kernel loop and the entry into compiled code: KernelRun, which every
// exec thread and the main thread run; the chunk call; the QE of an index;
// the arrival of an input at a waiting QE; the protected call into
// external code; and the node record and rights-record helpers that the
// kernel's other primitives (dsrights, subvi, runninglist) share.
#pragma once
#include "mgsource/cbslots.h"
#include "qvsource/exec/execlayout.h"

// The record of the diagram node a QE runs or calls from, as compiled code
// lays it out (also the call record and the clump record).
struct NodeRecord {
    void* profTimes;     // the node's timer record while profiling, else 0
    VIHandle calleeVI;   // 0 for a call by reference until resolved
    NodeRecord* nextCall;
    uint32_t flags;      // kNodeWaitsForRights, kNodeSkipIfBusy; upper 16 bits: debug options
    uint32_t refKey;     // the call-by-reference key
    int32_t nodeIndex;
    uint32_t byReference;  // non-zero for a call by reference
};
static_assert(sizeof(NodeRecord) == 28);
static_assert(offsetof(NodeRecord, calleeVI) == 4 && offsetof(NodeRecord, nextCall) == 8 &&
              offsetof(NodeRecord, flags) == 12 && offsetof(NodeRecord, refKey) == 16 &&
              offsetof(NodeRecord, nodeIndex) == 20 && offsetof(NodeRecord, byReference) == 24);

inline NodeRecord* NodeOf(const QElement* qe) { return static_cast<NodeRecord*>(qe->nodeRecord); }
// The data space whose rights record this is.
inline VIDataSpace* RightsDataSpace(DSRights* v) {
    return reinterpret_cast<VIDataSpace*>(reinterpret_cast<uint8_t*>(v) - offsetof(VIDataSpace, rights));
}

extern "C" {

// Index 1: the top-level QE; 2: the callee QE of the rights record; 3 and
// up: the clump QEs; null for 0 and past the clumps. A QE found whose own
// index differs is an internal fault.
QElement* DSGetQE(VIDataSpace* ds, uint32_t index);

// Enters a compiled chunk at code: EAX = QE, EBP = data space, the stack
// arguments (QE, 1, 0, data space), DF clear. The chunk may change every
// register and return with `ret` or `ret 16`; EBP, EBX, ESI, EDI and ESP
// come back. Returns what the chunk returns (its resume address, 0 when
// done). Calls nest: a chunk may call a routine that calls CallChunk.
uint32_t CallChunk(const void* code, QElement* qe, VIDataSpace* ds);

// Callback slot 693: routine(base), cdecl, inside a frame that turns a
// processor exception into 1097 (the thread survives; the floating-point
// unit is set up again). The QE at base + offset names the context whose
// external-call flag is set for the call.
MgErr CallExternalProtected(void (*routine)(void* base), void* base, int32_t offset);

// Runs the context's QEs: blocking (exec threads, synchronous runs) until
// the context's keep-running flag is cleared; not blocking (the main
// thread's idle step) until its queue is empty or main-loop events wait.
// Always 0.
int32_t KernelRun(ExecContext* context, Bool32 blocking);

// Callback slot 421: one input has arrived at the target QE. 1 when this
// made it ready (then, with `schedule`, it is queued: on its data space's
// callee queue for system -1, else on the serving queue of its priority in
// that system; without, it takes the current QE's place on its context),
// 0 while it still waits. The count is not reset: the code sets it before
// each use.
int32_t InputArrived(QElement* target, int32_t system, Bool32 schedule, QElement* current);

}  // extern "C"

// Clears the node's waits-for-rights bit and queues the QE on its home
// context's queue (ScheduleQE when it has none).
void ClearParked(QElement* qe);
void QueueAtHome(QElement* qe);

// QEs to queue once a mutex is released, chained through their next fields
// (a QE taken out of a list has none).
struct QEChain {
    QElement* head = nullptr;
    QElement* tail = nullptr;
    void Add(QElement* qe) {
        qe->next = nullptr;
        if (tail)
            tail->next = qe;
        else
            head = qe;
        tail = qe;
    }
    void QueueAllAtHome() {
        for (QElement* qe = head; qe;) {
            QElement* next = qe->next;
            qe->next = nullptr;
            QueueAtHome(qe);
            qe = next;
        }
    }
};

// The kernel family's callback slots (419-422, 424, 425, 432-434).
extern const CallbackSlot kKernelSlots[];
extern const int32_t kKernelSlotCount;
