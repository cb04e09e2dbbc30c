// CPU identification and the engine's high-resolution clock: the CPUID
// leaves read once at start-up, the processor's time-stamp counter (or the
// kernel's performance counter where it cannot be used) and its frequency,
// calibrated against the kernel's unadjusted clock; and the engine's
// SetThreadPriority, which logs every priority change.
#pragma once
#include "mgsource/mgtypes.h"
#include "platform/excvec.h"
#include "platform/win32.h"

// One static object, filled by CpuInfoProbe. The frequency is kept in 64
// bits: a 32-bit count of ticks a second wraps above 4.29 GHz.
class CpuInfo {
  public:
    CpuInfo() = default;
    virtual ~CpuInfo();
    CpuInfo(const CpuInfo&) = delete;
    CpuInfo& operator=(const CpuInfo&) = delete;

    uint32_t leafCount = 0;  // highest standard leaf + 1; 0 without CPUID
    uint32_t* eax = nullptr;  // per leaf, C-library blocks
    uint32_t* ebx = nullptr;
    uint32_t* ecx = nullptr;
    uint32_t* edx = nullptr;
    uint64_t frequency = 0;  // ticks a second of the clock the timestamps read

    // Leaf count not 0 and leaf 1's EDX bit 4.
    bool TscUsable() const;
    void Clear();  // frees the arrays, all zero again
};

extern CpuInfo gCpuInfo;

// Reads the leaves and calibrates the frequency (20 ms against the kernel's
// raw clock, at priority 15, when the time-stamp counter is usable).
void CpuInfoProbe(CpuInfo* info);
// The handler of exception 6 during the probe: a processor without CPUID
// reports highest leaf 0 (leaf 1 asked: 0x400, 0, 0, 0).
void CpuIdFaultHandler(ExcContext* context);

// The engine's timestamps: the time-stamp counter when usable, else the
// performance counter, shifted right just enough for the frequency to fit
// in 32 bits, so that CpuTimestamp and CpuTimestampFreq always agree.
uint32_t CpuTimestampShift();
uint64_t CpuTimestamp();
uint32_t CpuTimestampFreq();

extern "C" {
// Sets the priority through the kernel and, while event logging is on,
// writes record 0x80000200 (thread word, old, new) unless the kernel call
// failed and asked for the priority the thread already had.
BOOL WINAPI SetThreadPriority(HANDLE thread, int priority);
}
