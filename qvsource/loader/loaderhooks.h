// What the execution engine calls in the loader subsystem.
#pragma once
#include <cstddef>

#include "qvsource/exec/execlayout.h"

// The name that the VI's reports carry (its link name), as a C string into
// out; empty when the VI has none.
void VIReportName(VIHandle vi, char* out, size_t size);
// The compatibility export table that code resources compiled against the
// older interface are handed; null while there is none.
void* CompatExportTable();

// The first VI of the loaded-VI list (the next through nextLoaded), null
// when none is loaded.
VIHandle LoadedVIListHead();
// The address of the list head (the engine-globals record holds it).
VIHandle* LoadedVIListHeadAddress();
