// The VI loader (see load.h).
#include "qvsource/loader/load.h"

#include <cstring>

#include "mgsource/diag.h"
#include "mgsource/fileinfo.h"
#include "mgsource/memory.h"
#include "mgsource/mgstring.h"
#include "mgsource/pathmgr.h"
#include "qvsource/data/dataops.h"
#include "qvsource/data/datatype.h"
#include "qvsource/data/standard.h"
#include "qvsource/data/tdvalidate.h"
#include "qvsource/exec/codeblock.h"
#include "qvsource/exec/dsdebug.h"
#include "qvsource/exec/dsexec.h"
#include "qvsource/exec/dshdrhndl.h"
#include "qvsource/exec/dsprocs.h"
#include "qvsource/exec/runstate.h"
#include "qvsource/loader/LinkerName.h"
#include "qvsource/loader/archive.h"
#include "qvsource/loader/instr.h"
#include "qvsource/loader/linker.h"
#include "qvsource/loader/linkerint.h"
#include "qvsource/loader/linksup.h"
#include "qvsource/loader/linkvi.h"
#include "qvsource/loader/qvinit.h"
#include "qvsource/loader/tag.h"
#include "qvsource/loader/vifind.h"
#include "qvsource/standincalls.h"

// Builds a loaded VI record from one VI of an open resource file, and later reads its descriptive
// texts on demand. LoadInstrument makes a Loader for a single load; Run calls Steps, which takes
// each resource out of the file, checks it and attaches it to the record, and calls Cleanup when a
// step fails. The stage a load has reached decides how Cleanup undoes it. Resources are taken
// before the file closes, and the VI's own links come after that because they load further VIs.
// Those nested loads share the process-wide state below, so the error code and template mode are
// saved and put back around them.
int32_t gQvLoadErrorCode = 0;

