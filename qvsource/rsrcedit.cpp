// Resource-file editing (source "resedit"): a resource file to a flat list
// and back. Inside, a failing step throws the manager exception with its
// error code; each exported operation catches everything at its top, cleans
// up and returns the code.
#include "qvsource/rsrcedit.h"

#include <cstring>
#include <new>

#include "mgsource/cbslots.h"
#include "mgsource/fileinfo.h"
#include "mgsource/memory.h"
#include "mgsource/outputs.h"
#include "mgsource/pathmgr.h"
#include "mgsource/resource.h"
#include "platform/dirs.h"
#include "platform/files.h"

namespace {

const char kSource[] = "resedit";

void Check(MgErr err, int32_t line) {
    if (err) throw QVExcept(err, nullptr, kSource, line);
}

// The code of whatever was thrown.
MgErr Caught() {
    try {
        throw;
    } catch (const QVExcept& e) {
        return e.ErrorCode();
    } catch (const std::bad_alloc&) {
        return mFullErr;
    } catch (...) {
        return mgArgErr;
    }
}

constexpr int32_t ListBytes(int32_t entries) {
    return static_cast<int32_t>(offsetof(REdResListRec, entries)) + entries * static_cast<int32_t>(sizeof(REdResEntry));
}

// Room for one more entry, cleared and counted; answers its index.
int32_t AppendEntry(REdResList* list) {
    if (!*list) {
        *list = reinterpret_cast<REdResList>(DSNewHandle(ListBytes(1 + kREdListGrowth)));
        if (!*list) Check(mFullErr, __LINE__);
        (**list)->count = 0;
    }
    int32_t count = (**list)->count;
    if (DSGetHandleSize(reinterpret_cast<UHandle>(*list)) < ListBytes(count + 1))
        Check(DSSetHandleSize(reinterpret_cast<UHandle>(*list), ListBytes(count + 1 + kREdListGrowth)), __LINE__);
    REdResEntry* e = &(**list)->entries[count];
    memset(e, 0, sizeof *e);
    (**list)->count = count + 1;
    return count;
}

LStrHandle NewLStr(const void* bytes, int32_t n) {
    LStrHandle h = reinterpret_cast<LStrHandle>(DSNewHandle(static_cast<int32_t>(offsetof(LStr, str)) + n));
    if (!h) Check(mFullErr, __LINE__);
    (*h)->cnt = n;
    if (n) memcpy((*h)->str, bytes, static_cast<size_t>(n));
    return h;
}

void LoadAll(RsrcRefnum refnum, REdResList* list) {
    int32_t types = 0;
    Check(RCountTypes(refnum, &types), __LINE__);
    for (int32_t t = 1; t <= types; ++t) {
        ResType type = 0;
        Check(RGetIndType(refnum, &type, t), __LINE__);
        int32_t count = 0;
        Check(RCount(refnum, type, &count), __LINE__);
        for (int32_t i = 1; i <= count; ++i) {
            UHandle h = nullptr;
            Check(RGetInd(refnum, type, i, &h), __LINE__);
            int32_t index = AppendEntry(list);
            uint8_t name[256];
            int32_t id = 0;
            ResType infoType = 0;
            Check(RGetInfo(h, &id, &infoType, name), __LINE__);
            (**list)->entries[index].type = infoType;
            (**list)->entries[index].id = id;
            if (name[0]) {
                LStrHandle n = NewLStr(name + 1, name[0]);
                (**list)->entries[index].name = n;
            }
            LStrHandle d = NewLStr(*h, AZGetHandleSize(h));
            (**list)->entries[index].data = d;
        }
    }
}

void AddAll(RsrcRefnum refnum, REdResList list) {
    int32_t count = list ? (*list)->count : 0;
    for (int32_t i = 0; i < count; ++i) {
        REdResEntry e = (*list)->entries[i];
        uint8_t name[256] = {0};
        if (e.name && *e.name) {
            int32_t n = (*e.name)->cnt < 255 ? (*e.name)->cnt : 255;
            name[0] = static_cast<uint8_t>(n > 0 ? n : 0);
            memcpy(name + 1, (*e.name)->str, name[0]);
        }
        int32_t size = e.data && *e.data ? (*e.data)->cnt : 0;
        UHandle h = AZNewHandle(size);
        if (!h) Check(mFullErr, __LINE__);
        if (size) memcpy(*h, (*e.data)->str, static_cast<size_t>(size));
        MgErr err = RAdd(h, refnum, e.type, e.id, name);
        if (err) AZDisposeHandle(h);
        Check(err, __LINE__);
    }
}

}  // namespace

