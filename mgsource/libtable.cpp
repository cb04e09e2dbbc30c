// The library table and PharLapLoadLibrary. The table lists the memory
// files of the current load: images given to PharLapLoadLibrary and images
// fetched from the host. The loader reads every library through the six
// DllLoader* functions, which serve those memory files first; the table is
// emptied at the start and the end of each load, so memory files never
// outlive the load that made them and nothing is written to disk.
//
// The table, the load-in-progress flag, the temporary-name counter and the
// PATH search memory belong to the main thread; loads from exec threads of
// the other queues go straight to the loader.
#include "mgsource/libtable.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "mgsource/diag.h"
#include "mgsource/enginecalls.h"
#include "mgsource/fileinfo.h"
#include "mgsource/mainloop.h"
#include "mgsource/memory.h"
#include "mgsource/mgstring.h"
#include "mgsource/occur.h"
#include "mgsource/pathmgr.h"
#include "platform/env.h"
#include "platform/files.h"

namespace {

constexpr char kSrc[] = "libtable";
// As a DWORD, -1 is INVALID_FILE_ATTRIBUTES, so an entry without an image answers
// DllLoaderAttributes as a missing file would.
constexpr int32_t kNoAttributes = -1;
constexpr int32_t kNormalFile = 0x80;
constexpr DWORD kErrBadSeekMethod = 132;  // the kernel's answer to an unknown seek method

typedef DllTable** DllTableHandle;
// Allocated by the first load and kept afterwards; a reset empties its entries but leaves its
// memory and capacity.
DllTableHandle gDllTable = nullptr;
// Set for the length of one load on the main thread. Memory-file handles, name lookups and host
// fetches by the loader work only while it is set.
int32_t gLoading = 0;
int32_t gTempCounter = 0;

// The memory-file handle of entry i is the address of token i: never -1,
// never a kernel handle, and it stays valid when the table grows.
constexpr int32_t kMaxMemFiles = 4096;
// Just the addresses matter; the bytes are neither read nor written here. Entry 3 is handed out as
// &gMemFileTokens[3], and MemFileIndex gets the 3 back by subtracting the array's start.
uint8_t gMemFileTokens[kMaxMemFiles];

// What the previous PATH search answered.
char gLastSearchName[kDllNameMax + 1] = "";
char gLastSearchPath[kDllNameMax + 1] = "";
bool gLastSearchResult = false;

// Goes through the handle at each call, since resizing the table can move its block. A pointer
// obtained here must not be kept across DllTableAdd; keep the index instead.
DllTableEntry* Entry(int32_t i) { return &(*gDllTable)->entries[i]; }
int32_t Capacity() { return gDllTable ? (*gDllTable)->capacity : 0; }

// The destination must hold kDllNameMax + 1 bytes. A longer source is cut to kDllNameMax
// characters, and a null source gives an empty string.
void CopyName(char* dst, const char* src) {
    size_t n = src ? strnlen(src, kDllNameMax) : 0;
    memcpy(dst, src ? src : "", n);
    dst[n] = 0;
}

// Leaves the table's count alone: DllLoaderClose takes one off itself, and DllTableReset sets it
// to zero after its loop.
void FreeEntry(DllTableEntry* e) {
    if (e->image) AZDisposePtr(e->image);
    e->state = kDllFree;
    e->name[0] = 0;
    e->path[0] = 0;
    e->image = nullptr;
    e->size = 0;
    e->position = 0;
    e->attributes = kNoAttributes;
}

HANDLE MemFileHandle(int32_t i) { return &gMemFileTokens[i]; }

// The entry behind a memory-file handle, or -1.
int32_t MemFileIndex(HANDLE h) {
    // Outside a load no handle counts as a memory file, so the loader functions then pass whatever
    // they are given to the file system calls.
    if (!gLoading || !gDllTable) return -1;
    uint8_t* p = static_cast<uint8_t*>(h);
    if (p < gMemFileTokens || p >= gMemFileTokens + kMaxMemFiles) return -1;
    int32_t i = static_cast<int32_t>(p - gMemFileTokens);
    if (i >= Capacity()) return -1;
    DllTableEntry* e = Entry(i);
    // A token alone is not enough: the entry may have been closed or may still be waiting for the
    // host. Callers can therefore use the image without testing it again.
    if (e->state != kDllInMemory || e->attributes == kNoAttributes || !e->image) return -1;
    return i;
}

// An entry whose name or path equals the text exactly.
DllTableEntry* EntryNamed(const char* name) {
    // Case counts here and the whole text must match, unlike DllLoaderOpen, which compares just
    // the file name parts and ignores case.
    if (!gLoading || !gDllTable || !name) return nullptr;
    for (int32_t i = 0; i < Capacity(); ++i) {
        DllTableEntry* e = Entry(i);
        if (e->state != kDllFree && (strcmp(e->name, name) == 0 || strcmp(e->path, name) == 0)) return e;
    }
    return nullptr;
}

bool HostLinkUp() { return gRQVConn && gRQVConnState >= 2 && gRQVDisconnectErr == 0; }
// Reads gRQVConn without a null test, so HostLinkUp must have answered true first, as it does at
// both places in FetchDLLFromHost.
bool NoReadPending() { return gRQVConn->readState == 1 || gRQVConn->readState == 5; }

void LogResult(const char* name, HMODULE module) {
    if (!module) {
        RQVAppendLogEntry(1, 0, 4, 2, name);
        return;
    }
    char text[kDllNameMax + 32];
    snprintf(text, sizeof text, "%s; Handle=%lx", name, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(module)));
    RQVAppendLogEntry(2, 0, 2, 2, text);
}

