// The object manager (see objmgr.h): the class-info table, class ids and
// the class registry. The registry is one object list of record pointers
// in registration order; each record's parent list holds pointers to
// {parent, flags} links. Parent links never form a cycle (OMAddParent
// refuses one), so the ancestor walks end.
#include "qvsource/loader/objmgr.h"

#include <cstring>

#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "mgsource/mgstring.h"
#include "mgsource/pathmgr.h"
#include "mgsource/printf.h"
#include "mgsource/support.h"
#include "qvsource/data/standard.h"
#include "qvsource/data/tdcompare.h"
#include "qvsource/loader/objlist.h"
#include "qvsource/net/vsclasstable.h"

namespace {
// Identifies refnum classes by their ids and keeps one heap record per registered class, so that
// ids can be matched and ancestry followed. A lookup runs OMIdCmp over the registry from the first
// record on; OMGetClass goes further and registers a class-8 id on demand. Comparison and registry
// lean on each other, since a derived match in OMIdCmp walks the parent links and those walks
// compare ids again. The registry handle is the shared state: it appears with the first OMNewClass
// and goes with OMDisposeAllClasses. Registry and parent lists store pointers as 32-bit items, so
// the code depends on 32-bit pointers.
constexpr char kSrc[] = "objmgr";
constexpr uint16_t kNone = kNoVIServerClass;
}  // namespace

// ---- the class-info table ----

const OMClassInfo OMClassInfoTable[] = {
    {1, kNone, 47, 0, 100},     {2, kNone, 48, 0, 101},     {3, kNone, 54, 1, 11000},   {4, 9, 55, 1, 11001},
    {5, 10, 56, 1, 11002},      {5, 149, 56, 1, 11002},     {5, 13, 56, 1, 11002},      {6, 77, 57, 1, 11015},
    {6, 97, 57, 1, 11015},      {6, 100, 57, 1, 11015},     {7, 86, 58, 1, 3008},       {8, 79, 59, 1, 3111},
    {9, 85, 60, 1, 3402},       {10, 194, 61, 1, 3310},     {11, 91, 62, 1, 3203},      {12, 105, 63, 1, 3206},
    {13, 92, 64, 1, 3301},      {14, 82, 65, 1, 3300},      {15, 95, 66, 1, 3508},      {16, 175, 67, 1, 2072},
    {17, 80, 68, 1, 11003},     {18, 80, 69, 1, 3000},      {19, 87, 70, 1, 3014},      {20, 101, 71, 1, 3022},
    {21, 88, 72, 1, 3007},      {22, 94, 73, 1, 11004},     {23, 94, 74, 1, 3501},      {24, 94, 75, 1, 3504},
    {25, 94, 76, 1, 3509},      {26, 94, 77, 1, 3510},      {27, 81, 78, 1, 3200},      {28, 148, 79, 1, 3302},
    {29, 181, 80, 1, 3304},     {30, 83, 81, 1, 3400},      {31, 76, 82, 1, 11005},     {32, 89, 121, 1, 3005},
    {33, 88, 122, 1, 11034},    {34, 87, 127, 1, 3014},     {35, 87, 128, 1, 3023},     {36, kNone, 135, 1, 11035},
    {37, kNone, 136, 1, 11036}, {38, kNone, 137, 1, 11037}, {39, kNone, 139, 1, 11039}, {40, kNone, 140, 1, 11040},
    {41, kNone, 141, 1, 11041}, {42, kNone, 142, 1, 11042}, {43, kNone, 143, 1, 11043}, {44, 85, 144, 1, 11044},
    {46, 92, 165, 1, 3307},     {47, 184, 166, 1, 3312},    {48, 148, 168, 1, 3302},    {49, 148, 169, 1, 3320},
    {50, 85, 170, 1, 3409},     {51, 85, 171, 1, 3414},     {52, kNone, 173, 0, 21007}, {53, 195, 176, 1, 3331},
    {54, 199, 177, 0, 3331},    {55, 195, 178, 1, 3331},    {56, 127, 179, 0, 11068},   {0, 0, 0, 0, 0},
};

