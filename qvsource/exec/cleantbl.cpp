// The clean-up table (see cleantbl.h).
#include "qvsource/exec/cleantbl.h"

#include <cstring>

#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "mgsource/threads.h"
#include "qvsource/exec/dsdebug.h"
#include "qvsource/exec/dsprocs.h"
#include "qvsource/exec/exec.h"
#include "qvsource/loader/instr.h"
#include "qvsource/loader/loaderhooks.h"
#include "qvsource/loader/qvmain.h"

namespace {

// Keeps a growable table of clean-up procedures and runs them when a top-level run ends or the
// engine exits. Registration works out the VI and data space from the calling thread's current QE,
// then hands over to CleanTblSet, which adds or removes one entry under gCleanTblMutex. The run
// functions share RunMatching, which takes each matching entry out of the table before calling its
// procedure. A non-null procedure marks an entry as used, and the counts and key hashes change
// together with the entries. Purge counts are changed and procedures called only with the mutex
// released.
constexpr char kSrc[] = "cleantbl";

// These numbers must stay equal to the kCleanup constants of the header, which callers compare
// against.
enum Why : int32_t { kWhyNoContext = 1, kWhyUnchanged = 2, kWhyNoMemory = 3 };

// Guarded by gCleanTblMutex. Entries at and past gUsedEnd are free;
// gUsed of those before it are used, so holes exist only while gUsed is
// below gUsedEnd.
UHandle gTable = nullptr;
int32_t gCapacity = 0;
int32_t gUsed = 0;
int32_t gUsedEnd = 0;
// How many used entries have each hash of (procedure, data): a key whose
// count is 0 is in no entry, and its search is skipped.
constexpr int32_t kKeyBuckets = 256;
uint16_t gKeyCount[kKeyBuckets] = {};

uint32_t KeyOf(CleanupProcPtr proc, uint32_t data) {
    uint32_t p = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(proc));
    // The product is taken before the shift, so the top 8 bits remain: an index from 0 to 255,
    // which fits kKeyBuckets.
    return ((p >> 4) ^ (data * 2654435761u)) * 2246822519u >> 24;
}

CleanTblEntry* Entries() { return reinterpret_cast<CleanTblEntry*>(*gTable); }

void FillEntry(int32_t i, const CleanTblEntry& e) {
    // The entry must be free and i below gCapacity, otherwise the counts drift from the table.
    Entries()[i] = e;
    ++gKeyCount[KeyOf(e.proc, e.data)];
    ++gUsed;
    if (i >= gUsedEnd) gUsedEnd = i + 1;
}

void ClearEntry(int32_t i) {
    CleanTblEntry* t = Entries();
    // The key is read before the entry is zeroed, since the hash needs the old procedure and data.
    // Trimming then drops free entries at the end: with 0, 1 and 2 used, clearing 1 leaves a hole
    // and gUsedEnd 3, and clearing 2 next brings gUsedEnd down to 1.
    --gKeyCount[KeyOf(t[i].proc, t[i].data)];
    memset(&t[i], 0, sizeof t[i]);
    --gUsed;
    while (gUsedEnd > 0 && !t[gUsedEnd - 1].proc) --gUsedEnd;
}

int32_t FirstFree() {
    // Equal counts mean there are no holes, so the next entry is at the end, or -1 tells the
    // caller to grow.
    if (gUsed == gUsedEnd) return gUsedEnd < gCapacity ? gUsedEnd : -1;
    CleanTblEntry* t = Entries();
    for (int32_t i = 0; i < gUsedEnd; ++i)
        if (!t[i].proc) return i;
    return -1;
}

void Report(const char* what) {
    DevAssertSite site(kSrc, __LINE__, kEmptyCtx, 0);
    DevAssert(&site, "%s", what);
}

void SetWhy(int32_t* why, int32_t value) {
    if (why) *why = value;
}

// A kept VI's purge count goes down; the purge is posted once it may go.
void ReleaseKept(VIHandle kept) {
    if (!kept) return;
    SetPurgeability(kept, 1);
    if (CanDisposeVI(kept)) PostPurgeUnusedVIs();
}

bool Grow() {
    // Capacity goes 0, 8, 16 and so on, and changes only after the memory call succeeds, so a
    // failure leaves the old table usable. The block may move, so pointers from Entries() must be
    // fetched again afterwards.
    int32_t capacity = gCapacity + kCleanTblGrowth;
    int32_t bytes = capacity * static_cast<int32_t>(sizeof(CleanTblEntry));
    if (!gTable) {
        UHandle h = AZNewHClr(bytes);
        if (!h) return false;
        gTable = h;
    } else if (AZSetHSzClr(gTable, bytes) != noErr) {
        return false;
    }
    gCapacity = capacity;
    return true;
}

