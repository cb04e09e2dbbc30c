// The link-information reader (LinkLoadInfo, LinkFromLinkInfo) and the
// renaming of a stream's first owner (LinkInfoSetName). A stream comes from
// a file: it is walked whole, every length checked in 64 bits against the
// bytes there, before a record is made; a refused stream makes nothing.
// The reading then runs over a private copy, so that what the load methods
// do (loading other VIs, moving handles) cannot change what is read.
#include <cstring>
#include <unordered_map>
#include <vector>

#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "mgsource/pathmgr.h"
#include "qvsource/data/standard.h"
#include "qvsource/data/tdvalidate.h"
#include "qvsource/data/typemutation.h"
#include "qvsource/loader/linker.h"
#include "qvsource/loader/linkerint.h"
#include "qvsource/loader/objlist.h"

namespace {

constexpr char kSrc[] = "linker";
constexpr int32_t kObjectTag = 6;
constexpr uint16_t kOwnerTag = 1, kEntryTag = 2, kEndTag = 3;
constexpr uint32_t kMaxTypeWords = 32766;  // a size word of 2m + 2 still fits 16 bits
constexpr int32_t kIdentityBytes = 12;

// A bounded big-endian cursor.
struct Cursor {
    const uint8_t* b;
    int64_t len;
    int64_t pos = 0;

