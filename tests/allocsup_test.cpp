// Aligned blocks and the caller-frame type descriptors: FakeHandle's
// alignment, in-place growth and moves (against a byte array), its refusals,
// and the descriptors built from connector panes, malformed and oversized
// ones included.
#include "qvsource/exec/allocsup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "mgsource/memory.h"
#include "tests/testsupport.h"

namespace {

// Distance the data was pushed up from the start of the raw block to reach its alignment. With an
// alignment of 32 it lies between 0 and 31.
uintptr_t Offset(const FakeHandle& f) { return static_cast<uintptr_t>(f.data - f.raw); }

TEST(FakeHandle, AllocAlignsAndClears) {
    FakeHandle f;
    EXPECT_EQ(f.self, &f);
    EXPECT_EQ(f.tag, kFakeHandleTag);
    EXPECT_EQ(f.data, nullptr);
    ASSERT_EQ(f.Alloc(32, 100), noErr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(f.data) % 32, 0u);
    EXPECT_LT(Offset(f), 32u);
    // The block is alignment + size, 32 + 100 = 132, so an aligned start below offset 32 leaves
    // room for the 100 bytes wherever the raw block lands.
    EXPECT_EQ(f.capacity, 132);
    EXPECT_EQ(f.Size(), 100);
    EXPECT_EQ(f.alignment, 32);
    EXPECT_EQ(*f.AsHandle(), f.data);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(f.data[i], 0) << i;
    f.Free();
    EXPECT_EQ(f.data, nullptr);
    // Free clears self and tag as well, which a fresh handle has set; a refused Alloc keeps the
    // tag, as Refusals checks.
    EXPECT_EQ(f.self, nullptr);
    EXPECT_EQ(f.tag, 0u);
    EXPECT_EQ(f.raw, nullptr);
    EXPECT_EQ(f.capacity, 0);
}

// Grows in place while the data still fits before the block's end; any
// shrink moves to a new block of alignment + size bytes.
TEST(FakeHandle, ResizeInPlaceOrMoved) {
    bool sawInPlace = false, sawMoved = false;
    // Blocks kept alive, with small ones between them, start at varying
    // offsets from the alignment.
    std::vector<FakeHandle> handles(400);
    std::vector<UPtr> spacers;
    std::mt19937 rng(5339);
    for (FakeHandle& f : handles) {
        spacers.push_back(DSNewPtr(static_cast<int32_t>(1 + rng() % 300)));
        ASSERT_EQ(f.Alloc(32, 100), noErr);
        for (int i = 0; i < 100; ++i) f.data[i] = static_cast<uint8_t>(i);
        uint8_t* before = f.data;
        // Taken before Resize, which may replace both pointers. The block has 132 bytes: 120 bytes
        // from offset 8 end at 128 and stay, from offset 16 they would end at 136 and move. An
        // offset of 12 counts as a move.
        bool fits = Offset(f) < 12;
        ASSERT_EQ(f.Resize(120), noErr);
        EXPECT_EQ(f.data == before, fits);
        (fits ? sawInPlace : sawMoved) = true;
        EXPECT_EQ(f.Size(), 120);
        for (int i = 0; i < 100; ++i) ASSERT_EQ(f.data[i], i);
        // Growth in place has to clear the added bytes itself just as a move does, so this is
        // checked on both branches.
        for (int i = 100; i < 120; ++i) ASSERT_EQ(f.data[i], 0);
    }
    for (FakeHandle& f : handles) {
        uint8_t* before = f.data;
        ASSERT_EQ(f.Resize(50), noErr);
        EXPECT_NE(f.data, before);
        // 32 + 50 = 82: a shrink gives back the larger block instead of keeping its capacity.
        EXPECT_EQ(f.capacity, 82);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(f.data) % 32, 0u);
        for (int i = 0; i < 50; ++i) ASSERT_EQ(f.data[i], i);
        f.Free();
    }
    for (UPtr p : spacers) DSDisposePtr(p);
    EXPECT_TRUE(sawInPlace);
    EXPECT_TRUE(sawMoved);
}

