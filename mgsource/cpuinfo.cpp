// CPU identification, the time-stamp counter and its calibration, and the
// engine's logging priority wrapper.
#include "mgsource/cpuinfo.h"

#include <cstdlib>

#include "mgsource/evlog.h"
#include "platform/kevlog.h"
#include "platform/rawclock.h"

CpuInfo gCpuInfo;

CpuInfo::~CpuInfo() { Clear(); }

bool CpuInfo::TscUsable() const { return leafCount > 1 && edx && (edx[1] & 0x10) != 0; }

void CpuInfo::Clear() {
    free(eax);
    free(ebx);
    free(ecx);
    free(edx);
    eax = ebx = ecx = edx = nullptr;
    leafCount = 0;
    frequency = 0;
}

namespace {

void CpuId(uint32_t leaf, uint32_t out[4]) {
    uint32_t a, b, c, d;
    asm volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(leaf), "c"(0));
    out[0] = a;
    out[1] = b;
    out[2] = c;
    out[3] = d;
}

uint64_t ReadTsc() {
    uint32_t lo, hi;
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return static_cast<uint64_t>(hi) << 32 | lo;
}

// The counter read between two readings of the raw clock, taken at their
// middle; the tightest of a few tries, so that an interruption between the
// readings does not count.
struct ClockPair {
    uint64_t ns;
    uint64_t ticks;
};

ClockPair ReadClockPair() {
    ClockPair best = {0, 0};
    uint64_t bestGap = UINT64_MAX;
    for (int32_t i = 0; i < 5; ++i) {
        uint64_t a = RawClockNs();
        uint64_t t = ReadTsc();
        uint64_t b = RawClockNs();
        if (b - a < bestGap) {
            bestGap = b - a;
            best = {a + (b - a) / 2, t};
        }
    }
    return best;
}

// The raw clock runs at its exact rate, so a short window gives the
// frequency to a few parts per million (the two ends are each known to some
// ten nanoseconds) and start-up does not wait a second for it.
constexpr DWORD kCalibrationMs = 20;

uint64_t ReadPerfCounter() {
    LARGE_INTEGER v;
    QueryPerformanceCounter(&v);
    return static_cast<uint64_t>(v.QuadPart);
}

void ReadLeaves(CpuInfo* info) {
    uint32_t r[4];
    CpuId(0, r);
    if (r[0] == 0) return;
    uint32_t n = r[0] + 1;
    info->eax = static_cast<uint32_t*>(malloc(n * sizeof(uint32_t)));
    info->ebx = static_cast<uint32_t*>(malloc(n * sizeof(uint32_t)));
    info->ecx = static_cast<uint32_t*>(malloc(n * sizeof(uint32_t)));
    info->edx = static_cast<uint32_t*>(malloc(n * sizeof(uint32_t)));
    if (!info->eax || !info->ebx || !info->ecx || !info->edx) {
        info->Clear();
        return;
    }
    for (uint32_t i = 0; i < n; ++i) {
        CpuId(i, r);
        info->eax[i] = r[0];
        info->ebx[i] = r[1];
        info->ecx[i] = r[2];
        info->edx[i] = r[3];
    }
    info->leafCount = n;
}

// ticks x freq / elapsed without the 64-bit product: the performance
// counter runs at 1 GHz here, so ticks x freq would pass 2^63 above 9.2 GHz.
uint64_t ScaleTicks(uint64_t ticks, uint64_t freq, uint64_t elapsed) {
    return ticks / elapsed * freq + ticks % elapsed * freq / elapsed;
}

}  // namespace

void CpuIdFaultHandler(ExcContext* context) {
    bool leafOne = context->eax == 1;
    context->eip += 2;
    context->eax = leafOne ? 0x400 : 0;
    context->ebx = context->ecx = context->edx = 0;
}

void CpuInfoProbe(CpuInfo* info) {
    info->Clear();  // a second start-up probes again
    ExcSavedHandler saved;
    if (!EtsSaveExceptionHandler(kExcInvalidOpcode, &saved)) return;
    if (!EtsSetExceptionHandler(kExcInvalidOpcode, CpuIdFaultHandler)) {
        EtsRestoreExceptionHandler(kExcInvalidOpcode, &saved);
        return;
    }
    ReadLeaves(info);
    EtsRestoreExceptionHandler(kExcInvalidOpcode, &saved);

    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    uint64_t perfFreq = static_cast<uint64_t>(f.QuadPart);
    if (!info->TscUsable()) {
        info->frequency = perfFreq;
        return;
    }
    HANDLE self = GetCurrentThread();
    int before = GetThreadPriority(self);
    KernelSetThreadPriority(self, 15);
    ClockPair p0 = ReadClockPair();
    Sleep(kCalibrationMs);
    ClockPair p1 = ReadClockPair();
    KernelSetThreadPriority(self, before);
    info->frequency = ScaleTicks(p1.ticks - p0.ticks, 1000000000ull, p1.ns - p0.ns);
}

uint32_t CpuTimestampShift() {
    uint32_t s = 0;
    while ((gCpuInfo.frequency >> s) > 0xFFFFFFFFull) ++s;
    return s;
}

uint64_t CpuTimestamp() {
    uint64_t raw = gCpuInfo.TscUsable() ? ReadTsc() : ReadPerfCounter();
    return raw >> CpuTimestampShift();
}

uint32_t CpuTimestampFreq() { return static_cast<uint32_t>(gCpuInfo.frequency >> CpuTimestampShift()); }

extern "C" BOOL WINAPI SetThreadPriority(HANDLE thread, int priority) {
    EtsThreadInternalInfo info;
    uint32_t word = EtsReadThreadInternalInfo(thread, &info) ? info.word[0] : 0;
    int old = GetThreadPriority(thread);
    BOOL ok = KernelSetThreadPriority(thread, priority);
    if (__atomic_load_n(&gEventLoggingEnabled, __ATOMIC_ACQUIRE) && (ok || old != priority)) {
        uint32_t words[3] = {word, static_cast<uint32_t>(old), static_cast<uint32_t>(priority)};
        KEvLogAppend(kEvPriorityChange, 3, words);
    }
    return ok;
}
