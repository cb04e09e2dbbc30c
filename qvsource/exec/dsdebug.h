// Data-space activation and debugging hooks: the main-thread handlers of
// the subVI and breakpoint requests.
#pragma once
#include <cstdint>

void UpdateSubVIRunState(uint32_t vi);
void HandleSubVIEnterNotify(uint32_t a2, uint32_t a3, uint32_t a4);
void HandleDebugDisplayRequest(uint32_t dataSpace, uint32_t qe);
void HandleBreakpointHitRequest(uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4);
