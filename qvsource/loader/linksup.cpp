// Data-space links and reentrant clones (see linksup.h). A clone is made
// from the VI's first data space as it is at that moment (its saved
// values flattened and read back into a new data space), gets every link
// of the VI's data space patched in (so it holds its own clones of
// reentrant subVIs), and is listed in the VI's data-space public until the
// slot that holds it lets it go.
#include "qvsource/loader/linksup.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "mgsource/diag.h"
#include "mgsource/extcall.h"
#include "mgsource/fileinfo.h"
#include "mgsource/resource.h"
#include "platform/lowregion.h"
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
#include "qvsource/exec/exec.h"
#include "qvsource/exec/runstate.h"
#include "qvsource/exec/unitacc.h"
#include "qvsource/host/hostlink.h"
#include "qvsource/loader/linker.h"
#include "qvsource/loader/linkerint.h"
#include "qvsource/loader/objlist.h"
#include "qvsource/loader/linkmethods.h"
#include "qvsource/loader/linkvi.h"
#include "qvsource/loader/load.h"
#include "qvsource/loader/qvinit.h"
#include "qvsource/loader/qvmain.h"
#include "qvsource/loader/scriptnode.h"
#include "qvsource/loader/vifind.h"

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
    LinkForEachPlace(ref, entry, [&](uint32_t place) {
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
    LinkForEachPlace(ref, entry, [&](uint32_t place) {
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

// ==== Code resources, generic resources and script servers ====
// A QVSB public holds a code object (LoadCodeResource's header) and its
// file's path; a CIN among them is started once its own links are bound
// and stopped when its public goes idle. A GENH public holds a resource
// handle detached from the VI's file; an SFTB public a bound script-server
// record. Places are data-space offsets (owner VIDS) or offsets into the
// owning code object (owner QVSB).

namespace {

constexpr char kLinksupSrc[] = "linksup";
constexpr uint32_t kQVSBCode = MemTag("QVSB");
constexpr uint32_t kGENHCode = MemTag("GENH");
constexpr uint32_t kSFTBCode = MemTag("SFTB");
constexpr uint32_t kPlatI386 = MemTag("i386");
constexpr uint16_t kControlLibForm = 0x4450;
constexpr int32_t kGenhTypeSize = 10;
constexpr int32_t kAlertShortString = 53;
constexpr int32_t kAlertPosition = -32768;

// The CINs whose init entry ran, so that only they get their dispose call.
std::vector<ExtCodeHeader*> gStartedCINs;

uint32_t* CodeWords(ExtCodeHeader* h) { return reinterpret_cast<uint32_t*>(h); }
bool IsCIN(ExtCodeHeader* h) { return h && CodeWords(h)[kCodeKind] == kCINKind; }
uint32_t Version(ExtCodeHeader* h) { return CodeWords(h)[kCodeVersion]; }
ExtCodeHeader* CodeOf(int32_t pub) { return reinterpret_cast<ExtCodeHeader*>(LinkRec(pub)->object); }

// The bytes of a code object that a place may address: a relocated block's
// own size; a library-form header's extent cannot be told (0).
int64_t CodeObjectSize(ExtCodeHeader* h) {
    if (!h || h->module) return 0;
    return static_cast<int64_t>(LowRegionBlockSize(h));
}

// An entry point that may be called: non-null, and inside a relocated
// block (a library-form code's entries lie in its module).
bool EntryInCode(ExtCodeHeader* h, uint32_t entry) {
    if (!entry) return false;
    if (h->module) return true;
    uint32_t base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h));
    return entry >= base && int64_t{entry} - base < CodeObjectSize(h);
}

// The entry table's slot of a version-4 code, or 0 when the table or the
// slot is not there.
uint32_t TableEntry(ExtCodeHeader* h, int32_t slot) {
    uint32_t table = CodeWords(h)[kCodeEntry];
    if (!h->module && (!EntryInCode(h, table) || !EntryInCode(h, table + 4 * slot + 3))) return 0;
    if (!table) return 0;
    uint32_t e = reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(table))[slot];
    return EntryInCode(h, e) ? e : 0;
}

const void* Fn(uint32_t address) { return reinterpret_cast<const void*>(static_cast<uintptr_t>(address)); }

bool Started(ExtCodeHeader* h) { return std::find(gStartedCINs.begin(), gStartedCINs.end(), h) != gStartedCINs.end(); }

void DisposeRefPath(int32_t ref) {
    if (Path path = reinterpret_cast<Path>(LinkRec(ref)->extra)) {
        FDisposePath(path);  // a bound link no longer needs it
        LinkRec(ref)->extra = 0;
    }
}

// The 32-bit word at a data-space place from the end of the header to the
// size minus 4; null (reported) outside, null (silently) in a fixed data
// space.
uint32_t* DataSpaceWord(int32_t owner, uint32_t place, const char* what) {
    DSHandle ds = ObjectDS(owner);
    int64_t size = ds ? DSHGetHandleSize(reinterpret_cast<UHandle>(ds)) : 0;
    if (!ds || place < kDataSpaceHeaderSize || int64_t{place} > size - 4) {
        Refuse(__LINE__, what);
        return nullptr;
    }
    if ((*ds)->fixed) return nullptr;
    return reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(*ds) + place);
}

// The word at a place of an owning code object: from 56 up to its size
// minus 4; anything else, and a library-form owner whose extent is not
// known, is reported and not written.
uint32_t* CodeWord(int32_t owner, int32_t place, const char* what) {
    ExtCodeHeader* h = CodeOf(owner);
    if (!h || place < kCodeFirstPlace || int64_t{place} > CodeObjectSize(h) - 4) {
        Refuse(__LINE__, what);
        return nullptr;
    }
    return reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(h) + place);
}

