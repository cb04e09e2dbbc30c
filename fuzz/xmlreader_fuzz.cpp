// The XML data reader over texts from outside. The first byte picks a TD
// (one of a small set that covers every reading, or a built-in TD), the
// second byte's low bit gives option 0x80; the rest is the text, held in a
// block of exactly its size so that a read past it is a finding. Whatever
// the text, the value must afterwards flatten and dispose as a valid value.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzzsupport.h"
#include "qvsource/data/builtintd.h"
#include "qvsource/data/dataops.h"
#include "qvsource/data/flatten.h"
#include "qvsource/data/xmlreader.h"
#include "tests/tdbuild.h"

const char* const kFuzzModel = "xmlreader";

namespace {

using namespace tdb;

const std::vector<B>& OwnTDs() {
    static const std::vector<B> tds = {
        Clu({I32("n"), Str(-1, "s")}, "rec"),
        Clu({Enum(tc::EB, {"a", "b", "c"}), Enum(tc::EW, {"x&y"}), Enum(tc::EL, {}), Bool(), Ref(3)}),
        Clu({Leaf(tc::CDB), Leaf(tc::CSG), Leaf(tc::CXT), EXT(), SGL(), Leaf(tc::DBLUnit)}),
        Clu({Leaf(tc::Path), DAQ(0), Str(-1, {}, tc::String33), Str(4)}),
        Arr(Clu({Arr(I16(), {-1, -1}), Str()}), {-1}),
        Arr(U8(), {-1, -1, -1}),
        Arr(I8(), {3}),
        Clu({Variant(), Arr(DBL()), Variant()}),
        WDT(1, WaveformCluster(1)),
        Arr(WDT(2, WaveformCluster(2))),
        Clu({Leaf(tc::I64), I8()}),
        Named("t", Arr(Named("e", U32()))),
    };
    return tds;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool started = [] {
        FuzzStartEngine(OnFatal);
        return true;
    }();
    (void)started;
    if (size < 2 || size > (1 << 20)) return 0;
    const std::vector<B>& own = OwnTDs();
    const TD* td = data[0] < own.size() ? P(own[data[0]]) : BuiltinTDs[data[0] % kBuiltinTDCount];
    if (!td || FlatTDRefused(td)) return 0;
    uint32_t options = (data[1] & 1) ? kXMLReadFixedArrays : 0;
    int32_t dsize = DataSize(td);
    std::vector<uint64_t> value(static_cast<size_t>(dsize) / 8 + 1);
    uint8_t* v = reinterpret_cast<uint8_t*>(value.data());
    if (InitData(td, v)) return 0;
    std::vector<uint8_t> text(data + 2, data + size);  // exactly its bytes
    {
        XMLDataReader r(text.data(), static_cast<uint32_t>(text.size()), 0x06108004, options, 0);
        r.ReadValue(td, v);
    }
    std::vector<uint8_t> flat(static_cast<size_t>(FlatSizeEx(td, v, kFlatVoidRefnums)));
    Expect(FlattenDataEx(flat.data(), td, v, kFlatVoidRefnums) == flat.data() + flat.size(), "value flattens");
    DisposeData(td, v, v + dsize);
    return 0;
}
