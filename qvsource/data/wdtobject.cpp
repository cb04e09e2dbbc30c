// Waveform objects: the three operation tables, the objects' lifetimes and
// the conversions between objects and engine data (wdtobject.h).
//
// Attributes are kept in the record's attribute variant, made by the first
// setter; names and string values are C strings carried in TBLStrs.
#include "qvsource/data/wdtobject.h"

#include "mgsource/cbslots.h"
#include "mgsource/diag.h"
#include "mgsource/exporttab.h"
#include "mgsource/memory.h"
#include "platform/win32.h"
#include "qvsource/data/arrayresize.h"
#include "qvsource/data/builtintd.h"
#include "qvsource/data/datahooks.h"
#include "qvsource/data/dataops.h"
#include "qvsource/data/measuredata.h"
#include "qvsource/data/qvvariant.h"
#include "qvsource/data/tblstr.h"
#include "qvsource/data/tdcompare.h"

// Gives callers a waveform record, or an array of such records, as a reference-counted object
// whose calls go through a table of routines. The object pairs a data pointer with the TD that
// describes it, and its ownership field decides what the last Release frees. Single-waveform
// routines work straight on the record; array routines reach an element through a stack object or
// a heap view laid over it, so both kinds share one implementation. The creators allocate and
// initialise data before handing out an object with a count of 1. The two converters at the end
// move values between an object and engine data described by a TD.
const InterfaceId kWaveformInterfaceId = {0x55DF0406, 0xAE32, 0x11D3, {0xAD, 0x4D, 0x00, 0x50, 0x04, 0x16, 0x95, 0x9D}};
const InterfaceId kWaveformArrayInterfaceId = {0x55DF040B, 0xAE32, 0x11D3,
                                               {0xAD, 0x4D, 0x00, 0x50, 0x04, 0x16, 0x95, 0x9D}};