bool Matches(const CleanTblEntry& e, VIHandle vi, DSHandle ds, bool final) {
    if (!e.proc) return false;
    // A null data space means engine exit and takes entries of every mode. Mode 1 entries run only
    // this way, as their null VI never equals a running one.
    if (!ds) return true;
    if (e.vi != vi || (e.dataSpace && e.dataSpace != ds)) return false;
    return final ? (e.mode == 3 || e.mode == 5) : (e.mode == 2 || e.mode == 4);
}

// Runs the matching entries one at a time, the mutex released around each
// call; the table is read again after each, as a procedure may change it.
void RunMatching(DSHandle ds, bool final) {
    VIHandle vi = ds && *ds ? (*ds)->vi : nullptr;
    if (ds && !vi) return;
    ThMutexLock(gCleanTblMutex);
    for (int32_t i = 0; gTable && i < gUsedEnd; ++i) {
        CleanTblEntry e = Entries()[i];
        if (!Matches(e, vi, ds, final)) continue;
        // The entry is copied and cleared before the mutex is released, so it cannot run twice and
        // the procedure may register itself again.
        ClearEntry(i);
        ThMutexUnlock(gCleanTblMutex);
        ReleaseKept(e.keptVI);
        e.proc(e.data);
        ThMutexLock(gCleanTblMutex);
    }
    if (!ds && gTable) {
        AZDisposeHandle(gTable);
        gTable = nullptr;
        gCapacity = gUsed = gUsedEnd = 0;
        memset(gKeyCount, 0, sizeof gKeyCount);
    }
    ThMutexUnlock(gCleanTblMutex);
}

}  // namespace

int32_t CleanTblSet(VIHandle vi, DSHandle ds, CleanupProcPtr proc, uint32_t data, int32_t mode, VIHandle keptVI,
                    int32_t* why) {
    SetWhy(why, 0);
    // Modes 4 and 5 are refused when the current QE already runs in the target VI itself.
    if (mode == 4 || mode == 5) {
        ExecContext* c = GetCurrentEC();
        QElement* qe = c ? c->currentQE : nullptr;
        if (qe && qe->dataSpace && qe->dataSpace->vi == vi) {
            SetWhy(why, kWhyUnchanged);
            return 0;
        }
    }
    VIHandle raise = nullptr, release = nullptr;
    int32_t result = 0, reason = kWhyUnchanged;
    ThMutexLock(gCleanTblMutex);
    // A removal must not allocate a table just to find nothing in it.
    if (!gTable && mode == 0) {
        ThMutexUnlock(gCleanTblMutex);
        SetWhy(why, kWhyUnchanged);
        return 0;
    }
    if (!gTable && !Grow()) {
        ThMutexUnlock(gCleanTblMutex);
        Report("RTSetCleanupProc: no memory for the clean-up table");
        SetWhy(why, kWhyNoMemory);
        return 0;
    }
    CleanTblEntry* t = Entries();
    bool keyUsed = gKeyCount[KeyOf(proc, data)] != 0;
    if (mode != 0) {
        int32_t found = -1;
        // The mode is not compared: registering the same four values again under another mode
        // keeps the first mode and returns 0. Such a call can still supply a kept VI if the entry
        // had none.
        for (int32_t i = 0; keyUsed && i < gUsedEnd; ++i)
            if (t[i].data == data && t[i].proc == proc && t[i].vi == vi && t[i].dataSpace == ds) {
                found = i;
                break;
            }
        if (found >= 0) {
            if (!t[found].keptVI && keptVI) {
                t[found].keptVI = keptVI;
                raise = keptVI;
            }
        } else {
            int32_t free = FirstFree();
            if (free < 0) {
                // The old capacity is the first new index: a full table of 8 grows to 16 and the
                // entry goes to 8.
                free = gCapacity;
                if (!Grow()) {
                    free = -1;
                    reason = kWhyNoMemory;
                }
            }
            if (free >= 0) {
                FillEntry(free, CleanTblEntry{vi, ds, proc, data, mode, keptVI});
                raise = keptVI;
                result = 1;
            }
        }
    } else {
        // Any entry of this procedure and data: the newest are the likely
        // ones, so the search starts from the end.
        for (int32_t i = keyUsed ? gUsedEnd - 1 : -1; i >= 0; --i) {
            // VI, data space and mode are ignored here, so a removal works from any context, and
            // one call removes one entry even if several VIs registered the same pair.
            if (t[i].data == data && t[i].proc == proc) {
                release = t[i].keptVI;
                ClearEntry(i);
                result = 1;
                break;
            }
        }
    }
    ThMutexUnlock(gCleanTblMutex);
    if (raise) SetPurgeability(raise, 0);
    if (release) ReleaseKept(release);
    if (reason == kWhyNoMemory) Report("RTSetCleanupProc: no memory to grow the clean-up table");
    if (!result) SetWhy(why, reason);
    return result;
}

