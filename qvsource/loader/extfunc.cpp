// External functions and libraries (see extfunc.h): the name rules, the
// XFun and XLib class methods, the library search and the teardown of
// idle publics. The linker runs on the main thread and takes no lock.
#include "qvsource/loader/extfunc.h"

#include <sys/stat.h>

#include <cstring>
#include <strings.h>
#include <utility>
#include <vector>

#include "mgsource/diag.h"
#include "mgsource/extcode.h"
#include "mgsource/fileinfo.h"
#include "mgsource/memory.h"
#include "mgsource/pathmgr.h"
#include "mgsource/resource.h"
#include "platform/confine.h"
#include "qvsource/desktopcalls.h"
#include "qvsource/exec/dshdrhndl.h"
#include "qvsource/host/hostlink.h"
#include "qvsource/loader/linker.h"
#include "qvsource/loader/linkerint.h"
#include "qvsource/loader/linkvi.h"
#include "qvsource/loader/objlist.h"
#include "qvsource/loader/path.h"
#include "qvsource/loader/pref.h"
#include "qvsource/loader/qvinit.h"
#include "qvsource/loader/qvmain.h"

namespace {

// Links external functions, named as library, colon, function and a type letter, to loaded shared
// libraries. XFunLoadMethod splits the name, finds or loads the library's public through
// XLibLoadMethod, makes the function's public and links it to the library. When that link is
// patched, XLibPatchMethod looks up the address, keeps it in the function's object and repatches
// the function's references, and XFunPatchMethod then writes it into call slots of data spaces.
// Unpatching takes the same route with zeros. Failed links are signalled through gLinkBadLink.
constexpr char kLinkerSrc[] = "linker";
constexpr char kLinksupSrc[] = "linksup";
constexpr uint32_t kXFunCode = MemTag("XFun");
constexpr uint32_t kXLibCode = MemTag("XLib");
constexpr int32_t kAlertShortString = 53;
constexpr int32_t kDefaultPosition = -32768;
constexpr int32_t kFileDlgStrings = 328;
constexpr int32_t kLibNotFound = 7;  // LoadExternalLib's "not found"

void Report(const char* src, int32_t line, const char* what) {
    DevAssertSite site(src, line, kEmptyCtx, 0);
    DevAssert(&site, "%s", what);
}

// ---- short strings ----

void SetPStr(PStr out, const uint8_t* text, int32_t n) {
    // The buffer needs n + 2 bytes, for the length byte and the closing zero, and n must not
    // exceed 255 because the length is one byte. Null text is accepted when n is 0.
    out[0] = static_cast<uint8_t>(n);
    if (n > 0) memcpy(out + 1, text, static_cast<size_t>(n));
    out[n + 1] = 0;  // also a C string
}

const char* CText(ConstPStr p) { return reinterpret_cast<const char*>(p + 1); }

// ---- the handles the publics hold ----

UHandle ObjectOf(int32_t pub) { return reinterpret_cast<UHandle>(LinkRec(pub)->object); }
// Views an object as 32-bit words: a library's object keeps its module handle in word 0, a
// function's object keeps its address in word 1.
uint32_t* Words(UHandle h) { return reinterpret_cast<uint32_t*>(*h); }
Path ExtraPath(int32_t rec) { return reinterpret_cast<Path>(LinkRec(rec)->extra); }
ConstPStr NameOf(int32_t rec) { return LinkRec(rec)->name ? LinkRec(rec)->name->name : nullptr; }

// FPathToPath replaces the path variable it is given with a duplicate. On failure c may still be
// the original, so null is returned; otherwise the caller would dispose a path it does not own.
Path CopyPath(Path p) {
    Path c = p;
    return p && FPathToPath(&c) == noErr ? c : nullptr;
}

// Frees the handle a path left in it.
class OwnPath {
  public:
    explicit OwnPath(Path p = nullptr) : p_(p) {}
    ~OwnPath() {
        if (p_) FDisposePath(p_);
    }
    OwnPath(const OwnPath&) = delete;
    OwnPath& operator=(const OwnPath&) = delete;
    Path get() const { return p_; }
    // Lets a callee store a path here. A path already held is not disposed first, so use it on an
    // empty OwnPath.
    Path* out() { return &p_; }
    // Gives up ownership, so the destructor no longer disposes the path; needed once a public
    // holds it.
    Path release() { return std::exchange(p_, nullptr); }
    void reset(Path p) {
        if (p_ && p_ != p) FDisposePath(p_);
        p_ = p;
    }

