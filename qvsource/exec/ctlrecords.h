// What the type layer asks of a VI's data space: the TD of a front-panel
// control, which the data space's control records name by an offset in the
// VI's TD block. The records land with the data spaces of the execution
// engine; until then no data space answers.
#pragma once
#include "qvsource/data/datatype.h"

// The TD block of the data space and the offset of the TD of the control
// whose record is at recordOffset; 0, or 1 when the data space has no such
// record.
MgErr DSControlTDRef(UHandle dataSpace, int32_t recordOffset, const TD** block, int32_t* tdOffset);
