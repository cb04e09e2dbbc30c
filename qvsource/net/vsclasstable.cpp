// What the type layer asks of the VI server's object classes.
#include "qvsource/net/vsclasstable.h"

// ---- Stand-in until the VI server's class table exists ----
// No class is known yet, so none is flagged.

int32_t OMClassFlag(uint32_t classWord) {
    (void)classWord;
    return 0;
}
