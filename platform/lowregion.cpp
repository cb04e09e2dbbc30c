// The low region and its allocator: a first-fit list of free page ranges,
// coalesced on free, and a small cache of recently freed blocks. Pages are
// PROT_NONE while free so that a stray pointer into a freed block faults.
//
// The cache: a data space lives and dies with each clone of a reentrant
// subVI, and giving its pages back to the kernel (and faulting them in
// again on the next allocation) costs some fifty times what zeroing them
// does. So a freed block of up to kLowCacheBlockMax stays mapped, its pages
// resident, in one of kCacheSlots slots (kLowCacheBytes in all); an
// allocation of the same page length and protection takes the most recent
// one and zeroes it. The price is that a stray pointer into a cached block
// reads its old contents and writes without a fault. That is acceptable:
// writes are wiped when the block is handed out again, the cache holds at
// most a few MB and only blocks, never stacks (their guard pages and freed
// stacks stay PROT_NONE), and the first-fit list already hands a freed
// range out again at the next allocation that fits, after which a stray
// pointer would not fault either.
#include "platform/lowregion.h"

#include <sys/mman.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

namespace {

constexpr size_t kCacheSlots = 64;

// A freed block kept mapped; len 0 is an empty slot.
struct CachedBlock {
    uintptr_t start;
    size_t len;
    int prot;
    uint64_t freedAt;  // a count of frees: the largest is the most recent
};

struct UsedBlock {
    size_t len;  // guard page included
    int prot;
};

struct Region {
    std::mutex lock;
    bool ready = false;
    std::map<uintptr_t, size_t> freeRanges;  // start -> length
    std::map<uintptr_t, UsedBlock> used;
    CachedBlock cache[kCacheSlots] = {};
    size_t cachedBytes = 0;
    uint64_t frees = 0;
};

Region& TheRegion() {
    static Region* r = new Region;  // never destroyed: threads may free stacks at exit
    return *r;
}

size_t RoundPages(size_t n) { return (n + kLowPageSize - 1) & ~(kLowPageSize - 1); }

uintptr_t TakeRange(Region& r, size_t len) {
    for (auto it = r.freeRanges.begin(); it != r.freeRanges.end(); ++it) {
        if (it->second < len) continue;
        uintptr_t start = it->first;
        size_t rest = it->second - len;
        r.freeRanges.erase(it);
        if (rest) r.freeRanges.emplace(start + len, rest);
        return start;
    }
    return 0;
}

void GiveRange(Region& r, uintptr_t start, size_t len) {
    auto next = r.freeRanges.lower_bound(start);
    if (next != r.freeRanges.end() && start + len == next->first) {
        len += next->second;
        next = r.freeRanges.erase(next);
    }
    if (next != r.freeRanges.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == start) {
            prev->second += len;
            return;
        }
    }
    r.freeRanges.emplace(start, len);
}

// Gives pages back to the kernel, inaccessible again, and their range to
// the free list. The caller holds the region's mutex.
void ReleaseLocked(Region& r, uintptr_t start, size_t len) {
    mmap(reinterpret_cast<void*>(start), len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED,
         -1, 0);
    GiveRange(r, start, len);
}

void DropCachedLocked(Region& r, CachedBlock& c) {
    r.cachedBytes -= c.len;
    ReleaseLocked(r, c.start, c.len);
    c = {};
}

// The most recently freed cached block of that length and protection, taken
// out of the cache; 0 when there is none. The caller holds the mutex.
uintptr_t TakeCachedLocked(Region& r, size_t len, int prot) {
    CachedBlock* best = nullptr;
    for (CachedBlock& c : r.cache)
        if (c.len == len && c.prot == prot && (!best || c.freedAt > best->freedAt)) best = &c;
    if (!best) return 0;
    uintptr_t start = best->start;
    r.cachedBytes -= len;
    *best = {};
    return start;
}

// Keeps a freed block mapped, evicting the oldest ones to stay within the
// bounds; false when it is too large to keep. The caller holds the mutex.
bool CacheLocked(Region& r, uintptr_t start, size_t len, int prot) {
    if (len > kLowCacheBlockMax) return false;
    for (;;) {
        CachedBlock* empty = nullptr;
        CachedBlock* oldest = nullptr;
        for (CachedBlock& c : r.cache) {
            if (!c.len) {
                if (!empty) empty = &c;
            } else if (!oldest || c.freedAt < oldest->freedAt) {
                oldest = &c;
            }
        }
        if (empty && r.cachedBytes + len <= kLowCacheBytes) {
            *empty = {start, len, prot, ++r.frees};
            r.cachedBytes += len;
            return true;
        }
        DropCachedLocked(r, *oldest);  // full: some slot holds a block
    }
}

