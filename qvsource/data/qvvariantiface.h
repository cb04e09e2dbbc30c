// The variant's interface for external code: 56 stdcall operations in slot
// order, the first three query, add-reference and release, failures in
// HRESULT style. Every slot takes exactly its listed arguments so that the
// callee pops the bytes the caller pushed.
#pragma once
#include <cstddef>

#include "mgsource/mgtypes.h"

// Declared only, since the table needs no more than pointers to it. qvvariant.h does the same with
// QvVariantIface, so neither header has to include the other.
struct QvVariant;

// On 32-bit x86 this makes the callee remove the arguments, so each function and its slot must
// agree on their total size.
#define QV_STDCALL __attribute__((stdcall))

// The string objects that SetString and GetString exchange: a pointer to
// a table of stdcall operations, of which these are used.
struct QvStringObject {
    // The object's first word, found by the caller without knowing what follows it.
    const void* const* table;
};
// Zero-based indexes into the table, not byte offsets: with 4-byte pointers, slot 3 lies at byte
// 12.
constexpr int32_t kQvStrSlotBytes = 3;     // (this) the bytes
constexpr int32_t kQvStrSlotLength = 4;    // (this) the length
constexpr int32_t kQvStrSlotWritable = 5;  // (this) the writable bytes
// Call this before asking for the writable bytes, as GetString does, and stop when the result is
// not 0.
constexpr int32_t kQvStrSlotSetLength = 6; // (this, length, 1) 0 or an error

// The answer of QueryInterface and of slots 44 and 48 to 50.
constexpr int32_t kQvIfaceFailure = comFailure;
constexpr int32_t kQvIfaceNotImplemented = comNotImplemented;

