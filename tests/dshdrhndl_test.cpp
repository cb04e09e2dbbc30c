// Aligned data-space handles: alignment from "i386_CacheAlign", zero-filled
// executable blocks, resizing, and handles that are not FakeHandles.
#include "qvsource/exec/dshdrhndl.h"

#include <gtest/gtest.h>

#include <cstring>

#include "mgsource/memory.h"
#include "qvsource/exec/allocsup.h"
#include "qvsource/exec/kernel.h"
#include "tests/testsupport.h"

namespace {

// Sets the global alignment for one scope. The member initializer of saved runs before the
// constructor's body, so it holds the earlier setting.
struct Alignment {
    int32_t saved = gI386CacheAlign;
    explicit Alignment(int32_t a) { gI386CacheAlign = a; }
    ~Alignment() { gI386CacheAlign = saved; }
};

TEST(DSHNewHandle, AlignsToTheCodeAlignment) {
    struct Case {
        int32_t setting, alignment;
    };
    // A setting of 0 means no alignment and is stored as 1.
    for (Case c : {Case{32, 32}, Case{0, 1}, Case{64, 64}}) {
        Alignment a(c.setting);
        UHandle h = DSHNewHandle(100);
        ASSERT_NE(h, nullptr) << c.setting;
        EXPECT_TRUE(DSHIsFakeHandle(h));
        FakeHandle* f = reinterpret_cast<FakeHandle*>(h);
        EXPECT_EQ(f->alignment, c.alignment);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(*h) % static_cast<uintptr_t>(c.alignment), 0u);
        // The block is larger than asked for by one alignment, so that its start can be moved up
        // to a boundary: 32 + 100 = 132 bytes for a size of 100.
        EXPECT_EQ(f->capacity, c.alignment + 100);
        EXPECT_EQ(DSHGetHandleSize(h), 100);
        for (int i = 0; i < 100; ++i) ASSERT_EQ((*h)[i], 0);
        EXPECT_EQ(DSHDisposeHandle(h), noErr);
    }
    // 12 is not a power of two, and the request is refused with null.
    Alignment bad(12);
    EXPECT_EQ(DSHNewHandle(10), nullptr);
}

TEST(DSHNewHandle, BlocksRunCodeAndLieLow) {
    UHandle h = DSHNewHandle(16);
    ASSERT_NE(h, nullptr);
    const uint8_t code[] = {0xB8, 0x07, 0x00, 0x00, 0x00, 0xC3};  // mov eax,7 ; ret
    memcpy(*h, code, sizeof code);
    EXPECT_LT(reinterpret_cast<uintptr_t>(*h), 0x80000000u);
    VIDataSpace ds = {};
    QElement qe = {};
    EXPECT_EQ(CallChunk(*h, &qe, &ds), 7u);
    // Moved by a resize, the code runs at its new place.
    ASSERT_EQ(DSHSetHandleSize(h, 200000), noErr);
    EXPECT_EQ(DSHGetHandleSize(h), 200000);
    EXPECT_EQ(CallChunk(*h, &qe, &ds), 7u);
    // The bytes added by growing are zero, like those of a new block.
    EXPECT_EQ((*h)[199999], 0);
    ASSERT_EQ(DSHSetHandleSize(h, 3), noErr);
    EXPECT_EQ(memcmp(*h, code, 3), 0);
    EXPECT_EQ(DSHDisposeHandle(h), noErr);
}

TEST(DSHNewHandle, OthersAreNotFakeHandles) {
    UHandle h = DSNewHandle(64);
    ASSERT_NE(h, nullptr);
    EXPECT_FALSE(DSHIsFakeHandle(h));
    // An ordinary handle is refused and left as it was: its size is still 64 below, and
    // DSDisposeHandle frees it.
    EXPECT_EQ(DSHSetHandleSize(h, 10), mgArgErr);
    EXPECT_EQ(DSHGetHandleSize(h), 0);
    EXPECT_EQ(DSHDisposeHandle(h), mgArgErr);
    EXPECT_EQ(DSGetHandleSize(h), 64);
    DSDisposeHandle(h);
    EXPECT_FALSE(DSHIsFakeHandle(nullptr));
    EXPECT_EQ(DSHGetHandleSize(nullptr), 0);

    // A FakeHandle whose block is gone has no alignment left to resize with.
    FakeHandle* f = static_cast<FakeHandle*>(static_cast<void*>(DSNewPClr(sizeof(FakeHandle))));
    // A constructed FakeHandle without a block is still recognized and can be disposed of; only
    // resizing fails.
    new (f) FakeHandle();
    EXPECT_TRUE(DSHIsFakeHandle(f->AsHandle()));
    EXPECT_EQ(DSHSetHandleSize(f->AsHandle(), 8), mgArgErr);
    EXPECT_EQ(DSHDisposeHandle(f->AsHandle()), noErr);
}

TEST(DSHNewHandle, OutOfMemory) {
    CountedMemory mem(0);
    EXPECT_EQ(DSHNewHandle(10), nullptr);
    // A failed request must give back whatever it had taken.
    EXPECT_EQ(mem.Live(), 0);
}

}  // namespace
