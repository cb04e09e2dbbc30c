// The device manager. It owns the device table, an object list of device
// handles sorted by driver name (without regard to case) and unit, and the
// table mutex that guards the table, every device's pending chain and its
// in-flight count. Driver code is loaded with the first device of its name
// and unloaded when the last one closes; the open count in the code header
// says how many devices use it.
#include "mgsource/devmgr.h"

#include <cstring>

#include "mgsource/config.h"
#include "mgsource/devtick.h"
#include "mgsource/diag.h"
#include "mgsource/extcode.h"
#include "mgsource/fileinfo.h"
#include "mgsource/memory.h"
#include "mgsource/mgstring.h"
#include "mgsource/pathmgr.h"
#include "mgsource/resource.h"
#include "mgsource/sort.h"
#include "mgsource/threads.h"

namespace {

// Nothing on this platform sets the application window word.
constexpr uint32_t kAppWindowWord = 0;
constexpr uint8_t kQuenvoRTDirKey[] = "\x0b" "QUENVORTDir";

HObjList gDevTable = nullptr;
ThMutex* gTableMutex = nullptr;

uint32_t* HeaderWord(ExtCodeHeader* code, int32_t offset) {
    return reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(code) + offset);
}

DevEntryTable* EntryTable(ExtCodeHeader* code) {
    return reinterpret_cast<DevEntryTable*>(static_cast<uintptr_t>(*HeaderWord(code, kDrvrEntryTableOffset)));
}

uint32_t HandleWord(DevHandle dev) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(dev)); }

DevHandle HandleOf(uint32_t word) { return reinterpret_cast<DevHandle>(static_cast<uintptr_t>(word)); }

ObjListHead* TableHead() { return reinterpret_cast<ObjListHead*>(*gDevTable); }

// Binary search calls these as (key, element); both point at handle words.
int32_t CompareName(const void* a, const void* b) {
    DevRecord* x = *HandleOf(*static_cast<const uint32_t*>(a));
    DevRecord* y = *HandleOf(*static_cast<const uint32_t*>(b));
    return PStrCaseCmp(x->name, y->name);
}

int32_t CompareNameUnit(const void* a, const void* b) {
    int32_t c = CompareName(a, b);
    if (c) return c;
    DevRecord* x = *HandleOf(*static_cast<const uint32_t*>(a));
    DevRecord* y = *HandleOf(*static_cast<const uint32_t*>(b));
    return static_cast<int32_t>(x->unit) - static_cast<int32_t>(y->unit);
}

// Under the table mutex: the device's index, -1 when it is not open. Every
// call looks its device up, so the list this file keeps is read directly.
int32_t DevFind(DevHandle dev) {
    if (!gDevTable || !dev) return -1;
    const ObjListHead* head = TableHead();
    uint32_t word = HandleWord(dev);
    for (int32_t i = head->count - 1; i >= 0; --i)
        if (head->items[i] == word) return i;
    return -1;
}

// Under the table mutex: the device is found and counted in.
bool DevEnter(DevHandle dev) {
    if (DevFind(dev) < 0) return false;
    ++(*dev)->inFlight;
    return true;
}

// Under the table mutex. Only a closer consumes the idle event, so between
// closes it stays signalled, and a call that finds it so has nothing to do.
void SignalIdle(ThEvent* idle) {
    if (__atomic_load_n(&idle->busy, __ATOMIC_SEQ_CST) & 1) ThEventSignal(idle);
}

void DevLeave(DevHandle dev) {
    ThMutexGuard lock(gTableMutex);
    --(*dev)->inFlight;
    SignalIdle((*dev)->idle);
}

// Under the device mutex: every block the driver has finished leaves the
// chain and its completion fires. Whether `watch` was among them. Only a
// holder of the device mutex adds to the chain, so one found empty here
// stays empty and needs no table mutex.
bool DevReap(DevRecord* d, const DevParamBlock* watch) {
    if (!__atomic_load_n(&d->pending, __ATOMIC_RELAXED)) return false;
    ThMutexGuard lock(gTableMutex);
    bool unlinked = false;
    DevParamBlock** link = &d->pending;
    while (DevParamBlock* b = *link) {
        if (b->result == kDevInProgress) {
            link = &b->link;
            continue;
        }
        Occurrence done = b->completion;
        __atomic_store_n(link, b->link, __ATOMIC_RELAXED);
        b->link = nullptr;
        if (b == watch) unlinked = true;
        if (done) Occur(done);
    }
    return unlinked;
}

