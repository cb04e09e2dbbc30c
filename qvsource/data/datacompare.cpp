// Data comparison (see datacompare.h).
#include "qvsource/data/datacompare.h"

#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "mgsource/mgstring.h"
#include "qvsource/data/arrayresize.h"
#include "qvsource/data/dataops.h"
#include "qvsource/data/dataopsint.h"
#include "qvsource/host/hostlink.h"

namespace {

// Compares two values that share one TD and answers 0 for equal, otherwise a signed result giving
// an order. CompareData enters Compare, which picks the comparison by type code; arrays, clusters
// and unions go to helpers that call Compare again for their elements. Arrays and clusters without
// data handles are compared as one block of bytes, while handles are followed to what they hold.
// TDComparable walks a TD alone, without data, to tell beforehand whether Compare has a case for
// each code in it.
constexpr char kSrc[] = "datasupp";
constexpr int32_t kBadSelectorErr = 1009;

void Report(int32_t line, const char* msg) { DBAssert(kSrc, line, msg, kEmptyCtx); }

template <class T>
T Word(const void* p) {
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}

// A string's size as compared: count + 4, or 0 for a null handle (and,
// when emptyIsNull, for a count of 0). The blocks' spare room is not part
// of the value, so equal texts in blocks of other capacities are equal.
int64_t StrSize(LStrHandle h, bool emptyIsNull) {
    if (!h || (emptyIsNull && (*h)->cnt == 0)) return 0;
    // Three characters give 7. When emptyIsNull is false an empty string gives 4 and a null handle
    // 0, so the two differ.
    return static_cast<int64_t>((*h)->cnt) + 4;
}

int32_t Sign(int64_t d) { return d < 0 ? -1 : d > 0 ? 1 : 0; }
// A difference of sizes as a result: their difference when it fits.
int32_t SizeDiff(int64_t a, int64_t b) {
    // Subtracted in 64 bits so that a large gap cannot wrap into the wrong sign; one that does not
    // fit 32 bits becomes 1 or -1.
    int64_t d = a - b;
    return d == static_cast<int32_t>(d) ? static_cast<int32_t>(d) : Sign(d);
}

int32_t CompareStrings(LStrHandle a, LStrHandle b, bool emptyIsNull) {
    int64_t sa = StrSize(a, emptyIsNull), sb = StrSize(b, emptyIsNull);
    // Size decides before text: "b" (5) against "aa" (6) gives -1. Two sizes of 0 also end here,
    // before a null handle could be dereferenced.
    if (sa != sb || sa == 0) return SizeDiff(sa, sb);
    return BlockCmp(*a, *b, static_cast<int32_t>(sa));
}

int32_t CompareAZ(UHandle a, UHandle b) {
    int32_t sa = a ? AZGetHandleSize(a) : 0, sb = b ? AZGetHandleSize(b) : 0;
    if (sa != sb || sa == 0) return SizeDiff(sa, sb);
    return BlockCmp(*a, *b, sa);
}

int32_t Compare(const TD* td, const uint8_t* a, const uint8_t* b);

int32_t CompareArrays(const TD* td, ArrayHandle a, ArrayHandle b) {
    // A null array equals only another null and sorts before any allocated one, even one with no
    // elements.
    if (!a || !b) return a == b ? 0 : a ? 1 : -1;
    int32_t nd = TDGetU16(td, 4);
    const TD* e = TDArrayElemTD(td).Get();
    int32_t hdr = ArrayHeaderSize(td);
    int32_t s = DataSize(e);
    int32_t ca = dataops::ArrayLiveCount(td, a, __LINE__), cb = dataops::ArrayLiveCount(td, b, __LINE__);
    if (ca != cb) return SizeDiff(ca, cb);
    // Equal counts can hide different shapes: 2 by 3 and 3 by 2 both hold 6 elements, so the
    // dimension sizes are compared too.
    if (int32_t r = BlockCmp(*a, *b, 4 * nd)) return r;
    const uint8_t* pa = reinterpret_cast<const uint8_t*>(*a) + hdr;
    const uint8_t* pb = reinterpret_cast<const uint8_t*>(*b) + hdr;
    if (!TDHasDataHandles(e)) return BlockCmp(pa, pb, ca * s);
    for (int32_t i = 0; i < ca; ++i)
        if (int32_t r = Compare(e, pa + static_cast<int64_t>(i) * s, pb + static_cast<int64_t>(i) * s)) return r;
    return 0;
}

int32_t CompareClusters(const TD* td, const uint8_t* a, const uint8_t* b) {
    if (!TDHasDataHandles(td)) return BlockCmp(a, b, DataSize(td));
    int32_t n = TDGetU16(td, 4);
    const TD* e = td + 6;
    int32_t off = 0;
    for (int32_t i = 0; i < n; ++i, e += TDSize(e)) {
        // The offset is aligned before the element is compared and advanced after it, so each
        // position depends on the elements before it.
        off = AlignDatum(e, off);
        if (int32_t r = Compare(e, a + off, b + off)) return r;
        off += DataSize(e);
    }
    return 0;
}

int32_t CompareUnions(const TD* td, const uint8_t* a, const uint8_t* b) {
    const TD* ea = dataops::SelectedElement(td, a);
    const TD* eb = dataops::SelectedElement(td, b);
    // When either side has no selected element, the error is noted and both are compared as the
    // union's first element type; a union without elements counts as equal.
    if (!ea || !eb) {
        RQVNoteError(kBadSelectorErr, 0);
        if (TDGetU16(td, 4) == 0) return 0;
        return Compare(NthTDPtr(td, 0), a, b);
    }
    int32_t sa = dataops::Selector(a), sb = dataops::Selector(b);
    if (sa != sb) return sa - sb;
    // The selectors are equal here, so one element TD describes both sides; it is applied at the
    // union's own address.
    return Compare(ea, a, b);
}

int32_t Compare(const TD* td, const uint8_t* a, const uint8_t* b) {
    td = TDSkipNamed(td).Get();
    uint8_t code = TDCode(td);
    // Numbers are equal only when their bytes are: 0.0 and -0.0 differ.
    if (TDIsNumericCode(code)) return BlockCmp(a, b, DataSize(td));
    switch (code) {
        case tc::Void:
        case tc::QvVariant:
        case tc::Wrap62: return 0;  // variants are never compared
        case tc::OldBoolean: return BlockCmp(a, b, 2);
        case tc::Boolean: return BlockCmp(a, b, 1);
        case tc::Refnum: return BlockCmp(a, b, 4);
        // Here a null handle equals an empty string; for the two codes below, null against empty
        // gives -4.
        case tc::String: return CompareStrings(Word<LStrHandle>(a), Word<LStrHandle>(b), true);
        case tc::String33:
        case tc::DAQChannel: return CompareStrings(Word<LStrHandle>(a), Word<LStrHandle>(b), false);
        case tc::AZHandle:
        case tc::Path: return CompareAZ(Word<UHandle>(a), Word<UHandle>(b));
        case tc::StrSlice:
        case tc::ArraySlice:
        case tc::FixedBlock:
        case tc::Wrap61:
        // An array slice is compared as a view, by its pointer and dimensions: equal elements at
        // different addresses differ.
        case tc::OpaqueBlock: return BlockCmp(a, b, DataSize(td));
        case tc::Array: return CompareArrays(td, Word<ArrayHandle>(a), Word<ArrayHandle>(b));
        case tc::Cluster: return CompareClusters(td, a, b);
        case tc::Union: return CompareUnions(td, a, b);
        case tc::WDT: return CompareClusters(TDSkipNamedAndWDT(td).Get(), a, b);
        case tc::OleVariant: DBPrintf("Variant compared???"); return 0;
        case tc::ConPane:
        case tc::CodeF2: Report(__LINE__, "CompareData: a type without data"); return 0;
        default:
            Report(__LINE__, "CompareData: unknown type code");
            return BlockCmp(a, b, DataSize(td));
    }
}

// Whether every code in the TD has a comparison of its own, so that
// comparing its values never reaches the failed check above.
bool Comparable(const TD* td) {
    // Keep these cases in step with Compare: a code handled there but absent here is answered
    // false.
    td = TDSkipNamed(td).Get();
    uint8_t code = TDCode(td);
    if (TDIsNumericCode(code)) return true;
    switch (code) {
        case tc::Void:
        case tc::QvVariant:
        case tc::Wrap62:
        case tc::OldBoolean:
        case tc::Boolean:
        case tc::Refnum:
        case tc::String:
        case tc::String33:
        case tc::DAQChannel:
        case tc::AZHandle:
        case tc::Path:
        case tc::StrSlice:
        case tc::ArraySlice:
        case tc::FixedBlock:
        case tc::Wrap61:
        case tc::OpaqueBlock:
        case tc::OleVariant: return true;
        case tc::Array: return Comparable(TDArrayElemTD(td).Get());
        case tc::WDT: return Comparable(TDSkipNamedAndWDT(td).Get());
        case tc::Cluster:
        case tc::Union:
            for (int32_t i = 0, n = TDNumElts(td); i < n; ++i)
                if (!Comparable(NthTDPtr(td, i))) return false;
            return true;
        default: return false;
    }
}

}  // namespace

bool TDComparable(const TD* td) { return Comparable(td); }

// For handle types a and b point at the place holding the handle, not at its block. Neither
// pointer is tested for null.
extern "C" int32_t CompareData(const TD* td, const void* a, const void* b) {
    return Compare(td, static_cast<const uint8_t*>(a), static_cast<const uint8_t*>(b));
}