// The temporary name of an unnamed image: "<temp folder>\qvrt<n>.dll", in
// the temporary folder start-up determined, or before that the system's.
MgErr TempFolder(Path* dir) {
    if (!TempDirPathSet()) return FTempDirPath(dir);
    *dir = FEmptyPath(nullptr);
    return *dir ? GetTempDirPath(*dir) : mFullErr;
}

// Writes up to kDllNameMax + 1 bytes to out. The counter moves on with each name built, so
// successive unnamed images get qvrt0.dll, qvrt1.dll and so on instead of sharing one name.
bool TempName(char* out) {
    Path dir = nullptr;
    if (TempFolder(&dir) != noErr) {
        FDisposePath(dir);
        DBPrintf("PharLapLoadLibrary:FTmpDir Failed");
        return false;
    }
    UHandle text = FPathToAZCStr(dir);
    FDisposePath(dir);
    if (!text) {
        DBPrintf("PharLapLoadLibrary:PathToCString Failed");
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    int n = snprintf(out, kDllNameMax + 1, "%s\\qvrt%ld.dll", reinterpret_cast<const char*>(*text),
                     static_cast<long>(gTempCounter));
    AZDisposeHandle(text);
    ++gTempCounter;
    // snprintf returns the length the full name would have had, so a value above kDllNameMax means
    // the text was cut. A cut name is refused, not used.
    if (n < 0 || n > kDllNameMax) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    return true;
}

// Called at the start of each PharLapLoadLibrary, but the table of functions is handed over once.
// It is static because the loader is given its address, which must outlast this call.
void InstallFileProcs() {
    static std::once_flag once;
    std::call_once(once, [] {
        static const LoaderFileProcs procs = {DllLoaderOpen,       DllLoaderRead,       DllLoaderSeek,
                                              DllLoaderFullPath,   DllLoaderAttributes, DllLoaderClose};
        LoaderSetFileProcs(&procs);
    });
}

}  // namespace

// ---- loading ----

