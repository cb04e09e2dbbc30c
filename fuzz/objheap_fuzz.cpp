// Object heaps against a model: the input picks the heap's first size and
// a sequence of allocations, resizes, frees, walks (some disposing as they
// go), marking-mode switches and injected allocation failures. After every
// step the heap must pass its consistency check and the objects touched must
// hold their byte patterns; all objects are compared now and then.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

uint8_t* Bytes(uint32_t offset) { return reinterpret_cast<uint8_t*>(*gHeap) + offset; }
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

int32_t SizeFrom(FuzzInput& in) {
    uint8_t k = in.Byte();
    return static_cast<int32_t>(k < 200 ? k : in.U16() % 6000);
}

std::vector<uint32_t> gVisited;
uint32_t gDisposeEvery = 0;
int32_t Walk(ObjHeap h, uint32_t offset) {
    gVisited.push_back(offset);
    if (gDisposeEvery && gVisited.size() % gDisposeEvery == 0) {
        OHDisposeObject(h, offset);
        for (size_t i = 0; i < gObjs.size(); ++i) {
            if (gObjs[i].offset == offset) {
                gObjs.erase(gObjs.begin() + static_cast<ptrdiff_t>(i));
                break;
            }
        }
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzStartEngine(OnFatal);
    MemSetAllocator(&kFuzzAllocator);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    gFailures = 0;
    gObjs.clear();
    uint32_t first = in.Byte() % 4 == 0 ? in.U16() % 3000 : 0;
    gHeap = OHNewHeap(in.U16() % 5000, MemTag("FUZZ"), first, 7);
    if (!gHeap) Fail("OHNewHeap");
    if (first) gObjs.push_back({(*gHeap)->firstObject, static_cast<int32_t>(first), 7, 0});
    if (first) FillObj(gObjs.back());
    for (int op = 0; op < kMaxOps && in.More(); ++op) {
        gFailed = false;
        switch (in.Byte() % 8) {
            case 0:
            case 1: {
                if (gObjs.size() >= kMaxObjects) break;
                Obj o{0, SizeFrom(in), 1 + in.Byte(), in.Byte()};
                o.offset = OHNewObject(gHeap, o.size, o.tag);
                if (o.offset == 0) {
                    Expect(gFailed, "OHNewObject failed without a memory failure");
                    break;
                }
                for (int32_t i = 0; i < OHObjectSize(gHeap, o.offset); ++i)
                    Expect(Bytes(o.offset)[i] == 0, "new object not cleared");
                FillObj(o);
                gObjs.push_back(o);
                break;
            }
            case 2:
            case 3: {
                if (gObjs.empty()) break;
                Obj& o = gObjs[in.U16() % gObjs.size()];
                int32_t size = SizeFrom(in);
                uint32_t before = o.offset;
                MgErr err = OHSetObjectSize(gHeap, &o.offset, size);
                if (err != noErr) {
                    Expect(err == mFullErr && gFailed && o.offset == before, "OHSetObjectSize failure");
                    CheckObj(o);
                    break;
                }
                Expect(Intact(o, o.size < size ? o.size : size), "contents after resize");
                o.size = size;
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
                std::vector<uint32_t> expected;
                for (const Obj& o : gObjs) expected.push_back(o.offset);
                gVisited.clear();
                gDisposeEvery = in.Byte() % 4;
                { MgErr e = OHForEachObject(gHeap, Walk); if (e) fprintf(stderr, "walk %d visited %zu of %zu\n", (int)e, gVisited.size(), expected.size()); Expect(e == noErr, "OHForEachObject"); }
                Expect(gVisited.size() == expected.size(), "objects visited");
                for (size_t i = 1; i < gVisited.size(); ++i) Expect(gVisited[i - 1] < gVisited[i], "walk order");
                gDisposeEvery = 0;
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
        }
        MemClearFull();
        const char* why = nullptr;
        if (OHCheckHeap(gHeap, &why) != noErr) Fail(why);
        if (op % 32 == 0)
            for (const Obj& o : gObjs) CheckObj(o);
    }
    gFailures = 0;
    for (const Obj& o : gObjs) CheckObj(o);
    for (const Obj& o : gObjs) OHDisposeObject(gHeap, o.offset);
    const char* why = nullptr;
    if (OHCheckHeap(gHeap, &why) != noErr) Fail(why);
    // With every object gone no block is in use.
    gVisited.clear();
    Expect(OHForEachObject(gHeap, Walk) == noErr && gVisited.empty(), "objects left after disposing all");
    OHDisposeHeap(gHeap);
    gObjs.clear();
    return 0;
}
