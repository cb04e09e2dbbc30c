// The attribute list of a variant and its callback-table entries
// (qvattributes.h).
#include "qvsource/data/qvattributes.h"

#include <algorithm>
#include <cstring>

#include "mgsource/memory.h"
#include "mgsource/mgerrors.h"
#include "mgsource/mgstring.h"
#include "mgsource/sort.h"
#include "qvsource/data/arrayresize.h"
#include "qvsource/data/builtintd.h"
#include "qvsource/data/dataops.h"
#include "qvsource/data/qvvariant.h"

namespace {

const TD* VariantTD() { return BuiltinTDs[265]; }
const TD* StringTD() { return BuiltinTDs[15]; }
const TD* VoidTD() { return BuiltinTDs[0]; }

bool IsVariantTD(const TD* td) { return TDCode(TDSkipNamed(td).Get()) == tc::QvVariant; }
bool NameMissing(LStrHandle name) { return !name || !*name || (*name)->cnt <= 0; }

QvAttributeList* ListOf(UHandle h) { return reinterpret_cast<QvAttributeList*>(*h); }
int32_t CountOf(UHandle h) { return h ? ListOf(h)->count : 0; }

// The order of HLStrCmp for names that are never empty (the list holds
// none, and a lookup of an empty name finds none), without its layers:
// the lookups of the attribute operations spend most of their time here.
int32_t CompareNames(const void* a, const void* b) {
    const LStr* x = **static_cast<const LStrHandle*>(a);
    const LStr* y = **static_cast<const LStrHandle*>(b);
    int32_t n = std::min(x->cnt, y->cnt);
    // Names are short: four bytes at a time in place of a library call.
    int32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        uint32_t a, b;
        memcpy(&a, x->str + i, 4);
        memcpy(&b, y->str + i, 4);
        if (a != b) return __builtin_bswap32(a) < __builtin_bswap32(b) ? -1 : 1;
    }
    for (; i < n; i++)
        if (x->str[i] != y->str[i]) return x->str[i] - y->str[i];
    return x->cnt - y->cnt;
}

// The list's block grows by half again, so that n inserts move it
// O(log n) times.
MgErr ReserveEntries(UHandle* list, int32_t n) {
    int64_t need = 4 + 8 * int64_t{n};
    if (*list && DSGetHandleSize(*list) >= need) return noErr;
    int64_t want = *list ? std::max(need, 4 + 8 * (int64_t{n} + n / 2)) : need;
    if (want > INT32_MAX) want = need;
    if (need > INT32_MAX) return mFullErr;
    return DSSetHSzOrNew(list, static_cast<int32_t>(want));
}

QvVariant* ReadPtr(const void* at) {
    QvVariant* v;
    memcpy(&v, at, sizeof v);
    return v;
}

// The value of a new entry: a deep copy of a variant value (a null
// pointer is the empty variant), else the data with its TD.
MgErr NewValue(const void* value, const TD* td, QvVariant** out) {
    *out = NewQvVariant();
    if (!*out) return mFullErr;
    MgErr err = IsVariantTD(td) ? (*out)->AssignFrom(QvVariantOrEmpty(ReadPtr(value)))
                                : (*out)->SetData(value, td, false);
    if (err != noErr) {
        DisposeQvVariant(*out);
        *out = nullptr;
    }
    return err;
}

// Brings a 1-D array of handle-sized elements to n elements; surplus
// elements are freed with drop, new ones are null. An array left with no
// elements is disposed, one that had none keeps its handle.
MgErr FitArray(UHandle* h, int32_t n, void (*drop)(void* element)) {
    int32_t have = *h ? *reinterpret_cast<int32_t*>(**h) : 0;
    if (have == n) return noErr;
    uint8_t** elems = *h ? reinterpret_cast<uint8_t**>(**h + 4) : nullptr;
    for (int32_t i = n; i < have; i++) {
        drop(elems[i]);
        elems[i] = nullptr;
    }
    if (n == 0) {
        DSDisposeHandle(*h);
        *h = nullptr;
        return noErr;
    }
    if (have > n) *reinterpret_cast<int32_t*>(**h) = n;
    if (DSSetHSzOrNew(h, 4 + 4 * n) != noErr) return mFullErr;
    elems = reinterpret_cast<uint8_t**>(**h + 4);
    for (int32_t i = std::max(have, 0); i < n; i++) elems[i] = nullptr;
    *reinterpret_cast<int32_t*>(**h) = n;
    return noErr;
}
void DropName(void* e) {
    if (e) DSDisposeHandle(static_cast<UHandle>(e));
}
void DropVariant(void* e) { DisposeQvVariant(static_cast<QvVariant*>(e)); }

}  // namespace