TEST(FakeHandle, Refusals) {
    CountedMemory mem;
    // Zero, a positive value that is no power of two, and a negative one. The refusal leaves the
    // handle as new, with alignment 0, so Resize has nothing to work on.
    for (int32_t a : {0, 12, -32}) {
        FakeHandle f;
        EXPECT_EQ(f.Alloc(a, 10), mgArgErr) << a;
        EXPECT_EQ(f.data, nullptr);
        EXPECT_EQ(f.alignment, 0);
        EXPECT_EQ(f.Resize(10), mgArgErr);  // never allocated
    }
    FakeHandle f;
    EXPECT_EQ(f.Alloc(8, -1), mgArgErr);
    EXPECT_EQ(f.Alloc(8, INT32_MAX), mFullErr);  // alignment + size does not fit
    // A held block is given up, not lost.
    ASSERT_EQ(f.Alloc(8, 64), noErr);
    EXPECT_EQ(mem.Live(), 1);
    // Alloc on a handle that already holds a block fails and also frees that block: the live count
    // goes from 1 to 0. A caller must not go on using the old data after this error.
    EXPECT_EQ(f.Alloc(8, 64), mgArgErr);
    EXPECT_EQ(f.data, nullptr);
    EXPECT_EQ(f.raw, nullptr);
    EXPECT_EQ(mem.Live(), 0);
    EXPECT_EQ(f.tag, kFakeHandleTag);
    EXPECT_EQ(f.Resize(4), mgArgErr);
}

TEST(FakeHandle, OutOfMemory) {
    FakeHandle f;
    {
        NoMemory none;
        EXPECT_EQ(f.Alloc(16, 40), mFullErr);
    }
    EXPECT_EQ(f.data, nullptr);
    EXPECT_EQ(f.alignment, 0);
    ASSERT_EQ(f.Alloc(16, 40), noErr);
    f.data[39] = 9;
    uint8_t* before = f.data;
    {
        NoMemory none;
        // 4000 bytes cannot fit in the 16 + 40 = 56 byte block, so Resize must ask for a new one.
        // The old block may be released only once that succeeds, or the checks below would find
        // the contents gone.
        EXPECT_EQ(f.Resize(4000), mFullErr);
    }
    EXPECT_EQ(f.data, before);
    EXPECT_EQ(f.Size(), 40);
    EXPECT_EQ(f.data[39], 9);
    f.Free();
}

// Random sizes and writes against a byte array: contents kept up to the
// smaller size, new bytes zero, the data always aligned.
TEST(FakeHandle, RandomAgainstByteArray) {
    std::mt19937 rng(2105);
    for (int32_t a : {1, 4, 32, 64}) {
        FakeHandle f;
        // A size of 0 is valid and still gives an aligned data pointer. The model is then empty,
        // so the first step always resizes.
        ASSERT_EQ(f.Alloc(a, 0), noErr);
        std::vector<uint8_t> model;
        for (int step = 0; step < 3000; ++step) {
            if (rng() % 2 && !model.empty()) {
                size_t at = rng() % model.size();
                uint8_t v = static_cast<uint8_t>(rng());
                model[at] = v;
                f.data[at] = v;
            } else {
                int32_t n = static_cast<int32_t>(rng() % 700);
                ASSERT_EQ(f.Resize(n), noErr);
                // The zero fill states the rule for the handle too: bytes cut off by a shrink must
                // not come back when it grows again.
                model.resize(static_cast<size_t>(n), 0);
            }
            ASSERT_EQ(f.Size(), static_cast<int32_t>(model.size()));
            ASSERT_EQ(reinterpret_cast<uintptr_t>(f.data) % static_cast<uintptr_t>(a), 0u);
            ASSERT_LE(f.data + f.Size(), f.raw + f.capacity);
            // An empty vector's data() may be null, which memcmp must not be given even for a
            // length of 0.
            if (!model.empty()) {
                ASSERT_EQ(memcmp(f.data, model.data(), model.size()), 0) << step;
            }
        }
        f.Free();
    }
}

// ---- type descriptors ----

std::vector<uint8_t> Bytes(UHandle h, int32_t n) { return std::vector<uint8_t>(*h, *h + n); }

// The four bytes that begin each descriptor, with the size low byte first. The size counts the
// header itself, so a descriptor without a body has size 4.
void Header(std::vector<uint8_t>& v, uint16_t size, uint8_t code, uint8_t flags) {
    v.push_back(static_cast<uint8_t>(size));
    v.push_back(static_cast<uint8_t>(size >> 8));
    v.push_back(code);
    v.push_back(flags);
}
void U16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

