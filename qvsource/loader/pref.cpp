// The settings block, the configuration key names and the configuration
// read (see pref.h). One table holds every row of the read: its key, type,
// destination and default. The same table gives the default block its
// values and the manager layer's preference words their built-in
// defaults, so that a value read, a default kept and a default compared
// against on write-back cannot disagree.
#include "qvsource/loader/pref.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "mgsource/config.h"
#include "mgsource/diag.h"
#include "mgsource/enginecalls.h"
#include "mgsource/memory.h"
#include "mgsource/mgstring.h"
#include "mgsource/pathmgr.h"
#include "mgsource/resource.h"
#include "mgsource/sort.h"
#include "mgsource/timedate.h"
#include "qvsource/loader/apprecord.h"
#include "qvsource/loader/path.h"
#include "qvsource/loader/qvinit.h"
#include "qvsource/net/netconn.h"
#include "qvsource/net/tcpserver.h"
#include "qvsource/net/visa.h"
#include "qvsource/net/viserver.h"

int32_t gSettingsBlock[kSettingsWords] = {};
int32_t gDefaultBlock[kSettingsWords] = {};

namespace {

constexpr char kSrc[] = "qvinit";
constexpr int32_t kKeyList = 11400;
constexpr int32_t kFontChoiceList = 11200;
constexpr uint8_t kAllowAll[] = "\x02" "+*";
constexpr uint8_t kFoundVI[] = "\x09" "<foundvi>";
constexpr uint8_t kAnyName[] = "\x01" "*";

// Where a row's value goes.
enum Dest : uint8_t {
    kToSettings,    // a word of the settings block
    kToManager,     // a word of the manager layer's preference record
    kToVisa,        // the VISA layer's selection value
    kToStopSwitch,  // the assertion handler's stop switch
    kToMemCheck,    // the memory manager's checking switch
};

// What is done around the read.
enum Fix : uint8_t {
    kPlain,
    kKey230,        // any value but -1, 0, 8 and 24 becomes 0
    kKey285,        // only a value above 0 is stored, raised to 10 when smaller
    kFlag1500,      // cleared when 'FLAG' 1500 of the application file says 0
    kTcpAccess,     // the TCP access list, its default from the board's address
    kAccessList,    // a list whose default is "+*"
    kPathWord,      // a path, its default the empty path
    kSearchPath,    // the VI search path
    kFontChoice,    // a choice matched against string list 11200, into a half word
    kManagerDefault,  // the manager layer's own default stays (word 44)
};

struct ConfigRow {
    int16_t key;          // numbered key (0: literal)
    const char* literal;  // literal key name
    int8_t type;          // CfgType
    Dest dest;
    int16_t word;
    int32_t dflt;
    Fix fix;
};

#define N(k, t, d, w, v) {k, nullptr, t, d, w, v, kPlain}
#define L(s, t, d, w, v) {0, s, t, d, w, v, kPlain}
#define F(k, t, d, w, v, f) {k, nullptr, t, d, w, v, f}
#define LF(s, t, d, w, v, f) {0, s, t, d, w, v, f}
constexpr int32_t kFloatZero = 0;  // the bits of 0.0f

const ConfigRow kRows[] = {
    L("VisaSelectionIndex", kCfgLong, kToVisa, 0, 1),
    N(35, kCfgBool, kToSettings, 228, 0),
    N(63, kCfgBool, kToManager, 13, 0),
    F(230, kCfgLong, kToManager, 42, 0, kKey230),
    N(75, kCfgBool, kToManager, 15, 0),
    N(76, kCfgBool, kToManager, 16, 1),
    N(169, kCfgBool, kToManager, 18, 0),
    N(170, kCfgBool, kToManager, 19, 1),
    N(171, kCfgFloat, kToManager, 20, kFloatZero),
    N(172, kCfgFloat, kToManager, 21, kFloatZero),
    N(173, kCfgFloat, kToManager, 22, kFloatZero),
    N(174, kCfgFloat, kToManager, 23, kFloatZero),
    N(77, kCfgBool, kToManager, 17, 1),
    N(64, kCfgBool, kToManager, 14, 0),
    N(37, kCfgBool, kToManager, 12, 0),
    N(23, kCfgBool, kToStopSwitch, 0, 1),
    N(65, kCfgBool, kToSettings, 102, 0),
    N(29, kCfgBool, kToSettings, 101, 1),
    N(31, kCfgBool, kToMemCheck, 0, 0),
    N(83, kCfgBool, kToManager, 31, 1),
    N(132, kCfgBool, kToSettings, 191, 1),
    N(165, kCfgBool, kToSettings, 199, 0),
    N(166, kCfgBool, kToSettings, 200, 0),
    N(116, kCfgBool, kToManager, 34, 1),
    N(117, kCfgBool, kToManager, 35, 1),
    N(111, kCfgBool, kToManager, 36, 0),
    N(112, kCfgBool, kToManager, 37, 0),
    N(113, kCfgBool, kToManager, 38, 0),
    N(115, kCfgLong, kToManager, 39, 58),
    N(114, kCfgLong, kToManager, 40, 47),
    N(105, kCfgLong, kToSettings, 182, 1000),
    N(106, kCfgColor, kToSettings, 180, 0xFFFF00),
    N(107, kCfgColor, kToSettings, 181, 0xFF0000),
    N(109, kCfgBool, kToSettings, 187, 1),
    N(255, kCfgBool, kToSettings, 188, 1),
    N(281, kCfgBool, kToManager, 49, 1),
    F(285, kCfgLong, kToManager, 50, 100, kKey285),
    N(251, kCfgBool, kToSettings, 194, 0),
    N(252, kCfgBool, kToSettings, 195, 1),
    N(253, kCfgBool, kToSettings, 196, 1),
    N(254, kCfgBool, kToSettings, 197, 0),
    N(168, kCfgLong, kToSettings, 204, 0),
    F(177, kCfgBool, kToSettings, 206, 1, kFlag1500),
    // The default block holds 1 here too: a key removed on write-back
    // because it is back at its default must read back as that default.
    L("server.tcp.enabled", kCfgBool, kToSettings, kSetTcpEnabled, 1),
    L("server.tcp.port", kCfgLong, kToSettings, kSetTcpPort, 3363),
    L("server.tcp.paranoid", kCfgBool, kToSettings, kSetTcpParanoid, 1),
    N(193, kCfgBool, kToSettings, 225, 0),
    N(283, kCfgBool, kToSettings, 226, 0),
    N(197, kCfgBool, kToSettings, 227, 1),
    F(279, kCfgBool, kToManager, 44, 0, kManagerDefault),
    N(282, kCfgBool, kToManager, 45, 1),
    LF("server.tcp.access", kCfgStrList, kToSettings, kSetTcpAccess, 0, kTcpAccess),
    F(182, kCfgStrList, kToSettings, kSetViAccess, 0, kAccessList),
    N(183, kCfgBool, kToSettings, 214, 1),
    N(184, kCfgBool, kToSettings, 215, 1),
    N(185, kCfgBool, kToSettings, 216, 1),
    N(186, kCfgBool, kToSettings, 238, 1),
    N(187, kCfgBool, kToSettings, 217, 1),
    N(189, kCfgBool, kToSettings, 218, 1),
    F(240, kCfgStrList, kToSettings, kSetHostAccess, 0, kAccessList),
    F(242, kCfgPath, kToSettings, kSetAppPath, 0, kPathWord),
    F(244, kCfgPath, kToSettings, kSetAppPath2, 0, kPathWord),
    N(243, kCfgBool, kToSettings, 253, 0),
    N(245, kCfgBool, kToSettings, 255, 0),
    F(3, kCfgPathList, kToSettings, kSetSearchPath, 0, kSearchPath),
    F(18, kCfgPStr, kToSettings, 14, 0, kFontChoice),
    F(20, kCfgPStr, kToSettings, 15, 9, kFontChoice),
    N(19, kCfgBool, kToSettings, 16, 1),
    L("superPrivateScriptingFeatureVisible", kCfgBool, kToSettings, 247, 0),
    N(103, kCfgBool, kToSettings, 185, 1),
    N(138, kCfgBool, kToSettings, 193, 0),
    N(232, kCfgBool, kToSettings, 235, 0),
    N(233, kCfgBool, kToSettings, 236, 0),
    L("FancyFPTerms", kCfgBool, kToSettings, 260, 0),
    L("FancyFPTermsShowType", kCfgBool, kToSettings, 261, 0),
    L("smartProbesEnabled", kCfgBool, kToSettings, 262, 0),
    L("closeConfVIOnBDClose", kCfgBool, kToSettings, 263, 1),
    L("drawFPTermArrow", kCfgBool, kToSettings, 264, 1),
    L("showConfVIFrontPanel", kCfgBool, kToSettings, 265, 0),
    L("allowNoLockingForEvents", kCfgBool, kToSettings, 266, 1),
};
#undef N
#undef L
#undef F
#undef LF
static_assert(sizeof kRows / sizeof kRows[0] == 80);

// The words of the default block that no row sets.
struct FixedWord {
    int16_t word;
    int32_t value;
};
const FixedWord kFixedWords[] = {
    {0, 0xFF0000}, {1, 0xFFFFCC}, {2, 0xFFFFFF}, {3, 0xFFFFCC}, {4, 0xB3B3B3}, {5, 0xFFFFFF},
    {6, 0xFFFFFF}, {7, 0x666666}, {8, 0},        {9, 0xDDDDDD}, {10, 0},       {11, 0xFFFFFF},
    {14, 1 | 4 << 16}, {15, 4 | 10 << 16}, {33, 500}, {34, 2000}, {205, -2},
};
constexpr uint8_t kDeviceText[] = "\x0a" "-device ps";  // words 36-38
constexpr uint8_t kMenuSetupText[] = "\x07" "default";  // words 116-117

int32_t gBuiltIn[kSettingsWords];
bool gBuiltInMade = false;

// The found-VI entry of the VI search path and the list of found folders.
int32_t gFoundVIPosition = -1;
Bool32 gFoundVIRecursive = 0;
UHandle gFoundVIFolders = nullptr;
// The default VI search path (the default block's word 19).

thread_local uint8_t tKeyName[256];

// ---- helpers ----

UHandle BlockHandle(const int32_t* block, int32_t w) { return SettingsHandle(block, w); }

// A new short-string list (an AZ handle holding a CPStr), empty or with one
// string; an internal error when it cannot be made.
UHandle NewList(ConstPStr first) {
    UHandle h = AZNewHClr(static_cast<int32_t>(sizeof(int32_t)));
    if (h && first && CPStrInsert(reinterpret_cast<CPStrHandle>(h), first, 0) != noErr) {
        AZDisposeHandle(h);
        h = nullptr;
    }
    if (!h) DBAssert(kSrc, __LINE__, "ReadConfiguration: cannot make a default list", kEmptyCtx);
    return h;
}

UHandle CopyHandle(UHandle src) {
    if (!src) return nullptr;
    UHandle dst = nullptr;
    if (AZCopyHandle(&dst, src) != noErr) {
        DBAssert(kSrc, __LINE__, "ReadConfiguration: cannot copy a default list", kEmptyCtx);
        return nullptr;
    }
    return dst;
}

Path NewEmptyPath() {
    Path p = FEmptyPath(nullptr);
    if (!p) DBAssert(kSrc, __LINE__, "ReadConfiguration: cannot make a default path", kEmptyCtx);
    return p;
}

// A one-name or two-name absolute path of the default VI search path.
Path SearchEntry(ConstPStr a, ConstPStr b) {
    Path p = FMakePath(nullptr, kAbsPath, a, b, nullptr);
    if (!p) DBAssert(kSrc, __LINE__, "ReadConfiguration: cannot make the default VI search path", kEmptyCtx);
    return p;
}

UHandle NewPathList() {
    UHandle h = AZNewHClr(static_cast<int32_t>(sizeof(int32_t)));
    if (!h) DBAssert(kSrc, __LINE__, "ReadConfiguration: cannot make a path list", kEmptyCtx);
    return h;
}

void AppendPath(UHandle list, Path p) {
    if (!p) return;
    if (!list) {
        FDisposePath(p);
        return;
    }
    if (HObjListInsert(list, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)), 0x7FFFFFFF) != noErr) {
        FDisposePath(p);
        DBAssert(kSrc, __LINE__, "ReadConfiguration: cannot grow a path list", kEmptyCtx);
    }
}