    bool Has(int64_t n) const { return n >= 0 && pos + n <= len; }
    uint16_t U16() {
        uint16_t v = static_cast<uint16_t>(b[pos] << 8 | b[pos + 1]);
        pos += 2;
        return v;
    }
    uint32_t U32() {
        uint32_t v = static_cast<uint32_t>(b[pos]) << 24 | b[pos + 1] << 16 | b[pos + 2] << 8 | b[pos + 3];
        pos += 4;
        return v;
    }
    uint32_t Code() {
        uint32_t v;
        memcpy(&v, b + pos, 4);
        pos += 4;
        return v;
    }
    // A short string padded to an even count of bytes: its address, or null
    // when it does not fit.
    ConstPStr Name() {
        if (!Has(1)) return nullptr;
        int64_t n = (b[pos] + 2) & ~1;
        if (!Has(n)) return nullptr;
        ConstPStr s = b + pos;
        pos += n;
        return s;
    }
};

bool HasWords(uint16_t cls) { return cls == kLinkQVIN || cls == kLinkQVCC; }

// The entry's type descriptor as the linker rebuilds it: a big-endian size
// word of 2m + 2, then the m words. Null when out of memory.
uint8_t* RebuildType(const uint8_t* words, uint32_t m, int32_t* size) {
    *size = static_cast<int32_t>(2 * m + 2);
    uint8_t* td = AZNewPtr(*size);
    if (!td) return nullptr;
    td[0] = static_cast<uint8_t>(*size >> 8);
    td[1] = static_cast<uint8_t>(*size);
    memcpy(td + 2, words, 2 * m);
    return td;
}

enum class Verdict { Ok, Malformed, Memory };

// Walks the whole stream: the verdict, and each fault's place in *why.
Verdict CheckStream(const uint8_t* bytes, int64_t len, const char** why) {
    Cursor c{bytes, len};
    uint32_t version = GetMutationVersion();
    auto bad = [&](const char* w) {
        *why = w;
        return Verdict::Malformed;
    };
    for (bool first = true;; first = false) {
        if (c.pos == len) return Verdict::Ok;
        if (!c.Has(2)) return bad("a cut owner tag");
        if (c.U16() != kOwnerTag) {
            if (first) return bad("the stream does not start with tag 1");
            return Verdict::Ok;
        }
        if (!c.Has(4)) return bad("a cut owner class");
        uint16_t ocls = LinkClassIndex(c.Code());
        if (ocls >= kLinkClassCount) return bad("an unknown owner class");
        if (!c.Name()) return bad("a cut owner name");
        if (!c.Has(2)) return bad("a cut word count");
        uint32_t n = c.U16();
        if (n && !HasWords(ocls)) return bad("skipped words on an owner of another class than QVIN or QVCC");
        if (!c.Has(2 * int64_t{n})) return bad("cut skipped words");
        c.pos += 2 * n;
        if (!c.Has(4)) return bad("a cut entry count");
        uint32_t count = c.U32();
        for (uint32_t k = 0; k < count; ++k) {
            if (!c.Has(2)) return bad("a cut entry tag");
            if (c.U16() != kEntryTag) return bad("an entry without tag 2 (the entry count is wrong)");
            if (!c.Has(4)) return bad("a cut target class");
            if (LinkClassIndex(c.Code()) >= kLinkClassCount) return bad("an unknown target class");
            if (!c.Name()) return bad("a cut target name");
            if (!c.Has(4)) return bad("a cut place count");
            int64_t p = c.U32();
            if (!c.Has(4 * p)) return bad("cut places");
            c.pos += 4 * p;
            if (!c.Has(2)) return bad("a cut type length");
            uint32_t m = c.U16();
            if (m > kMaxTypeWords) return bad("a type of more than 32766 words");
            if (!c.Has(2 * int64_t{m})) return bad("a cut type");
            if (m) {
                int32_t size;
                uint8_t* td = RebuildType(c.b + c.pos, m, &size);
                if (!td) return Verdict::Memory;
                MgErr err = TDValidate(td, size, kTDStandardOrder, version, 0);
                AZDisposePtr(td);
                if (err == mFullErr) return Verdict::Memory;
                if (err) return bad("a type that does not hold together");
                c.pos += 2 * m;
            }
            Path path = nullptr;
            int32_t left = static_cast<int32_t>(len - c.pos);
            bool fullBefore = MemGetFull(nullptr) != 0;
            int32_t used = FUnFlattenPathEx(c.b + c.pos, &path, left, 1);
            if (path) FDisposePath(path);
            if (used < 0 || used > left) {
                // The reader fails the same way for a bad path and for no memory.
                if (!fullBefore && MemGetFull(nullptr)) return Verdict::Memory;
                return bad("a bad path");
            }
            c.pos += used;
            if (c.pos % 2) {
                if (!c.Has(1)) return bad("a cut pad byte");
                ++c.pos;
            }
            if (ocls != kLinkQVSB) {
                if (!c.Has(kIdentityBytes)) return bad("cut identity words");
                c.pos += kIdentityBytes;
            }
        }
        if (!c.Has(2)) return bad("a cut tag 3");
        if (c.U16() != kEndTag) return bad("an owner block without tag 3 (the entry count is wrong)");
    }
}

// Values by key: a few kept in a row and searched there, more in a hash
// map (most owners have a few references of a few places each).
class SmallIndex {
  public:
    uint32_t Find(uint64_t key) const {
        if (!map_.empty()) {
            auto it = map_.find(key);
            return it == map_.end() ? 0 : it->second;
        }
        for (int32_t i = 0; i < n_; ++i)
            if (keys_[i] == key) return values_[i];
        return 0;
    }
    void Put(uint64_t key, uint32_t value) {
        if (map_.empty()) {
            for (int32_t i = 0; i < n_; ++i)
                if (keys_[i] == key) {
                    values_[i] = value;
                    return;
                }
            if (n_ < kFew) {
                keys_[n_] = key;
                values_[n_++] = value;
                return;
            }
            for (int32_t i = 0; i < n_; ++i) map_[keys_[i]] = values_[i];
        }
        map_[key] = value;
    }
    void Clear() {
        n_ = 0;
        map_.clear();
    }

  private:
    static constexpr int32_t kFew = 16;
    uint64_t keys_[kFew];
    uint32_t values_[kFew];
    int32_t n_ = 0;
    std::unordered_map<uint64_t, uint32_t> map_;
};

// The reading of a checked stream.
struct Reader {
    uint32_t owner;
    Path base;
    Cursor c;
    int32_t result = 1;
    int32_t out = kLinkInfoOk;
    bool stop = false;
    std::vector<int32_t>* owners;
    // The current owner block's references by name and class, and the last
    // one attached: a stream of many entries is read in linear time.
    SmallIndex made = {};
    int32_t lastOwned = 0;

    static uint64_t Key(const LinkName* name, uint32_t cls) {
        return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(name)) << 8 | cls;
    }

    // Whether the public made for this owner block still stands.
    bool OwnerStands(int32_t pub, LinkName* name, uint16_t cls) const {
        const LinkRecord* r = LinkRec(pub);
        return LinkRecIsPublic(r) && r->name == name && LinkRecClass(r) == cls && r->object == owner;
    }

