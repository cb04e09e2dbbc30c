// Flex blocks from outside through SetFromFlexBlock. The input is the
// block's item; the block is its length word and the item in a buffer of
// exactly that size, so that reading one byte past it is a finding.
// Whatever reads writes a block that reads again, and writing that gives
// the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzzsupport.h"
#include "mgsource/memory.h"
#include "qvsource/data/builtintd.h"
#include "qvsource/data/qvvariant.h"
#include "qvsource/data/tblstr.h"
#include "qvsource/data/viflexdata.h"

const char* const kFuzzModel = "viflexdata";
constexpr int32_t kVariantSlot = 265;

namespace {

std::vector<uint8_t> Written(QvVariant& v) {
    TBLStr sink;
    Expect(QvVariantFlattenToSink(&v, sink.AsStringObject()) == 0, "a value read cannot be written");
    return std::vector<uint8_t>(sink.Bytes(), sink.Bytes() + sink.Length());
}

// The block in a DS block of its exact size (DS blocks are aligned).
MgErr ReadExact(QvVariant& v, const std::vector<uint8_t>& block) {
    uint8_t* p = DSNewPtr(static_cast<int32_t>(block.size()));
    if (!p) return 2;
    memcpy(p, block.data(), block.size());
    MgErr err = SetFromFlexBlock(&v, p);
    DSDisposePtr(p);
    return err;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool started = [] {
        FuzzStartEngine(OnFatal);
        InitQvVariants();
        MemSetAllocator(&kBoardAllocator);
        return true;
    }();
    (void)started;
    if (size > (1 << 16)) return 0;
    std::vector<uint8_t> block(4 + size);
    int32_t length = static_cast<int32_t>(block.size());
    memcpy(block.data(), &length, 4);
    if (size) memcpy(block.data() + 4, data, size);
    QvVariant v;
    MgErr err = ReadExact(v, block);
    Expect(err == 0 || err == 1 || err == 2 || err == 42, "an answer the reader does not give");
    if (err != 0) {
        Expect(v.IsEmpty(), "a refused block left a value");
        return 0;
    }
    // Written and read through the interface, which nests what it reads:
    // the attributes of the top item belong to the nested variant and are
    // written with it.
    QvVariant outer;
    QvVariant* inner = &v;
    Expect(outer.SetData(&inner, BuiltinTDs[kVariantSlot], false) == 0, "a value read cannot be copied");
    std::vector<uint8_t> once = Written(outer);
    TBLStr source(once.data(), static_cast<int32_t>(once.size()));
    QvVariant back;
    Expect(QvVariantSetFromFlexData(&back, source.AsStringObject()) == 0, "a written block does not read");
    Expect(Written(back) == once, "a written block reads as another value");
    return 0;
}
