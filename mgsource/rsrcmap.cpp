// The resource map (source "resource"): checking a map that came from a
// file, converting it between file and native order, lookups, and the edits
// of a writable map. Maps come from disks and hosts, so a map is checked
// whole, in 64-bit arithmetic, before anything in it is converted or used.
#include "mgsource/rsrcmap.h"

#include "mgsource/memory.h"
#include "mgsource/mgstring.h"
#include "mgsource/sort.h"

namespace rsrc {

namespace {

constexpr size_t kTypeListOff = offsetof(RsrcMapHead, typeListOffset);
constexpr size_t kNameListOff = offsetof(RsrcMapHead, nameListOffset);
constexpr size_t kCountOff = offsetof(RsrcTypeEntry, countMinus1);
constexpr size_t kListOff = offsetof(RsrcTypeEntry, refListOffset);

uint32_t TypeList(const uint8_t* m) { return HeadWord(m, kTypeListOff); }
uint32_t NameList(const uint8_t* m) { return HeadWord(m, kNameListOff); }
void SetNameList(uint8_t* m, uint32_t v) { SetHeadWord(m, kNameListOff, v); }
void SetMapSize(uint8_t* m, uint32_t v) { SetHeadWord(m, offsetof(RsrcHeader, mapSize), v); }
void SetRefCount(uint8_t* e, int32_t n) { Put32(e + kCountOff, static_cast<uint32_t>(n - 1)); }
uint32_t ListOffset(const uint8_t* e) { return Get32(e + kListOff); }
void SetListOffset(uint8_t* e, uint32_t v) { Put32(e + kListOff, v); }

void PutRef(uint8_t* r, int32_t id, int32_t nameOffset, uint32_t attrs, uint32_t data, UHandle h) {
    Put32(r + offsetof(RsrcRef, id), static_cast<uint32_t>(id));
    Put32(r + offsetof(RsrcRef, nameOffset), static_cast<uint32_t>(nameOffset));
    SetRefAttrs(r, attrs);
    SetRefData(r, data);
    SetRefHandle(r, h);
}

void PutEntry(uint8_t* e, ResType type, int32_t count, uint32_t listOffset) {
    Put32(e + offsetof(RsrcTypeEntry, type), type);
    SetRefCount(e, count);
    SetListOffset(e, listOffset);
}

// A region of the map that conversion rewrites.
struct Span {
    uint32_t start;
    uint32_t end;
};

int32_t CompareSpans(const void* a, const void* b) {
    uint32_t x = static_cast<const Span*>(a)->start, y = static_cast<const Span*>(b)->start;
    return x < y ? -1 : x > y ? 1 : 0;
}

int32_t CompareIdKey(const void* key, const void* ref) {
    int32_t a = *static_cast<const int32_t*>(key), b = RefId(static_cast<const uint8_t*>(ref));
    return a < b ? -1 : a > b ? 1 : 0;
}

// Swaps the 32-bit word at p; answers its native value.
uint32_t SwapWord(uint8_t* p, bool toFile) {
    uint32_t v = Get32(p), s = Swap32(v);
    Put32(p, s);
    return toFile ? v : s;
}

// Answers the native map size.
uint32_t SwapHeaderCopy(uint8_t* m, bool toFile) {
    uint8_t t = m[6];
    m[6] = m[7];
    m[7] = t;
    uint32_t size = 0;
    for (size_t off = offsetof(RsrcHeader, mapOffset); off < kHeaderSize; off += 4) {
        uint32_t v = SwapWord(m + off, toFile);
        if (off == offsetof(RsrcHeader, mapSize)) size = v;
    }
    return size;
}

// The whole map, for a map whose lists were checked (they lie inside it and
// do not overlap, so no word is swapped twice). Every count and offset is
// taken in native order as its word is swapped.
void Swap(uint8_t* m, bool toFile, bool clearHandles) {
    uint32_t size = SwapHeaderCopy(m, toFile);
    uint32_t tl = 0;
    for (size_t off = kHeaderSize; off < kMapHeadSize; off += 4) {
        uint32_t v = SwapWord(m + off, toFile);
        if (off == kTypeListOff) tl = v;
    }
    if (static_cast<uint64_t>(tl) + 4 > size) return;
    int32_t types = static_cast<int32_t>(SwapWord(m + tl, toFile)) + 1;
    for (int32_t i = 0; i < types; ++i) {
        uint8_t* e = m + tl + 4 + kTypeEntrySize * static_cast<uint32_t>(i);
        int32_t refs = static_cast<int32_t>(SwapWord(e + kCountOff, toFile)) + 1;
        uint8_t* r = m + tl + SwapWord(e + kListOff, toFile);
        for (int32_t j = 0; j < refs; ++j, r += kRefSize) {
            for (size_t off = 0; off < offsetof(RsrcRef, handle); off += 4) SwapWord(r + off, toFile);
            if (clearHandles)
                SetRefHandle(r, nullptr);
            else
                SwapWord(r + offsetof(RsrcRef, handle), toFile);
        }
    }
}

// Whether [start, end) meets one of the sorted, disjoint spans.
bool InSpans(const Span* spans, int32_t n, uint64_t start, uint64_t end) {
    int32_t lo = 0, hi = n;  // the first span that ends after start
    while (lo < hi) {
        int32_t mid = lo + (hi - lo) / 2;
        if (spans[mid].end <= start)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < n && spans[lo].start < end;
}

// Checks the lists and names of a map in file order; see CheckAndConvert.
MgErr CheckLists(const uint8_t* m, uint64_t size) {
    // Both list offsets are compared with the map size as signed numbers: a
    // negative name-list offset is no error while no name is read through
    // it; a type list before the map cannot be read.
    int64_t typeList = static_cast<int32_t>(BE32(m + kTypeListOff));
    int64_t nl = static_cast<int32_t>(BE32(m + kNameListOff));
    if (typeList < 0 || typeList > static_cast<int64_t>(size) || nl > static_cast<int64_t>(size)) return fIOErr;
    uint64_t tl = static_cast<uint64_t>(typeList);
    // The counts are words holding the number minus 1: 0xFFFFFFFF is none,
    // as older writers store an empty list.
    int64_t types = 0;
    if (tl + 4 <= size) {
        int32_t c = static_cast<int32_t>(BE32(m + tl));
        if (c < -1) return fIOErr;
        types = static_cast<int64_t>(c) + 1;
        if (tl + 4 + kTypeEntrySize * static_cast<uint64_t>(types) > size) return fIOErr;
    }
    int64_t bytes = (types + 2) * static_cast<int64_t>(sizeof(Span));
    if (bytes > INT32_MAX) return mFullErr;
    Span* spans = reinterpret_cast<Span*>(AZNewPtr(static_cast<int32_t>(bytes)));
    if (!spans) return mFullErr;
    int32_t n = 0;
    spans[n++] = {0, kMapHeadSize};
    if (tl + 4 <= size) {
        spans[n++] = {static_cast<uint32_t>(tl), static_cast<uint32_t>(tl + 4 + kTypeEntrySize * types)};
    }
    MgErr err = noErr;
    for (int64_t i = 0; i < types && err == noErr; ++i) {
        const uint8_t* e = m + tl + 4 + kTypeEntrySize * i;
        int32_t c = static_cast<int32_t>(BE32(e + kCountOff));
        if (c < -1) {
            err = fIOErr;
            break;
        }
        uint64_t refs = static_cast<uint64_t>(static_cast<int64_t>(c) + 1);
        if (refs == 0) continue;
        uint64_t start = tl + BE32(e + kListOff);
        if (start + kRefSize * refs > size) {
            err = fIOErr;
            break;
        }
        spans[n++] = {static_cast<uint32_t>(start), static_cast<uint32_t>(start + kRefSize * refs)};
    }
    if (err == noErr) {
        QSort(spans, n, sizeof(Span), CompareSpans);
        for (int32_t i = 1; i < n; ++i)
            if (spans[i].start < spans[i - 1].end) err = fIOErr;
    }
    // Names lie inside the map and outside the head and the lists, whose
    // words the manager rewrites (a name there would change its length).
    for (int64_t i = 0; i < types && err == noErr; ++i) {
        const uint8_t* e = m + tl + 4 + kTypeEntrySize * i;
        int64_t refs = static_cast<int64_t>(static_cast<int32_t>(BE32(e + kCountOff))) + 1;
        const uint8_t* r = m + tl + BE32(e + kListOff);
        for (int64_t j = 0; j < refs && err == noErr; ++j, r += kRefSize) {
            int32_t off = static_cast<int32_t>(BE32(r + offsetof(RsrcRef, nameOffset)));
            if (off == -1) continue;
            int64_t pos = nl + off;
            if (off < -1 || pos < 0 || static_cast<uint64_t>(pos) + 1 > size ||
                static_cast<uint64_t>(pos) + 1 + m[pos] > size ||
                InSpans(spans, n, static_cast<uint64_t>(pos), static_cast<uint64_t>(pos) + 1 + m[pos]))
                err = fIOErr;
        }
    }
    AZDisposePtr(spans);
    return err;
}

struct Totals {
    const uint8_t* m;
    int32_t refs;
    int32_t nameBytes;
};

bool AddUp(uint8_t* ref, void* context) {
    Totals* t = static_cast<Totals*>(context);
    ++t->refs;
    ConstPStr name = RefName(t->m, ref);
    if (name) t->nameBytes += 1 + name[0];
    return false;
}

}  // namespace

// ---- lookups ----

int32_t TypeCount(const uint8_t* m) {
    if (MapIsEmpty(m)) return 0;
    uint32_t tl = TypeList(m);
    if (static_cast<uint64_t>(tl) + 4 > MapSizeOf(m)) return 0;
    return static_cast<int32_t>(Get32(m + tl)) + 1;
}

uint8_t* TypeEntryAt(uint8_t* m, int32_t index) {
    return m + TypeList(m) + 4 + kTypeEntrySize * static_cast<uint32_t>(index);
}

int32_t RefCount(const uint8_t* entry) { return static_cast<int32_t>(Get32(entry + kCountOff)) + 1; }

uint8_t* RefListOf(uint8_t* m, const uint8_t* entry) { return m + TypeList(m) + ListOffset(entry); }

uint8_t* FindType(uint8_t* m, ResType type) {
    int32_t n = TypeCount(m);
    for (int32_t i = 0; i < n; ++i) {
        uint8_t* e = TypeEntryAt(m, i);
        if (EntryType(e) == type) return e;
    }
    return nullptr;
}

uint8_t* FindRef(uint8_t* m, const uint8_t* entry, int32_t id, int32_t* slot) {
    uint8_t* list = RefListOf(m, entry);
    int32_t i = BinSearch(list, RefCount(entry), kRefSize, &id, CompareIdKey);
    if (slot) *slot = i >= 0 ? i : ~i;
    return i >= 0 ? list + kRefSize * static_cast<uint32_t>(i) : nullptr;
}

ConstPStr RefName(const uint8_t* m, const uint8_t* ref) {
    int32_t off = RefNameOffset(ref);
    // The name list's offset may be negative (CheckLists): the sum is the place.
    return off < 0 ? nullptr : m + static_cast<uint32_t>(NameList(m) + static_cast<uint32_t>(off));
}

uint8_t* EachRef(uint8_t* m, bool (*fn)(uint8_t* ref, void* context), void* context) {
    int32_t types = TypeCount(m);
    for (int32_t i = 0; i < types; ++i) {
        uint8_t* e = TypeEntryAt(m, i);
        uint8_t* r = RefListOf(m, e);
        for (int32_t j = RefCount(e); j > 0; --j, r += kRefSize)
            if (fn(r, context)) return r;
    }
    return nullptr;
}

// ---- reading a map ----

MgErr CheckAndConvert(uint8_t* m, uint32_t mapSize, const uint8_t* header) {
    // The copy must match the header: magic, line end, version, type, creator.
    if (mapSize < kHeaderSize || memcmp(m, header, offsetof(RsrcHeader, mapOffset)) != 0) return fIOErr;
    if (mapSize != kHeaderSize && mapSize < kMapHeadSize) return fIOErr;
    if (mapSize > kHeaderSize) {
        MgErr err = CheckLists(m, mapSize);
        if (err) return err;
    }
    // The offsets and sizes that located the map are the ones that hold;
    // the lookups go by the copy's size word.
    memcpy(m + offsetof(RsrcHeader, mapOffset), header + offsetof(RsrcHeader, mapOffset),
           kHeaderSize - offsetof(RsrcHeader, mapOffset));
    if (mapSize == kHeaderSize)
        SwapHeaderCopy(m, false);
    else
        Swap(m, false, true);
    return noErr;
}

UHandle NewEmptyMap(const uint8_t* headerCopy, bool emptyFile) {
    UHandle h = AZNewHClr(kMapHeadSize);
    if (!h) return nullptr;
    uint8_t* m = *h;
    memcpy(m, headerCopy, kHeaderSize);
    if (emptyFile) {
        SetHeadWord(m, offsetof(RsrcHeader, mapOffset), kHeaderSize);
        SetHeadWord(m, offsetof(RsrcHeader, mapSize), 0);
        SetHeadWord(m, offsetof(RsrcHeader, dataOffset), kHeaderSize);
        SetHeadWord(m, offsetof(RsrcHeader, dataSize), 0);
    }
    SetHeadWord(m, kTypeListOff, kMapHeadSize);
    return h;
}

UHandle Rebuild(const uint8_t* src) {
    uint8_t* m = const_cast<uint8_t*>(src);
    int32_t types = 0;
    for (int32_t i = TypeCount(m) - 1; i >= 0; --i)
        if (RefCount(TypeEntryAt(m, i)) > 0) ++types;
    if (types == 0) return NewEmptyMap(m, true);
    Totals t = {m, 0, 0};
    EachRef(m, AddUp, &t);
    uint32_t lists = kMapHeadSize + 4 + kTypeEntrySize * static_cast<uint32_t>(types);
    uint32_t names = lists + kRefSize * static_cast<uint32_t>(t.refs);
    uint32_t size = names + static_cast<uint32_t>(t.nameBytes);
    UHandle h = AZNewHClr(static_cast<int32_t>(size));
    if (!h) return nullptr;
    uint8_t* out = *h;
    memcpy(out, m, kMapHeadSize);
    SetHeadWord(out, kTypeListOff, kMapHeadSize);
    SetNameList(out, t.nameBytes ? names : 0);
    SetMapSize(out, size);
    Put32(out + kMapHeadSize, static_cast<uint32_t>(types - 1));
    uint8_t* entry = out + kMapHeadSize + 4;
    uint32_t at = lists, nameAt = 0;
    for (int32_t i = 0, n = TypeCount(m); i < n; ++i) {
        uint8_t* e = TypeEntryAt(m, i);
        int32_t refs = RefCount(e);
        if (refs <= 0) continue;
        PutEntry(entry, EntryType(e), refs, at - kMapHeadSize);
        entry += kTypeEntrySize;
        const uint8_t* r = RefListOf(m, e);
        for (int32_t j = 0; j < refs; ++j, r += kRefSize, at += kRefSize) {
            ConstPStr name = RefName(m, r);
            int32_t nameOffset = -1;
            if (name) {
                nameOffset = static_cast<int32_t>(nameAt);
                memcpy(out + names + nameAt, name, 1u + name[0]);
                nameAt += 1u + name[0];
            }
            // Nothing read from a file waits to be written.
            PutRef(out + at, RefId(r), nameOffset, RefAttrs(r) & ~kResChanged, RefData(r), RefHandle(r));
        }
    }
    return h;
}

void SwapMap(uint8_t* m, bool toFile) { Swap(m, toFile, false); }

// ---- edits ----

MgErr AddRef(UHandle map, ResType type, int32_t id, ConstPStr name, UHandle h) {
    uint8_t* m = *map;
    uint32_t ns = name && name[0] ? 1u + name[0] : 0;
    uint32_t size = MapSizeOf(m);
    uint32_t refAt;
    if (MapIsEmpty(m)) {
        size = kMapHeadSize + 4 + kTypeEntrySize + kRefSize;
        if (AZSetHandleSize(map, static_cast<int32_t>(size + ns)) != noErr) return mFullErr;
        m = *map;
        SetHeadWord(m, kTypeListOff, kMapHeadSize);
        SetNameList(m, 0);
        Put32(m + kMapHeadSize, 0);
        PutEntry(m + kMapHeadSize + 4, type, 1, 4 + kTypeEntrySize);
        refAt = kMapHeadSize + 4 + kTypeEntrySize;
    } else if (uint8_t* e = FindType(m, type)) {
        int32_t slot = 0;
        if (FindRef(m, e, id, &slot)) return rAddFailed;
        uint32_t entryAt = static_cast<uint32_t>(e - m);
        if (AZSetHandleSize(map, static_cast<int32_t>(size + kRefSize + ns)) != noErr) return mFullErr;
        m = *map;
        e = m + entryAt;
        uint32_t tl = TypeList(m);
        refAt = tl + ListOffset(e) + kRefSize * static_cast<uint32_t>(slot);
        memmove(m + refAt + kRefSize, m + refAt, size - refAt);
        size += kRefSize;
        // The lists after this one move up; this one keeps its start.
        for (int32_t i = 0, n = TypeCount(m); i < n; ++i) {
            uint8_t* u = TypeEntryAt(m, i);
            if (u != e && tl + ListOffset(u) >= refAt) SetListOffset(u, ListOffset(u) + kRefSize);
        }
        if (NameList(m)) SetNameList(m, NameList(m) + kRefSize);
        SetRefCount(e, RefCount(e) + 1);
    } else {
        if (AZSetHandleSize(map, static_cast<int32_t>(size + kTypeEntrySize + kRefSize + ns)) != noErr) return mFullErr;
        m = *map;
        uint32_t tl = TypeList(m);
        int32_t types = TypeCount(m);
        uint32_t entryAt = tl + 4 + kTypeEntrySize * static_cast<uint32_t>(types);
        memmove(m + entryAt + kTypeEntrySize, m + entryAt, size - entryAt);
        size += kTypeEntrySize;
        for (int32_t i = 0; i < types; ++i) {
            uint8_t* u = TypeEntryAt(m, i);
            SetListOffset(u, ListOffset(u) + kTypeEntrySize);
        }
        if (NameList(m)) SetNameList(m, NameList(m) + kTypeEntrySize);
        // The new reference goes after all reference lists, before the names.
        refAt = NameList(m) ? NameList(m) : size;
        memmove(m + refAt + kRefSize, m + refAt, size - refAt);
        size += kRefSize;
        if (NameList(m)) SetNameList(m, NameList(m) + kRefSize);
        Put32(m + tl, static_cast<uint32_t>(types));
        PutEntry(m + entryAt, type, 1, refAt - tl);
    }
    int32_t nameOffset = -1;
    if (ns) {
        if (!NameList(m)) SetNameList(m, size);
        nameOffset = static_cast<int32_t>(size - NameList(m));
        memcpy(m + size, name, ns);
        size += ns;
    }
    PutRef(m + refAt, id, nameOffset, kResChanged, 0, h);
    SetMapSize(m, size);
    return noErr;
}

void RemoveRef(UHandle map, uint8_t* ref) {
    uint8_t* m = *map;
    uint32_t size = MapSizeOf(m);
    uint32_t tl = TypeList(m);
    uint32_t refAt = static_cast<uint32_t>(ref - m);
    int32_t types = TypeCount(m);
    int32_t owner = -1;
    for (int32_t i = 0; i < types && owner < 0; ++i) {
        uint8_t* e = TypeEntryAt(m, i);
        uint32_t start = tl + ListOffset(e);
        if (refAt >= start && refAt < start + kRefSize * static_cast<uint32_t>(RefCount(e))) owner = i;
    }
    if (owner < 0) return;
    int32_t nameOffset = RefNameOffset(ref);
    if (nameOffset >= 0) {
        // Names come last: taking one out moves nothing but later names.
        uint32_t at = NameList(m) + static_cast<uint32_t>(nameOffset);
        uint32_t ns = 1u + m[at];
        memmove(m + at, m + at + ns, size - at - ns);
        size -= ns;
        struct Shift {
            int32_t from;
            uint32_t by;
        } shift = {nameOffset, ns};
        EachRef(
            m,
            [](uint8_t* r, void* c) {
                Shift* s = static_cast<Shift*>(c);
                int32_t off = RefNameOffset(r);
                if (off > s->from) Put32(r + offsetof(RsrcRef, nameOffset), static_cast<uint32_t>(off) - s->by);
                return false;
            },
            &shift);
    }
    uint8_t* e = TypeEntryAt(m, owner);
    memmove(m + refAt, m + refAt + kRefSize, size - refAt - kRefSize);
    size -= kRefSize;
    for (int32_t i = 0; i < types; ++i) {
        uint8_t* u = TypeEntryAt(m, i);
        if (u != e && tl + ListOffset(u) > refAt) SetListOffset(u, ListOffset(u) - kRefSize);
    }
    if (NameList(m)) SetNameList(m, NameList(m) - kRefSize);
    SetRefCount(e, RefCount(e) - 1);
    if (RefCount(e) == 0) {
        uint32_t entryAt = static_cast<uint32_t>(e - m);
        memmove(m + entryAt, m + entryAt + kTypeEntrySize, size - entryAt - kTypeEntrySize);
        size -= kTypeEntrySize;
        --types;
        Put32(m + tl, static_cast<uint32_t>(types - 1));
        for (int32_t i = 0; i < types; ++i) {
            uint8_t* u = TypeEntryAt(m, i);
            SetListOffset(u, ListOffset(u) - kTypeEntrySize);
        }
        if (NameList(m)) SetNameList(m, NameList(m) - kTypeEntrySize);
    }
    if (NameList(m) == size) SetNameList(m, 0);
    if (types == 0) {
        // The last one went: the map describes an empty file again.
        SetHeadWord(m, offsetof(RsrcHeader, mapOffset), kHeaderSize);
        SetHeadWord(m, offsetof(RsrcHeader, dataOffset), kHeaderSize);
        SetHeadWord(m, offsetof(RsrcHeader, dataSize), 0);
        SetNameList(m, 0);
        size = kMapHeadSize;
        SetMapSize(m, 0);
    } else {
        SetMapSize(m, size);
    }
    AZSetHandleSize(map, static_cast<int32_t>(size));  // shrinking; the map stays whole if it fails
}

}  // namespace rsrc
