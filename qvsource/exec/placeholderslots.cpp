// The callback-table slots that answer a fixed result.
#include "qvsource/exec/placeholderslots.h"

#include "qvsource/desktopcalls.h"

extern "C" {
// Under the C convention the caller removes its own arguments, so a routine that declares none can
// ignore whatever is passed.
void PlaceholderSlotNothing(void) {}
// Only the error is returned; no output of the caller is written.
MgErr PlaceholderSlotNotSupported(void) { return mgNotSupported; }
int32_t PlaceholderSlotZero(void) { return 0; }
int32_t PlaceholderSlotOne(void) { return 1; }
}

// Each entry carries its own slot number, so the position in the array means nothing and gaps are
// allowed, as from 632 to 634. Those two entries hold working conversion routines rather than
// fixed answers.
const CallbackSlot kPlaceholderSlots[] = {
    {418, RoutineOf(PlaceholderSlotNothing)},
    {596, RoutineOf(PlaceholderSlotNothing)},
    {597, RoutineOf(PlaceholderSlotNothing)},
    {598, RoutineOf(PlaceholderSlotNotSupported)},
    {625, RoutineOf(PlaceholderSlotNotSupported)},
    {626, RoutineOf(PlaceholderSlotZero)},
    {627, RoutineOf(PlaceholderSlotNotSupported)},
    {628, RoutineOf(PlaceholderSlotNotSupported)},
    {629, RoutineOf(PlaceholderSlotNotSupported)},
    {630, RoutineOf(PlaceholderSlotNotSupported)},
    {631, RoutineOf(PlaceholderSlotOne)},
    {632, RoutineOf(ConvertToQvData)},
    {634, RoutineOf(OleVariantCreateForAutoCall)},
    {635, RoutineOf(PlaceholderSlotNotSupported)},
    {636, RoutineOf(PlaceholderSlotNotSupported)},
    {637, RoutineOf(PlaceholderSlotNotSupported)},
    {640, RoutineOf(PlaceholderSlotNotSupported)},
    {641, RoutineOf(PlaceholderSlotNotSupported)},
    {642, RoutineOf(PlaceholderSlotNotSupported)},
    {643, RoutineOf(PlaceholderSlotNotSupported)},
    {644, RoutineOf(PlaceholderSlotNotSupported)},
    {645, RoutineOf(PlaceholderSlotNotSupported)},
    {646, RoutineOf(PlaceholderSlotNotSupported)},
    {647, RoutineOf(PlaceholderSlotNotSupported)},
    {648, RoutineOf(PlaceholderSlotNotSupported)},
    {649, RoutineOf(PlaceholderSlotNotSupported)},
};
// Computed here because the header declares the array without a bound, so sizeof cannot be used on
// it elsewhere. It follows the table by itself when entries are added or removed; the 26 entries
// above give 26.
const int32_t kPlaceholderSlotCount = static_cast<int32_t>(sizeof kPlaceholderSlots / sizeof kPlaceholderSlots[0]);
