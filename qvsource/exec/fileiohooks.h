// What the file primitives ask of components not built yet, standing in
// for them until they exist: the registries of the refnum kinds that
// RefNumIsValid asks (those not built yet answer 0).
#pragma once
#include "mgsource/mgtypes.h"
#include "qvsource/exec/fileio.h"

// ---- the registries RefNumIsValid asks, by refnum kind ----
struct RefnumRegistries {
    Bool32 (*connection)(uint32_t value);  // 5, 16, 19: a network connection
    Bool32 (*appRef)(uint32_t value);      // 8, sub-kind 1: an application reference
    Bool32 (*viRef)(uint32_t value);       // 8, sub-kind 2: a VI reference
    Bool32 (*classKnown)(uint32_t key);    // 8, other sub-kinds: an object class of that key
    Bool32 (*objRef)(uint32_t value);      // 8, a known class: an object refnum
    Bool32 (*menu)(uint32_t value);        // 9: a run-time menu
    Bool32 (*flowpost)(uint32_t value);    // 13: a data-publishing refnum
    Bool32 (*visa)(uint32_t value);        // 14, 15: a VISA session
    Bool32 (*notifier)(uint32_t value);    // 17: a notifier whose status can be read
    Bool32 (*queue)(uint32_t value);       // 18: a queue whose status can be read
};
extern const RefnumRegistries kRefnumRegistries;