namespace {
int32_t RowCount() {
    // Counted once, on the first call; the closing zero-key row is left out.
    static const int32_t count = [] {
        int32_t n = 0;
        while (OMClassInfoTable[n].key != 0) ++n;
        return n;
    }();
    return count;
}
}  // namespace

const OMClassInfo* OMFindClassInfo(uint32_t key) {
    if (key == 0) return nullptr;
    if (OMClassInfoTable[0].key == key) return &OMClassInfoTable[0];
    int32_t lo = 0, hi = RowCount();
    // Row lo is the candidate and row hi is past the key; hi starts on the end row, which is never
    // read as a match. Because equal keys move lo up, the last row of a repeated key wins: key 5
    // has three rows and gives the one with 13. Key 45 has no row, so lo stops at key 44 and the
    // final test returns null.
    while (hi - lo > 1) {
        int32_t mid = (lo + hi) / 2;
        if (OMClassInfoTable[mid].key <= key)
            lo = mid;
        else
            hi = mid;
    }
    return OMClassInfoTable[lo].key == key ? &OMClassInfoTable[lo] : nullptr;
}

// ---- class ids ----

namespace {

// Bounds the recursion of LengthIn: a class-15 id nested 32 deep that still has members counts as
// not fitting.
constexpr int32_t kMaxMemberDepth = 32;

uint32_t ClassOf(ConstOMId id) { return TDGetU16(id, 0); }

// The length of the name part of a class 7, 11, 14 or 15 id.
int32_t NamePart(ConstOMId id) { return id[2] + 3; }

int32_t LengthIn(ConstOMId id, int32_t limit, int32_t depth);

// Where the members of a class-15 id start and how many there are, within
// limit; a count byte outside the id's limit means no members.
int32_t MemberStart(ConstOMId id, int32_t limit, int32_t* count) {
    // The count byte follows the name directly. It is signed, so a byte of 0x80 or more reads as
    // negative and means no members, which leaves 127 as the largest count.
    int32_t n = NamePart(id);
    *count = n < limit ? static_cast<int8_t>(id[n]) : 0;
    if (*count < 0) *count = 0;
    return n + 1;
}

int32_t LengthIn(ConstOMId id, int32_t limit, int32_t depth) {
    if (limit < 2) return -1;
    switch (ClassOf(id)) {
        case 7:
        case 11:
        case 14:
            // Class word, length byte and characters: a length byte of 4 gives 4 + 3 = 7 bytes.
            return limit >= 3 && NamePart(id) <= limit ? NamePart(id) : -1;
        case 8: {
            if (limit < 4) return -1;
            if (TDGetU16(id, 2) == 1) return 4;
            if (limit < 6) return -1;
            // The block's size word counts itself but not the class word and kind before it: a
            // size of 6 makes an id of 10 bytes.
            int32_t n = TDGetU16(id, 4) + 4;
            return n <= limit ? n : -1;
        }
        case 15: {
            if (limit < 3 || NamePart(id) > limit) return -1;
            int32_t count;
            int32_t at = MemberStart(id, limit, &count);
            // The name fills the limit exactly, so there is no count byte to include in the
            // length.
            if (NamePart(id) >= limit) return NamePart(id);
            if (count > 0 && depth >= kMaxMemberDepth) return -1;
            // Each member is measured within what is left after its leading word, so no nested id
            // can reach past the outer limit. With a 3-character name the count byte is at 6 and
            // members start at 7; one member of 4 bytes ends the id at 7 + 2 + 4 = 13.
            for (int32_t i = 0; i < count; ++i) {
                if (at + 2 > limit) return -1;
                int32_t m = LengthIn(id + at + 2, limit - at - 2, depth + 1);
                if (m < 0) return -1;
                at += 2 + m;
            }
            return at;
        }
        // Other class words are taken as the bare word, with nothing after it.
        default: return 2;
    }
}

const OMClassInfo* RowOfKind(uint32_t kind) { return OMFindClassInfo(kind); }

// Whether a class-8 id's block is taken as a TD: kind 2, or a row whose
// flag bit 0 is set and a non-zero code word, and then only a block that
// is one.
bool BlockTakenAsTD(uint32_t kind, const uint8_t* block, bool standardOrder) {
    bool row = kind == 2;
    if (!row) {
        const OMClassInfo* info = RowOfKind(kind);
        // The code word is only tested against zero, which gives the same answer in either byte
        // order, so this works before the block is swapped.
        row = info && (info->flags & kOMClassHasTD) && TDGetU16(block, 2) != 0;
    }
    return row && OMIdBlockIsTD(block, standardOrder);
}

// Not symmetric: a is the wanted class and b the one offered. 0 is a match, 0x10 means that b is
// more specific than a, 0x40 is a mismatch and 0x2000 marks kind-2 TDs of equal code that still
// differ.
int32_t CmpClass8(ConstOMId a, ConstOMId b, int32_t flags) {
    uint32_t ka = TDGetU16(a, 2), kb = TDGetU16(b, 2);
    if (ka != kb) {
        // Only a call with both flags gets here. OMIsSubclass compares with flags 0, so the
        // ancestor walk cannot come back into this branch.
        if ((flags & (kOMCmpCompat | kOMCmpDerived)) == (kOMCmpCompat | kOMCmpDerived) && OMIsSubclass(b, a))
            return 0x10;
        return 0x40;
    }
    if (ka == 1) return 0;
    const TD* ta = a + 4;
    const TD* tb = b + 4;
    if (ka == 2) {
        bool da = OMIdBlockIsTD(ta, false), db = OMIdBlockIsTD(tb, false);
        // When neither block is a TD they match only byte for byte over their stated size; a TD
        // never matches a block that is not one.
        if (!da || !db) {
            int32_t n = TDGetU16(ta, 0);
            return da == db && n == TDGetU16(tb, 0) && memcmp(ta, tb, static_cast<size_t>(n)) == 0 ? 0 : 0x40;
        }
        if (TDCode(ta) != TDCode(tb)) return 0x40;
        return TDCompareNoNamesLoose(ta, tb) ? 0x2000 : 0;
    }
    const OMClassInfo* row = RowOfKind(ka);
    if (!row) {
        DBPrintf("OMIdCmp: unrecognized OMIdType 0x%lx", static_cast<unsigned long>(ka));
        return 0x40;
    }
    bool hasA = (row->flags & kOMClassHasTD) && TDGetU16(ta, 2) != 0 && OMIdBlockIsTD(ta, false);
    bool hasB = (row->flags & kOMClassHasTD) && TDGetU16(tb, 2) != 0 && OMIdBlockIsTD(tb, false);
    // An id without a TD stands for the general class. Two general ids match, a general a accepts
    // a specific b with 0x10, and a specific a rejects a general b.
    if (!hasA && !hasB) return 0;
    if (!hasA) return 0x10;
    if (!hasB) return 0x40;
    return TDCompare(ta, tb);
}

}  // namespace