int32_t DevCall(DevParamBlock* pb, uint32_t command, int32_t async, Occurrence completion, uint16_t unit,
                DevHandle dev) {
    DevRecord* d = *dev;  // a device handle is never resized, so its record stays put
    ThMutexLock(d->mutex);
    pb->zero = 0;
    pb->unit = unit;
    pb->window = static_cast<uint16_t>(kAppWindowWord);
    pb->link = nullptr;
    pb->completion = completion;
    pb->command = command;
    pb->result = 0;
    d->request(pb);
    if (pb->result == kDevInProgress) {
        ThMutexGuard lock(gTableMutex);
        pb->link = d->pending;
        __atomic_store_n(&d->pending, pb, __ATOMIC_RELAXED);
    }
    if ((async && DevAsyncDeviceCalls()) || pb->result != kDevInProgress) {
        DevReap(d, nullptr);
    } else {
        // The caller's block lives in its frame: it must be off the chain
        // before we return, even when the prod that finished it answered 0.
        // The device mutex is already ours, so prod is called directly.
        bool unlinked = false;
        while (pb->result == kDevInProgress)
            if (d->prod(unit)) unlinked = DevReap(d, pb);
        if (!unlinked) DevReap(d, pb);
    }
    int32_t result = static_cast<int16_t>(pb->result);
    ThMutexUnlock(d->mutex);
    return result;
}

int32_t DevRequest(DevHandle dev, DevParamBlock* pb, uint32_t command, int32_t async, Occurrence completion) {
    if (!gDevTable) {
        if (pb) pb->result = dvNotOpen;
        return dvNotOpen;
    }
    if (!pb) return dvBadPB;
    uint16_t unit;
    {
        ThMutexGuard lock(gTableMutex);
        if (!DevEnter(dev)) {
            pb->result = dvNotOpen;
            return dvNotOpen;
        }
        unit = (*dev)->unit;
    }
    int32_t result = DevCall(pb, command, async, completion, unit, dev);
    DevLeave(dev);
    return result;
}

void UnloadDriverCode(ExtCodeHeader* code, UHandle rsrc) {
    UnloadCodeResource(code);
    AZDisposeHandle(rsrc);
}

// The driver file of that name, from the engine's folder or else from the
// folder of "QUENVORTDir", prepared and initialised; null on failure.
ExtCodeHeader* LoadDRVR(PStr name) {
    ExtCodeHeader* result = nullptr;
    RsrcRefnum file = 0;
    uint32_t type = 0;
    Path path = FEmptyPath(nullptr);
    MgErr err = path ? FEngineDirPath(path) : mFullErr;
    if (!err) err = FAppendName(path, name);
    if (!err) err = ROpenFile(path, 1, &file, &type, nullptr);
    if (err && path) {
        err = CfgGetDefault(kCfgPath, kQuenvoRTDirKey, path);
        if (!err) err = FAppendName(path, name);
        if (!err) err = ROpenFile(path, 1, &file, &type, nullptr);
    }
    UHandle rsrc = nullptr;
    ExtCodeHeader* code = nullptr;
    if (err) {
        DBPrintf("ROpenFile failed in LoadDRVR");
    } else if (type != kDrvrFileType) {
        DBPrintf("file type mismatch in LoadDRVR");
    } else if (RGetNamed(file, kDrvrFileType, name, &rsrc) != noErr || !rsrc) {
        DBPrintf("resource not found in LoadDRVR");
    } else {
        RDetach(rsrc);
        if (LoadCodeResource(rsrc, &code, name, ExtCodeCompatTable()) != noErr || !code) {
            DBPrintf("PrepExternalCode error in LoadDRVR");
            AZDisposeHandle(rsrc);
        } else if (*HeaderWord(code, kDrvrMagicOffset) != kDrvrMagic) {
            DBPrintf("magic ID mismatch in LoadDRVR");
            UnloadDriverCode(code, rsrc);
        } else {
            *HeaderWord(code, kDrvrOpenCountOffset) = 0;
            uint32_t entry = *HeaderWord(code, kDrvrEntryOffset);
            DevInitProc init = *reinterpret_cast<DevInitProc*>(static_cast<uintptr_t>(entry));
            DevEntryTable* table = init ? init() : nullptr;
            if (!table) {
                UnloadDriverCode(code, rsrc);
            } else {
                *HeaderWord(code, kDrvrEntryTableOffset) =
                    static_cast<uint32_t>(reinterpret_cast<uintptr_t>(table));
                AZDisposeHandle(rsrc);
                result = code;
            }
        }
    }
    if (file) RCloseFile(file);
    FDisposePath(path);
    return result;
}

