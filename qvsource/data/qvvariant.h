// The variant: one value of any type carried with a private copy of its TD
// and a sorted list of named attributes. VI data of code 0x53 holds one
// pointer to a variant (null is the empty variant); queues, notifiers and
// tag lists hold them by value. This file owns the object, its core
// operations, the 0x53 hooks of the data operations and the variant
// entries of the callback table; the stdcall interface that external code
// reaches is qvvariantiface.h.
//
// Ownership is always single and deep: the reference and lock counts are
// only for external code, no operation here reads them.
#pragma once
#include <cstddef>

#include "mgsource/mgtypes.h"
#include "qvsource/data/datatype.h"

struct QvVariantIface;

struct QvVariant {
    const QvVariantIface* iface;
    TD* td;            // private copy, exactly its size; null when empty
    uint8_t* data;     // DataSize(td) bytes; null when empty
    UHandle attributes;  // the attribute list, or null when there is none
    int32_t refCount;
    int32_t lockCount;

    QvVariant();
    // A failing deep copy raises QVExcept with the copy's error.
    QvVariant(const QvVariant& src);
    QvVariant& operator=(const QvVariant& src);
    ~QvVariant();

    MgErr Clear();
    MgErr SetData(const void* value, const TD* valueTD, Bool32 keepAttributes);
    MgErr GetData(void* dst, const TD* dstTD) const;
    const TD* GetTD() const;
    void* GetDataPtr() const { return data; }
    MgErr AssignFrom(const QvVariant& src);
    static int32_t Compare(const QvVariant& a, const QvVariant& b);
    int32_t IsEmpty() const { return td == nullptr && attributes == nullptr; }
    // ---- the attribute list (qvattributes.cpp) ----
    // replaced, when given, is 1 when an entry was replaced, else 0.
    MgErr SetAttribute(LStrHandle name, const void* value, const TD* valueTD, int32_t* replaced);
    MgErr GetAttribute(LStrHandle name, void* dst, const TD* dstTD) const;
    int32_t HasAttribute(LStrHandle name) const { return FindAttribute(name) >= 0; }
    MgErr DeleteAttribute(LStrHandle name);
    // Either array handle address may be null.
    MgErr ListAttributes(UHandle* names, UHandle* values) const;
    // Removes every attribute and frees the list.
    MgErr FreeAttributes();
    // The entry's index, else the complement of where it would go; -1
    // without a list.
    int32_t FindAttribute(LStrHandle name) const;
};
static_assert(sizeof(QvVariant) == 24);
static_assert(offsetof(QvVariant, iface) == 0 && offsetof(QvVariant, td) == 4 && offsetof(QvVariant, data) == 8 &&
              offsetof(QvVariant, attributes) == 12 && offsetof(QvVariant, refCount) == 16 &&
              offsetof(QvVariant, lockCount) == 20);

// The TD of the attribute list: a 1-D variable array of {String, variant}.
extern const TD* const kQvAttributeListTD;

// A new empty variant in a DS block, or null when it cannot be had.
QvVariant* NewQvVariant();
// Runs the destructor; flag bit 0 also frees a variant made by NewQvVariant.
// With bit 1 as well (3), v is the first of a counted array made by
// NewQvVariantArray: every element is destroyed and the block freed.
void DestroyQvVariant(QvVariant* v, int32_t flags);
constexpr int32_t kQvVariantFreeFlag = 0x01;
constexpr int32_t kQvVariantArrayFlag = 0x02;
// n empty variants in one DS block {i32 n; n variants}, as the pointer to
// the first, or null when it cannot be had.
QvVariant* NewQvVariantArray(int32_t n);

// Start-up fills the 0x53 entries of the data operations' hook table;
// exit puts the stand-ins back.
extern "C" {
void InitQvVariants(void);
void ExitQvVariants(void);

// ---- hooks for data of code 0x53 ----
MgErr InitQvVariantData(QvVariant** v);
MgErr DisposeQvVariant(QvVariant* v);
MgErr DisposeQvVariantAt(QvVariant** v);
int32_t QvVariantIsDefault(const QvVariant* v);
int32_t QvVariantMemSize(const QvVariant* v);

// ---- callback-table entries ----
int32_t CompareQvVariants(const QvVariant* a, const QvVariant* b);
MgErr QvVariantsToArray(const QvVariant* first, int32_t n, UHandle* array);
// A value given as a flat-data handle ({i32 count; bytes}) and a flat-TD
// handle ({i32 word count; TD}) into the variant at *v, and back.
MgErr FlatGDataToQvVariant(UHandle* flatData, UHandle* flatTD, QvVariant** v);
MgErr QvVariantToFlatGData(const QvVariant* v, UHandle* flatData, UHandle* flatTD);
MgErr UnsupportedVariantCallback(void);
}

// The data and TD-block the hooks pass; an empty one in place of null.
const QvVariant& QvVariantOrEmpty(const QvVariant* v);
// Destroys the variant at *v and stores null when it is empty.
void QvVariantNullIfEmpty(QvVariant** v);
