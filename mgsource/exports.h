// The manager layer's sections of rtcore's export table.
#pragma once
#include "mgsource/exporttab.h"

// The managers' own exported functions, and gQVRTVersion.
extern const ExportSection kManagerExports;
// The Win32 calls of the platform layer and the managers, under their plain
// and decorated names.
extern const ExportSection kWin32Exports;