extern "C" HMODULE PharLapLoadLibrary(const char* name, const void* image, uint32_t size) {
    InstallFileProcs();
    const char* logName = name ? name : "";
    RQVAppendLogEntry(2, 0, 1, 2, logName);
    HMODULE module = nullptr;
    if (ExecOnNonUIQueue()) {
        // Such threads never use the table, the image or the host.
        if (!gLoading) module = LoadLibraryA(name);
        LogResult(logName, module);
        return module;
    }
    // A nested load would empty the table under the outer one, whose images and handles would then
    // be gone. It is refused before anything is changed.
    if (gLoading) {
        DBAssert(kSrc, __LINE__, "PharLapLoadLibrary: a load is already in progress", kEmptyCtx);
        LogResult(logName, nullptr);
        return nullptr;
    }
    gLoading = 1;
    char fileName[kDllNameMax + 1] = "";
    bool ready = false;
    if (InitDllTable() != noErr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    } else if (!name || !*name) {
        if (!image)
            SetLastError(ERROR_FILE_NOT_FOUND);
        else
            ready = TempName(fileName);
    } else {
        // The directory is dropped and the rest shortened to 8.3 form, so
        // "C:\cins\libraryname.dll" is loaded as "libraryn.dll". The table entry takes the same
        // short name, which is how DllLoaderOpen finds the image again.
        ShortFileName(fileName, FileNamePart(name));
        ready = true;
    }
    if (ready && image && DllTableAdd(fileName, fileName, image, size) < 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        ready = false;
    }
    if (ready) {
        DBPrintf("Loading %s :%s ...", image ? "CIN" : "DLL", fileName);
        module = LoadLibraryA(fileName);
        if (!module) DBPrintf("ErrorCode = %ld", static_cast<long>(GetLastError()));
    }
    // Taken before the clean-up and the log entry, which may set an error of their own, and put
    // back last so that the caller sees the error of the load itself.
    DWORD lastError = GetLastError();
    DllTableReset();
    gLoading = 0;
    LogResult(logName, module);
    SetLastError(lastError);
    return module;
}

// ---- the table ----

extern "C" MgErr InitDllTable(void) {
    // A table left from an earlier load is reused at its grown size; only its entries are emptied.
    if (gDllTable) {
        DllTableReset();
        return noErr;
    }
    UHandle h = AZNewHClr(static_cast<int32_t>(offsetof(DllTable, entries) + kDllTableGrowth * sizeof(DllTableEntry)));
    if (!h) {
        DBPrintf("InitDllTable:mFullErr");
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return mFullErr;
    }
    gDllTable = reinterpret_cast<DllTableHandle>(h);
    (*gDllTable)->capacity = kDllTableGrowth;
    // The block comes cleared, but 0 is a valid attribute value; "no attributes" is -1 and has to
    // be written into each entry.
    for (int32_t i = 0; i < kDllTableGrowth; ++i) Entry(i)->attributes = kNoAttributes;
    return noErr;
}

extern "C" void DllTableReset(void) {
    if (!gDllTable) return;
    // Frees the images still held, including those whose handle the loader did not close.
    for (int32_t i = 0; i < Capacity(); ++i)
        if (Entry(i)->state != kDllFree || Entry(i)->image) FreeEntry(Entry(i));
    (*gDllTable)->count = 0;
}

// Returns the index of the entry, or -1 with the last error set. The image is copied, so the
// caller keeps its own block. Without an image the entry is only reserved, and ReceiveDllImage
// fills it once the host answers.
extern "C" int32_t DllTableAdd(const char* name, const char* path, const void* image, uint32_t size) {
    if (!gDllTable) {
        DBPrintf("gDllTable is not initialised!!!");
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return -1;
    }
    int32_t i = 0;
    while (i < Capacity() && Entry(i)->state != kDllFree) ++i;
    // With no free entry, i equals the old capacity and so becomes the first entry of the enlarged
    // part. Growth stops at kMaxMemFiles because each entry needs a token of its own for its
    // handle.
    if (i == Capacity()) {
        int32_t capacity = Capacity() + kDllTableGrowth;
        if (capacity > kMaxMemFiles ||
            AZSetHSzClr(reinterpret_cast<UHandle>(gDllTable),
                        static_cast<int32_t>(offsetof(DllTable, entries) + capacity * sizeof(DllTableEntry))) != noErr) {
            DBPrintf("Failed to allocate gDllTable");
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return -1;
        }
        // Capacity() still gives the old size here, so the loop covers just the added entries; the
        // new capacity must be stored after it.
        for (int32_t k = Capacity(); k < capacity; ++k) Entry(k)->attributes = kNoAttributes;
        (*gDllTable)->capacity = capacity;
    }
    uint8_t* copy = nullptr;
    if (image) {
        // The allocator takes a signed 32-bit size, so anything above 0x7FFFFFFF would turn
        // negative. The copy is made before the entry is touched, so a failure here leaves that
        // entry free.
        copy = size <= 0x7FFFFFFFu ? AZNewPClr(static_cast<int32_t>(size)) : nullptr;
        if (!copy) {
            DBPrintf("Failed to allocate gDllTable");
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return -1;
        }
        memcpy(copy, image, size);
    }
    DllTableEntry* e = Entry(i);
    CopyName(e->name, name);
    CopyName(e->path, path);
    e->image = nullptr;
    e->size = 0;
    e->position = 0;
    e->state = kDllReserved;
    e->attributes = kNoAttributes;
    ++(*gDllTable)->count;
    if (copy) {
        e->image = copy;
        e->size = size;
        e->attributes = kNormalFile;
        e->state = kDllInMemory;
    }
    return i;
}

