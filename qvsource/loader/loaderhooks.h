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

// Configuration key n's name (a short string in a static buffer), from the
// engine's key list; empty when the key has no name, which reads as the
// key being absent.
ConstPStr GetCfgKeyName(int32_t n);
// The first VI of the loaded-VI list (the next through nextLoaded), null
// when none is loaded.
VIHandle LoadedVIListHead();