uint32_t OwnerClassOf(int32_t ref) {
    int32_t owner = LinkOwnerOf(ref);
    return owner > 0 && LinkRecIsPublic(LinkRec(owner)) ? LinkRecClass(LinkRec(owner)) : uint32_t{kLinkNoClass};
}

// Entry `index` of the code-resource alerts, with the name where it has
// one ("%s") or after it.
void CodeAlert(int32_t index, ConstPStr name) {
    uint8_t text[256] = {0};
    if (!EngineRsrcFile() || RGetIndString(EngineRsrcFile(), text, kCodeAlertList, index) != noErr) text[0] = 0;
    std::string t(reinterpret_cast<const char*>(text + 1), text[0]);
    if (name) {
        std::string n(reinterpret_cast<const char*>(name + 1), name[0]);
        size_t at = t.find("%s");
        if (at != std::string::npos)
            t.replace(at, 2, n);
        else
            t += (t.empty() ? "" : " ") + n;
    }
    uint8_t out[256];
    size_t len = std::min<size_t>(t.size(), 255);
    out[0] = static_cast<uint8_t>(len);
    memcpy(out + 1, t.data(), len);
    OneButtonAlert(kAlertShortString, out, nullptr, kAlertPosition, kAlertPosition);
}

void MissingCodeAlert(Path path, ConstPStr name) {
    uint8_t last[256] = {0};
    bool named = path && FNamePtr(path, last) == noErr && last[0] > 0;
    CodeAlert(named ? 9 : 8, named ? name : nullptr);
}

// The stop of a started CIN: its dispose entry, then its unit-access
// object.
void StopCIN(ExtCodeHeader* h) {
    if (Version(h) >= 4) {
        GetSetQVInfo(2, 0);
        if (uint32_t d = TableEntry(h, kCINDisposeSlot)) ExtCall0(Fn(d));
    } else if (CodeObjectSize(h) >= kCodeFirstPlace || h->module) {
        CodeWords(h)[kCodeFrame] = 0;
        CodeWords(h)[kCodeFrame + 1] = kCINDisposeSelector;
        if (EntryInCode(h, CodeWords(h)[kCodeEntry])) ExtCall0(Fn(CodeWords(h)[kCodeEntry]));
    }
    if (UnitAcc* u = reinterpret_cast<UnitAcc*>(CodeWords(h)[kCodeUnitAcc])) UnitAccDispose(u);
    CodeWords(h)[kCodeUnitAcc] = 0;
    gStartedCINs.erase(std::find(gStartedCINs.begin(), gStartedCINs.end(), h));
}

