// The preference exchange (see prefcomm.h). A set is read in two passes:
// every entry is decoded aside into values of its own, checked (each value
// exactly its length, lists well-formed, paths valid), and only when the
// whole set holds are the values committed, each replacing the one it
// stands for. The write-back compares the live block with a copy taken
// before the set was applied.
#include "qvsource/loader/prefcomm.h"

#include <cstring>
#include <initializer_list>
#include <vector>

#include "mgsource/config.h"
#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "mgsource/mgstring.h"
#include "mgsource/pathmgr.h"
#include "mgsource/rootpw.h"
#include "qvsource/data/builtintd.h"
#include "qvsource/data/flatten.h"
#include "qvsource/loader/apprecord.h"
#include "qvsource/loader/path.h"
#include "qvsource/loader/pref.h"
#include "qvsource/net/tcpserver.h"
#include "qvsource/net/viserver.h"

namespace {

constexpr uint8_t kTypeI32 = 3;
constexpr uint8_t kTypeString = 0x30;
constexpr uint8_t kTypeList = 0x31;
constexpr uint8_t kTypePath = 0x32;

// The preference table: id, settings word (live in the live block, default
// in the default block), type code.
struct PrefRow {
    uint32_t id;
    int16_t word;
    uint8_t type;
};
const PrefRow kPrefTable[] = {
    {16, 102, kTypeI32},   {27, 33, kTypeI32},    {29, 34, kTypeI32},    {31, 205, kTypeI32},
    {135, 207, kTypeI32},  {136, 208, kTypeI32},  {138, 214, kTypeI32},  {139, 215, kTypeI32},
    {140, 216, kTypeI32},  {143, 210, kTypeList}, {149, 209, kTypeI32},  {151, 211, kTypeList},
    {184, 248, kTypeList}, {190, 250, kTypeList}, {191, 251, kTypeList}, {193, 252, kTypePath},
    {194, 253, kTypeI32},  {195, 254, kTypePath}, {196, 255, kTypeI32},
};
constexpr int32_t kPrefRows = static_cast<int32_t>(sizeof kPrefTable / sizeof kPrefTable[0]);
static_assert(kPrefRows == 19);

// The ids the type table knows without a row of the preference table.
const uint32_t kTypedWithoutRow[] = {159, 160, 161, 163, 165, 166, 168, 176};

// The write-back pages: id, CfgType (-1 none), key, whether the word is
// the manager layer's, word.
struct WriteRow {
    uint32_t id;
    int8_t type;
    int16_t key;
    bool manager;
    int16_t word;
};
constexpr int8_t kNone = -1;
const WriteRow kPage1[] = {
    {15, kNone, 0, false, 0},          {16, kCfgBool, 65, false, 102}, {18, kCfgBool, 80, true, 28},
    {26, kCfgBool, 46, false, 32},     {27, kCfgLong, 47, false, 33},  {28, kNone, 0, false, 0},
    {29, kCfgLong, 48, false, 34},     {30, kNone, 0, false, 0},       {31, kNone, 0, false, 0},
    {32, kNone, 0, false, 0},
};
const WriteRow kPage2[] = {
    {132, kNone, 0, false, 0},          {133, kNone, 0, false, 0},          {134, kNone, 0, false, 0},
    {135, kCfgBool, 178, false, 207},   {136, kCfgLong, 179, false, 208},   {138, kCfgBool, 183, false, 214},
    {139, kCfgBool, 184, false, 215},   {140, kCfgBool, 185, false, 216},   {141, kCfgBool, 186, false, 238},
};
const WriteRow kPage3[] = {
    {142, kNone, 0, false, 0}, {143, kNone, 0, false, 0}, {144, kNone, 0, false, 0},
    {145, kNone, 0, false, 0}, {146, kNone, 0, false, 0}, {147, kNone, 0, false, 0},
    {148, kNone, 0, false, 0}, {149, kCfgBool, 180, false, 209},
};
const WriteRow kPage4[] = {
    {183, kNone, 0, false, 0}, {184, kNone, 0, false, 0}, {185, kNone, 0, false, 0},
    {186, kNone, 0, false, 0}, {187, kNone, 0, false, 0}, {188, kNone, 0, false, 0},
    {189, kNone, 0, false, 0}, {190, kNone, 0, false, 0}, {191, kNone, 0, false, 0},
};
const WriteRow kPage5[] = {
    {192, kNone, 0, false, 0},         {193, kCfgPath, 242, false, 252}, {194, kCfgBool, 243, false, 253},
    {195, kCfgPath, 244, false, 254},  {196, kCfgBool, 245, false, 255},
};
// The single values: manager word 29 (key 79) and word 205 (key 139).
const WriteRow kSingles[] = {{0, kCfgLong, 79, true, 29}, {0, kCfgLong, 139, false, 205}};

constexpr int16_t kTcpAccessKey = 181;
constexpr int16_t kViAccessKey = 182;
constexpr int16_t kHostAccessKey = 240;
constexpr uint8_t kDenyAll[] = "\x02" "-*";

// ---- values ----

const PrefRow* RowOf(uint32_t id) {
    for (const PrefRow& r : kPrefTable)
        if (r.id == id) return &r;
    return nullptr;
}

const TD* TypeTD(uint8_t type) {
    switch (type) {
        case kTypeString: return BuiltinTDs[15];
        case kTypeList: return BuiltinTDs[17];
        case kTypePath: return BuiltinTDs[31];
        default: return type >= 1 && type <= 30 ? BuiltinTDs[type & ~0x10] : nullptr;
    }
}

bool IsHandleType(uint8_t type) { return type == kTypeString || type == kTypeList || type == kTypePath; }

// A short-string list whose count and strings fill its handle exactly.
bool WellFormedList(UHandle h) {
    if (!h || !*h) return false;
    int64_t size = AZGetHandleSize(h);
    if (size < 4) return false;
    int32_t count;
    memcpy(&count, *h, sizeof count);
    if (count < 0) return false;
    int64_t at = 4;
    for (int32_t i = 0; i < count; ++i) {
        if (at >= size) return false;
        at += 1 + (*h)[at];
        if (at > size) return false;
    }
    return at == size;
}

void ZeroAndFree(UHandle h) {
    if (!h) return;
    if (*h) ClearMem(*h, AZGetHandleSize(h));
    AZDisposeHandle(h);
}

// Frees a decoded or stored value of a type (a word of 0 or -1 is none).
void FreeValue(uint8_t type, int32_t word, bool secret) {
    if (!IsHandleType(type) || !IsHandleWord(word)) return;
    UHandle h = reinterpret_cast<UHandle>(static_cast<uintptr_t>(static_cast<uint32_t>(word)));
    if (type == kTypePath)
        FDisposePath(h);
    else if (secret)
        ZeroAndFree(h);
    else
        AZDisposeHandle(h);
}

bool IsPassword(int16_t word) { return word == kSetNewPassword || word == kSetOldPassword; }

// One value read over exactly length bytes; false when it does not hold.
bool DecodeValue(const PrefRow& r, const uint8_t* p, int32_t length, int32_t* out) {
    const TD* td = TypeTD(r.type);
    int32_t value = 0;
    int32_t used = UnFlatten(p, 0, td, &value, length, 0);
    bool ok = used == length;
    if (ok && r.type == kTypeList) ok = WellFormedList(reinterpret_cast<UHandle>(static_cast<uintptr_t>(value)));
    if (ok && r.type == kTypePath) ok = FIsAPathOrNotAPath(reinterpret_cast<Path>(static_cast<uintptr_t>(value)));
    if (!ok) {
        FreeValue(r.type, value, IsPassword(r.word));
        return false;
    }
    *out = value;
    return true;
}

uint32_t Get32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

void Put32(uint8_t* p, uint32_t v) { memcpy(p, &v, sizeof v); }

// One decoded entry waiting for the commit.
struct Decoded {
    const PrefRow* row;
    bool hasLive, hasDefault;
    int32_t live, dflt;
};

void FreeDecoded(std::vector<Decoded>& all) {
    for (Decoded& d : all) {
        if (d.hasLive) FreeValue(d.row->type, d.live, IsPassword(d.row->word));
        if (d.hasDefault) FreeValue(d.row->type, d.dflt, IsPassword(d.row->word));
    }
    all.clear();
}

void Commit(int32_t* slot, uint8_t type, int32_t value, bool secret) {
    FreeValue(type, *slot, secret);
    *slot = value;
}

// ---- the write-back ----

// A copy of the live block whose lists and paths are its own.
struct KeptBlock {
    int32_t w[kSettingsWords];
};

const int16_t kListWords[] = {kSetTcpAccess, kSetViAccess, kSetHostAccess, kSetNewPassword, kSetOldPassword};
const int16_t kPathWords[] = {kSetAppPath, kSetAppPath2};

bool KeepCopy(KeptBlock* kept) {
    memcpy(kept->w, gSettingsBlock, sizeof kept->w);
    bool ok = true;
    for (int16_t w : kListWords) {
        UHandle h = IsHandleWord(kept->w[w]) ? SettingsHandle(kept->w, w) : nullptr;
        UHandle copy = nullptr;
        if (h && AZCopyHandle(&copy, h) != noErr) {
            copy = nullptr;
            ok = false;
        }
        SetSettingsHandle(kept->w, w, copy);
    }
    for (int16_t w : kPathWords) {
        Path p = IsHandleWord(kept->w[w]) ? SettingsPath(kept->w, w) : nullptr;
        if (p && FPathToPath(&p) != noErr) {
            p = nullptr;
            ok = false;
        }
        SetSettingsHandle(kept->w, w, p);
    }
    return ok;
}

void FreeKept(KeptBlock* kept) {
    for (int16_t w : kListWords) FreeValue(kTypeList, kept->w[w], IsPassword(w));
    for (int16_t w : kPathWords) FreeValue(kTypePath, kept->w[w], false);
}

int32_t* LiveSlot(const WriteRow& r) { return r.manager ? &PrefRecord[r.word] : &gSettingsBlock[r.word]; }
// The value before the set: a manager word from the copy of the manager's
// record, a settings word from the kept block.
int32_t KeptValue(const WriteRow& r, const KeptBlock& kept, const int32_t* manager) {
    return r.manager ? manager[r.word] : kept.w[r.word];
}
int32_t DefaultValue(const WriteRow& r) { return r.manager ? PrefRecordDefault(r.word) : gDefaultBlock[r.word]; }

bool Differ(int8_t type, int32_t a, int32_t b) {
    if (type == kCfgBool) return (a != 0) != (b != 0);
    if (type == kCfgPath) {
        Path pa = reinterpret_cast<Path>(static_cast<uintptr_t>(static_cast<uint32_t>(a)));
        Path pb = reinterpret_cast<Path>(static_cast<uintptr_t>(static_cast<uint32_t>(b)));
        if (!IsHandleWord(a) || !IsHandleWord(b)) return IsHandleWord(a) != IsHandleWord(b);
        return FPathCmp(pa, pb) != 0;
    }
    return a != b;
}

// The key written with the live value, or removed when that is the
// default; a key without a name is left alone. Errors do not stop the
// write-back.
void WriteOrRemove(int8_t type, int16_t keyNumber, int32_t* live, int32_t dflt) {
    ConstPStr name = GetCfgKeyName(keyNumber);
    if (!name[0]) return;
    uint8_t key[256];
    memcpy(key, name, 1u + name[0]);
    if (Differ(type, *live, dflt))
        CfgWrite(type, key, live);
    else
        CfgRemove(type, key);
}

void WritePage(const WriteRow* rows, int32_t n, const KeptBlock& kept, const int32_t* manager) {
    for (int32_t i = 0; i < n; ++i) {
        const WriteRow& r = rows[i];
        if (r.type == kNone || !r.key) continue;
        int32_t* live = LiveSlot(r);
        if (*live == -1) continue;
        if (Differ(r.type, *live, KeptValue(r, kept, manager))) WriteOrRemove(r.type, r.key, live, DefaultValue(r));
    }
}

bool ListsDiffer(int32_t a, int32_t b) {
    CPStrHandle ha = IsHandleWord(a) ? reinterpret_cast<CPStrHandle>(static_cast<uintptr_t>(static_cast<uint32_t>(a)))
                                     : nullptr;
    CPStrHandle hb = IsHandleWord(b) ? reinterpret_cast<CPStrHandle>(static_cast<uintptr_t>(static_cast<uint32_t>(b)))
                                     : nullptr;
    if (!ha || !hb) return ha != hb;
    return CPStrCmp(*ha, *hb) != 0;
}

int32_t ListCount(int32_t word) {
    if (!IsHandleWord(word)) return 0;
    CPStrHandle h = reinterpret_cast<CPStrHandle>(static_cast<uintptr_t>(static_cast<uint32_t>(word)));
    return *h ? (*h)->cnt : 0;
}

// A list word: written or removed when it changed; whether it changed.
bool WriteList(int16_t word, int16_t key, const KeptBlock& kept) {
    if (!ListsDiffer(gSettingsBlock[word], kept.w[word])) return false;
    ConstPStr name = GetCfgKeyName(key);
    if (name[0]) {
        uint8_t k[256];
        memcpy(k, name, 1u + name[0]);
        UHandle live = SettingsHandle(gSettingsBlock, word);
        if (!ListsDiffer(gSettingsBlock[word], gDefaultBlock[word])) {
            CfgRemove(kCfgStrList, k);
        } else if (ListCount(gSettingsBlock[word]) > 0) {
            CfgWrite(kCfgStrList, k, &live);
        } else {
            // An empty value reads back as a missing key, whose default
            // admits every name or host: the empty list (nothing admitted)
            // is written as the rule that admits nothing.
            UHandle none = AZNewHClr(static_cast<int32_t>(sizeof(int32_t)));
            if (none && CPStrInsert(reinterpret_cast<CPStrHandle>(none), kDenyAll, 0) == noErr)
                CfgWrite(kCfgStrList, k, &none);
            if (none) AZDisposeHandle(none);
        }
    }
    return true;
}

// The first string of a list as a C string.
void FirstString(int32_t word, char* out) {
    out[0] = 0;
    if (!IsHandleWord(word)) return;
    CPStrHandle h = reinterpret_cast<CPStrHandle>(static_cast<uintptr_t>(static_cast<uint32_t>(word)));
    if (!*h || (*h)->cnt < 1) return;
    PToCStr(CPStrIndex(h, 0), out);
}

// Step 8: a new root password from the host, and both lists emptied.
void ChangeRootPassword() {
    if (ListCount(gSettingsBlock[kSetNewPassword]) > 0) {
        char oldPassword[256], newPassword[256];
        FirstString(gSettingsBlock[kSetOldPassword], oldPassword);
        FirstString(gSettingsBlock[kSetNewPassword], newPassword);
        CfgSetRootPassword(oldPassword, newPassword);
        ClearMem(oldPassword, sizeof oldPassword);
        ClearMem(newPassword, sizeof newPassword);
    }
    for (int16_t w : {kSetNewPassword, kSetOldPassword}) {
        if (!IsHandleWord(gSettingsBlock[w])) continue;
        UHandle h = SettingsHandle(gSettingsBlock, w);
        ClearMem(*h, AZGetHandleSize(h));
        AZSetHandleSize(h, static_cast<int32_t>(sizeof(int32_t)));
    }
}

void ReinstallHostAccess() {
    UHandle old = SettingsHandle(gSettingsBlock, kSetHostAccessLive);
    UHandle copy = nullptr;
    UHandle list = SettingsHandle(gSettingsBlock, kSetHostAccess);
    if (IsHandleWord(gSettingsBlock[kSetHostAccess]) && AZCopyHandle(&copy, list) != noErr) copy = nullptr;
    SetSettingsHandle(gSettingsBlock, kSetHostAccessLive, copy);
    if (IsHandleWord(static_cast<int32_t>(reinterpret_cast<uintptr_t>(old)))) AZDisposeHandle(old);
}

}  // namespace

