// Data-space links and reentrant clones (see linksup.h). A clone is made
// from the VI's first data space as it is at that moment (its saved
// values flattened and read back into a new data space), gets every link
// of the VI's data space patched in (so it holds its own clones of
// reentrant subVIs), and is listed in the VI's data-space public until the
// slot that holds it lets it go.
#include "qvsource/loader/linksup.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "mgsource/pathmgr.h"
#include "mgsource/threads.h"
#include "platform/win32.h"
#include "qvsource/data/dataops.h"
#include "qvsource/exec/dshdrhndl.h"
#include "qvsource/exec/dsexec.h"
#include "qvsource/exec/dsprocs.h"
#include "qvsource/loader/instr.h"
#include "qvsource/exec/execthreads.h"
#include "qvsource/loader/linker.h"
#include "qvsource/loader/linkerint.h"
#include "qvsource/loader/objlist.h"

namespace {

constexpr char kSrc[] = "linker";
constexpr int32_t kProxyKind = 8;
constexpr int32_t kRightsPollMs = 10;

// The VIDS publics whose clone is being made: a slot of one of their own
// clones (a VI that calls itself, or an A-B-A cycle) gets the shared data
// space instead of a clone without end.
std::vector<int32_t> gCloning;

void Refuse(int32_t line, const char* what) {
    DevAssertSite site(kSrc, line, kEmptyCtx, 0);
    DevAssert(&site, "%s", what);
}

void CloneFailedAlert() {
    uint8_t text[] = "\x2AReentrant data space could not be Cloned!!";
    WAlert(text, 0);
}

DSHandle ObjectDS(int32_t rec) { return reinterpret_cast<DSHandle>(LinkRec(rec)->object); }

bool Reentrant(VIHandle vi) { return vi && ((*vi)->flags & kVIReentrant); }

int32_t VIDSPublicOf(VIHandle vi) {
    LinkName* name = vi ? static_cast<LinkName*>((*vi)->linkName) : nullptr;
    return name ? LinkFindPublicExact(LinkNameBucket(name), kLinkVIDS, name) : 0;
}

bool IsVIDSOwner(int32_t owner) { return owner > 0 && LinkRecIsPublic(LinkRec(owner)) && LinkRecClass(LinkRec(owner)) == kLinkVIDS; }

// Whether the place is one a VIDS reference may have in the data space.
bool PlaceOk(DSHandle ds, uint32_t place) {
    int64_t size = DSHGetHandleSize(reinterpret_cast<UHandle>(ds));
    return place == kProxyCalleeSlot || (place >= kDataSpaceHeaderSize && int64_t{place} <= size - 4);
}

DSHandle* SlotAt(DSHandle ds, uint32_t place) {
    return reinterpret_cast<DSHandle*>(reinterpret_cast<uint8_t*>(*ds) + place);
}

// Calls fn with each place of the reference to work on: all, or the one
// entry. The list is read again for each place (a clone made for one place
// may move the heap).
template <class Fn>
void ForEachPlace(int32_t ref, int32_t entry, Fn fn) {
    const ObjListHead* l = LinkRecList(LinkRec(ref));
    if (!l) return;
    int32_t from = entry < 0 ? 0 : entry, to = entry < 0 ? l->count : entry + 1;
    if (to > l->count) return;
    for (int32_t k = from; k < to; ++k) fn(LinkRecList(LinkRec(ref))->items[k]);
}

bool InCloneList(int32_t pub, DSHandle ds) {
    return LinkRec(pub)->list && OHListFind(LinkListHeap(), LinkRec(pub)->list, reinterpret_cast<uint32_t>(ds)) >= 0;
}

// Whether a slot's handle is one of the callee public's data spaces: its
// object, its VI's first data space or a listed clone.
bool IsCalleeDS(int32_t pub, DSHandle held) {
    DSHandle object = ObjectDS(pub);
    DSHandle first = object && (*object)->vi ? (*(*object)->vi)->dataSpace : nullptr;
    return held == object || held == first || InCloneList(pub, held);
}

// Holds the first data space's rights record while its values are copied:
// its mutex, taken while no caller owns the data space, keeps callers out
// (they wait on the mutex). False when a caller kept it for 3 s.
class RightsHold {
  public:
    explicit RightsHold(DSHandle ds) : rights_(&(*ds)->rights) {
        if (rights_->tag != kDSRightsTag) {
            rights_ = nullptr;  // not set up: nothing runs it
            return;
        }
        uint32_t start = GetTickCount();
        for (;;) {
            ThMutexLock(rights_->rights);
            if (!__atomic_load_n(&rights_->owner, __ATOMIC_ACQUIRE)) return;
            ThMutexUnlock(rights_->rights);
            if (GetTickCount() - start >= static_cast<uint32_t>(kCloneRightsWaitMs)) {
                rights_ = nullptr;
                held_ = false;
                return;
            }
            Sleep(kRightsPollMs);
        }
    }
    ~RightsHold() {
        if (rights_) ThMutexUnlock(rights_->rights);
    }
    bool Held() const { return held_; }