bool ControlLibForm(const TD* td) {
    if (!td) return false;
    uint16_t w;
    memcpy(&w, reinterpret_cast<const uint8_t*>(td) + 2, 2);
    return w == kControlLibForm;
}

// The code resource's file: found and opened read-only for the link, the
// search's verdict; *file 0 when none.
int32_t FindCodeFile(ConstPStr name, Path path, const TD* td, RsrcRefnum* file) {
    *file = 0;
    uint8_t fileName[260];
    memcpy(fileName, name, static_cast<size_t>(name[0]) + 1);
    if (!PStrHasRezExt(fileName) && PStrAppendRezExt(fileName, kQVSBCode) != noErr) {
        if (fileName[0] > 251) return 0;
        memcpy(fileName + 1 + fileName[0], ".lsb", 4);  // the code-resource file's own extension
        fileName[0] = static_cast<uint8_t>(fileName[0] + 4);
    }
    if (ControlLibForm(td)) return FindControlFile(path, fileName, kQVSBCode, kRsrcReadOnly, file) ? kFileFound : 0;
    int32_t filter = CallFDFilter1(fileName, path, kQVSBCode);
    if (filter == 5) return 5;
    int32_t fromArchive = 0;
    return FindVIFile(path, fileName, kQVSBCode, kRsrcReadOnly, file, &fromArchive);
}

}  // namespace

int32_t CINQuery(ExtCodeHeader* code, int32_t* err) {
    if (err) *err = 0;
    if (!code || Version(code) < 4) return 0;
    uint32_t q = TableEntry(code, kCINQuerySlot);
    if (!q) return 0;
    int32_t value = 0;
    int32_t answer = static_cast<int32_t>(ExtCall2(Fn(q), 0, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&value))));
    if (err) *err = answer;
    return answer == 0 ? value : 0;
}

void InitCIN(ConstPStr name, int32_t, ExtCodeHeader* code, RsrcRefnum file) {
    if (!code || Started(code)) return;
    int32_t pub = 0;
    // Not started while its own links are missing.
    if (LinkFindPublic(name, kQVSBCode, &pub) && LinkHasPending(pub)) return;
    int32_t err = 0;
    if (CINQuery(code, &err) == 0) {
        UnitAcc* u = UnitAccNewForVI(0);
        if (!u) {
            DBAssert(kLinksupSrc, __LINE__, "InitCIN: no memory for the unit-access object", kEmptyCtx);
            gLinkBadLink = 1;  // left unstarted
            return;
        }
        CodeWords(code)[kCodeUnitAcc] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(u));
    } else {
        CodeWords(code)[kCodeUnitAcc] = 0;
    }
    if (Version(code) >= 4) {
        GetSetQVInfo(2, 0);
        if (uint32_t init = TableEntry(code, kCINInitSlot)) ExtCall1(Fn(init), file);
    } else if (CodeObjectSize(code) >= kCodeFirstPlace || code->module) {
        CodeWords(code)[kCodeFrame] = 0;
        CodeWords(code)[kCodeFrame + 1] = kCINInitSelector;
        CodeWords(code)[kCodeFrame + 2] = GetSetQVInfo(4, 0);
        if (EntryInCode(code, CodeWords(code)[kCodeEntry])) ExtCall1(Fn(CodeWords(code)[kCodeEntry]), file);
    }
    gStartedCINs.push_back(code);
}

