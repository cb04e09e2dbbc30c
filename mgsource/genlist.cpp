// Generic lists. The only type check a list has is the element size that
// every call names: a call with another size is rejected as a bogus list and
// reported (DevAssert only prints), and the list is left as it was. A record
// whose counts its block cannot hold is rejected the same way, so that a
// corrupt count never sends a call outside the block.
#include "mgsource/genlist.h"

#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "mgsource/numkind.h"
#include "mgsource/mgstring.h"

namespace {

const char kSource[] = "genlist";

void Report(int32_t line, const char* msg) {
    DevAssertSite site(kSource, line, kEmptyCtx, 0);
    DevAssert(&site, msg);
}

// No list is made with a negative element size, so a record holding one is
// bogus whatever size the call names.
bool Valid(const FixedGenericList* r, int32_t eltSize) { return r && eltSize >= 0 && r->eltSize == eltSize; }
bool Valid(GenericList h, int32_t eltSize) { return h && Valid(*h, eltSize); }

// 0 <= nElts <= capacity, and the capacity's slots lie inside the block. The
// record is the block of a DS handle, so the zone's header in front of it
// holds the block's real size. The record has passed Valid.
bool CountsFit(const FixedGenericList* r) {
    const DSHandleHeader* block = reinterpret_cast<const DSHandleHeader*>(r) - 1;
    int64_t slotBytes = int64_t{block->size} - int64_t{sizeof(FixedGenericList)};
    return r->nElts >= 0 && r->nElts <= r->capacity && int64_t{r->capacity} * r->eltSize <= slotBytes;
}

uint8_t* Slot(FixedGenericList* r, int32_t index) {
    return reinterpret_cast<uint8_t*>(r + 1) + static_cast<size_t>(index) * r->eltSize;
}

}  // namespace

extern "C" GenericList GenericListNew(int32_t capacity, int32_t eltSize) {
    if (capacity < 0 || eltSize < 0) return nullptr;
    int64_t size = static_cast<int64_t>(capacity) * eltSize + sizeof(FixedGenericList);
    if (size > INT32_MAX) return nullptr;
    GenericList h = reinterpret_cast<GenericList>(DSNewHClr(static_cast<int32_t>(size)));
    if (!h) return nullptr;
    (*h)->capacity = capacity;
    (*h)->eltSize = eltSize;
    return h;
}

extern "C" MgErr GenericListDispose(GenericList h) {
    return h ? DSDisposeHandle(reinterpret_cast<UHandle>(h)) : noErr;
}

extern "C" int32_t GenericListInsert(GenericList h, const void* element, int32_t eltSize, int32_t growBy,
                                     int32_t index) {
    if (!Valid(h, eltSize)) {
        Report(__LINE__, "NULL or bogus GenericList in GenericListInsert()");
        return 1;
    }
    FixedGenericList* r = *h;
    if (!CountsFit(r)) {
        Report(__LINE__, "Bad GenericList nElts in GenericListInsert()");
        return 1;
    }
    // A negative growth would cut the block below the elements in use; such
    // a list is simply full.
    if (r->nElts == r->capacity && growBy > 0) {
        int64_t slots = int64_t{r->nElts} + growBy;
        int64_t size = (slots * eltSize + 19) & ~int64_t{7};
        if (size > INT32_MAX || slots > INT32_MAX) return mFullErr;
        MgErr err = DSSetHandleSize(reinterpret_cast<UHandle>(h), static_cast<int32_t>(size));
        if (err != noErr) return err;
        (*h)->capacity += growBy;
    }
    return FixedGenericListInsert(*h, element, eltSize, index);
}

extern "C" int32_t FixedGenericListInsert(FixedGenericList* r, const void* element, int32_t eltSize,
                                          int32_t index) {
    if (!Valid(r, eltSize)) {
        Report(__LINE__, "NULL or bogus FixedGenericList in FixedGenericListInsert()");
        return 1;
    }
    if (!CountsFit(r)) {
        Report(__LINE__, "Bad FixedGenericList nElt in FixedGenericListInsert()");
        return 1;
    }
    if (r->nElts == r->capacity) return mFullErr;
    int32_t i = Pin(index, 0, r->nElts);
    MoveBlock(Slot(r, i), Slot(r, i + 1), (r->nElts - i) * eltSize);
    // A null element inserts a zero-filled one.
    if (element) {
        MoveBlock(element, Slot(r, i), eltSize);
    } else {
        ClearMem(Slot(r, i), eltSize);
    }
    r->nElts += 1;
    return 0;
}

extern "C" int32_t GenericListDelete(GenericList h, void* out, int32_t eltSize, int32_t index) {
    if (!Valid(h, eltSize)) {
        Report(__LINE__, "NULL or bogus GenericList in GenericListDelete()");
        return 0;
    }
    return FixedGenericListDelete(*h, out, eltSize, index);
}

extern "C" int32_t FixedGenericListDelete(FixedGenericList* r, void* out, int32_t eltSize, int32_t index) {
    if (!Valid(r, eltSize)) {
        Report(__LINE__, "NULL or bogus FixedGenericList in FixedGenericListDelete()");
        return 0;
    }
    if (!CountsFit(r)) {
        if (out) ClearMem(out, eltSize);
        Report(__LINE__, "Bad FixedGenericList nElt FixedGenericListDelete()");
        return 0;
    }
    if (r->nElts == 0) {
        if (out) ClearMem(out, eltSize);
        return 0;
    }
    int32_t i = Pin(index, 0, r->nElts - 1);
    if (out) MoveBlock(Slot(r, i), out, eltSize);
    MoveBlock(Slot(r, i + 1), Slot(r, i), (r->nElts - i - 1) * eltSize);
    ClearMem(Slot(r, r->nElts - 1), eltSize);
    r->nElts -= 1;
    return 1;
}

