// The linker's records and their connections (see linker.h): the record
// table and its free records, the record buckets, making publics and
// references, binding, resolving and unlinking, and LinkAddRef.
#include "qvsource/loader/linker.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "mgsource/pathmgr.h"
#include "qvsource/loader/initlink_seam.h"
#include "qvsource/loader/linkerint.h"
#include "qvsource/loader/linkmethods.h"
#include "qvsource/loader/objlist.h"

// Keeps the graph of links between named things and their users as indexed records in one movable
// table. A new public goes to the front of its name's bucket and is then resolved: waiting
// references behind it that match by name and class leave the bucket, are bound to it and are
// patched into their owners. Unlinking runs the other way: references return to waiting, the
// public's own references are disposed, and targets left without users may be torn down in turn.
// Chains and lists run through index words inside the records, with tail tables beside them that
// must stay in step.
int32_t gLinkBadLink;

namespace {

constexpr char kSrc[] = "linker";
constexpr int32_t kObjectTag = 6;

// Reads the handle afresh on every call, since the table may have moved; a pointer got here goes
// stale once GrowTable resizes the handle.
LinkTableHeader* Header() { return reinterpret_cast<LinkTableHeader*>(*gLinkRecordTable); }

// The last record of each record's owned and of its bound list, by the
// record's index, so that appending to a long list (a VI's hundreds of
// references, a library's bound functions) walks nothing. Only a hint: it
// is taken when it still is what a tail of that list looks like (a live
// reference there with nothing after it), else the list is walked.
std::vector<int32_t> gOwnedTails;
std::vector<int32_t> gBoundTails;

// The table grows by 40 records; its handle grows by half its size when
// those do not fit, so that a table of many records is not copied for
// every 40 of them.
bool GrowTable() {
    LinkTableHeader* h = Header();
    int32_t old = h->capacity;
    int64_t need = int64_t{old + kLinkGrowRecords} * static_cast<int64_t>(sizeof(LinkRecord));
    int64_t have = AZGetHandleSize(gLinkRecordTable);
    // With 1000 records in 48000 bytes, 1040 records need 49920; the handle grows to 72000
    // instead, and the following growths up to 1480 records only raise the capacity.
    if (need > have) {
        int64_t room = std::max<int64_t>(need, have + have / 2);
        // When growing by half would pass the 32-bit size limit, the exact need is tried before
        // giving up.
        if (room > INT32_MAX) room = need;
        if (room > INT32_MAX || AZSetHSzClr(gLinkRecordTable, static_cast<int32_t>(room)) != noErr) return false;
    }
    h = Header();
    h->capacity = old + kLinkGrowRecords;
    // Set rather than added to, because LinkRecNew grows the table only when the free count is
    // zero. For the same reason the first new record can be the hint.
    h->freeCount = kLinkGrowRecords;
    h->hint = old;
    // Only records below the new capacity are marked free; spare room in the handle stays outside
    // the table until a later growth marks it.
    for (int32_t i = old; i < old + kLinkGrowRecords; ++i) LinkRec(i)->flags = kLinkFreeFlags;
    return true;
}

int32_t* BucketHead(int16_t bucket) { return &LinkRecordBuckets()[bucket]; }

}  // namespace

// ---- records ----

ObjListHead* LinkRecList(const LinkRecord* r) { return r->list ? OHListAt(LinkListHeap(), r->list) : nullptr; }

const TD* LinkRecType(const LinkRecord* r) {
    return r->type ? reinterpret_cast<const TD*>(reinterpret_cast<uint8_t*>(*LinkNameHeap()) + r->type) : nullptr;
}

// Index 0 can mean failure because record 0 is the header. The next free record is looked for
// before returning, so the hint is ready for the next call. Only the flags are set here:
// LinkNewRef relies on the other words being zero, which LinkRecFree sees to for a reused record.
int32_t LinkRecNew() {
    if (Header()->freeCount == 0 && !GrowTable()) return 0;
    LinkTableHeader* h = Header();
    int32_t take = h->hint;
    if (take <= 0 || take >= h->capacity || LinkRec(take)->flags != kLinkFreeFlags) {
        DBAssert(kSrc, __LINE__, "LinkRecNew: no free record at the hint", kEmptyCtx);
        return 0;
    }
    LinkRec(take)->flags = 0;
    if (--h->freeCount == 0) {
        h->hint = 0;
        return take;
    }
    // The search wraps around: after taking 7 of 1000 records it tries 8 to 999, then 1 to 6.
    int32_t next = 0;
    for (int32_t i = take + 1; i < h->capacity && !next; ++i)
        if (LinkRec(i)->flags == kLinkFreeFlags) next = i;
    for (int32_t i = 1; i < take && !next; ++i)
        if (LinkRec(i)->flags == kLinkFreeFlags) next = i;
    if (!next) DBAssert(kSrc, __LINE__, "LinkRecNew: the free count finds no free record", kEmptyCtx);
    h->hint = next;
    return take;
}

