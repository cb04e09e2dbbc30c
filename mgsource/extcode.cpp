// External code: libraries that VIs call and code resources. A library is
// loaded through PharLapLoadLibrary with the engine's own folder as the
// load's folder and is told the engine's module. A relocatable "MQ" image
// comes from a VI or a driver file, so from outside: every count, offset
// and fix-up is checked against what is really there before anything is
// written, and a bad image is refused with error 24. A fix-up that lies
// wholly past the block is reported (error 24) and skipped; one whose word
// runs over the block's end refuses the image.
#include "mgsource/extcode.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "mgsource/diag.h"
#include "mgsource/enginecalls.h"
#include "mgsource/extcall.h"
#include "mgsource/fileinfo.h"
#include "mgsource/filemgr.h"
#include "mgsource/fpu.h"
#include "mgsource/libtable.h"
#include "mgsource/memory.h"
#include "mgsource/mgstart.h"
#include "mgsource/mgstring.h"
#include "mgsource/pathmgr.h"
#include "platform/files.h"
#include "platform/lowregion.h"

namespace {

constexpr char kSrc[] = "extcode";
constexpr uint8_t kRelJump = 0xE9;

void* gCompatTable = nullptr;

uint32_t Addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// What the checks of an image found: where its parts lie.
struct MQLayout {
    int64_t imageBytes;
    int64_t headerBytes;
    int64_t blockSize;
    int64_t relocTable;  // offset in the image
    int64_t relocCount;
    int64_t relocPast;  // entries that lie wholly past the block
    uint32_t entryOffset;
};

// Every part of the image against the handle and the block it will fill.
bool CheckMQImage(const uint8_t* bytes, int64_t handleSize, MQLayout* out) {
    if (handleSize < static_cast<int64_t>(sizeof(MQImageHeader))) return false;
    MQImageHeader h;
    memcpy(&h, bytes, sizeof h);
    if (h.pages <= 0 || h.headerParas < 0 || h.extraPages < 0 || h.relocOffset < 0) return false;
    int64_t image = h.lastPageBytes == 0 ? int64_t(h.pages) * 512 : int64_t(h.pages - 1) * 512 + h.lastPageBytes;
    int64_t header = int64_t(h.headerParas) * 16;
    if (image > handleSize || header < static_cast<int64_t>(sizeof(MQImageHeader)) || header > image) return false;
    int64_t block = image - header + int64_t(h.extraPages) * 4096;
    // The loader writes the code header's words into the block.
    if (block < static_cast<int64_t>(sizeof(ExtCodeHeader)) || block > 0x7FFFFFFF) return false;
    int64_t count = h.relocCount > 0 ? h.relocCount : 0;
    if (int64_t(h.relocOffset) + count * 4 > image) return false;
    int64_t past = 0;
    for (int64_t i = 0; i < count; ++i) {
        uint32_t e = Get32(bytes + h.relocOffset + i * 4);
        int64_t at = e & ~kRelocWide, width = (e & kRelocWide) ? 4 : 2;
        if (at >= block)
            ++past;  // skipped when applying, and reported
        else if (at + width > block)
            return false;  // a word that runs over the block's end
    }
    *out = {image, header, block, h.relocOffset, count, past, h.entryOffset};
    return true;
}

MgErr LoadRelocatable(const uint8_t* bytes, int64_t handleSize, ExtCodeHeader** out, void* compatTable) {
    MQLayout l;
    if (!CheckMQImage(bytes, handleSize, &l)) {
        DBPrintf("LoadCodeResource: bad relocatable image");
        return cdBadImage;
    }
    uint8_t* block = static_cast<uint8_t*>(LowRegionAlloc(static_cast<size_t>(l.blockSize), kLowCode));
    if (!block) return mFullErr;
    memset(block, 0, static_cast<size_t>(l.blockSize));
    memcpy(block, bytes + l.headerBytes, static_cast<size_t>(l.imageBytes - l.headerBytes));
    uint32_t base = Addr(block);
    if (l.relocPast) {
        // Reported once for the image, however many there are.
        char msg[96];
        snprintf(msg, sizeof msg, "LoadCodeResource: %lld relocation entries past the block skipped",
                 static_cast<long long>(l.relocPast));
        DBMgErr(kSrc, __LINE__, cdBadImage, msg, kEmptyCtx);
    }
    for (int64_t i = 0; i < l.relocCount; ++i) {
        uint32_t e = Get32(bytes + l.relocTable + i * 4);
        if ((e & ~kRelocWide) >= static_cast<uint64_t>(l.blockSize)) continue;
        uint8_t* at = block + (e & ~kRelocWide);
        if (e & kRelocWide)
            Put32(at, Get32(at) + base);
        else
            Put16(at, static_cast<uint16_t>(Get16(at) + base));
    }
    ExtCodeHeader* code = reinterpret_cast<ExtCodeHeader*>(block);
    code->version = __builtin_bswap32(code->version);
    if (code->version < 2 || code->version > 4) {
        MgErr err = code->version < 2 ? cdOldVersion : cdNewVersion;
        LowRegionFree(block);
        return err;
    }
    if (code->version <= 3) {
        code->entry = base + l.entryOffset;
        if (l.entryOffset == 0) {
            if (block[0] != kRelJump) DBAssert(kSrc, __LINE__, "LoadCodeResource: entry is no jump", kEmptyCtx);
            code->entry = base + 5 + Get32(block + 1);
        }
        code->word0 = 0;
        code->word4 = 0;
    }
    code->word24 = 0;
    code->module = 0;
    code->word32 = 0;
    code->compatTable = Addr(compatTable);
    code->self = base + l.entryOffset;
    *out = code;
    return noErr;
}

MgErr LoadLibraryImage(const uint8_t* bytes, int32_t size, ConstPStr name, ExtCodeHeader** out, void* compatTable) {
    UINT oldMode = SetErrorMode(0);
    char fileName[256 + 4] = "";
    int32_t n = name ? name[0] : 0;
    if (n > 0) {
        memcpy(fileName, name + 1, static_cast<size_t>(n));
        fileName[n] = 0;
        if (n > 4 && CStrCaseCmp(fileName + n - 4, ".dll") == 0)
            DBPrintf("It already has .dll extension");
        else
            strcat(fileName, ".dll");
    }
    HMODULE module = PharLapLoadLibrary(fileName[0] ? fileName : nullptr, bytes, static_cast<uint32_t>(size));
    FPUInit();
    SetErrorMode(oldMode);
    if (!module) return cdLoadErr;
    // Foreign code is entered through ExtCall only (its stack and x87 state).
    auto get = reinterpret_cast<const void*>(GetProcAddress(module, "GetQVSBHeader"));
    auto* header = get ? reinterpret_cast<ExtCodeHeader*>(ExtCall0(get)) : nullptr;
    if (!header) {
        FreeLibrary(module);
        return cdLoadErr;
    }
    if (header->version > 4) {
        FreeLibrary(module);
        return cdNewVersion;
    }
    PassEngineModule(module);
    header->word24 = 0;
    header->word32 = 0;
    header->module = Addr(module);
    header->compatTable = Addr(compatTable);
    header->self = Addr(header);
    *out = header;
    return noErr;
}

bool AllDigits(const char* s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

}  // namespace

void ExtCodeSetCompatTable(void* table) { __atomic_store_n(&gCompatTable, table, __ATOMIC_RELEASE); }
void* ExtCodeCompatTable() { return __atomic_load_n(&gCompatTable, __ATOMIC_ACQUIRE); }

extern "C" MgErr ExtCodeInit(void) { return noErr; }

extern "C" MgErr LoadCodeResource(UHandle code, ExtCodeHeader** out, ConstPStr name, void* compatTable) {
    if (!code || !*code || !out) {
        DBAssert(kSrc, __LINE__, "LoadCodeResource: no code", kEmptyCtx);
        return mgArgErr;
    }
    int32_t size = AZGetHandleSize(code);
    if (size < 0) return mZoneErr;
    const uint8_t* bytes = *code;
    if (size >= 2 && bytes[0] == 'M' && bytes[1] == 'Q') return LoadRelocatable(bytes, size, out, compatTable);
    return LoadLibraryImage(bytes, size, name, out, compatTable);
}

extern "C" void UnloadCodeResource(ExtCodeHeader* header) {
    if (!header) return;
    if (header->module) {
        // Images loaded from memory never become files here, and a library
        // file already on the drive is never deleted: nothing to remove.
        HMODULE module = reinterpret_cast<HMODULE>(static_cast<uintptr_t>(header->module));
        if (!FreeLibrary(module)) DBPrintf("Unload Library Failed Errno=%d", static_cast<int>(GetLastError()));
        return;
    }
    LowRegionFree(header);
}

extern "C" MgErr LoadExternalLib(const char* name, HMODULE* module, char* errorText) {
    if (errorText) errorText[0] = 0;
    if (!module) return mgArgErr;
    if (name && strcmp(name, "Quenvo") == 0) {
        *module = MgEngineModule();
        if (!*module) {
            DBPrintf("Can't get program handle \"Quenvo\"");
            return mgNotSupported;
        }
        return noErr;
    }
    UINT oldMode = SetErrorMode(0);
    char oldFolder[kNativeNameMax + 1], oldSecond[kNativeNameMax + 1];
    LoaderGetLoadFolder(oldFolder, sizeof oldFolder);
    LoaderGetSecondFolder(oldSecond, sizeof oldSecond);
    // The engine's folder is the load's own current folder; the process's
    // current folder never changes.
    char folder[kNativeNameMax + 1] = "C:\\";
    Path p = FEmptyPath(nullptr);
    char native[kNativeNameMax + 1];
    if (p && FEngineDirPath(p) == noErr && FPathToNative(p, native) == noErr) strcpy(folder, native);
    FDisposePath(p);
    // The library table loads by file name only: a name with a folder is
    // sought in that folder first (its needed libraries too), then in the
    // engine's.
    char own[kNativeNameMax + 1];
    size_t folderLength = name ? static_cast<size_t>(FileNamePart(name) - name) : 0;
    if (folderLength > 1 && folderLength <= kNativeNameMax) {
        memcpy(own, name, folderLength - 1);
        own[folderLength - 1] = 0;
        LoaderSetLoadFolders(own, folder);
    } else {
        LoaderSetLoadFolders(folder, nullptr);
    }
    *module = PharLapLoadLibrary(name, nullptr, 0);
    FPUInit();
    MgErr err = noErr;
    if (*module) {
        PassEngineModule(*module);
    } else {
        DBPrintf("LoadExternalLib: LoadLibrary \"%s\": error = %ld", name ? name : "", static_cast<long>(GetLastError()));
        err = fNotFound;
    }
    LoaderSetLoadFolders(oldFolder, oldSecond);
    SetErrorMode(oldMode);
    if (err) *module = nullptr;
    return err;
}

extern "C" MgErr LoadExternalFunc(const char* name, HMODULE* module, void** function) {
    if (!name || !function) return mgArgErr;
    UINT oldMode = SetErrorMode(0);
    if (!module || !*module) {
        SetErrorMode(oldMode);
        return noErr;
    }
    void* found = nullptr;
    if (AllDigits(name)) {
        // Ordinals belong to the other image format: one try that fails.
        DBPrintf("LoadExternalFunc: can't find function %s", name);
    } else {
        found = reinterpret_cast<void*>(GetProcAddress(*module, name));
        if (!found) {
            DBPrintf("LoadExternalFunc: can't find function %s", name);
            std::string underscored = std::string("_") + name;
            found = reinterpret_cast<void*>(GetProcAddress(*module, underscored.c_str()));
            if (!found) DBPrintf("LoadExternalFunc: can't find function %s", name);
        }
    }
    MgErr err = noErr;
    if (!found) {
        err = rNotFound;
    } else {
        *function = found;
        auto patch = reinterpret_cast<const void*>(GetProcAddress(*module, "_PatchQVRTGlobal@4"));
        if (patch) ExtCall1(patch, Addr(ExtCodeCompatTable()));
    }
    SetErrorMode(oldMode);
    if (err) *function = nullptr;
    return err;
}

extern "C" void UnloadExternalLib(HMODULE module) {
    if (!module) return;
    RQVLogDLLHandle(module);
    if (module == MgEngineModule() || module == GetModuleHandleA(nullptr)) return;
    if (!FreeLibrary(module)) DBPrintf("Unload Library Failed Errno=%d", static_cast<int>(GetLastError()));
}

extern "C" void PassEngineModule(HMODULE library) {
    auto set = reinterpret_cast<const void*>(GetProcAddress(library, "SetQVRTModule"));
    if (set) ExtCall1(set, Addr(MgEngineModule()));
}