void DisposePathList(UHandle h) {
    if (!h) return;
    int32_t n = *reinterpret_cast<int32_t*>(*h);
    for (int32_t i = 0; i < n; ++i) {
        uint32_t item;
        memcpy(&item, *h + 4 + 4 * i, sizeof item);
        if (item) FDisposePath(reinterpret_cast<Path>(static_cast<uintptr_t>(item)));
    }
    AZDisposeHandle(h);
}

// A list's bytes go to zero before the list is freed (the password lists).
void DisposeZeroed(UHandle h) {
    if (!h) return;
    if (*h) ClearMem(*h, AZGetHandleSize(h));
    AZDisposeHandle(h);
}

// The name of a row's key; empty when it has none.
ConstPStr RowKey(const ConfigRow& r, uint8_t* buffer) {
    if (!r.literal) return GetCfgKeyName(r.key);
    size_t n = strlen(r.literal);
    buffer[0] = static_cast<uint8_t>(n);
    memcpy(buffer + 1, r.literal, n);
    return buffer;
}

int32_t* ScalarSlot(const ConfigRow& r) {
    switch (r.dest) {
        case kToSettings: return &gSettingsBlock[r.word];
        case kToManager: return &PrefRecord[r.word];
        default: return nullptr;
    }
}

// A scalar row: read over its default; the result stored where it goes.
void ReadScalar(const ConfigRow& r, ConstPStr key) {
    int32_t v = r.dflt;
    if (r.fix == kManagerDefault) v = PrefRecord[r.word];
    int32_t raw = v;
    bool read = key[0] && CfgGetDefault(r.type, key, &raw) == noErr;
    switch (r.fix) {
        case kKey230:
            if (read) v = raw == -1 || raw == 0 || raw == 8 || raw == 24 ? raw : 0;
            break;
        case kKey285:
            if (read && raw > 0) v = raw < 10 ? 10 : raw;
            break;
        case kFlag1500:
            if (read) v = raw;
            if (!FlagResource(1500, 1)) v = 0;
            break;
        default:
            if (read) v = raw;
            break;
    }
    switch (r.dest) {
        case kToVisa: gVisaSelectionIndex = v; break;
        case kToStopSwitch: DBSetStopSwitch(v); break;
        case kToMemCheck: MemSetChecking(v); break;
        default: *ScalarSlot(r) = v; break;
    }
}

