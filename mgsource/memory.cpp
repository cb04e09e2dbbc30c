// Memory zones, handles and pointers. Both zones sit on the C heap (reached
// through a replaceable allocator); what they add is the master-pointer
// indirection with a header in front of the data, validity checks, counters,
// optional consistency checking, the leak report at shutdown and the record
// of the first out-of-memory event. Nothing here waits for memory: a failed
// allocation fails at once.
#include "mgsource/memory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mgsource/diag.h"
#include "mgsource/enginecalls.h"
#include "mgsource/threads.h"

static_assert(sizeof(void*) == 4, "master pointers and back links are 32-bit addresses");

namespace {

const char kSrc[] = "memory";

struct MemZone {
    MasterPtrBlock* blocks;
    MasterPtrBlock* recent[2];  // where the validity check last found a handle
    uint32_t freeList;          // first free master pointer, 0 = none
    MemFullProc fullProc;       // recorded only; the allocators never call it
    int32_t blockCount;
    int32_t freeCount;
    int32_t headerSize;
    MemCounters counters;
    int32_t index;  // of the zone's reserve in a thread's book: 0 DS, 1 AZ
};

constexpr int32_t kAZHeaderSize = 16;
constexpr int32_t kDSHeaderSize = 12;
constexpr int32_t kDSIndex = 0;  // of the zone's reserve in a thread's book
constexpr int32_t kAZIndex = 1;
constexpr uint32_t kBlockSpan = 4 * kMasterPtrsPerBlock;  // B < h <= B + 40000

MemZone* gAZ = nullptr;
MemZone* gDS = nullptr;
int32_t gStarted = 0;
int32_t gChecking = 0;
int32_t gHighWater = 0;
int32_t gIdleRequest = 0;
int32_t gAZCheckRunning = 0;
uint32_t gRecentPick = 0;  // which recent-block entry a list hit replaces, shared by both zones
// Header + data of every live handle, both zones, with the threads' books
// (see AddLocked for its unsigned words).
uint32_t gAllocated = 0;
ThMutex* gMemMutex = nullptr;
MemFullRecord gFull = {0, 0, 0, nullptr};
uint32_t gEpoch = 0;  // counts start-ups and shutdowns: a thread's reserves belong to one start-up
uint32_t gReserveEpoch = 0;  // gEpoch while reserves may be used (started, checking off), else 0

const uint8_t kFullText[] = "\055Not enough memory to complete this operation.";
static_assert(sizeof(kFullText) == 0x2D + 2);

// ---- the C heap ----

MemAllocator gHeap = {malloc, realloc, free};

void* HeapAlloc(size_t n) { return __atomic_load_n(&gHeap.alloc, __ATOMIC_RELAXED)(n); }
void* HeapRealloc(void* p, size_t n) { return __atomic_load_n(&gHeap.realloc, __ATOMIC_RELAXED)(p, n); }
void HeapFree(void* p) { __atomic_load_n(&gHeap.free, __ATOMIC_RELAXED)(p); }

// The allocated total and the handle counters change only under the memory
// mutex, where handles are booked anyway: a plain load and store there is an
// atomic update without another locked instruction, and readers load them
// atomically without the mutex. Only the pointer counter, bumped outside the
// mutex, takes a locked add (when the thread's book cannot take it).
inline void AddLocked(int32_t* field, int32_t delta) {
    __atomic_store_n(field, __atomic_load_n(field, __ATOMIC_RELAXED) + delta, __ATOMIC_RELAXED);
}
// The allocated total and its parts in the threads' books wrap in 32 bits:
// the live handles never take more than the 4 GiB of the address space, so
// the sum of the parts read as unsigned is the total itself. (A signed word
// overflowed once more than 2 GiB was live.)
inline void AddLocked(uint32_t* field, int32_t delta) {
    __atomic_store_n(field, __atomic_load_n(field, __ATOMIC_RELAXED) + static_cast<uint32_t>(delta),
                     __ATOMIC_RELAXED);
}
inline bool Checking() { return __atomic_load_n(&gChecking, __ATOMIC_RELAXED) != 0; }
void UpdateReserveEpoch();

inline uint32_t Addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
inline uint32_t* Word(uint32_t address) { return reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(address)); }

// ---- validity ----

inline bool BlockHolds(const MasterPtrBlock* b, uint32_t h) {
    uint32_t base = Addr(b);
    // Only the master-pointer words themselves: an address between two of
    // them would read half of each.
    return h > base && h - base <= kBlockSpan && (h - base) % 4 == 0;
}

// No lock: the block list only grows at its head, and a handle must not be
// disposed by one thread while another uses it.
// The block list from its head; a hit becomes a recent block.
bool ListHolds(MemZone* z, uint32_t a) {
    for (MasterPtrBlock* b = __atomic_load_n(&z->blocks, __ATOMIC_ACQUIRE); b;
         b = reinterpret_cast<MasterPtrBlock*>(static_cast<uintptr_t>(b->next))) {
        if (BlockHolds(b, a)) {
            uint32_t pick = __atomic_fetch_add(&gRecentPick, 1, __ATOMIC_RELAXED) % 2;
            __atomic_store_n(&z->recent[pick], b, __ATOMIC_RELAXED);
            return true;
        }
    }
    return false;
}

inline bool RecentHolds(MemZone* z, int32_t i, uint32_t a) {
    MasterPtrBlock* b = __atomic_load_n(&z->recent[i], __ATOMIC_RELAXED);
    return b && BlockHolds(b, a);
}

inline bool ZoneHasHandle(MemZone* z, UHandle h) {
    if (!z || !h) return false;
    uint32_t a = Addr(h);
    if (!RecentHolds(z, 0, a) && !RecentHolds(z, 1, a) && !ListHolds(z, a)) return false;
    uint32_t mp = __atomic_load_n(Word(a), __ATOMIC_RELAXED);
    return mp != 0 && (mp & 1) == 0;
}

inline uint8_t* BlockOf(MemZone* z, UHandle h) { return *h - z->headerSize; }
inline int32_t SizeOf(MemZone* z, UHandle h) { return reinterpret_cast<int32_t*>(BlockOf(z, h))[0]; }

void ReportBadHandle(int32_t line) { DBMgErr(kSrc, line, mZoneErr, "invalid handle", kEmptyCtx); }

