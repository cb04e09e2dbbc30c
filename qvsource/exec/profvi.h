// VI profiling: per data space, the processor time of the VI's code, of its
// panel transfers and of its calls to subVIs, with run counts, minimum and
// maximum run times and, optionally, memory statistics; and the snapshot
// over all profiled VIs that the host asks for. Times are thread processor
// times (ThGetCPUTime, 100 ns units) kept as two 32-bit words, high first.
#pragma once
#include "mgsource/mgtypes.h"
#include "mgsource/timedate.h"
#include "qvsource/data/datatype.h"
#include "qvsource/exec/execlayout.h"

// ---- ProfTimes: in statistics, snapshots and on the wire ----

enum ProfTimeIndex : int32_t {
    kProfVICode = 0,
    kProfDCODisp,
    kProfDraw,
    kProfTrack,
    kProfLocal,
    kProfVITotal,
    kProfSubVI,
    kProfTreeTotal,
    kMinVITotRun,
    kMaxVITotRun,
    kProfTimeCount
};

struct ProfTimes {
    uint32_t t[2 * kProfTimeCount];  // high word first
    uint32_t memAvg, memMin, memMax;
    uint32_t handlesAvg, handlesMin, handlesMax;
    uint32_t nRuns;
    uint32_t reserved;
};
static_assert(sizeof(ProfTimes) == 112);
static_assert(offsetof(ProfTimes, memAvg) == 80 && offsetof(ProfTimes, memMin) == 84 &&
              offsetof(ProfTimes, memMax) == 88 && offsetof(ProfTimes, handlesAvg) == 92 &&
              offsetof(ProfTimes, handlesMin) == 96 && offsetof(ProfTimes, handlesMax) == 100 &&
              offsetof(ProfTimes, nRuns) == 104 && offsetof(ProfTimes, reserved) == 108);

inline uint64_t ProfGet(const ProfTimes& p, int32_t i) {
    return static_cast<uint64_t>(p.t[2 * i]) << 32 | p.t[2 * i + 1];
}
inline void ProfSet(ProfTimes& p, int32_t i, uint64_t v) {
    p.t[2 * i] = static_cast<uint32_t>(v >> 32);
    p.t[2 * i + 1] = static_cast<uint32_t>(v);
}

// A count of the time record's form (mgsource/timedate.h), as a number.
inline uint64_t HlGet(const HiLo64& v) { return static_cast<uint64_t>(v.hi) << 32 | v.lo; }
inline void HlSet(HiLo64& v, uint64_t n) {
    v.hi = static_cast<uint32_t>(n >> 32);
    v.lo = static_cast<uint32_t>(n);
}

// One QE's timers in the timer block.
struct ProfQETimer {
    HiLo64 codeStart, code, xferStart, xfer;
};
static_assert(sizeof(ProfQETimer) == 32);

// The front-panel code's save area around a transfer: start, accumulated,
// and a count in its seventh word.
struct ProfXferSave {
    HiLo64 start, accumulated;
    uint32_t word4, word5;
    uint32_t count;
};
static_assert(offsetof(ProfXferSave, count) == 24);

// A subVI timer: the subVI (or a call record's key) and its times.
#pragma pack(push, 4)
struct ProfSubTimer {
    uint32_t who;  // VI handle, or the call-by-reference key
    ProfTimes times;
};
#pragma pack(pop)
static_assert(sizeof(ProfSubTimer) == 116);

// A data space's statistics (+188). The words past the timer block's
// address are the engine's own: the block's shape, for the checks of the
// addresses compiled code and callers hand back.
struct ProfStats {
    HiLo64 dcoDisp, unused8;
    HiLo64 draw, unused24;
    HiLo64 track, unused40;
    ProfTimes totals;        // +48
    int32_t subCount;        // +160
    ProfSubTimer* subs;      // +164
    int32_t refCount;        // +168
    ProfSubTimer* refs;      // +172
    uint8_t* timerBlock;     // +176
    int32_t qeTimers;        // +180
    int32_t nodeTimers;      // +184
};
static_assert(offsetof(ProfStats, draw) == 16 && offsetof(ProfStats, track) == 32 &&
              offsetof(ProfStats, totals) == 48 && offsetof(ProfStats, subCount) == 160 &&
              offsetof(ProfStats, subs) == 164 && offsetof(ProfStats, refCount) == 168 &&
              offsetof(ProfStats, refs) == 172 && offsetof(ProfStats, timerBlock) == 176);

// A call record of the call-record chain (laid out by compiled code).
struct ProfCallRecord {
    ProfTimes* times;  // +0 in the timer block while profiling
    VIHandle callee;   // +4, 0 for a call by reference
    ProfCallRecord* next;  // +8
    uint32_t flags;    // +12
    uint32_t key;      // +16
    uint32_t node;     // +20
    uint32_t byReference;  // +24
};
static_assert(sizeof(ProfCallRecord) == 28 && offsetof(ProfCallRecord, next) == 8 &&
              offsetof(ProfCallRecord, key) == 16 && offsetof(ProfCallRecord, byReference) == 24);

