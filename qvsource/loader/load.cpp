// The VI loader's temporary files (see load.h).
#include "qvsource/loader/load.h"

#include "qvsource/standincalls.h"

// ---- Stand-in until the VI loader exists ----
// No VI is ever loaded, so both slots stay empty.

void TakeTempRsrcFile(RsrcRefnum* file, Path* path) {
    StandInCall("TakeTempRsrcFile");
    *file = 0;
    *path = nullptr;
}

void TakeTempCodeRsrcFile(RsrcRefnum* file, Path* path) {
    StandInCall("TakeTempCodeRsrcFile");
    *file = 0;
    *path = nullptr;
}
