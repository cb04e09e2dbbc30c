// The copy procedures of a dco's value (see dcocopy.h). Values are the
// data space's own, laid out by the compiled code and checked at set-up;
// handles live in the data-space zone.
#include "qvsource/exec/dcocopy.h"

#include <cstring>

#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "qvsource/data/arrayresize.h"
#include "qvsource/data/builtintd.h"
#include "qvsource/data/datahooks.h"
#include "qvsource/data/dataops.h"
#include "qvsource/data/dataopsint.h"
#include "qvsource/data/measuredata.h"
#include "qvsource/exec/dsprocs.h"
#include "qvsource/exec/kernel.h"

using dataops::Get;
using dataops::Put;

namespace {

constexpr char kSrc[] = "exec";
constexpr int32_t kCopyKindLine = 3354;
constexpr int32_t kInlineCopyMax = 32;
constexpr int32_t kStringTDSlot = 15;
// Kind 12: a byte, a 32-bit word, then a string handle at byte 5.
constexpr int32_t kPackedStringAt = 5;

template <int32_t N>
MgErr CopyBytes(VIDataSpace*, DCO*, void* src, void* dst) {
    memcpy(dst, src, N);
    return noErr;
}

MgErr CopySized(VIDataSpace*, DCO* dco, void* src, void* dst) {
    // The size comes from the dco; zero or less copies nothing and still succeeds.
    int32_t n = dco->valueSize;
    if (n <= 0) return noErr;
    // The bound is inclusive: a valueSize of 32 goes through memcpy and 33 through MoveBlock,
    // which takes the source first.
    if (n <= kInlineCopyMax)
        memcpy(dst, src, static_cast<size_t>(n));
    else
        MoveBlock(src, dst, n);
    return noErr;
}


MgErr CopyString(VIDataSpace*, DCO*, void* src, void* dst) {
    LStrHandle d = Get<LStrHandle>(dst);
    MgErr err = CopyLStrHandle(Get<LStrHandle>(src), &d);
    // The copy works on a local copy of the destination's handle word. It is put back even when
    // the copy fails, so the word names whatever handle the call left in d.
    Put(dst, d);
    return err;
}

MgErr CopyPath(VIDataSpace*, DCO*, void* src, void* dst) {
    Path d = Get<Path>(dst);
    MgErr err = CopyPathHandle(Get<Path>(src), &d);
    Put(dst, d);
    return err;
}

MgErr CopyNumArray(VIDataSpace*, DCO* dco, void* src, void* dst) {
    UHandle d = Get<UHandle>(dst);
    // A dims of 0 in the dco counts as one dimension, here and in CopyNumArrayInPlace.
    MgErr err = CopyNumArrayHandle(dco->arrayHeader, Get<UHandle>(src), &d, dco->dims ? dco->dims : 1,
                                   dco->elemSize);
    Put(dst, d);
    return err;
}

// The bytes of an in-place copy into the destination handle, which is made
// or grown when it is missing or too small; nothing moves when that fails.
MgErr MoveIntoHandle(UHandle s, int64_t n, void* dst) {
    // n arrives in 64 bits and is bounded here, ahead of the narrowing casts below. It must also
    // lie within the source handle, so a count word that claims more than the handle holds is
    // refused before the destination is touched.
    if (n > kMaxArrayBytes || n > DSGetHandleSize(s)) return mgArgErr;
    UHandle d = Get<UHandle>(dst);
    // A destination that is large enough is kept and not shrunk, so its handle may stay larger
    // than the value in it.
    if (!d || DSGetHandleSize(d) < n) {
        MgErr err = DSSetHSzOrNew(&d, static_cast<int32_t>(n));
        Put(dst, d);
        if (err != noErr) return err;
    }
    MoveBlock(*s, *d, static_cast<int32_t>(n));
    return noErr;
}

MgErr CopyNumArrayInPlace(VIDataSpace*, DCO* dco, void* src, void* dst) {
    UHandle s = Get<UHandle>(src);
    // A null source leaves the destination as it was and reports success; it does not empty it.
    if (!s) {
        DBPrintf("NULL source handle ??? why");
        return noErr;
    }
    int32_t dims = dco->dims ? dco->dims : 1;
    // The handle must hold all its dimension words before NumElemsFromDims reads them: with 2
    // dimensions, at least 8 bytes.
    if (DSGetHandleSize(s) < 4 * dims) return mgArgErr;
    int32_t count = NumElemsFromDims(dims, reinterpret_cast<const int32_t*>(*s));
    if (count < 0) return mgArgErr;
    // Header plus elements, computed in 64 bits: a header of 4, elements of 8 bytes and a count of
    // 10 make 84 bytes.
    return MoveIntoHandle(s, int64_t{dco->arrayHeader} + int64_t{dco->elemSize} * count, dst);
}

MgErr CopyWaveform(VIDataSpace* ds, DCO* dco, void* src, void* dst) {
    const TD* td = DCOValueTD(ds, dco);
    if (!td) return mgArgErr;
    int16_t kind = WDTKind(td);
    // Both sides have the dco's own type, so the same kind is given for source and destination.
    return ConvertMeasureData(src, dst, kind, kind);
}

MgErr CopyPackedString(VIDataSpace*, DCO*, void* src, void* dst) {
    // Just the 5 bytes before the handle are copied raw. Copying the handle word too would make
    // both values share one string and lose the destination's own handle, which CopyLStrHandle is
    // given below.
    memcpy(dst, src, kPackedStringAt);
    uint8_t* s = static_cast<uint8_t*>(src) + kPackedStringAt;
    uint8_t* d = static_cast<uint8_t*>(dst) + kPackedStringAt;
    LStrHandle h = Get<LStrHandle>(d);
    MgErr err = CopyLStrHandle(Get<LStrHandle>(s), &h);
    Put(d, h);
    return err;
}

MgErr CopyStringInPlace(VIDataSpace*, DCO*, void* src, void* dst) {
    UHandle s = Get<UHandle>(src);
    if (!s) return noErr;
    if (DSGetHandleSize(s) < 4) return mgArgErr;
    int32_t count = reinterpret_cast<const LStr*>(*s)->cnt;
    if (count < 0) return mgArgErr;
    // The 4 bytes are the length word, so a string of 10 characters moves 14 bytes. The sum is
    // made in 64 bits because a count near 2^31 would overflow 32.
    return MoveIntoHandle(s, int64_t{count} + 4, dst);
}

MgErr CopyStringArray(VIDataSpace*, DCO*, void* src, void* dst) {
    UHandle s = Get<UHandle>(src), d = Get<UHandle>(dst);
    MgErr err = CopyArrayOfLStrs(&s, &d);
    Put(dst, d);
    return err;
}

MgErr CopyOwn(VIDataSpace* ds, DCO* dco, void* src, void* dst) {
    if (!dco->ownCopyProc) return mgArgErr;
    // ownCopyProc is not an address to call as it stands: DSCodeAt resolves it for this data space
    // first. A dco without one fails with mgArgErr.
    return reinterpret_cast<DCOCopyProc>(DSCodeAt(ds, dco->ownCopyProc))(ds, dco, src, dst);
}

}  // namespace

