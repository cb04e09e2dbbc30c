// Tags (see tag.h).
#include "qvsource/loader/tag.h"

#include <cstring>

#include "mgsource/cbslots.h"
#include "mgsource/exporttab.h"
#include "mgsource/memory.h"
#include "mgsource/mgstring.h"
#include "mgsource/resource.h"
#include "mgsource/threads.h"
#include "qvsource/data/datahooks.h"
#include "qvsource/data/qvvarform.h"
#include "qvsource/data/qvvariant.h"

namespace {

// ---- the installed list ----

ThMutex* gKpzMutex = nullptr;  // made once, on the first install
// One block: a header, then its count of entries. Each entry owns its name handle, so names are
// freed before the block shrinks or goes.
UHandle gKpzList = nullptr;

constexpr int32_t kKpzHead = sizeof(KpzTagListHeader);
constexpr int32_t kKpzEntry = sizeof(KpzTagEntry);

KpzTagListHeader* Head(UHandle h) { return reinterpret_cast<KpzTagListHeader*>(*h); }
// Points into the handle's block without a range check; fetch it again after a resize instead of
// keeping it.
KpzTagEntry* Entry(UHandle h, int32_t i) { return reinterpret_cast<KpzTagEntry*>(*h + kKpzHead + kKpzEntry * i); }

// A null source gives null just as a failed allocation does, so callers that allow null names must
// check the source too. A negative count is copied as empty: cnt -1 makes a 4-byte handle with cnt
// 0.
LStrHandle CopyLStr(LStrHandle src) {
    if (!src || !*src) return nullptr;
    int32_t n = (*src)->cnt < 0 ? 0 : (*src)->cnt;
    UHandle h = DSNewHandle(4 + n);
    if (!h) return nullptr;
    memcpy(*h, *src, static_cast<size_t>(4 + n));
    reinterpret_cast<LStr*>(*h)->cnt = n;
    return reinterpret_cast<LStrHandle>(h);
}
void FreeLStr(LStrHandle s) {
    if (s) DSDisposeHandle(reinterpret_cast<UHandle>(s));
}
int32_t LenOf(LStrHandle s) { return s && *s && (*s)->cnt > 0 ? (*s)->cnt : 0; }

// ---- a VI's entries ----

struct TagEntry {
    LStrHandle name;
    uint32_t flags;
    QvVariant* value;
};

// Compares exact bytes, so "Abc" and "abc" are two tags of a VI, whereas IsKpzTag ignores case.
// Null and empty names count as equal here.
bool SameName(LStrHandle a, LStrHandle b) {
    int32_t n = LenOf(a);
    return n == LenOf(b) && (n == 0 || memcmp((*a)->str, (*b)->str, static_cast<size_t>(n)) == 0);
}

// The list stores pointers, not the entries themselves, so an entry stays at its address when the
// list changes. The index must be in range.
TagEntry* EntryAt(GenericList l, int32_t i) {
    TagEntry* e;
    memcpy(&e, GenericListEltPtr(l, sizeof(TagEntry*), i), sizeof e);
    return e;
}

// Disposes the name and value with the entry, and copes with a half-built one. A caller that keeps
// the value must null the field first, as Remove does.
void FreeEntry(TagEntry* e) {
    FreeLStr(e->name);
    if (e->value) DisposeQvVariant(e->value);
    AZDisposePtr(e);
}

uint32_t BE32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

// The member store: a list of member records, each a pointer to its list.
GenericList* Members(Instrument* v) { return reinterpret_cast<GenericList*>(&v->memberTags); }

}  // namespace

// ---- the installed list ----

