// Aligned data-space handles (see dshdrhndl.h). The object comes from
// DSNewPClr, its block from the low region, executable: code blocks run
// from it and data spaces are addressed by compiled code.
#include "qvsource/exec/dshdrhndl.h"

#include <new>

#include "mgsource/memory.h"
#include "qvsource/exec/allocsup.h"

int32_t gI386CacheAlign = 32;

namespace {
FakeHandle* AsFake(UHandle h) { return reinterpret_cast<FakeHandle*>(h); }
}  // namespace

Bool32 DSHIsFakeHandle(UHandle h) {
    FakeHandle* f = AsFake(h);
    return f && f->tag == kFakeHandleTag && f->self == f;
}

extern "C" UHandle DSHNewHandle(int32_t size) {
    int32_t alignment = gI386CacheAlign ? gI386CacheAlign : 1;
    void* mem = DSNewPClr(sizeof(FakeHandle));
    if (!mem) return nullptr;
    FakeHandle* f = new (mem) FakeHandle();
    if (f->AllocCode(alignment, size) != noErr) {
        DSDisposePtr(mem);
        return nullptr;
    }
    return f->AsHandle();
}

extern "C" MgErr DSHSetHandleSize(UHandle h, int32_t size) {
    if (!DSHIsFakeHandle(h) || AsFake(h)->alignment == 0) return mgArgErr;
    return AsFake(h)->Resize(size);
}

extern "C" int32_t DSHGetHandleSize(UHandle h) { return DSHIsFakeHandle(h) ? AsFake(h)->Size() : 0; }

extern "C" MgErr DSHDisposeHandle(UHandle h) {
    if (!DSHIsFakeHandle(h)) return mgArgErr;
    AsFake(h)->Free();
    DSDisposePtr(h);
    return noErr;
}
