// The attribute list of a variant: entries {name, variant} kept sorted by
// LStrCmp of their names, names unique and never empty, each value a
// variant only the list owns. The list is ordinary data of the
// attribute-list TD, so the generic operations copy, dispose and flatten
// it. The member operations are declared with QvVariant (qvvariant.h);
// this file adds the callback-table entries over VI data.
#pragma once
#include <cstddef>

#include "mgsource/mgtypes.h"
#include "qvsource/data/datatype.h"

struct QvVariant;

struct QvAttributeEntry {
    LStrHandle name;
    QvVariant* value;
};
static_assert(sizeof(QvAttributeEntry) == 8 && offsetof(QvAttributeEntry, value) == 4);

struct QvAttributeList {
    int32_t count;
    QvAttributeEntry entry[1];
};
static_assert(offsetof(QvAttributeList, entry) == 4);

extern "C" {
// Slots 525-528. A missing TD reference (null block address) means the
// variant TD; the 8-bit flags may be null.
MgErr SetQvAttribute(QvVariant** v, LStrHandle name, const void* value, const TD* const* tdBlock, int32_t tdOffset,
                     uint8_t* replaced);
MgErr GetQvAttribute(QvVariant** v, LStrHandle name, void* dst, const TD* const* tdBlock, int32_t tdOffset,
                     uint8_t* found);
MgErr DeleteQvAttribute(QvVariant** v, LStrHandle name, uint8_t* done);
MgErr ListQvAttributes(QvVariant* v, UHandle* names, UHandle* values);
}