int32_t OMIdLength(ConstOMId id, int32_t limit) { return id ? LengthIn(id, limit, 0) : -1; }

// Different class words end the comparison at once with 0x4000. Flags matter only to class 8, and
// the members of a class-15 id take no part, only its name.
int32_t OMIdCmp(ConstOMId a, ConstOMId b, int32_t flags) {
    uint32_t ca = ClassOf(a);
    if (ca != ClassOf(b)) return 0x4000;
    switch (ca) {
        case 7: return AutoRefnumTDCmp(a + 2, b + 2) ? 0x40 : 0;
        case 8: return CmpClass8(a, b, flags);
        case 11:
        case 14:
        case 15:
            if (NamePart(a) != NamePart(b)) return 0x40;
            return PStrCaseCmp(a + 2, b + 2) ? 0x40 : 0;
        default:
            DBPrintf("OMIdCmp: unrecognized OMIdQVClass 0x%lx", static_cast<unsigned long>(ca));
            return 0x40;
    }
}

int32_t OMIdCmpExact(ConstOMId a, ConstOMId b) { return OMIdCmp(a, b, 0); }

// The compat bit alone changes no result; derived ids are accepted only when allowDerived adds the
// second bit.
int32_t OMIdCmpCompat(ConstOMId a, ConstOMId b, int32_t allowDerived) {
    return OMIdCmp(a, b, allowDerived ? kOMCmpCompat | kOMCmpDerived : kOMCmpCompat);
}