extern "C" int32_t GenericListNElts(GenericList h, int32_t eltSize) {
    if (!Valid(h, eltSize)) {
        Report(__LINE__, "NULL or bogus GenericList in GenericListNElts()");
        return 0;
    }
    if (!CountsFit(*h)) {
        Report(__LINE__, "Bad GenericList nElts in GenericListNElts()");
        return 0;
    }
    return (*h)->nElts;
}

extern "C" int32_t GenericListRetrieveElt(GenericList h, void* out, int32_t eltSize, int32_t index) {
    if (!Valid(h, eltSize)) {
        Report(__LINE__, "NULL or bogus GenericList in GenericListRetrieveElt()");
        if (out && eltSize > 0) ClearMem(out, eltSize);
        return 0;
    }
    return FixedGenericListRetrieveElt(*h, out, eltSize, index);
}

extern "C" int32_t FixedGenericListRetrieveElt(FixedGenericList* r, void* out, int32_t eltSize, int32_t index) {
    if (!Valid(r, eltSize)) {
        Report(__LINE__, "NULL or bogus FixedGenericList in FixedGenericListRetrieveElt()");
        if (out && eltSize > 0) ClearMem(out, eltSize);
        return 0;
    }
    if (!CountsFit(r)) {
        Report(__LINE__, "Bad FixedGenericList nElt in FixedGenericListRetrieveElt()");
        if (out) ClearMem(out, eltSize);
        return 0;
    }
    if (r->nElts < 1 || index < 0 || index >= r->nElts) {
        if (out) ClearMem(out, eltSize);
        return 0;
    }
    if (out) MoveBlock(Slot(r, index), out, eltSize);
    return 1;
}

extern "C" void* GenericListEltPtr(GenericList h, int32_t eltSize, int32_t index) {
    if (!Valid(h, eltSize)) {
        Report(__LINE__, "NULL or bogus GenericList in GenericListEltPtr()");
        return nullptr;
    }
    return FixedGenericListEltPtr(*h, eltSize, index);
}

extern "C" void* FixedGenericListEltPtr(FixedGenericList* r, int32_t eltSize, int32_t index) {
    if (!Valid(r, eltSize)) {
        Report(__LINE__, "NULL or bogus FixedGenericList in FixedGenericListEltPtr()");
        return nullptr;
    }
    if (!CountsFit(r)) {
        Report(__LINE__, "Bad FixedGenericList nElt in FixedGenericListEltPtr()");
        return nullptr;
    }
    if (r->nElts < 1 || index < 0 || index >= r->nElts) return nullptr;
    return Slot(r, index);
}

extern "C" int32_t GenericListSearch(GenericList h, const void* element, int32_t eltSize) {
    if (!Valid(h, eltSize) || !element) {
        Report(__LINE__, "NULL or bogus GenericList or ep in GenericListSearch()");
        return -1;
    }
    return FixedGenericListSearch(*h, element, eltSize);
}

// From the last element down, so that of equal elements the highest index
// is found.
extern "C" int32_t FixedGenericListSearch(FixedGenericList* r, const void* element, int32_t eltSize) {
    if (!Valid(r, eltSize) || !element) {
        Report(__LINE__, "NULL or Bogus FixedGenericList or ep in FixedGenericListSearch()");
        return -1;
    }
    if (!CountsFit(r)) {
        Report(__LINE__, "Bad FixedGenericList nElt in FixedGenericListSearch()");
        return -1;
    }
    for (int32_t i = r->nElts - 1; i >= 0; --i) {
        if (BlockCmp(Slot(r, i), element, eltSize) == 0) return i;
    }
    return -1;
}

extern "C" int32_t GenericListSearchEx(GenericList h, const void* candidate, int32_t eltSize,
                                       GenericListCompareProc compare) {
    if (!Valid(h, eltSize) || !candidate || !compare) {
        Report(__LINE__, "NULL or Bogus GenericList or candidate in GenericListSearchEx()");
        return -1;
    }
    return FixedGenericListSearchEx(*h, candidate, eltSize, compare);
}

extern "C" int32_t FixedGenericListSearchEx(FixedGenericList* r, const void* candidate, int32_t eltSize,
                                            GenericListCompareProc compare) {
    if (!Valid(r, eltSize) || !candidate || !compare) {
        Report(__LINE__, "NULL or Bogus FixedGenericList or candidate in FixedGenericListSearchEx()");
        return -1;
    }
    if (!CountsFit(r)) {
        Report(__LINE__, "Bad FixedGenericList nElt in FixedGenericListSearchEx()");
        return -1;
    }
    for (int32_t i = r->nElts - 1; i >= 0; --i) {
        if (compare(Slot(r, i), candidate) == 0) return i;
    }
    return -1;
}

// Only the handle is tested here; the element size is checked by the search.
extern "C" int32_t GenericListSearchDelete(GenericList h, const void* element, int32_t eltSize) {
    if (!h) {
        Report(__LINE__, "NULL GenericList in GenericListSearchDelete()");
        return 0;
    }
    return FixedGenericListSearchDelete(*h, element, eltSize);
}

extern "C" int32_t FixedGenericListSearchDelete(FixedGenericList* r, const void* element, int32_t eltSize) {
    int32_t i = FixedGenericListSearch(r, element, eltSize);
    if (i < 0) return 0;
    return FixedGenericListDelete(r, nullptr, eltSize, i);
}
