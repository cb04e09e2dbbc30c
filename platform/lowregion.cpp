// The low region and its allocator: a first-fit list of free page ranges,
// coalesced on free. Pages are PROT_NONE while free so that a stray pointer
// into a freed block faults.
#include "platform/lowregion.h"

#include <sys/mman.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

namespace {

struct Region {
    std::mutex lock;
    bool ready = false;
    std::map<uintptr_t, size_t> freeRanges;  // start -> length
    std::map<uintptr_t, size_t> used;        // start -> length (guard page included)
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

void* Alloc(size_t size, int prot, size_t guard) {
    Region& r = TheRegion();
    if (size == 0) size = 1;
    size_t len = RoundPages(size) + guard;
    if (len < size) return nullptr;
    std::lock_guard<std::mutex> g(r.lock);
    if (!r.ready) return nullptr;
    uintptr_t start = TakeRange(r, len);
    if (!start) return nullptr;
    if (mprotect(reinterpret_cast<void*>(start + guard), len - guard, prot) != 0) {
        GiveRange(r, start, len);
        return nullptr;
    }
    r.used.emplace(start, len);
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
    size_t len = it->second;
    r.used.erase(it);
    // Give the pages back to the kernel and make them inaccessible again.
    mmap(reinterpret_cast<void*>(start), len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED,
         -1, 0);
    GiveRange(r, start, len);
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
    return it == r.used.end() ? 0 : it->second;
}

void* LowRegionAllocStack(size_t size) { return Alloc(size, PROT_READ | PROT_WRITE, kLowPageSize); }

void LowRegionFreeStack(void* stack) { Free(stack, kLowPageSize); }

size_t LowRegionFreeBytes() {
    Region& r = TheRegion();
    std::lock_guard<std::mutex> g(r.lock);
    size_t n = 0;
    for (auto& f : r.freeRanges) n += f.second;
    return n;
}