    // The reference this owner block made for that name and class, or 0.
    int32_t OwnedRef(int32_t pub, const LinkName* name, uint32_t cls) {
        uint64_t key = Key(name, cls);
        int32_t ref = static_cast<int32_t>(made.Find(key));
        if (!ref) return 0;
        const LinkRecord* r = LinkRec(ref);
        if (LinkRecIsRef(r) && LinkOwnerOf(ref) == pub && r->name == name && LinkRecClass(r) == cls) return ref;
        made.Put(key, 0);  // a load method took it out
        return 0;
    }

    // Adds the entry's places the reference lacks; a bound reference gets
    // each new place patched at once.
    bool MergePlaces(int32_t ref, const uint8_t* places, uint32_t p) {
        uint32_t list = LinkRec(ref)->list;
        if (OHListReserve(LinkListHeap(), &list, OHListAt(LinkListHeap(), list)->count + static_cast<int32_t>(p)))
            return false;
        LinkRec(ref)->list = list;
        const ObjListHead* had = OHListAt(LinkListHeap(), list);
        SmallIndex present;
        for (int32_t i = 0; i < had->count; ++i) present.Put(had->items[i], 1);
        for (uint32_t i = 0; i < p; ++i) {
            Cursor pc{places + 4 * i, 4};
            uint32_t place = pc.U32();
            list = LinkRec(ref)->list;
            if (present.Find(place)) continue;
            present.Put(place, 1);
            OHListInsert(LinkListHeap(), &list, place, 0x7FFFFFFF);  // room was reserved
            LinkRec(ref)->list = list;
            if (!(LinkRec(ref)->flags & kLinkUnresolved))
                LinkPatchEverywhere(LinkRec(ref)->chain, ref, OHListAt(LinkListHeap(), list)->count - 1);
        }
        return true;
    }

    // The entry's new reference, attached to the owner and waiting at the
    // tail of its bucket; 0 when out of memory (nothing kept).
    int32_t NewEntryRef(int32_t pub, HeldLinkName& target, uint16_t cls, const uint8_t* places, uint32_t p,
                        const uint8_t* words, uint32_t m, Path* path) {
        uint32_t list = OHListNew(LinkListHeap(), static_cast<int32_t>(p));
        if (!list) return 0;
        SmallIndex present;
        for (uint32_t i = 0; i < p; ++i) {
            Cursor pc{places + 4 * i, 4};
            uint32_t place = pc.U32();
            if (present.Find(place)) continue;
            present.Put(place, 1);
            OHListInsert(LinkListHeap(), &list, place, 0x7FFFFFFF);
        }
        uint32_t type = 0;
        if (m) {
            int32_t size;
            uint8_t* td = RebuildType(words, m, &size);
            type = td ? OHNewObject(LinkNameHeap(), size, kObjectTag) : 0;
            if (type) {
                TD* cell = reinterpret_cast<TD*>(reinterpret_cast<uint8_t*>(*LinkNameHeap()) + type);
                memcpy(cell, td, static_cast<size_t>(size));
                uint32_t v = GetMutationVersion();
                TDStandardizeMutate(cell, 0, VersionBefore4502005(v), VersionNeedsTDFixup(v));
            }
            if (td) AZDisposePtr(td);
            if (!type) {
                OHDisposeObject(LinkListHeap(), list);
                return 0;
            }
        }
        int32_t ref = LinkNewRef(cls, target.get(), list, type, *path);
        if (!ref) {
            OHDisposeObject(LinkListHeap(), list);
            if (type) OHDisposeObject(LinkNameHeap(), type);
            return 0;
        }
        *path = nullptr;  // the reference's now
        LinkAttachRefAfter(pub, ref, lastOwned);
        lastOwned = ref;
        made.Put(Key(target.get(), cls), static_cast<uint32_t>(ref));
        LinkBucketInsert(target.bucket(), ref, 0);
        return ref;
    }

    // A private copy of the reference's type cell for a load method (the
    // heap may move while it runs), or null.
    static uint8_t* TypeCopy(int32_t ref, bool* memory) {
        const TD* t = LinkRecType(LinkRec(ref));
        *memory = false;
        if (!t) return nullptr;
        uint8_t* copy = AZNewPtr(TDSize(t));
        if (!copy) {
            *memory = true;
            return nullptr;
        }
        memcpy(copy, LinkRecType(LinkRec(ref)), static_cast<size_t>(TDSize(t)));
        return copy;
    }

