// Loading the VI a link names and keeping a loaded VI's publics in step
// with its record (see linkvi.h); also the load methods of the VI classes,
// InstLoadMethod and CCLoadMethod, and the instance counter.
#include "qvsource/loader/linkvi.h"

#include <cstring>
#include <vector>

#include "mgsource/diag.h"
#include "mgsource/fileinfo.h"
#include "mgsource/filemgr.h"
#include "mgsource/memory.h"
#include "mgsource/mgstring.h"
#include "mgsource/pathmgr.h"
#include "mgsource/printf.h"
#include "qvsource/desktopcalls.h"
#include "qvsource/exec/runstate.h"
#include "qvsource/host/panelhooks.h"
#include "qvsource/loader/LinkerName.h"
#include "qvsource/loader/instr.h"
#include "qvsource/loader/linkerint.h"
#include "qvsource/loader/linkmethods.h"
#include "qvsource/loader/load.h"
#include "qvsource/loader/loaderhooks.h"
#include "qvsource/loader/path.h"
#include "qvsource/loader/qvmain.h"
#include "qvsource/loader/vifind.h"

namespace {

constexpr char kSrc[] = "linker";
constexpr int32_t kNoFilterFlag = 0x80;
constexpr uint32_t kRenameModMask = 0x10000200;
constexpr int32_t kRelativePath = 1;

int32_t gInstanceCounter = 0;

// A linked VI loads inside the load of the VI that links it, on the main
// thread's stack: a hierarchy nested deeper than this stops loading there
// (the link waits, its caller cannot run) rather than run out of stack.
constexpr int32_t kMaxLoadNesting = 40;
int32_t gLoadNesting = 0;

void Report(int32_t line, const char* text) {
    DevAssertSite site(kSrc, line, kEmptyCtx, 0);
    DevAssert(&site, "%s", text);
}

uint32_t Word(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
bool Live(VIHandle vi) { return vi && *vi; }
LinkName* NameOf(VIHandle vi) { return static_cast<LinkName*>((*vi)->linkName); }
uint32_t PublicClass(VIHandle vi) { return (*vi)->kind == kVIKindControl ? kLinkQVCC : kLinkQVIN; }

// The VI's public of the class (its object the VI itself for the VI
// classes), or 0.
int32_t PublicOf(VIHandle vi, uint32_t cls) {
    LinkName* n = NameOf(vi);
    if (!n || !gLinkRecordTable) return 0;
    return LinkFindPublicExact(LinkNameBucket(n), cls, n);
}

// A name a file of the VI can have: not empty, ".", "..", nor one the
// file layer refuses.
bool NameCanBeAFile(ConstPStr name) {
    if (!name || name[0] == 0) return false;
    if ((name[0] == 1 && name[1] == '.') || (name[0] == 2 && name[1] == '.' && name[2] == '.')) return false;
    return FCheckNewName(name, nullptr) == 0;
}

// Copies the VI's identity words into the public and every reference
// bound to it.
void SpreadIdentity(int32_t pub, const uint32_t identity[3]) {
    memcpy(LinkRec(pub)->identity, identity, 12);
    for (int32_t r = LinkRec(pub)->bound; r; r = LinkRec(r)->bound) memcpy(LinkRec(r)->identity, identity, 12);
}

// The publics a rename moves, by class, with the condition each goes by.
struct Moved {
    uint32_t cls;
    int32_t pub;
};

}  // namespace

// ---- the load methods ----

int32_t InstLoadMethod(ConstPStr name, Path base, Path refPath, uint32_t ownerClass, const TD* td, int32_t flags) {
    if (ownerClass != MemTag("QVIN") && ownerClass != kLinkNoneCode) return 0;
    return LoadLinkedVI(name, base, MemTag("QVIN"), refPath, ownerClass, td, flags);
}

int32_t CCLoadMethod(ConstPStr name, Path base, Path refPath, uint32_t ownerClass, const TD* td, int32_t flags) {
    if (ownerClass != MemTag("QVIN") && ownerClass != MemTag("QVCC") && ownerClass != kLinkNoneCode) return 0;
    return LoadLinkedVI(name, base, MemTag("QVCC"), refPath, ownerClass, td, flags);
}

MgErr LinkRefPath(Path refPath, Path base, ConstPStr name, Path* path) {
    if (!path) return mgArgErr;
    Path out = FEmptyPath(*path);
    if (!out) return mFullErr;
    *path = out;
    // A not-a-path names no place: the name alone is looked for.
    if (refPath && FIsAPath(refPath)) {
        if (FPathCpy(out, refPath) != noErr) return mFullErr;
        int32_t type = 0;
        FGetPathType(out, &type);
        if (type == kRelativePath && FDepth(out) > 1) {
            if (!base) {
                Report(__LINE__, "LinkRefPath: a relative path without a base path");
                return noErr;
            }
            MgErr err = FAddPath(base, out, out);
            return err == mFullErr ? mFullErr : noErr;
        }
        ResolveSymbolicPath(out);
        return noErr;
    }
    if (!name) return mgArgErr;
    return FMakePath(out, kRelativePath, name, nullptr) ? noErr : mFullErr;
}

int32_t LoadLinkedVI(ConstPStr name, Path base, uint32_t fileClass, Path refPath, uint32_t ownerClass, const TD*,
                     int32_t flags) {
    if (!NameCanBeAFile(name)) return kFileNotFound;
    if (gLoadNesting >= kMaxLoadNesting) {
        DBPrintf("LoadLinkedVI: %p is nested more than %ld deep: not loaded", name, static_cast<long>(kMaxLoadNesting));
        return kFileNotFound;
    }
    // The name may lie in the linker's name heap, which moves while loading.
    uint8_t own[256];
    PStrCpy(own, name);
    Path path = nullptr;
    if (LinkRefPath(refPath, base, own, &path) != noErr) {
        if (path) FDisposePath(path);
        return kFileNotFound;
    }
    if (!(flags & kNoFilterFlag)) {
        uint32_t cls = ownerClass == MemTag("QVCC") ? MemTag("QVCC") : MemTag("QVIN");
        int32_t answer = CallFDFilter1(own, path, cls);
        if (answer == kFileFilterAbort || answer == kFileFilterStop) {
            FDisposePath(path);
            return answer;
        }
    }
    RsrcRefnum file = 0;
    int32_t fromArchive = 0;
    int32_t found = FindVIFile(path, own, fileClass, 1, &file, &fromArchive);
    if ((found != kFileFound && found != kFileFoundAtPath) || !file) {
        if (file) RCloseFile(file);
        FDisposePath(path);
        return found == kFileFound || found == kFileFoundAtPath ? kFileNotFound : found;
    }
    SetCurrentLoad(file, path);
    VIHandle vi = nullptr;
    // The loader takes the path and the file.
    ++gLoadNesting;
    int32_t loaded = LoadInstrument(path, static_cast<uint32_t>(flags), own, file, &vi, fromArchive);
    --gLoadNesting;
    SetCurrentLoad(0, nullptr);
    if (loaded != kFileFound && loaded != kFileFoundAtPath) return loaded;
    if (!Live(vi) || (*vi)->identity[0] == 0) return found;
    uint32_t identity[3];
    memcpy(identity, (*vi)->identity, sizeof identity);
    int32_t pub = PublicOf(vi, kLinkQVIN);
    if (!pub) pub = PublicOf(vi, kLinkQVCC);
    if (pub) SpreadIdentity(pub, identity);
    return found;
}

// ---- finding and updating ----

VIHandle LinkFindVI(ConstPStr name) {
    if (!name || !gLinkRecordTable) return nullptr;
    LinkName* n = LinkNameFind(name);
    if (!n) return nullptr;
    int16_t bucket = LinkNameBucket(n);
    int32_t pub = LinkFindPublicExact(bucket, kLinkQVIN, n);
    if (!pub) pub = LinkFindPublicExact(bucket, kLinkQVCC, n);
    return pub ? reinterpret_cast<VIHandle>(static_cast<uintptr_t>(LinkRec(pub)->object)) : nullptr;
}

MgErr LinkSetVIType(int32_t ref, VIHandle vi) {
    UHandle map = (*vi)->conPaneTypes;
    if (!map || !*map || AZGetHandleSize(map) < 4 || TDSize(*map) < 4 || TDSize(*map) > AZGetHandleSize(map)) {
        Report(__LINE__, "LinkSetVIType: the VI has no connector-pane type");
        return mgArgErr;
    }
    int32_t size = TDSize(*map);
    ObjHeap heap = LinkNameHeap();
    uint32_t cell = LinkRec(ref)->type;
    if (!cell) {
        cell = LinkNewTypeCell(*map);
        if (!cell) {
            Report(__LINE__, "LinkSetVIType: out of memory");
            return mFullErr;
        }
        LinkRec(ref)->type = cell;
        return noErr;
    }
    if (TDSize(LinkRecType(LinkRec(ref))) != size) {
        if (OHSetObjectSize(heap, &cell, size) != noErr) {
            Report(__LINE__, "LinkSetVIType: out of memory");
            return mFullErr;
        }
        LinkRec(ref)->type = cell;
    }
    memcpy(*reinterpret_cast<UHandle>(heap) + cell, *map, static_cast<size_t>(size));
    return noErr;
}

void LinkUpdateVI(VIHandle vi) {
    if (!Live(vi)) return;
    uint32_t path = Word((*vi)->path);
    if (int32_t pub = PublicOf(vi, PublicClass(vi))) {
        LinkRec(pub)->extra = path;
        for (int32_t r = LinkRec(pub)->bound; r; r = LinkRec(r)->bound) {
            int32_t owner = LinkOwnerOf(r);
            if (owner <= 0 || !LinkRecIsPublic(LinkRec(owner))) continue;
            uint32_t cls = LinkRecClass(LinkRec(owner));
            // A failure keeps the old cell: the caller's link keeps the type
            // it had.
            if (cls == kLinkQVIN || cls == kLinkQVCC) LinkSetVIType(r, vi);
        }
    }
    for (uint32_t cls : {uint32_t{kLinkVIDS}, uint32_t{kLinkFPHP}}) {
        if (int32_t pub = PublicOf(vi, cls)) {
            LinkRec(pub)->extra = path;
            memcpy(LinkRec(pub)->identity, (*vi)->identity, 12);
        }
    }
}

MgErr LinkRenameVI(VIHandle vi, ConstPStr newName, Path newPath, Bool32 notify) {
    if (!Live(vi) || !newName || !NameOf(vi)) return mgArgErr;
    // Everything that may fail comes first: the new name and path.
    HeldLinkName fresh(newName);
    if (!fresh) return mFullErr;
    Path copy = newPath;
    if (newPath && FPathToPath(&copy) != noErr) return mFullErr;
    if (!newPath) copy = nullptr;
    LinkName* old = NameOf(vi);
    int16_t oldBucket = LinkNameBucket(old);
    // Another VI of that name keeps it: two publics of one name and class
    // would leave the name's links to either at random.
    if (fresh.get() != old) {
        int32_t other = LinkFindPublicExact(fresh.bucket(), PublicClass(vi), fresh.get());
        if (other && LinkRec(other)->object != Word(vi)) {
            if (copy) FDisposePath(copy);
            return mgArgErr;
        }
    }
    if (fresh.get() == old) fresh.get()->SetName(newName);
    bool remote = FPIsRemotePanelVI(vi);
    std::vector<Moved> moved;
    if (!remote) {
        moved.push_back({PublicClass(vi), PublicOf(vi, PublicClass(vi))});
        if ((*vi)->panelWindow) moved.push_back({kLinkFPHP, PublicOf(vi, kLinkFPHP)});
        if ((*vi)->dataSpace) moved.push_back({kLinkVIDS, PublicOf(vi, kLinkVIDS)});
    }
    Path oldPath = (*vi)->path;
    (*vi)->path = copy;
    if (fresh.get() != old) {
        LinkNameHold(fresh.get());
        (*vi)->linkName = fresh.get();
    }
    for (const Moved& m : moved) {
        if (!m.pub) continue;
        // The public stands for the VI: it follows the VI's path.
        LinkRec(m.pub)->extra = Word(copy);
        LinkMovePublic(oldBucket, fresh.bucket(), LinkClassCode(m.cls), old, fresh.get(), copy);
    }
    // The old name's use by the record goes once no public holds it.
    if (fresh.get() != old) LinkNameDrop(old);
    // The data spaces keep no path word of their own here: the old path
    // goes once the publics name the new one.
    if (oldPath) FDisposePath(oldPath);
    if (notify) NoteCallersModified(vi, kRenameModMask);
    return noErr;
}

// ---- untitled instances ----

int32_t InstanceCounter() { return gInstanceCounter; }

MgErr MakeInstanceName(VIHandle vi, int32_t counter, PStr out) {
    if (!Live(vi) || !NameOf(vi) || !out) return mgArgErr;
    uint8_t stem[256];
    PStrCpy(stem, NameOf(vi)->name);
    PStrStripRezExt(stem, 0);
    if (stem[0] > kInstanceNameKeep) stem[0] = kInstanceNameKeep;
    uint32_t type = (*vi)->kind == kVIKindControl ? MemTag("QVCC") : MemTag("QVIN");
    // Each loaded VI rules out at most one candidate.
    int32_t loaded = 0;
    for (VIHandle v = LoadedVIListHead(); Live(v); v = (*v)->nextLoaded) ++loaded;
    for (int32_t n = 0; n <= loaded + 1; ++n) {
        if (n == 0)
            PPrintf(out, "%p %d", stem, counter);
        else
            PPrintf(out, "%p %d-%d", stem, counter, n);
        if (MgErr err = PStrAppendRezExt(out, type)) return err;
        bool taken = false;
        for (VIHandle v = LoadedVIListHead(); Live(v) && !taken; v = (*v)->nextLoaded)
            taken = NameOf(v) && PStrCaseEqual(NameOf(v)->name, out);
        if (!taken) return noErr;
    }
    return mgArgErr;
}

void NameUntitledInstances() {
    ++gInstanceCounter;
    // Renaming links and so reorders the loaded-VI list: the instances
    // are taken first.
    std::vector<VIHandle> instances;
    for (VIHandle v = LoadedVIListHead(); Live(v); v = (*v)->nextLoaded)
        if (VIIsTemplate(v) && !(*v)->path) instances.push_back(v);
    for (VIHandle vi : instances) {
        if (!IsLoadedVI(vi)) continue;
        (*vi)->flags2 &= ~kVI2Template;
        uint8_t name[256];
        if (MakeInstanceName(vi, gInstanceCounter, name) != noErr || LinkRenameVI(vi, name, nullptr, 1) != noErr) {
            // Left as it was, to be named by the next call.
            (*vi)->flags2 |= kVI2Template;
            continue;
        }
        NoteDocModified(vi, nullptr, kRenameModMask);
        LinkUpdateVI(vi);
        if (FPPanelsShown()) {
            uint8_t title[256] = {0};
            GetVIWindowTitle(vi, 0, title, 0);
            WSetTitle((*vi)->panelWindow, title);
        }
    }
}
