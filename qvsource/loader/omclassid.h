// Object-manager class ids as the type layer meets them: the class record of
// a refnum TD (from its kind word, 4 bytes in) is compared, asked for its
// members and parents, and converted to and from the standard byte order.
// The class registry that decides these lands with the object lists; until
// then a class record is its bytes: two are the same class exactly when
// their kind words and class fields are equal, and no class derives from,
// lists or is the flagged parent of another.
#pragma once
#include "qvsource/data/datatype.h"

// 0 when the two class records denote the same class, else 0x4000.
int32_t OMIdCmpExact(const uint8_t* a, const uint8_t* b);
// As OMIdCmpExact; 0x0010 when allowDerived is set and one class derives
// from the other.
int32_t OMIdCmpCompat(const uint8_t* a, const uint8_t* b, int32_t allowDerived);
// 1 when a class record of class 15 lists a member class record of class 1.
int32_t OMIdHasClass1Member(const uint8_t* id);
// 1 when the class of refnum TD b is a parent of a's through a flagged link.
int32_t OMIsFlaggedParentOf(const TD* a, const TD* b);

// The class record of a kind-8 refnum in a given byte order: its kind word,
// its class word and, for a class word other than 1, the block at 8 whose
// first u16 is its size. The block is a TD when it is at least 4 bytes,
// even and of a known type code (a Void in the built-in TDs, the ConPane of
// an automation refnum).
bool OMIdBlockIsTD(const uint8_t* block, bool standardOrder);
// Converts a kind-8 class record in place (direction 0 from the standard
// order to native, else to standard): the kind and class words, and the
// block as a TD when it is one, else only its size word.
void OMIdStandardize(uint8_t* id, int32_t direction, uint32_t version);