MgErr LoadSubroutineCode(RsrcRefnum* file, Path path, ConstPStr name, ExtCodeHeader** code, int32_t* info,
                         int32_t* verdict, Bool32 mode) {
    *code = nullptr;
    *info = 0;
    *verdict = 0;
    UHandle plat = nullptr, qvsb = nullptr, lis = nullptr;
    if (RGetNamed(*file, MemTag("PLAT"), name, &plat) != noErr || !plat) {
        DBPrintf("RGetNamed error");
        MissingCodeAlert(path, name);
        return rNotFound;
    }
    uint32_t platform = 0;
    if (AZGetHandleSize(plat) < 4) return rNotFound;
    memcpy(&platform, *plat, 4);
    if (platform != kPlatI386) return rNotFound;
    if (RGetNamed(*file, kQVSBCode, name, &qvsb) != noErr || !qvsb) {
        MissingCodeAlert(path, name);
        return rNotFound;
    }
    int32_t id = 0;
    ResType type = 0;
    RGetInfo(qvsb, &id, &type, nullptr);
    RDetach(qvsb);
    if (RGetNamed(*file, MemTag("LIsb"), name, &lis) == noErr && lis) {
        RDetach(lis);
        if (LinkInfoSetName(lis, name) != noErr) {
            AZDisposeHandle(lis);
            AZDisposeHandle(qvsb);
            return mFullErr;
        }
    } else {
        lis = nullptr;
    }
    ExtCodeHeader* h = nullptr;
    MgErr err = LoadCodeResource(qvsb, &h, name, ExtCodeCompatTable());
    AZDisposeHandle(qvsb);
    if (err) {
        if (err == 76) CodeAlert(3, name);
        if (err == 86) CodeAlert(4, name);
        if (err == 75) CodeAlert(5, nullptr);
        if (lis) AZDisposeHandle(lis);
        return err;
    }
    h->word20 = 0;
    if (mode && !IsCIN(h)) {
        UnloadCodeResource(h);
        CodeAlert(12, name);
        if (lis) AZDisposeHandle(lis);
        return rNotFound;
    }
    // A file the VI loader has open stays open.
    if (!IsCIN(h) && *file != CurrentLoadFile()) {
        RCloseFile(*file);
        *file = 0;
    }
    if (!lis) {
        int32_t added = LinkAddRef(reinterpret_cast<uint32_t>(h), name, nullptr, kQVSBCode,
                                   reinterpret_cast<uint32_t>(path));
        if (added != 0) {
            // Another code of the name, or no memory: nothing is kept.
            UnloadCodeResource(h);
            return added == 2 ? mFullErr : rNotFound;
        }
        *verdict = 2;
    } else {
        int32_t why = 0;
        *verdict = LinkLoadInfo(reinterpret_cast<uint32_t>(h), lis, path, &why);
        AZDisposeHandle(lis);
        int32_t pub = 0;
        if (why != kLinkInfoOk || !LinkFindPublic(name, kQVSBCode, &pub)) {
            UnloadCodeResource(h);
            return why == kLinkInfoMemory ? mFullErr : rNotFound;
        }
        // The stream's owner public took the path as its word: it is the
        // public's now, as without a stream.
        uint32_t own = reinterpret_cast<uint32_t>(path);
        if (!LinkRec(pub)->extra)
            LinkRec(pub)->extra = own;
        else if (LinkRec(pub)->extra != own)
            FDisposePath(path);
    }
    *code = h;
    *info = id;
    return noErr;
}

