// The variant's stdcall interface table (qvvariantiface.h). The typed
// accessors never change a variant's type: a setter converts into the type
// held, or hands the value to the inner variant of a variant that holds a
// variant; any other type answers 8383.
#include "qvsource/data/qvvariantiface.h"

#include <cstring>

#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "mgsource/mgerrors.h"
#include "mgsource/numkind.h"
#include "qvsource/data/arrayresize.h"
#include "qvsource/data/builtintd.h"
#include "qvsource/data/datahooks.h"
#include "qvsource/data/dataops.h"
#include "qvsource/data/qvvariant.h"
#include "qvsource/data/viflexdata.h"

namespace {

constexpr char kSrc[] = "QvVariant";

// Built-in TD slots of the accessors' own types.
constexpr int32_t kI32Slot = 3, kU32Slot = 7, kDBLSlot = 10, kCSGSlot = 12, kCDBSlot = 13, kBoolSlot = 16;

// Looks beneath a name wrapper, so that a named number is handled like a plain one.
const TD* Inner(const QvVariant* v) { return TDSkipNamed(v->GetTD()).Get(); }
bool IsNested(const QvVariant* v) { return TDCode(Inner(v)) == tc::QvVariant; }
// The data is one variant pointer, so its address is the address of that pointer. Check for a
// nested variant first: an empty one has null data.
QvVariant** InnerAt(QvVariant* v) { return reinterpret_cast<QvVariant**>(v->data); }

// Converts into the type already held: SetI32 with 7 on a variant holding a double stores 7.0 and
// leaves td alone. An inner variant gets the value together with its built-in TD. With any other
// type the data stays untouched.
int32_t SetNum(QvVariant* v, NumKind kind, int32_t slot, const void* value) {
    uint8_t code = TDCode(Inner(v));
    if (TDIsNumericCode(code)) {
        ConvertNum(kind, value, code, v->data);
        return noErr;
    }
    if (code == tc::QvVariant) return SetQvVariantFromData(value, &BuiltinTDs[slot], 0, InnerAt(v));
    return vaWrongAccessor;
}

// Mirrors SetNum. On vaWrongAccessor out is not written and keeps its old content, whereas GetBool
// and GetPair clear their results.
int32_t GetNum(QvVariant* v, NumKind kind, int32_t slot, void* out) {
    uint8_t code = TDCode(Inner(v));
    if (TDIsNumericCode(code)) {
        ConvertNum(code, v->data, kind, out);
        return noErr;
    }
    if (code == tc::QvVariant) return GetQvVariantData(*InnerAt(v), out, &BuiltinTDs[slot], 0);
    return vaWrongAccessor;
}

template <class T>
int32_t GetPair(QvVariant* v, NumKind kind, int32_t slot, T* re, T* im) {
    // The complex kinds are two adjacent parts, real then imaginary. GetNum fills both through one
    // pointer, so they need an array before they can go to two separate addresses.
    T value[2] = {0, 0};
    int32_t err = GetNum(v, kind, slot, value);
    // Clears both parts on any error, so that re and im do not depend on what a failed inner read
    // left in the array.
    if (err != noErr) value[0] = value[1] = 0;
    *re = value[0];
    *im = value[1];
    return err;
}

// The string objects' slots, called as external code defines them.
typedef uint8_t*(QV_STDCALL* StrBytesProc)(QvStringObject*);
typedef int32_t(QV_STDCALL* StrLengthProc)(QvStringObject*);
typedef int32_t(QV_STDCALL* StrSetLengthProc)(QvStringObject*, int32_t, int32_t);
template <class P>
P StrSlot(QvStringObject* s, int32_t slot) {
    // The table holds untyped pointers, so nothing checks P against the slot. A P with other
    // arguments would unbalance the stack, as the callee does the popping.
    return reinterpret_cast<P>(const_cast<void*>(s->table[slot]));
}

bool HoldsString(const QvVariant* v) {
    uint8_t code = TDCode(Inner(v));
    return code == tc::String || code == tc::StrSlice;
}

bool IsArray(const QvVariant* v) {
    uint8_t code = TDCode(Inner(v));
    return code == tc::Array || code == tc::ArraySlice;
}
// The word at byte 4 is a dimension count only in an array TD, so callers test IsArray first.
int32_t NumDims(const QvVariant* v) { return TDGetU16(Inner(v), 4); }
ArrayHandle ArrayOf(const QvVariant* v) {
    ArrayHandle h;
    memcpy(&h, v->data, sizeof h);
    return h;
}

// The table's address is the identity test. iface is the first member, so it can be read from
// another implementation's object without knowing the rest of its layout.
bool IsQvVariant(const QvVariant* other) { return other->iface == &kQvVariantIface; }

// ---- the slots ----
int32_t QV_STDCALL QueryInterface(QvVariant*, const void*, void**) { return kQvIfaceFailure; }
int32_t QV_STDCALL AddRef(QvVariant* v) {
    v->refCount++;
    return 0;
}
int32_t QV_STDCALL Release(QvVariant* v) {
    // Only a count that lands exactly on 0 destroys. The flag also frees the block, so a variant
    // released this way must come from NewQvVariant, and v must not be touched after this line.
    if (--v->refCount == 0) v->iface->Destroy(v, kQvVariantFreeFlag);
    return 0;
}
int32_t QV_STDCALL Lock(QvVariant* v, int32_t) {
    // Just a count: nothing waits or is excluded by it, and the argument is ignored.
    v->lockCount++;
    return 0;
}
int32_t QV_STDCALL Unlock(QvVariant* v) {
    // The decrement comes before the test, so after the report the count stays negative.
    if (--v->lockCount < 0) DBAssert(kSrc, __LINE__, "Unlock: lock count below 0", kEmptyCtx);
    return 0;
}
int32_t QV_STDCALL SetBool(QvVariant* v, int32_t value) {
    // Any nonzero value becomes 1. A value of 256 is stored as 1, where a plain cast to a byte
    // would give 0.
    uint8_t byte = value != 0;
    if (TDCode(Inner(v)) == tc::Boolean) {
        v->data[0] = byte;
        return noErr;
    }
    if (IsNested(v)) return SetQvVariantFromData(&byte, &BuiltinTDs[kBoolSlot], 0, InnerAt(v));
    return vaWrongAccessor;
}
int32_t QV_STDCALL GetBool(QvVariant* v, int32_t* out) {
    uint8_t byte = 0;
    int32_t err = vaWrongAccessor;
    if (TDCode(Inner(v)) == tc::Boolean) {
        byte = v->data[0];
        err = noErr;
    } else if (IsNested(v)) {
        err = GetQvVariantData(*InnerAt(v), &byte, &BuiltinTDs[kBoolSlot], 0);
    }
    *out = err == noErr && byte != 0;
    return err;
}
int32_t QV_STDCALL SetI32(QvVariant* v, int32_t x) { return SetNum(v, kNumI32, kI32Slot, &x); }
int32_t QV_STDCALL GetI32(QvVariant* v, int32_t* out) { return GetNum(v, kNumI32, kI32Slot, out); }
int32_t QV_STDCALL SetU32(QvVariant* v, uint32_t x) { return SetNum(v, kNumU32, kU32Slot, &x); }
int32_t QV_STDCALL GetU32(QvVariant* v, uint32_t* out) { return GetNum(v, kNumU32, kU32Slot, out); }
// The four 64-bit accessors answer vaWrongAccessor whatever the variant holds, and the getters
// leave out unwritten.
int32_t QV_STDCALL SetI64(QvVariant*, int64_t) { return vaWrongAccessor; }
int32_t QV_STDCALL GetI64(QvVariant*, int64_t*) { return vaWrongAccessor; }
int32_t QV_STDCALL SetU64(QvVariant*, uint64_t) { return vaWrongAccessor; }
int32_t QV_STDCALL GetU64(QvVariant*, uint64_t*) { return vaWrongAccessor; }
int32_t QV_STDCALL SetDBL(QvVariant* v, double x) { return SetNum(v, kNumDbl, kDBLSlot, &x); }
int32_t QV_STDCALL GetDBL(QvVariant* v, double* out) { return GetNum(v, kNumDbl, kDBLSlot, out); }
int32_t QV_STDCALL SetCSG(QvVariant* v, float re, float im) {
    float x[2] = {re, im};
    return SetNum(v, kNumCSgl, kCSGSlot, x);
}
int32_t QV_STDCALL GetCSG(QvVariant* v, float* re, float* im) { return GetPair(v, kNumCSgl, kCSGSlot, re, im); }
int32_t QV_STDCALL SetCDB(QvVariant* v, double re, double im) {
    double x[2] = {re, im};
    return SetNum(v, kNumCDbl, kCDBSlot, x);
}
int32_t QV_STDCALL GetCDB(QvVariant* v, double* re, double* im) { return GetPair(v, kNumCDbl, kCDBSlot, re, im); }

int32_t QV_STDCALL SetString(QvVariant* v, QvStringObject* src) {
    // Unlike the number and Boolean setters, this one does not pass the value on to an inner
    // variant: that type is refused here too.
    if (!HoldsString(v)) return vaWrongAccessor;
    LStrHandle* at = reinterpret_cast<LStrHandle*>(v->data);
    int32_t n = StrSlot<StrLengthProc>(src, kQvStrSlotLength)(src);
    const TD* td = Inner(v);
    // The capacity is the int32 at byte 4, present only when the TD has at least 8 bytes. A
    // shorter TD, a slice type or a stored -1 all mean no bound.
    int32_t L = TDCode(td) == tc::String && TDSize(td) >= 8 ? TDGetI32(td, 4) : -1;
    if (L != -1) {
        // A string with a capacity keeps its handle of that capacity, as
        // the data operations store into one.
        StrSlice slice{n > 0 ? StrSlot<StrBytesProc>(src, kQvStrSlotBytes)(src) : nullptr, n > 0 ? n : 0, 1};
        return CopyStrSliceToBoundedString(&slice, at, L);
    }
    if (n <= 0) {
        // Without a bound, an empty string is held as a null handle. The pointer is cleared only
        // after the disposal succeeds, so a failure leaves the old handle in place.
        MgErr err = *at ? DSDisposeHandle(reinterpret_cast<UHandle>(*at)) : noErr;
        if (err == noErr) *at = nullptr;
        return err;
    }
    // Sizes the handle before the copy and takes its address, since a null handle must be replaced
    // by a new one. The copy then dereferences at afresh.
    MgErr err = SetLStrLength(at, n);
    if (err != noErr) return err;
    memcpy((**at)->str, StrSlot<StrBytesProc>(src, kQvStrSlotBytes)(src), static_cast<size_t>(n));
    return noErr;
}
int32_t QV_STDCALL GetString(QvVariant* v, QvStringObject* dst) {
    if (!HoldsString(v)) return vaWrongAccessor;
    LStrHandle s = *reinterpret_cast<LStrHandle*>(v->data);
    StrSetLengthProc setLength = StrSlot<StrSetLengthProc>(dst, kQvStrSlotSetLength);
    if (!s) {
        setLength(dst, 0, 1);
        return noErr;
    }
    int32_t n = (*s)->cnt;
    // The length is set before the writable bytes are asked for, because resizing may move them.
    // On an error nothing is copied.
    int32_t err = setLength(dst, n, 1);
    if (err != noErr) return err;
    memcpy(StrSlot<StrBytesProc>(dst, kQvStrSlotWritable)(dst), (*s)->str, static_cast<size_t>(n));
    return noErr;
}
// Changes nothing and ignores its argument: it only reports whether the variant holds a string. It
// fills four slots.
int32_t QV_STDCALL StringStub(QvVariant* v, int32_t) { return HoldsString(v) ? noErr : vaWrongAccessor; }

// Between two variants each is a deep copy in its direction; another
// implementation of the table gets the opposite operation.
int32_t QV_STDCALL PutInto(QvVariant* v, QvVariant* other) {
    // Copying onto itself succeeds at once, so AssignFrom is not reached from here with one object
    // as both source and target.
    if (other == v) return 0;
    if (IsQvVariant(other)) return other->AssignFrom(*v);
    return other->iface->GetFrom(other, v);
}
int32_t QV_STDCALL GetFrom(QvVariant* v, QvVariant* other) {
    if (other == v) return 0;
    if (IsQvVariant(other)) return v->AssignFrom(*other);
    return other->iface->PutInto(other, v);
}
int32_t QV_STDCALL SetFromFlexData(QvVariant* v, void* source) {
    // The table declares source as an untyped pointer, but it must be a QvStringObject.
    return QvVariantSetFromFlexData(v, static_cast<QvStringObject*>(source));
}
int32_t QV_STDCALL FlattenToSink(QvVariant* v, QvStringObject* sink) { return QvVariantFlattenToSink(v, sink); }
// The leading :: is needed, as the slot function hides the global one of the same name. The code
// is that of the outer TD, with no name wrapper skipped, unlike in Inner.
int32_t QV_STDCALL GetFlexType(QvVariant* v) { return ::GetFlexType(TDCode(v->GetTD())); }

// Can fill six slots because they share one argument list. A slot with other arguments needs its
// own function even for the same answer.
int32_t QV_STDCALL Answer1(QvVariant*, int32_t) { return 1; }
// Pops 32 bytes: the variant pointer and seven int32 values.
int32_t QV_STDCALL Reserved36(QvVariant*, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) { return 1; }
int32_t QV_STDCALL Reserved37(QvVariant*, int32_t, int32_t, int32_t, int32_t, int32_t) { return 1; }
int32_t QV_STDCALL Reserved38(QvVariant*, int32_t, int32_t, int32_t) { return 1; }
int32_t QV_STDCALL Reserved42(QvVariant*, int32_t, int32_t) { return 1; }
int32_t QV_STDCALL Reserved44(QvVariant*, int32_t, int32_t) { return kQvIfaceFailure; }
int32_t QV_STDCALL Answer0(QvVariant*, int32_t) { return 0; }
int32_t QV_STDCALL Reserved47(QvVariant*) { return 0; }
// Clears out before failing, so that the caller is not left with an unset pointer.
int32_t QV_STDCALL NullOut2(QvVariant*, int32_t, void** out) {
    *out = nullptr;
    return kQvIfaceFailure;
}
int32_t QV_STDCALL Reserved50(QvVariant*, void** out) {
    *out = nullptr;
    return kQvIfaceFailure;
}
int32_t QV_STDCALL NotImplemented(QvVariant*, int32_t, int32_t) { return kQvIfaceNotImplemented; }

int32_t QV_STDCALL GetNumDims(QvVariant* v) { return IsArray(v) ? NumDims(v) : 0; }
int32_t QV_STDCALL GetNumElements(QvVariant* v) {
    if (!IsArray(v)) return 0;
    ArrayHandle h = ArrayOf(v);
    // A null handle is an array without elements, so it counts as 0.
    return h ? NumElemsFromDims(NumDims(v), (*h)->dimSize) : 0;
}
int32_t QV_STDCALL GetDimSize(QvVariant* v, int32_t dim) {
    // Answers -1 for a non-array or a bad index, and 0 for a null handle. A 2-D array accepts dim
    // 0 and 1, and 2 gives -1. IsArray must come first, as NumDims relies on it.
    if (!IsArray(v) || dim < 0 || dim >= NumDims(v)) return -1;
    ArrayHandle h = ArrayOf(v);
    return h ? (*h)->dimSize[dim] : 0;
}
int32_t QV_STDCALL Destroy(QvVariant* v, int32_t flags) {
    DestroyQvVariant(v, flags);
    return 0;
}

}  // namespace

// Filled by position, so the order must follow the struct. The compiler catches a wrong signature
// but not a swap of two alike, such as AddRef and Release. IsQvVariant compares against this
// object's address, so variants must point at this one table.
const QvVariantIface kQvVariantIface = {
    QueryInterface, AddRef,        Release,    Lock,       Unlock,     SetBool,    GetBool,
    SetI32,         GetI32,        SetU32,     GetU32,     SetI64,     GetI64,     SetU64,
    GetU64,         SetDBL,        GetDBL,     SetCSG,     GetCSG,     SetCDB,     GetCDB,
    SetString,      GetString,     {StringStub, StringStub, StringStub, StringStub},
    PutInto,        GetFrom,       SetFromFlexData, FlattenToSink, Answer1, Answer1, Answer1,
    GetFlexType,    Answer1,       Reserved36, Reserved37, Reserved38, GetNumDims, GetNumElements,
    GetDimSize,     Reserved42,    Answer1,    Reserved44, Answer1,    Answer0,    Reserved47,
    NullOut2,       NullOut2,      Reserved50, {NotImplemented, NotImplemented, NotImplemented, NotImplemented},
    Destroy,
};
