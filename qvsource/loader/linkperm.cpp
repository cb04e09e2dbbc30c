// The linker's operations by name: finding and removing publics, links
// made and taken out after loading (LinkRuntimeRef, LinkRelinkRef,
// LinkUnref), renaming a public (LinkMovePublic) and merging the waiting
// references of its new name (LinkMergeRefs). Each holds a use of the names
// it looks up until it ends, so that a name nothing else took is released.
#include <cstring>
#include <vector>

#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "mgsource/pathmgr.h"
#include "qvsource/loader/linker.h"
#include "qvsource/loader/linkerint.h"
#include "qvsource/loader/objlist.h"

namespace {

// Edits the shared record buckets, where the publics of a chain come ahead of its waiting
// references. A reference is either bound to a public or waiting in its name's bucket, and it
// stays attached to its owner's public in both states. LinkRuntimeRef builds or extends such a
// reference, LinkRelinkRef calls it with a list of one place, and LinkUnref takes places away
// until the reference itself can go. LinkMovePublic rebuckets a public, then runs LinkMergeRefs
// before LinkResolve. Records and lists are held as indexes and looked up again after steps that
// may change them.
constexpr char kSrc[] = "linkperm";
// LinkFindPublic reports under kSrc; the link and move operations report under this name.
constexpr char kLinkerSrc[] = "linker";

// The caller passes its own __LINE__, so the report points at the refusing check and not at this
// helper.
void Refuse(const char* src, int32_t line, const char* what) {
    DevAssertSite site(src, line, kEmptyCtx, 0);
    DevAssert(&site, "%s", what);
}

// The classes whose publics are torn down through LinkDisposeIdle instead of being merely
// unlinked.
bool IdleKind(uint32_t cls) { return cls == kLinkQVSB || cls == kLinkXFun || cls == kLinkSFTB || cls == kLinkXLib; }

// The reference of an owner object and class among a public's bound ones,
// or among the waiting ones of the bucket when there is no public.
int32_t OwnersRef(int32_t pub, int16_t bucket, uint32_t owner, uint32_t cls, const LinkName* name) {
    // Bound references need no name test: they carry the public's name, which LinkMovePublic keeps
    // true when it renames.
    if (pub) {
        for (int32_t i = LinkRec(pub)->bound; i; i = LinkRec(i)->bound)
            if (LinkRec(LinkOwnerOf(i))->object == owner && LinkRecClass(LinkRec(i)) == cls) return i;
        return 0;
    }
    // Waiting references start right after the last public of the chain; with no public in the
    // bucket the whole chain is waiting. A detached reference has owner 0 and is passed over
    // before its owner record is read.
    int32_t last = LinkLastPublic(bucket);
    for (int32_t i = last ? LinkRec(last)->chain : LinkRecordBuckets()[bucket]; i; i = LinkRec(i)->chain) {
        const LinkRecord* r = LinkRec(i);
        if (r->name == name && LinkRecClass(r) == cls && LinkOwnerOf(i) && LinkRec(LinkOwnerOf(i))->object == owner)
            return i;
    }
    return 0;
}

// Null has two meanings, told apart by *memory: false when there was no type to copy, true when
// the allocation failed. The caller frees the copy with AZDisposePtr.
uint8_t* CopyType(const TD* td, bool* memory) {
    *memory = false;
    if (!td) return nullptr;
    uint8_t* copy = AZNewPtr(TDSize(td));
    if (copy)
        memcpy(copy, td, static_cast<size_t>(TDSize(td)));
    else
        *memory = true;
    return copy;
}

}  // namespace

// *index is 0 whenever the result is 0, be it for an unknown class, a name that could not be held
// or no record found.
Bool32 LinkFindPublic(ConstPStr name, uint32_t classCode, int32_t* index) {
    *index = 0;
    uint16_t cls = LinkClassIndex(classCode);
    if (cls >= kLinkClassCount) {
        Refuse(kSrc, __LINE__, "LinkFindPublic: unknown link class");
        return 0;
    }
    HeldLinkName n(name);
    if (!n) return 0;
    *index = LinkFindRecord(n.bucket(), cls, n.get());
    return *index != 0;
}

void LinkRemovePublic(ConstPStr name, uint32_t classCode) {
    LinkOnMainThread("LinkRemovePublic");
    uint16_t cls = LinkClassIndex(classCode);
    if (cls >= kLinkClassCount) return;
    HeldLinkName n(name);
    if (!n) return;
    // The search is exact, so that removing a QVIN cannot take out a QVPR or POLY public of the
    // same name, which LinkFindTarget could return.
    int32_t pub = LinkFindPublicExact(n.bucket(), cls, n.get());
    if (!pub) return;
    if (IdleKind(cls))
        LinkDisposeIdle(pub, n.bucket(), cls);
    else
        LinkUnlinkPublic(pub, n.bucket());
}