int32_t SubrLoadMethod(ConstPStr name, Path base, Path refPath, uint32_t ownerClass, const TD* td, int32_t) {
    RsrcRefnum current = CurrentLoadFile(), file = 0;
    Path path = nullptr;
    int32_t result = 0;
    UHandle probe = nullptr;
    if (current && RGetNamed(current, kQVSBCode, name, &probe) == noErr && probe) {
        file = current;
        path = CurrentLoadPath();
        if (path && FPathToPath(&path) != noErr) path = nullptr;
        if (!path) return 0;
    } else {
        if (LinkRefPath(refPath, base, name, &path) != noErr) {
            if (path) FDisposePath(path);
            return 0;
        }
        int32_t type = 0;
        if (FGetPathType(path, &type) == noErr && type == kRelPath && base && FIsAnAbsPath(base)) {
            uint8_t fileName[260];
            memcpy(fileName, name, static_cast<size_t>(name[0]) + 1);
            if (!PStrHasRezExt(fileName)) PStrAppendRezExt(fileName, kQVSBCode);
            if (FDirName(base, path) != noErr || FAppendName(path, fileName) != noErr) {
                FDisposePath(path);
                return 0;
            }
        }
        result = FindCodeFile(name, path, td, &file);
        if (result == 0 || result == 5 || result == 6 || !file) {
            FDisposePath(path);
            gLinkBadLink = 1;
            return result;
        }
    }
    uint32_t owner = LinkClassIndex(ownerClass);
    if (owner != kLinkVIDS && owner != kLinkQVSB) {
        char code[5] = {};
        memcpy(code, &ownerClass, 4);
        DBPrintf("SubrLoadMethod: unexpected reference class %s", code);
    }
    ExtCodeHeader* h = nullptr;
    int32_t id = 0, verdict = 0;
    MgErr err = LoadSubroutineCode(&file, path, name, &h, &id, &verdict, owner == kLinkVIDS);
    if (verdict == 5 || verdict == 6)
        result = verdict;
    else if (h && result == 0)
        result = 2;
    if (err != noErr || !h) {
        FDisposePath(path);  // not kept by a public
        h = nullptr;
    } else if (IsCIN(h)) {
        InitCIN(name, id, h, file);
    }
    if (file && file != current) RCloseFile(file);
    if (!h) {
        gLinkBadLink = 1;
        return result == 5 || result == 6 ? result : 0;
    }
    return result;
}

void SubrLinksBound(int32_t pub) {
    ExtCodeHeader* code = CodeOf(pub);
    if (!code || !IsCIN(code) || Started(code) || LinkHasPending(pub)) return;
    // Its init takes its file: opened again from the public's path.
    Path path = reinterpret_cast<Path>(LinkRec(pub)->extra);
    RsrcRefnum file = 0;
    ResType type = 0, creator = 0;
    if (!path || ROpenFile(path, kRsrcReadOnly, &file, &type, &creator) != noErr) {
        gLinkBadLink = 1;  // never run uninitialised: the VI's load fails
        return;
    }
    uint8_t name[256];
    ConstPStr n = LinkRec(pub)->name ? LinkRec(pub)->name->name : nullptr;
    if (n) memcpy(name, n, static_cast<size_t>(n[0]) + 1);
    if (n) InitCIN(name, 0, code, file);
    RCloseFile(file);
}

void SubrPatchMethod(int32_t pub, int32_t ref, int32_t entry) {
    DisposeRefPath(ref);
    int32_t owner = LinkOwnerOf(ref);
    ExtCodeHeader* code = CodeOf(pub);
    uint32_t cls = OwnerClassOf(ref);
    LinkForEachPlace(ref, entry, [&](uint32_t place) {
        if (cls == kLinkVIDS) {
            if (uint32_t* w = DataSpaceWord(owner, place, "SubrPatchMethod: a place outside the data space")) {
                *w = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(code));
                DSHandle ds = ObjectDS(owner);
                VIHandle vi = (*ds)->vi;
                if (vi && ((*vi)->flags & kVISubroutine) && code && CodeWords(code)[kCodeUnitAcc]) SetStateBroken(vi);
            }
        } else if (cls == kLinkQVSB) {
            int32_t p = static_cast<int32_t>(place);
            if (p == 0) return;
            if (uint32_t* w = CodeWord(owner, p, "SubrPatchMethod: a place inside the code object's own words")) {
                uint32_t e = code ? CodeWords(code)[kCodeEntry] : 0;
                if (code && Version(code) >= 4) e = TableEntry(code, 0);
                *w = e;
            }
        } else {
            Refuse(__LINE__, "SubrPatchMethod: an owner that is neither a data space nor a code resource");
        }
    });
}