bool OMIdBlockIsTD(const uint8_t* block, bool standardOrder) {
    uint32_t size = standardOrder ? (block[0] << 8 | block[1]) : TDGetU16(block, 0);
    // The type code is the low byte of the second word, so it sits at byte 3 in standard order and
    // at byte 2 in native order.
    uint32_t code = standardOrder ? block[3] : block[2];
    return size >= 4 && size % 2 == 0 && TDIsKnownCode(code);
}

// The class word and the kind steer the conversion and must be native while they are read. They
// are therefore swapped first when coming from standard order and last when going to it.
void OMIdStandardize(OMId id, int32_t direction, uint32_t version) {
    bool fromWire = direction == 0;
    if (fromWire) SwapBW(id);
    uint32_t cls = ClassOf(id);
    if (cls == 8) {
        if (fromWire) SwapBW(id + 2);
        uint32_t kind = TDGetU16(id, 2);
        if (kind != 1) {
            uint8_t* block = id + 4;
            // The block is still in its source order here, hence fromWire as the order to test it
            // in. A block that is no TD gets only its size word swapped.
            if (BlockTakenAsTD(kind, block, fromWire))
                TDStandardizeEx(block, direction, version);
            else
                SwapBW(block);
        }
        if (!fromWire) SwapBW(id + 2);
    } else if (cls == 7 && id[2] >= 2 && id[3] > 15 && (id[4] == '1' || id[4] == 'E')) {
        AutoRefnumTDStandardize(id + 2, direction);
    }
    if (!fromWire) SwapBW(id);
}

// The bytes are what follows the class word, so the block is length + 2 long. The caller owns it
// and frees it with OMIdDispose.
OMId NewOMId(const void* bytes, int32_t length, uint32_t classWord) {
    if (length < 0) return nullptr;
    OMId id = AZNewPtr(length + 2);
    if (!id) return nullptr;
    uint16_t w = static_cast<uint16_t>(classWord);
    memcpy(id, &w, 2);
    if (length) memcpy(id + 2, bytes, static_cast<size_t>(length));
    return id;
}

int32_t OMIdLimitOf(const TD* refnum) {
    const uint8_t* id = TDGetOMId(TDPtr(refnum));
    // Measured from the TD that holds the id, 4 bytes before it: a TD of 20 bytes leaves 16 for
    // the id.
    return TDSize(id - 4) - 4;
}

OMId OMIdDup(ConstOMId id, int32_t limit) {
    // A null id also gives -1 here and so a null copy.
    int32_t n = OMIdLength(id, limit);
    if (n < 2) return nullptr;
    OMId copy = AZNewPtr(n);
    if (copy) memcpy(copy, id, static_cast<size_t>(n));
    return copy;
}

void OMIdDispose(OMId id) {
    if (id) AZDisposePtr(id);
}

ConstOMId OMIdMember(ConstOMId id, int32_t index, int32_t limit) {
    // Measuring the whole id first proves that every member fits, so the walk below needs no
    // checks of its own. The result points into id and lives only as long as it does.
    if (!id || ClassOf(id) != 15 || index < 0 || OMIdLength(id, limit) < 0) return nullptr;
    int32_t count;
    int32_t at = MemberStart(id, limit, &count);
    if (index >= count) return nullptr;
    for (int32_t i = 0; i < index; ++i) at += 2 + OMIdLength(id + at + 2, limit - at - 2);
    return id + at + 2;
}

