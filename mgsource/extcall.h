// The engine's one way into foreign code: a function of a library, a code
// resource's entry, a script server's entry. The callee gets the argument
// words on a 16-byte aligned stack with DF clear, whatever convention it
// pops by; ESP comes back from a callee-saved register, so a callee that
// pops its arguments (stdcall) or leaves them (cdecl) both return cleanly.
// Compiled code and the engine count on an empty x87 stack with control
// word 0x37F: a callee that leaves values or another control word has the
// unit reset after it, and is named once on the debug output.
#pragma once
#include "mgsource/mgtypes.h"

// What the callee left, filled in after the call.
struct ExtCallResult {
    uint32_t eax;           // +0
    uint32_t edx;           // +4: the high word of a 64-bit result
    uint8_t st0[10];        // +8: the x87 result, 80 bits, when fpuResult is set
    uint16_t fpuResult;     // +18, in: 1 when the callee returns a value on the x87 stack
    uint16_t controlWord;   // +20: found after the call
    uint16_t tagWord;       // +22: found after the call, the x87 result already popped
};
static_assert(sizeof(ExtCallResult) == 24);
static_assert(offsetof(ExtCallResult, eax) == 0 && offsetof(ExtCallResult, edx) == 4 &&
              offsetof(ExtCallResult, st0) == 8 && offsetof(ExtCallResult, fpuResult) == 18 &&
              offsetof(ExtCallResult, controlWord) == 20 && offsetof(ExtCallResult, tagWord) == 22);

constexpr uint16_t kExtCallEmptyTags = 0xFFFF;
// The most argument words one call takes (a 4 KiB argument area).
constexpr int32_t kExtCallMaxWords = 1024;

extern "C" {
// Calls function with `count` 32-bit words (words[0] is the first
// argument, nearest the return address). Answers EAX; out (may be null)
// receives the rest. A count outside 0..kExtCallMaxWords calls nothing and
// answers 0.
uint32_t ExtCall(const void* function, const uint32_t* words, int32_t count, ExtCallResult* out);
// ExtCall's reset after a callee that broke the x87 state (called from it):
// fninit, control word 0x37F, and one print per function.
void ExtCallResetFPU(const void* function, uint32_t controlWord, uint32_t tagWord);
}

// Calls a function of no argument or one, as the engine calls CIN and
// library entries; the result in EAX.
inline uint32_t ExtCall0(const void* function) { return ExtCall(function, nullptr, 0, nullptr); }
inline uint32_t ExtCall1(const void* function, uint32_t a) { return ExtCall(function, &a, 1, nullptr); }
inline uint32_t ExtCall2(const void* function, uint32_t a, uint32_t b) {
    uint32_t w[2] = {a, b};
    return ExtCall(function, w, 2, nullptr);
}

// How many functions have been named for a broken x87 state (tests).
int32_t ExtCallResetCount();
