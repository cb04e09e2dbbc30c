// The callback-table slots of compiled code that answer a fixed result: the
// host-protocol slots (418, 596 to 598) and the automation and
// variant-conversion slots (625 to 632, 634 to 637, 640 to 649). Slots 638 and 639
// belong to the automation support.
#pragma once
#include "mgsource/cbslots.h"
#include "mgsource/mgtypes.h"

// The routines the slots hold, named so that the table can hold them from
// the start; compiled code calls them with the C convention.
extern "C" {
void PlaceholderSlotNothing(void);
MgErr PlaceholderSlotNotSupported(void);
int32_t PlaceholderSlotZero(void);
int32_t PlaceholderSlotOne(void);
}
// The slots and their routines, in slot order.
extern const CallbackSlot kPlaceholderSlots[];
extern const int32_t kPlaceholderSlotCount;
