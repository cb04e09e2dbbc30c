// The library operations VIs call (see libraryn.h). Every operation opens
// its library through the archive cache, so it runs under the archive lock
// from OpenArchive to CloseArchive.
#include "qvsource/loader/libraryn.h"

#include <cstring>

#include "mgsource/cbslots.h"
#include "mgsource/exporttab.h"
#include "mgsource/fileinfo.h"
#include "mgsource/memory.h"
#include "mgsource/mgstring.h"
#include "mgsource/pathmgr.h"
#include "mgsource/resource.h"
#include "qvsource/loader/archive.h"
#include "qvsource/loader/archivedir.h"
#include "qvsource/loader/qvinit.h"

namespace {

constexpr ResType kArchiveType = MemTag("QVAR");
constexpr ResType kCreator = MemTag("QUEN");

// Texts of list 14551.
enum : int32_t { kTextExtractFailed = 3, kTextNoDelete = 5, kTextIsFolder = 22, kTextNotAbsolute = 24,
                 kTextIsLibrary = 25 };

// Stored words are big-endian: the bytes 00 00 01 02 load as 0x02010000 on a little-endian host
// and come out as 0x102.
uint32_t BE(uint32_t stored) { return __builtin_bswap32(stored); }

// A long string into *h, made when null, resized when given (even empty).
MgErr SetLStr(LStrHandle* h, const void* bytes, int32_t n) {
    if (!*h) {
        *h = reinterpret_cast<LStrHandle>(DSNewHandle(4 + n));
        if (!*h) return mFullErr;
    } else if (MgErr err = DSSetHandleSize(reinterpret_cast<UHandle>(*h), 4 + n)) {
        // cnt has not been touched yet, so a string that could not be resized keeps its old count.
        return err;
    }
    (**h)->cnt = n;
    if (n) memcpy((**h)->str, bytes, static_cast<size_t>(n));
    return noErr;
}

void FreeLStr(LStrHandle h) {
    if (h) DSDisposeHandle(reinterpret_cast<UHandle>(h));
}

// Gives -1 for a null handle, one shorter than its count word, a negative count, or a count the
// handle has no room for. Two records need 4 + 24 * 2 = 52 bytes; the sum is done in 64 bits so
// that a huge count cannot wrap and pass.
int32_t ListCountOf(UHandle list) {
    int32_t n = 0;
    if (!list || DSGetHandleSize(list) < 4) return -1;
    memcpy(&n, *list, 4);
    if (n < 0 || 4 + 24ll * n > DSGetHandleSize(list)) return -1;
    return n;
}

// The pointer goes into the handle's block, so it must be fetched again after anything that may
// allocate or resize.
LibListRecord* RecordAt(UHandle list, int32_t i) { return reinterpret_cast<LibListRecord*>(*list + 4) + i; }

// The list back to {0}, the strings of a list it held freed.
void ResetList(UHandle list) {
    if (!list) return;
    // A list that is not well formed counts as -1. The loop then frees nothing and the handle is
    // just cut back to its count word.
    int32_t n = ListCountOf(list);
    for (int32_t i = 0; i < n; ++i) {
        LibListRecord* r = RecordAt(list, i);
        FreeLStr(r->name);
        FreeLStr(r->type);
        FreeLStr(r->creator);
    }
    if (DSGetHandleSize(list) != 4) DSSetHandleSize(list, 4);
    // The size is tested again because the resize may have failed on a handle that was shorter
    // than the count word.
    if (DSGetHandleSize(list) >= 4) memset(*list, 0, 4);
}

// Zeroes the fields but carries the two string handles across the memset and empties them, so that
// SetLStr can reuse them. Both must therefore be null or valid handles on entry.
void ClearInfo(LibEntryInfo* info) {
    if (!info) return;
    LStrHandle type = info->type, creator = info->creator;
    memset(info, 0, sizeof *info);
    info->type = type;
    info->creator = creator;
    if (type) (*type)->cnt = 0;
    if (creator) (*creator)->cnt = 0;
}

// The folder of path (a new path) and its last name.
MgErr Split(Path path, Path* folder, uint8_t* name) {
    *folder = path;
    name[0] = 0;
    // A path of fewer than two names has no folder left once its last name is taken off.
    if (FDepth(path) < 2) return mgArgErr;
    if (MgErr err = FNamePtr(path, name)) return err;
    // FPathToPath puts a copy in place of the caller's path, so that FDirName can cut the last
    // name off in place without changing the original.
    if (FPathToPath(folder) != noErr) {
        *folder = nullptr;
        return mFullErr;
    }
    if (MgErr err = FDirName(*folder, *folder)) {
        FDisposePath(*folder);
        *folder = nullptr;
        return err;
    }
    return noErr;
}

// The library at path, which must be a "QVAR" of creator "QUEN" (else 1).
MgErr OpenLibrary(Path path, RsrcRefnum* file) {
    ResType type = 0, creator = 0;
    MgErr err = OpenArchive(path, file, kRsrcReadOnly, &type, &creator);
    if (err) return err;
    // The archive is already open at this point. It is closed again and the refnum zeroed, so a
    // caller that gets an error has nothing to close.
    if (type != kArchiveType || creator != kCreator) {
        CloseArchive(*file);
        *file = 0;
        return mgArgErr;
    }
    return noErr;
}

// The context of MatchEntry: the caller sets name, the walk fills in head and found.
struct Found {
    ConstPStr name;
    ArchiveEntryHead head;
    bool found;
};

int32_t MatchEntry(void* context, const ArchiveEntryHead* head, ConstPStr name) {
    Found* f = static_cast<Found*>(context);
    if (!PStrCaseEqual(name, f->name)) return 0;
    // The head is copied by value, so GetInfo can read it after the walk has ended.
    f->head = *head;
    f->found = true;
    return 1;
}

// The first big-endian word of the entry's data; 0 when shorter.
uint32_t DataWord(RsrcRefnum file, ConstPStr name) {
    UHandle h = nullptr;
    // The entry's data is looked for under CPRF first, then under UCRF. A result of 0 can mean
    // neither was there, too little data, or a word that is really zero.
    if (RGetNamed(file, MemTag("CPRF"), name, &h) != noErr && RGetNamed(file, MemTag("UCRF"), name, &h) != noErr)
        return 0;
    uint32_t w = 0;
    if (AZGetHandleSize(h) >= 4) {
        memcpy(&w, *h, 4);
        w = BE(w);
    }
    ReleaseArchiveResource(h);
    return w;
}

// 0: the entry's information.
MgErr GetInfo(Path path, LibEntryInfo* info) {
    // The path names the entry as if the library were a folder, so the part before the last name
    // is the library file to open.
    Path folder = nullptr;
    uint8_t name[256];
    MgErr err = Split(path, &folder, name);
    if (err) return err;
    RsrcRefnum file = 0;
    err = OpenLibrary(folder, &file);
    // Disposed before the error is looked at, so that both outcomes free it.
    FDisposePath(folder);
    if (err) return err;
    Found f = {name, {}, false};
    err = WalkArchive(file, MatchEntry, &f);
    // A walk that matches nothing still ends without an error, so found alone tells a missing
    // entry. With a null info the call merely answers whether the entry exists.
    if (err == noErr && !f.found) err = fNotFound;
    if (err == noErr && info) {
        uint32_t creator = kCreator;
        info->createDate = BE(f.head.createDate);
        info->modDate = BE(f.head.modDate);
        info->version = LibraryEntryVersion(f.head.version);
        info->dataWord = DataWord(file, name);
        info->topLevel = (BE(f.head.flags) & kArchiveTopLevel) ? 1 : 0;
        // The type goes in without BE, which keeps its four characters in stored order. The
        // numeric fields are already filled if either string fails.
        err = SetLStr(&info->type, &f.head.type, 4);
        if (err == noErr) err = SetLStr(&info->creator, &creator, 4);
    }
    CloseArchive(file);
    return err;
}

// The context of AddRecord: err carries a string failure out of the walk, for List to pick up
// afterwards.
struct Lister {
    UHandle list;
    MgErr err;
};

int32_t CountEntry(void* context, const ArchiveEntryHead*, ConstPStr) {
    ++*static_cast<int32_t*>(context);
    return 0;
}

// The list is sized once for all the entries; each record is counted as it
// is filled, so that a failure frees what was made.
int32_t AddRecord(void* context, const ArchiveEntryHead* head, ConstPStr name) {
    Lister* l = static_cast<Lister*>(context);
    int32_t n = ListCountOf(l->list);
    LibListRecord* r = RecordAt(l->list, n);
    // The record is zeroed before the count takes it in, so that ResetList finds null for the
    // strings not yet made. For the third entry n is read as 2, record 2 is cleared, and 3 is
    // stored as the count.
    memset(r, 0, sizeof *r);
    ++n;
    memcpy(*l->list, &n, 4);
    r->createDate = BE(head->createDate);
    r->modDate = BE(head->modDate);
    r->version = LibraryEntryVersion(head->version);
    uint32_t creator = kCreator;
    LStrHandle s = nullptr;
    if ((l->err = SetLStr(&s, name + 1, name[0])) != noErr) return 1;
    // RecordAt is called anew after each SetLStr, since making a string may move the list's block
    // and leave r stale. The index is n - 1 because n already counts this record.
    RecordAt(l->list, n - 1)->name = s;
    s = nullptr;
    if ((l->err = SetLStr(&s, &head->type, 4)) != noErr) return 1;
    RecordAt(l->list, n - 1)->type = s;
    s = nullptr;
    if ((l->err = SetLStr(&s, &creator, 4)) != noErr) return 1;
    RecordAt(l->list, n - 1)->creator = s;
    return 0;
}

// 5: one record per entry, in directory order.
MgErr List(Path path, UHandle list) {
    if (!list) return mgArgErr;
    RsrcRefnum file = 0;
    MgErr err = OpenLibrary(path, &file);
    if (err) return err;
    Lister l = {list, noErr};
    int32_t count = 0;
    // The first walk counts and the second fills, both on the same open library, so the size set
    // between them fits: three entries take 4 + 24 * 3 = 76 bytes.
    err = WalkArchive(file, CountEntry, &count);
    if (err == noErr) err = DSSetHandleSize(list, 4 + static_cast<int32_t>(sizeof(LibListRecord)) * count);
    if (err == noErr) err = WalkArchive(file, AddRecord, &l);
    CloseArchive(file);
    // An error of the walk itself goes before one that AddRecord noted.
    if (err == noErr) err = l.err;
    // Frees the strings of the records counted so far and leaves the list as {0}.
    if (err) ResetList(list);
    return err;
}

// ---- copy and move ----

enum Place { kNowhere, kInLibrary, kPlainFile, kNewPlainFolder, kNewLibrary };

// Goes by the type alone; unlike OpenLibrary it does not ask for the creator.
bool IsArchiveFile(Path path) {
    ResType type = 0, creator = 0;
    return RProbeFileType(path, &type, &creator) == noErr && type == kArchiveType;
}

// Classifies both paths first, then picks one outcome from the pair. Extraction from a library to
// a plain file is the one case that does work; the others set an error and, for some, a text
// index. Errors after the first Split run on to the end, where the folder paths are freed.
MgErr CopyOrMove(Path source, Path dest, bool move, int32_t* text) {
    Path srcFolder = nullptr, destFolder = nullptr;
    uint8_t srcName[256], destName[256];
    MgErr err = Split(source, &srcFolder, srcName);
    if (err) return err;
    // 1. What the two paths are.
    Place from = kNowhere, to = kNowhere;
    // A parent that is a file (1) is taken for a library, and one that is a folder (2) makes the
    // source a plain file if it exists. Whether the library holds the entry is not tested here.
    int32_t kind = FExists(srcFolder);
    if (kind == 1)
        from = kInLibrary;
    else if (kind == 2 && FExists(source) == 1)
        from = kPlainFile;
    if (!dest || !FIsAnAbsPath(dest)) {
        *text = kTextNotAbsolute;
        err = mgArgErr;
    } else if ((err = Split(dest, &destFolder, destName)) == noErr) {
        uint8_t folderName[256];
        // For the destination kPlainFile means that its folder exists, not that the file does.
        // When the folder is missing, its extension decides whether a library or a plain folder is
        // meant.
        switch (FExists(destFolder)) {
            case 1: to = kInLibrary; break;
            case 2: to = kPlainFile; break;
            default:
                to = FNamePtr(destFolder, folderName) == noErr && PStrHasRezExt(folderName) == kArchiveType
                         ? kNewLibrary
                         : kNewPlainFolder;
        }
    }
    if (err == noErr && from == kNowhere) err = mgArgErr;
    bool toLibrary = to == kInLibrary || to == kNewLibrary;
    if (err == noErr) {
        // The order of the tests matters: past the two kPlainFile branches the source must be in a
        // library and the destination outside one.
        if (from == kInLibrary && toLibrary) {
            // 3. A move inside one library would rename the entry.
            err = move && to == kInLibrary && FPathCmp(srcFolder, destFolder) == 0 ? mgNotSupported : mgArgErr;
        } else if (from == kPlainFile && toLibrary) {
            err = mgNotSupported;  // 5.
        } else if (from == kPlainFile) {
            err = mgArgErr;
        } else if (FExists(dest) == 2) {
            *text = kTextIsFolder;
            err = mgArgErr;
        } else if (FExists(dest) == 1 && IsArchiveFile(dest)) {
            *text = kTextIsLibrary;
            err = mgArgErr;
        } else if (move) {
            // The entry cannot be deleted from the library afterwards, so a
            // move is refused before the destination is touched.
            *text = kTextNoDelete;
            err = mgNotSupported;
        } else {
            // 4. Out of the library into a plain file, the folder made first.
            bool made = false;
            if (to == kNewPlainFolder) {
                err = FNewDir(destFolder, FGetDefPerm(0x1FF));
                // Noted so that a failed extraction removes the folder only when this call made
                // it, and leaves one that was there before.
                made = err == noErr;
            }
            if (err == noErr) err = OpenArchivedVIFile(source, dest, nullptr, nullptr, nullptr);
            if (err) {
                *text = kTextExtractFailed;
                if (made) FRemove(destFolder);
            }
        }
    }
    if (srcFolder) FDisposePath(srcFolder);
    if (destFolder) FDisposePath(destFolder);
    return err;
}

}  // namespace

