// The saved defaults of a data space (see dataops.h): the elements of the
// data-space cluster that carry a saved default (flag 0x20) are stored in
// the flattened form, those equal to their type's empty value marked 0x08
// and left out; a new data space is built from them, initialising every
// other element that holds handles.
#include <cstring>

#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "qvsource/data/dataops.h"
#include "qvsource/data/dataopsint.h"
#include "qvsource/data/flatten.h"
#include "qvsource/exec/dshdrhndl.h"

using namespace dataops;

namespace {

// Calls fn(element TD, element data) for the elements of the cluster, at
// their aligned offsets; the TD's flags may be changed.
template <class Fn>
bool EachElement(TD* cluster, uint8_t* data, Fn fn) {
    bool go = true;
    ForEachElement(cluster, data, [&](const TD* e, uint8_t* d) { return go = fn(const_cast<TD*>(e), d); });
    return go;
}

bool IsCluster(const TD* td) { return TDCode(td) == tc::Cluster; }
// Views and code types have no flattened form to read a default from: a
// file that claims to store one is malformed.
bool NoStoredForm(const TD* td) {
    uint32_t c = TDCode(td);
    return c == tc::StrSlice || c == tc::ArraySlice || c == tc::ConPane || c == tc::CodeF2 ||
           (c == tc::OleVariant && TDGetU16(td, 4) != 1);
}
bool Stored(const TD* td) { return (TDFlags(td) & kTDDefaultFlag) && !(TDFlags(td) & kTDEmptyDefaultFlag); }
void SetFlag(TD* td, uint8_t flag, bool on) { td[3] = on ? (td[3] | flag) : (td[3] & ~flag); }

// The size walk: marks each element with a saved default 0x08 when it is
// not stored, and sums the flattened sizes of those that are.
int64_t MarkAndMeasure(TD* cluster, uint8_t* data, int32_t flags) {
    int64_t total = 0;
    EachElement(cluster, data, [&](TD* e, uint8_t* d) {
        if (TDFlags(e) & kTDDefaultFlag) {
            bool empty = !(flags & kDSDefaultsStoreAll) && IsDefaultData(e, d);
            SetFlag(e, kTDEmptyDefaultFlag, empty);
            if (!empty) total += FlatSizeEx(e, d, flags);
        } else if (IsCluster(e)) {
            total += MarkAndMeasure(e, d, flags);
        }
        return true;
    });
    return total;
}

uint8_t* WriteStored(TD* cluster, uint8_t* data, uint8_t* out, int32_t flags) {
    EachElement(cluster, data, [&](TD* e, uint8_t* d) {
        if (Stored(e)) out = FlattenDataEx(out, e, d, flags);
        else if (!(TDFlags(e) & kTDDefaultFlag) && IsCluster(e)) out = WriteStored(e, d, out, flags);
        return true;
    });
    return out;
}

// Whether an element that lacks both 0x10 and 0x20 holds data handles.
bool NeedsDealloc(const TD* cluster) {
    const TD* e = cluster + 6;
    for (int32_t i = 0; i < TDGetU16(cluster, 4); ++i, e += TDSize(e)) {
        if (TDFlags(e) & (kTDNoDeallocFlag | kTDDefaultFlag)) continue;
        if (IsCluster(e) ? NeedsDealloc(e) : TDHasDataHandles(e) != 0) return true;
    }
    return false;
}

struct Reader {
    const uint8_t* flat;
    int32_t offset;
    int32_t remaining;
    int32_t flags;

    // False when an initialisation failed or the saved bytes ran out.
    bool Walk(TD* cluster, uint8_t* data) {
        return EachElement(cluster, data, [&](TD* e, uint8_t* d) {
            if (Stored(e)) {
                if (TDContainsMatch(e, NoStoredForm)) return false;
                if (InitData(e, d) != noErr) return false;
                int32_t used = UnFlattenChecked(flat, offset, e, d, remaining, flags);
                remaining -= used;
                offset += used;
                return remaining >= 0;
            }
            if (!(TDFlags(e) & kTDDefaultFlag) && IsCluster(e)) return Walk(e, d);
            if (TDHasDataHandles(e)) return InitData(e, d) == noErr;
            return true;
        });
    }
};

// The offset after the cluster's last element.
int32_t WalkEnd(const TD* cluster) {
    int32_t end = 0;
    const TD* e = cluster + 6;
    for (int32_t i = 0; i < TDGetU16(cluster, 4); ++i, e += TDSize(e)) end = AlignDatum(e, end) + DataSize(e);
    return end;
}

}  // namespace

extern "C" {

MgErr FlattenDataSpaceDefaults(const void* dataSpace, UHandle* tdHandle, int32_t flags, UHandle* out) {
    if (!out) return mgArgErr;
    *out = nullptr;
    if (!dataSpace || !tdHandle || !*tdHandle) return mgArgErr;
    TD* td = **tdHandle;
    uint8_t* data = static_cast<uint8_t*>(const_cast<void*>(dataSpace));
    int64_t total = MarkAndMeasure(td, data, flags);
    if (total == 0 && !(flags & kDSDefaultsStoreAll)) {
        SetFlag(td, kTDEmptyDefaultFlag, true);
        return noErr;
    }
    if (total > 0x7FFFFFFF) return mFullErr;
    UHandle h = AZNewHClr(static_cast<int32_t>(total));
    if (!h) return mFullErr;
    uint8_t* end = WriteStored(td, data, *h, flags);
    if (end < *h || end > *h + total) Report(__LINE__, "FlattenDataSpaceDefaults: written past the handle");
    SetFlag(td, kTDEmptyDefaultFlag, false);
    *out = h;
    return noErr;
}

UHandle NewDataSpaceFromFlat(UHandle* tdHandle, UHandle defaults, int32_t flags) {
    if (!tdHandle || !*tdHandle) return nullptr;
    TD* td = **tdHandle;
    SetFlag(td, kTDNoDeallocFlag, !NeedsDealloc(td));
    int32_t size = DataSize(td);
    UHandle ds = DSHNewHandle(size);
    if (!ds) return nullptr;
    uint8_t* data = *ds;
    Reader r{defaults ? *defaults : nullptr, 0, defaults ? AZGetHandleSize(defaults) : 0, flags};
    if (!r.Walk(td, data)) {
        DisposeData(td, data, data + size);
        DSHDisposeHandle(ds);
        return nullptr;
    }
    // Word 1 of a data space names its TD handle (the compiled layout reads it there).
    UHandle tdh = *tdHandle;
    memcpy(data + 4, &tdh, sizeof tdh);
    int32_t end = WalkEnd(td);
    if (end < size) DSHSetHandleSize(ds, end);
    return ds;
}

}  // extern "C"