// Both tail hints kept under this index are cleared, so that the next record to reuse it does not
// inherit the end of an old list. The freed record becomes the hint and is thus the next one
// taken.
void LinkRecFree(int32_t index) {
    for (std::vector<int32_t>* tails : {&gOwnedTails, &gBoundTails})
        if (static_cast<size_t>(index) < tails->size()) (*tails)[index] = 0;
    LinkRecord* r = LinkRec(index);
    memset(r, 0, sizeof *r);
    r->flags = kLinkFreeFlags;
    LinkTableHeader* h = Header();
    h->hint = index;
    ++h->freeCount;
}

// Does not take the record out of its bucket or out of an owned or bound list; the caller must do
// that first, or those chains would lead into a free record.
void LinkRecDispose(int32_t index) {
    LinkRecord* r = LinkRec(index);
    LinkName* name = r->name;
    uint32_t list = r->list, type = r->type, extra = r->extra;
    bool pub = LinkRecIsPublic(r);
    r->name = nullptr;
    if (name) LinkNameDrop(name);
    if (list) OHDisposeObject(LinkListHeap(), list);
    if (type) OHDisposeObject(LinkNameHeap(), type);
    // A public's extra is its creator's word and is left alone; only a reference owns the path
    // stored there.
    if (!pub && extra) FDisposePath(reinterpret_cast<Path>(extra));
    LinkRecFree(index);
}

// ---- lookups ----

bool LinkClassesMatch(uint32_t ref, uint32_t pub) {
    if (ref == pub) return true;
    auto viKind = [](uint32_t c) { return c == kLinkQVPR || c == kLinkPOLY; };
    // QVIN matches QVPR and POLY in either direction, but QVPR and POLY do not match each other.
    return (ref == kLinkQVIN && viKind(pub)) || (pub == kLinkQVIN && viKind(ref));
}

int32_t LinkFindRecord(int16_t bucket, uint32_t classIndex, const LinkName* name) {
    if (classIndex == kLinkQVPR || classIndex == kLinkPOLY) classIndex = kLinkQVIN;
    return LinkFindPublicExact(bucket, classIndex, name);
}

// Names are compared by address, so the caller must pass the same LinkName object the record
// holds. The walk can stop at the first record that is not a public, because publics stand before
// references in a bucket.
int32_t LinkFindPublicExact(int16_t bucket, uint32_t classIndex, const LinkName* name) {
    for (int32_t i = *BucketHead(bucket); i; i = LinkRec(i)->chain) {
        const LinkRecord* r = LinkRec(i);
        if (!(r->flags & kLinkPublic)) break;
        if (r->name == name && LinkRecClass(r) == classIndex) return i;
    }
    return 0;
}

// An exact class wins wherever it stands among the publics. For a QVIN reference and a chain of
// QVPR then QVIN under one name, the QVPR is remembered but the QVIN is returned; without the
// latter the QVPR would be the answer.
int32_t LinkFindTarget(int16_t bucket, uint32_t refClass, const LinkName* name) {
    int32_t other = 0;
    for (int32_t i = *BucketHead(bucket); i; i = LinkRec(i)->chain) {
        const LinkRecord* r = LinkRec(i);
        if (!(r->flags & kLinkPublic)) break;
        if (r->name != name) continue;
        if (LinkRecClass(r) == refClass) return i;
        if (!other && LinkClassesMatch(refClass, LinkRecClass(r))) other = i;
    }
    return other;
}

int32_t LinkLastPublic(int16_t bucket) { return LinkBucketLastPublic(bucket); }

// ---- making records ----

