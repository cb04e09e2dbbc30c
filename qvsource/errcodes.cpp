// Error-code files (source "ErrorCodeParse"). Owns the eight error folders,
// the walk over their ".err" files, the parser of one file and the copy of
// the host's lists. The files look like XML but are only ever written in a
// fixed line form: a header line, then lines that begin with one of a few
// tags. So they are read line by line against those tags, never through an
// XML parser, and everything after a tag on its line is ignored.
//
// Lists grow as the data model fixes them (2500 entries, then 200 more at a
// time); a code seen before is found through a hash of the codes, and its
// text grows in steps of half its size, so that a file of many codes or of
// one code repeated is read in time linear in its size.
#include "qvsource/errcodes.h"
#include "qvsource/errcodes_seam.h"

#include <cstring>

#include "mgsource/cbslots.h"
#include "mgsource/diag.h"
#include "mgsource/fileinfo.h"
#include "mgsource/filemgr.h"
#include "mgsource/memory.h"
#include "mgsource/mgstring.h"
#include "mgsource/pathmgr.h"
#include "mgsource/timedate.h"
#include "qvsource/host/hostlink.h"
#include "qvsource/loader/qvinit.h"
#include "qvsource/loader/path.h"

namespace {

const char kSource[] = "ErrorCodeParse";

// A line is read into a buffer of this size, so it holds at most one
// character less; an error's text stays below it too.
constexpr int32_t kLineBufSize = 2700;
constexpr int32_t kListInitial = 2500;
constexpr int32_t kListGrowth = 200;

const char kHeader[] = "<?XML Version=\"1.0\"";
const char kDocClose[] = "</tbdocument>";
const char kCommentOpen[] = "<tbcomment>";
const char kCommentClose[] = "</tbcomment>";
const char kErrorOpen[] = "<tberror code=\"";
const char kErrorClose[] = "</tberror>";
const char kJoin[] = "or\n";

const uint8_t kErrorsName[] = "\x06" "errors";
const uint8_t kEnglish[] = "\x07" "English";
const uint8_t kFrench[] = "\x06" "French";
const uint8_t kGerman[] = "\x06" "German";
const uint8_t kJapanese[] = "\x08" "Japanese";

void Report(int32_t line, const char* msg) {
    DevAssertSite site(kSource, line, kEmptyCtx, 0);
    DevAssert(&site, "%s", msg);
}

// ---- the error folders ----

// The language subfolder's name from the region code of the engine's
// version resource.
ConstPStr LanguageName() {
    int16_t region = 0;
    UHandle vers = EngineVersionRsrc();
    if (vers && *vers && AZGetHandleSize(vers) >= 6) memcpy(&region, *vers + 4, sizeof region);
    switch (region) {
        case 0: return kEnglish;
        case 1: return kFrench;
        case 3: return kGerman;
        case 14: return kJapanese;
        default:
            Report(49, "We must have added a language we don't know about yet. See function description for more info.");
            return kEnglish;
    }
}

// One even slot: the engine's folder (kind 0) or a standard folder, with
// "errors" added when asked. A folder that cannot be determined is
// not-a-path; only a memory failure is an error.
MgErr FillFolder(Path p, int32_t kind, bool addErrors) {
    MgErr err = kind ? GetStandardDir(kind, p) : FEngineDirPath(p);
    if (!err && addErrors) err = FAppendName(p, kErrorsName);
    if (err == mFullErr) return err;
    if (err && !FNotAPath(p)) return mFullErr;
    return noErr;
}

// The odd slot after it: the same folder and the language name.
MgErr FillLanguageFolder(Path p, Path base, ConstPStr language) {
    MgErr err = FPathCpy(p, base);
    if (!err && FIsAPath(p)) err = FAppendName(p, language);
    if (err == mFullErr) return err;
    if (err && !FNotAPath(p)) return mFullErr;
    return noErr;
}

// ---- the lists ----

// The lists being built, and a hash of their codes: open addressing over a
// power-of-two table of index + 1 (0 empty), at most half full.
struct ErrorLists {
    ErrorCodeListHandle codes = nullptr;
    ErrorTextListHandle texts = nullptr;
    int32_t capacity = 0;
    int32_t* slots = nullptr;
    uint32_t slotCount = 0;
    uint32_t seed = 0;
};

int32_t ListBytes(int32_t entries) { return 4 + 4 * entries; }

// A mix that spreads neighbouring codes; the seed keeps a file from being
// made to collide on purpose.
uint32_t HashCode(int32_t code, uint32_t seed) {
    uint32_t h = static_cast<uint32_t>(code) ^ seed;
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
    h ^= h >> 16;
    return h;
}

// The slot that holds the code, or the empty slot where it would go.
uint32_t FindSlot(const ErrorLists* l, int32_t code) {
    const int32_t* codes = (*l->codes)->codes;
    uint32_t mask = l->slotCount - 1;
    for (uint32_t i = HashCode(code, l->seed) & mask;; i = (i + 1) & mask) {
        int32_t s = l->slots[i];
        if (s == 0 || codes[s - 1] == code) return i;
    }
}

// A table of at least twice the entries' room, with every entry in it.
MgErr RehashFor(ErrorLists* l, int32_t entries) {
    uint32_t want = 1024;
    while (want < 2u * static_cast<uint32_t>(entries)) want *= 2;
    if (want <= l->slotCount) return noErr;
    int32_t* slots = reinterpret_cast<int32_t*>(DSNewPClr(static_cast<int32_t>(want * sizeof(int32_t))));
    if (!slots) return mFullErr;
    DSDisposePtr(l->slots);
    l->slots = slots;
    l->slotCount = want;
    int32_t count = (*l->codes)->count;
    for (int32_t i = 0; i < count; ++i) l->slots[FindSlot(l, (*l->codes)->codes[i])] = i + 1;
    return noErr;
}

void DisposeTexts(ErrorTextListHandle texts, int32_t count) {
    for (int32_t i = 0; i < count; ++i) DSDisposeHandle(reinterpret_cast<UHandle>((*texts)->texts[i]));
}

void FreeLists(ErrorLists* l) {
    if (l->texts) {
        DisposeTexts(l->texts, (*l->texts)->count);
        DSDisposeHandle(reinterpret_cast<UHandle>(l->texts));
    }
    DSDisposeHandle(reinterpret_cast<UHandle>(l->codes));
    DSDisposePtr(l->slots);
    *l = ErrorLists();
}

MgErr MakeLists(ErrorLists* l) {
    *l = ErrorLists();
    l->codes = reinterpret_cast<ErrorCodeListHandle>(DSNewHandle(ListBytes(kListInitial)));
    l->texts = reinterpret_cast<ErrorTextListHandle>(DSNewHandle(ListBytes(kListInitial)));
    if (l->codes) (*l->codes)->count = 0;
    if (l->texts) (*l->texts)->count = 0;
    l->capacity = kListInitial;
    l->seed = MilliSecs() * 0x9E3779B9u ^ static_cast<uint32_t>(reinterpret_cast<uintptr_t>(l->codes));
    if (!l->codes || !l->texts || RehashFor(l, kListInitial)) {
        FreeLists(l);
        return mFullErr;
    }
    return noErr;
}

// Both lists full: 200 more entries each.
MgErr GrowLists(ErrorLists* l) {
    int64_t entries = int64_t{l->capacity} + kListGrowth;
    if (ListBytes(0) + 4 * entries > INT32_MAX) return mFullErr;
    int32_t n = static_cast<int32_t>(entries);
    if (DSSetHandleSize(reinterpret_cast<UHandle>(l->codes), ListBytes(n)) ||
        DSSetHandleSize(reinterpret_cast<UHandle>(l->texts), ListBytes(n)) || RehashFor(l, n))
        return mFullErr;
    l->capacity = n;
    return noErr;
}

// "or", a line feed and the new text after a known code's text. The block
// grows by half at least, and the text changes only once it has room.
MgErr JoinText(LStrHandle t, const char* text, int32_t n) {
    int64_t cnt = (*t)->cnt;
    int64_t need = 4 + cnt + 3 + n;
    if (need > INT32_MAX) return mFullErr;
    int64_t size = DSGetHandleSize(reinterpret_cast<UHandle>(t));
    if (size < need) {
        int64_t grown = size + size / 2;
        if (grown > INT32_MAX) grown = INT32_MAX;
        if (DSSetHandleSize(reinterpret_cast<UHandle>(t), static_cast<int32_t>(grown > need ? grown : need)))
            return mFullErr;
    }
    uint8_t* end = (*t)->str + cnt;
    memcpy(end, kJoin, 3);
    if (n) memcpy(end + 3, text, static_cast<size_t>(n));
    (*t)->cnt = static_cast<int32_t>(cnt + 3 + n);
    return noErr;
}

// A closed error: its text joins the known code's, or the code and a new
// text are appended. Nothing changes when memory fails.
MgErr AddError(ErrorLists* l, int32_t code, const char* text, int32_t n) {
    uint32_t slot = FindSlot(l, code);
    if (int32_t s = l->slots[slot]) return JoinText((*l->texts)->texts[s - 1], text, n);
    int32_t count = (*l->codes)->count;
    if (count == l->capacity) {
        if (GrowLists(l)) return mFullErr;
        slot = FindSlot(l, code);
    }
    LStrHandle t = reinterpret_cast<LStrHandle>(DSNewHandle(4 + n));
    if (!t) return mFullErr;
    (*t)->cnt = n;
    if (n) memcpy((*t)->str, text, static_cast<size_t>(n));
    (*l->codes)->codes[count] = code;
    (*l->texts)->texts[count] = t;
    (*l->codes)->count = count + 1;
    (*l->texts)->count = count + 1;
    l->slots[slot] = count + 1;
    return noErr;
}

// ---- one file ----

// The lines of a text: a line ends at a carriage return or a line feed, runs
// of them make blank lines, which are skipped, and a line longer than the
// line buffer is cut there, its rest dropped.
class LineReader {
  public:
    LineReader(const char* text, int32_t n) : p_(text), end_(text + n) {}
    bool Next(const char** line, int32_t* len) {
        while (p_ < end_ && (*p_ == '\r' || *p_ == '\n')) ++p_;
        if (p_ == end_) return false;
        const char* start = p_;
        while (p_ < end_ && *p_ != '\r' && *p_ != '\n') ++p_;
        int64_t n = p_ - start;
        *line = start;
        *len = static_cast<int32_t>(n < kLineBufSize - 1 ? n : kLineBufSize - 1);
        return true;
    }