int32_t RTSetCleanupProcEx(CleanupProcPtr proc, uint32_t data, int32_t mode, int32_t* why) {
    SetWhy(why, 0);
    // Removal comes before the context checks, so it also works on a thread with no current QE.
    if (mode == 0) return CleanTblSet(nullptr, nullptr, proc, data, 0, nullptr, why);
    if (mode < 0 || mode > 5 || !proc) {
        SetWhy(why, kWhyUnchanged);
        return 0;
    }
    ExecContext* c = GetCurrentEC();
    QElement* qe = c ? c->currentQE : nullptr;
    VIDataSpace* ds = qe ? qe->dataSpace : nullptr;
    if (!ds) {
        Report("RTSetCleanupProc: no current QE on this thread");
        SetWhy(why, kWhyNoContext);
        return 0;
    }
    // During an external call the calling VI is kept from being purged until its entry is removed
    // or run.
    VIHandle kept = c->externalCall ? ds->vi : nullptr;
    if (mode == 1) return CleanTblSet(nullptr, ds->ownHandle, proc, data, 1, kept, why);
    DSHandle top = GetTopLevelDS(ds, 0);
    // The top-level data space's own QEs: it is not busy, it runs.
    if (!top && (qe == &ds->topQE || ds->runActive)) top = ds->ownHandle;
    if (!top || !*top) {
        SetWhy(why, kWhyNoContext);
        return 0;
    }
    return CleanTblSet((*top)->vi, top, proc, data, mode, kept, why);
}

extern "C" int32_t RTSetCleanupProc(CleanupProcPtr proc, uint32_t data, int32_t mode) {
    return RTSetCleanupProcEx(proc, data, mode, nullptr);
}

extern "C" int32_t RTSetCleanupProcForArray(CleanupProcPtr proc, UHandle words, int32_t mode) {
    if (!words || !*words) return 1;
    int64_t size = AnyHandleBytes(words);
    int32_t count;
    memcpy(&count, *words, sizeof count);
    // The sum is done in 64 bits so a large count cannot wrap; a count of 3 needs 16 bytes.
    if (size < 4 || count < 0 || 4 + 4 * static_cast<int64_t>(count) > size) return 1;
    for (int32_t i = 0; i < count; ++i) {
        uint32_t w;
        memcpy(&w, *words + 4 + 4 * i, sizeof w);  // the handle may move under a procedure's own use
        // Single results are dropped, so the 0 returned below means the array was walked, not that
        // each word changed the table.
        RTSetCleanupProc(proc, w, mode);
    }
    return 0;
}

int32_t SetCleanupProcByName(ConstPStr name, CleanupProcPtr proc, uint32_t data, int32_t mode) {
    VIHandle vi = FindVIByName(name);
    if (!vi) return 0;
    // With a null data space the entry matches whichever data space of this VI ends.
    return CleanTblSet(vi, nullptr, proc, data, mode, nullptr, nullptr);
}

void RunCleanupProcs(DSHandle dataSpace) { RunMatching(dataSpace, false); }

void RunFinalCleanupProcs(DSHandle dataSpace) {
    // Null is stopped here because RunMatching would take it as engine exit and run everything.
    if (dataSpace) RunMatching(dataSpace, true);
}

int32_t CleanTblCapacity() {
    ThMutexLock(gCleanTblMutex);
    int32_t n = gCapacity;
    ThMutexUnlock(gCleanTblMutex);
    return n;
}

int32_t CleanTblUsed(CleanTblEntry* out, int32_t room) {
    ThMutexLock(gCleanTblMutex);
    int32_t n = 0;
    for (int32_t i = 0; gTable && i < gUsedEnd; ++i)
        if (Entries()[i].proc) {
            // Counting goes on past room, so a result above room tells the caller that the copy is
            // incomplete.
            if (n < room) out[n] = Entries()[i];
            ++n;
        }
    ThMutexUnlock(gCleanTblMutex);
    return n;
}