void DestroySync(DevRecord* d) {
    ThEventDestroy(d->idle);
    ThMutexDestroy(d->mutex);
    d->idle = nullptr;
    d->mutex = nullptr;
}

// One device fewer uses the code; the last one unloads it.
void ReleaseCode(DevRecord* d) {
    uint32_t* count = HeaderWord(d->code, kDrvrOpenCountOffset);
    if (*count > 0) --*count;
    if (*count == 0) {
        UnloadCodeResource(d->code);
        d->code = nullptr;
    }
}

// Under the table mutex: the driver opens the new, still empty handle h;
// the scratch record gets everything the device needs.
MgErr DevOpenDriver(DevRecord* scratch, DevHandle h) {
    ExtCodeHeader* code = nullptr;
    if (TableHead()->count > 0) {
        DevRecord* key = scratch;
        uint32_t keyWord = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&key));
        int32_t index = BinSearch(TableHead()->items, TableHead()->count, 4, &keyWord, CompareName);
        DBPrintf("BinSearch of handle 0x%lx returns %ld",
                 static_cast<unsigned long>(reinterpret_cast<uintptr_t>(gDevTable)), static_cast<long>(index));
        if (index >= 0) code = (*HandleOf(TableHead()->items[index]))->code;
    }
    if (!code) code = LoadDRVR(scratch->name);
    if (!code) return dvOpenErr;
    DevEntryTable* table = EntryTable(code);
    scratch->code = code;
    scratch->pending = nullptr;
    scratch->open = table->open;
    scratch->close = table->close;
    scratch->prod = table->prod;
    scratch->request = table->request;
    MgErr err = ThEventCreate(&scratch->idle, nullptr, 0);
    if (!err) err = ThMutexCreate(&scratch->mutex, nullptr);
    if (!err) (*h)->openWord = 0xFFFF;
    if (!err && scratch->open(h, kAppWindowWord, kDevOpenMessage, scratch->unit) != 0) err = dvOpenErr;
    if (!err) {
        scratch->openWord = (*h)->openWord;
        ++*HeaderWord(code, kDrvrOpenCountOffset);
        return noErr;
    }
    if (*HeaderWord(code, kDrvrOpenCountOffset) == 0) {
        UnloadCodeResource(code);
        scratch->code = nullptr;
    }
    DestroySync(scratch);
    return err;
}

// Under the table mutex: close(device, unit); the driver's answer.
int32_t DevCloseDriver(DevHandle dev) {
    DevRecord* d = *dev;
    int32_t answer = d->close(dev, d->unit);
    ReleaseCode(d);
    DestroySync(d);
    return answer;
}

}  // namespace

