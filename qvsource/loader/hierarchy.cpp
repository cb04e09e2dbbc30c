// The VI hierarchy and the patch and unpatch methods of the VI classes (see
// hierarchy.h). A VI-class link from a caller C to a subVI S enters S in
// C's subVI list and C in S's caller list (and, for a QVPR link, in S's
// QVPR-caller list); the entries go with the last VI-class link between
// the two. A link that cannot stand (recursive, mismatched, to a VI that
// cannot run) marks C, and C's callers with it, as not executable.
#include "qvsource/loader/hierarchy.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "mgsource/diag.h"
#include "mgsource/eventq.h"
#include "mgsource/memory.h"
#include "mgsource/mgstring.h"
#include "mgsource/pathmgr.h"
#include "mgsource/printf.h"
#include "mgsource/resource.h"
#include "mgsource/sort.h"
#include "qvsource/data/builtintd.h"
#include "qvsource/desktopcalls.h"
#include "qvsource/exec/profvi.h"
#include "qvsource/exec/runctl.h"
#include "qvsource/exec/runstate.h"
#include "qvsource/host/hostlink.h"
#include "qvsource/host/panelheap.h"
#include "qvsource/loader/instr.h"
#include "qvsource/loader/linkerint.h"
#include "qvsource/loader/linkmethods.h"
#include "qvsource/loader/linkvi.h"
#include "qvsource/loader/qvinit.h"
#include "qvsource/loader/qvmain.h"

