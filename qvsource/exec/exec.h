// Engine-wide state of the execution systems that the engine's start-up
// sets and the run queues, the rights records and the code binding read:
// the multithreaded switch, the settings "checkQElements" and
// "DSH_AllocCode", and the run-queue array.
#pragma once
#include "mgsource/mgtypes.h"

struct PrEQ;

// Settings keys read by the engine's start-up.
constexpr char kCfgCheckQElements[] = "checkQElements";  // default 0
constexpr char kCfgDSHAllocCode[] = "DSH_AllocCode";      // default 1

// Off until the start-up creates the threads; while off no mutex or event
// is made and every queue operation runs unlocked.
Bool32 ExecMultithreaded();
void ExecSetMultithreaded(Bool32 on);
// QEs given to ExeQRemove are validated with QEValid while on.
Bool32 ExecCheckQElements();
void ExecSetCheckQElements(Bool32 on);
// Code blocks and code handles are FakeHandles while on. The application
// zone is not executable here, so code always goes to FakeHandles; the
// setting is kept for what reads it.
Bool32 ExecDSHAllocCode();
void ExecSetDSHAllocCode(Bool32 on);

// The run-queue array: the standard queues (those that own threads) first,
// then the foreign-thread queues. Set by the start-up, cleared by the
// shutdown (null, 0).
void ExecSetRunQueues(PrEQ** queues, int32_t standardCount);
PrEQ** ExecRunQueues();
int32_t ExecStandardQueueCount();
