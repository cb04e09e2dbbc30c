// Embedded object lists: a count and that many 32-bit items (an
// ObjListHead), kept either at a byte offset inside an application-zone
// handle, running to the handle's end, or as one object of an object heap.
// Their room grows and shrinks in 16-byte steps. The class registry keeps
// its lists in handles; the linker keeps its offset and clone lists in its
// 'LKHP' heap.
#pragma once
#include "mgsource/sort.h"
#include "qvsource/objheap.h"

// ---- in a handle, at a byte offset ----

// Inserts item at index, pinned to 0..count (a large index appends); the
// handle's resize error when it must grow.
MgErr ObjListInsert(UHandle h, int32_t offset, uint32_t item, int32_t index);
// Removes and returns the item at index, pinned to 0..count-1; 0 when the
// list is empty.
uint32_t ObjListDelete(UHandle h, int32_t offset, int32_t index);
// The index of the last occurrence of item, or -1.
int32_t ObjListFind(UHandle h, int32_t offset, uint32_t item);
// 1 when the last occurrence of item was removed; a null item is an
// internal error (0).
Bool32 ObjListRemove(UHandle h, int32_t offset, uint32_t item);

// ---- as an object of an object heap ----
// The list is the object at *list; an insertion that grows it may move it,
// and *list follows. New lists are made with the room for `count` items.

// A new empty list object with room for count items (tag 6); 0 when out of
// memory.
uint32_t OHListNew(ObjHeap heap, int32_t count);
MgErr OHListInsert(ObjHeap heap, uint32_t* list, uint32_t item, int32_t index);
uint32_t OHListDelete(ObjHeap heap, uint32_t* list, int32_t index);
int32_t OHListFind(ObjHeap heap, uint32_t list, uint32_t item);
Bool32 OHListRemove(ObjHeap heap, uint32_t* list, uint32_t item);
// Grows the list's room to hold count items, so that inserting up to that
// many cannot fail; the resize error.
MgErr OHListReserve(ObjHeap heap, uint32_t* list, int32_t count);
// The list's count and items; valid until the heap next grows.
ObjListHead* OHListAt(ObjHeap heap, uint32_t list);
