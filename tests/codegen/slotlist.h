// The callback table's slot list, written down apart from the engine's slot
// map so that a test can hold the two side by side: the family of every
// slot, the routines named with their slots, the slots of code support with
// what they do, the vacant slots, and the family slots whose routine no text
// names yet.
#pragma once
#include <cstdint>
#include <span>

namespace codegen {

struct SlotFamily {
    uint16_t first;
    uint16_t last;
    const char* family;
};

struct SlotText {
    uint16_t slot;
    const char* routine;  // empty where the text gives only a behaviour
    const char* says;     // the family, or what the slot does
};

struct SlotRange {
    uint16_t first;
    uint16_t last;
};

// Ranges in slot order; together they cover 0..704 once.
std::span<const SlotFamily> SlotFamilies();
const char* FamilyOf(uint32_t slot);
// Slots held by routines of the other layers, named with their slots.
std::span<const SlotText> NamedSlots();
// The slots of code support (failure report, panel hook, occurrence waits,
// stubs and the event-list search), with their behaviour.
std::span<const SlotText> CodeSupportSlots();
// Slots held by the vacant-slot routine by name (30-50, 681, 682, 698).
std::span<const SlotRange> VacantSlots();
// Family slots of the other layers whose routine is not named: each holds
// its family's routine that compiled code expects there, or stays vacant
// until that routine exists.
std::span<const SlotRange> UnassignedSlots();
// Slots of the engine's own scheduling, kernel, data-space procedures, file
// I/O, formatting and scanning, and relaunch records and queues, named with
// their slots where those components are described.
std::span<const SlotText> EngineSlots();

}  // namespace codegen