// The allocation-information cluster, written from its description.
std::vector<uint8_t> ExpectedAllocInfo(int n) {
    std::vector<uint8_t> v;
    // 7 fixed elements and 2 for each of the n terminals, 4 bytes each, after a 4-byte header and
    // a 2-byte count. For n = 3 that is 13 * 4 + 6 = 58.
    Header(v, static_cast<uint16_t>((7 + 2 * n) * 4 + 6), 0x50, 0);
    U16(v, static_cast<uint16_t>(7 + 2 * n));
    for (int code : {0x07, 0x07, 0x07, 0x07, 0x03, 0x07, 0x07}) Header(v, 4, static_cast<uint8_t>(code), 0);
    for (int i = 0; i < n; ++i) {
        Header(v, 4, 0x07, 0);
        Header(v, 4, 0x03, 0);
    }
    return v;
}

// The child exits with 0 only if the first call, without memory, reported, the second failing call
// stayed silent, and a third call with memory back gave a handle. The check is therefore not
// repeated, even after it failed.
TEST(AllocInfoTD, FirstUseChecksTheLayoutOnce) {
    // In a process of its own, so that this is the first use.
    EXPECT_EXIT(
        {
            ReportRecorder rec;
            {
                NoMemory none;
                AllocInfoTD(1);
            }
            bool first = rec.Saw("\"allocsup\"");
            rec.Clear();
            {
                NoMemory none;
                AllocInfoTD(1);
            }
            UHandle h = AllocInfoTD(1);
            std::_Exit(first && rec.Reports() == 0 && h ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(AllocInfoTD, Layout) {
    for (int n : {0, 1, 5}) {
        UHandle h = AllocInfoTD(n);
        ASSERT_NE(h, nullptr);
        std::vector<uint8_t> want = ExpectedAllocInfo(n);
        EXPECT_EQ(AZGetHandleSize(h), static_cast<int32_t>(want.size()));
        EXPECT_EQ(Bytes(h, static_cast<int32_t>(want.size())), want) << n;
        AZDisposeHandle(h);
    }
    EXPECT_EQ(AllocInfoTD(-1), nullptr);
    UHandle largest = AllocInfoTD(8187);  // (7 + 2n) * 4 + 6 = 0xFFFE
    ASSERT_NE(largest, nullptr);
    AZDisposeHandle(largest);
    // (7 + 2 * 8188) * 4 + 6 = 65538, which no longer fits the 16-bit size.
    EXPECT_EQ(AllocInfoTD(8188), nullptr);
    NoMemory none;
    EXPECT_EQ(AllocInfoTD(1), nullptr);
}

// A connector pane {size, 0xF0, 0, n, pane word, n flag words, terminals}.
UHandle ConPane(const std::vector<std::pair<uint16_t, std::vector<uint8_t>>>& terms, uint8_t code = 0xF0) {
    // The body is built first because the header needs its length. All flag words come before the
    // first terminal, so with one terminal the terminal begins at 4 + 2 + 2 + 2 = 10. The caller
    // disposes of the handle.
    std::vector<uint8_t> body;
    U16(body, static_cast<uint16_t>(terms.size()));
    U16(body, 0);
    for (auto& t : terms) U16(body, t.first);
    for (auto& t : terms) body.insert(body.end(), t.second.begin(), t.second.end());
    std::vector<uint8_t> td;
    Header(td, static_cast<uint16_t>(4 + body.size()), code, 0);
    td.insert(td.end(), body.begin(), body.end());
    UHandle h = DSNewHandle(static_cast<int32_t>(td.size()));
    memcpy(*h, td.data(), td.size());
    return h;
}

std::vector<uint8_t> Scalar(uint8_t code) {
    std::vector<uint8_t> v;
    Header(v, 4, code, 0);
    return v;
}
std::vector<uint8_t> LabelledString() {
    std::vector<uint8_t> v;
    // 12 bytes: the header, four 0xFF bytes, the length byte 3 and the three letters.
    Header(v, 12, 0x30, 0x40);
    for (int b : {0xFF, 0xFF, 0xFF, 0xFF, 3, int('a'), int('b'), int('c')}) v.push_back(static_cast<uint8_t>(b));
    return v;
}

TEST(BuildCallFrameTD, FromAConnectorPane) {
    // One terminal for each treatment: flag 0 and flag 0x0100 have their descriptor copied whole,
    // while 0x0400 leaves a 4-byte void slot in its place.
    UHandle pane = ConPane({{0, Scalar(0x03)}, {0x0400, LabelledString()}, {0x0100, LabelledString()}});
    UHandle frame = BuildCallFrameTD(pane);
    ASSERT_NE(frame, nullptr);
    std::vector<uint8_t> want;
    std::vector<uint8_t> info = ExpectedAllocInfo(3);
    std::vector<uint8_t> third;
    Header(third, static_cast<uint16_t>(6 + 4 + 4 + 12), 0x50, 0x10);
    U16(third, 3);
    for (auto part : {Scalar(0x03), Scalar(0x00), LabelledString()}) third.insert(third.end(), part.begin(), part.end());
    // The parts add up to 6 + 10 + 58 + 26 = 100 bytes: outer header and count, the 0x63 element,
    // the allocation information for three terminals, and the values cluster.
    Header(want, static_cast<uint16_t>(6 + 10 + info.size() + third.size()), 0x50, 0);
    U16(want, 3);
    Header(want, 10, 0x63, 0);
    for (int b : {0x38, 0x01, 0, 0, 4, 0}) want.push_back(static_cast<uint8_t>(b));  // 312 bytes, alignment 4
    want.insert(want.end(), info.begin(), info.end());
    want.insert(want.end(), third.begin(), third.end());
    EXPECT_EQ(DSGetHandleSize(frame), static_cast<int32_t>(want.size()));
    EXPECT_EQ(Bytes(frame, static_cast<int32_t>(want.size())), want);
    DSDisposeHandle(frame);
    DSDisposeHandle(pane);

    UHandle empty = ConPane({});
    frame = BuildCallFrameTD(empty);
    ASSERT_NE(frame, nullptr);
    const uint8_t* f = *frame;
    // The information cluster starts at 16, after the 6-byte outer start and the 10-byte 0x63
    // element. It is 34 bytes long without terminals, so the values cluster starts at 50 and
    // consists of just its header and a zero count.
    EXPECT_EQ(f[16 + 4], 7);  // the information cluster's 7 elements
    const uint8_t* values = f + 16 + (7 * 4 + 6);
    EXPECT_EQ(values[0], 6);
    EXPECT_EQ(values[3], 0x10);
    EXPECT_EQ(values[4], 0);
    DSDisposeHandle(frame);
    DSDisposeHandle(empty);
}

TEST(BuildCallFrameTD, RefusesMalformedAndOversizedPanes) {
    // Terminals whose copies would pass the 16-bit size.
    std::vector<uint8_t> big;
    Header(big, 0x7FF0, 0x60, 0);
    big.resize(0x7FF0, 0);
    // The pane itself fits: 12 + 2 * 0x7FF0 = 65516 bytes. The frame would need 6 + 10 + 50 + 6 +
    // 65504 = 65576, past 65535, so the sum must be checked before it is stored in 16 bits.
    UHandle oversized = ConPane({{0, big}, {0, big}});
    EXPECT_EQ(BuildCallFrameTD(oversized), nullptr);
    DSDisposeHandle(oversized);
    // The same pane whose terminals take void slots fits.
    UHandle slots = ConPane({{0x400, big}, {0x400, big}});
    UHandle frame = BuildCallFrameTD(slots);
    EXPECT_NE(frame, nullptr);
    DSDisposeHandle(frame);
    DSDisposeHandle(slots);

    UHandle notAPane = ConPane({{0, Scalar(3)}}, 0x50);
    EXPECT_EQ(BuildCallFrameTD(notAPane), nullptr);
    DSDisposeHandle(notAPane);
    // A terminal that claims more bytes than the pane holds, one smaller
    // than a header, and a count past the flag words.
    for (int bad = 0; bad < 3; ++bad) {
        UHandle h = ConPane({{0, Scalar(3)}});
        uint8_t* td = *h;
        // Offset 10 is the low size byte of the only terminal, in a pane of 14 bytes, and offset 4
        // is the low byte of the count. 200 terminals would need 400 bytes of flag words.
        if (bad == 0) td[10] = 40;
        if (bad == 1) td[10] = 2;
        if (bad == 2) td[4] = 200;
        EXPECT_EQ(BuildCallFrameTD(h), nullptr) << bad;
        DSDisposeHandle(h);
    }
    EXPECT_EQ(BuildCallFrameTD(nullptr), nullptr);
}

TEST(BuildCallFrameTD, OutOfMemoryLeavesNothing) {
    UHandle pane = ConPane({{0, Scalar(0x03)}});
    // Both rounds must fail, so building a frame takes at least two allocations; when the second
    // fails, the first block has to be released again.
    for (int n = 0; n < 2; ++n) {
        CountedMemory mem(n);
        EXPECT_EQ(BuildCallFrameTD(pane), nullptr) << n;
        EXPECT_EQ(mem.Live(), 0) << n;
    }
    DSDisposeHandle(pane);
}

}  // namespace
