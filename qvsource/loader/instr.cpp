// VI records and their life (see instr.h).
#include "qvsource/loader/instr.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "mgsource/diag.h"
#include "mgsource/eventq.h"
#include "mgsource/memory.h"
#include "mgsource/mgstring.h"
#include "mgsource/pathmgr.h"
#include "mgsource/threads.h"
#include "qvsource/data/dataops.h"
#include "qvsource/exec/codeblock.h"
#include "qvsource/exec/dsdebug.h"
#include "qvsource/exec/dsexec.h"
#include "qvsource/exec/dshdrhndl.h"
#include "qvsource/exec/dsprocs.h"
#include "qvsource/exec/exec.h"
#include "qvsource/exec/execthreads.h"
#include "qvsource/exec/exequeue.h"
#include "qvsource/exec/pausedqe.h"
#include "qvsource/exec/probe.h"
#include "qvsource/exec/profvi.h"
#include "qvsource/exec/runctl.h"
#include "qvsource/exec/runninglist.h"
#include "qvsource/host/panelhooks.h"
#include "qvsource/loader/LinkerName.h"
#include "qvsource/loader/linkerint.h"
#include "qvsource/loader/loaderhooks.h"
#include "qvsource/loader/loaderhooks_seam.h"
#include "qvsource/loader/qvmain.h"
#include "qvsource/loader/tag.h"