extern "C" MgErr InstallKpzTagList(UHandle source) {
    // The acquire load pairs with the release store below, so a thread that sees the pointer also
    // sees a finished mutex.
    if (!__atomic_load_n(&gKpzMutex, __ATOMIC_ACQUIRE)) {
        ThMutex* m = nullptr;
        if (ThMutexCreate(&m, "KpzTagList") != noErr || !m) return mFullErr;
        __atomic_store_n(&gKpzMutex, m, __ATOMIC_RELEASE);
    }
    int32_t n = 0;
    if (source && *source) {
        int32_t size = AZGetHandleSize(source);
        if (size < kKpzHead) return mgArgErr;
        n = static_cast<int32_t>(Head(source)->count);
        // The sum is done in 64 bits so that a huge count cannot wrap and pass. All checks come
        // before the list is touched, so a bad source leaves the installed names as they were.
        if (n < 0 || int64_t{kKpzHead} + int64_t{n} * kKpzEntry > size) return mgArgErr;
    }
    int32_t bytes = source ? kKpzHead + n * kKpzEntry : 30;
    ThMutexGuard guard(gKpzMutex);
    if (!gKpzList) {
        gKpzList = AZNewHClr(bytes);
        if (!gKpzList) return mFullErr;
    } else {
        int32_t old = static_cast<int32_t>(Head(gKpzList)->count);
        // Names past the new count are freed now, since shrinking the block would lose their
        // handles.
        for (int32_t i = n; i < old; ++i) {
            FreeLStr(Entry(gKpzList, i)->name);
            Entry(gKpzList, i)->name = nullptr;
        }
        if (old != n) {
            if (MgErr err = AZSetHandleSize(gKpzList, bytes)) {
                // After a failed resize the whole list is given up: the names not freed above go
                // first, then the block, and IsKpzTag answers 0 until the next install.
                for (int32_t i = 0; i < n && i < old; ++i) FreeLStr(Entry(gKpzList, i)->name);
                AZDisposeHandle(gKpzList);
                gKpzList = nullptr;
                return err;
            }
            // Added entries must start cleared, because the copy loop frees each entry's previous
            // name. Growing from 2 to 5 clears entries 2, 3 and 4.
            if (n > old) memset(*gKpzList + kKpzHead + kKpzEntry * old, 0, static_cast<size_t>(kKpzEntry * (n - old)));
        }
    }
    Head(gKpzList)->count = static_cast<uint32_t>(n);
    MgErr err = noErr;
    for (int32_t i = 0; i < n; ++i) {
        KpzTagEntry* e = Entry(gKpzList, i);
        const KpzTagEntry* s = Entry(source, i);
        memcpy(e->flags, s->flags, 2);
        e->word4 = e->word8 = 0xFFFFFFFF;
        FreeLStr(e->name);
        e->name = CopyLStr(s->name);
        // A failed copy does not stop the loop: that entry keeps a null name, the others are still
        // installed, and mFullErr is returned at the end.
        if (s->name && !e->name) err = mFullErr;
    }
    Head(gKpzList)->installed = 1;
    return err;
}

extern "C" int32_t IsKpzTag(LStrHandle name) {
    ThMutex* m = __atomic_load_n(&gKpzMutex, __ATOMIC_ACQUIRE);
    if (!m) return 0;
    ThMutexGuard guard(m);
    if (!gKpzList) return 0;
    int32_t n = static_cast<int32_t>(Head(gKpzList)->count);
    int32_t len = LenOf(name);
    for (int32_t i = 0; i < n; ++i) {
        LStrHandle e = Entry(gKpzList, i)->name;
        // A null name matches only an entry whose name is null, never an empty one.
        if (!name || !e) {
            if (!name && !e) return 1;
            continue;
        }
        if (LenOf(e) != len) continue;
        // Two empty names match here, before len - 1 below could point in front of the text.
        if (len == 0) return 1;
        // Installed names tend to share their beginnings: the last byte
        // first turns most of them away at once.
        const uint8_t* a = (*e)->str;
        const uint8_t* b = (*name)->str;
        if (!StrNCaseEqual(reinterpret_cast<ConstCStr>(a + len - 1), reinterpret_cast<ConstCStr>(b + len - 1), 1))
            continue;
        if (StrNCaseEqual(reinterpret_cast<ConstCStr>(a), reinterpret_cast<ConstCStr>(b), len)) return 1;
    }
    return 0;
}

void DisposeKpzTagList() {
    // Swapping in null makes later lookups answer 0 and lets a later install create a new mutex.
    ThMutex* m = __atomic_exchange_n(&gKpzMutex, nullptr, __ATOMIC_ACQ_REL);
    if (gKpzList) {
        int32_t n = static_cast<int32_t>(Head(gKpzList)->count);
        for (int32_t i = 0; i < n; ++i) FreeLStr(Entry(gKpzList, i)->name);
        AZDisposeHandle(gKpzList);
        gKpzList = nullptr;
    }
    if (m) ThMutexDestroy(m);
}

// ---- VITagList ----

int32_t VITagList::Find(LStrHandle name) const {
    int32_t n = Count();
    for (int32_t i = 0; i < n; ++i)
        if (SameName(EntryAt(list, i)->name, name)) return i;
    return -1;
}

int32_t VITagList::Count() const { return list ? GenericListNElts(list, sizeof(TagEntry*)) : 0; }