    // One reference entry of the owner block of `pub`; false when reading
    // ends here (result and out say why).
    bool Entry(int32_t& pub, LinkName* ownerName, uint16_t ocls, uint32_t ownerCode) {
        c.pos += 2;  // tag 2
        uint16_t tcls = LinkClassIndex(c.Code());
        ConstPStr tname = c.Name();
        uint32_t p = c.U32();
        const uint8_t* places = c.b + c.pos;
        c.pos += 4 * int64_t{p};
        uint32_t m = c.U16();
        const uint8_t* words = c.b + c.pos;
        c.pos += 2 * int64_t{m};
        HeldLinkName target(tname);
        if (!target) return Memory();
        Path path = nullptr;
        bool hadPath = false;
        int32_t ref = OwnedRef(pub, target.get(), tcls);
        int32_t left = static_cast<int32_t>(c.len - c.pos);
        // A duplicate's path is read the way the check read it (into a
        // path, not only measured): the old form's reader measures a
        // length word past the bytes differently from how it reads one.
        Path unused = nullptr;
        int32_t used = FUnFlattenPathEx(c.b + c.pos, ref ? &unused : &path, left, 1);
        if (unused) FDisposePath(unused);
        if (used > left) return Memory();  // the path was read once already: only memory fails now
        c.pos += used;
        if (c.pos % 2) ++c.pos;
        if (ocls != kLinkQVSB) c.pos += kIdentityBytes;
        if (ref) {
            // A duplicate entry: its places join the reference, its type and
            // path are dropped.
            uint8_t text[] = "\x1BPurging redundant reference";
            WAlert(text, 0);
            if (!MergePlaces(ref, places, p)) return Memory();
        } else {
            hadPath = path != nullptr;
            ref = NewEntryRef(pub, target, tcls, places, p, words, m, &path);
            if (path) FDisposePath(path);
            if (!ref) return Memory();
        }
        int32_t t = LinkFindTarget(target.bucket(), tcls, target.get());
        bool hadPublic = t != 0;
        if (!t && !stop) {
            bool memory;
            uint8_t* td = TypeCopy(ref, &memory);
            if (memory) return Memory();
            Path refPath = reinterpret_cast<Path>(LinkRec(ref)->extra);
            result = LinkClassAt(tcls)->load(target.get()->name, base, refPath, ownerCode, td, 0);
            if (td) AZDisposePtr(td);
            // The load may have unlinked this owner (a VI of its name that
            // failed), taking the reference with it.
            if (!OwnerStands(pub, ownerName, ocls)) {
                result = 0;
                pub = 0;
                return false;
            }
            ref = OwnedRef(pub, target.get(), tcls);
            if (!ref) return true;
            if (result == 1 || result == 2 || result == 6) t = LinkFindTarget(target.bucket(), tcls, target.get());
        }
        if (!stop && hadPublic && hadPath) result = 1;
        if (t)
            LinkResolve(target.bucket(), t);
        else if (LinkRec(ref)->flags & kLinkUnresolved)
            LinkClassAt(tcls)->unpatch(ref, -1);
        if (result == 5) return false;
        if (result == 6) stop = true;
        return true;
    }

    bool Memory() {
        out = kLinkInfoMemory;
        result = 0;
        return false;
    }

    // One owner block; false when reading ends.
    bool Owner() {
        c.pos += 2;  // tag 1
        uint32_t ownerCode = c.Code();
        uint16_t ocls = LinkClassIndex(ownerCode);
        ConstPStr oname = c.Name();
        uint32_t n = c.U16();
        c.pos += 2 * n;
        uint32_t count = c.U32();
        HeldLinkName name(oname);
        if (!name) return Memory();
        if (LinkFindPublicExact(name.bucket(), ocls, name.get())) {
            DevAssertSite site(kSrc, __LINE__, kEmptyCtx, 0);
            DevAssert(&site, "LinkLoadInfo: the owner is public already");
            out = kLinkInfoOwnerPublic;
            result = 0;
            return false;
        }
        int32_t pub = LinkNewPublic(name.bucket(), ocls, owner, name.get(), nullptr, reinterpret_cast<uint32_t>(base));
        if (!pub) return Memory();
        if (LinkClassAt(ocls)->flags & kLinkKeepsClones) {
            uint32_t clones = OHListNew(LinkListHeap(), 0);
            if (!clones) {
                LinkBucketRemove(name.bucket(), pub);
                LinkRecDispose(pub);
                return Memory();
            }
            LinkRec(pub)->list = clones;
        }
        if (owners) owners->push_back(pub);
        made.Clear();
        lastOwned = 0;
        bool go = true;
        for (uint32_t k = 0; k < count && go; ++k) go = Entry(pub, name.get(), ocls, ownerCode);
        if (go) c.pos += 2;  // tag 3
        if (pub) LinkResolve(name.bucket(), pub);
        return go;
    }