namespace {

constexpr char kSrc[] = "linker";
constexpr int32_t kHierarchyChangedRequest = 5;
constexpr int32_t kRecursionAlertId = 2023;
constexpr int32_t kRecursionAlertKind = 53;
constexpr int32_t kDefaultPosition = -32768;
constexpr uint8_t kNamedCode = 0xF1;
constexpr uint8_t kClusterCode = 0x50;
constexpr int32_t kEmptyClusterIndex = 18;

// A caller's marks.
constexpr uint32_t kBadLink = 0x4;
constexpr uint32_t kBadControlLink = 0x400000;
constexpr uint32_t kCleanLink2 = 0x100;  // flags2: cleared when a bad link is found
// A panel object's flag word.
constexpr uint32_t kPanelRecursive = 0x40000;
constexpr uint32_t kPanelBreaksVI = 0x10000;

void Report(int32_t line, const char* text) {
    DevAssertSite site(kSrc, line, kEmptyCtx, 0);
    DevAssert(&site, "%s", text);
}

uint32_t Word(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
VIHandle VIOf(uint32_t w) { return reinterpret_cast<VIHandle>(static_cast<uintptr_t>(w)); }
bool Live(VIHandle vi) { return vi && *vi; }

// ---- the lists ----

bool ListHas(UHandle list, VIHandle vi) { return list && *list && HObjListSearch(list, Word(vi)) >= 0; }

// Inserts vi at the end unless it is there: 1 inserted, 0 there already,
// -1 out of memory.
int32_t ListAdd(UHandle list, VIHandle vi) {
    if (!list) return -1;
    if (ListHas(list, vi)) return 0;
    return HObjListInsert(list, Word(vi), INT32_MAX) == noErr ? 1 : -1;
}

bool ListRemove(UHandle list, VIHandle vi) { return list && *list && HObjListSearchDelete(list, Word(vi)); }

// The VI's first connector-pane type, or null.
const TD* ConPaneType(VIHandle vi) {
    UHandle h = (*vi)->conPaneTypes;
    if (!h || !*h || AZGetHandleSize(h) < 4) return nullptr;
    int32_t size = TDSize(*h);
    return size >= 4 && size <= AZGetHandleSize(h) ? *h : nullptr;
}

// The type held by the VI's type record (its third word a TD handle), or null.
const TD* RecordType(VIHandle vi) {
    UHandle rec = (*vi)->typeRecord;
    if (!rec || !*rec || AZGetHandleSize(rec) < 12) return nullptr;
    UHandle td;
    memcpy(&td, *rec + 8, 4);
    if (!td || !*td || AZGetHandleSize(td) < 4) return nullptr;
    int32_t size = TDSize(*td);
    return size >= 4 && size <= AZGetHandleSize(td) ? *td : nullptr;
}

// 0 when equal for a link: same length and bytes, the identity word of two
// named wrappers (bytes 4 to 7) left out when asked.
int32_t CompareTypes(const TD* a, const TD* b, bool withoutIdentity) {
    if (!a || !b) return a == b ? 0 : 1;
    int32_t n = TDSize(a);
    if (n != TDSize(b)) return 1;
    if (withoutIdentity && n >= 8 && TDCode(a) == kNamedCode && TDCode(b) == kNamedCode)
        return memcmp(a, b, 4) != 0 || memcmp(a + 8, b + 8, static_cast<size_t>(n - 8)) != 0 ? 1 : 0;
    return memcmp(a, b, static_cast<size_t>(n)) != 0 ? 1 : 0;
}

// A QVPR link's type: a cluster of the record's type and the pane's type.
// The pane's part into *pane; false when the type is not of that form.
bool QVPRPaneType(VIHandle sub, const TD* t, const TD** pane) {
    const TD* cp = ConPaneType(sub);
    const TD* rec = RecordType(sub);
    if (!cp || !rec) return false;
    int32_t want = TDSize(cp) + TDSize(BuiltinTDs[kEmptyClusterIndex]) + TDSize(rec);
    if (TDSize(t) != want) return false;
    const TD* c = TDSkipNamed(t).Get();
    // The wrappers lie inside t: what is left must hold the two elements.
    int64_t left = int64_t{TDSize(t)} - (c - t);
    if (left < 6 || TDCode(c) != kClusterCode || TDSize(c) > left || TDGetU16(c, 4) != 2) return false;
    const TD* first = c + 6;
    int64_t room = TDSize(c) - 6;
    if (room < 4 || TDSize(first) < 4 || TDSize(first) > room) return false;
    if (CompareTypes(first, rec, false) != 0) return false;
    const TD* second = TDNext(first).Get();
    room -= TDSize(first);
    if (room < 4 || TDSize(second) < 4 || TDSize(second) > room) return false;
    *pane = second;
    return true;
}

// Takes the VIs out of the loaded-VI list and puts them back in order, so
// that the list's rule (a VI after its subVIs) holds for the changed pair.
void Reinsert(VIHandle first, VIHandle second) {
    bool firstListed = IsLoadedVI(first) && RemoveFromLoadedVIList(first);
    bool secondListed = second != first && IsLoadedVI(second) && RemoveFromLoadedVIList(second);
    if (firstListed) AddToLoadedVIList(first);
    if (secondListed) AddToLoadedVIList(second);
}

// Marks C as not executable for a bad link to S.
void MarkBadLink(VIHandle caller, VIHandle sub) {
    (*caller)->flags2 &= ~kCleanLink2;
    (*caller)->flags |= (*sub)->kind == kVIKindControl ? kBadControlLink : kBadLink;
}

// ---- the owners ----

// The owner public's class and object for a reference; false when detached.
bool OwnerOf(int32_t ref, uint32_t* cls, uint32_t* object, int32_t* ownerPub) {
    int32_t owner = LinkOwnerOf(ref);
    if (owner <= 0 || !LinkRecIsPublic(LinkRec(owner))) return false;
    *cls = LinkRecClass(LinkRec(owner));
    *object = LinkRec(owner)->object;
    *ownerPub = owner;
    return true;
}

// The places to visit: one entry, or all of them; a VI's link acts the
// same for each.
int32_t PlaceCount(int32_t ref, int32_t entry) {
    const ObjListHead* l = LinkRecList(LinkRec(ref));
    int32_t n = l ? l->count : 0;
    if (entry >= 0) return entry < n ? 1 : 0;
    return n;
}
int32_t PlaceAt(int32_t ref, int32_t entry, int32_t k) {
    const ObjListHead* l = LinkRecList(LinkRec(ref));
    return static_cast<int32_t>(l->items[entry >= 0 ? entry : k]);
}

void RecursionAlert(ConstPStr name) {
    UHandle h = nullptr;
    MgErr err = RGet(EngineRsrcFile(), MemTag("STR "), kRecursionAlertId, &h);
    if (err == noErr && !h) err = mgArgErr;
    if (err != noErr) {
        // Reported, and the link still refused: the text is the engine
        // file's, not the VI's.
        DevAssertSite site(kSrc, __LINE__, kEmptyCtx, 0);
        DevAssert(&site, "InstPatchMethod: no text for a recursive panel link (error %ld)", static_cast<long>(err));
        return;
    }
    // A short string: its length byte within the resource.
    uint8_t format[256];
    int32_t size = AZGetHandleSize(h);
    int32_t n = size > 0 ? std::min<int32_t>((*h)[0], size - 1) : 0;
    format[0] = static_cast<uint8_t>(n);
    if (n > 0) memcpy(format + 1, *h + 1, static_cast<size_t>(n));
    uint8_t text[256];
    PPrintfp(text, format, name);
    OneButtonAlert(kRecursionAlertKind, text, nullptr, kDefaultPosition, kDefaultPosition);
}

// A panel object of heap refers to S (or, recursive, to none).
void PatchPanelPlace(int32_t ownerPub, uint32_t heapWord, VIHandle sub, int32_t place) {
    UHandle heap = reinterpret_cast<UHandle>(static_cast<uintptr_t>(heapWord));
    int32_t size = 0;
    VIHandle pv = FPPanelHeapVI(heap, &size);
    if (!Live(pv) || place < 0 || int64_t{place} + 4 > size || !heap || !*heap) {
        // A heap the panel code does not know cannot be flagged: its VI does
        // not run rather than run with a panel link unchecked.
        VIHandle owner = LinkFindVI(LinkRec(ownerPub)->name->name);
        if (Live(owner)) SetStateBroken(owner);
        return;
    }
    ConstPStr name = static_cast<LinkName*>((*sub)->linkName) ? static_cast<LinkName*>((*sub)->linkName)->name
                                                                : nullptr;
    bool recursive = name && FindVIInHierarchy(pv, name);
    if (recursive)
        RecursionAlert(name);
    else if ((*sub)->flags2 & kVI2Locked)
        Report(__LINE__, "InstPatchMethod: a panel links a locked VI");
    LinkUpdateHook(heapWord, static_cast<uint32_t>(place), recursive ? 0 : Word(sub));
    if (!*heap || int64_t{place} + 4 > AZGetHandleSize(heap)) return;
    uint32_t w;
    memcpy(&w, *heap + place, 4);
    bool breaks = false;
    if (recursive) {
        w |= kPanelRecursive;
    } else {
        w &= ~kPanelRecursive;
        breaks = (w & kPanelBreaksVI) != 0;
    }
    memcpy(*heap + place, &w, 4);
    if (recursive || breaks) SetStateBroken(pv);
}

bool IsVIClass(uint32_t cls) { return cls == kLinkQVIN || cls == kLinkQVPR || cls == kLinkPOLY; }

}  // namespace

// ---- linking a caller ----

MgErr InstAddCaller(VIHandle sub, VIHandle caller, Bool32 isQVPR) {
    if (isQVPR && !(*sub)->qvprCallers) {
        UHandle list = AZNewHClr(8);
        if (!list) return mFullErr;
        (*sub)->qvprCallers = list;
    }
    int32_t inSubs = ListAdd((*caller)->subVIs, sub);
    int32_t inCallers = inSubs < 0 ? -1 : ListAdd((*sub)->callers, caller);
    int32_t inQVPR = inCallers < 0 || !isQVPR ? 0 : ListAdd((*sub)->qvprCallers, caller);
    if (inSubs < 0 || inCallers < 0 || inQVPR < 0) {
        // All or none: what went in comes out again.
        if (inSubs > 0) ListRemove((*caller)->subVIs, sub);
        if (inCallers > 0) ListRemove((*sub)->callers, caller);
        return mFullErr;
    }
    if (inSubs > 0 || inCallers > 0) PostHierarchyChanged();
    if (IsLoadedVI(caller)) {
        RemoveFromLoadedVIList(caller);
        if (sub != caller && IsLoadedVI(sub) && RemoveFromLoadedVIList(sub)) AddToLoadedVIList(sub);
        AddToLoadedVIList(caller);
    }
    UpdateDSExecSystem(sub);
    return noErr;
}

void InstLinkCaller(VIHandle sub, VIHandle caller, const TD*, const TD* refType, Bool32 isQVPR) {
    if (!Live(sub) || !Live(caller)) {
        Report(__LINE__, "InstLinkCaller: no VI");
        return;
    }
    const LinkName* subName = static_cast<const LinkName*>((*sub)->linkName);
    bool recursive = subName && FindVIInHierarchy(caller, subName->name);
    // The type is checked before the lists change: the reference's type
    // cell lies in the linker's name heap, and is read before anything
    // else runs.
    const TD* t = refType;
    bool mismatch = false;
    if ((*sub)->kind == kVIKindVI && isQVPR && t && !QVPRPaneType(sub, t, &t)) {
        mismatch = true;
    } else {
        mismatch = CompareTypes(ConPaneType(sub), t, (*sub)->kind == kVIKindControl) != 0;
        if (((*caller)->flags & kVISubroutine) && !((*sub)->flags & kVISubroutine) && (*sub)->kind == kVIKindVI &&
            !((*sub)->flags2 & kVI2Locked))
            mismatch = true;
    }
    if (!recursive && InstAddCaller(sub, caller, isQVPR) != noErr) {
        // The pair could not be entered: the call is refused as a bad link.
        Report(__LINE__, "InstLinkCaller: out of memory");
        mismatch = true;
    }
    uint32_t state = (*sub)->execState & kEStateMask;
    bool notExecutable = state == kEStateNotExecutable;
    bool busy = state == kEStateRunning || ((*sub)->flags & kVISubVIRunning) || ((*sub)->instrState & kVIKeepsCallerFlag);
    if (recursive || mismatch) MarkBadLink(caller, sub);
    if (notExecutable) (*caller)->flags |= kVISubVIBroken;
    if (busy) (*caller)->flags |= kVISubVIRunning;
    // A bad link breaks the callers that linked C before it too: one of
    // them may be S, which would otherwise run into C's wait for itself.
    if (recursive || mismatch || notExecutable)
        PropagateBroken(caller, 1);
    else if (busy)
        SetStateBroken(caller);
}

// ---- unlinking a caller ----

void InstDropCaller(VIHandle sub, VIHandle caller, Bool32 isQVPR) {
    bool changed = ListRemove((*caller)->subVIs, sub);
    changed = ListRemove((*sub)->callers, caller) || changed;
    if (isQVPR) ListRemove((*sub)->qvprCallers, caller);
    if (changed) {
        PostHierarchyChanged();
        ProfUnlinkUpdate(caller, sub);
    }
    if (IsLoadedVI(sub)) Reinsert(sub, caller);
    UpdateDSExecSystem(sub);
    if ((*caller)->flags2 & kVI2Disposed) return;
    if ((*caller)->flags & kVISubVIBroken) ReevaluateCallers(caller);
    if (Live(caller) && ((*caller)->flags & kVISubVIRunning)) PropagateFlagClear(caller);
}

void InstDetachCaller(VIHandle sub, VIHandle caller, Bool32 isQVPR, Bool32 stillLinked) {
    if (!Live(sub) || !Live(caller)) {
        Report(__LINE__, "InstDetachCaller: no VI");
        return;
    }
    if (stillLinked) {
        if (isQVPR) ListRemove((*sub)->qvprCallers, caller);
        return;
    }
    InstDropCaller(sub, caller, isQVPR);
}

Bool32 LinkOtherClassRef(int32_t ref, int32_t value) {
    const LinkRecord* r = LinkRec(ref);
    int32_t owner = LinkOwnerOf(ref);
    if (owner <= 0 || !LinkRecIsPublic(LinkRec(owner)) || LinkRecClass(LinkRec(owner)) != kLinkQVIN) return 0;
    uint32_t cls = LinkRecClass(r);
    if (!IsVIClass(cls)) return 0;
    const LinkName* name = r->name;
    for (int32_t o = LinkRec(owner)->owned; o; o = LinkRec(o)->owned) {
        const LinkRecord* x = LinkRec(o);
        uint32_t xc = LinkRecClass(x);
        if (o == ref || !IsVIClass(xc) || xc == cls || x->name != name) continue;
        // Only a link to the same public keeps the entries: while that
        // public goes, its references are unbound one after the other.
        if ((x->flags & kLinkUnresolved) || x->chain != r->chain) continue;
        if (value == -1) return 1;
        const ObjListHead* l = LinkRecList(x);
        for (int32_t k = 0; l && k < l->count; ++k)
            if (static_cast<int32_t>(l->items[k]) == value) return 1;
    }
    return 0;
}

// ---- the class methods ----

void InstPatchMethod(int32_t pub, int32_t ref, int32_t entry) {
    LinkRecord* r = LinkRec(ref);
    if (r->extra) {
        FDisposePath(reinterpret_cast<Path>(r->extra));
        LinkRec(ref)->extra = 0;
    }
    VIHandle sub = VIOf(LinkRec(pub)->object);
    uint32_t ownerCls = 0, ownerObject = 0;
    int32_t ownerPub = 0;
    if (!OwnerOf(ref, &ownerCls, &ownerObject, &ownerPub)) {
        Report(__LINE__, "InstPatchMethod: a reference without an owner");
        return;
    }
    if (!Live(sub)) {
        Report(__LINE__, "InstPatchMethod: a public without its VI");
        return;
    }
    bool isQVPR = LinkRecClass(LinkRec(ref)) == kLinkQVPR;
    int32_t places = PlaceCount(ref, entry);
    for (int32_t k = 0; k < places; ++k) {
        if (!LinkRecIsRef(LinkRec(ref))) return;  // what a patch called may have taken the link
        int32_t place = PlaceAt(ref, entry, k);
        switch (ownerCls) {
            case kLinkFPHP: PatchPanelPlace(ownerPub, ownerObject, sub, place); break;
            case kLinkQVIN:
            case kLinkQVCC:
                InstLinkCaller(sub, VIOf(ownerObject), LinkRecType(LinkRec(pub)), LinkRecType(LinkRec(ref)), isQVPR);
                break;
            default: Report(__LINE__, "InstPatchMethod: a VI linked from another class"); return;
        }
    }
}

void InstUnpatchMethod(int32_t ref, int32_t entry) {
    uint32_t ownerCls = 0, ownerObject = 0;
    int32_t ownerPub = 0;
    if (!OwnerOf(ref, &ownerCls, &ownerObject, &ownerPub)) {
        Report(__LINE__, "InstUnpatchMethod: a reference without an owner");
        return;
    }
    uint32_t cls = LinkRecClass(LinkRec(ref));
    bool control = cls == kLinkQVCC;
    int32_t places = PlaceCount(ref, entry);
    for (int32_t k = 0; k < places; ++k) {
        if (!LinkRecIsRef(LinkRec(ref))) return;
        int32_t place = PlaceAt(ref, entry, k);
        if (ownerCls == kLinkFPHP) {
            if (control)
                LinkUpdateHook(ownerObject, static_cast<uint32_t>(place), 0);
            else
                Report(__LINE__, "InstUnpatchMethod: a panel's VI link has nothing to clear");
            continue;
        }
        if (ownerCls != kLinkQVIN && ownerCls != kLinkQVCC && ownerCls != kLinkQVPR) {
            Report(__LINE__, "InstUnpatchMethod: a VI linked from another class");
            return;
        }
        VIHandle caller = VIOf(ownerObject);
        if (!Live(caller)) return;
        const LinkRecord* r = LinkRec(ref);
        if (r->flags & kLinkUnresolved) {
            // The subVI is missing: the caller cannot run until it comes.
            (*caller)->flags |= control ? kBadControlLink : kBadLink;
            PropagateBroken(caller, 1);
            continue;
        }
        int32_t pub = r->chain;
        if (pub <= 0 || !LinkRecIsPublic(LinkRec(pub))) continue;
        VIHandle sub = VIOf(LinkRec(pub)->object);
        // Another place of this link, or a link of another VI class
        // between the two, keeps the entries.
        const ObjListHead* l = LinkRecList(r);
        bool still = (entry >= 0 && l && l->count > 1) || LinkOtherClassRef(ref, -1);
        InstDetachCaller(sub, caller, cls == kLinkQVPR, still);
        // A subVI that goes while its caller stays leaves the call waiting:
        // the caller cannot run until the subVI is back.
        if (!still && Live(sub) && ((*sub)->flags2 & kVI2Disposed) && Live(caller) &&
            !((*caller)->flags2 & kVI2Disposed)) {
            (*caller)->flags |= control ? kBadControlLink : kBadLink;
            PropagateBroken(caller, 1);
        }
        // Every place of the link is undone by one detach.
        return;
    }
}

// ---- the hierarchy ----

Bool32 FindVIInHierarchy(VIHandle vi, ConstPStr name) {
    if (!Live(vi) || !name) return 0;
    std::vector<VIHandle> stack{vi}, seen;
    while (!stack.empty()) {
        VIHandle v = stack.back();
        stack.pop_back();
        if (!Live(v)) continue;
        bool met = false;
        for (VIHandle s : seen) met = met || s == v;
        if (met) continue;
        seen.push_back(v);
        const LinkName* n = static_cast<const LinkName*>((*v)->linkName);
        if (n && PStrCaseEqual(n->name, name)) return 1;
        UHandle callers = (*v)->callers;
        // The last caller is visited first.
        for (int32_t i = 0, n = VIListCount(callers); i < n; ++i) stack.push_back(VIListAt(callers, i));
    }
    return 0;
}

MgErr PostHierarchyChanged() {
    return PostDeferredRequest(kWDefaultWindow, kHierarchyChangedRequest, 0, 0, 0, 0, 0, 1, kWPostRootOnly);
}

int32_t TDLinkCompare(const TD* a, const TD* b) { return CompareTypes(a, b, false); }
