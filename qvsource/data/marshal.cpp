// Handles to pointers and back around library calls (see marshal.h).
#include "qvsource/data/marshal.h"

#include <cstring>

#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "qvsource/data/dataops.h"
#include "qvsource/data/dataopsint.h"

namespace {

// Two recursive walks over a value, both steered by its type descriptor. Count adds up the handles
// so that a caller can size the saved list; Convert then swaps handles for pointers, or puts them
// back, as the flag in Walk says. Both directions enter through Marshal and share that Walk. The
// list carries no tags, only positions, so the way back must use the same descriptor and an
// untouched list, and meet the slots in the order in which they were saved.
constexpr char kSrc[] = "datasupp";

template <class T>
T Word(const uint8_t* p) {
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}
// Stores the four bytes of the pointer itself, not what it points at, and works at an address of
// any alignment.
void PutWord(uint8_t* p, const void* v) { memcpy(p, &v, 4); }

bool CannotBePointer(uint8_t code) {
    return code == tc::AZHandle || code == tc::Path || code == tc::String33 || code == tc::QvVariant;
}

// The elements of an array value, when it is there.
struct Elems {
    const TD* elem = nullptr;
    uint8_t* first = nullptr;
    int32_t count = 0;
    int32_t size = 0;
};
// The element TD and size are filled in even for a null handle, so callers can still ask whether
// the elements hold handles; count stays 0 and first stays null.
Elems ArrayElems(const TD* arrayTD, ArrayHandle h) {
    Elems e;
    e.elem = TDArrayElemTD(arrayTD).Get();
    e.size = DataSize(e.elem);
    if (!h) return e;
    e.count = dataops::ArrayLiveCount(arrayTD, h, __LINE__);
    e.first = reinterpret_cast<uint8_t*>(*h) + ArrayHeaderSize(arrayTD);
    return e;
}

// The selected element of a union (element 0 without data), or null.
const TD* UnionElem(const TD* td, const uint8_t* data) {
    if (!data) return TDGetU16(td, 4) ? NthTDPtr(td, 0) : nullptr;
    return dataops::SelectedElement(td, data);
}

// A cluster of a string and an array of three strings counts 1 + 1 + 3 = 5 and answers 1, so its
// list takes 4 + 4 x 5 = 24 bytes. With null data the array's elements are unknown and the count
// is 2.
int32_t Count(const TD* td, const uint8_t* data, int32_t* n) {
    td = TDSkipNamedAndWDT(td).Get();
    uint8_t code = TDCode(td);
    switch (code) {
        case tc::String:
        case tc::DAQChannel:
        case tc::AZHandle:
        case tc::Path:
        case tc::String33:
        case tc::QvVariant: ++*n; return 0;
        case tc::Array: {
            ++*n;
            Elems e = ArrayElems(td, data ? Word<ArrayHandle>(data) : nullptr);
            if (!TDHasDataHandles(e.elem)) return 0;
            for (int32_t i = 0; i < e.count; ++i) Count(e.elem, e.first + static_cast<int64_t>(i) * e.size, n);
            return 1;
        }
        case tc::Cluster: {
            int32_t need = 0;
            int32_t k = TDGetU16(td, 4), off = 0;
            // Element descriptors follow one another from byte 6, after the 16-bit element count
            // at byte 4; TDSize steps to the next one.
            const TD* e = td + 6;
            for (int32_t i = 0; i < k; ++i, e += TDSize(e)) {
                off = AlignDatum(e, off);
                need |= Count(e, data ? data + off : nullptr, n);
                off += DataSize(e);
            }
            return need;
        }
        case tc::Union:
            if (const TD* e = UnionElem(td, data)) Count(e, data, n);
            return 1;
        default: return 0;
    }
}

// The walk of both directions over the value, in the same order.
struct Walk {
    int32_t* list;  // {count, handles...}
    // Handles the list has room for, the count word excluded.
    int32_t capacity;
    int32_t next;   // the next saved handle to put back
    bool toPointers;
    // Once set it stays set; the array and cluster loops test it so that nothing after the stop is
    // touched.
    bool stopped;
};

// list[0] is both the number saved and the next free index. Null handles are saved too, since
// leaving them out would shift all later positions on the way back.
bool Save(Walk& w, const void* h) {
    if (w.list[0] >= w.capacity) {
        w.stopped = true;
        return false;
    }
    PutWord(reinterpret_cast<uint8_t*>(&w.list[1 + w.list[0]++]), h);
    return true;
}

// If only two of five handles could be saved, the third Take stops the walk, just at the slot that
// Save left in handle form.
bool Take(Walk& w, void** h) {
    if (w.next >= w.list[0] || w.next >= w.capacity) {
        w.stopped = true;
        return false;
    }
    memcpy(h, &w.list[1 + w.next++], 4);
    return true;
}

void Put(uint8_t* data, uint8_t* copy, const void* v) {
    PutWord(data, v);
    if (copy) PutWord(copy, v);
}

void Convert(const TD* td, uint8_t* data, uint8_t* copy, Walk& w);

void ConvertString(uint8_t* data, uint8_t* copy, Walk& w) {
    if (w.toPointers) {
        LStrHandle h = Word<LStrHandle>(data);
        // Save comes before Put, which overwrites the handle in the data. When there is no room
        // the slot keeps its handle.
        if (!Save(w, h)) return;
        Put(data, copy, h && (*h)->cnt > 0 ? (*h)->str : nullptr);
    } else {
        void* h;
        if (Take(w, &h)) Put(data, copy, h);
    }
}

// Elements are converted in place inside the array's own block, so they get no copy: the copy's
// pointer leads to the same elements as the data's.
void ConvertArray(const TD* td, uint8_t* data, uint8_t* copy, Walk& w) {
    ArrayHandle h;
    if (w.toPointers) {
        h = Word<ArrayHandle>(data);
        if (!Save(w, h)) return;
    } else {
        void* v;
        if (!Take(w, &v)) return;
        h = static_cast<ArrayHandle>(v);
    }
    // On the way back the data holds a bare element pointer, so the count and the elements can be
    // reached only through the handle just taken from the list.
    Elems e = ArrayElems(td, h);
    Put(data, copy, w.toPointers ? (e.count > 0 ? e.first : nullptr) : static_cast<void*>(h));
    if (!TDHasDataHandles(e.elem)) return;
    for (int32_t i = 0; i < e.count && !w.stopped; ++i) Convert(e.elem, e.first + static_cast<int64_t>(i) * e.size, nullptr, w);
}

void Convert(const TD* td, uint8_t* data, uint8_t* copy, Walk& w) {
    td = TDSkipNamedAndWDT(td).Get();
    uint8_t code = TDCode(td);
    if (CannotBePointer(code)) {
        if (w.toPointers) DBAssert(kSrc, __LINE__, "HandlesToPointers: a type that cannot be passed as a pointer", kEmptyCtx);
        return;
    }
    switch (code) {
        case tc::String:
        case tc::DAQChannel: ConvertString(data, copy, w); return;
        case tc::Array: ConvertArray(td, data, copy, w); return;
        case tc::Cluster: {
            int32_t k = TDGetU16(td, 4), off = 0;
            const TD* e = td + 6;
            for (int32_t i = 0; i < k && !w.stopped; ++i, e += TDSize(e)) {
                off = AlignDatum(e, off);
                Convert(e, data + off, copy ? copy + off : nullptr, w);
                off += DataSize(e);
            }
            return;
        }
        case tc::Union:
            // The choice is made again in each direction, so it must come out the same both times
            // or the list falls out of step.
            if (const TD* e = dataops::SelectedElement(td, data)) Convert(e, data, copy, w);
            return;
        default: return;
    }
}

MgErr Marshal(void* data, void* copy, const TD* const* tdBlock, int32_t tdOffset, UHandle saved, bool toPointers) {
    if (!data || !tdBlock || !*tdBlock || !saved || DSGetHandleSize(saved) < 4) return mgArgErr;
    const TD* td = TDFromRef(tdBlock, tdOffset);
    uint8_t* d = static_cast<uint8_t*>(data);
    uint8_t* c = static_cast<uint8_t*>(copy);
    // A 24-byte list gives a capacity of (24 - 4) / 4 = 5. The walk keeps a raw pointer into the
    // block, so the list must not be resized meanwhile.
    Walk w{reinterpret_cast<int32_t*>(*saved), (DSGetHandleSize(saved) - 4) / 4, 0, toPointers, false};
    // Only the first direction resets the count; the way back relies on it to know how many
    // handles there are.
    if (toPointers) {
        w.list[0] = 0;
        // The copy holds every other byte as the data does.
        if (c) memcpy(c, d, static_cast<size_t>(DataSize(td)));
    }
    Convert(td, d, c, w);
    // After a stop the earlier slots are already pointers, so PointersToHandles is needed even
    // when HandlesToPointers failed.
    return w.stopped ? mgArgErr : noErr;
}

}  // namespace

extern "C" {

int32_t CountDataHandles(const TD* td, const void* data, int32_t* count) {
    int32_t n = 0;
    int32_t need = td ? Count(td, static_cast<const uint8_t*>(data), &n) : 0;
    if (count) *count = n;
    return need;
}

int32_t CountDataHandlesAt(const TD* const* tdBlock, int32_t tdOffset, const void* data, int32_t* count) {
    return CountDataHandles(tdBlock && *tdBlock ? TDFromRef(tdBlock, tdOffset) : nullptr, data, count);
}

MgErr HandlesToPointers(void* data, void* copy, const TD* const* tdBlock, int32_t tdOffset, UHandle saved) {
    return Marshal(data, copy, tdBlock, tdOffset, saved, true);
}

MgErr PointersToHandles(void* data, void* copy, const TD* const* tdBlock, int32_t tdOffset, UHandle saved) {
    return Marshal(data, copy, tdBlock, tdOffset, saved, false);
}

}  // extern "C"
