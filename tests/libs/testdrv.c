/* A device driver for the device manager's tests and benchmark: an i386
   library whose code header leads to an entry table of open, request, prod
   and close. The caller steers each request through the parameter block's
   own fields: how many prods it takes to finish, its final result,
   whether the prod that finishes it keeps quiet about it, and whether the
   request routine holds the caller inside until the caller lets it go.

   Built in variants: TESTDRV_VARIANT 1 has an initialisation routine that
   fails, 2 a code header without the driver magic.

   Units: open fails for unit 0xBAD; close fails for unit 77 and answers
   0x10000 (zero low half: success) for unit 78. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifndef TESTDRV_VARIANT
#define TESTDRV_VARIANT 0
#endif

#define EXPORT __attribute__((visibility("default")))

enum { kInProgress = 1, kBadBlock = 0x7EEE, kQuiet = 1, kHold = 2, kHeld = 4, kMaxPending = 64 };

typedef struct Block {
    uint32_t zero;
    uint16_t unit;
    uint16_t window;
    struct Block* link;
    uint32_t completion;
    uint32_t command;
    uint16_t result;
    uint16_t unused;
    /* the fields this driver agrees with its callers */
    uint16_t prods; /* prods until done; 0: done at once */
    uint16_t final; /* the result when done */
    uint32_t flags; /* kQuiet: the finishing prod answers 0; kHold: request
                       sets kHeld and waits until kHold is cleared */
} Block;
_Static_assert(offsetof(Block, result) == 20 && offsetof(Block, prods) == 24 && offsetof(Block, final) == 26 &&
                   offsetof(Block, flags) == 28,
               "parameter block layout");

typedef struct EntryTable {
    int32_t (*open)(uint8_t** dev, uint32_t window, uint32_t message, uint16_t unit);
    void (*request)(Block* pb);
    int32_t (*prod)(uint16_t unit);
    int32_t (*close)(uint8_t** dev, uint16_t unit);
} EntryTable;

/* Blocks in progress; every call comes under the device's mutex, and the
   tests keep each unit on one device. */
static Block* pending[kMaxPending];
static int pendingTop; /* no block in progress at or above this index */

static int32_t Open(uint8_t** dev, uint32_t window, uint32_t message, uint16_t unit) {
    uint16_t* openWord = (uint16_t*)(*dev + 258);
    if (*openWord != 0xFFFF || window != 0 || message != 1025) return 2;
    if (unit == 0xBAD) return 1;
    *openWord = (uint16_t)(0x4000 | unit);
    return 0;
}

static void Forget(uint16_t unit) {
    for (int i = 0; i < pendingTop; ++i)
        if (pending[i] && pending[i]->unit == unit) pending[i] = NULL;
}

static void Request(Block* pb) {
    if (pb->zero != 0 || pb->window != 0 || pb->link != NULL || pb->result != 0) {
        pb->result = kBadBlock;
        return;
    }
    if (pb->command == 0) { /* kill: what is in progress is dropped untouched */
        Forget(pb->unit);
        return;
    }
    if (pb->flags & kHold) {
        __atomic_fetch_or(&pb->flags, kHeld, __ATOMIC_SEQ_CST);
        while (__atomic_load_n(&pb->flags, __ATOMIC_SEQ_CST) & kHold) {
        }
    }
    if (pb->prods == 0) {
        pb->result = pb->final;
        return;
    }
    for (int i = 0; i < kMaxPending; ++i)
        if (!pending[i]) {
            pending[i] = pb;
            if (i >= pendingTop) pendingTop = i + 1;
            pb->result = kInProgress;
            return;
        }
    pb->result = kBadBlock;
}

static int32_t Prod(uint16_t unit) {
    int32_t answer = 0;
    for (int i = 0; i < pendingTop; ++i) {
        Block* pb = pending[i];
        if (!pb || pb->unit != unit || --pb->prods != 0) continue;
        pending[i] = NULL;
        pb->result = pb->final;
        if (!(pb->flags & kQuiet)) answer = 1;
    }
    while (pendingTop > 0 && !pending[pendingTop - 1]) --pendingTop;
    return answer;
}

static int32_t Close(uint8_t** dev, uint16_t unit) {
    (void)dev;
    Forget(unit);
    if (unit == 77) return 5;
    if (unit == 78) return 0x10000;
    return 0;
}

static EntryTable table = {Open, Request, Prod, Close};

static EntryTable* Init(void) { return TESTDRV_VARIANT == 1 ? NULL : &table; }

static uint32_t entry[1];
static uint32_t header[13];

EXPORT uint32_t* GetQVSBHeader(void) {
    memcpy(&header[2], TESTDRV_VARIANT == 2 ? "DRVX" : "DRVR", 4);
    header[3] = 4; /* version */
    entry[0] = (uint32_t)(uintptr_t)Init;
    header[4] = (uint32_t)(uintptr_t)entry;
    return header;
}
