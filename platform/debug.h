// What the board's kernel told a debugging engine about itself: the bounds
// of the calling thread's stack (for the checked reads of the stack walk),
// the part of the thread-information record this host can know, and the
// debugger break.
#pragma once
#include <cstdint>

// [*low, *high) holds the calling thread's stack; false when unknown.
bool PlatformStackBounds(uintptr_t* low, uintptr_t* high);

struct PlatformThreadInfo {
    uint32_t threadId;
    char name[16];  // empty when unnamed
    uintptr_t stackBase;  // lowest address
    uint32_t stackSize;
};
// The calling thread's record; false when it cannot be read.
bool PlatformGetThreadInfo(PlatformThreadInfo* out);

// Whether a debugger is attached to the process.
bool PlatformDebuggerAttached();
// Stops in the debugger when one is attached; otherwise does nothing.
void PlatformDebugBreak();
