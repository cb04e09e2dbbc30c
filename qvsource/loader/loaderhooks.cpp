// What the execution engine calls in the loader subsystem.
#include "qvsource/loader/loaderhooks.h"

// ---- Stand-in until the linker's names and the compatibility table exist ----
// No VI has a link name yet, and there is no table to hand out.

void VIReportName(VIHandle vi, char* out, size_t size) {
    (void)vi;
    if (size) out[0] = 0;
}

void* CompatExportTable() { return nullptr; }
