// Run states (see runstate.h).
#include "qvsource/exec/runstate.h"

#include "qvsource/standincalls.h"

// ---- Stand-in until run control exists ----
// The state word changes and nothing is announced (no host is attached).
// A broken VI breaks its callers through their callers lists, each once.

void SetEState(VIHandle vi, int32_t value) {
    StandInCall("SetEState", StandInWord(vi), static_cast<uint32_t>(value));
    if (!vi || !*vi) return;
    (*vi)->execState = ((*vi)->execState & ~15u) | (static_cast<uint32_t>(value) & 15u);
}

void SetStateBroken(VIHandle vi) {
    StandInCall("SetStateBroken", StandInWord(vi));
    if (!vi || !*vi) return;
    (*vi)->execState &= ~15u;
}

void PropagateBroken(VIHandle vi, Bool32 bad) {
    StandInCall("PropagateBroken", StandInWord(vi), static_cast<uint32_t>(bad));
    if (!bad || !vi || !*vi || ((*vi)->execState & 15) == 0) return;
    SetStateBroken(vi);
    UHandle callers = (*vi)->callers;
    int32_t n = callers && *callers ? *reinterpret_cast<int32_t*>(*callers) : 0;
    for (int32_t i = 0; i < n; ++i) {
        VIHandle c = reinterpret_cast<VIHandle*>(*callers + 4)[i];
        if (c && c != vi) PropagateBroken(c, 1);
    }
}
