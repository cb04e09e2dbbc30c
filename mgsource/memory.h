// Memory zones, handles and pointers: the data-space zone (DS) and the
// application zone (AZ), each handing out relocatable handles through master
// pointers, and the block primitives every manager uses.
#pragma once
#include "mgsource/mgtypes.h"

struct ThMutex;

// The headers in front of a handle's data; compiled code and libraries read
// them at these offsets.
struct DSHandleHeader {
    int32_t size;
    uint32_t flags;  // bit 0: locked
    uint32_t zero;
};
static_assert(sizeof(DSHandleHeader) == 12);
static_assert(offsetof(DSHandleHeader, size) == 0 && offsetof(DSHandleHeader, flags) == 4 &&
              offsetof(DSHandleHeader, zero) == 8);

struct AZHandleHeader {
    int32_t size;
    uint32_t flags;      // bit 0: locked
    uint32_t masterPtr;  // back link from the data to its handle
    uint32_t unused;
};
static_assert(sizeof(AZHandleHeader) == 16);
static_assert(offsetof(AZHandleHeader, size) == 0 && offsetof(AZHandleHeader, flags) == 4 &&
              offsetof(AZHandleHeader, masterPtr) == 8 && offsetof(AZHandleHeader, unused) == 12);

constexpr int32_t kMasterPtrsPerBlock = 10000;
// Word 0 links to the zone's next block; a free master pointer holds the
// address of the next free one with bit 0 set, the list ending with 1.
struct MasterPtrBlock {
    uint32_t next;
    uint32_t masterPtrs[kMasterPtrsPerBlock];
};
static_assert(sizeof(MasterPtrBlock) == 40004);
static_assert(offsetof(MasterPtrBlock, masterPtrs) == 4);

struct MemCounters {
    int32_t handlesCreated;
    int32_t pointersCreated;  // master-pointer blocks count here too
    int32_t resizes;
    int32_t moves;  // resizes whose reallocation did not return the old block
};
static_assert(sizeof(MemCounters) == 16);

struct MemStats {
    int32_t freeTotal;
    int32_t freeLargest;
    int32_t freeBlocks;
    int32_t allocTotal;
    int32_t allocLargest;
    int32_t nPointers;
    int32_t nUnlockedHdls;
    int32_t nLockedHdls;
};
static_assert(sizeof(MemStats) == 32);

struct MemFullRecord {
    uint32_t detail;
    uint32_t size;     // non-zero: an event is recorded
    uint32_t msgList;  // string-list handle of report texts; nothing sets it
    ThMutex* mutex;
};
static_assert(sizeof(MemFullRecord) == 16);

typedef void (*MemFullProc)(void);

// The C heap under both zones; tests put a failing one in its place.
struct MemAllocator {
    void* (*alloc)(size_t);
    void* (*realloc)(void*, size_t);
    void (*free)(void*);
};
// Null restores malloc, realloc and free. Blocks handed out before a switch
// are later resized and freed by the new one, so a replacement wraps the C
// heap; switch only while no other thread allocates.
void MemSetAllocator(const MemAllocator* a);