// A list row: the default list (a new one) in the default block, a copy in
// the live word, then the key over it. The key is read into a list of its
// own, so that a key that reads only in part leaves the default whole.
void ReadList(const ConfigRow& r, ConstPStr key, UHandle dflt) {
    SetSettingsHandle(gDefaultBlock, r.word, dflt);
    UHandle live = CopyHandle(dflt);
    UHandle read = nullptr;
    if (key[0] && CfgGetDefault(kCfgStrList, key, &read) == noErr && read) {
        AZDisposeHandle(live);
        live = read;
    } else if (read) {
        AZDisposeHandle(read);
    }
    SetSettingsHandle(gSettingsBlock, r.word, live);
}

// The default of "server.tcp.access": "+" and the board's own address when
// the server is enabled and the address resolves, else an empty list.
UHandle TcpAccessDefault() {
    uint8_t entry[256];
    entry[0] = 0;
    uint32_t address = 0;
    if (gSettingsBlock[kSetTcpEnabled] && NCResolveName(nullptr, &address) == noErr) {
        char text[64] = "";
        NCIPToStr2(address, text, 0);
        size_t n = strnlen(text, sizeof text - 1);
        entry[0] = static_cast<uint8_t>(n + 1);
        entry[1] = '+';
        memcpy(entry + 2, text, n);
    }
    return NewList(entry[0] ? entry : nullptr);
}