  private:
    Path p_;
};

// ---- places in a data space ----

bool IsVIDSOwner(int32_t owner) {
    return owner > 0 && LinkRecIsPublic(LinkRec(owner)) && LinkRecClass(LinkRec(owner)) == kLinkVIDS;
}

// The call slot at the place of the owner's data space, or null (reported)
// when the place does not hold a whole slot past the header.
uint32_t* CallSlot(int32_t owner, int32_t place, int32_t line) {
    DSHandle ds = reinterpret_cast<DSHandle>(LinkRec(owner)->object);
    int64_t size = ds ? DSHGetHandleSize(reinterpret_cast<UHandle>(ds)) : 0;
    // Done in 64 bits so that neither a large place nor a small block wraps. The place must lie
    // past the header and leave room for a whole slot before the end.
    if (!ds || place < kDataSpaceHeaderSize || int64_t{place} > size - kXFunSlotSize) {
        Report(kLinkerSrc, line, "XFun: a place outside the data space");
        return nullptr;
    }
    // A fixed data space is skipped without a report; callers take the null as nothing to write.
    if ((*ds)->fixed) return nullptr;
    return reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(*ds) + place);
}

// The references bound to a public, read before any is patched.
std::vector<int32_t> BoundTo(int32_t pub) {
    std::vector<int32_t> refs;
    for (int32_t r = LinkRec(pub)->bound; r; r = LinkRec(r)->bound) refs.push_back(r);
    return refs;
}

bool IsXFun(int32_t rec) { return rec > 0 && LinkRecIsPublic(LinkRec(rec)) && LinkRecClass(LinkRec(rec)) == kLinkXFun; }

// ---- the library search ----

struct FolderId {
    uint64_t device, inode;
    bool operator==(const FolderId& o) const { return device == o.device && inode == o.inode; }
};

// The identity of the folder the path reaches (through shortcuts).
bool IdentityOf(Path p, FolderId* id) {
    char native[kNativeNameMax + 1];
    if (FPathToNative(p, native) != noErr) return false;
    ConfineName name;
    struct stat st {};
    if (!ConfineResolve(native, kConfineFollow, &name) || !name.exists || ConfineStat(name, &st) != 0) return false;
    *id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return true;
}

// Verdicts that stop the folder walk at once. SearchForLibrary then treats 3 as giving up, 4 as
// asking the user, and 5 and 6 as results to pass on to its caller.
bool IsFilterVerdict(int32_t v) { return v == 3 || v == 4 || v == 5 || v == 6; }

struct SearchWalk {
    ConstPStr name;
    std::vector<FolderId> visited;
};

int32_t SearchFolder(Path folder, SearchWalk* w, bool withSubfolders, int32_t depth);

// One listed entry that is not a file: followed unless it is a shortcut
// back up, or a folder this walk has already been in.
int32_t SearchSubfolder(Path entry, SearchWalk* w, int32_t depth) {
    if (FIsLink(entry) && IsAncestorFolderLink(entry, nullptr)) {
        DBPrintf("not following ancestor dir link %z", entry);
        return 0;
    }
    FolderId id;
    // A folder that cannot be identified is not entered, as the visited list could not stop the
    // walk from coming back to it.
    if (!IdentityOf(entry, &id)) return 0;
    for (const FolderId& v : w->visited)
        if (v == id) return 0;
    return SearchFolder(entry, w, true, depth + 1);
}

