// The linker's preallocated tables: its cleared link-class table and link-
// name hash buckets, made at the end of the memory start-up and freed near
// the end of the manager shutdown (AZPreAlloc).
#pragma once
#include <cstdint>

// 1 allocates the tables, 0 frees them.
void LinkerPreAlloc(int32_t on);
