// The low region: code blocks run, blocks and stacks lie below 0x80000000,
// freed blocks are reused (zeroed, from a bounded cache, from any thread)
// and exhaustion is reported, not fatal.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/lowregion.h"
#include "platform/win32.h"

namespace {

bool IsLow(const void* p) {
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    return a >= kLowRegionStart && a < kLowRegionEnd;
}

bool AllZero(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return b[0] == 0 && memcmp(b, b + 1, n - 1) == 0;
}

// Whether the block's first page is still mapped in: a block the cache
// keeps is, one given back to the kernel is not (and faults if touched).
bool Resident(const void* p) {
    unsigned char v = 0;
    return mincore(const_cast<void*>(p), kLowPageSize, &v) == 0 && (v & 1);
}

const uint8_t kRet42[] = {0xB8, 0x2A, 0x00, 0x00, 0x00, 0xC3};  // mov eax, 42; ret

int RunAt(void* block) {
    memcpy(block, kRet42, sizeof kRet42);
    return reinterpret_cast<int(__attribute__((cdecl)) *)()>(block)();
}

uintptr_t gSeenStack;
DWORD WINAPI NoteStack(LPVOID) {
    int inThread = 0;
    gSeenStack = reinterpret_cast<uintptr_t>(&inThread);
    return 0;
}

TEST(LowRegion, CodeBlockRuns) {
    // mov eax, [esp+4]; add eax, 42; ret
    const uint8_t code[] = {0x8B, 0x44, 0x24, 0x04, 0x83, 0xC0, 0x2A, 0xC3};
    void* block = LowRegionAlloc(sizeof code, kLowCode);
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(IsLow(block));
    memcpy(block, code, sizeof code);
    auto fn = reinterpret_cast<int(__attribute__((cdecl)) *)(int)>(block);
    EXPECT_EQ(fn(100), 142);
    LowRegionFree(block);
}

TEST(LowRegion, StacksOfEngineThreadsAreLow) {
    int local = 0;
    EXPECT_TRUE(IsLow(&local)) << "the test main runs on the engine thread's low stack";

    HANDLE h = CreateThread(nullptr, 0, NoteStack, nullptr, 0, nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
    CloseHandle(h);
    EXPECT_TRUE(IsLow(reinterpret_cast<void*>(gSeenStack)));
}

TEST(LowRegion, FreedBlocksAreReused) {
    void* a = LowRegionAlloc(3 * kLowPageSize + 1, kLowData);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(LowRegionBlockSize(a), 4 * kLowPageSize);
    memset(a, 0x5A, 3 * kLowPageSize + 1);
    LowRegionFree(a);
    EXPECT_EQ(LowRegionBlockSize(a), 0u);
    void* b = LowRegionAlloc(4 * kLowPageSize, kLowData);
    EXPECT_EQ(b, a);
    // A reused block starts out zero, not with the old contents.
    EXPECT_EQ(static_cast<uint8_t*>(b)[0], 0);
    LowRegionFree(b);
}

TEST(LowRegion, CachedBlocksAreReusedZeroedAndOfTheirKind) {
    const size_t len = 17 * kLowPageSize;
    uint8_t* a = static_cast<uint8_t*>(LowRegionAlloc(len, kLowCode));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(RunAt(a), 42);
    memset(a, 0xA5, len);
    LowRegionFree(a);
    EXPECT_TRUE(Resident(a)) << "a small freed block stays mapped";
    EXPECT_EQ(LowRegionBlockSize(a), 0u) << "a cached block is not live";

    // The same length as data is another block: the cached one is code.
    uint8_t* d = static_cast<uint8_t*>(LowRegionAlloc(len, kLowData));
    ASSERT_NE(d, nullptr);
    EXPECT_NE(d, a);
    uint8_t* b = static_cast<uint8_t*>(LowRegionAlloc(len, kLowCode));
    ASSERT_EQ(b, a) << "the cached block of that length and kind is handed out";
    EXPECT_EQ(LowRegionBlockSize(b), len);
    EXPECT_TRUE(AllZero(b, len)) << "every byte of a reused block is cleared";
    EXPECT_EQ(RunAt(b), 42) << "a reused code block still runs";
    memset(d, 0x5A, len);
    LowRegionFree(d);
    uint8_t* e = static_cast<uint8_t*>(LowRegionAlloc(len, kLowData));
    EXPECT_EQ(e, d);
    EXPECT_TRUE(AllZero(e, len));
    LowRegionFree(e);
    LowRegionFree(b);
}

TEST(LowRegion, CacheKeepsOnlyTheMostRecentFewMegabytes) {
    // Twice the bound in 64 KB blocks, freed in order: the last ones stay
    // mapped, the first ones go back to the kernel.
    const size_t len = 64 * 1024, n = 2 * kLowCacheBytes / len;
    std::vector<uint8_t*> blocks;
    for (size_t i = 0; i < n; ++i) {
        blocks.push_back(static_cast<uint8_t*>(LowRegionAlloc(len, kLowData)));
        ASSERT_NE(blocks.back(), nullptr);
        memset(blocks.back(), 1, len);
    }
    for (uint8_t* p : blocks) LowRegionFree(p);
    size_t kept = 0;
    for (uint8_t* p : blocks) kept += Resident(p) ? len : 0;
    EXPECT_LE(kept, kLowCacheBytes);
    EXPECT_GT(kept, 0u);
    EXPECT_FALSE(Resident(blocks.front())) << "the oldest free is evicted first";
    EXPECT_TRUE(Resident(blocks.back()));

    // A block above the cache's block size is given back at once, as a
    // stack always is.
    void* big = LowRegionAlloc(kLowCacheBlockMax + kLowPageSize, kLowData);
    ASSERT_NE(big, nullptr);
    memset(big, 1, kLowPageSize);
    LowRegionFree(big);
    EXPECT_FALSE(Resident(big));
    void* stack = LowRegionAllocStack(16 * kLowPageSize);
    ASSERT_NE(stack, nullptr);
    memset(stack, 1, kLowPageSize);
    LowRegionFreeStack(stack);
    EXPECT_FALSE(Resident(stack));
}

TEST(LowRegion, EightThreadsAllocateAndFreeAtOnce) {
    // Each thread writes its mark over every block it holds and checks it
    // before freeing: a block handed to two holders at once, or one not
    // cleared, shows.
    size_t before = LowRegionFreeBytes();
    std::atomic<int> faults{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &faults] {
            const uint8_t mark = static_cast<uint8_t>(t + 1);
            // Mostly lengths the cache keeps, now and then one it does not.
            const size_t lengths[] = {kLowPageSize,      4 * kLowPageSize, 17 * kLowPageSize, 64 * 1024 + 32,
                                      kLowPageSize,      4 * kLowPageSize, 17 * kLowPageSize, 64 * 1024 + 32,
                                      64 * 1024 + 32, kLowCacheBlockMax + 1};
            std::vector<std::pair<uint8_t*, size_t>> held;
            for (int i = 0; i < 1000; ++i) {
                size_t n = lengths[(i * 7 + t) % 10];
                uint8_t* p = static_cast<uint8_t*>(LowRegionAlloc(n, (i & 1) ? kLowCode : kLowData));
                if (!p || !AllZero(p, n)) {
                    ++faults;
                    return;
                }
                memset(p, mark, n);
                held.emplace_back(p, n);
                if (held.size() > 3 || (i % 5) == 0) {
                    auto [q, m] = held.front();
                    held.erase(held.begin());
                    if (q[0] != mark || q[m - 1] != mark) ++faults;
                    LowRegionFree(q);
                }
            }
            for (auto [q, m] : held) {
                if (q[0] != mark || q[m - 1] != mark) ++faults;
                LowRegionFree(q);
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(faults.load(), 0);
    EXPECT_EQ(LowRegionFreeBytes(), before) << "every page comes back, cached or not";
}

TEST(LowRegion, ExhaustionIsReportedAndRecoverable) {
    size_t before = LowRegionFreeBytes();
    std::vector<void*> blocks;
    const size_t chunk = 64u << 20;
    for (;;) {
        void* p = LowRegionAlloc(chunk, kLowData);
        if (!p) break;
        EXPECT_TRUE(IsLow(p));
        blocks.push_back(p);
        ASSERT_LT(blocks.size(), 32u);
    }
    EXPECT_FALSE(blocks.empty());
    EXPECT_EQ(LowRegionAllocStack(chunk), nullptr);
    // Fill what is left with 64 KB blocks and then pages, and free one of
    // the 64 KB blocks: it is cached, yet a block of another length still
    // gets its pages.
    const size_t small = 64 * 1024;
    void* last = nullptr;
    for (size_t n : {small, kLowPageSize}) {
        for (;;) {
            void* p = LowRegionAlloc(n, kLowData);
            if (!p) break;
            blocks.push_back(p);
            if (n == small) last = p;
            ASSERT_LT(blocks.size(), 100000u);
        }
    }
    ASSERT_NE(last, nullptr);
    blocks.erase(std::find(blocks.begin(), blocks.end(), last));
    LowRegionFree(last);
    void* other = LowRegionAlloc(2 * kLowPageSize, kLowCode);
    EXPECT_EQ(other, last) << "the cache gives its pages up when the region runs out";
    LowRegionFree(other);
    for (void* p : blocks) LowRegionFree(p);
    EXPECT_EQ(LowRegionFreeBytes(), before);
}

}  // namespace