// Returns 1 when the reference is bound and patched, 2 when memory runs out, and 0 when it is left
// waiting for its target, the call is refused or the owner vanished during the load.
int32_t LinkRuntimeRef(uint32_t owner, const ObjListHead* places, ConstPStr ownerName, uint32_t ownerClass,
                       ConstPStr target, const TD* type, uint32_t targetClass, Path base, Path refPath) {
    LinkOnMainThread("LinkRuntimeRef");
    uint16_t ocls = LinkClassIndex(ownerClass), tcls = LinkClassIndex(targetClass);
    if (ocls >= kLinkClassCount || tcls >= kLinkClassCount || !places) {
        Refuse(kLinkerSrc, __LINE__, "LinkRuntimeRef: unknown link class");
        return 0;
    }
    HeldLinkName tn(target), on(ownerName);
    if (!tn || !on) return 2;
    int32_t ownerPub = LinkFindPublicExact(on.bucket(), ocls, on.get());
    if (!ownerPub) {
        Refuse(kLinkerSrc, __LINE__, "LinkRuntimeRef: the owner has no public");
        return 0;
    }
    int32_t pub = LinkFindTarget(tn.bucket(), tcls, tn.get());
    bool loadedHere = false;
    if (!pub) {
        loadedHere = true;
        bool memory;
        uint8_t* td = CopyType(type, &memory);
        if (memory) return 2;
        int32_t r = LinkClassAt(tcls)->load(tn.get()->name, base, refPath, ownerClass, td, 0);
        if (td) AZDisposePtr(td);
        // The load may have unlinked the owner (a VI of its name that failed).
        ownerPub = LinkFindPublicExact(on.bucket(), ocls, on.get());
        if (!ownerPub) return 0;
        // A load result of 0 leaves pub at 0, so the reference is then sought, or put, among the
        // waiting ones.
        if (r != 0) pub = LinkFindTarget(tn.bucket(), tcls, tn.get());
    }
    int32_t ref = OwnersRef(pub, tn.bucket(), owner, tcls, tn.get());
    bool made = ref == 0;
    if (made) {
        uint32_t list = OHListNew(LinkListHeap(), places->count);
        // Each allocation is tried only if what it depends on succeeded, and a path that failed to
        // convert is set to null, so the failure branch disposes exactly what exists. Once
        // LinkNewRef succeeds, list, cell and path belong to the reference.
        uint32_t cell = list && type ? LinkNewTypeCell(type) : 0;
        Path path = refPath;
        bool pathOk = !refPath || FPathToPath(&path) == noErr;
        if (!pathOk) path = nullptr;
        ref = list && (cell || !type) && pathOk ? LinkNewRef(tcls, tn.get(), list, cell, path) : 0;
        if (!ref) {
            if (list) OHDisposeObject(LinkListHeap(), list);
            if (cell) OHDisposeObject(LinkNameHeap(), cell);
            if (path) FDisposePath(path);
            // A code resource, library or server loaded for this link alone
            // would otherwise stay loaded (and started) with no user.
            if (loadedHere && pub && IdleKind(LinkRecClass(LinkRec(pub))) && LinkRec(pub)->bound == 0)
                LinkDisposeIdle(pub, tn.bucket(), LinkRecClass(LinkRec(pub)));
            return 2;
        }
        LinkAttachRef(ownerPub, ref);
    } else {
        // Room for all the places is reserved before any is added, so the call fails with the
        // list's contents unchanged or not at all.
        uint32_t list = LinkRec(ref)->list;
        if (OHListReserve(LinkListHeap(), &list, OHListAt(LinkListHeap(), list)->count + places->count)) return 2;
        LinkRec(ref)->list = list;
    }
    // Holds the list indexes of the places that are really new. With {5, 6, 7} in the list and {7,
    // 9} passed in, 7 is reported and skipped, 9 lands at index 3, and added becomes {3}.
    std::vector<int32_t> added;
    for (int32_t i = 0; i < places->count; ++i) {
        uint32_t place = places->items[i];
        uint32_t list = LinkRec(ref)->list;
        if (OHListFind(LinkListHeap(), list, place) >= 0) {
            if (place != 0xFFFFFFFFu) Refuse(kLinkerSrc, __LINE__, "LinkRuntimeRef: the place is linked already");
            continue;
        }
        OHListInsert(LinkListHeap(), &list, place, 0x7FFFFFFF);  // room was made above
        LinkRec(ref)->list = list;
        added.push_back(OHListAt(LinkListHeap(), list)->count - 1);
    }
    if (!pub) {
        // A reference found by OwnersRef without a public is in this bucket already; inserting it
        // again would corrupt the chain.
        if (made) LinkBucketInsert(tn.bucket(), ref, 0);
        return 0;
    }
    if (made) {
        LinkBindRef(pub, ref);
        // A single new place is patched by its index; otherwise -1 patches the whole list, all of
        // which is new here.
        LinkPatchEverywhere(pub, ref, places->count == 1 && !added.empty() ? added.back() : -1);
        return 1;
    }
    if (LinkHasPending(pub))
        LinkRec(ref)->flags |= kLinkIncomplete;
    else
        LinkRec(ref)->flags &= ~kLinkIncomplete;
    // Only the new places: a place patched before keeps what it holds (a
    // data-space slot keeps its clone).
    for (int32_t entry : added) LinkPatchEverywhere(pub, ref, entry);
    return 1;
}

