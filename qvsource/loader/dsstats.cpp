// Data-space statistics and the release of idle data (see dsstats.h).
#include "qvsource/loader/dsstats.h"

#include <cstdio>

#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "qvsource/data/dataops.h"
#include "qvsource/exec/exec.h"
#include "qvsource/exec/execlayout.h"
#include "qvsource/loader/loaderhooks.h"

namespace {

// Walks typed data by its descriptor, hands the handles it meets to a visitor and builds the
// handle statistics on that. WalkOne dispatches on the type code and recurses through clusters,
// unions and wrappers, while WalkElements follows an array handle into its own block; both share a
// Walk with the visitor, the bound and the running count. Apart from that, the purge goes through
// the loaded VIs and their chained data spaces and leaves the freeing to DeallocData.
constexpr char kSrc[] = "qvmain";

struct Walk {
    DataHandleVisitor visit;
    int32_t postOrder;
    void* context;
    const uint8_t* end;
    int32_t count;
};

UHandle HandleAt(const uint8_t* p) {
    UHandle h;
    memcpy(&h, p, sizeof h);
    return h;
}

bool Fits(const Walk& w, const uint8_t* p, int64_t size) {
    // Testing p against end first keeps the subtraction from going negative, and comparing with
    // the bytes left avoids forming a pointer beyond the block.
    return size >= 0 && p <= w.end && size <= w.end - p;
}

void Visit(Walk& w, UHandle h, uint8_t code) {
    // Counted before the visitor is tested, so a null visitor gives a plain count; null handles
    // count too.
    ++w.count;
    if (w.visit) w.visit(h, code, w.context);
}

void WalkOne(Walk& w, const TD* td, const uint8_t* p);

// The elements of an array handle: dimension sizes, then the elements.
void WalkElements(Walk& w, const TD* td, UHandle h) {
    const TD* elem = TDArrayElemTD(td).Get();
    if (!h || !*h || !elem || !TDHasHandles(elem)) return;
    int32_t dims = *TDArrayNDimsPtr(td);
    int64_t size = DSGetHandleSize(h);
    if (dims < 1 || size < 4 * dims) return;
    int64_t n = 1;
    for (int32_t i = 0; i < dims; ++i) {
        int32_t d;
        memcpy(&d, *h + 4 * i, sizeof d);
        if (d < 0) return;
        n *= d;
        // Stopping once n exceeds the block size keeps the product within 64 bits, since n is then
        // below 2^31 at each multiplication.
        if (n > size) return;
    }
    int64_t first = AlignDatum(elem, 4 * dims);
    int64_t step = DataSize(elem);
    // With 2 by 3 elements of 4 bytes the sizes take 8 bytes; if first is 8, the block needs 8 + 6
    // * 4 = 32 bytes, and a smaller one is not walked at all.
    if (step <= 0 || first + n * step > size) return;
    const uint8_t* base = *h;
    // Elements lie in the array's own block, so a copy of the walk carries that block's end; the
    // count goes in with the copy and is taken back afterwards.
    Walk inner = w;
    inner.end = base + size;
    for (int64_t i = 0; i < n; ++i) WalkOne(inner, elem, base + first + i * step);
    w.count = inner.count;
}

void WalkOne(Walk& w, const TD* td, const uint8_t* p) {
    uint8_t code = TDCode(td);
    switch (code) {
        case tc::String:
        case tc::AZHandle:
        case tc::Path:
        case tc::String33:
        case tc::DAQChannel:
            if (Fits(w, p, 4)) Visit(w, HandleAt(p), code);
            return;
        case tc::Array: {
            if (!Fits(w, p, 4)) return;
            UHandle h = HandleAt(p);
            // A pre-order visitor must leave the handle valid, because WalkElements reads it next;
            // a post-order visitor may free it.
            if (!w.postOrder) Visit(w, h, code);
            WalkElements(w, td, h);
            if (w.postOrder) Visit(w, h, code);
            return;
        }
        case tc::Cluster: {
            int32_t n = TDNumElts(td);
            int32_t off = 0;
            for (int32_t i = 0; i < n; ++i) {
                const TD* e = NthTDPtr(td, i);
                // The offset advances over elements without handles too, or later ones would be
                // read at the wrong place.
                off = AlignDatum(e, off);
                if (TDHasHandles(e)) WalkOne(w, e, p + off);
                off += DataSize(e);
            }
            return;
        }
        case tc::Union: {
            if (!Fits(w, p, 2)) return;
            uint16_t selected;
            memcpy(&selected, p, sizeof selected);
            if (selected < TDNumElts(td)) WalkOne(w, NthTDPtr(td, selected), p);
            return;
        }
        case tc::WDT: WalkOne(w, TDSkipNamedAndWDT(td).Get(), p); return;
        case tc::Named: WalkOne(w, TDNamedInner(td).Get(), p); return;
        case tc::ConPane:
        case tc::CodeF2: DBAssert(kSrc, __LINE__, "WalkDataHandles: a type that holds no data", kEmptyCtx); return;
        default: return;
    }
}

struct Stats {
    int32_t total;
};

// The size of a handle: paths and handle refnums are the application
// zone's, the other data handles the data-space zone's.
void CalcDSStatsVisit(UHandle h, uint8_t code, void* context) {
    if (!h) return;
    int32_t size = code == tc::AZHandle || code == tc::Path ? AZGetHandleSize(h) : DSGetHandleSize(h);
    if (size < 0) {
        printf("CalcDSStats: Error from GetDataHandleSize(0x%lx)\n",
               static_cast<unsigned long>(reinterpret_cast<uintptr_t>(h)));
        fflush(stdout);
        return;
    }
    static_cast<Stats*>(context)->total += size;
}

}  // namespace

int32_t WalkDataHandles(const TD* td, DataHandleVisitor visit, int32_t postOrder, void* context, const uint8_t* data,
                        const uint8_t* end) {
    if (!td || !data || end < data) return 0;
    Walk w = {visit, postOrder, context, end, 0};
    WalkOne(w, td, data);
    return w.count;
}

void CalcDSStats(const uint8_t* data, int32_t length, const TD* tdBlock, int32_t offset, int32_t* handles,
                 int32_t* total) {
    if (!handles && !total) return;
    Stats s = {0};
    // The count includes null handles, which add nothing to the total.
    int32_t n = WalkDataHandles(tdBlock + offset, CalcDSStatsVisit, 0, &s, data, data + length);
    if (handles) *handles = n;
    if (total) *total = s.total;
}

int32_t PurgeIdleVIData() {
    int32_t freed = 0;
    bool single = !ExecMultithreaded();
    for (VIHandle vi = LoadedVIListHead(); vi && *vi; vi = (*vi)->nextLoaded) {
        uint32_t state = (*vi)->execState & 0xF;
        // States 4, 5 and 7 count as idle only when execution is not multithreaded.
        bool idle = state <= 1 || (single && (state == 4 || state == 5 || state == 7));
        UHandle map = (*vi)->dsTypeMap;
        if (!idle || !map || !*map) continue;
        const TD* td = *map;
        for (DSHandle h = (*vi)->dataSpace; h && *h; h = (*h)->chain) {
            VIDataSpace* ds = *h;
            if (ds->dataFreed || ds->busy) continue;
            uint8_t* data = reinterpret_cast<uint8_t*>(ds);
            freed += DeallocData(td, data, data + DataSize(td), 0);
            // Makes the next purge skip this space, whose data would otherwise be released twice.
            ds->dataFreed = 1;
        }
    }
    return freed;
}