  private:
    DSRights* rights_;
    bool held_ = true;
};

// NewCloneDataSpace: the first data space's values flattened and read
// back into a new data space of the VI; 0 when either fails.
DSHandle NewCloneDataSpace(VIHandle vi) {
    DSHandle first = (*vi)->dataSpace;
    UHandle map = (*vi)->dsTypeMap ? (*vi)->dsTypeMap : (*first)->typeDesc;
    if (!first || !map) return nullptr;
    UHandle flat = nullptr;
    DSHandle clone;
    {
        RightsHold hold(first);
        if (!hold.Held()) return nullptr;
        if (FlattenDataSpaceDefaults(*first, &map, 0, &flat) != noErr) return nullptr;
        clone = reinterpret_cast<DSHandle>(NewDataSpaceFromFlat(&map, flat, 0));
    }
    if (flat) AZDisposeHandle(flat);
    if (!clone) return nullptr;
    (*clone)->vi = vi;
    (*clone)->fixed = (*first)->fixed;
    return clone;
}

// Calls the patch or unpatch method of every bound reference the public
// owns, with the public's object word set to the clone.
void WithEachOwnedLink(int32_t pub, DSHandle clone, bool patch) {
    uint32_t saved = LinkRec(pub)->object;
    LinkRec(pub)->object = reinterpret_cast<uint32_t>(clone);
    std::vector<int32_t> owned;
    for (int32_t i = LinkRec(pub)->owned; i; i = LinkRec(i)->owned)
        if (!(LinkRec(i)->flags & kLinkUnresolved)) owned.push_back(i);
    for (int32_t ref : owned) {
        if (!LinkRecIsRef(LinkRec(ref)) || (LinkRec(ref)->flags & kLinkUnresolved) || LinkOwnerOf(ref) != pub) continue;
        int32_t target = LinkRec(ref)->chain;
        const LinkClassRow* row = LinkClassAt(LinkRecClass(LinkRec(target)));
        if (patch)
            row->patch(target, ref, -1);
        else
            row->unpatch(ref, -1);
    }
    LinkRec(pub)->object = saved;
}

bool LinkAddClone(int32_t pub, DSHandle clone) {
    uint32_t list = LinkRec(pub)->list;
    if (!list || OHListInsert(LinkListHeap(), &list, reinterpret_cast<uint32_t>(clone), 0x7FFFFFFF) != noErr)
        return false;
    LinkRec(pub)->list = list;
    WithEachOwnedLink(pub, clone, true);
    return true;
}

void LinkRemoveClone(int32_t pub, DSHandle clone) {
    uint32_t list = LinkRec(pub)->list;
    OHListRemove(LinkListHeap(), &list, reinterpret_cast<uint32_t>(clone));
    LinkRec(pub)->list = list;
    WithEachOwnedLink(pub, clone, false);
}

}  // namespace

void DSPatchMethod(int32_t pub, int32_t ref, int32_t entry) {
    if (Path path = reinterpret_cast<Path>(LinkRec(ref)->extra)) {
        FDisposePath(path);  // a bound link no longer needs it
        LinkRec(ref)->extra = 0;
    }
    int32_t owner = LinkOwnerOf(ref);
    if (!IsVIDSOwner(owner)) {
        Refuse(__LINE__, "DSPatchMethod: the owner is not a data space");
        return;
    }
    DSHandle callee = ObjectDS(pub);
    VIHandle vi = callee ? (*callee)->vi : nullptr;
    // While one of a reentrant callee's own clones gets its links the
    // public's word names that clone: the shared data space is the VI's
    // first. (A shared callee has no clones.)
    if (Reentrant(vi) && (*vi)->dataSpace) callee = (*vi)->dataSpace;
    ForEachPlace(ref, entry, [&](uint32_t place) {
        DSHandle ods = ObjectDS(owner);
        if (!ods || !PlaceOk(ods, place)) {
            Refuse(__LINE__, "DSPatchMethod: a place outside the data space");
            return;
        }
        DSHandle stored = callee;
        if (Reentrant(vi) && (*vi)->code && !(*ods)->fixed) {
            DSHandle clone = nullptr;
            if (std::find(gCloning.begin(), gCloning.end(), pub) == gCloning.end()) clone = CloneVIDataSpace(vi, pub);
            if (clone)
                stored = clone;
            else
                CloneFailedAlert();
            ods = ObjectDS(owner);  // the word is restored after the clone's own links
        }
        if (!(*ods)->fixed) *SlotAt(ods, place) = stored;
        if (stored && Reentrant(vi)) (*stored)->caller = ods;
    });
}