  private:
    const char* p_;
    const char* end_;
};

template <size_t N>
bool StartsWith(const char* line, int32_t len, const char (&tag)[N]) {
    return len >= static_cast<int32_t>(N - 1) && memcmp(line, tag, N - 1) == 0;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; }

// The decimal number at the start of s as "%d" reads it: blanks, a sign,
// digits; a value out of range gives the nearest i32.
bool ReadCode(const char* s, int32_t n, int32_t* code) {
    int32_t i = 0;
    while (i < n && IsSpace(s[i])) ++i;
    bool negative = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i >= n || s[i] < '0' || s[i] > '9') return false;
    int64_t v = 0;
    for (; i < n && s[i] >= '0' && s[i] <= '9'; ++i)
        if (v <= INT32_MAX) v = v * 10 + (s[i] - '0');
    if (negative) v = -v;
    *code = static_cast<int32_t>(v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v);
    return true;
}

// Past a comment's lines to its closing line; false at the end of the text.
bool SkipComment(LineReader* r) {
    const char* line;
    int32_t len;
    while (r->Next(&line, &len))
        if (StartsWith(line, len, kCommentClose)) return true;
    return false;
}

// An error from its opening line to its closing line.
MgErr ReadError(LineReader* r, const char* open, int32_t openLen, ErrorLists* lists) {
    constexpr int32_t kTagLen = sizeof kErrorOpen - 1;
    int32_t code = 0;
    if (!ReadCode(open + kTagLen, openLen - kTagLen, &code)) {
        Report(424, "XML unparseable (missing error code)");
        return mgArgErr;
    }
    const char* line;
    int32_t len;
    if (!r->Next(&line, &len)) {
        Report(430, "XML unparseable (missing close error tag/text)");
        return mgArgErr;
    }
    char text[kLineBufSize];
    int32_t n = 0;
    while (!StartsWith(line, len, kErrorClose)) {
        if (n + len + 1 < kLineBufSize) {
            memcpy(text + n, line, static_cast<size_t>(len));
            text[n + len] = '\n';
            n += len + 1;
        }
        if (!r->Next(&line, &len)) {
            Report(439, "XML unparseable (missing close error tag/text2)");
            return mgArgErr;
        }
    }
    return AddError(lists, code, text, n);
}

