// Object heaps against a model: the input picks the heap's first size and
// a sequence of allocations, resizes, frees, walks (whose routine disposes,
// makes or tries to resize objects as it goes), probes at offsets inside
// live objects, marking-mode switches and injected allocation failures.
// After every step the heap must pass its consistency check, the objects
// touched must hold their byte patterns and the out-of-memory record must
// tell the truth; all objects are compared now and then. A report is a
// finding unless the step expects it (a refused resize, a probe).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzzsupport.h"
#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "mgsource/threads.h"
#include "qvsource/objheap.h"

const char* const kFuzzModel = "object heap";

namespace {

// The next gFailures zone allocations fail; gFailed tells that one did.
int gFailures = 0;
bool gFailed = false;
bool TakeFailure() {
    if (gFailures <= 0) return false;
    --gFailures;
    gFailed = true;
    return true;
}
void* FuzzAlloc(size_t n) { return TakeFailure() ? nullptr : malloc(n); }
void* FuzzRealloc(void* p, size_t n) { return TakeFailure() ? nullptr : realloc(p, n); }
const MemAllocator kFuzzAllocator = {FuzzAlloc, FuzzRealloc, free};

// Reports the current step expects; any other is a finding.
int gReportsExpected = 0;
void OnReport(const char* report) {
    if (gReportsExpected <= 0) Fail(report);
    --gReportsExpected;
}
void ExpectReports(int n) { gReportsExpected = n; }
void ExpectAllReported() { Expect(gReportsExpected == 0, "an expected report did not come"); }

constexpr int kMaxOps = 400;
constexpr size_t kMaxObjects = 300;

struct Obj {
    uint32_t offset;
    int32_t size;
    int32_t tag;
    uint8_t seed;
};

ObjHeap gHeap;
std::vector<Obj> gObjs;
std::vector<uint32_t> gMade;  // offsets of the objects made, for the walks

uint8_t* Bytes(uint32_t offset) { return reinterpret_cast<uint8_t*>(*gHeap) + offset; }
int32_t HeapSize() { return AZGetHandleSize(reinterpret_cast<UHandle>(gHeap)); }
void FillObj(const Obj& o) {
    for (int32_t i = 0; i < o.size; ++i) Bytes(o.offset)[i] = static_cast<uint8_t>(o.seed + i * 13);
}
bool Intact(const Obj& o, int32_t n) {
    for (int32_t i = 0; i < n; ++i)
        if (Bytes(o.offset)[i] != static_cast<uint8_t>(o.seed + i * 13)) return false;
    return true;
}
void CheckObj(const Obj& o) {
    Expect(OHObjectSize(gHeap, o.offset) >= o.size, "object size");
    Expect(reinterpret_cast<OHBlockHeader*>(Bytes(o.offset - 12))->tag == static_cast<uint32_t>(o.tag), "tag");
    Expect(Intact(o, o.size), "object contents");
}
void Forget(uint32_t offset) {
    for (size_t i = 0; i < gObjs.size(); ++i) {
        if (gObjs[i].offset == offset) {
            gObjs.erase(gObjs.begin() + static_cast<ptrdiff_t>(i));
            return;
        }
    }
    Fail("disposed an object the model does not hold");
}

int32_t SizeFrom(FuzzInput& in) {
    uint8_t k = in.Byte();
    return static_cast<int32_t>(k < 200 ? k : in.U16() % 6000);
}

// A new object into the model, or nothing when memory failed; a failure
// must leave the heap's size and the out-of-memory record as they tell.
void Make(int32_t size, int32_t tag, uint8_t seed) {
    if (gObjs.size() >= kMaxObjects) return;
    MemClearFull();
    int32_t before = HeapSize();
    Obj o{0, size, tag, seed};
    o.offset = OHNewObject(gHeap, o.size, o.tag);
    if (o.offset == 0) {
        Expect(gFailed, "OHNewObject failed without a memory failure");
        Expect(HeapSize() == before, "OHNewObject failed but grew the heap");
        Expect(MemGetFull(nullptr), "OHNewObject failed and forgot the memory failure");
        return;
    }
    Expect(!MemGetFull(nullptr), "OHNewObject succeeded and kept the memory failure");
    for (int32_t i = 0, n = OHObjectSize(gHeap, o.offset); i < n; ++i)
        Expect(Bytes(o.offset)[i] == 0, "new object not cleared");
    FillObj(o);
    gObjs.push_back(o);
    gMade.push_back(o.offset);
}

// What the walk's routine does on every k-th visit (k = 0: nothing).
enum WalkAction { kDispose, kDisposeAndMake, kMake, kTryResize };
std::vector<uint32_t> gVisited;
uint32_t gActEvery = 0;
WalkAction gAction = kDispose;
FuzzInput* gIn = nullptr;
int32_t Walk(ObjHeap h, uint32_t offset) {
    gVisited.push_back(offset);
    if (!gActEvery || gVisited.size() % gActEvery != 0) return 0;
    if (gAction == kTryResize) {
        uint32_t var = offset;
        ExpectReports(1);
        Expect(OHSetObjectSize(h, &var, SizeFrom(*gIn)) == mgArgErr && var == offset, "resize inside a walk");
        ExpectAllReported();
        return 0;
    }
    if (gAction != kMake) {
        OHDisposeObject(h, offset);
        Forget(offset);
    }
    if (gAction != kDispose) Make(SizeFrom(*gIn), 1 + gIn->Byte(), gIn->Byte());
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzStartEngine(OnReport);
    MemSetAllocator(&kFuzzAllocator);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    gIn = &in;
    gFailures = 0;
    gReportsExpected = 0;
    gObjs.clear();
    uint32_t first = in.Byte() % 4 == 0 ? in.U16() % 3000 : 0;
    gHeap = OHNewHeap(in.U16() % 5000, MemTag("FUZZ"), first, 7);
    if (!gHeap) Fail("OHNewHeap");
    if (first) gObjs.push_back({(*gHeap)->firstObject, static_cast<int32_t>(first), 7, 0});
    if (first) FillObj(gObjs.back());
    for (int op = 0; op < kMaxOps && in.More(); ++op) {
        gFailed = false;
        MemClearFull();
        switch (in.Byte() % 9) {
            case 0:
            case 1: {
                int32_t objSize = SizeFrom(in);
                int32_t tag = 1 + in.Byte();
                Make(objSize, tag, in.Byte());
                break;
            }
            case 2:
            case 3: {
                if (gObjs.empty()) break;
                Obj& o = gObjs[in.U16() % gObjs.size()];
                int32_t newSize = SizeFrom(in);
                uint32_t before = o.offset;
                MgErr err = OHSetObjectSize(gHeap, &o.offset, newSize);
                if (err != noErr) {
                    Expect(err == mFullErr && gFailed && o.offset == before, "OHSetObjectSize failure");
                    Expect(MemGetFull(nullptr), "OHSetObjectSize failed and forgot the memory failure");
                    CheckObj(o);
                    break;
                }
                Expect(!MemGetFull(nullptr), "OHSetObjectSize succeeded and kept the memory failure");
                Expect(Intact(o, o.size < newSize ? o.size : newSize), "contents after resize");
                o.size = newSize;
                FillObj(o);
                break;
            }
            case 4: {
                if (gObjs.empty()) break;
                size_t i = in.U16() % gObjs.size();
                OHDisposeObject(gHeap, gObjs[i].offset);
                gObjs.erase(gObjs.begin() + static_cast<ptrdiff_t>(i));
                break;
            }
            case 5: {
                // Every object in use at the start is visited once, in
                // address order, unless disposed before its turn (the
                // routine disposes only the object it is given); objects it
                // makes may be visited too.
                std::vector<uint32_t> expected;
                for (const Obj& o : gObjs) expected.push_back(o.offset);
                std::sort(expected.begin(), expected.end());
                uint8_t mode = in.Byte();
                gActEvery = mode % 4;
                gAction = static_cast<WalkAction>(mode / 4 % 4);
                gVisited.clear();
                gMade.clear();
                Expect(OHForEachObject(gHeap, Walk) == noErr, "OHForEachObject");
                for (size_t i = 1; i < gVisited.size(); ++i) Expect(gVisited[i - 1] < gVisited[i], "walk order");
                for (uint32_t o : expected)
                    Expect(std::binary_search(gVisited.begin(), gVisited.end(), o), "object not visited");
                for (uint32_t o : gVisited)
                    Expect(std::binary_search(expected.begin(), expected.end(), o) ||
                               std::find(gMade.begin(), gMade.end(), o) != gMade.end(),
                           "visited no object");
                gActEvery = 0;
                break;
            }
            case 6:
                gFailures = in.Byte() % 4;
                break;
            case 7: {
                uint8_t k = in.Byte() % 3;
                (*gHeap)->flags = k == 0 ? 0 : k == 1 ? kOHMarkOffset : kOHMarkComplement;
                break;
            }
            case 8: {
                // An offset inside a live object, its bytes there sometimes
                // forged into the header of a block in use.
                if (gObjs.empty()) break;
                const Obj& o = gObjs[in.U16() % gObjs.size()];
                int32_t usable = OHObjectSize(gHeap, o.offset);
                if (usable < 8) break;
                uint32_t inner = o.offset + 4 * (1 + in.U16() % static_cast<uint32_t>(usable / 4 - 1));
                if (inner - 12 >= o.offset && in.Byte() % 2) {
                    const OHBlockHeader forged = {in.U16() & ~3u, 0, 1u + in.Byte()};
                    memcpy(Bytes(inner - 12), &forged, sizeof forged);
                }
                uint32_t var = inner;
                ExpectReports(3);
                Expect(OHObjectSize(gHeap, inner) == 0, "size of an inner offset");
                OHDisposeObject(gHeap, inner);
                Expect(OHSetObjectSize(gHeap, &var, SizeFrom(in)) == mgArgErr && var == inner,
                       "resize of an inner offset");
                ExpectAllReported();
                FillObj(o);
                break;
            }
        }
        ExpectAllReported();
        const char* why = nullptr;
        if (OHCheckHeap(gHeap, &why) != noErr) Fail(why);
        if (op % 32 == 0)
            for (const Obj& o : gObjs) CheckObj(o);
    }
    gFailures = 0;
    MemClearFull();
    for (const Obj& o : gObjs) CheckObj(o);
    for (const Obj& o : gObjs) OHDisposeObject(gHeap, o.offset);
    const char* why = nullptr;
    if (OHCheckHeap(gHeap, &why) != noErr) Fail(why);
    // With every object gone no block is in use.
    gVisited.clear();
    Expect(OHForEachObject(gHeap, Walk) == noErr && gVisited.empty(), "objects left after disposing all");
    OHDisposeHeap(gHeap);
    gObjs.clear();
    gIn = nullptr;
    return 0;
}