int32_t OMIdHasClass1Member(ConstOMId id, int32_t limit) {
    for (int32_t i = 0;; ++i) {
        ConstOMId m = OMIdMember(id, i, limit);
        // Ends the loop after the last member, and at once for an id that is not class 15 or does
        // not fit.
        if (!m) return 0;
        if (ClassOf(m) == 1) return 1;
    }
}

// ---- the registry ----

namespace {

// Null until the first class is registered; Count takes null as an empty list, so lookups work
// before that.
UHandle gRegistry;  // object list of OMClassRec pointers
// Numbers the names of classes made on demand. It is not reset when the registry is disposed.
int32_t gCachedClasses;

int32_t Count(UHandle list) { return list ? reinterpret_cast<ObjListHead*>(*list)->count : 0; }
// Does no range check; callers keep i below Count.
uint32_t Item(UHandle list, int32_t i) { return reinterpret_cast<ObjListHead*>(*list)->items[i]; }
OMParentLink* LinkAt(const OMClassRec* r, int32_t i) { return reinterpret_cast<OMParentLink*>(Item(r->parents, i)); }

UHandle NewList() { return AZNewHClr(sizeof(ObjListHead)); }

uint8_t* NewName(const char* s) {
    // The length byte holds at most 255, so longer names are cut. "Alpha" takes 7 bytes: the
    // length 5, five characters and the NUL.
    size_t n = strnlen(s, 255);
    uint8_t* p = AZNewPtr(static_cast<int32_t>(n + 2));
    if (!p) return nullptr;
    p[0] = static_cast<uint8_t>(n);
    memcpy(p + 1, s, n);
    p[n + 1] = 0;
    return p;
}

// Frees the record with its own links, but not the parent records they name. Links in other
// records that point here must be dropped first, as OMDisposeClass does. Also used on records that
// OMNewClass could not complete.
void FreeRecord(OMClassRec* r) {
    if (!r) return;
    OMIdDispose(r->id);
    if (r->name) AZDisposePtr(r->name);
    if (r->name2) AZDisposePtr(r->name2);
    AZDisposeHandle(r->items);
    AZDisposeHandle(r->attrs);
    // The links go before the list, which holds the only pointers to them.
    for (int32_t i = 0; i < Count(r->parents); ++i) AZDisposePtr(LinkAt(r, i));
    AZDisposeHandle(r->parents);
    if (r->libPath) FDisposePath(r->libPath);
    AZDisposePtr(r);
}

// Searches every line of parents depth first and compares record pointers. A class is not its own
// ancestor.
bool IsAncestor(const OMClassRec* ancestor, const OMClassRec* of) {
    for (int32_t i = 0; i < Count(of->parents); ++i) {
        const OMClassRec* p = LinkAt(of, i)->parent;
        if (p == ancestor || IsAncestor(ancestor, p)) return true;
    }
    return false;
}

OMClassRec* MakeVIServerClass(ConstOMId id) {
    // This set-up may itself register the class, so the lookup is repeated before a record is
    // made.
    InitVIServerOMClasses();
    if (OMClassRec* r = OMFindClass(id)) return r;
    uint32_t kind = TDGetU16(id, 2);
    if (kind != 2) {
        const OMClassInfo* row = RowOfKind(kind);
        // Byte 6 is the code word of the block at id + 4; zero means the id carries no TD and gets
        // no class of its own.
        if (kind != 1 && row && (row->flags & kOMClassHasTD) && TDGetU16(id, 6) != 0) {
            RegisterCtrlRefClass(id);
            return OMFindClass(id);
        }
        return nullptr;
    }
    // Room enough: 13 characters of text, at most 11 for a 32-bit number and the NUL make 25.
    char name[32];
    SPrintf(name, "cached class %ld", static_cast<long>(++gCachedClasses));
    if (OMNewClass(id, name, nullptr, 0) != noErr) return nullptr;
    if (ConstOMId parent = GetVIServerClassOMId(2)) OMAddParent(id, parent, 0);
    return OMFindClass(id);
}

// Gives the TD that really holds the id, or null when it is no refnum; callers find the id 4 bytes
// into it.
const TD* RefnumOf(const TD* td) {
    TDPtr p(td);
    const uint8_t* id = TDGetOMId(p);
    return TDCode(id - 4) == tc::Refnum ? id - 4 : nullptr;
}

}  // namespace

