// Resource manager (source "resource"): opening resource files and images
// of them, loading resources on demand into handles that the map owns, the
// operations on loaded resources, adding and removing, and the write-back,
// which writes the file compacted into a new file beside the old one and
// renames it over the old one. Every operation holds the resource mutex
// for its whole duration, file I/O included. Files come from disks and
// hosts: every offset and length is checked against the real size in 64-bit
// arithmetic before use, and reads from a mapped file run in a fault frame,
// so that a file cut short under its view gives 4 and not a fault.
#include "mgsource/resource.h"

#include "mgsource/config.h"
#include "mgsource/cookie.h"
#include "mgsource/diag.h"
#include "mgsource/fileinfo.h"
#include "mgsource/memory.h"
#include "mgsource/mgstart.h"
#include "mgsource/mgstring.h"
#include "mgsource/pathmgr.h"
#include "mgsource/rsrcmap.h"
#include "mgsource/sort.h"
#include "mgsource/threads.h"
#include "platform/dirs.h"
#include "platform/files.h"
#include "platform/mapping.h"
#include "platform/signals.h"

using namespace rsrc;

namespace {

const char kSource[] = "resource";
constexpr ResType kStrType = MemTag("STR ");
constexpr ResType kStrListType = MemTag("STR#");
constexpr uint32_t kBlockInOneWrite = 4096;
constexpr int64_t kMaxFilePos = 0x7FFFFFFF;  // what the file calls can reach

ThMutex* gMutex = nullptr;
CookieJar gJar = nullptr;
UHandle gCookieList = nullptr;  // the open files, kept between owner searches
int32_t gUniqueId = kRsrcFirstUniqueID;
bool gMemMapping = true;

struct LastHit {
    RsrcRefnum refnum;
    ResType type;
    int32_t id;
    UHandle h;
} gLast = {0, 0, 0, nullptr};

RsrcFileRec* Rec(RsrcRefnum refnum) {
    void* p = nullptr;
    if (!gJar || !refnum || MCGetCookieInfoPtr(gJar, refnum, &p) != 0) return nullptr;
    return static_cast<RsrcFileRec*>(p);
}

uint32_t MapAttrs(const RsrcFileRec* r) { return HeadWord(r->map, offsetof(RsrcMapHead, attrs)); }
void SetMapAttrs(RsrcFileRec* r, uint32_t a) { SetHeadWord(r->map, offsetof(RsrcMapHead, attrs), a); }
bool ReadOnly(const RsrcFileRec* r) { return (MapAttrs(r) & kMapReadOnly) != 0; }
void MarkChanged(RsrcFileRec* r) { SetMapAttrs(r, MapAttrs(r) | kMapChanged); }
uint32_t HeaderWord(const RsrcFileRec* r, size_t field) { return HeadWord(r->map, field); }

// The memory that a mapped file or an image is read from; null for a file.
const uint8_t* MemBase(const RsrcFileRec* r) {
    if (r->imageKind) return *static_cast<UHandle>(r->view);
    return static_cast<const uint8_t*>(r->view);
}

void Remember(RsrcRefnum refnum, ResType type, int32_t id, UHandle h) { gLast = {refnum, type, id, h}; }
void ForgetHandle(UHandle h) {
    if (gLast.h == h) gLast = {0, 0, 0, nullptr};
}

// ---- reading bytes of a file, a mapped file or an image ----

struct Source {
    FileRefnum fd;
    const uint8_t* mem;  // null: read from the file
    bool guarded;        // a mapped file, which may shrink under its view
    int64_t size;
};

// n bytes at pos; pastEnd when they do not lie inside the source.
MgErr ReadAt(const Source& s, uint64_t pos, void* dst, uint32_t n, MgErr pastEnd) {
    if (pos + n > static_cast<uint64_t>(s.size)) return pastEnd;
    if (s.mem) {
        if (!s.guarded) {
            memcpy(dst, s.mem + pos, n);
            return noErr;
        }
        return SignalsGuardedCopy(dst, s.mem + pos, n) ? noErr : fEOF;
    }
    MgErr err = FMSeek(s.fd, static_cast<int32_t>(pos), fStart);
    if (err == noErr) err = FMRead(s.fd, static_cast<int32_t>(n), nullptr, dst);
    return err == fEOF ? pastEnd : err;
}

Source SourceOf(const RsrcFileRec* r) {
    return {r->file, MemBase(r), r->imageKind == 0 && r->view != nullptr, r->size};
}

bool HeaderValid(const uint8_t* h) {
    if (memcmp(h, "RSRC", 4) != 0) return false;
    uint16_t version = static_cast<uint16_t>(h[6] << 8 | h[7]);
    return version == 2 || (version >= 3 && h[4] == 13 && h[5] == 10);
}

// The header at the start, or for a read-only open the one that the
// little-endian trailer of an embedded resource file points to.
MgErr FindHeader(const Source& s, bool readOnly, uint8_t* hdr, uint64_t* start) {
    *start = 0;
    for (int tries = 0;; ++tries) {
        MgErr err = ReadAt(s, *start, hdr, kHeaderSize, rFNotFound);
        if (err) return err;
        if (HeaderValid(hdr)) return noErr;
        if (tries > 0 || !readOnly || s.size < 4) return rFNotFound;
        uint8_t t[4];
        err = ReadAt(s, static_cast<uint64_t>(s.size) - 4, t, 4, rFNotFound);
        if (err) return err;
        *start = static_cast<uint64_t>(t[0]) | static_cast<uint64_t>(t[1]) << 8 | static_cast<uint64_t>(t[2]) << 16 |
                 static_cast<uint64_t>(t[3]) << 24;
    }
}

// ---- opening ----

// A read-only view of the whole file; null when it cannot be had.
void* MapWhole(FileRefnum fd) {
    HANDLE mapping = CreateFileMappingA(fd, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (!mapping) return nullptr;
    void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    CloseHandle(mapping);
    return view;
}

struct Opened {
    UHandle mapHandle = nullptr;
    uint8_t* map = nullptr;
    void* view = nullptr;  // a view of the file made here
};

void Discard(Opened& o) {
    if (o.mapHandle) AZDisposeHandle(o.mapHandle);
    if (o.view) UnmapViewOfFile(o.view);
    o = Opened();
}

MgErr CheckBlocksForWriting(RsrcFileRec* r);

MgErr OpenLocked(FileRefnum fd, int32_t mode, RsrcRefnum* refnum, ResType* type, ResType* creator, UHandle image,
                 int32_t imageKind) {
    bool readOnly = mode == kRsrcReadOnly;
    Opened o;
    Source s = {fd, nullptr, false, 0};
    MgErr err = noErr;
    if (image) {
        s.mem = *image;
        s.size = AZGetHandleSize(image);
    } else {
        int32_t size = 0;
        err = FMSeek(fd, 0, fStart);
        if (err == noErr) err = FGetEOF(fd, &size);
        if (err) return err;
        s.size = size;
        if (gMemMapping && readOnly && size > 0) {
            o.view = MapWhole(fd);
            if (o.view) {
                s.mem = static_cast<const uint8_t*>(o.view);
                s.guarded = true;
            }
        }
    }

    uint8_t hdr[kHeaderSize] = {};
    uint64_t start = 0;
    err = FindHeader(s, readOnly, hdr, &start);
    uint64_t mapAt = start + BE32(hdr + offsetof(RsrcHeader, mapOffset));
    uint32_t mapSize = BE32(hdr + offsetof(RsrcHeader, mapSize));
    uint64_t dataAt = start + BE32(hdr + offsetof(RsrcHeader, dataOffset));
    if (err == noErr && dataAt > UINT32_MAX) err = fEOF;
    if (err == noErr && mapSize == 0) {
        uint8_t copy[kHeaderSize];
        memcpy(copy, hdr, kHeaderSize);
        CheckAndConvert(copy, kHeaderSize, hdr);
        o.mapHandle = NewEmptyMap(copy, false);
        if (!o.mapHandle) err = mFullErr;
    } else if (err == noErr) {
        // From memory a map past the end is no resource file; from the file
        // it is one cut short.
        if (mapAt + mapSize > static_cast<uint64_t>(s.size)) {
            err = s.mem ? rFNotFound : fEOF;
        } else if (image) {
            o.map = *image + mapAt;  // used in place
        } else if (!(o.mapHandle = AZNewHandle(static_cast<int32_t>(mapSize)))) {
            err = mFullErr;
        } else {
            err = ReadAt(s, mapAt, *o.mapHandle, mapSize, fEOF);
        }
        if (err == noErr) err = CheckAndConvert(o.mapHandle ? *o.mapHandle : o.map, mapSize, hdr);
        if (err == noErr && mapSize <= kHeaderSize) {
            // A map of just the header copy holds no resources.
            UHandle empty = NewEmptyMap(o.mapHandle ? *o.mapHandle : o.map, false);
            if (o.mapHandle) AZDisposeHandle(o.mapHandle);
            o.map = nullptr;
            o.mapHandle = empty;
            if (!empty) err = mFullErr;
        }
    }
    if (err) {
        Discard(o);
        return err;
    }
    uint8_t* m = o.mapHandle ? *o.mapHandle : o.map;
    SetHeadWord(m, offsetof(RsrcHeader, mapOffset), static_cast<uint32_t>(mapAt));
    SetHeadWord(m, offsetof(RsrcHeader, dataOffset), static_cast<uint32_t>(dataAt));
    m[4] = 13;
    m[5] = 10;
    uint16_t version;
    memcpy(&version, m + offsetof(RsrcHeader, version), 2);
    if (version < 3) {
        version = 3;
        memcpy(m + offsetof(RsrcHeader, version), &version, 2);
    }
    if (!readOnly) {
        // Edits keep a writable map in the writer's layout.
        UHandle rebuilt = Rebuild(m);
        if (!rebuilt) {
            Discard(o);
            return mFullErr;
        }
        AZDisposeHandle(o.mapHandle);
        o.mapHandle = rebuilt;
        m = *rebuilt;
    }

    RsrcFileRec rec = {};
    rec.kind = 1;
    rec.file = image ? nullptr : fd;
    rec.mapHandle = o.mapHandle;
    rec.map = m;
    rec.view = image ? static_cast<void*>(image) : o.view;
    const uint8_t* base = s.mem;
    rec.dataBase = base && dataAt <= static_cast<uint64_t>(s.size) ? const_cast<uint8_t*>(base) + dataAt : nullptr;
    rec.size = static_cast<int32_t>(s.size);
    rec.imageKind = image ? imageKind : 0;
    if (!readOnly && (err = CheckBlocksForWriting(&rec)) != noErr) {
        Discard(o);
        return err;
    }
    uint32_t cookie = MCNewCookie(gJar, &rec);
    if (!cookie) {
        Discard(o);
        return mFullErr;
    }
    SetHeadWord(m, offsetof(RsrcMapHead, refnum), cookie);
    SetHeadWord(m, offsetof(RsrcMapHead, attrs), readOnly ? static_cast<uint32_t>(kMapReadOnly) : 0u);
    *refnum = cookie;
    if (type) memcpy(type, hdr + offsetof(RsrcHeader, fileType), 4);
    if (creator) memcpy(creator, hdr + offsetof(RsrcHeader, creator), 4);
    return noErr;
}

// ---- loading ----

// The loaded handle of the reference, loading its data block first when
// needed: the block must lie inside the data section and the file.
MgErr Load(RsrcFileRec* r, uint8_t* ref, UHandle* out) {
    *out = RefHandle(ref);
    if (*out) return noErr;
    uint64_t dataAt = HeaderWord(r, offsetof(RsrcHeader, dataOffset));
    uint64_t dataSize = HeaderWord(r, offsetof(RsrcHeader, dataSize));
    uint64_t off = RefData(ref);
    if (off + 4 > dataSize) return fEOF;
    Source s = SourceOf(r);
    uint8_t word[4];
    MgErr err = ReadAt(s, dataAt + off, word, 4, fEOF);
    if (err) return err;
    uint32_t len = BE32(word);
    if (off + 4 + len > dataSize || dataAt + off + 4 + len > static_cast<uint64_t>(r->size)) return fEOF;
    UHandle h = AZNewHandle(static_cast<int32_t>(len));
    if (!h) return mFullErr;
    err = len ? ReadAt(s, dataAt + off + 4, *h, len, fEOF) : noErr;
    if (err) {
        AZDisposeHandle(h);
        return err;
    }
    SetRefHandle(ref, h);
    *out = h;
    return noErr;
}

// Loads and remembers the reference found for (type, id).
MgErr LoadHit(RsrcRefnum refnum, RsrcFileRec* r, uint8_t* ref, ResType type, UHandle* h) {
    MgErr err = Load(r, ref, h);
    if (err == noErr) Remember(refnum, type, RefId(ref), *h);
    return err;
}

MgErr GetLocked(RsrcRefnum refnum, ResType type, int32_t id, UHandle* h) {
    RsrcFileRec* r = Rec(refnum);
    if (!r) return rFNotFound;
    uint8_t* e = FindType(r->map, type);
    uint8_t* ref = e ? FindRef(r->map, e, id, nullptr) : nullptr;
    if (!ref) return rNotFound;
    return LoadHit(refnum, r, ref, type, h);
}

// The index-th string (from 1) of a string-list resource, checked against
// the resource's size.
MgErr IndString(UHandle h, int32_t index, const uint8_t** out) {
    int32_t size = AZGetHandleSize(h);
    const uint8_t* p = *h;
    if (size < 2) return fEOF;
    int32_t count = static_cast<int16_t>(p[0] << 8 | p[1]);
    if (index < 1 || index > count) return rNotFound;
    int64_t at = 2;
    for (int32_t i = 1;; ++i) {
        if (at + 1 > size || at + 1 + p[at] > size) return fEOF;
        if (i == index) break;
        at += 1 + p[at];
    }
    *out = p + at;
    return noErr;
}

// ---- finding the owner of a handle ----

struct Owner {
    RsrcRefnum refnum = 0;
    RsrcFileRec* rec = nullptr;
    uint8_t* ref = nullptr;
};

bool HoldsHandle(uint8_t* ref, void* h) { return RefHandle(ref) == static_cast<UHandle>(h); }

// noErr with the owner; 15 when the handle is no loaded resource; 2 when the
// list of open files cannot be had (the handle may then be one).
MgErr FindOwner(UHandle h, Owner* o) {
    if (!h) return rNotFound;
    if (gLast.h == h) {
        if (RsrcFileRec* r = Rec(gLast.refnum)) {
            uint8_t* e = FindType(r->map, gLast.type);
            uint8_t* ref = e ? FindRef(r->map, e, gLast.id, nullptr) : nullptr;
            if (ref && RefHandle(ref) == h) {
                *o = {gLast.refnum, r, ref};
                return noErr;
            }
        }
    }
    if (!gJar) return rNotFound;
    MgErr err = MCGetCookieList(gJar, &gCookieList);
    if (err) return err;
    const uint32_t* list = reinterpret_cast<const uint32_t*>(*gCookieList);
    for (uint32_t i = 1, n = list[0]; i <= n; ++i) {
        RsrcFileRec* r = Rec(list[i]);
        if (!r) continue;
        if (uint8_t* ref = EachRef(r->map, HoldsHandle, h)) {
            *o = {list[i], r, ref};
            return noErr;
        }
    }
    return rNotFound;
}

// ---- writing back ----

uint32_t BlockSize(uint32_t len) { return 4 + ((len + 3) & ~3u); }

// Writes a data block (length word, bytes, zero padding) at pos.
MgErr WriteBlock(FileRefnum fd, int64_t pos, const uint8_t* bytes, uint32_t len) {
    uint32_t total = BlockSize(len);
    if (pos + total > kMaxFilePos) return mFullErr;
    MgErr err = FMSeek(fd, static_cast<int32_t>(pos), fStart);
    if (err) return err;
    static const uint8_t kZeros[4] = {0, 0, 0, 0};
    if (total <= kBlockInOneWrite) {
        uint8_t buf[kBlockInOneWrite];
        PutBE32(buf, len);
        memcpy(buf + 4, bytes, len);
        memset(buf + 4 + len, 0, total - 4 - len);
        return FMWrite(fd, static_cast<int32_t>(total), nullptr, buf);
    }
    uint8_t word[4];
    PutBE32(word, len);
    err = FMWrite(fd, 4, nullptr, word);
    if (err == noErr) err = FMWrite(fd, static_cast<int32_t>(len), nullptr, bytes);
    if (err == noErr && total - 4 - len) err = FMWrite(fd, static_cast<int32_t>(total - 4 - len), nullptr, kZeros);
    return err;
}

// The length of a block of a writable file: the loaded handle's, or the
// length word in the file, checked as a load checks it (inside the data
// section and the file).
MgErr BlockLength(RsrcFileRec* r, const uint8_t* ref, uint32_t* len) {
    if (UHandle h = RefHandle(ref)) {
        *len = static_cast<uint32_t>(AZGetHandleSize(h));
        return noErr;
    }
    uint64_t dataAt = HeaderWord(r, offsetof(RsrcHeader, dataOffset));
    uint64_t dataSize = HeaderWord(r, offsetof(RsrcHeader, dataSize));
    uint64_t off = RefData(ref);
    if (off + 4 > dataSize) return fEOF;
    uint8_t word[4];
    MgErr err = ReadAt(SourceOf(r), dataAt + off, word, 4, fEOF);
    if (err) return err;
    *len = BE32(word);
    uint64_t end = off + 4 + *len;
    return end > dataSize || dataAt + end > static_cast<uint64_t>(r->size) ? fEOF : noErr;
}

struct WriteItem {
    uint8_t* ref;
    uint32_t changed;
    uint32_t data;
    uint32_t len;   // of the block as it will be written
    bool measured;  // false: its block cannot be read (not yet refused)
    uint32_t to;    // its offset in the data section written
};

int32_t CompareItems(const void* a, const void* b) {
    const WriteItem* x = static_cast<const WriteItem*>(a);
    const WriteItem* y = static_cast<const WriteItem*>(b);
    if (x->changed != y->changed) return x->changed < y->changed ? -1 : 1;
    return x->data < y->data ? -1 : x->data > y->data ? 1 : 0;
}

struct Collect {
    WriteItem* items;
    int32_t n;
};

bool CollectRef(uint8_t* ref, void* context) {
    Collect* c = static_cast<Collect*>(context);
    c->items[c->n++] = {ref, (RefAttrs(ref) & kResChanged) ? 1u : 0u, RefData(ref), 0, false, 0};
    return false;
}

bool CountRef(uint8_t*, void* context) {
    ++*static_cast<int32_t*>(context);
    return false;
}

// Every reference of a non-empty map, the unchanged ones first by data
// offset, each with the length of its block. With skipBad a block that
// cannot be read is left unmeasured; otherwise its error is the result.
// The caller frees *out (AZDisposePtr).
MgErr MeasureItems(RsrcFileRec* r, bool skipBad, WriteItem** out, int32_t* count) {
    int32_t n = 0;
    EachRef(r->map, CountRef, &n);
    WriteItem* items =
        reinterpret_cast<WriteItem*>(AZNewPtr((n > 0 ? n : 1) * static_cast<int32_t>(sizeof(WriteItem))));
    if (!items) return mFullErr;
    Collect c = {items, 0};
    EachRef(r->map, CollectRef, &c);
    QSort(items, n, sizeof(WriteItem), CompareItems);
    for (int32_t i = 0; i < n; ++i) {
        MgErr err = BlockLength(r, items[i].ref, &items[i].len);
        if (err == fEOF && skipBad) continue;
        if (err) {
            AZDisposePtr(items);
            return err;
        }
        items[i].measured = true;
    }
    *out = items;
    *count = n;
    return noErr;
}

// References that share a block (equal offsets) are one block, and the
// write-back keeps them so; blocks that overlap otherwise are no layout it
// can keep: 6.
MgErr CheckOverlaps(const WriteItem* items, int32_t n) {
    const WriteItem* prev = nullptr;
    for (int32_t i = 0; i < n && !items[i].changed; ++i) {
        const WriteItem& it = items[i];
        if (!it.measured) continue;
        if (prev && it.data == prev->data) {
            if (it.len != prev->len) return fIOErr;
            continue;
        }
        if (prev && static_cast<uint64_t>(prev->data) + BlockSize(prev->len) > it.data) return fIOErr;
        prev = &it;
    }
    return noErr;
}

// A writable file's blocks must be ones the write-back can keep: the
// data section after the header, and no two blocks overlapping unless they
// are the same block. Blocks that cannot be read are left to the load and
// the write-back, which report them.
MgErr CheckBlocksForWriting(RsrcFileRec* r) {
    if (MapIsEmpty(r->map)) return noErr;
    if (HeaderWord(r, offsetof(RsrcHeader, dataOffset)) < kHeaderSize) return fIOErr;
    WriteItem* items = nullptr;
    int32_t n = 0;
    MgErr err = MeasureItems(r, true, &items, &n);
    if (err) return err;
    err = CheckOverlaps(items, n);
    AZDisposePtr(items);
    return err;
}

// Where every block goes: the blocks from the start of the data section up
// to the first gap keep their places (and bytes), every further distinct
// block follows once for all the references that share it, unchanged ones
// by their old offset, then the changed ones. *keep is the bytes kept; the
// result is the new data size, or -1 when the file would pass what the
// file calls reach.
int64_t PlanData(const RsrcFileRec* r, WriteItem* items, int32_t n, uint32_t* keep) {
    int64_t pos = 0;
    int32_t i = 0;
    // A block stays only where the data section starts where it is written.
    bool inPlace = HeaderWord(r, offsetof(RsrcHeader, dataOffset)) == kHeaderSize;
    while (inPlace && i < n && !items[i].changed && items[i].data == pos) {
        uint32_t at = items[i].data;
        pos += BlockSize(items[i].len);
        for (; i < n && !items[i].changed && items[i].data == at; ++i) items[i].to = at;
    }
    *keep = static_cast<uint32_t>(pos);
    while (i < n) {
        // The references of one block: one changed, or unchanged ones with
        // the same offset.
        int32_t last = i + 1;
        if (!items[i].changed)
            while (last < n && !items[last].changed && items[last].data == items[i].data) ++last;
        for (int32_t k = i; k < last; ++k) items[k].to = static_cast<uint32_t>(pos);
        pos += BlockSize(items[i].len);
        if (kHeaderSize + pos > kMaxFilePos) return -1;
        i = last;
    }
    return pos;
}

// The new file is written front to back through one buffer (the caller
// holds the resource mutex, which guards it).
constexpr uint32_t kOutBuffer = 64 * 1024;
uint8_t gOut[kOutBuffer];

struct Out {
    FileRefnum fd;
    uint32_t used = 0;
};

MgErr Drain(Out& o) {
    MgErr err = o.used ? FMWrite(o.fd, static_cast<int32_t>(o.used), nullptr, gOut) : noErr;
    o.used = 0;
    return err;
}

MgErr Put(Out& o, const void* p, uint32_t n) {
    if (o.used + n > kOutBuffer) {
        if (MgErr err = Drain(o)) return err;
        if (n > kOutBuffer) return FMWrite(o.fd, static_cast<int32_t>(n), nullptr, p);
    }
    memcpy(gOut + o.used, p, n);
    o.used += n;
    return noErr;
}

// n bytes of the old file, from pos.
MgErr CopyOld(Out& o, const RsrcFileRec* r, uint64_t pos, uint32_t n) {
    while (n) {
        if (o.used == kOutBuffer)
            if (MgErr err = Drain(o)) return err;
        uint32_t take = n < kOutBuffer - o.used ? n : kOutBuffer - o.used;
        if (MgErr err = ReadAt(SourceOf(r), pos, gOut + o.used, take, fEOF)) return err;
        o.used += take;
        pos += take;
        n -= take;
    }
    return noErr;
}

// The data section: the kept bytes as they are, then each further block as
// its length word, its bytes (the loaded handle's, else the file's) and
// zero padding to a multiple of 4.
MgErr WriteData(Out& o, const RsrcFileRec* r, const WriteItem* items, int32_t n, uint32_t keep) {
    uint64_t dataAt = HeaderWord(r, offsetof(RsrcHeader, dataOffset));
    MgErr err = CopyOld(o, r, dataAt, keep);
    for (int32_t i = 0; err == noErr && i < n;) {
        int32_t last = i + 1;
        while (last < n && items[last].to == items[i].to) ++last;
        if (items[i].to < keep) {
            i = last;
            continue;
        }
        UHandle h = nullptr;
        for (int32_t k = i; k < last && !h; ++k) h = RefHandle(items[k].ref);
        uint32_t len = items[i].len;
        uint8_t word[4];
        PutBE32(word, len);
        static const uint8_t kZeros[4] = {0, 0, 0, 0};
        err = Put(o, word, 4);
        if (err == noErr) err = h ? Put(o, *h, len) : CopyOld(o, r, dataAt + items[i].data + 4, len);
        if (err == noErr) err = Put(o, kZeros, BlockSize(len) - 4 - len);
        i = last;
    }
    return err;
}

// The map as the new file holds it, in file order: the live map with the
// new header words and block offsets, every changed bit cleared. The caller
// disposes it.
UHandle NewFileMap(const RsrcFileRec* r, const WriteItem* items, int32_t n, uint32_t dataSize) {
    uint32_t mapSize = MapSizeOf(r->map);
    UHandle copy = AZNewHandle(static_cast<int32_t>(mapSize));
    if (!copy) return nullptr;
    uint8_t* m = *copy;
    memcpy(m, r->map, mapSize);
    SetHeadWord(m, offsetof(RsrcHeader, dataOffset), kHeaderSize);
    SetHeadWord(m, offsetof(RsrcHeader, dataSize), dataSize);
    SetHeadWord(m, offsetof(RsrcHeader, mapOffset), kHeaderSize + dataSize);
    for (int32_t i = 0; i < n; ++i) {
        uint8_t* ref = m + (items[i].ref - r->map);
        SetRefData(ref, items[i].to);
        SetRefAttrs(ref, RefAttrs(ref) & ~kResChanged);
    }
    SwapMap(m, true);
    return copy;
}

// The whole new file: header, data section, map; for an empty map just
// the header of an empty file. *size is the new file's size.
MgErr WriteNewFile(Out& o, const RsrcFileRec* r, WriteItem* items, int32_t n, int64_t* size) {
    if (MapIsEmpty(r->map)) {
        uint8_t hdr[kHeaderSize];
        memcpy(hdr, r->map, kHeaderSize);
        hdr[6] = r->map[7];
        hdr[7] = r->map[6];
        for (size_t off = offsetof(RsrcHeader, mapOffset); off < kHeaderSize; off += 4)
            PutBE32(hdr + off, Get32(hdr + off));
        *size = kHeaderSize;
        return Put(o, hdr, kHeaderSize);
    }
    uint32_t keep = 0;
    int64_t dataSize = PlanData(r, items, n, &keep);
    uint32_t mapSize = MapSizeOf(r->map);
    if (dataSize < 0 || kHeaderSize + dataSize + mapSize > kMaxFilePos) return mFullErr;
    UHandle map = NewFileMap(r, items, n, static_cast<uint32_t>(dataSize));
    if (!map) return mFullErr;
    MgErr err = Put(o, *map, kHeaderSize);  // the header is the map's copy of it
    if (err == noErr) err = WriteData(o, r, items, n, keep);
    if (err == noErr) err = Put(o, *map, mapSize);
    AZDisposeHandle(map);
    *size = kHeaderSize + dataSize + mapSize;
    return err;
}

// The record takes the new file: the blocks' new places, the header words
// of the file written and the new descriptor; the old one is closed last.
void Adopt(RsrcFileRec* r, FileRefnum fd, const WriteItem* items, int32_t n, int64_t size) {
    if (!MapIsEmpty(r->map)) {
        for (int32_t i = 0; i < n; ++i) {
            SetRefData(items[i].ref, items[i].to);
            SetRefAttrs(items[i].ref, RefAttrs(items[i].ref) & ~kResChanged);
        }
        uint32_t dataSize = static_cast<uint32_t>(size) - kHeaderSize - MapSizeOf(r->map);
        SetHeadWord(r->map, offsetof(RsrcHeader, dataOffset), kHeaderSize);
        SetHeadWord(r->map, offsetof(RsrcHeader, dataSize), dataSize);
        SetHeadWord(r->map, offsetof(RsrcHeader, mapOffset), kHeaderSize + dataSize);
    }
    const uint16_t kWrittenVersion = 3;
    memcpy(r->map + offsetof(RsrcHeader, version), &kWrittenVersion, 2);
    FileRefnum old = r->file;
    r->file = fd;
    r->size = static_cast<int32_t>(size);
    FMClose(old);
}

// Writes the new file beside the old one, under a temporary name, with the
// old descriptor's access and share modes, and flushes it. On failure the
// temporary file is gone again.
MgErr WriteBeside(RsrcFileRec* r, const char* name, WriteItem* items, int32_t n, char* temp, size_t tempSize,
                  FileRefnum* fd, int64_t* size) {
    DWORD access = 0, share = 0;
    if (!FilesModesOf(static_cast<HANDLE>(r->file), &access, &share)) return OSErrToMgErr();
    HANDLE h = FilesCreateBeside(name, access, share, temp, tempSize);
    if (h == INVALID_HANDLE_VALUE) return OSErrToMgErr();
    Out o;
    o.fd = h;
    MgErr err = WriteNewFile(o, r, items, n, size);
    if (err == noErr) err = Drain(o);
    if (err == noErr) err = FFlush(o.fd);
    if (err) {
        FMClose(o.fd);
        DeleteFileA(temp);
        return err;
    }
    *fd = o.fd;
    return noErr;
}

// Write-back never changes the old file: the whole file is written anew
// beside it and renamed over it, and the folder is flushed, so that a
// write-back cut short anywhere leaves the old file or the new one. The
// record then reads the new file (a writable record keeps no view of its
// file between write-backs: only read-only opens map theirs). A failure
// before the rename leaves the file, the map and its changed marks as they
// were; a failed flush of the folder after it leaves the record on the new
// file, still marked changed, so that the next write-back makes sure of it
// again. A file removed while open has no name to be saved under: 7.
MgErr WriteBack(RsrcFileRec* r) {
    if (!r->file || ReadOnly(r) || !(MapAttrs(r) & kMapChanged)) return noErr;
    char name[kDriveMaxPath + 1], temp[kDriveMaxPath + 1];
    if (!FilesDriveName(static_cast<HANDLE>(r->file), name, sizeof name)) return OSErrToMgErr();
    // The old file is read through a view while it is written anew, so that
    // measuring and copying its blocks takes no call per block (without a
    // view it is read through its descriptor).
    void* view = r->size > 0 ? MapWhole(r->file) : nullptr;
    r->view = view;
    // Every block is measured and checked before anything is written.
    WriteItem* items = nullptr;
    int32_t n = 0;
    MgErr err = MapIsEmpty(r->map) ? noErr : MeasureItems(r, false, &items, &n);
    if (err == noErr && items) err = CheckOverlaps(items, n);
    FileRefnum fd = nullptr;
    int64_t size = 0;
    if (err == noErr) err = WriteBeside(r, name, items, n, temp, sizeof temp, &fd, &size);
    if (err == noErr && !MoveFileExA(temp, name, MOVEFILE_REPLACE_EXISTING)) {
        err = OSErrToMgErr();
        FMClose(fd);
        DeleteFileA(temp);
    } else if (err == noErr) {
        Adopt(r, fd, items, n, size);
        if (!FilesFlushFolder(name)) err = OSErrToMgErr();
        if (err == noErr) SetMapAttrs(r, MapAttrs(r) & ~kMapChanged);
    }
    if (items) AZDisposePtr(items);
    if (view) UnmapViewOfFile(view);
    r->view = nullptr;
    return err;
}

void FreeLoaded(RsrcFileRec* r) {
    EachRef(
        r->map,
        [](uint8_t* ref, void*) {
            if (UHandle h = RefHandle(ref)) {
                ForgetHandle(h);
                AZDisposeHandle(h);
                SetRefHandle(ref, nullptr);
            }
            return false;
        },
        nullptr);
}

// The lowest id from the counter up that the type's sorted list does not use.
int32_t FreeIdFrom(uint8_t* m, uint8_t* e, int32_t from) {
    int32_t slot = 0;
    FindRef(m, e, from, &slot);
    const uint8_t* list = RefListOf(m, e);
    int32_t n = RefCount(e);
    int64_t id = from;
    for (int32_t i = slot; i < n && id <= kRsrcMaxUniqueID; ++i) {
        int32_t used = RefId(list + kRefSize * static_cast<uint32_t>(i));
        if (used > id) break;
        if (used == id) ++id;
    }
    return id <= kRsrcMaxUniqueID ? static_cast<int32_t>(id) : 0;
}

}  // namespace

// ---- start-up and shutdown ----

extern "C" MgErr RInit(void) {
    gMemMapping = CfgGetInt(kCfgBool, "resMemMapping", 1) != 0;
    MgErr err = ThMutexCreate(&gMutex, nullptr);
    if (err) return err;
    gUniqueId = kRsrcFirstUniqueID;
    gLast = {0, 0, 0, nullptr};
    gJar = MCNewBigJar(sizeof(RsrcFileRec));
    return gJar ? noErr : mFullErr;
}

extern "C" MgErr RExit(void) {
    MgErr err = MCDisposeJar(gJar);
    gJar = nullptr;
    if (gCookieList) AZDisposeHandle(gCookieList);
    gCookieList = nullptr;
    gLast = {0, 0, 0, nullptr};
    ThMutex* m = gMutex;
    gMutex = nullptr;
    if (m) ThMutexDestroy(m);
    return err;
}

// ---- files ----

extern "C" MgErr ROpenFile(Path path, int32_t mode, RsrcRefnum* refnum, ResType* type, ResType* creator) {
    if (refnum) *refnum = 0;
    if (!refnum || (mode != kRsrcReadWrite && mode != kRsrcReadOnly)) return mgArgErr;
    FileRefnum fd = nullptr;
    MgErr err = FMOpen(&fd, path, mode == kRsrcReadOnly ? openReadOnly : openReadWrite, denyNeither);
    if (err) return err;
    return ROpenFileEx(fd, mode, refnum, type, creator, nullptr, 0);
}

extern "C" MgErr ROpenFileEx(FileRefnum fd, int32_t mode, RsrcRefnum* refnum, ResType* type, ResType* creator,
                             UHandle image, int32_t imageKind) {
    if (refnum) *refnum = 0;
    MgErr err = noErr;
    if (image && imageKind != kRsrcImageResource && imageKind != kRsrcImageExpanded) {
        DBAssert(kSource, 436, "ROpenFileEx: unsupported image kind", kEmptyCtx);
        err = rFNotFound;
    } else if (!refnum || (mode != kRsrcReadWrite && mode != kRsrcReadOnly) || (!fd && !image) ||
               (image && (fd || mode != kRsrcReadOnly || !*image))) {
        err = mgArgErr;
    } else {
        ThMutexGuard lock(gMutex);
        err = gJar ? OpenLocked(fd, mode, refnum, type, creator, image, imageKind) : rFNotFound;
    }
    if (err && fd) FMClose(fd);
    return err;
}

extern "C" MgErr ROpenFileOrApp(Path path, int32_t mode, RsrcRefnum* refnum) {
    if (path && !FIsEmptyPath(path)) return ROpenFile(path, mode, refnum, nullptr, nullptr);
    if (refnum) *refnum = 0;
    char name[kNativeNameMax + 1];
    int32_t n = MgGetModuleFileName(MgEngineModule(), name, sizeof name);
    Path own = nullptr;
    MgErr err = FTextToPath(reinterpret_cast<const uint8_t*>(name), n, &own);
    if (err == noErr) err = ROpenFile(own, mode, refnum, nullptr, nullptr);
    FDisposePath(own);
    return err;
}

extern "C" MgErr RCreateFile(Path path, Bool32 replace, ResType creator, ResType type, int32_t permissions) {
    (void)permissions;
    FileRefnum fd = nullptr;
    MgErr err = replace ? FCreateAlways(&fd, path, 0, openReadWrite, denyReadWrite, nullptr)
                        : FCreate(&fd, path, 0, openReadWrite, denyReadWrite, nullptr);
    if (err) return err;
    uint8_t hdr[kHeaderSize] = {'R', 'S', 'R', 'C', 13, 10, 0, 3};
    memcpy(hdr + offsetof(RsrcHeader, fileType), &type, 4);
    memcpy(hdr + offsetof(RsrcHeader, creator), &creator, 4);
    PutBE32(hdr + offsetof(RsrcHeader, mapOffset), kHeaderSize);
    PutBE32(hdr + offsetof(RsrcHeader, dataOffset), kHeaderSize);
    err = FMWrite(fd, kHeaderSize, nullptr, hdr);
    MgErr closeErr = FMClose(fd);
    return err ? err : closeErr;
}

extern "C" MgErr RProbeFileType(Path path, ResType* type, ResType* creator) {
    FileRefnum fd = nullptr;
    MgErr err = FMOpen(&fd, path, openReadOnly, denyNeither);
    if (err) return err;
    int32_t size = 0;
    err = FGetEOF(fd, &size);
    uint8_t hdr[kHeaderSize];
    uint64_t start = 0;
    if (err == noErr) err = FindHeader({fd, nullptr, false, size}, true, hdr, &start);
    if (err == noErr) {
        if (type) memcpy(type, hdr + offsetof(RsrcHeader, fileType), 4);
        if (creator) memcpy(creator, hdr + offsetof(RsrcHeader, creator), 4);
    }
    FMClose(fd);
    return err;
}

extern "C" MgErr RUpdateFile(RsrcRefnum refnum) {
    ThMutexGuard lock(gMutex);
    RsrcFileRec* r = Rec(refnum);
    return r ? WriteBack(r) : rFNotFound;
}

namespace {

// Everything of an open file goes: loaded resources, view or image, map,
// file and refnum.
MgErr Dismantle(RsrcRefnum refnum, RsrcFileRec* r) {
    FreeLoaded(r);
    if (r->imageKind)
        AZDisposeHandle(static_cast<UHandle>(r->view));
    else if (r->view)
        UnmapViewOfFile(r->view);
    if (r->mapHandle) AZDisposeHandle(r->mapHandle);
    MgErr closeErr = r->file ? FMClose(r->file) : noErr;
    if (gLast.refnum == refnum) gLast = {0, 0, 0, nullptr};
    MCDisposeCookie(gJar, refnum, nullptr);
    return closeErr;
}

}  // namespace

extern "C" MgErr RCloseFile(RsrcRefnum refnum) {
    ThMutexGuard lock(gMutex);
    RsrcFileRec* r = Rec(refnum);
    if (!r) return rFNotFound;
    MgErr err = WriteBack(r);
    return err ? err : Dismantle(refnum, r);
}

MgErr RDiscardFile(RsrcRefnum refnum) {
    ThMutexGuard lock(gMutex);
    RsrcFileRec* r = Rec(refnum);
    return r ? Dismantle(refnum, r) : rFNotFound;
}

extern "C" MgErr RGetModDate(Path path, RsrcRefnum refnum, uint32_t* date, int32_t* readOnly) {
    if (!date) {
        DBAssert(kSource, 3810, "RGetModDate: no place for the date", kEmptyCtx);
        return mgArgErr;
    }
    ThMutexGuard lock(gMutex);
    FileRefnum fd = nullptr;
    if (refnum) {
        RsrcFileRec* r = Rec(refnum);
        if (!r) return rFNotFound;
        fd = r->file;
    }
    return FGetModDate(path, fd, date, readOnly);
}

// ---- getting resources ----

extern "C" MgErr RGet(RsrcRefnum refnum, ResType type, int32_t id, UHandle* h) {
    if (!h) return mgArgErr;
    *h = nullptr;
    ThMutexGuard lock(gMutex);
    return GetLocked(refnum, type, id, h);
}

extern "C" MgErr RGetNamed(RsrcRefnum refnum, ResType type, ConstPStr name, UHandle* h) {
    if (!h || !name) return mgArgErr;
    *h = nullptr;
    ThMutexGuard lock(gMutex);
    RsrcFileRec* r = Rec(refnum);
    if (!r) return rFNotFound;
    uint8_t* e = FindType(r->map, type);
    if (!e) return rNotFound;
    uint8_t* ref = RefListOf(r->map, e);
    for (int32_t i = RefCount(e); i > 0; --i, ref += kRefSize) {
        ConstPStr n = RefName(r->map, ref);
        if (n && PStrCaseEqual(n, name)) return LoadHit(refnum, r, ref, type, h);
    }
    return rNotFound;
}

extern "C" MgErr RGetInd(RsrcRefnum refnum, ResType type, int32_t index, UHandle* h) {
    if (!h) return mgArgErr;
    *h = nullptr;
    ThMutexGuard lock(gMutex);
    RsrcFileRec* r = Rec(refnum);
    if (!r) return rFNotFound;
    uint8_t* e = FindType(r->map, type);
    if (!e || index < 1 || index > RefCount(e)) return rNotFound;
    uint8_t* ref = RefListOf(r->map, e) + kRefSize * static_cast<uint32_t>(index - 1);
    return LoadHit(refnum, r, ref, type, h);
}

extern "C" MgErr RGetString(RsrcRefnum refnum, int32_t id, UHandle* h) { return RGet(refnum, kStrType, id, h); }

extern "C" MgErr RGetIndString(RsrcRefnum refnum, PStr out, int32_t id, int32_t index) {
    if (!out) return mgArgErr;
    out[0] = 0;
    ThMutexGuard lock(gMutex);
    UHandle h = nullptr;
    MgErr err = GetLocked(refnum, kStrListType, id, &h);
    const uint8_t* s = nullptr;
    if (err == noErr) err = IndString(h, index, &s);
    if (err == noErr) memcpy(out, s, 1u + s[0]);
    return err;
}

extern "C" MgErr RGetIndStringPtr(RsrcRefnum refnum, PStr* out, int32_t id, int32_t index, ResType type) {
    if (!out) return mgArgErr;
    *out = nullptr;
    ThMutexGuard lock(gMutex);
    UHandle h = nullptr;
    MgErr err = GetLocked(refnum, type, id, &h);
    const uint8_t* s = nullptr;
    if (err == noErr) err = IndString(h, index, &s);
    if (err == noErr) *out = const_cast<PStr>(s);
    return err;
}

extern "C" MgErr RGetPath(RsrcRefnum refnum, ResType type, int32_t id, Path* path) {
    if (!path) return mgArgErr;
    *path = nullptr;
    ThMutexGuard lock(gMutex);
    UHandle h = nullptr;
    MgErr err = GetLocked(refnum, type, id, &h);
    if (err) return err;
    int32_t len = AZGetHandleSize(h);
    Path p = nullptr;
    int32_t taken = FUnFlattenPathEx(*h, &p, len, 1);
    if (taken > len) {
        err = mgCorrupt;
    } else if (!p && !(p = FNotAPath(nullptr))) {
        err = mFullErr;  // a flattened null path stands for not-a-path
    }
    if (err) {
        FDisposePath(p);
        p = nullptr;
    }
    *path = p;
    Owner o;
    if (FindOwner(h, &o) == noErr && !(RefAttrs(o.ref) & kResChanged)) {
        ForgetHandle(h);
        AZDisposeHandle(h);
        SetRefHandle(o.ref, nullptr);
    }
    return err;
}

// ---- counting and ids ----

extern "C" MgErr RCount(RsrcRefnum refnum, ResType type, int32_t* count) {
    if (!count) return mgArgErr;
    *count = 0;
    ThMutexGuard lock(gMutex);
    RsrcFileRec* r = Rec(refnum);
    if (!r) return rFNotFound;
    uint8_t* e = FindType(r->map, type);
    if (e) *count = RefCount(e);
    return noErr;
}

extern "C" MgErr RCountTypes(RsrcRefnum refnum, int32_t* count) {
    if (!count) return mgArgErr;
    *count = 0;
    ThMutexGuard lock(gMutex);
    RsrcFileRec* r = Rec(refnum);
    if (!r) return rFNotFound;
    *count = TypeCount(r->map);
    return noErr;
}

extern "C" MgErr RGetIndType(RsrcRefnum refnum, ResType* type, int32_t index) {
    if (!type) return mgArgErr;
    *type = 0;
    ThMutexGuard lock(gMutex);
    RsrcFileRec* r = Rec(refnum);
    if (!r) return rFNotFound;
    if (index < 1 || index > TypeCount(r->map)) return rNotFound;
    *type = EntryType(TypeEntryAt(r->map, index - 1));
    return noErr;
}

extern "C" int32_t RUniqueID(RsrcRefnum refnum, ResType type) {
    ThMutexGuard lock(gMutex);
    RsrcFileRec* r = Rec(refnum);
    if (!r) return 0;
    if (TypeCount(r->map) == 0) return kRsrcFirstUniqueID;
    uint8_t* e = FindType(r->map, type);
    int32_t id = e ? FreeIdFrom(r->map, e, gUniqueId) : gUniqueId;
    if (id == 0) return 0;
    gUniqueId = gUniqueId < kRsrcFirstUniqueID || gUniqueId == INT32_MAX ? kRsrcFirstUniqueID : gUniqueId + 1;
    return id;
}

// ---- operations on a loaded resource ----

extern "C" MgErr RGetInfo(UHandle h, int32_t* id, ResType* type, PStr name) {
    if (id) *id = 0;
    if (type) *type = 0;
    if (name) name[0] = 0;
    ThMutexGuard lock(gMutex);
    Owner o;
    if (MgErr err = FindOwner(h, &o)) return err;
    if (id) *id = RefId(o.ref);
    if (type) {
        // The type whose list holds the reference.
        for (int32_t i = 0, n = TypeCount(o.rec->map); i < n; ++i) {
            uint8_t* e = TypeEntryAt(o.rec->map, i);
            uint8_t* list = RefListOf(o.rec->map, e);
            if (o.ref >= list && o.ref < list + kRefSize * static_cast<uint32_t>(RefCount(e))) *type = EntryType(e);
        }
    }
    ConstPStr n = RefName(o.rec->map, o.ref);
    if (name && n) memcpy(name, n, 1u + n[0]);
    return noErr;
}

extern "C" MgErr RGetAttrs(UHandle h, uint32_t* attrs) {
    if (!attrs) return mgArgErr;
    *attrs = 0;
    ThMutexGuard lock(gMutex);
    Owner o;
    if (MgErr err = FindOwner(h, &o)) return err;
    *attrs = RefAttrs(o.ref);
    return noErr;
}

extern "C" MgErr RSetAttrs(UHandle h, uint32_t attrs) {
    ThMutexGuard lock(gMutex);
    Owner o;
    if (MgErr err = FindOwner(h, &o)) return err;
    if (ReadOnly(o.rec)) return fNoPerm;
    SetRefAttrs(o.ref, attrs);
    MarkChanged(o.rec);
    return noErr;
}

extern "C" MgErr RChanged(UHandle h) {
    ThMutexGuard lock(gMutex);
    Owner o;
    if (MgErr err = FindOwner(h, &o)) return err;
    if (ReadOnly(o.rec)) return fNoPerm;
    SetRefAttrs(o.ref, RefAttrs(o.ref) | kResChanged);
    MarkChanged(o.rec);
    return noErr;
}

extern "C" MgErr RSize(UHandle h, int32_t* size) {
    if (!size) return mgArgErr;
    *size = -1;
    ThMutexGuard lock(gMutex);
    Owner o;
    if (MgErr err = FindOwner(h, &o)) return err;
    if (*h || (RefAttrs(o.ref) & kResChanged)) {
        *size = AZGetHandleSize(h);
        return noErr;
    }
    uint32_t len = 0;
    MgErr err = BlockLength(o.rec, o.ref, &len);  // an empty block: the length in the file
    *size = err ? -1 : static_cast<int32_t>(len);
    return err;
}

extern "C" MgErr RLoad(UHandle h) {
    ThMutexGuard lock(gMutex);
    Owner o;
    return FindOwner(h, &o);
}

extern "C" MgErr RWrite(UHandle h) {
    ThMutexGuard lock(gMutex);
    Owner o;
    if (MgErr err = FindOwner(h, &o)) return err;
    if (!(RefAttrs(o.ref) & kResChanged)) return noErr;
    if (ReadOnly(o.rec) || !o.rec->file) return fNoPerm;
    uint32_t dataAt = HeaderWord(o.rec, offsetof(RsrcHeader, dataOffset));
    uint32_t dataSize = HeaderWord(o.rec, offsetof(RsrcHeader, dataSize));
    uint32_t len = static_cast<uint32_t>(AZGetHandleSize(h));
    // After everything the file holds, so that its map and header on disk
    // stay whole until the write-back replaces the file: the data section
    // grows over the old map, which the write-back drops.
    int64_t pos = static_cast<int64_t>(dataAt) + dataSize;
    if (pos < o.rec->size) pos = o.rec->size;
    MgErr err = WriteBlock(o.rec->file, pos, *h, len);
    if (err) return err;
    SetRefData(o.ref, static_cast<uint32_t>(pos - dataAt));
    SetRefAttrs(o.ref, RefAttrs(o.ref) & ~kResChanged);
    SetHeadWord(o.rec->map, offsetof(RsrcHeader, dataSize), static_cast<uint32_t>(pos - dataAt) + BlockSize(len));
    if (pos + BlockSize(len) > o.rec->size) o.rec->size = static_cast<int32_t>(pos + BlockSize(len));
    return noErr;
}

extern "C" MgErr RRelease(UHandle h) {
    ThMutexGuard lock(gMutex);
    Owner o;
    if (MgErr err = FindOwner(h, &o)) {
        if (err != rNotFound) return err;
        DevAssertSite site(kSource, 2428, kEmptyCtx, 0);
        DevAssert(&site, "Releasing a non-resource");
        return rNotFound;
    }
    if (RefAttrs(o.ref) & kResChanged) {
        DBAssert(kSource, 2437, "RRelease: the resource is changed", kEmptyCtx);
        return mgArgErr;
    }
    ForgetHandle(h);
    AZDisposeHandle(h);
    SetRefHandle(o.ref, nullptr);
    return noErr;
}

extern "C" MgErr RDetach(UHandle h) {
    ThMutexGuard lock(gMutex);
    Owner o;
    if (MgErr err = FindOwner(h, &o)) return err;
    if (RefAttrs(o.ref) & kResChanged) {
        // Its data would be lost: the file has none of it yet.
        DBAssert(kSource, 2477, "RDetach: the resource is changed", kEmptyCtx);
        return mgArgErr;
    }
    ForgetHandle(h);
    SetRefHandle(o.ref, nullptr);
    return noErr;
}

extern "C" MgErr RAdd(UHandle h, RsrcRefnum refnum, ResType type, int32_t id, ConstPStr name) {
    if (!h) return rAddFailed;
    ThMutexGuard lock(gMutex);
    RsrcFileRec* r = Rec(refnum);
    if (!r) return rFNotFound;
    if (ReadOnly(r) || !r->mapHandle) return fNoPerm;
    Owner o;
    MgErr found = FindOwner(h, &o);
    if (found != rNotFound) return found == noErr ? rAddFailed : found;
    MgErr err = AddRef(r->mapHandle, type, id, name, h);
    r->map = *r->mapHandle;
    if (err) return err;
    MarkChanged(r);
    Remember(refnum, type, id, h);
    return noErr;
}

extern "C" MgErr RRemove(UHandle h, RsrcRefnum refnum) {
    if (!h) return rAddFailed;
    ThMutexGuard lock(gMutex);
    RsrcFileRec* r = Rec(refnum);
    if (!r) return rFNotFound;
    if (ReadOnly(r) || !r->mapHandle) return fNoPerm;
    Owner o;
    if (MgErr err = FindOwner(h, &o)) return err;
    if (o.rec != r) return rNotFound;
    if (RefAttrs(o.ref) & kResProtected) return rNotFound;
    ForgetHandle(h);
    RemoveRef(r->mapHandle, o.ref);
    r->map = *r->mapHandle;
    MarkChanged(r);
    return noErr;
}
