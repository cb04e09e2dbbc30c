// Writes the code blocks of the library demo's three VIs for the test-file
// writer: top.vi calls sub.vi, sub.vi calls leaf.vi, each call through the
// callee's data-space handle that a VIDS link puts at LINK, and each VI's
// result in its own user area.
//   leaf.vi: sum = a + b
//   sub.vi:  calls leaf.vi; fromLeaf = leaf's sum; sum = a + fromLeaf
//   top.vi:  calls sub.vi; fromSub = sub's sum, fromLeaf = sub's fromLeaf;
//            sum = a + fromSub; prints the three through slot 461
// Usage: demovis OUTDIR. For each VI it writes NAME.bin and NAME.entries
// (the "entries" object's members for the writer's description).
#include <cstdio>
#include <fstream>
#include <string>
#include "tests/codegen/codeblock_writer.h"
#include "tests/codegen/idioms.h"

namespace {

using namespace codegen;

// User-area words (data-space offsets).
constexpr int32_t kA = 0x200, kSum = 0x208, kFromSub = 0x20C, kFromLeaf = 0x210;
constexpr int32_t kLinkSlot = 0x220;  // the callee's data-space handle
constexpr int32_t kNodeRecord = 0x230;

// ECX = word `offset` of the data space whose handle is at [ebp + kLinkSlot].
void LoadCalleeWord(Emitter& e, int32_t offset) {
    e.Load(Reg::ecx, Mem::At(Reg::ebp, kLinkSlot));
    e.Load(Reg::ecx, Mem::At(Reg::ecx));
    e.Load(Reg::ecx, Mem::At(Reg::ecx, offset));
}

// [ebp + kSum] = [ebp + kA] + ECX. Keeps EAX (the QE the idioms need).
void AddOwnA(Emitter& e) {
    e.AluRM(Alu::add, Reg::ecx, Mem::At(Reg::ebp, kA));
    e.Store(Mem::At(Reg::ebp, kSum), Reg::ecx);
}

// The call of the subVI linked at LINK by the QE at [ebp + qeOffset]; the
// code after it runs with the call done.
SubVICall CallOf(Emitter& e, int32_t qeOffset, Label abortExit) {
    SubVICall c;
    c.qeOffset = qeOffset;
    c.nodeOffset = kNodeRecord;
    c.linkOffset = kLinkSlot;
    c.afterCall = e.NewLabel();
    c.abortExit = abortExit;
    return c;
}

// A callee: its main entry does nothing; `body` runs at the subVI entry
// between the callee's prologue and epilogue, with EAX the callee QE on
// entry and on return.
template <typename Body>
Block Callee(Label& entry, Label& main, Body body) {
    Emitter e;
    Label init = e.NewLabel(), abortExit = e.NewLabel();
    main = e.NewLabel();
    entry = e.NewLabel();
    e.Bind(init);
    InitEntry(e, main, true);
    e.Bind(main);
    ReturnZero(e, ChunkReturn::ret);
    e.Bind(entry);
    CalleePrologue(e, abortExit, ChunkReturn::ret);
    body(e, abortExit);
    CalleeEpilogue(e, abortExit, ChunkReturn::ret);
    SubVIEpilogue(e, entry, ChunkReturn::ret);
    e.Bind(abortExit);
    ReturnZero(e, ChunkReturn::ret);
    return BuildBlock(e, init);
}

Block Top(Label& main) {
    Emitter e;
    Label init = e.NewLabel(), abortExit = e.NewLabel(), format = e.NewLabel();
    main = e.NewLabel();
    e.Bind(init);
    InitEntry(e, main, true);
    e.Bind(main);
    SubVICall call = CallOf(e, kTopLevelQE, abortExit);
    CallNonReentrantSubVI(e, call);
    LoadCalleeWord(e, kFromLeaf);
    e.Store(Mem::At(Reg::ebp, kFromLeaf), Reg::ecx);
    LoadCalleeWord(e, kSum);
    e.Store(Mem::At(Reg::ebp, kFromSub), Reg::ecx);
    AddOwnA(e);
    CallSlotCdecl(e, 461,
                  {Arg::Abs(format), Arg::M(Mem::At(Reg::ebp, kSum)), Arg::M(Mem::At(Reg::ebp, kFromSub)),
                   Arg::M(Mem::At(Reg::ebp, kFromLeaf))});
    FinishByStep(e, ChunkReturn::ret);
    e.Bind(abortExit);
    FinishByStep(e, ChunkReturn::ret);
    e.Bind(format);
    e.Asciz("top.vi: %ld, sub.vi: %ld, leaf.vi: %ld");
    return BuildBlock(e, init);
}

bool Write(const std::string& dir, const std::string& name, const Block& b, const Label& main, const Label* entry) {
    std::ofstream bin(dir + "/" + name + ".bin", std::ios::binary);
    bin.write(reinterpret_cast<const char*>(b.bytes.data()), static_cast<std::streamsize>(b.size));
    std::ofstream entries(dir + "/" + name + ".entries");
    entries << "\"qv_main\": " << b.LabelOffset(main);
    if (entry) entries << ", \"qv_subvi\": " << b.LabelOffset(*entry);
    return bin.good() && entries.good();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: demovis OUTDIR\n");
        return 2;
    }
    std::string dir = argv[1];
    try {
        Label main, entry;
        Block leaf = Callee(entry, main, [](Emitter& e, Label) {
            e.Load(Reg::ecx, Mem::At(Reg::ebp, kA + 4));
            AddOwnA(e);
        });
        if (!Write(dir, "leaf", leaf, main, &entry)) return 1;
        Block sub = Callee(entry, main, [](Emitter& e, Label abortExit) {
            SubVICall call = CallOf(e, kCalleeQE, abortExit);
            CallNonReentrantSubVI(e, call);
            LoadCalleeWord(e, kSum);
            e.Store(Mem::At(Reg::ebp, kFromLeaf), Reg::ecx);
            AddOwnA(e);
        });
        if (!Write(dir, "sub", sub, main, &entry)) return 1;
        Block top = Top(main);
        if (!Write(dir, "top", top, main, nullptr)) return 1;
    } catch (const std::exception& x) {
        std::fprintf(stderr, "demovis: %s\n", x.what());
        return 1;
    }
    return 0;
}
