// What the execution engine calls in the loader subsystem.
#include "qvsource/loader/loaderhooks.h"

#include <cstring>

#include "qvsource/loader/loaderhooks_seam.h"

// ---- Stand-in until the linker's names and the compatibility table exist ----
// No VI has a link name yet, and there is no table to hand out.

void VIReportName(VIHandle vi, char* out, size_t size) {
    (void)vi;
    if (size) out[0] = 0;
}

void* CompatExportTable() { return nullptr; }

// ---- Stand-in until the VI records exist ----
// No VI is loaded, unless a test names some (loaderhooks_seam.h).

namespace {
VIHandle gLoadedVIs = nullptr;
}  // namespace

VIHandle LoadedVIListHead() { return gLoadedVIs; }
VIHandle* LoadedVIListHeadAddress() { return &gLoadedVIs; }

void LoaderHooksSetLoadedVIs(VIHandle head) { gLoadedVIs = head; }

// ---- Stand-in until the VI loader and the settings block exist ----
// A TD offset is its data offset (the tests' data spaces are laid out so),
// and the debug switch keeps its default, off.

namespace {
int32_t IdentityOffset(UHandle, int32_t tdOffset, int32_t) { return tdOffset; }
TDOffsetProc gTDOffset = IdentityOffset;
Bool32 gDebugSwitch = 0;
}  // namespace

int32_t TDOffsetToDataOffset(UHandle td, int32_t tdOffset, int32_t mode) { return gTDOffset(td, tdOffset, mode); }
Bool32 EngineDebugSwitch() { return __atomic_load_n(&gDebugSwitch, __ATOMIC_RELAXED); }

void LoaderHooksSetTDOffsetConverter(TDOffsetProc proc) { gTDOffset = proc ? proc : IdentityOffset; }
void LoaderHooksSetDebugSwitch(Bool32 on) { __atomic_store_n(&gDebugSwitch, on ? 1 : 0, __ATOMIC_RELAXED); }
