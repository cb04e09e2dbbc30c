// For tests only: makes EtsSelectFileSystem answer `result` (0 restores
// the normal answer).
#pragma once
#include <cstdint>

void EtsFailSelectFileSystem(uint32_t result);