// Searches depth first and edits the folder path in place. On 1 the path names the library file;
// on 0 each name appended on the way has been taken off again. Depth 0 is the starting folder, and
// nothing deeper than kXLibSearchDepth is looked at.
int32_t SearchFolder(Path folder, SearchWalk* w, bool withSubfolders, int32_t depth) {
    if (depth > kXLibSearchDepth || FExists(folder) != 2) return 0;
    FolderId self;
    bool known = IdentityOf(folder, &self);
    // Recorded before the subfolders are listed, so a shortcut further down that leads back here
    // is recognised.
    if (known) w->visited.push_back(self);
    int32_t a = CallFDFilter2(0, folder, kXLibCode);
    if (IsFilterVerdict(a)) return a;
    if (FAppendName(folder, w->name) != noErr) return 0;
    if (FExists(folder) == 1) return 1;
    // Takes the library name off again, so that the path is the folder itself for the listing
    // below.
    FDirName(folder, folder);
    if (!withSubfolders) return 0;
    CPStrHandle names = reinterpret_cast<CPStrHandle>(AZNewHClr(4));
    DirEntryTypeHandle types = reinterpret_cast<DirEntryTypeHandle>(AZNewHClr(0));
    int32_t found = 0;
    if (names && types && FListDirEx(folder, names, types, 0) == noErr) {
        int32_t count = (*names)->cnt;
        // The names handle holds a 4-byte count and then packed short strings, so each entry's
        // place follows from the one before: a 2-letter name at 4 takes 3 bytes and the next
        // starts at 7.
        int32_t at = 4;
        for (int32_t i = 0; i < count && !found; ++i) {
            uint8_t entryName[256];
            const uint8_t* p = reinterpret_cast<uint8_t*>(*names) + at;
            memcpy(entryName, p, static_cast<size_t>(p[0]) + 1);
            // Must come before the test for files, because a skipped file's name has to be stepped
            // over as well.
            at += p[0] + 1;
            if ((*types)[i].flags & kDirIsFile) continue;
            if (FAppendName(folder, entryName) != noErr) break;
            found = SearchSubfolder(folder, w, depth);
            if (found == 1) break;  // the path names the library
            // Restores the folder before the next entry is appended. The loop also ends here on a
            // verdict, as found is then not 0.
            FDirName(folder, folder);
        }
    }
    if (names) AZDisposeHandle(reinterpret_cast<UHandle>(names));
    if (types) AZDisposeHandle(reinterpret_cast<UHandle>(types));
    return found;
}

// LoadExternalLib of the path into the object: 0, 7, or another error,
// whose text (when any) has been shown.
MgErr LoadLibAt(Path path, UHandle object) {
    UHandle text = FPathToAZCStr(path);
    if (!text) return mFullErr;
    char errorText[256];
    HMODULE module = nullptr;
    MgErr err = LoadExternalLib(reinterpret_cast<const char*>(*text), &module, errorText);
    AZDisposeHandle(text);
    if (err == noErr) {
        // From here the object stands for one load of the library. Whoever disposes the object
        // must first unload the module kept in this word.
        Words(object)[0] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(module));
    } else if (err != kLibNotFound && errorText[0]) {
        uint8_t message[256];
        // Capped at 255, the longest text that a short string's length byte can describe.
        size_t n = strnlen(errorText, 255);
        message[0] = static_cast<uint8_t>(n);
        memcpy(message + 1, errorText, n);
        OneButtonAlert(kAlertShortString, message, nullptr, kDefaultPosition, kDefaultPosition);
    }
    return err;
}

