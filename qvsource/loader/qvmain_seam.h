// For tests only: a file-dialog filter for the linker's file searches to
// ask (CallFDFilter2), which the board never has; null removes it.
#pragma once
#include <cstdint>

typedef int32_t (*FDFilterSeam)();
void QvMainSetFDFilter2(FDFilterSeam filter);
