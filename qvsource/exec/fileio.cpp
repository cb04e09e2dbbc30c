// File refnums and opening files (see fileio.h).
#include "qvsource/exec/fileio.h"

#include "qvsource/standincalls.h"

// ---- Stand-in until the file I/O primitives exist ----
// Nothing to start or take down; each call is noted.

MgErr InitFileIO() {
    StandInCall("InitFileIO");
    return noErr;
}

void ExitFileIO() { StandInCall("ExitFileIO"); }
