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
// The VI's call count, its panel record (the data space the panel names)
// and its panel-reference word.
int32_t VICallCount(VIHandle vi);
DSHandle VIPanelDataSpace(VIHandle vi);
uint32_t VIPanelRefWord(VIHandle vi);

// The data offset of the element of the data space type td (a cluster
// handle) whose type descriptor starts at tdOffset, as the VI loader
// converts it (the alignment mode as the loader takes it); 0 or less when
// the offset names no element.
int32_t TDOffsetToDataOffset(UHandle td, int32_t tdOffset, int32_t mode);
// The engine's debug switch (settings key 65): 1 keeps every debugged
// subVI call waiting for the main thread.
Bool32 EngineDebugSwitch();
