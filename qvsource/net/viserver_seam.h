// Test seam of the VI references: a test stands for the VI server's
// refnum calls (all four set, or null to remove the fake). Set only while
// no other thread opens or releases refnums.
#pragma once
#include "qvsource/net/viserver.h"

struct VIRefFake {
    MgErr (*openByName)(int32_t appRef, ConstPStr name, int32_t options, uint32_t* ref);
    MgErr (*openByPath)(int32_t appRef, Path path, int32_t options, uint32_t* ref);
    MgErr (*finishCall)(uint32_t ref, uint32_t* callRecord, VIDataSpace** ds, int32_t noFinish);
    MgErr (*release)(uint32_t ref);
};
void VIRefSetFake(const VIRefFake* fake);
