// Cookie jars: the salted 32-bit refnums by which VIs and remote clients
// name the engine's objects, each mapped to a small block of information.
#pragma once
#include "mgsource/mgtypes.h"

struct ThMutex;

// A cookie: bits 31-20 the salt (never 0 in a live cookie), bits 19-10 the
// page and bits 9-0 the slot within the page.
constexpr uint32_t kCookieSaltShift = 20;
constexpr uint32_t kCookieIndexMask = 0xFFFFF;
constexpr int32_t kCookiePageSlots = 1024;
constexpr int32_t kCookieMaxPages = 1024;
constexpr int32_t kCookieJarFull = kCookiePageSlots * kCookieMaxPages;  // free head of a full jar

// The block of a jar's handle; libraries hold jars and the layout is fixed.
struct CookieJarRec {
    ThMutex* mutex;     // "JarRights"; guards changes
    uint32_t salt;      // salt of the next cookie, 1-0xFFF
    int32_t pageCount;  // pages allocated, 1-1024
    int32_t infoSize;   // bytes of information per cookie
    int32_t slotSize;   // 8 + infoSize rounded up to 4
    int32_t freeHead;   // index of the first free slot
    uint8_t** pageTable;  // 1024 page pointers
};
static_assert(sizeof(CookieJarRec) == 28);
static_assert(offsetof(CookieJarRec, mutex) == 0 && offsetof(CookieJarRec, salt) == 4 &&
              offsetof(CookieJarRec, pageCount) == 8 && offsetof(CookieJarRec, infoSize) == 12 &&
              offsetof(CookieJarRec, slotSize) == 16 && offsetof(CookieJarRec, freeHead) == 20 &&
              offsetof(CookieJarRec, pageTable) == 24);
typedef CookieJarRec** CookieJar;

// A slot of a page; the information follows the two words.
struct CookieSlot {
    uint32_t salt;  // 0 while free
    int32_t link;   // next free slot while free, -1 while in use
};
static_assert(sizeof(CookieSlot) == 8);
static_assert(offsetof(CookieSlot, salt) == 0 && offsetof(CookieSlot, link) == 4);

extern "C" {
CookieJar MCNewBigJar(int32_t infoSize);
CookieJar MCNewJar(void);
MgErr MCDisposeJar(CookieJar jar);
uint32_t MCNewCookie(CookieJar jar, const void* info);
int32_t MCDisposeCookie(CookieJar jar, uint32_t cookie, void* infoOut);
int32_t MCSetCookieInfo(CookieJar jar, uint32_t cookie, const void* info);
int32_t MCGetCookieInfo(CookieJar jar, uint32_t cookie, void* infoOut);
int32_t MCGetCookieInfoPtr(CookieJar jar, uint32_t cookie, void** out);
MgErr MCGetCookieList(CookieJar jar, UHandle* list);
Bool32 MCIsACookie(CookieJar jar, uint32_t cookie);
int32_t MCJarSize(CookieJar jar, int32_t* count);
int32_t MCCookieIndex(CookieJar jar, uint32_t cookie);
}