// Asking the user: the board's dialog always answers cancel (43), so
// nothing is chosen and the answer is 0.
int32_t AskUserForLibrary(ConstPStr name, Path path) {
    uint8_t prompt[256] = {0};
    if (EngineRsrcFile() == 0 ||
        RGetIndString(EngineRsrcFile(), prompt, kMissingLibStrings, kMissingLibPrompt) != noErr)
        prompt[0] = 0;
    // Overwrites the caller's path, so after a 0 from here it no longer names the place that was
    // tried first.
    FNotAPath(path);
    int32_t x = kDefaultPosition, y = kDefaultPosition;
    MgErr err = FileDlgPrompt(&x, &y, prompt, path, const_cast<uint8_t*>(name), reinterpret_cast<void*>(kFileDlgStrings),
                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (err != noErr) return 0;
    // A chosen file would be loaded here; no dialog on the board chooses.
    return 0;
}

// Walks the VI search path (the found-folder cache at its place) for the
// library. 1 with the path naming the loaded library; 0, or a filter's
// verdict, otherwise.
int32_t SearchForLibrary(ConstPStr name, Path path, UHandle object) {
    UHandle list = SettingsHandle(gSettingsBlock, kSetSearchPath);
    // A path list is a handle to a 4-byte count followed by 4-byte paths, so item 2 lies at 4 + 4
    // * 2 = 12. An absent list has length 0.
    auto length = [](UHandle l) { return l && *l ? *reinterpret_cast<int32_t*>(*l) : 0; };
    auto at = [](UHandle l, int32_t i) {
        uint32_t item;
        memcpy(&item, *l + 4 + 4 * i, sizeof item);
        return reinterpret_cast<Path>(static_cast<uintptr_t>(item));
    };
    if (length(list) == 0) return AskUserForLibrary(name, path);
    int32_t cachePos = FoundVIPosition();
    bool withSubfolders = false;
    // One entry: 1 loaded, -1 ask the user, 0 go on, else the result.
    auto tryEntry = [&](Path entry) -> int32_t {
        // Works on a copy, since the search edits the path and the entry belongs to the settings
        // list or the cache.
        OwnPath folder(CopyPath(entry));
        if (!folder.get()) return 0;
        ResolveSymbolicPath(folder.get());
        uint8_t last[256];
        if (FNamePtr(folder.get(), last) == noErr && last[0] == 1 && last[1] == '*') {
            FDirName(folder.get(), folder.get());
            withSubfolders = true;
        }
        int32_t kind = FExists(folder.get());
        // An entry that names a file stands for the folder holding that file; one that does not
        // exist is passed over.
        if (kind == 1) FDirName(folder.get(), folder.get());
        else if (kind == 0) return 0;
        // Each entry starts with an empty visited list, so a folder reached from one entry can be
        // searched again from another.
        SearchWalk w{name, {}};
        int32_t v = SearchFolder(folder.get(), &w, withSubfolders, 0);
        if (v == 1) {
            MgErr err = LoadLibAt(folder.get(), object);
            if (err == noErr) {
                FPathCpy(path, folder.get());  // the path it was loaded from, when it fits
                return 1;
            }
            // The file was found but did not load. Not found sends the search to the user's
            // choice; another error, whose text LoadLibAt has shown if there was one, gives up
            // with 3.
            return err == kLibNotFound ? -1 : 3;
        }
        if (v == 4) return -1;
        return v;  // 0 goes on; 3 gives up; 5, 6 end the search
    };
    for (int32_t i = 0; i < length(list); ++i) {
        int32_t v = 0;
        // At this one position the cached folders are tried in place of the list's own entry,
        // until one gives a result other than 0.
        if (i == cachePos && FoundVIFolders()) {
            UHandle cache = FoundVIFolders();
            for (int32_t k = 0; k < length(cache) && v == 0; ++k) v = tryEntry(at(cache, k));
        } else {
            v = tryEntry(at(list, i));
        }
        if (v == 1) return 1;
        if (v == -1) return AskUserForLibrary(name, path);
        if (v == 3) return 0;
        if (v == 5 || v == 6) return v;
    }
    // Last try, with the library name alone as a relative path. It is made only when the path had
    // more than one part, since a bare name would repeat what XLibLoadMethod has already tried.
    if (FDepth(path) > 1) {
        OwnPath bare(FMakePath(nullptr, kRelPath, name, nullptr));
        if (!bare.get()) return 0;
        MgErr err = LoadLibAt(bare.get(), object);
        if (err == noErr) {
            FPathCpy(path, bare.get());
            return 1;
        }
        if (err == kLibNotFound) return AskUserForLibrary(name, path);
    }
    return 0;
}

// A copy of the reference path with its last name mapped as a library
// name, or null (reported) when it cannot be made.
Path MappedRefPath(Path refPath) {
    OwnPath copy(CopyPath(refPath));
    uint8_t last[kExtNameBufSize];
    if (!copy.get() || FNamePtr(copy.get(), last) != noErr) {
        Report(kLinksupSrc, __LINE__, "XLibLoadMethod: cannot map the reference path");
        return nullptr;
    }
    MapLibExtension(last);
    if (FDirName(copy.get(), copy.get()) != noErr || FAppendName(copy.get(), last) != noErr) {
        Report(kLinksupSrc, __LINE__, "XLibLoadMethod: cannot map the reference path");
        return nullptr;
    }
    return copy.release();
}

}  // namespace