void DSUnpatchMethod(int32_t ref, int32_t entry) {
    int32_t owner = LinkOwnerOf(ref);
    if (!IsVIDSOwner(owner)) {
        Refuse(__LINE__, "DSUnpatchMethod: the owner is not a data space");
        return;
    }
    bool bound = !(LinkRec(ref)->flags & kLinkUnresolved);
    int32_t pub = bound ? LinkRec(ref)->chain : 0;
    ForEachPlace(ref, entry, [&](uint32_t place) {
        DSHandle ods = ObjectDS(owner);
        if (!ods || !PlaceOk(ods, place)) {
            Refuse(__LINE__, "DSUnpatchMethod: a place outside the data space");
            return;
        }
        if ((*ods)->fixed) return;
        DSHandle held = *SlotAt(ods, place);
        if (bound && held) {
            if (IsCalleeDS(pub, held)) {
                (*held)->caller = nullptr;
                if (Reentrant((*held)->vi)) DisposeClonedDataSpace(held, pub);
            } else {
                // Not the callee's: left as it is, the slot is only cleared.
                Refuse(__LINE__, "DSUnpatchMethod: the slot holds a data space that is not the callee's");
            }
        }
        *SlotAt(ObjectDS(owner), place) = nullptr;
    });
}

DSHandle CloneVIDataSpace(VIHandle vi, int32_t pub) {
    LinkOnMainThread("CloneVIDataSpace");
    if (!vi || !(*vi)->dataSpace) return nullptr;
    if (!pub) pub = VIDSPublicOf(vi);
    if (!pub) return nullptr;
    DSHandle clone = NewCloneDataSpace(vi);
    if (!clone) return nullptr;
    gCloning.push_back(pub);
    bool added = LinkAddClone(pub, clone);
    gCloning.erase(std::find(gCloning.begin(), gCloning.end(), pub));
    if (!added) {
        DisposeVIDataSpace(clone, 0);
        return nullptr;
    }
    InitVIDataSpace(clone);
    InitDSExec(*clone);
    if ((*vi)->kind != kProxyKind) {
        CallCProc36(*clone);
        CallCProc48(*clone, 0);
    }
    return clone;
}

void DisposeClonedDataSpace(DSHandle ds, int32_t pub) {
    LinkOnMainThread("DisposeClonedDataSpace");
    if (!ds) return;
    if (!pub) pub = VIDSPublicOf((*ds)->vi);
    if (!pub) {
        Refuse(__LINE__, "DisposeClonedDataSpace: the VI has no data-space public");
        return;
    }
    if (!InCloneList(pub, ds)) return;
    // A chunk of it may still run on an exec thread.
    WaitDSNotExecuting(*ds);
    CallCProc16(*ds);
    LinkRemoveClone(pub, ds);
    DisposeVIDataSpace(ds, 0);
}

void LinkSetReentrant(VIHandle vi, int32_t reentrant) {
    LinkOnMainThread("LinkSetReentrant");
    if (!vi || !(*vi)->dataSpace) return;
    auto setBit = [&](bool on) {
        if (on)
            (*vi)->flags |= kVIReentrant;
        else
            (*vi)->flags &= ~kVIReentrant;
    };
    int32_t pub = VIDSPublicOf(vi);
    if (!pub) {
        setBit(reentrant != 0);
        return;
    }
    if (reentrant && (*(*vi)->dataSpace)->chain) {
        Refuse(__LINE__, "LinkSetReentrant: the VI has clones");
        return;
    }
    std::vector<int32_t> bound;
    for (int32_t i = LinkRec(pub)->bound; i; i = LinkRec(i)->bound) bound.push_back(i);
    for (int32_t ref : bound) {
        if (!LinkRecIsRef(LinkRec(ref)) || LinkRec(ref)->chain != pub) continue;
        setBit(reentrant == 0);
        LinkUnpatchWith(DSUnpatchMethod, ref, -1);
        setBit(reentrant != 0);
        LinkPatchEverywhere(pub, ref, -1);
    }
    setBit(reentrant != 0);
}

bool LinkCalleeDataSpaces(const VIDataSpace* ds, std::vector<VIDataSpace*>* out) {
    if (!LinkRecordTable() || !LinkRecordBuckets() || !ds || !ds->vi || !*ds->vi) return false;
    int32_t owner = VIDSPublicOf(ds->vi);
    if (!owner) return false;
    if (ds->fixed) return true;
    int64_t size = DSHandleBytes(ds);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(ds);
    for (int32_t ref = LinkRec(owner)->owned; ref; ref = LinkRec(ref)->owned) {
        const LinkRecord* r = LinkRec(ref);
        if (!LinkRecIsRef(r) || (r->flags & kLinkUnresolved) || LinkRecClass(r) != kLinkVIDS) continue;
        const ObjListHead* places = LinkRecList(r);
        for (int32_t k = 0; places && k < places->count; ++k) {
            uint32_t place = places->items[k];
            if (place != kProxyCalleeSlot && (place < kDataSpaceHeaderSize || int64_t{place} > size - 4)) continue;
            DSHandle held;
            memcpy(&held, bytes + place, sizeof held);
            if (!held || !IsCalleeDS(r->chain, held) || !*held) continue;
            if (std::find(out->begin(), out->end(), *held) == out->end()) out->push_back(*held);
        }
    }
    return true;
}
