// What the execution engine calls in the loader subsystem.
#include "qvsource/loader/loaderhooks.h"

#include <cstring>

#include "qvsource/loader/LinkerName.h"
#include "qvsource/loader/loaderhooks_seam.h"

void VIReportName(VIHandle vi, char* out, size_t size) {
    if (!size) return;
    const LinkName* name = vi && *vi ? static_cast<const LinkName*>((*vi)->linkName) : nullptr;
    size_t n = name ? name->name[0] : 0;
    if (n >= size) n = size - 1;
    if (n) memcpy(out, name->name + 1, n);
    out[n] = 0;
}

// ---- Stand-in until the compatibility table exists ----
// There is no table to hand out.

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