MgErr OMNewClass(ConstOMId id, const char* name, const char* name2, uint32_t flags, int32_t limit) {
    if (!id || !name) return mgArgErr;
    if (ClassOf(id) == 8) InitVIServerOMClasses();
    // The first registration wins: for a known class the names and flags passed now are ignored.
    if (OMFindClass(id)) return noErr;
    OMClassRec* r = reinterpret_cast<OMClassRec*>(AZNewPClr(sizeof(OMClassRec)));
    if (!r) return mFullErr;
    // The allocations are not checked one by one; the test below catches any null, including an id
    // that does not fit in limit, which is also reported as mFullErr.
    r->id = OMIdDup(id, limit);
    r->name = NewName(name);
    r->name2 = NewName(name2 ? name2 : name);
    r->items = NewList();
    r->attrs = NewList();
    r->parents = NewList();
    r->flags = flags;
    bool made = false;
    if (!gRegistry) {
        gRegistry = NewList();
        made = gRegistry != nullptr;
    }
    // The insertion comes last in the condition, so only a complete record enters the registry.
    // The huge index is pinned to the count and appends, which keeps registration order.
    if (!r->id || !r->name || !r->name2 || !r->items || !r->attrs || !r->parents || !gRegistry ||
        ObjListInsert(gRegistry, 0, reinterpret_cast<uint32_t>(r), 0x7FFFFFFF) != noErr) {
        FreeRecord(r);
        // Only a registry made by this call is taken down again; an older one holds other classes.
        if (made) {
            AZDisposeHandle(gRegistry);
            gRegistry = nullptr;
        }
        return mFullErr;
    }
    return noErr;
}

MgErr OMAddParent(ConstOMId child, ConstOMId parent, uint32_t flags) {
    // Either lookup may register a class and resize the registry, but c stays valid because
    // records are separate pointer blocks.
    OMClassRec* c = child ? OMGetClass(child) : nullptr;
    OMClassRec* p = parent ? OMGetClass(parent) : nullptr;
    if (!c || !p) return mgArgErr;
    // If child were already above parent, the new link would close a loop and the ancestor walks
    // would never end.
    if (c == p || IsAncestor(c, p)) {
        DevAssertSite site(kSrc, __LINE__, kEmptyCtx, 0);
        DevAssert(&site, "OMAddParent: a class cannot be its own parent");
        return mgArgErr;
    }
    // An ancestor at any distance counts. With A above B above C, adding A to C makes no link and
    // the flags given are not recorded.
    if (IsAncestor(p, c)) return noErr;
    OMParentLink* link = reinterpret_cast<OMParentLink*>(AZNewPtr(sizeof(OMParentLink)));
    if (!link) return mFullErr;
    link->parent = p;
    link->flags = flags;
    if (ObjListInsert(c->parents, 0, reinterpret_cast<uint32_t>(link), 0x7FFFFFFF) != noErr) {
        AZDisposePtr(link);
        return mFullErr;
    }
    return noErr;
}

OMClassRec* OMFindClass(ConstOMId id) {
    if (!id) return nullptr;
    for (int32_t i = 0; i < Count(gRegistry); ++i) {
        OMClassRec* r = reinterpret_cast<OMClassRec*>(Item(gRegistry, i));
        // The pointer test lets a record's own id find it even where OMIdCmp has no case for the
        // class word and never reports a match.
        if (r->id == id || OMIdCmp(r->id, id, 0) == 0) return r;
    }
    return nullptr;
}

OMClassRec* OMGetClass(ConstOMId id) {
    if (OMClassRec* r = OMFindClass(id)) return r;
    return id && ClassOf(id) == 8 ? MakeVIServerClass(id) : nullptr;
}

