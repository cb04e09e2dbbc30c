// The compiled-code callback table and the callbacks that belong to no
// other component: the vacant-slot routine, the code-failure report, the
// occurrence waits with a profile stop, and the slots that answer "not
// supported". The table is laid out in gencodecallbacks.S from the slot map
// of gencodeslots.h.
#pragma once
#include "mgsource/occur.h"
#include "qvsource/exec/execlayout.h"

constexpr int32_t kGenCodeSlotCount = static_cast<int32_t>(kCallbackSlots);

extern "C" {

// Slots 0..704, then the self-check word (the table's own address).
extern const void* const gGenCodeCallbacks[kCallbackSlots + 1];

// Checks the self-check word (an internal fault otherwise) and publishes
// the compatibility export table for code resources of the older interface.
void InitGenCodeCallbacks(void);

// Held by every slot the map names no routine for: "Call to non existant
// Quenvo routine!!!" and an internal fault.
int32_t VacantCallbackSlot(void);
// 440: "failure in generated VI code" as an internal fault, with the VI's
// name as its source and the code's line.
void ReportCodeFailure(VIDataSpace* ds, int32_t line);
// 447: the panel-show hook, for a VI that is not reentrant.
void ShowVIPanelHook(VIHandle vi);
// 474: the QE's profile timer stopped, then the handler armed with a
// time-out (ms, negative for none).
MgErr OccurWaitTimeout(OccurHdlr handler, int32_t timeout, int32_t ignoreEarlier, QElement* qe);
// 475: the QE's profile timer stopped, then the handler armed; with a time
// given (ms, not 0) and the arming done, the occurrence also fires then.
MgErr OccurWait(OccurHdlr handler, int32_t ignoreEarlier, uint32_t ms, Occurrence occ, QElement* qe);
// 620-622, 686: 53, not supported. 688: 0.
MgErr CodeSupportNotSupported(void);
int32_t CodeSupportZero(void);

}  // extern "C"

// One entry of the slot map.
struct GenCodeSlot {
    int32_t slot;
    const char* routine;
    const char* signature;
    const char* component;
};
extern const GenCodeSlot kGenCodeSlotMap[];
extern const int32_t kGenCodeSlotMapCount;