// ---- the flattened set ----

int32_t PrefsFlatSize() {
    int64_t size = 4;
    for (const PrefRow& r : kPrefTable) {
        if (gSettingsBlock[r.word] == -1) continue;
        const TD* td = TypeTD(r.type);
        size += 12 + FlatSize(td, &gSettingsBlock[r.word]) + FlatSize(td, &gDefaultBlock[r.word]);
    }
    return static_cast<int32_t>(size);
}

int32_t FlattenPrefs(uint8_t* buffer) {
    uint32_t n = 0;
    for (const PrefRow& r : kPrefTable)
        if (gSettingsBlock[r.word] != -1) ++n;
    Put32(buffer, n);
    uint8_t* header = buffer + 4;
    uint8_t* out = header + 12 * n;
    for (const PrefRow& r : kPrefTable) {
        if (gSettingsBlock[r.word] == -1) continue;
        const TD* td = TypeTD(r.type);
        uint8_t* live = out;
        out = FlattenData(out, td, &gSettingsBlock[r.word]);
        uint8_t* dflt = out;
        out = FlattenData(out, td, &gDefaultBlock[r.word]);
        Put32(header, r.id);
        Put32(header + 4, static_cast<uint32_t>(dflt - live));
        Put32(header + 8, static_cast<uint32_t>(out - dflt));
        header += 12;
    }
    return static_cast<int32_t>(out - buffer);
}