uint32_t LinkNewTypeCell(const TD* type) {
    int32_t size = TDSize(type);
    // A type inside the 'NAME' heap moves when the heap grows for the copy.
    UHandle heap = reinterpret_cast<UHandle>(LinkNameHeap());
    const uint8_t* p = type;
    uint8_t* temp = nullptr;
    if (p >= *heap && p < *heap + AZGetHandleSize(heap)) {
        temp = AZNewPtr(size);
        if (!temp) return 0;
        memcpy(temp, p, static_cast<size_t>(size));
        p = temp;
    }
    uint32_t cell = OHNewObject(LinkNameHeap(), size, kObjectTag);
    // The cell is an offset, so it stays valid when the heap moves; the heap's address is read
    // again here for that reason.
    if (cell) memcpy(*heap + cell, p, static_cast<size_t>(size));
    if (temp) AZDisposePtr(temp);
    return cell;
}

int32_t LinkNewPublic(int16_t bucket, uint32_t classIndex, uint32_t object, LinkName* name, const TD* type,
                      uint32_t extra) {
    int32_t i = LinkRecNew();
    if (!i) return 0;
    uint32_t cell = type ? LinkNewTypeCell(type) : 0;
    if (type && !cell) {
        // Freeing the record is enough to undo the work: the name is not yet held and the record
        // is in no bucket.
        LinkRecFree(i);
        return 0;
    }
    LinkRecord* r = LinkRec(i);
    // The class index fills the top byte: class 5 gives 0x05000080 for a public, and LinkNewRef
    // gives 0x05000060 for a waiting reference.
    r->flags = classIndex << 24 | kLinkPublic;
    LinkNameHold(name);
    r->name = name;
    r->object = object;
    r->type = cell;
    r->extra = extra;
    LinkBucketInsert(bucket, i, 1);
    return i;
}

// On success the record takes over the list, the type cell and the path, which LinkRecDispose
// later frees. The name gets its own hold.
int32_t LinkNewRef(uint32_t classIndex, LinkName* name, uint32_t list, uint32_t type, Path path) {
    int32_t i = LinkRecNew();
    if (!i) return 0;
    LinkRecord* r = LinkRec(i);
    r->flags = classIndex << 24 | kLinkReference | kLinkUnresolved;
    LinkNameHold(name);
    r->name = name;
    r->list = list;
    r->type = type;
    r->extra = reinterpret_cast<uint32_t>(path);
    return i;
}

// The last record and the last public of each chain, so that appending at
// the tail and finding where the waiting references start walk nothing;
// kept by the two calls below, the only ones that change a chain. Publics
// go in at the head, references at the tail.
namespace {
int32_t gBucketTails[kLinkNameBuckets];
int32_t gBucketLastPublics[kLinkNameBuckets];
}  // namespace

// Needed whenever the buckets start empty again. A stale last public would not be replaced by the
// next insertion, and LinkResolve would start its walk from an unrelated record.
void LinkBucketTailsReset() {
    memset(gBucketTails, 0, sizeof gBucketTails);
    memset(gBucketLastPublics, 0, sizeof gBucketLastPublics);
    gOwnedTails.clear();
    gBoundTails.clear();
}

int32_t LinkBucketLastPublic(int16_t bucket) { return gBucketLastPublics[bucket]; }
int32_t LinkBucketTail(int16_t bucket) { return gBucketTails[bucket]; }

// References must be passed with atHead 0, or they would hide the publics behind them from the
// lookups. Inserting public 5, public 9 and reference 12 gives the chain 9, 5, 12, with 5 as last
// public and 12 as tail.
void LinkBucketInsert(int16_t bucket, int32_t index, Bool32 atHead) {
    int32_t* head = BucketHead(bucket);
    bool pub = (LinkRec(index)->flags & kLinkPublic) != 0;
    if (atHead || !*head) {
        if (!*head) gBucketTails[bucket] = index;
        // Later publics go in front, so the first one inserted stays the last public until it is
        // removed.
        if (pub && !gBucketLastPublics[bucket]) gBucketLastPublics[bucket] = index;
        LinkRec(index)->chain = *head;
        *head = index;
        return;
    }
    LinkRec(gBucketTails[bucket])->chain = index;
    LinkRec(index)->chain = 0;
    gBucketTails[bucket] = index;
    if (pub && gBucketLastPublics[bucket] == 0 && *head == index) gBucketLastPublics[bucket] = index;
}