// ---- each thread's reserve of master pointers ----
//
// Taking a master pointer from the zone's list and giving it back cost two
// locked instructions each under the memory mutex, as much as the C heap's
// own work for a small block. So each thread keeps the master pointers it
// disposed of in a short list of its own, linked like the zone's free list,
// and takes new ones from it first; the allocated total and the handle
// counter of such a take or return are booked in counters of the thread's
// own, which the readers of the totals add up. For one thread the reserve
// in front of the zone's list is exactly the zone's last-in first-out list:
// a full reserve goes as a whole to the front of the zone's list, and a
// thread that ends gives its reserves back the same way. While memory
// checking is on nothing goes through a reserve, so the checks see every
// change of the zone's list.

constexpr int32_t kReserveMax = 64;

struct Reserve {
    uint32_t head;  // first master pointer, 0 = empty; the last one holds 1
    uint32_t tail;  // last master pointer
    int32_t count;
    int32_t created;   // handles created from the reserve, not yet in the zone's counter
    int32_t pointers;  // pointers created, not yet in the zone's counter
};

struct ThreadBook {
    uint32_t epoch;  // the start-up the reserves belong to; 0 = not in the list of books
    Reserve zones[2];
    uint32_t allocated;  // change of the allocated total not yet in gAllocated
    ThreadBook* next;
    ThreadBook* prev;
};

thread_local ThreadBook tBook;

// The list of books; its lock comes after the memory mutex. A plain spin
// lock that is always there, since threads may end after shutdown.
ThreadBook* gBooks = nullptr;
int32_t gBooksLock = 0;

class BooksGuard {
  public:
    BooksGuard() {
        while (__atomic_exchange_n(&gBooksLock, 1, __ATOMIC_ACQUIRE)) Sleep(0);
    }
    ~BooksGuard() { __atomic_store_n(&gBooksLock, 0, __ATOMIC_RELEASE); }
    BooksGuard(const BooksGuard&) = delete;
    BooksGuard& operator=(const BooksGuard&) = delete;
};

// A book's fields are written by its thread alone and read by the others.
inline void AddOwn(int32_t* field, int32_t delta) { AddLocked(field, delta); }
inline void AddOwn(uint32_t* field, int32_t delta) { AddLocked(field, delta); }
inline int32_t ReadOwn(const int32_t* field) { return __atomic_load_n(field, __ATOMIC_RELAXED); }
inline uint32_t ReadOwn(const uint32_t* field) { return __atomic_load_n(field, __ATOMIC_RELAXED); }
inline uint32_t Epoch() { return __atomic_load_n(&gEpoch, __ATOMIC_ACQUIRE); }
inline uint32_t ReserveEpoch() { return __atomic_load_n(&gReserveEpoch, __ATOMIC_ACQUIRE); }

// Reserves are used while memory is started and checking is off; so one
// word tells the fast paths both.
void UpdateReserveEpoch() {
    bool use = __atomic_load_n(&gStarted, __ATOMIC_ACQUIRE) && gMemMutex && !Checking();
    __atomic_store_n(&gReserveEpoch, use ? Epoch() : 0, __ATOMIC_RELEASE);
}

// The zone's share of every current book: the caller holds the books lock.
int32_t BooksSum(int32_t zone, int32_t Reserve::*field) {
    int32_t sum = 0;
    uint32_t now = Epoch();
    for (ThreadBook* b = gBooks; b; b = b->next)
        if (__atomic_load_n(&b->epoch, __ATOMIC_RELAXED) == now) sum += ReadOwn(&(b->zones[zone].*field));
    return sum;
}

// Puts a whole reserve in front of the zone's free list; the caller holds
// the memory mutex.
void SpillReserve(MemZone* z, Reserve* r) {
    if (r->count == 0) return;
    *Word(r->tail) = z->freeList | 1;
    z->freeList = r->head;
    z->freeCount += r->count;
    r->head = r->tail = 0;
    __atomic_store_n(&r->count, 0, __ATOMIC_RELAXED);
}

// The calling thread's reserve goes to the front of the zone's list before
// anything takes from, gives to or checks that list, so that for one thread
// the order stays the zone's own. The caller holds the memory mutex.
void SpillOwnReserve(MemZone* z) {
    ThreadBook* b = &tBook;
    if (b->epoch == Epoch()) SpillReserve(z, &b->zones[z->index]);
}

// Gives a book's reserves and counts back to the zones and takes it out of
// the list, when its thread ends.
void CloseBook(ThreadBook* b) {
    if (!b->epoch) return;
    ThMutexGuard g(MemStarted() ? gMemMutex : nullptr);
    BooksGuard books;
    if (b->epoch == Epoch() && MemStarted()) {
        MemZone* zones[2] = {gDS, gAZ};
        for (int32_t i = 0; i < 2; ++i) {
            SpillReserve(zones[i], &b->zones[i]);
            AddLocked(&zones[i]->counters.handlesCreated, b->zones[i].created);
            __atomic_add_fetch(&zones[i]->counters.pointersCreated, b->zones[i].pointers, __ATOMIC_RELAXED);
        }
    }
    AddLocked(&gAllocated, static_cast<int32_t>(b->allocated));
    b->allocated = 0;
    if (b->prev)
        b->prev->next = b->next;
    else
        gBooks = b->next;
    if (b->next) b->next->prev = b->prev;
    memset(b, 0, sizeof *b);
}

struct BookCloser {
    bool armed = false;
    ~BookCloser() {
        if (armed) CloseBook(&tBook);
    }
};
thread_local BookCloser tBookCloser;

// The calling thread's book, opened for the current start-up; null while
// memory is not started or checking is on.
ThreadBook* OpenBook() {
    ThreadBook* b = &tBook;
    uint32_t now = ReserveEpoch();
    if (now == 0) return nullptr;
    if (b->epoch == now) return b;
    BooksGuard books;
    if (!b->epoch) {
        tBookCloser.armed = true;
        b->next = gBooks;
        b->prev = nullptr;
        if (gBooks) gBooks->prev = b;
        gBooks = b;
    }
    // Reserves of an earlier start-up name blocks that are gone.
    for (Reserve& r : b->zones) r = Reserve{0, 0, 0, 0, 0};
    __atomic_store_n(&b->epoch, now, __ATOMIC_RELAXED);
    return b;
}

// A master pointer from the thread's reserve of zone `index`, with the
// handle of `bytes` booked; null when the reserve is empty or not to be used.
inline uint32_t* TakeFromReserve(int32_t index, int32_t bytes) {
    ThreadBook* b = &tBook;
    if (b->epoch != ReserveEpoch()) return nullptr;  // an empty book has nothing to give
    Reserve& r = b->zones[index];
    if (r.count == 0) return nullptr;
    uint32_t* mp = Word(r.head);
    r.head = *mp & ~1u;
    AddOwn(&r.count, -1);
    AddOwn(&r.created, 1);
    AddOwn(&b->allocated, bytes);
    *mp = 0;
    return mp;
}

