// The resource map in memory, for resource.cpp alone: checking a map read
// from a file against its own size, converting it between file and native
// order, lookups, and the edits of a writable file's map. A writable map is
// always in the writer's layout: the 52-byte head, the type list, the
// reference lists in the order of the types, then the names, one per named
// reference; edits keep it so.
#pragma once
#include <cstring>

#include "mgsource/resource.h"

namespace rsrc {

constexpr uint32_t kHeaderSize = sizeof(RsrcHeader);
constexpr uint32_t kMapHeadSize = sizeof(RsrcMapHead);
constexpr uint32_t kTypeEntrySize = sizeof(RsrcTypeEntry);
constexpr uint32_t kRefSize = sizeof(RsrcRef);

inline uint32_t Get32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
inline void Put32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
inline uint32_t Swap32(uint32_t v) { return __builtin_bswap32(v); }
inline uint32_t BE32(const uint8_t* p) { return Swap32(Get32(p)); }
inline void PutBE32(uint8_t* p, uint32_t v) { Put32(p, Swap32(v)); }

// Fields of a native-order map, by the offsets of the records.
inline uint32_t HeadWord(const uint8_t* m, size_t offset) { return Get32(m + offset); }
inline void SetHeadWord(uint8_t* m, size_t offset, uint32_t v) { Put32(m + offset, v); }
inline uint32_t MapSizeOf(const uint8_t* m) { return HeadWord(m, offsetof(RsrcHeader, mapSize)); }
inline bool MapIsEmpty(const uint8_t* m) { return MapSizeOf(m) <= kHeaderSize; }

inline int32_t RefId(const uint8_t* r) { return static_cast<int32_t>(Get32(r + offsetof(RsrcRef, id))); }
inline int32_t RefNameOffset(const uint8_t* r) {
    return static_cast<int32_t>(Get32(r + offsetof(RsrcRef, nameOffset)));
}
inline uint32_t RefAttrs(const uint8_t* r) { return Get32(r + offsetof(RsrcRef, attrs)); }
inline void SetRefAttrs(uint8_t* r, uint32_t a) { Put32(r + offsetof(RsrcRef, attrs), a); }
inline uint32_t RefData(const uint8_t* r) { return Get32(r + offsetof(RsrcRef, dataOffset)); }
inline void SetRefData(uint8_t* r, uint32_t d) { Put32(r + offsetof(RsrcRef, dataOffset), d); }
inline UHandle RefHandle(const uint8_t* r) {
    return reinterpret_cast<UHandle>(static_cast<uintptr_t>(Get32(r + offsetof(RsrcRef, handle))));
}
inline void SetRefHandle(uint8_t* r, UHandle h) {
    Put32(r + offsetof(RsrcRef, handle), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h)));
}
inline ResType EntryType(const uint8_t* e) { return Get32(e + offsetof(RsrcTypeEntry, type)); }

// ---- lookups on a native-order map ----
int32_t TypeCount(const uint8_t* m);
uint8_t* TypeEntryAt(uint8_t* m, int32_t index);  // from 0
int32_t RefCount(const uint8_t* entry);
uint8_t* RefListOf(uint8_t* m, const uint8_t* entry);
// The type's entry, or null.
uint8_t* FindType(uint8_t* m, ResType type);
// The reference of the id, or null; *slot gets the index it has or would
// have in the sorted list.
uint8_t* FindRef(uint8_t* m, const uint8_t* entry, int32_t id, int32_t* slot);
// The reference's name, or null when it has none.
ConstPStr RefName(const uint8_t* m, const uint8_t* ref);
// Calls fn(ref, context) for every reference, in type-list and list order;
// stops when fn answers true and answers that reference.
uint8_t* EachRef(uint8_t* m, bool (*fn)(uint8_t* ref, void* context), void* context);

// ---- reading a map ----
// Checks a map of mapSize bytes in file order against the file's header
// (32 bytes, file order) and converts it to native order in place. 6 when
// the map does not match, when a list or a name runs past its end, when
// lists overlap or a name lies on the head or a list; 2 when memory fails.
// A refused map is left as it was. Every handle slot is cleared.
MgErr CheckAndConvert(uint8_t* m, uint32_t mapSize, const uint8_t* header);
// A new empty map of 52 bytes with the given native header copy; with
// emptyFile the copy describes an empty file (map at 32, size 0, data at 32,
// size 0).
UHandle NewEmptyMap(const uint8_t* headerCopy, bool emptyFile);
// The map in the writer's layout, in a new handle: types without
// references dropped, every name a copy of its own, changed bits cleared.
// Null when memory fails.
UHandle Rebuild(const uint8_t* m);
// Between native and file order; for maps in the writer's layout.
void SwapMap(uint8_t* m, bool toFile);

// ---- edits of a writable map (handle of a map in the writer's layout) ----
// Adds the reference, changed, with no data in the file yet. 14 when the
// type already uses the id, 2 when memory fails.
MgErr AddRef(UHandle map, ResType type, int32_t id, ConstPStr name, UHandle h);
// Takes the reference out, with its name, and its type when it was the last.
void RemoveRef(UHandle map, uint8_t* ref);

}  // namespace rsrc
