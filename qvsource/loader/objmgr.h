// The object manager: class ids (OMIds) of refnum types, their comparison,
// copies and byte order, the registry of class records with their parent
// links, and the static class-info table of the VI-server classes.
//
// An OMId is a block that begins with a native u16 class word:
//   7       automation class: length byte, kind byte, class bytes
//   8       VI-server class: u16 kind (the class-info key); kinds other than
//           1 carry a block whose first u16 is its size (a TD for some)
//   11, 14  a name (short string)
//   15      a name, a signed count byte and that many members, each a u16
//           word and a member OMId
// A refnum TD carries its OMId 4 bytes in (TDGetOMId). An OMId read from a
// TD is read only within the TD.
#pragma once
#include "mgsource/mgtypes.h"
#include "qvsource/data/datatype.h"

typedef uint8_t* OMId;
typedef const uint8_t* ConstOMId;

// ---- the class-info table ----

struct OMClassInfo {
    uint16_t key;            // the kind of a class-8 OMId
    uint16_t viServerClass;  // kNoVIServerClass: none
    uint16_t classNumber;
    uint32_t flags;          // bit 0: the class's OMIds carry a TD
    uint16_t textId;
};
static_assert(sizeof(OMClassInfo) == 16);
static_assert(offsetof(OMClassInfo, key) == 0 && offsetof(OMClassInfo, viServerClass) == 2 &&
              offsetof(OMClassInfo, classNumber) == 4 && offsetof(OMClassInfo, flags) == 8 &&
              offsetof(OMClassInfo, textId) == 12);
constexpr uint16_t kNoVIServerClass = 0xFFFF;
constexpr uint32_t kOMClassHasTD = 1;

// The rows sorted by key, ending with a zero key.
extern const OMClassInfo OMClassInfoTable[];
// The row of the key (any one of a key's rows), or null.
const OMClassInfo* OMFindClassInfo(uint32_t key);

// ---- class ids ----

// Comparison flags: bit 0 and bit 1 together let a derived class-8 id
// match its base class (0x10 instead of 0x40).
constexpr int32_t kOMCmpCompat = 1;
constexpr int32_t kOMCmpDerived = 2;

int32_t OMIdCmp(ConstOMId a, ConstOMId b, int32_t flags);
int32_t OMIdCmpExact(ConstOMId a, ConstOMId b);
int32_t OMIdCmpCompat(ConstOMId a, ConstOMId b, int32_t allowDerived);
// The whole length of an id (class 15 with its members), at most limit
// bytes read; -1 when it does not fit in limit.
int32_t OMIdLength(ConstOMId id, int32_t limit = 0xFFFF);
// Direction 0 from the standard order (big-endian, as ids travel) to
// native, any other value to standard.
void OMIdStandardize(OMId id, int32_t direction, uint32_t version);
// Whether the block of a class-8 id (at id + 4) is a TD in the given byte
// order: at least 4 bytes, even, of a known type code.
bool OMIdBlockIsTD(const uint8_t* block, bool standardOrder);
// A new pointer block with a copy of the id, read within limit bytes; null
// when out of memory or when the id does not fit.
OMId OMIdDup(ConstOMId id, int32_t limit = 0xFFFF);
// The bytes an id inside a refnum TD may take: up to the TD's end.
int32_t OMIdLimitOf(const TD* refnum);
OMId NewOMId(const void* bytes, int32_t length, uint32_t classWord);
void OMIdDispose(OMId id);
// The member of a class-15 id at index, or null beyond the count (or the
// limit); limit counts bytes from id.
ConstOMId OMIdMember(ConstOMId id, int32_t index, int32_t limit = 0xFFFF);
int32_t OMIdHasClass1Member(ConstOMId id, int32_t limit = 0xFFFF);

// ---- the registry ----

struct OMParentLink {
    struct OMClassRec* parent;
    uint32_t flags;  // bit 0: the class can also be given the parent's refnums
};

struct OMClassRec {
    OMId id;          // own copy
    uint8_t* name;    // length byte, the characters, a NUL: a PStr and a C string
    uint8_t* name2;   // the same; the name's copy when no second name is given
    UHandle items;    // object lists the VI server fills
    UHandle attrs;
    UHandle parents;  // object list of OMParentLink pointers
    uint32_t flags;
    Path libPath;     // the class's library path; null until the VI server sets it
};

constexpr uint32_t kOMLinkFlagged = 1;

// limit as for OMIdDup: an id inside a TD is copied within the TD.
MgErr OMNewClass(ConstOMId id, const char* name, const char* name2, uint32_t flags, int32_t limit = 0xFFFF);
MgErr OMAddParent(ConstOMId child, ConstOMId parent, uint32_t flags);
OMClassRec* OMFindClass(ConstOMId id);
OMClassRec* OMGetClass(ConstOMId id);
// 1 when a's class is an ancestor of b's.
int32_t OMIsSubclass(ConstOMId a, ConstOMId b);
int32_t OMIsFlaggedParentOf(const TD* td1, const TD* td2);
int32_t OMHasFlaggedParent(const TD* td);
// 1 when unknown; else the record and the given id block are freed: 0.
int32_t OMDisposeClass(OMId id);
void OMDisposeAllClasses();
// The number of registered classes, and the i-th in registration order.
int32_t OMClassCount();
OMClassRec* OMClassAt(int32_t i);

// The record's name as a short string, and its library path (null when
// none); the path is the record's.
ConstPStr OMClassName(const OMClassRec* rec);
const char* OMClassCName(const OMClassRec* rec);
Path OMClassLibPath(const OMClassRec* rec);
// Gives the record a copy of path (null clears it).
MgErr OMSetClassLibPath(OMClassRec* rec, Path path);
