/* A library compiled against the older interface: it reaches the engine
   only through the compatibility table that the engine hands to
   _PatchQVRTGlobal@4, by slot number. */
#include <stdint.h>

typedef int32_t (*Routine)();
static Routine* gTable;

/* "_PatchQVRTGlobal@4": the loader finds the decorated name by its plain one. */
void __attribute__((stdcall)) PatchQVRTGlobal(Routine* table) { gTable = table; }

/* The table's routine at the slot called with two words; -1 without a table. */
int32_t CompatCall(int32_t slot, int32_t a, int32_t b) {
    if (!gTable) return -1;
    return ((int32_t (*)(int32_t, int32_t))gTable[slot])(a, b);
}
