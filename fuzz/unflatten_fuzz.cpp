// Flattened data from outside through both readers. The first byte picks a
// built-in TD or says that a TD follows (its length, then its bytes, which
// must pass TDValidate and FlatTDRefused as a peer's TD must, and hold no
// fixed capacity); the second
// byte gives the reader flags; the rest is the flattened data. Both readers
// must stay inside the input and leave a value that flattens and
// disposes. Whatever
// reads without an overrun flattens again to bytes that read back the same
// (but for unions, whose form is their selected element alone). Named
// refnums read here name records that go again after each input.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzzsupport.h"
#include "mgsource/memory.h"
#include "qvsource/data/builtintd.h"
#include "qvsource/data/dataops.h"
#include "qvsource/data/flatten.h"
#include "qvsource/data/refobj.h"
#include "qvsource/data/tdvalidate.h"

const char* const kFuzzModel = "unflatten";

namespace {


std::vector<uint8_t> Flat(const TD* td, const uint8_t* data, int32_t flags) {
    std::vector<uint8_t> out(static_cast<size_t>(FlatSizeEx(td, data, flags)));
    uint8_t* end = FlattenDataEx(out.data(), td, data, flags);
    Expect(end - out.data() == static_cast<ptrdiff_t>(out.size()), "size and writer agree");
    return out;
}

void ReadBoth(const TD* td, const uint8_t* in, int32_t n, int32_t flags) {
    int32_t size = DataSize(td);
    // FlatTDRefused bounds a peer's default value; the larger ones it lets
    // pass are not made here, to keep each run fast.
    if (size > (16 << 20)) return;
    std::vector<uint8_t> a(static_cast<size_t>(size > 0 ? size : 1)), b(a.size());
    if (InitData(td, a.data()) || InitData(td, b.data())) return;
    std::vector<uint8_t> copy(in, in + n);  // exactly n bytes: a read past them is a finding
    int32_t r = UnFlattenChecked(copy.data(), 0, td, a.data(), n, flags);
    int32_t wflags = flags & (kFlatOldBoolean | kFlatOldVariant);
    wflags |= kFlatVoidRefnums;
    std::vector<uint8_t> again = Flat(td, a.data(), wflags);
    if (r <= n && !(flags & (kFlatNativeOrder | kFlatSkipRefnums | kFlatVariableArrays))) {
        std::vector<uint8_t> c(a.size());
        if (!InitData(td, c.data())) {
            int32_t r2 = UnFlatten(again.data(), 0, td, c.data(), static_cast<int32_t>(again.size()), flags);
            // A union is written as its selected element alone, whose first
            // bytes read back as the selector (the form's known limit).
            bool exact = !TDContainsMatch(td, [](const TD* t) { return TDCode(t) == tc::Union; });
            if (r2 == static_cast<int32_t>(again.size()) && exact)
                Expect(Flat(td, c.data(), wflags) == again, "read back the same");
            DisposeData(td, c.data(), c.data() + size);
        }
    }
    Cursor cur{copy.data(), n};
    UnFlattenReadDataChecked(td, b.data(), CursorRead, &cur, flags);
    Flat(td, b.data(), wflags);
    DisposeData(td, a.data(), a.data() + size);
    DisposeData(td, b.data(), b.data() + size);
    RefObjListDispose();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool started = [] {
        FuzzStartEngine(OnFatal);
        SetFEnsureBytesLeftHook(CursorEnsure);
        return true;
    }();
    (void)started;
    if (size < 2 || size > (1 << 20)) return 0;
    uint32_t pick = data[0];
    int32_t flags = data[1] & 0xF5;  // never the older variant form of 0x53 against the 12-byte one
    const uint8_t* in = data + 2;
    int32_t n = static_cast<int32_t>(size - 2);
    if (pick < 0xF0) {
        const TD* td = BuiltinTDs[pick % kBuiltinTDCount];
        if (!td || FlatTDRefused(td)) return 0;
        ReadBoth(td, in, n, flags);
        return 0;
    }
    if (n < 2) return 0;
    int32_t len = in[0] | in[1] << 8;
    if (len > n - 2) return 0;
    std::vector<uint8_t> td(in + 2, in + 2 + len);
    if (TDValidate(td.data(), len, kTDNativeOrder, 0x06108004, 1) || FlatTDRefused(td.data())) return 0;
    // Fixed strings and arrays take their TD's capacity whatever the data says.
    if (HoldsCapacity(td.data())) return 0;
    ReadBoth(td.data(), in + 2 + len, n - 2 - len, flags);
    return 0;
}