namespace {

constexpr char kSrc[] = "load";

int32_t gTemplateMode = 0;
RsrcRefnum gCurrentLoadFile = 0;
Path gCurrentLoadPath = nullptr;
uint32_t gCodePlatform = kCodePlatform;

// Covers the furthest word the code step touches in the block, at offset 24, so one length test
// guards its reads and patches.
constexpr uint32_t kMinCodeBlock = 32;
// The last field read from this header is 16 bytes at offset 52, and 52 + 16 = 68.
constexpr int32_t kQVSRSize = 68;
// The last field each such header must have is the word at offset 400, hence 404; fields beyond it
// are optional and tested one by one.
constexpr int32_t kQVINMinSize = 404;
constexpr int32_t kFixedHeaderSize = kDataSpaceHeaderSize;

// Assembles the value byte by byte, so it works at any alignment and on any host byte order. The
// bytes 00 00 01 94 give 404.
uint32_t BE32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
uint16_t BE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// A VI from an archive or library: the entry's date from the directory, and
// the read-only flag of the archive file (archives are only ever opened
// read-only, so one whose flag cannot be read counts as read-only).
bool ArchivedDate(Path path, uint32_t* date, int32_t* readOnly) {
    ArchivedFileInfo info;
    // Both outputs are left untouched when the directory has no answer.
    if (GetArchivedFileInfo(path, &info) != noErr) return false;
    *date = info.modDate;
    *readOnly = 1;
    Path folder = path;
    // Gives folder a path of its own, so FDirName can shorten it in place and it can be disposed
    // of while the caller's path stays whole.
    if (FPathToPath(&folder) != noErr) return false;
    uint32_t archiveDate = 0;
    // Only the read-only flag is wanted from the archive file; its date goes into a local and is
    // dropped, because the entry's own date has already been returned.
    if (FDirName(folder, folder) == noErr && FGetModDate(folder, nullptr, &archiveDate, readOnly) != noErr)
        *readOnly = 1;
    FDisposePath(folder);
    return true;
}
// Reads a word in the host's byte order from any alignment. It suits code block words, which are
// compared with host constants, and tests for zero, where byte order makes no difference.
uint32_t Raw32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
// Links and code blocks carry addresses as 32-bit words; the whole address survives only where
// pointers are 32 bits wide.
uint32_t Word(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

void Assert(int32_t line, const char* text) {
    DevAssertSite site(kSrc, line, kEmptyCtx, 0);
    DevAssert(&site, "%s", text);
}

// A resource detached from the file, or why there is none.
enum class Got { Ok, Missing, Memory };
// On Ok the caller owns *h and must free it or hand it on; otherwise *h is null. Running out of
// memory is kept apart from absence because a missing resource may be acceptable to the caller,
// while Memory usually ends the load. Any other error, and success with a null handle, count as
// Missing.
Got Take(RsrcRefnum file, const char (&type)[5], int32_t id, UHandle* h) {
    *h = nullptr;
    MgErr err = RGet(file, MemTag(type), id, h);
    if (err == mFullErr) return Got::Memory;
    if (err != noErr || !*h) {
        *h = nullptr;
        return Got::Missing;
    }
    // A resource whose map marks it changed (a file from outside may say
    // so) stays the file's: the loader takes a copy.
    uint32_t attrs = 0;
    if (RGetAttrs(*h, &attrs) == noErr && (attrs & kResChanged)) {
        UHandle copy = AZNewHandle(AZGetHandleSize(*h));
        if (!copy) {
            *h = nullptr;
            return Got::Memory;
        }
        memcpy(*copy, **h, static_cast<size_t>(AZGetHandleSize(copy)));
        *h = copy;
        return Got::Ok;
    }
    // Detaching makes the handle outlive the file, which closes before the load is finished.
    RDetach(*h);
    return Got::Ok;
}
// Nulling the handle makes a second call harmless, so Cleanup can free the link streams without
// knowing which steps already did.
void Free(UHandle* h) {
    if (*h) AZDisposeHandle(*h);
    *h = nullptr;
}

// The first owner's name of a link stream (tag 1 at byte 1, its short
// string at byte 6), or null when the stream has none inside its bytes.
ConstPStr OwnerName(UHandle info) {
    // Seven bytes are needed before the length byte at offset 6 may be read; then the text must
    // fit as well. A name of 5 characters needs 6 + 1 + 5 = 12 bytes. The result points into the
    // handle, so it must not be used after the handle is resized or freed.
    int32_t len = AZGetHandleSize(info);
    if (len < 7 || (*info)[1] != 1) return nullptr;
    if (6 + 1 + (*info)[6] > len) return nullptr;
    return *info + 6;
}

// Checks and standardises every TD of a type map in place.
enum class Map { Ok, Malformed, Memory };
// With data set, the handle is one cluster TD; otherwise it is a run of TDs laid end to end. Each
// TD is validated before TDStandardizeEx rewrites it, since that call gets no length to stop at.
// On failure the handle stays with the caller and may be partly converted.
Map StandardizeMap(UHandle h, uint32_t version, bool data) {
    int64_t len = AZGetHandleSize(h);
    auto check = [&](int64_t at, int64_t size, bool withData) {
        MgErr err = TDValidate(*h + at, size, kTDStandardOrder, version, withData ? 1 : 0);
        return err == noErr ? Map::Ok : err == mFullErr ? Map::Memory : Map::Malformed;
    };
    if (data) {
        // Six bytes hold the four-byte TD head and the element count at offset 4, which the data
        // space step reads later.
        if (len < 6) return Map::Malformed;
        Map m = check(0, len, true);
        if (m != Map::Ok) return m;
        TDStandardizeEx(*h, 0, version);
        return TDCode(*h) == tc::Cluster ? Map::Ok : Map::Malformed;
    }
    int64_t at = 0;
    while (at < len) {
        if (len - at < 4) return Map::Malformed;
        // The size is read from the file's big-endian form before the TD is rewritten, and the
        // saved value moves the walk on. In a 20-byte map with sizes 8 and 12, at goes 0, 8, 20
        // and the loop ends exactly on the end.
        int32_t size = BE16(*h + at);
        // The lower bound also guarantees progress: a size of 0 would keep the loop on the same
        // TD.
        if (size < 4 || at + size > len) return Map::Malformed;
        Map m = check(at, size, false);
        if (m != Map::Ok) return m;
        TDStandardizeEx(*h + at, 0, version);
        at += size;
    }
    return len > 0 ? Map::Ok : Map::Malformed;
}

// The state of a single load. It owns the path, the file and the link streams until each is handed
// over or released, and clears the member at that point so Cleanup does not release it twice. The
// name is only borrowed.
class Loader {
  public:
    Loader(Path path, uint32_t flags, ConstPStr name, RsrcRefnum file, int32_t fromArchive)
        : path_(path), flags_(flags), name_(name), file_(file), fromArchive_(fromArchive) {}
    int32_t Run(VIHandle* out);

  private:
    // Returning false lets a step record its reason and leave in one statement.
    bool Fail(int32_t code) {
        gQvLoadErrorCode = code;
        return false;
    }
    bool Steps();
    bool ReadHeader(Instrument* v);
    bool CheckVersion(uint32_t version);
    void Cleanup();

    Path path_;
    uint32_t flags_;
    ConstPStr name_;
    RsrcRefnum file_;
    int32_t fromArchive_;
    VIHandle vi_ = nullptr;
    // How far the load has come, for Cleanup: 0 while the record does not yet hold the path, 1
    // once it does, 2 around the data space's links, 3 when the VI's own links may stand. Cleanup
    // treats 1 and 2 alike.
    int32_t stage_ = 0;
    // Stays at the plain success verdict unless the linker answers 5 or 6.
    int32_t result_ = kFileFoundAtPath;
    int32_t id_ = 0;
    // Which optional parts the header announces: bit 1 the data space's type map, bit 2 the code,
    // bit 4 the binding list.
    uint16_t presence_ = 0;
    bool reentrant_ = false;
    // Set when the data space's header element had to be resized; such a VI gets no code.
    bool fixed_ = false;
    bool remote_ = false;
    // Collects failures of the last setup calls, which do not fail the load but are reported at
    // its end.
    bool softError_ = false;
    UHandle livi_ = nullptr, lifp_ = nullptr, lids_ = nullptr;
};

// A header newer than the engine still passes when the file's "vers" resource 4 names a version
// the engine knows; otherwise the code is 9. The lower limit, code 10, applies to the header's
// version alone.
bool Loader::CheckVersion(uint32_t version) {
    if (version > kEngineVersion) {
        UHandle vers;
        Got g = Take(file_, "vers", 4, &vers);
        bool ok = g == Got::Ok && AZGetHandleSize(vers) >= 4 && BE32(*vers) <= kEngineVersion;
        Free(&vers);
        if (!ok) return Fail(9);
    }
    if (version < OldestLoadableVersion()) return Fail(10);
    return true;
}

// Fills the record from a QVSR header or, when there is none, from a QVIN header; both end in the
// same fields, so later steps need not know which was found. A QVSR that is present but too short
// fails at once and does not fall back to QVIN. vi_ must already be allocated.
bool Loader::ReadHeader(Instrument*) {
    UHandle h;
    Got g = Take(file_, "QVSR", id_, &h);
    if (g == Got::Memory) return Fail(23);
    if (g == Got::Ok) {
        int32_t len = AZGetHandleSize(h);
        if (len < kQVSRSize) {
            Free(&h);
            return Fail(8);
        }
        const uint8_t* b = *h;
        uint32_t version = BE32(b);
        // The version is checked before the record is touched, and the header is freed here
        // because CheckVersion knows nothing of it.
        if (!CheckVersion(version)) {
            Free(&h);
            return false;
        }
        Instrument* v = *vi_;
        v->version = version;
        v->flags = BE32(b + 4);
        v->flags2 = BE32(b + 8);
        v->menuOptions = BE32(b + 12);
        presence_ = BE16(b + 16);
        v->headerWord18 = BE16(b + 18);
        v->panelWordA = BE16(b + 20);
        v->panelWordB = BE16(b + 22);
        v->instrState = BE32(b + 24);
        v->execState = BE32(b + 28);
        v->priority = static_cast<int16_t>(BE16(b + 32));
        v->kind = static_cast<int16_t>(BE16(b + 34));
        v->execSystem = static_cast<int32_t>(BE32(b + 36));
        for (int i = 0; i < 3; ++i) v->identity[i] = BE32(b + 40 + 4 * i);
        memcpy(v->headerBytes52, b + 52, 16);
        Free(&h);
    } else {
        g = Take(file_, "QVIN", id_, &h);
        if (g == Got::Memory) return Fail(23);
        if (g != Got::Ok) return Fail(8);
        int32_t len = AZGetHandleSize(h);
        if (len < kQVINMinSize) {
            Free(&h);
            return Fail(8);
        }
        const uint8_t* b = *h;
        uint32_t version = BE32(b + 96);
        if (!CheckVersion(version)) {
            Free(&h);
            return false;
        }
        Instrument* v = *vi_;
        v->version = version;
        v->flags = BE32(b);
        // This layout has no presence word, so two bits are derived from whether words are
        // nonzero: one set at 28 and a zero at 16 give 1, a type map without code. Bit 4 is never
        // set here, so the binding list step is skipped.
        presence_ = static_cast<uint16_t>((Raw32(b + 28) ? 1 : 0) | (Raw32(b + 16) ? 2 : 0));
        v->headerWord18 = len >= 46 ? BE16(b + 44) : 0;
        v->instrState = BE32(b + 52);
        v->panelWordA = BE16(b + 84);
        v->panelWordB = BE16(b + 86);
        v->priority = static_cast<int16_t>(BE16(b + 88));
        v->kind = static_cast<int16_t>(BE16(b + 90));
        v->flags2 = BE32(b + 400);
        // Each length test is the field's offset plus its size, here 404 + 4 = 408. A header of
        // exactly 404 bytes gets execution system 1, execution state 1 and menu options 0.
        v->execSystem = len >= 408 ? static_cast<int32_t>(BE32(b + 404)) : 1;
        v->execState = len >= 416 ? BE32(b + 412) : 1;
        v->menuOptions = len >= 428 ? BE32(b + 424) : 0;
        if (len >= 476) memcpy(v->headerBytes52, b + 460, 16);
        Free(&h);
    }
    Instrument* v = *vi_;
    if ((v->flags & kVISubroutine) && (v->instrState & kVIStateDebugCapable)) {
        v->instrState &= ~kVIStateDebugCapable;
        DBPrintf("Fixing instrState, remove viDebugCapable from subroutine VI");
    }
    // Proxy records (kinds 8 and 9) are made in memory only, and kinds past
    // them are none: a header saying so is not a VI's.
    if (v->kind < 0 || v->kind > 7) return Fail(8);
    // What the tables downstream index by: a priority row and a system row.
    if (v->priority < 0) {
        DBPrintf("LoadInstrument: priority %ld taken as 0", static_cast<long>(v->priority));
        v->priority = 0;
    }
    // Values from -1 to 5 pass; a 6 would index past the last row and becomes -1.
    if (v->execSystem < -1 || v->execSystem > 5) {
        DBPrintf("LoadInstrument: execution system %ld taken as the caller's", static_cast<long>(v->execSystem));
        v->execSystem = -1;
    }
    return true;
}

// Runs the load in its numbered order and returns false as soon as a step calls Fail, leaving what
// was built to Cleanup. The order carries meaning: ownership moves from the Loader to the record
// step by step, and stage_ must be raised when what has to be undone changes.
bool Loader::Steps() {
    // 2. The resource ID.
    UHandle h = nullptr;
    Got g;
    // The resource under the VI's name supplies the ID by which its other resources are found.
    // Without one, the ID stays 0.
    if (RGetNamed(file_, MemTag("RSID"), name_, &h) == noErr && h) {
        int32_t len = AZGetHandleSize(h);
        if (len >= 4) id_ = static_cast<int32_t>(BE32(*h));
        uint32_t attrs = 0;
        // This handle was never detached, so it is released to the file, not disposed of, and only
        // after its ID and length have been read. One marked changed is left with the file.
        if (RGetAttrs(h, &attrs) == noErr && !(attrs & kResChanged)) RRelease(h);
        if (len < 4) return Fail(8);
    }
    // 3. The record.
    vi_ = reinterpret_cast<VIHandle>(AZNewHClr(kInstrumentSize));
    if (!vi_) return Fail(8);
    // 4. The header and the version.
    if (!ReadHeader(*vi_)) return false;
    Instrument* v = *vi_;
    // 5.
    if (VIEState(v) != 0) v->execState = (v->execState & ~15u) | 1;
    if (fromArchive_)
        v->flags2 |= 0x2;
    else
        v->flags2 &= ~0x2u;
    v->flags2 &= ~0x41u;
    v->rsrcFile = file_;
    // 6. The file's date; a memory image (no absolute path) has none.
    if (path_ && FIsAnAbsPath(path_)) {
        uint32_t date = 0;
        int32_t readOnly = 0;
        // For an entry in an archive the file system cannot give a date, so its directory is
        // asked. A failure here still falls in stage 0, where Cleanup disposes of the path itself.
        if (fromArchive_ ? !ArchivedDate(path_, &date, &readOnly)
                         : RGetModDate(path_, file_, &date, &readOnly) != noErr)
            return Fail(8);
        v = *vi_;
        v->fileDate = date;
        if (readOnly)
            v->flags2 |= 0x2000;
        else
            v->flags2 &= ~0x2000u;
    }
    // 7.
    v = *vi_;
    v->path = path_;
    // The record owns the path from here on; a second reference would have Cleanup dispose of it
    // twice.
    path_ = nullptr;
    v->flags |= 0x2000000;
    v->rsrcId = id_;
    // Priority 5 is reserved for subroutines: one always gets it, whatever the header says, while
    // any other VI is capped at 4, so a stored 7 loads as 4.
    if (v->flags & kVISubroutine) {
        v->priority = 5;
        v->execSystem = -1;
    } else if (v->priority >= 5) {
        v->priority = 4;
    }
    stage_ = 1;
    // 8.
    reentrant_ = (v->flags & kVIReentrant) != 0;
    // The flag stays off while links are made; reentrant_ remembers it until LinkSetReentrant is
    // called near the end.
    v->flags &= ~kVIReentrant;
    if (v->flags & 0x18) {
        v->flags &= ~0x18u;
        // Replaces the low four bits with 1 and keeps the rest: 0x23 becomes 0x21.
        if (!(v->flags & kVIBrokenMask)) v->execState = (v->execState & ~15u) | 1;
    }
    // The header's values for these bits do not count: the record starts with them off whatever
    // was saved.
    v->flags &= ~(0x80u | 0x04000000u | 0x08000000u);
    v->flags2 &= ~(0x10u | 0x400u | 0x800u | 0x20000u | 0x400000u | 0x800000u);
    v->instrState &= ~(0x40u | 0x80u | 0x100u | 0x400u | 0x800u | 0x4000u | 0x20000u | 0x80000u | 0x04000000u);
    v->instrState |= kVIStateDeferredClose;
    if (flags_ & kLoadRemotePanel) v->flags2 |= kVI2RemotePanel;
    // Read back from the record, so a bit left set by the header counts as much as the load flag.
    remote_ = (v->flags2 & kVI2RemotePanel) != 0;
    // 9.
    if (v->flags2 & 0x4000) return Fail((v->flags2 & 0x8000) ? 18 : 19);
    // Two bits give three codes: both set is 18, 0x4000 alone is 19, 0x8000 alone is 20.
    if (v->flags2 & 0x8000) return Fail(20);
    // 10.
    v->flags |= 0x200 | 0x2000;
    v->flags &= ~(0x20000000u | 0x40000000u);
    v->instrState &= ~0x20000000u;
    // flags2 is replaced, not merged, so bits set by earlier steps leave the record, while remote_
    // and reentrant_ keep what they read before.
    if (flags_ & kLoadWithoutLinks) {
        v->kind = 0;
        v->flags2 = 4;
    }
    // 11. The name.
    LinkName* ln = nullptr;
    LinkNameLookup(name_, &ln);
    if (!ln) return Fail(8);
    // The hold is taken before the record stores the name.
    LinkNameHold(ln);
    (*vi_)->linkName = ln;
    // 12. The link streams, their owner renamed when the file was saved
    // under another name.
    if (Take(file_, "LIvi", id_, &livi_) == Got::Memory || Take(file_, "LIfp", id_, &lifp_) == Got::Memory ||
        Take(file_, "LIds", id_, &lids_) == Got::Memory)
        return Fail(23);
    if (livi_) {
        ConstPStr owner = OwnerName(livi_);
        if (!owner) return Fail(17);
        // Names differing only in case count as the same, so the streams are left as they are.
        if (!PStrCaseEqual(owner, name_)) {
            if (LinkInfoSetName(livi_, name_) != noErr) return Fail(17);
            // The three streams are not equally vital: a LIfp that cannot be renamed is dropped
            // and the load goes on, while the same trouble in LIds ends it.
            if (lifp_ && LinkInfoSetName(lifp_, name_) != noErr) Free(&lifp_);
            if (lids_ && (!OwnerName(lids_) || LinkInfoSetName(lids_, name_) != noErr)) return Fail(16);
        }
    }
    // 13. The connector pane's type map.
    UHandle cptm;
    g = Take(file_, "CPTM", id_, &cptm);
    if (g == Got::Memory) return Fail(23);
    if (g != Got::Ok) return Fail(12);
    (*vi_)->conPaneTypes = cptm;
    // The record already holds the map, so a failure here needs no separate free.
    Map m = StandardizeMap(cptm, (*vi_)->version, false);
    if (m != Map::Ok) return Fail(m == Map::Memory ? 23 : 12);
    v = *vi_;
    bool control = v->kind == kVIKindControl && (v->flags & 0x200000);
    if (control || (v->flags2 & 0x80000)) {
        const TD* first = *cptm;
        if (!control) first = TDSkipNamed(first).Get();
        int64_t off = first - *cptm;
        // The word lies at offset 4 of the TD, so eight bytes must be inside both the handle and
        // the TD before it is read.
        if (off + 8 <= AZGetHandleSize(cptm) && TDSize(first) >= 8) {
            uint32_t w;
            memcpy(&w, first + 4, 4);
            (*vi_)->probeWord[0] = w;
        }
    }
    // 14. The data space's type map, moved into the data-space zone.
    UHandle dstm = nullptr;
    // A header that announces a type map must have one; without the bit dstm stays null and the VI
    // gets no data space.
    if (presence_ & 1) {
        g = Take(file_, "DSTM", id_, &dstm);
        if (g == Got::Memory) return Fail(23);
        if (g != Got::Ok) return Fail(14);
        m = StandardizeMap(dstm, (*vi_)->version, true);
        if (m != Map::Ok) {
            Free(&dstm);
            return Fail(m == Map::Memory ? 23 : 14);
        }
        // Until the record holds the moved handle it belongs to this step alone, so each failure
        // before that must free it.
        if (AZToDSHandle(&dstm) != noErr) {
            Free(&dstm);
            return Fail(23);
        }
        (*vi_)->dsTypeMap = dstm;
    }
    // 15. The hierarchy lists.
    (*vi_)->callers = AZNewHClr(8);
    (*vi_)->subVIs = AZNewHClr(8);
    if (!(*vi_)->callers || !(*vi_)->subVIs) return Fail(23);
    // 16. The data space from its map and default data.
    if (dstm) {
        UHandle dfds = nullptr;
        // A type map flagged as having empty defaults has no data to read, so dfds stays null;
        // otherwise a missing DFDS fails the load.
        if (!(TDFlags(*dstm) & kTDEmptyDefaultFlag)) {
            g = Take(file_, "DFDS", id_, &dfds);
            if (g == Got::Memory) return Fail(23);
            if (g != Got::Ok) return Fail(15);
        }
        // The first element is the fixed header: a cluster without one is no
        // data space's.
        if (TDGetU16(*dstm, 4) < 1) {
            Free(&dfds);
            return Fail(14);
        }
        // Elements start at offset 6, after the TD's four-byte head and its two-byte count.
        TD* first = const_cast<TD*>(TDSkipNamed(*dstm + 6).Get());
        if (DataSize(first) != kFixedHeaderSize) {
            // Only a block type stores its length in a word at offset 4, so only such a header
            // element can be given a new size; any other type fails with 14.
            if ((TDCode(first) != tc::FixedBlock && TDCode(first) != tc::OpaqueBlock) || TDSize(first) < 8) {
                Free(&dfds);
                return Fail(14);
            }
            // The patch lands in the record's own type map, since dstm is the same handle. It has
            // to precede NewDataSpaceFromFlat so that the data space is built from the corrected
            // size.
            TDPutI32(first, 4, kFixedHeaderSize);
            fixed_ = true;
        }
        UHandle ds = NewDataSpaceFromFlat(&(*vi_)->dsTypeMap, dfds, 0);
        Free(&dfds);
        if (!ds) return Fail(15);
        DSHandle d = reinterpret_cast<DSHandle>(ds);
        (*vi_)->dataSpace = d;
        (*d)->vi = vi_;
        (*d)->ownHandle = d;
        if (fixed_) (*d)->fixed = 1;
        if ((*vi_)->version < 0x05008007) (*d)->dcoCount = 0;
    }
    v = *vi_;
    // 17.
    if (v->kind != kVIKindLinkless && v->dsTypeMap && !lids_) return Fail(16);
    // 18. The code, checked and copied into code memory.
    bool wantCode = !remote_ && !(flags_ & (kLoadWithoutCode | kLoadWithoutLinks)) && !fixed_ && (presence_ & 2);
    // Not wanting code is no error: the data space step later marks the record as being without
    // it.
    if (wantCode) {
        UHandle vicd;
        g = Take(file_, "VICD", id_, &vicd);
        // Lack of memory is treated like missing code, so the VI still loads and is flagged below
        // instead of failing.
        if (g == Got::Memory) vicd = nullptr;
        if (vicd) {
            int32_t len = AZGetHandleSize(vicd);
            bool ok = len >= static_cast<int32_t>(kMinCodeBlock);
            if (ok) {
                const uint8_t* b = *vicd;
                // The word at 20 decides where the platform is looked up: at offset 4 when it
                // holds the entry tag, at 16 otherwise.
                uint32_t at = Raw32(b + 20) == kCodeEntryTag ? 4 : 16;
                ok = Raw32(b + at) == kCodePlatform;
                gCodePlatform = Raw32(b + 4);
            }
            if (!ok) {
                Free(&vicd);
                return Fail(22);
            }
            UHandle code = DSHNewHandle(len);
            if (code) {
                memcpy(*code, *vicd, static_cast<size_t>(len));
                memset(*code + 12, 0, 4);
                uint32_t self = Word(vi_);
                // The block carries its VI's handle, a value known only now, so it is written into
                // the copy.
                memcpy(*code + 24, &self, 4);
                (*vi_)->code = code;
            }
            Free(&vicd);
        }
        // Reached with no code when VICD was absent or memory ran out; a block for another
        // platform has already failed with 22. Either way the load continues, and only the flags
        // differ.
        if (!(*vi_)->code) {
            v = *vi_;
            if (v->instrState & 0x2000) {
                v->flags &= ~kVINotExecutable;
                if (!(v->flags & kVIBrokenMask)) v->execState = (v->execState & ~15u) | 1;
            } else {
                Assert(__LINE__, "LoadInstrument: the VI is without its code");
                v->flags |= kVINotExecutable;
            }
        }
    }
    // 19. The data space's links.
    DSHandle ds = (*vi_)->dataSpace;
    if (lids_ && ds && !remote_ && !(flags_ & kLoadWithoutLinks)) {
        // Without code the data space is only registered under its name; its link stream is read
        // only when there is code.
        if (!(*vi_)->code) {
            int32_t r = LinkAddRef(Word(ds), name_, nullptr, MemTag("VIDS"), Word((*vi_)->path));
            if (r == 2) return Fail(23);
            if (r == 1) {
                stage_ = 2;
                return Fail(21);
            }
        } else {
            // Cleared so that the test after LinkLoadInfo sees this call's finding and not an
            // earlier load's.
            gLinkBadLink = 0;
            int32_t why = kLinkInfoOk;
            int32_t r = LinkLoadInfo(Word(ds), lids_, (*vi_)->path, &why);
            if (why == kLinkInfoMalformed) return Fail(16);
            if (why == kLinkInfoMemory) return Fail(23);
            stage_ = 2;
            if (why == kLinkInfoOwnerPublic || gLinkBadLink) return Fail(21);
            if (r == 5 || r == 6) result_ = r;
        }
    }
    Free(&lids_);
    // 20.
    stage_ = 2;
    v = *vi_;
    uint32_t ext = PStrHasRezExt(name_);
    // Kind and file extension must agree, and otherwise the template bit is cleared, even if the
    // header had it set.
    bool tmpl = (v->kind == kVIKindControl && ext == MemTag("sVCC")) ||
                ((v->kind == 2 || v->kind == 4) && ext == MemTag("sVIN"));
    if (tmpl)
        v->flags2 |= kVI2Template;
    else
        v->flags2 &= ~kVI2Template;
    // 21. The linker's verdict stands only for a VI that will not run as loaded.
    if (result_ != kFileFoundAtPath) {
        // One reason is enough to keep the verdict. This filter covers only the data space's
        // links: a verdict from the VI's own links, taken further down, is not filtered.
        bool keep = (flags_ & 0x101) || (v->flags & 0x500) || (v->instrState & 0x20019000) || VIEState(v) == 0 ||
                    (gTemplateMode == 3 && VIIsTemplate(vi_));
        if (!keep) result_ = kFileFoundAtPath;
    }
    // 22. Tags.
    if (!(*vi_)->tags && LoadVITags(vi_) != noErr) {
        DBPrintf("Error Loading VI Tags from LoadInstrument");
        return Fail(8);
    }
    // 23.
    if ((*vi_)->kind != kVIKindLinkless && !livi_ && !(flags_ & kLoadWithoutLinks)) return Fail(17);
    // 24. Binding lists: no publishing here, so a list never passes its check.
    if (presence_ & 4) {
        UHandle dsel;
        g = Take(file_, "DsEL", id_, &dsel);
        if (g == Got::Memory) return Fail(23);
        // The header promised a list, so its absence fails the load, although a list that is found
        // is simply dropped.
        if (g != Got::Ok) return Fail(32);
        Free(&dsel);
    }
    // 25. The file closes before the subVIs are linked.
    LinkEndLoad(vi_, file_);
    // LinkEndLoad has closed the file; a value left here would make Cleanup close it again.
    // Whatever is needed from the file must be taken before this point.
    file_ = 0;
    // 26. The VI's links: this loads its subVIs.
    int32_t mode = gTemplateMode;
    if (livi_ && !remote_ && !(flags_ & kLoadWithoutLinks) && (*vi_)->kind != kVIKindLinkless) {
        int32_t why = kLinkInfoOk;
        int32_t r = LinkLoadInfo(Word(vi_), livi_, (*vi_)->path, &why);
        // The loads nested in LinkLoadInfo can change the mode, as a template does near the end of
        // this method, so it is put back before any return.
        gTemplateMode = mode;
        if (why == kLinkInfoMalformed) return Fail(17);
        if (why == kLinkInfoMemory) {
            // The VI's own public may stand by now, with its subVIs linked
            // to it: the record goes with its links.
            stage_ = 3;
            return Fail(23);
        }
        if (why == kLinkInfoOwnerPublic) {
            stage_ = 3;
            return Fail(17);
        }
        if (r == 5 || r == 6) result_ = r;
    }
    gTemplateMode = mode;
    Free(&livi_);
    Free(&lifp_);
    // 27.
    v = *vi_;
    if ((v->instrState & 0x40000) && !(v->flags & kVIBrokenMask)) v->instrState |= 0x2000;
    // 28. The data space set up and the code bound to it.
    ds = (*vi_)->dataSpace;
    // Three cases follow: a remote panel VI is set up without code, a VI without usable code is
    // only marked, and the rest have their code bound before the procedures are installed.
    if (ds) {
        InitVIDataSpace(ds);
        if (remote_) {
            if ((*vi_)->code || fixed_) Assert(__LINE__, "LoadInstrument: a remote-panel VI with code");
            softError_ |= InstallDSProcs(*ds) != noErr;
            softError_ |= InitDSExec(*ds) != noErr;
            CallCProc24(*ds);
        } else if (!(*vi_)->code || fixed_) {
            (*vi_)->instrState |= 0x200000;
        } else {
            BindCodeBlock((*vi_)->code, *ds);
            // The operator does not short-circuit, so InitDSExec runs even when InstallDSProcs has
            // failed.
            softError_ |= InstallDSProcs(*ds) != noErr;
            softError_ |= InitDSExec(*ds) != noErr;
            CallCProc36(*ds);
            DSSetDebugging(*ds, Word((*vi_)->panelWindow), 0);
            CallCProc24(*ds);
        }
    }
    // 29.
    stage_ = 3;
    v = *vi_;
    if (VIEState(v) != 0 && ((v->flags & kVIBrokenMask) || (v->instrState & 0x13000))) PropagateBroken(vi_, 1);
    // 30.
    if (result_ == 5) return Fail(23);
    if (reentrant_ && !remote_) LinkSetReentrant(vi_, 1);
    v = *vi_;
    // No step can fail after this point, so a failed load does not enter the list from here.
    if (v->kind != kVIKindLinkless && !(flags_ & kLoadWithoutLinks)) AddToLoadedVIList(vi_);
    v = *vi_;
    v->flags &= ~0x04000000u;
    if (v->instrState & 0x20) v->flags |= 0x40000;
    // The switch from 3 to 2 tells whoever set the mode that an instance was made. The new
    // instance gives up its path, and LinkUpdateVI runs only once the path is gone.
    if (gTemplateMode == 3 && VIIsTemplate(vi_)) {
        gTemplateMode = 2;
        if ((*vi_)->path) FDisposePath((*vi_)->path);
        (*vi_)->path = nullptr;
        LinkUpdateVI(vi_);
    }
    // 31.
    if (softError_) Assert(__LINE__, "LoadInstrument: a step failed without a load error");
    return true;
}

// Undoes a failed load according to stage_ and leaves vi_ null. It logs the error code because
// LoadInstrument restores the earlier one before its caller could read it.
void Loader::Cleanup() {
    DBPrintf("can't load vi:%p, gQvLoadErrorCode = 0x%lx", name_, static_cast<long>(gQvLoadErrorCode));
    Free(&livi_);
    Free(&lifp_);
    Free(&lids_);
    // In stage 0 the Loader still owns the path and the file, so both are released here and the
    // record is disposed of as a bare handle.
    if (!vi_ || stage_ == 0) {
        if (vi_) {
            if ((*vi_)->conPaneTypes) AZDisposeHandle((*vi_)->conPaneTypes);
            AZDisposeHandle(reinterpret_cast<UHandle>(vi_));
        }
        if (path_) FDisposePath(path_);
        path_ = nullptr;
        if (file_) RCloseFile(file_);
        file_ = 0;
        vi_ = nullptr;
        return;
    }
    // Stage 3 is reached only after the file was closed, so there is no file to deal with.
    if (stage_ == 3) {
        DisposeInstrument(vi_, 1);
        vi_ = nullptr;
        return;
    }
    // Stages 1 and 2: the data space's public goes (DisposeVIDataSpace
    // takes it by identity), then the data, the file and the record.
    if ((*vi_)->dataSpace) DisposeVIDataSpace((*vi_)->dataSpace, 1);
    // Clears the record's file reference while the record still exists, so it must come before
    // DisposeInstrument.
    if (file_) LinkEndLoad(vi_, file_);
    file_ = 0;
    DisposeInstrument(vi_, 0);
    vi_ = nullptr;
}

int32_t Loader::Run(VIHandle* out) {
    bool ok = Steps();
    if (!ok) {
        Cleanup();
        *out = nullptr;
        // A linker verdict is reported even when the load failed, so a nonzero result alone does
        // not prove a VI was loaded; *out does.
        return result_ == 5 || result_ == 6 ? result_ : 0;
    }
    *out = vi_;
    return result_;
}

}  // namespace

// Uses up path and file on every outcome, including bad arguments, so the caller must not touch
// either afterwards. Each load starts with its own zero error code and then restores the outer
// one, which keeps a nested load from disturbing the load that caused it.
int32_t LoadInstrument(Path path, uint32_t loadFlags, ConstPStr name, RsrcRefnum file, VIHandle* out,
                       int32_t fromAppArchive) {
    int32_t saved = gQvLoadErrorCode;
    gQvLoadErrorCode = 0;
    gCodePlatform = kCodePlatform;
    VIHandle vi = nullptr;
    int32_t r = 0;
    if (!name || !file) {
        Assert(__LINE__, "LoadInstrument: no name or no file");
        if (path) FDisposePath(path);
        if (file) RCloseFile(file);
    } else {
        Loader l(path, loadFlags, name, file, fromAppArchive);
        r = l.Run(&vi);
    }
    if (out) *out = vi;
    gQvLoadErrorCode = saved;
    return r;
}

// Absent or malformed resources leave their fields null and still return noErr; errors are kept
// for bad arguments, lack of memory and a file that is not found.
MgErr LoadVIStrings(VIHandle vi) {
    if (!vi || !*vi) return mgArgErr;
    Instrument* v = *vi;
    // One field present counts as already read. A VI that has none of these resources is looked up
    // again on each call.
    if (v->description || v->helpTag || v->helpPath || v->title || v->cpctTypes) return noErr;
    RsrcRefnum file = v->rsrcFile;
    bool opened = false;
    if (!file) {
        // The file may have moved since the load: the search finds it again.
        if (!v->path || !v->linkName) return fNotFound;
        // The search works on a copy, so the record's path is not affected by it.
        Path at = v->path;
        if (FPathToPath(&at) != noErr) return mFullErr;
        // Room for the longest Pascal string: one length byte and 255 characters.
        uint8_t name[256];
        ConstPStr own = static_cast<LinkName*>(v->linkName)->name;
        memcpy(name, own, own[0] + 1u);
        int32_t fromArchive = 0;
        int32_t found = FindVIFile(at, name, MemTag(v->kind == 6 ? "QVCC" : "QVIN"), kRsrcReadOnly, &file,
                                   &fromArchive);
        FDisposePath(at);
        if ((found != kFileFound && found != kFileFoundAtPath) || !file) {
            // The search may hand back an open file with a verdict that is not accepted here, so
            // it is closed before leaving.
            if (file) RCloseFile(file);
            return fNotFound;
        }
        // Only a file opened here is closed at the end; one the record still refers to stays open.
        opened = true;
    }
    int32_t id = (*vi)->rsrcId;
    UHandle h;
    // A text whose length word runs past its resource stays empty.
    auto text = [&](const char (&type)[5], UHandle* field) {
        if (Take(file, type, id, &h) != Got::Ok) return;
        int32_t len = AZGetHandleSize(h);
        // Comparing in 64 bits keeps a huge length from turning negative: 0xFFFFFFFF stays
        // 4294967295 and is refused. A 20-byte resource may claim up to 16 characters.
        if (len >= 4 && int64_t{BE32(*h)} <= len - 4) {
            uint32_t n = BE32(*h);
            // The length word is rewritten in host order, so the field can be used as an ordinary
            // string handle.
            memcpy(*h, &n, 4);
            *field = h;
        } else {
            Free(&h);
        }
    };
    text("STRG", &(*vi)->description);
    text("HLPT", &(*vi)->helpTag);
    if (Take(file, "HLPP", id, &h) == Got::Ok) {
        Path p = nullptr;
        if (FUnFlattenPathEx(*h, &p, AZGetHandleSize(h), 1) > 0 && p) (*vi)->helpPath = p;
        // The path was built separately from the flattened bytes, so these are freed whether or
        // not it succeeded.
        Free(&h);
    }
    // The title is stored under ID 0, not under the VI's resource ID.
    if (Take(file, "TITL", 0, &h) == Got::Ok) {
        int32_t len = AZGetHandleSize(h);
        // The length byte counts only the characters, so a title of 9 needs 10 bytes.
        if (len >= 1 && (*h)[0] + 1 <= len)
            (*vi)->title = h;
        else
            Free(&h);
    }
    if (Take(file, "CPCT", id, &h) == Got::Ok) {
        if (StandardizeMap(h, (*vi)->version, false) == Map::Ok)
            (*vi)->cpctTypes = h;
        else
            Free(&h);
    }
    if (opened) RCloseFile(file);
    return noErr;
}

// ---- the load state ----

void SetTemplateMode(int32_t mode) { gTemplateMode = mode; }
int32_t TemplateMode() { return gTemplateMode; }
// Keeps references only: LinkEndLoad drops the path without disposing of it, so it stays its
// owner's to free.
void SetCurrentLoad(RsrcRefnum file, Path path) {
    gCurrentLoadFile = file;
    gCurrentLoadPath = path;
}
RsrcRefnum CurrentLoadFile() { return gCurrentLoadFile; }
Path CurrentLoadPath() { return gCurrentLoadPath; }

// Both arguments are optional; the current-load state is cleared either way, even if it was set
// for another file.
void LinkEndLoad(VIHandle vi, RsrcRefnum file) {
    if (file) RCloseFile(file);
    if (vi && *vi) (*vi)->rsrcFile = 0;
    gCurrentLoadFile = 0;
    gCurrentLoadPath = nullptr;
}

Bool32 VIIsTemplate(VIHandle vi) { return vi && *vi && ((*vi)->flags2 & kVI2Template) ? 1 : 0; }
// Reset to the engine's own platform at the start of each load, so it says nothing about an
// earlier VI's code.
uint32_t LoadCodePlatform() { return gCodePlatform; }

// ---- the temporary files ----
// The loader makes none (no VI is saved on the board), so both slots stay
// empty.

void TakeTempRsrcFile(RsrcRefnum* file, Path* path) {
    // Both pointers are written without a test, so the caller must pass real storage; it gets back
    // nothing to close or delete.
    StandInCall("TakeTempRsrcFile");
    *file = 0;
    *path = nullptr;
}

void TakeTempCodeRsrcFile(RsrcRefnum* file, Path* path) {
    StandInCall("TakeTempCodeRsrcFile");
    *file = 0;
    *path = nullptr;
}