// Adds or replaces a tag, copying name and value. Failure while adding throws VITagError, but
// failure while replacing is returned, so callers must handle both. Null flags mean 0 for a new
// tag and no change for an existing one.
MgErr VITagList::Set(LStrHandle name, const uint32_t* flags, const QvVariant* value, QvVariant** oldValue) {
    int32_t at = Find(name);
    if (at < 0) {
        if (!list && !(list = GenericListNew(4, sizeof(TagEntry*)))) throw VITagError{mFullErr};
        TagEntry* e = reinterpret_cast<TagEntry*>(AZNewPClr(sizeof(TagEntry)));
        if (!e) throw VITagError{mFullErr};
        e->flags = flags ? *flags : 0;
        e->name = CopyLStr(name);
        if (!e->name) {
            FreeEntry(e);
            throw VITagError{mFullErr};
        }
        if (MgErr err = value ? CopyQvVariant(value, &e->value) : noErr) {
            FreeEntry(e);
            throw VITagError{err};
        }
        // Inserted at the end, and only once complete, so a failure never leaves a partial entry
        // in the list.
        if (GenericListInsert(list, &e, sizeof e, 4, Count()) < 0) {
            FreeEntry(e);
            throw VITagError{mFullErr};
        }
        if (oldValue) *oldValue = nullptr;
        return noErr;
    }
    TagEntry* e = EntryAt(list, at);
    QvVariant* old = e->value;
    // The old value is set aside until the copy succeeds; on failure it is put back and the flags
    // are not yet touched, so the tag is unchanged.
    e->value = nullptr;
    if (MgErr err = value ? CopyQvVariant(value, &e->value) : noErr) {
        if (e->value) DisposeQvVariant(e->value);
        e->value = old;
        return err;
    }
    if (flags) e->flags = *flags;
    if (oldValue) {
        *oldValue = old;
    } else if (old) {
        DisposeQvVariant(old);
    }
    return noErr;
}

Bool32 VITagList::SetFlags(LStrHandle name, uint32_t flags) {
    int32_t at = Find(name);
    if (at < 0) return 0;
    EntryAt(list, at)->flags = flags;
    return 1;
}

// A missing tag is not an error: found is 0, the result noErr, and flags and value are left
// unwritten. The value handed out is a copy the caller must dispose.
MgErr VITagList::Get(LStrHandle name, Bool32* found, uint32_t* flags, QvVariant** value) const {
    int32_t at = Find(name);
    if (found) *found = at >= 0;
    if (at < 0) return noErr;
    const TagEntry* e = EntryAt(list, at);
    if (flags) *flags = e->flags;
    if (!value) return noErr;
    *value = nullptr;
    return e->value ? CopyQvVariant(e->value, value) : noErr;
}

Bool32 VITagList::Remove(LStrHandle name, uint32_t* flags, QvVariant** value) {
    int32_t at = Find(name);
    if (at < 0) return 0;
    TagEntry* e = EntryAt(list, at);
    GenericListDelete(list, nullptr, sizeof(TagEntry*), at);
    if (flags) *flags = e->flags;
    if (value) {
        *value = e->value;
        // The caller now owns the value; without this null, FreeEntry would dispose it as well.
        e->value = nullptr;
    }
    FreeEntry(e);
    return 1;
}

// Nulling the list makes a second call return 0 and lets Set start a new list.
int32_t VITagList::Clear() {
    int32_t n = Count();
    for (int32_t i = 0; i < n; ++i) FreeEntry(EntryAt(list, i));
    if (list) GenericListDispose(list);
    list = nullptr;
    return n;
}

// Reads a count, then for each tag a name length, name, value length and flattened value, all
// numbers big-endian. One tag "ab" with a 6-byte value takes 4 + 4 + 2 + 4 + 6 = 20 bytes. Cursor
// and remaining are updated on failure too, and tags already read stay in the list.
MgErr VITagList::ReadSaved(const uint8_t** cursor, int32_t* remaining, uint32_t flags) {
    const uint8_t* p = *cursor;
    int64_t left = *remaining;
    auto word = [&](uint32_t* out) {
        if (left < 4) return false;
        *out = BE32(p);
        p += 4;
        left -= 4;
        return true;
    };
    MgErr err = noErr;
    uint32_t count;
    if (!word(&count)) err = 3;
    for (uint32_t k = 0; err == noErr && k < count; ++k) {
        uint32_t n, len;
        // left is 64-bit, so a length of 0xFFFFFFFF compares as a large number, not as -1, and is
        // refused.
        if (!word(&n) || n == 0 || n > left) {
            err = 3;
            break;
        }
        UHandle name = DSNewHandle(static_cast<int32_t>(4 + n));
        if (!name) {
            err = mFullErr;
            break;
        }
        reinterpret_cast<LStr*>(*name)->cnt = static_cast<int32_t>(n);
        memcpy(*name + 4, p, n);
        p += n;
        left -= n;
        if (!word(&len) || len > left) {
            DSDisposeHandle(name);
            err = 3;
            break;
        }
        QvVariant* v = nullptr;
        int32_t used = UnflattenQvVariant(p, &v, static_cast<int32_t>(len), 0);
        if (used < 0 || static_cast<uint32_t>(used) > len) {
            if (v) DisposeQvVariant(v);
            DSDisposeHandle(name);
            err = 3;
            break;
        }
        try {
            uint32_t f = flags;
            // Set keeps copies, so name and v are released below whether it returns or throws.
            err = Set(reinterpret_cast<LStrHandle>(name), &f, v, nullptr);
        } catch (const VITagError& e) {
            err = e.err;
        }
        if (v) DisposeQvVariant(v);
        DSDisposeHandle(name);
        // Advances by the stored length, not by used: with len 12 and used 8, the next tag still
        // starts 12 bytes on.
        p += len;
        left -= len;
    }
    *cursor = p;
    *remaining = static_cast<int32_t>(left);
    return err;
}

