// The linker's records and the operations that connect them. One table of
// 48-byte records, named by index (record 0 is the header): a public stands
// for a linked thing under a name and link class; a reference is one
// owner's link to a name and class, with its patch places. A reference
// waits (unresolved, in its name's record bucket, behind every public of
// the bucket) until a matching public exists; then it is bound: in that
// public's bound list and patched into its owner and every clone of it.
//
// The table moves when it grows: every operation re-reads a record's
// address after anything that may allocate or call a class method. The
// linker runs on the main thread and takes no lock.
#pragma once
#include "mgsource/mgtypes.h"
#include "qvsource/data/datatype.h"
#include "qvsource/loader/LinkerName.h"
#include "qvsource/loader/initlink.h"

struct LinkRecord {
    uint32_t flags;    // class index in bits 24-31, kLinkPublic or kLinkReference, ...
    LinkName* name;    // counted
    uint32_t object;   // public: the linked object; reference: its owner's index
    uint32_t list;     // 'LKHP' offset: a public's clone list, a reference's places
    uint32_t type;     // 'NAME' offset of the type cell, or 0
    int32_t bound;     // public: first bound reference; reference: next bound to the same public
    int32_t owned;     // public: first reference it owns; reference: next of the same owner
    int32_t chain;     // next in the record bucket; a bound reference: its public
    uint32_t extra;    // public: the creator's word (a VI's path); reference: its path, owned
    uint32_t identity[3];
};
static_assert(sizeof(LinkRecord) == 48);
static_assert(offsetof(LinkRecord, flags) == 0 && offsetof(LinkRecord, name) == 4 &&
              offsetof(LinkRecord, object) == 8 && offsetof(LinkRecord, list) == 12 &&
              offsetof(LinkRecord, type) == 16 && offsetof(LinkRecord, bound) == 20 &&
              offsetof(LinkRecord, owned) == 24 && offsetof(LinkRecord, chain) == 28 &&
              offsetof(LinkRecord, extra) == 32 && offsetof(LinkRecord, identity) == 36);

// The header, record 0.
struct LinkTableHeader {
    uint32_t flags;  // kLinkHeaderFlags
    int32_t hint;    // first free record to take, 0 when none is free
    int32_t capacity;
    int32_t freeCount;
    char mark[8];    // " LINKER "
    uint32_t unused[6];
};
static_assert(sizeof(LinkTableHeader) == sizeof(LinkRecord));
static_assert(offsetof(LinkTableHeader, hint) == 4 && offsetof(LinkTableHeader, capacity) == 8 &&
              offsetof(LinkTableHeader, freeCount) == 12 && offsetof(LinkTableHeader, mark) == 16);

constexpr uint32_t kLinkHeaderFlags = 0xFE000000u;
constexpr uint32_t kLinkFreeFlags = 0xFF000000u;
constexpr uint32_t kLinkPublic = 0x80;
constexpr uint32_t kLinkReference = 0x40;
constexpr uint32_t kLinkUnresolved = 0x20;
constexpr uint32_t kLinkIncomplete = 0x08;
constexpr int32_t kLinkFirstRecords = 1000;
constexpr int32_t kLinkGrowRecords = 40;
// LinkUnref's place for all places.
constexpr int32_t kLinkAllPlaces = static_cast<int32_t>(0x80000000u);

// LinkLoadInfo's fourth word.
enum : int32_t { kLinkInfoOk = 0, kLinkInfoMalformed = 1, kLinkInfoMemory = 2, kLinkInfoOwnerPublic = 3 };

// The bad-link flag: set by the loaders of code resources and external
// functions when something could not be loaded or bound.
extern int32_t gLinkBadLink;

// ---- records ----

inline LinkRecord* LinkRec(int32_t index) { return reinterpret_cast<LinkRecord*>(*gLinkRecordTable) + index; }
inline uint32_t LinkRecClass(const LinkRecord* r) { return r->flags >> 24; }
inline bool LinkRecIsPublic(const LinkRecord* r) { return (r->flags & kLinkPublic) && r->flags != kLinkFreeFlags; }
inline bool LinkRecIsRef(const LinkRecord* r) { return (r->flags & kLinkReference) && r->flags != kLinkFreeFlags; }
// A reference's places and a public's clones, as {count, items}; null when
// none. Valid until the 'LKHP' heap next grows.
struct ObjListHead;
ObjListHead* LinkRecList(const LinkRecord* r);
// A record's type cell, or null.
const TD* LinkRecType(const LinkRecord* r);

// A free record (flags 0), or 0 when the table cannot grow.
int32_t LinkRecNew();
void LinkRecFree(int32_t index);
// Drops the name, frees the list, the type cell and a reference's path,
// and frees the record.
void LinkRecDispose(int32_t index);

// ---- lookups ----

