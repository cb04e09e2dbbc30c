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