// 0, 1 malformed (entries made before the fault stay) or 2 out of memory. A
// file without the header adds nothing and is not an error.
MgErr ParseErrorText(const char* text, int32_t n, ErrorLists* lists) {
    LineReader r(text, n);
    const char* line;
    int32_t len;
    if (!r.Next(&line, &len)) return mgArgErr;
    if (!StartsWith(line, len, kHeader)) {
        Report(509, "Not a valid XML file. (missing header)");
        return noErr;
    }
    while (r.Next(&line, &len)) {
        if (StartsWith(line, len, kDocClose)) return noErr;
        if (StartsWith(line, len, kCommentOpen)) {
            if (!SkipComment(&r)) {
                Report(488, "XML Error Codes unparseable (missing close tbcomment)");
                return mgArgErr;
            }
        } else if (StartsWith(line, len, kErrorOpen)) {
            if (MgErr err = ReadError(&r, line, len, lists)) return err;
        }
        // "<tbdocument>" and every other line: nothing to do
    }
    return mgArgErr;
}

// The text of a file held in memory: up to its first NUL, as the file is
// read with a NUL after it.
MgErr ParseErrorBytes(const char* bytes, int32_t n, ErrorLists* lists) {
    const void* nul = memchr(bytes, 0, static_cast<size_t>(n));
    if (nul) n = static_cast<int32_t>(static_cast<const char*>(nul) - bytes);
    return ParseErrorText(bytes, n, lists);
}