extern "C" {

// Data-space zone
UHandle DSNewHandle(int32_t size);
UHandle DSNewHClr(int32_t size);
MgErr DSDisposeHandle(UHandle h);
int32_t DSGetHandleSize(UHandle h);
MgErr DSSetHandleSize(UHandle h, int32_t size);
MgErr DSSetHSzClr(UHandle h, int32_t size);
MgErr DSCopyHandle(UHandle* dst, UHandle src);
MgErr DSHandToHand(UHandle* h);
UHandle DSRecoverHandle(void* p);
MgErr DSCheckHandle(UHandle h);
MgErr DSCheckPtr(void* p);
UPtr DSNewPtr(int32_t size);
UPtr DSNewPClr(int32_t size);
MgErr DSDisposePtr(void* p);
MgErr DSHeapCheck(int32_t print);
MgErr DSMemStats(MemStats* st);
int32_t DSMaxMem(void);
MgErr DSSetHSzOrNew(UHandle* var, int32_t size);
MgErr DSSetHSzClrOrNew(UHandle* var, int32_t size);
MgErr DSCopyPtrToHandle(UHandle* var, const void* p, int32_t n);
MgErr DSNewHandleFromPtr(const void* p, UHandle* out, int32_t n);
MgErr DSSetHandleFromPtr(const void* p, UHandle h, int32_t n);
MgErr DSAppendPtr(const void* p, UHandle h, int32_t n);
MgErr DSAppendHandle(UHandle src, UHandle dst);
void DSGetMemCounters(MemCounters* c);
void DSSetMemCounters(const MemCounters* c);

// Application zone
UHandle AZNewHandle(int32_t size);
UHandle AZNewHClr(int32_t size);
MgErr AZDisposeHandle(UHandle h);
int32_t AZGetHandleSize(UHandle h);
MgErr AZSetHandleSize(UHandle h, int32_t size);
MgErr AZSetHSzClr(UHandle h, int32_t size);
MgErr AZCopyHandle(UHandle* dst, UHandle src);
MgErr AZHandToHand(UHandle* h);
UHandle AZRecoverHandle(void* p);
MgErr AZCheckHandle(UHandle h);
MgErr AZCheckPtr(void* p);
UPtr AZNewPtr(int32_t size);
UPtr AZNewPClr(int32_t size);
MgErr AZDisposePtr(void* p);
MgErr AZHeapCheck(int32_t print);
MgErr AZMemStats(MemStats* st);
int32_t AZMaxMem(void);
MgErr AZHLock(UHandle h);
MgErr AZHUnlock(UHandle h);
void AZHPurge(UHandle h);
void AZHNoPurge(UHandle h);
uint32_t AZHGetFlags(UHandle h);
void AZHSetFlags(UHandle h, uint32_t flags);
MgErr AZToDSHandle(UHandle* h);
MgErr AZCopyPtrToHandle(UHandle* var, const void* p, int32_t n);
MgErr AZNewHandleFromPtr(const void* p, UHandle* out, int32_t n);
MgErr AZSetHandleFromPtr(const void* p, UHandle h, int32_t n);
MgErr AZAppendPtr(const void* p, UHandle h, int32_t n);
MgErr AZAppendHandle(UHandle src, UHandle dst);
void AZSetMemFullProc(MemFullProc proc);
int32_t MemFullDetail(void);
void AZRequestIdleCheck(void);
void AZGetMemCounters(MemCounters* c);
void AZSetMemCounters(const MemCounters* c);

// Checking, statistics and the out-of-memory record
void MemCheckHeap(void);
int32_t MemNoteFull(uint32_t size, uint32_t detail);
Bool32 MemGetFull(MemFullRecord* out);
void MemClearFull(void);
MgErr MemReportFull(int32_t index, uint32_t flags);
MgErr MemInit(void);
void MemShutdown(void);

// Block primitives; lengths are byte counts and must not be negative.
void MoveBlock(const void* src, void* dst, int32_t n);
void SwapBlock(void* a, void* b, int32_t n);
void ClearMem(void* p, int32_t n);
void MoveNonOverLapBlock(const void* src, void* dst, int32_t n);

}  // extern "C"

// Process-wide switches that other managers set.
Bool32 MemStarted();
void MemSetChecking(Bool32 on);
Bool32 MemChecking();
void MemSetHighWater(Bool32 on);  // "CheckHighWaterMarks": DS handles never shrink
// The main loop's AZ idle maintenance (runs once after AZRequestIdleCheck).
void MemIdleCheck();
// Allocated total of both zones: header + data of every live handle.
int64_t MemAllocatedTotal();
// Test hooks: a zone's block count and free master pointers (az: the AZ
// zone, else DS), and a shift of its recorded block count so that the zone
// check has a fault to find.
int32_t MemZoneBlockCount(Bool32 az);
int32_t MemZoneFreeCount(Bool32 az);
void MemTestAdjustBlockCount(Bool32 az, int32_t delta);
