// The clean-up table (see cleantbl.h).
#include "qvsource/exec/cleantbl.h"

#include <mutex>
#include <new>
#include <vector>

#include "qvsource/exec/dsdebug.h"
#include "qvsource/exec/exec.h"
#include "qvsource/exec/execlayout.h"

// ---- Stand-in until the clean-up table exists ----
// Entries live in one list under one lock; mode 1 registers against the
// current data space, modes 2 to 5 against the top-level one of the chain.

namespace {

struct Entry {
    DSHandle ds;
    CleanupProcPtr proc;
    uint32_t data;
};

std::mutex gLock;
std::vector<Entry>* gEntries = nullptr;

}  // namespace

int32_t RTSetCleanupProcEx(CleanupProcPtr proc, uint32_t data, int32_t mode, int32_t* why) {
    int32_t dummy;
    if (!why) why = &dummy;
    *why = 0;
    std::lock_guard<std::mutex> g(gLock);
    if (mode == 0) {
        if (gEntries)
            for (size_t i = 0; i < gEntries->size(); ++i)
                if ((*gEntries)[i].proc == proc && (*gEntries)[i].data == data) {
                    gEntries->erase(gEntries->begin() + static_cast<ptrdiff_t>(i));
                    return 1;
                }
        *why = kCleanupUnchanged;
        return 0;
    }
    ExecContext* ec = GetCurrentEC();
    QElement* qe = ec ? ec->currentQE : nullptr;
    VIDataSpace* ds = qe ? qe->dataSpace : nullptr;
    DSHandle key = !ds ? nullptr : mode == 1 ? ds->ownHandle : GetTopLevelDS(ds, 0);
    if (!key) {
        *why = kCleanupNoContext;
        return 0;
    }
    try {
        if (!gEntries) gEntries = new std::vector<Entry>;
        for (const Entry& e : *gEntries)
            if (e.proc == proc && e.data == data && e.ds == key) {
                *why = kCleanupUnchanged;
                return 0;
            }
        gEntries->push_back({key, proc, data});
    } catch (const std::bad_alloc&) {
        *why = kCleanupNoMemory;
        return 0;
    }
    return 1;
}

extern "C" int32_t RTSetCleanupProc(CleanupProcPtr proc, uint32_t data, int32_t mode) {
    return RTSetCleanupProcEx(proc, data, mode, nullptr);
}

void RunCleanupProcs(VIDataSpace* topLevel, int32_t atEnd) {
    (void)atEnd;
    for (;;) {
        Entry e{};
        {
            std::lock_guard<std::mutex> g(gLock);
            if (!gEntries) return;
            size_t i = 0;
            while (i < gEntries->size() && topLevel && (*gEntries)[i].ds != topLevel->ownHandle) ++i;
            if (i == gEntries->size()) {
                if (gEntries->empty()) {
                    delete gEntries;
                    gEntries = nullptr;
                }
                return;
            }
            e = (*gEntries)[i];
            gEntries->erase(gEntries->begin() + static_cast<ptrdiff_t>(i));
        }
        // Run outside the lock: a procedure may register or remove others.
        e.proc(e.data);
    }
}