int32_t UnflattenPrefs(const uint8_t* buffer, int32_t length) {
    const int32_t failed = length + 1;
    if (!buffer || length < 4) return failed;
    int64_t n = Get32(buffer);
    int64_t at = 4 + 12 * n;
    if (at > length) return failed;
    std::vector<Decoded> decoded;
    for (int64_t i = 0; i < n; ++i) {
        const uint8_t* h = buffer + 4 + 12 * i;
        uint32_t id = Get32(h);
        int64_t l1 = Get32(h + 4), l2 = Get32(h + 8);
        if (l1 + l2 > length - at) {
            FreeDecoded(decoded);
            return failed;
        }
        const PrefRow* row = RowOf(id);
        if (!row) {
            bool typed = false;
            for (uint32_t t : kTypedWithoutRow) typed |= t == id;
            DBPrintf("UnflattenPrefs: preference %lu %s; its %lld bytes are skipped", static_cast<unsigned long>(id),
                     typed ? "has no row" : "is unknown", static_cast<long long>(l1 + l2));
            at += l1 + l2;
            continue;
        }
        Decoded d = {row, l1 > 0, l2 > 0, 0, 0};
        bool ok = !d.hasLive || DecodeValue(*row, buffer + at, static_cast<int32_t>(l1), &d.live);
        if (ok && d.hasDefault && !DecodeValue(*row, buffer + at + l1, static_cast<int32_t>(l2), &d.dflt)) {
            if (d.hasLive) FreeValue(row->type, d.live, IsPassword(row->word));
            ok = false;
        }
        if (!ok) {
            FreeDecoded(decoded);
            return failed;
        }
        decoded.push_back(d);
        at += l1 + l2;
    }
    for (const Decoded& d : decoded) {
        bool secret = IsPassword(d.row->word);
        if (d.hasLive) Commit(&gSettingsBlock[d.row->word], d.row->type, d.live, secret);
        if (d.hasDefault) Commit(&gDefaultBlock[d.row->word], d.row->type, d.dflt, secret);
    }
    return static_cast<int32_t>(at);
}