void DrainCacheLocked(Region& r) {
    for (CachedBlock& c : r.cache)
        if (c.len) DropCachedLocked(r, c);
}

void* Alloc(size_t size, int prot, size_t guard) {
    Region& r = TheRegion();
    if (size == 0) size = 1;
    size_t len = RoundPages(size) + guard;
    if (len < size) return nullptr;
    uintptr_t start;
    bool reused = false;
    {
        std::lock_guard<std::mutex> g(r.lock);
        if (!r.ready) return nullptr;
        start = guard ? 0 : TakeCachedLocked(r, len, prot);
        reused = start != 0;
        if (!start) {
            start = TakeRange(r, len);
            if (!start && r.cachedBytes) {
                // What the cache keeps is free space too.
                DrainCacheLocked(r);
                start = TakeRange(r, len);
            }
            if (!start) return nullptr;
            if (mprotect(reinterpret_cast<void*>(start + guard), len - guard, prot) != 0) {
                GiveRange(r, start, len);
                return nullptr;
            }
        }
        r.used.emplace(start, UsedBlock{len, prot});
    }
    // Fresh pages are zero already; a reused block is cleared outside the
    // mutex, since no one else can reach it.
    if (reused) memset(reinterpret_cast<void*>(start), 0, len);
    return reinterpret_cast<void*>(start + guard);
}

void Free(void* p, size_t guard) {
    if (!p) return;
    Region& r = TheRegion();
    uintptr_t start = reinterpret_cast<uintptr_t>(p) - guard;
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.used.find(start);
    if (it == r.used.end()) {
        fprintf(stderr, "low region: free of unknown block %p\n", p);
        return;
    }
    UsedBlock b = it->second;
    r.used.erase(it);
    if (!guard && CacheLocked(r, start, b.len, b.prot)) return;
    ReleaseLocked(r, start, b.len);
}

}  // namespace

bool LowRegionInit() {
    Region& r = TheRegion();
    std::lock_guard<std::mutex> g(r.lock);
    if (r.ready) return true;
    size_t len = kLowRegionEnd - kLowRegionStart;
    void* p = mmap(reinterpret_cast<void*>(kLowRegionStart), len, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED || p != reinterpret_cast<void*>(kLowRegionStart)) {
        int err = errno;
        if (p != MAP_FAILED) munmap(p, len);
        fprintf(stderr,
                "rtcore: cannot reserve the low region 0x%08lx-0x%08lx (%s); compiled code needs its blocks "
                "and stacks below 0x80000000\n",
                static_cast<unsigned long>(kLowRegionStart), static_cast<unsigned long>(kLowRegionEnd - 1),
                p == MAP_FAILED ? strerror(err) : "placed elsewhere");
        return false;
    }
    r.freeRanges.emplace(kLowRegionStart, len);
    r.ready = true;
    return true;
}

bool LowRegionReady() {
    Region& r = TheRegion();
    std::lock_guard<std::mutex> g(r.lock);
    return r.ready;
}

void* LowRegionAlloc(size_t size, LowKind kind) {
    int prot = PROT_READ | PROT_WRITE | (kind == kLowCode ? PROT_EXEC : 0);
    return Alloc(size, prot, 0);
}

void LowRegionFree(void* block) { Free(block, 0); }

size_t LowRegionBlockSize(const void* block) {
    Region& r = TheRegion();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.used.find(reinterpret_cast<uintptr_t>(block));
    return it == r.used.end() ? 0 : it->second.len;
}

void* LowRegionAllocStack(size_t size) { return Alloc(size, PROT_READ | PROT_WRITE, kLowPageSize); }

void LowRegionFreeStack(void* stack) { Free(stack, kLowPageSize); }

size_t LowRegionFreeBytes() {
    Region& r = TheRegion();
    std::lock_guard<std::mutex> g(r.lock);
    size_t n = 0;
    for (auto& f : r.freeRanges) n += f.second;
    return n + r.cachedBytes;
}