// The order and the argument lists are a binary contract with external callers, who reach a slot
// by its position. Inserting, removing or reordering a member shifts the later ones under callers
// already built.
struct QvVariantIface {
    // Fails for every iid and leaves out unwritten, unlike slots 48 to 50, which store null there.
    int32_t(QV_STDCALL* QueryInterface)(QvVariant*, const void* iid, void** out);
    int32_t(QV_STDCALL* AddRef)(QvVariant*);
    // Answers 0 rather than the remaining count, as AddRef does, so a caller cannot learn from it
    // whether the variant is gone.
    int32_t(QV_STDCALL* Release)(QvVariant*);
    int32_t(QV_STDCALL* Lock)(QvVariant*, int32_t);
    int32_t(QV_STDCALL* Unlock)(QvVariant*);
    int32_t(QV_STDCALL* SetBool)(QvVariant*, int32_t);
    int32_t(QV_STDCALL* GetBool)(QvVariant*, int32_t*);
    int32_t(QV_STDCALL* SetI32)(QvVariant*, int32_t);
    int32_t(QV_STDCALL* GetI32)(QvVariant*, int32_t*);
    int32_t(QV_STDCALL* SetU32)(QvVariant*, uint32_t);
    int32_t(QV_STDCALL* GetU32)(QvVariant*, uint32_t*);
    int32_t(QV_STDCALL* SetI64)(QvVariant*, int64_t);
    int32_t(QV_STDCALL* GetI64)(QvVariant*, int64_t*);
    int32_t(QV_STDCALL* SetU64)(QvVariant*, uint64_t);
    int32_t(QV_STDCALL* GetU64)(QvVariant*, uint64_t*);
    int32_t(QV_STDCALL* SetDBL)(QvVariant*, double);
    int32_t(QV_STDCALL* GetDBL)(QvVariant*, double*);
    int32_t(QV_STDCALL* SetCSG)(QvVariant*, float re, float im);
    int32_t(QV_STDCALL* GetCSG)(QvVariant*, float* re, float* im);
    int32_t(QV_STDCALL* SetCDB)(QvVariant*, double re, double im);
    int32_t(QV_STDCALL* GetCDB)(QvVariant*, double* re, double* im);
    int32_t(QV_STDCALL* SetString)(QvVariant*, QvStringObject*);
    int32_t(QV_STDCALL* GetString)(QvVariant*, QvStringObject*);
    // One member covering slots 23 to 26, which is why PutInto comes at 27.
    int32_t(QV_STDCALL* StringStub[4])(QvVariant*, int32_t);
    int32_t(QV_STDCALL* PutInto)(QvVariant*, QvVariant* other);
    int32_t(QV_STDCALL* GetFrom)(QvVariant*, QvVariant* other);
    int32_t(QV_STDCALL* SetFromFlexData)(QvVariant*, void* source);
    int32_t(QV_STDCALL* FlattenToSink)(QvVariant*, QvStringObject* sink);
    int32_t(QV_STDCALL* Reserved31)(QvVariant*, int32_t);
    int32_t(QV_STDCALL* Reserved32)(QvVariant*, int32_t);
    int32_t(QV_STDCALL* Reserved33)(QvVariant*, int32_t);
    int32_t(QV_STDCALL* GetFlexType)(QvVariant*);
    int32_t(QV_STDCALL* Reserved35)(QvVariant*, int32_t);
    int32_t(QV_STDCALL* Reserved36)(QvVariant*, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t);
    int32_t(QV_STDCALL* Reserved37)(QvVariant*, int32_t, int32_t, int32_t, int32_t, int32_t);
    int32_t(QV_STDCALL* Reserved38)(QvVariant*, int32_t, int32_t, int32_t);
    int32_t(QV_STDCALL* GetNumDims)(QvVariant*);
    int32_t(QV_STDCALL* GetNumElements)(QvVariant*);
    int32_t(QV_STDCALL* GetDimSize)(QvVariant*, int32_t dim);
    int32_t(QV_STDCALL* Reserved42)(QvVariant*, int32_t, int32_t);
    int32_t(QV_STDCALL* Reserved43)(QvVariant*, int32_t);
    int32_t(QV_STDCALL* Reserved44)(QvVariant*, int32_t, int32_t);
    int32_t(QV_STDCALL* Reserved45)(QvVariant*, int32_t);
    int32_t(QV_STDCALL* Reserved46)(QvVariant*, int32_t);
    int32_t(QV_STDCALL* Reserved47)(QvVariant*);
    int32_t(QV_STDCALL* Reserved48)(QvVariant*, int32_t, void** out);
    int32_t(QV_STDCALL* Reserved49)(QvVariant*, int32_t, void** out);
    int32_t(QV_STDCALL* Reserved50)(QvVariant*, void** out);
    // Covers slots 51 to 54, leaving 55 for Destroy.
    int32_t(QV_STDCALL* Reserved5x[4])(QvVariant*, int32_t, int32_t);
    // Release calls through this slot when the count reaches 0. The flags are those of
    // DestroyQvVariant.
    int32_t(QV_STDCALL* Destroy)(QvVariant*, int32_t flags);
};
// 56 slots of 4 bytes make 224, so a build with 8-byte pointers stops here.
static_assert(sizeof(QvVariantIface) == 56 * 4);
// Checks slots spread over the table, since the total size alone would miss two members that
// changed places. SetI64 at byte 44, for example, proves that 11 slots precede it.
static_assert(offsetof(QvVariantIface, SetI64) == 11 * 4 && offsetof(QvVariantIface, SetString) == 21 * 4 &&
              offsetof(QvVariantIface, PutInto) == 27 * 4 && offsetof(QvVariantIface, GetFlexType) == 34 * 4 &&
              offsetof(QvVariantIface, GetNumDims) == 39 * 4 && offsetof(QvVariantIface, Reserved48) == 48 * 4 &&
              offsetof(QvVariantIface, Destroy) == 55 * 4);

// This declaration also gives the table external linkage: a const object at namespace scope would
// otherwise be private to the source file that defines it.
extern const QvVariantIface kQvVariantIface;