// ---- the host ----

extern "C" HANDLE FetchDLLFromHost(const char* name) {
    if (ExecOnNonUIQueue() || !name) return INVALID_HANDLE_VALUE;
    if (!HostLinkUp()) {
        DBPrintf("FetchDLLFromHost:Host communication NOT avail");
        return INVALID_HANDLE_VALUE;
    }
    // A read already under way would take the reply: the fetch cannot wait for it.
    if (!NoReadPending()) return INVALID_HANDLE_VALUE;
    DBPrintf("We do not have pending read so we might be ok here!!!");
    if (!gDllTable) {
        DBPrintf("FetchDLLFromHost:gDllTable is not initialised!!!");
        return INVALID_HANDLE_VALUE;
    }
    const char* target = FileNamePart(name);
    // The full name and the file part are stored separately because ReceiveDllImage compares them
    // with the reply's fullName and targetFile, and both must match.
    int32_t i = DllTableAdd(name, target, nullptr, 0);
    if (i < 0) {
        DBPrintf("FetchDLLFromHost:FAILED TO Make DLL Table Entry");
        return INVALID_HANDLE_VALUE;
    }
    if (RQVSendDLLRequest(name, target) != noErr) {
        DBPrintf("FetchDLLFromHost:Failed to request");
        return INVALID_HANDLE_VALUE;
    }
    // ReceiveDllImage accepts a reply only for an entry in this state, so it must be set before
    // the loop below reads messages.
    Entry(i)->state = kDllWaitingHost;
    HANDLE result = INVALID_HANDLE_VALUE;
    // Three things end the loop: the link goes down, the image arrives, or the state becomes
    // something else, such as kDllHostFailed. The sending queue and the occurrences are served on
    // each round, so they do not stand still during the wait.
    for (;;) {
        if (!HostLinkUp()) {
            DBPrintf("Host Communication is down!!!");
            break;
        }
        if (NoReadPending()) {
            gRQVConn->syncRead = 1;
            RQVReadPendingMsges(1);
        }
        RQVPumpSendQueue();
        OccurServiceCurThread();
        // Looked up afresh by index on each round, since the entry is changed by the reply and the
        // table may have moved meanwhile.
        int32_t state = Entry(i)->state;
        if (state == kDllInMemory) {
            result = MemFileHandle(i);
            break;
        }
        if (state != kDllWaitingHost) {
            DBPrintf("FetchDLLFromHost: Error Receiving dll form host");
            break;
        }
        WSleep(1);
    }
    // The connection is tested again because it may have gone during the wait; syncRead is cleared
    // only on one without a disconnect error.
    if (gRQVConn && gRQVDisconnectErr == 0) gRQVConn->syncRead = 0;
    return result;
}