// Whether a list holds "+*" (every name or host admitted).
bool AdmitsAll(UHandle list) {
    if (!list || !*list) return false;
    CPStrHandle h = reinterpret_cast<CPStrHandle>(list);
    for (int32_t i = 0; i < (*h)->cnt; ++i)
        if (PStrEqual(CPStrIndex(h, i), kAllowAll)) return true;
    return false;
}

// The installed copy of the host access list (word 249).
void InstallHostAccess() {
    UHandle old = BlockHandle(gSettingsBlock, kSetHostAccessLive);
    SetSettingsHandle(gSettingsBlock, kSetHostAccessLive, CopyHandle(BlockHandle(gSettingsBlock, kSetHostAccess)));
    if (old) AZDisposeHandle(old);
}

void ReadPathWord(const ConfigRow& r, ConstPStr key) {
    Path dflt = NewEmptyPath();
    SetSettingsHandle(gDefaultBlock, r.word, dflt);
    Path live = NewEmptyPath();
    Path read = nullptr;
    if (key[0] && CfgGetDefault(kCfgPath, key, &read) == noErr && read) {
        if (live) FDisposePath(live);
        live = read;
    } else if (read) {
        FDisposePath(read);
    }
    SetSettingsHandle(gSettingsBlock, r.word, live);
}

