// For tests only: FPrintf's file writes go through the file manager's
// FMWrite, or through a writer a test installs here (null puts FMWrite back).
#pragma once
#include "mgsource/printf.h"

typedef MgErr (*PrintfFileWriter)(FileRefnum f, int32_t count, int32_t* written, const void* buf);
void PrintfSetFileWriter(PrintfFileWriter w);