void LinkBucketRemove(int16_t bucket, int32_t index) {
    int32_t* link = BucketHead(bucket);
    int32_t prev = 0;
    while (*link && *link != index) {
        prev = *link;
        link = &LinkRec(*link)->chain;
    }
    if (*link) {
        *link = LinkRec(index)->chain;
        if (gBucketTails[bucket] == index) gBucketTails[bucket] = prev;
        // What stands before the last public is another public, or nothing, in which case 0
        // records that the bucket has none.
        if (gBucketLastPublics[bucket] == index) gBucketLastPublics[bucket] = prev;
    }
    // Cleared even when the record was not found in the bucket. A bound reference keeps its
    // public's index in this word, so it must not be passed here.
    LinkRec(index)->chain = 0;
}

namespace {
// The owned and bound lists share the code below; the member pointer chooses both the link word
// and the matching table of tails.
std::vector<int32_t>& TailsOf(int32_t LinkRecord::*field) {
    return field == &LinkRecord::owned ? gOwnedTails : gBoundTails;
}

int32_t TailHint(int32_t LinkRecord::*field, int32_t head) {
    const std::vector<int32_t>& tails = TailsOf(field);
    int32_t t = static_cast<size_t>(head) < tails.size() ? tails[head] : 0;
    if (t <= 0 || t >= Header()->capacity) return 0;
    const LinkRecord* r = LinkRec(t);
    if (r->flags == kLinkFreeFlags || !LinkRecIsRef(r) || r->*field != 0) return 0;
    // The candidate must also belong to this very list: an owned reference names its owner in
    // object, a bound one its public in chain. A record reused for another list fails this test
    // and the list is walked instead.
    bool member = field == &LinkRecord::owned
                      ? r->object == static_cast<uint32_t>(head)
                      : r->chain == head && !(r->flags & kLinkUnresolved);
    return member ? t : 0;
}

void SetTail(int32_t LinkRecord::*field, int32_t head, int32_t tail) {
    std::vector<int32_t>& tails = TailsOf(field);
    if (static_cast<size_t>(head) >= tails.size()) {
        // An index beyond the table already reads as having no hint, so storing 0 needs no growth.
        if (!tail) return;
        try {
            tails.resize(std::max<size_t>(static_cast<size_t>(head) + 1, static_cast<size_t>(Header()->capacity)), 0);
        } catch (const std::bad_alloc&) {
            return;  // no hint: the next append walks
        }
    }
    tails[head] = tail;
}

// Appends at the tail of the list of record head threaded through the word
// at `field`.
void AppendThrough(int32_t LinkRecord::*field, int32_t head, int32_t index) {
    LinkRec(index)->*field = 0;
    int32_t* first = &(LinkRec(head)->*field);
    if (!*first) {
        *first = index;
    } else {
        int32_t last = TailHint(field, head);
        if (!last) {
            // Without a usable hint the end is found by walking; the hint stored below spares the
            // next append that walk.
            last = *first;
            while (LinkRec(last)->*field) last = LinkRec(last)->*field;
        }
        LinkRec(last)->*field = index;
    }
    SetTail(field, head, index);
}

void RemoveThrough(int32_t LinkRecord::*field, int32_t head, int32_t index) {
    // Following the address of the link word lets the first record be removed like one further on,
    // with no special case for the head.
    int32_t* link = &(LinkRec(head)->*field);
    int32_t prev = 0;
    while (*link && *link != index) {
        prev = *link;
        link = &(LinkRec(*link)->*field);
    }
    if (*link) {
        *link = LinkRec(index)->*field;
        // Only removing the last record changes the tail: taking 9 off the list 4, 7, 9 makes 7
        // the tail, and emptying the list stores 0.
        if (!*link) SetTail(field, head, prev);
    }
    LinkRec(index)->*field = 0;
}
}  // namespace

void LinkAttachRef(int32_t owner, int32_t ref) {
    AppendThrough(&LinkRecord::owned, owner, ref);
    LinkRec(ref)->object = static_cast<uint32_t>(owner);
}

void LinkAttachRefAfter(int32_t owner, int32_t ref, int32_t last) {
    if (last <= 0 || !LinkRecIsRef(LinkRec(last)) || LinkOwnerOf(last) != owner || LinkRec(last)->owned != 0) {
        LinkAttachRef(owner, ref);
        return;
    }
    LinkRec(last)->owned = ref;
    LinkRec(ref)->owned = 0;
    LinkRec(ref)->object = static_cast<uint32_t>(owner);
    // Stores the new tail, so that a following plain LinkAttachRef need not walk either.
    SetTail(&LinkRecord::owned, owner, ref);
}