// ---- the record's stores ----

int32_t SetFlagsInMembers(VIHandle vi, LStrHandle name, uint32_t flags) {
    // Changes only member lists that already hold the tag and returns how many did; none gains a
    // new tag.
    GenericList m = *Members(*vi);
    int32_t n = m ? GenericListNElts(m, sizeof(VITagList*)) : 0, found = 0;
    for (int32_t i = 0; i < n; ++i) {
        VITagList* l;
        memcpy(&l, GenericListEltPtr(m, sizeof l, i), sizeof l);
        if (l && l->SetFlags(name, flags)) ++found;
    }
    return found;
}

void DisposeVITags(VIHandle vi) {
    if (!vi || !*vi) return;
    VITagsOf(*vi)->Clear();
    GenericList m = *Members(*vi);
    if (!m) return;
    int32_t n = GenericListNElts(m, sizeof(VITagList*));
    for (int32_t i = 0; i < n; ++i) {
        VITagList* l;
        memcpy(&l, GenericListEltPtr(m, sizeof l, i), sizeof l);
        if (!l) continue;
        // AZDisposePtr frees just the list record, so its entries have to be cleared first.
        l->Clear();
        AZDisposePtr(l);
    }
    GenericListDispose(m);
    *Members(*vi) = nullptr;
}

// Turns a little-endian count around in place. Bytes 05 00 00 00 read big-endian as 0x05000000,
// too large, and little-endian as 5, so they become 00 00 00 05. A count below 0x10000 as it
// stands, or large both ways, is left alone.
void FixOldTagCount(uint8_t* data, int32_t size) {
    if (size < 4) return;
    uint32_t be = BE32(data);
    if (be < 0x10000) return;
    uint32_t le;
    memcpy(&le, data, 4);
    if (le > 65535) return;
    data[0] = static_cast<uint8_t>(le >> 24);
    data[1] = static_cast<uint8_t>(le >> 16);
    data[2] = static_cast<uint8_t>(le >> 8);
    data[3] = static_cast<uint8_t>(le);
}

MgErr LoadVITags(VIHandle vi) {
    if (!vi || !*vi || !(*vi)->rsrcFile) return noErr;
    UHandle h = nullptr;
    if (RGet((*vi)->rsrcFile, MemTag("VITS"), (*vi)->rsrcId, &h) != noErr || !h) return noErr;
    // One the file's map marks changed stays the file's: a copy is read.
    uint32_t attrs = 0;
    if (RGetAttrs(h, &attrs) == noErr && (attrs & kResChanged)) {
        UHandle copy = AZNewHandle(AZGetHandleSize(h));
        if (!copy) return mFullErr;
        memcpy(*copy, *h, static_cast<size_t>(AZGetHandleSize(copy)));
        h = copy;
    } else {
        // Detached, the handle is this function's to alter in place and dispose.
        RDetach(h);
    }
    int32_t size = AZGetHandleSize(h);
    // Must run before ReadSaved, which would take a reversed 5 for 83,886,080 tags and fail when
    // the data ran out.
    if ((*vi)->version < 0x6106009) FixOldTagCount(*h, size);
    VITagList* tags = VITagsOf(*vi);
    const uint8_t* cursor = *h;
    int32_t remaining = size;
    MgErr err = tags->ReadSaved(&cursor, &remaining, 0);
    AZDisposeHandle(h);
    return err;
}

// ---- exports ----

namespace {
const ExportEntry kEntries[] = {
    {"InstallKpzTagList", RoutineOf(InstallKpzTagList)},
};
}  // namespace

extern const ExportSection kTagExports = {kEntries, static_cast<int32_t>(sizeof kEntries / sizeof kEntries[0])};
