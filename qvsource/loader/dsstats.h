// Data-space statistics and the release of idle data: a walker over every
// handle-carrying datum of a data range by its TD, the handle count and
// total size that profiling reports, and the freeing of idle VIs' data that
// the out-of-memory routine asks for. Checks report "qvmain", the
// application's source.
#pragma once
#include "mgsource/mgtypes.h"
#include "qvsource/data/datatype.h"

// Called once for each handle: its type code (0x30-0x33, 0x37, 0x40).
typedef void (*DataHandleVisitor)(UHandle handle, uint8_t code, void* context);

// Every handle-carrying datum of the data (nothing at or past end) by td:
// strings, paths and refnum-like handles once, an array's handle before
// its elements (postOrder 0) or after them, clusters, the selected element
// of a union, a waveform's inner cluster and a named wrapper's type walked
// into. The number of handles visited.
int32_t WalkDataHandles(const TD* td, DataHandleVisitor visit, int32_t postOrder, void* context, const uint8_t* data,
                        const uint8_t* end);

// The handles of length bytes of data (TD at offset in tdBlock) and their
// total size; nothing when both outs are null.
void CalcDSStats(const uint8_t* data, int32_t length, const TD* tdBlock, int32_t offset, int32_t* handles,
                 int32_t* total);

// For each loaded VI at rest, the variable-size data of each of its data
// spaces not yet released and not in use is freed; the bytes freed.
int32_t PurgeIdleVIData();
