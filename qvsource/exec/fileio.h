// File refnums and opening files: the file I/O primitives' start-up and
// exit steps.
#pragma once
#include "mgsource/mgtypes.h"

MgErr InitFileIO();
void ExitFileIO();
