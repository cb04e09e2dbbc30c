// The clean-up table: procedures that libraries and engine components
// register against a VI or a data space, run when that VI's top-level run
// ends (modes 2 to 5) or at engine exit (every entry). Entries are six
// words: VI (0 for mode 1), data-space handle, procedure, data, mode, and
// the kept VI whose purge count the entry raises. The table is a
// relocatable block of 8 entries, grown by 8 zero-filled entries when full,
// guarded by gCleanTblMutex; procedures always run with the mutex released,
// so they may register or remove entries.
#pragma once
#include "qvsource/exec/execlayout.h"

// A clean-up procedure, called with its data word when its entry runs.
typedef MgErr (*CleanupProcPtr)(uint32_t data);

// Callback slot 445 and export: registers (modes 1 to 5) for the calling
// QE's chain or removes (mode 0) a procedure; 1 when the table changed,
// 0 otherwise.
extern "C" int32_t RTSetCleanupProc(CleanupProcPtr proc, uint32_t data, int32_t mode);
// The same; why (when given) tells engine callers why 0: 1 no current QE
// or top-level data space, 2 nothing changed, 3 no memory.
int32_t RTSetCleanupProcEx(CleanupProcPtr proc, uint32_t data, int32_t mode, int32_t* why);
constexpr int32_t kCleanupNoCaller = 1;
constexpr int32_t kCleanupUnchanged = 2;
constexpr int32_t kCleanupNoMemory = 3;
// Runs and removes the entries of modes 2 and 4 of the data space's VI
// (entry data space 0 or this one), or every entry for null (engine exit,
// which also frees the table).
void RunCleanupProcs(DSHandle dataSpace);

// Callback slot 446 and export: RTSetCleanupProc for each data word of the
// array handle ({int32 count, words}); 0, or 1 when the count does not fit
// the handle.
extern "C" int32_t RTSetCleanupProcForArray(CleanupProcPtr proc, UHandle words, int32_t mode);
// Registers for the loaded VI of that name (data space 0); 0 when none.
int32_t SetCleanupProcByName(ConstPStr name, CleanupProcPtr proc, uint32_t data, int32_t mode);
int32_t CleanTblSet(VIHandle vi, DSHandle ds, CleanupProcPtr proc, uint32_t data, int32_t mode, VIHandle keptVI,
                    int32_t* why);
// Runs and removes the entries of modes 3 and 5 of the data space's VI.
void RunFinalCleanupProcs(DSHandle dataSpace);

// One entry, as the table holds it.
struct CleanTblEntry {
    VIHandle vi;
    DSHandle dataSpace;
    CleanupProcPtr proc;
    uint32_t data;
    int32_t mode;
    VIHandle keptVI;
};
static_assert(sizeof(CleanTblEntry) == 24 && offsetof(CleanTblEntry, proc) == 8 && offsetof(CleanTblEntry, mode) == 16 &&
              offsetof(CleanTblEntry, keptVI) == 20);
constexpr int32_t kCleanTblGrowth = 8;

// For tests: the capacity (0 before first use) and copies of the used
// entries in table order.
int32_t CleanTblCapacity();
int32_t CleanTblUsed(CleanTblEntry* out, int32_t room);