void LinkDetachRef(int32_t owner, int32_t ref) {
    RemoveThrough(&LinkRecord::owned, owner, ref);
    // An owner of 0 marks the reference as detached; LinkResolve skips such references.
    LinkRec(ref)->object = 0;
}

Bool32 LinkHasPending(int32_t pub) {
    for (int32_t i = LinkRec(pub)->owned; i; i = LinkRec(i)->owned)
        if (LinkRec(i)->flags & (kLinkUnresolved | kLinkIncomplete)) return 1;
    return 0;
}

void LinkBindRef(int32_t pub, int32_t ref) {
    // Must come before chain is set to the public: until then that word links the bucket, and
    // overwriting it first would cut off the references behind this one.
    LinkBucketRemove(LinkNameBucket(LinkRec(ref)->name), ref);
    AppendThrough(&LinkRecord::bound, pub, ref);
    bool pending = LinkHasPending(pub);
    LinkRecord* r = LinkRec(ref);
    LinkRecord* p = LinkRec(pub);
    r->chain = pub;
    memcpy(r->identity, p->identity, sizeof r->identity);
    // A target that still has pending links of its own makes this reference incomplete, and
    // LinkHasPending then reports the owner of this reference as pending too.
    if (pending) {
        r->flags |= kLinkIncomplete;
    } else {
        r->flags &= ~kLinkIncomplete;
        p->flags &= ~kLinkIncomplete;
    }
    r->flags &= ~kLinkUnresolved;
}

// ---- patching in the owner and its clones ----

int32_t LinkCloneCount(int32_t owner) {
    if (owner <= 0 || !LinkRecIsPublic(LinkRec(owner))) return 0;
    const LinkClassRow* row = LinkClassAt(LinkRecClass(LinkRec(owner)));
    if (!row || !(row->flags & kLinkKeepsClones) || !LinkRec(owner)->list) return 0;
    return LinkRecList(LinkRec(owner))->count;
}

// Patch functions take record indexes, not objects, so the owner's object word is pointed at one
// clone after another while fn runs and put back at the end. Until then the record does not show
// the owner's real object. A negative limit means the whole list.
void LinkForEachClone(int32_t owner, const std::function<void()>& fn, int32_t limit) {
    int32_t n = LinkCloneCount(owner);
    if (limit >= 0 && limit < n) n = limit;
    if (n == 0) return;
    uint32_t saved = LinkRec(owner)->object;
    LinkName* name = LinkRec(owner)->name;
    for (int32_t i = 0; i < n; ++i) {
        const LinkRecord* o = LinkRec(owner);
        // fn may have freed, renamed or reused the record. Then the saved object no longer belongs
        // to it and is not written back.
        if (!LinkRecIsPublic(o) || o->name != name || !o->list) return;
        const ObjListHead* l = LinkRecList(o);
        // The list may have become shorter during fn; breaking out, unlike returning, still
        // restores the owner's object.
        if (i >= l->count) break;
        uint32_t clone = l->items[i];
        if (!clone) continue;
        LinkRec(owner)->object = clone;
        fn();
    }
    if (LinkRecIsPublic(LinkRec(owner)) && LinkRec(owner)->name == name) LinkRec(owner)->object = saved;
}

void LinkPatchEverywhere(int32_t pub, int32_t ref, int32_t entry) {
    const LinkClassRow* row = LinkClassAt(LinkRecClass(LinkRec(pub)));
    if (!row) return;
    LinkPatchProc patch = row->patch;
    int32_t owner = static_cast<int32_t>(LinkRec(ref)->object);
    LinkForEachClone(owner, [&] { patch(pub, ref, entry); }, LinkCloneCount(owner));
    patch(pub, ref, entry);
}

void LinkUnpatchWith(LinkUnpatchProc unpatch, int32_t ref, int32_t entry) {
    LinkForEachClone(static_cast<int32_t>(LinkRec(ref)->object), [&] { unpatch(ref, entry); });
    unpatch(ref, entry);
}