void SpillFullReserve(MemZone* z, Reserve* r) {
    ThMutexGuard g(gMemMutex);
    SpillReserve(z, r);
}

// Puts a disposed handle's master pointer on the thread's reserve; false
// when it must go to the zone's list.
inline bool GiveToReserve(MemZone* z, int32_t index, uint32_t* mp, int32_t bytes) {
    ThreadBook* b = &tBook;
    uint32_t now = ReserveEpoch();
    if (now == 0 || b->epoch != now) b = OpenBook();
    if (!b) return false;
    Reserve& r = b->zones[index];
    if (r.count == kReserveMax) SpillFullReserve(z, &r);
    *mp = r.count ? r.head | 1 : 1;
    if (r.count == 0) r.tail = Addr(mp);
    r.head = Addr(mp);
    AddOwn(&r.count, 1);
    AddOwn(&b->allocated, -bytes);
    return true;
}

// A new pointer in the zone's counter: in the thread's book when it can
// be opened, else by a locked add.
inline void CountPointer(MemZone* z) {
    ThreadBook* b = &tBook;
    uint32_t now = ReserveEpoch();
    if (now == 0 || b->epoch != now) b = OpenBook();
    if (b)
        AddOwn(&b->zones[z->index].pointers, 1);
    else
        __atomic_add_fetch(&z->counters.pointersCreated, 1, __ATOMIC_RELAXED);
}

// ---- master pointers ----

const MasterPtrBlock* BlockHolding(const MemZone* z, uint32_t a) {
    for (const MasterPtrBlock* b = z->blocks; b; b = reinterpret_cast<MasterPtrBlock*>(static_cast<uintptr_t>(b->next)))
        if (BlockHolds(b, a)) return b;
    return nullptr;
}

// Free-list check, run under the memory mutex; the text of what it found
// (or null) is reported by the caller once the mutex is released, since a
// report may itself allocate.
const char* FreeListProblem(MemZone* z) {
    if (z->freeCount < 0) return "memory zone: negative free count";
    uint32_t next = z->freeList;
    const MasterPtrBlock* in = nullptr;  // links mostly stay in one block
    for (int32_t i = 0; i < z->freeCount; ++i) {
        if (next == 0) return "memory zone: free list ends early";
        // A broken link is reported, not followed.
        if (!in || !BlockHolds(in, next)) in = BlockHolding(z, next);
        if (!in) return "memory zone: free list leaves the zone";
        uint32_t v = *Word(next);
        if ((v & 1) == 0) return "memory zone: used master pointer in the free list";
        next = v & ~1u;
    }
    if (next != 0) return "memory zone: free list goes on past its count";
    return nullptr;
}

void ReportProblem(const char* problem, int32_t line) {
    if (problem) DBAssert(kSrc, line, problem, kEmptyCtx);
}

// New pointer in a zone's counters: malloc(max(size, 1)).
[[gnu::always_inline]] inline void* NewPtr(MemZone* z, int32_t size, bool clear) {
    size_t n = size > 1 ? static_cast<size_t>(size) : 1;
    void* p = HeapAlloc(n);
    if (!p) {
        MemNoteFull(static_cast<uint32_t>(size), 0);
        return nullptr;
    }
    if (clear) memset(p, 0, n);
    if (z) CountPointer(z);
    return p;
}

// Chains the new block's entries in ascending order in front of the old
// free list and puts the block at the head of the list. Under the mutex
// (or before the zone is shared).
void LinkBlock(MemZone* z, MasterPtrBlock* b) {
    for (int32_t i = 0; i < kMasterPtrsPerBlock - 1; ++i) b->masterPtrs[i] = Addr(&b->masterPtrs[i + 1]) | 1;
    b->masterPtrs[kMasterPtrsPerBlock - 1] = z->freeList | 1;
    z->freeList = Addr(&b->masterPtrs[0]);
    z->freeCount += kMasterPtrsPerBlock;
    b->next = Addr(z->blocks);
    __atomic_store_n(&z->blocks, b, __ATOMIC_RELEASE);
    ++z->blockCount;
}

bool AddBlock(MemZone* z) {
    auto* b = static_cast<MasterPtrBlock*>(NewPtr(z, sizeof(MasterPtrBlock), false));
    if (!b) return false;
    LinkBlock(z, b);
    return true;
}

// Takes a master pointer and books the new handle of `bytes` (header and
// data) in one stay under the memory mutex. Null when no block of master
// pointers could be added.
uint32_t* TakeMasterPtr(MemZone* z, int32_t bytes) {
    const char* before = nullptr;
    const char* after = nullptr;
    uint32_t* mp = nullptr;
    {
        ThMutexGuard g(gMemMutex);
        SpillOwnReserve(z);
        if (Checking()) before = FreeListProblem(z);
        if (z->freeList != 0 || AddBlock(z)) {
            mp = Word(z->freeList);
            z->freeList = *mp & ~1u;
            --z->freeCount;
            if (Checking()) after = FreeListProblem(z);
            *mp = 0;
            AddLocked(&gAllocated, bytes);
            AddLocked(&z->counters.handlesCreated, 1);
        }
    }
    ReportProblem(before, __LINE__);
    ReportProblem(after, __LINE__);
    return mp;
}

// ---- handles ----

// The data block is allocated before the master pointer is taken, so that
// taking it (from the thread's reserve, or in one stay under the mutex)
// also books the total and the counter. The zone's header size and index
// come as constants, for the compiler to fold at each entry point.
[[gnu::always_inline]] inline UHandle NewHandle(MemZone* z, int32_t headerSize, int32_t index, int32_t size,
                                                bool clear) {
    if (!z || size < 0) return nullptr;
    // A size whose header does not fit in the i32 total is out of memory too.
    int32_t bytes = size <= INT32_MAX - headerSize ? headerSize + size : -1;
    auto* block = bytes < 0 ? nullptr : static_cast<uint8_t*>(HeapAlloc(static_cast<uint32_t>(bytes)));
    if (!block) {
        MemNoteFull(static_cast<uint32_t>(size), 0);
        return nullptr;
    }
    uint32_t* mp = TakeFromReserve(index, bytes);
    if (!mp) mp = TakeMasterPtr(z, bytes);
    if (!mp) {
        HeapFree(block);
        return nullptr;
    }
    auto* hdr = reinterpret_cast<uint32_t*>(block);
    hdr[0] = static_cast<uint32_t>(size);
    hdr[1] = 0;
    hdr[2] = headerSize == kAZHeaderSize ? Addr(mp) : 0;  // the AZ back link
    if (headerSize == kAZHeaderSize) hdr[3] = 0;
    uint8_t* data = block + headerSize;
    if (clear) memset(data, 0, static_cast<size_t>(size));
    __atomic_store_n(mp, Addr(data), __ATOMIC_RELEASE);
    return reinterpret_cast<UHandle>(mp);
}