// b must be registered, while a is matched by id and need not be. A class is not its own subclass.
int32_t OMIsSubclass(ConstOMId a, ConstOMId b) {
    const OMClassRec* rb = OMFindClass(b);
    if (!rb || !a) return 0;
    for (int32_t i = 0; i < Count(rb->parents); ++i) {
        ConstOMId p = LinkAt(rb, i)->parent->id;
        if (OMIdCmp(p, a, 0) == 0 || OMIsSubclass(a, p)) return 1;
    }
    return 0;
}

// td1 names the child and td2 the parent. Only direct links are examined, not those further up.
int32_t OMIsFlaggedParentOf(const TD* td1, const TD* td2) {
    const TD* r1 = td1 ? RefnumOf(td1) : nullptr;
    const TD* r2 = td2 ? RefnumOf(td2) : nullptr;
    if (!r1 || !r2) return 0;
    const OMClassRec* c = OMFindClass(r1 + 4);
    if (!c) return 0;
    for (int32_t i = 0; i < Count(c->parents); ++i) {
        const OMParentLink* l = LinkAt(c, i);
        if ((l->flags & kOMLinkFlagged) && OMIdCmp(l->parent->id, r2 + 4, 0) == 0) return 1;
    }
    return 0;
}

int32_t OMHasFlaggedParent(const TD* td) {
    const TD* r = td ? RefnumOf(td) : nullptr;
    const OMClassRec* c = r ? OMFindClass(r + 4) : nullptr;
    if (!c) return 0;
    for (int32_t i = 0; i < Count(c->parents); ++i)
        if (LinkAt(c, i)->flags & kOMLinkFlagged) return 1;
    return 0;
}

int32_t OMDisposeClass(OMId id) {
    OMClassRec* r = OMFindClass(id);
    if (!r) return 1;
    // Taken out first, so the loop below visits only the other records.
    ObjListRemove(gRegistry, 0, reinterpret_cast<uint32_t>(r));
    for (int32_t i = 0; i < Count(gRegistry); ++i) {
        OMClassRec* other = reinterpret_cast<OMClassRec*>(Item(gRegistry, i));
        // Runs downward because a deletion moves the later items down one place. Classes that lose
        // this parent are not linked to its parents instead.
        for (int32_t k = Count(other->parents) - 1; k >= 0; --k) {
            OMParentLink* l = LinkAt(other, k);
            if (l->parent != r) continue;
            ObjListDelete(other->parents, 0, k);
            AZDisposePtr(l);
        }
    }
    // Must be settled before FreeRecord, which frees r->id; if the caller passed that same block,
    // disposing id as well would free it twice.
    bool own = r->id == id;
    FreeRecord(r);
    if (!own) OMIdDispose(id);
    return 0;
}

void OMDisposeAllClasses() {
    // No unlinking is needed, since all records go and FreeRecord never reads a parent record.
    for (int32_t i = 0; i < Count(gRegistry); ++i) FreeRecord(reinterpret_cast<OMClassRec*>(Item(gRegistry, i)));
    AZDisposeHandle(gRegistry);
    gRegistry = nullptr;
}

int32_t OMClassCount() { return Count(gRegistry); }

OMClassRec* OMClassAt(int32_t i) {
    return i >= 0 && i < Count(gRegistry) ? reinterpret_cast<OMClassRec*>(Item(gRegistry, i)) : nullptr;
}

ConstPStr OMClassName(const OMClassRec* rec) { return rec->name; }
// Skips the length byte; the NUL that NewName adds ends the C string.
const char* OMClassCName(const OMClassRec* rec) { return reinterpret_cast<const char*>(rec->name + 1); }
Path OMClassLibPath(const OMClassRec* rec) { return rec->libPath; }

MgErr OMSetClassLibPath(OMClassRec* rec, Path path) {
    Path copy = path;
    if (copy) {
        // FPathToPath replaces copy with a duplicate. Doing this before the old path is disposed
        // keeps the old one on failure and allows path to be the record's own.
        if (MgErr err = FPathToPath(&copy)) return err;
    }
    if (rec->libPath) FDisposePath(rec->libPath);
    rec->libPath = copy;
    return noErr;
}