void LinkUnpatchEverywhere(int32_t ref, int32_t entry) {
    const LinkClassRow* row = LinkClassAt(LinkRecClass(LinkRec(ref)));
    if (row) LinkUnpatchWith(row->unpatch, ref, entry);
}

void LinkUnbindRef(int32_t pub, int32_t ref) {
    RemoveThrough(&LinkRecord::bound, pub, ref);
    const LinkClassRow* row = LinkClassAt(LinkRecClass(LinkRec(pub)));
    // The unpatching runs while chain still names the public; the link words are cleared after it,
    // through an address read again. The reference ends up in no bucket, so the caller must insert
    // or dispose it.
    if (row) LinkUnpatchWith(row->unpatch, ref, -1);
    LinkRecord* r = LinkRec(ref);
    r->chain = 0;
    r->bound = 0;
    r->flags |= kLinkUnresolved;
}

// ---- resolving and unlinking ----

void LinkResolve(int16_t bucket, int32_t pub) {
    const LinkRecord* p = LinkRec(pub);
    if (!LinkRecIsPublic(p)) return;
    LinkName* name = p->name;
    uint32_t cls = LinkRecClass(p);
    // The matches first: binding patches, and what a patch does must not
    // change which references this resolve binds.
    int32_t few[16];
    // Up to 16 matches are kept without allocating; match 16, counted from 0, is the first to go
    // into the vector.
    std::vector<int32_t> more, codeOwners;
    int32_t count = 0;
    int32_t last = LinkLastPublic(bucket);
    // Waiting references begin right after the last public. Binding during this walk would lose
    // its place, since it replaces a reference's chain word with the public's index.
    for (int32_t i = last ? LinkRec(last)->chain : *BucketHead(bucket); i; i = LinkRec(i)->chain) {
        const LinkRecord* r = LinkRec(i);
        if (r->name != name || !LinkClassesMatch(LinkRecClass(r), cls)) continue;
        if (count < 16)
            few[count] = i;
        else
            more.push_back(i);
        ++count;
    }
    for (int32_t k = 0; k < count; ++k) {
        int32_t ref = k < 16 ? few[k] : more[k - 16];
        p = LinkRec(pub);
        if (!LinkRecIsPublic(p) || p->name != name) return;
        const LinkRecord* r = LinkRec(ref);
        // An earlier patch may have bound, detached or freed this reference, or its index may now
        // hold something else, so each condition is tested again before binding.
        if (!LinkRecIsRef(r) || !(r->flags & kLinkUnresolved) || r->name != name ||
            !LinkClassesMatch(LinkRecClass(r), cls) || r->object == 0)
            continue;
        LinkBindRef(pub, ref);
        const LinkClassRow* row = LinkClassAt(cls);
        int32_t owner = static_cast<int32_t>(LinkRec(ref)->object);
        // Counted before the owner is patched, so that clones added to the list by that patch fall
        // outside the limit.
        int32_t clones = LinkCloneCount(owner);
        row->patch(pub, ref, -1);
        LinkForEachClone(owner, [&] { row->patch(pub, ref, -1); }, clones);
        // Remembered until the matches have been handled. An owner with two of these references is
        // listed twice, and its record is checked again before each call.
        if (LinkRecIsPublic(LinkRec(owner)) && LinkRecClass(LinkRec(owner)) == kLinkQVSB) codeOwners.push_back(owner);
    }
    // A code interface node whose last missing link this was starts now.
    for (int32_t owner : codeOwners)
        if (LinkRecIsPublic(LinkRec(owner)) && LinkRecClass(LinkRec(owner)) == kLinkQVSB) SubrLinksBound(owner);
}

// Bound references are released first. A reference the public holds to itself thereby becomes a
// waiting one, and the second loop takes it from its bucket without treating the public as an idle
// target. Both loops read the list head again each time round, because the calls inside may change
// the lists.
void LinkUnlinkPublic(int32_t pub, int16_t bucket) {
    while (int32_t r = LinkRec(pub)->bound) {
        LinkUnbindRef(pub, r);
        // Goes in at the tail, which keeps the publics in front; a later public of this name can
        // then pick the reference up.
        LinkBucketInsert(LinkNameBucket(LinkRec(r)->name), r, 0);
    }
    while (int32_t o = LinkRec(pub)->owned) {
        int32_t target = 0;
        if (LinkRec(o)->flags & kLinkUnresolved) {
            LinkBucketRemove(LinkNameBucket(LinkRec(o)->name), o);
        } else {
            target = LinkRec(o)->chain;
            LinkUnbindRef(target, o);
        }
        LinkDetachRef(pub, o);
        LinkRecDispose(o);
        // Disposing the reference may have left its target without users. LinkDisposeIdle can come
        // back into this function for the target, so unlinking one public may run down a whole
        // chain of them.
        if (target && LinkRecIsPublic(LinkRec(target)) && LinkRec(target)->bound == 0)
            LinkDisposeIdle(target, LinkNameBucket(LinkRec(target)->name), LinkRecClass(LinkRec(target)));
    }
    LinkBucketRemove(bucket, pub);
    LinkRecDispose(pub);
}

