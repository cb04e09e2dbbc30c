// Cookie jars. A jar hands out slots from a LIFO free list over pages of
// 1024 slots; each cookie carries the salt its slot was given, so a cookie
// whose slot was freed (and perhaps reused) no longer matches. Lookups take
// no lock: the page table and the page count only ever grow, and a page is
// published before the count that makes it reachable.
#include "mgsource/cookie.h"

#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "mgsource/threads.h"
#include "mgsource/timedate.h"

namespace {

const char kSource[] = "cookie";

constexpr uint32_t kSaltMask = 0xFFF;
// Pages must stay addressable by an i32 byte count.
constexpr int32_t kMaxInfoSize = 0x7FFFFFFF / kCookiePageSlots - 12;

CookieSlot* SlotAt(CookieJarRec* j, int32_t index) {
    uint8_t* page = j->pageTable[index / kCookiePageSlots];
    return reinterpret_cast<CookieSlot*>(page + (index % kCookiePageSlots) * j->slotSize);
}

uint8_t* InfoOf(CookieSlot* s) { return reinterpret_cast<uint8_t*>(s + 1); }

// A new page's slots are chained in ascending order; the last slot of the
// last possible page links to kCookieJarFull.
uint8_t* NewPage(CookieJarRec* j, int32_t pageNo) {
    uint8_t* page = AZNewPClr(kCookiePageSlots * j->slotSize);
    if (!page) return nullptr;
    for (int32_t i = 0; i < kCookiePageSlots; ++i) {
        CookieSlot* s = reinterpret_cast<CookieSlot*>(page + i * j->slotSize);
        s->link = pageNo * kCookiePageSlots + i + 1;
    }
    return page;
}

int32_t PageCount(const CookieJarRec* j) { return __atomic_load_n(&j->pageCount, __ATOMIC_ACQUIRE); }

// The live slot of a cookie, or null; safe for any cookie value.
CookieSlot* LiveSlot(CookieJar jar, uint32_t cookie) {
    if (!jar || !*jar) return nullptr;
    CookieJarRec* j = *jar;
    int32_t index = static_cast<int32_t>(cookie & kCookieIndexMask);
    uint32_t salt = cookie >> kCookieSaltShift;
    if (index / kCookiePageSlots >= PageCount(j) || salt == 0) return nullptr;
    CookieSlot* s = SlotAt(j, index);
    if (__atomic_load_n(&s->link, __ATOMIC_ACQUIRE) != -1 || s->salt != salt) return nullptr;
    return s;
}

void DisposeJarRec(CookieJar jar) {
    CookieJarRec* j = *jar;
    if (j->mutex) ThMutexDestroy(j->mutex);
    if (j->pageTable) {
        for (int32_t p = 0; p < j->pageCount; ++p) AZDisposePtr(j->pageTable[p]);
        AZDisposePtr(j->pageTable);
    }
    DSDisposeHandle(reinterpret_cast<UHandle>(jar));
}

}  // namespace

extern "C" CookieJar MCNewBigJar(int32_t infoSize) {
    if (infoSize < 0 || infoSize > kMaxInfoSize) return nullptr;
    CookieJar jar = reinterpret_cast<CookieJar>(DSNewHClr(sizeof(CookieJarRec)));
    if (!jar) return nullptr;
    CookieJarRec* j = *jar;
    if (ThMutexCreate(&j->mutex, "JarRights") != noErr) {
        j->mutex = nullptr;
        DisposeJarRec(jar);
        return nullptr;
    }
    j->salt = MilliSecs() & kSaltMask;
    if (j->salt == 0) j->salt = 1;
    j->infoSize = infoSize;
    j->slotSize = (infoSize + 11) & ~3;
    j->freeHead = 0;
    j->pageCount = 0;
    j->pageTable = reinterpret_cast<uint8_t**>(AZNewPClr(kCookieMaxPages * sizeof(uint8_t*)));
    if (!j->pageTable) {
        DisposeJarRec(jar);
        return nullptr;
    }
    j->pageTable[0] = NewPage(j, 0);
    if (!j->pageTable[0]) {
        DisposeJarRec(jar);
        return nullptr;
    }
    j->pageCount = 1;
    return jar;
}

extern "C" CookieJar MCNewJar(void) { return MCNewBigJar(4); }

extern "C" MgErr MCDisposeJar(CookieJar jar) {
    if (jar) DisposeJarRec(jar);
    return noErr;
}

extern "C" uint32_t MCNewCookie(CookieJar jar, const void* info) {
    if (!jar) return 0;
    CookieJarRec* j = *jar;
    ThMutexGuard lock(j->mutex);
    int32_t index = j->freeHead;
    if (index < 0 || index >= kCookieJarFull) return 0;
    int32_t pageNo = index / kCookiePageSlots;
    int32_t pages = j->pageCount;
    if (pageNo > pages) {
        // The free list only ever reaches the first page not yet allocated.
        DBAssert(kSource, __LINE__, "cookie free list beyond the pages", kEmptyCtx);
        return 0;
    }
    uint32_t salt = j->salt & kSaltMask;
    int32_t nextFree;
    if (pageNo == pages) {
        uint8_t* page = NewPage(j, pageNo);
        if (!page) return 0;  // the jar stays as it was
        j->pageTable[pageNo] = page;
        __atomic_store_n(&j->pageCount, pages + 1, __ATOMIC_RELEASE);
        nextFree = index + 1;
    } else {
        nextFree = SlotAt(j, index)->link;
    }
    j->salt = (salt + 1) & kSaltMask;
    if (j->salt == 0) j->salt = 1;
    j->freeHead = nextFree;
    CookieSlot* s = SlotAt(j, index);
    if (info) MoveBlock(info, InfoOf(s), j->infoSize);
    s->salt = salt;
    // The link is the liveness mark that lock-free lookups test: set it last.
    __atomic_store_n(&s->link, -1, __ATOMIC_RELEASE);
    return salt << kCookieSaltShift | static_cast<uint32_t>(index);
}