int32_t LinkRelinkRef(uint32_t owner, int32_t place, ConstPStr ownerName, uint32_t ownerClass, ConstPStr target,
                      const TD* type, uint32_t targetClass, Path base, Path refPath) {
    // The cast keeps the bits, so place -1 becomes 0xFFFFFFFF, the one value that may be linked
    // twice without a report.
    ObjListHead one{1, {static_cast<uint32_t>(place)}};
    return LinkRuntimeRef(owner, &one, ownerName, ownerClass, target, type, targetClass, base, refPath);
}

// Returns 1 only when the whole reference went. Removing one place of several gives 0, as does
// finding nothing. The owner is matched by its object word alone.
int32_t LinkUnref(uint32_t owner, int32_t place, ConstPStr ownerName, uint32_t ownerClass, ConstPStr target,
                  uint32_t targetClass) {
    LinkOnMainThread("LinkUnref");
    (void)ownerName;
    (void)ownerClass;
    uint16_t tcls = LinkClassIndex(targetClass);
    if (tcls >= kLinkClassCount) {
        Refuse(kLinkerSrc, __LINE__, "LinkUnref: unknown link class");
        return 0;
    }
    HeldLinkName tn(target);
    if (!tn) return 0;
    int32_t pub = LinkFindTarget(tn.bucket(), tcls, tn.get());
    int32_t ref = OwnersRef(pub, tn.bucket(), owner, tcls, tn.get());
    if (!ref) return 0;
    bool all = place == kLinkAllPlaces;
    int32_t index = all ? -1 : OHListFind(LinkListHeap(), LinkRec(ref)->list, static_cast<uint32_t>(place));
    // A negative entry tells the unpatch method to take all places, so a place that was not found
    // (-1) must not get here. The unpatch comes before the deletion because the index refers to
    // the list as it still stands.
    if (pub && (all || index >= 0)) LinkUnpatchWith(LinkClassAt(tcls)->unpatch, ref, index);
    uint32_t list = LinkRec(ref)->list;
    if (all) {
        while (OHListAt(LinkListHeap(), list)->count) OHListDelete(LinkListHeap(), &list, 0);
    } else if (index >= 0) {
        OHListDelete(LinkListHeap(), &list, index);
    }
    LinkRec(ref)->list = list;
    // With places {4, 8}, removing 4 leaves one and returns here; removing 8 next empties the list
    // and goes on. A place that was not found never removes the reference, even if its list is
    // empty.
    if (OHListAt(LinkListHeap(), list)->count > 0 || (!all && index < 0)) return 0;
    // The last place went: the reference goes (unbound while it still has
    // its owner, whom the unpatch methods read).
    if (pub)
        LinkUnbindRef(pub, ref);
    else
        LinkBucketRemove(tn.bucket(), ref);
    LinkDetachRef(LinkOwnerOf(ref), ref);
    LinkRecDispose(ref);
    // The public's own class is passed and not tcls, since a reference may be bound to a public of
    // another, matching class.
    if (pub && LinkRecIsPublic(LinkRec(pub)) && LinkRec(pub)->bound == 0)
        LinkDisposeIdle(pub, tn.bucket(), LinkRecClass(LinkRec(pub)));
    return 1;
}