// ---- names ----

Bool32 ParseExtFuncName(ConstPStr name, PStr library, PStr function, uint8_t* type) {
    // The outputs are cleared before any check, so a malformed name leaves an empty library, which
    // XFunLoadMethod tests. The return value alone does not tell: a well-formed name with a letter
    // other than E or F also gives 0, but with all outputs filled.
    if (library) SetPStr(library, nullptr, 0);
    if (function) SetPStr(function, nullptr, 0);
    if (type) *type = 0;
    if (!name || !library || !function || !type) return 0;
    int32_t n = name[0];
    const uint8_t* text = name + 1;
    const void* colon = memchr(text, ':', static_cast<size_t>(n));
    if (!colon) return 0;
    int32_t c = static_cast<int32_t>(static_cast<const uint8_t*>(colon) - text);
    // After the colon there must be at least one function character, one separator and the type
    // letter. In foo.*:Bar.E, n is 11 and c is 5, so the function has 11 - 5 - 3 = 3 characters,
    // Bar. The separator itself is not checked.
    if (n - c < 4) return 0;
    SetPStr(library, text, c);
    SetPStr(function, text + c + 1, n - c - 3);
    uint8_t letter = text[n - 1];
    *type = letter;
    // E and F are turned into C and D by the subtraction of 2, and only for them is the library's
    // extension mapped here.
    if (letter != 'E' && letter != 'F') return 0;
    *type = static_cast<uint8_t>(letter - 2);
    MapLibExtension(library);
    return 1;
}

// Gives the name the extension .dll when it has none or a known library extension, and leaves it
// alone otherwise. Only the text from the last dot counts, so foo.SO becomes foo.dll while
// foo.so.1 stays as it is.
void MapLibExtension(PStr name) {
    static const char* const kExtensions[] = {".dll", ".so", ".sl", ".shlb", ".*"};
    if (!name) return;
    int32_t n = name[0];
    int32_t dot = -1;
    for (int32_t i = n; i >= 1; --i) {
        if (name[i] == '.') {
            dot = i;
            break;
        }
    }
    int32_t keep = n;
    if (dot >= 0) {
        const char* ext = reinterpret_cast<const char*>(name + dot);
        int32_t extLen = n - dot + 1;
        bool known = false;
        for (const char* e : kExtensions) {
            int32_t len = static_cast<int32_t>(strlen(e));
            // Compares only as many characters as the known extension has, ignoring case, so a
            // longer ending that begins with one, such as .so2, is replaced too.
            if (extLen >= len && strncasecmp(ext, e, static_cast<size_t>(len)) == 0) known = true;
        }
        if (!known) return;
        keep = dot - 1;
    }
    // A name that would outgrow a short string is left unchanged. At the limit the closing zero
    // lands at index 256, so the buffer needs 257 bytes.
    if (keep + 4 > 255) return;
    memcpy(name + 1 + keep, ".dll", 4);
    name[0] = static_cast<uint8_t>(keep + 4);
    name[keep + 5] = 0;
}