void SubrUnpatchMethod(int32_t ref, int32_t entry) {
    int32_t owner = LinkOwnerOf(ref);
    uint32_t cls = OwnerClassOf(ref);
    LinkForEachPlace(ref, entry, [&](uint32_t place) {
        if (cls == kLinkVIDS) {
            if (uint32_t* w = DataSpaceWord(owner, place, "SubrUnpatchMethod: a place outside the data space")) *w = 0;
        } else if (cls == kLinkQVSB) {
            int32_t p = static_cast<int32_t>(place);
            if (p == 0 || !CodeOf(owner)) return;  // the owner's code is already gone
            if (uint32_t* w = CodeWord(owner, p, "SubrUnpatchMethod: a place inside the code object's own words")) *w = 0;
        } else {
            // Panel-heap owners are not written: no heap here says where its words are.
            Refuse(__LINE__, "SubrUnpatchMethod: an owner that is neither a data space nor a code resource");
        }
    });
}

void SubrTearDown(int32_t pub) {
    ExtCodeHeader* code = CodeOf(pub);
    if (code && IsCIN(code) && Started(code) && !LinkHasPending(pub)) StopCIN(code);
    if (code && Started(code)) gStartedCINs.erase(std::find(gStartedCINs.begin(), gStartedCINs.end(), code));
    if (Path p = reinterpret_cast<Path>(LinkRec(pub)->extra)) FDisposePath(p);
    LinkRec(pub)->extra = 0;
    // Cleared first: the unlink unpatches the code's own links, which must
    // not write into the unloaded code.
    LinkRec(pub)->object = 0;
    UnloadCodeResource(code);
}

void SubrDispose(int32_t pub) {
    SubrTearDown(pub);
    if (LinkRecIsPublic(LinkRec(pub))) LinkUnlinkPublic(pub, LinkNameBucket(LinkRec(pub)->name));
}

// ---- generic resources ----

int32_t GenhLoadMethod(ConstPStr name, Path base, Path, uint32_t, const TD* td, int32_t) {
    RsrcRefnum file = CurrentLoadFile();
    if (!td || !file) return 0;
    uint8_t desc[kGenhTypeSize];
    memcpy(desc, td, 2);
    uint16_t size;
    memcpy(&size, desc, 2);
    if (size != kGenhTypeSize) return 0;
    memcpy(desc, td, kGenhTypeSize);
    int32_t existing = 0;
    if (LinkFindPublic(name, kGENHCode, &existing)) return 2;
    uint32_t type;
    int32_t id;
    memcpy(&type, desc + 2, 4);
    memcpy(&id, desc + 6, 4);
    UHandle h = nullptr;
    MgErr err = id != 0 ? RGet(file, type, id, &h) : RGetNamed(file, type, name, &h);
    if (err != noErr) h = nullptr;
    if (h) {
        int32_t actual = id;
        ResType t = 0;
        if (RGetInfo(h, &actual, &t, nullptr) == noErr) memcpy(desc + 6, &actual, 4);
        RDetach(h);
    }
    int32_t added = LinkAddRef(reinterpret_cast<uint32_t>(h), name, reinterpret_cast<const TD*>(desc), kGENHCode,
                               reinterpret_cast<uint32_t>(base));
    if (added != 0) {
        if (h) AZDisposeHandle(h);
        return added == 1 ? 1 : 0;
    }
    return 1;
}