// The VI search path: the five default entries, and the found-VI position
// and recursion of whatever list is read.
void ReadSearchPath(ConstPStr key) {
    if (!gFoundVIFolders) gFoundVIFolders = NewPathList();
    gFoundVIRecursive = 0;
    gFoundVIPosition = -1;
    UHandle dflt = NewPathList();
    AppendPath(dflt, SearchEntry(reinterpret_cast<ConstPStr>("\x07<topvi>"), kAnyName));
    AppendPath(dflt, SearchEntry(kFoundVI, nullptr));
    AppendPath(dflt, SearchEntry(reinterpret_cast<ConstPStr>("\x07<vilib>"), kAnyName));
    AppendPath(dflt, SearchEntry(reinterpret_cast<ConstPStr>("\x09<userlib>"), kAnyName));
    AppendPath(dflt, SearchEntry(reinterpret_cast<ConstPStr>("\x0a<instrlib>"), kAnyName));
    SetSettingsHandle(gDefaultBlock, kSetSearchPath, dflt);
    gFoundVIPosition = 1;
    UHandle live = NewPathList();
    SetSettingsHandle(gSettingsBlock, kSetSearchPath, live);
    if (!live) return;
    if (!key[0] || CfgGetDefault(kCfgPathList, key, &live) != noErr) {
        CopyPathList(live, dflt);
        return;
    }
    gFoundVIPosition = -1;
    int32_t n = *reinterpret_cast<int32_t*>(*live);
    for (int32_t i = 0; i < n; ++i) {
        uint32_t item;
        memcpy(&item, *live + 4 + 4 * i, sizeof item);
        Path p = reinterpret_cast<Path>(static_cast<uintptr_t>(item));
        int32_t depth = FDepth(p);
        uint8_t name[256];
        if (depth < 1 || depth > 2 || FNthName(p, 0, name) != noErr || !PStrEqual(name, kFoundVI)) continue;
        gFoundVIPosition = i;
        if (depth == 2 && FNthName(p, 1, name) == noErr && PStrEqual(name, kAnyName)) gFoundVIRecursive = 1;
        break;
    }
}

// Keys 18 and 20: a name matched (ignoring case) against strings 1-3 of
// string list 11200 gives base, base + 1, base + 2 in the word's half.
void ReadFontChoice(const ConfigRow& r, ConstPStr key) {
    if (!key[0]) return;
    UHandle h = nullptr;
    if (CfgGetDefault(kCfgPStr, key, &h) == noErr && h && AZGetHandleSize(h) >= 1 + (*h)[0]) {
        for (int32_t i = 1; i <= 3; ++i) {
            uint8_t s[256];
            if (RGetIndString(EngineRsrcFile(), s, kFontChoiceList, i) != noErr || !PStrCaseEqual(s, *h)) continue;
            uint32_t w = static_cast<uint32_t>(gSettingsBlock[r.word]);
            uint32_t v = static_cast<uint32_t>(r.dflt + i - 1);
            w = r.word == 14 ? (w & 0xFFFF0000u) | v : (w & 0xFFFFu) | v << 16;
            gSettingsBlock[r.word] = static_cast<int32_t>(w);
            break;
        }
    }
    if (h) AZDisposeHandle(h);
}

void MakeBuiltIn() {
    if (gBuiltInMade) return;
    for (const FixedWord& f : kFixedWords) gBuiltIn[f.word] = f.value;
    memcpy(&gBuiltIn[36], kDeviceText, sizeof kDeviceText - 1);
    memcpy(&gBuiltIn[kSetMenuSetup], kMenuSetupText, sizeof kMenuSetupText - 1);
    for (const ConfigRow& r : kRows)
        if (r.dest == kToSettings && r.fix != kFontChoice && r.type != kCfgStrList && r.type != kCfgPath &&
            r.type != kCfgPathList)
            gBuiltIn[r.word] = r.dflt;
    gBuiltInMade = true;
}

}  // namespace

// ---- the block ----

const int32_t* BuiltInSettings() {
    MakeBuiltIn();
    return gBuiltIn;
}

void CopyDefaultSettings() {
    MakeBuiltIn();
    memcpy(gDefaultBlock, gBuiltIn, sizeof gBuiltIn);
    memcpy(gSettingsBlock, gDefaultBlock, sizeof gSettingsBlock);
}

void SetManagerPrefDefaults() {
    for (const ConfigRow& r : kRows)
        if (r.dest == kToManager && r.fix != kManagerDefault) PrefRecordSetDefault(r.word, r.dflt);
}

