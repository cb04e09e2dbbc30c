// ExtCall's reset after a callee that left the x87 unit otherwise than
// compiled code needs it (see extcall.h); the call itself is extcall.S.
#include "mgsource/extcall.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "mgsource/diag.h"
#include "mgsource/fpu.h"

namespace {

std::mutex gNamedMutex;
std::vector<const void*> gNamed;  // the functions already named, guarded by gNamedMutex

// The registers in use, from the tag word (two bits a register, 3 = empty).
int32_t UsedRegisters(uint32_t tagWord) {
    int32_t used = 0;
    for (int32_t i = 0; i < 8; ++i) used += ((tagWord >> (2 * i)) & 3) != 3;
    return used;
}

}  // namespace

extern "C" void ExtCallResetFPU(const void* function, uint32_t controlWord, uint32_t tagWord) {
    FPUInit();
    bool first;
    {
        std::lock_guard<std::mutex> hold(gNamedMutex);
        first = std::find(gNamed.begin(), gNamed.end(), function) == gNamed.end();
        if (first) gNamed.push_back(function);
    }
    // Printed after the unit is whole again: the printing itself uses it.
    if (first)
        DBPrintf("ExtCall: function at 0x%lx left control word 0x%lx and %ld x87 values; FPU reset",
                 static_cast<unsigned long>(reinterpret_cast<uintptr_t>(function)),
                 static_cast<unsigned long>(controlWord & 0xFFFF), static_cast<long>(UsedRegisters(tagWord)));
}

int32_t ExtCallResetCount() {
    std::lock_guard<std::mutex> hold(gNamedMutex);
    return static_cast<int32_t>(gNamed.size());
}
