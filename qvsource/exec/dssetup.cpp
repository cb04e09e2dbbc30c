// Setting a data space of a VI up and taking it down (see dssetup.h).
#include "qvsource/exec/dssetup.h"

#include "qvsource/data/dataops.h"
#include "qvsource/exec/dshdrhndl.h"

// ---- Stand-in until the data-space set-up exists ----
// A clone is only chained and tagged: it has no execution state, its
// procedure table is the first data space's and no procedure is called.
// Disposing frees the handles inside its data and the handle itself.

void InitVIDataSpace(DSHandle ds) {
    VIDataSpace* d = *ds;
    d->ownHandle = ds;
    d->tag = kDataSpaceTag;
    VIHandle vi = d->vi;
    DSHandle first = vi ? (*vi)->dataSpace : nullptr;
    if (!first || first == ds) return;
    d->cprocs = (*first)->cprocs;
    d->chain = (*first)->chain;
    (*first)->chain = ds;
}

MgErr InitDSExec(DSHandle) { return noErr; }
void CallCProc36(DSHandle) {}
void CallCProc48(DSHandle, int32_t) {}
void CallCProc16(DSHandle) {}

void DisposeVIDataSpace(DSHandle ds, int32_t unlink) {
    (void)unlink;
    if (!ds) return;
    VIHandle vi = (*ds)->vi;
    if (vi && (*vi)->dataSpace && (*vi)->dataSpace != ds) {
        for (DSHandle* link = &(*(*vi)->dataSpace)->chain; *link; link = &(**link)->chain) {
            if (*link == ds) {
                *link = (*ds)->chain;
                break;
            }
        }
    }
    UHandle td = (*ds)->typeDesc;
    int32_t size = DSHGetHandleSize(reinterpret_cast<UHandle>(ds));
    if (td && *td) DisposeData(reinterpret_cast<const TD*>(*td), *ds, reinterpret_cast<uint8_t*>(*ds) + size);
    DSHDisposeHandle(reinterpret_cast<UHandle>(ds));
}