void LinkMovePublic(int16_t oldBucket, int16_t newBucket, uint32_t classCode, LinkName* oldName, LinkName* newName,
                    Path path) {
    LinkOnMainThread("LinkMovePublic");
    uint16_t cls = LinkClassIndex(classCode);
    int32_t pub = cls < kLinkClassCount && oldName ? LinkFindPublicExact(oldBucket, cls, oldName) : 0;
    if (!pub || !newName) {
        DBAssert(kLinkerSrc, __LINE__, "LinkMovePublic: no public of the old name", kEmptyCtx);
        return;
    }
    // With the name unchanged the bucket and references are right already, and only the path word
    // is replaced.
    if (oldName == newName) {
        LinkRec(pub)->extra = reinterpret_cast<uint32_t>(path);
        return;
    }
    HeldLinkName keep(oldName);  // dropped last, once no record holds it
    LinkBucketRemove(oldBucket, pub);
    for (int32_t i = LinkRec(pub)->bound; i; i = LinkRec(i)->bound) {
        if (LinkRec(i)->name != oldName) DBAssert(kLinkerSrc, __LINE__, "LinkMovePublic: a bound reference of another name", kEmptyCtx);
        // Every record holds one use of its name, so each renaming pairs one hold with one drop.
        LinkNameHold(newName);
        LinkNameDrop(LinkRec(i)->name);
        LinkRec(i)->name = newName;
    }
    if (LinkRec(pub)->extra != reinterpret_cast<uint32_t>(path))
        DBAssert(kLinkerSrc, __LINE__, "LinkMovePublic: the public's path is another path", kEmptyCtx);
    LinkNameHold(newName);
    LinkNameDrop(LinkRec(pub)->name);
    LinkRec(pub)->name = newName;
    LinkRec(pub)->extra = reinterpret_cast<uint32_t>(path);
    LinkBucketInsert(newBucket, pub, 1);
    // Merging comes before resolving: otherwise LinkResolve could bind a second reference of the
    // same owner and class to this public, and OwnersRef would find only the first.
    LinkMergeRefs(newBucket, pub);
    LinkResolve(newBucket, pub);
}

void LinkMergeRefs(int16_t bucket, int32_t pub) {
    LinkName* name = LinkRec(pub)->name;
    uint32_t cls = LinkRecClass(LinkRec(pub));
    // The candidates are gathered first because the merge takes records out of the chain this loop
    // follows.
    std::vector<int32_t> waiting;
    int32_t last = LinkLastPublic(bucket);
    for (int32_t i = last ? LinkRec(last)->chain : LinkRecordBuckets()[bucket]; i; i = LinkRec(i)->chain)
        if (LinkRec(i)->name == name && LinkClassesMatch(LinkRecClass(LinkRec(i)), cls)) waiting.push_back(i);
    for (int32_t u : waiting) {
        const LinkRecord* ur = LinkRec(u);
        // Earlier rounds have run patches since the gathering, so each record must prove again
        // that it is a waiting reference of this name.
        if (!LinkRecIsRef(ur) || !(ur->flags & kLinkUnresolved) || ur->name != name) continue;
        int32_t owner = LinkOwnerOf(u);
        int32_t b = 0;
        for (int32_t i = LinkRec(pub)->bound; i && !b; i = LinkRec(i)->bound)
            if (LinkOwnerOf(i) == owner && LinkRecClass(LinkRec(i)) == LinkRecClass(ur)) b = i;
        // Without a bound twin of the same owner and class there is nothing to merge into; the
        // reference stays waiting.
        if (!b) continue;
        uint32_t blist = LinkRec(b)->list;
        const ObjListHead* ul = LinkRecList(LinkRec(u));
        // Room first, so that the merge cannot stop halfway; without it U waits on.
        if (OHListReserve(LinkListHeap(), &blist, OHListAt(LinkListHeap(), blist)->count + ul->count)) continue;
        LinkRec(b)->list = blist;
        LinkBucketRemove(bucket, u);
        LinkDetachRef(owner, u);
        // U's list is looked up afresh on each pass, as a patch may move the heap. If B has {10,
        // 12} and U has {12, 15}, 12 is skipped, 15 is appended at index 2, and only entry 2 is
        // patched.
        for (int32_t k = 0; k < LinkRecList(LinkRec(u))->count; ++k) {
            uint32_t place = LinkRecList(LinkRec(u))->items[k];
            blist = LinkRec(b)->list;
            if (OHListFind(LinkListHeap(), blist, place) >= 0) continue;
            OHListInsert(LinkListHeap(), &blist, place, 0x7FFFFFFF);
            LinkRec(b)->list = blist;
            if (LinkHasPending(pub))
                LinkRec(b)->flags |= kLinkIncomplete;
            else
                LinkRec(b)->flags &= ~kLinkIncomplete;
            LinkPatchEverywhere(pub, b, OHListAt(LinkListHeap(), blist)->count - 1);
        }
        LinkRecDispose(u);
    }
}