extern "C" MgErr REdDisposeResList(REdResList* list) {
    if (!list) return mgArgErr;
    if (REdResList l = *list) {
        for (int32_t i = 0, n = (*l)->count; i < n; ++i) {
            REdResEntry& e = (*l)->entries[i];
            if (e.name) DSDisposeHandle(reinterpret_cast<UHandle>(e.name));
            if (e.data) DSDisposeHandle(reinterpret_cast<UHandle>(e.data));
        }
        DSDisposeHandle(reinterpret_cast<UHandle>(l));
    }
    *list = nullptr;
    return noErr;
}

extern "C" MgErr REdLoadResFile(Path path, REdResList* list) {
    if (!list) return mgArgErr;
    RsrcRefnum refnum = 0;
    MgErr err = noErr;
    try {
        Check(ROpenFile(path, kRsrcReadOnly, &refnum, nullptr, nullptr), __LINE__);
        LoadAll(refnum, list);
        RsrcRefnum closing = refnum;
        refnum = 0;
        Check(RCloseFile(closing), __LINE__);
    } catch (...) {
        err = Caught();
    }
    if (err) {
        if (refnum) RCloseFile(refnum);
        REdDisposeResList(list);
    }
    return err;
}

// The file is made under a name of its own beside the one it is saved as,
// and renamed over that name once it is written whole: a save that fails
// or is cut short leaves whatever the name held, and its own file is gone.
extern "C" MgErr REdSaveResFile(Path path, REdResList* list) {
    if (!list) return mgArgErr;
    char native[kNativeNameMax + 1], temp[kNativeNameMax + 1];
    MgErr err = FPathToNative(path, native);
    if (err) return err;
    HANDLE made = FilesCreateBeside(native, GENERIC_WRITE, 0, temp, sizeof temp);
    if (made == INVALID_HANDLE_VALUE) return OSErrToMgErr();
    CloseHandle(made);
    Path tempPath = nullptr;
    RsrcRefnum refnum = 0;
    bool renamed = false;
    try {
        Check(FTextToPath(reinterpret_cast<const uint8_t*>(temp), static_cast<int32_t>(strlen(temp)), &tempPath),
              __LINE__);
        Check(RCreateFile(tempPath, 1, kREdCreator, kREdFileType, static_cast<int32_t>(FGetDefPerm(0666))), __LINE__);
        Check(ROpenFile(tempPath, kRsrcReadWrite, &refnum, nullptr, nullptr), __LINE__);
        AddAll(refnum, *list);
        // A close that cannot write the file leaves it open: it is then
        // discarded like a file whose adding failed.
        Check(RCloseFile(refnum), __LINE__);
        refnum = 0;
        if (!MoveFileExA(temp, native, MOVEFILE_REPLACE_EXISTING)) Check(OSErrToMgErr(), __LINE__);
        renamed = true;
        if (!FilesFlushFolder(native)) Check(OSErrToMgErr(), __LINE__);
    } catch (...) {
        err = Caught();
    }
    if (refnum) RDiscardFile(refnum);
    if (!renamed) DeleteFileA(temp);
    FDisposePath(tempPath);
    return err;
}

namespace {
const ExportEntry kEntries[] = {
    {"REdLoadResFile", RoutineOf(REdLoadResFile)},
    {"REdSaveResFile", RoutineOf(REdSaveResFile)},
};
}  // namespace

const ExportSection kRsrcEditExports = {kEntries, static_cast<int32_t>(sizeof kEntries / sizeof kEntries[0])};