namespace {

// Writes value at each place of a GENH reference: into the owner's data
// space, or into the block a non-CIN code resource's word 0 names (a CIN's
// word 0 is its unit-access object).
void GenhWrite(int32_t ref, int32_t entry, uint32_t value, const char* outside, const char* noBlock,
               const char* badOwner) {
    int32_t owner = LinkOwnerOf(ref);
    uint32_t cls = OwnerClassOf(ref);
    LinkForEachPlace(ref, entry, [&](uint32_t place) {
        if (cls == kLinkVIDS) {
            if (uint32_t* w = DataSpaceWord(owner, place, outside)) *w = value;
        } else if (cls == kLinkQVSB) {
            ExtCodeHeader* code = CodeOf(owner);
            if (!code) return;  // the owner's code is already gone
            uint32_t block = !IsCIN(code) ? CodeWords(code)[0] : 0;
            int64_t size = block ? static_cast<int64_t>(LowRegionBlockSize(Fn(block))) : 0;
            if (static_cast<int32_t>(place) < kCodeFirstPlace || int64_t{place} > size - 4) {
                Refuse(__LINE__, noBlock);
                return;
            }
            memcpy(reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(block)) + place, &value, 4);
        } else {
            Refuse(__LINE__, badOwner);
        }
    });
}

}  // namespace

void GenhPatchMethod(int32_t pub, int32_t ref, int32_t entry) {
    DisposeRefPath(ref);
    GenhWrite(ref, entry, LinkRec(pub)->object, "GenhPatchMethod: a place outside the data space",
              "GenhPatchMethod: no block of the code resource holds the place",
              "GenhPatchMethod: an owner that is neither a data space nor a code resource");
}

void GenhUnpatchMethod(int32_t ref, int32_t entry) {
    GenhWrite(ref, entry, 0, "GenhUnpatchMethod: a place outside the data space",
              "GenhUnpatchMethod: no block of the code resource holds the place",
              "GenhUnpatchMethod: an owner that is neither a data space nor a code resource");
}

// ---- script servers ----

int32_t ScriptLoadMethod(ConstPStr name, Path, Path, uint32_t, const TD*, int32_t) {
    auto* server = reinterpret_cast<ScriptServer*>(AZNewPClr(sizeof(ScriptServer)));
    if (!server) return 0;
    HMODULE module = nullptr;
    if (LoadScriptServer(name, &module) != noErr || !module || BindScriptServer(module, server) != noErr) {
        if (module) UnloadExternalLib(module);
        AZDisposePtr(server);
        return 0;
    }
    if (ScriptServerLacksEntries(server, 0, 0)) server->flags |= kScriptServerLacksEntries;
    int32_t added = LinkAddRef(reinterpret_cast<uint32_t>(server), name, nullptr, kSFTBCode, 0);
    if (added != 0) {
        UnloadExternalLib(module);
        AZDisposePtr(server);
        return added == 1 ? 1 : 0;
    }
    return 1;
}

void ScriptPatchMethod(int32_t pub, int32_t ref, int32_t entry) {
    DisposeRefPath(ref);
    int32_t owner = LinkOwnerOf(ref);
    if (OwnerClassOf(ref) != kLinkVIDS) {
        Refuse(__LINE__, "ScriptPatchMethod: the owner is not a data space");
        return;
    }
    uint32_t value = LinkRec(pub)->object;
    LinkForEachPlace(ref, entry, [&](uint32_t place) {
        if (uint32_t* w = DataSpaceWord(owner, place, "ScriptPatchMethod: a place outside the data space")) *w = value;
    });
}

void ScriptUnpatchMethod(int32_t ref, int32_t entry) {
    int32_t owner = LinkOwnerOf(ref);
    if (OwnerClassOf(ref) != kLinkVIDS) {
        Refuse(__LINE__, "ScriptUnpatchMethod: the owner is not a data space");
        return;
    }
    LinkForEachPlace(ref, entry, [&](uint32_t place) {
        if (uint32_t* w = DataSpaceWord(owner, place, "ScriptUnpatchMethod: a place outside the data space")) *w = 0;
    });
}

void ScriptTearDown(int32_t pub) {
    if (auto* server = reinterpret_cast<ScriptServer*>(LinkRec(pub)->object)) {
        UnloadExternalLib(server->module);
        AZDisposePtr(server);
    }
    LinkRec(pub)->object = 0;
}

void ScriptDispose(int32_t pub) {
    ScriptTearDown(pub);
    if (LinkRecIsPublic(LinkRec(pub))) LinkUnlinkPublic(pub, LinkNameBucket(LinkRec(pub)->name));
}