// ---- XFun ----

int32_t XFunLoadMethod(ConstPStr name, Path base, Path refPath, uint32_t, const TD* td, int32_t flags) {
    // Answers 2 when the library is at the place the reference expects, 1 when it was found
    // elsewhere or the places cannot be compared, and 0 or a filter's verdict on failure.
    uint8_t lib[kExtNameBufSize], fn[kExtNameBufSize], type = 0;
    Bool32 accepted = ParseExtFuncName(name, lib, fn, &type);
    if (lib[0] == 0) {
        gLinkBadLink = 1;
        return 0;
    }
    // The letters E and F take the library from the VI's own folder.
    OwnPath libRefCopy;
    Path libRef = refPath;
    // For a reference path /a/main.vi and library foo.dll this gives /a/foo.dll. The caller's path
    // is copied because FDirName and FAppendName edit in place.
    if (accepted && refPath) {
        libRefCopy.reset(CopyPath(refPath));
        if (!libRefCopy.get() || FDirName(libRefCopy.get(), libRefCopy.get()) != noErr ||
            FAppendName(libRefCopy.get(), lib) != noErr) {
            Report(kLinksupSrc, __LINE__, "XFunLoadMethod: cannot make the library's path");
            gLinkBadLink = 1;
            return 0;
        }
        libRef = libRefCopy.get();
    }
    int32_t result;
    int32_t libPub = 0;
    // A library that already has a public is shared, not loaded again; only its path is compared,
    // to choose between 2 and 1.
    if (!LinkFindPublic(lib, kXLibCode, &libPub)) {
        result = XLibLoadMethod(lib, base, libRef, kXLibCode, nullptr, flags);
    } else {
        result = 1;
        OwnPath full;
        if (libRef && LinkRefPath(libRef, base, lib, full.out()) == noErr && FIsAnAbsPath(full.get()) &&
            ExtraPath(libPub))
            result = FPathCmp(full.get(), ExtraPath(libPub)) == 0 ? 2 : 1;
    }
    if (result != 1 && result != 2) {
        gLinkBadLink = 1;
        return result;
    }
    UHandle object = AZNewHClr(kXFunObjectSize);
    // Starts as the out-of-memory answer, which stands if the object could not be made. LinkAddRef
    // gives 0 when the public was made and now owns the object, and 1 when the function already
    // had one.
    int32_t added = 2;
    if (object) {
        // Marks the function as unresolved until XLibPatchMethod stores the looked-up address
        // here.
        Words(object)[1] = kXFunNotYetBound;
        added = LinkAddRef(reinterpret_cast<uint32_t>(object), name, td, kXFunCode, 0);
    }
    if (added == 0 &&
        LinkRelinkRef(reinterpret_cast<uint32_t>(object), -1, name, kXFunCode, lib, nullptr, kXLibCode, base, libRef) == 1)
        return result;
    // Out of memory (or the function already had its public): a library
    // that no function links to would stay loaded for ever.
    if (added != 0 && object) AZDisposeHandle(object);
    if (added != 1) gLinkBadLink = 1;  // the slots keep 1 while the library link waits
    if (LinkFindPublic(lib, kXLibCode, &libPub) && LinkRec(libPub)->bound == 0) XLibDispose(libPub);
    // An existing public counts as success and passes the library's result on; only lack of memory
    // turns it into 0.
    return added == 2 ? 0 : result;
}

void XFunPatchMethod(int32_t pub, int32_t ref, int32_t entry) {
    int32_t owner = LinkOwnerOf(ref);
    if (!IsVIDSOwner(owner)) {
        Report(kLinkerSrc, __LINE__, "XFunPatchMethod: the owner is not a data space");
        return;
    }
    LinkForEachPlace(ref, entry, [&](int32_t place) {
        uint32_t* slot = CallSlot(owner, place, __LINE__);
        if (!slot) return;
        UHandle object = ObjectOf(pub);
        // A zero address, left by a failed lookup, is still written to the slot and also flags the
        // link as bad.
        uint32_t address = object ? Words(object)[1] : 0;
        slot[0] = address;
        if (address == 0) gLinkBadLink = 1;
    });
}