// One file read whole and parsed. Only a memory failure is an error here:
// a file that cannot be opened or read, or is malformed, adds what it gave.
MgErr ParseErrorFile(Path file, ErrorLists* lists) {
    FileRefnum fd = nullptr;
    MgErr err = FMOpen(&fd, file, openReadOnly, denyWriteOnly);
    if (err) return err == mFullErr ? err : noErr;
    FileInfoRec info;
    UHandle buf = nullptr;
    int32_t got = 0;
    err = FGetInfo(file, &info);
    if (!err && !info.folder && info.size >= 0 && int64_t{info.size} + 1 <= INT32_MAX) {
        buf = DSNewHandle(info.size + 1);
        if (!buf) err = mFullErr;
        else if (info.size > 0 && FMRead(fd, info.size, &got, *buf) != noErr)
            got = -1;
    } else {
        err = err == mFullErr ? err : noErr;
    }
    FMClose(fd);
    if (buf && got >= 0) {
        (*buf)[got] = 0;
        err = ParseErrorBytes(reinterpret_cast<const char*>(*buf), got, lists);
        if (err != mFullErr) err = noErr;
    }
    DSDisposeHandle(buf);
    return err;
}

// ---- the walk ----

bool HasErrExtension(ConstPStr name) {
    int32_t n = name[0];
    return n > 4 && StrNCaseEqual(reinterpret_cast<const char*>(name + 1 + n - 4), ".err", 4);
}

// Every ".err" file of one folder, in the listing's order. A folder that
// cannot be listed is passed over, unless memory ran out: a walk that lost
// folders for want of memory would pass for one that found nothing.
MgErr ParseFolder(Path folder, CPStrHandle names, Path file, ErrorLists* lists) {
    if (MgErr err = FListDir(folder, names, nullptr)) {
        DBPrintf("Error listing directory in error code parsing.");
        return err == mFullErr ? err : noErr;
    }
    int32_t count = (*names)->cnt;
    int32_t offset = 0;
    for (int32_t i = 0; i < count; ++i) {
        uint8_t name[256];
        PStrCpy(name, (*names)->str + offset);
        offset += 1 + name[0];
        if (!HasErrExtension(name)) continue;
        MgErr err = FPathCpy(file, folder);
        if (!err) err = FAppendName(file, name);
        if (!err) err = ParseErrorFile(file, lists);
        if (err == mFullErr) return err;
    }
    return noErr;
}