// ---- key names ----

ConstPStr GetCfgKeyName(int32_t n) {
    tKeyName[0] = 0;
    RsrcRefnum file = EngineRsrcFile();
    if (!file) return tKeyName;
    MgErr err = RGetIndString(file, tKeyName, kKeyList, n);
    if (err) {
        tKeyName[0] = 0;
        DBMgErr(kSrc, __LINE__, err, "GetCfgKeyName: cannot read the key name", kEmptyCtx);
    }
    return tKeyName;
}

// ---- the read ----

void ReadConfiguration() {
    uint8_t literal[256];
    for (const ConfigRow& r : kRows) {
        if (r.literal && !strcmp(r.literal, "server.tcp.enabled")) gSettingsBlock[kSetTcpEnabled] = 1;
        // The key's name is taken once per row: it lives in a per-thread
        // buffer that the next name overwrites.
        uint8_t key[256];
        ConstPStr name = RowKey(r, literal);
        memcpy(key, name, 1u + name[0]);
        switch (r.fix) {
            case kTcpAccess: {
                ReadList(r, key, TcpAccessDefault());
                UHandle live = BlockHandle(gSettingsBlock, r.word);
                QVSSpecifyTcpAccess(&gSettingsBlock[kSetTcpAccessLive], gSettingsBlock[kSetTcpEnabled] ? live : nullptr);
                break;
            }
            case kAccessList:
                ReadList(r, key, NewList(kAllowAll));
                if (r.word == kSetViAccess) {
                    QVSSpecifyViAccess(&gSettingsBlock[kSetViAccessLive], BlockHandle(gSettingsBlock, r.word));
                } else {
                    InstallHostAccess();
                    if (AdmitsAll(BlockHandle(gSettingsBlock, r.word))) {
                        printf("Warning: the host access list admits every host (\"+*\")\n");
                        fflush(stdout);
                    }
                }
                break;
            case kPathWord: ReadPathWord(r, key); break;
            case kSearchPath: ReadSearchPath(key); break;
            case kFontChoice: ReadFontChoice(r, key); break;
            default: ReadScalar(r, key); break;
        }
    }
    // The password lists start empty: copies of two empty lists.
    for (int32_t w : {kSetNewPassword, kSetOldPassword}) {
        SetSettingsHandle(gDefaultBlock, w, NewList(nullptr));
        SetSettingsHandle(gSettingsBlock, w, CopyHandle(BlockHandle(gDefaultBlock, w)));
    }
    DateTimePrefs dt = {PrefRecord[37], PrefRecord[38], static_cast<uint8_t>(PrefRecord[39]),
                        static_cast<uint8_t>(PrefRecord[40])};
    SetDateTimePrefs(&dt);
}

void DisposeConfigValues() {
    for (int32_t* block : {gSettingsBlock, gDefaultBlock}) {
        DisposePathList(BlockHandle(block, kSetSearchPath));
        block[kSetSearchPath] = 0;
        for (int32_t w : {kSetTcpAccess, kSetViAccess, kSetHostAccess, kSetHostAccessLive}) {
            if (IsHandleWord(block[w])) AZDisposeHandle(BlockHandle(block, w));
            block[w] = 0;
        }
        for (int32_t w : {kSetNewPassword, kSetOldPassword}) {
            if (IsHandleWord(block[w])) DisposeZeroed(BlockHandle(block, w));
            block[w] = 0;
        }
        for (int32_t w : {kSetAppPath, kSetAppPath2}) {
            if (IsHandleWord(block[w])) FDisposePath(BlockHandle(block, w));
            block[w] = 0;
        }
    }
    DisposePathList(gFoundVIFolders);
    gFoundVIFolders = nullptr;
    gFoundVIPosition = -1;
    gFoundVIRecursive = 0;
}

int32_t FoundVIPosition() { return gFoundVIPosition; }
Bool32 FoundVIRecursive() { return gFoundVIRecursive; }
UHandle FoundVIFolders() { return gFoundVIFolders; }

void EmptyFoundVIFolders() {
    if (!gFoundVIFolders) return;
    for (int32_t n = *reinterpret_cast<int32_t*>(*gFoundVIFolders); n > 0; --n) {
        uint32_t item = HObjListDelete(gFoundVIFolders, n - 1);
        if (item) FDisposePath(reinterpret_cast<Path>(static_cast<uintptr_t>(item)));
    }
}