extern "C" int32_t MCDisposeCookie(CookieJar jar, uint32_t cookie, void* infoOut) {
    if (!jar) return 1;
    CookieJarRec* j = *jar;
    ThMutexGuard lock(j->mutex);
    CookieSlot* s = LiveSlot(jar, cookie);
    if (!s) return 1;
    if (infoOut) MoveBlock(InfoOf(s), infoOut, j->infoSize);
    s->salt = 0;
    s->link = j->freeHead;
    ClearMem(InfoOf(s), j->infoSize);
    j->freeHead = static_cast<int32_t>(cookie & kCookieIndexMask);
    return 0;
}

// The lookup is repeated under the lock, so that a cookie disposed by
// another thread meanwhile is not written into its freed slot.
extern "C" int32_t MCSetCookieInfo(CookieJar jar, uint32_t cookie, const void* info) {
    if (!LiveSlot(jar, cookie)) return 1;
    CookieJarRec* j = *jar;
    ThMutexGuard lock(j->mutex);
    CookieSlot* s = LiveSlot(jar, cookie);
    if (!s) return 1;
    if (info) {
        MoveBlock(info, InfoOf(s), j->infoSize);
    } else {
        ClearMem(InfoOf(s), j->infoSize);
    }
    return 0;
}

extern "C" int32_t MCGetCookieInfo(CookieJar jar, uint32_t cookie, void* infoOut) {
    CookieSlot* s = LiveSlot(jar, cookie);
    if (!s) return 1;
    CookieJarRec* j = *jar;
    if (j->infoSize == 4) {
        // One word: read without the lock, then make sure it was still live.
        uint32_t word = __atomic_load_n(reinterpret_cast<uint32_t*>(InfoOf(s)), __ATOMIC_ACQUIRE);
        bool live = LiveSlot(jar, cookie) == s;
        if (infoOut) *static_cast<uint32_t*>(infoOut) = live ? word : 0;
        return live ? 0 : 1;
    }
    ThMutexGuard lock(j->mutex);
    s = LiveSlot(jar, cookie);
    if (!s) return 1;
    if (infoOut) MoveBlock(InfoOf(s), infoOut, j->infoSize);
    return 0;
}

extern "C" int32_t MCGetCookieInfoPtr(CookieJar jar, uint32_t cookie, void** out) {
    CookieSlot* s = LiveSlot(jar, cookie);
    if (out) *out = s ? InfoOf(s) : nullptr;
    return s ? 0 : 1;
}

extern "C" MgErr MCGetCookieList(CookieJar jar, UHandle* list) {
    if (!list) return mgArgErr;
    CookieJarRec* j = jar ? *jar : nullptr;
    ThMutexGuard lock(j ? j->mutex : nullptr);
    int32_t count = 0;
    int32_t pages = j ? j->pageCount : 0;
    for (int32_t index = 0; index < pages * kCookiePageSlots; ++index) {
        if (SlotAt(j, index)->link == -1) ++count;
    }
    int32_t size = 4 + 4 * count;
    if (*list) {
        MgErr err = AZSetHandleSize(*list, size);
        if (err != noErr) return err;
    } else {
        *list = AZNewHandle(size);
        if (!*list) return mFullErr;
    }
    int32_t* out = reinterpret_cast<int32_t*>(**list);
    out[0] = count;
    int32_t n = 1;
    for (int32_t index = 0; index < pages * kCookiePageSlots; ++index) {
        CookieSlot* s = SlotAt(j, index);
        if (s->link == -1) out[n++] = static_cast<int32_t>(s->salt << kCookieSaltShift | static_cast<uint32_t>(index));
    }
    return noErr;
}

extern "C" Bool32 MCIsACookie(CookieJar jar, uint32_t cookie) { return LiveSlot(jar, cookie) != nullptr; }

extern "C" int32_t MCJarSize(CookieJar jar, int32_t* count) {
    if (!jar) {
        if (count) *count = 0;
        return 1;
    }
    if (!count) return 1;
    CookieJarRec* j = *jar;
    ThMutexGuard lock(j->mutex);
    for (int32_t index = 0; index < j->pageCount * kCookiePageSlots; ++index) {
        if (SlotAt(j, index)->link == -1) ++*count;
    }
    return 0;
}

extern "C" int32_t MCCookieIndex(CookieJar jar, uint32_t cookie) {
    return LiveSlot(jar, cookie) ? static_cast<int32_t>(cookie & kCookieIndexMask) : -1;
}