int32_t QvVariant::FindAttribute(LStrHandle name) const {
    if (!attributes) return -1;
    if (!name || !*name || (*name)->cnt <= 0) return ~0;
    return BinSearch(ListOf(attributes)->entry, CountOf(attributes), sizeof(QvAttributeEntry), &name, CompareNames);
}

MgErr QvVariant::SetAttribute(LStrHandle name, const void* value, const TD* valueTD, int32_t* replaced) {
    if (replaced) *replaced = 0;
    if (NameMissing(name)) return mgArgErr;
    QvVariant* nv;
    MgErr err = NewValue(value, valueTD, &nv);
    if (err != noErr) return err;
    int32_t at = FindAttribute(name);
    if (at >= 0) {
        QvAttributeEntry& e = ListOf(attributes)->entry[at];
        DisposeQvVariant(e.value);
        e.value = nv;
        if (replaced) *replaced = 1;
        return noErr;
    }
    at = ~at;
    // The name is copied before the list grows, so a failure leaves the
    // list as it was.
    LStrHandle copy = nullptr;
    int32_t n = CountOf(attributes);
    if (CopyLStrHandle(name, &copy) != noErr || ReserveEntries(&attributes, n + 1) != noErr) {
        if (copy) DSDisposeHandle(reinterpret_cast<UHandle>(copy));
        DisposeQvVariant(nv);
        return mFullErr;
    }
    QvAttributeList* list = ListOf(attributes);
    memmove(&list->entry[at + 1], &list->entry[at], sizeof(QvAttributeEntry) * static_cast<size_t>(n - at));
    list->entry[at] = {copy, nv};
    list->count = n + 1;
    return noErr;
}

MgErr QvVariant::GetAttribute(LStrHandle name, void* dst, const TD* dstTD) const {
    int32_t at = FindAttribute(name);
    if (at < 0) return vaNoAttribute;
    const QvVariant* value = ListOf(attributes)->entry[at].value;
    if (!IsVariantTD(dstTD)) return value->GetData(dst, dstTD);
    QvVariant* d = ReadPtr(dst);
    if (!d) return mgArgErr;
    return d->AssignFrom(*value);
}

MgErr QvVariant::DeleteAttribute(LStrHandle name) {
    if (NameMissing(name)) return mgArgErr;
    int32_t at = FindAttribute(name);
    if (at < 0) return vaNoAttribute;
    QvAttributeList* list = ListOf(attributes);
    DSDisposeHandle(reinterpret_cast<UHandle>(list->entry[at].name));
    DisposeQvVariant(list->entry[at].value);
    int32_t n = list->count - 1;
    memmove(&list->entry[at], &list->entry[at + 1], sizeof(QvAttributeEntry) * static_cast<size_t>(n - at));
    list->count = n;
    if (n == 0) {
        DSDisposeHandle(attributes);
        attributes = nullptr;
    } else {
        DSSetHandleSize(attributes, 4 + 8 * n);  // shrinking keeps the entries whatever it answers
    }
    return noErr;
}

// Entry by entry rather than through the list's TD: every variant
// destroyed passes here, and the generic walk also sizes each value.
MgErr QvVariant::FreeAttributes() {
    if (!attributes) return noErr;
    QvAttributeList* list = ListOf(attributes);
    for (int32_t i = 0; i < list->count; i++) {
        if (list->entry[i].name) DSDisposeHandle(reinterpret_cast<UHandle>(list->entry[i].name));
        if (list->entry[i].value) DisposeQvVariant(list->entry[i].value);
    }
    DSDisposeHandle(attributes);
    attributes = nullptr;
    return noErr;
}

