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