// Must pass before the names or the image are used: both names need a NUL inside their fields, or
// strcmp would run on past them. With 100 bytes after the head, a size of 100 passes and 101
// fails. A size of zero or less passes too, being the answer for a file not found.
bool DllImageMsgValid(const void* payload, uint32_t length) {
    if (!payload || length < kDllImageMsgHead) return false;
    const DllImageMsg* m = static_cast<const DllImageMsg*>(payload);
    if (!memchr(m->fullName, 0, sizeof m->fullName) || !memchr(m->targetFile, 0, sizeof m->targetFile)) return false;
    int32_t size;
    memcpy(&size, &m->size, sizeof size);
    return size <= 0 || static_cast<uint64_t>(size) <= static_cast<uint64_t>(length) - kDllImageMsgHead;
}

// Returns 0 when the message settles no entry, and 1 when it does, even if the outcome is a
// failure.
extern "C" Bool32 ReceiveDllImage(const DllImageMsg* msg, uint32_t length) {
    if (!DllImageMsgValid(msg, length)) {
        DBPrintf("ReceiveDllImage: malformed library image message (%lu bytes)", static_cast<unsigned long>(length));
        return 0;
    }
    if (!gDllTable || (*gDllTable)->count == 0) {
        DBPrintf("ReceiveDllImage:gDllTable not initialized !!!");
        return 0;
    }
    DllTableEntry* e = nullptr;
    for (int32_t i = 0; i < Capacity() && !e; ++i)
        if (Entry(i)->state != kDllFree && strcmp(Entry(i)->name, msg->fullName) == 0) e = Entry(i);
    if (!e) return 0;
    if (e->state != kDllWaitingHost || strcmp(e->path, msg->targetFile) != 0 || e->image) {
        // Not the reply this entry waits for: it is left as it is.
        DBAssert(kSrc, __LINE__, "ReceiveDllImage: the entry does not wait for this image", kEmptyCtx);
        return 0;
    }
    int32_t size = msg->size;
    uint8_t* block = nullptr;
    if (size > 0) {
        block = AZNewPtr(size);
        if (!block) DBPrintf("ReceiveDllImage: Failed to allocate buffer for dll (sz=%ld)", static_cast<long>(size));
    }
    // Reached both for a file the host lacks and for lack of memory. The state must leave
    // kDllWaitingHost in either case, or FetchDLLFromHost would go on waiting.
    if (!block) {
        if (size <= 0) DBPrintf("ReceiveDllImage: %s not found at the host", msg->fullName);
        SetLastError(ERROR_FILE_NOT_FOUND);
        e->state = kDllHostFailed;
        e->size = 0;
        e->image = nullptr;
        e->position = 0;
        e->attributes = kNoAttributes;
        return 1;
    }
    memcpy(block, msg->image, static_cast<size_t>(size));
    e->image = block;
    e->size = static_cast<uint32_t>(size);
    e->position = 0;
    e->attributes = msg->attributes;
    e->state = kDllInMemory;
    // Code that the host sends is run: every such image is on record.
    char text[kDllNameMax + 48];
    snprintf(text, sizeof text, "%s; Size=%ld", msg->fullName, static_cast<long>(size));
    RQVAppendLogEntry(2, 0, 1, 2, text);
    DBPrintf("ReceiveDllImage: %s from the host, %ld bytes", msg->fullName, static_cast<long>(size));
    return 1;
}

// ---- the loader's file functions ----

