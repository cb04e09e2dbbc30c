// The paused-QE list of a data space (see pausedqe.h). Every function runs
// under the data space's rights mutex, held by its caller.
#include "qvsource/exec/pausedqe.h"

#include "mgsource/diag.h"
#include "mgsource/memory.h"

namespace {

constexpr char kSrc[] = "kernel";
constexpr int32_t kAlreadyListedLine = 1772;

// Entries 0 .. clump count + 2.
int64_t EntryCount(const VIDataSpace* ds) {
    int64_t clumps = ds->clumpCount > 0 ? ds->clumpCount : 0;
    return clumps + 3;
}

uint32_t* Entry(uint32_t* table, uint32_t index) { return table + int64_t{index} * kPauseEntryWords; }

// The link that points at `index` (entry 0's head word or the previous
// entry's next word), or null when the QE is not listed. The walk stops
// after as many steps as there are entries, so a damaged chain cannot
// hold it.
uint32_t* LinkTo(VIDataSpace* ds, uint32_t index) {
    uint32_t* table = ds->pausedTable;
    if (!table || index == 0) return nullptr;
    int64_t n = EntryCount(ds);
    uint32_t* link = &table[kPauseNext];
    for (int64_t steps = 0; *link != 0 && steps < n; ++steps) {
        if (*link == index) return link;
        if (*link >= n) return nullptr;
        link = &Entry(table, *link)[kPauseNext];
    }
    return nullptr;
}

}  // namespace

extern "C" uint32_t* GetQEPauseRec(QElement* qe) {
    if (!qe || !qe->dataSpace) return nullptr;
    VIDataSpace* ds = qe->dataSpace;
    int64_t n = EntryCount(ds);
    if (qe->index == 0 || int64_t{qe->index} >= n) return nullptr;
    if (!ds->pausedTable) {
        int64_t bytes = n * kPauseEntryWords * 4;
        if (bytes > INT32_MAX) return nullptr;
        ds->pausedTable = reinterpret_cast<uint32_t*>(DSNewPClr(static_cast<int32_t>(bytes)));
        if (!ds->pausedTable) return nullptr;
    }
    return Entry(ds->pausedTable, qe->index);
}

extern "C" uint32_t* PushPausedQE(VIDataSpace* ds, QElement* qe) {
    if (!ds || !qe || qe->dataSpace != ds) return nullptr;
    uint32_t* rec = GetQEPauseRec(qe);
    if (!rec) return nullptr;
    if (LinkTo(ds, qe->index)) {
        DevAssertSite site(kSrc, kAlreadyListedLine, kEmptyCtx, 0);
        DevAssert(&site, "already on hilitelist?");
        return rec;
    }
    rec[kPauseNext] = ds->pausedTable[kPauseNext];
    ds->pausedTable[kPauseNext] = qe->index;
    return rec;
}

extern "C" uint32_t PopPausedQE(VIDataSpace* ds) {
    if (!ds || !ds->pausedTable) return 0;
    uint32_t* table = ds->pausedTable;
    uint32_t first = table[kPauseNext];
    if (first == 0 || first >= EntryCount(ds)) return 0;
    uint32_t* rec = Entry(table, first);
    table[kPauseNext] = rec[kPauseNext];
    rec[kPauseNext] = 0;
    return first;
}

extern "C" uint32_t* RemovePausedQE(VIDataSpace* ds, QElement* qe) {
    if (!ds || !qe || qe->dataSpace != ds) return nullptr;
    uint32_t* link = LinkTo(ds, qe->index);
    if (!link) return nullptr;
    uint32_t* rec = Entry(ds->pausedTable, qe->index);
    *link = rec[kPauseNext];
    rec[kPauseNext] = 0;
    return rec;
}

extern "C" Bool32 DSNoQEPaused(VIDataSpace* ds) {
    return !ds || !ds->pausedTable || ds->pausedTable[kPauseNext] == 0;
}

extern "C" void DisposePausedTable(VIDataSpace* ds) {
    if (!ds || !ds->pausedTable) return;
    DSDisposePtr(ds->pausedTable);
    ds->pausedTable = nullptr;
}
