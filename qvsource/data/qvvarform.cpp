// The engine form of a variant: writer, buffer reader and read-routine
// reader (qvvarform.h).
#include "qvsource/data/qvvarform.h"

#include <cstring>

#include "mgsource/memory.h"
#include "mgsource/mgerrors.h"
#include "mgsource/mgstring.h"
#include "mgsource/sort.h"
#include "qvsource/data/datacompare.h"
#include "qvsource/data/dataops.h"
#include "qvsource/data/flatten.h"
#include "qvsource/data/qvattributes.h"
#include "qvsource/data/qvvariant.h"
#include "qvsource/data/readbudget.h"
#include "qvsource/data/standard.h"
#include "qvsource/data/tdvalidate.h"
#include "qvsource/data/typemutation.h"

namespace {

constexpr int32_t kNativeOrder = 0x10;
constexpr int32_t kLargeForm = 1 << 20;

// The variant levels now being read on this thread.
thread_local int32_t tDepth = 0;
struct DepthGuard {
    DepthGuard() { ++tDepth; }
    ~DepthGuard() { --tDepth; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
};

uint32_t Get32(const uint8_t* p, int32_t flags) {
    uint32_t v;
    memcpy(&v, p, 4);
    return (flags & kNativeOrder) ? v : __builtin_bswap32(v);
}
uint16_t Get16(const uint8_t* p, int32_t flags) {
    uint16_t v;
    memcpy(&v, p, 2);
    return (flags & kNativeOrder) ? v : __builtin_bswap16(v);
}
void Put32(uint8_t* p, uint32_t v, int32_t flags) {
    if (!(flags & kNativeOrder)) v = __builtin_bswap32(v);
    memcpy(p, &v, 4);
}

int32_t Overrun(int32_t remaining) { return static_cast<int32_t>(static_cast<uint32_t>(remaining) + 1); }

int32_t CompareEntries(const void* a, const void* b) {
    return HLStrCmp(static_cast<const QvAttributeEntry*>(a)->name, static_cast<const QvAttributeEntry*>(b)->name);
}

// A list read from outside is brought to the list's invariants: none for
// no entries, sorted; an empty or repeated name makes it malformed.
bool SettleList(UHandle* list) {
    if (!*list) return true;
    QvAttributeList* l = reinterpret_cast<QvAttributeList*>(**list);
    if (l->count == 0) {
        DSDisposeHandle(*list);
        *list = nullptr;
        return true;
    }
    for (int32_t i = 0; i < l->count; i++)
        if (!l->entry[i].name || (*l->entry[i].name)->cnt <= 0) return false;
    QSort(l->entry, l->count, sizeof(QvAttributeEntry), CompareEntries);
    for (int32_t i = 1; i < l->count; i++)
        if (CompareEntries(&l->entry[i - 1], &l->entry[i]) == 0) return false;
    return true;
}

// The parts read so far, freed unless installed.
struct Parts {
    TD* td = nullptr;
    uint8_t* data = nullptr;
    ~Parts() {
        if (data) {
            DisposeData(td, data, data + DataSize(td));
            DSDisposePtr(data);
        }
        if (td) DSDisposePtr(td);
    }
};

}  // namespace

// The older 16-bit Boolean (a fault to the type comparison) and refnums
// of kinds 6 and 10 (a fault to the writer without its flag).
bool NoVariantHolds(const TD* td) {
    uint8_t code = TDCode(td);
    if (code == tc::OldBoolean) return true;
    if (code != tc::Refnum) return false;
    uint16_t kind = TDGetU16(td, 4);
    return kind == 6 || kind == 10;
}

bool QvVariantTDRefused(const TD* td) {
    return FlatTDRefused(td) || TDContainsMatch(td, NoVariantHolds) || !TDComparable(td);
}

namespace {

bool HoldsTD(const QvVariant& v, const TD* td, int32_t size) {
    return v.td && TDSize(v.td) == size && memcmp(v.td, td, static_cast<size_t>(size)) == 0;
}

// Reads the attributes that end a form into the variant's list.
bool ReadAttributes(const uint8_t* in, QvVariant& v, int64_t at, int64_t total, int32_t flags) {
    UHandle list = nullptr;
    int32_t left = static_cast<int32_t>(total - at);
    int32_t used = UnFlattenChecked(in, static_cast<int32_t>(at), kQvAttributeListTD, &list, left, flags);
    bool ok = used >= 0 && used <= left && SettleList(&list);
    if (!ok) {
        if (list) DisposeData(kQvAttributeListTD, &list, &list + 1);
        return false;
    }
    v.attributes = list;
    return true;
}

// A form of the type the variant already holds is read into its value, as
// the data operations read into data that is there: its handles are kept
// and resized, so that a large array costs no new block each time. A
// failure leaves the value for the caller to empty.
int32_t ReadInPlace(const uint8_t* in, QvVariant& v, int64_t total, int64_t at, int32_t remaining, int32_t flags) {
    v.FreeAttributes();
    int32_t left = static_cast<int32_t>(total - at);
    int32_t used = UnFlattenChecked(in, static_cast<int32_t>(at), v.td, v.data, left, flags);
    if (used < 0 || used > left) return Overrun(remaining);
    if (!ReadAttributes(in, v, at + used, total, flags)) return Overrun(remaining);
    return static_cast<int32_t>(total);
}

// Reads one form of remaining bytes into v (emptied, unless it holds the
// form's type); T or an overrun, after which the caller empties v.
int32_t ReadForm(const uint8_t* in, QvVariant& v, int32_t remaining, int32_t flags) {
    DepthGuard guard;
    if (remaining < 4 || tDepth > kQvVariantMaxDepth) return Overrun(remaining);
    int64_t total = static_cast<int32_t>(Get32(in, flags));
    if (total < 8 || total > remaining) return Overrun(remaining);
    int64_t s = Get16(in + 4, flags);
    if (s < 4 || s > total - 4) return Overrun(remaining);
    Parts p;
    p.td = DSNewPClr(static_cast<int32_t>(s));
    if (!p.td) return Overrun(remaining);
    memcpy(p.td, in + 4, static_cast<size_t>(s));
    bool native = flags & kNativeOrder;
    if (TDValidate(p.td, s, native ? kTDNativeOrder : kTDStandardOrder, gQVRTVersion, 1) != noErr)
        return Overrun(remaining);
    if (!native) TDStandardize(p.td, 0);
    // Data of a TD from outside: no form the data operations refuse, and a
    // default value (with its preallocated parts) for the reader to fill.
    if (QvVariantTDRefused(p.td)) return Overrun(remaining);
    int64_t at = 4 + s;
    if (HoldsTD(v, p.td, static_cast<int32_t>(s))) return ReadInPlace(in, v, total, at, remaining, flags);
    v.Clear();
    // Default values of TDs from outside, nested ones and attribute values
    // included, count against one budget per read.
    if (!ReadBudgetCharge(1, DataPreallocBytes(p.td))) return Overrun(remaining);
    int32_t size = DataSize(p.td);
    if (size > 0) {
        p.data = DSNewPClr(size);
        if (!p.data) return Overrun(remaining);
        if (InitData(p.td, p.data) != noErr) return Overrun(remaining);
        int32_t left = static_cast<int32_t>(total - at);
        int32_t used = UnFlattenChecked(in, static_cast<int32_t>(at), p.td, p.data, left, flags);
        if (used < 0 || used > left) return Overrun(remaining);
        at += used;
    }
    if (!ReadAttributes(in, v, at, total, flags)) return Overrun(remaining);
    if (TDCode(TDSkipNamed(p.td).Get()) != tc::Void) {
        v.td = p.td;
        v.data = p.data;
        p.td = nullptr;
        p.data = nullptr;
    }
    return static_cast<int32_t>(total);
}

}  // namespace

extern "C" {

int32_t FlattenQvVariant(const QvVariant* v, uint8_t* out, int32_t flags) {
    // Writers always write big-endian: the data writer knows no native
    // order, so a native header would stand before big-endian data.
    flags &= ~kNativeOrder;
    const QvVariant& var = QvVariantOrEmpty(v);
    const TD* td = var.GetTD();
    int32_t s = TDSize(td);
    int32_t d = var.td ? FlatSizeEx(td, var.data, flags) : 0;
    int32_t a = FlatSizeEx(kQvAttributeListTD, &var.attributes, flags);
    int32_t total = 4 + s + d + a;
    if (!out) return total;
    Put32(out, static_cast<uint32_t>(total), flags);
    // The copy in the output is standardised, never the variant's own TD,
    // which may be shared and read-only.
    memcpy(out + 4, td, static_cast<size_t>(s));
    TDStandardize(out + 4, 1);
    uint8_t* at = out + 4 + s;
    if (var.td) at = FlattenDataEx(at, td, var.data, flags);
    FlattenDataEx(at, kQvAttributeListTD, &var.attributes, flags);
    return total;
}

int32_t UnflattenQvVariant(const uint8_t* in, QvVariant** at, int32_t remaining, int32_t flags) {
    if (!at) {
        // Read into nothing (data only in the flattened form): the form is
        // checked as any other, in a variant dropped afterwards.
        QvVariant* none = nullptr;
        int32_t used = UnflattenQvVariant(in, &none, remaining, flags);
        DisposeQvVariant(none);
        return used;
    }
    QvVariant* v;
    memcpy(&v, at, sizeof v);
    if (!v) {
        v = NewQvVariant();
        if (!v) return Overrun(remaining);
        memcpy(at, &v, sizeof v);
    }
    ReadBudgetScope budget;
    int32_t used = ReadForm(in, *v, remaining, flags);
    if (used > remaining) v->Clear();
    QvVariantNullIfEmpty(at);
    return used;
}

MgErr UnflattenQvVariantRead(QvVariant** at, DataReadProc read, void* context, int32_t flags) {
    uint8_t word[4];
    MgErr err = read(word, 4, context);
    if (err != noErr) return err;
    int32_t total = static_cast<int32_t>(Get32(word, flags));
    if (total < 4) return mgArgErr;
    if (!at) return read(nullptr, total - 4, context);
    if (total >= kLargeForm) {
        err = FEnsureBytesLeft(context, total - 4);
        if (err != noErr) return err;
    }
    uint8_t* block = DSNewPtr(total);
    if (!block) return mFullErr;
    err = read(block + 4, total - 4, context);
    if (err != noErr) {
        DSDisposePtr(block);
        return err;
    }
    memcpy(block, word, 4);
    QvVariant* v;
    memcpy(&v, at, sizeof v);
    if (!v && !(v = NewQvVariant())) err = mFullErr;
    if (v) {
        memcpy(at, &v, sizeof v);
        ReadBudgetScope budget;
        if (ReadForm(block, *v, total, flags) > total) {
            v->Clear();
            err = mgArgErr;
        }
        QvVariantNullIfEmpty(at);
    }
    DSDisposePtr(block);
    return err;
}

}  // extern "C"
