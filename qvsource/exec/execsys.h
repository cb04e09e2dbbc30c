// The execution-system table: the 26 rows of (execution system, priority)
// with their thread counts, and what start-up derives from it: which row's
// threads serve each row (also for the 64 foreign-thread rows), that row's
// run queue and first context, and the queue map from (priority, system)
// to the serving row.
#pragma once
#include "qvsource/exec/execlayout.h"

constexpr int32_t kExecRows = 26;  // rows with a key, 0..25
constexpr int32_t kForeignContexts = 64;
constexpr int32_t kFirstForeignRow = kExecRows;  // 26..89
constexpr int32_t kExecTableRows = kExecRows + kForeignContexts;
constexpr int32_t kExecSystems = 6;  // 0 user interface .. 5 other 2
constexpr int32_t kExecPriorities = 5;  // 0 background .. 4 time critical
constexpr int32_t kSubroutinePriority = 5;  // never has a queue of its own
constexpr int32_t kTimeCriticalPriority = 4;
constexpr uint8_t kSameAsCallerSystem = 255;
constexpr uint32_t kForeignSystem = 128000;
constexpr int32_t kStandardSystem = 1;
constexpr int32_t kNormalPriority = 1;
constexpr int32_t kUseGlobalCount = -1;

// The fixed columns of a row.
struct ExecSysRowInfo {
    int32_t defaultCount;  // -1: the global default; 0: no threads of its own
    int32_t fallback;      // the row whose queue serves this one when it has no threads
    int32_t base;          // the first row of the same system (0 for row 0)
    int32_t priority;
    const char* keyName;   // also names the queue ("PrEQ for %s")
};
extern const ExecSysRowInfo kExecSysTable[kExecRows];

// The row word of foreign context i (0..63).
inline uint32_t ForeignRowWord(int32_t i) {
    return kForeignQueueMark << 16 | static_cast<uint32_t>(kFirstForeignRow + i);
}

extern "C" {

// The serving row of (system, priority): system -1 (255, "same as caller")
// stands for standard, priority 5 (subroutine) for normal; system 0 is
// always row 0.
int32_t GetQueueRow(int32_t priority, int32_t system);
// 128000 for a foreign row word; else 0 for row 0, 1 for 1-5, ... 5 for 21-25.
uint32_t ExecSystemOfRow(uint32_t row);

}  // extern "C"

// ---- the live columns, filled by start-up ----

// The row's thread count after start-up (0 before), its run queue's index
// in the run-queue array and its first context's index in the context
// table (-1 for a row without threads of its own).
int32_t ExecRowThreadCount(int32_t row);
int32_t ExecRowRunQueue(int32_t row);
int32_t ExecRowFirstContext(int32_t row);
void ExecSysSetRow(int32_t row, int32_t count, int32_t runQueue, int32_t firstContext);

// Follows the fallbacks of every row (a chain that reaches another system
// goes on at the same priority offset there) and fills the serving tables
// and the queue map; foreign rows serve themselves, with no queue until a
// context is lent.
void ExecSysBuildServing(PrEQ* const* queues, ExecContext* const* contexts);
// Binds a foreign row (26..89) to a lent context, or unbinds it (null).
void ExecSysSetForeign(int32_t row, PrEQ* queue, ExecContext* context, uint32_t servingRow);
// Back to the state before start-up.
void ExecSysClear();

// Serving tables, for a row 0..89 (the low 16 bits of a row word); the
// queue and context are null for a foreign row not lent, before start-up
// and for a row out of range (whose serving row is 0).
uint32_t ExecServingRow(uint32_t row);
PrEQ* ExecServingQueue(uint32_t row);
ExecContext* ExecServingContext(uint32_t row);
