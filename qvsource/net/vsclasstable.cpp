// What the object manager and the type layer ask of the VI server's object
// classes (see vsclasstable.h).
#include "qvsource/net/vsclasstable.h"

#include <cstring>

#include "qvsource/loader/objmgr.h"

int32_t OMClassFlag(uint32_t classWord) {
    const OMClassInfo* row = OMFindClassInfo(classWord);
    return row ? static_cast<int32_t>(row->flags & kOMClassHasTD) : 0;
}

// ---- Stand-in until the VI server exists ----
// It registers no class, so no VI-server class has an OMId and no control-
// reference class is made; automation class blocks are compared as their
// bytes and keep them.

void InitVIServerOMClasses() {}

const uint8_t* GetVIServerClassOMId(uint32_t classId) {
    (void)classId;
    return nullptr;
}

MgErr RegisterCtrlRefClass(const uint8_t* id) {
    (void)id;
    return noErr;
}

int32_t AutoRefnumTDCmp(const uint8_t* a, const uint8_t* b) {
    return a[0] == b[0] && memcmp(a, b, static_cast<size_t>(a[0]) + 1) == 0 ? 0 : 1;
}

MgErr AutoRefnumTDStandardize(uint8_t* block, int32_t direction) {
    (void)block;
    (void)direction;
    return 3001;
}