namespace {

constexpr char kSrc[] = "wdtobject";

// Callers still return a failure value of their own after this report.
void Misuse(int32_t line, const char* what) { DBAssert(kSrc, line, what, kEmptyCtx); }

const TD* DBLWaveformTD() {
    const TD* td = nullptr;
    WaveformTD(&td, kWaveformDBL);
    return td;
}
const TD* DBLWaveformArrayTD() {
    const TD* td = nullptr;
    WaveformArrayTD(&td, kWaveformDBL);
    return td;
}

// Named wrappers are skipped first, so a named array type counts as an array, and so does an array
// slice.
bool IsArrayTD(const TD* td) {
    uint8_t c = TDCode(TDSkipNamed(td).Get());
    return c == tc::Array || c == tc::ArraySlice;
}
// Names are skipped at both levels: around the array to reach its element type, then around the
// element itself.
const TD* ElementTD(const TD* arrayTD) { return TDSkipNamed(TDArrayElemTD(TDSkipNamed(arrayTD))).Get(); }

// ---- the record of a single-waveform object ----

UHandle Samples(const void* record) { return MeasureDataGet<UHandle>(record, offsetof(MeasureData, samples)); }
// The sample block starts with its 32-bit count; a null handle stands for no samples.
int32_t SampleCount(const void* record) {
    UHandle h = Samples(record);
    return h ? reinterpret_cast<const int32_t*>(*h)[0] : 0;
}
// Resizes the sample block in units of 8 bytes, one double each, behind the 4-byte count. The
// count is written only after a successful resize to at least 1, so a handle that may be null is
// not dereferenced for an empty waveform.
MgErr SetRecordSampleCount(void* record, int32_t n) {
    UHandle h = Samples(record);
    MgErr err = FlatHandleResize(8, 4, &h, n);
    // The resize takes the address of a local copy and may change it, so the handle goes back into
    // the record before the error is looked at; otherwise the record could keep a stale one.
    MeasureDataSet(record, offsetof(MeasureData, samples), h);
    if (err == noErr && n >= 1) reinterpret_cast<int32_t*>(*h)[0] = n;
    return err;
}

// ---- the array of an array object ----

ArrayHandle ArrayOf(const WDTObject* o) {
    // The object's data points at a cell that contains the array handle, not at the array itself.
    ArrayHandle h;
    memcpy(&h, o->data, sizeof h);
    return h;
}
int32_t ElementCount(const WDTObject* o) {
    ArrayHandle h = ArrayOf(o);
    return h ? (*h)->dimSize[0] : 0;
}
// Steps over the array header, then i element sizes. Nothing is checked here: callers keep i below
// ElementCount, which also rules out a null handle. The address lies inside the array's block, so
// it must be fetched again after any resize of the array.
void* ElementRecord(const WDTObject* o, int32_t i) {
    const TD* elem = ElementTD(o->td);
    return reinterpret_cast<uint8_t*>(*ArrayOf(o)) + ArrayHeaderSize(TDSkipNamed(o->td).Get()) +
           static_cast<size_t>(i) * static_cast<size_t>(DataSize(elem));
}

WDTObject TemporaryOver(const WDTObject* array, int32_t i);
WDTResult NewView(void* record, WDTObject** out);

// ---- slots 0-2, shared ----

bool SameId(const InterfaceId* a, const InterfaceId& b) { return a && memcmp(a, &b, sizeof b) == 0; }

// An id matches only together with a fitting TD: the first wants an analog waveform, the second an
// array of them. The object answers itself with its count unchanged. A null id or a null out
// fails.
WDTResult WINAPI QueryInterface(WDTObject* self, const InterfaceId* iid, WDTObject** out) {
    bool match = (SameId(iid, kWaveformInterfaceId) && IsAnalogWaveformTD(self->td)) ||
                 (SameId(iid, kWaveformArrayInterfaceId) && IsArrayTD(self->td) &&
                  IsAnalogWaveformTD(ElementTD(self->td)));
    if (!match || !out) return kWDTFail;
    *out = self;
    return kWDTOK;
}

// Answers the count before the increment: at 1 it returns 1 and leaves 2.
int32_t WINAPI AddRef(WDTObject* self) { return self->count++; }

// Answers the count before the decrement, so 1 means that this call ended the object. At zero the
// data goes first, as the ownership says, and the object last, because its td and data fields are
// needed until then. A view frees only the object; the record belongs to someone else.
int32_t WINAPI Release(WDTObject* self) {
    int32_t before = self->count--;
    if (self->count != 0) return before;
    switch (self->ownership) {
        case kWDTView: break;
        case kWDTOwnsRecord:
            // DisposeData releases what the record refers to and must run while the block still
            // exists.
            DisposeData(self->td, self->data, static_cast<uint8_t*>(self->data) + DataSize(self->td));
            DSDisposePtr(self->data);
            break;
        case kWDTOwnsArray:
            // The data here is the 4-byte cell made by CreateWDTStringInstance, so the range ends
            // 4 bytes on.
            DisposeData(self->td, self->data, static_cast<uint8_t*>(self->data) + 4);
            DSDisposePtr(self->data);
            break;
        // Returns before the object is freed: a temporary lives on the stack and must not reach
        // DSDisposePtr.
        default: Misuse(__LINE__, "WDTObject Release: ownership not 2, 4 or 5"); return before;
    }
    DSDisposePtr(self);
    return before;
}

// ---- one waveform ----

WDTResult WINAPI SetSampleCount(WDTObject* self, int32_t n) {
    return MgErrToResult(SetRecordSampleCount(self->data, n));
}

// r is input as well as output: with the resize flag its sampleCount is the wanted length,
// otherwise that field is only overwritten. After a failed resize the record is still filled in,
// and the result carries the failure.
WDTResult WINAPI GetWaveformInfo(WDTObject* self, int32_t flags, WaveformInfo* r) {
    if (!self || !r) {
        Misuse(__LINE__, "GetWaveformInfo: null object or record");
        return kWDTFail;
    }
    const void* md = self->data;
    WDTResult result = kWDTOK;
    // For example, a record of 100 samples and a sampleCount of 250 with the flag set grows to
    // 250; an equal count skips the resize.
    if ((flags & kWaveformInfoResize) && r->sampleCount != SampleCount(md))
        result = SetSampleCount(self, r->sampleCount);
    // Read again after the possible resize, so that r reports the length the record really has.
    int32_t n = SampleCount(md);
    r->dt = MeasureDataGet<double>(md, offsetof(MeasureData, dt));
    r->t0 = MeasureDataGet<double>(md, offsetof(MeasureData, t0));
    // The resize request is dropped, so passing these flags back in does not ask for another
    // resize.
    r->flags = flags & ~kWaveformInfoResize;
    r->sampleCount = n;
    r->elementClass = self->elementClass;
    // Points past the 4-byte count into the live block, so callers edit samples in place; a later
    // resize may make the pointer stale. With no samples the handle may be null and is not
    // followed.
    r->firstSample = n ? reinterpret_cast<double*>(*Samples(md) + 4) : nullptr;
    r->elementSize = 8;
    r->errorCode = MeasureDataGet<int32_t>(md, offsetof(MeasureData, code));
    r->object = self;
    r->one = 1;
    r->zero[0] = r->zero[1] = 0;
    return result;
}

// The code is stored as given, but status is set only for negative ones: -5 gives status 1, while
// 7 gives status 0 and keeps the 7.
WDTResult WINAPI SetWaveformError(WDTObject* self, int32_t code, int32_t) {
    MeasureDataSet(self->data, offsetof(MeasureData, code), code);
    MeasureDataSet<uint8_t>(self->data, offsetof(MeasureData, status), code < 0);
    return kWDTOK;
}

// Writes back dt, t0 and the error only; sampleCount and firstSample in r are ignored, since the
// length changes through a resize and samples are edited in place.
WDTResult WINAPI SetWaveformInfo(WDTObject* self, const WaveformInfo* r) {
    // A null object is accepted from any source. GetWaveformInfos clears the field, which lets its
    // records pass here when they come back through SetWaveformInfos.
    if (r->object && r->object != self) {
        Misuse(__LINE__, "SetWaveformInfo: the record belongs to another object");
        return kWDTFail;
    }
    MeasureDataSet(self->data, offsetof(MeasureData, dt), r->dt);
    MeasureDataSet(self->data, offsetof(MeasureData, t0), r->t0);
    return SetWaveformError(self, r->errorCode, 0);
}

WDTResult WINAPI ReportOne(WDTObject*, int32_t* out) {
    *out = 1;
    return kWDTOK;
}

// ---- attributes ----
const TD* const kI32TD = BuiltinTDs[3];
const TD* const kDBLTD = BuiltinTDs[10];
const TD* const kStringTD = BuiltinTDs[15];
const TD* const kBooleanTD = BuiltinTDs[16];

QvVariant* Attributes(const WDTObject* self) {
    return MeasureDataGet<QvVariant*>(self->data, offsetof(MeasureData, attributes));
}

WDTResult SetAttr(WDTObject* self, const char* name, const void* value, const TD* td) {
    QvVariant* attrs = Attributes(self);
    if (!attrs) {
        attrs = NewQvVariant();
        if (!attrs) return kWDTOutOfMemory;
        // Stored before the attribute is set, so the record holds the variant even when the steps
        // below fail.
        MeasureDataSet(self->data, offsetof(MeasureData, attributes), attrs);
    }
    TBLStr key(name);
    // A null str is a failed allocation only when the name has text; a null or empty name goes on
    // to SetAttribute.
    if (name && *name && !key.str) return kWDTOutOfMemory;
    return MgErrToResult(attrs->SetAttribute(key.str, value, td, nullptr));
}

// 0 with nothing read when there are no attributes (*found false); a
// missing attribute or one of another type fails.
WDTResult GetAttr(const WDTObject* self, const char* name, void* dst, const TD* td, bool* found) {
    *found = false;
    const QvVariant* attrs = Attributes(self);
    if (!attrs) return kWDTOK;
    TBLStr key(name);
    if (name && *name && !key.str) return kWDTOutOfMemory;
    MgErr err = attrs->GetAttribute(key.str, dst, td);
    if (err == vaNoAttribute || err == vaBadType) return kWDTFail;
    *found = err == noErr;
    return MgErrToResult(err);
}

// The answer reads as a result code, not a truth value: 0 when the attribute exists, 1 when it
// does not or the record has no attributes.
WDTResult WINAPI HasWaveformAttribute(WDTObject* self, const char* name) {
    const QvVariant* attrs = Attributes(self);
    if (!attrs) return 1;
    TBLStr key(name);
    return attrs->FindAttribute(key.str) >= 0 ? 0 : 1;
}
WDTResult WINAPI SetStringAttribute(WDTObject* self, const char* name, const char* value) {
    TBLStr text(value);
    if (value && *value && !text.str) return kWDTOutOfMemory;
    return SetAttr(self, name, &text.str, kStringTD);
}
// The buffer is written only when the attribute was read. A record without attributes answers
// kWDTOK and leaves it alone, so success does not prove that there is text.
WDTResult WINAPI GetStringAttribute(WDTObject* self, const char* name, int32_t capacity, char* buffer) {
    TBLStr text;
    bool found;
    WDTResult r = GetAttr(self, name, &text.str, kStringTD, &found);
    if (found) text.CopyToCString(capacity, buffer);
    return r;
}
WDTResult WINAPI SetI32Attribute(WDTObject* self, const char* name, int32_t value) {
    return SetAttr(self, name, &value, kI32TD);
}
// The output is written only when the attribute was read.
template <class T>
WDTResult GetScalar(const WDTObject* self, const char* name, T* out, const TD* td) {
    // Has no value until GetAttr succeeds, hence the test of found rather than of r, which is
    // kWDTOK for a record without attributes too.
    T v;
    bool found;
    WDTResult r = GetAttr(self, name, &v, td, &found);
    if (found) *out = v;
    return r;
}
WDTResult WINAPI GetI32Attribute(WDTObject* self, const char* name, int32_t* out) {
    return GetScalar(self, name, out, kI32TD);
}
WDTResult WINAPI SetDBLAttribute(WDTObject* self, const char* name, double value) {
    return SetAttr(self, name, &value, kDBLTD);
}
WDTResult WINAPI GetDBLAttribute(WDTObject* self, const char* name, double* out) {
    return GetScalar(self, name, out, kDBLTD);
}
WDTResult WINAPI SetBooleanAttribute(WDTObject* self, const char* name, int32_t value) {
    // Any non-zero value is stored as 1, in the single byte that GetBooleanAttribute reads back.
    uint8_t b = value ? 1 : 0;
    return SetAttr(self, name, &b, kBooleanTD);
}
// Unlike the other scalar getters this one clears the output first, so a missing attribute reads
// as 0 whatever the result.
WDTResult WINAPI GetBooleanAttribute(WDTObject* self, const char* name, int32_t* out) {
    *out = 0;
    uint8_t b = 0;
    bool found;
    WDTResult r = GetAttr(self, name, &b, kBooleanTD, &found);
    if (found) *out = b;
    return r;
}

// ---- an array of waveforms ----

bool CheckArray(const WDTObject* self, int32_t line) {
    if (IsArrayTD(self->td)) return true;
    Misuse(line, "waveform array operation on an object that holds no array");
    return false;
}

WDTResult WINAPI GetWaveformCount(WDTObject* self, int32_t* out) {
    if (!CheckArray(self, __LINE__)) return kWDTFail;
    *out = ElementCount(self);
    return kWDTOK;
}

// The view starts with a count of 1 for the caller to release. It points into the array's block
// and does not keep the array alive, so it must not be used after the array is resized, cleared or
// released.
WDTResult WINAPI GetWaveformItem(WDTObject* self, int32_t index, WDTObject** out) {
    if (index < 0 || index >= ElementCount(self)) return kWDTFail;
    return NewView(ElementRecord(self, index), out);
}

// Keeps its slot filled so that the routines after it stay at their positions.
WDTResult WINAPI Reserved5(WDTObject*, int32_t) { return kWDTFail; }
WDTResult WINAPI Reserved7(WDTObject*) { return kWDTFail; }
WDTResult WINAPI SetWaveformsError(WDTObject* self, int32_t, int32_t) {
    CheckArray(self, __LINE__);
    return kWDTFail;
}

// The handle is copied out, resized and stored back even on an error, because the resize may have
// changed it.
MgErr SetLength(WDTObject* self, int32_t n) {
    ArrayHandle h = ArrayOf(self);
    MgErr err = SetVectorLength(DBLWaveformTD(), &h, n);
    memcpy(self->data, &h, sizeof h);
    return err;
}

// Sets the array to n waveforms of m samples each. elementClass must be 1 or the object's own
// class. The first error stops the work, and the array keeps the length reached by then.
WDTResult WINAPI ResizeWaveforms(WDTObject* self, int32_t elementClass, int32_t n, int32_t m) {
    if (elementClass != 1 && elementClass != WDTElementClass(self->td)) return kWDTFail;
    // Taken before the resize to mark where new elements begin: growing from 2 to 5 initialises
    // elements 2, 3 and 4, and shrinking initialises none.
    int32_t old = ElementCount(self);
    MgErr err = SetLength(self, n);
    // The resize leaves new waveforms zeroed; a fresh waveform has dt 1.0.
    for (int32_t i = old; err == noErr && i < ElementCount(self); ++i)
        err = InitWaveformData(DBLWaveformTD(), ElementRecord(self, i), kDataInitMode);
    // Runs over the old waveforms as well as the new, so every one ends with m samples.
    for (int32_t i = 0; err == noErr && i < ElementCount(self); ++i)
        err = SetRecordSampleCount(ElementRecord(self, i), m);
    return MgErrToResult(err);
}

WDTResult WINAPI ClearWaveforms(WDTObject* self) {
    if (!CheckArray(self, __LINE__)) return kWDTFail;
    return MgErrToResult(SetLength(self, 0));
}

// Both answer the first failure of their single calls, so that a failed
// resize is not reported as success.
WDTResult WINAPI GetWaveformInfos(WDTObject* self, int32_t n, int32_t flags, WaveformInfo* records) {
    // A smaller n is allowed and covers the first n waveforms; zero or less does nothing and
    // succeeds.
    if (n > ElementCount(self)) return kWDTFail;
    WDTResult first = kWDTOK;
    for (int32_t i = 0; i < n; ++i) {
        WDTObject t = TemporaryOver(self, i);
        WDTResult r = GetWaveformInfo(&t, flags, &records[i]);
        // The temporary ends with this pass of the loop, so its address must not stay in the
        // caller's record.
        records[i].object = nullptr;
        if (first == kWDTOK) first = r;
    }
    return first;
}

WDTResult WINAPI SetWaveformInfos(WDTObject* self, int32_t n, const WaveformInfo* records) {
    if (n > ElementCount(self)) return kWDTFail;
    WDTResult first = kWDTOK;
    for (int32_t i = 0; i < n; ++i) {
        // Each pass has its own temporary, so a record should carry a null object; the address of
        // a real object would be refused by SetWaveformInfo.
        WDTObject t = TemporaryOver(self, i);
        WDTResult r = SetWaveformInfo(&t, &records[i]);
        if (first == kWDTOK) first = r;
    }
    return first;
}

// ---- one waveform as a collection of one ----

WDTResult WINAPI CollectionCount(WDTObject*, int32_t* out) {
    *out = 1;
    return kWDTOK;
}
// Makes a view on the same record, so changes through the item show in this object as well.
WDTResult WINAPI CollectionItem(WDTObject* self, int32_t index, WDTObject** out) {
    if (index != 0) return kWDTFail;
    return NewView(self->data, out);
}
// The number of waveforms is fixed at 1; only the sample count m can change.
WDTResult WINAPI CollectionResize(WDTObject* self, int32_t, int32_t n, int32_t m) {
    if (n != 1) return kWDTFail;
    return SetSampleCount(self, m);
}

// ---- making objects ----

WDTObject TemporaryOver(const WDTObject* array, int32_t i) {
    const TD* elem = ElementTD(array->td);
    return WDTObject{GetWDTMethodTable(1), 1, ElementRecord(array, i), elem, kWDTTemporary, WDTElementClass(elem)};
}

// The new object's count of 1 belongs to the caller. On failure out is untouched and data stays
// with the caller to free.
WDTResult NewObject(const void* const* methods, void* data, const TD* td, int32_t ownership, WDTObject** out) {
    WDTObject* o = reinterpret_cast<WDTObject*>(DSNewPtr(sizeof(WDTObject)));
    if (!o) return kWDTOutOfMemory;
    *o = WDTObject{methods, 1, data, td, ownership, WDTElementClass(td)};
    *out = o;
    return kWDTOK;
}

WDTResult NewView(void* record, WDTObject** out) {
    return NewObject(GetWDTMethodTable(1), record, DBLWaveformTD(), kWDTView, out);
}

// Makes the data block, the object and the initial value in that order, and writes *out only when
// all three succeeded. size must cover the whole value that td describes. Any InitData error is
// answered as out of memory.
WDTResult CreateOwning(WDTObject** out, const void* const* methods, const TD* td, int32_t size, int32_t ownership) {
    if (!out) return kWDTFail;
    // Cleared memory matters for the failure path, where DisposeData also runs on a block that
    // InitData never touched.
    void* data = DSNewPClr(size);
    if (!data) return kWDTOutOfMemory;
    WDTObject* o = nullptr;
    WDTResult r = NewObject(methods, data, td, ownership, &o);
    if (r != kWDTOK || InitData(td, data) != noErr) {
        DisposeData(td, data, static_cast<uint8_t*>(data) + size);
        DSDisposePtr(data);
        // Freed directly, since Release would dispose of the data a second time.
        if (o) DSDisposePtr(o);
        return kWDTOutOfMemory;
    }
    *out = o;
    return kWDTOK;
}

// An entry's position is its slot number, so order is part of the interface. One entry too few
// would leave a null slot at the end without a compile error.
const void* const kWDTMethods[kWDTMethodCount] = {
    RoutineOf(QueryInterface), RoutineOf(AddRef), RoutineOf(Release), RoutineOf(SetSampleCount),
    RoutineOf(GetWaveformInfo), RoutineOf(SetWaveformInfo), RoutineOf(SetWaveformError), RoutineOf(ReportOne),
    RoutineOf(HasWaveformAttribute), RoutineOf(SetStringAttribute), RoutineOf(GetStringAttribute),
    RoutineOf(SetI32Attribute), RoutineOf(GetI32Attribute), RoutineOf(SetDBLAttribute), RoutineOf(GetDBLAttribute),
    RoutineOf(SetBooleanAttribute), RoutineOf(GetBooleanAttribute),
};
const void* const kWDTArrayMethods[kWDTArrayMethodCount] = {
    RoutineOf(QueryInterface), RoutineOf(AddRef), RoutineOf(Release), RoutineOf(GetWaveformCount),
    RoutineOf(GetWaveformItem), RoutineOf(Reserved5), RoutineOf(ResizeWaveforms), RoutineOf(ClearWaveforms),
    RoutineOf(SetWaveformsError), RoutineOf(GetWaveformInfos), RoutineOf(SetWaveformInfos),
};
// Slots 0 to 8 line up with the array table, so one waveform can be driven like an array of one:
// slot 4 gives the item and slot 6 resizes. Slot 7, the array's clear, fails here.
// SetWaveformError fits unchanged because the data is a single record.
const void* const kWDTCollectionMethods[kWDTCollectionMethodCount] = {
    RoutineOf(QueryInterface), RoutineOf(AddRef), RoutineOf(Release), RoutineOf(CollectionCount),
    RoutineOf(CollectionItem), RoutineOf(Reserved5), RoutineOf(CollectionResize), RoutineOf(Reserved7),
    RoutineOf(SetWaveformError),
};

}  // namespace