void XFunUnpatchMethod(int32_t ref, int32_t entry) {
    int32_t owner = LinkOwnerOf(ref);
    if (!IsVIDSOwner(owner)) {
        Report(kLinkerSrc, __LINE__, "XFunUnpatchMethod: the owner is not a data space");
        return;
    }
    LinkForEachPlace(ref, entry, [&](int32_t place) {
        uint32_t* slot = CallSlot(owner, place, __LINE__);
        if (!slot) return;
        // Both words are cleared, although patching writes only the first.
        slot[0] = 0;
        slot[1] = 0;
    });
}

// Zeroing both fields makes a second teardown of the same record harmless, as there is nothing
// left to dispose.
void XFunTearDown(int32_t pub) {
    if (UHandle object = ObjectOf(pub)) AZDisposeHandle(object);
    LinkRec(pub)->object = 0;
    if (Path p = ExtraPath(pub)) FDisposePath(p);
    LinkRec(pub)->extra = 0;
}

void XFunDispose(int32_t pub) {
    // Comes before the unlinking because the teardown reaches the object and the path through the
    // record.
    XFunTearDown(pub);
    if (LinkRecIsPublic(LinkRec(pub))) LinkUnlinkPublic(pub, LinkNameBucket(LinkRec(pub)->name));
}

// ---- XLib ----

int32_t XLibLoadMethod(ConstPStr name, Path base, Path refPath, uint32_t, const TD* td, int32_t) {
    // Answers 2 when the library loads at the path the reference gives, 1 when the search finds
    // it, 5 or 6 when the filter ends the matter, and 0 on failure.
    if (!name) return 0;
    uint8_t lib[kExtNameBufSize];
    SetPStr(lib, name + 1, name[0]);
    OwnPath mappedRef;
    Path useRef = refPath;
    // Matches names ending in .* with at least one character before it: foo.* has length 5, with
    // the dot at 4 and the star at 5. If the reference path cannot be mapped, the original one is
    // used.
    if (lib[0] >= 3 && lib[lib[0] - 1] == '.' && lib[lib[0]] == '*') {
        MapLibExtension(lib);
        if (refPath) {
            mappedRef.reset(MappedRefPath(refPath));
            if (mappedRef.get()) useRef = mappedRef.get();
        }
    }
    UHandle object = AZNewHClr(kXLibObjectSize);
    OwnPath path;
    int32_t result = 0;
    if (object && LinkRefPath(useRef, base, lib, path.out()) == noErr) {
        int32_t filter = CallFDFilter1(lib, path.get(), kXLibCode);
        // Only 5 and 6 stop here; after any other answer the load at the given path goes ahead.
        if (filter == 5 || filter == 6) {
            result = filter;
        } else {
            MgErr err = LoadLibAt(path.get(), object);
            if (err == noErr)
                result = 2;
            else if (err == kLibNotFound)
                result = SearchForLibrary(lib, path.get(), object);
        }
    }
    if (result == 1 || result == 2) {
        int32_t added = LinkAddRef(reinterpret_cast<uint32_t>(object), lib, td, kXLibCode,
                                   reinterpret_cast<uint32_t>(path.get()));
        // On 0 the new public owns both the object and the path, so neither may be freed here.
        if (added == 0) {
            path.release();  // the public's now
            return result;
        }
        // With 1 the library already had a public, so the result stands, while this extra load and
        // its object are undone below.
        result = added == 1 ? result : 0;
    }
    // Nothing made: a library that loaded for it goes again.
    if (object) {
        UnloadExternalLib(reinterpret_cast<HMODULE>(static_cast<uintptr_t>(Words(object)[0])));
        AZDisposeHandle(object);
    }
    return result;
}