namespace {
// When set, this is called in place of the built-in teardown functions and of the GENH handle
// disposal.
void (*gIdleTearDown)(int32_t pub, uint32_t classIndex) = nullptr;
}  // namespace

void LinkSetIdleTearDown(void (*tearDown)(int32_t pub, uint32_t classIndex)) { gIdleTearDown = tearDown; }

void LinkFreeGenhHandles() {
    if (!LinkRecordTable()) return;
    int32_t cap = reinterpret_cast<LinkTableHeader*>(*LinkRecordTable())->capacity;
    for (int32_t i = 1; i < cap; ++i) {
        LinkRecord* r = LinkRec(i);
        if (!LinkRecIsPublic(r) || LinkRecClass(r) != kLinkGENH || !r->object) continue;
        if (gIdleTearDown) {
            gIdleTearDown(i, kLinkGENH);  // a test's stand-in object
        } else {
            AZDisposeHandle(reinterpret_cast<UHandle>(r->object));
            // The record stays a public; the zeroed object makes a second call pass over it.
            LinkRec(i)->object = 0;
        }
    }
}

void LinkDisposeIdle(int32_t pub, int16_t bucket, uint32_t classIndex) {
    if (gIdleTearDown && (classIndex == kLinkQVSB || classIndex == kLinkXFun || classIndex == kLinkSFTB ||
                          classIndex == kLinkXLib)) {
        gIdleTearDown(pub, classIndex);
        // The teardown may already have unlinked the public, so the record is checked before it is
        // unlinked here.
        if (LinkRecIsPublic(LinkRec(pub))) LinkUnlinkPublic(pub, bucket);
        return;
    }
    switch (classIndex) {
        case kLinkQVSB: SubrTearDown(pub); break;
        case kLinkXFun: XFunTearDown(pub); break;
        case kLinkSFTB: ScriptTearDown(pub); break;
        case kLinkXLib: XLibTearDown(pub); break;
        default: return;
    }
    if (LinkRecIsPublic(LinkRec(pub))) LinkUnlinkPublic(pub, bucket);
}

// ---- LinkAddRef ----

int32_t LinkAddRef(uint32_t object, ConstPStr name, const TD* type, uint32_t classCode, uint32_t extra) {
    LinkOnMainThread("LinkAddRef");
    uint16_t cls = LinkClassIndex(classCode);
    if (cls >= kLinkClassCount) {
        // An unknown class gets the same answer as an existing public: nothing is made.
        DevAssertSite site(kSrc, __LINE__, kEmptyCtx, 0);
        DevAssert(&site, "LinkAddRef: unknown link class");
        return 1;
    }
    HeldLinkName n(name);
    if (!n) return 2;
    // The class must be equal here, not just compatible, so a QVIN and a QVPR public of one name
    // can exist side by side.
    if (LinkFindPublicExact(n.bucket(), cls, n.get())) return 1;
    int32_t pub = LinkNewPublic(n.bucket(), cls, object, n.get(), type, extra);
    if (!pub) return 2;
    if (LinkClassAt(cls)->flags & kLinkKeepsClones) {
        uint32_t clones = OHListNew(LinkListHeap(), 0);
        if (!clones) {
            // The public is already in its bucket at this point, so it is taken out before its
            // record is freed.
            LinkBucketRemove(n.bucket(), pub);
            LinkRecDispose(pub);
            return 2;
        }
        LinkRec(pub)->list = clones;
    }
    // Comes last, when the record has its type and clone list, because resolving runs patches that
    // may look at it.
    LinkResolve(n.bucket(), pub);
    return 0;
}
