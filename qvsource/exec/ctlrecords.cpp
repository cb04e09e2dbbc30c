// What the type layer asks of a VI's data space.
#include "qvsource/exec/ctlrecords.h"

// ---- Stand-in until data spaces carry control records ----

MgErr DSControlTDRef(UHandle dataSpace, int32_t recordOffset, const TD** block, int32_t* tdOffset) {
    (void)dataSpace;
    (void)recordOffset;
    (void)block;
    (void)tdOffset;
    return mgArgErr;
}