MgErr QvVariant::ListAttributes(UHandle* names, UHandle* values) const {
    if (!names && !values) return noErr;
    int32_t n = CountOf(attributes);
    if (names && FitArray(names, n, DropName) != noErr) return mFullErr;
    if (values && FitArray(values, n, DropVariant) != noErr) return mFullErr;
    for (int32_t i = 0; i < n; i++) {
        const QvAttributeEntry& e = ListOf(attributes)->entry[i];
        if (names) {
            LStrHandle* name = reinterpret_cast<LStrHandle*>(**names + 4) + i;
            MgErr err = CopyLStrHandle(e.name, name);
            if (err != noErr) return err;
        }
        if (values) {
            QvVariant** value = reinterpret_cast<QvVariant**>(**values + 4) + i;
            if (!*value && !(*value = NewQvVariant())) return mFullErr;
            MgErr err = (*value)->AssignFrom(*e.value);
            if (err != noErr) return err;
        }
    }
    return noErr;
}

extern "C" {

MgErr SetQvAttribute(QvVariant** v, LStrHandle name, const void* value, const TD* const* tdBlock, int32_t tdOffset,
                     uint8_t* replacedFlag) {
    if (replacedFlag) *replacedFlag = 0;
    if (!*v && !(*v = NewQvVariant())) return mFullErr;
    const TD* td = tdBlock ? TDFromRef(tdBlock, tdOffset) : VariantTD();
    int32_t replaced = 0;
    MgErr err = (*v)->SetAttribute(name, value, td, &replaced);
    if (replacedFlag) *replacedFlag = static_cast<uint8_t>(replaced);
    if (err != noErr) QvVariantNullIfEmpty(v);
    return err;
}

MgErr GetQvAttribute(QvVariant** v, LStrHandle name, void* dst, const TD* const* tdBlock, int32_t tdOffset,
                     uint8_t* found) {
    MgErr err = vaNoAttribute;
    if (*v && !dst) {
        err = (*v)->HasAttribute(name) ? noErr : vaNoAttribute;
    } else if (*v) {
        const TD* td = tdBlock ? TDFromRef(tdBlock, tdOffset) : VariantTD();
        if (!IsVariantTD(td)) {
            err = (*v)->GetAttribute(name, dst, td);
        } else {
            QvVariant** at = static_cast<QvVariant**>(dst);
            if (!*at) *at = NewQvVariant();
            err = *at ? (*v)->GetAttribute(name, at, td) : mFullErr;
            if (*at) QvVariantNullIfEmpty(at);
        }
    }
    if (found) *found = err == noErr;
    return err;
}

MgErr DeleteQvAttribute(QvVariant** v, LStrHandle name, uint8_t* done) {
    MgErr err = vaNoAttribute;
    if (*v) {
        err = NameMissing(name) ? (*v)->FreeAttributes() : (*v)->DeleteAttribute(name);
        QvVariantNullIfEmpty(v);
    }
    if (done) *done = err == noErr;
    return err;
}

MgErr ListQvAttributes(QvVariant* v, UHandle* names, UHandle* values) {
    if (!v) {
        if (names) SetVectorLength(StringTD(), reinterpret_cast<ArrayHandle*>(names), 0);
        if (values) {
            // The void element TD would leave the variants behind.
            if (*values) FitArray(values, 0, DropVariant);
            SetVectorLength(VoidTD(), reinterpret_cast<ArrayHandle*>(values), 0);
        }
        return noErr;
    }
    MgErr err = v->ListAttributes(names, values);
    if (values && *values) {
        int32_t n = *reinterpret_cast<int32_t*>(**values);
        QvVariant** elems = reinterpret_cast<QvVariant**>(**values + 4);
        for (int32_t i = 0; i < n; i++) QvVariantNullIfEmpty(&elems[i]);
    }
    return err;
}

}  // extern "C"
