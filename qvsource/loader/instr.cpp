// VI records and opening by path (see instr.h).
#include "qvsource/loader/instr.h"

#include "mgsource/diag.h"
#include "mgsource/pathmgr.h"
#include "qvsource/data/dataops.h"
#include "qvsource/exec/dshdrhndl.h"
#include "qvsource/loader/instr_seam.h"
#include "qvsource/standincalls.h"

namespace {
int32_t gTemplateMode = 0;
int32_t gCloseAllAnswer = 0;
Bool32 gPanelOpenAnswer = 0;
}  // namespace

void InstrSetAnswers(int32_t closeAll, Bool32 panelOpen) {
    gCloseAllAnswer = closeAll;
    gPanelOpenAnswer = panelOpen;
}

// ---- Stand-in until the VI loader and the VI records exist ----
// No VI is ever loaded: nothing is purged or closed, every VI counts as
// purgeable and disposable, no panel is open, and an open by path finds
// nothing (7), says so in a debug line and frees the path it was given (a
// test may set the answers of CloseAllVIs and AnyVIPanelOpen).

void PurgeUnusedVIs(int32_t flag) { StandInCall("PurgeUnusedVIs", static_cast<uint32_t>(flag)); }

Bool32 IsVIPurgeable(VIHandle vi) {
    StandInCall("IsVIPurgeable", StandInWord(vi));
    return 1;
}

MgErr CloseInstrument(VIHandle vi, int32_t force, int32_t a3, int32_t a4) {
    StandInCall("CloseInstrument", StandInWord(vi), static_cast<uint32_t>(force), static_cast<uint32_t>(a3),
                static_cast<uint32_t>(a4));
    return noErr;
}

int32_t CloseAllVIs(int32_t flag) {
    StandInCall("CloseAllVIs", static_cast<uint32_t>(flag));
    return gCloseAllAnswer;
}

Bool32 AnyVIPanelOpen() {
    StandInCall("AnyVIPanelOpen");
    return gPanelOpenAnswer;
}

MgErr OpenVIByPath(Path path, int32_t flags) {
    StandInCall("OpenVIByPath", StandInWord(path), static_cast<uint32_t>(flags),
                static_cast<uint32_t>(gTemplateMode));
    if (path) {
        DBPrintf("OpenVIByPath: %z flags %ld", path, static_cast<long>(flags));
        FDisposePath(path);
    }
    return fNotFound;
}

void SetTemplateMode(int32_t mode) { gTemplateMode = mode; }
int32_t TemplateMode() { return gTemplateMode; }

void ShowVIPanelWindow(VIHandle vi, int32_t show) {
    StandInCall("ShowVIPanelWindow", StandInWord(vi), static_cast<uint32_t>(show));
}
void VIPanelChanged(VIHandle vi) { StandInCall("VIPanelChanged", StandInWord(vi)); }

// ---- Stand-in until the VI records exist ----
// A clone is only chained and tagged; its procedure table is the first
// data space's. Disposing frees the handles inside its data and the handle
// itself.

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