void XLibPatchMethod(int32_t pub, int32_t ref, int32_t entry) {
    int32_t f = LinkOwnerOf(ref);
    bool any = false;
    // Visits the places only to learn whether the entry covers any; with none the function is left
    // untouched.
    LinkForEachPlace(ref, entry, [&](int32_t) { any = true; });
    if (!any) return;
    if (!IsXFun(f)) {
        Report(kLinkerSrc, __LINE__, "XLibPatchMethod: the owner is not an external function");
        return;
    }
    Path libPath = ExtraPath(pub);
    if (libPath) {
        // The function keeps its own copy of the library's path, which XFunTearDown disposes, so
        // the library's path must not be shared with it.
        if (Path own = ExtraPath(f)) {
            FPathCpy(own, libPath);
        } else if (Path copy = CopyPath(libPath)) {
            LinkRec(f)->extra = reinterpret_cast<uint32_t>(copy);
        }
    }
    uint8_t lib[kExtNameBufSize], fn[kExtNameBufSize], type = 0;
    // The result is ignored on purpose of the lookup: the function name is filled for other type
    // letters too, and an empty one just skips the lookup below.
    ParseExtFuncName(NameOf(f), lib, fn, &type);
    void* address = nullptr;
    UHandle libObject = ObjectOf(pub);
    HMODULE module = libObject ? reinterpret_cast<HMODULE>(static_cast<uintptr_t>(Words(libObject)[0])) : nullptr;
    if (fn[0] && module) LoadExternalFunc(CText(fn), &module, &address);
    // Stored even when null, so that the repatching that follows sees 0 and flags the link as bad.
    if (UHandle object = ObjectOf(f)) Words(object)[1] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address));
    // The function's references may have been patched while the address was still unresolved, so
    // each is patched again to bring the new address into its call slots.
    for (int32_t b : BoundTo(f)) LinkPatchEverywhere(f, b, -1);
}

void XLibUnpatchMethod(int32_t ref, int32_t entry) {
    int32_t f = LinkOwnerOf(ref);
    bool any = false;
    LinkForEachPlace(ref, entry, [&](int32_t) { any = true; });
    if (!any) return;
    if (!IsXFun(f)) {
        Report(kLinkerSrc, __LINE__, "XLibUnpatchMethod: the owner is not an external function");
        return;
    }
    // Cleared before the slots are, so a patch made later finds no address from the library that
    // is going away.
    if (UHandle object = ObjectOf(f)) Words(object)[1] = 0;
    for (int32_t b : BoundTo(f)) LinkUnpatchEverywhere(b, -1);
}

void XLibTearDown(int32_t pub) {
    if (UHandle object = ObjectOf(pub)) {
        // The module handle lives in the object, so the unload has to come before the object is
        // disposed.
        UnloadExternalLib(reinterpret_cast<HMODULE>(static_cast<uintptr_t>(Words(object)[0])));
        AZDisposeHandle(object);
    }
    // The word stays until the record goes: references still bound (a
    // public removed while in use) are unpatched by value, never through it.
    if (Path p = ExtraPath(pub)) FDisposePath(p);
    LinkRec(pub)->extra = 0;
}

void XLibDispose(int32_t pub) {
    XLibTearDown(pub);
    if (LinkRecIsPublic(LinkRec(pub))) LinkUnlinkPublic(pub, LinkNameBucket(LinkRec(pub)->name));
}

// ---- the search ----

int32_t XLibSearchFolder(Path folder, ConstPStr name, Bool32 withSubfolders) {
    if (!folder || !name) return 0;
    // SearchFolder edits the path as it descends, so the copy is taken first. On 1 the caller's
    // path names the library file instead.
    OwnPath saved(CopyPath(folder));
    SearchWalk w{name, {}};
    int32_t v = SearchFolder(folder, &w, withSubfolders != 0, 0);
    // Not found: the folder as it was.
    if (v != 1 && saved.get()) FPathCpy(folder, saved.get());
    return v;
}
