// The execution-system table and the serving tables derived from it (see
// execsys.h). Start-up and shutdown write the tables on one thread while
// no exec thread runs; the foreign rows change under the foreign pool's
// mutex while other threads read them, so every entry is an atomic word.
#include "qvsource/exec/execsys.h"
#include "qvsource/exec/execwords.h"

// Both "ESys" and "Esys" occur in the key names: they are the keys of the
// configuration file and stay as they are.
const ExecSysRowInfo kExecSysTable[kExecRows] = {
    {1, 0, 0, 1, "userInterfaceESys"},
    {0, 2, 1, 0, "backGroundPriorityESys"},
    {-1, 0, 1, 1, "normalPriorityESys"},
    {-1, 2, 1, 2, "aboveNormalPriorityEsys"},
    {-1, 3, 1, 3, "highPriorityEsys"},
    {-1, 4, 1, 4, "timeCriticalPriorityESys"},
    {0, 7, 6, 0, "InstrIOBackGroundPriorityESys"},
    {-1, 2, 6, 1, "InstrIONormalPriorityESys"},
    {-1, 7, 6, 2, "InstrIOAboveNormalPriorityEsys"},
    {-1, 8, 6, 3, "InstrIOHighPriorityEsys"},
    {-1, 9, 6, 4, "InstrIOTimeCriticalPriorityESys"},
    {0, 12, 11, 0, "DAQBackGroundPriorityESys"},
    {-1, 2, 11, 1, "DAQNormalPriorityESys"},
    {-1, 12, 11, 2, "DAQAboveNormalPriorityEsys"},
    {-1, 13, 11, 3, "DAQHighPriorityEsys"},
    {-1, 14, 11, 4, "DAQTimeCriticalPriorityESys"},
    {0, 17, 16, 0, "Other1BackGroundPriorityESys"},
    {-1, 2, 16, 1, "Other1NormalPriorityESys"},
    {-1, 17, 16, 2, "Other1AboveNormalPriorityEsys"},
    {-1, 18, 16, 3, "Other1HighPriorityEsys"},
    {-1, 19, 16, 4, "Other1TimeCriticalPriorityESys"},
    {0, 22, 21, 0, "Other2BackGroundPriorityESys"},
    {-1, 2, 21, 1, "Other2NormalPriorityESys"},
    {-1, 22, 21, 2, "Other2AboveNormalPriorityEsys"},
    {-1, 23, 21, 3, "Other2HighPriorityEsys"},
    {-1, 24, 21, 4, "Other2TimeCriticalPriorityESys"},
};

namespace {

constexpr int32_t kSystemBase[kExecSystems] = {0, 1, 6, 11, 16, 21};

struct RowLive {
    int32_t count;
    int32_t runQueue;
    int32_t firstContext;
};
RowLive gRows[kExecRows];

uint32_t gServingRow[kExecTableRows];
PrEQ* gServingQueue[kExecTableRows];
ExecContext* gServingContext[kExecTableRows];
int32_t gQueueMap[kExecPriorities][kExecSystems];

bool InTable(uint32_t row) { return row < static_cast<uint32_t>(kExecTableRows); }

// The row whose threads serve row r.
int32_t FollowFallbacks(int32_t r) {
    int32_t cur = r;
    int32_t followedBase = kExecSysTable[r].base;
    // Every step either ends or moves along a table of 26 rows whose
    // fallbacks lead to row 0, which always has its thread; the bound only
    // guards against a table edited into a cycle.
    for (int32_t steps = 0; steps < 2 * kExecRows && gRows[cur].count == 0; ++steps) {
        int32_t base = kExecSysTable[cur].base;
        if (base != followedBase && base != 0) {
            // The chain left r's system: go on at r's own priority offset
            // in the system it reached, then take that row's fallback.
            followedBase = base;
            cur = base + (r - kExecSysTable[r].base);
            if (gRows[cur].count != 0) break;
        }
        cur = kExecSysTable[cur].fallback;
    }
    return gRows[cur].count != 0 ? cur : 0;
}

}  // namespace

