// A peer's value as it arrives: its TD in standard order from a writer of
// any version, then its flattened data. The first byte picks the writer's
// version, the second the reader flags, the next two the TD's length. The
// TD is mutated to the current layout (what results must validate again)
// and may hold fixed capacities: memory is bounded by the board-sized
// allocator alone, as on the board. Whatever reads is copied and equals
// its copy, flattens to what its size says, and reads back to the same
// bytes. A union's form and the one-byte copy of an older Boolean are
// known limits of the form and are not held to the round trip.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzzsupport.h"
#include "mgsource/memory.h"
#include "qvsource/data/datacompare.h"
#include "qvsource/data/dataops.h"
#include "qvsource/data/flatten.h"
#include "qvsource/data/standard.h"
#include "qvsource/data/tdvalidate.h"
#include "qvsource/data/typemutation.h"

const char* const kFuzzModel = "peerdata";

namespace {

// The TD in the current layout, native order; empty when it is not one.
std::vector<uint8_t> CurrentTD(const uint8_t* p, int32_t n, uint32_t version) {
    if (TDValidate(p, n, kTDStandardOrder, version, 1)) return {};
    UHandle h = AZNewHandle(n);
    if (!h) return {};
    memcpy(*h, p, static_cast<size_t>(n));
    TDStandardizeEx(*h, 0, version);
    Bool32 changed = 0;
    std::vector<uint8_t> td;
    if (MutateTypeMapEx(h, 0, 1, version, &changed) == noErr) td.assign(*h, *h + AZGetHandleSize(h));
    AZDisposeHandle(h);
    if (td.empty()) return td;
    Expect(TDValidate(td.data(), static_cast<int64_t>(td.size()), kTDNativeOrder, gQVRTVersion, 1) == noErr,
           "a TD mutated to the current layout does not validate");
    return td;
}

// Besides those two, OLE variants (whose hook form reads only in the older
// variant form) and named refnums (whose RefObjs the hooks here never find)
// do not read back as written.
bool Excluded(const TD* t) {
    uint8_t c = TDCode(t);
    if (c == tc::Refnum) return TDGetU16(t, 4) == 14 || TDGetU16(t, 4) == 15;
    return c == tc::Union || c == tc::OldBoolean || c == tc::OleVariant;
}

// A value of the TD, made as every reader's destination is.
struct Value {
    Value(const TD* t, int32_t size) : td(t), bytes(static_cast<size_t>(size > 0 ? size : 1)) {
        ok = InitData(td, bytes.data()) == noErr;
    }
    ~Value() { DisposeData(td, bytes.data(), bytes.data() + bytes.size()); }
    uint8_t* data() { return bytes.data(); }
    const TD* td;
    std::vector<uint8_t> bytes;
    bool ok;
};

std::vector<uint8_t> Flat(const TD* td, const uint8_t* data, int32_t flags) {
    std::vector<uint8_t> out(static_cast<size_t>(FlatSizeEx(td, data, flags)));
    uint8_t* end = FlattenDataEx(out.data(), td, data, flags);
    Expect(end - out.data() == static_cast<ptrdiff_t>(out.size()), "size and writer agree");
    return out;
}

void ReadValue(const TD* td, const uint8_t* in, int32_t n, int32_t flags) {
    int32_t size = DataSize(td);
    Value a(td, size);
    if (!a.ok) return;
    std::vector<uint8_t> copy(in, in + n);  // exactly n bytes: a read past them is a finding
    int32_t r = UnFlattenChecked(copy.data(), 0, td, a.data(), n, flags);
    Cursor cur{copy.data(), n};
    Value viaRoutine(td, size);
    if (viaRoutine.ok) UnFlattenReadDataChecked(td, viaRoutine.data(), CursorRead, &cur, flags);
    int32_t wflags = flags & kFlatOldBoolean;
    std::vector<uint8_t> written = Flat(td, a.data(), wflags);
    if (r > n) return;
    bool exact = !TDContainsMatch(td, Excluded);
    Value b(td, size);
    if (b.ok && CopyData(td, a.data(), b.data()) == noErr && exact)
        Expect(CompareData(td, a.data(), b.data()) == 0, "a copy differs from its source");
    Value c(td, size);
    if (!c.ok) return;
    int32_t m = static_cast<int32_t>(written.size());
    static const uint8_t kNone[1] = {0};  // a value of no bytes still has a buffer
    int32_t r2 = UnFlatten(m ? written.data() : kNone, 0, td, c.data(), m, wflags);
    if (!exact) return;
    Expect(r2 == m, "a written value does not read back");
    Expect(Flat(td, c.data(), wflags) == written, "a written value reads back differently");
}

}  // namespace

// Values of hundreds of thousands of handles are the TD's right: the
// sanitizer keeps fewer freed blocks, so that a long run stays inside the
// 32-bit address space.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=32"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool started = [] {
        FuzzStartEngine(OnFatal);
        SetFEnsureBytesLeftHook(CursorEnsure);
        MemSetAllocator(&kBoardAllocator);
        return true;
    }();
    (void)started;
    if (size < 4 || size > (1 << 20)) return 0;
    uint32_t version = kFuzzVersions[data[0] % kFuzzVersionCount];
    int32_t flags = data[1] & (kFlatOldBoolean | kFlatNativeOrder | kFlatSkipRefnums);
    int32_t len = data[2] | data[3] << 8;
    int32_t n = static_cast<int32_t>(size - 4);
    if (len > n) return 0;
    std::vector<uint8_t> td = CurrentTD(data + 4, len, version);
    if (td.empty() || FlatTDRefused(td.data())) return 0;
    int64_t before = MemAllocatedTotal();
    ReadValue(td.data(), data + 4 + len, n - len, flags);
    Expect(MemAllocatedTotal() == before, "the values leave handles behind");
    return 0;
}