// The handle is known to be valid. Frees the data block; the master pointer
// goes back on the thread's reserve, or else (and always with toZone) on the
// zone's free list.
[[gnu::always_inline]] inline void FreeHandle(MemZone* z, int32_t headerSize, int32_t index, UHandle h,
                                              bool toZone) {
    uint8_t* block = *h - headerSize;
    int32_t bytes = headerSize + reinterpret_cast<int32_t*>(block)[0];
    HeapFree(block);
    auto* mp = reinterpret_cast<uint32_t*>(h);
    if (!toZone && GiveToReserve(z, index, mp, bytes)) return;
    ThMutexGuard g(gMemMutex);
    SpillOwnReserve(z);
    AddLocked(&gAllocated, -bytes);
    *mp = z->freeList | 1;
    z->freeList = Addr(mp);
    ++z->freeCount;
}

[[gnu::always_inline]] inline MgErr DisposeHandle(MemZone* z, int32_t headerSize, int32_t index, UHandle h,
                                                  int32_t line) {
    if (!h) return noErr;
    if (!ZoneHasHandle(z, h)) {
        ReportBadHandle(line);
        return mZoneErr;
    }
    FreeHandle(z, headerSize, index, h, false);
    return noErr;
}

// The handle is known to be valid and the size not negative.
MgErr Resize(MemZone* z, UHandle h, int32_t size, bool clear) {
    uint8_t* block = BlockOf(z, h);
    int32_t old = reinterpret_cast<int32_t*>(block)[0];
    if (old == size) {
        ThMutexGuard g(gMemMutex);
        AddLocked(&z->counters.resizes, 1);
        return noErr;
    }
    size_t total = static_cast<size_t>(z->headerSize) + static_cast<uint32_t>(size);
    auto* nb = size <= INT32_MAX - z->headerSize ? static_cast<uint8_t*>(HeapRealloc(block, total)) : nullptr;
    {
        ThMutexGuard g(gMemMutex);
        // A failed reallocation did not return the old block either.
        if (nb != block) AddLocked(&z->counters.moves, 1);
        if (nb) AddLocked(&gAllocated, size - old);
        AddLocked(&z->counters.resizes, 1);
    }
    if (!nb) {
        MemNoteFull(static_cast<uint32_t>(total), 0);
        return mFullErr;
    }
    uint8_t* data = nb + z->headerSize;
    if (clear && size > old) memset(data + old, 0, static_cast<size_t>(size - old));
    *h = data;
    reinterpret_cast<int32_t*>(nb)[0] = size;
    return noErr;
}

MgErr DSSetSize(UHandle h, int32_t size, bool clear, int32_t line) {
    if (!ZoneHasHandle(gDS, h)) {
        ReportBadHandle(line);
        return mZoneErr;
    }
    if (size < 0) return mgArgErr;
    int32_t old = SizeOf(gDS, h);
    if (size == old) return noErr;
    if (size < old && __atomic_load_n(&gHighWater, __ATOMIC_RELAXED)) return noErr;
    return Resize(gDS, h, size, clear);
}

MgErr AZSetSize(UHandle h, int32_t size, int32_t line) {
    if (size < 0) return mgArgErr;
    if (!ZoneHasHandle(gAZ, h)) {
        ReportBadHandle(line);
        return mZoneErr;
    }
    return Resize(gAZ, h, size, false);
}

int32_t GetSize(MemZone* z, UHandle h, int32_t line) {
    if (!ZoneHasHandle(z, h)) {
        ReportBadHandle(line);
        return -1;
    }
    return SizeOf(z, h);
}

// ---- the families built on new, resize and dispose ----

// The zone's entry points, so the copy and append helpers serve both zones.
struct ZoneOps {
    UHandle (*newHandle)(int32_t);
    MgErr (*setSize)(UHandle, int32_t);
    int32_t (*getSize)(UHandle);
    MgErr (*dispose)(UHandle);
};
const ZoneOps kDSOps = {DSNewHandle, DSSetHandleSize, DSGetHandleSize, DSDisposeHandle};
const ZoneOps kAZOps = {AZNewHandle, AZSetHandleSize, AZGetHandleSize, AZDisposeHandle};

MgErr CopyPtrToHandle(const ZoneOps& ops, UHandle* var, const void* p, int32_t n) {
    if (!var || n < 0 || (!p && n > 0)) return mgArgErr;
    if (!*var) {
        UHandle h = ops.newHandle(n);
        if (!h) return mFullErr;
        *var = h;
    } else {
        MgErr err = ops.setSize(*var, n);
        if (err) return err;
    }
    MoveBlock(p, **var, n);
    return noErr;
}

MgErr CopyHandle(const ZoneOps& ops, UHandle* dst, UHandle src) {
    if (!dst) return mgArgErr;
    if (!src) {
        MgErr err = ops.dispose(*dst);
        *dst = nullptr;
        return err;
    }
    int32_t n = ops.getSize(src);
    if (n < 0) return mZoneErr;
    return CopyPtrToHandle(ops, dst, *src, n);
}

MgErr HandToHand(const ZoneOps& ops, UHandle* h) {
    if (!h) return mgArgErr;
    UHandle copy = nullptr;
    MgErr err = CopyHandle(ops, &copy, *h);
    if (!err) *h = copy;
    return err;
}

MgErr NewHandleFromPtr(const ZoneOps& ops, const void* p, UHandle* out, int32_t n) {
    if (!out) return mgArgErr;
    *out = nullptr;
    if (n < 0 || (!p && n > 0)) return mgArgErr;
    UHandle h = ops.newHandle(n);
    if (!h) return mFullErr;
    MoveBlock(p, *h, n);
    *out = h;
    return noErr;
}

MgErr SetHandleFromPtr(const ZoneOps& ops, const void* p, UHandle h, int32_t n) {
    if (!h || n < 0 || (!p && n > 0)) return mgArgErr;
    MgErr err = ops.setSize(h, n);
    if (err) return err;
    MoveBlock(p, *h, n);
    return noErr;
}