int32_t ApplyHostPrefs(const uint8_t* buffer, int32_t length) {
    // 1. The block as it was, with lists and paths of its own.
    KeptBlock kept;
    int32_t manager[kPrefRecordWords];
    memcpy(manager, PrefRecord, sizeof manager);
    if (!KeepCopy(&kept)) {
        FreeKept(&kept);
        return length + 1;
    }
    // 2. The set.
    int32_t used = UnflattenPrefs(buffer, length);
    if (used > length) {
        FreeKept(&kept);
        return used;
    }
    // 3-4. The first page and the single values.
    WritePage(kPage1, static_cast<int32_t>(sizeof kPage1 / sizeof kPage1[0]), kept, manager);
    WritePage(kSingles, 2, kept, manager);
    // 5. The second page and the TCP access list.
    WritePage(kPage2, static_cast<int32_t>(sizeof kPage2 / sizeof kPage2[0]), kept, manager);
    bool tcpChanged = WriteList(kSetTcpAccess, kTcpAccessKey, kept);
    if (TSGetServerStatus(nullptr))
        QVSSpecifyTcpAccess(&gSettingsBlock[kSetTcpAccessLive], SettingsHandle(gSettingsBlock, kSetTcpAccess));
    else if (tcpChanged)
        QVSSpecifyTcpAccess(&gSettingsBlock[kSetTcpAccessLive], nullptr);
    // 6. The third page and the VI access list.
    WritePage(kPage3, static_cast<int32_t>(sizeof kPage3 / sizeof kPage3[0]), kept, manager);
    if (WriteList(kSetViAccess, kViAccessKey, kept))
        QVSSpecifyViAccess(&gSettingsBlock[kSetViAccessLive], SettingsHandle(gSettingsBlock, kSetViAccess));
    // 7. The fourth page and the host access list.
    WritePage(kPage4, static_cast<int32_t>(sizeof kPage4 / sizeof kPage4[0]), kept, manager);
    if (WriteList(kSetHostAccess, kHostAccessKey, kept)) ReinstallHostAccess();
    // 8. A new root password.
    ChangeRootPassword();
    // 9. The fifth page, with the two paths.
    WritePage(kPage5, static_cast<int32_t>(sizeof kPage5 / sizeof kPage5[0]), kept, manager);
    // 10. The copy goes.
    FreeKept(&kept);
    return used;
}
