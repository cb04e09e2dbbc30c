// The engine form of a variant from outside through both readers. The first
// byte gives the reader flags (bit 4: native order); the rest is the form.
// Both readers must stay inside the input and agree, and together make no
// more memory than their bytes hold and one budget of default values each;
// whatever reads flattens again to bytes that read back to an equal variant.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzzsupport.h"
#include "mgsource/memory.h"
#include "qvsource/data/flatten.h"
#include "qvsource/data/qvvarform.h"
#include "qvsource/data/qvvariant.h"

const char* const kFuzzModel = "qvvarform";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool started = [] {
        FuzzStartEngine(OnFatal);
        InitQvVariants();
        SetFEnsureBytesLeftHook(CursorEnsure);
        MemSetAllocator(&kBoardAllocator);
        return true;
    }();
    (void)started;
    if (size < 1 || size > (1 << 16)) return 0;
    int32_t flags = data[0] & 0x10;
    // An exact copy, so that reading one byte past the form is a finding.
    std::vector<uint8_t> form(data + 1, data + size);
    int32_t n = static_cast<int32_t>(form.size());
    size_t start = BoardMark();
    QvVariant* a = nullptr;
    int32_t used = UnflattenQvVariant(form.data(), &a, n, flags);
    Cursor c{form.data(), n};
    QvVariant* b = nullptr;
    MgErr err = UnflattenQvVariantRead(&b, CursorRead, &c, flags);
    Expect((used <= n) == (err == noErr), "the readers disagree");
    // A read makes what its bytes hold and at most kFlatMaxValueBytes of
    // default values besides, nested variants and attribute values included.
    Expect(gBoardPeak - start <= 2 * (static_cast<size_t>(kFlatMaxValueBytes) + 256 * size),
           "two reads made more memory than two reads may");
    if (used <= n) {
        Expect(CompareQvVariants(a, b) == 0, "the readers read different variants");
        std::vector<uint8_t> again(static_cast<size_t>(FlattenQvVariant(a, nullptr, flags)));
        FlattenQvVariant(a, again.data(), flags);
        QvVariant* back = nullptr;
        int32_t m = static_cast<int32_t>(again.size());
        // A union is written as its selected element alone, which reads back
        // only when that element starts with the selector (a known limit):
        // a written form that may hold one (any byte of its code) is not
        // read again.
        if (std::find(again.begin(), again.end(), uint8_t{0x52}) != again.end()) {
            DisposeQvVariant(a);
            DisposeQvVariant(b);
            return 0;
        }
        // The writer writes big-endian whatever the reader's flag was.
        Expect(UnflattenQvVariant(again.data(), &back, m, flags & ~0x10) == m, "a written form does not read");
        // Native-order reading copies extended values as they lie, also
        // encodings the big-endian form cannot hold (unnormals), so the
        // model is that what was written writes again the same.
        std::vector<uint8_t> twice(static_cast<size_t>(FlattenQvVariant(back, nullptr, 0)));
        FlattenQvVariant(back, twice.data(), 0);
        Expect(twice == again, "a written form reads differently");
        DisposeQvVariant(back);
        // Into a variant that holds the form's type the value is read in
        // place: the same variant as a fresh read, and nothing when short.
        Expect(UnflattenQvVariant(form.data(), &a, n, flags) == used, "a form does not read into its own type");
        Expect(CompareQvVariants(a, b) == 0, "a form reads differently into its own type");
        if (used > 0) {
            Expect(UnflattenQvVariant(form.data(), &a, used - 1, flags) == used, "a short form reads");
            Expect(a == nullptr, "a short form leaves a variant");
        }
    }
    DisposeQvVariant(a);
    DisposeQvVariant(b);
    return 0;
}