MgErr AppendPtr(const ZoneOps& ops, const void* p, UHandle h, int32_t n) {
    if (!h || n < 0 || (!p && n > 0)) return mgArgErr;
    int32_t old = ops.getSize(h);
    if (old < 0) return mZoneErr;
    if (static_cast<int64_t>(old) + n > INT32_MAX) return mFullErr;
    // Bytes taken from the handle itself are found again after it moves.
    uintptr_t from = reinterpret_cast<uintptr_t>(p), base = reinterpret_cast<uintptr_t>(*h);
    bool own = from >= base && from < base + static_cast<uint32_t>(old);
    MgErr err = ops.setSize(h, old + n);
    if (err) return err;
    MoveBlock(own ? *h + (from - base) : p, *h + old, n);
    return noErr;
}

MgErr AppendHandle(const ZoneOps& ops, UHandle src, UHandle dst) {
    if (!src || !dst) return mgArgErr;
    int32_t n = ops.getSize(src);
    if (n < 0) return mZoneErr;
    return AppendPtr(ops, *src, dst, n);  // src may be dst: its bytes are found again after the resize
}

MgErr SetHSzOrNew(UHandle* var, int32_t size, bool clear) {
    if (!var) return mgArgErr;
    if (*var) return clear ? DSSetHSzClr(*var, size) : DSSetHandleSize(*var, size);
    if (size < 0) return mgArgErr;
    UHandle h = clear ? DSNewHClr(size) : DSNewHandle(size);
    if (!h) return mFullErr;
    *var = h;
    return noErr;
}

// ---- checks and statistics ----

// Zone check: the free-list check, then the block list against its count.
MgErr ZoneCheck(MemZone* z, int32_t print, MemStats* st) {
    if (!z) return mZoneErr;
    const char* listProblem = nullptr;
    const char* blockProblem = nullptr;
    {
        ThMutexGuard g(gMemMutex);
        SpillOwnReserve(z);
        listProblem = FreeListProblem(z);
        int32_t n = 0;
        for (MasterPtrBlock* b = z->blocks; b; b = reinterpret_cast<MasterPtrBlock*>(static_cast<uintptr_t>(b->next))) {
            if (++n > z->blockCount) {
                blockProblem = "memory zone: more blocks than its count";
                break;
            }
        }
        if (!blockProblem && n != z->blockCount) blockProblem = "memory zone: fewer blocks than its count";
    }
    ReportProblem(listProblem, __LINE__);
    ReportProblem(blockProblem, __LINE__);
    if (blockProblem) return mgCorrupt;
    if (st) {
        memset(st, 0, sizeof *st);
        int64_t total = MemAllocatedTotal();
        st->allocTotal = total > INT32_MAX ? INT32_MAX : static_cast<int32_t>(total);
        if (print) {
            DBPrintf("Free: totSize %ld, maxSize %ld, nBlocks %ld", static_cast<long>(st->freeTotal),
                     static_cast<long>(st->freeLargest), static_cast<long>(st->freeBlocks));
            DBPrintf("Allocated: totSize %ld, maxSize %ld", static_cast<long>(st->allocTotal),
                     static_cast<long>(st->allocLargest));
            DBPrintf("    nPointers %ld, nUnlockedHdls %ld, nLockedHdls %ld", static_cast<long>(st->nPointers),
                     static_cast<long>(st->nUnlockedHdls), static_cast<long>(st->nLockedHdls));
        }
    }
    return noErr;
}

// Checking step of the AZ allocators while memory checking is on.
void RunCheckStep(const void* handle, const void* data) {
    if (handle && ((Addr(handle) & 3) || (Addr(data) & 3)))
        DBAssert(kSrc, __LINE__, "AZ handle not aligned", kEmptyCtx);
    if (!handle && data && (Addr(data) & 3)) DBAssert(kSrc, __LINE__, "AZ pointer not aligned", kEmptyCtx);
    AZHeapCheck(0);
}

inline void AZCheckStep(const void* handle, const void* data) {
    if (Checking()) RunCheckStep(handle, data);
}

void CopyCounters(MemZone* z, MemCounters* c) {
    if (!z || !c) return;
    ThMutexGuard g(gMemMutex);
    BooksGuard books;
    c->handlesCreated = z->counters.handlesCreated + BooksSum(z->index, &Reserve::created);
    c->pointersCreated =
        __atomic_load_n(&z->counters.pointersCreated, __ATOMIC_RELAXED) + BooksSum(z->index, &Reserve::pointers);
    c->resizes = z->counters.resizes;
    c->moves = z->counters.moves;
}

void SetCounters(MemZone* z, const MemCounters* c) {
    if (!z || !c) return;
    ThMutexGuard g(gMemMutex);
    BooksGuard books;
    __atomic_store_n(&z->counters.handlesCreated, c->handlesCreated - BooksSum(z->index, &Reserve::created),
                     __ATOMIC_RELAXED);
    __atomic_store_n(&z->counters.pointersCreated, c->pointersCreated - BooksSum(z->index, &Reserve::pointers),
                     __ATOMIC_RELAXED);
    __atomic_store_n(&z->counters.resizes, c->resizes, __ATOMIC_RELAXED);
    __atomic_store_n(&z->counters.moves, c->moves, __ATOMIC_RELAXED);
}

// ---- start-up and shutdown ----

MemZone* NewZone(int32_t headerSize, int32_t index, int32_t blocks) {
    auto* z = static_cast<MemZone*>(HeapAlloc(sizeof(MemZone)));
    if (!z) return nullptr;
    memset(z, 0, sizeof *z);
    z->headerSize = headerSize;
    z->index = index;
    for (int32_t i = 0; i < blocks; ++i) {
        if (!AddBlock(z)) return z;  // the caller sees the short count
    }
    return z;
}

// Disposes the zone's live handles, reporting each, then frees its blocks
// and its record.
void DestroyZone(MemZone* z, const char* name, long* handles, long* bytes) {
    if (!z) return;
    for (MasterPtrBlock* b = z->blocks; b; b = reinterpret_cast<MasterPtrBlock*>(static_cast<uintptr_t>(b->next))) {
        for (uint32_t& mp : b->masterPtrs) {
            if (mp == 0 || (mp & 1)) continue;
            auto h = reinterpret_cast<UHandle>(&mp);
            long size = SizeOf(z, h);
            printf("%s handle 0x%lx, size %ld still allocated.\n", name, static_cast<unsigned long>(Addr(h)), size);
            ++*handles;
            *bytes += size;
            FreeHandle(z, z->headerSize, z->index, h, true);
        }
    }
    MasterPtrBlock* b = z->blocks;
    while (b) {
        auto* next = reinterpret_cast<MasterPtrBlock*>(static_cast<uintptr_t>(b->next));
        HeapFree(b);
        b = next;
    }
    HeapFree(z);
}

}  // namespace

