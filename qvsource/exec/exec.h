// The execution engine's start-up and shutdown and its engine-wide state:
// the multithreaded switch, the settings the start-up reads, the run-queue
// array and the context table, the UI-in-kernel and reset-slices flags, the
// five engine mutexes and the profile-lock depth; and the operations every
// part of the engine uses to place a QE on a run queue and to find the
// calling thread's context.
#pragma once
#include "mgsource/exporttab.h"
#include "mgsource/mgtypes.h"
#include "qvsource/exec/execlayout.h"

struct PrEQ;
struct ThMutex;

// Settings keys read by the engine's start-up.
constexpr char kCfgResettingDlgDelay[] = "resettingDlgDelay";  // default 1100, kept only
constexpr char kCfgDSHAllocCode[] = "DSH_AllocCode";      // default 1
constexpr char kCfgCheckQElements[] = "checkQElements";  // default 0
constexpr char kCfgUseOldData[] = "useOldData";            // default 1
constexpr char kCfgUseOldDataOnArrays[] = "useOldDataOnArrays";  // default 1
constexpr char kCfgFPUpdateRate[] = "FPUpdateRate";        // default 10
// The numbered key of the global exec-thread count per row; row r's own
// count is key kExecThreadsKey + r (rows 1..25).
constexpr int32_t kExecThreadsKey = 139;

// The values the start-up read (the defaults before it runs).
struct ExecSettings {
    int32_t resettingDlgDelay;
    int32_t useOldData;
    int32_t useOldDataOnArrays;
    int32_t fpUpdateRate;
    int32_t globalThreadCount;  // key 139 as read: -1 for "use the processor count"
};
const ExecSettings* ExecGetSettings();

// Off until the start-up creates the threads; while off no mutex or event
// is made and every queue operation runs unlocked.
Bool32 ExecMultithreaded();
void ExecSetMultithreaded(Bool32 on);
// QEs given to ExeQRemove and EnqueueOnRow are validated with QEValid while on.
Bool32 ExecCheckQElements();
void ExecSetCheckQElements(Bool32 on);
// Code blocks and code handles are FakeHandles while on. The application
// zone is not executable here, so code always goes to FakeHandles; the
// setting is kept for what reads it.
Bool32 ExecDSHAllocCode();
void ExecSetDSHAllocCode(Bool32 on);
// Set once InitExec has finished every step; the tick does nothing before.
Bool32 ExecInitialised();

// The run-queue array: the standard queues (those that own threads) first,
// then the foreign-thread queues. Set by the start-up, cleared by the
// shutdown (null, 0).
void ExecSetRunQueues(PrEQ** queues, int32_t standardCount);
PrEQ** ExecRunQueues();
int32_t ExecStandardQueueCount();
// The context table: context 0 is the main thread's, then the exec threads'
// contexts row by row, then the 64 foreign contexts. Null, 0 outside
// start-up and shutdown.
void ExecSetContexts(ExecContext** contexts, int32_t count);
ExecContext** ExecContexts();
int32_t ExecContextCount();

// 1 while the main thread runs the kernel loop.
Bool32 ExecUIInKernel();
void ExecSetUIInKernel(Bool32 on);
// Set by a reset: the next tick sets every context's time slice to 0.
void ExecRequestSliceReset();
// The tick's side: clears the flag; 1 when it was set.
Bool32 ExecTakeSliceReset();

// The value the main thread's kernel pass reloads the main loop's event
// countdown with. The idle step sets it; start-up forces it to 0 (check
// after every chunk) when the tick thread did not start.
uint32_t ExecEventCheckReload();
void ExecSetEventCheckReload(uint32_t ticks);

// The engine mutexes, made by InitExec and destroyed by FinishExec (null
// outside): the building and dismantling of the queue and context tables;
// the clean-up table; purges; profiling; batched front-panel updates.
extern ThMutex* gExecSystemRights;
extern ThMutex* gCleanTblMutex;
extern ThMutex* gPurgeMutex;
extern ThMutex* gProfileMutex;
extern ThMutex* gBatchDCOUpdatesMutex;

extern "C" {

// Start-up: reads the settings and thread counts, makes the run queues,
// contexts, foreign pool and engine mutexes and starts the tick. A failing
// step undoes everything through FinishExec and returns its error (2 when
// out of memory). Exec threads start later, on demand.
MgErr InitExec(void);
// Shutdown (engine exit or a failed InitExec): stops the tick, stops and
// destroys the exec threads (a thread still in its loop after about 3 s is
// reported and given up) and frees everything InitExec made.
void FinishExec(void);

// Fills a context: tag, queue, row word, its system, priority; no QE, no
// thread, time slice 0. The main thread's context (row 0) also has its
// time-slice word counted down by the tick thread.
void InitExecContext(ExecContext* context, PrEQ* queue, uint32_t rowWord, int32_t priority);

// Callback slot 420: makes a QE runnable on its bound context's queue, or
// when unbound on the serving queue of its data space's row (for "same as
// caller", of its effective priority in the standard system).
void ScheduleQE(QElement* qe);
// Callback slot 424: onto the serving queue of the row (low 16 bits of the
// row word), after stopping the QE's profile timer. An invalid QE (with
// "checkQElements" on) or a row without a queue is an internal fault.
void EnqueueOnRow(int32_t row, QElement* qe);

// The calling thread's context; before the engine is multithreaded the
// first context; null without one.
ExecContext* GetCurrentEC(void);
// 1 when the caller's context has row 0.
Bool32 IsUIExecContext(void);
// 1 on an exec thread, or on the main thread while it runs the kernel loop.
Bool32 InKernel(void);

// Callback slot 434: 1 when it waited until the target itself (a null
// context, or a time-critical one while "HardWaitTimeCritical" is on), 0
// when the caller must wait the ordinary way.
int32_t HardWaitUntil(ExecContext* context, uint32_t targetMs, uint32_t nowMs);

// Exported: the caller's context's info word. 0 reads it; 1 stores value and
// returns the old word; 2 sets the info pointer; 3 returns the pointer + 4;
// 4 returns the address of one engine-wide word; others return 0.
uint32_t GetSetQVInfo(int32_t selector, uint32_t value);

}  // extern "C"

// Nested use of gProfileMutex (only the main thread nests): the outermost
// enter takes it, the outermost leave releases it.
void LockProfileMutex(Bool32 enter);
// LockProfileMutex when nested, else a plain take or release.
void ProfileMutexGate(Bool32 enter, Bool32 nested);
// 1 when no context measures QE times.
Bool32 NoContextProfiling(void);

// The exported entries.
extern const ExportSection kExecExports;