extern "C" int32_t Libraryn(int32_t selector, Path path, Path second, LibEntryInfo* info, UHandle list,
                            uint8_t* failed, int32_t* error, LStrHandle text) {
    // 1.
    ClearInfo(info);
    // Both outputs are reset before the path is checked, so a refused call also leaves an empty
    // list and cleared information.
    ResetList(list);
    int32_t textIndex = 0;
    MgErr err = noErr;
    if (!path || !FIsAnAbsPath(path)) {
        err = mgArgErr;
    } else {
        // 2.
        switch (selector & 0xFFFF) {
            case kLibGetInfo: err = GetInfo(path, info); break;
            case kLibSetInfo: err = mgNotSupported; break;
            case kLibCopy: err = CopyOrMove(path, second, false, &textIndex); break;
            case kLibMove: err = CopyOrMove(path, second, true, &textIndex); break;
            case kLibDelete:
                err = mgNotSupported;
                textIndex = kTextNoDelete;
                break;
            case kLibList: err = List(path, list); break;
            default: err = mgArgErr;
        }
    }
    // 3.
    uint8_t words[256] = {0};
    if (textIndex && RGetIndString(EngineRsrcFile(), words, kLibrarynTexts, textIndex) != noErr) words[0] = 0;
    // A given text is resized in place, so the caller's handle sees the result. With no reason to
    // tell it becomes empty, which drops the text of an earlier call.
    if (text) SetLStr(&text, words + 1, words[0]);
    if (failed) *failed = err != noErr;
    if (error) *error = err;
    // Other errors are told through failed and error alone: a missing entry returns 0 with *failed
    // 1 and *error fNotFound.
    return err == mFullErr ? mFullErr : 0;
}

// ---- exports ----

namespace {
const ExportEntry kEntries[] = {
    {"Libraryn", RoutineOf(Libraryn)},
};
}  // namespace

// The extern is needed because a const at namespace scope would otherwise be local to its source
// file.
extern const ExportSection kLibrarynExports = {kEntries, static_cast<int32_t>(sizeof kEntries / sizeof kEntries[0])};