// A timed access to another VI's control (+192 list).
#pragma pack(push, 4)
struct ProfTimedAccess {
    uint32_t word0, word1;
    HiLo64 run;      // +8
    HiLo64 total;    // +16
    uint32_t count;  // +24
    uint32_t word28;
    uint32_t memory[6];  // +32, as ProfTimes +80
    VIHandle vi;         // +56
    int32_t control;     // +60
    ProfTimedAccess* next;  // +64
};
#pragma pack(pop)
static_assert(sizeof(ProfTimedAccess) == 68 && offsetof(ProfTimedAccess, run) == 8 &&
              offsetof(ProfTimedAccess, total) == 16 && offsetof(ProfTimedAccess, count) == 24 &&
              offsetof(ProfTimedAccess, memory) == 32 && offsetof(ProfTimedAccess, vi) == 56 &&
              offsetof(ProfTimedAccess, control) == 60 && offsetof(ProfTimedAccess, next) == 64);

// ---- the snapshot ----

#pragma pack(push, 2)
struct ProfSnapRecord {
    uint8_t* name;     // +0 short string, owned
    ProfTimes times;   // +4
    double average;    // +116 ms of "kProfVITotal" per run
    int32_t subCount;  // +124
    struct ProfSnapSub* subs;  // +128
    uint16_t flags;    // +132 bit 0: the sub-records count toward the total
    uint16_t kind;     // +134 2 standard, 4 global
};
struct ProfSnapSub {
    ProfTimes times;   // +0
    double average;    // +112
    uint8_t* name;     // +120 subVI name, "Call By Ref.#n", or 0
    uint32_t key;      // +124 the key or the control index
    uint16_t kind;     // +128 0 subVI, 1 call by reference, 2 control access
    uint16_t pad130;
    uint8_t* viName;   // +132 kind 2 of a standard VI: the accessed VI's name
};
#pragma pack(pop)
static_assert(sizeof(ProfSnapRecord) == 136 && offsetof(ProfSnapRecord, times) == 4 &&
              offsetof(ProfSnapRecord, average) == 116 && offsetof(ProfSnapRecord, subCount) == 124 &&
              offsetof(ProfSnapRecord, subs) == 128 && offsetof(ProfSnapRecord, flags) == 132 &&
              offsetof(ProfSnapRecord, kind) == 134);
static_assert(sizeof(ProfSnapSub) == 136 && offsetof(ProfSnapSub, average) == 112 &&
              offsetof(ProfSnapSub, name) == 120 && offsetof(ProfSnapSub, key) == 124 &&
              offsetof(ProfSnapSub, kind) == 128 && offsetof(ProfSnapSub, viName) == 132);
constexpr int32_t kProfSnapHeader = 20;

constexpr int16_t kProfStandardVI = 2;
constexpr int16_t kProfGlobalVI = 4;
constexpr uint32_t kProfSelected = 0x8;  // flags2: the host selected the VI

extern "C" {

// On: the start time, and statistics for every data space of every loaded
// VI; 2 (profiling stays off, nothing left) when memory runs out. Off:
// the switch only; the statistics stay until purged.
MgErr SetProfiling(Bool32 on);
Bool32 ProfilingOn();
// The memory-statistics switch the host sets with the profiling request.
void ProfSetMemoryStats(Bool32 on);
// Request 29: frees every data space's statistics once profiling is off
// and no context measures QE times.
void ProfPurgeStats(void);
// Callback slot 428.
MgErr ProfEnsureStats(VIDataSpace* ds);
MgErr ProfAllocStats(VIDataSpace* ds);
MgErr ProfAllocQETimers(VIDataSpace* ds, Bool32 allocate);
void ProfDisposeDSStats(VIDataSpace* ds);
// A run of the data space ended; takes its counted mutex (+64). The held
// form is for callers that hold it.
void ProfileVIExit(VIDataSpace* ds);
void ProfileVIExitHeld(VIDataSpace* ds);
void ProfUnlinkUpdate(VIHandle vi, VIHandle subVI);
void ProfSwitchQE(QElement* out, QElement* in);
Bool32 ProfXferBegin(QElement* qe, ProfXferSave* save);
void ProfXferEnd(QElement* qe, ProfXferSave* save);
void ProfTimerStop(HiLo64* timer, HiLo64* out);
void ProfMergeTimes(const ProfTimes* source, ProfTimes* destination, Bool32 memory, Bool32 add);
MgErr BuildProfileSnapshot(void);
void ProfSnapshotSizes(int32_t* records, int32_t* subs, int32_t* names);
// 0, or 1 (nothing written) when the buffer is shorter than the snapshot.
MgErr ProfFillSnapshot(uint8_t* buffer, int32_t length);
void UpdateXferTimeStats(const void* data, int32_t size, const TD* type, int32_t flag, uint8_t* block);
void ProfDumpSnapshot(Bool32 verbose);

}  // extern "C"

// The snapshot's records (null, 0 when empty) for the host protocol.
ProfSnapRecord* ProfSnapshotRecords(int32_t* count);