void MemSetAllocator(const MemAllocator* a) {
    MemAllocator next = a ? *a : MemAllocator{malloc, realloc, free};
    __atomic_store_n(&gHeap.alloc, next.alloc, __ATOMIC_RELAXED);
    __atomic_store_n(&gHeap.realloc, next.realloc, __ATOMIC_RELAXED);
    __atomic_store_n(&gHeap.free, next.free, __ATOMIC_RELAXED);
}

extern "C" {

// ---- data-space zone ----

UHandle DSNewHandle(int32_t size) { return NewHandle(gDS, kDSHeaderSize, kDSIndex, size, false); }
UHandle DSNewHClr(int32_t size) { return NewHandle(gDS, kDSHeaderSize, kDSIndex, size, true); }
MgErr DSDisposeHandle(UHandle h) { return DisposeHandle(gDS, kDSHeaderSize, kDSIndex, h, __LINE__); }
int32_t DSGetHandleSize(UHandle h) { return GetSize(gDS, h, __LINE__); }
MgErr DSSetHandleSize(UHandle h, int32_t size) { return DSSetSize(h, size, false, __LINE__); }
MgErr DSSetHSzClr(UHandle h, int32_t size) { return DSSetSize(h, size, true, __LINE__); }

MgErr DSCopyHandle(UHandle* dst, UHandle src) {
    if (dst && src && src == *dst) DBAssert(kSrc, __LINE__, "DSCopyHandle onto itself", kEmptyCtx);
    return CopyHandle(kDSOps, dst, src);
}

MgErr DSHandToHand(UHandle* h) { return HandToHand(kDSOps, h); }

UHandle DSRecoverHandle(void* p) {
    if (!p)
        DBMgErr(kSrc, __LINE__, mZoneErr, "DSRecoverHandle of a null pointer", kEmptyCtx);
    else
        DBAssert(kSrc, __LINE__, "DSRecoverHandle: DS data has no back link", kEmptyCtx);
    return nullptr;
}

MgErr DSCheckHandle(UHandle h) { return ZoneHasHandle(gDS, h) ? noErr : mZoneErr; }
MgErr DSCheckPtr(void* p) { return p ? noErr : mZoneErr; }
UPtr DSNewPtr(int32_t size) { return AZNewPtr(size); }
UPtr DSNewPClr(int32_t size) { return AZNewPClr(size); }
MgErr DSDisposePtr(void* p) { return AZDisposePtr(p); }

MgErr DSHeapCheck(int32_t print) {
    MemStats st;
    MgErr err = ZoneCheck(gDS, print, print ? &st : nullptr);
    DSDisposePtr(DSNewPtr(2));
    return err;
}

MgErr DSMemStats(MemStats* st) { return ZoneCheck(gDS, 0, st); }
int32_t DSMaxMem(void) { return 0; }
MgErr DSSetHSzOrNew(UHandle* var, int32_t size) { return SetHSzOrNew(var, size, false); }
MgErr DSSetHSzClrOrNew(UHandle* var, int32_t size) { return SetHSzOrNew(var, size, true); }
MgErr DSCopyPtrToHandle(UHandle* var, const void* p, int32_t n) { return CopyPtrToHandle(kDSOps, var, p, n); }
MgErr DSNewHandleFromPtr(const void* p, UHandle* out, int32_t n) { return NewHandleFromPtr(kDSOps, p, out, n); }
MgErr DSSetHandleFromPtr(const void* p, UHandle h, int32_t n) { return SetHandleFromPtr(kDSOps, p, h, n); }
MgErr DSAppendPtr(const void* p, UHandle h, int32_t n) { return AppendPtr(kDSOps, p, h, n); }
MgErr DSAppendHandle(UHandle src, UHandle dst) { return AppendHandle(kDSOps, src, dst); }
void DSGetMemCounters(MemCounters* c) { CopyCounters(gDS, c); }
void DSSetMemCounters(const MemCounters* c) { SetCounters(gDS, c); }

// ---- application zone ----

UHandle AZNewHandle(int32_t size) {
    UHandle h = NewHandle(gAZ, kAZHeaderSize, kAZIndex, size, false);
    AZCheckStep(h, h ? *h : nullptr);
    return h;
}

UHandle AZNewHClr(int32_t size) {
    UHandle h = NewHandle(gAZ, kAZHeaderSize, kAZIndex, size, true);
    AZCheckStep(h, h ? *h : nullptr);
    return h;
}

MgErr AZDisposeHandle(UHandle h) { return DisposeHandle(gAZ, kAZHeaderSize, kAZIndex, h, __LINE__); }
int32_t AZGetHandleSize(UHandle h) { return GetSize(gAZ, h, __LINE__); }
MgErr AZSetHandleSize(UHandle h, int32_t size) { return AZSetSize(h, size, __LINE__); }

// Resizes, then clears what grew.
MgErr AZSetHSzClr(UHandle h, int32_t size) {
    if (size < 0) return mgArgErr;
    if (!ZoneHasHandle(gAZ, h)) {
        ReportBadHandle(__LINE__);
        return mZoneErr;
    }
    int32_t old = SizeOf(gAZ, h);
    MgErr err = Resize(gAZ, h, size, false);
    if (!err && size > old) ClearMem(*h + old, size - old);
    return err;
}

MgErr AZCopyHandle(UHandle* dst, UHandle src) { return CopyHandle(kAZOps, dst, src); }
MgErr AZHandToHand(UHandle* h) { return HandToHand(kAZOps, h); }

UHandle AZRecoverHandle(void* p) {
    if (!p) {
        DBMgErr(kSrc, __LINE__, mZoneErr, "AZRecoverHandle of a null pointer", kEmptyCtx);
        return nullptr;
    }
    auto* hdr = reinterpret_cast<AZHandleHeader*>(static_cast<uint8_t*>(p) - kAZHeaderSize);
    auto h = reinterpret_cast<UHandle>(static_cast<uintptr_t>(hdr->masterPtr));
    if (ZoneHasHandle(gAZ, h) && *h == p) return h;
    DBAssert(kSrc, __LINE__, "AZRecoverHandle: pointer is not the data of an AZ handle", kEmptyCtx);
    return nullptr;
}

MgErr AZCheckHandle(UHandle h) { return ZoneHasHandle(gAZ, h) ? noErr : mZoneErr; }
MgErr AZCheckPtr(void* p) { return p ? noErr : mZoneErr; }

UPtr AZNewPtr(int32_t size) {
    auto* p = static_cast<UPtr>(NewPtr(gAZ, size, false));
    AZCheckStep(nullptr, p);
    return p;
}

UPtr AZNewPClr(int32_t size) {
    auto* p = static_cast<UPtr>(NewPtr(gAZ, size, true));
    AZCheckStep(nullptr, p);
    return p;
}

MgErr AZDisposePtr(void* p) {
    if (!p) return mgArgErr;
    HeapFree(p);
    return noErr;
}

MgErr AZHeapCheck(int32_t print) {
    if (__atomic_exchange_n(&gAZCheckRunning, 1, __ATOMIC_ACQUIRE)) return noErr;
    MemStats st;
    MgErr err = ZoneCheck(gAZ, print, print ? &st : nullptr);
    AZDisposePtr(AZNewPtr(2));
    __atomic_store_n(&gAZCheckRunning, 0, __ATOMIC_RELEASE);
    return err;
}

MgErr AZMemStats(MemStats* st) { return ZoneCheck(gAZ, 0, st); }
int32_t AZMaxMem(void) { return 0; }

MgErr AZHLock(UHandle h) {
    if (!ZoneHasHandle(gAZ, h)) return mZoneErr;
    reinterpret_cast<AZHandleHeader*>(BlockOf(gAZ, h))->flags |= 1;
    return noErr;
}

MgErr AZHUnlock(UHandle h) {
    if (!ZoneHasHandle(gAZ, h)) return mZoneErr;
    reinterpret_cast<AZHandleHeader*>(BlockOf(gAZ, h))->flags &= ~1u;
    return noErr;
}

// Nothing is ever purged.
void AZHPurge(UHandle h) {
    if (!ZoneHasHandle(gAZ, h)) ReportBadHandle(__LINE__);
}

void AZHNoPurge(UHandle h) {
    if (!ZoneHasHandle(gAZ, h)) ReportBadHandle(__LINE__);
}

uint32_t AZHGetFlags(UHandle h) {
    if (!ZoneHasHandle(gAZ, h)) {
        ReportBadHandle(__LINE__);
        return 0;
    }
    return reinterpret_cast<AZHandleHeader*>(BlockOf(gAZ, h))->flags;
}

void AZHSetFlags(UHandle h, uint32_t flags) {
    if (!ZoneHasHandle(gAZ, h)) {
        ReportBadHandle(__LINE__);
        return;
    }
    reinterpret_cast<AZHandleHeader*>(BlockOf(gAZ, h))->flags = flags;
}

MgErr AZToDSHandle(UHandle* h) {
    if (!h || !ZoneHasHandle(gAZ, *h)) return mgArgErr;
    int32_t n = SizeOf(gAZ, *h);
    UHandle ds = DSNewHandle(n);
    if (!ds) return mFullErr;
    MoveBlock(**h, *ds, n);
    AZDisposeHandle(*h);
    *h = ds;
    return noErr;
}

MgErr AZCopyPtrToHandle(UHandle* var, const void* p, int32_t n) { return CopyPtrToHandle(kAZOps, var, p, n); }
MgErr AZNewHandleFromPtr(const void* p, UHandle* out, int32_t n) { return NewHandleFromPtr(kAZOps, p, out, n); }
MgErr AZSetHandleFromPtr(const void* p, UHandle h, int32_t n) { return SetHandleFromPtr(kAZOps, p, h, n); }
MgErr AZAppendPtr(const void* p, UHandle h, int32_t n) { return AppendPtr(kAZOps, p, h, n); }
MgErr AZAppendHandle(UHandle src, UHandle dst) { return AppendHandle(kAZOps, src, dst); }

void AZSetMemFullProc(MemFullProc proc) {
    if (gAZ) gAZ->fullProc = proc;
}

int32_t MemFullDetail(void) { return 0; }
void AZRequestIdleCheck(void) { __atomic_store_n(&gIdleRequest, 1, __ATOMIC_RELAXED); }
void AZGetMemCounters(MemCounters* c) { CopyCounters(gAZ, c); }
void AZSetMemCounters(const MemCounters* c) { SetCounters(gAZ, c); }

// ---- checking and the out-of-memory record ----

void MemCheckHeap(void) {
    for (int flip = 0; flip < 2; ++flip) {
        int32_t was = __atomic_fetch_xor(&gChecking, 1, __ATOMIC_RELAXED);
        UpdateReserveEpoch();
        printf("turning memory checking %s\n", was ? "on" : "off");
        fflush(stdout);
        if (flip == 0) {
            AZHeapCheck(1);
            DSHeapCheck(1);
        }
    }
}

int32_t MemNoteFull(uint32_t size, uint32_t detail) {
    ThMutexGuard g(gFull.mutex);
    if (gFull.size != 0) return 1;
    gFull.size = size;
    gFull.detail = detail;
    return 0;
}

Bool32 MemGetFull(MemFullRecord* out) {
    ThMutexGuard g(gFull.mutex);
    if (out) *out = MemFullRecord{gFull.detail, gFull.size, 0, nullptr};
    return gFull.size != 0;
}

void MemClearFull(void) {
    ThMutexGuard g(gFull.mutex);
    gFull.size = 0;
    gFull.detail = 0;
}

MgErr MemReportFull(int32_t index, uint32_t flags) {
    // The record is taken and cleared under its mutex, and shown after it
    // is released: showing may print, and printing may allocate.
    if ((flags & ~7u) || index < 0) {
        if (!MemGetFull(nullptr)) return noErr;
        // DBAssert reports a pending event itself, through here with (0, 7).
        DBAssert(kSrc, __LINE__, "MemReportFull: bad index or flags", kEmptyCtx);
    }
    {
        ThMutexGuard g(gFull.mutex);
        if (gFull.size == 0) return noErr;
        gFull.size = 0;
        gFull.detail = 0;
    }
    // No message list is ever set, so the built-in text is the one shown.
    ConstPStr text = kFullText;
    if (flags & 2) DBPrintf("%p", text);
    if (flags & 1) WAlert(text, 0);
    return noErr;
}

MgErr MemInit(void) {
    if (__atomic_load_n(&gStarted, __ATOMIC_ACQUIRE)) return noErr;
    __atomic_store_n(&gChecking, 0, __ATOMIC_RELAXED);
    __atomic_add_fetch(&gEpoch, 1, __ATOMIC_RELEASE);
    gAZ = NewZone(kAZHeaderSize, kAZIndex, 3);
    gDS = NewZone(kDSHeaderSize, kDSIndex, 1);
    if (!gAZ || !gDS || gAZ->blockCount != 3 || gDS->blockCount != 1) {
        long n = 0, b = 0;
        DestroyZone(gAZ, "AZ", &n, &b);
        DestroyZone(gDS, "DS", &n, &b);
        gAZ = gDS = nullptr;
        return mFullErr;
    }
    __atomic_store_n(&gStarted, 1, __ATOMIC_RELEASE);
    AZPreAlloc(1);
    MgErr err = ThMutexCreate(&gMemMutex, nullptr);
    if (!err) err = ThMutexCreate(&gFull.mutex, nullptr);
    UpdateReserveEpoch();
    return err;
}

void MemShutdown(void) {
    if (!__atomic_load_n(&gStarted, __ATOMIC_ACQUIRE)) return;
    long azHandles = 0, azBytes = 0, dsHandles = 0, dsBytes = 0;
    __atomic_store_n(&gReserveEpoch, 0, __ATOMIC_RELEASE);
    __atomic_add_fetch(&gEpoch, 1, __ATOMIC_RELEASE);  // no reserve is used again
    MemZone* az = gAZ;
    MemZone* ds = gDS;
    gAZ = gDS = nullptr;
    DestroyZone(az, "AZ", &azHandles, &azBytes);
    DestroyZone(ds, "DS", &dsHandles, &dsBytes);
    printf("Recovered %ld AZ Hdls for %ld bytes.\n", azHandles, azBytes);
    printf("Recovered %ld DS Hdls for %ld bytes.\n", dsHandles, dsBytes);
    fflush(stdout);
    ThMutex* m = gMemMutex;
    ThMutex* f = gFull.mutex;
    gMemMutex = nullptr;
    gFull.mutex = nullptr;
    ThMutexDestroy(m);
    ThMutexDestroy(f);
    __atomic_store_n(&gStarted, 0, __ATOMIC_RELEASE);
}

// ---- block primitives ----

// The odd byte goes first, then an odd 16-bit word, then the 32-bit words;
// copying backwards when the destination lies inside the source.
void MoveBlock(const void* src, void* dst, int32_t n) {
    if (n <= 0 || src == dst) return;
    auto* s = static_cast<const uint8_t*>(src);
    auto* d = static_cast<uint8_t*>(dst);
    size_t len = static_cast<size_t>(n);
    uintptr_t sa = reinterpret_cast<uintptr_t>(s), da = reinterpret_cast<uintptr_t>(d);
    if (sa <= da && da <= sa + len) {
        if (len & 1) {
            --len;
            d[len] = s[len];
        }
        if (len & 2) {
            len -= 2;
            uint16_t w;
            memcpy(&w, s + len, 2);
            memcpy(d + len, &w, 2);
        }
        // The rest is whole words below what was moved: memmove copies it
        // as the word loop would, from the top down.
        memmove(d, s, len);
    } else {
        size_t at = 0;
        if (len & 1) {
            d[0] = s[0];
            at = 1;
        }
        if ((len - at) & 2) {
            uint16_t w;
            memcpy(&w, s + at, 2);
            memcpy(d + at, &w, 2);
            at += 2;
        }
        memmove(d + at, s + at, len - at);
    }
}

void SwapBlock(void* a, void* b, int32_t n) {
    if (n <= 0 || a == b) return;
    auto* x = static_cast<uint8_t*>(a);
    auto* y = static_cast<uint8_t*>(b);
    size_t len = static_cast<size_t>(n);
    size_t at = 0;
    if (len & 1) {
        uint8_t t = x[0];
        x[0] = y[0];
        y[0] = t;
        at = 1;
    }
    if ((len - at) & 2) {
        uint16_t t, u;
        memcpy(&t, x + at, 2);
        memcpy(&u, y + at, 2);
        memcpy(x + at, &u, 2);
        memcpy(y + at, &t, 2);
        at += 2;
    }
    for (; at < len; at += 4) {
        uint32_t t, u;
        memcpy(&t, x + at, 4);
        memcpy(&u, y + at, 4);
        memcpy(x + at, &u, 4);
        memcpy(y + at, &t, 4);
    }
}

void ClearMem(void* p, int32_t n) {
    if (n > 0) memset(p, 0, static_cast<size_t>(n));
}

void MoveNonOverLapBlock(const void* src, void* dst, int32_t n) {
    auto* s = static_cast<const uint8_t*>(src);
    auto* d = static_cast<uint8_t*>(dst);
    for (int32_t i = 0; i < n; ++i) d[i] = s[i];
}

}  // extern "C"