extern "C" int32_t GetQueueRow(int32_t priority, int32_t system) {
    if (system == -1 || system == kSameAsCallerSystem) system = kStandardSystem;
    if (priority == kSubroutinePriority) priority = kNormalPriority;
    // Both come from data spaces a loaded VI describes: a value no table
    // has is served as the standard system's normal priority would be.
    if (system < 0 || system >= kExecSystems) system = kStandardSystem;
    if (priority < 0 || priority >= kExecPriorities) priority = kNormalPriority;
    return ExecLoad(gQueueMap[priority][system]);
}

extern "C" uint32_t ExecSystemOfRow(uint32_t row) {
    if ((row >> 16) == kForeignQueueMark) return kForeignSystem;
    if (row == 0) return 0;
    if (row >= static_cast<uint32_t>(kExecRows)) return kForeignSystem;
    return (row - 1) / kExecPriorities + 1;
}

int32_t ExecRowThreadCount(int32_t row) { return row >= 0 && row < kExecRows ? gRows[row].count : 0; }
int32_t ExecRowRunQueue(int32_t row) { return row >= 0 && row < kExecRows ? gRows[row].runQueue : -1; }
int32_t ExecRowFirstContext(int32_t row) { return row >= 0 && row < kExecRows ? gRows[row].firstContext : -1; }

void ExecSysSetRow(int32_t row, int32_t count, int32_t runQueue, int32_t firstContext) {
    if (row < 0 || row >= kExecRows) return;
    gRows[row] = {count, runQueue, firstContext};
}

void ExecSysBuildServing(PrEQ* const* queues, ExecContext* const* contexts) {
    for (int32_t r = 0; r < kExecRows; ++r) {
        int32_t s = FollowFallbacks(r);
        ExecStore(gServingRow[r], static_cast<uint32_t>(s));
        ExecStore(gServingQueue[r], queues[gRows[s].runQueue]);
        ExecStore(gServingContext[r], contexts[gRows[s].firstContext]);
    }
    for (int32_t r = kFirstForeignRow; r < kExecTableRows; ++r) {
        ExecStore(gServingRow[r], static_cast<uint32_t>(r));
        ExecStore(gServingQueue[r], static_cast<PrEQ*>(nullptr));
        ExecStore(gServingContext[r], static_cast<ExecContext*>(nullptr));
    }
    for (int32_t p = 0; p < kExecPriorities; ++p)
        for (int32_t s = 0; s < kExecSystems; ++s)
            ExecStore(gQueueMap[p][s], s == 0 ? 0 : static_cast<int32_t>(gServingRow[kSystemBase[s] + p]));
}

void ExecSysSetForeign(int32_t row, PrEQ* queue, ExecContext* context, uint32_t servingRow) {
    if (row < kFirstForeignRow || row >= kExecTableRows) return;
    // The queue goes last on the way in and first on the way out: a reader
    // that finds it finds the context too.
    if (queue) {
        ExecStore(gServingRow[row], servingRow);
        ExecStore(gServingContext[row], context);
        ExecStore(gServingQueue[row], queue);
    } else {
        ExecStore(gServingQueue[row], static_cast<PrEQ*>(nullptr));
        ExecStore(gServingContext[row], static_cast<ExecContext*>(nullptr));
        ExecStore(gServingRow[row], static_cast<uint32_t>(row));
    }
}

void ExecSysClear() {
    for (int32_t r = 0; r < kExecTableRows; ++r) {
        ExecStore(gServingQueue[r], static_cast<PrEQ*>(nullptr));
        ExecStore(gServingContext[r], static_cast<ExecContext*>(nullptr));
        ExecStore(gServingRow[r], 0u);
    }
    for (auto& row : gQueueMap)
        for (auto& e : row) ExecStore(e, 0);
    for (auto& row : gRows) row = {0, -1, -1};
}

uint32_t ExecServingRow(uint32_t row) {
    row &= 0xFFFF;
    return InTable(row) ? ExecLoad(gServingRow[row]) : 0;
}
PrEQ* ExecServingQueue(uint32_t row) {
    row &= 0xFFFF;
    return InTable(row) ? ExecLoad(gServingQueue[row]) : nullptr;
}
ExecContext* ExecServingContext(uint32_t row) {
    row &= 0xFFFF;
    return InTable(row) ? ExecLoad(gServingContext[row]) : nullptr;
}
