// A slot called the way compiled code calls it: a generated chunk in a
// bound code block loads marks into EBX, ESI and EDI, pushes the argument
// words, calls the callback slot through its patched field, pops them and
// stores EAX, the three registers and ESP before and after through EBP (the
// data space), so that the slot is seen to keep what cdecl keeps.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include "qvsource/exec/codeblock.h"
#include "qvsource/exec/dshdrhndl.h"
#include "qvsource/exec/execlayout.h"
#include "tests/codegen/codeblock_writer.h"
#include "tests/codegen/fixtures.h"
#include "tests/codegen/idioms.h"
#include "tests/testsupport.h"

// The slot's EAX; *kept: whether the slot kept EBX, ESI, EDI, EBP and ESP.
inline uint32_t CallSlotFromChunk(uint32_t slot, std::initializer_list<uint32_t> words, bool* kept) {
    using namespace codegen;
    Emitter e;
    Label chunk = e.NewLabel();
    e.Bind(chunk);
    constexpr uint32_t kMarks[3] = {0x0B0B0B0B, 0x5151515A, 0xD1D1D1D2};
    e.MovImm(Reg::ebx, kMarks[0]);
    e.MovImm(Reg::esi, kMarks[1]);
    e.MovImm(Reg::edi, kMarks[2]);
    e.Store(Mem::At(Reg::ebp, static_cast<int32_t>(ds::U(4))), Reg::esp);
    std::vector<Arg> args;
    for (uint32_t w : words) args.push_back(Arg::Imm(w));
    // CallSlotCdecl takes a fixed list: up to eight words.
    Arg a[8];
    for (size_t i = 0; i < args.size() && i < 8; ++i) a[i] = args[i];
    switch (args.size()) {
        case 0: CallSlotCdecl(e, slot, {}); break;
        case 1: CallSlotCdecl(e, slot, {a[0]}); break;
        case 2: CallSlotCdecl(e, slot, {a[0], a[1]}); break;
        case 3: CallSlotCdecl(e, slot, {a[0], a[1], a[2]}); break;
        case 4: CallSlotCdecl(e, slot, {a[0], a[1], a[2], a[3]}); break;
        case 5: CallSlotCdecl(e, slot, {a[0], a[1], a[2], a[3], a[4]}); break;
        case 6: CallSlotCdecl(e, slot, {a[0], a[1], a[2], a[3], a[4], a[5]}); break;
        case 7: CallSlotCdecl(e, slot, {a[0], a[1], a[2], a[3], a[4], a[5], a[6]}); break;
        default: CallSlotCdecl(e, slot, {a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]}); break;
    }
    e.Store(Mem::At(Reg::ebp, static_cast<int32_t>(ds::U(0))), Reg::eax);
    e.Store(Mem::At(Reg::ebp, static_cast<int32_t>(ds::U(1))), Reg::ebx);
    e.Store(Mem::At(Reg::ebp, static_cast<int32_t>(ds::U(2))), Reg::esi);
    e.Store(Mem::At(Reg::ebp, static_cast<int32_t>(ds::U(3))), Reg::edi);
    e.Store(Mem::At(Reg::ebp, static_cast<int32_t>(ds::U(5))), Reg::esp);
    ReturnZero(e, ChunkReturn::ret16);
    Block b = BuildBlock(e, Label());
    UHandle code = DSHNewHandle(static_cast<int32_t>(b.size));
    std::memcpy(*code, b.bytes.data(), b.size);
    std::vector<uint8_t> viRecord(vi::kSize), dsMem(ds::kFixtureSize);
    BuildInstrument(viRecord.data(), {});
    Instrument* viPtr = reinterpret_cast<Instrument*>(viRecord.data());
    BuildDataSpace(dsMem.data(), ds::kFixtureSize,
                   {0, 0, 0, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&viPtr)), 0, 0, 0});
    VIDataSpace* space = reinterpret_cast<VIDataSpace*>(dsMem.data());
    BindCodeBlock(code, space);
    uint32_t out[8];
    CallChunkKeeps(*code + b.LabelOffset(chunk), &space->topQE, space, out);
    bool same = out[5] == out[6] && out[4] == 0 && Get32(dsMem.data(), ds::U(4)) == Get32(dsMem.data(), ds::U(5));
    for (int i = 0; i < 3; ++i) same = same && Get32(dsMem.data(), ds::U(1 + i)) == kMarks[i];
    *kept = same;
    uint32_t eax = Get32(dsMem.data(), ds::U(0));
    DSHDisposeHandle(code);
    return eax;
}

// Addresses as the 32-bit words compiled code passes.
template <class T>
uint32_t Word(T* p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}