Bool32 MemStarted() { return __atomic_load_n(&gStarted, __ATOMIC_ACQUIRE); }
void MemSetChecking(Bool32 on) {
    __atomic_store_n(&gChecking, on ? 1 : 0, __ATOMIC_RELAXED);
    UpdateReserveEpoch();
}
Bool32 MemChecking() { return Checking(); }
void MemSetHighWater(Bool32 on) { __atomic_store_n(&gHighWater, on ? 1 : 0, __ATOMIC_RELAXED); }

void MemIdleCheck() {
    if (!__atomic_load_n(&gIdleRequest, __ATOMIC_RELAXED)) return;
    if (Checking()) AZHeapCheck(1);
    __atomic_store_n(&gIdleRequest, 0, __ATOMIC_RELAXED);
}

int64_t MemAllocatedTotal() {
    BooksGuard books;
    uint32_t sum = __atomic_load_n(&gAllocated, __ATOMIC_RELAXED);
    for (ThreadBook* b = gBooks; b; b = b->next) sum += ReadOwn(&b->allocated);
    return sum;
}

int32_t MemZoneBlockCount(Bool32 az) {
    MemZone* z = az ? gAZ : gDS;
    if (!z) return 0;
    ThMutexGuard g(gMemMutex);
    return z->blockCount;
}

int32_t MemZoneFreeCount(Bool32 az) {
    MemZone* z = az ? gAZ : gDS;
    if (!z) return 0;
    ThMutexGuard g(gMemMutex);
    BooksGuard books;
    return z->freeCount + BooksSum(z->index, &Reserve::count);
}

void MemTestAdjustBlockCount(Bool32 az, int32_t delta) {
    MemZone* z = az ? gAZ : gDS;
    if (!z) return;
    ThMutexGuard g(gMemMutex);
    z->blockCount += delta;
}