extern "C" {

MgErr DevInit(void) {
    ThMutex* m = nullptr;
    MgErr err = ThMutexCreate(&m, nullptr);
    if (err) return err;
    gTableMutex = m;
    gDevTable = AZNewHClr(sizeof(ObjListHead));  // none: every call answers "no table"
    return noErr;
}

void DevShutdown(void) {
    if (gDevTable) {
        for (;;) {
            DevHandle first;
            {
                ThMutexGuard lock(gTableMutex);
                if (TableHead()->count == 0) break;
                first = HandleOf(TableHead()->items[0]);
            }
            DevClose(first);
        }
    }
    ThMutexDestroy(gTableMutex);
    gTableMutex = nullptr;
    AZDisposeHandle(gDevTable);
    gDevTable = nullptr;
}

DevHandle DevOpen(ConstPStr name, uint16_t unit, int32_t* err) {
    DevRecord scratch;
    memset(&scratch, 0, sizeof scratch);
    if (name) PStrCpy(scratch.name, name);
    scratch.unit = unit;
    int32_t dummy;
    if (!err) err = &dummy;
    *err = noErr;
    ThMutexGuard lock(gTableMutex);
    if (!gDevTable) {
        *err = mFullErr;
        return nullptr;
    }
    DevRecord* key = &scratch;
    uint32_t keyWord = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&key));
    int32_t index = BinSearch(TableHead()->items, TableHead()->count, 4, &keyWord, CompareNameUnit);
    if (index >= 0) return HandleOf(TableHead()->items[index]);
    DevHandle h = reinterpret_cast<DevHandle>(AZNewHClr(sizeof(DevRecord)));
    if (!h) {
        *err = mFullErr;
        return nullptr;
    }
    MgErr e = DevOpenDriver(&scratch, h);
    if (e) {
        AZDisposeHandle(reinterpret_cast<UHandle>(h));
        *err = e;
        return nullptr;
    }
    memcpy(*h, &scratch, sizeof scratch);
    if (HObjListInsert(gDevTable, HandleWord(h), ~index) != noErr) {
        // The table cannot take it: the driver closes the device again.
        DevCloseDriver(h);
        AZDisposeHandle(reinterpret_cast<UHandle>(h));
        *err = mFullErr;
        return nullptr;
    }
    return h;
}

int32_t DevReadWrite(DevHandle dev, DevParamBlock* pb, int32_t which, int32_t async, Occurrence completion) {
    return DevRequest(dev, pb, which ? 3 : 2, async, completion);
}

int32_t DevCtrlStat(DevHandle dev, DevParamBlock* pb, int32_t which, int32_t async, Occurrence completion) {
    return DevRequest(dev, pb, which ? 4 : 5, async, completion);
}

MgErr DevKillIO(DevHandle dev, DevParamBlock* pb) {
    if (!pb) return dvBadPB;
    uint16_t unit;
    {
        ThMutexGuard lock(gTableMutex);
        if (!DevEnter(dev)) return dvNotOpen;
        unit = (*dev)->unit;
    }
    DevParamBlock kill;
    memset(&kill, 0, sizeof kill);
    DevCall(&kill, kDevCmdKill, 0, 0, unit, dev);
    ThMutexGuard lock(gTableMutex);
    for (DevParamBlock** link = &(*dev)->pending; *link; link = &(*link)->link) {
        if (*link != pb) continue;
        __atomic_store_n(link, pb->link, __ATOMIC_RELAXED);
        pb->link = nullptr;
        break;
    }
    --(*dev)->inFlight;
    SignalIdle((*dev)->idle);
    return noErr;
}

void ProdDriver(DevHandle dev) {
    uint16_t unit;
    {
        ThMutexGuard lock(gTableMutex);
        if (!DevEnter(dev)) return;
        unit = (*dev)->unit;
    }
    DevRecord* d = *dev;
    ThMutexLock(d->mutex);
    if (d->prod(unit)) DevReap(d, nullptr);
    ThMutexUnlock(d->mutex);
    DevLeave(dev);
}

MgErr DevClose(DevHandle dev) {
    if (!gDevTable) return dvNotOpen;
    ThMutexGuard lock(gTableMutex);
    if (DevFind(dev) < 0) return dvNotOpen;
    DevRecord* d = *dev;
    // Requests queued while we wait for the callers inside to leave are
    // killed in the next round; the closer counts itself in once a round.
    do {
        ++d->inFlight;
        while (DevParamBlock* first = d->pending) {
            ThMutexUnlock(gTableMutex);
            DevKillIO(dev, first);
            ThMutexLock(gTableMutex);
        }
        --d->inFlight;
        ThEventSignal(d->idle);
        while (d->inFlight != 0) {
            ThMutexUnlock(gTableMutex);
            ThEventWait(d->idle);
            ThMutexLock(gTableMutex);
        }
    } while (d->pending);
    int32_t answer = DevCloseDriver(dev);
    HObjListSearchDelete(gDevTable, HandleWord(dev));
    AZDisposeHandle(reinterpret_cast<UHandle>(dev));
    return (answer & 0xFFFF) ? dvOpenErr : noErr;
}

int32_t GetQVAppWindHandle(uint32_t* out) {
    if (out) *out = kAppWindowWord;
    return kDevAppWindResult;
}

}  // extern "C"
