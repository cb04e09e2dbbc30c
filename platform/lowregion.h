// The low region: the 1 GiB below 0x80000000 that the platform reserves at
// start-up, from which code blocks, data spaces and thread stacks are handed
// out. Compiled code keeps 32-bit addresses and tags some with bit 31, so
// whatever it runs from, addresses or runs on must lie there.
#pragma once
#include <cstddef>
#include <cstdint>

enum LowKind : int32_t {
    kLowData = 0,  // readable and writable
    kLowCode = 1,  // readable, writable and executable (code writes its own words)
};

constexpr uintptr_t kLowRegionStart = 0x40000000u;
constexpr uintptr_t kLowRegionEnd = 0x80000000u;
constexpr size_t kLowPageSize = 4096;
// Every thread stack has one size, so that the thread array's 2048 slots fit.
constexpr size_t kThreadStackSize = 256 * 1024;
constexpr size_t kLowCacheBytes = 4u << 20;
constexpr size_t kLowCacheBlockMax = 1u << 20;

// Reserves the region; idempotent. False (with a message on stderr) when the
// range cannot be had.
bool LowRegionInit();
bool LowRegionReady();

// Page-granular blocks, zeroed; null when the region is exhausted or not
// reserved. A freed block of up to kLowCacheBlockMax bytes may stay mapped
// for the next allocation of its length and kind; those kept come to at
// most kLowCacheBytes, the most recently freed ones (see lowregion.cpp).
void* LowRegionAlloc(size_t size, LowKind kind);
void LowRegionFree(void* block);
// Size given back for a live block (rounded to pages), 0 for anything else.
size_t LowRegionBlockSize(const void* block);

// A stack of the given usable size with a guard page below it. Returns the
// lowest usable address; free with LowRegionFreeStack.
void* LowRegionAllocStack(size_t size);
void LowRegionFreeStack(void* stack);

// Bytes still free in the region (for tests and start-up reports).
size_t LowRegionFreeBytes();
