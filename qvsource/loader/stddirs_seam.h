// For tests only: the standard folder of a kind, as if start-up had
// determined it (a DOS path text; null: not available again).
#pragma once
#include <cstdint>

void StdDirSetForTest(int32_t kind, const char* dosPath);