extern "C" {

const void* const* GetWDTMethodTable(int32_t k) {
    switch (k) {
        case 1: return kWDTMethods;
        case 2: return kWDTArrayMethods;
        case 3: return kWDTCollectionMethods;
        default: Misuse(__LINE__, "GetWDTMethodTable: no such table"); return nullptr;
    }
}

// For an array the answer is the class of its elements: an array of kWaveformI16 gives
// kWDTClassI16. A type that is no waveform gives 0 quietly, while an unknown waveform kind is
// reported first.
int32_t WDTElementClass(const TD* td) {
    if (IsArrayTD(td)) td = ElementTD(td);
    td = TDSkipNamed(td).Get();
    if (TDCode(td) != tc::WDT) return 0;
    switch (WDTKind(td)) {
        case kWaveformDBL: return kWDTClassDBL;
        case kWaveformI16: return kWDTClassI16;
        default: Misuse(__LINE__, "WDTElementClass: waveform kind not 1 or 2"); return 0;
    }
}

// Only mFullErr keeps its meaning; every other error becomes kWDTFail.
WDTResult MgErrToResult(MgErr err) {
    if (err == noErr) return kWDTOK;
    return err == mFullErr ? kWDTOutOfMemory : kWDTFail;
}

WDTResult CreateWDTInstance(WDTObject** out, int32_t) {
    return CreateOwning(out, kWDTMethods, DBLWaveformTD(), static_cast<int32_t>(sizeof(MeasureData)), kWDTOwnsRecord);
}

// Despite the name this makes an array object: a 4-byte cell for the array handle, with the array
// method table.
WDTResult CreateWDTStringInstance(WDTObject** out, int32_t) {
    return CreateOwning(out, kWDTArrayMethods, DBLWaveformArrayTD(), 4, kWDTOwnsArray);
}

// Mode 0 converts one waveform record into another; mode 1 copies a whole value by its TD, arrays
// included. Null arguments and unknown modes give mgArgErr with dst untouched.
MgErr BldDllConvertTBCOMToQVData(WDTObject* object, const TD* td, void* dst, int32_t mode) {
    if (!object || !td || !dst) return mgArgErr;
    const TD* own = TDSkipNamed(object->td).Get();
    if (mode == 0) {
        // A record on both sides: an array object's cell is not one.
        if (TDCode(own) != tc::WDT || TDCode(TDSkipNamed(td).Get()) != tc::WDT) return mgArgErr;
        int16_t k = WDTKind(own);
        return ConvertMeasureData(object->data, dst, k, k);
    }
    if (mode == 1) {
        // CopyData walks both sides by the one td, so the types must compare equal first.
        if (TDCompareEx(td, object->td, 0) != 0) return mgArgErr;
        return CopyData(td, object->data, dst);
    }
    Misuse(__LINE__, "BldDllConvertTBCOMToQVData: unknown mode");
    return mgArgErr;
}

// The opposite direction with the same two modes. The object must already exist; its data is
// overwritten in place and its count and ownership stay as they are.
MgErr BldDllConvertQVDataToTBCOM(const void* src, const TD* td, WDTObject* object, int32_t mode) {
    if (!object || !td || !src) return mgArgErr;
    const TD* theirs = TDSkipNamed(td).Get();
    if (mode == 0) {
        if (TDCode(theirs) != tc::WDT || TDCode(TDSkipNamed(object->td).Get()) != tc::WDT) return mgArgErr;
        int16_t k = WDTKind(theirs);
        return ConvertMeasureData(src, object->data, k, k);
    }
    if (mode == 1) {
        if (TDCompareEx(td, object->td, 0) != 0) return mgArgErr;
        return CopyData(td, src, object->data);
    }
    Misuse(__LINE__, "BldDllConvertQVDataToTBCOM: unknown mode");
    return mgArgErr;
}

}  // extern "C"

const CallbackSlot kWDTObjectSlots[] = {
    {517, RoutineOf(GetWDTMethodTable)},
};
const int32_t kWDTObjectSlotCount = static_cast<int32_t>(sizeof kWDTObjectSlots / sizeof kWDTObjectSlots[0]);

namespace {
const ExportEntry kEntries[] = {
    {"BldDllConvertTBCOMToQVData", RoutineOf(BldDllConvertTBCOMToQVData)},
    {"BldDllConvertQVDataToTBCOM", RoutineOf(BldDllConvertQVDataToTBCOM)},
};
}  // namespace
const ExportSection kWDTObjectExports = {kEntries, static_cast<int32_t>(sizeof kEntries / sizeof kEntries[0])};