MgErr ParseErrorFiles(ErrorLists* lists) {
    Path folders[kErrorFolderCount] = {};
    Path file = FEmptyPath(nullptr);
    CPStrHandle names = reinterpret_cast<CPStrHandle>(AZNewHandle(4));
    MgErr err = file && names ? noErr : mFullErr;
    for (int32_t i = 0; i < kErrorFolderCount && !err; ++i)
        if (!(folders[i] = FEmptyPath(nullptr))) err = mFullErr;
    if (!err) err = GetErrorFolderPaths(folders, kErrorFolderCount);
    if (!err) err = MakeLists(lists);
    for (int32_t i = 0; i < kErrorFolderCount && !err; ++i) err = ParseFolder(folders[i], names, file, lists);
    if (err) FreeLists(lists);
    for (Path p : folders) FDisposePath(p);
    FDisposePath(file);
    AZDisposeHandle(reinterpret_cast<UHandle>(names));
    return err;
}

// ---- the host's lists ----

// A list's count when its handle holds that many entries; -1 for a handle
// too small for a count, a negative count or one the handle cannot hold.
int32_t CountInHandle(UHandle h) {
    if (!h || !*h) return -1;
    int32_t size = DSGetHandleSize(h);
    if (size < 4) return -1;
    int32_t count = *reinterpret_cast<const int32_t*>(*h);
    return count >= 0 && int64_t{count} <= (int64_t{size} - 4) / 4 ? count : -1;
}

MgErr CopyHostLists(ErrorCodeListHandle* codes, ErrorTextListHandle* texts) {
    UHandle hostCodes = nullptr, hostTexts = nullptr;
    HostErrorLists(&hostCodes, &hostTexts);
    if (CountInHandle(hostCodes) < 0 || CountInHandle(hostTexts) < 0) {
        DBPrintf("No Errors Found in memory.");
        return mgNotSupported;
    }
    DBPrintf("Copying Errors Found in memory...");
    UHandle newCodes = nullptr, newTexts = nullptr;
    if (DSCopyHandle(&newCodes, hostCodes)) return mFullErr;
    if (DSCopyHandle(&newTexts, hostTexts)) {
        DSDisposeHandle(newCodes);
        return mFullErr;
    }
    ErrorTextListHandle t = reinterpret_cast<ErrorTextListHandle>(newTexts);
    int32_t count = (*t)->count;
    for (int32_t i = 0; i < count; ++i) {
        UHandle text = reinterpret_cast<UHandle>((*t)->texts[i]);
        UHandle copy = nullptr;
        if (text && DSCopyHandle(&copy, text)) {
            DisposeTexts(t, i);
            DSDisposeHandle(newTexts);
            DSDisposeHandle(newCodes);
            return mFullErr;
        }
        (*t)->texts[i] = reinterpret_cast<LStrHandle>(copy);
    }
    *codes = reinterpret_cast<ErrorCodeListHandle>(newCodes);
    *texts = t;
    return noErr;
}

// ---- what the caller handed in ----

// A text list's texts are freed only for a count from 1 to what its handle
// holds: the host protocol hands fresh 8-byte lists whose count is -1.
void FreeHandedLists(ErrorCodeListHandle* codes, ErrorTextListHandle* texts) {
    if (UHandle h = reinterpret_cast<UHandle>(*texts)) {
        int32_t count = CountInHandle(h);
        if (count > 0) DisposeTexts(*texts, count);
        DSDisposeHandle(h);
    }
    DSDisposeHandle(reinterpret_cast<UHandle>(*codes));
    *codes = nullptr;
    *texts = nullptr;
}

