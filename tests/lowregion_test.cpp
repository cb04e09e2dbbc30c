// The low region: code blocks run, blocks and stacks lie below 0x80000000,
// freed blocks are reused and exhaustion is reported, not fatal.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/lowregion.h"
#include "platform/win32.h"

namespace {

bool IsLow(const void* p) {
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    return a >= kLowRegionStart && a < kLowRegionEnd;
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
    for (void* p : blocks) LowRegionFree(p);
    EXPECT_EQ(LowRegionFreeBytes(), before);
}

}  // namespace