    void Run() {
        while (c.pos + 2 <= c.len && c.b[c.pos] == 0 && c.b[c.pos + 1] == kOwnerTag)
            if (!Owner()) return;
    }
};

int32_t LoadInfo(uint32_t owner, UHandle info, Path base, int32_t* out, std::vector<int32_t>* owners) {
    int32_t dummy;
    if (!out) out = &dummy;
    *out = kLinkInfoOk;
    const char* why = nullptr;
    int64_t len = info && *info ? AZGetHandleSize(info) : -1;
    Verdict v = len < 0 ? (why = "no stream", Verdict::Malformed) : CheckStream(*info, len, &why);
    if (v == Verdict::Memory) {
        *out = kLinkInfoMemory;
        return 0;
    }
    if (v == Verdict::Malformed) {
        DevAssertSite site(kSrc, __LINE__, kEmptyCtx, 0);
        DevAssert(&site, "LinkLoadInfo: refused stream: %s", why);
        *out = kLinkInfoMalformed;
        return 0;
    }
    uint8_t* copy = AZNewPtr(static_cast<int32_t>(len ? len : 1));
    if (!copy) {
        *out = kLinkInfoMemory;
        return 0;
    }
    memcpy(copy, *info, static_cast<size_t>(len));
    Reader r{owner, base, Cursor{copy, len}, 1, kLinkInfoOk, false, owners};
    r.Run();
    AZDisposePtr(copy);
    *out = r.out;
    return r.out == kLinkInfoOk ? r.result : 0;
}

}  // namespace

int32_t LinkLoadInfo(uint32_t owner, UHandle info, Path base, int32_t* out) {
    LinkOnMainThread("LinkLoadInfo");
    return LoadInfo(owner, info, base, out, nullptr);
}

int32_t LinkFromLinkInfo(uint32_t owner, UHandle info, Path base, int32_t* out) {
    LinkOnMainThread("LinkFromLinkInfo");
    int32_t why;
    std::vector<int32_t> owners;
    int32_t r = LoadInfo(owner, info, base, &why, &owners);
    if (out) *out = why;
    if (why != kLinkInfoOk || r == 5) return 0;
    for (int32_t pub : owners) {
        if (!LinkRecIsPublic(LinkRec(pub))) return 0;
        for (int32_t i = LinkRec(pub)->owned; i; i = LinkRec(i)->owned)
            if (LinkRec(i)->flags & kLinkUnresolved) return 0;
    }
    return r == 2 ? 2 : 1;
}

MgErr LinkInfoSetName(UHandle info, ConstPStr name) {
    if (!info || !*info || !name) return mgArgErr;
    int32_t len = AZGetHandleSize(info);
    constexpr int32_t at = 6;  // after the owner's tag and class
    if (len < at + 1 || (*info)[0] != 0 || (*info)[1] != kOwnerTag) return mgArgErr;
    int32_t oldSize = ((*info)[at] + 2) & ~1;
    int32_t newSize = (name[0] + 2) & ~1;
    if (at + oldSize > len) return mgArgErr;
    int32_t tail = len - at - oldSize;
    if (newSize > oldSize) {
        if (MgErr err = AZSetHandleSize(info, len + newSize - oldSize)) return err;
    }
    uint8_t* b = *info;
    memmove(b + at + newSize, b + at + oldSize, static_cast<size_t>(tail));
    memcpy(b + at, name, static_cast<size_t>(name[0]) + 1);
    if (newSize > name[0] + 1) b[at + newSize - 1] = 0;
    if (newSize < oldSize) AZSetHandleSize(info, len + newSize - oldSize);
    return noErr;
}
