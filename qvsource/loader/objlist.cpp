// Embedded object lists (see objlist.h). One core inserts and deletes over
// a list and its room in bytes; the handle form and the heap form differ
// only in how they measure and resize that room.
#include "qvsource/loader/objlist.h"

#include <cstring>

#include "mgsource/diag.h"
#include "mgsource/memory.h"

namespace {

constexpr char kSrc[] = "objlist";
constexpr int32_t kStep = 16;
constexpr int32_t kListTag = 6;

int32_t Pin(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// The room after a growth from `room` bytes that still lacks space for one
// more item of a list of `used` bytes: the next multiples of 16.
int32_t GrownRoom(int32_t room, int32_t used) {
    int32_t r = (room / kStep + 1) * kStep;
    while (r < used + 4) r += kStep;
    return r;
}

// The room after a delete, or `room` when it stays.
int32_t ShrunkRoom(int32_t room, int32_t used) {
    if (room - used <= kStep) return room;
    return room % kStep == 0 ? room - kStep : room & ~(kStep - 1);
}

void InsertAt(ObjListHead* l, uint32_t item, int32_t index) {
    int32_t i = Pin(index, 0, l->count);
    memmove(&l->items[i + 1], &l->items[i], static_cast<size_t>(l->count - i) * 4);
    l->items[i] = item;
    ++l->count;
}

uint32_t DeleteAt(ObjListHead* l, int32_t index) {
    int32_t i = Pin(index, 0, l->count - 1);
    uint32_t item = l->items[i];
    memmove(&l->items[i], &l->items[i + 1], static_cast<size_t>(l->count - i - 1) * 4);
    l->items[l->count - 1] = 0;
    --l->count;
    return item;
}

int32_t FindIn(const ObjListHead* l, uint32_t item) {
    for (int32_t i = l->count - 1; i >= 0; --i)
        if (l->items[i] == item) return i;
    return -1;
}

int32_t UsedBytes(const ObjListHead* l) { return 4 + 4 * l->count; }

ObjListHead* InHandle(UHandle h, int32_t offset) { return reinterpret_cast<ObjListHead*>(*h + offset); }

bool HandleListOk(UHandle h, int32_t offset) {
    if (h && *h && offset >= 0 && int64_t{offset} + 4 <= AZGetHandleSize(h)) {
        const ObjListHead* l = InHandle(h, offset);
        if (l->count >= 0 && offset + int64_t{UsedBytes(l)} <= AZGetHandleSize(h)) return true;
    }
    DBAssert(kSrc, __LINE__, "ObjList: no list at the offset", kEmptyCtx);
    return false;
}

// The usable size of a live object the caller made in the heap, read from
// its block header (the heap's own calls would first walk every block to
// prove the offset, which the linker's own offsets do not need).
int32_t ObjectRoom(ObjHeap heap, uint32_t list) {
    const OHBlockHeader* b = reinterpret_cast<const OHBlockHeader*>(reinterpret_cast<uint8_t*>(*heap) + list -
                                                                     sizeof(OHBlockHeader));
    uint32_t word = b->sizeWord;
    return static_cast<int32_t>((word & ~3u) - sizeof(OHBlockHeader) - ((word & kOHPadded) ? 2 : 0));
}

}  // namespace

MgErr ObjListInsert(UHandle h, int32_t offset, uint32_t item, int32_t index) {
    if (!HandleListOk(h, offset)) return mgArgErr;
    int32_t room = AZGetHandleSize(h) - offset;
    int32_t used = UsedBytes(InHandle(h, offset));
    if (room < used + 4) {
        int32_t grown = GrownRoom(room, used);
        if (MgErr err = AZSetHSzClr(h, offset + grown)) return err;
    }
    InsertAt(InHandle(h, offset), item, index);
    return noErr;
}

uint32_t ObjListDelete(UHandle h, int32_t offset, int32_t index) {
    if (!HandleListOk(h, offset)) return 0;
    ObjListHead* l = InHandle(h, offset);
    if (l->count == 0) return 0;
    uint32_t item = DeleteAt(l, index);
    int32_t room = AZGetHandleSize(h) - offset;
    int32_t shrunk = ShrunkRoom(room, UsedBytes(l));
    if (shrunk != room) AZSetHandleSize(h, offset + shrunk);  // shrinking keeps the block
    return item;
}

int32_t ObjListFind(UHandle h, int32_t offset, uint32_t item) {
    if (!HandleListOk(h, offset)) return -1;
    return FindIn(InHandle(h, offset), item);
}

Bool32 ObjListRemove(UHandle h, int32_t offset, uint32_t item) {
    if (item == 0) {
        DBAssert(kSrc, __LINE__, "ObjListRemove: null item", kEmptyCtx);
        return 0;
    }
    int32_t i = ObjListFind(h, offset, item);
    if (i < 0) return 0;
    ObjListDelete(h, offset, i);
    return 1;
}

uint32_t OHListNew(ObjHeap heap, int32_t count) {
    int32_t room = GrownRoom(0, 4 * (count > 0 ? count : 0));
    return OHNewObject(heap, room, kListTag);  // zero-filled: count 0
}

ObjListHead* OHListAt(ObjHeap heap, uint32_t list) {
    return reinterpret_cast<ObjListHead*>(reinterpret_cast<uint8_t*>(*heap) + list);
}

MgErr OHListInsert(ObjHeap heap, uint32_t* list, uint32_t item, int32_t index) {
    int32_t room = ObjectRoom(heap, *list);
    int32_t used = UsedBytes(OHListAt(heap, *list));
    if (room < used + 4) {
        if (MgErr err = OHSetObjectSize(heap, list, GrownRoom(room, used))) return err;
    }
    InsertAt(OHListAt(heap, *list), item, index);
    return noErr;
}

uint32_t OHListDelete(ObjHeap heap, uint32_t* list, int32_t index) {
    ObjListHead* l = OHListAt(heap, *list);
    if (l->count == 0) return 0;
    uint32_t item = DeleteAt(l, index);
    int32_t room = ObjectRoom(heap, *list);
    int32_t shrunk = ShrunkRoom(room, UsedBytes(l));
    if (shrunk != room) OHSetObjectSize(heap, list, shrunk);  // shrinking never moves or fails
    return item;
}

MgErr OHListReserve(ObjHeap heap, uint32_t* list, int32_t count) {
    int32_t room = ObjectRoom(heap, *list);
    if (room >= 4 + 4 * int64_t{count}) return noErr;
    return OHSetObjectSize(heap, list, GrownRoom(room, 4 * count));
}

int32_t OHListFind(ObjHeap heap, uint32_t list, uint32_t item) { return FindIn(OHListAt(heap, list), item); }

Bool32 OHListRemove(ObjHeap heap, uint32_t* list, uint32_t item) {
    if (item == 0) {
        DBAssert(kSrc, __LINE__, "ObjListRemove: null item", kEmptyCtx);
        return 0;
    }
    int32_t i = OHListFind(heap, *list, item);
    if (i < 0) return 0;
    OHListDelete(heap, list, i);
    return 1;
}