namespace {

constexpr char kSrc[] = "instr";
constexpr int32_t kCloseIfUnusedRequest = 23;
constexpr int32_t kMainWindow = -2;

VIHandle gLoadedVIs = nullptr;
// Every insertion and removal counts here.
uint32_t gListChanges = 0;
VIHandle gLastRemoved = nullptr;
// The list's change count when the hint was given: a hint is good only
// while the list is as it was then.
uint32_t gHintChanges = 0;
bool IsLoadedHint(VIHandle) { return gHintChanges == gListChanges; }

void Report(int32_t line, const char* text) {
    DevAssertSite site(kSrc, line, kEmptyCtx, 0);
    DevAssert(&site, "%s", text);
}

uint32_t Word(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// A list handle: i32 count, then that many VI handles.
int32_t ListCount(UHandle h) {
    if (!h || !*h) return 0;
    int32_t n;
    memcpy(&n, *h, 4);
    int64_t room = int64_t{AZGetHandleSize(h)} - 4;
    if (n < 0 || int64_t{n} * 4 > room) return 0;
    return n;
}
VIHandle ListAt(UHandle h, int32_t i) {
    VIHandle v;
    memcpy(&v, *h + 4 + 4 * i, 4);
    return v;
}
bool ListHas(UHandle h, VIHandle vi) {
    int32_t n = ListCount(h);
    for (int32_t i = 0; i < n; ++i)
        if (ListAt(h, i) == vi) return true;
    return false;
}

bool IsSubVIOf(VIHandle vi, VIHandle e) { return ListHas((*vi)->subVIs, e); }
bool IsCallerOf(VIHandle vi, VIHandle e) { return ListHas((*vi)->callers, e); }

// The counter lies 4-aligned in the packed record: its word as one.
int32_t* PurgeWord(VIHandle vi) {
    static_assert(offsetof(Instrument, purgeCount) % 4 == 0);
    return reinterpret_cast<int32_t*>(reinterpret_cast<uintptr_t>(*vi) + offsetof(Instrument, purgeCount));
}

bool HasVIRefnums(VIHandle vi) { return ListCount((*vi)->viRefList) > 0; }

// The public of the class under the VI's name whose object is this one.
int32_t OwnPublic(const LinkName* name, uint32_t cls, uint32_t object) {
    if (!name || !gLinkRecordTable) return 0;
    int32_t pub = LinkFindPublicExact(LinkNameBucket(name), cls, name);
    return pub && LinkRec(pub)->object == object ? pub : 0;
}
void RemoveOwnPublic(const LinkName* name, uint32_t cls, uint32_t object) {
    if (int32_t pub = OwnPublic(name, cls, object)) LinkUnlinkPublic(pub, LinkNameBucket(name));
}

uint32_t VIClass(const Instrument* v) { return v->kind == kVIKindControl ? kLinkQVCC : kLinkQVIN; }

// Puts the VI after `after` (at the front for null).
void LinkInAfter(VIHandle vi, VIHandle after) {
    ++gListChanges;
    if (!after) {
        (*vi)->nextLoaded = gLoadedVIs;
        gLoadedVIs = vi;
    } else {
        (*vi)->nextLoaded = (*after)->nextLoaded;
        (*after)->nextLoaded = vi;
    }
}

// One insertion by the order rule; true when a caller stood before a subVI.
bool InsertOnce(VIHandle vi) {
    int32_t subs = ListCount((*vi)->subVIs);
    if (subs == 0 || !gLoadedVIs) {
        LinkInAfter(vi, nullptr);
        return false;
    }
    VIHandle at = nullptr;
    bool callerMet = false, conflict = false;
    for (VIHandle e = gLoadedVIs; e && subs > 0; e = (*e)->nextLoaded) {
        if (IsSubVIOf(vi, e)) {
            at = e;
            --subs;
            if (callerMet) conflict = true;
        }
        if (!callerMet && IsCallerOf(vi, e)) callerMet = true;
    }
    LinkInAfter(vi, at);
    return conflict;
}

// A VI that may stand just before the one to take out (a purge knows it),
// checked before it is used.
VIHandle gUnlinkHint = nullptr;

void Unlink(VIHandle vi, bool* found) {
    *found = false;
    VIHandle hint = gUnlinkHint;
    gUnlinkHint = nullptr;
    if (hint && vi && hint != vi && IsLoadedHint(hint) && (*hint)->nextLoaded == vi) {
        (*hint)->nextLoaded = (*vi)->nextLoaded;
        (*vi)->nextLoaded = nullptr;
        *found = true;
        ++gListChanges;
        gLastRemoved = vi;
        return;
    }
    for (VIHandle* link = &gLoadedVIs; *link; link = &(**link)->nextLoaded) {
        if (*link == vi) {
            *link = (*vi)->nextLoaded;
            (*vi)->nextLoaded = nullptr;
            *found = true;
            ++gListChanges;
            gLastRemoved = vi;
            return;
        }
    }
}

void ResetFirstDataSpace(VIHandle vi) {
    if ((*vi)->dataSpace && *(*vi)->dataSpace) Reset(*(*vi)->dataSpace, 1);
}

void LowerUntilPurgeable(VIHandle vi) {
    while (__atomic_load_n(PurgeWord(vi), __ATOMIC_ACQUIRE) > 0) SetPurgeability(vi, 1);
}

void PurgeCallback(uint32_t flag, uint32_t, uint32_t, uint32_t) { PurgeUnusedVIs(static_cast<int32_t>(flag)); }

void FreeHandle(UHandle* h) {
    if (*h) AZDisposeHandle(*h);
    *h = nullptr;
}
void FreePath(Path* p) {
    if (*p) FDisposePath(*p);
    *p = nullptr;
}

}  // namespace

// ---- the list head (loaderhooks.h) ----

VIHandle LoadedVIListHead() { return gLoadedVIs; }
VIHandle* LoadedVIListHeadAddress() { return &gLoadedVIs; }
void LoaderHooksSetLoadedVIs(VIHandle head) {
    gLoadedVIs = head;
    ++gListChanges;
}

// ---- the loaded-VI list ----

void AddToLoadedVIList(VIHandle vi) {
    if (!vi || !*vi) return;
    if (IsLoadedVI(vi)) {
        Report(__LINE__, "AddToLoadedVIList: the VI is in the list already");
        return;
    }
    // Callers moved behind a VI are inserted again by the same rule, each
    // once, so that a cycle of VIs ends.
    std::vector<VIHandle> work{vi}, moved{vi};
    for (size_t k = 0; k < work.size(); ++k) {
        VIHandle v = work[k];
        if (!InsertOnce(v)) continue;
        int32_t n = ListCount((*v)->callers);
        for (int32_t i = 0; i < n; ++i) {
            VIHandle c = ListAt((*v)->callers, i);
            if (std::find(moved.begin(), moved.end(), c) != moved.end()) continue;
            bool found;
            Unlink(c, &found);
            if (!found) continue;
            moved.push_back(c);
            work.push_back(c);
        }
    }
}

Bool32 RemoveFromLoadedVIList(VIHandle vi) {
    bool found;
    Unlink(vi, &found);
    return found;
}

Bool32 IsLoadedVI(VIHandle handle) {
    if (!handle) return 0;
    for (VIHandle v = gLoadedVIs; v; v = (*v)->nextLoaded)
        if (v == handle) return 1;
    return 0;
}

Bool32 VIHasDataSpace(VIHandle vi, const void* data) {
    if (!vi || !*vi || !data) return 0;
    for (DSHandle d = (*vi)->dataSpace; d; d = (*d)->chain)
        if (*d == data) return 1;
    return 0;
}

int32_t MarkVIHierarchy(VIHandle vi) {
    if (!vi || !*vi || ((*vi)->instrState & kVIStateVisited)) return 0;
    (*vi)->instrState |= kVIStateVisited;
    int32_t marked = 1;
    for (int32_t i = 0; i < ListCount((*vi)->subVIs); ++i) marked += MarkVIHierarchy(ListAt((*vi)->subVIs, i));
    return marked;
}

VIHandle FindLoadedVIByName(ConstPStr name) {
    for (VIHandle v = gLoadedVIs; v; v = (*v)->nextLoaded) {
        const LinkName* n = static_cast<const LinkName*>((*v)->linkName);
        if (n && PStrCaseCmp(n->name, name) == 0) return v;
    }
    return nullptr;
}

// ---- the purge counter ----

int32_t SetPurgeability(VIHandle vi, Bool32 purgeable) {
    if (!vi || !*vi) return 0;
    int32_t* count = PurgeWord(vi);
    int32_t floor = purgeable ? 0 : 1;
    int32_t now = __atomic_add_fetch(count, purgeable ? -1 : 1, __ATOMIC_ACQ_REL);
    if (now < floor) {
        DBPrintf(purgeable ? "SetPurgeability TRUE became negative %ld" : "SetPurgeability FALSE was negative %ld",
                 static_cast<long>(now));
        // Up to the floor and no further, whatever other threads do meanwhile.
        int32_t seen = __atomic_load_n(count, __ATOMIC_ACQUIRE);
        while (seen < floor && !__atomic_compare_exchange_n(count, &seen, seen + 1, false, __ATOMIC_ACQ_REL,
                                                            __ATOMIC_ACQUIRE)) {
        }
    }
    return now;
}

Bool32 IsVIPurgeable(VIHandle vi) {
    if (!vi || !*vi) return 0;
    int32_t zero = 0;
    return __atomic_compare_exchange_n(PurgeWord(vi), &zero, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE) ? 1
                                                                                                             : 0;
}

// ---- closing ----

Bool32 LinkVIHasCallers(VIHandle vi) {
    if (!vi || !*vi || !gLinkRecordTable) return 0;
    const LinkName* name = static_cast<const LinkName*>((*vi)->linkName);
    if (!name) return 0;
    int32_t pub = LinkFindPublicExact(LinkNameBucket(name), VIClass(*vi), name);
    if (!pub) return 0;
    for (int32_t r = LinkRec(pub)->bound; r; r = LinkRec(r)->bound) {
        int32_t owner = LinkOwnerOf(r);
        if (owner <= 0 || !LinkRecIsPublic(LinkRec(owner))) continue;
        uint32_t cls = LinkRecClass(LinkRec(owner));
        if (cls != kLinkQVIN && cls != kLinkQVCC) continue;
        VIHandle o = reinterpret_cast<VIHandle>(static_cast<uintptr_t>(LinkRec(owner)->object));
        if (o != vi && IsLoadedVI(o)) return 1;
    }
    return 0;
}

Bool32 CanDisposeVI(VIHandle vi) {
    if (!vi || !*vi) return 0;
    if ((*vi)->kind == kVIKindCallerProxy) return 0;
    // Panels are never shown here, so a panel window holds nothing.
    if (HasVIRefnums(vi)) return 0;
    if (!IsVIPurgeable(vi)) return 0;
    return LinkVIHasCallers(vi) ? 0 : 1;
}

namespace {

// CloseInstrument; disposable says CanDisposeVI already held (a purge
// asks first), which a reset does not change.
void Close(VIHandle vi, int32_t force, bool disposable) {
    // 1. A probe VI is unhooked from its probe.
    if ((*vi)->kind == 1 || ((*vi)->kind == kVIKindPlain && (*vi)->probeWord[0])) UnhookProbe(vi);
    // 2. A VI running at top level is reset first.
    int32_t s = VIEState(*vi);
    bool remote = ((*vi)->flags2 & kVI2RemotePanel) != 0;
    if ((s == 2 || s == 6 || s == 14) && (!HasVIRefnums(vi) || IsVIPurgeable(vi) || force) && !remote)
        ResetFirstDataSpace(vi);
    // 4. Disposed with its links when nothing holds it.
    if (disposable || CanDisposeVI(vi)) {
        DisposeInstrument(vi, 1);
        return;
    }
    // 5. Otherwise it stays, marked, until a purge finds it free.
    if (!((*vi)->flags & 0x80410007)) {
        (*vi)->instrState |= kVIStateDeferredClose;
        if ((*vi)->dataSpace) RQVSendVIStateChanged(*(*vi)->dataSpace, 0);
    }
}

}  // namespace

MgErr CloseInstrument(VIHandle vi, int32_t force, int32_t, int32_t) {
    if (vi && *vi) Close(vi, force, false);
    return noErr;
}

void PurgeUnusedVIs(int32_t) {
    // Callers stand nearer the end: visiting from the end lets a whole
    // hierarchy that nothing uses go in one pass. Positions refer to the
    // list that earlier closes left: the list is read again whenever a
    // close changed more of it than the VI it took out.
    std::vector<VIHandle> list;
    auto read = [&] {
        list.clear();
        for (VIHandle v = gLoadedVIs; v; v = (*v)->nextLoaded) list.push_back(v);
    };
    read();
    for (int32_t pos = static_cast<int32_t>(list.size()) - 1; pos >= 0; --pos) {
        if (pos >= static_cast<int32_t>(list.size())) continue;
        VIHandle v = list[static_cast<size_t>(pos)];
        if (!CanDisposeVI(v)) continue;
        uint32_t before = gListChanges;
        gUnlinkHint = pos > 0 ? list[static_cast<size_t>(pos - 1)] : nullptr;
        gHintChanges = gListChanges;
        Close(v, 0, true);
        gUnlinkHint = nullptr;
        bool gone = gListChanges == before + 1 && gLastRemoved == v;
        if (gListChanges == before) continue;
        if (gone)
            list.erase(list.begin() + pos);
        else
            read();
    }
}

void PostPurgeUnusedVIs() { WPostCallback(PurgeCallback, 0, kWPostAnyDepth, 0, 0, 0, 0); }

void PostCloseVIIfUnused(VIHandle vi) {
    if (!vi) return;
    SetPurgeability(vi, 0);
    PostDeferredRequest(kMainWindow, kCloseIfUnusedRequest, Word(vi), 0, 0, 0, 0, 0, kWPostAnyDepth);
}

int32_t CloseAllVIs(int32_t) {
    while (gLoadedVIs) {
        VIHandle pick = nullptr, last = nullptr;
        for (VIHandle v = gLoadedVIs; v; v = (*v)->nextLoaded) {
            last = v;
            if (!pick && !LinkVIHasCallers(v) && !HasVIRefnums(v) && IsVIPurgeable(v)) pick = v;
        }
        if (!pick) pick = last;
        LowerUntilPurgeable(pick);
        FreeHandle(&(*pick)->viRefList);
        CloseInstrument(pick, 0);
        PurgeUnusedVIs(0);
        if (IsLoadedVI(pick)) return 1;
    }
    return 0;
}

// ---- making ----

VIHandle NewVICore(int32_t kind, ConstPStr name, int32_t) {
    if (kind != kVIKindCallerProxy && kind != kVIKindCalleeProxy) {
        Report(__LINE__, "NewVICore: not a proxy kind");
        return nullptr;
    }
    static const uint8_t kEmpty[1] = {0};
    ConstPStr n = name ? name : kEmpty;
    LinkName* ln = nullptr;
    LinkNameLookup(n, &ln);
    VIHandle vi = ln ? reinterpret_cast<VIHandle>(AZNewHClr(kInstrumentSize)) : nullptr;
    bool ok = vi != nullptr;
    if (ok) {
        Instrument* v = *vi;
        LinkNameHold(ln);
        v->linkName = ln;
        v->kind = static_cast<int16_t>(kind);
        v->priority = 1;
        v->menuOptions = 4;
        v->execSystem = -1;
        v->instrState = kVIStateDebugCapable;
        v->execState = 1;
        UHandle callers = AZNewHClr(8), subs = AZNewHClr(8), desc = AZNewHClr(4);
        (*vi)->callers = callers;
        (*vi)->subVIs = subs;
        (*vi)->description = desc;
        ok = callers && subs && desc;
        if (ok && kind == kVIKindCalleeProxy) {
            // The built-in connector pane of no terminals: size 8, code 0xF0.
            UHandle pane = AZNewHClr(8);
            ok = pane != nullptr;
            if (ok) {
                TDPutU16(*pane, 0, 8);
                (*pane)[2] = 0xF0;
                (*vi)->conPaneTypes = pane;
            }
        }
    }
    if (ok) {
        if (!name) DBPrintf("NewVICore: name was NULL... You wanted the window opened??");
        ok = LinkAddRef(Word(vi), n, nullptr, MemTag("QVIN"), 0) == 0;
    }
    if (!ok) {
        DBPrintf("NewVICore Failed");
        if (vi) DisposeInstrument(vi, 1);
        else if (ln && ln->useCount == 0) LinkNameRelease(ln);
        return nullptr;
    }
    AddToLoadedVIList(vi);
    if (kind == kVIKindCallerProxy)
        (*vi)->flags |= kVIReentrant;
    else
        (*vi)->execSystem = 0;
    (*vi)->panelWordA = 0;
    return vi;
}

MgErr AllocDataSpaceFromTD(UHandle td, DSHandle* out) {
    *out = nullptr;
    if (!td || !*td) return mgArgErr;
    int32_t size = DataSize(*td);
    UHandle ds = size >= kDataSpaceHeaderSize ? DSHNewHandle(size) : nullptr;
    if (!ds) return mFullErr;
    if (InitData(*td, *ds) != noErr) {
        DisposeData(*td, *ds, *ds + size);
        DSHDisposeHandle(ds);
        return mFullErr;
    }
    reinterpret_cast<VIDataSpace*>(*ds)->typeDesc = td;
    *out = reinterpret_cast<DSHandle>(ds);
    return noErr;
}

MgErr NewVIDataSpace(VIHandle vi) {
    // A cluster of the one fixed 312-byte header block.
    UHandle td = DSNewHandle(16);
    if (!td) return mFullErr;
    TD* t = *td;
    TDPutU16(t, 0, 16);
    t[2] = 0x50;
    t[3] = 0;
    TDPutU16(t, 4, 1);
    TDPutU16(t, 6, 10);
    t[8] = 0x60;
    t[9] = 0;
    TDPutI32(t, 10, kDataSpaceHeaderSize);
    TDPutU16(t, 14, 4);
    DSHandle ds;
    if (AllocDataSpaceFromTD(td, &ds) != noErr) {
        DSDisposeHandle(td);
        return mFullErr;
    }
    (*vi)->dataSpace = ds;
    (*vi)->dsTypeMap = td;
    (*ds)->vi = vi;
    return noErr;
}

void InitVIDataSpace(DSHandle ds) {
    VIDataSpace* d = ds ? *ds : nullptr;
    VIHandle vi = d ? d->vi : nullptr;
    if (!vi || !*vi) {
        Report(__LINE__, "InitVIDataSpace: no data space or no VI");
        return;
    }
    d->busy = 0;
    DSHandle first = (*vi)->dataSpace;
    if (first && first != ds) {
        // A clone: chained right after the first, sharing its table.
        d->cprocs = (*first)->cprocs;
        d->chain = (*first)->chain;
        (*first)->chain = ds;
        d->panelOptions = 0;
    }
    // The first data space's old-data and run-option bytes and its panel
    // update choice have no place in the header yet: no panel is shown and
    // no update is posted here.
    Instrument* v = *vi;
    d->ownHandle = ds;
    d->priority = d->effectivePriority = static_cast<uint8_t>(v->priority);
    d->finishState = d->finishPending = d->finishing = d->running = 0;
    d->debugByte = static_cast<uint8_t>(((v->instrState & 0x20) ? 1 : 0) | ((v->instrState & 0x8000) ? 2 : 0));
    DSUpdateDebugFlags(d);
    Bool32 subroutine = (v->flags & kVISubroutine) ? 1 : 0;
    // The words disposal frees are cleared first: a clone copied them.
    d->rights.rights = nullptr;
    d->rights.waiters = nullptr;
    d->pausedTable = nullptr;
    d->pausedQueue = nullptr;
    d->profStats = nullptr;
    d->probeList = nullptr;
    if (DSRightsInit(&(*ds)->rights, 0, subroutine) != noErr) (*vi)->flags |= kVINotExecutable;
    d = *ds;
    d->subroutine = static_cast<uint8_t>(subroutine);
    d->codeBase = (*vi)->code ? *(*vi)->code : nullptr;
    d->tag = kDataSpaceTag;
}

// ---- disposing ----

void DisposeVIDataSpace(DSHandle ds, int32_t unlink) {
    if (!ds || !*ds) return;
    VIDataSpace* d = *ds;
    VIHandle vi = d->vi;
    WEventQFlush(FilterDSHeaderEvents, Word(ds));
    if (RunningListContains(ds)) ResetDSRemove(ds);
    WaitDSNotExecuting(d);
    CallCProc16(d);
    d = *ds;
    bool first = vi && *vi && (*vi)->dataSpace == ds;
    if (vi && *vi && (*vi)->dataSpace && !first) {
        for (DSHandle* link = &(*(*vi)->dataSpace)->chain; *link; link = &(**link)->chain) {
            if (*link == ds) {
                *link = (*ds)->chain;
                break;
            }
        }
    }
    // The data space's public goes whatever the VI's kind: one left behind
    // would name freed memory. It is found by identity, so no other goes.
    if (unlink && vi && *vi) RemoveOwnPublic(static_cast<const LinkName*>((*vi)->linkName), kLinkVIDS, Word(ds));
    d = *ds;
    // Its probes close, its profile statistics go.
    CloseDSProbes(ds);
    ProfDisposeDSStats(*ds);
    d = *ds;
    // The procedure table goes only with the data space that owns it.
    bool ownTable = first && DSOwnsProcTable(d);
    if (ownTable) DSDisposePtr(d->cprocs);
    d->cprocs = nullptr;
    UHandle td = d->typeDesc;
    int32_t size = DSHGetHandleSize(reinterpret_cast<UHandle>(ds));
    if (td && *td) DisposeData(*td, *ds, reinterpret_cast<uint8_t*>(*ds) + size);
    d = *ds;
    // A clone never set up still holds the first data space's words, copied
    // with its header: those are not its own to free.
    const VIDataSpace* f = !first && vi && *vi && (*vi)->dataSpace ? *(*vi)->dataSpace : nullptr;
    // What debugging left: the paused-QE table and queue.
    if (!f || d->pausedTable != f->pausedTable) DisposePausedTable(d);
    if (d->pausedQueue && (!f || d->pausedQueue != f->pausedQueue)) DisposeExeQ(d->pausedQueue);
    d->pausedTable = nullptr;
    d->pausedQueue = nullptr;
    // Every rights record makes its own waiters list (or busy word).
    if (d->rights.tag == kDSRightsTag && (!f || d->rights.waiters != f->rights.waiters)) DSRightsDispose(&d->rights);
    if (first) (*vi)->dataSpace = nullptr;
    DSHDisposeHandle(reinterpret_cast<UHandle>(ds));
}

void DisposeInstrument(VIHandle vi, int32_t unlink) {
    if (!vi || !*vi) return;
    LinkName* name = static_cast<LinkName*>((*vi)->linkName);
    // 1. Nothing keeps it any more.
    if (name) LowerUntilPurgeable(vi);
    // 2. Its references and queued requests go.
    FreeHandle(&(*vi)->viRefList);
    FreeHandle(&(*vi)->objRefList);
    (*vi)->thisVIRef = 0;
    WEventQFlush(FilterInstrHandleEvents, Word(vi));
    FreeHandle(&(*vi)->observers);
    // 3. The first data space, with its clones' chain already empty.
    while ((*vi)->dataSpace && (*(*vi)->dataSpace)->chain) DisposeVIDataSpace((*(*vi)->dataSpace)->chain, unlink);
    if ((*vi)->dataSpace) DisposeVIDataSpace((*vi)->dataSpace, 1);
    // 4. Out of the list.
    RemoveFromLoadedVIList(vi);
    // 5. What it holds.
    Instrument* v = *vi;
    int16_t kind = v->kind;
    FreeHandle(&(*vi)->icon);
    FreeHandle(&(*vi)->description);
    if (kind != kVIKindCallerProxy) FreeHandle(&(*vi)->conPaneTypes);
    (*vi)->conPaneTypes = nullptr;
    if ((*vi)->code) {
        if (kind != kVIKindCallerProxy && kind != kVIKindCalleeProxy) {
            UnbindCodeBlock((*vi)->code);
            if (DSHIsFakeHandle((*vi)->code))
                DSHDisposeHandle((*vi)->code);
            else
                AZDisposeHandle((*vi)->code);
        }
        (*vi)->code = nullptr;
    }
    if ((*vi)->dsTypeMap) DSDisposeHandle((*vi)->dsTypeMap);
    (*vi)->dsTypeMap = nullptr;
    // 6. Its public, by identity.
    // Whatever the kind (a kind 5 or one from outside the known ones would
    // otherwise leave a public naming the freed record), by identity.
    if (unlink) {
        (*vi)->flags2 |= kVI2Disposed;
        RemoveOwnPublic(name, kLinkQVIN, Word(vi));
        RemoveOwnPublic(name, kLinkQVCC, Word(vi));
    }
    // 7. The rest.
    if ((*vi)->fpBindings) {
        AZDisposeHandle(static_cast<UHandle>((*vi)->fpBindings));
        (*vi)->fpBindings = nullptr;
    }
    FreeHandle(&(*vi)->callers);
    FreeHandle(&(*vi)->subVIs);
    FreeHandle(&(*vi)->qvprCallers);
    FreeHandle(&(*vi)->typeRecord);
    FreePath(&(*vi)->path);
    FreePath(&(*vi)->hostPath);
    FreePath(&(*vi)->helpPath);
    FreeHandle(&(*vi)->helpTag);
    FreePath(&(*vi)->runTimeMenuPath);
    FreeHandle(&(*vi)->title);
    FreeHandle(&(*vi)->cpctTypes);
    // 8. The name's use, the tags, the record.
    if (name) {
        (*vi)->linkName = nullptr;
        LinkNameDrop(name);
    }
    DisposeVITags(vi);
    AZDisposeHandle(reinterpret_cast<UHandle>(vi));
}

MgErr SetVIWindowTitle(VIHandle vi, ConstPStr title, int32_t* changed) {
    if (changed) *changed = 0;
    if (!vi || !*vi) return mgArgErr;
    UHandle old = (*vi)->title;
    bool had = old && *old;
    if (!had && !title) return noErr;
    if (had && title && PStrCmp(*old, title) == 0) return noErr;
    if (!title) {
        FreeHandle(&(*vi)->title);
    } else {
        int32_t n = title[0] + 1;
        if (!old) {
            UHandle h = AZNewHandle(n);
            if (!h) return mFullErr;
            (*vi)->title = h;
        } else if (MgErr err = AZSetHandleSize(old, n)) {
            return err;
        }
        memcpy(*(*vi)->title, title, static_cast<size_t>(n));
    }
    if (changed) *changed = 1;
    return noErr;
}

// ---- panel hooks ----

int32_t OpenVIFrontPanel(void*, VIHandle, int32_t) { return 0; }
void ShowVIPanelWindow(VIHandle, int32_t) {}
void VIPanelChanged(VIHandle) {}
void VIAttributesChanged(VIHandle) {}
Bool32 AnyVIPanelOpen() { return 0; }

// ---- what run control reads of the record ----

int32_t VICallCount(VIHandle vi) { return vi && *vi ? (*vi)->callCount : 0; }
// No panel record names a data space until the remote panels exist.
DSHandle VIPanelDataSpace(VIHandle) { return nullptr; }
uint32_t VIPanelRefWord(VIHandle vi) { return vi && *vi ? (*vi)->panelRef : 0; }