extern "C" HANDLE WINAPI DllLoaderOpen(LPCSTR name, DWORD access, DWORD share, void* security, DWORD disposition,
                                       DWORD flags, HANDLE templateFile) {
    // Libraries are only read, so a request that could create or truncate a file is turned down.
    if (disposition != OPEN_EXISTING || !name) return INVALID_HANDLE_VALUE;
    // The board's own file system is the only one here.
    DBPrintf("DLL loader opening file \"%s\" from localFileSys=%ld\n", name, 1L);
    if (gLoading && gDllTable && (*gDllTable)->count > 0) {
        const char* part = FileNamePart(name);
        for (int32_t i = 0; i < Capacity(); ++i) {
            DllTableEntry* e = Entry(i);
            if (e->state == kDllFree) continue;
            // Directories and case are ignored: a request for "C:\X\FOO.DLL" is served by an entry
            // named "foo.dll".
            if (CStrCaseCmp(FileNamePart(e->name), part) != 0 && CStrCaseCmp(FileNamePart(e->path), part) != 0)
                continue;
            if (e->state != kDllInMemory) continue;
            if (!e->image) {
                DBAssert(kSrc, __LINE__, "DllLoaderOpen: memory file without an image", kEmptyCtx);
                continue;
            }
            // An entry has one position, so opening it again rewinds it and returns the same
            // handle; two opens do not read independently.
            e->position = 0;
            return MemFileHandle(i);
        }
    }
    // From here the order is the name as given, then the directories of PATH, then the host, which
    // is asked only during a load.
    HANDLE h = CreateFileA(name, access, share, security, disposition, flags, templateFile);
    char found[kDllNameMax + 1];
    if (h == INVALID_HANDLE_VALUE && SearchPathForFile(name, found, sizeof found))
        h = CreateFileA(found, access, share, security, disposition, flags, templateFile);
    if (h == INVALID_HANDLE_VALUE && gLoading) {
        DBPrintf("Can't find %s, Get it from Host", name);
        h = FetchDLLFromHost(name);
    }
    return h;
}

extern "C" BOOL WINAPI DllLoaderRead(HANDLE file, LPVOID buffer, DWORD count, LPDWORD bytesRead, void* overlapped) {
    int32_t i = MemFileIndex(file);
    if (i < 0) return ReadFile(file, buffer, count, bytesRead, overlapped);
    DllTableEntry* e = Entry(i);
    DWORD n = 0;
    // The test comes before the subtraction because a seek may have put the position past the end,
    // where the difference would wrap. With size 1000 and position 900, a request for 200 bytes
    // gets 100; the next gets 0 and still TRUE, which is how ReadFile reports the end of a file.
    if (e->position < e->size) {
        n = e->size - e->position;
        if (count < n) n = count;
        memcpy(buffer, e->image + e->position, n);
        e->position += n;
    }
    if (bytesRead) *bytesRead = n;
    return TRUE;
}

extern "C" DWORD WINAPI DllLoaderSeek(HANDLE file, LONG distance, LONG* distanceHigh, DWORD method) {
    int32_t i = MemFileIndex(file);
    if (i < 0) return SetFilePointer(file, distance, distanceHigh, method);
    DllTableEntry* e = Entry(i);
    // Negative distances work through unsigned wrap-around: from the end of a 1000-byte image, -16
    // gives 984. The result is not held within the image, and distanceHigh is not used for memory
    // files.
    switch (method) {
        case FILE_BEGIN: e->position = static_cast<uint32_t>(distance); break;
        case FILE_CURRENT: e->position += static_cast<uint32_t>(distance); break;
        case FILE_END: e->position = e->size + static_cast<uint32_t>(distance); break;
        default: SetLastError(kErrBadSeekMethod); return INVALID_SET_FILE_POINTER;
    }
    return e->position;
}

extern "C" DWORD WINAPI DllLoaderFullPath(LPCSTR name, DWORD size, LPSTR buffer, LPSTR* filePart) {
    if (EntryNamed(name)) {
        DWORD n = static_cast<DWORD>(strlen(name));
        // Follows GetFullPathNameA: if the buffer is too small the answer is the size needed with
        // the NUL, otherwise the length without it. For "foo.dll", size 7 answers 8 and size 8
        // answers 7.
        if (n + 1 > size || !buffer) return n + 1;
        memcpy(buffer, name, n + 1);
        if (filePart) *filePart = buffer;
        return n;
    }
    return GetFullPathNameA(name, size, buffer, filePart);
}

extern "C" DWORD WINAPI DllLoaderAttributes(LPCSTR name) {
    // An entry still waiting, or one the host could not supply, answers INVALID_FILE_ATTRIBUTES
    // here and is not looked for on disk.
    if (DllTableEntry* e = EntryNamed(name)) return static_cast<DWORD>(e->attributes);
    DWORD a = GetFileAttributesA(name);
    // Reported as present, so that the loader opens it and the open asks
    // the host (the board's file system is the only one selected here).
    if (a == INVALID_FILE_ATTRIBUTES && gLoading && !SearchPathForFile(name, nullptr, 0)) return kNormalFile;
    return a;
}