// The elements of a path array and the array itself, as disposing the data
// of an array of paths does; a null handle is an empty array.
void DisposePathArray(PathArrayHandle* var) {
    UHandle h = reinterpret_cast<UHandle>(*var);
    if (h && *h) {
        int64_t room = (int64_t{DSGetHandleSize(h)} - 4) / 4;
        int64_t n = (**var)->dimSize;
        if (n > room) n = room;
        for (int64_t i = 0; i < n; ++i) FDisposePath((**var)->paths[i]);
    }
    DSDisposeHandle(h);
    *var = nullptr;
}

}  // namespace

MgErr GetErrorFolderPaths(Path* paths, int32_t count) {
    if (!paths) {
        Report(91, "Hey - how can I return anything if you don't give me a pointer?");
        return mgArgErr;
    }
    if (count != kErrorFolderCount) {
        Report(96, "Array size doesn't match expected. Fix the code and fix Packwright.");
        return mgArgErr;
    }
    static const struct {
        int32_t kind;  // 0: the engine's folder
        bool addErrors;
    } kBases[kErrorFolderCount / 2] = {{0, true}, {kStdDirStartup, false}, {kStdDirProject, true}, {kStdDirUserLib, true}};
    ConstPStr language = LanguageName();
    for (int32_t i = 0; i < kErrorFolderCount; i += 2) {
        if (MgErr err = FillFolder(paths[i], kBases[i / 2].kind, kBases[i / 2].addErrors)) return err;
        if (MgErr err = FillLanguageFolder(paths[i + 1], paths[i], language)) return err;
    }
    return noErr;
}

extern "C" MgErr GetErrorPaths(PathArrayHandle* var) {
    if (!var) return mgArgErr;
    DisposePathArray(var);
    Path made[kErrorFolderCount] = {};
    MgErr err = noErr;
    for (Path& p : made)
        if (!(p = FEmptyPath(nullptr))) err = mFullErr;
    if (!err) err = GetErrorFolderPaths(made, kErrorFolderCount);
    PathArrayHandle h = err ? nullptr : reinterpret_cast<PathArrayHandle>(DSNewHandle(ListBytes(kErrorFolderCount)));
    if (!h) {
        for (Path p : made) FDisposePath(p);
        return err ? err : mFullErr;
    }
    (*h)->dimSize = kErrorFolderCount;
    memcpy((*h)->paths, made, sizeof made);
    *var = h;
    return noErr;
}

extern "C" MgErr GetErrorCodes(ErrorCodeListHandle* codes, ErrorTextListHandle* texts) {
    if (!codes || !texts) return mgArgErr;
    FreeHandedLists(codes, texts);
    DBPrintf("Parsing error code files on disk...");
    ErrorLists lists;
    MgErr err = ParseErrorFiles(&lists);
    if (!err && (*lists.codes)->count > 0) {
        DSDisposePtr(lists.slots);
        *codes = lists.codes;
        *texts = lists.texts;
        return noErr;
    }
    if (!err) FreeLists(&lists);
    DBPrintf("No Errors Found on disk; Checking for pre-parsed errors from memory");
    MgErr hostErr = CopyHostLists(codes, texts);
    // Out of memory on the disk's side is not "nothing found".
    return hostErr == mgNotSupported && err == mFullErr ? mFullErr : hostErr;
}

// ---- for tests ----

MgErr ErrorTextsParse(const ErrorTextPiece* pieces, int32_t count, MgErr* results, ErrorCodeListHandle* codes,
                      ErrorTextListHandle* texts) {
    ErrorLists lists;
    if (MakeLists(&lists)) return mFullErr;
    for (int32_t i = 0; i < count; ++i) {
        MgErr err = ParseErrorBytes(pieces[i].bytes, pieces[i].length, &lists);
        if (results) results[i] = err;
        if (err == mFullErr) {
            FreeLists(&lists);
            return err;
        }
    }
    DSDisposePtr(lists.slots);
    *codes = lists.codes;
    *texts = lists.texts;
    return noErr;
}

namespace {
const ExportEntry kEntries[] = {
    {"GetErrorPaths", RoutineOf(GetErrorPaths)},
    {"GetErrorCodes", RoutineOf(GetErrorCodes)},
};
}  // namespace

const ExportSection kErrCodesExports = {kEntries, static_cast<int32_t>(sizeof kEntries / sizeof kEntries[0])};