// Classes QVPR and POLY are looked for as QVIN; 0 when none.
int32_t LinkFindRecord(int16_t bucket, uint32_t classIndex, const LinkName* name);
// 1 and the index when a public of the name and class exists, else 0 and 0.
Bool32 LinkFindPublic(ConstPStr name, uint32_t classCode, int32_t* index);
inline Bool32 FindLinkRecordByName(ConstPStr name, uint32_t classCode, int32_t* index) {
    return LinkFindPublic(name, classCode, index);
}
// The last public of the bucket's chain, or 0.
int32_t LinkLastPublic(int16_t bucket);
// Whether a reference of class `ref` binds to a public of class `pub`.
bool LinkClassesMatch(uint32_t ref, uint32_t pub);

// ---- making records ----

// The new public (at the head of its bucket), or 0 when out of memory.
int32_t LinkNewPublic(int16_t bucket, uint32_t classIndex, uint32_t object, LinkName* name, const TD* type,
                      uint32_t extra);
// A new waiting reference, attached to nothing and in no bucket; 0 when
// the record cannot be had (the cells given are then the caller's).
int32_t LinkNewRef(uint32_t classIndex, LinkName* name, uint32_t list, uint32_t type, Path path);
void LinkBucketInsert(int16_t bucket, int32_t index, Bool32 atHead);
void LinkBucketRemove(int16_t bucket, int32_t index);
// Appends a reference to its owner's owned list / takes it off.
void LinkAttachRef(int32_t owner, int32_t ref);
// LinkAttachRef when `last` is known to be the owner's last reference (it
// is checked; otherwise the list is walked).
void LinkAttachRefAfter(int32_t owner, int32_t ref, int32_t last);
void LinkDetachRef(int32_t owner, int32_t ref);
// Binds a waiting reference (out of its chain) to a public / sends a bound
// one back to waiting (not into a chain), unpatching it everywhere.
void LinkBindRef(int32_t pub, int32_t ref);
void LinkUnbindRef(int32_t pub, int32_t ref);
// 1 when the public owns a waiting reference or one with an incomplete
// target.
Bool32 LinkHasPending(int32_t pub);

// Patches and unpatches a reference in each clone of its owner, then the
// owner itself.
void LinkPatchEverywhere(int32_t pub, int32_t ref, int32_t entry);
void LinkUnpatchEverywhere(int32_t ref, int32_t entry);

// ---- linking ----

// 1 when a public of the name and class exists (nothing changes), 0 after
// making and resolving it, 2 when out of memory (nothing made).
int32_t LinkAddRef(uint32_t object, ConstPStr name, const TD* type, uint32_t classCode, uint32_t extra);
// Reads a link-information stream: the last load answer, 1 when nothing
// was loaded, 5 when cancelled, 0 when an owner was already public or the
// stream was refused. *out (may be null) says why: kLinkInfo...
int32_t LinkLoadInfo(uint32_t owner, UHandle info, Path base, int32_t* out);
// LinkLoadInfo whose answer is 1 or 2 exactly when every reference of the
// stream's owners is bound, else 0.
int32_t LinkFromLinkInfo(uint32_t owner, UHandle info, Path base, int32_t* out);
// Replaces the first owner's name in a stream, keeping the even padding.
MgErr LinkInfoSetName(UHandle info, ConstPStr name);
// Binds every waiting reference of the bucket that matches the public.
void LinkResolve(int16_t bucket, int32_t pub);
void LinkUnlinkPublic(int32_t pub, int16_t bucket);
void LinkRemovePublic(ConstPStr name, uint32_t classCode);
// What a public whose last reference went becomes: code resources,
// external functions, script servers and external libraries are torn down
// and unlinked; other publics stay.
void LinkDisposeIdle(int32_t pub, int16_t bucket, uint32_t classIndex);
// The resource handles of the GENH publics, which no link disposes: freed
// when the linker ends.
void LinkFreeGenhHandles();
// A link made after loading: 1 when bound and patched, 0 when left
// waiting (or without an owner public), 2 when out of memory.
int32_t LinkRuntimeRef(uint32_t owner, const ObjListHead* places, ConstPStr ownerName, uint32_t ownerClass,
                       ConstPStr target, const TD* type, uint32_t targetClass, Path base, Path refPath);
int32_t LinkRelinkRef(uint32_t owner, int32_t place, ConstPStr ownerName, uint32_t ownerClass, ConstPStr target,
                      const TD* type, uint32_t targetClass, Path base, Path refPath);
// 1 when the reference was disposed (its last place removed), else 0.
int32_t LinkUnref(uint32_t owner, int32_t place, ConstPStr ownerName, uint32_t ownerClass, ConstPStr target,
                  uint32_t targetClass);
void LinkMovePublic(int16_t oldBucket, int16_t newBucket, uint32_t classCode, LinkName* oldName, LinkName* newName,
                    Path path);
// Merges the waiting references of the public's name and class into the
// bound reference their owner already holds.
void LinkMergeRefs(int16_t bucket, int32_t pub);

// ---- checking ----

// 0, or 1 with the first broken rule of the tables in *why (when given).
int32_t LinkCheck(const char** why);