extern "C" BOOL WINAPI DllLoaderClose(HANDLE file) {
    int32_t i = MemFileIndex(file);
    if (i < 0) return CloseHandle(file);
    // Closing frees the image and the entry, not just the handle. A later open of the same name in
    // this load starts again with the file system, and DllTableAdd may reuse the slot.
    FreeEntry(Entry(i));
    --(*gDllTable)->count;
    return TRUE;
}

// ---- support ----

extern "C" const char* FileNamePart(const char* path) {
    if (!path) return path;
    const char* p = path;
    for (const char* c = path; *c; ++c)
        if (*c == ':' || *c == '\\' || *c == '/') p = c + 1;
    return p;
}

// The destination needs 13 bytes: eight characters, a dot, three more and the NUL. Names of up to
// 12 characters are copied unchanged, whatever their form.
extern "C" void ShortFileName(char* destination, const char* name) {
    memset(destination, 0, 13);
    size_t n = strlen(name);
    if (n <= 12) {
        memcpy(destination, name, n + 1);
        return;
    }
    memcpy(destination, name, 8);
    const char* dot = strrchr(name, '.');
    // A dot among the first eight characters has already been copied with them, so an extension is
    // added only for a later one: "abcdefgh.html" becomes "abcdefgh.htm".
    if (dot && dot - name >= 8) {
        size_t ext = strnlen(dot + 1, 3);
        destination[8] = '.';
        memcpy(destination + 9, dot + 1, ext);
    }
}

// Looks for the file part of the name in the directories of PATH. The buffer is optional: if it is
// null or shorter than kDllNameMax, the result is still given but no path is written.
extern "C" Bool32 SearchPathForFile(const char* name, char* buffer, int32_t bufferSize) {
    if (!name) return 0;
    const char* part = FileNamePart(name);
    auto answer = [&]() -> Bool32 {
        if (gLastSearchResult && buffer && bufferSize >= kDllNameMax) strcpy(buffer, gLastSearchPath);
        return gLastSearchResult ? 1 : 0;
    };
    // Only the latest name is remembered, found or not. Asking for it again reads neither PATH nor
    // the disk, so a file that appears in between is noticed only after a search for another name.
    if (strcmp(part, gLastSearchName) == 0) return answer();
    CopyName(gLastSearchName, part);
    gLastSearchResult = false;
    gLastSearchPath[0] = 0;
    char path[kDllNameMax + 1];
    DWORD n = GetEnvironmentVariableA("PATH", path, sizeof path);
    // When the value does not fit, the call returns the size it needs and the buffer holds no
    // usable PATH, so the search ends as not found.
    if (n == 0 || n >= sizeof path) return 0;
    const char* element = path;
    for (;;) {
        const char* end = strchr(element, ';');
        size_t len = end ? static_cast<size_t>(end - element) : strlen(element);
        std::string candidate(element, len);
        if (candidate.empty() || candidate.back() != '\\') candidate += '\\';
        candidate += part;
        // The limit keeps the stored path, with its NUL, within the kDllNameMax bytes that
        // answer() requires of a buffer before its strcpy.
        if (candidate.size() < kDllNameMax - 1 && GetFileAttributesA(candidate.c_str()) != INVALID_FILE_ATTRIBUTES) {
            CopyName(gLastSearchPath, candidate.c_str());
            gLastSearchResult = true;
            return answer();
        }
        if (!end) break;
        element = end + 1;
    }
    return 0;
}

// ---- tests ----

int32_t DllTableCount() { return gDllTable ? (*gDllTable)->count : 0; }
Bool32 DllLoadInProgress() { return gLoading; }
// Forgets the remembered search as well, since a test that changes PATH or the files would
// otherwise get the previous answer. The table itself is not touched.
void LibTableResetForTest() {
    gTempCounter = 0;
    gLastSearchName[0] = 0;
    gLastSearchPath[0] = 0;
    gLastSearchResult = false;
}