extern "C" {

// The position in the table is the copy kind, so the order is fixed: 6 is CopySized, 10
// CopyNumArrayInPlace, 15 CopyOwn.
const DCOCopyProc DCOCopyProcs[kDCOCopyKinds] = {
    CopyDCOData,   CopyBytes<1>,      CopyBytes<2>,     CopyBytes<4>,         CopyBytes<8>,      CopyBytes<16>,
    CopySized,     CopyString,        CopyPath,         CopyNumArray,         CopyNumArrayInPlace, CopyWaveform,
    CopyPackedString, CopyStringInPlace, CopyStringArray, CopyOwn,
};

MgErr CopyDCOData(VIDataSpace* ds, DCO* dco, void* src, void* dst) {
    const TD* td = DCOValueTD(ds, dco);
    if (!td) return mgArgErr;
    return CopyData(td, src, dst);
}

MgErr CopyArrayOfLStrs(UHandle* src, UHandle* dst) {
    if (!src || !dst) return mgArgErr;
    // A null or empty source handle counts as an array of 0 strings, which takes the path that
    // frees the destination.
    int32_t count = *src && **src ? reinterpret_cast<const ArrayData*>(**src)->dimSize[0] : 0;
    if (count < 0) return mgArgErr;
    const TD* stringTD = BuiltinTDs[kStringTDSlot];
    ArrayHandle* d = reinterpret_cast<ArrayHandle*>(dst);
    MgErr err = ArrayHandleResize(stringTD, 1, d, count);
    if (err != noErr) return err;
    if (count == 0) {
        if (*dst) DSDisposeHandle(*dst);
        *dst = nullptr;
        return noErr;
    }
    if (!*src || !*dst) {
        DevAssertSite site(kSrc, __LINE__, kEmptyCtx, 0);
        DevAssert(&site, "NULL Arrays in CopyArrayOfLStrs");
        return mgArgErr;
    }
    reinterpret_cast<ArrayData*>(**dst)->dimSize[0] = count;
    // Strings are copied one by one into the resized array. An error stops the loop with the
    // earlier strings already replaced and the count already set to the new one.
    for (int32_t i = 0; i < count; ++i) {
        LStrHandle* from = reinterpret_cast<LStrHandle*>(**src + 4) + i;
        LStrHandle* to = reinterpret_cast<LStrHandle*>(**dst + 4) + i;
        if ((err = CopyLStrHandle(*from, to)) != noErr) return err;
    }
    return noErr;
}

MgErr CopyOutputsToCaller(VIDataSpace* callee, QElement* caller) {
    uint8_t* record = caller ? static_cast<uint8_t*>(caller->nodeRecord) : nullptr;
    DSProcHeader* h = DSProcHeaderOf(callee);
    if (!record || !h) return noErr;
    int32_t connectors = h->connectorCount;
    int32_t n = 0;
    const uint32_t* list = DSList(callee, 4, &n);
    for (int32_t i = 0; i < n; ++i) {
        DCO* d = DSListDCO(callee, ListEntry(list, i));
        if (!d || d->conNum < 0 || d->conNum >= connectors) continue;
        // An aliased dco is written to the address of the connector in its terminal's mask bits,
        // while the size word tested below is still that of its own connector. The alias is
        // bounded separately since it comes from other bits than conNum.
        int32_t to = (d->terminal & kDCOAliases) ? (d->terminal & kDCOAliasMask) : d->conNum;
        if (to >= connectors) continue;
        uint32_t wanted, address;
        // Entries are 8 bytes, the address first and the size word after it: for connector 3 they
        // lie at 28 + 24 = 52 and at 56.
        memcpy(&wanted, record + kParamTableHeader + 4 + 8 * d->conNum, 4);
        memcpy(&address, record + kParamTableHeader + 8 * to, 4);
        if (wanted != 0 || address == 0) continue;
        void* dst = reinterpret_cast<void*>(static_cast<uintptr_t>(address));
        if (MgErr err = DCOCopyValue(callee, d, DCOCopyAt(callee, d, 1), dst); err != noErr) return err;
    }
    return noErr;
}

}  // extern "C"

MgErr DCOCopyValue(VIDataSpace* ds, DCO* dco, void* src, void* dst) {
    if (dco->copyKind >= kDCOCopyKinds) {
        DBAssert(kSrc, kCopyKindLine, "CallDcoProc: copy kind out of range", kEmptyCtx);
        return mgArgErr;
    }
    return DCOCopyProcs[dco->copyKind](ds, dco, src, dst);
}
